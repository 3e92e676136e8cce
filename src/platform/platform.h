// The only interface to the operating system. Every call checks its result,
// retries EINTR and completes short writes; callers see only these results.
// The posix_*.cpp or the windows*.cpp files implement it, chosen by the
// build; held_target.h adds the in-place replace.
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


// Room is reserved ahead of the bytes written in steps of this size, so
// that a run killed at any moment leaves at most one step reserved.
enum { PLATFORM_ROOM_STEP = 64 << 20 };

// Room reserved on the storage for a file ahead of the bytes written to it.
struct platform_room {
	int fd;              // the file
	long long limit;     // the most that is reserved: the input's size
	long long reserved;  // reserved from the file's start up to here
};

// Reserves the first step of room on the storage for the regular file fd,
// towards as much as the regular file input_fd holds, where that makes
// writing it quicker (ext4, not tmpfs). 1 when room past the bytes to be
// written may be reserved: then platform_keep_room_ahead follows each write,
// platform_release_room the last, and until then an interrupt gives the
// room back before it ends the run as it would have. 0 when none is
// (another kind of file, another file system, or the system refused).
// Either way the bytes written to fd are the same.
int platform_reserve_room(platform_room *room, int fd, int input_fd);

// Reserves the next step once written bytes come within half a step of
// the end of the room. 0, or -1 when the system refused: the bytes
// written are the same, and no more is reserved.
int platform_keep_room_ahead(platform_room *room, long long written);

// Gives back the room reserved past the bytes written, and ends the guard.
// 0 on success, -1 on failure, which leaves every byte written as it was.
int platform_release_room(platform_room *room);

// 0 when the close succeeded, -1 when it failed.
int platform_close(int fd);

// 1 when name is a file other than a folder that may be opened for
// reading, else 0. On POSIX the file is not opened: a FIFO's waiting writer
// stays waiting, and no device is woken; a socket, which cannot be opened,
// does not count.
int platform_can_read(const char *name);

// The same for the output's name as the trim follows it: a name whose links
// it does not follow (on POSIX another user's link in a sticky folder that
// everybody may write, at any part of the name) leads to no file.
int platform_can_read_output(const char *name);

// Asks the system to put everything written to fd on its storage. 0 on
// success, -1 when the data may not be there.
int platform_flush_to_storage(int fd);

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
// whose lines can be redrawn (set, and not "dumb"), else 0. On Windows,
// when both are consoles: the console edits a typed line itself, and the
// program adds completion.
int platform_terminal_can_edit(void);

// For the line editor, where the build has one (posix_editor.cpp): has the
// program read typed characters in the locale's character set, or in UTF-8,
// which terminals send, where that is plain ASCII (the C and POSIX locales).
void platform_use_typing_locale(void);

// For the line editor: 1 when the terminal database has an entry for TERM,
// else 0.
int platform_terminal_known(void);

// 1 when standard output is a terminal (on Windows a console), else 0.
int platform_stdout_is_terminal(void);

// Room for each of the bytes that platform_keep_line is given.
enum { PLATFORM_LINE_SIZE = 160 };

// The line drawn in place on the terminal of standard output (the progress
// line), as the bytes that draw it again and those that erase it; sizes 0
// when none shows. Before a signal ends the program or a suspend stops it,
// the line is erased; when a stopped program runs on, it is drawn again.
// 0, or -1 when the line cannot be kept (longer than PLATFORM_LINE_SIZE, or
// the signals cannot be caught). On Windows, whose console handler clears
// the line that platform_hide_typing marks, nothing is kept (0).
int platform_keep_line(const char *draw, size_t draw_size, const char *erase, size_t erase_size);

// Columns of the terminal on fd, or 0 when it does not tell.
int platform_terminal_columns(int fd);

// Turns off the echo of what is typed on the terminal fd, in the settings
// it had at the first call, until platform_show_typing; called again, it
// turns it off again where another part turned it on, and puts back what
// that part changed. The settings found at the first call are put back on
// every way out: before an interrupt or a termination signal (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT) takes effect, and for as long as a suspend
// (SIGTSTP) stops the program. 0, or -1 when fd is no terminal or its
// settings cannot be changed. On Windows, whose console echoes only a
// line being read, there is no echo to turn off: for standard output it
// marks the line drawn from then on (the progress line) as the one that an
// interrupt clears before it ends the program, until platform_show_typing.
int platform_hide_typing(int fd);

// While platform_hide_typing holds, has the terminal echo what is typed
// again, until the next platform_hide_typing. 0, or -1.
int platform_echo_typing(void);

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
