// The trimming pass: a tidied copy of input_name written to output_name.
#pragma once

#include <stddef.h>

#include "classify.h"
#include "text_file.h"

// A file name buffer holds a name of at most NAME_SIZE - 1 bytes and its zero.
enum { NAME_SIZE = 30 };

extern char input_name[NAME_SIZE];
extern char output_name[NAME_SIZE];

// Outcome of the pass.
enum {
	TRIM_SAVED = 0,  // the output was written and both files closed without error
	TRIM_FAILED = 1  // a file could not be opened, read, written or closed
};

// 1 for the six white-space bytes: tab, line feed, vertical tab, form feed,
// carriage return and blank; 0 for every other byte, 0x80 to 0xFF included.
int is_white_space(int byte);

// The length of the piece without the white space at its end: what is left
// of it before its line end is written.
size_t trim_line(const char *piece, size_t length);

// Copies input to output piece by piece, trimming every piece and writing
// only the first blank piece of a run. TRIM_FAILED after a read error. The
// input's block holds from 2 * PIECE_MAX to FILE_BLOCK_SIZE bytes, with
// BLOCK_HEAD bytes before it and BLOCK_SLACK after it: the pass keeps a mask
// for each window of it.
int trim_pass(text_reader *input, text_writer *output);

// The same pass with a given classifier, and the walk built for its processor.
int trim_pass_with(text_reader *input, text_writer *output, const classifier_entry *classifier);

// Writes the tidied copy of input_name to output_name. When both name the same
// file, the copy goes to a temporary file that replaces it only on success.
int trim_file(void);

// Told of the pass's progress, when trim_watcher is set: the input's size as
// the pass starts (-1 when not known), then the bytes of each block it reads.
struct trim_progress {
	void (*start)(long long size);
	void (*block)(size_t bytes);
};
extern const trim_progress *trim_watcher;
