// The progress line: after a second of trimming, how much of the input has
// been read, redrawn in place a few times a second, erased at the end.

#include "progress.h"

#include <stdio.h>

#include "../platform/platform.h"
#include "../trim/trim.h"

// The pass shows nothing during its first second, then redraws at most this often.
enum { PROGRESS_AFTER_MS = 1000, PROGRESS_EVERY_MS = 250 };

static const char text_share_read[] = "\rTrimming: %d%% (%.1f MB)";
static const char text_share_only[] = "\rTrimming: %d%%";
static const char text_bytes_read[] = "\rTrimming: %.1f MB";

// Columns taken for a terminal that does not tell its width.
enum { COLUMNS_UNTOLD = 80 };

static long long input_size;   // -1 when not known
static unsigned long long bytes_read;
static long long started_ms, drawn_ms;
static int drawn_length;       // characters of the line now shown, its '\r' aside

static void progress_erase_line(void);

// Characters a line may have on the terminal now: short of its last column,
// so that the cursor never waits to wrap.
static int room_on_line(void)
{
	int columns = platform_terminal_columns(PLATFORM_STDOUT);
	return (columns > 0 ? columns : COLUMNS_UNTOLD) - 1;
}

// The line in its longer form (0) or its shorter one (1), '\r' first; its
// length, or -1 when it has no such form.
static int compose(char *line, size_t size, int form)
{
	double megabytes = (double)bytes_read / 1e6;
	if (input_size <= 0)
		return form == 0 ? snprintf(line, size, text_bytes_read, megabytes) : -1;
	unsigned long long share = bytes_read * 100 / (unsigned long long)input_size;
	int percent = share > 100 ? 100 : (int)share;
	return form == 0 ? snprintf(line, size, text_share_read, percent, megabytes)
			 : snprintf(line, size, text_share_only, percent);
}

// Draws the line over the one shown before, in the longest form that fits
// the terminal's width as it is now; where none fits, erases it.
static void draw(void)
{
	char line[64];
	int room = room_on_line();
	int length = -1;
	for (int form = 0; form < 2 && length < 0; form++) {
		length = compose(line, sizeof line, form);
		if (length <= 0 || length >= (int)sizeof line || length - 1 > room)
			length = -1;
	}
	if (length < 0) {
		progress_erase_line();
		return;
	}
	int shown = length - 1;
	// Blanks cover what a longer line before left, within the width.
	while (shown < drawn_length && shown < room) {
		line[length++] = ' ';
		shown++;
	}
	// A line that cannot be written only leaves the screen as it was.
	if (platform_write(PLATFORM_STDOUT, line, (size_t)length) == 0)
		drawn_length = shown;
}

static void pass_starts(long long size)
{
	input_size = size;
	bytes_read = 0;
	started_ms = platform_clock_ms();
	drawn_ms = started_ms;
}

static void block_read(size_t bytes)
{
	bytes_read += bytes;
	long long now = platform_clock_ms();
	if (now < 0 || started_ms < 0 || now - started_ms <= PROGRESS_AFTER_MS ||
	    (drawn_length > 0 && now - drawn_ms < PROGRESS_EVERY_MS))
		return;
	drawn_ms = now;
	draw();
}

static const trim_progress progress_line = {pass_starts, block_read};

void progress_watch(bool at_line_start)
{
	if (!at_line_start || !platform_progress_terminal())
		return;
	trim_watcher = &progress_line;
	// Keys pressed during the pass are not echoed over the line; they wait
	// for the reads after it. Should the terminal refuse, they show.
	platform_hide_typing(PLATFORM_STDOUT);
}

static void progress_erase_line(void)
{
	if (drawn_length == 0)
		return;
	int room = room_on_line();
	int length = drawn_length < room ? drawn_length : room;
	char blanks[64];
	blanks[0] = '\r';
	for (int at = 1; at <= length; at++)
		blanks[at] = ' ';
	blanks[length + 1] = '\r';
	// Like any console text: should it fail, nobody is left to tell.
	platform_write(PLATFORM_STDOUT, blanks, (size_t)length + 2);
	drawn_length = 0;
}

void progress_erase(void)
{
	progress_erase_line();
	// Should the terminal refuse, what is typed next is not echoed; the
	// answers are still only taken as they are typed.
	platform_show_typing();
}
