#include "text_file.h"

#include <string.h>

#include "../platform/platform.h"

void text_reader_open(text_reader *reader, int fd, char *block, size_t block_size)
{
	*reader = text_reader{};
	reader->fd = fd;
	reader->block = block;
	reader->block_size = block_size;
}

void text_reader_memory(text_reader *reader, const char *bytes, size_t size,
			char *block, size_t block_size)
{
	text_reader_open(reader, -1, block, block_size);
	reader->source = bytes;
	reader->source_left = size;
}

static long take_from_source(text_reader *reader)
{
	if (reader->fd >= 0)
		return platform_read(reader->fd, reader->block, reader->block_size);
	size_t size = reader->source_left < reader->block_size ? reader->source_left
							       : reader->block_size;
	memcpy(reader->block, reader->source, size);
	reader->source += size;
	reader->source_left -= size;
	return (long)size;
}

static size_t drop_carriage_returns(char *bytes, size_t size)
{
	char *end = bytes + size;
	char *cr = (char *)memchr(bytes, '\r', size);
	if (cr == nullptr)
		return size;
	char *to = cr;
	// Moves each run of bytes between two carriage returns down over the gap.
	for (char *from = cr + 1; from < end; from = cr + 1) {
		cr = (char *)memchr(from, '\r', (size_t)(end - from));
		size_t run = (size_t)((cr ? cr : end) - from);
		memmove(to, from, run);
		to += run;
		if (cr == nullptr)
			break;
	}
	return (size_t)(to - bytes);
}

// Takes the next block from the source and applies the reading rules to it.
static void fill_block(text_reader *reader)
{
	long got = take_from_source(reader);
	reader->start = reader->end = 0;
	if (got <= 0) {
		reader->state = got < 0 ? TEXT_FAILED : TEXT_ENDED;
		return;
	}
	size_t size = (size_t)got;
	const char *ctrl_z = (const char *)memchr(reader->block, CTRL_Z, size);
	if (ctrl_z != nullptr) {
		size = (size_t)(ctrl_z - reader->block);
		reader->state = TEXT_ENDED;
	}
	reader->end = drop_carriage_returns(reader->block, size);
}

// 1 when unread bytes are in the block, filling it as needed; 0 at the end.
static int have_bytes(text_reader *reader)
{
	// A block may hold nothing but carriage returns, so fill until a byte comes.
	while (reader->start == reader->end && reader->state == TEXT_OPEN)
		fill_block(reader);
	return reader->start < reader->end;
}

int text_peek_byte(text_reader *reader)
{
	if (!have_bytes(reader))
		return -1;
	return (unsigned char)reader->block[reader->start];
}

int text_read_byte(text_reader *reader)
{
	int byte = text_peek_byte(reader);
	if (byte >= 0)
		reader->start++;
	return byte;
}

// Puts a piece together across blocks, for pieces that a block does not hold
// whole with their line feed.
static size_t assemble_piece(text_reader *reader, char *piece)
{
	size_t length = 0;
	while (length < PIECE_MAX && have_bytes(reader)) {
		const char *from = reader->block + reader->start;
		size_t room = PIECE_MAX - length;
		size_t size = reader->end - reader->start < room ? reader->end - reader->start : room;
		const char *lf = (const char *)memchr(from, '\n', size);
		if (lf != nullptr)
			size = (size_t)(lf - from) + 1;
		memcpy(piece + length, from, size);
		length += size;
		reader->start += size;
		if (lf != nullptr)
			break;
	}
	return length;
}

char *text_read_piece(text_reader *reader, char *spare, size_t *length)
{
	if (have_bytes(reader)) {
		char *from = reader->block + reader->start;
		size_t size = reader->end - reader->start;
		char *lf = (char *)memchr(from, '\n', size < (size_t)PIECE_MAX ? size : (size_t)PIECE_MAX);
		if (lf != nullptr) {
			*length = (size_t)(lf - from) + 1;
			reader->start += *length;
			return from;
		}
	}
	*length = assemble_piece(reader, spare);
	return spare;
}

void text_discard_buffered(text_reader *reader)
{
	reader->start = reader->end;
}

void text_writer_open(text_writer *writer, int fd, char *block, size_t block_size)
{
	*writer = text_writer{};
	writer->fd = fd;
	writer->block = block;
	writer->block_size = block_size;
}

void text_writer_memory(text_writer *writer, char *out, size_t size)
{
	text_writer_open(writer, -1, out, size);
}

// Makes room in the block: writes it out, or fails when there is no file.
static void write_block(text_writer *writer)
{
	if (writer->fd < 0 || platform_write(writer->fd, writer->block, writer->used) != 0)
		writer->failed = 1;
	else
		writer->used = 0;
}

static void put_bytes(text_writer *writer, const char *bytes, size_t size)
{
	while (size > 0 && !writer->failed) {
		if (writer->used == writer->block_size) {
			write_block(writer);
			continue;
		}
		size_t room = writer->block_size - writer->used;
		size_t part = size < room ? size : room;
		memcpy(writer->block + writer->used, bytes, part);
		writer->used += part;
		bytes += part;
		size -= part;
	}
}

void text_write_piece(text_writer *writer, const char *piece, size_t length)
{
	size_t text = length > 0 && piece[length - 1] == '\n' ? length - 1 : length;
	// Most pieces fit the room left in the block and go straight into it.
	if (!writer->failed && writer->block_size - writer->used >= length + 1) {
		char *to = writer->block + writer->used;
		memcpy(to, piece, text);
		if (text < length) {
			to[text] = '\r';
			to[text + 1] = '\n';
		}
		writer->used += length + (text < length);
		return;
	}
	put_bytes(writer, piece, text);
	if (text < length)
		put_bytes(writer, "\r\n", 2);
}

int text_writer_flush(text_writer *writer)
{
	// A memory writer holds its bytes already.
	if (writer->fd >= 0 && !writer->failed && writer->used > 0)
		write_block(writer);
	return writer->failed ? -1 : 0;
}

int text_writer_close(text_writer *writer)
{
	if (writer->fd < 0)
		return writer->failed ? -1 : 0;
	int flushed = text_writer_flush(writer);
	int closed = platform_close(writer->fd);
	return flushed != 0 || closed != 0 ? -1 : 0;
}
