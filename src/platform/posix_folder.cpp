// The held folder on Linux: the target's name followed to its folder, held
// by descriptor, and the input and the output opened through it. Calls the
// system through retrying, and posix_wait_as_usual (posix_io.cpp).

#include "held_target.h"
#include "posix_internal.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

// Symbolic links followed in a name before it counts as a loop, as the kernel does.
enum { LINKS_MAX = 40 };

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
	char folder[PLATFORM_PATH_SIZE];
	if (strlen(path) >= PLATFORM_PATH_SIZE)
		return -1;
	const char *last_part = split_path(path, folder);
	memmove(last, last_part, strlen(last_part) + 1);
	return retrying([&] { return openat(at, folder, O_PATH | O_DIRECTORY | O_CLOEXEC); });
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

// 1 when the link that is the target may be followed, 0 when not, as above.
static int may_follow(const held_target *target)
{
	struct stat link;
	if (retrying([&] {
		    return fstatat(target->folder, target->last, &link, AT_SYMLINK_NOFOLLOW);
	    }) != 0)
		return 0;
	return posix_refused_in_sticky(target->folder, &link) ? 0 : 1;
}

// Follows the links that target->last names in target->folder, replacing
// both with the folder and the name of the file at the end. 0, or -1 with
// the folder closed.
static int follow_links(held_target *target)
{
	char link_contents[PLATFORM_PATH_SIZE];
	for (int links = 0; target->folder >= 0; links++) {
		ssize_t length = retrying([&] {
			return readlinkat(target->folder, target->last, link_contents,
					  sizeof link_contents);
		});
		// Not a link, or nothing there yet: the target is found.
		if (length < 0 && (errno == EINVAL || errno == ENOENT))
			return 0;
		if (length < 0 || length == (ssize_t)sizeof link_contents || links == LINKS_MAX ||
		    !may_follow(target))
			break;
		link_contents[length] = '\0';
		// A link's contents count from the folder that holds it.
		int next_fd = open_folder_of(target->folder, link_contents, target->last);
		platform_close(target->folder);  // a path only: nothing a close could lose
		target->folder = next_fd;
	}
	if (target->folder >= 0)
		platform_close(target->folder);
	target->folder = -1;
	return -1;
}

int platform_hold_target(const char *name, held_target *target)
{
	// Nothing guarded, leased or made yet.
	*target = held_target{};
	target->copy = -1;
	target->folder = open_folder_of(AT_FDCWD, name, target->last);
	if (target->folder >= 0)
		plain_spelling(name, target->spelling);
	return target->folder >= 0 ? follow_links(target) : -1;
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

int platform_target_is_file(const held_target *target, int fd)
{
	struct stat a, b;
	if (retrying([&] { return fstat(fd, &a); }) != 0)
		return -1;
	if (retrying([&] { return fstatat(target->folder, target->last, &b, AT_SYMLINK_NOFOLLOW); }) !=
	    0)
		return errno == ENOENT ? 0 : -1;
	return posix_same_inode(a, b) ? 1 : 0;
}

int platform_target_is_named(const held_target *target, const char *name)
{
	// A path only: no permission on the file is needed, and nothing is read.
	// A name that leads nowhere names no file.
	int fd = retrying([=] { return open(name, O_PATH | O_CLOEXEC); });
	if (fd < 0)
		return 0;
	int same = platform_target_is_file(target, fd);
	platform_close(fd);  // a path only: nothing a close could lose
	return same;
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
		return posix_open_read_at(target->folder, target->last, O_NOFOLLOW);
	}
	char input_last[PLATFORM_PATH_SIZE];
	int input_folder = open_folder_of(AT_FDCWD, name, input_last);
	if (input_folder < 0)
		return -1;
	int same = same_folder(target->folder, input_folder);
	int fd = -1;
	if (same == 1 && strcmp(input_last, target->last) == 0) {
		*in_place = 1;
		fd = posix_open_read_at(target->folder, target->last, O_NOFOLLOW);
	} else if (same >= 0) {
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
	int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
	int fd = retrying(
		[=] { return openat(target->folder, target->last, flags | O_NONBLOCK, 0666); });
	if (fd < 0 && errno == EWOULDBLOCK)
		fd = retrying([=] { return openat(target->folder, target->last, flags, 0666); });
	return fd < 0 ? -1 : posix_wait_as_usual(fd);
}

int platform_open_output_held(const held_target *target, int input_fd, int *output_fd)
{
	*output_fd = -1;
	// Not emptied until it is known to be another file than the input.
	int fd = open_target_for_writing(target);
	if (fd < 0)
		return -1;
	struct stat output, input;
	int opened = -1;
	if (retrying([&] { return fstat(fd, &output); }) != 0 ||
	    posix_refused_in_sticky(target->folder, &output) ||
	    (input_fd >= 0 && retrying([&] { return fstat(input_fd, &input); }) != 0))
		opened = -1;
	else if (input_fd >= 0 && posix_same_inode(input, output))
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
