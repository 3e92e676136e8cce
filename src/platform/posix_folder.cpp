// The opens through the held folder on Linux: the input, in place or
// through its own folder, and the output, emptied only once it is known to
// be another file than the input, or written through the program's own
// standard stream. Calls the system through retrying; the walk and the
// sticky rule (posix_walk.cpp), the opens for reading (posix_io.cpp).

#include "held_target.h"
#include "posix_internal.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

bool posix_same_inode(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The target's flag for an open or a look at it: nofollow, or 0 for a link
// of /proc, which the kernel follows. -1 when that cannot be learnt.
static int target_follow(const held_target *target, int nofollow)
{
	int proc = posix_in_proc(target->folder);
	return proc < 0 ? -1 : proc == 1 ? 0 : nofollow;
}

// The file that the target names now; 0, or -1 with errno.
static int stat_target(const held_target *target, struct stat *st)
{
	int follow = target_follow(target, AT_SYMLINK_NOFOLLOW);
	if (follow < 0)
		return -1;
	return retrying([&] { return fstatat(target->folder, target->last, st, follow); });
}

int platform_can_read_output(const char *name)
{
	held_target target;
	if (platform_hold_target(name, &target) != 0)
		return 0;
	int follow = target_follow(&target, AT_SYMLINK_NOFOLLOW);
	int can = follow >= 0 && posix_can_read_at(target.folder, target.last, follow);
	platform_release_target(&target);  // a path only: nothing a close could lose
	return can;
}

int platform_target_is_file(const held_target *target, int fd)
{
	struct stat a, b;
	if (retrying([&] { return fstat(fd, &a); }) != 0)
		return -1;
	if (stat_target(target, &b) != 0)
		return errno == ENOENT ? 0 : -1;
	return posix_same_inode(a, b) ? 1 : 0;
}

bool posix_same_time(const struct timespec &a, const struct timespec &b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool posix_same_size_and_time(const struct stat &a, const struct stat &b)
{
	return a.st_size == b.st_size && posix_same_time(a.st_mtim, b.st_mtim);
}

// True when a and b are regular files of one size and modification time,
// which one file seen under two identities has.
static bool alike(const struct stat &a, const struct stat &b)
{
	return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && posix_same_size_and_time(a, b);
}

int platform_target_is_named(const held_target *target, const char *name)
{
	// A path only: no permission on the file is needed, and nothing is read.
	// A name that leads nowhere names no file.
	struct stat named, held;
	int fd = retrying([=] { return open(name, O_PATH | O_CLOEXEC); });
	if (fd < 0)
		return 0;
	int looked = retrying([&] { return fstat(fd, &named); });
	platform_close(fd);  // a path only: nothing a close could lose
	if (looked != 0)
		return -1;
	if (stat_target(target, &held) != 0)
		return errno == ENOENT ? 0 : -1;
	return posix_same_inode(named, held) || alike(named, held) ? 1 : 0;
}

// 1 when both descriptors hold one folder, 0 when not, -1 when that cannot be learnt.
static int same_folder(int a_fd, int b_fd)
{
	struct stat a, b;
	if (retrying([&] { return fstat(a_fd, &a); }) != 0 ||
	    retrying([&] { return fstat(b_fd, &b); }) != 0)
		return -1;
	return posix_same_inode(a, b) ? 1 : 0;
}

// The target opened for reading, as the input of an in-place trim; -1 also
// when it is no regular file, which is not even opened: only a regular file
// is trimmed in place, and a FIFO's waiting writer goes on waiting.
static int open_target_for_reading(const held_target *target)
{
	struct stat st;
	int follow = target_follow(target, O_NOFOLLOW);
	if (follow < 0 || stat_target(target, &st) != 0 || !S_ISREG(st.st_mode))
		return -1;
	return posix_open_read_at(target->folder, target->last, follow);
}

// 1 when name in the folder, its links followed, is the target but no
// regular file, so that it is not opened, as above; 0 when not (or nothing
// is there, which the open tells), -1 when that cannot be learnt.
static int names_other_kind_of_target(const held_target *target, int folder_fd, const char *name)
{
	struct stat named, held;
	if (retrying([&] { return fstatat(folder_fd, name, &named, 0); }) != 0)
		return errno == ENOENT ? 0 : -1;
	if (S_ISREG(named.st_mode))
		return 0;
	if (stat_target(target, &held) != 0)
		return errno == ENOENT ? 0 : -1;
	return posix_same_inode(named, held) ? 1 : 0;
}

// The input opened by the kernel's rules alone, its path crossing a link
// that the sticky rule refuses: -1 when it leads to the target, which is then
// not trimmed in place.
static int open_never_the_target(const held_target *target, const char *name)
{
	if (names_other_kind_of_target(target, AT_FDCWD, name) != 0)
		return -1;
	int fd = platform_open_read(name);
	if (fd < 0 || platform_target_is_file(target, fd) == 0)
		return fd;
	platform_close(fd);  // nothing read: nothing a close could lose
	return -1;
}

int platform_open_input_held(const held_target *target, const char *name, int *in_place)
{
	*in_place = 0;
	char spelling[PLATFORM_PATH_SIZE];
	if (strlen(name) >= PLATFORM_PATH_SIZE)
		return -1;
	posix_plain_spelling(name, spelling);
	// The target's links are followed already: one that appears since is refused.
	if (strcmp(spelling, target->spelling) == 0) {
		*in_place = 1;
		return open_target_for_reading(target);
	}
	char input_last[PLATFORM_PATH_SIZE];
	int input_folder = -1;
	int walked = posix_walk_name(name, false, &input_folder, input_last);
	if (walked == WALK_REFUSED)
		return open_never_the_target(target, name);
	if (walked != WALK_HELD)
		return -1;
	int same = same_folder(target->folder, input_folder);
	int refused = posix_last_link_refused(input_folder, input_last);
	int fd = -1;
	if (same == 1 && strcmp(input_last, target->last) == 0) {
		*in_place = 1;
		fd = open_target_for_reading(target);
	} else if (refused == 1) {
		fd = open_never_the_target(target, name);
	} else if (same >= 0 && refused == 0 &&
		   names_other_kind_of_target(target, input_folder, input_last) == 0) {
		// The input's last link is the kernel's to follow, by its rules.
		fd = posix_open_read_at(input_folder, input_last, 0);
	}
	platform_close(input_folder);  // a path only: nothing a close could lose
	return fd;
}

// The target opened for writing, creating it, not emptied; descriptor or -1.
// Another user's file in a sticky folder is refused before it is opened: an
// open alone lets a FIFO's waiting reader go. A file made meanwhile where
// there was none is not opened either. A FIFO without a reader fails at once
// instead of waiting for one; an open that must wait for another program to
// give up its lease waits, as usual.
static int open_target_for_writing(const held_target *target)
{
	int follow = target_follow(target, O_NOFOLLOW);
	if (follow < 0)
		return -1;
	struct stat there;
	int found = stat_target(target, &there);
	if ((found != 0 && errno != ENOENT) ||
	    (found == 0 && posix_refused_in_sticky(target->folder, &there)))
		return -1;
	int flags = O_WRONLY | (found == 0 ? 0 : O_CREAT | O_EXCL) | follow | O_CLOEXEC;
	int fd = retrying(
		[=] { return openat(target->folder, target->last, flags | O_NONBLOCK, 0666); });
	if (fd < 0 && errno == EWOULDBLOCK)
		fd = retrying([=] { return openat(target->folder, target->last, flags, 0666); });
	return fd < 0 ? -1 : posix_wait_as_usual(fd);
}

// The program's own standard output or error when the target is the file
// that descriptor writes to, so that the copy goes through it; 0 when it is
// neither, -1 when that cannot be learnt.
static int standard_stream_named(const held_target *target)
{
	static const int streams[] = {STDOUT_FILENO, STDERR_FILENO};
	struct stat named, stream;
	if (stat_target(target, &named) != 0)
		return errno == ENOENT ? 0 : -1;
	for (int fd : streams) {
		if (retrying([&] { return fstat(fd, &stream); }) != 0) {
			if (errno == EBADF)
				continue;  // closed: it writes nowhere
			return -1;
		}
		if (posix_same_inode(stream, named))
			return fd;
	}
	return 0;
}

// The output: a descriptor of its own, or the standard stream it is,
// duplicated, which shares that stream's offset and flags. -1 on failure.
static int open_output(const held_target *target, int *standard)
{
	*standard = standard_stream_named(target);
	if (*standard < 0)
		return -1;
	if (*standard == 0)
		return open_target_for_writing(target);
	return retrying([=] { return fcntl(*standard, F_DUPFD_CLOEXEC, 0); });
}

// The bytes that a regular file's first block may hold, compared to tell two files apart.
enum { FIRST_BLOCK_SIZE = 4096 };

// Reads the first block of the regular file fd from where it stands, its
// start. Bytes read, or -1.
static long read_first_block(int fd, char *block)
{
	long held = 0;
	for (long got = 1; got > 0 && held < FIRST_BLOCK_SIZE; held += got) {
		got = platform_read(fd, block + held, (size_t)(FIRST_BLOCK_SIZE - held));
		if (got < 0)
			return -1;
	}
	return held;
}

// 1 when the first blocks of the input and the original differ, 0 when they
// are alike, -1 when they cannot be read. The input is read again from its start.
static int first_blocks_differ(int input_fd, int original_fd)
{
	char input[FIRST_BLOCK_SIZE], original[FIRST_BLOCK_SIZE];
	long input_held = read_first_block(input_fd, input);
	long original_held = read_first_block(original_fd, original);
	if (input_held < 0 || original_held < 0 || lseek(input_fd, 0, SEEK_SET) != 0)
		return -1;
	return input_held != original_held || memcmp(input, original, (size_t)input_held) != 0;
}

// Whether the regular output, described by output, may be the regular input
// seen under another identity (an overlay's upper and merged names, a
// loopback NFS or a FUSE mount of a folder): 0 when it is provably another
// file, its size, modification time or first block differing; 1 when it may
// be the input, and then *original holds the output open for reading, the
// original of an in-place trim; -1 when that cannot be learnt (also when
// the output cannot be read).
static int may_be_input(const held_target *target, const struct stat &output, int input_fd,
			const struct stat &input, int *original)
{
	*original = -1;
	if (!alike(output, input))
		return 0;
	int follow = target_follow(target, O_NOFOLLOW);
	int fd = follow < 0 ? -1 : posix_open_read_at(target->folder, target->last, follow);
	struct stat reading;
	int differs = -1;
	if (fd >= 0 && retrying([&] { return fstat(fd, &reading); }) == 0 &&
	    posix_same_inode(reading, output))
		differs = first_blocks_differ(input_fd, fd);
	if (differs == 0) {
		*original = fd;
		return 1;
	}
	if (fd >= 0)
		platform_close(fd);  // opened for reading only: nothing a close could lose
	return differs == 1 ? 0 : -1;
}

// What platform_open_output_held makes of the output open as fd, described
// by output: one of the PLATFORM_OUTPUT_ results.
static int output_kind(const held_target *target, int fd, const struct stat &output, int standard,
		       int input_fd, int *original)
{
	struct stat input;
	*original = -1;
	if (posix_refused_in_sticky(target->folder, &output) ||
	    (input_fd >= 0 && retrying([&] { return fstat(input_fd, &input); }) != 0))
		return PLATFORM_OUTPUT_FAILED;
	if (input_fd >= 0 && posix_same_inode(input, output))
		return PLATFORM_OUTPUT_IS_INPUT;
	if (input_fd >= 0 && S_ISREG(output.st_mode) && S_ISREG(input.st_mode)) {
		int may_be = may_be_input(target, output, input_fd, input, original);
		if (may_be != 0)
			return may_be == 1 ? PLATFORM_OUTPUT_IS_INPUT : PLATFORM_OUTPUT_FAILED;
	}
	if (standard != 0)
		return PLATFORM_OUTPUT_STANDARD;
	if (!S_ISREG(output.st_mode) || retrying([=] { return ftruncate(fd, 0); }) == 0)
		return PLATFORM_OUTPUT_EMPTIED;
	return PLATFORM_OUTPUT_FAILED;
}

int platform_open_output_held(const held_target *target, int input_fd, int *output_fd)
{
	*output_fd = -1;
	// Not emptied until it is known to be another file than the input.
	int standard;
	int fd = open_output(target, &standard);
	if (fd < 0)
		return PLATFORM_OUTPUT_FAILED;
	struct stat output;
	int original = -1;
	int opened = retrying([&] { return fstat(fd, &output); }) != 0
			     ? PLATFORM_OUTPUT_FAILED
			     : output_kind(target, fd, output, standard, input_fd, &original);
	if (opened == PLATFORM_OUTPUT_EMPTIED || opened == PLATFORM_OUTPUT_STANDARD) {
		*output_fd = fd;
		return opened;
	}
	// Nothing was written through it; a close that fails all the same fails the trim.
	if (platform_close(fd) != 0 && opened == PLATFORM_OUTPUT_IS_INPUT) {
		if (original >= 0)
			platform_close(original);  // opened for reading only: nothing a close could lose
		return PLATFORM_OUTPUT_FAILED;
	}
	*output_fd = original;
	return opened;
}
