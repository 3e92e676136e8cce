// The terminal on Linux: standard input as a terminal, its typed-ahead bytes,
// its width, its echo turned off and put back on every way out; the clock;
// the folder listing that completion reads. Calls the system through
// retrying, and posix_block_interrupts (posix_guard.cpp).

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

int platform_stdout_redraws_line(void)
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

// The terminal whose echo is off and its settings before, and the handling
// of each signal that ends or stops a run before: file-level, since the
// handler that puts the settings back reaches them.
static volatile int hidden_fd = -1;
static struct termios settings_found;
static const int leaving_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
enum { LEAVING_SIGNALS = sizeof leaving_signals / sizeof leaving_signals[0] };
static struct sigaction leaving_before[LEAVING_SIGNALS];

// True when the signal at was not ignored before, so that its handling was replaced.
static bool leaving_handled(int at)
{
	return leaving_before[at].sa_handler != SIG_IGN;
}

void posix_put_back_settings(void)
{
	int fd = hidden_fd;
	if (fd >= 0)
		tcsetattr(fd, TCSANOW, &settings_found);
}

static int block_leaving(sigset_t *before)
{
	sigset_t suspend;
	sigemptyset(&suspend);
	sigaddset(&suspend, SIGTSTP);
	return posix_block_interrupts(before) == 0 ? sigprocmask(SIG_BLOCK, &suspend, nullptr) : -1;
}

static void show_typing_and_leave(int signal_number);

static void handle_leaving(int at)
{
	struct sigaction showing = {};
	showing.sa_handler = show_typing_and_leave;
	showing.sa_flags = SA_RESTART;
	sigfillset(&showing.sa_mask);
	sigaction(leaving_signals[at], &showing, nullptr);
}

// Puts the settings back, then lets the signal do what it did before. A
// suspend stops the program here; on return the terminal gets again the
// settings it had when it stopped.
static void show_typing_and_leave(int signal_number)
{
	int saved_errno = errno;
	int fd = hidden_fd;
	struct termios at_stop;
	bool known = fd >= 0 && tcgetattr(fd, &at_stop) == 0;
	posix_put_back_settings();
	int at = 0;
	while (leaving_signals[at] != signal_number)
		at++;
	sigaction(signal_number, &leaving_before[at], nullptr);
	raise(signal_number);  // delivered once it is unblocked
	if (signal_number == SIGTSTP) {
		sigset_t suspend;
		sigemptyset(&suspend);
		sigaddset(&suspend, SIGTSTP);
		sigprocmask(SIG_UNBLOCK, &suspend, nullptr);
		sigprocmask(SIG_BLOCK, &suspend, nullptr);
		handle_leaving(at);
		if (known)
			tcsetattr(fd, TCSANOW, &at_stop);
	}
	errno = saved_errno;
}

int platform_hide_typing(int fd)
{
	sigset_t before;
	if (block_leaving(&before) != 0)
		return -1;
	int result = 0;
	if (hidden_fd < 0) {
		result = retrying([&] { return tcgetattr(fd, &settings_found); });
		// A signal that the user's shell ignores stays ignored.
		for (int at = 0; result == 0 && at < LEAVING_SIGNALS; at++) {
			sigaction(leaving_signals[at], nullptr, &leaving_before[at]);
			if (leaving_handled(at))
				handle_leaving(at);
		}
		if (result == 0)
			hidden_fd = fd;
	}
	// The echo goes off in the settings found, whatever another part (the
	// line editor) has changed since.
	struct termios quiet = settings_found;
	quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHONL);
	if (result == 0)
		result = retrying([&] { return tcsetattr(hidden_fd, TCSANOW, &quiet); });
	sigprocmask(SIG_SETMASK, &before, nullptr);
	return result == 0 ? 0 : -1;
}

int platform_echo_typing(void)
{
	struct termios now;
	int fd = hidden_fd;
	if (fd < 0 || retrying([&] { return tcgetattr(fd, &now); }) != 0)
		return -1;
	now.c_lflag |= ECHO;
	return retrying([&] { return tcsetattr(fd, TCSANOW, &now); }) == 0 ? 0 : -1;
}

int platform_show_typing(void)
{
	sigset_t before;
	if (hidden_fd < 0 || block_leaving(&before) != 0)
		return hidden_fd < 0 ? 0 : -1;
	int fd = hidden_fd;
	int shown = retrying([&] { return tcsetattr(fd, TCSANOW, &settings_found); });
	hidden_fd = -1;
	for (int at = 0; at < LEAVING_SIGNALS; at++)
		if (leaving_handled(at))
			sigaction(leaving_signals[at], &leaving_before[at], nullptr);
	sigprocmask(SIG_SETMASK, &before, nullptr);
	return shown == 0 ? 0 : -1;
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
