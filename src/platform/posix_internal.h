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
	// posix_guard.cpp: the named copy an interrupt removes, while guarding.
	volatile sig_atomic_t guarding, guarded_folder;
	char guarded_name[PLATFORM_COPY_NAME_SIZE];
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

// posix_guard.cpp: takes a read lease on the original where one can be had
// (posix_lease_held tells), 1 when none was had or it is held and unbroken,
// and gives it up as the original's descriptor is about to close.
void posix_take_lease(held_target *target, int original_fd);
bool posix_lease_held(void);
int posix_lease_unbroken(const held_target *target, int original_fd);
void posix_forget_lease(held_target *target);
