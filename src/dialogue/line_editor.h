// The line editor of the name prompts: on libedit emacs keys, the lines
// typed in this run as its history, Tab completing file names; at a Windows
// console the console's own editing, with Tab completing file names.
#pragma once

#include <stddef.h>
#include <wchar.h>

#include "completion.h"

#if defined(_WIN32)
#include "../platform/windows_console.h"
#endif

// Bytes of a line handed on at once: a longer line goes in several parts.
enum { LINE_BYTES = 4096 };

#if defined(_WIN32)
// The line being read at the console and the Tabs typed on it.
struct line_editor {
	console_line start;
	char line[LINE_BYTES];
	tab_completion tab;
};
#else

// Characters of one key sequence handed to the editor after its translation.
enum { KEY_CHARACTERS = 8 };

struct editline;
struct history;

// Everything the editor keeps between calls; its callbacks reach it as the
// editor's client data.
struct line_editor {
	struct editline *editor;
	struct history *history;
	const char *prompt;  // shown before the line being read

	tab_completion tab;  // the Tabs typed on the word being edited

	// The line read last, in the locale's bytes: the characters of the
	// editor's line from line_next on are still to be handed on.
	char line_bytes[LINE_BYTES];
	const wchar_t *line_next, *line_end;

	// A line that holds bytes the editor cannot carry: its bytes as typed so
	// far, whether more of it is still to be read without the editor, and
	// whether the input ended in it.
	char unedited[LINE_BYTES];
	size_t unedited_size;
	bool unedited_open, input_ended;

	// A key sequence translated for the editor, handed on a character at a
	// time; and a byte read after an escape that starts the next key.
	wchar_t key[KEY_CHARACTERS];
	int key_at, key_length;
	int byte_after_escape;  // -1 when none waits

	char remembered[1024];  // the line kept for Up and Down, with its zero
};
#endif

// Makes the editor ready on the terminal. 0, or -1 when it cannot be had.
int editor_start(line_editor *state);

// Reads one line, edited after prompt, and keeps it in the history unless it
// is blank. The line with its line feed, its length in *size; null at the
// end of the input or when the terminal cannot be read.
const char *editor_read_line(line_editor *state, const char *prompt, size_t *size);

// Gives back what the editor holds; its line and history are gone. Nothing
// once it is ended or when it never started.
void editor_end(line_editor *state);
