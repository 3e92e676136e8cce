// The real program under qemu-x86_64 as processors that lack one extension
// or another of the walks: it must pick a walk that runs there and write
// what it writes natively.

#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../src/trim/pass.h"
#include "harness.h"
#include "trim_model.h"

#if defined(__SANITIZE_ADDRESS__)
#define ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ADDRESS_SANITIZER 1
#endif
#endif

namespace {

struct Model {
	const char *cpu;    // qemu's -cpu
	const char *lacks;  // what the processor lacks
};

const Model models[] = {
	{"Haswell", "nothing the AVX2 walk is built for"},
	{"Haswell,-bmi1", "BMI1"},
	{"Haswell,-bmi2", "BMI2"},
	{"Haswell,-popcnt", "POPCNT"},
	{"Haswell,-abm", "LZCNT"},
	{"Haswell,-avx2", "AVX2"},
	{"Haswell,-xsave", "a system that saves the AVX registers"},
	{"Westmere", "AVX"},
	{"core2duo", "POPCNT and AVX"},
};

// Numbers from a seed, the same on every run.
struct Draw {
	uint32_t state;
};

int draw(Draw &d, int below)
{
	d.state = d.state * 1103515245u + 12345u;
	return (int)((d.state >> 16) % (uint32_t)below);
}

std::string text_of(Draw &d, int size)
{
	static const char letters[] = "abcdefghij klmnop\tqrs\xE9\xFFxyz";
	std::string text;
	for (int i = 0; i < size; i++)
		text += letters[draw(d, (int)sizeof letters - 1)];
	return text;
}

std::string white_of(Draw &d, int size)
{
	static const char white[] = " \t\v\f";
	std::string run;
	for (int i = 0; i < size; i++)
		run += white[draw(d, 4)];
	return run;
}

// Lines of every shape the walks take apart until the text holds size
// bytes; with crs_inside, carriage returns also stand inside lines.
std::string lines_of(Draw &d, size_t size, bool crs_inside)
{
	std::string text;
	while (text.size() < size) {
		std::string line;
		switch (draw(d, crs_inside ? 7 : 6)) {
		case 0:  // a short line, white space after it
			line = text_of(d, 1 + draw(d, 60)) + white_of(d, draw(d, 4));
			break;
		case 1:  // a blank run
			for (int n = 1 + draw(d, 5); n > 0; n--)
				text += white_of(d, draw(d, 3)) + (draw(d, 2) ? "\r\n" : "\n");
			continue;
		case 2:  // a line of several pieces
			line = text_of(d, PIECE_MAX + 1 + draw(d, 3 * PIECE_MAX));
			break;
		case 3:  // a piece long, give or take one, white space at its end
			line = text_of(d, PIECE_MAX - 4 + draw(d, 3)) + white_of(d, 3);
			break;
		case 4:  // a piece of text, then white space longer than a window
			line = text_of(d, PIECE_MAX) + white_of(d, WINDOW_SIZE + draw(d, 200)) + "x";
			break;
		case 5:  // white space longer than a window between words
			line = "a" + white_of(d, WINDOW_SIZE + draw(d, 100)) + "b ";
			break;
		default:  // carriage returns inside, in a short or a long line
			line = text_of(d, 1 + draw(d, 2 * PIECE_MAX));
			for (int n = draw(d, 4); n >= 0; n--)
				line.insert((size_t)draw(d, (int)line.size() + 1), "\r");
			break;
		}
		text += line + (draw(d, 3) ? "\n" : "\r\n");
	}
	return text;
}

// A first block whose carriage returns all end lines, the next with
// carriage returns inside lines, an unfinished last line, then a Ctrl-Z
// and bytes that it ends before.
std::string every_shape()
{
	Draw d = {27};
	return lines_of(d, FILE_BLOCK_SIZE + FILE_BLOCK_SIZE / 8, false) +
	       lines_of(d, FILE_BLOCK_SIZE / 2, true) + "last line  " + (char)CTRL_Z +
	       "after the end\n";
}

struct Trimmed {
	Outcome outcome;
	std::string output;
};

Trimmed trim_in_fresh_dir(const std::string &input, const std::vector<std::string> &prefix)
{
	TempDir dir;
	write_file(dir / "in.txt", input);
	Trimmed run;
	run.outcome = run_piped(dir.path, "in.txt\nout.txt\n\n", 120000, prefix);
	if (file_present(dir / "out.txt"))
		run.output = read_file(dir / "out.txt");
	return run;
}

class Processor : public testing::TestWithParam<Model> {};

TEST_P(Processor, WritesWhatTheNativeRunWrites)
{
#if !defined(__x86_64__)
	GTEST_SKIP() << "runs an x86-64 program";
#endif
#if ADDRESS_SANITIZER
	GTEST_SKIP() << "the program is built with AddressSanitizer, whose shadow memory takes all "
			"the machine's memory under qemu-user";
#endif
	const char *wrapper = getenv("CLEWMARK_WRAPPER");
	if (wrapper != nullptr && *wrapper != '\0')
		GTEST_SKIP() << "runs the program under qemu-x86_64, not through CLEWMARK_WRAPPER";
	SKIP_UNLESS_POSIX_PROGRAM();
	if (!have("qemu-x86_64"))
		GTEST_SKIP() << "needs qemu-x86_64 (qemu-user)";
	const std::string input = every_shape();
	Trimmed native = trim_in_fresh_dir(input, {});
	ASSERT_EQ(native.outcome.status, 0) << native.outcome.err;
	ASSERT_EQ(native.output, trim_model(input.data(), input.size()));
	Trimmed emulated = trim_in_fresh_dir(input, {"qemu-x86_64", "-cpu", GetParam().cpu});
	ASSERT_FALSE(emulated.outcome.timed_out);
	EXPECT_EQ(emulated.outcome.status, native.outcome.status) << emulated.outcome.err;
	EXPECT_EQ(emulated.outcome.out, native.outcome.out);
	EXPECT_TRUE(emulated.output == native.output)
		<< emulated.output.size() << " bytes written, " << native.output.size()
		<< " natively, on a processor without " << GetParam().lacks;
}

INSTANTIATE_TEST_SUITE_P(Models, Processor, testing::ValuesIn(models),
			 [](const testing::TestParamInfo<Model> &info) { return test_name(info.param.cpu); });

#if defined(WALK_CHOICE)
// A processor made from this one by hiding features from CPUID.
struct Masked {
	const char *what;
	const char *hidden;  // as __builtin_cpu_supports names them
	const char *walk;    // the walk it is to be given
};

const Masked masked[] = {
	{"this processor as it is", "", "avx512"},
	{"AVX-512 without VBMI and VBMI2, as Skylake-SP", "avx512vbmi avx512vbmi2", "avx2"},
	{"AVX-512 VBMI without VBMI2, as Cannon Lake", "avx512vbmi2", "avx2"},
	{"AVX-512 VBMI2 without BW", "avx512bw", "avx2"},
	{"AVX-512 VBMI2 without AVX-512F", "avx512f", "avx2"},
	{"AVX2 and no AVX-512, as Haswell", "avx512f avx512bw avx512vbmi avx512vbmi2", "avx2"},
	{"AVX-512 without BMI1", "bmi", "sse2"},
	{"AVX-512 without BMI2", "bmi2", "sse2"},
	{"AVX-512 without POPCNT", "popcnt", "sse2"},
	{"AVX-512 without LZCNT", "lzcnt", "sse2"},
	{"AVX-512 without AVX2", "avx2", "sse2"},
	{"a system that saves no AVX registers", "osxsave", "sse2"},
	{"no AVX at all", "avx avx2 avx512f avx512bw avx512vbmi avx512vbmi2", "sse2"},
};

class MaskedProcessor : public testing::TestWithParam<Masked> {};

TEST_P(MaskedProcessor, IsGivenTheFastestWalkItCanRun)
{
#if !HAVE_AVX512_CODE
	GTEST_SKIP() << "this build has no AVX-512 walk";
#else
	if (!HAS_EXTENSIONS(AVX512_WALK_EXTENSIONS))
		GTEST_SKIP() << "the processors are made from one with every extension of the "
				"avx512 walk, which this one lacks";
	Shell run = shell(std::string("env ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD='") +
			  CPUID_MASK_LIBRARY + "' CLEWMARK_CPUID_HIDE='" + GetParam().hidden + "' '" +
			  WALK_CHOICE + "' 2>&1");
	if (run.status == 77)
		GTEST_SKIP() << run.out;
	ASSERT_EQ(run.status, 0) << run.out;
	EXPECT_EQ(run.out, std::string(GetParam().walk) + "\n") << GetParam().what;
#endif
}

INSTANTIATE_TEST_SUITE_P(Processors, MaskedProcessor, testing::ValuesIn(masked),
			 [](const testing::TestParamInfo<Masked> &info) {
				 return test_name(info.param.what);
			 });
#endif

}  // namespace
