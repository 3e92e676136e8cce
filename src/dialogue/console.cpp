// The console: prompts written to standard output at once, and standard
// input read a byte at a time under the text reading rules.

#include "console.h"

#include <string.h>

#include "../platform/platform.h"
#include "../trim/text_file.h"

static char console_block[4096];
static text_reader console_input;

void console_open(void)
{
	// Should it fail, input still comes, only with the platform's own line ends.
	platform_prepare_console();
	text_reader_open(&console_input, PLATFORM_STDIN, console_block, sizeof console_block);
}

void console_write(const char *text)
{
	// A console that cannot be written to leaves nobody to tell; the run goes
	// on, and its exit status still tells how it went.
	platform_write(PLATFORM_STDOUT, text, strlen(text));
}

int console_peek(void)
{
	return text_peek_byte(&console_input);
}

int console_read(void)
{
	return text_read_byte(&console_input);
}

void console_discard_typed_ahead(void)
{
	if (!platform_stdin_is_terminal())
		return;
	text_discard_buffered(&console_input);
	// Should the terminal refuse, the next read takes what was typed ahead:
	// an answer is still only taken as Y or N, so nothing unasked happens.
	platform_flush_terminal_input();
}

void console_end_open_line(void)
{
	if (platform_end_of_input_leaves_line_open())
		console_write("\n");
}
