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

// posix_guard.cpp: takes a read lease on the original where one can be had
// (target->leased tells), 1 when none was had or it is held and unbroken,
// and gives it up as the original's descriptor is about to close.
void posix_take_lease(held_target *target, int original_fd);
int posix_lease_unbroken(const held_target *target, int original_fd);
void posix_forget_lease(held_target *target);

// posix_terminal.cpp: puts back the terminal settings that
// platform_hide_typing changed; safe in a signal handler.
void posix_put_back_settings(void);
