// The text-file reader and writer: blocks of a file or of memory, the console's
// byte reading (carriage returns dropped, Ctrl-Z ends) and a sticky write error.

#include "text_file.h"

#include <string.h>

#include "../platform/platform.h"

void text_reader_open(text_reader *reader, int fd, char *block, size_t block_size)
{
	*reader = text_reader{};
	reader->fd = fd;
	reader->block = block;
	reader->block_size = block_size;
	reader->read_size = block_size;
}

void text_reader_memory(text_reader *reader, const char *bytes, size_t size, char *block,
			size_t block_size, size_t read_size)
{
	text_reader_open(reader, -1, block, block_size);
	reader->source = bytes;
	reader->source_left = size;
	reader->read_size = read_size;
}

// Takes at most room bytes from the source to block + at; sets the state
// when nothing more comes. Returns the bytes taken.
static size_t take_from_source(text_reader *reader, size_t at, size_t room)
{
	if (room > reader->read_size)
		room = reader->read_size;
	long got;
	if (reader->fd >= 0) {
		got = platform_read(reader->fd, reader->block + at, room);
	} else {
		got = (long)(reader->source_left < room ? reader->source_left : room);
		memcpy(reader->block + at, reader->source, (size_t)got);
		reader->source += got;
		reader->source_left -= (size_t)got;
	}
	if (got <= 0)
		reader->state = got < 0 ? TEXT_FAILED : TEXT_ENDED;
	return got > 0 ? (size_t)got : 0;
}

// 1 when unread bytes are in the block, filling it as needed; 0 at the end.
static int have_bytes(text_reader *reader)
{
	while (reader->start == reader->end && reader->state == TEXT_OPEN) {
		reader->start = 0;
		reader->end = take_from_source(reader, 0, reader->block_size);
	}
	return reader->start < reader->end;
}

int text_peek_byte(text_reader *reader)
{
	while (have_bytes(reader)) {
		int byte = (unsigned char)reader->block[reader->start];
		if (byte == CTRL_Z) {
			reader->state = TEXT_ENDED;
			reader->start = reader->end;
			return -1;
		}
		if (!is_dropped_on_reading(byte))
			return byte;
		reader->start++;
	}
	return -1;
}

int text_read_byte(text_reader *reader)
{
	int byte = text_peek_byte(reader);
	if (byte >= 0)
		reader->start++;
	return byte;
}

void text_discard_buffered(text_reader *reader)
{
	reader->start = reader->end;
}

size_t text_read_block(text_reader *reader)
{
	return take_from_source(reader, 0, reader->block_size);
}

void text_writer_open(text_writer *writer, int fd, char *block, size_t block_size)
{
	*writer = text_writer{};
	writer->fd = fd;
	writer->block = block;
	writer->block_size = block_size;
	writer->unit = block_size >= 2 * PAGE_SIZE ? PAGE_SIZE : 1;
}

void text_writer_memory(text_writer *writer, char *block, size_t block_size, char *out,
			size_t size)
{
	text_writer_open(writer, -1, block, block_size);
	writer->memory = out;
	writer->memory_size = size;
}

// 0 when the block's first size bytes went to the file or the memory, -1 otherwise.
static int write_block(text_writer *writer, size_t size)
{
	if (writer->fd >= 0) {
		if (platform_write(writer->fd, writer->block, size) != 0)
			return -1;
		writer->written += (long long)size;
		// Room that cannot be reserved changes none of the bytes written.
		if (writer->room != nullptr)
			platform_keep_room_ahead(writer->room, writer->written);
		return 0;
	}
	if (size > writer->memory_size - writer->memory_used)
		return -1;
	memcpy(writer->memory + writer->memory_used, writer->block, size);
	writer->memory_used += size;
	return 0;
}

// Writes out the block's first size bytes and moves the rest to its front.
static void write_out(text_writer *writer, size_t size)
{
	// Once a write has failed the bytes are dropped: the failure decides the outcome.
	if (writer->failed || write_block(writer, size) != 0) {
		writer->failed = 1;
		writer->used = 0;
		return;
	}
	writer->used -= size;
	memmove(writer->block, writer->block + size, writer->used);
}

void text_writer_make_room(text_writer *writer)
{
	write_out(writer, writer->used - writer->used % writer->unit);
}

int text_writer_flush(text_writer *writer)
{
	if (!writer->failed && writer->used > 0)
		write_out(writer, writer->used);
	return writer->failed ? -1 : 0;
}

int text_writer_close(text_writer *writer)
{
	int flushed = text_writer_flush(writer);
	// A memory writer has nothing to close.
	int closed = writer->fd < 0 ? 0 : platform_close(writer->fd);
	return flushed != 0 || closed != 0 ? -1 : 0;
}
