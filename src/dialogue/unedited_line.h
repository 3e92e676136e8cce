// A line that holds bytes the line editor cannot carry (a Latin-1 byte in
// UTF-8, say): its editing ends there, its bytes are kept as typed.
#pragma once

#include <stddef.h>
#include <wchar.h>

#include "line_editor.h"

// Puts the characters from *from up to end into bytes, as many as fit in
// room, and moves *from past them. The number of bytes, or -1 when a
// character has no bytes in the locale.
long encode(const wchar_t **from, const wchar_t *end, char *bytes, size_t room);

// Ends the editing of the line at the size bytes given, which the editor
// cannot carry: the line so far, with the bytes at the cursor, is shown as
// it now stands and kept as typed. Unless the last byte ends the line, the
// rest of it is read without the editor, by read_on_unedited.
void give_up_line(line_editor *state, const char *bytes, size_t size);

// Reads the rest of an unedited line as the terminal delivers it, echoed and
// erased by the terminal itself, up to its line feed or the end of the
// input. The line kept, its length in *size; null when it holds nothing.
const char *read_on_unedited(line_editor *state, size_t *size);
