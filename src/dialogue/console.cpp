// The console: prompts written to standard output at once, and standard
// input read a byte at a time under the text reading rules; name lines
// through the line editor where the terminal allows.

#include "console.h"

#include <string.h>

#include "../platform/platform.h"
#include "../trim/rules.h"

#if CLEWMARK_LINE_EDITING
// Reads the next line through the editor into the console's reader; false
// at the end of the input. The echo stays off meanwhile: the editor leaves
// it off as it ends a line, so a line typed before its next read shows
// once, when it reads it.
static bool read_edited_line(console *c)
{
	size_t size;
	const char *line = editor_read_line(&c->editor, c->prompt, &size);
	c->prompt = "";
	// An unedited line's rest came with the terminal's echo, which goes off
	// again; should the terminal refuse, a line typed ahead only shows twice.
	platform_hide_typing(PLATFORM_STDIN);
	if (line == nullptr)
		return false;
	c->at_line_start = line[size - 1] == '\n';
	c->line_holds_ctrl_z = memchr(line, CTRL_Z, size) != nullptr;
	text_reader_memory(&c->input, line, size, c->block, sizeof c->block, sizeof c->block);
	return true;
}

// True when a byte that is not white space waits in the edited line.
static bool word_waits(const console *c)
{
	const text_reader &line = c->input;
	for (size_t at = line.start; at < line.end; at++)
		if (!is_white_space((unsigned char)line.block[at]))
			return true;
	for (size_t at = 0; at < line.source_left; at++)
		if (!is_white_space((unsigned char)line.source[at]))
			return true;
	return false;
}

// Starts the editor where the terminal allows: CONSOLE_EDITS, or
// CONSOLE_READS as without one. What is typed ahead is not echoed before
// the editor shows it.
static console_mode start_editing(console *c)
{
	c->line_holds_ctrl_z = false;
	c->prompt = "";
	memset(&c->editor, 0, sizeof c->editor);  // nothing of an editor started yet
	if (!platform_terminal_can_edit() || platform_hide_typing(PLATFORM_STDIN) != 0)
		return CONSOLE_READS;
	// The editor sets the terminal as it sees fit when it starts: the echo
	// goes off again, from the settings found.
	if (editor_start(&c->editor) != 0 || platform_hide_typing(PLATFORM_STDIN) != 0) {
		platform_show_typing();
		return CONSOLE_READS;
	}
	text_reader_memory(&c->input, "", 0, c->block, sizeof c->block, sizeof c->block);
	return CONSOLE_EDITS;
}
#endif

void console_open(console *c)
{
	// Should it fail, input still comes, only with the platform's own line ends.
	platform_prepare_console();
	c->mode = CONSOLE_READS;
	c->at_line_start = false;
	text_reader_open(&c->input, PLATFORM_STDIN, c->block, sizeof c->block);
#if CLEWMARK_LINE_EDITING
	c->mode = start_editing(c);
#endif
}

// The next byte of standard input without taking it. A line that a terminal
// delivers has been echoed: it leaves the cursor at the start of a line when
// it ends in its line feed.
static int peek_input(console *c)
{
	text_reader &input = c->input;
	bool delivers = input.fd >= 0 && input.start == input.end;
	int byte = text_peek_byte(&input);
	if (delivers && input.end > 0 && platform_stdin_is_terminal())
		c->at_line_start = input.block[input.end - 1] == '\n';
	return byte;
}

void console_write(console *c, const char *text)
{
	// A console that cannot be written to leaves nobody to tell; the run goes
	// on, and its exit status still tells how it went.
	size_t length = strlen(text);
	platform_write(PLATFORM_STDOUT, text, length);
	if (length > 0)
		c->at_line_start = text[length - 1] == '\n';
}

bool console_at_line_start(const console *c)
{
	return c->at_line_start;
}

void console_prompt_name(console *c, const char *prompt)
{
#if CLEWMARK_LINE_EDITING
	if (c->mode == CONSOLE_EDITS && !word_waits(c)) {
		c->prompt = prompt;
		return;
	}
#endif
	console_write(c, prompt);
}

int console_peek_name(console *c)
{
#if CLEWMARK_LINE_EDITING
	while (c->mode == CONSOLE_EDITS) {
		int byte = text_peek_byte(&c->input);
		if (byte >= 0)
			return byte;
		// A line ends in its line feed: a reader ended before it met a Ctrl-Z.
		if (c->line_holds_ctrl_z || !read_edited_line(c))
			c->mode = CONSOLE_ENDED;
	}
#endif
	return peek_input(c);
}

int console_read(console *c)
{
	peek_input(c);
	return text_read_byte(&c->input);
}

void console_stop_editing(console *c)
{
#if CLEWMARK_LINE_EDITING
	// Once the input has ended, the ended reader stays and gives nothing more.
	if (c->mode == CONSOLE_EDITS) {
		text_reader_open(&c->input, PLATFORM_STDIN, c->block, sizeof c->block);
		c->mode = CONSOLE_READS;
	}
	editor_end(&c->editor);
	// Should the terminal refuse, the answer typed next is not echoed; the
	// answer is still only taken as Y or N.
	platform_show_typing();
#else
	(void)c;
#endif
}

void console_discard_typed_ahead(console *c)
{
	if (!platform_stdin_is_terminal())
		return;
	text_discard_buffered(&c->input);
	// Should the terminal refuse, the next read takes what was typed ahead:
	// an answer is still only taken as Y or N, so nothing unasked happens.
	platform_flush_terminal_input();
}

void console_end_open_line(console *c)
{
	if (platform_end_of_input_leaves_line_open())
		console_write(c, "\n");
}
