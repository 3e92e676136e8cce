// The text-file form of the files the pass reads and writes, and of the
// console's input: carriage returns are dropped wherever they stand, the first
// Ctrl-Z ends the input, and every line feed is written as CR LF.
#pragma once

#include <stddef.h>

// Longest line piece: a piece ends after its first line feed, after this many
// bytes, or at the end of the input, whichever comes first.
enum { PIECE_MAX = 255 };

// Size of the blocks in which files are read and written.
enum { FILE_BLOCK_SIZE = 128 * 1024 };

// The byte that ends a text input.
enum { CTRL_Z = 0x1A };

// Where a reader stands.
enum {
	TEXT_OPEN = 0,   // more may come from the source
	TEXT_ENDED = 1,  // end of the source or a Ctrl-Z: what is in the block is the last
	TEXT_FAILED = 2  // a read error: what is in the block is the last
};

// Reads from a file descriptor, or from bytes in memory when fd is -1.
struct text_reader {
	int fd;
	const char *source;  // bytes in memory not yet taken into the block
	size_t source_left;
	char *block;         // bytes taken, carriage returns already dropped
	size_t block_size;
	size_t start, end;   // the part of block not yet read
	int state;
};

// Writes to a file descriptor, or only into its block when fd is -1.
struct text_writer {
	int fd;
	char *block;
	size_t block_size;
	size_t used;
	int failed;  // 1 once any write failed (or memory ran out); nothing is written after
};

void text_reader_open(text_reader *reader, int fd, char *block, size_t block_size);
void text_reader_memory(text_reader *reader, const char *bytes, size_t size,
			char *block, size_t block_size);

// The next byte without taking it, or -1 at the end of the input.
int text_peek_byte(text_reader *reader);

// Takes the next byte; returns it, or -1 at the end of the input.
int text_read_byte(text_reader *reader);

// Reads one piece and sets *length to its length, 0 at the end. The piece is
// returned where it lies in the block when it ends in a line feed there, else
// it is put together in spare (room for PIECE_MAX + 1 bytes). Either way the
// caller may change it and append one byte once its last byte is removed.
char *text_read_piece(text_reader *reader, char *spare, size_t *length);

// Forgets what has been read into the block but not yet taken.
void text_discard_buffered(text_reader *reader);

void text_writer_open(text_writer *writer, int fd, char *block, size_t block_size);
void text_writer_memory(text_writer *writer, char *out, size_t size);

// Writes a piece, in which only the last byte can be a line feed, and that
// line feed as CR LF. A failure is kept for the close.
void text_write_piece(text_writer *writer, const char *piece, size_t length);

// Writes out the block. 0 when every write so far succeeded, -1 otherwise.
int text_writer_flush(text_writer *writer);

// Writes out the block and closes the file (a memory writer has nothing to
// close). 0 when every write and the close succeeded, -1 otherwise.
int text_writer_close(text_writer *writer);
