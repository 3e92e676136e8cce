// An in-place trim keeps who may read and write the file: owner, mode, ACL
// and extended attributes come back exactly, on the build tree's file system
// and on tmpfs, for root and for an unprivileged user; whatever cannot be
// carried is a failed save that leaves the original as it was. Then file
// systems that keep none of it, or make no unnamed files.

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

const std::string notes = "Title  \n\n\n\tbody\t\r\n \nend";
const std::string notes_trimmed = "Title\r\n\r\n\tbody\r\n\r\nend\r\n";
const std::string in_place = "notes.txt\nnotes.txt\ny\n";

// What getfacl and getfattr show of a file: owner, group, mode, ACL and
// every extended attribute with its bytes.
std::string metadata_of(const std::string &dir, const std::string &name)
{
	std::string in = "cd '" + dir + "' && ";
	return shell(in + "getfacl -n " + name).out +
	       shell(in + "getfattr -h -d -m - -e hex " + name).out;
}

// Who trims the file: root, who may give files away, and a user who may not.
struct Trimmer {
	const char *what;
	std::vector<std::string> prefix;
	uid_t uid;
	gid_t gid;
};

std::vector<Trimmer> trimmers()
{
	if (geteuid() != 0)
		return {{"this user", {}, getuid(), getgid()}};
	return {{"root", {}, 0, 0}, {"an unprivileged user", as_nobody(), 65534, 65534}};
}

bool same_device(const std::string &a, const std::string &b)
{
	struct stat sa, sb;
	return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// The file system of the build tree (through /tmp where it is the same one,
// so that every user can reach it), and tmpfs.
std::vector<std::string> file_systems()
{
	std::vector<std::string> parents = {same_device("/tmp", CLEWMARK_BUILD_DIR) ? "/tmp"
										   : CLEWMARK_BUILD_DIR};
	if (on_file_system("/dev/shm", TMPFS_MAGIC) && !same_device("/dev/shm", parents[0]))
		parents.push_back("/dev/shm");
	return parents;
}

#define SKIP_UNLESS_ACL_TOOLS()                                                   \
	if (!have("setfacl") || !have("getfacl") || !have("setfattr") || !have("getfattr")) \
	GTEST_SKIP() << "needs setfacl, getfacl, setfattr and getfattr (acl, attr)"

// A file that one user may not read, another may write, a named group may
// read, and that carries attributes of other tools with arbitrary bytes.
void make_guarded_file(const std::string &dir, const Trimmer &trimmer)
{
	write_file(dir + "/notes.txt", notes);
	chmod((dir + "/notes.txt").c_str(), 0644);
	ASSERT_EQ(chown((dir + "/notes.txt").c_str(), trimmer.uid, trimmer.gid), 0);
	std::string in = "cd '" + dir + "' && ";
	ASSERT_EQ(shell(in + "setfacl -m u:daemon:---,u:bin:rw-,g:adm:r-- notes.txt").status, 0);
	ASSERT_EQ(shell(in + "setfattr -n user.origin -v 0x00ff0d0a201a notes.txt").status, 0);
	ASSERT_EQ(shell(in + "setfattr -n user.checksum -v 0x7a00 notes.txt").status, 0);
}

TEST(KeepMetadata, AclAndAttributesComeBackExactly)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	SKIP_UNLESS_ACL_TOOLS();
	for (const std::string &parent : file_systems())
		for (const Trimmer &trimmer : trimmers()) {
			SCOPED_TRACE(parent + ", trimmed by " + trimmer.what);
			TempDir dir(parent);
			make_guarded_file(dir.path, trimmer);
			const std::string before = metadata_of(dir.path, "notes.txt");
			ASSERT_NE(before.find("user:1:---"), std::string::npos) << before;
			ASSERT_NE(before.find("user.origin=0x00ff0d0a201a"), std::string::npos) << before;
			Outcome run = run_piped(dir.path, in_place, 10000, trimmer.prefix);
			EXPECT_TRUE(ends_with(run.out, saved)) << run.out;
			EXPECT_EQ(read_file(dir / "notes.txt"), notes_trimmed);
			EXPECT_EQ(metadata_of(dir.path, "notes.txt"), before);
			EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"notes.txt"});
			if (geteuid() == 0) {
				// The other bits would let daemon read; its ACL entry must not.
				EXPECT_NE(shell("setpriv --reuid=daemon --regid=daemon --clear-groups cat '" +
						dir.path + "/notes.txt'").status, 0);
			}
		}
}

TEST(KeepMetadata, FolderWithDefaultAclGivesNoAclTheOriginalLacked)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	SKIP_UNLESS_ACL_TOOLS();
	for (const std::string &parent : file_systems()) {
		SCOPED_TRACE(parent);
		TempDir dir(parent);
		ASSERT_EQ(shell("setfacl -d -m u:bin:rw-,o::--- '" + dir.path + "'").status, 0);
		write_file(dir / "notes.txt", notes);
		ASSERT_EQ(shell("setfacl -b '" + dir.path + "/notes.txt'").status, 0);
		chmod((dir / "notes.txt").c_str(), 0644);
		const std::string before = metadata_of(dir.path, "notes.txt");
		ASSERT_EQ(before.find("posix_acl_access"), std::string::npos) << before;
		Outcome run = run_piped(dir.path, in_place);
		EXPECT_TRUE(ends_with(run.out, saved)) << run.out;
		EXPECT_EQ(read_file(dir / "notes.txt"), notes_trimmed);
		EXPECT_EQ(metadata_of(dir.path, "notes.txt"), before);
	}
}

TEST(KeepMetadata, AnAclTheCopyHasAlreadyIsNotWrittenAgain)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	SKIP_UNLESS_ACL_TOOLS();
	// Created as the copy is, the original inherits the same ACL from its folder.
	TempDir dir;
	ASSERT_EQ(shell("setfacl -d -m u:bin:rw-,o::--- '" + dir.path + "'").status, 0);
	int fd = open((dir / "notes.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, notes.data(), notes.size()), (ssize_t)notes.size());
	close(fd);
	const std::string before = metadata_of(dir.path, "notes.txt");
	ASSERT_NE(before.find("posix_acl_access"), std::string::npos) << before;
	const std::string log = dir.path + ".log";
	Outcome run = run_piped(dir.path, in_place, 10000, {},
				{"CLEWMARK_FAULT_CALL=setxattr", "CLEWMARK_FAULT_N=1",
				 "CLEWMARK_FAULT_ERRNO=" + std::to_string(EIO), "CLEWMARK_FAULT_LOG=" + log,
				 std::string("LD_PRELOAD=") + FAULT_LIBRARY,
				 "ASAN_OPTIONS=verify_asan_link_order=0"});
	remove(log.c_str());
	EXPECT_TRUE(ends_with(run.out, saved)) << run.out;
	EXPECT_EQ(metadata_of(dir.path, "notes.txt"), before);
}

// Checks a failed save: the sentence, the original's bytes and metadata, and
// nothing left beside it.
void expect_kept(const TempDir &dir, const Outcome &run, const std::string &before)
{
	EXPECT_TRUE(ends_with(run.out, not_saved)) << run.out;
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(read_file(dir / "notes.txt"), notes);
	EXPECT_EQ(metadata_of(dir.path, "notes.txt"), before);
	EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"notes.txt"});
}

// Who owns the file and its folder, who trims it, and whether the trim can
// keep the owner and group.
struct Ownership {
	const char *what;
	uid_t file_uid;
	gid_t file_gid;
	mode_t file_mode;
	gid_t folder_gid;
	mode_t folder_mode;
	std::vector<std::string> trimmer;
	bool saved;
};

const std::vector<std::string> nobody_in_adm = {"setpriv", "--reuid=nobody", "--regid=nogroup",
						"--groups=4"};

const Ownership ownerships[] = {
	{"setgid folder of users, the owner not in the file's group adm", 65534, 4, 0660, 100, 02777,
	 as_nobody(), false},
	{"setgid folder of users, the owner in the file's group adm", 65534, 4, 0660, 100, 02777,
	 nobody_in_adm, true},
	{"setgid folder of users, root trims", 65534, 4, 0660, 100, 02777, {}, true},
	{"another user's file that nobody may write", 1, 1, 0666, 0, 0777, as_nobody(), false},
	{"root's file that nobody may write through its group", 0, 4, 0664, 0, 0777, nobody_in_adm,
	 false},
};

TEST(KeepMetadata, OwnerAndGroupAreKeptOrNothingIsSaved)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to give files and folders to other users";
	for (const std::string &parent : file_systems())
		for (const Ownership &o : ownerships) {
			SCOPED_TRACE(parent + ": " + o.what);
			TempDir dir(parent);
			ASSERT_EQ(chown(dir.path.c_str(), 0, o.folder_gid), 0);
			ASSERT_EQ(chmod(dir.path.c_str(), o.folder_mode), 0);
			write_file(dir / "notes.txt", notes);
			ASSERT_EQ(chown((dir / "notes.txt").c_str(), o.file_uid, o.file_gid), 0);
			ASSERT_EQ(chmod((dir / "notes.txt").c_str(), o.file_mode), 0);
			const std::string before = metadata_of(dir.path, "notes.txt");
			Outcome run = run_piped(dir.path, in_place, 10000, o.trimmer);
			if (!o.saved) {
				expect_kept(dir, run, before);
				continue;
			}
			EXPECT_TRUE(ends_with(run.out, saved)) << run.out;
			EXPECT_EQ(read_file(dir / "notes.txt"), notes_trimmed);
			EXPECT_EQ(metadata_of(dir.path, "notes.txt"), before);
			EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"notes.txt"});
		}
}

TEST(KeepMetadata, SetIdBitsAreKept)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	for (const std::string &parent : file_systems())
		for (const Trimmer &trimmer : trimmers()) {
			SCOPED_TRACE(parent + ", trimmed by its owner, " + trimmer.what);
			TempDir dir(parent);
			write_file(dir / "notes.txt", notes);
			ASSERT_EQ(chown((dir / "notes.txt").c_str(), trimmer.uid, trimmer.gid), 0);
			ASSERT_EQ(chmod((dir / "notes.txt").c_str(), 06775), 0);
			Outcome run = run_piped(dir.path, in_place, 10000, trimmer.prefix);
			EXPECT_TRUE(ends_with(run.out, saved)) << run.out;
			EXPECT_EQ(read_file(dir / "notes.txt"), notes_trimmed);
			struct stat st;
			ASSERT_EQ(stat((dir / "notes.txt").c_str(), &st), 0);
			EXPECT_EQ(st.st_mode & 07777, 06775u);
			EXPECT_EQ(st.st_uid, trimmer.uid);
			EXPECT_EQ(st.st_gid, trimmer.gid);
		}
}

TEST(KeepMetadata, CapabilitiesAreKept)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to give a file capabilities";
	if (!have("setcap") || !have("getcap"))
		GTEST_SKIP() << "needs setcap and getcap (libcap2-bin)";
	for (const std::string &parent : file_systems()) {
		SCOPED_TRACE(parent);
		TempDir dir(parent);
		write_file(dir / "notes.txt", notes);
		chmod((dir / "notes.txt").c_str(), 0755);
		const std::string in = "cd '" + dir.path + "' && ";
		ASSERT_EQ(shell(in + "setcap cap_net_raw,cap_net_bind_service+ep notes.txt").status, 0);
		const std::string before = shell(in + "getcap notes.txt").out;
		ASSERT_NE(before.find("cap_net_bind_service,cap_net_raw=ep"), std::string::npos) << before;
		const std::string metadata_before = metadata_of(dir.path, "notes.txt");
		Outcome run = run_piped(dir.path, in_place);
		EXPECT_TRUE(ends_with(run.out, saved)) << run.out;
		EXPECT_EQ(read_file(dir / "notes.txt"), notes_trimmed);
		EXPECT_EQ(shell(in + "getcap notes.txt").out, before);
		EXPECT_EQ(metadata_of(dir.path, "notes.txt"), metadata_before);
	}
}

// The flags that lsattr shows, without the name.
std::string flags_of(const std::string &path)
{
	std::string out = shell("lsattr -d '" + path + "'").out;
	return out.substr(0, out.find(' '));
}

TEST(KeepMetadata, InodeFlagsAreKept)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	if (!have("chattr") || !have("lsattr"))
		GTEST_SKIP() << "needs chattr and lsattr (e2fsprogs)";
	int tried = 0;
	for (const std::string &parent : file_systems())
		for (const Trimmer &trimmer : trimmers()) {
			SCOPED_TRACE(parent + ", trimmed by its owner, " + trimmer.what);
			TempDir dir(parent);
			write_file(dir / "notes.txt", notes);
			ASSERT_EQ(chown((dir / "notes.txt").c_str(), trimmer.uid, trimmer.gid), 0);
			if (shell("chattr +A +d '" + dir.path + "/notes.txt'").status != 0)
				continue;  // a file system without these flags
			tried++;
			const std::string before = flags_of(dir / "notes.txt");
			ASSERT_NE(before.find('A'), std::string::npos) << before;
			ASSERT_NE(before.find('d'), std::string::npos) << before;
			Outcome run = run_piped(dir.path, in_place, 10000, trimmer.prefix);
			EXPECT_TRUE(ends_with(run.out, saved)) << run.out;
			EXPECT_EQ(read_file(dir / "notes.txt"), notes_trimmed);
			EXPECT_EQ(flags_of(dir / "notes.txt"), before);
		}
	if (tried == 0)
		GTEST_SKIP() << "no file system here takes chattr +A +d";
}

TEST(KeepMetadata, FlagsTheFolderGivesAreNotAddedToTheCopy)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	if (!have("chattr") || !have("lsattr"))
		GTEST_SKIP() << "needs chattr and lsattr (e2fsprogs)";
	TempDir dir(file_systems()[0]);
	write_file(dir / "notes.txt", notes);
	// New files in the folder inherit d from it; the original has none.
	if (shell("chattr +d '" + dir.path + "'").status != 0)
		GTEST_SKIP() << "the file system here does not take chattr +d";
	const std::string before = flags_of(dir / "notes.txt");
	ASSERT_EQ(before.find('d'), std::string::npos) << before;
	Outcome run = run_piped(dir.path, in_place);
	EXPECT_TRUE(ends_with(run.out, saved)) << run.out;
	EXPECT_EQ(flags_of(dir / "notes.txt"), before);
}

TEST(KeepMetadata, AnAttributeTheUserMayNotSetIsAFailedSave)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	SKIP_UNLESS_ACL_TOOLS();
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to give the file an attribute that its user may not set";
	for (const std::string &parent : file_systems()) {
		SCOPED_TRACE(parent);
		TempDir dir(parent);
		const Trimmer unprivileged = trimmers()[1];
		make_guarded_file(dir.path, unprivileged);
		ASSERT_EQ(shell("setfattr -n security.clewmark-label -v 0x01 '" + dir.path + "/notes.txt'")
				  .status,
			  0);
		const std::string before = metadata_of(dir.path, "notes.txt");
		expect_kept(dir, run_piped(dir.path, in_place, 10000, unprivileged.prefix), before);
	}
}

// A run through the fault library that makes the n-th attribute write fail.
Outcome run_with_attribute_fault(const TempDir &dir, int n, const std::string &err,
				 const std::string &log)
{
	return run_piped(dir.path, in_place, 10000, {},
			 {"CLEWMARK_FAULT_CALL=setxattr", "CLEWMARK_FAULT_N=" + std::to_string(n),
			  "CLEWMARK_FAULT_ERRNO=" + err, "CLEWMARK_FAULT_LOG=" + log,
			  std::string("LD_PRELOAD=") + FAULT_LIBRARY,
			  "ASAN_OPTIONS=verify_asan_link_order=0"});
}

TEST(KeepMetadata, EveryFailedAttributeWriteIsAFailedSave)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	SKIP_UNLESS_ACL_TOOLS();
	const int errors[] = {EPERM, EACCES, ENOSPC, EDQUOT, EOPNOTSUPP, E2BIG, EIO};
	const Trimmer trimmer = trimmers()[0];
	// Two user attributes and the ACL.
	for (int n = 1; n <= 3; n++)
		for (int err : errors) {
			SCOPED_TRACE("attribute write " + std::to_string(n) + " errno " + std::to_string(err));
			TempDir dir;
			make_guarded_file(dir.path, trimmer);
			const std::string before = metadata_of(dir.path, "notes.txt");
			const std::string log = dir.path + ".log";
			Outcome run = run_with_attribute_fault(dir, n, std::to_string(err), log);
			EXPECT_NE(read_file(log).find("injected setxattr " + std::to_string(n)),
				  std::string::npos);
			remove(log.c_str());
			expect_kept(dir, run, before);
		}
}

TEST(KeepMetadata, AttributeWritesThatAreInterruptedAreRepeated)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	SKIP_UNLESS_ACL_TOOLS();
	for (int n = 1; n <= 3; n++) {
		TempDir dir;
		make_guarded_file(dir.path, trimmers()[0]);
		const std::string before = metadata_of(dir.path, "notes.txt");
		const std::string log = dir.path + ".log";
		Outcome run = run_with_attribute_fault(dir, n, std::to_string(EINTR), log);
		EXPECT_NE(read_file(log).find("injected setxattr"), std::string::npos);
		remove(log.c_str());
		EXPECT_TRUE(ends_with(run.out, saved)) << run.out;
		EXPECT_EQ(metadata_of(dir.path, "notes.txt"), before);
	}
}

TEST(KeepMetadata, FileWithoutAttributesSavesUnderTheSameFault)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	TempDir dir;
	write_file(dir / "notes.txt", notes);
	const std::string log = dir.path + ".log";
	Outcome run = run_with_attribute_fault(dir, 1, std::to_string(EIO), log);
	const std::string calls = read_file(log);
	remove(log.c_str());
	ASSERT_NE(calls.find("counts "), std::string::npos) << "the library was not loaded";
	EXPECT_NE(calls.find("setxattr 0"), std::string::npos) << calls;
	EXPECT_TRUE(ends_with(run.out, saved)) << run.out;
	EXPECT_EQ(read_file(dir / "notes.txt"), notes_trimmed);
	EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"notes.txt"});
}

// A file system mounted on an empty folder for one test, unmounted at its end.
struct Mounted {
	TempDir image_dir, dir;
	bool ok = false;
	std::string why;
	~Mounted()
	{
		if (ok)
			shell("umount '" + dir.path + "'");
	}
};

// A file system without ACLs, attributes or unnamed files: the tools it
// needs, the commands that make its image and mount it, {image} and {dir}
// standing for the image and the folder.
struct Foreign {
	const char *what;
	std::vector<std::string> tools;
	std::string make_image, mount;
	bool fuse;
};

const Foreign foreign_file_systems[] = {
	{"ramfs", {"mount"}, "", "mount -t ramfs ramfs '{dir}'", false},
	{"FAT through FUSE", {"mkfs.vfat", "fusefat"},
	 "truncate -s 16M '{image}' && mkfs.vfat '{image}'", "fusefat -o rw+ '{image}' '{dir}'", true},
	{"NTFS through FUSE", {"mkntfs", "ntfs-3g"},
	 "truncate -s 16M '{image}' && mkntfs -F -f -q '{image}'", "ntfs-3g '{image}' '{dir}'", true},
};

// Mounts fs on m's folder, or gives the reason why this machine cannot.
void mount_with(Mounted &m, const Foreign &fs)
{
	if (geteuid() != 0) {
		m.why = "mounting needs root";
		return;
	}
	for (const std::string &tool : fs.tools)
		if (!have(tool)) {
			m.why = "needs " + tool;
			return;
		}
	if (fs.fuse && access("/dev/fuse", R_OK | W_OK) != 0) {
		m.why = "needs /dev/fuse";
		return;
	}
	std::string image = m.image_dir / "image";
	auto fill = [&](std::string command) {
		for (size_t at; (at = command.find("{image}")) != std::string::npos;)
			command.replace(at, 7, image);
		for (size_t at; (at = command.find("{dir}")) != std::string::npos;)
			command.replace(at, 5, m.dir.path);
		return command;
	};
	if (!fs.make_image.empty() && shell(fill(fs.make_image)).status != 0) {
		m.why = "cannot make the image: " + fill(fs.make_image);
		return;
	}
	// A FUSE daemon may keep its standard output, and the pipe would never end.
	m.ok = shell(fill(fs.mount) + " >/dev/null").status == 0;
	if (!m.ok)
		m.why = "cannot mount: " + fill(fs.mount);
}

// Trims a file in place on the file system, or says why it cannot be mounted here.
void trim_on(const Foreign &fs)
{
	Mounted m;
	mount_with(m, fs);
	if (!m.ok)
		GTEST_SKIP() << fs.what << " not mounted here: " << m.why;
	write_file(m.dir / "notes.txt", notes);
	struct stat before;
	ASSERT_EQ(stat((m.dir / "notes.txt").c_str(), &before), 0);
	Outcome run = run_piped(m.dir.path, in_place);
	EXPECT_TRUE(ends_with(run.out, saved)) << run.out;
	EXPECT_EQ(read_file(m.dir / "notes.txt"), notes_trimmed);
	struct stat after;
	ASSERT_EQ(stat((m.dir / "notes.txt").c_str(), &after), 0);
	EXPECT_EQ(after.st_mode, before.st_mode);
	EXPECT_EQ(after.st_uid, before.st_uid);
	EXPECT_EQ(list_dir(m.dir.path), std::vector<std::string>{"notes.txt"});
}

TEST(KeepMetadata, RamfsSaves)
{
	trim_on(foreign_file_systems[0]);
}

TEST(KeepMetadata, FatThroughFuseSaves)
{
	trim_on(foreign_file_systems[1]);
}

TEST(KeepMetadata, NtfsThroughFuseSaves)
{
	trim_on(foreign_file_systems[2]);
}

}  // namespace
