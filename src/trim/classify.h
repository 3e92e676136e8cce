// The byte classifier of the file pass: 64 input bytes in, one bit per byte
// out for each kind of byte the reading and trimming rules look at.
#pragma once

#include <stdint.h>

enum { WINDOW_SIZE = 64 };

// Bit i stands for byte i of the window.
struct window_masks {
	uint64_t line_feed;
	uint64_t carriage_return;
	uint64_t white_space;  // the white-space set, line feed and carriage return included
	uint64_t ctrl_z;
};

// Classifies count windows of bytes, one after another, into masks[0, count).
typedef void (*classifier)(const char *bytes, int count, window_masks *masks);

struct classifier_entry {
	const char *name;
	classifier classify;
	bool (*runs_here)(void);  // whether this processor has its instructions
};

// Every classifier this build has, the fastest first; CLASSIFIERS counts them.
extern const classifier_entry classifiers[];
extern const int CLASSIFIERS;

// The fastest classifier that this processor can run.
classifier best_classifier(void);
