// The packed walk, for processors with AVX-512 VBMI2: for each window, a
// mask of the bytes written, made from the classifier's masks with a few
// bits carried, and the window's bytes packed by it into the output with a
// carriage return before each line feed (vpcompressb). Its cost is per
// window, not per line; a carriage return is a byte that is not kept, so
// that lines holding them are packed too. Lines of more than a piece take
// the AVX2 walk's stages; the bytes after a block's last line feed lose
// their carriage returns by the same compress, in place.

#include "walk.h"

#if HAVE_AVX512_CODE
#include <immintrin.h>

#define PACKED_INSTRUCTIONS BUILT_FOR(AVX512_WALK_EXTENSIONS)

// Lines of more than a piece that end in one group, at most.
enum { LONG_LINES_MAX = WINDOW_GROUP * WINDOW_SIZE / PIECE_MAX + 1 };

// What the packed walk carries over the windows of a block.
struct packed_scan {
	size_t next_line;   // where the line after the last line feed so far begins
	uint64_t crs;       // not 0 once a carriage return has come
	int long_lines;     // lines of more than a piece ending in this group
	uint32_t long_start[LONG_LINES_MAX], long_lf[LONG_LINES_MAX];
};

// Classifies the windows of the group at group and records their masks,
// with their line feeds and long lines, in one trip over each; the counts
// that the staged walks record too are made for the few lines that need
// them (count_windows): up to the end of the block, or up to its
// first Ctrl-Z, which then becomes the end (as bound_group). Returns how
// many windows hold bytes before the end.
PACKED_INSTRUCTIONS static int take_group_packed(walk_state *state, const char *block,
						 size_t group, int windows, group_scan *scan,
						 packed_scan *packed)
{
	size_t next_line = packed->next_line;
	uint64_t crs = packed->crs;
	packed->long_lines = 0;
	int w = 0;
	while (w < windows) {
		size_t base = group + (size_t)w * WINDOW_SIZE;
		window_masks masks = classify_window_avx512(block + base);
		// The window where the block ends, or its first Ctrl-Z (CTRL_Z,
		// rules.h) ends the input, is the last.
		if (masks.ctrl_z != 0 || scan->end - base < WINDOW_SIZE) {
			size_t ctrl_z = base + (size_t)__builtin_ctzll(masks.ctrl_z | (uint64_t)1 << 63);
			if (masks.ctrl_z != 0 && ctrl_z < scan->end) {
				scan->end = ctrl_z;
				scan->ended = true;
			}
			windows = w + (scan->end > base);
			if (w == windows)
				break;
			mask_window_end(&masks, base, scan->end);
		}
		w++;
		uint64_t lfs = masks.line_feed;
		state->lfs[base / WINDOW_SIZE] = lfs;
		record_masks(state, masks, base);
		crs |= masks.carriage_return;
		if (lfs != 0) {
			// A long line's line feed is the first of its window.
			size_t first = base + (size_t)__builtin_ctzll(lfs);
			if (first - next_line >= PIECE_MAX) {
				packed->long_start[packed->long_lines] = (uint32_t)next_line;
				packed->long_lf[packed->long_lines++] = (uint32_t)first;
			}
			next_line = base + 64 - (size_t)__builtin_clzll(lfs);
		}
	}
	packed->next_line = next_line;
	packed->crs = crs;
	return windows;
}

// The two halves of a window spread over a register each: byte 2i + 1 is
// byte i of the half, byte 2i is where its carriage return may go.
struct spread_index {
	unsigned char at[64];
};

static constexpr spread_index spread_of(int half)
{
	spread_index index{};
	for (int i = 0; i < 64; i++)
		index.at[i] = (unsigned char)(half * 32 + i / 2);
	return index;
}

alignas(64) static constexpr spread_index spread_low = spread_of(0), spread_high = spread_of(1);

// Bits of the odd bytes of a spread half, and of the even ones.
static const uint64_t ODD_BITS = 0xAAAAAAAAAAAAAAAAu, EVEN_BITS = 0x5555555555555555u;

// Whether the first byte after the window at window that is a line feed or
// not white space is not white space. A window of white space only has no
// such byte, and the next is looked at; one of the windows up to the last of
// the lines put holds a line feed.
PACKED_INSTRUCTIONS static inline bool text_follows(const walk_state *state, size_t window)
{
	uint64_t events = 0;
	while (events == 0) {
		window++;
		events = state->text[window] | state->lfs[window];
	}
	return (state->text[window] & events & (~events + 1)) != 0;
}

// Packs the spread half of bytes that the bits of written and written_lfs
// choose, carriage returns put before the line feeds, at to: one 64-byte
// store. Returns the new end, at most 64 bytes on.
PACKED_INSTRUCTIONS static inline char *put_half(char *to, __m512i bytes, const spread_index &index,
						  uint32_t written, uint32_t written_lfs)
{
	const __m512i carriage_returns = _mm512_set1_epi8('\r');
	__m512i spread = _mm512_mask_permutexvar_epi8(
		carriage_returns, ODD_BITS, _mm512_load_si512((const void *)index.at), bytes);
	uint64_t chosen = _pdep_u64(written, ODD_BITS) | _pdep_u64(written_lfs, EVEN_BITS);
	_mm512_storeu_si512((void *)to, _mm512_maskz_compress_epi8(chosen, spread));
	return to + __builtin_popcountll(chosen);
}

// Puts the lines of block[from, last_lf], each of one piece once its
// carriage returns are dropped, a window at a time.
//
// An event is a byte that is a line feed or a byte of text; the bytes
// written follow from the events alone. A line feed's piece is blank when
// the event before it is a line feed too, and a line feed is dropped when
// the two events before it are line feeds: its blank piece follows a blank
// piece. White space is written only where a byte of text follows it before
// the next line feed. history holds the last three events before the
// window, the last in bit 2: 1 for a line feed, 0 for a byte of text.
//
// A window worked through: its bytes all belong to the lines put, the window
// before ended in a blank line (history 110: a byte of text, then two line
// feeds), and the first event after it is a line feed. Bytes: _ a blank,
// > a tab, $ a line feed. Masks: bit i under byte i, 1 or . for 0;
// lf_events and dropped_events have one bit an event, in event order.
//
//   bytes          $int_a;__$$__$>$__b_=_2;_>$$c${_$___return_a_+_b;___$}__$end_$$_
//   text           .111.11...........1.1.11....1.1.....111111.1.1.11....1...111....
//   lfs            1........11..1.1..........11.1..1...................1...1....11.
//   events         1111.11..11..1.1..1.1.11..11111.1...111111.1.1.11...11..1111.11.
//   lf_events      1.....1111....11.1.1..........1.1...11
//   dropped_events 1.......11............................
//   dropped_lfs    1............1.1................................................
//   run_starts     1......1..11..1.........1..1.1.1.................1....1.....1.1.
//   trailing       .......11..11.1.........11.....1.................111..11....1...
//   through_last   111111111111111111111111111111111111111111111111111111111111111.
//   written        .111111..11.....11111111..11111.11111111111111111...11..1111.11.
//   written_lfs    .........11...............11.1..1...................1...1....11.
//
// Written, each line with CR LF: "int a;", "", "  b = 2;", "", "c", "{",
// "   return a + b;", "}", "end", "". The line feeds at bytes 0, 13 and 15
// end blank pieces after blank ones. The blank at byte 63 waits for the
// next event, a line feed: it is not written. history after the window is
// 110 again: "d", then two line feeds.
PACKED_INSTRUCTIONS static line_sink put_packed(line_sink sink, const walk_state *state,
						const char *block, size_t from, size_t last_lf)
{
	char *to = sink.to;
	const char *limit = sink.limit;
	text_writer *output = sink.output;
	// The line starts at from, as after a line feed (bit 2); bits 1 and 0
	// say that the two pieces before were blank.
	uint64_t history = 4 | (uint64_t)(sink.blank_run >= 1) << 1 | (uint64_t)(sink.blank_run >= 2);
	size_t first = from / WINDOW_SIZE, last = last_lf / WINDOW_SIZE;
	for (size_t window = first; window <= last; window++) {
		size_t base = window * WINDOW_SIZE;
		uint64_t valid = ~(uint64_t)0;
		if (window == first)
			valid &= ~(uint64_t)0 << (from - base);
		if (window == last)
			valid &= ~(uint64_t)0 >> (WINDOW_SIZE - 1 - (last_lf - base));
		uint64_t text = state->text[window] & valid, lfs = state->lfs[window] & valid;
		uint64_t events = text | lfs;
		uint64_t lf_events = _pext_u64(lfs, events);
		uint64_t last_lf_before = history >> 2 & 1, second_lf_before = history >> 1 & 1;
		uint64_t dropped_events = lf_events & (lf_events << 1 | last_lf_before) &
					  (lf_events << 2 | last_lf_before << 1 | second_lf_before);
		uint64_t dropped_lfs = _pdep_u64(dropped_events, events);
		// White space runs from the event before each line feed, or from the
		// window's start, to the line feed: lf - start sets the bits between.
		uint64_t run_starts = _pdep_u64(lf_events >> 1, events) << 1 | (lf_events & 1);
		uint64_t trailing = lfs - run_starts;
		// The white space after the window's last event waits for the next event.
		uint64_t through_last = events != 0 ? ~(uint64_t)0 >> __builtin_clzll(events) : 0;
		if (window < last && text_follows(state, window))
			through_last = ~(uint64_t)0;
		// No carriage return is written: is_dropped_on_reading (rules.h).
		uint64_t written = valid & ~trailing & ~dropped_lfs & through_last & ~state->crs[window];
		uint64_t written_lfs = written & lfs;
		size_t count = (size_t)__builtin_popcountll(events);
		history = (count >= 3 ? lf_events >> (count - 3) : (lf_events << 3 | history) >> count) & 7;
		// The room rule: a window is two 64-byte stores, each at most 64
		// bytes past the one before, so it needs 2 * 64 bytes at to; checked
		// here once a window, against the room that every line is given.
		static_assert(2 * WINDOW_SIZE <= WRITER_BLOCK_MIN,
			      "a window's two stores fit the room left before the limit");
		if (to > limit)
			to = make_room(output, to);
		__m512i bytes = _mm512_loadu_si512((const void *)(block + base));
		to = put_half(to, bytes, spread_low, (uint32_t)written, (uint32_t)written_lfs);
		to = put_half(to, bytes, spread_high, (uint32_t)(written >> 32),
			      (uint32_t)(written_lfs >> 32));
	}
	// The last event is the last line feed: bits 1 and 0 tell its piece and the one before.
	sink.blank_run = (history >> 1 & 1) != 0 ? 1 + (long long)(history & 1) : 0;
	sink.to = to;
	return sink;
}

// Records the counts (counts_after) for each window that block[start, end]
// spans, counted from the window of start: enough for the walks' questions
// about bytes from start to end, where a line's text ends and whether
// carriage returns stand between two bytes.
PACKED_INSTRUCTIONS static void count_windows(walk_state *state, size_t start, size_t end)
{
	size_t window = start / WINDOW_SIZE;
	// Carried in registers from window to window.
	window_counts counts = {0, 0};
	record_counts(state, window, counts);
	for (; window < end / WINDOW_SIZE; window++) {
		counts = counts_after(window, state->text[window], state->crs[window],
				      counts.text_end, counts.crs);
		record_counts(state, window + 1, counts);
	}
}

// Puts the lines that end in the group of windows just taken: packed, but
// for the long lines, which the AVX2 walk puts. *line is where the first
// begins.
PACKED_INSTRUCTIONS static line_sink put_group_packed(line_sink sink, walk_state *state,
						      char *block, const packed_scan &packed,
						      size_t *line)
{
	for (int l = 0; l < packed.long_lines; l++) {
		if (packed.long_start[l] > *line)
			sink = put_packed(sink, state, block, *line, packed.long_start[l] - 1);
		*line = packed.long_start[l];
		count_windows(state, *line, packed.long_lf[l]);
		// A line of more than a piece drops its carriage returns first
		// wherever one stands before its last piece: no other test for one.
		put_lines_avx2_crs_at_ends(&sink, state, block, &packed.long_lf[l], 1, line);
	}
	if (packed.next_line > *line) {
		sink = put_packed(sink, state, block, *line, packed.next_line - 1);
		*line = packed.next_line;
	}
	return sink;
}

// The bits of the window at base that stand for bytes of block[start, end).
static inline uint64_t bits_within(size_t base, size_t start, size_t end)
{
	uint64_t bits = ~(uint64_t)0;
	if (base < start)
		bits &= ~(uint64_t)0 << (start - base);
	if (end - base < WINDOW_SIZE)
		bits &= ((uint64_t)1 << (end - base)) - 1;
	return bits;
}

// Whether block[start, end) holds a carriage return.
static bool holds_crs(const walk_state *state, size_t start, size_t end)
{
	for (size_t window = start / WINDOW_SIZE; window * WINDOW_SIZE < end; window++)
		if ((state->crs[window] & bits_within(window * WINDOW_SIZE, start, end)) != 0)
			return true;
	return false;
}

// Removes the carriage returns from block[start, end) in place, when it
// holds any, a window at a time: each window's other bytes packed to where
// they go, which is never past the window itself, by a store of just those
// bytes.
PACKED_INSTRUCTIONS static size_t drop_crs(packed_scan *packed, const walk_state *state,
					   char *block, size_t start, size_t end)
{
	if (packed->crs == 0 || !holds_crs(state, start, end))
		return end;
	char *to = block + start;
	for (size_t window = start / WINDOW_SIZE; window * WINDOW_SIZE < end; window++) {
		size_t base = window * WINDOW_SIZE;
		// No carriage return is kept: is_dropped_on_reading (rules.h).
		uint64_t kept = ~state->crs[window] & bits_within(base, start, end);
		__m512i bytes = _mm512_loadu_si512((const void *)(block + base));
		int count = __builtin_popcountll(kept);
		_mm512_mask_storeu_epi8((void *)to, _bzhi_u64(~(uint64_t)0, (unsigned)count),
					_mm512_maskz_compress_epi8(kept, bytes));
		to += count;
	}
	return (size_t)(to - block);
}

// Classifies and records the windows of a group; the classifier's own
// masks are not needed. Not forced inline, as walk_group.
PACKED_INSTRUCTIONS static inline int classify_group(packed_scan *packed, walk_state *state,
						     const char *block, size_t group, int windows,
						     classifier, group_scan *scan)
{
	return take_group_packed(state, block, group, windows, scan, packed);
}

// Puts the lines that end in the group's windows. Not forced inline: the
// shared driver that calls it is not built for AVX-512.
PACKED_INSTRUCTIONS static inline void walk_group(packed_scan *packed, line_sink *sink,
						  walk_state *state, char *block, size_t,
						  int, group_scan *, size_t *line)
{
	*sink = put_group_packed(*sink, state, block, *packed, line);
}

PACKED_INSTRUCTIONS line_sink walk_block_packed(line_sink sink, walk_state *state, char *block,
						size_t end, bool *last, classifier classify,
						char *next, size_t *carried)
{
	packed_scan packed = {};
	return walk_groups(sink, state, block, end, last, classify, &packed, next, carried);
}
#endif
