# Cross build for Linux on another processor with Debian's cross toolchain,
# tests run under qemu-user. Included by a file that sets linux_arch.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${linux_arch})
set(CMAKE_C_COMPILER ${linux_arch}-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER ${linux_arch}-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${linux_arch}-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${linux_arch} -L /usr/${linux_arch}-linux-gnu)
# pkg-config looks only at the target's libraries (Debian's multiarch
# packages, such as libedit-dev:arm64), never at the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${linux_arch}-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
