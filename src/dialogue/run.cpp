// One run: the banner, the two names, the overwrite question, the pass, the
// outcome sentence and the closing pause.

#include "console.h"
#include "progress.h"
#include "../platform/platform.h"
#include "../trim/trim.h"

static const char text_banner[] = "\n*** Clewmark v1.0 by Oskvald ***\n\n";
static const char text_input_prompt[] = "Input filename:  ";
static const char text_output_prompt[] = "Output filename: ";
static const char text_name_too_long[] = "\nFile name is too long (at most 29 bytes).\n";
static_assert(NAME_SIZE == 30, "text_name_too_long names the longest name that fits");
static const char text_input_missing[] = "\nInput file does not exists.\n";
static const char text_overwrite[] =
	"Output file already exists. It will be overwritten. Continue? (Y/N) ";
static const char text_saved[] = "\nFile is trimmed and saved.\n";
static const char text_not_saved[] = "\nCannot save output file.\n";

// Result of name entry.
enum {
	NAMES_READY = 0,      // the input exists and the output does not
	NAMES_NO_INPUT = 1,   // the input cannot be opened; the output was not asked for
	NAMES_OUTPUT_EXISTS = 2
};

// Result of reading one name.
enum {
	NAME_TAKEN = 0,    // the name (empty at the end of the input) is in the buffer
	NAME_TOO_LONG = 1  // the word did not fit and was dropped; the buffer is empty
};

static int file_exists(const char *name)
{
	return platform_can_read(name);
}

// file_exists for the output's name as the trim will follow it: a link that
// the trim refuses to follow leads to no file, and nothing is asked.
static int output_exists(const char *name)
{
	return platform_can_read_output(name);
}

// Skips white space, then takes the bytes up to the next white space, which
// stays unread. A word longer than the buffer is read to its end and dropped.
static int read_name(console *c, char *name)
{
	int byte;
	while ((byte = console_peek_name(c)) >= 0 && is_white_space(byte))
		console_read(c);
	int length = 0;
	int too_long = 0;
	while ((byte = console_peek_name(c)) >= 0 && !is_white_space(byte)) {
		console_read(c);
		if (length < NAME_SIZE - 1)
			name[length++] = (char)byte;
		else
			too_long = 1;
	}
	name[too_long ? 0 : length] = '\0';
	return too_long ? NAME_TOO_LONG : NAME_TAKEN;
}

static void ask_name(console *c, const char *prompt, char *name)
{
	for (;;) {
		console_prompt_name(c, prompt);
		if (read_name(c, name) == NAME_TAKEN)
			return;
		console_write(c, text_name_too_long);
	}
}

static int ask_file_names(console *c)
{
	console_write(c, text_banner);
	ask_name(c, text_input_prompt, input_name);
	if (!file_exists(input_name))
		return NAMES_NO_INPUT;
	ask_name(c, text_output_prompt, output_name);
	return output_exists(output_name) ? NAMES_OUTPUT_EXISTS : NAMES_READY;
}

// True for Y, false for N; any other character asks again. The end of the
// input counts as N, so the question is never repeated without end; on a
// terminal its line is ended, for the shell's prompt.
static bool confirm_overwrite(console *c)
{
	for (;;) {
		console_write(c, text_overwrite);
		console_stop_editing(c);
		console_discard_typed_ahead(c);
		int answer = console_read(c);
		if (answer < 0) {
			console_end_open_line(c);
			return false;
		}
		if (answer >= 'a' && answer <= 'z')
			answer -= 'a' - 'A';
		if (answer == 'Y')
			return true;
		if (answer == 'N')
			return false;
	}
}

static void wait_for_enter(console *c)
{
	console_stop_editing(c);
	console_discard_typed_ahead(c);
	console_read(c);
}

// Exit status.
enum {
	EXIT_TRIMMED = 0,        // the pass ran, whatever its outcome
	EXIT_NO_INPUT = 1,       // the input file cannot be opened for reading
	EXIT_NOT_OVERWRITTEN = 2 // the output exists and the user answered N
};

int main()
{
	console c;
	console_open(&c);
	int names = ask_file_names(&c);
	if (names == NAMES_NO_INPUT) {
		console_write(&c, text_input_missing);
		wait_for_enter(&c);
		return EXIT_NO_INPUT;
	}
	if (names == NAMES_OUTPUT_EXISTS && !confirm_overwrite(&c))
		return EXIT_NOT_OVERWRITTEN;
	// The names are read: the editor's part ends before the trim, which
	// turns the echo off and on again itself.
	console_stop_editing(&c);
	progress_line line;
	int outcome = trim_file(progress_watch(&line, console_at_line_start(&c)));
	progress_erase(&line);
	console_write(&c, outcome == TRIM_SAVED ? text_saved : text_not_saved);
	wait_for_enter(&c);
	return EXIT_TRIMMED;
}
