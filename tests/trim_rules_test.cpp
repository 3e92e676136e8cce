// The trimming rules on bytes in memory: input bytes against the exact output bytes.

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../src/trim/pass.h"
#include "trim_model.h"

namespace {

std::string repeat(const std::string &text, size_t times)
{
	std::string all;
	for (size_t i = 0; i < times; i++)
		all += text;
	return all;
}

char out_bytes[1 << 20];
char block_space[BLOCK_HEAD + FILE_BLOCK_SIZE + BLOCK_SLACK];
char *const block = block_space + BLOCK_HEAD;
// The writer's block is put at the end of this space, before a guard that
// no store may reach: every build sees a byte written past the block there,
// AddressSanitizer also one written before it.
enum { GUARD_SIZE = 4 * WRITER_BLOCK_MIN };
const char guard_byte = (char)0xA5;  // in no input of the tests
char writer_space[FILE_BLOCK_SIZE + GUARD_SIZE];
char *const writer_end = writer_space + FILE_BLOCK_SIZE;

// The bytes past the writer's block that the pass wrote.
size_t written_past_the_block()
{
	size_t written = 0;
	for (size_t at = 0; at < GUARD_SIZE; at++)
		written += writer_end[at] != guard_byte;
	return written;
}

// The pass over input with a classifier, the input taken read_size bytes at a
// time, the output through a writer block of writer_block bytes.
std::string trimmed(const std::string &input, size_t read_size, const classifier_entry *classify,
		    size_t writer_block = FILE_BLOCK_SIZE)
{
	text_reader reader;
	text_writer writer;
	text_reader_memory(&reader, input.data(), input.size(), block, FILE_BLOCK_SIZE, read_size);
	memset(writer_end, guard_byte, GUARD_SIZE);
	text_writer_memory(&writer, writer_end - writer_block, writer_block, out_bytes,
			   sizeof out_bytes);
	EXPECT_EQ(trim_pass_with(&reader, &writer, classify, nullptr), TRIM_SAVED);
	EXPECT_EQ(text_writer_close(&writer), 0);
	EXPECT_EQ(written_past_the_block(), 0u) << "through a writer block of " << writer_block;
	return std::string(out_bytes, writer.memory_used);
}

std::string hex(const std::string &bytes)
{
	static const char digits[] = "0123456789abcdef";
	std::string text;
	for (unsigned char c : bytes) {
		text += digits[c >> 4];
		text += digits[c & 15];
		text += ' ';
	}
	return text;
}

struct Case {
	const char *what;
	std::string input;
	std::string output;
};

const std::string a254 = repeat("a", 254), a255 = repeat("a", 255);

// Lines of every length from 1 to 520 bytes, each followed by a blank line:
// short lines and long ones cut into pieces come one after another, so the
// writer's edge falls after each kind.
Case every_length()
{
	Case c{"lines of every length, a blank line after each", "", ""};
	for (size_t length = 1; length <= 520; length++) {
		c.input += repeat("x", length) + "\n\n";
		c.output += repeat(repeat("x", PIECE_MAX) + "\r\n", length / PIECE_MAX);
		// A line of whole pieces leaves its line feed a blank piece, and
		// the blank line after it is the second of a run.
		if (length % PIECE_MAX != 0)
			c.output += repeat("x", length % PIECE_MAX) + "\r\n";
		c.output += "\r\n";
	}
	return c;
}

const Case cases[] = {
	every_length(),
	{"empty input", "", ""},
	{"one line", "abc\n", "abc\r\n"},
	{"trailing white space before CR LF", "abc \t \r\n", "abc\r\n"},
	{"leading white space kept", "  indented  \n", "  indented\r\n"},
	{"inner white space kept", "a \t b\n", "a \t b\r\n"},
	{"missing final line feed", "abc", "abc\r\n"},
	{"CR inside a line", "ab\rcd\n", "abcd\r\n"},
	{"only CRs", "\r\r\r", ""},
	{"CR-only separated lines run together",
	 repeat("abcdefghi\r", 40),
	 repeat("abcdefghi", 40).substr(0, 255) + "\r\n" + repeat("abcdefghi", 40).substr(255) + "\r\n"},
	{"Ctrl-Z ends the input", "abc\n\x1A" "def\n", "abc\r\n"},
	{"Ctrl-Z inside a line", "ab\x1A" "cd\n", "ab\r\n"},
	{"Ctrl-Z first", "\x1A" "abc\n", ""},
	{"lines after a Ctrl-Z, windows away", "abc\n\x1A" + repeat("def \n", 40), "abc\r\n"},
	{"blank run at the start", "\n\n\nabc\n", "\r\nabc\r\n"},
	{"blank run in the middle", "a\n\n \n\t\nb\n", "a\r\n\r\nb\r\n"},
	{"blank run at the end", "a\n\n\n\n", "a\r\n\r\n"},
	{"white-space-only lines", " \t\n\v\f\n  \r\n", "\r\n"},
	{"form feed line is blank", "a\n\f\n\nb", "a\r\n\r\nb\r\n"},
	{"0xA0 is not white space", "abc\xA0\n", "abc\xA0\r\n"},
	{"0xA0 kept, blank after it removed", "abc\xA0 \n", "abc\xA0\r\n"},
	{"high bytes pass through", "\x80\xFF\xE9 \n", "\x80\xFF\xE9\r\n"},
	{"zero bytes carried through", std::string("a\0b \n", 5), std::string("a\0b\r\n", 5)},
	{"a zero byte is not blank", std::string("\0\n\0\n", 4), std::string("\0\r\n\0\r\n", 6)},
	{"254 bytes and line feed: one piece", a254 + "\n", a254 + "\r\n"},
	{"255 bytes and line feed: the line feed is a blank piece", a255 + "\n", a255 + "\r\n\r\n"},
	{"blank line after a 255-byte line is dropped", a255 + "\n\nb\n", a255 + "\r\n\r\nb\r\n"},
	{"CRs do not count towards the piece", a255 + "\r\n", a255 + "\r\n\r\n"},
	{"CRs dropped before pieces are cut",
	 repeat("a", 200) + repeat("\r", 100) + repeat("b", 55) + "\n",
	 repeat("a", 200) + repeat("b", 55) + "\r\n\r\n"},
	{"300 bytes: two pieces", repeat("x", 300) + "\n",
	 repeat("x", 255) + "\r\n" + repeat("x", 45) + "\r\n"},
	{"white space at the end of the first piece trimmed",
	 repeat("x", 250) + "     " + repeat("y", 45) + "\n",
	 repeat("x", 250) + "\r\n" + repeat("y", 45) + "\r\n"},
	{"255 blanks make a blank piece", repeat(" ", 255) + "abc\n", "\r\nabc\r\n"},
	{"510 bytes without line feed", repeat("z", 510), repeat("z", 255) + "\r\n" + repeat("z", 255) + "\r\n"},
	{"a carriage return ending a window, inside the text", repeat("a", 63) + "\rb\n",
	 repeat("a", 63) + "b\r\n"},
	{"carriage returns dropped make a long line one piece", repeat("x", 254) + "\r\r\nnext\n",
	 repeat("x", 254) + "\r\nnext\r\n"},
	{"white space over whole windows inside a line", "a" + repeat(" \t", 70) + "b \n",
	 "a" + repeat(" \t", 70) + "b\r\n"},
	{"white space over whole windows at a line's end", "a" + repeat(" ", 200) + "\nb\n",
	 "a\r\nb\r\n"},
	{"a blank run over several windows", "a\n" + repeat(" \n", 150) + "b\n", "a\r\n\r\nb\r\n"},
	// A group of windows records up to 17 lines of more than a piece.
	{"lines of 255 bytes in a row, over several groups of windows", repeat(a255 + "\n", 40),
	 repeat(a255 + "\r\n\r\n", 40)},
	{"lines of 254 and 255 bytes in turn, over several groups of windows",
	 repeat(a254 + "\n" + a255 + "\n", 40), repeat(a254 + "\r\n" + a255 + "\r\n\r\n", 40)},
	// A group of windows is 4 KiB: the carriage return ends the first.
	{"a carriage return ending a group of windows, inside the text",
	 repeat("abc\n", 1023) + "abc\rb\n", repeat("abc\r\n", 1023) + "abcb\r\n"},
	{"a carriage return ending a group of windows, before a line feed",
	 repeat("abc\n", 1023) + "abc\r\nb\n", repeat("abc\r\n", 1023) + "abc\r\nb\r\n"},
	{"every kind of line, over several groups of windows",
	 repeat("a\rb  \n" + repeat("x", 300) + "\n\n \r\n\tend\r\n", 40),
	 repeat("ab\r\n" + repeat("x", 255) + "\r\n" + repeat("x", 45) + "\r\n\r\n\tend\r\n", 40)},
};

// Each walk of this build, a test of its own: one that this processor
// cannot run is reported as skipped, with the reason.
class Walk : public testing::TestWithParam<int> {
protected:
	const classifier_entry *walk = &classifiers[GetParam()];
	void SetUp() override
	{
		if (!walk->runs_here())
			GTEST_SKIP() << "this processor lacks the instructions of the " << walk->name
				     << " walk";
	}
};

// Small reads put block edges inside lines, CR runs, pieces and windows.
const size_t read_sizes[] = {1, 2, 3, 7, 63, 64, 65, 254, 256, FILE_BLOCK_SIZE};

TEST_P(Walk, TableOfCasesAtEveryReadSize)
{
	for (size_t read_size : read_sizes)
		for (const Case &each : cases) {
			std::string got = trimmed(each.input, read_size, walk);
			EXPECT_EQ(got, each.output)
				<< each.what << " (reads of " << read_size << ")\n  got:      " << hex(got)
				<< "\n  expected: " << hex(each.output);
		}
}

// The writer's block from the smallest it may be to two windows more: where
// the pass writes it out falls at every offset of every kind of line.
TEST_P(Walk, TableOfCasesThroughSmallWriterBlocks)
{
	for (size_t size = WRITER_BLOCK_MIN; size <= WRITER_BLOCK_MIN + 2 * WINDOW_SIZE; size++)
		for (const Case &each : cases) {
			std::string got = trimmed(each.input, FILE_BLOCK_SIZE, walk, size);
			EXPECT_EQ(got, each.output) << each.what << " (writer block " << size << ")";
		}
}

// Every short run of the kinds of byte that the masks tell apart, after
// every state the walk carries into it (inside a piece or not, the piece's
// length so far, white space pending, a blank run), starting at several
// places of a window: the pass against the plain model of the rules.
TEST_P(Walk, EveryShortShapeAfterEveryCarriedState)
{
	const char kinds[] = {'a', ' ', '\r', '\n', CTRL_Z};
	const std::string states[] = {"",
				      "x\n",
				      "\n",
				      "x",
				      "x \t",
				      "x\r",
				      repeat("x", 200),
				      repeat("x", PIECE_MAX - 1),
				      repeat("x", PIECE_MAX) + "\n\n"};
	const size_t window_places[] = {0, 1, WINDOW_SIZE - 3, WINDOW_SIZE - 1};
	int failures = 0;
	for (size_t place : window_places)
		for (const std::string &state : states) {
			// A line of its own that puts the state's end at the place.
			size_t at = (place + 2 * WINDOW_SIZE - state.size() % WINDOW_SIZE) % WINDOW_SIZE;
			std::string before = at == 0 ? "" : repeat("y", at + WINDOW_SIZE - 1) + "\n";
			for (size_t length = 1, shapes = 5; length <= 6; length++, shapes *= 5)
				for (size_t shape = 0; shape < shapes && failures < 5; shape++) {
					std::string input = before + state;
					for (size_t n = shape, i = 0; i < length; i++, n /= 5)
						input += kinds[n % 5];
					std::string expected = trim_model(input.data(), input.size());
					std::string got = trimmed(input, FILE_BLOCK_SIZE, walk);
					if (got != expected) {
						failures++;
						ADD_FAILURE() << "input:    " << hex(input) << "\n  got:      "
							      << hex(got) << "\n  expected: " << hex(expected);
					}
				}
		}
}

// Every byte value at every position of two windows, among bytes of another kind.
TEST_P(Walk, ClassifierAgreesWithTheByteRules)
{
	char windows[2 * WINDOW_SIZE];
	for (int byte = 0; byte < 256; byte++)
		for (int at = 0; at < 2 * WINDOW_SIZE; at++) {
			// The other bytes are line feeds when the byte is not.
			char other = byte == '\n' ? 'x' : '\n';
			memset(windows, other, sizeof windows);
			windows[at] = (char)byte;
			window_masks masks[2];
			walk->classify(windows, 2, masks);
			SCOPED_TRACE("byte " + std::to_string(byte) + " at " + std::to_string(at));
			for (int w = 0; w < 2; w++) {
				uint64_t bit = at / WINDOW_SIZE == w ? (uint64_t)1 << at % WINDOW_SIZE : 0;
				uint64_t others = other == '\n' ? ~bit : 0;
				EXPECT_EQ(masks[w].line_feed, (byte == '\n' ? bit : 0) | others);
				EXPECT_EQ(masks[w].carriage_return, byte == '\r' ? bit : 0);
				EXPECT_EQ(masks[w].white_space, (is_white_space(byte) ? bit : 0) | others);
				EXPECT_EQ(masks[w].ctrl_z, byte == CTRL_Z ? bit : 0);
			}
		}
}

// Lines of every kind over three windows: text, white space inside lines
// and at their ends, blank runs, CR LF and CR LF after white space, a form
// feed; with the states carried into it (none, a blank run, a line begun,
// a piece nearly full), so that each of its bytes falls at every place of a
// window in some run.
const std::string mixed_windows =
	"int a;  \n\n  b = 2;\t\r\n\r\n\n c\n{ \n   return a + b;   \n}\n\f\n\n\nend \t\r\n"
	"x\n \n\t\n  indented line with words in it\r\n#define ONE 1\n\n\n\nlast one  \n"
	"word word word word word\n\n";
const std::string carried_states[] = {"", "x\n\n\n", "x \t", repeat("y", PIECE_MAX - 3)};

// The pass over input with one walk against the model; counts failures, shows the first few.
void expect_model(const classifier_entry *walk, const std::string &input, int *failures)
{
	if (*failures >= 5)
		return;
	std::string expected = trim_model(input.data(), input.size());
	std::string got = trimmed(input, FILE_BLOCK_SIZE, walk);
	if (got != expected) {
		++*failures;
		ADD_FAILURE() << "\n  input:    " << hex(input) << "\n  got:      " << hex(got)
			      << "\n  expected: " << hex(expected);
	}
}

// Every byte value in place of each byte of the mixed windows.
TEST_P(Walk, EveryByteAtEveryPlaceOfAWindow)
{
	ASSERT_GE(mixed_windows.size(), 2 * WINDOW_SIZE + 1);
	int failures = 0;
	for (const std::string &state : carried_states)
		for (size_t at = 0; at < mixed_windows.size(); at++)
			for (int byte = 0; byte < 256; byte++) {
				std::string input = state + mixed_windows;
				input[state.size() + at] = (char)byte;
				expect_model(walk, input, &failures);
			}
}

// A carriage return, and a run of two, put before each byte of the mixed
// windows: inside text, in white space inside a line and at its end, before
// and after line feeds, alone on a line, and at every place of a window.
TEST_P(Walk, CarriageReturnsAtEveryPlaceOfAWindow)
{
	int failures = 0;
	for (const std::string &state : carried_states)
		for (size_t at = 0; at <= mixed_windows.size(); at++)
			for (const char *crs : {"\r", "\r\r"}) {
				std::string input = state + mixed_windows;
				input.insert(state.size() + at, crs);
				expect_model(walk, input, &failures);
			}
}

INSTANTIATE_TEST_SUITE_P(Walks, Walk, testing::Range(0, CLASSIFIERS),
			 [](const testing::TestParamInfo<int> &info) {
				 return std::string(classifiers[info.param].name);
			 });

// Each test runs every walk that this processor can run, and says which it cannot.
TEST(Classifiers, FastestThatRunsHereIsChosen)
{
	std::string lacking;
	int first = -1;
	for (int c = 0; c < CLASSIFIERS; c++) {
		if (!classifiers[c].runs_here())
			lacking += std::string(" ") + classifiers[c].name;
		else if (first < 0)
			first = c;
	}
	ASSERT_GE(first, 0);
	EXPECT_EQ(best_classifier(), &classifiers[first]);
	if (!lacking.empty())
		GTEST_SKIP() << "this processor lacks the instructions of" << lacking
			     << ": the tests run the other walks";
}

}  // namespace

// The blank-run rule that the model, and through it every walk, follows,
// stated as data: the run before a piece and the bytes the piece keeps once
// trimmed; whether it is written, and the run after it.
// The model shares the reading rule with the program, so it is stated here
// as data: of the 256 bytes, only the carriage return is dropped.
TEST(ReadingRule, OnlyTheCarriageReturnIsDropped)
{
	for (int byte = 0; byte < 256; byte++)
		EXPECT_EQ(is_dropped_on_reading((unsigned char)byte), byte == '\r') << byte;
}

TEST(BlankRun, OnlyTheFirstBlankPieceOfARunIsWritten)
{
	struct step {
		long long before;
		size_t kept;
		int written;
		long long after;
	};
	const step steps[] = {{0, 0, 1, 1}, {1, 0, 0, 2}, {2, 0, 0, 3},
			      {0, 4, 1, 0}, {1, 1, 1, 0}, {7, PIECE_MAX, 1, 0}};
	for (const step &each : steps) {
		long long run = each.before;
		EXPECT_EQ(blank_run_writes(&run, each.kept), each.written)
			<< "run " << each.before << ", kept " << each.kept;
		EXPECT_EQ(run, each.after) << "run " << each.before << ", kept " << each.kept;
	}
}
