# 32-bit Windows.
set(mingw_arch i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
# Every Windows since 8 needs a processor with SSE2, so the 32-bit program
# may use it too: the byte classifier of the pass does.
set(CMAKE_CXX_FLAGS_INIT "-msse2")
