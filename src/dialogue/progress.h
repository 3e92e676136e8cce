// The progress line of a long trim, on a terminal.
#pragma once

#include "../trim/trim.h"

// What the progress line shows and when it was drawn.
struct progress_line {
	long long input_size;           // -1 when not known
	unsigned long long bytes_read;
	long long started_ms, drawn_ms;
	int drawn_length;               // characters of the line now shown, its '\r' aside
	bool escapes;                   // the terminal takes ECMA-48's erase in display
	trim_progress hook;             // what the pass tells, with this line as its context
};

// Has the pass report its progress when standard output is a terminal that
// can show a line in place and the cursor stands at the start of an empty
// line; the line shows once the pass has run a second. What is typed
// meanwhile is not echoed. The hook to give the pass, or null when no line
// is to show.
const trim_progress *progress_watch(progress_line *line, bool at_line_start);

// Erases the progress line, if one shows, leaving the cursor where it was,
// and has the terminal echo again.
void progress_erase(progress_line *line);
