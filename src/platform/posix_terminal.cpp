// The terminal on Linux: standard input as a terminal, its typed-ahead bytes,
// its width, its echo turned off and put back on every way out; the clock;
// the folder listing that completion reads. Calls the system through
// retrying; what the signal handlers need of it is in posix_reach
// (posix_signals.cpp).

#include "platform.h"
#include "posix_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

int platform_prepare_console(void)
{
	return 0;  // POSIX descriptors never change the bytes they carry
}

int platform_stdin_is_terminal(void)
{
	return isatty(PLATFORM_STDIN) ? 1 : 0;
}

int platform_flush_terminal_input(void)
{
	return retrying([] { return tcflush(PLATFORM_STDIN, TCIFLUSH); }) == 0 ? 0 : -1;
}

long platform_typed_ahead(void)
{
	int waiting = 0;
	if (retrying([&] { return ioctl(PLATFORM_STDIN, FIONREAD, &waiting); }) != 0)
		return 0;
	return waiting;
}

int platform_end_of_input_leaves_line_open(void)
{
	return platform_stdin_is_terminal();  // the terminal echoes nothing for Ctrl-D
}

// TERM names a terminal whose lines an editor can redraw.
static bool term_can_redraw(void)
{
	const char *term = getenv("TERM");
	return term != nullptr && *term != '\0' && strcmp(term, "dumb") != 0;
}

int platform_terminal_can_edit(void)
{
	return isatty(PLATFORM_STDIN) && isatty(PLATFORM_STDOUT) && term_can_redraw() ? 1 : 0;
}

int platform_stdout_is_terminal(void)
{
	return isatty(PLATFORM_STDOUT) ? 1 : 0;
}

int platform_terminal_columns(int fd)
{
	struct winsize size;
	if (retrying([&] { return ioctl(fd, TIOCGWINSZ, &size); }) != 0)
		return 0;
	return size.ws_col;
}

int platform_hide_typing(int fd)
{
	signal_reach *reach = posix_reach();
	sigset_t before;
	if (posix_catch_signals() != 0 || posix_block_signals(&before) != 0)
		return -1;
	int result = 0;
	if (reach->terminal_fd < 0) {
		result = retrying([&] { return tcgetattr(fd, &reach->settings_found); });
		if (result == 0)
			reach->terminal_fd = fd;
	}
	// The echo goes off in the settings found, whatever another part (the
	// line editor) has changed since.
	struct termios quiet = reach->settings_found;
	quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHONL);
	int hidden = reach->terminal_fd;
	if (result == 0)
		result = retrying([&] { return tcsetattr(hidden, TCSANOW, &quiet); });
	sigprocmask(SIG_SETMASK, &before, nullptr);
	return result == 0 ? 0 : -1;
}

int platform_echo_typing(void)
{
	struct termios now;
	int fd = posix_reach()->terminal_fd;
	if (fd < 0 || retrying([&] { return tcgetattr(fd, &now); }) != 0)
		return -1;
	now.c_lflag |= ECHO;
	return retrying([&] { return tcsetattr(fd, TCSANOW, &now); }) == 0 ? 0 : -1;
}

int platform_show_typing(void)
{
	signal_reach *reach = posix_reach();
	sigset_t before;
	if (reach->terminal_fd < 0 || posix_block_signals(&before) != 0)
		return reach->terminal_fd < 0 ? 0 : -1;
	int fd = reach->terminal_fd;
	int shown = retrying([&] { return tcsetattr(fd, TCSANOW, &reach->settings_found); });
	reach->terminal_fd = -1;
	sigprocmask(SIG_SETMASK, &before, nullptr);
	return shown == 0 ? 0 : -1;
}

// Copies bytes into the part of the reach given, its size set last.
static void keep_bytes(char *to, volatile sig_atomic_t *to_size, const char *bytes, size_t size)
{
	*to_size = 0;
	memcpy(to, bytes, size);
	*to_size = (sig_atomic_t)size;
}

int platform_keep_line(const char *draw, size_t draw_size, const char *erase, size_t erase_size)
{
	signal_reach *reach = posix_reach();
	if (draw_size > sizeof reach->line_draw || erase_size > sizeof reach->line_erase)
		return -1;
	sigset_t before;
	if (posix_catch_signals() != 0 || posix_block_signals(&before) != 0)
		return -1;
	keep_bytes(reach->line_draw, &reach->line_draw_size, draw, draw_size);
	keep_bytes(reach->line_erase, &reach->line_erase_size, erase, erase_size);
	sigprocmask(SIG_SETMASK, &before, nullptr);
	return 0;
}

long long platform_clock_ms(void)
{
	struct timespec now;
	if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
		return -1;
	return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// 1 when the entry of the folder open as folder_fd is a folder, after
// symbolic links; the kind the listing gave, when it gave one that tells.
static int entry_is_folder(int folder_fd, const struct dirent *entry)
{
	if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK)
		return entry->d_type == DT_DIR ? 1 : 0;
	struct stat st;
	if (retrying([&] { return fstatat(folder_fd, entry->d_name, &st, 0); }) != 0)
		return 0;  // a dangling link or an entry gone since: not a folder
	return S_ISDIR(st.st_mode) ? 1 : 0;
}

int platform_list_folder(const char *folder, platform_folder_entry take, void *context)
{
	int fd = retrying([=] { return open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
	if (fd < 0)
		return -1;
	DIR *listing = fdopendir(fd);
	if (listing == nullptr) {
		platform_close(fd);
		return -1;
	}
	int result = 0;
	for (;;) {
		errno = 0;
		struct dirent *entry = readdir(listing);
		if (entry == nullptr) {
			result = errno == 0 ? 0 : -1;
			break;
		}
		if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
			take(entry->d_name, entry_is_folder(fd, entry), context);
	}
	// Read only: nothing a close could lose.
	closedir(listing);
	return result;
}
