// The byte classifier: each 64-byte window turned into masks of line feeds,
// carriage returns, white space and Ctrl-Z, with a variant per instruction set.

#include "classify.h"

#include "trim.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if HAVE_AVX2_CODE
#include <immintrin.h>
#endif

// Eight bytes at a time in a 64-bit word, for every target. A byte's high
// bit says whether it is of a kind; the eight high bits are then gathered.
static const uint64_t ONES = 0x0101010101010101u, HIGHS = 0x8080808080808080u;

static inline uint64_t word_of(const char *bytes)
{
	uint64_t word = 0;
	for (int i = 7; i >= 0; i--)
		word = word << 8 | (unsigned char)bytes[i];
	return word;
}

// The high bit of every byte of word that equals byte.
static inline uint64_t equal_to(uint64_t word, int byte)
{
	uint64_t x = word ^ (ONES * (uint64_t)byte);
	return ~(((x & ~HIGHS) + ~HIGHS) | x) & HIGHS;
}

// The high bit of every byte from 0x09 to 0x0D, tab to carriage return: the
// low seven bits are at least 9 and not at least 14, and the high bit is clear.
static inline uint64_t controls_in(uint64_t word)
{
	uint64_t low = word & ~HIGHS;
	return (low + ONES * (0x80 - '\t')) & ~(low + ONES * (0x80 - '\r' - 1)) & ~word & HIGHS;
}

// The eight high bits as the low eight bits, byte 0's first.
static inline uint64_t gathered(uint64_t highs)
{
	return ((highs >> 7) * 0x0102040810204080u) >> 56;
}

static void classify_portable(const char *bytes, int count, window_masks *masks)
{
	for (int w = 0; w < count; w++, bytes += WINDOW_SIZE) {
		window_masks m = {};
		for (int i = 0; i < WINDOW_SIZE; i += 8) {
			uint64_t word = word_of(bytes + i);
			m.line_feed |= gathered(equal_to(word, '\n')) << i;
			m.carriage_return |= gathered(equal_to(word, '\r')) << i;
			m.white_space |= gathered(controls_in(word) | equal_to(word, ' ')) << i;
			m.ctrl_z |= gathered(equal_to(word, CTRL_Z)) << i;
		}
		masks[w] = m;
	}
}

#if defined(__SSE2__)
// The sixteen compare results as bits, shifted to their place in the window.
static inline uint64_t bits_of(__m128i compared, int at)
{
	return (uint64_t)(unsigned)_mm_movemask_epi8(compared) << at;
}

// Sixteen bytes at a time. The white-space set is tab to carriage return
// (0x09 to 0x0D) and the blank: byte - 9 is at most 4, or the byte is 0x20.
static void classify_sse2(const char *bytes, int count, window_masks *masks)
{
	const __m128i line_feed = _mm_set1_epi8('\n');
	const __m128i carriage_return = _mm_set1_epi8('\r');
	const __m128i blank = _mm_set1_epi8(' ');
	const __m128i tab = _mm_set1_epi8('\t');
	const __m128i controls = _mm_set1_epi8('\r' - '\t');
	const __m128i ctrl_z = _mm_set1_epi8(CTRL_Z);
	for (int w = 0; w < count; w++, bytes += WINDOW_SIZE) {
		window_masks m = {};
		for (int i = 0; i < WINDOW_SIZE; i += 16) {
			__m128i part = _mm_loadu_si128((const __m128i *)(bytes + i));
			__m128i from_tab = _mm_sub_epi8(part, tab);
			__m128i control = _mm_cmpeq_epi8(_mm_min_epu8(from_tab, controls), from_tab);
			__m128i white = _mm_or_si128(control, _mm_cmpeq_epi8(part, blank));
			m.line_feed |= bits_of(_mm_cmpeq_epi8(part, line_feed), i);
			m.carriage_return |= bits_of(_mm_cmpeq_epi8(part, carriage_return), i);
			m.white_space |= bits_of(white, i);
			m.ctrl_z |= bits_of(_mm_cmpeq_epi8(part, ctrl_z), i);
		}
		masks[w] = m;
	}
}
#endif

#if HAVE_AVX2_CODE
// Thirty-two bytes at a time, the same way; built for every x86-64 processor
// and run only on those that have the AVX2 walk's extensions.
BUILT_FOR(AVX2_WALK_EXTENSIONS) static void classify_avx2(const char *bytes, int count,
							   window_masks *masks)
{
	const __m256i line_feed = _mm256_set1_epi8('\n');
	const __m256i carriage_return = _mm256_set1_epi8('\r');
	const __m256i blank = _mm256_set1_epi8(' ');
	const __m256i tab = _mm256_set1_epi8('\t');
	const __m256i controls = _mm256_set1_epi8('\r' - '\t');
	const __m256i ctrl_z = _mm256_set1_epi8(CTRL_Z);
	for (int w = 0; w < count; w++, bytes += WINDOW_SIZE) {
		window_masks m = {};
		for (int i = 0; i < WINDOW_SIZE; i += 32) {
			__m256i part = _mm256_loadu_si256((const __m256i *)(bytes + i));
			__m256i from_tab = _mm256_sub_epi8(part, tab);
			__m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(from_tab, controls), from_tab);
			__m256i white = _mm256_or_si256(control, _mm256_cmpeq_epi8(part, blank));
			m.line_feed |= (uint64_t)(unsigned)_mm256_movemask_epi8(
					       _mm256_cmpeq_epi8(part, line_feed)) << i;
			m.carriage_return |= (uint64_t)(unsigned)_mm256_movemask_epi8(
						     _mm256_cmpeq_epi8(part, carriage_return)) << i;
			m.white_space |= (uint64_t)(unsigned)_mm256_movemask_epi8(white) << i;
			m.ctrl_z |= (uint64_t)(unsigned)_mm256_movemask_epi8(
					    _mm256_cmpeq_epi8(part, ctrl_z)) << i;
		}
		masks[w] = m;
	}
}
#endif

#if HAVE_AVX512_CODE
// Sixty-four bytes at a time, the compares giving the masks themselves; run
// only where the packed walk runs too.
BUILT_FOR(AVX512_WALK_EXTENSIONS) static void classify_avx512(const char *bytes, int count,
							       window_masks *masks)
{
	for (int w = 0; w < count; w++, bytes += WINDOW_SIZE)
		masks[w] = classify_window_avx512(bytes);
}
#endif

static bool always(void)
{
	return true;
}

#if HAVE_AVX2_CODE
static bool has_avx2(void)
{
	return HAS_EXTENSIONS(AVX2_WALK_EXTENSIONS);
}
#endif

#if HAVE_AVX512_CODE
static bool has_avx512(void)
{
	return HAS_EXTENSIONS(AVX512_WALK_EXTENSIONS);
}
#endif

const classifier_entry classifiers[] = {
#if HAVE_AVX512_CODE
	{"avx512", classify_avx512, has_avx512, true, true},
#endif
#if HAVE_AVX2_CODE
	{"avx2", classify_avx2, has_avx2, true, false},
#endif
#if defined(__SSE2__)
	{"sse2", classify_sse2, always, false, false},
#endif
	{"portable", classify_portable, always, false, false},
};
const int CLASSIFIERS = sizeof classifiers / sizeof classifiers[0];

const classifier_entry *best_classifier(void)
{
	int c = 0;
	while (!classifiers[c].runs_here())
		c++;
	return &classifiers[c];
}
