// What the pass's walks share: the state a walk keeps of the block it walks,
// the sink it puts lines into, the paths it leaves its loop for, and the
// stages that each walk inlines whole into code built for its processors.
// Only pass.cpp (the driver and the portable walk), walk_avx2.cpp and
// walk_packed.cpp include it.
#pragma once

#include <stdint.h>

#include "pass.h"

static_assert((int)BLOCK_SLACK >= (int)WINDOW_SIZE && (int)BLOCK_SLACK >= (int)COPY_FIRST,
	      "a window and a line's first chunk may reach past the block");

// Each stage of the walk is inlined whole into one function for each kind
// of processor.
#define WALK_INLINE inline __attribute__((always_inline))

// Bits set in a window's mask. A 32-bit x86 build may not assume the POPCNT
// instruction, and the compiler's fallback is a call that counts a byte at
// a time: there the bits are summed in the register instead.
static WALK_INLINE int bits_set(uint64_t bits)
{
#if defined(__i386__) && !defined(__POPCNT__)
	uint32_t low = (uint32_t)bits, high = (uint32_t)(bits >> 32);
	low -= (low >> 1) & 0x55555555u;
	high -= (high >> 1) & 0x55555555u;
	low = (low & 0x33333333u) + ((low >> 2) & 0x33333333u);
	high = (high & 0x33333333u) + ((high >> 2) & 0x33333333u);
	uint32_t sum = ((low + (low >> 4)) & 0x0F0F0F0Fu) + ((high + (high >> 4)) & 0x0F0F0F0Fu);
	return (int)((sum * 0x01010101u) >> 24);
#else
	return __builtin_popcountll(bits);
#endif
}

// Where the pass puts its lines: a cursor into the output's block, which the
// walk keeps in registers, and the blank run. The paths that the walk does
// not inline take it and give it back by value, so that it stays there.
struct line_sink {
	char *to;
	char *limit;           // a line of PIECE_MAX bytes still fits at or below it
	long long blank_run;   // blank pieces seen since the last piece that was not blank
	text_writer *output;
};

// The windows of the largest block walked, a piece carried before a read
// block and the slack after it.
enum { BLOCK_WINDOWS = (BLOCK_HEAD + FILE_BLOCK_SIZE + BLOCK_SLACK) / WINDOW_SIZE + 1 };

// Windows classified at once: their masks stay in the nearest cache.
enum { WINDOW_GROUP = 64 };

// Line feeds whose positions are written whatever a window holds.
enum { LINE_FEEDS_AT_ONCE = 4 };

// What a walk records of the block it walks, made by the pass for one run
// and passed to every stage that reads it. Of each window: its line feeds
// (the packed walk's), its carriage returns and its bytes of text, and, for
// the windows before it, one past the last byte of text (0 when there is
// none) and the number of carriage returns, which the packed walk counts
// only over the few lines that ask. "Where does the text before this byte
// end" and "is there a carriage return between these two bytes" are then a
// few instructions, wherever the line began. One value, so that one
// register finds all of it.
struct walk_state {
	// The line feeds of the group's windows, and room for the positions that
	// are written past the last one.
	uint32_t line_feeds[WINDOW_GROUP * WINDOW_SIZE + LINE_FEEDS_AT_ONCE];
	uint32_t text_end_before[BLOCK_WINDOWS + 1];
	uint32_t crs_before[BLOCK_WINDOWS + 1];
	uint64_t lfs[BLOCK_WINDOWS];
	uint64_t crs[BLOCK_WINDOWS];
	uint64_t text[BLOCK_WINDOWS];
	// The masks of the group of windows being walked.
	window_masks group_masks[WINDOW_GROUP];
};

// What the walk carries from group to group of a block's windows.
struct group_scan {
	size_t end;      // the block's end, moved to a Ctrl-Z when one comes
	bool ended;      // a Ctrl-Z has ended the input
	uint64_t stray;  // not 0 once a carriage return stood elsewhere than before a line feed
	uint64_t cr_last;  // the last byte of the window before was a carriage return
};

// The paths out of the walk's loop, in pass.cpp.

// Hands what the sink holds to its output, which writes its block out;
// returns the cursor in the emptied block.
char *make_room(text_writer *output, char *to);

// Puts a line, block[start, end) with its line feed, that holds carriage
// returns in its text or before its last piece: drops them where the line
// lies, then cuts it into pieces.
line_sink drop_crs_and_put_line(line_sink sink, const walk_state *state, char *block,
				size_t start, size_t end);

// Puts a line of more than a piece, block[start, end) and a line feed, in
// pieces cut where they lie; the text holds no carriage return.
line_sink put_long_line(line_sink sink, const walk_state *state, const char *block,
			size_t start, size_t end);

// Removes the carriage returns from block[start, end) in place; returns the
// new end.
size_t drop_carriage_returns(const walk_state *state, char *block, size_t start, size_t end);

// Puts the pieces of block[start, end), the bytes after the last line feed
// of a block with their carriage returns dropped. When more input follows,
// an unfinished piece is carried: moved to end just before next, where the
// next block is read, and *carried is set to its size.
line_sink end_block(line_sink sink, char *block, size_t start, size_t end, bool last, char *next,
		    size_t *carried);

// Leaves in masks[0, windows) only the bytes before the end of the block, or
// before its first Ctrl-Z, which then becomes the end; returns how many
// windows hold any of them.
int bound_group(window_masks *masks, size_t group, int windows, group_scan *scan);

// Leaves in the masks of the window at base only its bytes before end.
static inline void mask_window_end(window_masks *masks, size_t base, size_t end)
{
	if (end - base < WINDOW_SIZE) {
		uint64_t valid = ((uint64_t)1 << (end - base)) - 1;
		masks->line_feed &= valid;
		masks->carriage_return &= valid;
		masks->white_space |= ~valid;
	}
}

// One past the last byte of text, the window's at base, else end.
static WALK_INLINE size_t text_end_in(size_t base, uint64_t text, size_t end)
{
	// Whether the window holds such a byte cannot be foreseen: no branch.
	size_t in_window = base + 64 - (size_t)__builtin_clzll(text | 1);
	size_t held = (size_t)(text != 0) - 1;  // all ones when it holds none
	return (in_window & ~held) | (end & held);
}

static WALK_INLINE uint64_t bits_below(size_t at)
{
	return ((uint64_t)1 << (at % WINDOW_SIZE)) - 1;
}

// One past the last byte before at that is not white space, but not below start.
static WALK_INLINE size_t text_end_before_byte(const walk_state *state, size_t at, size_t start)
{
	size_t window = at / WINDOW_SIZE;
	size_t end = text_end_in(window * WINDOW_SIZE, state->text[window] & bits_below(at),
				 state->text_end_before[window]);
	return end > start ? end : start;
}

// The carriage returns of the block before at.
static WALK_INLINE size_t crs_before_byte(const walk_state *state, size_t at)
{
	size_t window = at / WINDOW_SIZE;
	return state->crs_before[window] +
	       (size_t)bits_set(state->crs[window] & bits_below(at));
}

// Puts a line of one piece, text[0, length) and its line end, unless it is
// a blank piece after the first of its run. The text is copied in whole
// chunks into the room after the output's end, and the cursor moves on by
// arithmetic: a line feed, a blank run and most line lengths come with no
// branch.
static WALK_INLINE char *put_piece_in_chunks(char *to, const char *limit, text_writer *output,
					     long long *blank_run, const char *text, size_t length)
{
	bool blank = length == 0;
	*blank_run = (*blank_run + 1) & -(long long)blank;
	if (to > limit)
		to = make_room(output, to);
	char *next = text_put_line(to, text, length);
	return *blank_run > 1 ? to : next;
}

// Puts the lines that end in the line feeds at[0, count); *start is where
// the first begins, and is set to where the line after the last begins. With
// crs_anywhere set, a carriage return may stand anywhere, and a line that
// holds one in its text or before its last piece drops them first;
// without, every carriage return stands right before a line feed.
template <bool crs_anywhere>
static WALK_INLINE void put_lines(line_sink *sink, const walk_state *state, char *block,
				  const uint32_t *at, size_t count, size_t *start)
{
	size_t line = *start;
	// The sink's parts apart, in registers of their own.
	char *to = sink->to;
	const char *limit = sink->limit;
	text_writer *output = sink->output;
	long long blank_run = sink->blank_run;
	for (const uint32_t *end = at + count; at < end; at++) {
		size_t lf = *at;
		size_t text_end = text_end_before_byte(state, lf, line);
		bool cr_inside =
			crs_anywhere && crs_before_byte(state, text_end) != crs_before_byte(state, line);
		if (lf - line < PIECE_MAX && !cr_inside) {
			to = put_piece_in_chunks(to, limit, output, &blank_run, block + line,
						 text_end - line);
		} else {
			*sink = line_sink{to, sink->limit, blank_run, output};
			// A long line is cut where it lies when its only carriage
			// return, if any, stands right before its line feed: it is
			// dropped, and the pieces before it do not move.
			size_t line_end = lf - (size_t)((state->crs[(lf - 1) / WINDOW_SIZE] >>
							 ((lf - 1) % WINDOW_SIZE)) & 1);
			if (!cr_inside &&
			    crs_before_byte(state, line_end) == crs_before_byte(state, line))
				*sink = put_long_line(*sink, state, block, line, line_end);
			else
				*sink = drop_crs_and_put_line(*sink, state, block, line, lf + 1);
			to = sink->to;
			blank_run = sink->blank_run;
		}
		line = lf + 1;
	}
	*start = line;
	sink->to = to;
	sink->blank_run = blank_run;
}

// Appends the positions of the line feeds in lfs, a window's at base, to
// state->line_feeds[count]; returns the new count. The first few are written
// whatever the window holds, so that how many it holds decides no branch
// but a rare one.
static WALK_INLINE size_t gather_line_feeds(walk_state *state, uint64_t lfs, size_t base,
					    size_t count)
{
	size_t n = (size_t)bits_set(lfs);
	uint32_t *to = state->line_feeds + count;
	for (int i = 0; i < LINE_FEEDS_AT_ONCE; i++) {
		to[i] = (uint32_t)(base + (size_t)__builtin_ctzll(lfs | (uint64_t)1 << 63));
		lfs &= lfs - 1;
	}
	for (size_t i = LINE_FEEDS_AT_ONCE; lfs != 0; i++, lfs &= lfs - 1)
		to[i] = (uint32_t)(base + (size_t)__builtin_ctzll(lfs));
	return count + n;
}

// Records the window's text and carriage returns, the window's at base.
static WALK_INLINE void record_masks(walk_state *state, const window_masks &masks, size_t base)
{
	size_t window = base / WINDOW_SIZE;
	state->text[window] = ~masks.white_space;
	state->crs[window] = masks.carriage_return;
}

// What walk_state holds for the windows before a window: one past the last
// byte of text, and the number of carriage returns.
struct window_counts {
	uint32_t text_end;
	uint32_t crs;
};

// The counts before the window after the one given, from the counts before
// it and its text and carriage returns. The text end before it is read only
// when the window holds no text.
static WALK_INLINE window_counts counts_after(size_t window, uint64_t text, uint64_t crs,
					      const uint32_t &text_end_before, uint32_t crs_before)
{
	// A window of white space only is rare enough to take a branch.
	uint32_t text_end = text != 0 ? (uint32_t)(window * WINDOW_SIZE + 64 -
						   (size_t)__builtin_clzll(text))
				      : text_end_before;
	return window_counts{text_end, crs_before + (uint32_t)bits_set(crs)};
}

static WALK_INLINE void record_counts(walk_state *state, size_t window, window_counts counts)
{
	state->text_end_before[window] = counts.text_end;
	state->crs_before[window] = counts.crs;
}

// Records the facts of the window at base.
static WALK_INLINE void record_window(walk_state *state, const window_masks &masks, size_t base)
{
	size_t window = base / WINDOW_SIZE;
	record_masks(state, masks, base);
	record_counts(state, window + 1,
		      counts_after(window, ~masks.white_space, masks.carriage_return,
				   state->text_end_before[window], state->crs_before[window]));
}

// The window's carriage returns that are not right before a line feed.
// *cr_last says that the last byte of the window before was one, and is set
// for the next.
static WALK_INLINE uint64_t stray_crs(const window_masks &masks, uint64_t *cr_last)
{
	uint64_t crs = masks.carriage_return;
	uint64_t lfs = masks.line_feed;
	uint64_t stray = (crs & ~(lfs >> 1) & (~(uint64_t)0 >> 1)) | (*cr_last & ~lfs & 1);
	*cr_last = crs >> 63;
	return stray;
}

// Records the window at base and gathers its line feeds; returns the new
// count of line feeds. *stray collects carriage returns that are not right
// before a line feed.
static WALK_INLINE size_t take_window(walk_state *state, const window_masks &masks, size_t base,
				      size_t count, uint64_t *stray, uint64_t *cr_last)
{
	record_window(state, masks, base);
	*stray |= stray_crs(masks, cr_last);
	uint64_t lfs = masks.line_feed;
	// Long lines and text without line feeds leave most windows without one.
	return lfs != 0 ? gather_line_feeds(state, lfs, base, count) : count;
}

// Records the windows of the group at group, state->group_masks[0, windows),
// and gathers their line feeds; returns how many.
static WALK_INLINE size_t take_group(walk_state *state, size_t group, int windows,
				     group_scan *scan)
{
	// Kept in registers for the loop.
	size_t count = 0;
	uint64_t stray = scan->stray, cr_last = scan->cr_last;
	for (int w = 0; w < windows; w++)
		count = take_window(state, state->group_masks[w], group + (size_t)w * WINDOW_SIZE,
				    count, &stray, &cr_last);
	scan->stray = stray;
	scan->cr_last = cr_last;
	return count;
}

// Puts the lines of block[0, end) a group of windows at a time: each group
// classified and bounded by the classify_group of the walk's kind, then
// walked by its walk_group, and the bytes after the last line feed freed of
// carriage returns by its drop_crs.
// *last says no input follows, and is set when a Ctrl-Z ends the input;
// *carried is set to the bytes carried before next. Inlined whole into
// walk_block and walk_block_packed, each built for its own processors.
template <typename walk_kind>
static WALK_INLINE line_sink walk_groups(line_sink sink, walk_state *state, char *block,
					 size_t end, bool *last, classifier classify,
					 walk_kind *walk, char *next, size_t *carried)
{
	size_t line = 0;
	group_scan scan = {end, false, 0, 0};
	for (size_t group = 0; group < scan.end; group += WINDOW_GROUP * WINDOW_SIZE) {
		size_t left = (scan.end - group + WINDOW_SIZE - 1) / WINDOW_SIZE;
		int windows = left < WINDOW_GROUP ? (int)left : WINDOW_GROUP;
		windows = classify_group(walk, state, block, group, windows, classify, &scan);
		walk_group(walk, &sink, state, block, group, windows, &scan, &line);
	}
	*last = *last || scan.ended;
	size_t text_end = drop_crs(walk, state, block, line, scan.end);
	return end_block(sink, block, line, text_end, *last, next, carried);
}

// The stages of the portable and the AVX2 walk, each built for one kind of
// processor: each is a function of its own, so that its loop has the
// registers to itself.
struct walk_stages {
	size_t (*take_group)(walk_state *state, size_t group, int windows, group_scan *scan);
	void (*put_lines_crs_at_ends)(line_sink *sink, const walk_state *state, char *block,
				      const uint32_t *at, size_t count, size_t *start);
	void (*put_lines_crs_anywhere)(line_sink *sink, const walk_state *state, char *block,
				       const uint32_t *at, size_t count, size_t *start);
};

#if HAVE_AVX2_CODE
// The AVX2 walk's stages, in walk_avx2.cpp; the packed walk puts the lines
// it does not pack, each of more than a piece, by the one that tests for no
// carriage return inside a line: such a line drops its carriage returns
// first wherever one stands before its last piece.
extern const walk_stages avx2_stages;
void put_lines_avx2_crs_at_ends(line_sink *sink, const walk_state *state, char *block,
				const uint32_t *at, size_t count, size_t *start);
#endif

#if HAVE_AVX512_CODE
// The packed walk of block[0, end), in walk_packed.cpp; as walk_groups.
line_sink walk_block_packed(line_sink sink, walk_state *state, char *block, size_t end,
			    bool *last, classifier classify, char *next, size_t *carried);
#endif
