// The system calls on Linux and other POSIX systems: files, the terminal,
// and the in-place replace through a copy in the original's folder.

#include "platform.h"

#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <termios.h>
#include <time.h>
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

// Writes the directory part of path, with its slash, and the pattern to name.
static int make_temp_pattern(const char *path, char *name)
{
	const char *slash = strrchr(path, '/');
	size_t dir_length = slash ? (size_t)(slash - path) + 1 : 0;
	if (dir_length + sizeof temp_pattern > PLATFORM_PATH_SIZE)
		return -1;
	memcpy(name, path, dir_length);
	memcpy(name + dir_length, temp_pattern, sizeof temp_pattern);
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

// The copy that platform_create_beside made: unnamed until platform_replace
// gives it copy_name, or created with that name and guarded.
static char copy_name[PLATFORM_PATH_SIZE];
static bool copy_unnamed;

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
static void guard(const char *name)
{
	struct sigaction removing = {};
	removing.sa_handler = remove_guarded_and_end;
	removing.sa_flags = SA_RESTART;
	sigfillset(&removing.sa_mask);
	guarded_name = name;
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

// A file with no name in the directory of real_target: a process killed
// before it is named leaves nothing behind. Descriptor, or -1 with errno.
static int create_unnamed(const char *real_target)
{
	char directory[PLATFORM_PATH_SIZE];
	directory_of(real_target, directory);
	return retrying([&] { return open(directory, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); });
}

// A file named copy_name beside real_target, guarded before any interrupt
// can see it; for file systems that make no unnamed files.
static int create_named(const char *real_target)
{
	if (make_temp_pattern(real_target, copy_name) != 0)
		return -1;
	sigset_t before;
	if (block_interrupts(&before) != 0)
		return -1;
	int fd = mkostemp(copy_name, O_CLOEXEC);
	if (fd >= 0)
		guard(copy_name);
	sigprocmask(SIG_SETMASK, &before, nullptr);
	return fd;
}

// Gives the unnamed copy a fresh name beside real_target in copy_name.
static int give_name(int fd, const char *real_target)
{
	char proc_path[64];
	snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
	if (make_temp_pattern(real_target, copy_name) != 0)
		return -1;
	char *letters = copy_name + strlen(copy_name) - 6;
	// linkat never replaces nor follows what is there, so the name need not
	// be hard to guess: one in use only means another try.
	for (unsigned attempt = 0; attempt < 100; attempt++) {
		snprintf(letters, 7, "%06x", ((unsigned)getpid() + attempt * 0x10001u) & 0xffffffu);
		int linked = retrying([&] {
			return linkat(AT_FDCWD, proc_path, AT_FDCWD, copy_name, AT_SYMLINK_FOLLOW);
		});
		// Without /proc, the descriptor itself, where the process may.
		if (linked != 0 && errno == ENOENT)
			linked = retrying([&] { return linkat(fd, "", AT_FDCWD, copy_name, AT_EMPTY_PATH); });
		if (linked == 0)
			return 0;
		if (errno != EEXIST)
			return -1;
	}
	return -1;
}

// The extended attributes of the two files: names, each ending in a zero,
// and one value at a time. The system holds none longer than 64 KiB.
enum { ATTRIBUTES_SIZE = 65536 };
static char original_names[ATTRIBUTES_SIZE], copy_names[ATTRIBUTES_SIZE];
static char original_value[ATTRIBUTES_SIZE], copy_value[ATTRIBUTES_SIZE];

// The access ACL: its entries and mask come back only when it is set after the mode.
static const char access_list[] = "system.posix_acl_access";

// The length of the names of fd's extended attributes, or -1. A file system
// that keeps none has none to list.
static long attribute_names(int fd, char *names)
{
	ssize_t length = retrying([=] { return flistxattr(fd, names, ATTRIBUTES_SIZE); });
	if (length < 0 && errno == EOPNOTSUPP)
		return 0;
	return (long)length;
}

static bool listed(const char *names, long length, const char *name)
{
	for (const char *at = names; at < names + length; at += strlen(at) + 1)
		if (strcmp(at, name) == 0)
			return true;
	return false;
}

// Removes from the copy what the original lacks, such as the access ACL
// that a folder's default ACL gives every new file.
static int remove_extra_attributes(int copy_fd, long original_length)
{
	long length = attribute_names(copy_fd, copy_names);
	if (length < 0)
		return -1;
	for (const char *at = copy_names; at < copy_names + length; at += strlen(at) + 1)
		if (!listed(original_names, original_length, at) &&
		    retrying([=] { return fremovexattr(copy_fd, at); }) != 0)
			return -1;
	return 0;
}

// Gives the copy the original's value of one attribute, unless it has it.
static int carry_attribute(int original_fd, int copy_fd, const char *name)
{
	ssize_t size = retrying(
		[=] { return fgetxattr(original_fd, name, original_value, ATTRIBUTES_SIZE); });
	if (size < 0)
		return -1;
	ssize_t held =
		retrying([=] { return fgetxattr(copy_fd, name, copy_value, ATTRIBUTES_SIZE); });
	if (held == size && memcmp(original_value, copy_value, (size_t)size) == 0)
		return 0;
	return retrying([=] { return fsetxattr(copy_fd, name, original_value, (size_t)size, 0); });
}

// Carries every attribute of the original but the access ACL, or that alone.
static int carry_attributes(int original_fd, int copy_fd, long length, bool acl)
{
	for (const char *at = original_names; at < original_names + length; at += strlen(at) + 1)
		if ((strcmp(at, access_list) == 0) == acl && carry_attribute(original_fd, copy_fd, at) != 0)
			return -1;
	return 0;
}

// Owner and group can be kept only with the privilege to give them away;
// without it the copy belongs to the user who trims it, as any new file,
// and keeps the group where that user may set it.
static int carry_owner(const struct stat *original, int copy_fd)
{
	struct stat copy;
	if (retrying([&] { return fstat(copy_fd, &copy); }) != 0)
		return -1;
	if (copy.st_uid == original->st_uid && copy.st_gid == original->st_gid)
		return 0;
	if (retrying([=] { return fchown(copy_fd, original->st_uid, original->st_gid); }) == 0)
		return 0;
	if (errno != EPERM)
		return -1;
	if (copy.st_gid == original->st_gid ||
	    retrying([=] { return fchown(copy_fd, (uid_t)-1, original->st_gid); }) == 0)
		return 0;
	return errno == EPERM ? 0 : -1;
}

static int carry_mode(const struct stat *original, int copy_fd)
{
	struct stat copy;
	if (retrying([&] { return fstat(copy_fd, &copy); }) != 0)
		return -1;
	if ((copy.st_mode & 07777) == (original->st_mode & 07777))
		return 0;
	return retrying([=] { return fchmod(copy_fd, original->st_mode & 07777); });
}

// Gives the copy what the original carries besides its bytes, setting only
// what differs. The owner goes first, since a change of owner clears set-id
// bits; the other attributes before the mode, which may deny the writing
// they need; the access ACL after it, since the mode rewrites its mask.
static int carry_metadata(int original_fd, int copy_fd)
{
	struct stat original;
	if (retrying([&] { return fstat(original_fd, &original); }) != 0 ||
	    carry_owner(&original, copy_fd) != 0)
		return -1;
	long length = attribute_names(original_fd, original_names);
	if (length < 0 || remove_extra_attributes(copy_fd, length) != 0 ||
	    carry_attributes(original_fd, copy_fd, length, false) != 0 ||
	    carry_mode(&original, copy_fd) != 0 ||
	    carry_attributes(original_fd, copy_fd, length, true) != 0)
		return -1;
	return 0;
}

int platform_create_beside(const char *target, int original_fd, char *real_target)
{
	static_assert(PLATFORM_PATH_SIZE >= PATH_MAX, "realpath needs PATH_MAX bytes");
	if (realpath(target, real_target) == nullptr)
		return -1;
	// A rename would replace a file that the user may not write; refuse it,
	// as opening it for writing would be refused.
	if (faccessat(AT_FDCWD, real_target, W_OK, AT_EACCESS) != 0)
		return -1;
	int fd = create_unnamed(real_target);
	copy_unnamed = fd >= 0;
	// FUSE, some network file systems and older kernels make no unnamed files.
	if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
		fd = create_named(real_target);
	if (fd < 0)
		return -1;
	if (carry_metadata(original_fd, fd) != 0) {
		platform_discard(fd);
		return -1;
	}
	return fd;
}

int platform_flush_to_storage(int fd)
{
	return retrying([=] { return fsync(fd); }) == 0 ? 0 : -1;
}

int platform_replace(int fd, const char *to)
{
	// From the moment the copy has a name until it is in place or gone, an
	// interrupt waits.
	sigset_t before;
	if (block_interrupts(&before) != 0) {
		platform_discard(fd);
		return -1;
	}
	int named = copy_unnamed ? give_name(fd, to) : 0;
	int closed = platform_close(fd);
	int replaced = named == 0 && closed == 0 &&
		       retrying([=] { return rename(copy_name, to); }) == 0 ? 0 : -1;
	// A copy that cannot be removed leaves the original untouched all the same.
	if (named == 0 && replaced != 0)
		unlink(copy_name);
	end_guard();
	sigprocmask(SIG_SETMASK, &before, nullptr);
	return replaced;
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

int platform_discard(int fd)
{
	int closed = platform_close(fd);
	int removed = copy_unnamed ? 0 : retrying([] { return unlink(copy_name); });
	end_guard();
	return closed == 0 && removed == 0 ? 0 : -1;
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

int platform_progress_terminal(void)
{
	return isatty(PLATFORM_STDOUT) ? 1 : 0;
}

long long platform_clock_ms(void)
{
	struct timespec now;
	if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
		return -1;
	return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

long long platform_file_size(int fd)
{
	struct stat st;
	if (retrying([&] { return fstat(fd, &st); }) != 0 || !S_ISREG(st.st_mode))
		return -1;
	return (long long)st.st_size;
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
