// The line editor of the name prompts, on libedit: emacs keys, this run's
// lines as history (no history file, no settings file), and Tab completing
// file names as a shell does.

#include "line_editor.h"

#include <histedit.h>
#include <stdio.h>
#include <string.h>

#include "completion.h"
#include "../platform/platform.h"
#include "../trim/trim.h"

// Lines kept for Up and Down: far more than a run has prompts.
enum { HISTORY_LINES = 100 };

static EditLine *editor;
static History *run_history;
static const char *shown_prompt = "";

// The matches of the last Tab, and the word it left when it left several:
// a Tab on that same word lists them.
static completion found;
static char listed_word[NAME_SIZE + 1];
static bool listing_due;

static char *prompt_of_line(EditLine *)
{
	return const_cast<char *>(shown_prompt);
}

// The word that ends at the cursor, back to the white space before it.
static const char *word_before_cursor(const LineInfo *line)
{
	const char *word = line->cursor;
	while (word > line->buffer && !is_white_space((unsigned char)word[-1]))
		word--;
	return word;
}

// Writes to the terminal. As with any console text, a failure leaves nobody
// to tell, and the editor redraws the line all the same.
static void show(const char *text, size_t size)
{
	platform_write(PLATFORM_STDOUT, text, size);
}

// Writes the matches on lines as wide as the terminal, under the line typed.
// Whether the terminal turns a line feed into CR LF while the editor reads
// is its own setting: both are written.
static void list_matches(void)
{
	int columns = 80;
	el_get(editor, EL_GETTC, "co", &columns);
	show("\r\n", 2);
	int used = 0;
	for (int i = 0; i < found.listed; i++) {
		int length = (int)strlen(found.names[i]);
		if (used > 0 && used + 2 + length > columns) {
			show("\r\n", 2);
			used = 0;
		}
		if (used > 0) {
			show("  ", 2);
			used += 2;
		}
		show(found.names[i], (size_t)length);
		used += length;
	}
	show("\r\n", 2);
}

// Tab: completes a unique match, or the matches' common start; a second Tab
// on the same word lists them; no match rings the bell.
static unsigned char complete_name(EditLine *, int)
{
	const LineInfo *line = el_line(editor);
	const char *word = word_before_cursor(line);
	size_t length = (size_t)(line->cursor - word);
	bool again = listing_due && length == strlen(listed_word) &&
		     memcmp(word, listed_word, length) == 0;
	listing_due = false;
	if (complete_file_name(word, length, &found) != 0 || found.matches == 0)
		return CC_REFRESH_BEEP;
	if (found.matches > 1 && again) {
		list_matches();
		return CC_REDISPLAY;
	}
	// The word as the Tab leaves it, its folder part and the common start,
	// taken before the insertion may move the line.
	size_t folder = length - found.typed;
	memcpy(listed_word, word, folder);
	strcpy(listed_word + folder, found.common);
	const char *addition = found.common + found.typed;
	if (*addition != '\0' && el_insertstr(editor, addition) != 0)
		return CC_REFRESH_BEEP;
	if (found.matches == 1)
		return CC_REFRESH;
	listing_due = true;
	return *addition != '\0' ? CC_REFRESH : CC_REFRESH_BEEP;
}

// Ctrl-D: on an empty line the end of the input, shown as the terminal
// shows it (not at all); elsewhere it deletes the character at the cursor.
static unsigned char end_or_delete(EditLine *, int)
{
	const LineInfo *line = el_line(editor);
	if (line->buffer == line->lastchar)
		return CC_EOF;
	if (line->cursor == line->lastchar)
		return CC_REFRESH_BEEP;
	el_cursor(editor, 1);
	el_deletestr(editor, 1);
	return CC_REFRESH;
}

// The keys whose binding in libedit's emacs map differs, or follows the terminal's settings.
static const char *const key_bindings[][2] = {
	{"^I", "clewmark-complete"},
	{"^D", "clewmark-end-or-delete"},
	{"^U", "em-kill-line"},
	{"^W", "ed-delete-prev-word"},
};

static int set_up_editor(void)
{
	HistEvent event;
	if (history(run_history, &event, H_SETSIZE, HISTORY_LINES) < 0 ||
	    el_set(editor, EL_EDITOR, "emacs") != 0 || el_set(editor, EL_SIGNAL, 1) != 0 ||
	    el_set(editor, EL_HIST, history, run_history) != 0 ||
	    el_set(editor, EL_PROMPT, prompt_of_line) != 0 ||
	    el_set(editor, EL_ADDFN, "clewmark-complete", "Complete a file name",
		   complete_name) != 0 ||
	    el_set(editor, EL_ADDFN, "clewmark-end-or-delete", "End the input or delete a character",
		   end_or_delete) != 0)
		return -1;
	for (const auto &binding : key_bindings)
		if (el_set(editor, EL_BIND, binding[0], binding[1], nullptr) != 0)
			return -1;
	return 0;
}

int editor_start(void)
{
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

const char *editor_read_line(const char *prompt, size_t *size)
{
	shown_prompt = prompt;
	listing_due = false;
	int count = 0;
	const char *line = el_gets(editor, &count);
	if (line == nullptr || count <= 0)
		return nullptr;
	*size = (size_t)count;
	remember(line, *size);
	return line;
}
