// The line editor's commands for moving and deleting, on libedit's line.

#include "editor_commands.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "../platform/platform.h"
#include "../trim/rules.h"

// The characters from the cursor to the next one that takes a column,
// forward (1) or back (-1): a base character with the combining marks after it.
static int characters_shown(EditLine *editor, int direction)
{
	const LineInfoW *line = el_wline(editor);
	const wchar_t *at = line->cursor;
	if (direction > 0) {
		if (at == line->lastchar)
			return 0;
		for (at++; at < line->lastchar && wcwidth(*at) == 0; at++)
			;
		return (int)(at - line->cursor);
	}
	if (at == line->buffer)
		return 0;
	for (at--; at > line->buffer && wcwidth(*at) == 0; at--)
		;
	return (int)(line->cursor - at);
}

static unsigned char move_back(EditLine *editor, int)
{
	int count = characters_shown(editor, -1);
	if (count == 0)
		return CC_REFRESH_BEEP;
	el_cursor(editor, -count);
	return CC_CURSOR;
}

static unsigned char move_forward(EditLine *editor, int)
{
	int count = characters_shown(editor, 1);
	if (count == 0)
		return CC_REFRESH_BEEP;
	el_cursor(editor, count);
	return CC_CURSOR;
}

static unsigned char delete_before_cursor(EditLine *editor, int)
{
	int count = characters_shown(editor, -1);
	if (count == 0)
		return CC_REFRESH_BEEP;
	el_deletestr(editor, count);
	return CC_REFRESH;
}

// Deletes the character at the cursor; at the end of the line rings the bell.
static unsigned char delete_at_cursor(EditLine *editor, int)
{
	int count = characters_shown(editor, 1);
	if (count == 0)
		return CC_REFRESH_BEEP;
	el_cursor(editor, count);
	el_deletestr(editor, count);
	return CC_REFRESH;
}

// Ctrl-D: on an empty line the end of the input, shown as the terminal
// shows it (not at all); elsewhere it deletes the character at the cursor.
static unsigned char end_or_delete(EditLine *editor, int key)
{
	const LineInfo *line = el_line(editor);
	if (line->buffer == line->lastchar)
		return CC_EOF;
	return delete_at_cursor(editor, key);
}

// Ctrl-W: deletes back over blanks, then back to the blank before the word.
static unsigned char delete_word_before(EditLine *editor, int)
{
	const LineInfoW *line = el_wline(editor);
	const wchar_t *at = line->cursor;
	while (at > line->buffer && (at[-1] < 0x80 && is_white_space((unsigned char)at[-1])))
		at--;
	while (at > line->buffer && !(at[-1] < 0x80 && is_white_space((unsigned char)at[-1])))
		at--;
	if (at == line->cursor)
		return CC_REFRESH_BEEP;
	el_deletestr(editor, (int)(line->cursor - at));
	return CC_REFRESH;
}

static const editor_command commands[] = {
	{L"clewmark-end-or-delete", L"End the input or delete a character", end_or_delete},
	{L"clewmark-delete", L"Delete the character at the cursor", delete_at_cursor},
	{L"clewmark-delete-before", L"Delete the character before the cursor", delete_before_cursor},
	{L"clewmark-back", L"Move back a character", move_back},
	{L"clewmark-forward", L"Move forward a character", move_forward},
	{L"clewmark-delete-word", L"Delete back to the blank", delete_word_before},
};

int editor_add(EditLine *editor, const editor_command *added, size_t count)
{
	// The wide form keeps the names given, which live as long as the
	// program; the narrow one copies them and never frees the copies.
	for (size_t at = 0; at < count; at++)
		if (el_wset(editor, EL_ADDFN, added[at].name, added[at].help, added[at].function) != 0)
			return -1;
	return 0;
}

int editor_add_commands(EditLine *editor)
{
	return editor_add(editor, commands, sizeof commands / sizeof commands[0]);
}

// Moves row and column past a character width columns wide, on a terminal
// of the columns given: one too wide for what is left of a row goes to the
// next, blanks filling the row as the editor fills it. The blanks to write
// before the character.
static int advance(int *row, int *column, int width, int columns)
{
	int blanks = 0;
	if (*column + width > columns) {
		blanks = *column < columns ? columns - *column : 0;
		(*row)++;
		*column = 0;
	}
	*column += width;
	return blanks;
}

// Writes a cursor movement of count rows up, or columns right (ECMA-48's
// CUU and CUF), when count is more than 0.
static void move_by(int count, char final)
{
	char move[16];
	int length = snprintf(move, sizeof move, "\x1b[%d%c", count, final);
	if (count > 0 && length > 0 && length < (int)sizeof move)
		platform_write(PLATFORM_STDOUT, move, (size_t)length);
}

void editor_show_marks(EditLine *editor, const char *prompt)
{
	const LineInfoW *line = el_wline(editor);
	bool marks = false;
	for (const wchar_t *at = line->buffer; at < line->lastchar && !marks; at++)
		marks = wcwidth(*at) == 0;
	int columns = 0;
	if (!marks || el_get(editor, EL_GETTC, "co", &columns) != 0 || columns <= 0)
		return;
	// The cursor as the editor has put it, and where the line's end leaves
	// the terminal's: a row that is full waits to wrap until more comes, at
	// the end of the line as anywhere.
	int row = 0, column = (int)strlen(prompt), cursor_row = 0, cursor_column = column;
	char bytes[LINE_SHOWN_SIZE];
	size_t size = strlen(prompt) < sizeof bytes ? strlen(prompt) : 0;
	memcpy(bytes, prompt, size);
	mbstate_t state = {};
	for (const wchar_t *at = line->buffer; at <= line->lastchar; at++) {
		bool wraps = column == columns && at < line->lastchar;
		if (at == line->cursor) {
			cursor_row = row + (wraps ? 1 : 0);
			cursor_column = wraps ? 0 : column;
		}
		if (at == line->lastchar)
			break;
		int width = wcwidth(*at);
		int blanks = width > 0 ? advance(&row, &column, width, columns) : 0;
		if (sizeof bytes - size < MB_LEN_MAX + (size_t)blanks)
			return;
		memset(bytes + size, ' ', (size_t)blanks);
		size += (size_t)blanks;
		size_t put = wcrtomb(bytes + size, *at, &state);
		if (put == (size_t)-1)
			return;
		size += put;
	}
	// From the start of the prompt's row, the line again with its marks,
	// then back to the cursor. Like any console text, a failure leaves the
	// line as the editor drew it.
	platform_write(PLATFORM_STDOUT, "\r", 1);
	move_by(cursor_row, 'A');
	platform_write(PLATFORM_STDOUT, bytes, size);
	if (line->cursor == line->lastchar)
		return;
	platform_write(PLATFORM_STDOUT, "\r", 1);
	move_by(row - cursor_row, 'A');
	if (cursor_row > row)
		platform_write(PLATFORM_STDOUT, "\n", 1);
	move_by(cursor_column, 'C');
}
