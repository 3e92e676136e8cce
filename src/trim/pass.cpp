// The trimming pass: the driver that reads block after block and hands each
// to the walk chosen for the processor, the paths that leave a walk's loop,
// and the portable walk.
//
// Bytes are classified a window at a time, a group of windows at once; the
// walk keeps a few facts of each window in its walk_state (walk.h) and
// gathers the group's line feeds into a list. The lines are then put one
// after another from that list: where a line's text ends is bit arithmetic,
// and a line of one piece with no carriage return in its text (nearly every
// line) is copied from where it lies in the input block to the output block
// with no branch that depends on the line. A longer line is cut into pieces
// by the same arithmetic. A line with a carriage return in its text, and the
// unfinished line at the end of a block, have their carriage returns dropped
// in place, then are cut into pieces. The AVX2 walk (walk_avx2.cpp) is the
// same stages built for processors with AVX2; where the processor has
// AVX-512 VBMI2, the packed walk (walk_packed.cpp) puts the lines of one
// piece a window at a time instead.

#include "walk.h"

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

__attribute__((noinline)) char *make_room(text_writer *output, char *to)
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

size_t drop_carriage_returns(const walk_state *state, char *block, size_t start, size_t end)
{
	size_t to = start, from = start;
	for (size_t window = start / WINDOW_SIZE; window * WINDOW_SIZE < end; window++) {
		size_t base = window * WINDOW_SIZE;
		uint64_t crs = state->crs[window];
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

__attribute__((noinline)) line_sink drop_crs_and_put_line(line_sink sink, const walk_state *state,
							  char *block, size_t start, size_t end)
{
	size_t size = drop_carriage_returns(state, block, start, end) - start;
	cut_pieces(&sink, block + start, size, true);
	return sink;
}

__attribute__((noinline)) line_sink end_block(line_sink sink, char *block, size_t start,
					      size_t end, bool last, char *next, size_t *carried)
{
	size_t size = end - start;
	size_t done = cut_pieces(&sink, block + start, size, last);
	memmove(next - (size - done), block + start + done, size - done);
	*carried = size - done;
	return sink;
}

__attribute__((noinline)) line_sink put_long_line(line_sink sink, const walk_state *state,
						  const char *block, size_t start, size_t end)
{
	for (;;) {
		size_t piece_end = start + PIECE_MAX;
		if (piece_end > end) {
			put_line(&sink, block + start, text_end_before_byte(state, end, start) - start);
			return sink;
		}
		put_line(&sink, block + start,
			 text_end_before_byte(state, piece_end, start) - start);
		start = piece_end;
	}
}

int bound_group(window_masks *masks, size_t group, int windows, group_scan *scan)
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
	if (walked > 0)
		mask_window_end(&masks[walked - 1], group + (size_t)(walked - 1) * WINDOW_SIZE, end);
	return walked;
}

// The walk of every processor but one with AVX-512 VBMI2: its stages.
struct staged_walk {
	const walk_stages *stages;
};

// Classifies the windows of a group and bounds them; returns how many are walked.
static WALK_INLINE int classify_group(staged_walk *, walk_state *state, const char *block,
				      size_t group, int windows, classifier classify,
				      group_scan *scan)
{
	classify(block + group, windows, state->group_masks);
	return bound_group(state->group_masks, group, windows, scan);
}

// Records the windows of a group and puts the lines that end in them.
static WALK_INLINE void walk_group(staged_walk *walk, line_sink *sink, walk_state *state,
				   char *block, size_t group, int windows, group_scan *scan,
				   size_t *line)
{
	const walk_stages &stages = *walk->stages;
	size_t count = stages.take_group(state, group, windows, scan);
	// Text whose every carriage return ends a line needs no test for one:
	// trimming takes it.
	(scan->stray != 0 ? stages.put_lines_crs_anywhere : stages.put_lines_crs_at_ends)(
		sink, state, block, state->line_feeds, count, line);
}

// Removes the carriage returns of the bytes after a block's last line feed,
// block[start, end); returns the new end.
static inline size_t drop_crs(staged_walk *, const walk_state *state, char *block, size_t start,
			      size_t end)
{
	if (crs_before_byte(state, end) == crs_before_byte(state, start))
		return end;
	return drop_carriage_returns(state, block, start, end);
}

static size_t take_group_portable(walk_state *state, size_t group, int windows,
				  group_scan *scan)
{
	return take_group(state, group, windows, scan);
}

template <bool crs_anywhere>
static void put_lines_portable(line_sink *sink, const walk_state *state, char *block,
			       const uint32_t *at, size_t count, size_t *start)
{
	put_lines<crs_anywhere>(sink, state, block, at, count, start);
}

static const walk_stages portable_stages = {take_group_portable, put_lines_portable<false>,
					    put_lines_portable<true>};

// Puts the lines of block[0, end) by the stages given; as walk_groups.
static line_sink walk_block(line_sink sink, walk_state *state, char *block, size_t end,
			    bool *last, classifier classify, const walk_stages &stages,
			    char *next, size_t *carried)
{
	staged_walk walk = {&stages};
	return walk_groups(sink, state, block, end, last, classify, &walk, next, carried);
}

int trim_pass_with(text_reader *input, text_writer *output, const classifier_entry *classifier,
		   const trim_progress *progress)
{
	const walk_stages *stages = &portable_stages;
#if HAVE_AVX2_CODE
	if (classifier->avx2_walk)
		stages = &avx2_stages;
#endif
	// Made for this run alone, so that passes in other threads keep their own.
	walk_state state = {};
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
			sink = walk_block_packed(sink, &state, input->block - carried, end, &last,
						 classifier->classify, input->block, &carried);
			continue;
		}
#endif
		sink = walk_block(sink, &state, input->block - carried, end, &last,
				  classifier->classify, *stages, input->block, &carried);
	}
	output->used = (size_t)(sink.to - output->block);
	return input->state == TEXT_FAILED ? TRIM_FAILED : TRIM_SAVED;
}

int trim_pass(text_reader *input, text_writer *output, const trim_progress *progress)
{
	return trim_pass_with(input, output, best_classifier(), progress);
}
