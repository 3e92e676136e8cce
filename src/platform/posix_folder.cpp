// The held folder on Linux: the target's name walked part by part to its
// folder, its links followed by hand under the sticky rule, the folder held
// by descriptor, and the input and the output opened through it. Calls the
// system through retrying, and posix_wait_as_usual (posix_io.cpp).

#include "held_target.h"
#include "posix_internal.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <string.h>
#include <sys/vfs.h>
#include <unistd.h>

// Symbolic links followed in a name before it counts as a loop, as the kernel does.
enum { LINKS_MAX = 40 };

// Result of a walk along a name.
enum {
	WALK_HELD = 0,     // the last part's folder is held and the part named in it
	WALK_FAILED = -1,  // a part cannot be opened or read, or the name is too long
	WALK_REFUSED = -2  // a part is a link that the sticky rule does not follow
};

// What one part of a name turned out to be.
enum {
	PART_FAILED = -1,
	PART_ENTERED = 0,  // a folder, now the current one
	PART_PLAIN = 1,    // no link, or nothing there yet
	PART_KERNELS = 2,  // a link of /proc, which the kernel follows
	PART_LINK = 3,     // a link to follow by hand: its text is read
	PART_REFUSED = 4   // a link that the sticky rule does not follow
};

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

int posix_refused_in_sticky(int folder_fd, const struct stat *entry)
{
	struct stat folder;
	if (retrying([&] { return fstat(folder_fd, &folder); }) != 0)
		return 1;
	if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
		return 0;
	return entry->st_uid != geteuid() && entry->st_uid != folder.st_uid ? 1 : 0;
}

// 1 when the folder is in /proc, whose links (a descriptor's, a process's
// folders) are no paths but the kernel's own; 0 when not, -1 when that
// cannot be learnt.
static int in_proc(int folder_fd)
{
	struct statfs where;
	if (retrying([&] { return fstatfs(folder_fd, &where); }) != 0)
		return -1;
	return where.f_type == PROC_SUPER_MAGIC ? 1 : 0;
}

// Moves the first part of rest, up to its first slash, to part. True when
// it is the last: no slash follows it.
static bool take_part(char *rest, char *part)
{
	char *end = strchrnul(rest, '/');
	size_t length = (size_t)(end - rest);
	memcpy(part, rest, length);
	part[length] = '\0';
	bool is_last = *end == '\0';
	memmove(rest, is_last ? end : end + 1, strlen(is_last ? end : end + 1) + 1);
	return is_last;
}

// Reads the link that part names in the folder into text, as one of the
// PART_ kinds: plain, a link of /proc, a link to follow, or one refused.
static int read_link(int folder_fd, const char *part, char *text)
{
	ssize_t length = retrying(
		[&] { return readlinkat(folder_fd, part, text, PLATFORM_PATH_SIZE); });
	if (length < 0)
		return errno == EINVAL || errno == ENOENT ? PART_PLAIN : PART_FAILED;
	if (length == PLATFORM_PATH_SIZE)
		return PART_FAILED;
	text[length] = '\0';
	int proc = in_proc(folder_fd);
	if (proc != 0)
		return proc == 1 ? PART_KERNELS : PART_FAILED;
	struct stat link;
	if (retrying([&] { return fstatat(folder_fd, part, &link, AT_SYMLINK_NOFOLLOW); }) != 0)
		return PART_FAILED;
	return posix_refused_in_sticky(folder_fd, &link) ? PART_REFUSED : PART_LINK;
}

// Enters the folder that part names in *current, or reads the link there.
// A link of /proc is entered as the kernel follows it.
static int enter_folder(int *current, const char *part, char *text)
{
	int fd = retrying([=] {
		return openat(*current, part, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	});
	if (fd < 0 && errno != ENOTDIR && errno != ELOOP)
		return PART_FAILED;
	if (fd < 0) {
		int kind = read_link(*current, part, text);
		if (kind != PART_KERNELS)
			return kind == PART_PLAIN ? PART_FAILED : kind;
		fd = retrying([=] { return openat(*current, part, O_PATH | O_DIRECTORY | O_CLOEXEC); });
		if (fd < 0)
			return PART_FAILED;
	}
	platform_close(*current);  // a path only: nothing a close could lose
	*current = fd;
	return PART_ENTERED;
}

// The folder a name starts from: the root for an absolute one, else the
// working folder, as a path only. Descriptor, or -1.
static int open_start(const char *name)
{
	const char *start = name[0] == '/' ? "/" : ".";
	return retrying([=] { return openat(AT_FDCWD, start, O_PATH | O_DIRECTORY | O_CLOEXEC); });
}

// Puts a link's text in the place of the part just taken: before the rest
// of the name for a folder part, as all that is left for the last. An
// absolute text starts again from the root. 0, or -1.
static int splice_link(int *current, char *rest, const char *text, bool is_last)
{
	size_t text_length = strlen(text), rest_length = strlen(rest);
	if (text_length + 1 + rest_length >= PLATFORM_PATH_SIZE)
		return -1;
	if (is_last) {
		memcpy(rest, text, text_length + 1);
	} else {
		memmove(rest + text_length + 1, rest, rest_length + 1);
		memcpy(rest, text, text_length);
		rest[text_length] = '/';
	}
	if (text[0] != '/')
		return 0;
	platform_close(*current);  // a path only: nothing a close could lose
	*current = open_start(text);
	return *current >= 0 ? 0 : -1;
}

// Walks name part by part from the working folder, following its links by
// hand as the kernel would, each of them under the sticky rule, and leaving
// those of /proc to the kernel. With follow_last the last part's links are
// followed too, up to one of /proc or a part that is no link (or nothing
// yet). WALK_HELD with *folder holding the last part's folder as a path and
// last the part's name in it, or WALK_FAILED or WALK_REFUSED.
static int walk_name(const char *name, bool follow_last, int *folder, char *last)
{
	char rest[PLATFORM_PATH_SIZE], text[PLATFORM_PATH_SIZE];
	size_t length = strlen(name);
	if (length >= sizeof rest)
		return WALK_FAILED;
	memcpy(rest, name, length + 1);
	int current = open_start(rest);
	int walked = WALK_FAILED;
	for (int links = 0; current >= 0;) {
		bool is_last = take_part(rest, last);
		bool stays = !is_last && (last[0] == '\0' || strcmp(last, ".") == 0);
		int kind = stays ? PART_ENTERED
			   : !is_last ? enter_folder(&current, last, text)
			   : follow_last ? read_link(current, last, text)
					 : PART_PLAIN;
		if (kind == PART_PLAIN || kind == PART_KERNELS) {
			*folder = current;
			return WALK_HELD;
		}
		if (kind == PART_ENTERED ||
		    (kind == PART_LINK && links++ < LINKS_MAX &&
		     splice_link(&current, rest, text, is_last) == 0))
			continue;
		walked = kind == PART_REFUSED ? WALK_REFUSED : WALK_FAILED;
		break;
	}
	if (current >= 0)
		platform_close(current);  // a path only: nothing a close could lose
	return walked;
}

int platform_hold_target(const char *name, held_target *target)
{
	// Nothing guarded, leased or made yet.
	*target = held_target{};
	target->copy = -1;
	target->folder = -1;
	if (walk_name(name, true, &target->folder, target->last) != WALK_HELD)
		return -1;
	plain_spelling(name, target->spelling);
	return 0;
}

int platform_release_target(held_target *target)
{
	// Opened as a path only: there is nothing a close could lose.
	int closed = platform_close(target->folder);
	target->folder = -1;
	return closed;
}

bool posix_same_inode(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The target's flag for an open or a look at it: nofollow, or 0 for a link
// of /proc, which the kernel follows. -1 when that cannot be learnt.
static int target_follow(const held_target *target, int nofollow)
{
	int proc = in_proc(target->folder);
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

// True when a and b are regular files of one size and modification time,
// which one file seen under two identities has.
static bool alike(const struct stat &a, const struct stat &b)
{
	return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_size == b.st_size &&
	       a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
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

// 1 when the last part in the folder is a link that the sticky rule refuses,
// 0 when not, -1 when that cannot be learnt.
static int last_link_refused(int folder_fd, const char *last)
{
	char text[PLATFORM_PATH_SIZE];
	int kind = read_link(folder_fd, last, text);
	return kind == PART_FAILED ? -1 : kind == PART_REFUSED ? 1 : 0;
}

int platform_open_input_held(const held_target *target, const char *name, int *in_place)
{
	*in_place = 0;
	char spelling[PLATFORM_PATH_SIZE];
	if (strlen(name) >= PLATFORM_PATH_SIZE)
		return -1;
	plain_spelling(name, spelling);
	// The target's links are followed already: one that appears since is refused.
	if (strcmp(spelling, target->spelling) == 0) {
		*in_place = 1;
		return open_target_for_reading(target);
	}
	char input_last[PLATFORM_PATH_SIZE];
	int input_folder = -1;
	int walked = walk_name(name, false, &input_folder, input_last);
	if (walked == WALK_REFUSED)
		return open_never_the_target(target, name);
	if (walked != WALK_HELD)
		return -1;
	int same = same_folder(target->folder, input_folder);
	int refused = last_link_refused(input_folder, input_last);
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
// A FIFO without a reader fails at once instead of waiting for one; an open
// that must wait for another program to give up its lease waits, as usual.
static int open_target_for_writing(const held_target *target)
{
	int follow = target_follow(target, O_NOFOLLOW);
	if (follow < 0)
		return -1;
	int flags = O_WRONLY | O_CREAT | follow | O_CLOEXEC;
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
