// The only interface to the operating system. Every call checks its result,
// retries EINTR and completes short writes; callers see only these results.
// posix.cpp or windows.cpp implements it, chosen by the build.
#pragma once

#include <stddef.h>

// Longest path the in-place replace can handle, terminating zero included.
enum { PLATFORM_PATH_SIZE = 4096 };

// File descriptor of standard input and output.
enum { PLATFORM_STDIN = 0, PLATFORM_STDOUT = 1 };

// Descriptor, or -1 when the file cannot be opened for reading. A FIFO
// without a writer opens at once and reads as empty.
int platform_open_read(const char *name);

// Bytes read (at most size), 0 at the end of the file, -1 on a read error.
long platform_read(int fd, char *buffer, size_t size);

// 0 when all size bytes were written, -1 on a write error.
int platform_write(int fd, const char *bytes, size_t size);

// Reserves room on the storage for the regular file fd, as much as the
// regular file input_fd holds, where that makes writing it quicker (ext4,
// not tmpfs). 1 when room past the bytes to be written may be reserved, and
// then platform_release_room follows the last write; 0 when none is (another
// kind of file, another file system, or the system refused). Either way the
// bytes written to fd are the same.
int platform_reserve_room(int fd, int input_fd);

// Gives back the room reserved for fd past the bytes written to it. 0 on
// success, -1 on failure, which leaves every byte written as it was.
int platform_release_room(int fd);

// 0 when the close succeeded, -1 when it failed.
int platform_close(int fd);

// 1 when name is a file other than a folder that may be opened for
// reading, else 0. On POSIX the file is not opened: a FIFO's waiting writer
// stays waiting, and no device is woken; a socket, which cannot be opened,
// does not count.
int platform_can_read(const char *name);

// Holds the folder of the file that name finally names (its symbolic links
// followed) and keeps that file's name in it, the target of the calls below,
// which work through the folder and never look name up again. A link that
// belongs neither to this user nor to the folder's owner, in a sticky folder
// that everybody may write, is not followed, whatever the system's settings:
// then -1, as for a name that cannot be held. Descriptor, or -1. On Windows
// the folder is not held: each call looks the name up.
int platform_open_folder(const char *name);

// 0 when the close succeeded, -1 when it failed.
int platform_close_folder(int folder_fd);

// 1 when fd is open on the file that the target names now (same device and
// inode), 0 when it is not or the target does not exist, -1 when that
// cannot be learnt.
int platform_same_file(int folder_fd, int fd);

// The same for a name that cannot be opened for reading: 1, 0 (also when
// the name leads nowhere) or -1.
int platform_names_target(int folder_fd, const char *name);

// Opens name for reading as platform_open_read does; descriptor or -1.
// *in_place becomes 1 when name is the target: spelt as the target's name
// was given but for empty and "." components, or its last component the
// target's in the same folder. The file is then opened through the held
// folder as the target itself. Otherwise *in_place is 0, and name is opened
// through its own folder, held for the open.
int platform_open_read_beside(int folder_fd, const char *name, int *in_place);

// Opens the target for writing, creating it, without emptying it first.
// 0 when it is another file than the one open as input_fd (or input_fd is
// -1): then it is emptied and *output_fd holds it. 1 when it is that file:
// nothing is opened and nothing changed. -1 on failure, also for an
// existing file of another user in a sticky folder that everybody may write,
// where the kernel's rule refuses such an open whatever its settings. A FIFO
// without a reader fails at once.
int platform_open_write_in(int folder_fd, int input_fd, int *output_fd);

// Creates an empty copy in the folder that is to replace the target, the
// regular file open for reading as original_fd, and notes how that file is
// now, before its first read. Where the system allows, a read lease on the
// original tells of any writer that opens it from then on. Fails when it is
// not a regular file, may not be written, or is another user's in a sticky
// folder that everybody may write (as above), and when the folder is
// append-only or immutable. Descriptor, or -1; then no copy exists. Where
// the file system allows, the copy has no name until platform_replace, so a
// killed program leaves nothing behind; elsewhere it has a random name, and
// until platform_replace or platform_discard an interrupt (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT; on Windows Ctrl-C, Ctrl-Break, closing the console)
// removes it and then ends the program as that interrupt would have.
int platform_create_beside(int folder_fd, int original_fd);

// Gives the copy, once its last byte is written, what the original carries
// besides its bytes, and checks that it has it all: owner and group, the
// extended attributes, the inode flags, the mode with its set-id bits, the
// ACL and the capabilities; on Windows its attributes. 0, or -1 when any of
// it cannot be kept.
int platform_carry_metadata(int original_fd, int copy_fd);

// Asks the system to put everything written to fd on its storage. 0 on
// success, -1 when the data may not be there.
int platform_flush_to_storage(int fd);

// Closes the copy and the original and puts the copy in the place of the
// target, unless the target is no longer the original, the original changed
// since platform_create_beside, or a writer opened it before the copy took
// its place (known where the lease was had). 0 on success; -1 on failure,
// and then the copy is gone and the target is as it was, or, should the
// folder refuse to undo an exchange it just made, the original keeps the
// copy's name beside it.
int platform_replace(int folder_fd, int copy_fd, int original_fd);

// Puts a rename in the folder on its storage, so that it lasts. 0 on
// success, -1 on failure.
int platform_flush_folder(int folder_fd);

// Closes and removes the copy. 0 on success, -1 on failure.
int platform_discard(int copy_fd);

// Makes standard input deliver its bytes unchanged: the program applies the
// text reading rules itself. 0 on success, -1 on failure.
int platform_prepare_console(void);

// 1 when standard input is a terminal, else 0.
int platform_stdin_is_terminal(void);

// Throws away what the terminal on standard input has received but not yet
// delivered to the program. 0 on success, -1 on failure.
int platform_flush_terminal_input(void);

// Bytes that the terminal on standard input has received and not yet
// delivered, or 0 when it does not tell.
long platform_typed_ahead(void);

// 1 when standard input is a terminal on which the end of the input is typed
// without a line end (Ctrl-D on POSIX), so that the line stays open; else 0.
int platform_end_of_input_leaves_line_open(void);

// 1 when standard input and output are both terminals and TERM names one
// whose lines can be redrawn (set, and not "dumb"), else 0. Always 0 on
// Windows, whose console edits a typed line itself.
int platform_terminal_can_edit(void);

// 1 when standard output is a terminal on which a line can be redrawn in
// place, else 0. Always 0 on Windows, whose console shows only the texts.
int platform_progress_terminal(void);

// Columns of the terminal on fd, or 0 when it does not tell.
int platform_terminal_columns(int fd);

// Turns off the echo of what is typed on the terminal fd, in its settings
// as they are now, until platform_show_typing; called again, it turns it off
// again where another part turned it on. The settings found at the first
// call are put back on every way out: before an interrupt or a termination
// signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) takes effect, and for as long as
// a suspend (SIGTSTP) stops the program. 0, or -1 when fd is no terminal or
// its settings cannot be changed. Never on Windows (-1).
int platform_hide_typing(int fd);

// Puts back the settings that platform_hide_typing found, if it changed
// them. 0, or -1 when they cannot be put back.
int platform_show_typing(void);

// Milliseconds since a fixed moment, never going back; -1 when the clock
// cannot be read.
long long platform_clock_ms(void);

// Size in bytes of the regular file open as fd; -1 for anything else (a
// pipe, a device) or when it cannot be learnt.
long long platform_file_size(int fd);

// Called for each entry of a folder: its name, and 1 when it is a folder
// (after symbolic links), else 0.
typedef void (*platform_folder_entry)(const char *name, int is_folder, void *context);

// Gives every entry of folder but . and .. to take. 0 when the whole folder
// was read, -1 when it could not be opened or read to its end.
int platform_list_folder(const char *folder, platform_folder_entry take, void *context);
