// The trimming pass. Bytes are classified a window at a time; a line that is
// one piece and holds no carriage return in the text it keeps (nearly every
// line) is copied from where it lies in the input block to the output block.
// Every other line, and the unfinished line at the end of a block, takes the
// plain path: carriage returns dropped in place, then cut into pieces.

#include <stdint.h>

#include "trim.h"

static_assert((int)BLOCK_SLACK >= (int)WINDOW_SIZE && (int)BLOCK_SLACK >= (int)COPY_FIRST,
	      "a window and a line's first chunk may reach past the block");

// Blank pieces seen since the last piece that was not blank.
static long long blank_run;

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

// What the walk knows of the piece it is scanning from the windows before
// the current one.
struct piece_scan {
	size_t start;      // the piece's first byte
	size_t kept_end;   // one past its last byte that is not white space; start if none
	uint64_t crs;      // not 0 when it holds a carriage return
};

// a when the condition holds, else b, without a branch: whether a window
// holds a carriage return or only white space cannot be foreseen.
static inline size_t choose(bool condition, size_t a, size_t b)
{
	size_t all = (size_t)0 - (size_t)condition;
	return (a & all) | (b & ~all);
}

// One past the last kept byte among the window's bytes in kept, else end.
static inline size_t kept_end_in(size_t base, uint64_t kept, size_t end)
{
	return choose(kept != 0, base + 64 - (size_t)__builtin_clzll(kept | 1), end);
}

// Puts the line that ends in the line feed at lf; kept and crs are the
// window's bytes of the line. Starts the next piece.
static inline void end_line(text_writer *output, char *block, piece_scan *scan, size_t base,
			    uint64_t kept, uint64_t crs, size_t lf)
{
	size_t start = scan->start;
	size_t kept_end = kept_end_in(base, kept, scan->kept_end);
	uint64_t before_kept_end = kept_end > base ? ((uint64_t)1 << (kept_end - base)) - 1 : 0;
	// One piece, and every carriage return in it is white space at its end.
	// A carriage return in an earlier window (rare) sends it the plain way.
	if (lf - start < PIECE_MAX && (scan->crs | (crs & before_kept_end)) == 0)
		put_line(output, block + start, kept_end - start);
	else
		cut_pieces(output, block + start, drop_carriage_returns(block + start, lf - start + 1), true);
	*scan = piece_scan{lf + 1, lf + 1, 0};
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

// Windows classified at once: their masks stay in the nearest cache.
enum { WINDOW_GROUP = 64 };
static window_masks group_masks[WINDOW_GROUP];

// Puts the lines that end in one window; masks are the window's bytes that
// count, those after a Ctrl-Z left out.
static inline void walk_window(text_writer *output, char *block, piece_scan *scan, size_t base,
			       const window_masks &masks, uint64_t valid)
{
	uint64_t kept = ~masks.white_space & valid;
	uint64_t crs = masks.carriage_return & valid;
	uint64_t in_piece = ~(uint64_t)0;  // the window's bytes after the last line feed
	for (uint64_t lfs = masks.line_feed & valid; lfs != 0; lfs &= lfs - 1) {
		size_t at = (size_t)__builtin_ctzll(lfs);
		uint64_t line = in_piece & (((uint64_t)1 << at) - 1);
		end_line(output, block, scan, base, kept & line, crs & line, base + at);
		in_piece = ~(((uint64_t)2 << at) - 1);
	}
	scan->kept_end = kept_end_in(base, kept & in_piece, scan->kept_end);
	scan->crs |= crs & in_piece;
}

// Puts the lines of block[0, end); *last says no input follows, and is set
// when a Ctrl-Z ends the input. Returns the bytes kept at the front.
static size_t walk_block(text_writer *output, char *block, size_t end, bool *last,
			 classifier classify)
{
	piece_scan scan = {0, 0, 0};
	for (size_t group = 0; group < end; group += WINDOW_GROUP * WINDOW_SIZE) {
		size_t left = (end - group + WINDOW_SIZE - 1) / WINDOW_SIZE;
		int windows = left < WINDOW_GROUP ? (int)left : WINDOW_GROUP;
		classify(block + group, windows, group_masks);
		for (int w = 0; w < windows; w++) {
			size_t base = group + (size_t)w * WINDOW_SIZE;
			const window_masks &masks = group_masks[w];
			uint64_t valid = end - base >= WINDOW_SIZE ? ~(uint64_t)0
								   : ((uint64_t)1 << (end - base)) - 1;
			if ((masks.ctrl_z & valid) != 0) {
				size_t at = (size_t)__builtin_ctzll(masks.ctrl_z & valid);
				valid &= ((uint64_t)1 << at) - 1;
				end = base + at;
				*last = true;
			}
			walk_window(output, block, &scan, base, masks, valid);
		}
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
