// File name completion: the entries of the folder a word names, matched
// against what is typed of its last part.

#include "completion.h"

#include <stdio.h>
#include <string.h>

#include "../platform/platform.h"

// Where a folder's part of a word ends, and what a folder's match ends in.
#if defined(_WIN32)
static bool is_separator(char c)
{
	return c == '\\' || c == '/';
}
static const char folder_end[] = "\\";
#else
static bool is_separator(char c)
{
	return c == '/';
}
static const char folder_end[] = "/";
#endif

// The word being completed, cut at its last '/'.
struct typed_word {
	char folder[NAME_SIZE + 1];  // with its '/', or "" for the current folder
	size_t folder_length;
	const char *start;           // the last part, which the names must begin with
	size_t start_length;
	completion *found;
};

static bool holds_white_space(const char *name)
{
	for (; *name != '\0'; name++)
		if (is_white_space((unsigned char)*name))
			return true;
	return false;
}

static bool matches(const typed_word &word, const char *name, size_t completed)
{
	if (strncmp(name, word.start, word.start_length) != 0)
		return false;
	if (name[0] == '.' && (word.start_length == 0 || word.start[0] != '.'))
		return false;
	return word.folder_length + completed <= NAME_SIZE - 1 && !holds_white_space(name);
}

// Shortens the common start to what it shares with name.
static void share_start(char *common, const char *name)
{
	size_t at = 0;
	while (common[at] != '\0' && common[at] == name[at])
		at++;
	common[at] = '\0';
}

// Puts the match among the names kept, in their order; when they are full,
// the last in order is the one left out.
static void keep_in_order(completion &found, const char *match)
{
	int low = 0, high = found.listed;
	while (low < high) {
		int middle = (low + high) / 2;
		if (strcmp(found.names[middle], match) < 0)
			low = middle + 1;
		else
			high = middle;
	}
	if (low == COMPLETION_LISTED)
		return;
	int moved = found.listed < COMPLETION_LISTED ? found.listed : COMPLETION_LISTED - 1;
	memmove(found.names[low + 1], found.names[low], (size_t)(moved - low) * sizeof found.names[0]);
	strcpy(found.names[low], match);
	if (found.listed < COMPLETION_LISTED)
		found.listed++;
}

static void take_entry(const char *name, int is_folder, void *context)
{
	typed_word &word = *(typed_word *)context;
	size_t length = strlen(name);
	size_t completed = length + (is_folder ? 1 : 0);
	if (!matches(word, name, completed))
		return;
	completion &found = *word.found;
	// The match as it completes the last part: a name that fits is at most NAME_SIZE - 1.
	char match[NAME_SIZE + 1];
	memcpy(match, name, length);
	memcpy(match + length, is_folder ? folder_end : "", is_folder ? 2 : 1);
	if (found.matches++ == 0)
		memcpy(found.common, match, completed + 1);
	else
		share_start(found.common, match);
	keep_in_order(found, match);
}

int complete_file_name(const char *word, size_t length, completion *found)
{
	found->matches = 0;
	found->listed = 0;
	found->common[0] = '\0';
	size_t folder_length = length;
	while (folder_length > 0 && !is_separator(word[folder_length - 1]))
		folder_length--;
	found->typed = length - folder_length;
	// A word longer than a name can be completes to nothing.
	if (length > NAME_SIZE - 1)
		return 0;
	typed_word typed = {};
	memcpy(typed.folder, word, folder_length);
	typed.folder[folder_length] = '\0';
	typed.folder_length = folder_length;
	typed.start = word + folder_length;
	typed.start_length = length - folder_length;
	typed.found = found;
	if (platform_list_folder(folder_length > 0 ? typed.folder : ".", take_entry, &typed) != 0) {
		found->matches = 0;
		found->listed = 0;
		return -1;
	}
	return 0;
}

int complete_at_tab(tab_completion *tab, const char *word, size_t length,
		    size_t (*whole)(const char *text, size_t length), const char **addition)
{
	completion &found = tab->found;
	bool again = tab->listing_due && length == strlen(tab->listed_word) &&
		     memcmp(word, tab->listed_word, length) == 0;
	tab->listing_due = false;
	*addition = "";
	if (complete_file_name(word, length, &found) != 0 || found.matches == 0)
		return TAB_NOTHING;
	if (found.matches > 1 && again)
		return TAB_LISTS;
	size_t common = strlen(found.common);
	if (found.matches > 1)
		common = whole(found.common, common);
	found.common[common > found.typed ? common : found.typed] = '\0';
	// The word as the Tab leaves it: its folder part and the common start.
	size_t folder = length - found.typed;
	memcpy(tab->listed_word, word, folder);
	strcpy(tab->listed_word + folder, found.common);
	*addition = found.common + found.typed;
	if (found.matches == 1)
		return TAB_COMPLETES;
	tab->listing_due = true;
	return TAB_SHARED;
}
