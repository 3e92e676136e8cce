// Windows only: the name prompts read at a console with its own line
// editing and history, handed back at a Tab as well as at Enter, for the
// completion that src/dialogue/windows_editor.cpp does.
#pragma once

#include <stddef.h>

// The line being read: where its first character shows.
struct console_line {
	short column, row;
};

// Notes where the cursor stands now as the start of the line read next.
// 0, or -1 when standard output is no console.
int platform_console_line_start(console_line *line);

// Reads the typed line into text (room for size bytes), in the console's
// input code page, its first shown bytes typed already and shown from the
// line's start. Its length in bytes: Enter ends it, with its CR LF, and so
// does the end of the input. At a Tab the line comes back without the Tab,
// *tab_at where the Tab was; else *tab_at is -1. -1 when the console cannot
// be read.
long platform_read_console_line(const console_line *line, char *text, size_t size, size_t shown,
				long *tab_at);

// Shows text (length bytes, in the console's input code page) from the
// line's start in place of what the line showed, the cursor after it.
// 0, or -1.
int platform_show_console_line(const console_line *line, const char *text, size_t length);

// The longest start of text, at most length bytes, that is whole characters
// in the console's input code page.
size_t platform_whole_characters(const char *text, size_t length);

// Lines of the console's window, or 0 when it does not tell.
int platform_console_rows(void);
