// The console: texts written to standard output as they are, and standard
// input read a byte at a time under the text reading rules. At a terminal
// that can redraw a line, name lines come through a line editor.
#pragma once

// Makes standard input ready to be read; called once at the start of the run.
void console_open(void);

// Writes the zero-terminated text at once, so it is visible before any read.
void console_write(const char *text);

// Writes the prompt for a name. With the line editor, when no word waits in
// the line typed last, the editor shows it as it reads the next line.
void console_prompt_name(const char *prompt);

// The next byte of a name without taking it, or -1 at the end of the input.
// With the line editor, a new line is read through it: the first after a
// prompt shows that prompt, any further line none.
int console_peek_name(void);

// Takes the next input byte; returns it, or -1 at the end of the input.
int console_read(void);

// On a terminal, throws away what has been typed but not yet used, so the
// next read waits for a newly typed line. From a file or pipe nothing is lost.
// The line editor's part ends here: the rest of its line is thrown away too.
void console_discard_typed_ahead(void);

// True when the cursor is known to stand at the start of an empty line: the
// last text written ended in a line feed, or a line typed since was echoed
// with its line end.
bool console_at_line_start(void);

// After the end of the input, ends the line the user typed on where the
// terminal left it open, so that what follows starts a line of its own.
void console_end_open_line(void);
