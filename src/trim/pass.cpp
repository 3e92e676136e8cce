// The trimming pass. Bytes are classified a window at a time; a line that is
// one piece and holds no carriage return in the text it keeps (nearly every
// line) is copied from where it lies in the input block to the output block.
// Every other line, and the unfinished line at the end of a block, takes the
// plain path: carriage returns dropped in place, then cut into pieces.

#include <stdint.h>

#include "trim.h"

// Blank pieces seen since the last piece that was not blank.
static long long blank_run;

// An index that stands for no byte.
static const size_t NO_BYTE = (size_t)-1;

int is_white_space(int byte)
{
	return byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' ||
	       byte == '\r' || byte == ' ';
}

size_t trim_line(const char *piece, size_t length)
{
	while (length > 0 && is_white_space((unsigned char)piece[length - 1]))
		length--;
	return length;
}

// Writes a trimmed piece and its line end, unless it is a blank piece after
// the first of its run.
static inline void put_line(text_writer *output, const char *text, size_t kept)
{
	if (kept > 0)
		blank_run = 0;
	else if (++blank_run > 1)
		return;
	text_write_line(output, text, kept);
}

static void put_piece(text_writer *output, const char *piece, size_t length)
{
	put_line(output, piece, trim_line(piece, length));
}

// Removes the carriage returns from bytes in place; returns the new size.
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

// Cuts bytes without carriage returns, whose only line feed can be the last
// byte, into pieces of PIECE_MAX bytes and puts them; when final, the rest is
// the last piece. Returns the bytes put.
static size_t cut_pieces(text_writer *output, const char *bytes, size_t size, bool final)
{
	size_t done = 0;
	for (; size - done >= PIECE_MAX; done += PIECE_MAX)
		put_piece(output, bytes + done, PIECE_MAX);
	if (final && done < size) {
		put_piece(output, bytes + done, size - done);
		done = size;
	}
	return done;
}

// Where the walk stands in the piece it is scanning.
struct piece_scan {
	size_t start;      // the piece's first byte
	size_t last_kept;  // its last byte that is not white space, or NO_BYTE
	size_t first_cr;   // its first carriage return, or NO_BYTE
};

// Takes note of the window's bytes that belong to the piece.
static inline void scan_window(piece_scan *scan, size_t base, uint64_t kept, uint64_t crs)
{
	if (kept != 0)
		scan->last_kept = base + 63 - (size_t)__builtin_clzll(kept);
	if (crs != 0 && scan->first_cr == NO_BYTE)
		scan->first_cr = base + (size_t)__builtin_ctzll(crs);
}

// Puts the line that ends in the line feed at lf, then starts the next piece.
static inline void end_line(text_writer *output, char *block, piece_scan *scan, size_t lf)
{
	size_t start = scan->start;
	size_t kept_end = scan->last_kept == NO_BYTE ? start : scan->last_kept + 1;
	// One piece, and every carriage return in it is white space at its end.
	if (lf - start < PIECE_MAX && scan->first_cr >= kept_end)
		put_line(output, block + start, kept_end - start);
	else
		cut_pieces(output, block + start, drop_carriage_returns(block + start, lf - start + 1), true);
	*scan = piece_scan{lf + 1, NO_BYTE, NO_BYTE};
}

// Puts the pieces of the bytes after the last line feed of a block. When more
// input follows, an unfinished piece is moved to the front of the block;
// returns its size.
static size_t end_block(text_writer *output, char *block, size_t start, size_t end, bool last)
{
	size_t size = drop_carriage_returns(block + start, end - start);
	size_t done = cut_pieces(output, block + start, size, last);
	memmove(block, block + start + done, size - done);
	return size - done;
}

// Puts the lines of block[0, end); *last says no input follows, and is set
// when a Ctrl-Z ends the input. Returns the bytes kept at the front.
static size_t walk_block(text_writer *output, char *block, size_t end, bool *last,
			 classifier classify)
{
	piece_scan scan = {0, NO_BYTE, NO_BYTE};
	for (size_t base = 0; base < end; base += WINDOW_SIZE) {
		window_masks masks;
		classify(block + base, &masks);
		uint64_t valid = end - base >= WINDOW_SIZE ? ~(uint64_t)0
							   : ((uint64_t)1 << (end - base)) - 1;
		if ((masks.ctrl_z & valid) != 0) {
			size_t at = (size_t)__builtin_ctzll(masks.ctrl_z & valid);
			valid &= ((uint64_t)1 << at) - 1;
			end = base + at;
			*last = true;
		}
		uint64_t kept = ~masks.white_space & valid;
		uint64_t crs = masks.carriage_return & valid;
		uint64_t in_piece = ~(uint64_t)0;  // the window's bytes after the last line feed
		for (uint64_t lfs = masks.line_feed & valid; lfs != 0; lfs &= lfs - 1) {
			size_t at = (size_t)__builtin_ctzll(lfs);
			uint64_t before = in_piece & (((uint64_t)1 << at) - 1);
			scan_window(&scan, base, kept & before, crs & before);
			end_line(output, block, &scan, base + at);
			in_piece = ~(((uint64_t)2 << at) - 1);
		}
		scan_window(&scan, base, kept & in_piece, crs & in_piece);
	}
	return end_block(output, block, scan.start, end, *last);
}

int trim_pass_with(text_reader *input, text_writer *output, classifier classify)
{
	blank_run = 0;
	size_t kept = 0;
	bool last = false;
	while (!last) {
		size_t end = text_read_block(input, kept);
		last = input->state != TEXT_OPEN;
		kept = walk_block(output, input->block, end, &last, classify);
	}
	return input->state == TEXT_FAILED ? TRIM_FAILED : TRIM_SAVED;
}

int trim_pass(text_reader *input, text_writer *output)
{
	return trim_pass_with(input, output, best_classifier());
}
