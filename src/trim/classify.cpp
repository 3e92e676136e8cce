#include "classify.h"

#include "trim.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// One byte at a time from the rules themselves: for every target.
static void classify_portable(const char *window, window_masks *masks)
{
	*masks = window_masks{};
	for (int i = 0; i < WINDOW_SIZE; i++) {
		int byte = (unsigned char)window[i];
		uint64_t bit = (uint64_t)1 << i;
		masks->line_feed |= byte == '\n' ? bit : 0;
		masks->carriage_return |= byte == '\r' ? bit : 0;
		masks->white_space |= is_white_space(byte) ? bit : 0;
		masks->ctrl_z |= byte == CTRL_Z ? bit : 0;
	}
}

#if defined(__SSE2__)
// Sixteen bytes at a time. The white-space set is tab to carriage return
// (0x09 to 0x0D) and the blank: byte - 9 is at most 4, or the byte is 0x20.
static void classify_sse2(const char *window, window_masks *masks)
{
	const __m128i line_feed = _mm_set1_epi8('\n');
	const __m128i carriage_return = _mm_set1_epi8('\r');
	const __m128i blank = _mm_set1_epi8(' ');
	const __m128i tab = _mm_set1_epi8('\t');
	const __m128i controls = _mm_set1_epi8('\r' - '\t');
	const __m128i ctrl_z = _mm_set1_epi8(CTRL_Z);
	*masks = window_masks{};
	for (int i = 0; i < WINDOW_SIZE; i += 16) {
		__m128i bytes = _mm_loadu_si128((const __m128i *)(window + i));
		__m128i from_tab = _mm_sub_epi8(bytes, tab);
		__m128i control = _mm_cmpeq_epi8(_mm_min_epu8(from_tab, controls), from_tab);
		__m128i white = _mm_or_si128(control, _mm_cmpeq_epi8(bytes, blank));
		masks->line_feed |= (uint64_t)(unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, line_feed)) << i;
		masks->carriage_return |=
			(uint64_t)(unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, carriage_return)) << i;
		masks->white_space |= (uint64_t)(unsigned)_mm_movemask_epi8(white) << i;
		masks->ctrl_z |= (uint64_t)(unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, ctrl_z)) << i;
	}
}
#endif

const classifier_entry classifiers[] = {
#if defined(__SSE2__)
	{"sse2", classify_sse2},
#endif
	{"portable", classify_portable},
};
const int CLASSIFIERS = sizeof classifiers / sizeof classifiers[0];

classifier best_classifier(void)
{
	return classifiers[0].classify;
}
