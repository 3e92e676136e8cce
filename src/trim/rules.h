// The rules of the text that the dialogue and the pass share, each written
// once: the white-space set, the longest name and piece, the byte that ends
// the input and the byte that reading drops, and the blank run. No walk's
// code is here.
#pragma once

#include <stddef.h>

// A file name buffer holds a name of at most NAME_SIZE - 1 bytes and its zero.
enum { NAME_SIZE = 30 };

// Longest line piece: a piece ends after its first line feed, after this many
// bytes, or at the end of the input, whichever comes first.
enum { PIECE_MAX = 255 };

// The byte that ends a text input.
enum { CTRL_Z = 0x1A };

// 1 for the byte that reading drops wherever it stands, the carriage return;
// 0 for every other byte.
inline int is_dropped_on_reading(int byte)
{
	return byte == '\r';
}

// 1 for the six white-space bytes: tab, line feed, vertical tab, form feed,
// carriage return and blank; 0 for every other byte, 0x80 to 0xFF included.
inline int is_white_space(int byte)
{
	return byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' || byte == '\r' ||
	       byte == ' ';
}

// The blank run, for a trimmed piece of length bytes: *blank_run counts the
// blank pieces seen since the last piece that was not blank. 1 when the piece
// is written (it is not blank, or it is the first blank piece of its run),
// 0 when it is squeezed out.
inline int blank_run_writes(long long *blank_run, size_t length)
{
	if (length > 0) {
		*blank_run = 0;
		return 1;
	}
	return ++*blank_run <= 1 ? 1 : 0;
}
