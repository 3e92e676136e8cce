// The system calls on Linux: files, the terminal, and the in-place replace
// through a copy in the original's folder, held by descriptor throughout.

#include "platform.h"

#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <linux/falloc.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#endif
#include <sys/xattr.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

// The start of the random names of a copy; the letters that follow it.
static const char copy_prefix[] = ".clewmark-";
static const char name_letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
enum { NAME_RANDOM_LETTERS = 12, NAME_ATTEMPTS = 100 };

// Symbolic links followed in a name before it counts as a loop, as the kernel does.
enum { LINKS_MAX = 40 };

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

// Makes the reads of a file opened without waiting for a writer wait as
// usual: fd, or -1 when that cannot be done, and then fd is closed.
static int wait_for_writers(int fd)
{
	int flags = fcntl(fd, F_GETFL);
	if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
		platform_close(fd);  // opened for reading only: nothing a close could lose
		return -1;
	}
	return fd;
}

int platform_open_read(const char *name)
{
	// A FIFO opens without waiting for a writer.
	int fd = retrying([=] { return open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
	return fd < 0 ? -1 : wait_for_writers(fd);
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

// The name of the target in its folder, and room for a link's contents.
static char target_name[PLATFORM_PATH_SIZE];
static char link_contents[PLATFORM_PATH_SIZE];

// Writes the folder part of path to folder ("." when it has none) and
// returns its last component, which follows the last slash.
static const char *split_path(const char *path, char *folder)
{
	const char *slash = strrchr(path, '/');
	size_t length = slash == nullptr ? 0 : slash == path ? 1 : (size_t)(slash - path);
	if (length == 0)
		memcpy(folder, ".", 2);
	else {
		memcpy(folder, path, length);
		folder[length] = '\0';
	}
	return slash == nullptr ? path : slash + 1;
}

// Opens the folder part of path from the folder at, as a path only, and
// keeps path's last component as the target. Descriptor, or -1.
static int open_folder_of(int at, const char *path)
{
	static char folder[PLATFORM_PATH_SIZE];
	if (strlen(path) >= PLATFORM_PATH_SIZE)
		return -1;
	const char *last = split_path(path, folder);
	memmove(target_name, last, strlen(last) + 1);
	return retrying([=] { return openat(at, folder, O_PATH | O_DIRECTORY | O_CLOEXEC); });
}

int platform_open_folder(const char *name)
{
	int folder_fd = open_folder_of(AT_FDCWD, name);
	for (int links = 0; folder_fd >= 0; links++) {
		ssize_t length = retrying([&] {
			return readlinkat(folder_fd, target_name, link_contents, sizeof link_contents);
		});
		// Not a link, or nothing there yet: the target is found.
		if (length < 0 && (errno == EINVAL || errno == ENOENT))
			return folder_fd;
		if (length < 0 || length == (ssize_t)sizeof link_contents || links == LINKS_MAX)
			break;
		link_contents[length] = '\0';
		// A link's contents count from the folder that holds it.
		int next_fd = open_folder_of(folder_fd, link_contents);
		platform_close_folder(folder_fd);
		folder_fd = next_fd;
	}
	if (folder_fd >= 0)
		platform_close_folder(folder_fd);
	return -1;
}

int platform_close_folder(int folder_fd)
{
	// Opened as a path only: there is nothing a close could lose.
	return platform_close(folder_fd);
}

int platform_same_file(int folder_fd, int fd)
{
	struct stat a, b;
	if (retrying([&] { return fstat(fd, &a); }) != 0)
		return -1;
	if (retrying([&] { return fstatat(folder_fd, target_name, &b, AT_SYMLINK_NOFOLLOW); }) != 0)
		return errno == ENOENT ? 0 : -1;
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int platform_names_target(int folder_fd, const char *name)
{
	// A path only: no permission on the file is needed, and nothing is read.
	// A name that leads nowhere names no file.
	int fd = retrying([=] { return open(name, O_PATH | O_CLOEXEC); });
	if (fd < 0)
		return 0;
	int same = platform_same_file(folder_fd, fd);
	platform_close(fd);  // a path only: nothing a close could lose
	return same;
}

int platform_open_read_in(int folder_fd)
{
	int fd = retrying([=] {
		return openat(folder_fd, target_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
	});
	return fd < 0 ? -1 : wait_for_writers(fd);
}

int platform_open_write_in(int folder_fd)
{
	// The target's links are followed already: one that appears since is refused.
	return retrying([=] {
		return openat(folder_fd, target_name,
			      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
	});
}

// The copy that platform_create_beside made, in the folder held as
// copy_folder: unnamed until platform_replace gives it copy_name, or created
// with that name and guarded.
static char copy_name[sizeof copy_prefix + NAME_RANDOM_LETTERS];
static bool copy_unnamed;
static volatile int copy_folder = -1;

// The original as it was before its first read.
static struct stat original_before;

// The signals that end a run at the user's or the system's request.
static const int interrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
enum { INTERRUPTS = sizeof interrupts / sizeof interrupts[0] };

// The temporary file an interrupt removes, and the handling it replaced.
static const char *volatile guarded_name;
static struct sigaction handling_before[INTERRUPTS];
static bool handler_installed[INTERRUPTS];

// Puts back the terminal settings that platform_hide_typing changed.
static void put_back_settings(void);

static void remove_guarded_and_end(int signal_number)
{
	put_back_settings();
	const char *name = guarded_name;
	if (name != nullptr)
		unlinkat(copy_folder, name, 0);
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

// Writes a fresh random name to copy_name: another user cannot guess it and
// plant something there first. 0, or -1 when the system gives no random bytes.
static int choose_copy_name(void)
{
	unsigned char random_bytes[NAME_RANDOM_LETTERS];
	ssize_t got = retrying([&] { return getrandom(random_bytes, sizeof random_bytes, 0); });
	if (got != (ssize_t)sizeof random_bytes)
		return -1;
	memcpy(copy_name, copy_prefix, sizeof copy_prefix - 1);
	char *letters = copy_name + sizeof copy_prefix - 1;
	for (int i = 0; i < NAME_RANDOM_LETTERS; i++)
		letters[i] = name_letters[random_bytes[i] % (sizeof name_letters - 1)];
	letters[NAME_RANDOM_LETTERS] = '\0';
	return 0;
}

// A file with no name in the folder: a process killed before it is named
// leaves nothing behind. Descriptor, or -1 with errno.
static int create_unnamed(int folder_fd)
{
	return retrying(
		[=] { return openat(folder_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); });
}

// A file of a fresh name in the folder, guarded before any interrupt can
// see it; for file systems that make no unnamed files.
static int create_named(int folder_fd)
{
	sigset_t before;
	if (block_interrupts(&before) != 0)
		return -1;
	int fd = -1;
	for (int attempt = 0; fd < 0 && attempt < NAME_ATTEMPTS; attempt++) {
		if (choose_copy_name() != 0)
			break;
		fd = retrying([=] {
			return openat(folder_fd, copy_name,
				      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
		});
		if (fd < 0 && errno != EEXIST)
			break;
	}
	if (fd >= 0)
		guard(copy_name);
	sigprocmask(SIG_SETMASK, &before, nullptr);
	return fd;
}

// Gives the unnamed copy a fresh name in the folder, in copy_name.
static int give_name(int folder_fd, int fd)
{
	char proc_path[64];
	snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
	for (int attempt = 0; attempt < NAME_ATTEMPTS; attempt++) {
		if (choose_copy_name() != 0)
			return -1;
		int linked = retrying([&] {
			return linkat(AT_FDCWD, proc_path, folder_fd, copy_name, AT_SYMLINK_FOLLOW);
		});
		// Without /proc, the descriptor itself, where the process may.
		if (linked != 0 && errno == ENOENT)
			linked = retrying([&] { return linkat(fd, "", folder_fd, copy_name, AT_EMPTY_PATH); });
		if (linked == 0)
			return 0;
		if (errno != EEXIST)
			return -1;
	}
	return -1;
}

int platform_create_beside(int folder_fd, int original_fd)
{
	// Only a regular file is replaced: a device or a FIFO stays what it is.
	if (retrying([&] { return fstat(original_fd, &original_before); }) != 0 ||
	    !S_ISREG(original_before.st_mode))
		return -1;
	// A rename would replace a file that the user may not write; refuse it,
	// as opening it for writing would be refused.
	if (faccessat(folder_fd, target_name, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
		return -1;
	copy_folder = folder_fd;
	int fd = create_unnamed(folder_fd);
	copy_unnamed = fd >= 0;
	// FUSE, some network file systems and older kernels make no unnamed files.
	if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
		fd = create_named(folder_fd);
	return fd;
}

// The extended attributes of the two files: names, each ending in a zero,
// and one value at a time. The system holds none longer than 64 KiB.
enum { ATTRIBUTES_SIZE = 65536 };
static char original_names[ATTRIBUTES_SIZE], copy_names[ATTRIBUTES_SIZE];
static char original_value[ATTRIBUTES_SIZE], copy_value[ATTRIBUTES_SIZE];

// The attributes set in a step of their own: the access ACL after the mode,
// which rewrites its mask; the capabilities last, since a write or a change
// of owner clears them.
enum { ATTRIBUTE_PLAIN = 0, ATTRIBUTE_ACL = 1, ATTRIBUTE_CAPABILITY = 2 };
static const char access_list[] = "system.posix_acl_access";
static const char capability[] = "security.capability";

static int kind_of_attribute(const char *name)
{
	if (strcmp(name, access_list) == 0)
		return ATTRIBUTE_ACL;
	return strcmp(name, capability) == 0 ? ATTRIBUTE_CAPABILITY : ATTRIBUTE_PLAIN;
}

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

// 1 when the copy has the original's value of the attribute, 0 when not,
// -1 when the original's cannot be read; the value is left in original_value.
static int attribute_matches(int original_fd, int copy_fd, const char *name, ssize_t *size)
{
	*size = retrying(
		[=] { return fgetxattr(original_fd, name, original_value, ATTRIBUTES_SIZE); });
	if (*size < 0)
		return -1;
	ssize_t held =
		retrying([=] { return fgetxattr(copy_fd, name, copy_value, ATTRIBUTES_SIZE); });
	return held == *size && memcmp(original_value, copy_value, (size_t)held) == 0 ? 1 : 0;
}

// Gives the copy the original's value of one attribute, unless it has it.
static int carry_attribute(int original_fd, int copy_fd, const char *name)
{
	ssize_t size;
	int matches = attribute_matches(original_fd, copy_fd, name, &size);
	if (matches != 0)
		return matches > 0 ? 0 : -1;
	return retrying([=] { return fsetxattr(copy_fd, name, original_value, (size_t)size, 0); });
}

// Carries every attribute of the original of one kind.
static int carry_attributes(int original_fd, int copy_fd, long length, int kind)
{
	for (const char *at = original_names; at < original_names + length; at += strlen(at) + 1)
		if (kind_of_attribute(at) == kind && carry_attribute(original_fd, copy_fd, at) != 0)
			return -1;
	return 0;
}

// The owner and group are kept, or nothing is saved: a copy of another
// group or owner would hand the text to other people. Without the privilege
// to give files away, only a copy that has them already can be saved.
static int carry_owner(const struct stat *original, int copy_fd)
{
	struct stat copy;
	if (retrying([&] { return fstat(copy_fd, &copy); }) != 0)
		return -1;
	if (copy.st_uid == original->st_uid && copy.st_gid == original->st_gid)
		return 0;
	return retrying([=] { return fchown(copy_fd, original->st_uid, original->st_gid); });
}

// The inode flags an owner may set with chattr: no access time, no dump,
// secure deletion, synchronous updates, undeletable, data journalling, no
// tail merging, top of a directory tree.
static const int carried_flags = FS_NOATIME_FL | FS_NODUMP_FL | FS_SECRM_FL | FS_SYNC_FL |
				 FS_UNRM_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_TOPDIR_FL;

// The inode flags of fd, 0 on a file system without them; 0 or -1.
static int flags_of(int fd, int *flags)
{
	*flags = 0;
	if (retrying([=] { return ioctl(fd, FS_IOC_GETFLAGS, flags); }) == 0)
		return 0;
	*flags = 0;
	// FUSE answers EINVAL or ENOSYS where a kernel file system answers ENOTTY.
	return errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS ? 0 : -1;
}

// Gives the copy the original's carried flags and drops those it lacks.
static int carry_flags(int original_fd, int copy_fd)
{
	int original, copy;
	if (flags_of(original_fd, &original) != 0 || flags_of(copy_fd, &copy) != 0)
		return -1;
	int wanted = (copy & ~carried_flags) | (original & carried_flags);
	if (wanted == copy)
		return 0;
	return retrying([&] { return ioctl(copy_fd, FS_IOC_SETFLAGS, &wanted); });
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

// 0 when the copy carries all the original carries, else -1: the system may
// have dropped a set-id bit or a capability without a word.
static int check_copy(int original_fd, int copy_fd, const struct stat *original, long length)
{
	struct stat copy;
	if (retrying([&] { return fstat(copy_fd, &copy); }) != 0 ||
	    copy.st_uid != original->st_uid || copy.st_gid != original->st_gid ||
	    (copy.st_mode & 07777) != (original->st_mode & 07777))
		return -1;
	int original_flags, copy_flags;
	if (flags_of(original_fd, &original_flags) != 0 || flags_of(copy_fd, &copy_flags) != 0 ||
	    ((original_flags ^ copy_flags) & carried_flags) != 0)
		return -1;
	for (const char *at = original_names; at < original_names + length; at += strlen(at) + 1) {
		ssize_t size;
		if (attribute_matches(original_fd, copy_fd, at, &size) != 1)
			return -1;
	}
	return 0;
}

// Sets only what differs, in an order in which no step undoes an earlier
// one: the owner first, since a change of owner clears set-id bits and
// capabilities; the other attributes and the flags before the mode, which
// may deny the writing they need; the ACL after it; the capabilities last.
int platform_carry_metadata(int original_fd, int copy_fd)
{
	struct stat original;
	if (retrying([&] { return fstat(original_fd, &original); }) != 0 ||
	    carry_owner(&original, copy_fd) != 0)
		return -1;
	long length = attribute_names(original_fd, original_names);
	if (length < 0 || remove_extra_attributes(copy_fd, length) != 0 ||
	    carry_attributes(original_fd, copy_fd, length, ATTRIBUTE_PLAIN) != 0 ||
	    carry_flags(original_fd, copy_fd) != 0 || carry_mode(&original, copy_fd) != 0 ||
	    carry_attributes(original_fd, copy_fd, length, ATTRIBUTE_ACL) != 0 ||
	    carry_attributes(original_fd, copy_fd, length, ATTRIBUTE_CAPABILITY) != 0)
		return -1;
	return check_copy(original_fd, copy_fd, &original, length);
}

int platform_flush_to_storage(int fd)
{
	return retrying([=] { return fsync(fd); }) == 0 ? 0 : -1;
}

static bool same_time(const struct timespec &a, const struct timespec &b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// 1 when the target is still the original and nobody wrote to it, renamed
// it or changed what it carries since its first read; else 0.
static int original_unchanged(int folder_fd, int original_fd)
{
	struct stat named, now;
	if (retrying([&] { return fstatat(folder_fd, target_name, &named, AT_SYMLINK_NOFOLLOW); }) != 0 ||
	    retrying([&] { return fstat(original_fd, &now); }) != 0)
		return 0;
	return named.st_dev == original_before.st_dev && named.st_ino == original_before.st_ino &&
	       now.st_size == original_before.st_size &&
	       same_time(now.st_mtim, original_before.st_mtim) &&
	       same_time(now.st_ctim, original_before.st_ctim);
}

int platform_replace(int folder_fd, int fd, int original_fd)
{
	// From the check of the original until the copy is in place or gone, an
	// interrupt waits.
	sigset_t before;
	if (block_interrupts(&before) != 0) {
		platform_close(original_fd);
		platform_discard(fd);
		return -1;
	}
	int unchanged = original_unchanged(folder_fd, original_fd);
	platform_close(original_fd);  // read to its end already: nothing a close could lose
	int named = !copy_unnamed ? 0 : unchanged ? give_name(folder_fd, fd) : -1;
	int closed = platform_close(fd);
	int replaced = -1;
	if (unchanged && named == 0 && closed == 0 &&
	    retrying([=] { return renameat(folder_fd, copy_name, folder_fd, target_name); }) == 0)
		replaced = 0;
	// A copy that cannot be removed leaves the original untouched all the same.
	if (named == 0 && replaced != 0)
		unlinkat(folder_fd, copy_name, 0);
	end_guard();
	sigprocmask(SIG_SETMASK, &before, nullptr);
	return replaced;
}

int platform_flush_folder(int folder_fd)
{
	// A folder held as a path only cannot be flushed: the same folder, opened again.
	int fd = retrying([=] { return openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
	if (fd < 0)
		return -1;
	int flushed = platform_flush_to_storage(fd);
	int closed = platform_close(fd);
	return flushed == 0 && closed == 0 ? 0 : -1;
}

int platform_discard(int fd)
{
	int closed = platform_close(fd);
	int removed = copy_unnamed ? 0 : retrying([] { return unlinkat(copy_folder, copy_name, 0); });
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

// Measured: reserving the room first makes writing a large file quicker on
// ext4 and slower on tmpfs; elsewhere it is not tried.
int platform_reserve_room(int fd, int input_fd)
{
#if defined(__linux__)
	struct statfs where;
	struct stat input;
	if (retrying([&] { return fstatfs(fd, &where); }) != 0 || where.f_type != EXT4_SUPER_MAGIC ||
	    retrying([&] { return fstat(input_fd, &input); }) != 0 || !S_ISREG(input.st_mode) ||
	    input.st_size == 0)
		return 0;
	// The size stays that of the bytes written, whatever is reserved.
	if (retrying([&] { return fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, input.st_size); }) == 0)
		return 1;
	// A refusal may have reserved a part: nothing has been written yet.
	return retrying([=] { return ftruncate(fd, 0); }) == 0 ? 0 : -1;
#else
	(void)fd;
	(void)input_fd;
	return 0;
#endif
}

int platform_release_room(int fd)
{
	off_t written = lseek(fd, 0, SEEK_CUR);
	if (written < 0)
		return -1;
	return retrying([=] { return ftruncate(fd, written); }) == 0 ? 0 : -1;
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

int platform_terminal_columns(int fd)
{
	struct winsize size;
	if (retrying([&] { return ioctl(fd, TIOCGWINSZ, &size); }) != 0)
		return 0;
	return size.ws_col;
}

// The terminal whose echo is off, and its settings before.
static volatile int hidden_fd = -1;
static struct termios settings_found;

// The signals that end or stop a run, and their handling before.
static const int leaving_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
enum { LEAVING_SIGNALS = sizeof leaving_signals / sizeof leaving_signals[0] };
static struct sigaction leaving_before[LEAVING_SIGNALS];
static bool leaving_handled[LEAVING_SIGNALS];

static void put_back_settings(void)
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
	return block_interrupts(before) == 0 ? sigprocmask(SIG_BLOCK, &suspend, nullptr) : -1;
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
	put_back_settings();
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
			leaving_handled[at] = leaving_before[at].sa_handler != SIG_IGN;
			if (leaving_handled[at])
				handle_leaving(at);
		}
		if (result == 0)
			hidden_fd = fd;
	}
	// The echo goes off in the settings as they are now, which another
	// part may have changed since.
	struct termios now;
	if (result == 0)
		result = retrying([&] { return tcgetattr(hidden_fd, &now); });
	if (result == 0) {
		now.c_lflag &= ~(tcflag_t)(ECHO | ECHONL);
		result = retrying([&] { return tcsetattr(hidden_fd, TCSANOW, &now); });
	}
	sigprocmask(SIG_SETMASK, &before, nullptr);
	return result == 0 ? 0 : -1;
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
		if (leaving_handled[at])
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
