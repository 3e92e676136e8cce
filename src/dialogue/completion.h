// File names that a word being typed can become, as Tab completes them.
#pragma once

#include <stddef.h>

#include "../trim/rules.h"

// Matches that completion keeps to list: more than a screen of 50 lines of
// 200 columns holds, a name taking at least 4 columns with its blanks.
enum { COMPLETION_LISTED = 4096 };

// What the names in the word's folder make of it. A name that holds white
// space, or would make the word longer than a name may be, is no match; nor
// is a name that begins with a dot unless the word's last part does.
struct completion {
	int matches;                // names the word can become
	size_t typed;               // bytes of the word after its folder part
	char common[NAME_SIZE + 1]; // the start all matches share, a folder's with its '/'
	int listed;                 // the first matches in order, kept in names: at most COMPLETION_LISTED
	char names[COMPLETION_LISTED][NAME_SIZE + 1];
};

// Looks up the word of the given length in its folder (the current one when
// it has no '/', on Windows no '\\' either). 0, or -1 when the folder cannot
// be read; found->matches is then 0.
int complete_file_name(const char *word, size_t length, completion *found);

// The Tabs typed on a word so far: the matches of the last, and the word it
// left when it left several, so that a Tab on that same word lists them.
struct tab_completion {
	completion found;
	char listed_word[NAME_SIZE + 1];
	bool listing_due;
};

// What a Tab does.
enum {
	TAB_NOTHING = 0,    // no match, or the folder cannot be read: the bell rings
	TAB_COMPLETES = 1,  // the one match: *addition makes the word it
	TAB_SHARED = 2,     // several: *addition is what they share past the word, maybe nothing
	TAB_LISTS = 3       // a Tab again on the word the last left: the matches are listed
};

// A Tab on the word of the given length. A start that several matches share
// is cut by whole (its longest start of whole characters, at most length
// bytes), since the matches may part within a character.
int complete_at_tab(tab_completion *tab, const char *word, size_t length,
		    size_t (*whole)(const char *text, size_t length), const char **addition);
