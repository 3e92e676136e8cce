// The progress line: after a second of trimming, how much of the input has
// been read, redrawn in place a few times a second, erased at the end.

#include "progress.h"

#include <stdio.h>
#include <string.h>

#include "../platform/platform.h"

// The pass shows nothing during its first second, then redraws at most this often.
enum { PROGRESS_AFTER_MS = 1000, PROGRESS_EVERY_MS = 250 };

static const char text_share_read[] = "\rTrimming: %d%% (%.1f MB)";
static const char text_share_only[] = "\rTrimming: %d%%";
static const char text_bytes_read[] = "\rTrimming: %.1f MB";

// Columns taken for a terminal that does not tell its width.
enum { COLUMNS_UNTOLD = 80 };

static void progress_erase_line(progress_line *line);

// Characters a line may have on the terminal now: short of its last column,
// so that the cursor never waits to wrap.
static int room_on_line(void)
{
	int columns = platform_terminal_columns(PLATFORM_STDOUT);
	return (columns > 0 ? columns : COLUMNS_UNTOLD) - 1;
}

// The line in its longer form (0) or its shorter one (1), '\r' first; its
// length, or -1 when it has no such form.
static int compose(const progress_line *shown, char *line, size_t size, int form)
{
	double megabytes = (double)shown->bytes_read / 1e6;
	if (shown->input_size <= 0)
		return form == 0 ? snprintf(line, size, text_bytes_read, megabytes) : -1;
	unsigned long long share = shown->bytes_read * 100 / (unsigned long long)shown->input_size;
	int percent = share > 100 ? 100 : (int)share;
	return form == 0 ? snprintf(line, size, text_share_read, percent, megabytes)
			 : snprintf(line, size, text_share_only, percent);
}

// Appends the bytes that end a line drawn from its start: the rest of the
// screen erased (ECMA-48's ED) where TERM names a terminal that takes it,
// blanks over what a longer line before left otherwise; then the cursor put
// back at the line's start, which stays its start when the terminal wraps
// the line anew after a resize.
static int end_line(char *line, int length, int characters, int covered, int room, bool escapes)
{
	if (escapes) {
		memcpy(line + length, "\x1b[J", 3);
		length += 3;
	}
	for (; !escapes && characters < covered && characters < room; characters++)
		line[length++] = ' ';
	line[length++] = '\r';
	return length;
}

// Tells the platform how the line now shown is drawn again and erased.
static void keep(const progress_line *shown, const char *line, int length)
{
	char erase[PLATFORM_LINE_SIZE];
	int erased = shown->drawn_length == 0
			     ? 0
			     : end_line(erase, 1, 0, shown->drawn_length, room_on_line(), shown->escapes);
	erase[0] = '\r';
	// Should it fail, a signal leaves the line on the screen.
	platform_keep_line(line, shown->drawn_length > 0 ? (size_t)length : 0, erase, (size_t)erased);
}

// Draws the line over the one shown before, in the longest form that fits
// the terminal's width as it is now; where none fits, erases it.
static void draw(progress_line *shown)
{
	char line[PLATFORM_LINE_SIZE];
	int room = room_on_line();
	int length = -1;
	for (int form = 0; form < 2 && length < 0; form++) {
		length = compose(shown, line, sizeof line - 64, form);
		if (length <= 0 || length >= (int)sizeof line - 64 || length - 1 > room)
			length = -1;
	}
	if (length < 0) {
		progress_erase_line(shown);
		return;
	}
	int characters = length - 1;
	length = end_line(line, length, characters, shown->drawn_length, room, shown->escapes);
	// Kept before it is written, so that a signal in between erases it too.
	int drawn_before = shown->drawn_length;
	shown->drawn_length = characters;
	keep(shown, line, length);
	// A line that cannot be written only leaves the screen as it was.
	if (platform_write(PLATFORM_STDOUT, line, (size_t)length) != 0)
		shown->drawn_length = drawn_before;
}

static void pass_starts(void *context, long long size)
{
	progress_line *line = (progress_line *)context;
	line->input_size = size;
	line->bytes_read = 0;
	line->started_ms = platform_clock_ms();
	line->drawn_ms = line->started_ms;
}

static void block_read(void *context, size_t bytes)
{
	progress_line *line = (progress_line *)context;
	line->bytes_read += bytes;
	long long now = platform_clock_ms();
	if (now < 0 || line->started_ms < 0 || now - line->started_ms <= PROGRESS_AFTER_MS ||
	    (line->drawn_length > 0 && now - line->drawn_ms < PROGRESS_EVERY_MS))
		return;
	line->drawn_ms = now;
	draw(line);
}

const trim_progress *progress_watch(progress_line *line, bool at_line_start)
{
	*line = progress_line{-1, 0, -1, -1, 0, platform_terminal_can_edit() == 1,
			      {pass_starts, block_read, line}};
	// Keys pressed during the pass are not echoed over the line, nor after
	// the last text; they wait for the reads after it. Should the terminal
	// refuse, they show.
	platform_hide_typing(PLATFORM_STDOUT);
	if (!at_line_start || !platform_stdout_is_terminal())
		return nullptr;
	return &line->hook;
}

static void progress_erase_line(progress_line *line)
{
	if (line->drawn_length == 0)
		return;
	char erase[PLATFORM_LINE_SIZE];
	erase[0] = '\r';
	int length = end_line(erase, 1, 0, line->drawn_length, room_on_line(), line->escapes);
	// Like any console text: should it fail, nobody is left to tell.
	platform_write(PLATFORM_STDOUT, erase, (size_t)length);
	line->drawn_length = 0;
	keep(line, erase, 0);
}

void progress_erase(progress_line *line)
{
	progress_erase_line(line);
	// Should the terminal refuse, what is typed next is not echoed; the
	// answers are still only taken as they are typed.
	platform_show_typing();
}
