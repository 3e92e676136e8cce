// The byte classifier of the file pass: 64 input bytes in, one bit per byte
// out for each kind of byte the reading and trimming rules look at.
#pragma once

#include <stdint.h>

enum { WINDOW_SIZE = 64 };

// An x86-64 build also carries code for processors with AVX2 and the bit
// instructions that come with it, chosen at run time.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define HAVE_AVX2_CODE 1
#endif

// And, on ELF systems, for processors with AVX-512 VBMI2 and BW, whose walk
// packs each window's kept bytes (vpcompressb); CLEWMARK_NO_AVX512 leaves it
// out. Not on Windows, where GCC does not align the stack for 64-byte values.
#if HAVE_AVX2_CODE && !defined(_WIN32) && !defined(CLEWMARK_NO_AVX512)
#define HAVE_AVX512_CODE 1
#endif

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
	// Whether the processor also counts and finds bits in one instruction
	// each (popcnt, tzcnt, lzcnt, blsr), as every one with AVX2 does.
	bool bit_instructions;
	// Whether the walk packs each window's kept bytes with AVX-512 VBMI2,
	// as every processor that runs this classifier can.
	bool packed_walk;
};

// Every classifier this build has, the fastest first; CLASSIFIERS counts them.
extern const classifier_entry classifiers[];
extern const int CLASSIFIERS;

// The fastest classifier that this processor can run.
const classifier_entry *best_classifier(void);
