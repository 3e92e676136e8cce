// The name prompts at a Windows console: the console edits the line and
// keeps its history itself; Tab completes a file name by the rules of
// completion.cpp. The interface of line_editor.h.

#include "line_editor.h"

#include <string.h>

#include "completion.h"
#include "listing.h"
#include "../platform/platform.h"
#include "../platform/windows_console.h"
#include "../trim/rules.h"

// As with any console text, a failure leaves nobody to tell.
static void show(const char *text)
{
	platform_write(PLATFORM_STDOUT, text, strlen(text));
}

int editor_start(line_editor *state)
{
	state->tab.listing_due = false;
	return platform_console_line_start(&state->start);
}

void editor_end(line_editor *)
{
}

// Lists the matches under the line, then shows the prompt and the line again.
static void show_matches(line_editor *state, const char *prompt, size_t length)
{
	int columns = platform_terminal_columns(PLATFORM_STDOUT);
	int rows = platform_console_rows();
	show("\r\n");
	// The prompt's line and the line that tells how many were left out stay in sight.
	list_matches(state->tab.found, columns > 0 ? columns - 1 : 79, rows > 3 ? rows - 2 : 1);
	show(prompt);
	platform_console_line_start(&state->start);
	platform_show_console_line(&state->start, state->line, length);
}

// A Tab at tab_at in the line of length bytes: the word before it completed
// in the line, which is shown again. The line's new length.
static size_t complete_in_line(line_editor *state, const char *prompt, size_t length,
			       size_t tab_at)
{
	size_t word = tab_at;
	while (word > 0 && !is_white_space((unsigned char)state->line[word - 1]))
		word--;
	const char *addition;
	int done = complete_at_tab(&state->tab, state->line + word, tab_at - word,
				   platform_whole_characters, &addition);
	if (done == TAB_LISTS) {
		show_matches(state, prompt, length);
		return length;
	}
	size_t added = strlen(addition);
	if (length + added > sizeof state->line) {
		state->tab.listing_due = false;
		done = TAB_NOTHING;
	} else if (added > 0) {
		memmove(state->line + tab_at + added, state->line + tab_at, length - tab_at);
		memcpy(state->line + tab_at, addition, added);
		length += added;
	}
	if (done == TAB_NOTHING || (done == TAB_SHARED && added == 0))
		show("\a");
	platform_show_console_line(&state->start, state->line, length);
	return length;
}

const char *editor_read_line(line_editor *state, const char *prompt, size_t *size)
{
	show(prompt);
	if (platform_console_line_start(&state->start) != 0)
		return nullptr;
	state->tab.listing_due = false;
	size_t shown = 0;
	for (;;) {
		long tab_at;
		long length = platform_read_console_line(&state->start, state->line, sizeof state->line,
							 shown, &tab_at);
		if (length <= 0)
			return nullptr;
		if (tab_at < 0) {
			*size = (size_t)length;
			return state->line;
		}
		shown = complete_in_line(state, prompt, (size_t)length, (size_t)tab_at);
	}
}
