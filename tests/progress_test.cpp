// The progress line of a long trim: input reads slowed by the fault library,
// so that the pass takes a few seconds.

#include <signal.h>
#include <stdio.h>
#include <cstdio>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

// 24 blocks of the pass, each read after 100 ms: two or three seconds, the
// line showing after the first.
const std::string line = "a line of text with blanks after it    \n";
const size_t lines = 24 * 128 * 1024 / line.size();
// The sanitizers' runtime need not come first: the library only waits.
const std::vector<std::string> slow_reads = {std::string("LD_PRELOAD=") + FAULT_LIBRARY,
					     "CLEWMARK_READ_DELAY_MS=100",
					     "ASAN_OPTIONS=verify_asan_link_order=0"};

std::string repeated(const std::string &text, size_t count)
{
	std::string all;
	for (size_t i = 0; i < count; i++)
		all += text;
	return all;
}

double seconds_now()
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

TEST(ProgressLine, ShowsWhileASlowTrimRunsAndLeavesTheScreenAsWithoutIt)
{
	TempDir dir;
	write_file(dir / "big.txt", repeated(line, lines));
	Terminal t;
	std::vector<std::string> env = slow_reads;
	env.push_back("TERM=xterm");
	ASSERT_TRUE(terminal_start(t, dir.path, env));
	ASSERT_TRUE(wait_for_screen(t, input_prompt));
	ASSERT_TRUE(wait_for_read(t));
	type(t, "big.txt\n");
	ASSERT_TRUE(wait_for_screen(t, output_prompt));
	ASSERT_TRUE(wait_for_read(t));
	type(t, "clean.txt\n");
	double started = seconds_now();
	ASSERT_TRUE(wait_for_screen(t, "\rTrimming: ", 5000)) << t.screen;
	EXPECT_TRUE(still_running(t));
	EXPECT_EQ(t.screen.find(saved.substr(1)), std::string::npos);
	ASSERT_TRUE(wait_for_screen(t, crlf_lines(saved), 30000)) << t.screen;
	double took = seconds_now() - started;

	std::string today = crlf_lines(banner + input_prompt + "big.txt\n" + output_prompt +
				  "clean.txt\n" + saved);
	EXPECT_NE(t.screen, today);
	EXPECT_NE(t.screen.find("%"), std::string::npos) << "the share of a file of known size";
	std::string screen_today = rendered(today);
	EXPECT_NE(screen_today.find("\nFile is trimmed and saved.\n"), std::string::npos) << screen_today;
	EXPECT_EQ(rendered(t.screen), screen_today);
	// At most four a second, after the first second.
	EXPECT_LE(count_of(t.screen, "\rTrimming: "), (size_t)(took * 4) + 1) << took << " s";
	ASSERT_TRUE(wait_for_read(t));
	type(t, "\n");
	EXPECT_EQ(terminal_finish(t), 0);
	EXPECT_EQ(read_file(dir / "clean.txt"),
		  repeated("a line of text with blanks after it\r\n", lines));
}

// A run on a terminal whose trim is slowed to a few seconds, or not: the
// screen once it ends is the same. Each row: the width, how the names come
// and the keys pressed while the trim runs.
struct SlowTrim {
	const char *what;
	int columns;
	bool names_piped;                 // the names from a pipe, the output on the terminal
	std::vector<std::string> typed;   // at the prompts, each when asked
	std::string keys_during;          // pressed once the line shows, or ""
	bool line_shows;                  // whether the slowed trim shows its line
	const char *output;               // the file the trim writes
	const char *term = "TERM=xterm";
};

void PrintTo(const SlowTrim &row, std::ostream *out)
{
	*out << row.what;
}

const std::string piped_names = "big.txt\nclean.txt\n\n";

const SlowTrim slow_trims[] = {
	{"at 20 columns", 20, false, {"big.txt\n", "clean.txt\n"}, "", true, "clean.txt"},
	{"both names on one line", 80, false, {"big.txt clean.txt\n"}, "", false, "clean.txt"},
	{"names from a pipe", 80, true, {}, "", false, "clean.txt"},
	{"keys pressed during the trim", 80, false, {"big.txt\n", "clean.txt\n"}, "abc\nd", true, "clean.txt"},
	{"a file that is overwritten", 80, false, {"big.txt\n", "old.txt\n", "y\n"}, "", true, "old.txt"},
	{"keys pressed during the trim without the editor", 80, false, {"big.txt\n", "clean.txt\n"},
	 "abc\nd", true, "clean.txt", "TERM=dumb"},
};

struct SlowTrims : testing::TestWithParam<SlowTrim> {
	// The whole screen of the run, with the trim slowed or not.
	std::string run(bool slowed)
	{
		const SlowTrim &row = GetParam();
		TempDir dir;
		write_file(dir / "big.txt", repeated(line, lines));
		write_file(dir / "old.txt", "old\n");
		std::vector<std::string> env = slowed ? slow_reads : std::vector<std::string>{};
		env.push_back(row.term);
		Terminal t;
		EXPECT_TRUE(terminal_start(t, dir.path, env, row.columns,
					   row.names_piped ? &piped_names : nullptr));
		for (const std::string &keys : row.typed) {
			EXPECT_TRUE(wait_for_quiet(t)) << t.screen;
			type(t, keys);
		}
		if (slowed && !row.keys_during.empty()) {
			EXPECT_TRUE(wait_for_screen(t, "\rTrimming: ")) << t.screen;
			type(t, row.keys_during);
		}
		EXPECT_TRUE(wait_for_screen(t, crlf_lines(saved), 30000)) << t.screen;
		if (!row.names_piped) {
			// What was typed during the trim is thrown away: the pause waits.
			EXPECT_TRUE(wait_for_read(t));
			EXPECT_TRUE(still_running(t));
			type(t, "\n");
		}
		EXPECT_EQ(terminal_finish(t), 0);
		EXPECT_EQ(read_file(dir / row.output).size(), lines * (line.size() - 3));
		EXPECT_EQ(t.screen.find("\rTrimming: ") != std::string::npos, slowed && row.line_shows)
			<< t.screen;
		return t.screen;
	}
};

TEST_P(SlowTrims, LeaveTheScreenOfTheSameRunUnslowed)
{
	int columns = GetParam().columns;
	std::string slowed = run(true);
	std::string unslowed = run(false);
	EXPECT_EQ(rendered(slowed, columns), rendered(unslowed, columns)) << slowed;
}

INSTANTIATE_TEST_SUITE_P(Rows, SlowTrims, testing::ValuesIn(slow_trims),
			 [](const testing::TestParamInfo<SlowTrim> &info) {
				 return test_name(info.param.what);
			 });

// The environment of a slowed trim whose reads, from the 12th on (once the
// line shows, after a second of 100 ms reads), wait for as long as the file
// hold exists.
std::vector<std::string> held_reads(const std::string &hold)
{
	std::vector<std::string> env = slow_reads;
	env.push_back("CLEWMARK_READ_HOLD=12 " + hold);
	env.push_back("TERM=xterm");
	return env;
}

// Waits until the screen shows text past the first from bytes.
bool wait_for_screen_after(Terminal &t, size_t from, const std::string &text, int timeout_ms = 5000)
{
	for (int waited = 0; waited < timeout_ms; waited += 10) {
		if (t.screen.find(text, from) != std::string::npos)
			return true;
		wait_for_screen(t, "\x01 never shown", 10);
	}
	return false;
}

// Waits until the program has shown nothing new for quiet_ms, whatever it
// waits for.
bool wait_for_stillness(Terminal &t, int quiet_ms = 300, int timeout_ms = 5000)
{
	for (int waited = 0; waited < timeout_ms; waited += quiet_ms) {
		size_t shown = t.screen.size();
		wait_for_screen(t, "\x01 never shown", quiet_ms);
		if (t.screen.size() == shown)
			return true;
	}
	return false;
}

// The rows of a screen from the one that shows the output name's end down
// to the sentence: the name's end, the row the line showed on, empty again,
// and the sentence.
std::vector<std::string> rows_to_sentence(const std::string &screen)
{
	std::vector<std::string> rows;
	std::istringstream in(screen);
	for (std::string row; std::getline(in, row);)
		rows.push_back(row);
	for (size_t at = 2; at < rows.size(); at++)
		if (rows[at].rfind("File is trimmed and", 0) == 0)
			return std::vector<std::string>(rows.begin() + (long)at - 2, rows.begin() + (long)at + 1);
	return rows;
}

// The folder of a trim of big.txt whose reads wait while hold exists: 13
// blocks, held at the 12th, once the line shows, and ended one block after
// the hold is let go.
struct HeldTrim {
	TempDir dir, holding;
	std::string hold = holding / "hold";
	const size_t held_lines = 13 * 128 * 1024 / line.size();
	HeldTrim()
	{
		write_file(hold, "");
		write_file(dir / "big.txt", repeated(line, held_lines));
	}
	void release() { std::remove(hold.c_str()); }
};

// The rendered screen holds no text of the progress line.
bool no_progress_text(const std::string &screen)
{
	return screen.find("Trimming") == std::string::npos && screen.find(" MB") == std::string::npos &&
	       screen.find('%') == std::string::npos;
}

// While the trim runs, what is typed is not echoed; the echo comes back
// before a signal ends the program, and while a suspend stops it. The
// progress line goes before either, and shows again once a suspended
// program runs on.
struct WayOut : testing::TestWithParam<int> {};

TEST_P(WayOut, BringsTheEchoBackAndLeavesNoProgressLine)
{
	int signal_number = GetParam();
	HeldTrim held;
	const TempDir &dir = held.dir;
	Terminal t;
	ASSERT_TRUE(terminal_start_stoppable(t, dir.path, held_reads(held.hold)));
	for (const char *keys : {"big.txt\n", "clean.txt\n"}) {
		ASSERT_TRUE(wait_for_quiet(t)) << t.screen;
		type(t, keys);
	}
	ASSERT_TRUE(wait_for_screen(t, "\rTrimming: ")) << t.screen;
	EXPECT_FALSE(terminal_echoes(t));
	kill(t.pid, signal_number);
	if (signal_number != SIGTSTP) {
		EXPECT_EQ(terminal_finish(t), 128 + signal_number);
		EXPECT_TRUE(terminal_echoes(t));
		EXPECT_TRUE(no_progress_text(rendered(t.screen))) << rendered(t.screen);
		return;
	}
	ASSERT_TRUE(wait_for_stop(t));
	EXPECT_TRUE(terminal_echoes(t));
	std::string stopped = rendered(t.screen);
	EXPECT_TRUE(no_progress_text(stopped)) << stopped;
	size_t shown_before = t.screen.size();
	kill(t.pid, SIGCONT);
	// Off again once it runs on, and the line back, until the sentence.
	EXPECT_TRUE(wait_for_screen_after(t, shown_before, "\rTrimming: ")) << t.screen;
	for (int waited = 0; waited < 1000 && terminal_echoes(t); waited += 10)
		usleep(10000);
	EXPECT_FALSE(terminal_echoes(t));
	held.release();
	ASSERT_TRUE(wait_for_screen(t, crlf_lines(saved), 30000)) << t.screen;
	EXPECT_TRUE(terminal_echoes(t));
	EXPECT_TRUE(no_progress_text(rendered(t.screen))) << rendered(t.screen);
	ASSERT_TRUE(wait_for_read(t));
	type(t, "\n");
	EXPECT_EQ(terminal_finish(t), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, WayOut, testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP),
			 [](const testing::TestParamInfo<int> &info) {
				 return std::string(sigabbrev_np(info.param));
			 });

// A window made narrower while the line shows: nothing of the line is left,
// on a terminal that cuts the lines (pyte) and on one that wraps them anew
// (tmux).
TEST(ProgressLine, ANarrowerWindowKeepsNoneOfIt)
{
	HeldTrim held;
	const TempDir &dir = held.dir;
	Terminal t;
	ASSERT_TRUE(terminal_start(t, dir.path, held_reads(held.hold), 80));
	for (const char *keys : {"big.txt\n", "clean.txt\n"}) {
		ASSERT_TRUE(wait_for_quiet(t)) << t.screen;
		type(t, keys);
	}
	ASSERT_TRUE(wait_for_screen(t, " MB)")) << t.screen;
	ASSERT_TRUE(wait_for_stillness(t)) << t.screen;
	size_t at_resize = t.screen.size();
	ASSERT_TRUE(terminal_resize(t, 20));
	held.release();
	ASSERT_TRUE(wait_for_screen(t, crlf_lines(saved), 30000)) << t.screen;
	std::string screen = rendered_resized(t.screen, 80, at_resize, 20);
	EXPECT_TRUE(no_progress_text(screen)) << screen;
	EXPECT_EQ(rows_to_sentence(screen),
		  (std::vector<std::string>{"Output filename: cle", "", "File is trimmed and"}))
		<< screen;
	ASSERT_TRUE(wait_for_read(t));
	type(t, "\n");
	EXPECT_EQ(terminal_finish(t), 0);
}

TEST(ProgressLine, ANarrowerWindowThatWrapsAnewKeepsNoneOfIt)
{
	if (!have("tmux"))
		GTEST_SKIP() << "needs tmux";
	HeldTrim held;
	const TempDir &dir = held.dir;
	Tmux t;
	std::vector<std::string> env = held_reads(held.hold);
	env.back() = "TERM=tmux-256color";
	ASSERT_TRUE(tmux_start(t, dir.path, env, 80));
	for (const char *keys : {"big.txt\r", "clean.txt\r"}) {
		ASSERT_TRUE(tmux_wait_for_read(t)) << tmux_screen(t);
		ASSERT_TRUE(tmux_type(t, keys));
	}
	ASSERT_TRUE(tmux_wait_for_screen(t, " MB)")) << tmux_screen(t);
	ASSERT_TRUE(tmux_resize(t, 20));
	ASSERT_TRUE(tmux_wait_for_screen(t, "Trimming: ")) << tmux_screen(t);
	held.release();
	ASSERT_TRUE(tmux_wait_for_screen(t, "saved.", 30000)) << tmux_screen(t);
	std::string screen = tmux_screen(t);
	EXPECT_TRUE(no_progress_text(screen)) << screen;
	EXPECT_EQ(rows_to_sentence(screen), (std::vector<std::string>{"an.txt", "", "File is trimmed and"}))
		<< screen;
}

// Keys pressed during a trim are not echoed where no line shows (both names
// on one line), as where one does (SlowTrims), with the editor or without.
TEST(ProgressLine, KeysPressedDuringATrimAreNotEchoed)
{
	for (const char *term : {"TERM=dumb", "TERM=xterm"})
		for (const char *names : {"big.txt clean.txt\n"}) {
			SCOPED_TRACE(std::string(term) + ", names " + names);
			HeldTrim held;
			const TempDir &dir = held.dir;
			Terminal t;
			std::vector<std::string> env = held_reads(held.hold);
			env.back() = term;
			ASSERT_TRUE(terminal_start(t, dir.path, env, 80));
			ASSERT_TRUE(wait_for_quiet(t)) << t.screen;
			type(t, names);
			for (int waited = 0; waited < 10000 && !file_present(held.hold + ".held"); waited += 10)
				usleep(10000);
			ASSERT_TRUE(file_present(held.hold + ".held")) << t.screen;
			type(t, "TYPED-DURING");
			EXPECT_TRUE(wait_for_stillness(t));
			held.release();
			ASSERT_TRUE(wait_for_screen(t, crlf_lines(saved), 30000)) << t.screen;
			EXPECT_EQ(t.screen.find("TYPED"), std::string::npos) << t.screen;
			ASSERT_TRUE(wait_for_read(t));
			type(t, "\n");
			EXPECT_EQ(terminal_finish(t), 0);
		}
}

// 14 blocks: the trim lasts longer than the second after which a line would show.
TEST(ProgressLine, NothingOfItThroughAPipe)
{
	TempDir dir;
	const size_t few_lines = 14 * 128 * 1024 / line.size();
	write_file(dir / "big.txt", repeated(line, few_lines));
	Outcome run = run_piped(dir.path, "big.txt\nclean.txt\n\n", 60000, {}, slow_reads);
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(run.out, both_prompts + saved);
	EXPECT_EQ(read_file(dir / "clean.txt").size(), few_lines * (line.size() - 3));
}

}  // namespace
