// Arbitrary bytes through the real pass in memory, against a plain model of
// the rules that takes one byte at a time, and against the output's form.
// Every classifier the build has is run. The first input byte chooses how
// many bytes the reader takes at once and the second how large the writer's
// block is, so block, window and piece edges and the writer's edge fall
// everywhere.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "../src/trim/pass.h"
#include "../tests/trim_model.h"

enum { INPUT_MAX = 1 << 16 };

static char block_space[BLOCK_HEAD + FILE_BLOCK_SIZE + BLOCK_SLACK];
static char *const block = block_space + BLOCK_HEAD;
static char out_bytes[2 * INPUT_MAX + 2];
// The writer's block is put at the end of this space, so that AddressSanitizer
// catches a byte written past it.
static char writer_space[FILE_BLOCK_SIZE];

static void check_form(const std::string &out)
{
	if (!out.empty() && out.compare(out.size() - 2, 2, "\r\n") != 0)
		abort();  // the last line has no CR LF
	if (out.compare(0, 4, "\r\n\r\n") == 0 || out.find("\r\n\r\n\r\n") != std::string::npos)
		abort();  // two empty lines in a row
	if (out.find('\x1A') != std::string::npos)
		abort();  // something from the first Ctrl-Z on
	for (size_t i = 0; i < out.size(); i++) {
		if (out[i] == '\r' && (i + 1 == out.size() || out[i + 1] != '\n'))
			abort();  // a CR that is not a line end
		if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r'))
			abort();  // a line feed without its CR
		if (out[i] == '\r' && i > 0 && out[i - 1] != '\n' && is_white_space((unsigned char)out[i - 1]))
			abort();  // white space left at the end of a line
	}
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	for (int c = 0; c < CLASSIFIERS; c++)
		if (!classifiers[c].runs_here())
			fprintf(stderr, "this processor lacks the instructions of %s: not fuzzed\n",
				classifiers[c].name);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2 || size > INPUT_MAX)
		return 0;
	// Most first bytes give small reads; the last few give reads of whole
	// groups of windows, up to 64 KiB.
	size_t read_size = data[0] < 240 ? 1 + (size_t)data[0] : (size_t)(data[0] - 239) * 4096;
	// Most second bytes give a writer's block of a few lines, the last the full block.
	size_t writer_block = data[1] < 255 ? WRITER_BLOCK_MIN + (size_t)data[1] : FILE_BLOCK_SIZE;
	const char *text = (const char *)data + 2;
	size -= 2;
	std::string expected = trim_model(text, size);
	check_form(expected);
	for (int c = 0; c < CLASSIFIERS; c++) {
		if (!classifiers[c].runs_here())
			continue;
		text_reader reader;
		text_writer writer;
		text_reader_memory(&reader, text, size, block, FILE_BLOCK_SIZE, read_size);
		text_writer_memory(&writer, writer_space + sizeof writer_space - writer_block,
				   writer_block, out_bytes, sizeof out_bytes);
		if (trim_pass_with(&reader, &writer, &classifiers[c], nullptr) != TRIM_SAVED ||
		    text_writer_close(&writer) != 0)
			abort();
		if (std::string(out_bytes, writer.memory_used) != expected)
			abort();
	}
	return 0;
}
