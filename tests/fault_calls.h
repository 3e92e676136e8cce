// The kinds of call that the fault library counts and can make fail, one
// line each: the name CLEWMARK_FAULT_CALL gives it, the library functions it
// stands for, and the errors the fault sweep fails it with: those the
// program tells apart (EINTR, which it repeats, and the ones it branches on)
// and a plain failure. A new call is a line here and its interposer in
// fault_inject.cpp.
#pragma once

#include <errno.h>

enum { FAULT_ERRORS_MAX = 8 };

// In an error list: a write that writes half its bytes ("short" in
// CLEWMARK_FAULT_ERRNO); the list ends at the first 0.
enum { FAULT_SHORT = -1 };

struct fault_call {
	const char *kind;
	const char *functions;
	int errors[FAULT_ERRORS_MAX];
};

// open and read come first: the trace lines number their calls.
inline const fault_call fault_calls[] = {
	{"open", "open openat", {EINTR, EIO, ENOSPC, EACCES, EPERM, EOPNOTSUPP, EINVAL}},
	{"read", "read", {EINTR, EIO}},
	{"write", "write", {EINTR, EIO, ENOSPC, FAULT_SHORT}},
	{"close", "close", {EINTR, EIO, ENOSPC}},
	{"fcntl", "fcntl", {EINVAL}},
	{"fstat", "fstat fstatat", {EINTR, EIO, EACCES}},
	{"statfs", "fstatfs", {EINTR, EIO, ENOSYS}},
	{"readlink", "readlinkat", {EINTR, EIO, EACCES}},
	{"access", "faccessat", {EIO, EACCES, EROFS}},
	{"ioctl", "ioctl", {EINTR, EIO, EPERM, EOPNOTSUPP, EINVAL, ENOTTY}},
	{"listxattr", "flistxattr", {EINTR, EIO, EOPNOTSUPP}},
	{"getxattr", "fgetxattr", {EINTR, EIO, ENODATA, EOPNOTSUPP}},
	{"setxattr", "fsetxattr setxattr lsetxattr", {EINTR, EIO, ENOSPC, EPERM, EOPNOTSUPP}},
	{"removexattr", "fremovexattr", {EINTR, EIO, EPERM, EOPNOTSUPP}},
	{"chown", "fchown", {EINTR, EIO, EPERM}},
	{"chmod", "fchmod", {EINTR, EIO, EPERM}},
	{"fallocate", "fallocate", {EINTR, EIO, ENOSPC, EPERM, EOPNOTSUPP, EINVAL}},
	{"truncate", "ftruncate", {EINTR, EIO, EPERM, EINVAL}},
	{"lseek", "lseek", {EINVAL}},
	{"fsync", "fsync", {EINTR, EIO, ENOSPC, EINVAL}},
	{"sigprocmask", "sigprocmask", {EINVAL}},
	{"getrandom", "getrandom", {EINTR, ENOSYS}},
	{"link", "linkat", {EINTR, EIO, ENOSPC, EPERM, ENOENT, EEXIST}},
	{"rename", "rename renameat", {EINTR, EIO, ENOSPC, EACCES, EPERM}},
};

enum { FAULT_KINDS = sizeof fault_calls / sizeof fault_calls[0] };
