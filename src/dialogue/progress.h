// The progress line of a long trim, on a terminal.
#pragma once

// Has the pass report its progress when standard output is a terminal that
// can show a line in place; the line shows once the pass has run a second.
void progress_watch(void);

// Erases the progress line, if one shows, leaving the cursor where it was.
void progress_erase(void);
