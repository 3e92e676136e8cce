// The progress line of a long trim: input reads slowed by the fault library,
// so that the pass takes a few seconds.

#include <stdio.h>
#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

// 48 blocks of the pass, each read after 100 ms: about five seconds.
const std::string line = "a line of text with blanks after it    \n";
const size_t lines = 48 * 128 * 1024 / line.size();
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

TEST(ProgressLine, NothingOfItThroughAPipe)
{
	TempDir dir;
	write_file(dir / "big.txt", repeated(line, lines));
	Outcome run = run_piped(dir.path, "big.txt\nclean.txt\n\n", 60000, {}, slow_reads);
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(run.out, both_prompts + saved);
	EXPECT_EQ(read_file(dir / "clean.txt").size(), lines * (line.size() - 3));
}

}  // namespace
