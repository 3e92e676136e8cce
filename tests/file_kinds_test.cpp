// Every kind of file a user may name, as the input, as the output and at
// both prompts, directly and through a symbolic link, on ext4 and on tmpfs:
// the real program through a pipe. Each run works as the README says or ends
// in its sentence, never hangs, and leaves the file what it was.

#include <linux/magic.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

const std::string text = "Title  \r\n\r\n\r\n\tbody \t\nlast";
const std::string trimmed = "Title\r\n\r\n\tbody\r\nlast\r\n";

// What stands at the name the user types.
enum Kind { REGULAR, FIFO, DEV_NULL, DEV_FULL, NULL_COPY, BLOCK, SOCKET, FOLDER };
// Where the name is typed: at the first prompt (the output a new file), at
// the second (the input a regular file) or at both.
enum Role { AS_INPUT, AS_OUTPUT, AT_BOTH };
// Where the tidied text must be once the run ends.
enum Lands { NOWHERE, NEW_FILE, NEW_FILE_EMPTY, IN_THE_FILE, WITH_THE_READER, OVER_THE_DEVICE };

struct Case {
	Role role;
	Kind kind;
	Partner partner;
	bool asked;           // the overwrite question is asked (twice: the line end, then y)
	std::string sentence; // the outcome
	Lands lands;
	const char *what;
};

const Case cases[] = {
	{AS_INPUT, REGULAR, NOBODY, false, saved, NEW_FILE, "a regular file"},
	{AS_INPUT, FIFO, WRITER, false, saved, NEW_FILE, "a FIFO whose writer waits"},
	{AS_INPUT, FIFO, NOBODY, false, saved, NEW_FILE_EMPTY, "a FIFO without a writer"},
	{AS_INPUT, DEV_NULL, NOBODY, false, saved, NEW_FILE_EMPTY, "/dev/null"},
	// Endless: the copy grows until the output takes no more (a file size limit here).
	{AS_INPUT, DEV_FULL, NOBODY, false, not_saved, NOWHERE, "/dev/full"},
	{AS_INPUT, NULL_COPY, NOBODY, false, saved, NEW_FILE_EMPTY, "a copy of c 1 3"},
	// Read whole: its text, then Ctrl-Z bytes to the end of its block.
	{AS_INPUT, BLOCK, NOBODY, false, saved, NEW_FILE, "a loop device"},
	{AS_INPUT, SOCKET, NOBODY, false, missing, NOWHERE, "a socket"},
	{AS_INPUT, FOLDER, NOBODY, false, missing, NOWHERE, "a folder"},

	{AS_OUTPUT, REGULAR, NOBODY, true, saved, IN_THE_FILE, "a regular file"},
	{AS_OUTPUT, FIFO, READER, true, saved, WITH_THE_READER, "a FIFO whose reader waits"},
	{AS_OUTPUT, FIFO, NOBODY, true, not_saved, NOWHERE, "a FIFO without a reader"},
	{AS_OUTPUT, DEV_NULL, NOBODY, true, saved, NOWHERE, "/dev/null"},
	{AS_OUTPUT, DEV_FULL, NOBODY, true, not_saved, NOWHERE, "/dev/full"},
	{AS_OUTPUT, NULL_COPY, NOBODY, true, saved, NOWHERE, "a copy of c 1 3"},
	// Written from byte 0, as cp would; the rest of its block stays.
	{AS_OUTPUT, BLOCK, NOBODY, true, saved, OVER_THE_DEVICE, "a loop device"},
	{AS_OUTPUT, SOCKET, NOBODY, false, not_saved, NOWHERE, "a socket"},
	{AS_OUTPUT, FOLDER, NOBODY, false, not_saved, NOWHERE, "a folder"},

	{AT_BOTH, REGULAR, NOBODY, true, saved, IN_THE_FILE, "a regular file"},
	{AT_BOTH, FIFO, WRITER, true, not_saved, NOWHERE, "a FIFO whose writer waits"},
	{AT_BOTH, FIFO, READER, true, not_saved, NOWHERE, "a FIFO whose reader waits"},
	{AT_BOTH, FIFO, NOBODY, true, not_saved, NOWHERE, "a FIFO alone"},
	{AT_BOTH, DEV_NULL, NOBODY, true, not_saved, NOWHERE, "/dev/null"},
	{AT_BOTH, DEV_FULL, NOBODY, true, not_saved, NOWHERE, "/dev/full"},
	{AT_BOTH, NULL_COPY, NOBODY, true, not_saved, NOWHERE, "a copy of c 1 3"},
	{AT_BOTH, BLOCK, NOBODY, true, not_saved, NOWHERE, "a loop device"},
	{AT_BOTH, SOCKET, NOBODY, false, missing, NOWHERE, "a socket"},
	{AT_BOTH, FOLDER, NOBODY, false, missing, NOWHERE, "a folder"},
};

const char *const role_names[] = {"as the input", "as the output", "at both prompts"};

// The name of the file of that kind: a device of the system, or one made as "node".
std::string name_of(Kind kind)
{
	return kind == DEV_NULL ? "/dev/null" : kind == DEV_FULL ? "/dev/full" : "node";
}

// Makes the file of that kind as dir/node, unless it is the system's device.
void make_node(const TempDir &dir, Kind kind, Role role)
{
	const std::string node = dir / "node";
	switch (kind) {
	case REGULAR:
		write_file(node, role == AS_OUTPUT ? "old\n" : text);
		break;
	case FIFO:
		ASSERT_EQ(mkfifo(node.c_str(), 0666), 0);
		break;
	case NULL_COPY:
		ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
		break;
	case BLOCK:  // a LoopDevice of the case's own
		break;
	case SOCKET: {
		int fd = socket(AF_UNIX, SOCK_STREAM, 0);
		ASSERT_GE(fd, 0);
		struct sockaddr_un address = {};
		address.sun_family = AF_UNIX;
		ASSERT_LT(node.size(), sizeof address.sun_path);
		memcpy(address.sun_path, node.c_str(), node.size() + 1);
		EXPECT_EQ(bind(fd, (struct sockaddr *)&address, sizeof address), 0);
		close(fd);
		break;
	}
	case FOLDER:
		ASSERT_EQ(mkdir(node.c_str(), 0777), 0);
		break;
	case DEV_NULL:
	case DEV_FULL:
		break;
	}
}

// What the dialogue shows for the case, whole.
std::string dialogue(const Case &c)
{
	if (c.sentence == missing && c.role != AS_OUTPUT)
		return console_text(start + missing);
	return console_text(both_prompts + (c.asked ? question + question : "") + c.sentence);
}

// The file's kind and device, to compare before and after.
struct Identity {
	mode_t type;
	dev_t device;
	bool operator==(const Identity &o) const { return type == o.type && device == o.device; }
};

Identity identity_of(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0)
		return {0, 0};
	return {st.st_mode & S_IFMT, S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? st.st_rdev : 0};
}

// Bytes of the loop device's block.
const size_t loop_size = 512;

// A loop device over a file of one block, named in dir as "node", let go
// when the case ends. What it holds: the text, then Ctrl-Z bytes, which end
// the input; or, as an output, "o" throughout.
struct LoopDevice {
	std::string device;
	std::string before;
	LoopDevice(const TempDir &dir, const TempDir &outside, Role role)
	{
		before = role == AS_OUTPUT ? std::string(loop_size, 'o')
					   : text + std::string(loop_size - text.size(), '\x1a');
		write_file(outside / "block", before);
		Shell made = shell("losetup -f --show '" + outside / "block" + "'");
		device = made.status == 0 ? made.out.substr(0, made.out.find('\n')) : "";
		struct stat st;
		if (device.empty() || stat(device.c_str(), &st) != 0 ||
		    mknod((dir / "node").c_str(), S_IFBLK | 0666, st.st_rdev) != 0)
			ADD_FAILURE() << "cannot make a loop device: " << made.out;
	}
	~LoopDevice()
	{
		if (!device.empty())
			shell("losetup -d '" + device + "'");
	}
};

// Runs one case in a fresh folder of parent, the name typed directly or
// through a link to it.
void run_case(const std::string &parent, const Case &c, bool through_link)
{
	TempDir dir(parent), outside;
	make_node(dir, c.kind, c.role);
	std::optional<LoopDevice> loop;
	if (c.kind == BLOCK)
		loop.emplace(dir, outside, c.role);
	std::string typed = name_of(c.kind);
	if (through_link) {
		ASSERT_EQ(symlink(typed.c_str(), (dir / "link").c_str()), 0);
		typed = "link";
	}
	const std::string node = typed[0] == '/' ? typed : dir / typed;
	if (c.role == AS_OUTPUT)
		write_file(dir / "in.txt", text);
	write_file(outside / "source", text);
	std::vector<std::string> names = list_dir(dir.path);
	const Identity before = identity_of(node);

	pid_t partner = -1;
	if (c.partner != NOBODY) {
		partner = start_partner(c.partner, dir / "node", outside / "source", outside / "received");
		ASSERT_TRUE(waits_for_partner(partner)) << "cat did not reach the FIFO";
	}
	const std::string input = c.role == AS_INPUT    ? typed + "\nout.txt\ny\n"
				  : c.role == AS_OUTPUT ? "in.txt\n" + typed + "\ny\n"
							: typed + "\n" + typed + "\ny\n";
	// An endless input meets a full output: a limit on the size of a file.
	std::vector<std::string> prefix;
	if (c.kind == DEV_FULL && c.role == AS_INPUT)
		prefix = {"sh", "-c", "ulimit -f 64 && trap '' XFSZ && exec \"$@\"", "sh"};
	Outcome run = run_piped(dir.path, input, 5000, prefix);
	// A writer that no copy was made for waits on, not let go to be cut off.
	if (c.partner == WRITER && c.sentence != saved) {
		EXPECT_TRUE(waits_for_partner(partner)) << "the FIFO's writer was let go";
	}
	if (partner > 0)
		stop_partner(partner, c.sentence == saved ? 3000 : 0);

	EXPECT_FALSE(run.timed_out);
	EXPECT_EQ(run.out, dialogue(c));
	EXPECT_EQ(run.status, c.sentence == missing ? 1 : 0);
	EXPECT_TRUE(identity_of(node) == before) << "the file is no longer what it was";
	if (through_link) {
		struct stat st;
		EXPECT_TRUE(lstat((dir / "link").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
	}
	// The pass creates the new output whenever it runs.
	if (c.role == AS_INPUT && c.sentence != missing)
		names.push_back("out.txt");
	std::sort(names.begin(), names.end());
	EXPECT_EQ(list_dir(dir.path), names);
	switch (c.lands) {
	case NEW_FILE:
		EXPECT_EQ(read_file(dir / "out.txt"), trimmed);
		break;
	case NEW_FILE_EMPTY:
		EXPECT_EQ(read_file(dir / "out.txt"), "");
		break;
	case IN_THE_FILE:
		EXPECT_EQ(read_file(node), trimmed);
		break;
	case WITH_THE_READER:
		EXPECT_EQ(read_file(outside / "received"), trimmed);
		break;
	case OVER_THE_DEVICE:
		EXPECT_EQ(read_file(node), trimmed + loop->before.substr(trimmed.size()));
		break;
	case NOWHERE:
		if (loop) {
			EXPECT_EQ(read_file(node), loop->before);
		}
		break;
	}
}

// A folder of the file system, for the runs: an ext4 one and a tmpfs one.
struct Place {
	const char *what;
	long magic;
	std::string parent;  // empty when this machine has none
};

// Devices work only where the file system was mounted without nodev.
bool devices_work(const std::string &folder)
{
	struct statvfs st;
	return statvfs(folder.c_str(), &st) == 0 && (st.f_flag & ST_NODEV) == 0;
}

std::vector<Place> places()
{
	std::vector<Place> found = {{"ext4", EXT4_SUPER_MAGIC, ""}, {"tmpfs", TMPFS_MAGIC, ""}};
	for (const std::string &folder : {std::string(CLEWMARK_BUILD_DIR), std::string("/tmp"),
					 std::string("/dev/shm")})
		for (Place &p : found)
			if (p.parent.empty() && on_file_system(folder, p.magic))
				p.parent = folder;
	return found;
}

// Where, in which role, and whether the name is typed through a link.
typedef std::tuple<int, Role, bool> Setting;

class FileKinds : public testing::TestWithParam<Setting> {};

TEST_P(FileKinds, EachWorksOrEndsInItsSentence)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	const Place place = places()[(size_t)std::get<0>(GetParam())];
	const Role role = std::get<1>(GetParam());
	const bool through_link = std::get<2>(GetParam());
	if (place.parent.empty())
		GTEST_SKIP() << "no " << place.what << " folder here (the build folder, /tmp, /dev/shm)";
	std::string not_run;
	for (const Case &c : cases) {
		if (c.role != role)
			continue;
		if ((c.kind == NULL_COPY || c.kind == BLOCK) &&
		    (geteuid() != 0 || !devices_work(place.parent) || !have("losetup"))) {
			not_run += std::string(c.what) +
				   " needs root, a file system with devices and losetup; ";
			continue;
		}
		if (c.kind == BLOCK && access("/dev/loop-control", F_OK) != 0) {
			not_run += std::string(c.what) + " needs loop devices (/dev/loop-control); ";
			continue;
		}
		SCOPED_TRACE(std::string(c.what) + " " + role_names[role] + " on " + place.what +
			     (through_link ? ", through a link" : ""));
		run_case(place.parent, c, through_link);
	}
	if (!not_run.empty())
		std::cout << "not run on " << place.what << ": " << not_run << "\n";
}

std::string setting_name(const testing::TestParamInfo<Setting> &info)
{
	static const char *const roles[] = {"AsTheInput", "AsTheOutput", "AtBothPrompts"};
	return std::string(places()[(size_t)std::get<0>(info.param)].what) +
	       roles[std::get<1>(info.param)] + (std::get<2>(info.param) ? "ThroughALink" : "");
}

INSTANTIATE_TEST_SUITE_P(Places, FileKinds,
			 testing::Combine(testing::Values(0, 1),
					  testing::Values(AS_INPUT, AS_OUTPUT, AT_BOTH),
					  testing::Bool()),
			 setting_name);

// 20,000 lines: more than a FIFO holds, so a writer let go early and then
// cut off could not have put them all in before it died.
TEST(FileKinds, AFifoWhoseWriterWaitsArrivesWholeWithTheNamesTypedApart)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	std::string lines, lines_trimmed;
	for (int i = 1; i <= 20000; i++) {
		lines += "line " + std::to_string(i) + " \t\n";
		lines_trimmed += "line " + std::to_string(i) + "\r\n";
	}
	int tried = 0;
	for (const Place &place : places()) {
		if (place.parent.empty())
			continue;
		tried++;
		SCOPED_TRACE(place.what);
		TempDir dir(place.parent), outside;
		ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0666), 0);
		write_file(outside / "source", lines);
		pid_t writer = start_partner(WRITER, dir / "fifo", outside / "source", "");
		ASSERT_TRUE(waits_for_partner(writer));
		// The output name comes 0.3 s after the input name.
		Outcome run = run_piped(
			dir.path, "", 10000,
			{"sh", "-c", "{ echo fifo; sleep 0.3; echo out.txt; } | \"$@\"", "sh"});
		stop_partner(writer, 3000);
		EXPECT_FALSE(run.timed_out);
		EXPECT_EQ(run.out, console_text(both_prompts + saved));
		EXPECT_EQ(count_of(read_file(dir / "out.txt"), "\r\n"), 20000u);
		EXPECT_TRUE(read_file(dir / "out.txt") == lines_trimmed);
	}
	if (tried == 0)
		GTEST_SKIP() << "no ext4 or tmpfs folder here (the build folder, /tmp, /dev/shm)";
}

// One FIFO by two names, a hard link and a link to its folder, at the two
// prompts: no copy is made of it, so its waiting writer is never let go.
TEST(FileKinds, AFifoByTwoOtherNamesAtBothPromptsKeepsItsWriterWaiting)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	for (const char *other : {"hard", "here/fifo"}) {
		SCOPED_TRACE(other);
		TempDir dir, outside;
		ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0666), 0);
		ASSERT_EQ(link((dir / "fifo").c_str(), (dir / "hard").c_str()), 0);
		ASSERT_EQ(symlink(".", (dir / "here").c_str()), 0);
		write_file(outside / "source", text);
		pid_t writer = start_partner(WRITER, dir / "fifo", outside / "source", "");
		ASSERT_TRUE(waits_for_partner(writer));
		Outcome run = run_piped(dir.path, std::string("fifo\n") + other + "\ny\n", 5000);
		EXPECT_FALSE(run.timed_out);
		EXPECT_EQ(run.out, console_text(both_prompts + question + question + not_saved));
		EXPECT_TRUE(waits_for_partner(writer)) << "the FIFO's writer was let go";
		stop_partner(writer, 0);
	}
}

// An ext4 image mounted on a fresh folder for one test, unmounted at its end.
struct Ext4Image {
	TempDir image_dir, dir;
	bool mounted = false;
	~Ext4Image()
	{
		if (mounted)
			shell("umount '" + dir.path + "'");
	}
};

// Room for the input's size cannot be reserved on the image, but the
// tidied copy, a sixth of it, fits: it is saved whole.
TEST(Reservation, RefusedForWantOfRoomTheCopyThatFitsIsSavedWhole)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to mount an ext4 image";
	if (!have("mkfs.ext4"))
		GTEST_SKIP() << "needs mkfs.ext4 (e2fsprogs)";
	Ext4Image image;
	const std::string file = image.image_dir / "image";
	if (shell("truncate -s 8M '" + file + "' && mkfs.ext4 -q -F '" + file + "'").status != 0 ||
	    shell("mount -o loop '" + file + "' '" + image.dir.path + "'").status != 0)
		GTEST_SKIP() << "cannot mount an ext4 image here";
	image.mounted = true;
	std::string lines, lines_trimmed;
	for (int i = 0; i < 70000; i++) {
		lines += "x" + std::string(99, ' ') + "\n";
		lines_trimmed += "x\r\n";
	}
	TempDir outside;
	write_file(outside / "in.txt", lines);
	struct statvfs room;
	ASSERT_EQ(statvfs(image.dir.path.c_str(), &room), 0);
	ASSERT_LT((unsigned long long)room.f_bavail * room.f_bsize, lines.size())
		<< "the image has room for the input";
	// The input stays outside the image, named there by a link.
	ASSERT_EQ(symlink((outside / "in.txt").c_str(), (image.dir / "in.txt").c_str()), 0);
	Outcome run = run_piped(image.dir.path, "in.txt\nout.txt\n");
	EXPECT_EQ(run.out, console_text(both_prompts + saved));
	EXPECT_TRUE(read_file(image.dir / "out.txt") == lines_trimmed);
}

}  // namespace

namespace {

// The program's own standard streams, and a descriptor it inherits, named
// as the output: what the shell makes of standard output (or error), the
// name typed, and where the copy must land.
struct StreamCase {
	const char *what;
	const char *typed;
	// Runs the program ("$@") with its streams set, a pipe of the user's own
	// through cat; a log.txt that anybody may write holds earlier before.
	const char *shell;
	const char *earlier;
	bool dialogue_in_file;  // the dialogue goes to the file, not to the pipe
	const char *file;       // where the copy lands: a name in the folder, or in outside ("@")
	bool copy_in_pipe;      // the copy comes through the pipe, between question and sentence
};

const StreamCase stream_cases[] = {
	{"/dev/stdout to a file", "/dev/stdout", "exec \"$@\" > log.txt", "", true, "log.txt", false},
	{"/dev/fd/1 to a file", "/dev/fd/1", "exec \"$@\" > log.txt", "", true, "log.txt", false},
	{"/proc/self/fd/1 to a file", "/proc/self/fd/1", "exec \"$@\" > log.txt", "", true, "log.txt",
	 false},
	{"the file standard output goes to, by its name", "log.txt", "exec \"$@\" > log.txt", "", true,
	 "log.txt", false},
	{"/dev/stdout appended to a log", "/dev/stdout", "exec \"$@\" >> log.txt", "earlier\n", true,
	 "log.txt", false},
	{"/proc/self/fd/1 appended to a log", "/proc/self/fd/1", "exec \"$@\" >> log.txt",
	 "earlier\n", true, "log.txt", false},
	{"/dev/stderr to a file", "/dev/stderr", "exec \"$@\" 2> log.txt", "", false, "log.txt", false},
	{"/dev/stdout to a pipe", "/dev/stdout", "\"$@\" | cat", "", false, nullptr, true},
	{"/proc/self/fd/1 to a pipe", "/proc/self/fd/1", "\"$@\" | cat", "", false, nullptr, true},
	{"a deleted file's descriptor", "/proc/self/fd/7",
	 "exec 7<> victim && rm victim && \"$@\"; s=$?; cat /proc/self/fd/7 > \"$OUTSIDE/seen\"; "
	 "exit $s",
	 "", false, "@seen", false},
};

void run_stream_case(const std::string &parent, const StreamCase &c,
		     const std::vector<std::string> &user)
{
	TempDir dir(parent), outside(parent);
	write_file(dir / "in.txt", text);
	if (*c.earlier != '\0') {
		write_file(dir / "log.txt", c.earlier);
		ASSERT_EQ(chmod((dir / "log.txt").c_str(), 0666), 0);
	}
	std::vector<std::string> names = list_dir(dir.path);
	std::vector<std::string> prefix = user;
	for (const std::string &word : {std::string("env"), "OUTSIDE=" + outside.path,
					std::string("sh"), std::string("-c"), std::string(c.shell),
					std::string("sh")})
		prefix.push_back(word);
	Outcome run = run_piped(dir.path, std::string("in.txt\n") + c.typed + "\ny\n", 10000, prefix);
	EXPECT_FALSE(run.timed_out);
	EXPECT_EQ(run.status, 0);
	const std::string dialogue = console_text(both_prompts + question + question);
	const std::string sentence = console_text(saved);
	const std::string in_pipe =
		c.dialogue_in_file ? "" : dialogue + (c.copy_in_pipe ? trimmed : "") + sentence;
	EXPECT_EQ(run.out, in_pipe);
	if (c.file != nullptr) {
		const std::string file = c.file[0] == '@' ? outside / (c.file + 1) : dir / c.file;
		const std::string whole =
			c.dialogue_in_file ? c.earlier + dialogue + trimmed + sentence : trimmed;
		EXPECT_EQ(read_file(file), whole);
	}
	// No file appears but the one the shell made for standard output.
	if (c.file != nullptr && c.file[0] != '@' && *c.earlier == '\0')
		names.push_back(c.file);
	std::sort(names.begin(), names.end());
	EXPECT_EQ(list_dir(dir.path), names);
}

}  // namespace

// As root and as a plain user, on ext4 and on tmpfs.
TEST(FileKinds, TheProgramsOwnStreamsNamedAsTheOutputGetTheCopyWhereTheyWrite)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	std::vector<std::vector<std::string>> users = {{}};
	if (geteuid() == 0 && others_can_reach({}))
		users.push_back(as_nobody());
	for (const Place &place : places()) {
		if (place.parent.empty())
			continue;
		for (const std::vector<std::string> &user : users)
			for (const StreamCase &c : stream_cases) {
				SCOPED_TRACE(std::string(c.what) + " on " + place.what +
					     (user.empty() ? "" : ", as nobody"));
				run_stream_case(place.parent, c, user);
			}
	}
	if (geteuid() == 0 && users.size() == 1)
		std::cout << "not run as nobody: the build is in a folder only its owner may enter\n";
}

namespace {

// An overlay mounted for one test on m, its lower folder empty and its upper
// folder up, unmounted at its end.
struct Overlay {
	TempDir dir;
	bool mounted = false;
	explicit Overlay(const std::string &parent) : dir(parent)
	{
		for (const char *folder : {"lo", "up", "wk", "m"})
			if (mkdir((dir / folder).c_str(), 0777) != 0 || chmod((dir / folder).c_str(), 0777) != 0)
				return;
		mounted = shell("mount -t overlay overlay -o 'lowerdir=" + dir / "lo" + ",upperdir=" +
				dir / "up" + ",workdir=" + dir / "wk" + "' '" + dir / "m" + "'")
				  .status == 0;
	}
	void unmount()
	{
		if (mounted)
			mounted = shell("umount '" + dir / "m" + "'").status != 0;
	}
	~Overlay() { unmount(); }
};

}  // namespace

// One text under two identities: the overlay's merged name and its upper
// name give the one file two devices and inodes. Either way round, as root
// and as nobody, it is read whole before the output is replaced.
TEST(FileKinds, AnOverlaysUpperAndMergedNamesOfOneFileNeverLoseTheText)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	if (geteuid() != 0)
		GTEST_SKIP() << "mounting an overlay needs root";
	std::vector<std::vector<std::string>> users = {{}};
	if (others_can_reach({}))
		users.push_back(as_nobody());
	const char *const ways[][2] = {{"up/f", "m/f"}, {"m/f", "up/f"}};
	int run_on = 0;
	for (const Place &place : places()) {
		if (place.parent.empty())
			continue;
		for (const std::vector<std::string> &user : users)
			for (const auto &way : ways) {
				SCOPED_TRACE(std::string(way[0]) + " into " + way[1] + " on " + place.what +
					     (user.empty() ? "" : ", as nobody"));
				Overlay overlay(place.parent);
				if (!overlay.mounted)
					continue;
				run_on++;
				write_file(overlay.dir / "m/f", text);
				ASSERT_EQ(chown((overlay.dir / "m/f").c_str(), user.empty() ? 0 : 65534,
						user.empty() ? 0 : 65534),
					  0);
				Outcome run = run_piped(overlay.dir.path,
							std::string(way[0]) + "\n" + way[1] + "\ny\n",
							10000, user);
				EXPECT_FALSE(run.timed_out);
				EXPECT_EQ(run.out, console_text(both_prompts + question + question + saved));
				overlay.unmount();
				ASSERT_FALSE(overlay.mounted);
				EXPECT_EQ(read_file(overlay.dir / "up/f"), trimmed);
				EXPECT_EQ(list_dir(overlay.dir / "up"), std::vector<std::string>{"f"});
			}
	}
	if (run_on == 0)
		GTEST_SKIP() << "cannot mount an overlay here";
}

// Standard output at a terminal, named as the output: the terminal shows the
// copy between the question and the sentence, through the program's own
// descriptor or its terminal opened again alike.
TEST(FileKinds, StandardOutputAtATerminalNamedAsTheOutputShowsTheCopy)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	for (const char *typed : {"/dev/stdout", "/proc/self/fd/1"}) {
		SCOPED_TRACE(typed);
		TempDir dir;
		write_file(dir / "in.txt", text);
		const std::string input = std::string("in.txt\n") + typed + "\ny\n\n";
		Terminal t;
		ASSERT_TRUE(terminal_start(t, dir.path, {}, 80, &input));
		EXPECT_TRUE(wait_for_screen(t, crlf_lines(saved)));
		EXPECT_EQ(terminal_finish(t), 0);
		// The terminal ends each line feed in a carriage return of its own.
		const std::string shown = crlf_lines(trimmed) + crlf_lines(saved);
		EXPECT_TRUE(ends_with(t.screen, shown)) << t.screen;
		EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"in.txt"});
	}
}
