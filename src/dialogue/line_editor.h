// The line editor of the name prompts (libedit): emacs keys, the lines typed
// in this run as its history, Tab completing file names.
#pragma once

#include <stddef.h>

// Makes the editor ready on the terminal. 0, or -1 when it cannot be had.
int editor_start(void);

// Reads one line, edited after prompt, and keeps it in the history unless it
// is blank. The line with its line feed, its length in *size; null at the
// end of the input or when the terminal cannot be read.
const char *editor_read_line(const char *prompt, size_t *size);
