// The line editor's own commands for moving and deleting: over a character
// as the terminal shows it, a base character with its combining marks, and
// back to the blank for a word.
#pragma once

#include <histedit.h>
#include <stddef.h>
#include <wchar.h>

// A command of the editor's own: its name, what it does, and the function.
struct editor_command {
	const wchar_t *name, *help;
	unsigned char (*function)(EditLine *, int);
};

// Adds the count commands to the editor. 0, or -1.
int editor_add(EditLine *editor, const editor_command *added, size_t count);

// Adds the commands to the editor as clewmark-back, clewmark-forward,
// clewmark-delete-before, clewmark-delete, clewmark-end-or-delete and
// clewmark-delete-word. 0, or -1.
int editor_add_commands(EditLine *editor);

// Bytes of the prompt and the line that editor_show_marks writes at most.
enum { LINE_SHOWN_SIZE = 1024 };

// The editor draws a line without the combining marks in it (libedit keeps
// a character a cell, and a mark none): where the line holds one, writes the
// prompt and the line again over what it drew, marks and all, and puts the
// cursor back. The marks take no column, so the editor's picture of the
// screen stays true.
void editor_show_marks(EditLine *editor, const char *prompt);
