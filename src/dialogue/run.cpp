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

int file_exists(const char *name)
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
static int read_name(char *name)
{
	int byte;
	while ((byte = console_peek_name()) >= 0 && is_white_space(byte))
		console_read();
	int length = 0;
	int too_long = 0;
	while ((byte = console_peek_name()) >= 0 && !is_white_space(byte)) {
		console_read();
		if (length < NAME_SIZE - 1)
			name[length++] = (char)byte;
		else
			too_long = 1;
	}
	name[too_long ? 0 : length] = '\0';
	return too_long ? NAME_TOO_LONG : NAME_TAKEN;
}

static void ask_name(const char *prompt, char *name)
{
	for (;;) {
		console_prompt_name(prompt);
		if (read_name(name) == NAME_TAKEN)
			return;
		console_write(text_name_too_long);
	}
}

int ask_file_names(void)
{
	console_write(text_banner);
	ask_name(text_input_prompt, input_name);
	if (!file_exists(input_name))
		return NAMES_NO_INPUT;
	ask_name(text_output_prompt, output_name);
	return output_exists(output_name) ? NAMES_OUTPUT_EXISTS : NAMES_READY;
}

// True for Y, false for N; any other character asks again. The end of the
// input counts as N, so the question is never repeated without end; on a
// terminal its line is ended, for the shell's prompt.
bool confirm_overwrite(void)
{
	for (;;) {
		console_write(text_overwrite);
		console_discard_typed_ahead();
		int answer = console_read();
		if (answer < 0) {
			console_end_open_line();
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

void wait_for_enter(void)
{
	console_discard_typed_ahead();
	console_read();
}

// Exit status.
enum {
	EXIT_TRIMMED = 0,        // the pass ran, whatever its outcome
	EXIT_NO_INPUT = 1,       // the input file cannot be opened for reading
	EXIT_NOT_OVERWRITTEN = 2 // the output exists and the user answered N
};

int main()
{
	console_open();
	int names = ask_file_names();
	if (names == NAMES_NO_INPUT) {
		console_write(text_input_missing);
		wait_for_enter();
		return EXIT_NO_INPUT;
	}
	if (names == NAMES_OUTPUT_EXISTS && !confirm_overwrite())
		return EXIT_NOT_OVERWRITTEN;
	progress_line line;
	int outcome = trim_file(progress_watch(&line, console_at_line_start()));
	progress_erase(&line);
	console_write(outcome == TRIM_SAVED ? text_saved : text_not_saved);
	wait_for_enter();
	return EXIT_TRIMMED;
}
