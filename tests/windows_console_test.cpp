// The Windows program at a console, as under Wine in a terminal: Tab
// completion, the progress line, Ctrl-C and a closed window. Runs only with
// CLEWMARK_PROGRAM naming a Windows program and CLEWMARK_WRAPPER=wine.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

#define SKIP_UNLESS_WINDOWS_PROGRAM()   \
	if (!program_is_windows())      \
	GTEST_SKIP() << "needs CLEWMARK_PROGRAM naming a Windows program"

// Wine exits with the low byte of the Windows exit code: STATUS_CONTROL_C_EXIT.
const int interrupted_status = 0xC000013A & 0xFF;

// The screen as a terminal emulator shows it now.
std::string screen_of(const Terminal &t)
{
	return rendered(t.screen);
}

// Waits until the rendered screen holds text, its trailing blanks aside
// as the emulator leaves them aside.
bool wait_for_shown(Terminal &t, const std::string &text, int timeout_ms = 20000)
{
	std::string shown = text.substr(0, text.find_last_not_of(' ') + 1);
	for (int waited = 0; waited < timeout_ms; waited += 200) {
		// What the program shows meanwhile is read; a byte it never sends is waited for.
		wait_for_screen(t, "\x01", 200);
		if (screen_of(t).find(shown) != std::string::npos)
			return true;
	}
	return false;
}

bool start_console(Terminal &t, const TempDir &dir)
{
	return terminal_start(t, dir.path, {"TERM=xterm"}, 80) && wait_for_shown(t, input_prompt);
}

// The process that runs the program: the 64-bit Wine starts it anew, in the
// terminal's session, and the process started only waits for it.
pid_t program_pid(const Terminal &t)
{
	for (const std::string &entry : list_dir("/proc")) {
		std::ifstream stat("/proc/" + entry + "/stat");
		std::string line;
		if (entry.find_first_not_of("0123456789") != std::string::npos || !std::getline(stat, line))
			continue;
		// pid (comm) state ppid pgrp session ...
		size_t name_end = line.rfind(')');
		std::istringstream rest(line.substr(name_end + 2));
		char state;
		long parent, group, session;
		rest >> state >> parent >> group >> session;
		if (session == t.pid && line.find("(clewmark.exe)") != std::string::npos)
			return (pid_t)std::stol(entry);
	}
	return t.pid;
}

// True when the folder holds a copy of an in-place trim with bytes in it.
bool copy_written(const std::string &dir)
{
	for (const std::string &name : list_dir(dir)) {
		struct stat st;
		if (name.rfind(".clewmark-", 0) == 0 && stat((dir + "/" + name).c_str(), &st) == 0 &&
		    st.st_size > 0)
			return true;
	}
	return false;
}

struct TabCase {
	const char *description;
	const char *keys;     // typed at the input prompt before Enter
	const char *shown;    // on the screen then
	const char *taken;    // the input name the run used
};

const TabCase tab_cases[] = {
	{"the one match whole", "alp\t", "Input filename:  alpha-notes.txt", "alpha-notes.txt"},
	{"several to the start they share", "a\t", "Input filename:  al", nullptr},
	{"a second Tab lists them", "a\t\t", "alpha-notes.txt  alto.txt", nullptr},
	{"then one letter more and a Tab", "a\t\tp\t", "Input filename:  alpha-notes.txt",
	 "alpha-notes.txt"},
	{"into a folder", "no\tin\t", "Input filename:  notes\\inner.txt", "notes\\inner.txt"},
};

TEST(WindowsConsole, TabCompletesANameByTheRulesOfTheLinuxSide)
{
	SKIP_UNLESS_WINDOWS_PROGRAM();
	for (const TabCase &c : tab_cases) {
		SCOPED_TRACE(c.description);
		TempDir dir;
		write_file(dir / "alpha-notes.txt", "alpha  \n");
		write_file(dir / "alto.txt", "alto\n");
		write_file(dir / "beta.txt", "beta\n");
		mkdir((dir / "notes").c_str(), 0755);
		write_file(dir / "notes/inner.txt", "inner \n");
		Terminal t;
		ASSERT_TRUE(start_console(t, dir));
		type(t, c.keys);
		ASSERT_TRUE(wait_for_shown(t, c.shown)) << screen_of(t);
		if (c.taken == nullptr)
			continue;
		type(t, "\r");
		ASSERT_TRUE(wait_for_shown(t, output_prompt)) << screen_of(t);
		type(t, "out.txt\r");
		ASSERT_TRUE(wait_for_shown(t, saved.substr(1, saved.size() - 2))) << screen_of(t);
		type(t, "\r");
		EXPECT_EQ(terminal_finish(t, 20000), 0);
		std::string taken = c.taken;
		for (char &byte : taken)
			byte = byte == '\\' ? '/' : byte;
		std::string expected = read_file(dir / taken);
		EXPECT_EQ(read_file(dir / "out.txt"), expected.substr(0, expected.find(' ')) + "\r\n");
	}
}

// A FIFO that the test writes slowly, a piece every 100 ms, until told to
// stop: the trim it feeds lasts as long as the test wants.
struct SlowInput {
	int fd = -1;
	std::atomic<bool> stop{false};
	std::thread writer;
	explicit SlowInput(const std::string &path)
	{
		mkfifo(path.c_str(), 0644);
		// Open for reading too, so that the program's opens and closes
		// never leave it without a reader.
		// Nothing waits on a full FIFO: a piece that does not fit is left out.
		fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
		writer = std::thread([this] {
			const std::string line = std::string(4096 - 1, 'x') + "\n";
			while (!stop) {
				if (write(fd, line.data(), line.size()) < 0 && errno != EAGAIN)
					break;
				usleep(100000);
			}
			close(fd);
		});
	}
	void end()
	{
		stop = true;
		if (writer.joinable())
			writer.join();
	}
	~SlowInput() { end(); }
};

// Starts a plain trim of a slow FIFO into a new file; true once the
// progress line shows.
bool start_slow_trim(Terminal &t, const TempDir &dir)
{
	if (!start_console(t, dir))
		return false;
	type(t, "slow\r");
	if (!wait_for_shown(t, output_prompt))
		return false;
	type(t, "out.txt\r");
	return wait_for_shown(t, "Trimming: ", 30000);
}

TEST(WindowsConsole, ProgressLineShowsDuringATrimAndIsGoneAfterIt)
{
	SKIP_UNLESS_WINDOWS_PROGRAM();
	TempDir dir;
	SlowInput input(dir / "slow");
	Terminal t;
	ASSERT_TRUE(start_slow_trim(t, dir)) << screen_of(t);
	EXPECT_NE(screen_of(t).find(" MB"), std::string::npos) << screen_of(t);
	input.end();
	ASSERT_TRUE(wait_for_shown(t, saved.substr(1, saved.size() - 2))) << screen_of(t);
	std::string final_screen = screen_of(t);
	EXPECT_EQ(final_screen.find("Trimming"), std::string::npos) << final_screen;
	EXPECT_NE(final_screen.find("Output filename: out.txt\n\nFile is trimmed and saved."),
		  std::string::npos)
		<< final_screen;
	type(t, "\r");
	EXPECT_EQ(terminal_finish(t, 20000), 0);
}

TEST(WindowsConsole, ProgressLineOfAFileShowsItsShareRead)
{
	SKIP_UNLESS_WINDOWS_PROGRAM();
	TempDir dir;
	std::string text;
	while (text.size() < (384u << 20))
		text += "a line with blanks after it    \r\n";
	write_file(dir / "big.txt", text);
	Terminal t;
	ASSERT_TRUE(start_console(t, dir));
	type(t, "big.txt\rout.txt\r");
	// Held still most of the time, so that the trim lasts past its first
	// second whatever the machine; let run freely once its share shows.
	pid_t program = program_pid(t);
	bool share_seen = false;
	for (int cycles = 0; !share_seen && cycles < 3000 && still_running(t); cycles++) {
		kill(program, SIGSTOP);
		// The console, a process of its own, shows meanwhile what was written.
		share_seen = wait_for_screen(t, "%", 60);
		kill(program, SIGCONT);
		usleep(1000);
	}
	ASSERT_TRUE(share_seen) << screen_of(t);
	ASSERT_TRUE(wait_for_shown(t, "Trimming: ")) << screen_of(t);
	ASSERT_TRUE(wait_for_shown(t, saved.substr(1, saved.size() - 2))) << screen_of(t);
	EXPECT_EQ(screen_of(t).find("Trimming"), std::string::npos) << screen_of(t);
	type(t, "\r");
	EXPECT_EQ(terminal_finish(t, 20000), 0);
}

TEST(WindowsConsole, CtrlCDuringATrimEndsWithTheInterruptStatusAndClearsTheLine)
{
	SKIP_UNLESS_WINDOWS_PROGRAM();
	TempDir dir;
	SlowInput input(dir / "slow");
	Terminal t;
	ASSERT_TRUE(start_slow_trim(t, dir)) << screen_of(t);
	type(t, "\x03");
	EXPECT_EQ(terminal_finish(t, 20000), interrupted_status);
	std::string final_screen = screen_of(t);
	EXPECT_EQ(final_screen.find("Trimming"), std::string::npos) << final_screen;
	EXPECT_EQ(final_screen.find(saved.substr(1, saved.size() - 2)), std::string::npos);
}

TEST(WindowsConsole, CtrlCAtAPromptEndsWithTheInterruptStatus)
{
	SKIP_UNLESS_WINDOWS_PROGRAM();
	TempDir dir;
	Terminal t;
	ASSERT_TRUE(start_console(t, dir));
	type(t, "\x03");
	EXPECT_EQ(terminal_finish(t, 20000), interrupted_status);
}

// How an in-place trim is ended, and the status it ends with.
struct Ending {
	const char *description;
	bool closes_terminal;  // else Ctrl-C is typed
	int status;
};

const Ending endings[] = {
	{"the terminal closed", true, 128 + SIGHUP},
	{"Ctrl-C", false, interrupted_status},
};

TEST(WindowsConsole, EndedDuringAnInPlaceTrimLeavesOnlyTheOriginal)
{
	SKIP_UNLESS_WINDOWS_PROGRAM();
	std::string text;
	while (text.size() < (192u << 20))
		text += "a line with blanks after it    \r\n\r\n\r\n";
	for (const Ending &ending : endings) {
		SCOPED_TRACE(ending.description);
		TempDir dir;
		write_file(dir / "big.txt", text);
		Terminal t;
		ASSERT_TRUE(start_console(t, dir));
		type(t, "big.txt\rbig.txt\r");
		ASSERT_TRUE(wait_for_shown(t, question)) << screen_of(t);
		type(t, "y\r");
		// Held still once its copy has bytes (the trim is writing it), and
		// ended meanwhile.
		bool copy_seen = false;
		for (int polls = 0; !copy_seen && polls < 2000000 && still_running(t); polls++)
			copy_seen = copy_written(dir.path);
		ASSERT_TRUE(copy_seen) << "the trim ended before its copy was seen";
		pid_t program = program_pid(t);
		kill(program, SIGSTOP);
		if (ending.closes_terminal) {
			close(t.master);
			t.master = -1;
		} else {
			type(t, "\x03");
		}
		kill(program, SIGCONT);
		EXPECT_EQ(terminal_finish(t, 20000), ending.status);
		// Wine removes the files of an ended program once it has seen it end.
		for (int waited = 0; temporary_left(dir.path) && waited < 20000; waited += 100)
			usleep(100000);
		EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"big.txt"});
		EXPECT_TRUE(read_file(dir / "big.txt") == text) << "the original changed";
	}
}

}  // namespace
