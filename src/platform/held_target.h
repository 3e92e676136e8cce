// The in-place replace as one value: the target's folder held by descriptor,
// the copy written beside it, and how the original was before its first
// read. platform_hold_target makes it, every later call of the replace takes
// it, platform_release_target ends it. src/trim/trim_file.cpp uses it, and
// the Windows names test.
#pragma once

#include "platform.h"

#if defined(_WIN32)
#include <wchar.h>
#else
#include <signal.h>
#include <sys/stat.h>
#endif

// Room for the random name of a copy, its terminating zero included.
enum { PLATFORM_COPY_NAME_SIZE = 32 };

#if defined(_WIN32)
// The folder is not held: each call looks the target's name up again.
struct held_target {
	char name[PLATFORM_PATH_SIZE];         // the target's name as given
	wchar_t real[PLATFORM_PATH_SIZE];      // its full name, links followed, once a copy is made
	void *original;                        // the original opened without write sharing, while a copy exists
	int copy;                              // the copy's descriptor, -1 when there is none
	wchar_t copy_name[PLATFORM_PATH_SIZE]; // the copy's full name
};
#else
// The signals that end a run at the user's or the system's request (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT), which a named copy is guarded against.
enum { PLATFORM_INTERRUPTS = 4 };

struct held_target {
	int folder;                               // the target's folder, as a path only
	char last[PLATFORM_PATH_SIZE];            // the target's name in it, its links followed
	char spelling[PLATFORM_PATH_SIZE];        // the name as given, in its plain spelling
	int copy;                                 // the copy's descriptor, -1 when there is none
	char copy_name[PLATFORM_COPY_NAME_SIZE];  // its random name, once it has one
	bool copy_unnamed;                        // made without a name (O_TMPFILE)
	struct stat original;                     // the original before its first read
	bool leased;                              // a read lease on the original was had
	// The handling of each interrupt before the guard of a named copy, and
	// whether the guard put its own in place.
	struct sigaction interrupts_before[PLATFORM_INTERRUPTS];
	bool interrupt_guarded[PLATFORM_INTERRUPTS];
};
#endif

// Holds the folder of the file that name finally names (its symbolic links
// followed) and keeps that file's name in it: the target of the calls below,
// which work through the folder and never look name up again. A link that
// belongs neither to this user nor to the folder's owner, in a sticky folder
// that everybody may write, is not followed, whatever the system's settings:
// then -1, as for a name that cannot be held, and nothing is held. 0 on
// success. On Windows the folder is not held: each call looks the name up.
int platform_hold_target(const char *name, held_target *target);

// Lets go of the folder. 0 when the close succeeded, -1 when it failed.
int platform_release_target(held_target *target);

// 1 when fd is open on the file that the target names now (same device and
// inode), 0 when it is not or the target does not exist, -1 when that
// cannot be learnt.
int platform_target_is_file(const held_target *target, int fd);

// The same for a name that cannot be opened for reading: 1 when it names
// the target, 0 when not (also when the name leads nowhere), or -1.
int platform_target_is_named(const held_target *target, const char *name);

// Opens name for reading as platform_open_read does; descriptor or -1.
// *in_place becomes 1 when name is the target: spelt as the target's name
// was given but for empty and "." components, or its last component the
// target's in the same folder. The file is then opened through the held
// folder as the target itself. Otherwise *in_place is 0, and name is opened
// through its own folder, held for the open.
int platform_open_input_held(const held_target *target, const char *name, int *in_place);

// Opens the target for writing, creating it, without emptying it first.
// 0 when it is another file than the one open as input_fd (or input_fd is
// -1): then it is emptied and *output_fd holds it. 1 when it is that file:
// nothing is opened and nothing changed. -1 on failure, also for an
// existing file of another user in a sticky folder that everybody may write,
// where the kernel's rule refuses such an open whatever its settings. A FIFO
// without a reader fails at once.
int platform_open_output_held(const held_target *target, int input_fd, int *output_fd);

// Creates an empty copy in the folder that is to replace the target, the
// regular file open for reading as original_fd, and notes how that file is
// now, before its first read. Where the system allows, a read lease on the
// original tells of any writer that opens it from then on. Fails when it is
// not a regular file, may not be written, or is another user's in a sticky
// folder that everybody may write (as above), and when the folder is
// append-only or immutable. The copy's descriptor, also in target->copy, or
// -1; then no copy exists. Where the file system allows, the copy has no
// name until platform_replace, so a killed program leaves nothing behind;
// elsewhere it has a random name, and until platform_replace or
// platform_discard_copy an interrupt (SIGINT, SIGTERM, SIGHUP, SIGQUIT)
// removes it and then ends the program as that interrupt would have. On
// Windows the original is opened again without write sharing, so that the
// copy fails while another program has it open for writing and no other
// program may open it so until the replace; the copy has a random name and
// is delete-pending until the replace, so that the system removes it
// however the program ends.
int platform_create_copy(held_target *target, int original_fd);

// Gives the copy, once its last byte is written, what the original carries
// besides its bytes, and checks that it has it all: owner and group, the
// extended attributes, the inode flags, the mode with its set-id bits, the
// ACL and the capabilities; on Windows its attributes. 0, or -1 when any of
// it cannot be kept.
int platform_carry_metadata(const held_target *target, int original_fd);

// Closes the copy and the original and puts the copy in the place of the
// target, unless the target is no longer the original, the original changed
// since platform_create_copy, or a writer opened it before the copy took
// its place (known where the lease was had). 0 on success; -1 on failure,
// and then the copy is gone and the target is as it was, or, should the
// folder refuse to undo an exchange it just made, the original keeps the
// copy's name beside it.
int platform_replace(held_target *target, int original_fd);

// Puts a rename in the folder on its storage, so that it lasts. 0 on
// success, -1 on failure.
int platform_flush_folder(const held_target *target);

// Closes and removes the copy. 0 on success, -1 on failure.
int platform_discard_copy(held_target *target);
