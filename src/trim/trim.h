// The trimming pass: a tidied copy of input_name written to output_name.
#pragma once

#include <stddef.h>

#include "rules.h"

extern char input_name[NAME_SIZE];
extern char output_name[NAME_SIZE];

// Outcome of the pass.
enum {
	TRIM_SAVED = 0,  // the output was written and both files closed without error
	TRIM_FAILED = 1  // a file could not be opened, read, written or closed
};

// The length of the piece without the white space at its end: what is left
// of it before its line end is written.
size_t trim_line(const char *piece, size_t length);

// Told of the pass's progress: the input's size as the pass starts (-1 when
// not known), then the bytes of each block it reads; context goes to both.
struct trim_progress {
	void (*start)(void *context, long long size);
	void (*block)(void *context, size_t bytes);
	void *context;
};

// Writes the tidied copy of input_name to output_name. When both name the same
// file, the copy goes to a temporary file that replaces it only on success.
// progress, when not null, is told how the pass goes.
int trim_file(const trim_progress *progress);
