// The line editor of the name prompts, on libedit: emacs keys, this run's
// lines as history (no history file, no settings file), and Tab completing
// file names as a shell does.

#include "line_editor.h"

#include <histedit.h>
#include <limits.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include "completion.h"
#include "editor_commands.h"
#include "editor_keys.h"
#include "listing.h"
#include "unedited_line.h"
#include "../platform/platform.h"
#include "../trim/rules.h"

// Lines kept for Up and Down: far more than a run has prompts.
enum { HISTORY_LINES = 100 };

static line_editor *state_of(EditLine *editor)
{
	void *state = nullptr;
	el_get(editor, EL_CLIENTDATA, &state);
	return (line_editor *)state;
}

static char *prompt_of_line(EditLine *editor)
{
	return const_cast<char *>(state_of(editor)->prompt);
}

// True when the character that the bytes make goes into the line as those
// bytes: it encodes back to them, and the editor inserts it rather than
// taking it for a command (as it takes the unprintable ones of 0x80 to 0xFF).
static bool carried(wchar_t character, const char *bytes, size_t size)
{
	char again[MB_LEN_MAX];
	mbstate_t state = {};
	if (wcrtomb(again, character, &state) != size || memcmp(again, bytes, size) != 0)
		return false;
	return character < 0x80 || character > 0xFF || iswprint((wint_t)character);
}

// Reads one byte of a key: the one an escape was followed by, when one
// waits. 1, 0 at the end of the input, -1 on a read error.
static long read_byte(line_editor *state, char *byte)
{
	if (state->byte_after_escape >= 0) {
		*byte = (char)state->byte_after_escape;
		state->byte_after_escape = -1;
		return 1;
	}
	return platform_read(PLATFORM_STDIN, byte, 1);
}

// Reads the key that an escape starts and puts what the editor is to get
// for it in state->key (nothing, for one it does not take). 1, or what
// read_byte gave.
static long read_escape(line_editor *state)
{
	char sequence[KEY_SEQUENCE_BYTES];
	size_t length = 0;
	int kind = KEY_GOES_ON;
	while (kind == KEY_GOES_ON) {
		char byte;
		long got = read_byte(state, &byte);
		if (got <= 0)
			return got;
		kind = key_sequence_step(sequence, &length, byte);
		if (kind == KEY_ALT)
			state->byte_after_escape = (unsigned char)byte;
	}
	const char *taken = key_taken_as(sequence, length, kind);
	state->key_at = 0;
	state->key_length = 0;
	if (taken != nullptr)
		for (; taken[state->key_length] != '\0'; state->key_length++)
			state->key[state->key_length] = (wchar_t)(unsigned char)taken[state->key_length];
	return 1;
}

// Reads one character for the editor from standard input: a key sequence
// as key_taken_as translates it, or bytes of the locale that make one
// character it carries. Other bytes end the editing of the line
// (give_up_line), as a read error does: -1.
static int read_character(EditLine *editor, wchar_t *character)
{
	line_editor *state = state_of(editor);
	char bytes[MB_LEN_MAX];
	size_t size = 0;
	*character = L'\0';
	for (;;) {
		if (state->key_at < state->key_length) {
			*character = state->key[state->key_at++];
			return 1;
		}
		if (size == 0)
			editor_show_marks(editor, state->prompt);
		long got = read_byte(state, bytes + size);
		if (got > 0 && size == 0 && bytes[0] == '\x1b')
			got = read_escape(state);
		if (got <= 0)
			return got == 0 ? 0 : -1;
		if (size == 0 && bytes[0] == '\x1b')
			continue;
		size++;
		mbstate_t shift = {};
		size_t used = mbrtowc(character, bytes, size, &shift);
		if (used == (size_t)-2 && size < MB_LEN_MAX)
			continue;
		if (used != (size_t)-1 && used != (size_t)-2 && carried(*character, bytes, size))
			return 1;
		// Backspace right after such a byte takes it back, unshown as it was.
		if (size >= 2 && (bytes[size - 1] == '\x7f' || bytes[size - 1] == '\b'))
			size -= 2;
		if (size == 0)
			continue;
		give_up_line(state, bytes, size);
		return -1;
	}
}

// The longest start of text, at most length bytes, that is whole characters
// of the locale.
static size_t whole_characters(const char *text, size_t length)
{
	size_t whole = 0;
	mbstate_t state = {};
	while (whole < length) {
		wchar_t character;
		size_t size = mbrtowc(&character, text + whole, length - whole, &state);
		if (size == 0 || size == (size_t)-1 || size == (size_t)-2)
			break;
		whole += size;
	}
	return whole;
}

// The word that ends at the cursor, back to the white space before it.
static const char *word_before_cursor(const LineInfo *line)
{
	const char *word = line->cursor;
	while (word > line->buffer && !is_white_space((unsigned char)word[-1]))
		word--;
	return word;
}

// Tab on a unique match whose bytes the editor cannot carry: the editing of
// the line ends with the match in it, as for such bytes typed.
static unsigned char complete_unedited(line_editor *state, const char *addition)
{
	give_up_line(state, addition, strlen(addition));
	return CC_EOF;
}

// Tab: completes a unique match, or the matches' common start; a second Tab
// on the same word lists them; no match rings the bell.
static unsigned char complete_name(EditLine *editor, int)
{
	line_editor *state = state_of(editor);
	const LineInfo *line = el_line(editor);
	const char *word = word_before_cursor(line);
	const char *addition;
	int done = complete_at_tab(&state->tab, word, (size_t)(line->cursor - word),
				   whole_characters, &addition);
	if (done == TAB_NOTHING)
		return CC_REFRESH_BEEP;
	if (done == TAB_LISTS) {
		show_listing(editor, state->prompt, state->tab.found);
		return CC_REDISPLAY;
	}
	if (*addition != '\0' && el_insertstr(editor, addition) != 0) {
		state->tab.listing_due = false;
		return done == TAB_COMPLETES ? complete_unedited(state, addition) : CC_REFRESH_BEEP;
	}
	return done == TAB_COMPLETES || *addition != '\0' ? CC_REFRESH : CC_REFRESH_BEEP;
}

static const editor_command functions[] = {
	{L"clewmark-complete", L"Complete a file name", complete_name},
};

// The keys whose binding in libedit's emacs map differs, or follows the
// terminal's settings or its entry in the terminal database. Left, Right,
// Delete and the rest come translated by key_taken_as. Meta-x would open
// libedit's command line, which can drive the terminal.
static const char *const key_bindings[][2] = {
	{"^I", "clewmark-complete"},
	{"^D", "clewmark-end-or-delete"},
	{"^U", "em-kill-line"},
	{"^W", "clewmark-delete-word"},
	{"^B", "clewmark-back"},
	{"^F", "clewmark-forward"},
	{"^H", "clewmark-delete-before"},
	{"^?", "clewmark-delete-before"},
	{"\\e[3~", "clewmark-delete"},
	{"\\ex", "ed-unassigned"},
	{"\\eX", "ed-unassigned"},
};

// Capabilities of the terminal the editor does without. Inserting and
// deleting characters in the line: next to a wide character libedit then
// leaves the cursor a column off, so it writes the rest of the line again
// instead. Tabs for moving right, which libedit would take up once a
// capability is set: the prompts stay the bytes they are.
static const char *const capabilities_unused[][2] = {
	{"dc", ""}, {"DC", ""}, {"ic", ""}, {"IC", ""}, {"im", ""}, {"ei", ""}, {"ip", ""}, {"pt", "no"}};

// Outside editing the terminal keeps the echo off, which the console turns on
// where it wants it, and the user's own echoctl.
static int set_up_terminal_modes(EditLine *editor)
{
	return el_set(editor, EL_SETTY, "-x", "-echo", "echoctl", nullptr);
}

static int set_up_editor(line_editor *state)
{
	EditLine *editor = state->editor;
	HistEvent event;
	if (history(state->history, &event, H_SETSIZE, HISTORY_LINES) < 0 ||
	    el_set(editor, EL_CLIENTDATA, state) != 0 || el_set(editor, EL_EDITOR, "emacs") != 0 ||
	    el_set(editor, EL_SIGNAL, 1) != 0 ||
	    el_set(editor, EL_HIST, history, state->history) != 0 ||
	    el_set(editor, EL_PROMPT, prompt_of_line) != 0 ||
	    el_set(editor, EL_GETCFN, read_character) != 0 || set_up_terminal_modes(editor) != 0)
		return -1;
	if (editor_add_commands(editor) != 0 || editor_add(editor, functions, sizeof functions / sizeof functions[0]) != 0)
		return -1;
	for (const auto &binding : key_bindings)
		if (el_set(editor, EL_BIND, binding[0], binding[1], nullptr) != 0)
			return -1;
	for (const auto &capability : capabilities_unused)
		if (el_set(editor, EL_SETTC, capability[0], capability[1], nullptr) != 0)
			return -1;
	return 0;
}

int editor_start(line_editor *state)
{
	state->prompt = "";
	state->tab.listing_due = false;
	state->line_next = state->line_end = nullptr;
	state->unedited_size = 0;
	state->unedited_open = state->input_ended = false;
	state->key_at = state->key_length = 0;
	state->byte_after_escape = -1;
	// The editor needs the terminal database's entry for TERM: without one
	// it would say so and edit as on a dumb terminal.
	if (platform_terminal_known() != 1)
		return -1;
	// The character set the editor reads in: the locale's, or UTF-8 where
	// that is plain ASCII; a byte that makes no character in it is then
	// taken as typed, without the editor.
	platform_use_typing_locale();
	state->editor = el_init("clewmark", stdin, stdout, stderr);
	state->history = history_init();
	if (state->editor != nullptr && state->history != nullptr && set_up_editor(state) == 0)
		return 0;
	editor_end(state);
	return -1;
}

void editor_end(line_editor *state)
{
	if (state->editor != nullptr)
		el_end(state->editor);
	if (state->history != nullptr)
		history_end(state->history);
	state->editor = nullptr;
	state->history = nullptr;
}

// Keeps a line that holds a word for Up and Down, without its line feed.
static void remember(line_editor *state, const char *line, size_t size)
{
	char *kept = state->remembered;
	while (size > 0 && is_white_space((unsigned char)line[size - 1]))
		size--;
	size_t start = 0;
	while (start < size && is_white_space((unsigned char)line[start]))
		start++;
	if (start == size || size >= sizeof state->remembered)
		return;
	memcpy(kept, line, size);
	kept[size] = '\0';
	HistEvent event;
	// A line the history cannot keep is only one that Up will not bring back.
	history(state->history, &event, H_ENTER, kept);
}

// The next part of the line the editor read last, in the locale's bytes.
static const char *next_part(line_editor *state, size_t *size)
{
	long bytes = encode(&state->line_next, state->line_end, state->line_bytes,
			    sizeof state->line_bytes);
	if (bytes <= 0)
		return nullptr;
	*size = (size_t)bytes;
	return state->line_bytes;
}

const char *editor_read_line(line_editor *state, const char *prompt, size_t *size)
{
	if (state->unedited_open || state->unedited_size > 0)
		return read_on_unedited(state, size);
	if (state->line_next < state->line_end)
		return next_part(state, size);
	if (state->input_ended)
		return nullptr;
	state->prompt = prompt;
	state->tab.listing_due = false;
	int count = 0;
	const wchar_t *line = el_wgets(state->editor, &count);
	// A line that the editor could not carry cannot be brought back by it.
	if (state->unedited_size > 0)
		return read_on_unedited(state, size);
	if (line == nullptr || count <= 0)
		return nullptr;
	state->line_next = line;
	state->line_end = line + count;
	const char *bytes = next_part(state, size);
	if (bytes != nullptr && state->line_next == state->line_end)
		remember(state, bytes, *size);
	return bytes;
}
