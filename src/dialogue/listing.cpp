// The listing of a Tab's matches: each name in a form that shows its bytes
// and cannot drive the terminal, laid out on the lines the screen has.

#include "listing.h"

#if !defined(_WIN32)
#include <histedit.h>
#endif
#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include "../platform/platform.h"

// Told under a listing of matches that did not all fit.
static const char text_left_out[] = "and %d more\r\n";

// Puts one byte of a name into out in its visible form: 2 or 4 bytes, as
// wide on the screen.
static size_t visible_byte(unsigned char byte, char *out)
{
	if (byte < 0x20 || byte == 0x7f) {
		out[0] = '^';
		out[1] = (char)(byte ^ 0x40);
		return 2;
	}
	out[0] = '\\';
	out[1] = (char)('0' + (byte >> 6));
	out[2] = (char)('0' + ((byte >> 3) & 7));
	out[3] = (char)('0' + (byte & 7));
	return 4;
}

// The columns a character takes, -1 for one that cannot be shown. The
// Windows console has no table of widths: one column each.
static int columns_of(wchar_t character)
{
#if defined(_WIN32)
	return iswprint((wint_t)character) ? 1 : -1;
#else
	return wcwidth(character);
#endif
}

size_t visible_character(const char *bytes, size_t length, char *out, int *width, size_t *used)
{
	wchar_t character;
	mbstate_t state = {};
	*used = mbrtowc(&character, bytes, length, &state);
	int shown = *used == 0 || *used > length ? -1 : columns_of(character);
	if (shown < 0 || !iswprint((wint_t)character)) {
		*used = 1;
		size_t size = visible_byte((unsigned char)bytes[0], out);
		*width = (int)size;
		return size;
	}
	memcpy(out, bytes, *used);
	*width = shown;
	return *used;
}

size_t visible_name(const char *name, int columns, char *out, size_t room, int *width)
{
	size_t length = strlen(name), at = 0, put = 0;
	int shown = 0;
	while (at < length) {
		char piece[VISIBLE_CHARACTER_SIZE];
		size_t used;
		int piece_width;
		size_t size = visible_character(name + at, length - at, piece, &piece_width, &used);
		// The cut leaves a column for its mark.
		bool last = at + used == length;
		if (shown + piece_width > columns - (last ? 0 : 1) || put + size + 2 > room) {
			out[put++] = '>';
			shown++;
			break;
		}
		memcpy(out + put, piece, size);
		put += size;
		shown += piece_width;
		at += used;
	}
	out[put] = '\0';
	*width = shown;
	return put;
}

static void show(const char *text, size_t size)
{
	// As with any console text, a failure leaves nobody to tell.
	platform_write(PLATFORM_STDOUT, text, size);
}

void list_matches(const completion &found, int columns, int rows)
{
	int used = 0, shown = 0;
	for (; shown < found.listed; shown++) {
		char name[4 * NAME_SIZE + 2];
		int width;
		size_t size = visible_name(found.names[shown], columns, name, sizeof name, &width);
		if (used > 0 && used + 2 + width > columns) {
			show("\r\n", 2);
			used = 0;
			if (--rows == 0)
				break;
		}
		if (used > 0) {
			show("  ", 2);
			used += 2;
		}
		show(name, size);
		used += width;
	}
	if (used > 0)
		show("\r\n", 2);
	if (shown < found.matches) {
		char more[64];
		int length = snprintf(more, sizeof more, text_left_out, found.matches - shown);
		if (length > 0 && length < (int)sizeof more)
			show(more, (size_t)length);
	}
}

#if !defined(_WIN32)
// Where the prompt and the line stand on the screen: the row of the cursor
// and the rows they take, at the columns given.
struct line_rows {
	int cursor, taken;
};

static line_rows rows_of_line(EditLine *editor, const char *prompt, int columns)
{
	const LineInfoW *line = el_wline(editor);
	int width = (int)strlen(prompt), at_cursor = width;
	for (const wchar_t *at = line->buffer; at < line->lastchar; at++) {
		if (at == line->cursor)
			at_cursor = width;
		int character = wcwidth(*at);
		width += character > 0 ? character : 0;
	}
	if (line->cursor == line->lastchar)
		at_cursor = width;
	return line_rows{at_cursor / columns, width / columns + 1};
}

// The editor draws the line again from the row its cursor stood on as
// many rows up from where the listing leaves it: blank rows are left for it.
void show_listing(EditLine *editor, const char *prompt, const completion &found)
{
	int columns = 80, lines = 24;
	el_get(editor, EL_GETTC, "co", &columns);
	el_get(editor, EL_GETTC, "li", &lines);
	columns = columns > 0 ? columns : 80;
	line_rows rows = rows_of_line(editor, prompt, columns);
	for (int row = rows.cursor; row < rows.taken; row++)
		show("\r\n", 2);
	int listed = lines - 1 - rows.taken;
	list_matches(found, columns, listed > 0 ? listed : 1);
	for (int row = 0; row < rows.cursor; row++)
		show("\r\n", 2);
}
#endif
