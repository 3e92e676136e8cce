// Random typing at the prompts, from a fixed seed: whatever comes, every run
// ends in time with a status and a last sentence that belong together, and
// leaves no temporary file. Names never hold a slash, so nothing outside the
// run's own directory is touched.

#include <sys/stat.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

const std::string words[] = {
	"a.txt", "b.txt", "a.txt", "none.txt", "sub", "y", "Y", "n", "N", "yes", "x", "7",
	"", std::string(30, 'w'), std::string(45, 'q') + ".txt", std::string("a\0b", 3),
	std::string(1, '\0'), "\x1A", "\r",
};
const std::string separators[] = {"\n", "\n", " ", "\t", "", "\n\n", "\r\n"};

std::string random_input(std::mt19937 &random)
{
	std::string input;
	int count = std::uniform_int_distribution<int>(0, 8)(random);
	for (int i = 0; i < count; i++) {
		input += words[random() % std::size(words)];
		input += separators[random() % std::size(separators)];
	}
	return input;
}

// The last thing written tells how the run ended; it must fit the status.
bool ending_fits_status(const std::string &out, int status)
{
	switch (status) {
	case 0:
		return ends_with(out, saved) || ends_with(out, not_saved);
	case 1:
		return ends_with(out, missing);
	case 2:
		return ends_with(out, question);
	default:
		return false;
	}
}

TEST(DialogueRandom, EveryRunEndsSoundly)
{
	std::mt19937 random(20261222);
	for (int run_number = 0; run_number < 300; run_number++) {
		std::string input = random_input(random);
		SCOPED_TRACE("run " + std::to_string(run_number) + " input " + testing::PrintToString(input));
		TempDir dir;
		write_file(dir / "a.txt", "one  \n\n\ntwo\t\n");
		write_file(dir / "b.txt", "old");
		mkdir((dir / "sub").c_str(), 0755);
		Outcome run = run_piped(dir.path, input, 5000);
		ASSERT_FALSE(run.timed_out);
		EXPECT_EQ(run.err, "");
		EXPECT_EQ(run.out.compare(0, start.size(), start), 0) << run.out;
		EXPECT_TRUE(ending_fits_status(run.out, run.status)) << run.status << " " << run.out;
		EXPECT_FALSE(temporary_left(dir.path));
		if (run.status != 0) {
			EXPECT_EQ(read_file(dir / "b.txt"), "old");
		}
	}
}

}  // namespace
