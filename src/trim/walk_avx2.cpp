// The AVX2 walk: the portable walk's stages (walk.h) built for processors
// with AVX2 and the bit instructions that come with it, which count and find
// bits in one instruction each. The packed walk puts the lines it does not
// pack by these stages too.

#include "walk.h"

#if HAVE_AVX2_CODE
#define AVX2_INSTRUCTIONS BUILT_FOR(AVX2_WALK_EXTENSIONS)

AVX2_INSTRUCTIONS static size_t take_group_avx2(walk_state *state, size_t group, int windows,
						group_scan *scan)
{
	return take_group(state, group, windows, scan);
}

AVX2_INSTRUCTIONS void put_lines_avx2_crs_at_ends(line_sink *sink, const walk_state *state,
						  char *block, const uint32_t *at, size_t count,
						  size_t *start)
{
	put_lines<false>(sink, state, block, at, count, start);
}

AVX2_INSTRUCTIONS static void put_lines_avx2_crs_anywhere(line_sink *sink, const walk_state *state,
							  char *block, const uint32_t *at, size_t count,
							  size_t *start)
{
	put_lines<true>(sink, state, block, at, count, start);
}

const walk_stages avx2_stages = {take_group_avx2, put_lines_avx2_crs_at_ends,
				 put_lines_avx2_crs_anywhere};
#endif
