// The progress line of a long trim, on a terminal.
#pragma once

// Has the pass report its progress when standard output is a terminal that
// can show a line in place and the cursor stands at the start of an empty
// line; the line shows once the pass has run a second. What is typed
// meanwhile is not echoed.
void progress_watch(bool at_line_start);

// Erases the progress line, if one shows, leaving the cursor where it was,
// and has the terminal echo again.
void progress_erase(void);
