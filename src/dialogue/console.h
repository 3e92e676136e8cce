// The console: texts written to standard output as they are, and standard
// input read a byte at a time under the text reading rules.
#pragma once

// Makes standard input ready to be read; called once at the start of the run.
void console_open(void);

// Writes the zero-terminated text at once, so it is visible before any read.
void console_write(const char *text);

// The next input byte without taking it, or -1 at the end of the input.
int console_peek(void);

// Takes the next input byte; returns it, or -1 at the end of the input.
int console_read(void);

// On a terminal, throws away what has been typed but not yet used, so the
// next read waits for a newly typed line. From a file or pipe nothing is lost.
void console_discard_typed_ahead(void);

// After the end of the input, ends the line the user typed on where the
// terminal left it open, so that what follows starts a line of its own.
void console_end_open_line(void);
