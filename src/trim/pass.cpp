// The trimming pass. Bytes are classified a window at a time, a group of
// windows at once; the walk keeps a few facts of each window (its kept bytes,
// where the kept text before it ends, how many carriage returns come before
// it) and gathers the group's line feeds into a list. The lines are then put
// one after another from that list: where a line's kept text ends is bit
// arithmetic, and a line of one piece with no carriage return in its kept
// text (nearly every line) is copied from where it lies in the input block
// to the output block with no branch that depends on the line. A longer line
// is cut into pieces by the same arithmetic. A line with a carriage return
// in its text, and the unfinished line at the end of a block, take the plain
// path: carriage returns dropped in place, then cut into pieces.

#include <stdint.h>

#include "trim.h"

static_assert((int)BLOCK_SLACK >= (int)WINDOW_SIZE && (int)BLOCK_SLACK >= (int)COPY_FIRST,
	      "a window and a line's first chunk may reach past the block");

// Each stage of the walk is inlined whole into one function for each kind
// of processor.
#define WALK_INLINE inline __attribute__((always_inline))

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

// The windows of the largest block and its slack.
enum { BLOCK_WINDOWS = (FILE_BLOCK_SIZE + BLOCK_SLACK) / WINDOW_SIZE };

// What the walk keeps of each window of the block: its carriage returns and
// its bytes that are not white space, and, for the windows before it, one
// past the last such byte (0 when there is none) and the number of carriage
// returns. "Where does the kept text before this byte end" and "is there a
// carriage return between these two bytes" are then a few instructions,
// wherever the line began; the plain path drops carriage returns by them.
// One variable, so that one register finds all four.
static struct {
	uint64_t crs[BLOCK_WINDOWS];
	uint64_t kept[BLOCK_WINDOWS];
	uint32_t kept_before[BLOCK_WINDOWS + 1];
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
// unfinished piece is moved to the front of the block, and *kept is set to
// its size.
__attribute__((noinline)) static line_sink end_block(line_sink sink, char *block, size_t start,
						     bool crs, size_t end, bool last, size_t *kept)
{
	size_t size = (crs ? drop_carriage_returns(block, start, end) : end) - start;
	size_t done = cut_pieces(&sink, block + start, size, last);
	memmove(block, block + start + done, size - done);
	*kept = size - done;
	return sink;
}

// One past the last byte in kept, a window's bits at base, else end.
static WALK_INLINE size_t kept_end_in(size_t base, uint64_t kept, size_t end)
{
	// Whether the window holds such a byte cannot be foreseen: no branch.
	size_t in_window = base + 64 - (size_t)__builtin_clzll(kept | 1);
	size_t held = (size_t)(kept != 0) - 1;  // all ones when it holds none
	return (in_window & ~held) | (end & held);
}

static WALK_INLINE uint64_t bits_below(size_t at)
{
	return ((uint64_t)1 << (at % WINDOW_SIZE)) - 1;
}

// One past the last byte before at that is not white space, but not below start.
static WALK_INLINE size_t kept_end_before(size_t at, size_t start)
{
	size_t window = at / WINDOW_SIZE;
	size_t end = kept_end_in(window * WINDOW_SIZE, facts.kept[window] & bits_below(at),
				 facts.kept_before[window]);
	return end > start ? end : start;
}

// The carriage returns of the block before at.
static WALK_INLINE size_t crs_before_byte(size_t at)
{
	size_t window = at / WINDOW_SIZE;
	return facts.crs_before[window] +
	       (size_t)__builtin_popcountll(facts.crs[window] & bits_below(at));
}

// Puts a line of more than a piece, block[start, end) and a line feed, in
// pieces cut where they lie; the text holds no carriage return.
__attribute__((noinline)) static line_sink put_long_line(line_sink sink, const char *block,
							  size_t start, size_t end)
{
	for (;;) {
		size_t piece_end = start + PIECE_MAX;
		if (piece_end > end) {
			put_line(&sink, block + start, kept_end_before(end, start) - start);
			return sink;
		}
		put_line(&sink, block + start, kept_end_before(piece_end, start) - start);
		start = piece_end;
	}
}

// Puts a line of one piece, block[start, start + kept) and its line end,
// unless it is a blank piece after the first of its run. The text is copied
// in whole chunks into the room after the output's end, and the cursor moves
// on by arithmetic: a line feed, a blank run and most line lengths come with
// no branch.
static WALK_INLINE char *put_plain_piece(char *to, const char *limit, text_writer *output,
					 long long *blank_run, const char *text, size_t kept)
{
	bool blank = kept == 0;
	*blank_run = (*blank_run + 1) & -(long long)blank;
	if (to > limit)
		to = make_room(output, to);
	char *next = text_put_line(to, text, kept);
	return *blank_run > 1 ? to : next;
}

// Puts the lines that end in the line feeds at[0, count); *start is where
// the first begins, and is set to where the line after the last begins. With
// crs set, a carriage return may stand anywhere, and a line that holds one
// in its kept text or before its last piece takes the plain path.
template <bool crs>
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
		size_t kept_end = kept_end_before(lf, line);
		bool cr_inside = crs && crs_before_byte(kept_end) != crs_before_byte(line);
		if (lf - line < PIECE_MAX && !cr_inside) {
			to = put_plain_piece(to, limit, output, &blank_run, block + line, kept_end - line);
		} else {
			*sink = line_sink{to, sink->limit, blank_run, output};
			// A long line is cut where it lies when its only carriage
			// return, if any, stands right before its line feed: it is
			// dropped, and the pieces before it do not move.
			size_t text_end = lf - (size_t)((facts.crs[(lf - 1) / WINDOW_SIZE] >>
							 ((lf - 1) % WINDOW_SIZE)) & 1);
			if (!cr_inside && crs_before_byte(text_end) == crs_before_byte(line))
				*sink = put_long_line(*sink, block, line, text_end);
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
	size_t n = (size_t)__builtin_popcountll(lfs);
	uint32_t *to = line_feeds + count;
	for (int i = 0; i < LINE_FEEDS_AT_ONCE; i++) {
		to[i] = (uint32_t)(base + (size_t)__builtin_ctzll(lfs | (uint64_t)1 << 63));
		lfs &= lfs - 1;
	}
	for (size_t i = LINE_FEEDS_AT_ONCE; lfs != 0; i++, lfs &= lfs - 1)
		to[i] = (uint32_t)(base + (size_t)__builtin_ctzll(lfs));
	return count + n;
}

// Records the window at base and gathers its line feeds; returns the new
// count of line feeds. *stray collects carriage returns that are not right
// before a line feed; *cr_last says that the last byte of the window before
// was one.
static WALK_INLINE size_t take_window(const window_masks &masks, size_t base, size_t count,
				      uint64_t *stray, uint64_t *cr_last)
{
	size_t window = base / WINDOW_SIZE;
	uint64_t kept = ~masks.white_space;
	uint64_t crs = masks.carriage_return;
	uint64_t lfs = masks.line_feed;
	facts.kept[window] = kept;
	facts.crs[window] = crs;
	// A window of white space only is rare enough to take a branch.
	facts.kept_before[window + 1] = kept != 0
						? (uint32_t)(base + 64 - (size_t)__builtin_clzll(kept))
						: facts.kept_before[window];
	facts.crs_before[window + 1] = facts.crs_before[window] + (uint32_t)__builtin_popcountll(crs);
	*stray |= (crs & ~(lfs >> 1) & (~(uint64_t)0 >> 1)) | (*cr_last & ~lfs & 1);
	*cr_last = crs >> 63;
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

// The stages of the walk, each built for one kind of processor: each is a
// function of its own, so that its loop has the registers to itself.
struct walk_stages {
	size_t (*take_group)(const window_masks *masks, size_t group, int windows, group_scan *scan);
	void (*put_lines)(line_sink *sink, char *block, const uint32_t *at, size_t count,
			  size_t *start);
	void (*put_lines_checked)(line_sink *sink, char *block, const uint32_t *at, size_t count,
				  size_t *start);
};

static size_t take_group_portable(const window_masks *masks, size_t group, int windows,
				  group_scan *scan)
{
	return take_group(masks, group, windows, scan);
}

template <bool crs>
static void put_lines_portable(line_sink *sink, char *block, const uint32_t *at, size_t count,
			       size_t *start)
{
	put_lines<crs>(sink, block, at, count, start);
}

static const walk_stages portable_stages = {take_group_portable, put_lines_portable<false>,
					    put_lines_portable<true>};

#if HAVE_AVX2_CODE
#define BIT_INSTRUCTIONS __attribute__((target("avx2,popcnt,bmi,bmi2,lzcnt")))

BIT_INSTRUCTIONS static size_t take_group_bits(const window_masks *masks, size_t group,
					       int windows, group_scan *scan)
{
	return take_group(masks, group, windows, scan);
}

template <bool crs>
BIT_INSTRUCTIONS static void put_lines_bits(line_sink *sink, char *block, const uint32_t *at,
					    size_t count, size_t *start)
{
	put_lines<crs>(sink, block, at, count, start);
}

static const walk_stages bit_stages = {take_group_bits, put_lines_bits<false>,
				       put_lines_bits<true>};
#endif

// Puts the lines of block[0, end); *last says no input follows, and is set
// when a Ctrl-Z ends the input. *kept is set to the bytes kept at the front.
static line_sink walk_block(line_sink sink, char *block, size_t end, bool *last,
			    classifier classify, const walk_stages &stages, size_t *kept)
{
	size_t line = 0;
	group_scan scan = {end, false, 0, 0};
	for (size_t group = 0; group < scan.end; group += WINDOW_GROUP * WINDOW_SIZE) {
		size_t left = (scan.end - group + WINDOW_SIZE - 1) / WINDOW_SIZE;
		int windows = left < WINDOW_GROUP ? (int)left : WINDOW_GROUP;
		classify(block + group, windows, group_masks);
		windows = bound_group(group_masks, group, windows, &scan);
		size_t count = stages.take_group(group_masks, group, windows, &scan);
		// Text whose every carriage return ends a line needs no test for one:
		// trimming takes it.
		(scan.stray != 0 ? stages.put_lines_checked : stages.put_lines)(&sink, block,
										line_feeds, count, &line);
	}
	*last = *last || scan.ended;
	bool crs = crs_before_byte(scan.end) != crs_before_byte(line);
	return end_block(sink, block, line, crs, scan.end, *last, kept);
}

const trim_progress *trim_watcher;

int trim_pass_with(text_reader *input, text_writer *output, const classifier_entry *classifier)
{
	const walk_stages *stages = &portable_stages;
#if HAVE_AVX2_CODE
	if (classifier->bit_instructions)
		stages = &bit_stages;
#endif
	line_sink sink = sink_for(output);
	size_t kept = 0;
	bool last = false;
	while (!last) {
		size_t end = text_read_block(input, kept);
		if (trim_watcher != nullptr)
			trim_watcher->block(end - kept);
		last = input->state != TEXT_OPEN;
		sink = walk_block(sink, input->block, end, &last, classifier->classify, *stages,
				  &kept);
	}
	output->used = (size_t)(sink.to - output->block);
	return input->state == TEXT_FAILED ? TRIM_FAILED : TRIM_SAVED;
}

int trim_pass(text_reader *input, text_writer *output)
{
	return trim_pass_with(input, output, best_classifier());
}
