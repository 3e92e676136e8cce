// An in-place trim with others acting on the file and its folder: another
// user swaps the folder for a symbolic link at every open and read of the
// trim, another process appends lines during the pass, another user plants
// links at every copy name it sees made and at many of the same form; in a
// loop, another user exchanges the file with a decoy or its folder with a
// link, and another process appends a line every 5 ms; another user's links
// and files in a sticky folder; an append-only or immutable folder; and the
// files that are no regular file, a device and a FIFO.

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
// the first, and every read of a file. The dialogue's existence tests open
// nothing, and the trim's first open holds the output's folder: before it
// nothing is held yet, so a swap then is one during the dialogue, after which
// both names lead into the other folder and the output is made there, as for
// any input that is gone.
std::vector<Moment> trim_moments(const std::string &log)
{
	std::vector<Moment> moments;
	bool first_skipped = false;
	std::istringstream lines(log);
	for (std::string line; std::getline(lines, line);) {
		std::istringstream words(line);
		std::string trace, call;
		int n = 0;
		if (!(words >> trace >> call >> n) || trace != "trace")
			continue;
		if (call == "read")
			moments.push_back({call, n});
		if (call != "open")
			continue;
		if (!first_skipped)
			first_skipped = true;
		else
			moments.push_back({call, n});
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
				const std::string log = base.path + ".log";
				pid_t swapper = start_swapper(base.path);
				Outcome run = run_piped(
					base.path, in_place_b, 10000,
					preloaded(v.prefix, command_at(m.call, m.n, wake_swapper), log));
				int status = -1;
				waitpid(swapper, &status, 0);
				const std::string calls = read_file(log);
				remove(log.c_str());
				ASSERT_NE(calls.find("ran status 0"), std::string::npos) << calls;
				ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
				ASSERT_FALSE(run.timed_out);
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
// trimmed or not, and nobody's file nobody's text.
void expect_each_holds_its_own(const std::string &dir)
{
	EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"decoy", "notes.txt"}));
	for (const char *name : {"decoy", "notes.txt"}) {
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
		// then refuses, so pauses between the bursts may let some runs through.
		start_loop(exchanger, nobody, [&] {
			for (int burst = rand() % 2000; burst > 0; burst--)
				renameat2(AT_FDCWD, notes_path.c_str(), AT_FDCWD, decoy_path.c_str(),
					  RENAME_EXCHANGE);
			usleep(rand() % 2000);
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

// What root is asked to do in a sticky folder that everybody may write: a
// link of nobody's to a file of root's own, a dangling one into root's
// folder, and a file of nobody's.
struct StickyCase {
	const char *what;
	std::string input;
};

const StickyCase sticky_cases[] = {
	{"nobody's link at the output prompt", "in.txt\nlink.txt\ny\n"},
	{"nobody's link at both prompts", "link.txt\nlink.txt\ny\n"},
	{"nobody's dangling link at the output prompt", "in.txt\ndangling.txt\ny\n"},
	{"nobody's file at the output prompt", "in.txt\ntheirs.txt\ny\n"},
	{"nobody's file at both prompts", "theirs.txt\ntheirs.txt\ny\n"},
};

TEST(InPlaceAgainstAnotherUser, AnotherUsersLinkOrFileInAStickyFolderIsNeitherFollowedNorWritten)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	SKIP_UNLESS_ROOT();
	// The kernel's own rules on and off: the program's refusal stands either way.
	for (const char *value : {"1", "0"}) {
		KernelSetting links("protected_symlinks", value), files("protected_regular", value);
		if (!links.set || !files.set)
			GTEST_SKIP() << "cannot set fs.protected_symlinks and fs.protected_regular";
		for (const StickyCase &c : sticky_cases) {
			SCOPED_TRACE(std::string(c.what) + ", kernel rules " + value);
			TempDir sticky, locked;
			ASSERT_EQ(chmod(sticky.path.c_str(), 01777), 0);
			ASSERT_EQ(chmod(locked.path.c_str(), 0700), 0);
			write_file(locked / "secret.txt", secret);
			ASSERT_EQ(chmod((locked / "secret.txt").c_str(), 0600), 0);
			write_file(sticky / "in.txt", decoy);
			write_file(sticky / "theirs.txt", decoy);
			ASSERT_EQ(chmod((sticky / "theirs.txt").c_str(), 0666), 0);
			ASSERT_EQ(chown((sticky / "theirs.txt").c_str(), nobody, nobody), 0);
			ASSERT_EQ(symlink((locked / "secret.txt").c_str(), (sticky / "link.txt").c_str()), 0);
			ASSERT_EQ(symlink((locked / "created.txt").c_str(), (sticky / "dangling.txt").c_str()),
				  0);
			for (const char *link : {"link.txt", "dangling.txt"}) {
				ASSERT_EQ(lchown((sticky / link).c_str(), nobody, nobody), 0);
			}
			Outcome run = run_piped(sticky.path, c.input, 10000);
			ASSERT_FALSE(run.timed_out);
			// Refused by the kernel at the input prompt, or by the program at the end.
			EXPECT_TRUE(ends_with(run.out, not_saved) || ends_with(run.out, missing)) << run.out;
			EXPECT_EQ(list_dir(locked.path), std::vector<std::string>{"secret.txt"});
			EXPECT_EQ(read_file(locked / "secret.txt"), secret);
			EXPECT_EQ(read_file(sticky / "theirs.txt"), decoy);
			EXPECT_EQ(read_file(sticky / "in.txt"), decoy);
			EXPECT_EQ(list_dir(sticky.path), (std::vector<std::string>{
								 "dangling.txt", "in.txt", "link.txt", "theirs.txt"}));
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

}  // namespace
