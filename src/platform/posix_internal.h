// What the posix_*.cpp files share and nothing else sees: the retried call,
// and the few steps that one job's file takes from another's.
#pragma once

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>

#include "held_target.h"

// Repeats a call that a signal interrupted before it did anything.
template <typename Call>
static auto retrying(Call call)
{
	decltype(call()) result;
	do
		result = call();
	while (result < 0 && errno == EINTR);
	return result;
}

// posix_io.cpp: makes the reads and writes of a file opened without waiting
// for the other end of a FIFO wait as usual: fd, or -1 when that cannot be
// done, and then fd is closed (nothing has been read or written through it yet).
int posix_wait_as_usual(int fd);

// posix_io.cpp: opens name in the folder for reading as platform_open_read
// does; follow is O_NOFOLLOW or 0. Descriptor, or -1.
int posix_open_read_at(int folder_fd, const char *name, int follow);

// posix_io.cpp: platform_can_read for name in the folder; follow is
// AT_SYMLINK_NOFOLLOW or 0.
int posix_can_read_at(int folder_fd, const char *name, int follow);

// posix_folder.cpp: true when a and b are one file (same device and inode).
bool posix_same_inode(const struct stat &a, const struct stat &b);

// posix_folder.cpp: 1 when the kernel's rule for a sticky folder that
// everybody may write refuses the entry: it belongs neither to this user nor
// to the folder's owner, so a link there is not followed and an existing
// file there is not written or replaced. Applied whatever
// fs.protected_symlinks and fs.protected_regular say. Also 1 when the folder
// cannot be looked at.
int posix_refused_in_sticky(int folder_fd, const struct stat *entry);

// posix_metadata.cpp: the inode flags of fd, 0 on a file system without
// them; 0 or -1.
int posix_flags_of(int fd, int *flags);

// posix_guard.cpp: blocks the interrupts that the guard of a named copy
// handles; the mask before in *before. 0, or -1.
int posix_block_interrupts(sigset_t *before);

// posix_guard.cpp: from here until posix_end_guard, an interrupt removes the
// copy named target->copy_name in target->folder, then ends the run as it
// would have. Runs with interrupts blocked.
void posix_guard(held_target *target);
void posix_end_guard(held_target *target);

// posix_guard.cpp: from here until posix_end_room_guard, an interrupt gives
// back room->fd's room past the bytes written, then ends the run as it would
// have. 0, or -1 when the guard could not be set.
int posix_guard_room(platform_room *room);
void posix_end_room_guard(platform_room *room);

// posix_guard.cpp: what asking for a read lease on the original, open for
// reading only, tells.
enum {
	LEASE_TAKEN = 0,   // held: a writer's open from now on breaks it
	LEASE_NONE = 1,    // the file system or the user has none: only size and times tell
	LEASE_WRITER = 2,  // refused: a program has the file open or mapped for writing
};

// posix_guard.cpp: asks for the lease (one of the above); 1 while it is held
// and unbroken, else 0; gives it back, 0 or -1 (0 also when a writer's open
// broke it).
int posix_take_lease(int original_fd);
int posix_lease_unbroken(int original_fd);
int posix_give_back_lease(int original_fd);

// posix_replace.cpp: removes name from the folder when it names the file
// expected is, and leaves it otherwise. 0 when removed, -1 when not. Safe in
// a signal handler.
int posix_remove_entry(int folder_fd, const char *name, const struct stat &expected);

// posix_terminal.cpp: puts back the terminal settings that
// platform_hide_typing changed; safe in a signal handler.
void posix_put_back_settings(void);
