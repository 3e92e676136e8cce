// The pass's own: how it puts a line into the writer's block, and its entry
// points. Only the pass, trim_file.cpp and their tests include it.
#pragma once

#include <stddef.h>
#include <string.h>

#include "classify.h"
#include "text_file.h"
#include "trim.h"

// Lines are copied in chunks of this size, the first COPY_FIRST bytes in one
// go: a line's text must be followed by COPY_FIRST bytes that may be read.
enum { COPY_CHUNK = 16, COPY_FIRST = 128 };

// The most bytes text_put_line writes, for a line of PIECE_MAX bytes: its
// text in whole chunks, or up to its line end. The smallest block a writer
// works with, and exactly the room the pass leaves before writing out.
enum {
	LINE_CHUNKS_END =
		COPY_FIRST + (PIECE_MAX - COPY_FIRST + COPY_CHUNK - 1) / COPY_CHUNK * COPY_CHUNK,
	WRITER_BLOCK_MIN = LINE_CHUNKS_END > PIECE_MAX + 2 ? LINE_CHUNKS_END : PIECE_MAX + 2
};

// Thirty-two bytes moved as one value: a single move where the code is built
// for a processor that has one that wide, two elsewhere.
typedef char text_chunk __attribute__((vector_size(32), aligned(1), may_alias));
static_assert(COPY_FIRST % sizeof(text_chunk) == 0, "the first bytes go in whole moves");

// Puts the text of a line, at most PIECE_MAX bytes without a line feed, and
// its line end CR LF at to, which has room for WRITER_BLOCK_MIN bytes.
// Returns where the next line goes.
inline char *text_put_line(char *to, const char *text, size_t length)
{
	for (int at = 0; at < COPY_FIRST; at += (int)sizeof(text_chunk))
		*(text_chunk *)(to + at) = *(const text_chunk *)(text + at);
	for (size_t at = COPY_FIRST; at < length; at += COPY_CHUNK)
		memcpy(to + at, text + at, COPY_CHUNK);
	memcpy(to + length, "\r\n", 2);
	return to + length + 2;
}

// Copies input to output piece by piece, trimming every piece and writing
// only the first blank piece of a run. TRIM_FAILED after a read error. The
// input's block holds from 2 * PIECE_MAX to FILE_BLOCK_SIZE bytes, with
// BLOCK_HEAD bytes before it and BLOCK_SLACK after it: the pass keeps a mask
// for each window of it. progress, when not null, is told of each block read.
int trim_pass(text_reader *input, text_writer *output, const trim_progress *progress);

// The same pass with a given classifier, and the walk built for its processor.
int trim_pass_with(text_reader *input, text_writer *output, const classifier_entry *classifier,
		   const trim_progress *progress);
