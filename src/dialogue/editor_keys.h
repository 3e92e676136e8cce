// The keys that a terminal sends as an escape sequence, read whole, and what
// the line editor is given for each: its own key for those it takes, nothing
// for the others, so that no byte of a key ends up in a name.
#pragma once

#include <stddef.h>

// Bytes of a sequence after its escape that are told apart; a longer one is
// read to its end and taken for none.
enum { KEY_SEQUENCE_BYTES = 16 };

// What a byte after an escape makes of the key.
enum {
	KEY_GOES_ON = 0,  // a byte of a sequence that goes on
	KEY_ENDED = 1,    // the last byte of a sequence (CSI or SS3)
	KEY_ALT = 2       // no sequence: the escape is a key of its own, and the byte starts the next
};

// Adds byte to the sequence of *length bytes read after an escape.
int key_sequence_step(char *sequence, size_t *length, char byte);

// The characters the editor is to get for the key read, in the emacs keys
// of libedit; null for a key it does not take. kind is what the last
// key_sequence_step gave.
const char *key_taken_as(const char *sequence, size_t length, int kind);
