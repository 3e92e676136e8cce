#include "platform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

// Template for the temporary file of an in-place replace, put after the directory.
static const char temp_pattern[] = ".clewmark-XXXXXX";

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

int platform_open_read(const char *name)
{
	return retrying([=] { return open(name, O_RDONLY | O_CLOEXEC); });
}

int platform_open_write(const char *name)
{
	return retrying([=] { return open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); });
}

long platform_read(int fd, char *buffer, size_t size)
{
	ssize_t got = retrying([=] { return read(fd, buffer, size); });
	return got < 0 ? -1 : (long)got;
}

int platform_write(int fd, const char *bytes, size_t size)
{
	while (size > 0) {
		ssize_t put = retrying([=] { return write(fd, bytes, size); });
		if (put <= 0)
			return -1;
		bytes += put;
		size -= (size_t)put;
	}
	return 0;
}

int platform_close(int fd)
{
	// Linux releases the descriptor even when close reports EINTR, so it is
	// not repeated; every write before it has already succeeded.
	return close(fd) == 0 || errno == EINTR ? 0 : -1;
}

int platform_is_directory(int fd)
{
	struct stat st;
	if (retrying([&] { return fstat(fd, &st); }) != 0)
		return 0;
	return S_ISDIR(st.st_mode) ? 1 : 0;
}

int platform_same_file(const char *name, const char *other)
{
	struct stat a, b;
	if (retrying([&] { return stat(name, &a); }) != 0 ||
	    retrying([&] { return stat(other, &b); }) != 0)
		return 0;
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Writes the directory part of path, with its slash, and the pattern to temp_name.
static int make_temp_pattern(const char *path, char *temp_name)
{
	const char *slash = strrchr(path, '/');
	size_t dir_length = slash ? (size_t)(slash - path) + 1 : 0;
	if (dir_length + sizeof temp_pattern > PLATFORM_PATH_SIZE)
		return -1;
	memcpy(temp_name, path, dir_length);
	memcpy(temp_name + dir_length, temp_pattern, sizeof temp_pattern);
	return 0;
}

// The signals that end a run at the user's or the system's request.
static const int interrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
enum { INTERRUPTS = sizeof interrupts / sizeof interrupts[0] };

// The temporary file an interrupt removes, and the handling it replaced.
static const char *volatile guarded_name;
static struct sigaction handling_before[INTERRUPTS];
static bool handler_installed[INTERRUPTS];

static void remove_guarded_and_end(int signal_number)
{
	const char *name = guarded_name;
	if (name != nullptr)
		unlink(name);
	// The default action of the signal, delivered as the handler returns.
	signal(signal_number, SIG_DFL);
	raise(signal_number);
}

static int block_interrupts(sigset_t *before)
{
	sigset_t set;
	sigemptyset(&set);
	for (int signal_number : interrupts)
		sigaddset(&set, signal_number);
	return sigprocmask(SIG_BLOCK, &set, before);
}

// Runs with interrupts blocked. A signal that the user's shell ignores
// (nohup, a background job) stays ignored.
static void guard(const char *temp_name)
{
	struct sigaction removing = {};
	removing.sa_handler = remove_guarded_and_end;
	removing.sa_flags = SA_RESTART;
	sigfillset(&removing.sa_mask);
	guarded_name = temp_name;
	for (int i = 0; i < INTERRUPTS; i++) {
		sigaction(interrupts[i], nullptr, &handling_before[i]);
		handler_installed[i] = handling_before[i].sa_handler != SIG_IGN &&
				       sigaction(interrupts[i], &removing, nullptr) == 0;
	}
}

static void end_guard(void)
{
	guarded_name = nullptr;
	for (int i = 0; i < INTERRUPTS; i++) {
		if (handler_installed[i])
			sigaction(interrupts[i], &handling_before[i], nullptr);
		handler_installed[i] = false;
	}
}

// mkostemp with the guard set before any interrupt can see the new file.
static int create_guarded(char *temp_name)
{
	sigset_t before;
	if (block_interrupts(&before) != 0)
		return -1;
	int fd = mkostemp(temp_name, O_CLOEXEC);
	if (fd >= 0)
		guard(temp_name);
	sigprocmask(SIG_SETMASK, &before, nullptr);
	return fd;
}

int platform_create_beside(const char *target, char *temp_name, char *real_target)
{
	static_assert(PLATFORM_PATH_SIZE >= PATH_MAX, "realpath needs PATH_MAX bytes");
	struct stat st;
	if (realpath(target, real_target) == nullptr ||
	    retrying([&] { return stat(real_target, &st); }) != 0)
		return -1;
	// A rename would replace a file that the user may not write; refuse it,
	// as opening it for writing would be refused.
	if (faccessat(AT_FDCWD, real_target, W_OK, AT_EACCESS) != 0)
		return -1;
	if (make_temp_pattern(real_target, temp_name) != 0)
		return -1;
	int fd = create_guarded(temp_name);
	if (fd < 0)
		return -1;
	// Owner and group can be kept only with the privilege to give them away;
	// without it the copy belongs to the user who trims it, as any new file.
	// The mode comes after the owner, since a change of owner clears set-id bits.
	if ((retrying([&] { return fchown(fd, st.st_uid, st.st_gid); }) != 0 && errno != EPERM) ||
	    retrying([&] { return fchmod(fd, st.st_mode & 07777); }) != 0) {
		close(fd);
		platform_remove(temp_name);
		return -1;
	}
	return fd;
}

int platform_flush_to_storage(int fd)
{
	return retrying([=] { return fsync(fd); }) == 0 ? 0 : -1;
}

int platform_replace(const char *from, const char *to)
{
	if (retrying([=] { return rename(from, to); }) != 0)
		return -1;
	end_guard();
	return 0;
}

// Writes the directory part of path (or "." when it has none) to directory.
static void directory_of(const char *path, char *directory)
{
	const char *slash = strrchr(path, '/');
	size_t length = slash == nullptr ? 0 : slash == path ? 1 : (size_t)(slash - path);
	if (length == 0) {
		memcpy(directory, ".", 2);
		return;
	}
	memcpy(directory, path, length);
	directory[length] = '\0';
}

int platform_flush_directory_of(const char *path)
{
	char directory[PLATFORM_PATH_SIZE];
	directory_of(path, directory);
	int fd = retrying([&] { return open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
	if (fd < 0)
		return -1;
	int flushed = platform_flush_to_storage(fd);
	int closed = platform_close(fd);
	return flushed == 0 && closed == 0 ? 0 : -1;
}

int platform_remove(const char *name)
{
	int removed = retrying([=] { return unlink(name); });
	end_guard();
	return removed == 0 ? 0 : -1;
}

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
