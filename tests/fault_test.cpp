// Every open, read, write, close, rename, fstat, fsync and link of a real run
// made to fail in turn, through a preloaded library: the program must not
// crash, must not call a failure a success, must leave no temporary file, and
// must keep the original when it trims a file in place. Then an interrupt or
// a kill at every read, and the order in which an in-place copy reaches the
// storage, with an unnamed copy and with a named one.

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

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
	std::map<std::string, std::string> files;
	std::string input;
	std::string target;  // the file the pass writes
	std::map<std::string, std::string> links;  // symbolic links made beside the files
};

const std::string text = big_text();

const Scenario scenarios[] = {
	{"new output", {{"a.txt", text}}, "a.txt\nout.txt\n", "out.txt", {}},
	{"existing output after Y", {{"a.txt", text}, {"out.txt", "old"}}, "a.txt\nout.txt\ny\n",
	 "out.txt", {}},
	{"same file", {{"notes.txt", text}}, "notes.txt\n./notes.txt\ny\n", "notes.txt", {}},
	// The input's folder is held apart from the output's and found to be the same.
	{"same file through a link to its folder", {{"notes.txt", text}}, "here/notes.txt\nnotes.txt\ny\n",
	 "notes.txt", {{"here", "."}}},
};

struct Injected {
	std::string log;
	Outcome run;
	std::string target_bytes;
	std::vector<std::string> names;
	std::string real_dir;  // the directory of the run, links resolved
};

Injected run_with(const Scenario &s, const std::vector<std::string> &fault,
		  const std::vector<std::string> &prefix = {})
{
	TempDir dir;
	for (const auto &f : s.files)
		write_file(dir / f.first, f.second);
	for (const auto &l : s.links)
		EXPECT_EQ(symlink(l.second.c_str(), (dir / l.first).c_str()), 0) << l.first;
	std::string log = dir.path + ".log";
	std::vector<std::string> env = fault;
	env.push_back("CLEWMARK_FAULT_LOG=" + log);
	env.push_back(std::string("LD_PRELOAD=") + FAULT_LIBRARY);
	// A sanitizer's runtime may come after the preloaded library here.
	env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
	Injected result;
	result.run = run_piped(dir.path, s.input, 10000, prefix, env);
	char real_dir[PATH_MAX];
	result.real_dir = realpath(dir.path.c_str(), real_dir) ? real_dir : dir.path;
	result.log = read_file(log);
	remove(log.c_str());
	result.target_bytes = read_file(dir / s.target);
	result.names = list_dir(dir.path);
	return result;
}

std::map<std::string, int> counts_of(const std::string &log)
{
	std::map<std::string, int> counts;
	std::istringstream words(log.substr(log.rfind("counts ")));
	std::string word;
	words >> word;
	for (std::string kind; words >> kind;)
		words >> counts[kind];
	return counts;
}

// True when the failed call can only have been part of the pass's own work:
// a write to or close of a file open for writing, a read of a file, a rename.
bool fault_in_the_pass(const std::string &log)
{
	return log.find("writable 1") != std::string::npos ||
	       (log.find("injected read") != std::string::npos &&
		log.find("fd 0 ") == std::string::npos) ||
	       log.find("injected rename") != std::string::npos ||
	       log.find("injected link") != std::string::npos;
}

const std::string interrupted = std::to_string(EINTR);
const std::string errors[] = {std::to_string(EIO), std::to_string(ENOSPC), std::to_string(EACCES),
			      interrupted, "short"};

void check_run(const Scenario &s, const Injected &clean, const std::string &err, const Injected &got)
{
	ASSERT_NE(got.log.find("injected"), std::string::npos);
	ASSERT_FALSE(got.run.timed_out);
	EXPECT_EQ(got.run.err, "");
	for (const std::string &name : got.names) {
		EXPECT_TRUE(std::count(clean.names.begin(), clean.names.end(), name))
			<< "left behind: " << name;
	}
	if (err == interrupted || err == "short") {
		// Interrupted calls are repeated and short writes completed.
		EXPECT_EQ(got.run.out, clean.run.out);
		EXPECT_EQ(got.run.status, 0);
		EXPECT_EQ(got.target_bytes, clean.target_bytes);
		return;
	}
	if (ends_with(got.run.out, saved)) {
		EXPECT_EQ(got.target_bytes, clean.target_bytes) << "a failure reported as success";
	} else if (got.run.status == 0) {
		EXPECT_TRUE(ends_with(got.run.out, not_saved)) << got.run.out;
	} else if (got.run.status == 1) {
		EXPECT_TRUE(ends_with(got.run.out, missing)) << got.run.out;
	} else {
		// A failed read of the answer is the end of the input: the answer N.
		EXPECT_EQ(got.run.status, 2);
		if (s.files.count(s.target)) {
			EXPECT_EQ(got.target_bytes, s.files.at(s.target));
		}
	}
	if (fault_in_the_pass(got.log)) {
		EXPECT_TRUE(ends_with(got.run.out, not_saved)) << got.run.out;
	}
	if (std::string(s.what).rfind("same file", 0) == 0 && !ends_with(got.run.out, saved)) {
		EXPECT_EQ(got.target_bytes, text) << "the original was lost";
	}
}

TEST(FaultSweep, EveryCallOfARealRun)
{
	for (const Scenario &s : scenarios) {
		Injected clean = run_with(s, {});
		ASSERT_TRUE(ends_with(clean.run.out, saved)) << s.what;
		ASSERT_NE(clean.log.find("counts "), std::string::npos) << "the library was not loaded";
		std::map<std::string, int> counts = counts_of(clean.log);
		ASSERT_GT(counts["write"], 1) << s.what;
		for (const auto &kind : counts)
			for (int n = 1; n <= kind.second; n++)
				for (const std::string &err : errors) {
					if (err == "short" && kind.first != "write")
						continue;
					SCOPED_TRACE(std::string(s.what) + ": " + kind.first + " " +
						     std::to_string(n) + " errno " + err);
					check_run(s, clean, err,
						  run_with(s, {"CLEWMARK_FAULT_CALL=" + kind.first,
							       "CLEWMARK_FAULT_N=" + std::to_string(n),
							       "CLEWMARK_FAULT_ERRNO=" + err}));
				}
	}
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

// The setting that makes the program's unnamed files fail, as on a file
// system without them, so that the copy has a name from the start.
const std::string no_unnamed_files = "CLEWMARK_NO_TMPFILE=1";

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
