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
struct held_target {
	int folder;                               // the target's folder, as a path only
	char last[PLATFORM_PATH_SIZE];            // the target's name in it, its links followed
	char spelling[PLATFORM_PATH_SIZE];        // the name as given, in its plain spelling
	int copy;                                 // the copy's descriptor, -1 when there is none
	char copy_name[PLATFORM_COPY_NAME_SIZE];  // its random name, once it has one
	bool copy_unnamed;                        // made without a name (O_TMPFILE)
	struct stat copied;                       // the copy as made: only it is removed by its name
	struct stat original;                     // the original before its first read
	bool leased;                              // a read lease on the original could be had then
};
#endif

// Holds the folder of the file that name finally names (its symbolic links
// followed) and keeps that file's name in it: the target of the calls below,
// which work through the folder and never look name up again. A link that
// belongs neither to this user nor to the folder's owner, in a sticky folder
// that everybody may write, is not followed, at any part of the name and
// whatever the system's settings: then -1, as for a name that cannot be
// held, and nothing is held. A link of /proc (a descriptor's, a process's
// folder) is no path: the kernel follows it. 0 on success. On Windows the folder is not held: each call looks the name up.
int platform_hold_target(const char *name, held_target *target);

// Lets go of the folder. 0 when the close succeeded, -1 when it failed.
int platform_release_target(held_target *target);

// 1 when fd is open on the file that the target names now (same device and
// inode), 0 when it is not or the target does not exist, -1 when that
// cannot be learnt.
int platform_target_is_file(const held_target *target, int fd);

// The same for a name that cannot be opened for reading: 1 when it names
// the target, or may (on POSIX a regular file of the target's size and
// modification time, as one file under two identities has), 0 when not
// (also when the name leads nowhere), or -1.
int platform_target_is_named(const held_target *target, const char *name);

// Opens name for reading as platform_open_read does; descriptor or -1.
// *in_place becomes 1 when name is the target: spelt as the target's name
// was given but for empty and "." components, or its last component the
// target's in the same folder. The file is then opened through the held
// folder as the target itself, and only when it is a regular file: any
// other kind is not opened (a FIFO's waiting writer goes on waiting), and
// neither is a name that leads to such a target. Otherwise *in_place is 0,
// and name is opened through its own folder, held for the open; when a
// link on its way is one the sticky rule refuses, the kernel follows it by
// its own rules, and a name that then leads to the target fails.
int platform_open_input_held(const held_target *target, const char *name, int *in_place);

// Result of platform_open_output_held.
enum {
	PLATFORM_OUTPUT_FAILED = -1,
	PLATFORM_OUTPUT_EMPTIED = 0,   // another file than the input, emptied: *output_fd
	PLATFORM_OUTPUT_IS_INPUT = 1,  // the input's file, or it may be: nothing emptied
	PLATFORM_OUTPUT_STANDARD = 2   // the file that standard output or error writes to
};

// Opens the target for writing, creating it, without emptying it first.
// EMPTIED when it is another file than the one open as input_fd (or
// input_fd is -1). IS_INPUT when it is that file, or an existing regular
// file that may be it under another identity (the same size, modification
// time and first block): nothing is emptied, and *output_fd holds the
// output open for reading in the second case, -1 in the first. STANDARD
// when it is the file that the program's standard output or error writes
// to: *output_fd is that descriptor duplicated, its offset and flags (an
// append) shared, never emptied. FAILED on failure, also for an existing
// file of another user in a sticky folder that everybody may write, where
// the kernel's rule refuses such an open whatever its settings: it is not
// opened. A FIFO without a reader fails at once. A link of /proc at the end
// of the target's name is opened by the kernel.
int platform_open_output_held(const held_target *target, int input_fd, int *output_fd);

// Creates an empty copy in the folder that is to replace the target, the
// regular file open for reading as original_fd, and notes how that file is
// now, before its first read. Fails when it is not a regular file, may not
// be written, is open or mapped for writing by another program (known where
// the system gives a read lease on it), or is another user's in a sticky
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
// since platform_create_copy, or a writer opened it before the original was
// removed (known where a lease can be had). 0 when the target's name holds
// the copy at the end; the original may then be left beside it under the
// copy's name, when it could not be removed. -1 when the name holds what it
// held before, or what another program put there; the copy is then gone,
// and the original, when another program's file took its name and a writer
// wrote to it, is left under the copy's name.
int platform_replace(held_target *target, int original_fd);

// Puts a rename in the folder on its storage, so that it lasts. 0 on
// success, -1 on failure.
int platform_flush_folder(const held_target *target);

// Closes and removes the copy. 0 on success, -1 on failure.
int platform_discard_copy(held_target *target);
