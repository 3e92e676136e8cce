// The kinds of call that the fault library counts and can make fail, one
// line each: the name CLEWMARK_FAULT_CALL gives it, the library functions it
// stands for, and the errors the fault sweep fails it with: EINTR where the
// call can give it or the program repeats it, each error that the program
// handles apart from the others, and one plain failure. A new call is a
// line here and its interposer in fault_inject.cpp.
#pragma once

#include <errno.h>

enum { FAULT_ERRORS_MAX = 12 };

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
	// EOPNOTSUPP, EINVAL and EISDIR: no unnamed files on this file system;
	// EWOULDBLOCK: a lease on the output is being broken; EACCES: the folder
	// may not be read for its flags; EEXIST: the copy's random name is taken.
	// The fortified and 64-bit names are the same call.
	{"open", "open openat __open_2 __openat_2 open64 openat64 __open64_2 __openat64_2",
	 {EINTR, EIO, EOPNOTSUPP, EINVAL, EISDIR, EWOULDBLOCK, EACCES, EEXIST}},
	{"read", "read __read_chk", {EINTR, EIO}},
	{"write", "write", {EINTR, EIO, ENOSPC, FAULT_SHORT}},
	{"close", "close", {EINTR, EIO}},
	{"fcntl", "fcntl fcntl64", {EINVAL}},
	{"fstat", "fstat fstat64", {EINTR, EIO}},
	// ENOENT: nothing at the name.
	{"fstatat", "fstatat fstatat64", {EINTR, EIO, ENOENT}},
	{"statfs", "fstatfs fstatfs64", {EINTR, EIO}},
	// EINVAL: not a link; ENOENT: nothing at the name.
	{"readlink", "readlinkat", {EINTR, EIO, EINVAL, ENOENT}},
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
	{"fallocate", "fallocate fallocate64", {EINTR, EIO, ENOSPC, EPERM, EOPNOTSUPP, EINVAL}},
	{"truncate", "ftruncate ftruncate64", {EINTR, EIO, EPERM, EINVAL}},
	{"lseek", "lseek lseek64", {EINVAL}},
	{"fsync", "fsync", {EINTR, EIO, ENOSPC, EINVAL}},
	{"sigprocmask", "sigprocmask", {EINVAL}},
	{"getrandom", "getrandom", {EINTR, ENOSYS}},
	// ENOENT: no /proc; EEXIST: the random name is taken.
	{"link", "linkat", {EINTR, EIO, ENOENT, EEXIST}},
	{"rename", "rename renameat", {EINTR, EIO}},
	// EINVAL and ENOSYS: no exchange on this file system or kernel.
	{"renameat2", "renameat2", {EINTR, EIO, EINVAL, ENOSYS}},
	{"unlink", "unlinkat", {EINTR, EIO}},
	// EINTR: the wait for a late writer cut short.
	{"sleep", "nanosleep", {EINTR}},
};

enum { FAULT_KINDS = sizeof fault_calls / sizeof fault_calls[0] };
