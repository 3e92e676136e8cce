// The console: prompts written to standard output at once, and standard
// input read a byte at a time under the text reading rules; name lines
// through the line editor where the terminal allows.

#include "console.h"

#include <string.h>

#include "../platform/platform.h"
#include "../trim/rules.h"
#include "../trim/text_file.h"
#if CLEWMARK_LINE_EDITING
#include "line_editor.h"
#endif

static char console_block[4096];
static text_reader console_input;

// Where the cursor stands: at the start of an empty line, or not known to.
// The banner's line feeds come first.
static bool at_line_start;

#if CLEWMARK_LINE_EDITING
// While set, console_input reads the line the editor returned last.
static bool editing;
// The editor gave the end of the input, or a Ctrl-Z in its line was reached.
static bool editor_ended;
// The line held a Ctrl-Z: once its reader comes to an end, the input has ended.
static bool line_holds_ctrl_z;
// What the editor shows before the next line it reads.
static const char *editor_prompt = "";

// Reads the next line through the editor into console_input; false at the
// end of the input.
static bool read_edited_line(void)
{
	size_t size;
	const char *line = editor_read_line(editor_prompt, &size);
	editor_prompt = "";
	// The editor echoes what is typed, and leaves the echo on when it ends
	// a line: a line typed before its next read is then shown once, by it.
	// Should the terminal refuse, such a line only shows twice.
	platform_hide_typing(PLATFORM_STDIN);
	if (line == nullptr)
		return false;
	at_line_start = line[size - 1] == '\n';
	line_holds_ctrl_z = memchr(line, CTRL_Z, size) != nullptr;
	text_reader_memory(&console_input, line, size, console_block, sizeof console_block,
			   sizeof console_block);
	return true;
}

// True when a byte that is not white space waits in the edited line.
static bool word_waits(void)
{
	const text_reader &line = console_input;
	for (size_t at = line.start; at < line.end; at++)
		if (!is_white_space((unsigned char)line.block[at]))
			return true;
	for (size_t at = 0; at < line.source_left; at++)
		if (!is_white_space((unsigned char)line.source[at]))
			return true;
	return false;
}
#endif

void console_open(void)
{
	// Should it fail, input still comes, only with the platform's own line ends.
	platform_prepare_console();
	text_reader_open(&console_input, PLATFORM_STDIN, console_block, sizeof console_block);
#if CLEWMARK_LINE_EDITING
	// Without an editor the names are read as from any terminal. With it,
	// what is typed ahead is not echoed before the editor shows it.
	editing = platform_terminal_can_edit() && platform_hide_typing(PLATFORM_STDIN) == 0;
	if (editing && editor_start() != 0) {
		platform_show_typing();
		editing = false;
	}
	if (editing)
		text_reader_memory(&console_input, "", 0, console_block, sizeof console_block,
				   sizeof console_block);
#endif
}

// The next byte of standard input without taking it. A line that a terminal
// delivers has been echoed: it leaves the cursor at the start of a line when
// it ends in its line feed.
static int peek_input(void)
{
	bool delivers = console_input.fd >= 0 && console_input.start == console_input.end;
	int byte = text_peek_byte(&console_input);
	if (delivers && console_input.end > 0 && platform_stdin_is_terminal())
		at_line_start = console_input.block[console_input.end - 1] == '\n';
	return byte;
}

void console_write(const char *text)
{
	// A console that cannot be written to leaves nobody to tell; the run goes
	// on, and its exit status still tells how it went.
	size_t length = strlen(text);
	platform_write(PLATFORM_STDOUT, text, length);
	if (length > 0)
		at_line_start = text[length - 1] == '\n';
}

bool console_at_line_start(void)
{
	return at_line_start;
}

void console_prompt_name(const char *prompt)
{
#if CLEWMARK_LINE_EDITING
	if (editing && !editor_ended && !word_waits()) {
		editor_prompt = prompt;
		return;
	}
#endif
	console_write(prompt);
}

int console_peek_name(void)
{
#if CLEWMARK_LINE_EDITING
	while (editing && !editor_ended) {
		int byte = text_peek_byte(&console_input);
		if (byte >= 0)
			return byte;
		// A line ends in its line feed: a reader ended before it met a Ctrl-Z.
		if (line_holds_ctrl_z || !read_edited_line())
			editor_ended = true;
	}
#endif
	return peek_input();
}

int console_read(void)
{
	peek_input();
	return text_read_byte(&console_input);
}

void console_discard_typed_ahead(void)
{
#if CLEWMARK_LINE_EDITING
	// Once the input has ended, the ended reader stays and gives nothing more.
	if (editing && !editor_ended)
		text_reader_open(&console_input, PLATFORM_STDIN, console_block, sizeof console_block);
	// Should the terminal refuse, the answer typed next is not echoed; the
	// answer is still only taken as Y or N.
	if (editing)
		platform_show_typing();
	editing = false;
#endif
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
