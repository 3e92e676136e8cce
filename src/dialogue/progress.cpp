// The progress line: after a second of trimming, how much of the input has
// been read, redrawn in place a few times a second, erased at the end.

#include "progress.h"

#include <stdio.h>

#include "../platform/platform.h"
#include "../trim/trim.h"

// The pass shows nothing during its first second, then redraws at most this often.
enum { PROGRESS_AFTER_MS = 1000, PROGRESS_EVERY_MS = 250 };

static const char text_share_read[] = "\rTrimming: %d%% (%.1f MB)";
static const char text_bytes_read[] = "\rTrimming: %.1f MB";

static long long input_size;   // -1 when not known
static unsigned long long bytes_read;
static long long started_ms, drawn_ms;
static int drawn_length;       // characters of the line now shown, its '\r' aside

// Draws the line over the one shown before.
static void draw(void)
{
	char line[64];
	double megabytes = (double)bytes_read / 1e6;
	int length;
	if (input_size > 0) {
		unsigned long long share = bytes_read * 100 / (unsigned long long)input_size;
		length = snprintf(line, sizeof line, text_share_read, share > 100 ? 100 : (int)share,
				  megabytes);
	} else {
		length = snprintf(line, sizeof line, text_bytes_read, megabytes);
	}
	if (length <= 0 || length >= (int)sizeof line)
		return;
	int shown = length - 1;
	// Blanks cover what a longer line before left; it stays short of line's end.
	while (shown < drawn_length) {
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

void progress_watch(void)
{
	if (platform_progress_terminal())
		trim_watcher = &progress_line;
}

void progress_erase(void)
{
	if (drawn_length == 0)
		return;
	char blanks[64];
	blanks[0] = '\r';
	for (int at = 1; at <= drawn_length; at++)
		blanks[at] = ' ';
	blanks[drawn_length + 1] = '\r';
	// Like any console text: should it fail, nobody is left to tell.
	platform_write(PLATFORM_STDOUT, blanks, (size_t)drawn_length + 2);
	drawn_length = 0;
}
