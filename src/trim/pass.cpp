// The trimming pass. Bytes are classified a window at a time; a line that is
// one piece and holds no carriage return in the text it keeps (nearly every
// line) is copied from where it lies in the input block to the output block.
// Every other line, and the unfinished line at the end of a block, takes the
// plain path: carriage returns dropped in place, then cut into pieces.

#include <stdint.h>

#include "trim.h"

static_assert((int)BLOCK_SLACK >= (int)WINDOW_SIZE && (int)BLOCK_SLACK >= (int)COPY_FIRST,
	      "a window and a line's first chunk may reach past the block");

// Where the pass puts its lines: a cursor into the output's block, which the
// walk keeps in registers, and the blank run. The plain path, which the walk
// does not inline, takes it and gives it back by value, so that it stays there.
struct line_sink {
	char *to;
	char *limit;           // a line of PIECE_MAX bytes still fits at or below it
	long long blank_run;   // blank pieces seen since the last piece that was not blank
	text_writer *output;
};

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

static line_sink sink_for(text_writer *output)
{
	return line_sink{output->block + output->used,
			 output->block + output->block_size - WRITER_BLOCK_MIN, 0, output};
}

// Hands what the sink holds to its output, which writes its block out.
__attribute__((noinline)) static char *make_room(text_writer *output, char *to)
{
	output->used = (size_t)(to - output->block);
	text_writer_make_room(output);
	return output->block + output->used;
}

// Writes a trimmed piece and its line end, unless it is a blank piece after
// the first of its run.
static inline void put_line(line_sink *sink, const char *text, size_t kept)
{
	if (kept > 0)
		sink->blank_run = 0;
	else if (++sink->blank_run > 1)
		return;
	if (sink->to > sink->limit)
		sink->to = make_room(sink->output, sink->to);
	sink->to = text_put_line(sink->to, text, kept);
}

static void put_piece(line_sink *sink, const char *piece, size_t length)
{
	put_line(sink, piece, trim_line(piece, length));
}

// The carriage returns of the block, a mask for each window, kept by the
// walk for the plain path.
static uint64_t block_crs[(FILE_BLOCK_SIZE + BLOCK_SLACK) / WINDOW_SIZE];

// Moves size bytes down to where they go, gap bytes lower. Whole chunks
// are quicker, but may only overwrite bytes that have been moved already;
// most runs between carriage returns fit the first COPY_FIRST bytes.
static inline void move_down(char *to, const char *from, size_t size, size_t gap)
{
	if (gap < COPY_FIRST) {
		memmove(to, from, size);
		return;
	}
	memcpy(to, from, COPY_FIRST);
	for (size_t at = COPY_FIRST; at < size; at += COPY_CHUNK)
		memcpy(to + at, from + at, COPY_CHUNK);
}

// Removes the carriage returns from block[start, end) in place; returns the
// new end.
static size_t drop_carriage_returns(char *block, size_t start, size_t end)
{
	size_t to = start, from = start;
	for (size_t window = start / WINDOW_SIZE; window * WINDOW_SIZE < end; window++) {
		size_t base = window * WINDOW_SIZE;
		uint64_t crs = block_crs[window];
		if (base < start)
			crs &= ~(uint64_t)0 << (start - base);
		if (end - base < WINDOW_SIZE)
			crs &= ((uint64_t)1 << (end - base)) - 1;
		for (; crs != 0; crs &= crs - 1) {
			size_t cr = base + (size_t)__builtin_ctzll(crs);
			move_down(block + to, block + from, cr - from, from - to);
			to += cr - from;
			from = cr + 1;
		}
	}
	move_down(block + to, block + from, end - from, from - to);
	return to + (end - from);
}

// Cuts bytes without carriage returns, whose only line feed can be the last
// byte, into pieces of PIECE_MAX bytes and puts them; when final, the rest is
// the last piece. Returns the bytes put.
static size_t cut_pieces(line_sink *sink, const char *bytes, size_t size, bool final)
{
	size_t done = 0;
	for (; size - done >= PIECE_MAX; done += PIECE_MAX)
		put_piece(sink, bytes + done, PIECE_MAX);
	if (final && done < size) {
		put_piece(sink, bytes + done, size - done);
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

// The plain path for a whole line, kept out of the walk's loop; block[start,
// cr_from) holds no carriage return.
__attribute__((noinline)) static line_sink put_plain_line(line_sink sink, char *block,
							   size_t start, size_t cr_from, size_t end)
{
	size_t size = drop_carriage_returns(block, cr_from, end) - start;
	cut_pieces(&sink, block + start, size, true);
	return sink;
}

// Puts the line that ends in the line feed at lf; kept and crs are the
// window's bytes of the line. Starts the next piece.
static inline void end_line(line_sink *sink, char *block, piece_scan *scan, size_t base,
			    uint64_t kept, uint64_t crs, size_t lf)
{
	size_t start = scan->start;
	size_t kept_end = kept_end_in(base, kept, scan->kept_end);
	// A carriage return lies before the last kept byte when the lowest one
	// comes below the highest kept bit; one in an earlier window (rare) sends
	// the line the plain way.
	uint64_t cr_inside = scan->crs | (uint64_t)(((crs & (0 - crs)) - 1) < kept);
	if (lf - start < PIECE_MAX && cr_inside == 0)
		put_line(sink, block + start, kept_end - start);
	else
		*sink = put_plain_line(*sink, block, start, (scan->crs || start > base) ? start : base,
				       lf + 1);
	*scan = piece_scan{lf + 1, lf + 1, 0};
}

// Puts the pieces of the bytes after the last line feed of a block. When more
// input follows, an unfinished piece is moved to the front of the block, and
// *kept is set to its size.
__attribute__((noinline)) static line_sink end_block(line_sink sink, char *block,
						     const piece_scan &scan, size_t end, bool last,
						     size_t *kept)
{
	size_t start = scan.start;
	size_t size = (scan.crs ? drop_carriage_returns(block, start, end) : end) - start;
	size_t done = cut_pieces(&sink, block + start, size, last);
	memmove(block, block + start + done, size - done);
	*kept = size - done;
	return sink;
}

// Windows classified at once: their masks stay in the nearest cache.
enum { WINDOW_GROUP = 64 };
static window_masks group_masks[WINDOW_GROUP];

// Puts the lines that end in one window; masks are the window's bytes that
// count, those after a Ctrl-Z left out.
static inline void walk_window(line_sink *sink, char *block, piece_scan *scan, size_t base,
			       const window_masks &masks, uint64_t valid)
{
	uint64_t kept = ~masks.white_space & valid;
	uint64_t crs = masks.carriage_return & valid;
	uint64_t in_piece = ~(uint64_t)0;  // the window's bytes after the last line feed
	for (uint64_t lfs = masks.line_feed & valid; lfs != 0; lfs &= lfs - 1) {
		size_t at = (size_t)__builtin_ctzll(lfs);
		uint64_t line = in_piece & (((uint64_t)1 << at) - 1);
		end_line(sink, block, scan, base, kept & line, crs & line, base + at);
		in_piece = ~(((uint64_t)2 << at) - 1);
	}
	scan->kept_end = kept_end_in(base, kept & in_piece, scan->kept_end);
	scan->crs |= crs & in_piece;
}

// Puts the lines of block[0, end); *last says no input follows, and is set
// when a Ctrl-Z ends the input. *kept is set to the bytes kept at the front.
static line_sink walk_block(line_sink sink, char *block, size_t end, bool *last,
			    classifier classify, size_t *kept)
{
	piece_scan scan = {0, 0, 0};
	for (size_t group = 0; group < end; group += WINDOW_GROUP * WINDOW_SIZE) {
		size_t left = (end - group + WINDOW_SIZE - 1) / WINDOW_SIZE;
		int windows = left < WINDOW_GROUP ? (int)left : WINDOW_GROUP;
		classify(block + group, windows, group_masks);
		// A Ctrl-Z moves the end, and the windows after it are not walked.
		for (int w = 0; w < windows && group + (size_t)w * WINDOW_SIZE < end; w++) {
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
			block_crs[base / WINDOW_SIZE] = masks.carriage_return;
			walk_window(&sink, block, &scan, base, masks, valid);
		}
	}
	return end_block(sink, block, scan, end, *last, kept);
}

int trim_pass_with(text_reader *input, text_writer *output, classifier classify)
{
	line_sink sink = sink_for(output);
	size_t kept = 0;
	bool last = false;
	while (!last) {
		size_t end = text_read_block(input, kept);
		last = input->state != TEXT_OPEN;
		sink = walk_block(sink, input->block, end, &last, classify, &kept);
	}
	output->used = (size_t)(sink.to - output->block);
	return input->state == TEXT_FAILED ? TRIM_FAILED : TRIM_SAVED;
}

int trim_pass(text_reader *input, text_writer *output)
{
	return trim_pass_with(input, output, best_classifier());
}
