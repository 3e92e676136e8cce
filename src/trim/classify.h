// The byte classifier of the file pass: 64 input bytes in, one bit per byte
// out for each kind of byte the reading and trimming rules look at.
#pragma once

#include <stdint.h>

#include "rules.h"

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

#if HAVE_AVX2_CODE
// The instruction-set extensions that each walk's code is built for, by the
// names that the target attribute and __builtin_cpu_supports share; first
// names the first, next each one after it. A walk runs only where the
// processor has every one of its extensions.
#define AVX2_WALK_EXTENSIONS(first, next) \
	first(avx2) next(popcnt) next(bmi) next(bmi2) LZCNT_EXTENSION(next)
#define AVX512_WALK_EXTENSIONS(first, next)                              \
	first(avx512f) next(avx512bw) next(avx512vbmi) next(avx512vbmi2) \
		AVX2_WALK_EXTENSIONS(next, next)
// Clang's __builtin_cpu_supports (14 at least) knows no lzcnt: a Clang build
// counts leading zeros without it.
#if defined(__clang__)
#define LZCNT_EXTENSION(next)
#else
#define LZCNT_EXTENSION(next) next(lzcnt)
#endif

// Builds a function for the extensions of a walk.
#define BUILT_FOR(extensions) __attribute__((target(extensions(FIRST_NAME, NEXT_NAME))))
#define FIRST_NAME(extension) #extension
#define NEXT_NAME(extension) "," #extension

// Whether this processor has every extension of a walk. For AVX and AVX-512
// the compiler's test also asks the system (XGETBV) whether it saves their
// registers.
#define HAS_EXTENSIONS(extensions) (true extensions(AND_PRESENT, AND_PRESENT))
#define AND_PRESENT(extension) && __builtin_cpu_supports(#extension)
#endif

// Bit i stands for byte i of the window.
struct window_masks {
	uint64_t line_feed;
	uint64_t carriage_return;
	uint64_t white_space;  // the white-space set, line feed and carriage return included
	uint64_t ctrl_z;
};

#if HAVE_AVX512_CODE
#include <immintrin.h>

// The masks of the 64 bytes at bytes, the compares giving the masks
// themselves: the AVX-512 classifier's window, which the packed walk also
// classifies windows by as it records them.
BUILT_FOR(AVX512_WALK_EXTENSIONS) inline window_masks classify_window_avx512(const char *bytes)
{
	__m512i part = _mm512_loadu_si512((const void *)bytes);
	__m512i from_tab = _mm512_sub_epi8(part, _mm512_set1_epi8('\t'));
	window_masks masks;
	masks.line_feed = _mm512_cmpeq_epi8_mask(part, _mm512_set1_epi8('\n'));
	masks.carriage_return = _mm512_cmpeq_epi8_mask(part, _mm512_set1_epi8('\r'));
	// is_white_space (rules.h): tab to carriage return (0x09 to 0x0D), and the blank.
	masks.white_space = _mm512_cmple_epu8_mask(from_tab, _mm512_set1_epi8('\r' - '\t')) |
			    _mm512_cmpeq_epi8_mask(part, _mm512_set1_epi8(' '));
	masks.ctrl_z = _mm512_cmpeq_epi8_mask(part, _mm512_set1_epi8(CTRL_Z));
	return masks;
}
#endif

// Classifies count windows of bytes, one after another, into masks[0, count).
typedef void (*classifier)(const char *bytes, int count, window_masks *masks);

struct classifier_entry {
	const char *name;
	classifier classify;
	// Whether this processor has every extension of the walk that the
	// classifier belongs to.
	bool (*runs_here)(void);
	// Whether the lines are put by the AVX2 walk's stages
	// (AVX2_WALK_EXTENSIONS), which count and find bits in one instruction each.
	bool avx2_walk;
	// Whether the walk packs each window's kept bytes with AVX-512 VBMI2
	// (AVX512_WALK_EXTENSIONS).
	bool packed_walk;
};

// Every classifier this build has, the fastest first; CLASSIFIERS counts them.
extern const classifier_entry classifiers[];
extern const int CLASSIFIERS;

// The fastest classifier that this processor can run.
const classifier_entry *best_classifier(void);
