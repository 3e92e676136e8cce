// The text-file form of the files the pass reads and writes, and of the
// console's input: carriage returns are dropped wherever they stand, the first
// Ctrl-Z ends the input, and every line end is written as CR LF. The console
// is read a byte at a time here; the file pass reads whole blocks and applies
// the reading rules itself.
#pragma once

#include <stddef.h>

#include "rules.h"
#include "../platform/platform.h"

// Size of the blocks in which files are read and written.
enum { FILE_BLOCK_SIZE = 128 * 1024 };

// Bytes after a reader's block that may be read (never used): the pass looks
// at whole windows of bytes and copies lines in whole chunks.
enum { BLOCK_SLACK = 128 };

// Bytes before a reader's block that the pass may use: it puts the unfinished
// piece of a block just before the block, so every read goes to the block's
// start. Such a piece is shorter than PIECE_MAX.
enum { BLOCK_HEAD = PIECE_MAX };

// Files are read to and written from page-aligned blocks, and every write but
// the last is of whole pages: the kernel then copies whole pages.
enum { PAGE_SIZE = 4096 };

// Where a reader stands.
enum {
	TEXT_OPEN = 0,   // more may come from the source
	TEXT_ENDED = 1,  // end of the source, or a Ctrl-Z on the byte path
	TEXT_FAILED = 2  // a read error
};

// Reads from a file descriptor, or from bytes in memory when fd is -1.
struct text_reader {
	int fd;
	const char *source;  // bytes in memory not yet taken into the block
	size_t source_left;
	char *block;         // bytes as they came; BLOCK_HEAD bytes come before it and
	                     // BLOCK_SLACK more follow it
	size_t block_size;
	size_t read_size;    // the most bytes taken from the source at once
	size_t start, end;   // the part of block not yet read
	int state;
};

// Writes to a file descriptor, or to memory when fd is -1.
struct text_writer {
	int fd;
	char *block;
	size_t block_size;
	size_t used;
	size_t unit;    // every write but the last is a multiple of it
	int failed;     // 1 once any write failed (or memory ran out); nothing is written after
	char *memory;   // where a memory writer's blocks go
	size_t memory_size, memory_used;
	platform_room *room;  // room reserved ahead of the writes, or null
	long long written;    // bytes written to the file so far
};

void text_reader_open(text_reader *reader, int fd, char *block, size_t block_size);
void text_reader_memory(text_reader *reader, const char *bytes, size_t size, char *block,
			size_t block_size, size_t read_size);

// The next byte without taking it, or -1 at the end of the input.
int text_peek_byte(text_reader *reader);

// Takes the next byte; returns it, or -1 at the end of the input.
int text_read_byte(text_reader *reader);

// Forgets what has been read into the block but not yet taken.
void text_discard_buffered(text_reader *reader);

// For the file pass: reads bytes, unchanged, to the start of the block.
// Returns how many; the reader's state tells whether more can come.
size_t text_read_block(text_reader *reader);

// For the pass, block holds at least WRITER_BLOCK_MIN bytes (pass.h). A
// block of two pages or more is written out in whole pages, the rest kept for
// the next write; a smaller one (tests put the writer's edge anywhere) is
// written out whole.
void text_writer_open(text_writer *writer, int fd, char *block, size_t block_size);
// A writer whose blocks go to the size bytes at out instead of a file:
// tests and the fuzzer set the block small, so that its edge falls anywhere.
void text_writer_memory(text_writer *writer, char *block, size_t block_size, char *out,
			size_t size);

// Writes the block out, but for less than a unit kept at its front.
void text_writer_make_room(text_writer *writer);

// Writes out the block. 0 when every write so far succeeded, -1 otherwise.
int text_writer_flush(text_writer *writer);

// Writes out the block and closes the file (a memory writer has nothing to
// close). 0 when every write and the close succeeded, -1 otherwise.
int text_writer_close(text_writer *writer);
