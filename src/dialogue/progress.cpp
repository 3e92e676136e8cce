// The progress line: after a second of trimming, how much of the input has
// been read, redrawn in place a few times a second, erased at the end.

#include "progress.h"

#include <stdio.h>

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

// Draws the line over the one shown before, in the longest form that fits
// the terminal's width as it is now; where none fits, erases it.
static void draw(progress_line *shown)
{
	char line[64];
	int room = room_on_line();
	int length = -1;
	for (int form = 0; form < 2 && length < 0; form++) {
		length = compose(shown, line, sizeof line, form);
		if (length <= 0 || length >= (int)sizeof line || length - 1 > room)
			length = -1;
	}
	if (length < 0) {
		progress_erase_line(shown);
		return;
	}
	int characters = length - 1;
	// Blanks cover what a longer line before left, within the width.
	while (characters < shown->drawn_length && characters < room) {
		line[length++] = ' ';
		characters++;
	}
	// A line that cannot be written only leaves the screen as it was.
	if (platform_write(PLATFORM_STDOUT, line, (size_t)length) == 0)
		shown->drawn_length = characters;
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
	*line = progress_line{-1, 0, -1, -1, 0, {pass_starts, block_read, line}};
	if (!at_line_start || !platform_stdout_redraws_line())
		return nullptr;
	// Keys pressed during the pass are not echoed over the line; they wait
	// for the reads after it. Should the terminal refuse, they show.
	platform_hide_typing(PLATFORM_STDOUT);
	return &line->hook;
}

static void progress_erase_line(progress_line *line)
{
	if (line->drawn_length == 0)
		return;
	int room = room_on_line();
	int length = line->drawn_length < room ? line->drawn_length : room;
	char blanks[64];
	blanks[0] = '\r';
	for (int at = 1; at <= length; at++)
		blanks[at] = ' ';
	blanks[length + 1] = '\r';
	// Like any console text: should it fail, nobody is left to tell.
	platform_write(PLATFORM_STDOUT, blanks, (size_t)length + 2);
	line->drawn_length = 0;
}

void progress_erase(progress_line *line)
{
	progress_erase_line(line);
	// Should the terminal refuse, what is typed next is not echoed; the
	// answers are still only taken as they are typed.
	platform_show_typing();
}
