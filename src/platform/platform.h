// The only interface to the operating system. Every call checks its result,
// retries EINTR and completes short writes; callers see only these results.
// posix.cpp or windows.cpp implements it, chosen by the build.
#pragma once

#include <stddef.h>

// Longest path the in-place replace can handle, terminating zero included.
enum { PLATFORM_PATH_SIZE = 4096 };

// File descriptor of standard input and output.
enum { PLATFORM_STDIN = 0, PLATFORM_STDOUT = 1 };

// Descriptor, or -1 when the file cannot be opened for reading.
int platform_open_read(const char *name);

// Creates or empties the file for writing; descriptor, or -1 on failure.
int platform_open_write(const char *name);

// Bytes read (at most size), 0 at the end of the file, -1 on a read error.
long platform_read(int fd, char *buffer, size_t size);

// 0 when all size bytes were written, -1 on a write error.
int platform_write(int fd, const char *bytes, size_t size);

// 0 when the close succeeded, -1 when it failed.
int platform_close(int fd);

// 1 when fd is a directory, 0 when it is not (or its kind cannot be learnt).
int platform_is_directory(int fd);

// 1 when both names lead to the same file (same device and inode), else 0.
int platform_same_file(const char *name, const char *other);

// Creates an empty copy that is to replace the file that target finally
// names (after symbolic links), in that file's directory, and gives it what
// the original, open for reading as original_fd, carries besides its bytes:
// owner and group where permitted, mode, ACL and extended attributes; on
// Windows its attributes. Fails when that file may not be written or when
// any of this cannot be given. Writes the resolved target's name to
// real_target (PLATFORM_PATH_SIZE bytes). Descriptor, or -1; then no copy
// exists. Where the file system allows, the copy has no name until
// platform_replace, so a killed program leaves nothing behind; elsewhere it
// has a temporary name, and until platform_replace or platform_discard an
// interrupt (SIGINT, SIGTERM, SIGHUP, SIGQUIT; on Windows Ctrl-C,
// Ctrl-Break, closing the console) removes it and then ends the program as
// that interrupt would have.
int platform_create_beside(const char *target, int original_fd, char *real_target);

// Asks the system to put everything written to fd on its storage. 0 on
// success, -1 when the data may not be there.
int platform_flush_to_storage(int fd);

// Closes the copy and puts it in the place of to. 0 on success; -1 on
// failure, and then the copy is gone and to is as it was.
int platform_replace(int copy_fd, const char *to);

// Puts a rename into the directory of path on its storage, so that it lasts.
// 0 on success, -1 on failure.
int platform_flush_directory_of(const char *path);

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

// 1 when standard input and output are both terminals and TERM names one
// whose lines can be redrawn (set, and not "dumb"), else 0. Always 0 on
// Windows, whose console edits a typed line itself.
int platform_terminal_can_edit(void);

// 1 when standard output is a terminal on which a line can be redrawn in
// place, else 0. Always 0 on Windows, whose console shows only the texts.
int platform_progress_terminal(void);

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
