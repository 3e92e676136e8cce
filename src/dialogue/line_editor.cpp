// The line editor of the name prompts, on libedit: emacs keys, this run's
// lines as history (no history file, no settings file), and Tab completing
// file names as a shell does.

#include "line_editor.h"

#include <histedit.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include "completion.h"
#include "../platform/platform.h"
#include "../trim/rules.h"

// Lines kept for Up and Down: far more than a run has prompts.
enum { HISTORY_LINES = 100 };

// Bytes of a line handed on at once: a longer line goes in several parts.
enum { LINE_BYTES = 4096 };

static EditLine *editor;
static History *run_history;
static const char *shown_prompt = "";

// The Tabs typed on the word being edited.
static tab_completion tab;
static const completion &found = tab.found;

// The line read last, in the locale's bytes: the characters of the editor's
// line from line_next on are still to be handed on.
static char line_bytes[LINE_BYTES];
static const wchar_t *line_next, *line_end;

// A line that holds a byte the editor cannot carry: its bytes as typed so far,
// whether more of it is still to be read without the editor, and whether the
// input ended in it.
static char unedited[LINE_BYTES];
static size_t unedited_size;
static bool unedited_open, input_ended;

static char *prompt_of_line(EditLine *)
{
	return const_cast<char *>(shown_prompt);
}

// Writes to the terminal. As with any console text, a failure leaves nobody
// to tell, and the editor redraws the line all the same.
static void show(const char *text, size_t size)
{
	platform_write(PLATFORM_STDOUT, text, size);
}

// Puts the characters from *from up to end into bytes, as many as fit in
// room, and moves *from past them. The number of bytes, or -1 when a
// character has no bytes in the locale.
static long encode(const wchar_t **from, const wchar_t *end, char *bytes, size_t room)
{
	size_t used = 0;
	mbstate_t state = {};
	for (; *from < end && room - used >= MB_LEN_MAX; (*from)++) {
		size_t size = wcrtomb(bytes + used, **from, &state);
		if (size == (size_t)-1)
			return -1;
		used += size;
	}
	return (long)used;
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

// Appends bytes to the unedited line, as far as they fit; the bell rings
// for bytes that do not.
static void keep_unedited(const char *bytes, size_t size)
{
	size_t room = sizeof unedited - unedited_size;
	if (size > room) {
		show("\a", 1);
		size = room;
	}
	memcpy(unedited + unedited_size, bytes, size);
	unedited_size += size;
}

// Ends the unedited line with its line feed, on the screen too.
static void end_unedited(void)
{
	keep_unedited("\n", 1);
	show("\r\n", 2);
	unedited_open = false;
}

// Takes the rest of the line from what the terminal has received already,
// while the editor had its echo off, showing it. Enter typed then arrives as
// a carriage return or a line feed (the editor has the terminal swap them).
static void take_typed_ahead(void)
{
	while (unedited_open && platform_typed_ahead() > 0) {
		char byte;
		if (platform_read(PLATFORM_STDIN, &byte, 1) != 1)
			return;
		if (byte == '\r' || byte == '\n') {
			end_unedited();
		} else {
			keep_unedited(&byte, 1);
			show(&byte, 1);
		}
	}
}

// Ends the editing of the line at bytes the editor cannot carry: the line
// so far, with the bytes at the cursor, is shown as it now stands and kept as
// typed. Unless the last byte ends the line, the rest of it is read without
// the editor.
static void give_up_line(const char *bytes, size_t size)
{
	const LineInfoW *line = el_wline(editor);
	const wchar_t *at = line->buffer;
	unedited_size = 0;
	bool ends = bytes[size - 1] == '\n' || bytes[size - 1] == '\r';
	long before = encode(&at, line->cursor, unedited, sizeof unedited);
	unedited_size = before > 0 ? (size_t)before : 0;
	keep_unedited(bytes, ends ? size - 1 : size);
	size_t shown_from = unedited_size - (ends ? size - 1 : size);
	long after = encode(&at, line->lastchar, unedited + unedited_size,
			    sizeof unedited - unedited_size);
	unedited_size += after > 0 ? (size_t)after : 0;
	show(unedited + shown_from, unedited_size - shown_from);
	unedited_open = true;
	if (ends)
		end_unedited();
	take_typed_ahead();
}

// Reads one character for the editor from standard input: bytes of the
// locale that make one character it carries. Other bytes end the editing of
// the line (give_up_line), as a read error does: -1.
static int read_character(EditLine *, wchar_t *character)
{
	char bytes[MB_LEN_MAX];
	size_t size = 0;
	*character = L'\0';
	for (;;) {
		long got = platform_read(PLATFORM_STDIN, bytes + size, 1);
		if (got <= 0)
			return got == 0 ? 0 : -1;
		size++;
		mbstate_t state = {};
		size_t used = mbrtowc(character, bytes, size, &state);
		if (used == (size_t)-2 && size < MB_LEN_MAX)
			continue;
		if (used != (size_t)-1 && used != (size_t)-2 && carried(*character, bytes, size))
			return 1;
		// Backspace right after such a byte takes it back, unshown as it was.
		if (size >= 2 && (bytes[size - 1] == '\x7f' || bytes[size - 1] == '\b'))
			size -= 2;
		if (size == 0)
			continue;
		give_up_line(bytes, size);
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

// Lines of the terminal that a listing may fill: the prompt's line and the
// line that tells how many were left out stay in sight.
static int listing_lines(void)
{
	int lines = 24;
	el_get(editor, EL_GETTC, "li", &lines);
	return lines > 3 ? lines - 2 : 1;
}

// Lists the matches under the line typed, on lines as wide as the terminal.
static void show_matches(void)
{
	int columns = 80;
	el_get(editor, EL_GETTC, "co", &columns);
	show("\r\n", 2);
	list_matches(found, columns, listing_lines());
}

// Tab: completes a unique match, or the matches' common start; a second Tab
// on the same word lists them; no match rings the bell.
static unsigned char complete_name(EditLine *, int)
{
	const LineInfo *line = el_line(editor);
	const char *word = word_before_cursor(line);
	const char *addition;
	int done = complete_at_tab(&tab, word, (size_t)(line->cursor - word), whole_characters,
				   &addition);
	if (done == TAB_NOTHING)
		return CC_REFRESH_BEEP;
	if (done == TAB_LISTS) {
		show_matches();
		return CC_REDISPLAY;
	}
	if (*addition != '\0' && el_insertstr(editor, addition) != 0) {
		tab.listing_due = false;
		return CC_REFRESH_BEEP;
	}
	return done == TAB_COMPLETES || *addition != '\0' ? CC_REFRESH : CC_REFRESH_BEEP;
}

// Deletes the character at the cursor; at the end of the line rings the bell.
static unsigned char delete_at_cursor(EditLine *, int)
{
	const LineInfo *line = el_line(editor);
	if (line->cursor == line->lastchar)
		return CC_REFRESH_BEEP;
	el_cursor(editor, 1);
	el_deletestr(editor, 1);
	return CC_REFRESH;
}

// Ctrl-D: on an empty line the end of the input, shown as the terminal
// shows it (not at all); elsewhere it deletes the character at the cursor.
static unsigned char end_or_delete(EditLine *, int key)
{
	const LineInfo *line = el_line(editor);
	if (line->buffer == line->lastchar)
		return CC_EOF;
	return delete_at_cursor(editor, key);
}

// The keys whose binding in libedit's emacs map differs, or follows the
// terminal's settings or its entry in the terminal database: Home, End and
// Delete in each encoding that common terminals send.
static const char *const key_bindings[][2] = {
	{"^I", "clewmark-complete"},
	{"^D", "clewmark-end-or-delete"},
	{"^U", "em-kill-line"},
	{"^W", "ed-delete-prev-word"},
	{"\\e[H", "ed-move-to-beg"},
	{"\\eOH", "ed-move-to-beg"},
	{"\\e[1~", "ed-move-to-beg"},
	{"\\e[7~", "ed-move-to-beg"},
	{"\\e[F", "ed-move-to-end"},
	{"\\eOF", "ed-move-to-end"},
	{"\\e[4~", "ed-move-to-end"},
	{"\\e[8~", "ed-move-to-end"},
	{"\\e[3~", "clewmark-delete"},
};

// Capabilities of the terminal the editor does without. Deleting characters
// in the line: next to a wide character libedit then leaves the cursor a
// column off, so it writes the rest of the line again instead. Tabs for
// moving right, which libedit would take up once a capability is set: the
// prompts stay the bytes they are.
static const char *const capabilities_unused[][2] = {{"dc", ""}, {"DC", ""}, {"pt", "no"}};

static int set_up_editor(void)
{
	HistEvent event;
	if (history(run_history, &event, H_SETSIZE, HISTORY_LINES) < 0 ||
	    el_set(editor, EL_EDITOR, "emacs") != 0 || el_set(editor, EL_SIGNAL, 1) != 0 ||
	    el_set(editor, EL_HIST, history, run_history) != 0 ||
	    el_set(editor, EL_PROMPT, prompt_of_line) != 0 ||
	    el_set(editor, EL_GETCFN, read_character) != 0 ||
	    el_set(editor, EL_ADDFN, "clewmark-complete", "Complete a file name",
		   complete_name) != 0 ||
	    el_set(editor, EL_ADDFN, "clewmark-end-or-delete", "End the input or delete a character",
		   end_or_delete) != 0 ||
	    el_set(editor, EL_ADDFN, "clewmark-delete", "Delete the character at the cursor",
		   delete_at_cursor) != 0)
		return -1;
	for (const auto &binding : key_bindings)
		if (el_set(editor, EL_BIND, binding[0], binding[1], nullptr) != 0)
			return -1;
	for (const auto &capability : capabilities_unused)
		if (el_set(editor, EL_SETTC, capability[0], capability[1], nullptr) != 0)
			return -1;
	return 0;
}

int editor_start(void)
{
	// The editor needs the terminal database's entry for TERM: without one
	// it would say so and edit as on a dumb terminal.
	if (platform_terminal_known() != 1)
		return -1;
	// The character set the editor reads in: the locale's, or UTF-8 where
	// that is plain ASCII; a byte that makes no character in it is then
	// taken as typed, without the editor.
	platform_use_typing_locale();
	editor = el_init("clewmark", stdin, stdout, stderr);
	run_history = history_init();
	if (editor != nullptr && run_history != nullptr && set_up_editor() == 0)
		return 0;
	if (editor != nullptr)
		el_end(editor);
	if (run_history != nullptr)
		history_end(run_history);
	editor = nullptr;
	run_history = nullptr;
	return -1;
}

// Keeps a line that holds a word for Up and Down, without its line feed.
static void remember(const char *line, size_t size)
{
	static char kept[1024];
	while (size > 0 && is_white_space((unsigned char)line[size - 1]))
		size--;
	size_t start = 0;
	while (start < size && is_white_space((unsigned char)line[start]))
		start++;
	if (start == size || size >= sizeof kept)
		return;
	memcpy(kept, line, size);
	kept[size] = '\0';
	HistEvent event;
	// A line the history cannot keep is only one that Up will not bring back.
	history(run_history, &event, H_ENTER, kept);
}

// Reads the rest of an unedited line as the terminal delivers it, echoed and
// erased by the terminal itself, up to its line feed or the end of the input.
static const char *read_on_unedited(size_t *size)
{
	while (unedited_open && unedited_size < sizeof unedited) {
		long got = platform_read(PLATFORM_STDIN, unedited + unedited_size,
					 sizeof unedited - unedited_size);
		if (got <= 0) {
			input_ended = true;
			break;
		}
		unedited_size += (size_t)got;
		unedited_open = unedited[unedited_size - 1] != '\n';
	}
	*size = unedited_size;
	unedited_size = 0;
	return *size > 0 ? unedited : nullptr;
}

// The next part of the line the editor read last, in the locale's bytes.
static const char *next_part(size_t *size)
{
	long bytes = encode(&line_next, line_end, line_bytes, sizeof line_bytes);
	if (bytes <= 0)
		return nullptr;
	*size = (size_t)bytes;
	return line_bytes;
}

const char *editor_read_line(const char *prompt, size_t *size)
{
	if (unedited_open || unedited_size > 0)
		return read_on_unedited(size);
	if (line_next < line_end)
		return next_part(size);
	if (input_ended)
		return nullptr;
	shown_prompt = prompt;
	tab.listing_due = false;
	int count = 0;
	const wchar_t *line = el_wgets(editor, &count);
	// A line that the editor could not carry cannot be brought back by it.
	if (unedited_size > 0)
		return read_on_unedited(size);
	if (line == nullptr || count <= 0)
		return nullptr;
	line_next = line;
	line_end = line + count;
	const char *bytes = next_part(size);
	if (bytes != nullptr && line_next == line_end)
		remember(bytes, *size);
	return bytes;
}
