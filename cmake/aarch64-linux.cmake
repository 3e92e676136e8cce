# Linux on 64-bit ARM.
set(linux_arch aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
