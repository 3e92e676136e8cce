// Two passes at once in one process, each in a thread of its own and in step
// with the other, block for block: each keeps its own walk, so each writes
// what the model writes for its own input.

#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../src/trim/pass.h"
#include "trim_model.h"

namespace {

// Both passes read blocks of this size: dozens of blocks each.
const size_t READ_SIZE = 16 * 1024;

// Lines of every kind the walks take apart: short, blank runs, white space
// at their ends, carriage returns inside lines and before line feeds, and
// lines of more than a piece; the mix differs with the seed.
std::string mixed_text(unsigned seed, size_t size)
{
	static const char *const kinds[] = {"int a = 1;\n", "\n", "  \t\n", "text with a\rcarriage return\n",
					    "ends in CR LF  \r\n", "\f\n"};
	std::string text;
	unsigned state = seed;
	while (text.size() < size) {
		state = state * 1103515245u + 12345u;
		unsigned kind = state >> 16;
		if (kind % 13 == 0)
			text += std::string(300 + kind % 400, (char)('a' + kind % 26)) + " \n";
		else
			text += kinds[kind % 6];
	}
	return text;
}

// Where each pass stands: the blocks it has read, and whether it has ended.
struct step_counts {
	std::mutex lock;
	std::condition_variable moved;
	int blocks[2] = {0, 0};
	bool ended[2] = {false, false};
};

// A pass's own: its blocks, and what its progress hook needs to wait for
// the other pass.
struct pass_run {
	char in_space[BLOCK_HEAD + FILE_BLOCK_SIZE + BLOCK_SLACK];
	char out_block[FILE_BLOCK_SIZE];
	std::string out;
	step_counts *steps;
	int side;
};

// After each block read, waits until the other pass has read as many
// (or has ended), so that both walk their blocks at the same time. The wait
// is bounded: a pass never hangs on the other.
void in_step(void *context, size_t)
{
	pass_run *run = (pass_run *)context;
	step_counts &steps = *run->steps;
	std::unique_lock<std::mutex> held(steps.lock);
	int mine = ++steps.blocks[run->side], other = 1 - run->side;
	steps.moved.notify_all();
	steps.moved.wait_for(held, std::chrono::seconds(30), [&] {
		return steps.blocks[other] >= mine || steps.ended[other];
	});
}

void no_size(void *, long long) {}

void trim_in_step(pass_run *run, const std::string &input, const classifier_entry *classifier)
{
	run->out.assign(2 * input.size() + 2, '\0');
	text_reader reader;
	text_writer writer;
	text_reader_memory(&reader, input.data(), input.size(), run->in_space + BLOCK_HEAD,
			   FILE_BLOCK_SIZE, READ_SIZE);
	text_writer_memory(&writer, run->out_block, sizeof run->out_block, &run->out[0],
			   run->out.size());
	trim_progress progress = {no_size, in_step, run};
	int outcome = trim_pass_with(&reader, &writer, classifier, &progress);
	int closed = text_writer_close(&writer);
	run->out.resize(outcome == TRIM_SAVED && closed == 0 ? writer.memory_used : 0);
	std::lock_guard<std::mutex> held(run->steps->lock);
	run->steps->ended[run->side] = true;
	run->steps->moved.notify_all();
}

TEST(TwoPasses, AtOnceEachWritesItsOwnOutput)
{
	const std::string inputs[2] = {mixed_text(1, 1 << 20), mixed_text(2, 1 << 20)};
	const std::string expected[2] = {trim_model(inputs[0].data(), inputs[0].size()),
					 trim_model(inputs[1].data(), inputs[1].size())};
	ASSERT_NE(expected[0], expected[1]);
	static pass_run runs[2];
	for (int c = 0; c < CLASSIFIERS; c++) {
		if (!classifiers[c].runs_here())
			continue;  // this processor lacks its instructions
		step_counts steps;
		for (int side = 0; side < 2; side++) {
			runs[side].steps = &steps;
			runs[side].side = side;
		}
		std::thread first(trim_in_step, &runs[0], std::cref(inputs[0]), &classifiers[c]);
		std::thread second(trim_in_step, &runs[1], std::cref(inputs[1]), &classifiers[c]);
		first.join();
		second.join();
		EXPECT_GT(steps.blocks[0], 32) << classifiers[c].name;
		EXPECT_GT(steps.blocks[1], 32) << classifiers[c].name;
		for (int side = 0; side < 2; side++)
			EXPECT_TRUE(runs[side].out == expected[side])
				<< classifiers[c].name << ": pass " << side << " wrote "
				<< runs[side].out.size() << " bytes, the model " << expected[side].size();
	}
}

}  // namespace
