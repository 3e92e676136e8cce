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

// Makes the reads and writes of a file opened without waiting for the other
// end of a FIFO wait as usual: fd, or -1 when that cannot be done, and then
// fd is closed (nothing has been read or written through it yet).
static int wait_as_usual(int fd)
{
	int flags = fcntl(fd, F_GETFL);
	if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
		platform_close(fd);
		return -1;
	}
	return fd;
}

int platform_open_read(const char *name)
{
	// A FIFO opens without waiting for a writer.
	int fd = retrying([=] { return open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
	return fd < 0 ? -1 : wait_as_usual(fd);
}

int platform_can_read(const char *name)
{
	// Learnt without opening the file: an open would let a FIFO's waiting
	// writer go, and may wake a device (a tape rewinds on its close).
	struct stat st;
	if (retrying([&] { return fstatat(AT_FDCWD, name, &st, 0); }) != 0 || S_ISDIR(st.st_mode) ||
	    S_ISSOCK(st.st_mode))
		return 0;
	return retrying([=] { return faccessat(AT_FDCWD, name, R_OK, AT_EACCESS); }) == 0 ? 1 : 0;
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

// The name of the target in its folder, the input's in its own, room for a
// link's contents, and the target's name as given, in its plain spelling.
static char target_name[PLATFORM_PATH_SIZE];
static char input_last[PLATFORM_PATH_SIZE];
static char link_contents[PLATFORM_PATH_SIZE];
static char target_spelling[PLATFORM_PATH_SIZE];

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

// Writes name to spelling without its empty components and the "." ones
// before its last: "./a//b" and "a/b" lead along one path whatever the
// folders are. A name that ends in a slash is kept as it is.
static void plain_spelling(const char *name, char *spelling)
{
	size_t length = strlen(name);
	if (length == 0 || name[length - 1] == '/') {
		memcpy(spelling, name, length + 1);
		return;
	}
	size_t out = 0;
	if (name[0] == '/')
		spelling[out++] = '/';
	for (const char *at = name; *at != '\0';) {
		const char *end = strchrnul(at, '/');
		size_t part = (size_t)(end - at);
		bool kept = part > 0 && !(part == 1 && at[0] == '.' && *end != '\0');
		if (kept) {
			if (out > 0 && spelling[out - 1] != '/')
				spelling[out++] = '/';
			memcpy(spelling + out, at, part);
			out += part;
		}
		at = *end == '\0' ? end : end + 1;
	}
	spelling[out] = '\0';
}

// Opens the folder part of path from the folder at, as a path only, and
// writes path's last component to last. Descriptor, or -1.
static int open_folder_of(int at, const char *path, char *last)
{
	static char folder[PLATFORM_PATH_SIZE];
	if (strlen(path) >= PLATFORM_PATH_SIZE)
		return -1;
	const char *last_part = split_path(path, folder);
	memmove(last, last_part, strlen(last_part) + 1);
	return retrying([=] { return openat(at, folder, O_PATH | O_DIRECTORY | O_CLOEXEC); });
}

// 1 when the kernel's rule for a sticky folder that everybody may write
// refuses the entry: it belongs neither to this user nor to the folder's
// owner, so a link there is not followed and an existing file there is not
// written or replaced. Applied whatever fs.protected_symlinks and
// fs.protected_regular say. Also 1 when the folder cannot be looked at.
static int refused_in_sticky(int folder_fd, const struct stat *entry)
{
	struct stat folder;
	if (retrying([&] { return fstat(folder_fd, &folder); }) != 0)
		return 1;
	if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
		return 0;
	return entry->st_uid != geteuid() && entry->st_uid != folder.st_uid ? 1 : 0;
}

// 1 when the link that is the target may be followed, 0 when not, as above.
static int may_follow(int folder_fd)
{
	struct stat link;
	if (retrying([&] { return fstatat(folder_fd, target_name, &link, AT_SYMLINK_NOFOLLOW); }) != 0)
		return 0;
	return refused_in_sticky(folder_fd, &link) ? 0 : 1;
}

int platform_open_folder(const char *name)
{
	int folder_fd = open_folder_of(AT_FDCWD, name, target_name);
	if (folder_fd >= 0)
		plain_spelling(name, target_spelling);
	for (int links = 0; folder_fd >= 0; links++) {
		ssize_t length = retrying([&] {
			return readlinkat(folder_fd, target_name, link_contents, sizeof link_contents);
		});
		// Not a link, or nothing there yet: the target is found.
		if (length < 0 && (errno == EINVAL || errno == ENOENT))
			return folder_fd;
		if (length < 0 || length == (ssize_t)sizeof link_contents || links == LINKS_MAX ||
		    !may_follow(folder_fd))
			break;
		link_contents[length] = '\0';
		// A link's contents count from the folder that holds it.
		int next_fd = open_folder_of(folder_fd, link_contents, target_name);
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

static bool same_inode(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int platform_same_file(int folder_fd, int fd)
{
	struct stat a, b;
	if (retrying([&] { return fstat(fd, &a); }) != 0)
		return -1;
	if (retrying([&] { return fstatat(folder_fd, target_name, &b, AT_SYMLINK_NOFOLLOW); }) != 0)
		return errno == ENOENT ? 0 : -1;
	return same_inode(a, b) ? 1 : 0;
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

// Opens last in the folder for reading, as platform_open_read does; follow
// is O_NOFOLLOW or 0.
static int open_read_at(int folder_fd, const char *last, int follow)
{
	int fd = retrying([=] {
		return openat(folder_fd, last, O_RDONLY | O_NONBLOCK | follow | O_CLOEXEC);
	});
	return fd < 0 ? -1 : wait_as_usual(fd);
}

// 1 when both descriptors hold one folder, 0 when not, -1 when that cannot be learnt.
static int same_folder(int a_fd, int b_fd)
{
	struct stat a, b;
	if (retrying([&] { return fstat(a_fd, &a); }) != 0 ||
	    retrying([&] { return fstat(b_fd, &b); }) != 0)
		return -1;
	return same_inode(a, b) ? 1 : 0;
}

int platform_open_read_beside(int folder_fd, const char *name, int *in_place)
{
	*in_place = 0;
	static char spelling[PLATFORM_PATH_SIZE];
	if (strlen(name) >= PLATFORM_PATH_SIZE)
		return -1;
	plain_spelling(name, spelling);
	// The target's links are followed already: one that appears since is refused.
	if (strcmp(spelling, target_spelling) == 0) {
		*in_place = 1;
		return open_read_at(folder_fd, target_name, O_NOFOLLOW);
	}
	int input_folder = open_folder_of(AT_FDCWD, name, input_last);
	if (input_folder < 0)
		return -1;
	int same = same_folder(folder_fd, input_folder);
	int fd = -1;
	if (same == 1 && strcmp(input_last, target_name) == 0) {
		*in_place = 1;
		fd = open_read_at(folder_fd, target_name, O_NOFOLLOW);
	} else if (same >= 0) {
		// The input's last link is the kernel's to follow, by its rules.
		fd = open_read_at(input_folder, input_last, 0);
	}
	platform_close_folder(input_folder);
	return fd;
}

int platform_open_write_in(int folder_fd, int input_fd, int *output_fd)
{
	*output_fd = -1;
	// Not emptied until it is known to be another file than the input. A
	// FIFO without a reader fails at once instead of waiting for one; an open
	// that must wait for another program to give up its lease waits, as usual.
	int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
	int fd = retrying([=] { return openat(folder_fd, target_name, flags | O_NONBLOCK, 0666); });
	if (fd < 0 && errno == EWOULDBLOCK)
		fd = retrying([=] { return openat(folder_fd, target_name, flags, 0666); });
	if (fd < 0 || (fd = wait_as_usual(fd)) < 0)
		return -1;
	struct stat output, input;
	int opened = -1;
	if (retrying([&] { return fstat(fd, &output); }) != 0 || refused_in_sticky(folder_fd, &output) ||
	    (input_fd >= 0 && retrying([&] { return fstat(input_fd, &input); }) != 0))
		opened = -1;
	else if (input_fd >= 0 && same_inode(input, output))
		opened = 1;
	else if (!S_ISREG(output.st_mode) || retrying([=] { return ftruncate(fd, 0); }) == 0)
		opened = 0;
	if (opened == 0) {
		*output_fd = fd;
		return 0;
	}
	platform_close(fd);  // nothing written: nothing a close could lose
	return opened;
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

// The original under a read lease, while it is held, and whether a writer's
// open has broken it: the handler of SIGIO reaches both.
static volatile int leased_fd = -1;
static volatile sig_atomic_t lease_broken;

static void note_lease_broken(int)
{
	lease_broken = 1;
	// Given back at once: the writer's open waits for as long as it is held.
	int fd = leased_fd;
	if (fd >= 0)
		fcntl(fd, F_SETLEASE, F_UNLCK);
}

// Takes a read lease on the original, open for reading only, where the file
// system and the user allow one (the owner, or CAP_LEASE) and nobody has it
// open for writing: a writer's open from then on breaks it. Where none can
// be had, only the original's size and times tell of a writer. The handler
// stays for the rest of the run, since the default action of SIGIO ends it.
static void take_lease(int original_fd)
{
	struct sigaction noting = {};
	noting.sa_handler = note_lease_broken;
	noting.sa_flags = SA_RESTART;
	sigemptyset(&noting.sa_mask);
	if (sigaction(SIGIO, &noting, nullptr) != 0)
		return;
	lease_broken = 0;
	leased_fd = original_fd;
	if (retrying([=] { return fcntl(original_fd, F_SETLEASE, F_RDLCK); }) != 0)
		leased_fd = -1;
}

// 1 when no lease was had, or the lease is held and unbroken; else 0.
static int lease_unbroken(int original_fd)
{
	if (leased_fd < 0)
		return 1;
	if (lease_broken)
		return 0;
	return retrying([=] { return fcntl(original_fd, F_GETLEASE); }) == F_RDLCK ? 1 : 0;
}

// The original's descriptor is about to close, which gives the lease back.
static void forget_lease(void)
{
	leased_fd = -1;
}

static int flags_of(int fd, int *flags);

// 0 when a rename in the folder may replace an entry: it is neither
// append-only nor immutable, which would refuse the rename and keep the
// copy. -1 when it is, or its flags cannot be read. A folder that this user
// may not read cannot be asked, and is tried.
static int folder_replaces(int folder_fd)
{
	int fd = retrying([=] { return openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
	if (fd < 0)
		return errno == EACCES ? 0 : -1;
	int flags;
	int read = flags_of(fd, &flags);
	platform_close(fd);  // opened for reading only: nothing a close could lose
	return read == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) == 0 ? 0 : -1;
}

int platform_create_beside(int folder_fd, int original_fd)
{
	// Before the first look at the original, so that any write after it breaks the lease.
	take_lease(original_fd);
	// Only a regular file is replaced: a device or a FIFO stays what it is.
	if (retrying([&] { return fstat(original_fd, &original_before); }) != 0 ||
	    !S_ISREG(original_before.st_mode) || refused_in_sticky(folder_fd, &original_before) ||
	    folder_replaces(folder_fd) != 0) {
		forget_lease();
		return -1;
	}
	// A rename would replace a file that the user may not write; refuse it,
	// as opening it for writing would be refused.
	if (faccessat(folder_fd, target_name, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
		forget_lease();
		return -1;
	}
	copy_folder = folder_fd;
	int fd = create_unnamed(folder_fd);
	copy_unnamed = fd >= 0;
	// FUSE, some network file systems and older kernels make no unnamed files.
	if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
		fd = create_named(folder_fd);
	if (fd < 0)
		forget_lease();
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
// that keeps none has none to list, and kept says which it is.
static long attribute_names(int fd, char *names, bool *kept)
{
	ssize_t length = retrying([=] { return flistxattr(fd, names, ATTRIBUTES_SIZE); });
	*kept = !(length < 0 && errno == EOPNOTSUPP);
	return *kept ? (long)length : 0;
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
static int remove_extra_attributes(int copy_fd, long original_length, bool original_kept)
{
	bool kept;
	long length = attribute_names(copy_fd, copy_names, &kept);
	// One file system holds both: it keeps attributes for both or for neither.
	if (length < 0 || kept != original_kept)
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
	bool kept;
	long length = attribute_names(original_fd, original_names, &kept);
	if (length < 0 || remove_extra_attributes(copy_fd, length, kept) != 0 ||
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

// A writer whose open found the original just before the exchange reaches
// the lease a moment later, or later still when the system makes it wait:
// the replace waits this long for it, and less when the lease breaks.
enum { LATE_WRITER_WAIT_MS = 10 };

static void wait_for_late_writer(void)
{
	struct timespec wait = {0, LATE_WRITER_WAIT_MS * 1000000L};
	// SIGIO, when the lease breaks, ends the wait early: it is not repeated.
	nanosleep(&wait, nullptr);
}

// Renames the named copy over the target, or removes it. Under a lease the
// two are exchanged and the lease asked once more: a writer that opened the
// original before the exchange has broken it, and the original goes back
// with the writer's line. 0 when the copy took the target's place, -1 when
// not; then the target is the original again and the copy is gone, or, when
// the exchange cannot be undone, the original keeps the copy's name.
static int put_in_place(int folder_fd, int original_fd)
{
	int exchanged = -1;
	if (leased_fd >= 0)
		exchanged = retrying([=] {
			return renameat2(folder_fd, copy_name, folder_fd, target_name, RENAME_EXCHANGE);
		});
	if (exchanged != 0) {
		// No lease, or a file system that cannot exchange: the last check stands.
		bool plain = leased_fd < 0 || errno == EINVAL || errno == ENOSYS;
		if (plain && lease_unbroken(original_fd) &&
		    retrying([=] { return renameat(folder_fd, copy_name, folder_fd, target_name); }) == 0)
			return 0;
		unlinkat(folder_fd, copy_name, 0);  // the original is untouched all the same
		return -1;
	}
	// The copy has the target's name now and the original the copy's; a
	// writer that opens the name from now on writes to the copy.
	if (lease_unbroken(original_fd)) {
		wait_for_late_writer();
		if (lease_unbroken(original_fd) &&
		    retrying([=] { return unlinkat(folder_fd, copy_name, 0); }) == 0)
			return 0;
	}
	if (retrying([=] {
		    return renameat2(folder_fd, copy_name, folder_fd, target_name, RENAME_EXCHANGE);
	    }) != 0)
		return -1;
	unlinkat(folder_fd, copy_name, 0);  // the original is back all the same
	return -1;
}

int platform_replace(int folder_fd, int fd, int original_fd)
{
	// From the check of the original until the copy is in place or gone, an
	// interrupt waits.
	sigset_t before;
	if (block_interrupts(&before) != 0) {
		forget_lease();
		platform_close(original_fd);
		platform_discard(fd);
		return -1;
	}
	int unchanged = original_unchanged(folder_fd, original_fd) && lease_unbroken(original_fd);
	int named = !copy_unnamed ? 0 : unchanged ? give_name(folder_fd, fd) : -1;
	int closed = platform_close(fd);
	int replaced = -1;
	if (unchanged && named == 0 && closed == 0)
		replaced = put_in_place(folder_fd, original_fd);
	else if (named == 0)
		unlinkat(folder_fd, copy_name, 0);  // the original is untouched all the same
	// Read to its end already: nothing a close could lose. The close gives
	// the lease back, so that a writer from now on opens the new file.
	forget_lease();
	platform_close(original_fd);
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
	forget_lease();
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
// ext4 and slower on tmpfs; elsewhere it is not tried. Only a regular file
// has room to reserve.
int platform_reserve_room(int fd, int input_fd)
{
#if defined(__linux__)
	struct statfs where;
	struct stat output, input;
	if (retrying([&] { return fstat(fd, &output); }) != 0 || !S_ISREG(output.st_mode) ||
	    retrying([&] { return fstatfs(fd, &where); }) != 0 || where.f_type != EXT4_SUPER_MAGIC ||
	    retrying([&] { return fstat(input_fd, &input); }) != 0 || !S_ISREG(input.st_mode) ||
	    input.st_size == 0)
		return 0;
	// The size stays that of the bytes written, whatever is reserved.
	if (retrying([&] { return fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, input.st_size); }) == 0)
		return 1;
	// A refusal may have reserved a part, past the size: nothing is written
	// yet, so it is given back now, or else after the last write.
	return retrying([=] { return ftruncate(fd, 0); }) == 0 ? 0 : 1;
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
