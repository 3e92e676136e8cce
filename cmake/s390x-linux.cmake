# Linux on s390x, the big-endian processor the tests run on.
set(linux_arch s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
