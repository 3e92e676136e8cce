// A line that holds bytes the line editor cannot carry: kept as typed, shown
// in a visible form, and its rest read as the terminal delivers it.

#include "unedited_line.h"

#include <histedit.h>
#include <limits.h>
#include <string.h>

#include "listing.h"
#include "../platform/platform.h"

// Writes to the terminal. As with any console text, a failure leaves nobody
// to tell, and the editor redraws the line all the same.
static void show(const char *text, size_t size)
{
	platform_write(PLATFORM_STDOUT, text, size);
}

// Writes bytes typed or named in their visible form (listing.h), so that no
// byte of them drives the terminal.
static void show_visibly(const char *bytes, size_t size)
{
	for (size_t at = 0, used; at < size; at += used) {
		char piece[VISIBLE_CHARACTER_SIZE];
		int width;
		show(piece, visible_character(bytes + at, size - at, piece, &width, &used));
	}
}

long encode(const wchar_t **from, const wchar_t *end, char *bytes, size_t room)
{
	size_t used = 0;
	mbstate_t state = {};
	for (; *from < end && room - used >= MB_LEN_MAX; (*from)++) {
		size_t size = wcrtomb(bytes + used, **from, &state);
		if (size == (size_t)-1)
			return -1;
		used += size;
	}
	return (long)used;
}

// Appends bytes to the unedited line, as far as they fit; the bell rings
// for bytes that do not.
static void keep_unedited(line_editor *state, const char *bytes, size_t size)
{
	size_t room = sizeof state->unedited - state->unedited_size;
	if (size > room) {
		show("\a", 1);
		size = room;
	}
	memcpy(state->unedited + state->unedited_size, bytes, size);
	state->unedited_size += size;
}

// Ends the unedited line with its line feed, on the screen too.
static void end_unedited(line_editor *state)
{
	keep_unedited(state, "\n", 1);
	show("\r\n", 2);
	state->unedited_open = false;
}

// Takes the rest of the line from what the terminal has received already,
// while the editor had its echo off, showing it visibly. Enter typed then
// arrives as a carriage return or a line feed (the editor has the terminal
// swap them).
static void take_typed_ahead(line_editor *state)
{
	while (state->unedited_open && platform_typed_ahead() > 0) {
		char byte;
		if (platform_read(PLATFORM_STDIN, &byte, 1) != 1)
			return;
		if (byte == '\r' || byte == '\n') {
			end_unedited(state);
		} else {
			keep_unedited(state, &byte, 1);
			show_visibly(&byte, 1);
		}
	}
}

void give_up_line(line_editor *state, const char *bytes, size_t size)
{
	const LineInfoW *line = el_wline(state->editor);
	const wchar_t *at = line->buffer;
	bool ends = bytes[size - 1] == '\n' || bytes[size - 1] == '\r';
	long before = encode(&at, line->cursor, state->unedited, sizeof state->unedited);
	state->unedited_size = before > 0 ? (size_t)before : 0;
	keep_unedited(state, bytes, ends ? size - 1 : size);
	size_t shown_from = state->unedited_size - (ends ? size - 1 : size);
	long after = encode(&at, line->lastchar, state->unedited + state->unedited_size,
			    sizeof state->unedited - state->unedited_size);
	state->unedited_size += after > 0 ? (size_t)after : 0;
	show_visibly(state->unedited + shown_from, state->unedited_size - shown_from);
	state->unedited_open = true;
	if (ends)
		end_unedited(state);
	take_typed_ahead(state);
}

const char *read_on_unedited(line_editor *state, size_t *size)
{
	// Should the terminal refuse, the rest of the line is only not shown.
	if (state->unedited_open)
		platform_echo_typing();
	while (state->unedited_open && state->unedited_size < sizeof state->unedited) {
		long got = platform_read(PLATFORM_STDIN, state->unedited + state->unedited_size,
					 sizeof state->unedited - state->unedited_size);
		if (got <= 0) {
			state->input_ended = true;
			break;
		}
		state->unedited_size += (size_t)got;
		state->unedited_open = state->unedited[state->unedited_size - 1] != '\n';
	}
	*size = state->unedited_size;
	state->unedited_size = 0;
	return *size > 0 ? state->unedited : nullptr;
}
