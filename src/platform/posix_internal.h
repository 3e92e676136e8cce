// What the posix_*.cpp files share and nothing else sees: the retried call,
// and the few steps that one job's file takes from another's.
#pragma once

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>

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

// posix_folder.cpp: true when two times are one, to the nanosecond.
bool posix_same_time(const struct timespec &a, const struct timespec &b);

// posix_folder.cpp: true when a and b have one size and one modification
// time: what a write to a file moves (unless it moves no time), and what
// one file seen under two identities shares.
bool posix_same_size_and_time(const struct stat &a, const struct stat &b);

// posix_walk.cpp: 1 when the kernel's rule for a sticky folder that
// everybody may write refuses the entry: it belongs neither to this user nor
// to the folder's owner, so a link there is not followed and an existing
// file there is not written or replaced. Applied whatever
// fs.protected_symlinks and fs.protected_regular say. Also 1 when the folder
// cannot be looked at.
int posix_refused_in_sticky(int folder_fd, const struct stat *entry);

// posix_walk.cpp: writes name to spelling without its empty components and
// the "." ones before its last: "./a//b" and "a/b" lead along one path
// whatever the folders are. A name that ends in a slash is kept as it is.
void posix_plain_spelling(const char *name, char *spelling);

// posix_walk.cpp: 1 when the folder is in /proc, whose links (a
// descriptor's, a process's folders) are no paths but the kernel's own; 0
// when not, -1 when that cannot be learnt.
int posix_in_proc(int folder_fd);

// Result of posix_walk_name.
enum {
	WALK_HELD = 0,     // the last part's folder is held and the part named in it
	WALK_FAILED = -1,  // a part cannot be opened or read, or the name is too long
	WALK_REFUSED = -2  // a part is a link that the sticky rule does not follow
};

// posix_walk.cpp: walks name part by part from the working folder,
// following its links by hand as the kernel would, each of them under the
// sticky rule, and leaving those of /proc to the kernel. With follow_last
// the last part's links are followed too, up to one of /proc or a part that
// is no link (or nothing yet). WALK_HELD with *folder holding the last
// part's folder as a path and last (PLATFORM_PATH_SIZE bytes) the part's
// name in it, or WALK_FAILED or WALK_REFUSED.
int posix_walk_name(const char *name, bool follow_last, int *folder, char *last);

// posix_walk.cpp: 1 when the last part in the folder is a link that the
// sticky rule refuses, 0 when not, -1 when that cannot be learnt.
int posix_last_link_refused(int folder_fd, const char *last);

// posix_metadata.cpp: the inode flags of fd, 0 on a file system without
// them; 0 or -1.
int posix_flags_of(int fd, int *flags);

// posix_signals.cpp: what the signal handlers reach, the one value of the
// layer that lives outside any call, since a handler has no other way to
// it. Each part is written by the file named, with the signals blocked
// (posix_block_signals); the handlers read it.
struct signal_reach {
	// posix_terminal.cpp: the terminal whose settings were changed (-1 when
	// none) and its settings before.
	volatile sig_atomic_t terminal_fd;
	struct termios settings_found;
	// posix_terminal.cpp: the progress line shown, as the bytes that draw it
	// again and those that erase it (sizes 0 when none shows).
	char line_draw[PLATFORM_LINE_SIZE], line_erase[PLATFORM_LINE_SIZE];
	volatile sig_atomic_t line_draw_size, line_erase_size;
	// posix_guard.cpp: the named copy an interrupt removes, while guarding,
	// and the file whose room past its bytes it gives back (-1 when none).
	volatile sig_atomic_t guarding, guarded_folder;
	char guarded_name[PLATFORM_COPY_NAME_SIZE];
	struct stat guarded_copy;
	volatile sig_atomic_t room_fd;
	// posix_guard.cpp: the original under a read lease (-1 when none is
	// held), and whether a writer's open has broken it.
	volatile sig_atomic_t leased_fd, lease_broken;
};
signal_reach *posix_reach(void);

// posix_signals.cpp: has the handlers catch SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGTSTP, SIGCONT and SIGIO for the rest of the run, from the first call
// on; a signal that the user's shell ignores stays ignored. Each handler
// does what posix_reach says is to be done, then hands the signal on to the
// handling it replaced. 0, or -1.
int posix_catch_signals(void);

// posix_signals.cpp: blocks the interrupts (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT), or those and the suspend and the resume too (SIGTSTP, SIGCONT),
// for a change to what their handlers reach; the mask before in *before. 0,
// or -1.
int posix_block_interrupts(sigset_t *before);
int posix_block_signals(sigset_t *before);

// posix_guard.cpp: from here until posix_end_guard, an interrupt removes the
// copy named target->copy_name in target->folder, then ends the run as it
// would have. Runs with the signals blocked.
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
