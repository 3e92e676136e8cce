// The kinds of call that the fault library counts and can make fail, one
// line each: the name CLEWMARK_FAULT_CALL gives it, the library functions it
// stands for, and the errors the fault sweep fails it with: EINTR where the
// call can give it or the program repeats it, each error that the program
// handles apart from the others, and one plain failure. A new call is a
// line here and its interposer in fault_inject.cpp.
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
	// EOPNOTSUPP and EINVAL: no unnamed files on this file system.
	{"open", "open openat", {EINTR, EIO, EOPNOTSUPP, EINVAL}},
	{"read", "read", {EINTR, EIO}},
	{"write", "write", {EINTR, EIO, ENOSPC, FAULT_SHORT}},
	{"close", "close", {EINTR, EIO}},
	{"fcntl", "fcntl", {EINVAL}},
	{"fstat", "fstat fstatat", {EINTR, EIO}},
	{"statfs", "fstatfs", {EINTR, EIO}},
	{"readlink", "readlinkat", {EINTR, EIO}},
	{"access", "faccessat", {EACCES}},
	// EOPNOTSUPP: no inode flags on this file system.
	{"ioctl", "ioctl", {EINTR, EIO, EOPNOTSUPP}},
	// EOPNOTSUPP: no extended attributes on this file system.
	{"listxattr", "flistxattr", {EINTR, EIO, EOPNOTSUPP}},
	{"getxattr", "fgetxattr", {EINTR, EIO}},
	{"setxattr", "fsetxattr setxattr lsetxattr", {EINTR, EIO}},
	{"removexattr", "fremovexattr", {EINTR, EIO}},
	{"chown", "fchown", {EINTR, EPERM}},
	{"chmod", "fchmod", {EINTR, EPERM}},
	{"fallocate", "fallocate", {EINTR, EIO, ENOSPC, EPERM, EOPNOTSUPP, EINVAL}},
	{"truncate", "ftruncate", {EINTR, EIO, EPERM, EINVAL}},
	{"lseek", "lseek", {EINVAL}},
	{"fsync", "fsync", {EINTR, EIO, ENOSPC, EINVAL}},
	{"sigprocmask", "sigprocmask", {EINVAL}},
	{"getrandom", "getrandom", {EINTR, ENOSYS}},
	// ENOENT: no /proc; EEXIST: the random name is taken.
	{"link", "linkat", {EINTR, EIO, ENOENT, EEXIST}},
	// EINVAL: no exchange of two names on this file system.
	{"rename", "rename renameat renameat2", {EINTR, EIO, EINVAL}},
	{"unlink", "unlinkat", {EINTR, EIO}},
	// EINTR: the wait for a late writer cut short.
	{"sleep", "nanosleep", {EINTR}},
};

enum { FAULT_KINDS = sizeof fault_calls / sizeof fault_calls[0] };
