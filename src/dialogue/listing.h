// The listing of the matches of a Tab: names in a visible form, as many as
// the screen holds.
#pragma once

#if !defined(_WIN32)
#include <histedit.h>
#endif
#include <limits.h>
#include <stddef.h>

#include "completion.h"

// Room for one character in its visible form.
enum { VISIBLE_CHARACTER_SIZE = MB_LEN_MAX > 4 ? MB_LEN_MAX : 4 };

// Puts the character that the first of length bytes make (length > 0) into
// out in its visible form, as visible_name does: its size in bytes, its width
// in *width, the bytes it took in *used.
size_t visible_character(const char *bytes, size_t length, char *out, int *width, size_t *used);

// Puts name into out (room bytes, at least 4 * NAME_SIZE + 1) as a terminal
// may be sent it: a control byte as ^X (0x7F as ^?), a byte that makes no
// printable character in the locale (the C1 controls among them) as \ooo;
// everything else as it is. Cut with '>' where it would take more than
// columns. Its length in bytes; its width on the screen in *width.
size_t visible_name(const char *name, int columns, char *out, size_t room, int *width);

// Writes the sorted matches on lines of the given columns from the start of
// a fresh line, at most rows lines, each line ended by CR LF; then, when not
// all fit, the line that tells how many were left out.
void list_matches(const completion &found, int columns, int rows);

#if !defined(_WIN32)
// Lists the matches under the line that the editor shows after prompt, on
// all the lines of the screen but the one that tells how many were left out
// and those that the prompt and the line, drawn again under them, take.
void show_listing(EditLine *editor, const char *prompt, const completion &found);
#endif
