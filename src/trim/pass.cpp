// The trimming pass. Bytes are classified a window at a time, a group of
// windows at once; the walk keeps a few facts of each window (its bytes of
// text, those that are not white space; where the text before it ends; how
// many carriage returns come before it) and gathers the group's line feeds
// into a list. The lines are then put one after another from that list:
// where a line's text ends is bit arithmetic, and a line of one piece with
// no carriage return in its text (nearly every line) is copied from where it
// lies in the input block to the output block with no branch that depends
// on the line. A longer line is cut into pieces by the same arithmetic. A
// line with a carriage return in its text, and the unfinished line at the
// end of a block, take the plain path: carriage returns dropped in place,
// then cut into pieces. Where the processor has AVX-512 VBMI2, a packed walk
// puts the lines of one piece a window at a time instead (see put_packed).

#include <stdint.h>

#include "pass.h"

#if HAVE_AVX512_CODE
#include <immintrin.h>
#endif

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
// walk keeps in registers, and the blank run. The plain path, which the walk
// does not inline, takes it and gives it back by value, so that it stays there.
struct line_sink {
	char *to;
	char *limit;           // a line of PIECE_MAX bytes still fits at or below it
	long long blank_run;   // blank pieces seen since the last piece that was not blank
	text_writer *output;
};

// Trims a piece where it lies: returns its length without the white space
// at its end, and the bytes are left as they are; only that many are written.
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

// Writes a trimmed piece, text[0, length), and its line end, unless it is a
// blank piece after the first of its run.
static inline void put_line(line_sink *sink, const char *text, size_t length)
{
	if (!blank_run_writes(&sink->blank_run, length))
		return;
	if (sink->to > sink->limit)
		sink->to = make_room(sink->output, sink->to);
	sink->to = text_put_line(sink->to, text, length);
}

static void put_piece(line_sink *sink, const char *piece, size_t length)
{
	put_line(sink, piece, trim_line(piece, length));
}

// The windows of the largest block walked, a piece carried before a read
// block and the slack after it.
enum { BLOCK_WINDOWS = (BLOCK_HEAD + FILE_BLOCK_SIZE + BLOCK_SLACK) / WINDOW_SIZE + 1 };

// What the walk records of each window of the block: its carriage returns and
// its bytes of text, and, for the windows before it, one past the last byte
// of text (0 when there is none) and the number of carriage returns. "Where
// does the text before this byte end" and "is there a carriage return
// between these two bytes" are then a few instructions, wherever the line
// began; the plain path drops carriage returns by them. One variable, so
// that one register finds all four. The packed walk also records each
// window's line feeds.
static struct {
	uint64_t lfs[BLOCK_WINDOWS];
	uint64_t crs[BLOCK_WINDOWS];
	uint64_t text[BLOCK_WINDOWS];
	uint32_t text_end_before[BLOCK_WINDOWS + 1];
	uint32_t crs_before[BLOCK_WINDOWS + 1];
} facts;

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
		uint64_t crs = facts.crs[window];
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

// The plain path for a whole line, block[start, end), kept out of the walk's loop.
__attribute__((noinline)) static line_sink put_plain_line(line_sink sink, char *block,
							   size_t start, size_t end)
{
	size_t size = drop_carriage_returns(block, start, end) - start;
	cut_pieces(&sink, block + start, size, true);
	return sink;
}

// Puts the pieces of the bytes after the last line feed of a block, which
// hold carriage returns when crs is set. When more input follows, an
// unfinished piece is carried: moved to end just before next, where the next
// block is read, and *carried is set to its size.
__attribute__((noinline)) static line_sink end_block(line_sink sink, char *block, size_t start,
						     bool crs, size_t end, bool last, char *next,
						     size_t *carried)
{
	size_t size = (crs ? drop_carriage_returns(block, start, end) : end) - start;
	size_t done = cut_pieces(&sink, block + start, size, last);
	memmove(next - (size - done), block + start + done, size - done);
	*carried = size - done;
	return sink;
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
static WALK_INLINE size_t text_end_before_byte(size_t at, size_t start)
{
	size_t window = at / WINDOW_SIZE;
	size_t end = text_end_in(window * WINDOW_SIZE, facts.text[window] & bits_below(at),
				 facts.text_end_before[window]);
	return end > start ? end : start;
}

// The carriage returns of the block before at.
static WALK_INLINE size_t crs_before_byte(size_t at)
{
	size_t window = at / WINDOW_SIZE;
	return facts.crs_before[window] +
	       (size_t)bits_set(facts.crs[window] & bits_below(at));
}

// Puts a line of more than a piece, block[start, end) and a line feed, in
// pieces cut where they lie; the text holds no carriage return.
__attribute__((noinline)) static line_sink put_long_line(line_sink sink, const char *block,
							  size_t start, size_t end)
{
	for (;;) {
		size_t piece_end = start + PIECE_MAX;
		if (piece_end > end) {
			put_line(&sink, block + start, text_end_before_byte(end, start) - start);
			return sink;
		}
		put_line(&sink, block + start, text_end_before_byte(piece_end, start) - start);
		start = piece_end;
	}
}

// Puts a line of one piece, text[0, length) and its line end,
// unless it is a blank piece after the first of its run. The text is copied
// in whole chunks into the room after the output's end, and the cursor moves
// on by arithmetic: a line feed, a blank run and most line lengths come with
// no branch.
static WALK_INLINE char *put_plain_piece(char *to, const char *limit, text_writer *output,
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
// holds one in its text or before its last piece takes the plain path;
// without, every carriage return stands right before a line feed.
template <bool crs_anywhere>
static WALK_INLINE void put_lines(line_sink *sink, char *block, const uint32_t *at,
				  size_t count, size_t *start)
{
	size_t line = *start;
	// The sink's parts apart, in registers of their own.
	char *to = sink->to;
	const char *limit = sink->limit;
	text_writer *output = sink->output;
	long long blank_run = sink->blank_run;
	for (const uint32_t *end = at + count; at < end; at++) {
		size_t lf = *at;
		size_t text_end = text_end_before_byte(lf, line);
		bool cr_inside = crs_anywhere && crs_before_byte(text_end) != crs_before_byte(line);
		if (lf - line < PIECE_MAX && !cr_inside) {
			to = put_plain_piece(to, limit, output, &blank_run, block + line, text_end - line);
		} else {
			*sink = line_sink{to, sink->limit, blank_run, output};
			// A long line is cut where it lies when its only carriage
			// return, if any, stands right before its line feed: it is
			// dropped, and the pieces before it do not move.
			size_t line_end = lf - (size_t)((facts.crs[(lf - 1) / WINDOW_SIZE] >>
							 ((lf - 1) % WINDOW_SIZE)) & 1);
			if (!cr_inside && crs_before_byte(line_end) == crs_before_byte(line))
				*sink = put_long_line(*sink, block, line, line_end);
			else
				*sink = put_plain_line(*sink, block, line, lf + 1);
			to = sink->to;
			blank_run = sink->blank_run;
		}
		line = lf + 1;
	}
	*start = line;
	sink->to = to;
	sink->blank_run = blank_run;
}

// Windows classified at once: their masks stay in the nearest cache.
enum { WINDOW_GROUP = 64 };
static window_masks group_masks[WINDOW_GROUP];

// Line feeds whose positions are written whatever a window holds.
enum { LINE_FEEDS_AT_ONCE = 4 };

// The line feeds of a group's windows, and room for the positions that are
// written past the last one.
static uint32_t line_feeds[WINDOW_GROUP * WINDOW_SIZE + LINE_FEEDS_AT_ONCE];

// Appends the positions of the line feeds in lfs, a window's at base, to
// line_feeds[count]; returns the new count. The first few are written
// whatever the window holds, so that how many it holds decides no branch
// but a rare one.
static WALK_INLINE size_t gather_line_feeds(uint64_t lfs, size_t base, size_t count)
{
	size_t n = (size_t)bits_set(lfs);
	uint32_t *to = line_feeds + count;
	for (int i = 0; i < LINE_FEEDS_AT_ONCE; i++) {
		to[i] = (uint32_t)(base + (size_t)__builtin_ctzll(lfs | (uint64_t)1 << 63));
		lfs &= lfs - 1;
	}
	for (size_t i = LINE_FEEDS_AT_ONCE; lfs != 0; i++, lfs &= lfs - 1)
		to[i] = (uint32_t)(base + (size_t)__builtin_ctzll(lfs));
	return count + n;
}

// Records the facts of the window at base; returns its carriage returns
// that are not right before a line feed. *cr_last says that the last byte
// of the window before was one, and is set for the next.
static WALK_INLINE uint64_t record_window(const window_masks &masks, size_t base,
					  uint64_t *cr_last)
{
	size_t window = base / WINDOW_SIZE;
	uint64_t text = ~masks.white_space;
	uint64_t crs = masks.carriage_return;
	uint64_t lfs = masks.line_feed;
	facts.text[window] = text;
	facts.crs[window] = crs;
	// A window of white space only is rare enough to take a branch.
	facts.text_end_before[window + 1] = text != 0
						? (uint32_t)(base + 64 - (size_t)__builtin_clzll(text))
						: facts.text_end_before[window];
	facts.crs_before[window + 1] = facts.crs_before[window] + (uint32_t)bits_set(crs);
	uint64_t stray = (crs & ~(lfs >> 1) & (~(uint64_t)0 >> 1)) | (*cr_last & ~lfs & 1);
	*cr_last = crs >> 63;
	return stray;
}

// Records the window at base and gathers its line feeds; returns the new
// count of line feeds. *stray collects carriage returns that are not right
// before a line feed.
static WALK_INLINE size_t take_window(const window_masks &masks, size_t base, size_t count,
				      uint64_t *stray, uint64_t *cr_last)
{
	*stray |= record_window(masks, base, cr_last);
	uint64_t lfs = masks.line_feed;
	// Long lines and text without line feeds leave most windows without one.
	return lfs != 0 ? gather_line_feeds(lfs, base, count) : count;
}

// What the walk carries from group to group of a block's windows.
struct group_scan {
	size_t end;      // the block's end, moved to a Ctrl-Z when one comes
	bool ended;      // a Ctrl-Z has ended the input
	uint64_t stray;  // not 0 once a carriage return stood elsewhere than before a line feed
	uint64_t cr_last;  // the last byte of the window before was a carriage return
};

// Leaves in masks[0, windows) only the bytes before the end of the block, or
// before its first Ctrl-Z, which then becomes the end; returns how many
// windows hold any of them.
static int bound_group(window_masks *masks, size_t group, int windows, group_scan *scan)
{
	int w = 0;
	while (w < windows && masks[w].ctrl_z == 0)
		w++;
	size_t end = scan->end;
	size_t ctrl_z = w < windows ? group + (size_t)w * WINDOW_SIZE +
					      (size_t)__builtin_ctzll(masks[w].ctrl_z)
				    : end;
	if (ctrl_z < end) {
		end = ctrl_z;
		scan->end = end;
		scan->ended = true;
	}
	int walked = (int)((end - group + WINDOW_SIZE - 1) / WINDOW_SIZE);
	if (walked > windows)
		walked = windows;
	if (walked > 0 && end - group < (size_t)walked * WINDOW_SIZE) {
		uint64_t valid = ((uint64_t)1 << ((end - group) % WINDOW_SIZE)) - 1;
		window_masks &tail = masks[walked - 1];
		tail.line_feed &= valid;
		tail.carriage_return &= valid;
		tail.white_space |= ~valid;
	}
	return walked;
}

// Records the windows of the group at group, masks[0, windows), and gathers
// their line feeds; returns how many.
static WALK_INLINE size_t take_group(const window_masks *masks, size_t group, int windows,
				     group_scan *scan)
{
	// Kept in registers for the loop.
	size_t count = 0;
	uint64_t stray = scan->stray, cr_last = scan->cr_last;
	for (int w = 0; w < windows; w++)
		count = take_window(masks[w], group + (size_t)w * WINDOW_SIZE, count, &stray, &cr_last);
	scan->stray = stray;
	scan->cr_last = cr_last;
	return count;
}

// Puts the lines of block[0, end) a group of windows at a time: each group
// classified, bounded, then walked by the walk_group of the walk's kind.
// *last says no input follows, and is set when a Ctrl-Z ends the input;
// *carried is set to the bytes carried before next. Inlined whole into
// walk_block and walk_block_packed, each built for its own processors.
template <typename walk_kind>
static WALK_INLINE line_sink walk_groups(line_sink sink, char *block, size_t end, bool *last,
					 classifier classify, walk_kind *walk, char *next,
					 size_t *carried)
{
	size_t line = 0;
	group_scan scan = {end, false, 0, 0};
	for (size_t group = 0; group < scan.end; group += WINDOW_GROUP * WINDOW_SIZE) {
		size_t left = (scan.end - group + WINDOW_SIZE - 1) / WINDOW_SIZE;
		int windows = left < WINDOW_GROUP ? (int)left : WINDOW_GROUP;
		classify(block + group, windows, group_masks);
		windows = bound_group(group_masks, group, windows, &scan);
		walk_group(walk, &sink, block, group, windows, &scan, &line);
	}
	*last = *last || scan.ended;
	bool crs = crs_before_byte(scan.end) != crs_before_byte(line);
	return end_block(sink, block, line, crs, scan.end, *last, next, carried);
}

// The stages of the walk, each built for one kind of processor: each is a
// function of its own, so that its loop has the registers to itself.
struct walk_stages {
	size_t (*take_group)(const window_masks *masks, size_t group, int windows, group_scan *scan);
	void (*put_lines_crs_at_ends)(line_sink *sink, char *block, const uint32_t *at,
				      size_t count, size_t *start);
	void (*put_lines_crs_anywhere)(line_sink *sink, char *block, const uint32_t *at,
				       size_t count, size_t *start);
};

// The walk of every processor but one with AVX-512 VBMI2: its stages.
struct staged_walk {
	const walk_stages *stages;
};

// Records the windows of a group and puts the lines that end in them.
static WALK_INLINE void walk_group(staged_walk *walk, line_sink *sink, char *block, size_t group,
				   int windows, group_scan *scan, size_t *line)
{
	const walk_stages &stages = *walk->stages;
	size_t count = stages.take_group(group_masks, group, windows, scan);
	// Text whose every carriage return ends a line needs no test for one:
	// trimming takes it.
	(scan->stray != 0 ? stages.put_lines_crs_anywhere : stages.put_lines_crs_at_ends)(
		sink, block, line_feeds, count, line);
}

static size_t take_group_portable(const window_masks *masks, size_t group, int windows,
				  group_scan *scan)
{
	return take_group(masks, group, windows, scan);
}

template <bool crs_anywhere>
static void put_lines_portable(line_sink *sink, char *block, const uint32_t *at, size_t count,
			       size_t *start)
{
	put_lines<crs_anywhere>(sink, block, at, count, start);
}

static const walk_stages portable_stages = {take_group_portable, put_lines_portable<false>,
					    put_lines_portable<true>};

#if HAVE_AVX2_CODE
#define AVX2_INSTRUCTIONS BUILT_FOR(AVX2_WALK_EXTENSIONS)

AVX2_INSTRUCTIONS static size_t take_group_avx2(const window_masks *masks, size_t group,
						int windows, group_scan *scan)
{
	return take_group(masks, group, windows, scan);
}

template <bool crs_anywhere>
AVX2_INSTRUCTIONS static void put_lines_avx2(line_sink *sink, char *block, const uint32_t *at,
					     size_t count, size_t *start)
{
	put_lines<crs_anywhere>(sink, block, at, count, start);
}

static const walk_stages avx2_stages = {take_group_avx2, put_lines_avx2<false>,
					put_lines_avx2<true>};
#endif

#if HAVE_AVX512_CODE
// The packed walk: for each window, a mask of the bytes written, made from
// the masks of the classifier with a few bits carried, and the window's
// bytes packed by it into the output with a carriage return before each line
// feed (vpcompressb). Its cost is per window, not per line. Lines of more
// than a piece and groups with a carriage return inside a line take the
// AVX2 walk's ways.
#define PACKED_INSTRUCTIONS BUILT_FOR(AVX512_WALK_EXTENSIONS)

// Lines of more than a piece that end in one group, at most.
enum { LONG_LINES_MAX = WINDOW_GROUP * WINDOW_SIZE / PIECE_MAX + 1 };

// What the packed walk carries over the windows of a block.
struct packed_scan {
	size_t next_line;   // where the line after the last line feed so far begins
	size_t stray_end;   // one past the last carriage return not before a line feed, or 0
	int long_lines;     // lines of more than a piece ending in this group
	uint32_t long_start[LONG_LINES_MAX], long_lf[LONG_LINES_MAX];
};

// Records the windows of the group at group, masks[0, windows), as
// take_window does, and their line feeds, stray carriage returns and long
// lines.
PACKED_INSTRUCTIONS static void take_group_packed(const window_masks *masks, size_t group,
						  int windows, group_scan *scan,
						  packed_scan *packed)
{
	uint64_t cr_last = scan->cr_last;
	size_t next_line = packed->next_line;
	packed->long_lines = 0;
	for (int w = 0; w < windows; w++) {
		size_t base = group + (size_t)w * WINDOW_SIZE;
		uint64_t lfs = masks[w].line_feed;
		facts.lfs[base / WINDOW_SIZE] = lfs;
		uint64_t stray = record_window(masks[w], base, &cr_last);
		if (stray != 0)
			packed->stray_end = base + 64 - (size_t)__builtin_clzll(stray);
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
	scan->cr_last = cr_last;
	packed->next_line = next_line;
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
PACKED_INSTRUCTIONS static inline bool text_follows(size_t window)
{
	uint64_t events = 0;
	while (events == 0) {
		window++;
		events = facts.text[window] | facts.lfs[window];
	}
	return (facts.text[window] & events & (~events + 1)) != 0;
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
	return to + bits_set(chosen);
}

// Puts the lines of block[from, last_lf], each of one piece and none with a
// carriage return in its text, a window at a time.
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
PACKED_INSTRUCTIONS static line_sink put_packed(line_sink sink, const char *block, size_t from,
						size_t last_lf)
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
		uint64_t text = facts.text[window] & valid, lfs = facts.lfs[window] & valid;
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
		if (window < last && text_follows(window))
			through_last = ~(uint64_t)0;
		uint64_t written = valid & ~trailing & ~dropped_lfs & through_last;
		uint64_t written_lfs = written & lfs;
		size_t count = (size_t)bits_set(events);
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

// Puts the lines that end in the group of windows at group: packed, but for
// the long lines and, in a group with a carriage return inside a line, all
// of them, which the AVX2 walk puts. *line is where the first begins.
PACKED_INSTRUCTIONS static line_sink put_group_packed(line_sink sink, char *block, size_t group,
						      int windows, const packed_scan &packed,
						      size_t *line)
{
	if (packed.stray_end > *line) {
		size_t count = 0;
		for (int w = 0; w < windows; w++) {
			size_t base = group + (size_t)w * WINDOW_SIZE;
			uint64_t lfs = facts.lfs[base / WINDOW_SIZE];
			if (lfs != 0)
				count = gather_line_feeds(lfs, base, count);
		}
		put_lines_avx2<true>(&sink, block, line_feeds, count, line);
		return sink;
	}
	for (int l = 0; l < packed.long_lines; l++) {
		if (packed.long_start[l] > *line)
			sink = put_packed(sink, block, *line, packed.long_start[l] - 1);
		*line = packed.long_start[l];
		// No carriage return stands inside a line here: no test for one.
		put_lines_avx2<false>(&sink, block, &packed.long_lf[l], 1, line);
	}
	if (packed.next_line > *line) {
		sink = put_packed(sink, block, *line, packed.next_line - 1);
		*line = packed.next_line;
	}
	return sink;
}

// Records the windows of a group and puts the lines that end in them. Not
// forced inline: the shared driver that calls it is not built for AVX-512.
PACKED_INSTRUCTIONS static inline void walk_group(packed_scan *packed, line_sink *sink,
						  char *block, size_t group, int windows,
						  group_scan *scan, size_t *line)
{
	take_group_packed(group_masks, group, windows, scan, packed);
	*sink = put_group_packed(*sink, block, group, windows, *packed, line);
}

// walk_block for the packed walk.
PACKED_INSTRUCTIONS static line_sink walk_block_packed(line_sink sink, char *block, size_t end,
						       bool *last, classifier classify, char *next,
						       size_t *carried)
{
	packed_scan packed = {};
	return walk_groups(sink, block, end, last, classify, &packed, next, carried);
}
#endif

// Puts the lines of block[0, end) by the stages given; as walk_groups.
static line_sink walk_block(line_sink sink, char *block, size_t end, bool *last,
			    classifier classify, const walk_stages &stages, char *next,
			    size_t *carried)
{
	staged_walk walk = {&stages};
	return walk_groups(sink, block, end, last, classify, &walk, next, carried);
}

int trim_pass_with(text_reader *input, text_writer *output, const classifier_entry *classifier,
		   const trim_progress *progress)
{
	const walk_stages *stages = &portable_stages;
#if HAVE_AVX2_CODE
	if (classifier->avx2_walk)
		stages = &avx2_stages;
#endif
	line_sink sink = sink_for(output);
	size_t carried = 0;  // bytes of an unfinished piece carried before the block
	bool last = false;
	// Once a write has failed nothing more is written, so the rest of the
	// input, which may never end (a device's), is left unread.
	while (!last && !output->failed) {
		size_t got = text_read_block(input);
		if (progress != nullptr)
			progress->block(progress->context, got);
		size_t end = carried + got;
		last = input->state != TEXT_OPEN;
#if HAVE_AVX512_CODE
		if (classifier->packed_walk) {
			sink = walk_block_packed(sink, input->block - carried, end, &last,
						 classifier->classify, input->block, &carried);
			continue;
		}
#endif
		sink = walk_block(sink, input->block - carried, end, &last, classifier->classify,
				  *stages, input->block, &carried);
	}
	output->used = (size_t)(sink.to - output->block);
	return input->state == TEXT_FAILED ? TRIM_FAILED : TRIM_SAVED;
}

int trim_pass(text_reader *input, text_writer *output, const trim_progress *progress)
{
	return trim_pass_with(input, output, best_classifier(), progress);
}
