// The line editor's commands for moving and deleting, on libedit's line.

#include "editor_commands.h"

#include <wchar.h>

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

struct editor_command {
	const char *name, *help;
	unsigned char (*function)(EditLine *, int);
};

static const editor_command commands[] = {
	{"clewmark-end-or-delete", "End the input or delete a character", end_or_delete},
	{"clewmark-delete", "Delete the character at the cursor", delete_at_cursor},
	{"clewmark-delete-before", "Delete the character before the cursor", delete_before_cursor},
	{"clewmark-back", "Move back a character", move_back},
	{"clewmark-forward", "Move forward a character", move_forward},
	{"clewmark-delete-word", "Delete back to the blank", delete_word_before},
};

int editor_add_commands(EditLine *editor)
{
	for (const editor_command &added : commands)
		if (el_set(editor, EL_ADDFN, added.name, added.help, added.function) != 0)
			return -1;
	return 0;
}
