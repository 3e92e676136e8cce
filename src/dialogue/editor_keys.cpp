// Escape sequences of the keys terminals send, after ECMA-48: CSI (ESC [)
// takes parameter and intermediate bytes up to one final byte, SS3 (ESC O)
// one final byte.

#include "editor_keys.h"

#include <string.h>

int key_sequence_step(char *sequence, size_t *length, char byte)
{
	unsigned char code = (unsigned char)byte;
	if (*length == 0) {
		if (byte != '[' && byte != 'O')
			return KEY_ALT;
		sequence[(*length)++] = byte;
		return KEY_GOES_ON;
	}
	bool final_byte = code >= 0x40 && code <= 0x7e;
	bool goes_on = sequence[0] == '[' && code >= 0x20 && code <= 0x3f;
	// A sequence too long to be told apart keeps its first bytes, and no key
	// is that long.
	if (*length < KEY_SEQUENCE_BYTES)
		sequence[(*length)++] = byte;
	// A byte no sequence holds ends it, taken with it.
	return goes_on && !final_byte ? KEY_GOES_ON : KEY_ENDED;
}

// The sequences taken, by what follows the escape, and what the editor gets:
// Ctrl-A, Ctrl-E, Ctrl-B, Ctrl-F, Ctrl-P and Ctrl-N, Meta-b and Meta-f for
// the words, and Delete's own sequence, which the editor binds.
static const char *const keys_taken[][2] = {
	{"[A", "\x10"},   {"OA", "\x10"},   {"[B", "\x0e"},   {"OB", "\x0e"},
	{"[C", "\x06"},   {"OC", "\x06"},   {"[D", "\x02"},   {"OD", "\x02"},
	{"[H", "\x01"},   {"OH", "\x01"},   {"[1~", "\x01"},  {"[7~", "\x01"},  {"[1;5H", "\x01"},
	{"[F", "\x05"},   {"OF", "\x05"},   {"[4~", "\x05"},  {"[8~", "\x05"},  {"[1;5F", "\x05"},
	{"[3~", "\x1b[3~"},
	{"[1;5D", "\x1b" "b"}, {"[1;3D", "\x1b" "b"}, {"[5D", "\x1b" "b"}, {"Od", "\x1b" "b"},
	{"[1;5C", "\x1b" "f"}, {"[1;3C", "\x1b" "f"}, {"[5C", "\x1b" "f"}, {"Oc", "\x1b" "f"},
};

const char *key_taken_as(const char *sequence, size_t length, int kind)
{
	if (kind == KEY_ALT)
		return "\x1b";
	for (const auto &key : keys_taken)
		if (strlen(key[0]) == length && memcmp(key[0], sequence, length) == 0)
			return key[1];
	return nullptr;
}
