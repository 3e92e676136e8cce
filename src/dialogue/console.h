// The console: texts written to standard output as they are, and standard
// input read a byte at a time under the text reading rules. At a terminal
// that can redraw a line, name lines come through a line editor.
#pragma once

#include "../trim/text_file.h"
#if CLEWMARK_LINE_EDITING
#include "line_editor.h"
#endif

// How standard input is read. What moves the console from one mode to the next:
//
//   from            what happens                                   to
//   CONSOLE_READS   console_open at a terminal with the editor     CONSOLE_EDITS
//   CONSOLE_EDITS   the editor gives the end of the input, or a    CONSOLE_ENDED
//                   Ctrl-Z of its line is reached
//   CONSOLE_EDITS   console_stop_editing                           CONSOLE_READS
//
// Nothing leaves CONSOLE_ENDED. The echo is off from console_open in
// CONSOLE_EDITS, and back as the user had it once the mode is left.
enum console_mode {
	CONSOLE_READS = 0,  // straight from standard input: a file, a pipe, a terminal without the editor
	CONSOLE_EDITS = 1,  // a line at a time through the editor, the reader on the line it gave last
	CONSOLE_ENDED = 2   // the input ended in the editor: the reader gives nothing more
};

struct console {
	console_mode mode;
	char block[4096];
	text_reader input;
	// The cursor stands at the start of an empty line: the last text written
	// ended in a line feed, or a line typed since was echoed with its line end.
	bool at_line_start;
#if CLEWMARK_LINE_EDITING
	bool line_holds_ctrl_z;  // once its reader comes to an end, the input has ended
	const char *prompt;      // what the editor shows before the next line it reads
	line_editor editor;
#endif
};

// Makes standard input ready to be read; called once at the start of the run.
void console_open(console *c);

// Writes the zero-terminated text at once, so it is visible before any read.
void console_write(console *c, const char *text);

// Writes the prompt for a name. With the line editor, when no word waits in
// the line typed last, the editor shows it as it reads the next line.
void console_prompt_name(console *c, const char *prompt);

// The next byte of a name without taking it, or -1 at the end of the input.
// With the line editor, a new line is read through it: the first after a
// prompt shows that prompt, any further line none.
int console_peek_name(console *c);

// Takes the next input byte; returns it, or -1 at the end of the input.
int console_read(console *c);

// Ends the line editor's part for the rest of the run, the rest of its line
// thrown away, and gives the terminal its echo back; later reads come
// straight from standard input. Without the editor, nothing changes. Comes
// before anything else turns the echo off or on (the progress line).
void console_stop_editing(console *c);

// On a terminal, throws away what has been typed but not yet used, so the
// next read waits for a newly typed line. From a file or pipe nothing is lost.
void console_discard_typed_ahead(console *c);

// True when the cursor is known to stand at the start of an empty line.
bool console_at_line_start(const console *c);

// After the end of the input, ends the line the user typed on where the
// terminal left it open, so that what follows starts a line of its own.
void console_end_open_line(console *c);
