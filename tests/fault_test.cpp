// Every call of a real run that the fault library counts (fault_calls.h)
// made to fail in turn, with each error that it can give: the program must
// not crash, and either saves what a run without the fault saves or says it
// could not and leaves every file as it was and nothing beside it; the same
// for the undo of an in-place replace after a writer came. Then an
// interrupt or a kill at every read, and the order in which an in-place copy
// reaches the storage, with an unnamed copy and with a named one.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../src/platform/platform.h"
#include "../src/trim/text_file.h"
#include "fault_calls.h"
#include "harness.h"
#include "trim_model.h"

namespace {

// Several blocks of input, so reads and writes happen more than once.
std::string big_text()
{
	std::string text;
	for (int i = 0; i < 40000; i++)
		text += "line " + std::to_string(i) + (i % 5 ? " \t\r\n" : "\n\n\n");
	return text;
}

struct Scenario {
	const char *what;
	const char *name;  // in the test's name
	std::map<std::string, std::string> files;
	std::string input;
	std::string target;   // the file the pass writes
	std::string prepare;  // a command run in the folder before the run, or nothing
	std::string setting;  // a NAME=value added to the program's environment, or nothing
	bool needs_root = false;  // the command gives the file another owner and a capability
	bool alike = false;   // the output may be the input: alike in size, times and first block
};

const std::string text = big_text();

// The copy that is to replace a file has a name from the start, as on a
// file system without unnamed files.
const std::string no_unnamed_files = "CLEWMARK_NO_TMPFILE=1";

// No lease on the original: the copy is renamed over it, not exchanged.
const std::string no_lease = "CLEWMARK_NO_LEASE=1";
const std::string no_exchange = "CLEWMARK_NO_EXCHANGE=1";

// A file that another owner holds, that a named user may write and a named
// group read, with attributes of other tools, the flags of chattr +A +d and
// a capability: every call that keeps them is made.
const std::string guarded = "chown 1:4 notes.txt && chmod 0750 notes.txt && "
			    "setfacl -m u:bin:rw-,g:adm:r-- notes.txt && "
			    "setfattr -n user.origin -v 0x00ff0d0a201a notes.txt && "
			    "setfattr -n user.checksum -v 0x7a00 notes.txt && "
			    "chattr +A +d notes.txt && setcap cap_net_raw+ep notes.txt";

const Scenario scenarios[] = {
	{"new output", "NewOutput", {{"a.txt", text}}, "a.txt\nout.txt\n", "out.txt", "", ""},
	{"existing output after Y", "ExistingOutput", {{"a.txt", text}, {"out.txt", "old"}},
	 "a.txt\nout.txt\ny\n", "out.txt", "", ""},
	{"same file", "SameFile", {{"notes.txt", text}}, "notes.txt\n./notes.txt\ny\n", "notes.txt",
	 "", ""},
	{"same file with an owner, ACL, attributes, flags and a capability", "SameFileWithMetadata",
	 {{"notes.txt", text}}, "notes.txt\n./notes.txt\ny\n", "notes.txt", guarded, "", true},
	// The folder gives the copy an ACL that the original lacks.
	{"same file in a folder with a default ACL", "SameFileUnderDefaultAcl", {{"notes.txt", text}},
	 "notes.txt\n./notes.txt\ny\n", "notes.txt", "setfacl -d -m u:bin:rw- .", ""},
	{"same file, the copy named from the start", "SameFileNamedCopy", {{"notes.txt", text}},
	 "notes.txt\n./notes.txt\ny\n", "notes.txt", "", no_unnamed_files},
	{"same file without a lease", "SameFileWithoutLease", {{"notes.txt", text}},
	 "notes.txt\n./notes.txt\ny\n", "notes.txt", "", no_lease},
	// The copy renamed over the original, where the names cannot be exchanged.
	{"same file without an exchange", "SameFileWithoutExchange", {{"notes.txt", text}},
	 "notes.txt\n./notes.txt\ny\n", "notes.txt", "", no_exchange},
	// The input's folder is held apart from the output's and found to be the same.
	{"same file through a link to its folder", "SameFileThroughFolderLink", {{"notes.txt", text}},
	 "here/notes.txt\nnotes.txt\ny\n", "notes.txt", "ln -s . here", ""},
	// As one file seen under two identities is: replaced as in place, never emptied.
	{"an output alike to the input", "OutputAlikeToTheInput", {{"a.txt", text}, {"out.txt", text}},
	 "a.txt\nout.txt\ny\n", "out.txt", "touch -r a.txt out.txt", "", false, true},
};

// Why a scenario's command could not prepare its folder.
std::string unprepared(const Scenario &s)
{
	if (s.needs_root && geteuid() != 0)
		return "needs root to give the file another owner and a capability";
	return "cannot prepare the folder here: " + s.prepare;
}

// The input is the target, named alike or through a link to its folder, or
// the output is alike to it.
bool in_place(const Scenario &s)
{
	const std::string input = s.input.substr(0, s.input.find('\n'));
	return s.alike || input.substr(input.rfind('/') + 1) == s.target;
}

// What an in-place trim keeps of a file besides its bytes: owner, group,
// mode, inode flags, and every extended attribute (the ACL and the
// capabilities among them) with its value.
std::string metadata_of(const std::string &path)
{
	struct stat st;
	if (lstat(path.c_str(), &st) != 0)
		return "absent";
	std::ostringstream text;
	text << "owner " << st.st_uid << ':' << st.st_gid << " mode " << std::oct
	     << (st.st_mode & 07777) << std::hex;
	int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
	int flags = 0;
	if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0)
		text << " flags " << flags;
	if (fd >= 0)
		close(fd);
	std::vector<char> list(65536), value(65536);
	ssize_t length = llistxattr(path.c_str(), list.data(), list.size());
	std::vector<std::string> names;
	for (const char *at = list.data(); length > 0 && at < list.data() + length; at += strlen(at) + 1)
		names.push_back(at);
	// In the order of their names: the system lists them in any order.
	std::sort(names.begin(), names.end());
	for (const std::string &name : names) {
		text << ' ' << name << '=';
		ssize_t size = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
		for (ssize_t i = 0; i < size; i++)
			text << (unsigned)(unsigned char)value[(size_t)i] << '.';
	}
	return text.str();
}

struct FileState {
	std::string bytes, metadata;
	bool operator==(const FileState &other) const
	{
		return bytes == other.bytes && metadata == other.metadata;
	}
};

// Every file in the folder by name.
using Folder = std::map<std::string, FileState>;

Folder folder_state(const std::string &dir)
{
	Folder folder;
	for (const std::string &name : list_dir(dir))
		folder[name] = {read_file(dir + "/" + name), metadata_of(dir + "/" + name)};
	return folder;
}

std::ostream &operator<<(std::ostream &out, const FileState &file)
{
	return out << file.bytes.size() << " bytes, " << file.metadata;
}

struct Injected {
	std::string log;
	Outcome run;
	std::string target_bytes;
	std::vector<std::string> names;
	std::string real_dir;  // the directory of the run, links resolved
	bool prepared = true;  // the scenario's command succeeded
	Folder before, after;
	long long target_size = -1, target_allocated = -1;  // in bytes, the target's after the run
};

bool on_ext4(const std::string &path)
{
	return on_file_system(path, EXT4_SUPER_MAGIC);
}

// The folder of the sweep: on ext4, where /tmp or the build tree is, since
// room is reserved for a file only there.
std::string sweep_parent()
{
	return on_ext4("/tmp") ? "/tmp" : CLEWMARK_BUILD_DIR;
}

// The tests of the reserved room, and of the calls that reserve it.
#define SKIP_UNLESS_ROOM_IS_RESERVED()                                                     \
	if (!on_ext4(sweep_parent()))                                                      \
	GTEST_SKIP() << "room is reserved for a file only on ext4, and " << sweep_parent() \
		     << " is not on ext4"

Injected run_with(const Scenario &s, const std::vector<std::string> &fault,
		  const std::vector<std::string> &prefix = {})
{
	TempDir dir(sweep_parent());
	for (const auto &f : s.files)
		write_file(dir / f.first, f.second);
	Injected result;
	if (!s.prepare.empty() && shell("cd '" + dir.path + "' && " + s.prepare).status != 0) {
		result.prepared = false;
		return result;
	}
	result.before = folder_state(dir.path);
	std::string log = dir.path + ".log";
	std::vector<std::string> env = fault;
	if (!s.setting.empty())
		env.push_back(s.setting);
	env.push_back("CLEWMARK_FAULT_LOG=" + log);
	env.push_back(std::string("LD_PRELOAD=") + FAULT_LIBRARY);
	// A sanitizer's runtime may come after the preloaded library here.
	env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
	result.run = run_piped(dir.path, s.input, 10000, prefix, env);
	char real_dir[PATH_MAX];
	result.real_dir = realpath(dir.path.c_str(), real_dir) ? real_dir : dir.path;
	result.log = read_file(log);
	remove(log.c_str());
	result.target_bytes = read_file(dir / s.target);
	struct stat target;
	if (stat((dir / s.target).c_str(), &target) == 0) {
		result.target_size = target.st_size;
		result.target_allocated = (long long)target.st_blocks * 512;
	}
	result.names = list_dir(dir.path);
	result.after = folder_state(dir.path);
	return result;
}

// The call that the library failed, as its log tells it.
struct Fault {
	std::string kind;
	int fd = -1, writable = 0;
};

Fault injected_fault(const std::string &log)
{
	std::istringstream words(log.substr(log.find("injected ")));
	std::string word;
	Fault fault;
	int n;
	words >> word >> fault.kind >> n >> word >> fault.fd >> word >> fault.writable;
	return fault;
}

// True when the failed call leaves no copy that can be called saved, though
// its bytes may look right: a read of the input, a write, a close or a
// flush of a file open for writing.
bool fault_unsaves(const std::string &log)
{
	Fault fault = injected_fault(log);
	if (fault.kind == "read")
		return fault.fd != PLATFORM_STDIN;
	return fault.writable == 1 &&
	       (fault.kind == "write" || fault.kind == "close" || fault.kind == "fsync");
}

// A saved in-place run whose removal of the original failed, or could not
// first make sure of what it removes, keeps the original, as it was, under
// the copy's name.
bool original_kept_beside(const Scenario &s, const Injected &got, const std::string &name)
{
	const std::string kind = injected_fault(got.log).kind;
	return in_place(s) && ends_with(got.run.out, saved) && name.rfind(".clewmark-", 0) == 0 &&
	       (kind == "unlink" || kind == "fstat" || kind == "fstatat") && got.after.at(name) == got.before.at(s.target);
}

std::string error_name(int err)
{
	return err == FAULT_SHORT ? "short" : strerrorname_np(err);
}

// The setting of CLEWMARK_FAULT_ERRNO for err.
std::string error_setting(int err)
{
	return err == FAULT_SHORT ? "short" : std::to_string(err);
}

// After the fault, either the run says saved and the file is what a run
// without the fault writes, or it says it could not save (or, for a fault
// in the dialogue, that the input is missing or the answer was N) and
// every file that was there is as it was. Nothing new is ever left but the
// original beside a saved copy, where it could not be removed, and an
// interrupted call or a short write, repeated, changes nothing.
void check_run(const Scenario &s, const Injected &clean, int err, const Injected &got)
{
	ASSERT_NE(got.log.find("injected"), std::string::npos);
	ASSERT_FALSE(got.run.timed_out);
	EXPECT_EQ(got.run.err, "");
	for (const auto &file : got.after)
		EXPECT_TRUE(clean.after.count(file.first) || original_kept_beside(s, got, file.first))
			<< "left behind: " << file.first;
	if (err == EINTR || err == FAULT_SHORT) {
		EXPECT_EQ(got.run.out, clean.run.out);
		EXPECT_EQ(got.run.status, clean.run.status);
		EXPECT_EQ(got.after, clean.after);
		return;
	}
	if (ends_with(got.run.out, saved)) {
		EXPECT_EQ(got.after.at(s.target), clean.after.at(s.target)) << "a failure reported as success";
		EXPECT_FALSE(fault_unsaves(got.log)) << "a failure reported as success";
		return;
	}
	if (got.run.status == 0) {
		EXPECT_TRUE(ends_with(got.run.out, not_saved)) << got.run.out;
	} else if (got.run.status == 1) {
		EXPECT_TRUE(ends_with(got.run.out, missing)) << got.run.out;
	} else {
		// A failed read of the answer is the end of the input: the answer N.
		EXPECT_EQ(got.run.status, 2);
	}
	// Only a pass to another file creates or empties it.
	bool writes_target = got.run.status == 0 && !in_place(s);
	for (const auto &file : got.before) {
		if (file.first == s.target && writes_target)
			continue;
		ASSERT_TRUE(got.after.count(file.first)) << "lost: " << file.first;
		EXPECT_EQ(got.after.at(file.first), file.second) << "changed: " << file.first;
	}
	if (!writes_target) {
		std::vector<std::string> names_before;
		for (const auto &file : got.before)
			names_before.push_back(file.first);
		EXPECT_EQ(got.names, names_before) << "nothing new is left";
	}
}

// Fails every call of a run without faults in turn, with every error of its kind.
class FaultSweep : public testing::TestWithParam<int> {
};

TEST_P(FaultSweep, EveryCallFailsInTurn)
{
	const Scenario &s = scenarios[GetParam()];
	Injected clean = run_with(s, {});
	if (!clean.prepared)
		GTEST_SKIP() << unprepared(s);
	ASSERT_TRUE(ends_with(clean.run.out, saved)) << s.what;
	ASSERT_NE(clean.log.find("counts "), std::string::npos) << "the library was not loaded";
	if (in_place(s)) {
		ASSERT_EQ(clean.after.at(s.target).metadata, clean.before.at(s.target).metadata);
	}
	std::map<std::string, int> counts = counts_of(clean.log);
	ASSERT_GT(counts["write"], 1) << s.what;
	std::cout << s.what << ": each call failed in turn with each error\n";
	for (const fault_call &call : fault_calls) {
		int made = counts[call.kind];
		std::cout << "  " << call.kind << " (" << call.functions << "): " << made
			  << (made == 1 ? " call" : " calls");
		for (const int *err = call.errors; *err != 0; err++)
			std::cout << (err == call.errors ? " x " : ", ") << error_name(*err);
		std::cout << "\n";
		for (int n = 1; n <= made; n++)
			for (const int *err = call.errors; *err != 0; err++) {
				SCOPED_TRACE(std::string(s.what) + ": " + call.kind + " " + std::to_string(n) +
					     " " + error_name(*err));
				check_run(s, clean, *err,
					  run_with(s, {"CLEWMARK_FAULT_CALL=" + std::string(call.kind),
						       "CLEWMARK_FAULT_N=" + std::to_string(n),
						       "CLEWMARK_FAULT_ERRNO=" + error_setting(*err)}));
			}
	}
}

INSTANTIATE_TEST_SUITE_P(Runs, FaultSweep,
			 testing::Range(0, (int)(sizeof scenarios / sizeof scenarios[0])),
			 [](const testing::TestParamInfo<int> &info) {
				 return std::string(scenarios[info.param].name);
			 });

TEST(FaultSweepCoverage, EveryKindOfCallIsMadeInSomeRun)
{
	SKIP_UNLESS_ROOM_IS_RESERVED();
	std::map<std::string, int> made;
	for (const Scenario &s : scenarios) {
		Injected clean = run_with(s, {});
		if (!clean.prepared)
			GTEST_SKIP() << unprepared(s);
		ASSERT_TRUE(ends_with(clean.run.out, saved)) << s.what;
		for (const auto &kind : counts_of(clean.log))
			made[kind.first] += kind.second;
	}
	std::cout << "calls the sweep fails in turn, made in all its runs:";
	for (const fault_call &call : fault_calls) {
		std::cout << ' ' << call.kind << ' ' << made[call.kind];
		EXPECT_GT(made[call.kind], 0) << call.kind << " is made by no run of the sweep";
	}
	std::cout << "\n";
}

// The functions the program imports that the sweep does not fail, and why.
const std::map<std::string, std::string> left_alone = {
	{"getenv", "no system call"},
	{"iswprint", "no system call"},
	{"mbrtowc", "no system call"},
	{"nl_langinfo", "no system call"},
	{"wcrtomb", "no system call"},
	{"wcwidth", "no system call"},
	{"memchr", "no system call"},
	{"memcmp", "no system call"},
	{"memcpy", "no system call"},
	{"memmove", "no system call"},
	{"memset", "no system call"},
	{"qsort", "no system call"},
	{"sigaddset", "no system call"},
	{"sigemptyset", "no system call"},
	{"sigfillset", "no system call"},
	{"snprintf", "no system call"},
	{"strcmp", "no system call"},
	{"strchrnul", "no system call"},
	{"strcpy", "no system call"},
	{"strlen", "no system call"},
	{"strncmp", "no system call"},
	{"strrchr", "no system call"},
	{"__errno_location", "no system call"},
	{"__popcountdi2", "no system call"},
	{"__gxx_personality_v0", "no system call"},
	{"_Unwind_Resume", "no system call"},
	{"__libc_start_main", "starts the program, before any call of its own"},
	{"__stack_chk_fail", "only when the stack was overwritten, and it ends the run"},
	{"isatty", "through a pipe no error makes a terminal of it"},
	{"geteuid", "cannot fail"},
	{"sigaction", "fails only for a signal that does not exist"},
	{"raise", "only in the handler of a signal"},
	{"tcflush", "only at a terminal"},
	{"tcgetattr", "only at a terminal"},
	{"tcsetattr", "only at a terminal"},
	{"setlocale", "only at a terminal, for the line editor"},
	{"tgetent", "only at a terminal, for the line editor"},
	{"clock_gettime", "only at a terminal, for the progress line"},
	{"fdopendir", "only at a terminal, for Tab completion"},
	{"readdir", "only at a terminal, for Tab completion"},
	{"closedir", "only at a terminal, for Tab completion"},
};

bool from_line_editor(const std::string &name)
{
	return name.rfind("el_", 0) == 0 || name.rfind("history", 0) == 0;
}

// The runtime of a sanitizer, built into the program in a sanitizer build:
// none of its calls is one of the program's.
bool from_sanitizer(const std::string &name)
{
	for (const char *prefix : {"__asan_", "__ubsan_", "__lsan_", "__sanitizer_"})
		if (name.rfind(prefix, 0) == 0)
			return true;
	return false;
}

// Every name the program imports, the C library's and the compiler's own
// among them (__openat_2, __read_chk): each is failed, left alone for a
// reason, or, as the checked form of a function left alone (__memcpy_chk),
// left alone for the same reason.
TEST(FaultSweepCoverage, EveryFunctionTheProgramImportsIsFailedOrLeftAloneForAReason)
{
	if (!have("nm"))
		GTEST_SKIP() << "needs nm (binutils)";
	Shell imports = shell(std::string("nm -D --undefined-only '") + CLEWMARK_BINARY + "'");
	ASSERT_EQ(imports.status, 0);
	std::set<std::string> failed;
	for (const fault_call &call : fault_calls) {
		std::istringstream functions(call.functions);
		for (std::string function; functions >> function;)
			failed.insert(function);
	}
	std::istringstream lines(imports.out);
	int seen = 0;
	for (std::string type, symbol; lines >> type >> symbol;) {
		// A weak symbol is one the program runs without: nothing is called.
		if (type != "U")
			continue;
		std::string name = symbol.substr(0, symbol.find('@'));
		seen++;
		bool checked = name.rfind("__", 0) == 0 && ends_with(name, "_chk");
		std::string plain = checked ? name.substr(2, name.size() - 6) : name;
		EXPECT_TRUE(failed.count(name) || left_alone.count(name) ||
			    (checked && left_alone.count(plain)) || from_line_editor(name) ||
			    from_sanitizer(name))
			<< name << " is neither in fault_calls.h nor left alone for a reason";
	}
	EXPECT_GT(seen, 20) << imports.out;
}

const Scenario &same_file = scenarios[2];

// The lines of the log that record a call, in the order the calls were made.
std::vector<std::string> calls_in(const std::string &log)
{
	std::vector<std::string> calls;
	std::istringstream lines(log);
	for (std::string line; std::getline(lines, line);)
		if (line.rfind("call ", 0) == 0)
			calls.push_back(line.substr(5));
	return calls;
}

// The rename of the copy over notes.txt in folder: an exchange of the two
// where the original is leased, else a plain rename.
bool copy_renamed(const std::string &call, const std::string &folder, const std::string &name)
{
	const std::string names = folder + " " + name + " " + folder + " notes.txt";
	return call == "renameat " + names || call == "exchange " + names;
}

// A bare name in the folder, as a call through the folder's descriptor gives it.
bool bare_copy_name(const std::string &name)
{
	return name.rfind(".clewmark-", 0) == 0 && name.find('/') == std::string::npos;
}

TEST(Durability, InPlaceCopyReachesTheStorageBeforeItIsNamedAndTheRenameAfter)
{
	Injected run = run_with(same_file, {});
	ASSERT_TRUE(ends_with(run.run.out, saved));
	std::vector<std::string> calls = calls_in(run.log);
	ASSERT_EQ(calls.size(), 4u) << run.log;
	// Flushed while it has no name: it was never visible beside the original.
	EXPECT_EQ(calls[0].rfind("fsync " + run.real_dir + "/#", 0), 0u) << calls[0];
	EXPECT_TRUE(ends_with(calls[0], " (deleted)")) << calls[0];
	// Named and renamed in the held folder, by names without a folder part.
	const std::string folder = run.real_dir + "/";
	const std::string name = calls[1].substr(calls[1].rfind(' ') + 1);
	EXPECT_EQ(calls[1].rfind("link /proc/self/fd/", 0), 0u) << calls[1];
	EXPECT_TRUE(ends_with(calls[1], " " + folder + " " + name)) << calls[1];
	EXPECT_TRUE(bare_copy_name(name)) << name;
	EXPECT_TRUE(copy_renamed(calls[2], folder, name)) << calls[2];
	EXPECT_EQ(calls[3], "fsync " + run.real_dir);
}

TEST(Durability, NamedInPlaceCopyReachesTheStorageBeforeTheRenameAndTheRenameAfter)
{
	Injected run = run_with(same_file, {no_unnamed_files});
	ASSERT_TRUE(ends_with(run.run.out, saved));
	std::vector<std::string> calls = calls_in(run.log);
	ASSERT_EQ(calls.size(), 3u) << run.log;
	const std::string folder = run.real_dir + "/";
	const std::string temp = calls[0].substr(sizeof "fsync");
	ASSERT_EQ(temp.rfind(folder, 0), 0u) << temp;
	const std::string name = temp.substr(folder.size());
	EXPECT_TRUE(bare_copy_name(name)) << name;
	EXPECT_TRUE(copy_renamed(calls[1], folder, name)) << calls[1];
	EXPECT_EQ(calls[2], "fsync " + run.real_dir);
}

// A program that opens the file for writing in the wait after the exchange,
// so that the original goes back; every call of that run is then failed in
// turn. The run says saved only when the name holds the tidied copy (a fault
// that leaves no lease leaves no wait either), and the original, where it
// could not be put back, stays beside it under the copy's name; else the
// name holds the original as it was, and the copy, where it could not be
// removed, stays beside it under its name.
TEST(FaultSweep, EveryCallOfTheUndoAfterAWriterInTheWaitFailsInTurn)
{
	// The original has the copy's name in the wait. The writer's open waits
	// until the run gives the lease back, which a failed call may keep it
	// from doing until the run ends: the writer gives up before.
	const std::string writer_in_the_wait =
		"CLEWMARK_RUN_AT=sleep 1 timeout 2 sh -c 'for f in .clewmark-*; do : >> \"$f\"; done'";
	Injected saves = run_with(same_file, {});
	Injected clean = run_with(same_file, {writer_in_the_wait});
	ASSERT_TRUE(ends_with(clean.run.out, not_saved)) << clean.run.out;
	ASSERT_NE(clean.log.find("ran status 0"), std::string::npos) << "no wait after the exchange";
	ASSERT_EQ(clean.after, clean.before);
	std::map<std::string, int> counts = counts_of(clean.log);
	ASSERT_EQ(counts["renameat2"], 2) << "exchanged and back";
	for (const fault_call &call : fault_calls)
		for (int n = 1; n <= counts[call.kind]; n++)
			for (const int *err = call.errors; *err != 0; err++) {
				SCOPED_TRACE(std::string(call.kind) + " " + std::to_string(n) + " " + error_name(*err));
				Injected got = run_with(same_file, {writer_in_the_wait,
								    "CLEWMARK_FAULT_CALL=" + std::string(call.kind),
								    "CLEWMARK_FAULT_N=" + std::to_string(n),
								    "CLEWMARK_FAULT_ERRNO=" + error_setting(*err)});
				ASSERT_FALSE(got.run.timed_out);
				EXPECT_EQ(got.run.err, "");
				bool said_saved = ends_with(got.run.out, saved);
				const FileState &tidied = saves.after.at("notes.txt"), &original = got.before.at("notes.txt");
				ASSERT_TRUE(got.after.count("notes.txt"));
				EXPECT_EQ(got.after.at("notes.txt"), said_saved ? tidied : original);
				for (const auto &file : got.after) {
					if (file.first == "notes.txt")
						continue;
					EXPECT_TRUE(bare_copy_name(file.first)) << file.first;
					EXPECT_EQ(file.second, said_saved ? original : tidied) << file.first;
				}
				EXPECT_LE(got.after.size(), 2u);
			}
}

TEST(Durability, CopyToAnotherFileIsNotFlushed)
{
	for (int n : {0, 1}) {
		Injected run = run_with(scenarios[n], {});
		ASSERT_TRUE(ends_with(run.run.out, saved));
		EXPECT_EQ(calls_in(run.log), std::vector<std::string>{}) << scenarios[n].what;
	}
}

// The signals that end a run at the user's request, as this process passes them on.
const int interrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void pass_on_interrupts(void (*handling)(int))
{
	for (int signal_number : interrupts)
		signal(signal_number, handling);
}

// A fault that raises signal_number at the n-th read.
std::vector<std::string> signal_at_read(int n, int signal_number, const std::string &setting)
{
	std::vector<std::string> fault = {"CLEWMARK_FAULT_CALL=read",
					  "CLEWMARK_FAULT_N=" + std::to_string(n),
					  "CLEWMARK_FAULT_ERRNO=signal " + std::to_string(signal_number)};
	if (!setting.empty())
		fault.push_back(setting);
	return fault;
}

// Runs without a name for the copy, and with one.
const std::string copy_kinds[] = {"", no_unnamed_files};

TEST(Interrupt, AtEveryReadLeavesTheOriginalAndEndsByTheSignal)
{
	pass_on_interrupts(SIG_DFL);
	Injected clean = run_with(same_file, {});
	int reads = counts_of(clean.log)["read"];
	ASSERT_GT(reads, 5) << "several blocks of input";
	for (const std::string &kind : copy_kinds)
		for (int n = 1; n <= reads; n++) {
			int signal_number = interrupts[n % 4];
			SCOPED_TRACE(kind + " signal " + std::to_string(signal_number) + " at read " +
				     std::to_string(n));
			// SIGQUIT would leave a core file beside the user's.
			Injected got = run_with(same_file, signal_at_read(n, signal_number, kind),
						{"prlimit", "--core=0", "--"});
			ASSERT_NE(got.log.find("raising"), std::string::npos);
			EXPECT_EQ(got.run.status, 128 + signal_number);
			EXPECT_EQ(got.target_bytes, text);
			EXPECT_EQ(got.names, std::vector<std::string>{"notes.txt"});
		}
}

TEST(Interrupt, InTheWaitAfterTheExchangeEndsTheRunWithTheCopyInPlace)
{
	pass_on_interrupts(SIG_DFL);
	Injected clean = run_with(same_file, {});
	for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
		SCOPED_TRACE("signal " + std::to_string(signal_number));
		Injected got = run_with(same_file, {"CLEWMARK_FAULT_CALL=sleep", "CLEWMARK_FAULT_N=1",
						    "CLEWMARK_FAULT_ERRNO=signal " + std::to_string(signal_number)});
		ASSERT_NE(got.log.find("raising"), std::string::npos) << "no wait after the exchange";
		EXPECT_EQ(got.run.status, 128 + signal_number);
		EXPECT_EQ(got.target_bytes, clean.target_bytes);
		EXPECT_EQ(got.names, std::vector<std::string>{"notes.txt"});
	}
}

TEST(Interrupt, IgnoredByTheShellStaysIgnored)
{
	// As under nohup or in a background job: the run goes on and saves.
	pass_on_interrupts(SIG_IGN);
	Injected clean = run_with(same_file, {});
	int reads = counts_of(clean.log)["read"];
	for (const std::string &kind : copy_kinds)
		for (int signal_number : interrupts) {
			SCOPED_TRACE(kind + " signal " + std::to_string(signal_number));
			Injected got = run_with(same_file, signal_at_read(reads / 2, signal_number, kind));
			ASSERT_NE(got.log.find("raising"), std::string::npos);
			EXPECT_EQ(got.run.status, 0);
			EXPECT_TRUE(ends_with(got.run.out, saved)) << got.run.out;
			EXPECT_EQ(got.target_bytes, clean.target_bytes);
			EXPECT_EQ(got.names, std::vector<std::string>{"notes.txt"});
		}
	pass_on_interrupts(SIG_DFL);
}

// The most room a file of size bytes takes on ext4: whole blocks of 4 KiB,
// and a few of the file system's own for the index of a large file's extents.
long long blocks_for(long long size)
{
	return (size + 4095) / 4096 * 4096 + 4 * 4096;
}

TEST(Interrupt, OfATrimToANewFileGivesBackTheRoomReservedPastItsBytes)
{
	SKIP_UNLESS_ROOM_IS_RESERVED();
	pass_on_interrupts(SIG_DFL);
	const Scenario &new_output = scenarios[0];
	int reads = counts_of(run_with(new_output, {}).log)["read"];
	ASSERT_GT(reads, 3) << "several blocks of input";
	for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
		for (int n : {2, reads - 1}) {
			SCOPED_TRACE("signal " + std::to_string(signal_number) + " at read " +
				     std::to_string(n));
			Injected got = run_with(new_output, signal_at_read(n, signal_number, ""));
			ASSERT_NE(got.log.find("raising"), std::string::npos);
			EXPECT_EQ(got.run.status, 128 + signal_number);
			ASSERT_GE(got.target_size, 0);
			EXPECT_LE(got.target_allocated, blocks_for(got.target_size))
				<< got.target_size << " bytes written";
		}
}

// Larger than the step in which room is reserved, several times over.
std::string lines_of_mib(int mib)
{
	const std::string line = "a line of text  \n";
	std::string text;
	text.reserve((size_t)mib << 20);
	while (text.size() + line.size() <= (size_t)mib << 20)
		text += line;
	return text;
}

// A trim of big.txt in dir to out.txt with the fault library loaded and fault set.
Outcome trim_big_file(const TempDir &dir, std::vector<std::string> fault, std::string *log)
{
	fault.push_back("CLEWMARK_FAULT_LOG=" + dir.path + ".log");
	fault.push_back(std::string("LD_PRELOAD=") + FAULT_LIBRARY);
	fault.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
	Outcome run = run_piped(dir.path, "big.txt\nout.txt\n", 60000, {}, fault);
	*log = read_file(dir.path + ".log");
	remove((dir.path + ".log").c_str());
	return run;
}

TEST(Interrupt, KilledDuringATrimToANewFileLeavesAtMostOneStepOfRoomReserved)
{
	SKIP_UNLESS_ROOM_IS_RESERVED();
	const int mib = 3 * PLATFORM_ROOM_STEP >> 20;
	TempDir dir(sweep_parent());
	write_file(dir / "big.txt", lines_of_mib(mib));
	// Killed at the read of the block a third of the way in.
	std::string log;
	Outcome run = trim_big_file(
		dir, signal_at_read((mib << 20) / FILE_BLOCK_SIZE / 3, SIGKILL, ""), &log);
	EXPECT_EQ(run.status, 128 + SIGKILL);
	struct stat out;
	ASSERT_EQ(stat((dir / "out.txt").c_str(), &out), 0);
	EXPECT_GT(out.st_size, 0) << "killed before anything was written";
	EXPECT_LE((long long)out.st_blocks * 512, blocks_for(out.st_size) + PLATFORM_ROOM_STEP)
		<< out.st_size << " bytes written";
}

// A later step refused (a disk that filled meanwhile): the copy is saved
// whole all the same, and nothing is left reserved past it.
TEST(Reservation, AStepRefusedAfterTheFirstLeavesTheCopyWhole)
{
	SKIP_UNLESS_ROOM_IS_RESERVED();
	const int mib = 3 * PLATFORM_ROOM_STEP >> 20;
	TempDir dir(sweep_parent());
	const std::string text = lines_of_mib(mib);
	write_file(dir / "big.txt", text);
	std::string log;
	Outcome run = trim_big_file(dir,
				    {"CLEWMARK_FAULT_CALL=fallocate", "CLEWMARK_FAULT_N=2",
				     "CLEWMARK_FAULT_ERRNO=" + std::to_string(ENOSPC)},
				    &log);
	ASSERT_NE(log.find("injected fallocate 2"), std::string::npos) << log;
	EXPECT_TRUE(ends_with(run.out, saved)) << run.out;
	EXPECT_TRUE(read_file(dir / "out.txt") == trim_model(text.data(), text.size()));
	struct stat out;
	ASSERT_EQ(stat((dir / "out.txt").c_str(), &out), 0);
	EXPECT_LE((long long)out.st_blocks * 512, blocks_for(out.st_size)) << out.st_size << " bytes";
}

TEST(Interrupt, KilledDuringThePassLeavesTheOriginalAndNothingBeside)
{
	// Nothing can run at SIGKILL: only a copy without a name leaves no trace.
	Injected clean = run_with(same_file, {});
	int reads = counts_of(clean.log)["read"];
	for (int n = 1; n <= reads; n++) {
		SCOPED_TRACE("killed at read " + std::to_string(n));
		Injected got = run_with(same_file, signal_at_read(n, SIGKILL, ""));
		ASSERT_NE(got.log.find("raising"), std::string::npos);
		EXPECT_EQ(got.run.status, 128 + SIGKILL);
		EXPECT_EQ(got.target_bytes, text);
		EXPECT_EQ(got.names, std::vector<std::string>{"notes.txt"});
	}
}

}  // namespace
