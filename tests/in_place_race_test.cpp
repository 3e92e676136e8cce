// An in-place trim with others acting on the file and its folder: another
// user swaps the folder for a symbolic link at every open and read of the
// trim, another process appends lines during the pass, another user plants
// links at every copy name it sees made and at many of the same form; in a
// loop, another user exchanges the file with a decoy or its folder with a
// link, and another process appends a line every 5 ms; another user's links,
// files and FIFO (its reader waiting) in a sticky folder, and a link of
// theirs there swapped for the user's own at each look; an append-only or
// immutable folder; the files that are no regular file, a device and a
// FIFO; and, as the owner, as root and as root without CAP_LEASE, another
// program's save by rename around the exchange and in the wait after it,
// writers that hold the file from before the run or open it around the
// rename, and a run stopped during the pass.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

// The runs as another user start the program and load the fault library.
#define SKIP_UNLESS_OTHERS_REACH_THE_BUILD()                                                 \
	if (geteuid() == 0 && !others_can_reach({FAULT_LIBRARY}))                            \
	GTEST_SKIP() << "another user cannot reach the program and the fault library: the " \
			"build is in a folder only its owner may enter"

// Tests in which root is one user and nobody the other.
#define SKIP_UNLESS_ROOT()     \
	if (geteuid() != 0)    \
	GTEST_SKIP() << "needs root to act as two users"

namespace {

const std::string notes = "Title  \n\n\n\tbody\t\r\n \nend";
const std::string notes_trimmed = "Title\r\n\r\n\tbody\r\n\r\nend\r\n";

// Several blocks of input, so that the pass reads more than once.
std::string several_blocks()
{
	std::string text;
	for (int i = 0; i < 60000; i++)
		text += "line " + std::to_string(i) + (i % 7 ? "  \r\n" : "\n\n");
	return text;
}

// The settings that load the fault library, with the log it writes.
std::vector<std::string> with_library(std::vector<std::string> settings, const std::string &log)
{
	settings.push_back("CLEWMARK_FAULT_LOG=" + log);
	settings.push_back(std::string("LD_PRELOAD=") + FAULT_LIBRARY);
	// A sanitizer's runtime may come after the preloaded library here.
	settings.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
	return settings;
}

// The command that starts the program after prefix with the fault library
// loaded into the program alone, not into the commands of the prefix.
std::vector<std::string> preloaded(std::vector<std::string> prefix,
				   const std::vector<std::string> &settings, const std::string &log)
{
	prefix.push_back("env");
	for (const std::string &setting : with_library(settings, log))
		prefix.push_back(setting);
	return prefix;
}

// A run in which command runs, and is waited for, just before the n-th call of a kind.
std::vector<std::string> command_at(const std::string &call, int n, const std::string &command)
{
	return {"CLEWMARK_FAULT_CALL=" + call, "CLEWMARK_FAULT_N=" + std::to_string(n),
		"CLEWMARK_FAULT_ERRNO=run", "CLEWMARK_FAULT_RUN=" + command};
}

// A call of the program and its number among the calls of its kind.
struct Moment {
	std::string call;
	int n;
};

// The moments of the trim, as a traced run logged them: every open after
// those that hold the output's folder, and every read of a file. The
// dialogue's existence test of the output, and then the trim, first walk to
// the output's folder, each from the working folder (".") into the first
// folder of the name that is not ".": until the trim's walk has held it, a
// swap is one during the dialogue, after which both names lead into the
// other folder and the output is made there, as for any input that is gone.
std::vector<Moment> trim_moments(const std::string &log)
{
	std::vector<Moment> moments;
	int walks_to_hold = 2;
	std::string first_folder;
	std::istringstream lines(log);
	for (std::string line; std::getline(lines, line);) {
		std::istringstream words(line);
		std::string trace, call, name;
		int n = 0;
		if (!(words >> trace >> call >> n) || trace != "trace")
			continue;
		words >> name;
		if (call == "read")
			moments.push_back({call, n});
		if (call != "open")
			continue;
		if (walks_to_hold == 0) {
			moments.push_back({call, n});
		} else if (name != ".") {
			if (first_folder.empty())
				first_folder = name;
			if (name == first_folder)
				walks_to_hold--;
		}
	}
	return moments;
}

// Who trims: root, or daemon, one unprivileged user against another.
struct Victim {
	const char *what;
	uid_t uid;
	gid_t gid;
	std::vector<std::string> prefix;
	uid_t file_uid;  // whose file it trims
	gid_t file_gid;
};

const Victim victims[] = {
	{"root trims nobody's file", 0, 0, {}, 65534, 65534},
	{"daemon trims its own file",
	 1,
	 1,
	 {"setpriv", "--reuid=daemon", "--regid=daemon", "--clear-groups"},
	 1,
	 1},
};

// In base: b, nobody's folder, holding f.txt; locked, the victim's folder
// that nobody may write, holding private files, one of the same name; two
// FIFOs for the handshake.
void make_tree(const std::string &base, const Victim &v)
{
	ASSERT_EQ(mkdir((base + "/b").c_str(), 0777), 0);
	ASSERT_EQ(chmod((base + "/b").c_str(), 0777), 0);
	ASSERT_EQ(chown((base + "/b").c_str(), 65534, 65534), 0);
	write_file(base + "/b/f.txt", notes);
	ASSERT_EQ(chown((base + "/b/f.txt").c_str(), v.file_uid, v.file_gid), 0);
	ASSERT_EQ(chmod((base + "/b/f.txt").c_str(), 0644), 0);
	ASSERT_EQ(mkdir((base + "/locked").c_str(), 0755), 0);
	for (const char *name : {"/locked/keep.txt", "/locked/f.txt"}) {
		write_file(base + name, "private\n");
		ASSERT_EQ(chmod((base + name).c_str(), 0600), 0);
		ASSERT_EQ(chown((base + name).c_str(), v.uid, v.gid), 0);
	}
	ASSERT_EQ(chown((base + "/locked").c_str(), v.uid, v.gid), 0);
	for (const char *fifo : {"/go", "/done"}) {
		ASSERT_EQ(mkfifo((base + fifo).c_str(), 0666), 0);
		ASSERT_EQ(chmod((base + fifo).c_str(), 0666), 0);
	}
}

// nobody, waiting in base until the program says go, swaps b for a link to
// locked and says done. Its process id.
pid_t start_swapper(const std::string &base)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (chdir(base.c_str()) != 0)
			_exit(126);
		execlp("setpriv", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
		       "timeout", "10", "sh", "-c",
		       "read x < go; mv b b.old && ln -s locked b; echo > done", (char *)nullptr);
		_exit(127);
	}
	return pid;
}

// What the program runs at the chosen moment: it wakes the swapper and waits for it.
const std::string wake_swapper = "echo > go; read x < done";

const std::string in_place_b = "b/f.txt\nb/f.txt\ny\n";

// Runs the program in dir on input as v, the swapper woken just before the
// n-th call of a kind and waited for; checks that the swap was made, and
// that the run ended, into *run.
void run_swapped_at(const std::string &dir, const std::string &input, const Victim &v,
		    const Moment &m, pid_t swapper, const std::string &log, Outcome *run)
{
	*run = run_piped(dir, input, 10000,
			 preloaded(v.prefix, command_at(m.call, m.n, wake_swapper), log));
	int status = -1;
	waitpid(swapper, &status, 0);
	const std::string calls = read_file(log);
	remove(log.c_str());
	ASSERT_NE(calls.find("ran status 0"), std::string::npos) << calls;
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	ASSERT_FALSE(run->timed_out);
}

TEST(InPlaceAgainstAnotherUser, FolderSwappedForALinkAtEveryOpenAndReadLeavesTheLinkedFolderAlone)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	SKIP_UNLESS_ROOT();
	if (!have("setpriv"))
		GTEST_SKIP() << "needs setpriv (util-linux)";
	SKIP_UNLESS_OTHERS_REACH_THE_BUILD();
	for (const Victim &v : victims) {
		TempDir traced;
		make_tree(traced.path, v);
		const std::string trace_log = traced.path + ".log";
		run_piped(traced.path, in_place_b, 10000,
			  preloaded(v.prefix, {"CLEWMARK_FAULT_TRACE=1"}, trace_log));
		std::vector<Moment> moments = trim_moments(read_file(trace_log));
		remove(trace_log.c_str());
		ASSERT_GE(moments.size(), 3u) << "the copy's open and the reads";
		for (const Moment &m : moments)
			for (int round = 0; round < 3; round++) {
				SCOPED_TRACE(std::string(v.what) + ", swapped at " + m.call + " " +
					     std::to_string(m.n) + ", round " + std::to_string(round));
				TempDir base;
				make_tree(base.path, v);
				Outcome run;
				ASSERT_NO_FATAL_FAILURE(run_swapped_at(base.path, in_place_b, v, m,
								       start_swapper(base.path),
								       base.path + ".log", &run));
				// Nothing in the folder that b now leads to changed or appeared.
				EXPECT_EQ(list_dir(base / "locked"),
					  (std::vector<std::string>{"f.txt", "keep.txt"}));
				EXPECT_EQ(read_file(base / "locked/keep.txt"), "private\n");
				EXPECT_EQ(read_file(base / "locked/f.txt"), "private\n");
				EXPECT_EQ(list_dir(base / "b.old"), std::vector<std::string>{"f.txt"});
				struct stat st;
				ASSERT_EQ(stat((base / "b.old/f.txt").c_str(), &st), 0);
				EXPECT_EQ(st.st_uid, v.file_uid);
				EXPECT_EQ(st.st_mode & 07777, 0644u);
				// The trim went on in the folder it held, or saved nothing;
				// what the other folder holds never reached the file.
				if (ends_with(run.out, saved)) {
					EXPECT_EQ(read_file(base / "b.old/f.txt"), notes_trimmed);
				} else {
					EXPECT_TRUE(ends_with(run.out, not_saved)) << run.out;
					EXPECT_EQ(read_file(base / "b.old/f.txt"), notes);
				}
			}
	}
}

// The file system of the build tree, and tmpfs.
std::vector<std::string> ext4_and_tmpfs()
{
	return {CLEWMARK_BUILD_DIR, "/dev/shm"};
}

TEST(InPlaceAgainstAnotherWriter, LinesAppendedDuringThePassAreKeptAndNothingIsSaved)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	const std::string text = several_blocks();
	const std::string appended = "appended 1\nappended 2\nappended 3\n";
	// Another process opens the file for each line it appends.
	const std::string append =
		"for i in 1 2 3; do echo \"appended $i\" >> notes.txt; done";
	for (const std::string &parent : ext4_and_tmpfs()) {
		TempDir traced(parent);
		write_file(traced / "notes.txt", text);
		const std::string trace_log = traced.path + ".log";
		Outcome clean = run_piped(traced.path, "notes.txt\nnotes.txt\ny\n", 10000, {},
					  with_library({"CLEWMARK_FAULT_TRACE=1"}, trace_log));
		ASSERT_TRUE(ends_with(clean.out, saved)) << clean.out;
		std::vector<Moment> reads;
		for (const Moment &m : trim_moments(read_file(trace_log)))
			if (m.call == "read")
				reads.push_back(m);
		remove(trace_log.c_str());
		ASSERT_GE(reads.size(), 4u) << "a pass of several blocks";
		for (const Moment &m : {reads[1], reads[reads.size() / 2], reads.back()}) {
			SCOPED_TRACE(parent + ": lines appended at read " + std::to_string(m.n));
			TempDir dir(parent);
			write_file(dir / "notes.txt", text);
			const std::string log = dir.path + ".log";
			Outcome run = run_piped(dir.path, "notes.txt\nnotes.txt\ny\n", 10000, {},
						with_library(command_at("read", m.n, append), log));
			EXPECT_NE(read_file(log).find("ran status 0"), std::string::npos);
			remove(log.c_str());
			EXPECT_TRUE(ends_with(run.out, not_saved)) << run.out;
			EXPECT_TRUE(read_file(dir / "notes.txt") == text + appended)
				<< "the appended lines were lost";
			EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"notes.txt"});
		}
	}
}

// The names of the program's copies begin so.
const std::string copy_prefix = ".clewmark-";

// Links planted at once: at a copy's name seen made, and before the run.
enum { LINKS_AT_ONCE = 64, LINKS_BEFORE = 6400 };

// A fresh name of a copy's form, from a generator of the test's own.
std::string copy_like_name(unsigned long long *state)
{
	static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
	std::string name = copy_prefix;
	for (int i = 0; i < 12; i++) {
		*state ^= *state << 13;
		*state ^= *state >> 7;
		*state ^= *state << 17;
		name += letters[*state % (sizeof letters - 1)];
	}
	return name;
}

// Plants a link to victim at dir/name; adds the name to planted when it was free.
void plant_link(const std::string &dir, const std::string &name, const std::string &victim,
		std::set<std::string> *planted)
{
	if (symlink(victim.c_str(), (dir + "/" + name).c_str()) == 0)
		planted->insert(name);
}

// Writes names to path, one a line.
void write_names(const std::string &path, const std::vector<std::string> &names)
{
	std::string text;
	for (const std::string &name : names)
		text += name + "\n";
	write_file(path, text);
}

// The other user's watcher, in a process of its own: inotify tells it of
// every name made in dir, and at each copy's name it did not make itself it
// plants a link to victim, and LINKS_AT_ONCE more at fresh names of the
// same form. A byte on ready says it watches; once control is closed it
// takes what is still queued, writes the copy names it saw to seen_path and
// the links it planted to planted_path, and ends.
[[noreturn]] void watch_and_plant(const std::string &dir, const std::string &victim, int ready,
				  int control, const std::string &seen_path,
				  const std::string &planted_path)
{
	int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	if (watch < 0 || inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0 ||
	    write(ready, "w", 1) != 1)
		_exit(1);
	unsigned long long state = 0x9E3779B97F4A7C15ull ^ (unsigned long long)getpid();
	std::set<std::string> planted;
	std::vector<std::string> seen;
	for (bool ending = false;;) {
		if (!ending) {
			pollfd fds[2] = {{watch, POLLIN, 0}, {control, POLLIN, 0}};
			if (poll(fds, 2, -1) < 0 && errno != EINTR)
				_exit(1);
			ending = fds[1].revents != 0;
		}
		alignas(inotify_event) char events[4096];
		ssize_t got = read(watch, events, sizeof events);
		if (got < 0 && errno == EAGAIN) {
			if (ending)
				break;
			continue;
		}
		if (got <= 0)
			_exit(1);
		for (const char *at = events; at < events + got;) {
			const inotify_event *event = (const inotify_event *)at;
			at += sizeof *event + event->len;
			std::string name = event->len > 0 ? event->name : "";
			if (name.rfind(copy_prefix, 0) != 0 || planted.count(name) != 0)
				continue;
			seen.push_back(name);
			plant_link(dir, name, victim, &planted);
			for (int i = 0; i < LINKS_AT_ONCE; i++)
				plant_link(dir, copy_like_name(&state), victim, &planted);
		}
	}
	write_names(seen_path, seen);
	write_names(planted_path, std::vector<std::string>(planted.begin(), planted.end()));
	_exit(0);
}

// The lines of the file at path.
std::vector<std::string> names_in(const std::string &path)
{
	std::vector<std::string> names;
	std::istringstream lines(read_file(path));
	for (std::string line; std::getline(lines, line);)
		names.push_back(line);
	return names;
}

// The copy's name is random: another user cannot plant a link at it before
// it is made, but may at every name it sees made, and may fill the folder
// with names of the same form. The program is neither led by them to the
// other user's file nor takes or changes any of them.
TEST(InPlaceAgainstAnotherUser, LinksPlantedAtEveryCopyNameSeenMadeChangeNothing)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	SKIP_UNLESS_OTHERS_REACH_THE_BUILD();
	TempDir outside;
	write_file(outside / "victim.txt", "victim\n");
	// With a copy that has no name until the end, and with one named from the start.
	for (const std::string kind : {"", "CLEWMARK_NO_TMPFILE=1"}) {
		SCOPED_TRACE(kind.empty() ? "unnamed copy" : "named copy");
		TempDir dir;
		write_file(dir / "notes.txt", notes);
		// nobody trims its own file; the links are another user's.
		if (geteuid() == 0) {
			ASSERT_EQ(chown((dir / "notes.txt").c_str(), 65534, 65534), 0);
		}
		std::set<std::string> planted;
		unsigned long long state = 0x2545F4914F6CDD1Dull;
		for (int i = 0; i < LINKS_BEFORE; i++)
			plant_link(dir.path, copy_like_name(&state), outside / "victim.txt", &planted);
		ASSERT_EQ(planted.size(), (size_t)LINKS_BEFORE);
		const std::string seen_path = dir.path + ".seen", planted_path = dir.path + ".planted";
		int ready[2], control[2];
		ASSERT_EQ(pipe(ready), 0);
		ASSERT_EQ(pipe(control), 0);
		pid_t watcher = fork();
		ASSERT_GE(watcher, 0);
		if (watcher == 0) {
			close(ready[0]);
			close(control[1]);
			watch_and_plant(dir.path, outside / "victim.txt", ready[1], control[0], seen_path,
					planted_path);
		}
		close(ready[1]);
		close(control[0]);
		char byte = 0;
		bool watching = read(ready[0], &byte, 1) == 1;
		close(ready[0]);
		Outcome run;
		const std::string log = dir.path + ".log";
		if (watching) {
			std::vector<std::string> settings;
			if (!kind.empty())
				settings.push_back(kind);
			run = run_piped(dir.path, "notes.txt\nnotes.txt\ny\n", 10000,
					preloaded(as_nobody(), settings, log));
		}
		close(control[1]);
		int status = 0;
		waitpid(watcher, &status, 0);
		remove(log.c_str());
		ASSERT_TRUE(watching) << "the watcher could not watch the folder";
		ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the watcher failed";
		std::vector<std::string> seen = names_in(seen_path);
		for (const std::string &name : names_in(planted_path))
			planted.insert(name);
		remove(seen_path.c_str());
		remove(planted_path.c_str());
		// The attack met the program: the watcher saw its copy made.
		ASSERT_FALSE(seen.empty()) << "no copy's name was seen made";
		EXPECT_TRUE(ends_with(run.out, saved)) << run.out;
		EXPECT_EQ(read_file(dir / "notes.txt"), notes_trimmed);
		EXPECT_EQ(read_file(outside / "victim.txt"), "victim\n");
		EXPECT_EQ(list_dir(dir.path).size(), planted.size() + 1) << "a name was added or taken";
		for (const std::string &name : planted) {
			char target[4096];
			ssize_t length = readlink((dir / name).c_str(), target, sizeof target);
			ASSERT_GT(length, 0) << name;
			EXPECT_EQ(std::string(target, (size_t)length), outside / "victim.txt");
		}
	}
}

// Another user's process, or this one's, that does one step of its work
// again and again until it is stopped; stopped and resumed around the
// looks of the test, so that names stand still while they are read.
struct Loop {
	pid_t pid = -1;
	~Loop() { stop(); }
	void pause()
	{
		int status;
		kill(pid, SIGSTOP);
		waitpid(pid, &status, WUNTRACED);
	}
	void resume() { kill(pid, SIGCONT); }
	// The exit status of the loop, or -1 when it was killed.
	int stop()
	{
		if (pid < 0)
			return -1;
		kill(pid, SIGTERM);
		kill(pid, SIGCONT);
		int status = -1;
		waitpid(pid, &status, 0);
		pid = -1;
		return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}
};

// Starts step in a loop in a process of its own, as uid and gid (65534 is
// nobody), or as this user when uid is -1.
void start_loop(Loop &loop, int uid, const std::function<void()> &step)
{
	loop.pid = fork();
	if (loop.pid == 0) {
		if (uid >= 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
				 setresuid(uid, uid, uid) != 0))
			_exit(126);
		for (;;)
			step();
	}
}

const int nobody = 65534;

// The text another user leaves for root to trim instead, and root's own.
const std::string secret = "root's secret  \n\n\nline two\t\n";
const std::string secret_trimmed = "root's secret\r\n\r\nline two\r\n";
const std::string decoy = "decoy  \n\n\nmore\n";
const std::string decoy_trimmed = "decoy\r\n\r\nmore\r\n";

// The two files at the names of dir: root's 0600 file holds root's text,
// trimmed or not, and nobody's file nobody's text. A file of the run's that
// the exchanges moved from under its copy's name, where the run no longer
// found it, stays there and holds its own as well.
void expect_each_holds_its_own(const std::string &dir)
{
	std::vector<std::string> names = list_dir(dir), others;
	for (const std::string &name : names)
		if (name != "decoy" && name != "notes.txt" && name.rfind(".clewmark-", 0) != 0)
			others.push_back(name);
	EXPECT_EQ(others, std::vector<std::string>{});
	EXPECT_EQ(std::count(names.begin(), names.end(), "decoy"), 1);
	EXPECT_EQ(std::count(names.begin(), names.end(), "notes.txt"), 1);
	for (const std::string &name : names) {
		struct stat st;
		ASSERT_EQ(lstat((dir + "/" + name).c_str(), &st), 0) << name;
		const std::string text = read_file(dir + "/" + name);
		if (st.st_uid == 0) {
			EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
			EXPECT_TRUE(text == secret || text == secret_trimmed) << name << ": " << text;
		} else {
			EXPECT_EQ(st.st_uid, (uid_t)nobody) << name;
			EXPECT_TRUE(text == decoy || text == decoy_trimmed) << name << ": " << text;
		}
	}
}

const std::string in_place_notes = "notes.txt\nnotes.txt\ny\n";

TEST(InPlaceAgainstAnotherUser, AFileExchangedWithADecoyInALoopNeverLendsItsTextToTheDecoy)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	SKIP_UNLESS_ROOT();
	for (const std::string &parent : ext4_and_tmpfs()) {
		SCOPED_TRACE(parent);
		// nobody's folder, in which root trims its own file.
		TempDir dir(parent);
		ASSERT_EQ(chown(dir.path.c_str(), nobody, nobody), 0);
		write_file(dir / "notes.txt", secret);
		ASSERT_EQ(chmod((dir / "notes.txt").c_str(), 0600), 0);
		write_file(dir / "decoy", decoy);
		ASSERT_EQ(chown((dir / "decoy").c_str(), nobody, nobody), 0);
		const std::string notes_path = dir / "notes.txt", decoy_path = dir / "decoy";
		Loop exchanger;
		// Bursts of exchanges as fast as they go, to hit the moments between
		// two calls of a run; a rename changes the file's ctime, which a run
		// then refuses, and a run whose name is exchanged in its wait after
		// the exchange does not save, so pauses between the bursts may let
		// some runs through.
		start_loop(exchanger, nobody, [&] {
			for (int burst = rand() % 2000; burst > 0; burst--)
				renameat2(AT_FDCWD, notes_path.c_str(), AT_FDCWD, decoy_path.c_str(),
					  RENAME_EXCHANGE);
			usleep(rand() % 30000);
		});
		exchanger.pause();
		for (int run = 0; run < 100 && !HasFailure(); run++) {
			// The loop runs through three runs in four; in the fourth nothing
			// exchanges, and the run must save: the refusals are not all
			// there is, however busy the machine.
			const bool quiet = run % 4 == 3;
			SCOPED_TRACE("run " + std::to_string(run) + (quiet ? ", nothing exchanging" : ""));
			if (!quiet)
				exchanger.resume();
			Outcome got = run_piped(dir.path, in_place_notes, 10000);
			if (!quiet)
				exchanger.pause();
			ASSERT_FALSE(got.timed_out);
			if (quiet) {
				EXPECT_TRUE(ends_with(got.out, saved)) << got.out;
			} else {
				EXPECT_TRUE(ends_with(got.out, saved) || ends_with(got.out, not_saved)) << got.out;
			}
			expect_each_holds_its_own(dir.path);
		}
		exchanger.stop();
	}
}

// a, nobody's folder, holds d, root's folder of notes.txt, and e, nobody's
// link to locked, root's own folder of another notes.txt; nobody exchanges
// d and e in a loop, so that a/d leads to either folder.
void make_folder_swap(const std::string &base)
{
	ASSERT_EQ(mkdir((base + "/a").c_str(), 0755), 0);
	ASSERT_EQ(mkdir((base + "/a/d").c_str(), 0755), 0);
	ASSERT_EQ(mkdir((base + "/locked").c_str(), 0700), 0);
	write_file(base + "/a/d/notes.txt", decoy);
	ASSERT_EQ(chmod((base + "/a/d/notes.txt").c_str(), 0644), 0);
	write_file(base + "/locked/notes.txt", secret);
	ASSERT_EQ(chmod((base + "/locked/notes.txt").c_str(), 0600), 0);
	ASSERT_EQ(symlink("../locked", (base + "/a/e").c_str()), 0);
	ASSERT_EQ(lchown((base + "/a/e").c_str(), nobody, nobody), 0);
	ASSERT_EQ(chown((base + "/a").c_str(), nobody, nobody), 0);
}

TEST(InPlaceAgainstAnotherUser, TwoSpellingsOfOneNameWithItsFolderSwappedForALinkNeverMixTheFolders)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	SKIP_UNLESS_ROOT();
	for (const std::string &parent : ext4_and_tmpfs()) {
		SCOPED_TRACE(parent);
		TempDir base(parent);
		make_folder_swap(base.path);
		const std::string d = base / "a/d", e = base / "a/e", locked_notes = base / "locked/notes.txt";
		Loop swapper;
		start_loop(swapper, nobody, [&] {
			renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, e.c_str(), RENAME_EXCHANGE);
		});
		swapper.pause();
		for (int run = 0; run < 100 && !HasFailure(); run++) {
			// The loop runs through three runs in four; in the fourth nothing
			// swaps, and the run must save, in whichever folder a/d is then.
			const bool quiet = run % 4 == 3;
			SCOPED_TRACE("run " + std::to_string(run) + (quiet ? ", nothing swapping" : ""));
			if (!quiet)
				swapper.resume();
			Outcome got = run_piped(base.path, "a/d/notes.txt\n./a/d/notes.txt\ny\n", 10000);
			if (!quiet)
				swapper.pause();
			ASSERT_FALSE(got.timed_out);
			if (quiet) {
				EXPECT_TRUE(ends_with(got.out, saved)) << got.out;
			}
			// Where the folder that moves is now.
			struct stat at_d;
			const std::string folder =
				lstat(d.c_str(), &at_d) == 0 && S_ISDIR(at_d.st_mode) ? d : e;
			const std::string text = read_file(folder + "/notes.txt");
			const std::string locked = read_file(locked_notes);
			// One file trimmed in its own folder, or nothing saved.
			if (ends_with(got.out, saved)) {
				EXPECT_TRUE((text == decoy_trimmed && locked == secret) ||
					    (text == decoy && locked == secret_trimmed))
					<< text << " | " << locked;
				// Each trim is undone for the next run.
				write_file(folder + "/notes.txt", decoy);
				write_file(locked_notes, secret);
			} else {
				EXPECT_TRUE(ends_with(got.out, not_saved) || ends_with(got.out, missing))
					<< got.out;
				EXPECT_EQ(text, decoy);
				EXPECT_EQ(locked, secret);
			}
			struct stat st;
			ASSERT_EQ(stat((folder + "/notes.txt").c_str(), &st), 0);
			EXPECT_EQ(st.st_mode & 07777, 0644u);
			ASSERT_EQ(stat(locked_notes.c_str(), &st), 0);
			EXPECT_EQ(st.st_mode & 07777, 0600u);
			EXPECT_EQ(list_dir(folder), std::vector<std::string>{"notes.txt"});
			EXPECT_EQ(list_dir(base / "locked"), std::vector<std::string>{"notes.txt"});
		}
		swapper.stop();
	}
}


// A setting of the kernel under /proc/sys/fs, set for a test and put back after it.
struct KernelSetting {
	std::string path, before;
	bool set = false;
	KernelSetting(const std::string &name, const std::string &value) : path("/proc/sys/fs/" + name)
	{
		std::ifstream(path) >> before;
		std::ofstream out(path);
		out << value << "\n";
		out.close();
		std::string now;
		std::ifstream(path) >> now;
		set = !before.empty() && now == value;
	}
	~KernelSetting()
	{
		if (!before.empty())
			std::ofstream(path) << before << "\n";
	}
};

// What the user is asked to do in a sticky folder of root's that everybody
// may write: a link of nobody's to a file of the user's own, a dangling one
// into the user's folder, a link of nobody's to that folder, and a file of
// nobody's. "mine" is the user's own link to the folder, which is followed.
struct StickyCase {
	const char *what;
	std::string input;
	bool output_refused;  // the output's name crosses nobody's link: nothing is asked
};

const StickyCase sticky_cases[] = {
	{"nobody's link at the output prompt", "in.txt\nlink.txt\ny\n", true},
	{"nobody's link at both prompts", "link.txt\nlink.txt\ny\n", true},
	{"nobody's dangling link at the output prompt", "in.txt\ndangling.txt\ny\n", true},
	{"nobody's file at the output prompt", "in.txt\ntheirs.txt\ny\n", false},
	{"nobody's file at both prompts", "theirs.txt\ntheirs.txt\ny\n", false},
	{"nobody's folder link at the output prompt", "in.txt\ndirlink/secret.txt\ny\n", true},
	{"nobody's folder link to a new name", "in.txt\ndirlink/created.txt\ny\n", true},
	{"nobody's folder link at both prompts", "dirlink/secret.txt\ndirlink/secret.txt\ny\n",
	 true},
	{"nobody's folder link to the input of an in-place trim",
	 "dirlink/secret.txt\nmine/secret.txt\ny\n", false},
};

// The sticky folder for one case: the links and files above, the user's
// folder (locked) that nobody may enter, holding secret.txt.
void make_sticky(const TempDir &sticky, const TempDir &locked, const Victim &v)
{
	ASSERT_EQ(chmod(sticky.path.c_str(), 01777), 0);
	ASSERT_EQ(chmod(locked.path.c_str(), 0700), 0);
	ASSERT_EQ(chown(locked.path.c_str(), v.uid, v.gid), 0);
	write_file(locked / "secret.txt", secret);
	ASSERT_EQ(chmod((locked / "secret.txt").c_str(), 0600), 0);
	ASSERT_EQ(chown((locked / "secret.txt").c_str(), v.uid, v.gid), 0);
	write_file(sticky / "in.txt", decoy);
	write_file(sticky / "theirs.txt", decoy);
	ASSERT_EQ(chmod((sticky / "theirs.txt").c_str(), 0666), 0);
	ASSERT_EQ(chown((sticky / "theirs.txt").c_str(), nobody, nobody), 0);
	ASSERT_EQ(symlink((locked / "secret.txt").c_str(), (sticky / "link.txt").c_str()), 0);
	ASSERT_EQ(symlink((locked / "created.txt").c_str(), (sticky / "dangling.txt").c_str()), 0);
	ASSERT_EQ(symlink(locked.path.c_str(), (sticky / "dirlink").c_str()), 0);
	ASSERT_EQ(symlink(locked.path.c_str(), (sticky / "mine").c_str()), 0);
	for (const char *link : {"link.txt", "dangling.txt", "dirlink"})
		ASSERT_EQ(lchown((sticky / link).c_str(), nobody, nobody), 0);
	ASSERT_EQ(lchown((sticky / "mine").c_str(), v.uid, v.gid), 0);
}

// Runs check as root and as daemon, on ext4 and on tmpfs (parent), each with
// the kernel's rules for sticky folders on and then off; rules names them
// for a trace.
void for_each_user_and_kernel_rule(
	const std::function<void(const Victim &v, const std::string &parent,
				 const std::string &rules)> &check)
{
	for (const char *value : {"1", "0"}) {
		KernelSetting links("protected_symlinks", value), files("protected_regular", value);
		if (!links.set || !files.set)
			GTEST_SKIP() << "cannot set fs.protected_symlinks and fs.protected_regular";
		for (const std::string &parent : ext4_and_tmpfs())
			for (const Victim &v : victims)
				check(v, parent,
				      std::string(", kernel rules ") + value + ", in " + parent +
					      (v.uid == 0 ? ", as root" : ", as daemon"));
	}
}

TEST(InPlaceAgainstAnotherUser, AnotherUsersLinkOrFileInAStickyFolderIsNeitherFollowedNorWritten)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	SKIP_UNLESS_ROOT();
	SKIP_UNLESS_OTHERS_REACH_THE_BUILD();
	// The kernel's own rules on and off: the program's refusal stands either way.
	for_each_user_and_kernel_rule([](const Victim &v, const std::string &parent,
					 const std::string &rules) {
		for (const StickyCase &c : sticky_cases) {
			SCOPED_TRACE(std::string(c.what) + rules);
			TempDir sticky(parent), locked(parent);
			make_sticky(sticky, locked, v);
			Outcome run = run_piped(sticky.path, c.input, 10000, v.prefix);
			ASSERT_FALSE(run.timed_out);
			// Refused by the kernel at the input prompt, or by the program at the end.
			EXPECT_TRUE(ends_with(run.out, not_saved) || ends_with(run.out, missing))
				<< run.out;
			if (c.output_refused) {
				EXPECT_EQ(count_of(run.out, question), 0u) << run.out;
			}
			EXPECT_EQ(list_dir(locked.path), std::vector<std::string>{"secret.txt"});
			EXPECT_EQ(read_file(locked / "secret.txt"), secret);
			EXPECT_EQ(read_file(sticky / "theirs.txt"), decoy);
			EXPECT_EQ(read_file(sticky / "in.txt"), decoy);
			EXPECT_EQ(list_dir(sticky.path),
				  (std::vector<std::string>{"dangling.txt", "dirlink", "in.txt",
							    "link.txt", "mine", "theirs.txt"}));
		}
	});
}

// The rule is the kernel's, no stricter: a sticky folder that only its group
// may write, and a link or file of the folder's own owner in a sticky folder
// that everybody may write, are followed and written, as root and as a plain
// user, whatever the kernel's settings.
struct KernelAllows {
	const char *what;
	mode_t mode;       // the sticky folder's
	uid_t folder_uid;  // its owner
	const char *output;
};

const KernelAllows kernel_allows[] = {
	{"nobody's link in a folder only its group may write", 01775, 0, "link.txt"},
	{"nobody's file in a folder only its group may write", 01775, 0, "theirs.txt"},
	{"nobody's folder link in a folder only its group may write", 01775, 0, "dirlink/out.txt"},
	{"the folder owner's link", 01777, nobody, "link.txt"},
	{"the folder owner's file", 01777, nobody, "theirs.txt"},
	{"the folder owner's folder link", 01777, nobody, "dirlink/out.txt"},
};

TEST(InPlaceAgainstAnotherUser, TheStickyRuleIsNoStricterThanTheKernels)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	SKIP_UNLESS_ROOT();
	SKIP_UNLESS_OTHERS_REACH_THE_BUILD();
	for_each_user_and_kernel_rule([](const Victim &v, const std::string &parent,
					 const std::string &rules) {
		for (const KernelAllows &c : kernel_allows) {
			SCOPED_TRACE(std::string(c.what) + rules);
			TempDir sticky(parent), mine(parent);
			ASSERT_EQ(chown(sticky.path.c_str(), c.folder_uid, nobody), 0);
			ASSERT_EQ(chmod(sticky.path.c_str(), c.mode), 0);
			ASSERT_EQ(chown(mine.path.c_str(), v.uid, v.gid), 0);
			write_file(sticky / "in.txt", decoy);
			write_file(mine / "out.txt", "old\n");
			ASSERT_EQ(chown((mine / "out.txt").c_str(), v.uid, v.gid), 0);
			write_file(sticky / "theirs.txt", "old\n");
			ASSERT_EQ(chmod((sticky / "theirs.txt").c_str(), 0666), 0);
			ASSERT_EQ(chown((sticky / "theirs.txt").c_str(), nobody, nobody), 0);
			ASSERT_EQ(symlink((mine / "out.txt").c_str(), (sticky / "link.txt").c_str()), 0);
			ASSERT_EQ(symlink(mine.path.c_str(), (sticky / "dirlink").c_str()), 0);
			for (const char *link : {"link.txt", "dirlink"})
				ASSERT_EQ(lchown((sticky / link).c_str(), nobody, nobody), 0);
			Outcome run = run_piped(sticky.path, std::string("in.txt\n") + c.output + "\ny\n",
						10000, v.prefix);
			ASSERT_FALSE(run.timed_out);
			EXPECT_EQ(run.out, both_prompts + question + question + saved);
			const std::string written = std::string(c.output) == "theirs.txt"
							    ? sticky / "theirs.txt"
							    : mine / "out.txt";
			EXPECT_EQ(read_file(written), decoy_trimmed);
		}
	});
}

// In a sticky folder that everybody may write: nobody's link "dirlink" to
// the user's locked folder, which holds secret.txt; in own, the user's own
// link "mine" to the user's folder dest; two FIFOs for the handshake.
void make_link_swap(const TempDir &sticky, const TempDir &locked, const TempDir &own,
		    const Victim &v)
{
	ASSERT_EQ(chmod(sticky.path.c_str(), 01777), 0);
	write_file(sticky / "in.txt", decoy);
	ASSERT_EQ(chmod(locked.path.c_str(), 0700), 0);
	ASSERT_EQ(chown(locked.path.c_str(), v.uid, v.gid), 0);
	write_file(locked / "secret.txt", secret);
	ASSERT_EQ(chown((locked / "secret.txt").c_str(), v.uid, v.gid), 0);
	ASSERT_EQ(chmod(own.path.c_str(), 0755), 0);
	ASSERT_EQ(mkdir((own / "dest").c_str(), 0755), 0);
	ASSERT_EQ(chown((own / "dest").c_str(), v.uid, v.gid), 0);
	ASSERT_EQ(symlink((own / "dest").c_str(), (own / "mine").c_str()), 0);
	ASSERT_EQ(lchown((own / "mine").c_str(), v.uid, v.gid), 0);
	ASSERT_EQ(symlink(locked.path.c_str(), (sticky / "dirlink").c_str()), 0);
	ASSERT_EQ(lchown((sticky / "dirlink").c_str(), nobody, nobody), 0);
	for (const char *fifo : {"go", "done"}) {
		ASSERT_EQ(mkfifo((sticky / fifo).c_str(), 0666), 0);
		ASSERT_EQ(chmod((sticky / fifo).c_str(), 0666), 0);
	}
}

// nobody, waiting in the sticky folder until the program says go, puts a
// hard link to the user's own link in the place of its own, and says done.
pid_t start_link_swapper(const TempDir &sticky, const TempDir &own)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (chdir(sticky.path.c_str()) != 0)
			_exit(126);
		const std::string swap = "read x < go; rm dirlink && ln -P '" + own / "mine" + "' dirlink; echo > done";
		execlp("setpriv", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
		       "timeout", "10", "sh", "-c", swap.c_str(), (char *)nullptr);
		_exit(127);
	}
	return pid;
}

// nobody's folder link on the way to the output, swapped for a hard link to
// the user's own link (which fs.protected_hardlinks at 0 lets nobody make)
// just before each look of the run at a file: a link's text and its owner are
// learnt from that one link, so nobody's text is never followed.
TEST(InPlaceAgainstAnotherUser, AnotherUsersLinkSwappedForTheUsersOwnAtAnyLookLendsItNoText)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	SKIP_UNLESS_ROOT();
	if (!have("setpriv"))
		GTEST_SKIP() << "needs setpriv (util-linux)";
	SKIP_UNLESS_OTHERS_REACH_THE_BUILD();
	KernelSetting hard_links("protected_hardlinks", "0");
	if (!hard_links.set)
		GTEST_SKIP() << "cannot set fs.protected_hardlinks";
	const std::string input = "in.txt\ndirlink/secret.txt\ny\n";
	// The fault library's logs, where the user may write them.
	TempDir logs;
	ASSERT_EQ(chmod(logs.path.c_str(), 0777), 0);
	const std::string log = logs / "calls.log";
	for (const std::string &parent : ext4_and_tmpfs())
		for (const Victim &v : victims) {
			TempDir sticky(parent), locked(parent), own(parent);
			make_link_swap(sticky, locked, own, v);
			run_piped(sticky.path, input, 10000, preloaded(v.prefix, {}, log));
			int looks = counts_of(read_file(log))["fstat"];
			remove(log.c_str());
			ASSERT_GE(looks, 4) << "each walk looks at the link and its folder";
			for (int n = 1; n <= looks; n++) {
				SCOPED_TRACE(std::string(v.what) + ", swapped at fstat " +
					     std::to_string(n) + ", in " + parent);
				TempDir sticky(parent), locked(parent), own(parent);
				make_link_swap(sticky, locked, own, v);
				Outcome run;
				ASSERT_NO_FATAL_FAILURE(run_swapped_at(sticky.path, input, v, {"fstat", n},
								       start_link_swapper(sticky, own), log,
								       &run));
				// Saved in the user's own folder, or nowhere; never in the locked
				// one, nor asked about its file: dest holds none.
				EXPECT_TRUE(ends_with(run.out, saved) || ends_with(run.out, not_saved))
					<< run.out;
				EXPECT_EQ(count_of(run.out, question), 0u) << run.out;
				EXPECT_EQ(list_dir(locked.path), std::vector<std::string>{"secret.txt"});
				EXPECT_EQ(read_file(locked / "secret.txt"), secret);
			}
		}
}

// Another user's FIFO in a sticky folder that everybody may write, named as
// the output: it is refused before it is opened, so that its waiting reader
// goes on waiting and is never handed an empty stream, whatever
// fs.protected_fifos says.
TEST(InPlaceAgainstAnotherUser, AnotherUsersFifoInAStickyFolderIsNotOpened)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	SKIP_UNLESS_ROOT();
	SKIP_UNLESS_OTHERS_REACH_THE_BUILD();
	for (const char *value : {"1", "0"}) {
		KernelSetting fifos("protected_fifos", value);
		if (!fifos.set)
			GTEST_SKIP() << "cannot set fs.protected_fifos";
		for (const std::string &parent : ext4_and_tmpfs())
			for (const Victim &v : victims) {
				SCOPED_TRACE(std::string(v.what) + ", kernel rule " + value + ", in " +
					     parent);
				TempDir sticky(parent), outside(parent);
				ASSERT_EQ(chmod(sticky.path.c_str(), 01777), 0);
				write_file(sticky / "in.txt", decoy);
				ASSERT_EQ(mkfifo((sticky / "theirs").c_str(), 0666), 0);
				ASSERT_EQ(chmod((sticky / "theirs").c_str(), 0666), 0);
				ASSERT_EQ(chown((sticky / "theirs").c_str(), nobody, nobody), 0);
				pid_t reader =
					start_partner(READER, sticky / "theirs", "", outside / "received");
				ASSERT_TRUE(waits_for_partner(reader)) << "cat did not reach the FIFO";
				Outcome run =
					run_piped(sticky.path, "in.txt\ntheirs\ny\n", 10000, v.prefix);
				EXPECT_FALSE(run.timed_out);
				EXPECT_EQ(run.out, both_prompts + question + question + not_saved);
				EXPECT_TRUE(waits_for_partner(reader)) << "the FIFO's reader was let go";
				stop_partner(reader, 0);
			}
	}
}

// Lines "appended N" with N from 1, one for each open of the file; the
// count and the request to stop are shared with the loop, which stops
// between two lines.
struct Appender {
	struct Shared {
		int appended;
		int stop;
	};
	Loop loop;
	Shared *shared = nullptr;
	Appender()
	{
		void *memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
				    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
		shared = memory == MAP_FAILED ? nullptr : (Shared *)memory;
	}
	// The lines appended, once the loop has stopped.
	int finish()
	{
		if (loop.pid < 0)
			return shared->appended;
		__atomic_store_n(&shared->stop, 1, __ATOMIC_SEQ_CST);
		int status = -1;
		waitpid(loop.pid, &status, 0);
		loop.pid = -1;
		return shared->appended;
	}
	~Appender()
	{
		if (shared == nullptr)
			return;
		finish();
		munmap(shared, sizeof(Shared));
	}
};

// The file holds every line the appender wrote, once, in the copy's form or as written.
void expect_every_line_kept(const std::string &text, int appended)
{
	EXPECT_EQ(count_of(text, "appended "), (size_t)appended);
	for (int n = 1; n <= appended; n++) {
		const std::string line = "appended " + std::to_string(n);
		EXPECT_TRUE(text.find(line + "\r\n") != std::string::npos ||
			    text.find(line + "\n") != std::string::npos)
			<< line << " was lost";
	}
}

TEST(InPlaceAgainstAnotherWriter, ASteadyAppenderLosesNoLineInARunThatSaves)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	// About a megabyte.
	std::string text;
	for (int i = 0; i < 60000; i++)
		text += "line " + std::to_string(i) + "  \n";
	for (const std::string &parent : ext4_and_tmpfs()) {
		SCOPED_TRACE(parent);
		for (int run = 0; run < 40 && !HasFailure(); run++) {
			// The appender appends in three runs of four; in the fourth
			// nothing does, and the run must save, however busy the machine.
			const bool quiet = run % 4 == 3;
			SCOPED_TRACE("run " + std::to_string(run) + (quiet ? ", nothing appending" : ""));
			TempDir dir(parent);
			write_file(dir / "notes.txt", text);
			Appender appender;
			ASSERT_NE(appender.shared, nullptr);
			const std::string notes_path = dir / "notes.txt";
			Appender::Shared *shared = appender.shared;
			// Opens, appends one line and closes, every 5 ms, from a moment
			// that differs from run to run.
			int phase_us = rand() % 5000;
			if (!quiet)
				start_loop(appender.loop, -1, [=] {
					if (shared->appended == 0)
						usleep(phase_us);
					if (__atomic_load_n(&shared->stop, __ATOMIC_SEQ_CST))
						_exit(0);
					int fd = open(notes_path.c_str(), O_WRONLY | O_APPEND);
					const std::string line = "appended " + std::to_string(shared->appended + 1) + "\n";
					if (fd >= 0 && write(fd, line.data(), line.size()) == (ssize_t)line.size())
						shared->appended++;
					if (fd >= 0)
						close(fd);
					usleep(5000);
				});
			Outcome got = run_piped(dir.path, in_place_notes, 10000);
			ASSERT_FALSE(got.timed_out);
			int appended = appender.finish();
			if (quiet) {
				EXPECT_TRUE(ends_with(got.out, saved)) << got.out;
			} else {
				EXPECT_TRUE(ends_with(got.out, saved) || ends_with(got.out, not_saved)) << got.out;
			}
			SCOPED_TRACE(ends_with(got.out, saved) ? "the run saved" : "the run did not save");
			expect_every_line_kept(read_file(notes_path), appended);
			EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"notes.txt"});
		}
	}
}

// Takes an inode flag off a folder again when the test ends.
struct FolderFlag {
	std::string folder, flag;
	bool set;
	FolderFlag(const std::string &f, const std::string &flag_letter) : folder(f), flag(flag_letter)
	{
		set = shell("chattr +" + flag + " '" + folder + "'").status == 0;
	}
	~FolderFlag()
	{
		if (set)
			shell("chattr -" + flag + " '" + folder + "'");
	}
};

TEST(InPlace, AnAppendOnlyOrImmutableFolderIsRefusedAndNothingIsLeft)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to make a folder append-only or immutable";
	if (!have("chattr"))
		GTEST_SKIP() << "needs chattr (e2fsprogs)";
	std::string not_run;
	for (const std::string &parent : ext4_and_tmpfs())
		for (const char *flag : {"a", "i"}) {
			SCOPED_TRACE(parent + ": chattr +" + flag);
			TempDir dir(parent);
			write_file(dir / "notes.txt", notes);
			FolderFlag held(dir.path, flag);
			if (!held.set) {
				not_run += parent + " takes no chattr +" + flag + "; ";
				continue;
			}
			for (const std::string kind : {"", "CLEWMARK_NO_TMPFILE=1"}) {
				SCOPED_TRACE(kind.empty() ? "unnamed copy" : "named copy");
				std::vector<std::string> env;
				if (!kind.empty())
					env = with_library({kind}, dir.path + ".log");
				Outcome run = run_piped(dir.path, in_place_notes, 10000, {}, env);
				remove((dir.path + ".log").c_str());
				EXPECT_TRUE(ends_with(run.out, not_saved)) << run.out;
				EXPECT_EQ(read_file(dir / "notes.txt"), notes);
				EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"notes.txt"});
			}
		}
	if (!not_run.empty())
		GTEST_SKIP() << not_run;
}

// A file that is no regular file, named at both prompts.
struct Node {
	const char *what;
	mode_t type;
	dev_t device;
	bool needs_root;
};

const Node nodes[] = {
	{"a character device (null)", S_IFCHR, makedev(1, 3), true},
	{"a FIFO", S_IFIFO, 0, false},
};

TEST(InPlace, OnlyARegularFileIsReplaced)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	std::string not_run;
	for (const Node &node : nodes) {
		SCOPED_TRACE(node.what);
		if (node.needs_root && geteuid() != 0) {
			not_run += std::string(node.what) + " needs root to be made; ";
			continue;
		}
		TempDir dir;
		ASSERT_EQ(mknod((dir / "node").c_str(), node.type | 0666, node.device), 0);
		Outcome run = run_piped(dir.path, "node\nnode\ny\n", 5000);
		EXPECT_FALSE(run.timed_out);
		EXPECT_EQ(run.out, console_text(both_prompts + question + question + not_saved));
		struct stat st;
		ASSERT_EQ(lstat((dir / "node").c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & S_IFMT, node.type);
		EXPECT_EQ(st.st_rdev, node.device);
		EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"node"});
	}
	if (!not_run.empty())
		GTEST_SKIP() << not_run;
}

TEST(InPlace, AFifoWithoutAWriterReadsAsEmpty)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	TempDir dir;
	ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0666), 0);
	Outcome run = run_piped(dir.path, "pipe\nout.txt\n", 5000);
	EXPECT_FALSE(run.timed_out) << "the run waited for a writer";
	EXPECT_EQ(run.out, console_text(both_prompts + saved));
	EXPECT_TRUE(file_present(dir / "out.txt"));
	EXPECT_EQ(read_file(dir / "out.txt"), "");
}

// Who trims: the file's owner, root, and root without CAP_LEASE on another
// user's file, who may not hold it under a lease. The file and its folder
// are the owner's.
struct Trimmer {
	const char *what;
	std::vector<std::string> prefix;
	uid_t owner;
	bool leases;
};

std::vector<Trimmer> trimmers()
{
	if (geteuid() != 0)
		return {{"the owner", {}, geteuid(), true}};
	return {{"the owner", as_nobody(), (uid_t)nobody, true},
		{"root", {}, 0, true},
		{"root without CAP_LEASE", {"setpriv", "--bounding-set=-lease"}, (uid_t)nobody, false}};
}

// dir and dir/notes.txt, holding text, given to the trimmer's owner.
void give_notes(const Trimmer &t, const std::string &dir, const std::string &text)
{
	write_file(dir + "/notes.txt", text);
	ASSERT_EQ(chown(dir.c_str(), t.owner, t.owner), 0);
	ASSERT_EQ(chown((dir + "/notes.txt").c_str(), t.owner, t.owner), 0);
}

// The names of dir beside notes.txt.
std::vector<std::string> beside_notes(const std::string &dir)
{
	std::vector<std::string> names = list_dir(dir);
	names.erase(std::remove(names.begin(), names.end(), "notes.txt"), names.end());
	return names;
}

// The two FIFOs of a handshake between the program's command and a helper
// of the test's, and the fault library's log, in a folder of their own that
// every user may write.
struct Handshake {
	TempDir dir;
	std::string go = dir / "go", done = dir / "done", log = dir / "log";
	Handshake()
	{
		chmod(dir.path.c_str(), 0777);
		for (const std::string &fifo : {go, done})
			if (mkfifo(fifo.c_str(), 0666) != 0 || chmod(fifo.c_str(), 0666) != 0)
				ADD_FAILURE() << "cannot make " << fifo;
	}
	// The program's command: wakes the helper and waits until it has done its step.
	std::string wake() const { return "echo > " + go + "; read x < " + done; }
	// The same without the wait: the helper's step and the run go on side by side.
	std::string wake_only() const { return "echo > " + go; }
};

// A helper of the test's own: in a process of its own it does prepare, says
// it is ready, waits until the program's command (Handshake::wake) or the
// test (release) wakes it, does step and, when it answers, says it has;
// then it keeps what it holds until finish. Bounded: it gives up after 30 s.
// true from prepare and step for success.
struct Helper {
	pid_t pid = -1;
	bool answers = true;
	// Run once it has answered; its result, when not 0, is the helper's exit status.
	std::function<int()> after = [] { return 0; };
	int hold = -1;  // closed by finish, which ends the helper
	bool start(const Handshake &hand, const std::function<bool()> &prepare,
		   const std::function<bool()> &step)
	{
		int ready[2], held[2];
		if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(held, O_CLOEXEC) != 0)
			return false;
		hold = held[1];
		pid = fork();
		if (pid == 0) {
			alarm(30);
			close(ready[0]);
			close(held[1]);
			char byte = 'r';
			if (!prepare() || write(ready[1], &byte, 1) != 1)
				_exit(1);
			int in = open(hand.go.c_str(), O_RDONLY);
			if (in < 0 || read(in, &byte, 1) != 1)
				_exit(2);
			close(in);
			bool stepped = step();
			int out = answers ? open(hand.done.c_str(), O_WRONLY) : -1;
			if (answers && (out < 0 || write(out, "\n", 1) != 1))
				_exit(3);
			int later = after();
			while (read(held[0], &byte, 1) > 0) {
			}
			_exit(!stepped ? 4 : later);
		}
		close(ready[1]);
		close(held[0]);
		char byte = 0;
		bool prepared = pid > 0 && read(ready[0], &byte, 1) == 1;
		close(ready[0]);
		return prepared;
	}
	// Wakes the helper from the test, as the program's command would have.
	void release(const Handshake &hand)
	{
		int out = open(hand.go.c_str(), O_WRONLY);
		if (out >= 0 && write(out, "\n", 1) == 1) {
			char byte;
			int in = open(hand.done.c_str(), O_RDONLY);
			if (in >= 0 && read(in, &byte, 1) != 1)
				ADD_FAILURE() << "the helper did not answer";
			if (in >= 0)
				close(in);
		}
		if (out >= 0)
			close(out);
	}
	// Its exit status: 0 when prepare and step succeeded.
	int finish()
	{
		if (hold >= 0)
			close(hold);
		hold = -1;
		int status = -1;
		if (pid > 0)
			waitpid(pid, &status, 0);
		pid = -1;
		return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}
	~Helper()
	{
		if (pid > 0) {
			kill(pid, SIGKILL);
			finish();
		}
	}
};

// What an editor saves as notes.txt, by writing .sv and renaming it.
const std::string editors = "the editor's version\n";
const std::string editor_saves = "printf 'the editor'\\''s version\\n' > .sv && mv .sv notes.txt";

TEST(InPlaceAgainstAnotherSave, ARenameOntoTheNameJustBeforeTheExchangeIsKept)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	SKIP_UNLESS_OTHERS_REACH_THE_BUILD();
	for (const std::string &parent : ext4_and_tmpfs())
		for (const Trimmer &t : trimmers())
			for (int round = 0; round < 5; round++) {
				SCOPED_TRACE(parent + ", " + t.what + ", round " + std::to_string(round));
				TempDir dir(parent);
				give_notes(t, dir.path, notes);
				Handshake hand;
				Outcome run = run_piped(dir.path, in_place_notes, 10000,
							preloaded(t.prefix, command_at("renameat2", 1, editor_saves), hand.log));
				EXPECT_NE(read_file(hand.log).find("ran status 0"), std::string::npos);
				EXPECT_TRUE(ends_with(run.out, not_saved)) << run.out;
				EXPECT_EQ(read_file(dir / "notes.txt"), editors);
				EXPECT_EQ(beside_notes(dir.path), std::vector<std::string>{});
			}
}

// One save by rename at a random moment after the first read, within span_us.
struct RandomSave {
	const char *parent;
	int span_us;
};

// The number of the first read of a file in a run of the trimmer's in parent.
int first_file_read(const Trimmer &t, const std::string &parent)
{
	TempDir dir(parent);
	give_notes(t, dir.path, notes);
	Handshake hand;
	run_piped(dir.path, in_place_notes, 10000,
		  preloaded(t.prefix, {"CLEWMARK_FAULT_TRACE=1"}, hand.log));
	for (const Moment &m : trim_moments(read_file(hand.log)))
		if (m.call == "read")
			return m.n;
	return 0;
}

TEST(InPlaceAgainstAnotherSave, ARenameAtARandomMomentIsNeverLostUnderSaved)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	SKIP_UNLESS_OTHERS_REACH_THE_BUILD();
	// The copy reaches the storage more slowly on ext4.
	const RandomSave places[] = {{CLEWMARK_BUILD_DIR, 2000}, {"/dev/shm", 500}};
	for (const RandomSave &place : places)
		for (const Trimmer &t : trimmers()) {
			SCOPED_TRACE(std::string(place.parent) + ", " + t.what);
			int first_read = first_file_read(t, place.parent);
			ASSERT_GT(first_read, 0);
			int saved_runs = 0, lost = 0;
			std::string first_loss;
			for (int run = 0; run < 300 && !HasFailure(); run++) {
				TempDir dir(place.parent);
				give_notes(t, dir.path, notes);
				write_file(dir / ".sv", editors);
				Handshake hand;
				const std::string sv = dir / ".sv", target = dir / "notes.txt";
				int delay_us = rand() % place.span_us;
				Helper saver;
				saver.answers = false;
				ASSERT_TRUE(saver.start(hand, [] { return true; }, [&] {
					usleep(delay_us);
					return rename(sv.c_str(), target.c_str()) == 0;
				}));
				Outcome got = run_piped(dir.path, in_place_notes, 10000,
							preloaded(t.prefix, command_at("read", first_read, hand.wake_only()),
								  hand.log));
				ASSERT_FALSE(got.timed_out);
				ASSERT_EQ(saver.finish(), 0) << "the save was not made";
				saved_runs += ends_with(got.out, saved);
				EXPECT_TRUE(ends_with(got.out, saved) || ends_with(got.out, not_saved)) << got.out;
				const std::string now = read_file(target);
				if (now != editors || !beside_notes(dir.path).empty()) {
					lost++;
					if (first_loss.empty())
						first_loss = "run " + std::to_string(run) + ", save after " +
							     std::to_string(delay_us) + " us: " + got.out.substr(got.out.rfind('\n', got.out.size() - 2) + 1) + now;
				}
			}
			std::cout << place.parent << ", " << t.what << ": " << saved_runs
				  << " of 300 runs saved before the save, " << lost << " lost it\n";
			EXPECT_EQ(lost, 0) << "first: " << first_loss;
		}
}

TEST(InPlaceAgainstAnotherSave, ASaveInTheWaitThenALeaseBreakingWriterKeepBothVersions)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	SKIP_UNLESS_OTHERS_REACH_THE_BUILD();
	const std::string late = "written through an old descriptor\n";
	for (const std::string &parent : ext4_and_tmpfs())
		for (const Trimmer &t : trimmers()) {
			if (!t.leases)
				continue;
			for (int round = 0; round < 20 && !HasFailure(); round++) {
				SCOPED_TRACE(parent + ", " + t.what + ", round " + std::to_string(round));
				TempDir dir(parent);
				give_notes(t, dir.path, notes);
				Handshake hand;
				const std::string target = dir / "notes.txt";
				// Holds the file open for reading from before the run, and in
				// the wait opens that file for writing through its descriptor.
				int held = -1;
				Helper writer;
				ASSERT_TRUE(writer.start(
					hand, [&] { return (held = open(target.c_str(), O_RDONLY)) >= 0; },
					[&] {
						const std::string again = "/proc/self/fd/" + std::to_string(held);
						int fd = open(again.c_str(), O_WRONLY | O_APPEND);
						return fd >= 0 && write(fd, late.data(), late.size()) == (ssize_t)late.size() &&
						       close(fd) == 0;
					}));
				Outcome run = run_piped(
					dir.path, in_place_notes, 10000,
					preloaded(t.prefix, command_at("sleep", 1, editor_saves + " && " + hand.wake()),
						  hand.log));
				EXPECT_NE(read_file(hand.log).find("ran status 0"), std::string::npos);
				EXPECT_EQ(writer.finish(), 0);
				EXPECT_TRUE(ends_with(run.out, not_saved)) << run.out;
				EXPECT_EQ(read_file(target), editors);
				// The original, with the writer's line, beside it under the copy's name.
				std::vector<std::string> kept = beside_notes(dir.path);
				ASSERT_EQ(kept.size(), 1u);
				EXPECT_EQ(kept[0].rfind(copy_prefix, 0), 0u) << kept[0];
				EXPECT_EQ(read_file(dir / kept[0]), notes + late);
			}
		}
}

// A program that writes the file while the run trims it, through a way
// that it opened before the run: a shared mapping with a dirty page, or a
// descriptor open for writing. It writes at the moment of the program's
// command, or after the run when the run never got there.
struct EarlyWriter {
	const char *what;
	const char *moment;  // the first read of the file, or the first rename
	bool mapped;
};

const EarlyWriter early_writers[] = {
	{"a shared mapping with a dirty page", "read", true},
	{"a descriptor open for writing", "renameat2", false},
};

TEST(InPlaceAgainstAnotherWriter, AWriterThatHasTheFileBeforeTheRunIsRefusedBeforeTheFirstRead)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	SKIP_UNLESS_OTHERS_REACH_THE_BUILD();
	const std::string line = "written through an old descriptor\n";
	for (const EarlyWriter &w : early_writers)
		for (const std::string &parent : ext4_and_tmpfs())
			for (const Trimmer &t : trimmers()) {
				if (!t.leases)
					continue;
				int moment = w.moment == std::string("read") ? first_file_read(t, parent) : 1;
				ASSERT_GT(moment, 0);
				for (int round = 0; round < 20 && !HasFailure(); round++) {
					SCOPED_TRACE(std::string(w.what) + ", " + parent + ", " + t.what + ", round " +
						     std::to_string(round));
					TempDir dir(parent);
					give_notes(t, dir.path, notes);
					Handshake hand;
					const std::string target = dir / "notes.txt";
					char *page = nullptr;
					int fd = -1;
					Helper writer;
					ASSERT_TRUE(writer.start(
						hand,
						[&] {
							fd = open(target.c_str(), w.mapped ? O_RDWR : O_WRONLY | O_APPEND);
							if (fd < 0 || !w.mapped)
								return fd >= 0;
							void *at = mmap(nullptr, notes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
							page = at == MAP_FAILED ? nullptr : (char *)at;
							if (page != nullptr)
								page[0] = 'X';
							return page != nullptr && close(fd) == 0;
						},
						[&] {
							if (w.mapped) {
								page[1] = 'Y';
								return true;
							}
							return write(fd, line.data(), line.size()) == (ssize_t)line.size();
						}));
					Outcome run = run_piped(dir.path, in_place_notes, 10000,
								preloaded(t.prefix,
									  command_at(w.moment, moment, hand.wake()),
									  hand.log));
					if (read_file(hand.log).find("ran status") == std::string::npos)
						writer.release(hand);
					EXPECT_EQ(writer.finish(), 0);
					const std::string written = w.mapped ? "XY" + notes.substr(2) : notes + line;
					EXPECT_TRUE(ends_with(run.out, not_saved)) << run.out;
					EXPECT_EQ(read_file(target), written) << "the writer's change was lost";
					EXPECT_EQ(beside_notes(dir.path), std::vector<std::string>{});
				}
			}
}

// Exit statuses of the late writer: its open found the original still named
// (in time for the wait after the exchange), or no longer named.
enum { WRITER_IN_TIME = 0, WRITER_LATE = 6 };

TEST(InPlaceAgainstAnotherWriter, AWriterJustBeforeTheRenameOrJustAfterTheExchangeIsNeverLostUnderSaved)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	SKIP_UNLESS_OTHERS_REACH_THE_BUILD();
	const std::string line = "appended\n";
	for (const std::string &parent : ext4_and_tmpfs())
		for (const Trimmer &t : trimmers()) {
			SCOPED_TRACE(parent + ", " + t.what);
			// A line appended by name at the moment before the rename.
			for (int round = 0; round < 5; round++) {
				TempDir dir(parent);
				give_notes(t, dir.path, notes);
				Handshake hand;
				Outcome run = run_piped(dir.path, in_place_notes, 10000,
							preloaded(t.prefix, command_at("renameat2", 1, "echo appended >> notes.txt"),
								  hand.log));
				EXPECT_NE(read_file(hand.log).find("ran status 0"), std::string::npos);
				EXPECT_TRUE(ends_with(run.out, not_saved)) << run.out;
				EXPECT_EQ(read_file(dir / "notes.txt"), notes + line);
				EXPECT_EQ(beside_notes(dir.path), std::vector<std::string>{});
			}
			if (!t.leases)
				continue;
			// A writer that finds the file just before the exchange and opens
			// it for writing 1 ms later; one held up for longer than the wait
			// finds it no longer named, and is not counted.
			int late = 0, rounds = 20;
			for (int round = 0; round < rounds && !HasFailure(); round++) {
				TempDir dir(parent);
				give_notes(t, dir.path, notes);
				Handshake hand;
				const std::string target = dir / "notes.txt";
				int found = -1;
				Helper writer;
				writer.after = [&] {
					usleep(1000);
					const std::string again = "/proc/self/fd/" + std::to_string(found);
					int fd = open(again.c_str(), O_WRONLY | O_APPEND);
					struct stat st;
					if (fd < 0 || write(fd, line.data(), line.size()) != (ssize_t)line.size() ||
					    fstat(fd, &st) != 0 || close(fd) != 0)
						return 5;
					return st.st_nlink > 0 ? (int)WRITER_IN_TIME : (int)WRITER_LATE;
				};
				ASSERT_TRUE(writer.start(hand, [] { return true; },
							 [&] { return (found = open(target.c_str(), O_PATH)) >= 0; }));
				Outcome run = run_piped(dir.path, in_place_notes, 10000,
							preloaded(t.prefix, command_at("renameat2", 1, hand.wake()), hand.log));
				int status = writer.finish();
				ASSERT_TRUE(status == WRITER_IN_TIME || status == WRITER_LATE) << status;
				late += status == WRITER_LATE;
				if (status == WRITER_IN_TIME) {
					EXPECT_TRUE(ends_with(run.out, not_saved)) << run.out;
					EXPECT_EQ(read_file(target), notes + line) << "round " << round;
				}
			}
			std::cout << parent << ", " << t.what << ": " << late << " of " << rounds
				  << " writers came after the wait\n";
			EXPECT_LE(late, rounds / 2) << "the writers came too late to tell";
		}
}

// What the program's command at a read tells the helper: the program's process id.
const std::string tell_pid = "echo $PPID > ";

TEST(InPlaceAgainstAnotherWriter, ARunStoppedDuringThePassHoldsNoWriter)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	SKIP_UNLESS_OTHERS_REACH_THE_BUILD();
	if (!have("python3"))
		GTEST_SKIP() << "needs python3 to start the program in a process group of its own";
	// In a group of its own whose parent is in this session, a suspend stops the program.
	const std::vector<std::string> own_group = {
		"python3", "-c", "import os, sys; os.setpgid(0, 0); os.execvp(sys.argv[1], sys.argv[1:])"};
	const std::string text = several_blocks();
	const std::string line = "written while the run was stopped\n";
	for (const std::string &parent : ext4_and_tmpfs())
		for (const Trimmer &t : trimmers()) {
			if (!t.leases)
				continue;
			SCOPED_TRACE(parent + ", " + t.what);
			TempDir dir(parent);
			give_notes(t, dir.path, text);
			int first_read = first_file_read(t, parent);
			ASSERT_GT(first_read, 0);
			Handshake hand;
			const std::string target = dir / "notes.txt";
			Helper stopper;
			stopper.answers = false;
			// Stops the program after its first read, opens the file for writing,
			// writes a line, and lets the program go on 3 s after the stop.
			ASSERT_TRUE(stopper.start(hand, [] { return true; }, [&] {
				char pid_text[32] = {};
				int in = open(hand.done.c_str(), O_RDONLY);
				if (in < 0 || read(in, pid_text, sizeof pid_text - 1) <= 0)
					return false;
				close(in);
				pid_t pid = atoi(pid_text);
				if (kill(pid, SIGTSTP) != 0)
					return false;
				const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
				bool stopped = false;
				for (int ms = 0; ms < 10000 && !stopped; ms++) {
					std::string stat = read_file(stat_path);
					size_t close_paren = stat.rfind(')');
					stopped = close_paren != std::string::npos && stat.compare(close_paren, 3, ") T") == 0;
					if (!stopped)
						usleep(1000);
				}
				if (!stopped)
					return false;
				timespec before, opened;
				clock_gettime(CLOCK_MONOTONIC, &before);
				int fd = open(target.c_str(), O_WRONLY | O_APPEND);
				clock_gettime(CLOCK_MONOTONIC, &opened);
				bool wrote = fd >= 0 && write(fd, line.data(), line.size()) == (ssize_t)line.size() &&
					     close(fd) == 0;
				double waited = (double)(opened.tv_sec - before.tv_sec) +
						(double)(opened.tv_nsec - before.tv_nsec) / 1e9;
				usleep((useconds_t)((3.0 - waited > 0 ? 3.0 - waited : 0) * 1e6));
				kill(pid, SIGCONT);
				return wrote && waited < 1.0;
			}));
			// The command wakes the stopper and tells it the program's id through done.
			std::vector<std::string> prefix = own_group;
			prefix.insert(prefix.end(), t.prefix.begin(), t.prefix.end());
			Outcome run = run_piped(dir.path, in_place_notes, 20000,
						preloaded(prefix,
							  {"CLEWMARK_READ_DELAY_MS=20",
							   "CLEWMARK_FAULT_CALL=read", "CLEWMARK_FAULT_N=" + std::to_string(first_read),
							   "CLEWMARK_FAULT_ERRNO=run",
							   "CLEWMARK_FAULT_RUN=" + hand.wake_only() + "; " + tell_pid + hand.done},
							  hand.log));
			ASSERT_FALSE(run.timed_out);
			EXPECT_EQ(stopper.finish(), 0) << "the writer's open waited for the stopped run";
			EXPECT_TRUE(ends_with(run.out, not_saved)) << run.out;
			EXPECT_EQ(read_file(target), text + line);
			EXPECT_EQ(beside_notes(dir.path), std::vector<std::string>{});
		}
}

}  // namespace
