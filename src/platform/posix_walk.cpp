// The name walk on Linux: a name followed part by part to its last part's
// folder, its links read and followed by hand under the sticky rule, those
// of /proc left to the kernel; the target held by it. Calls the system
// through retrying.

#include "held_target.h"
#include "posix_internal.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <string.h>
#include <sys/vfs.h>
#include <unistd.h>

// Symbolic links followed in a name before it counts as a loop, as the kernel does.
enum { LINKS_MAX = 40 };

// What one part of a name turned out to be.
enum {
	PART_FAILED = -1,
	PART_ENTERED = 0,  // a folder, now the current one
	PART_PLAIN = 1,    // no link, or nothing there yet
	PART_KERNELS = 2,  // a link of /proc, which the kernel follows
	PART_LINK = 3,     // a link to follow by hand: its text is read
	PART_REFUSED = 4   // a link that the sticky rule does not follow
};

void posix_plain_spelling(const char *name, char *spelling)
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

int posix_in_proc(int folder_fd)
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
	// Byte by byte, front to back: the bytes move down over themselves.
	const char *from = is_last ? end : end + 1;
	size_t at = 0;
	do
		rest[at] = from[at];
	while (from[at++] != '\0');
	return is_last;
}

// What the link open as link_fd, in the folder, is: one of the PART_ kinds,
// its text read into text.
static int link_kind(int folder_fd, int link_fd, char *text)
{
	struct stat link;
	if (retrying([&] { return fstat(link_fd, &link); }) != 0)
		return PART_FAILED;
	if (!S_ISLNK(link.st_mode))
		return PART_PLAIN;
	ssize_t length =
		retrying([&] { return readlinkat(link_fd, "", text, PLATFORM_PATH_SIZE); });
	if (length < 0 || length == PLATFORM_PATH_SIZE)
		return PART_FAILED;
	text[length] = '\0';
	int proc = posix_in_proc(folder_fd);
	if (proc != 0)
		return proc == 1 ? PART_KERNELS : PART_FAILED;
	return posix_refused_in_sticky(folder_fd, &link) ? PART_REFUSED : PART_LINK;
}

// Reads the link that part names in the folder into text, as one of the
// PART_ kinds: plain, a link of /proc, a link to follow, or one refused. Its
// text and its owner are learnt from the one link held open: another put at
// the name meanwhile lends it neither.
static int read_link(int folder_fd, const char *part, char *text)
{
	int fd = retrying([=] { return openat(folder_fd, part, O_PATH | O_NOFOLLOW | O_CLOEXEC); });
	if (fd < 0)
		return errno == ENOENT ? PART_PLAIN : PART_FAILED;
	int kind = link_kind(folder_fd, fd, text);
	platform_close(fd);  // a path only: nothing a close could lose
	return kind;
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
		char joined[PLATFORM_PATH_SIZE];
		memcpy(joined, text, text_length);
		joined[text_length] = '/';
		memcpy(joined + text_length + 1, rest, rest_length + 1);
		memcpy(rest, joined, text_length + 1 + rest_length + 1);
	}
	if (text[0] != '/')
		return 0;
	platform_close(*current);  // a path only: nothing a close could lose
	*current = open_start(text);
	return *current >= 0 ? 0 : -1;
}

int posix_walk_name(const char *name, bool follow_last, int *folder, char *last)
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

int posix_last_link_refused(int folder_fd, const char *last)
{
	char text[PLATFORM_PATH_SIZE];
	int kind = read_link(folder_fd, last, text);
	return kind == PART_FAILED ? -1 : kind == PART_REFUSED ? 1 : 0;
}

int platform_hold_target(const char *name, held_target *target)
{
	// Nothing guarded, leased or made yet.
	*target = held_target{};
	target->copy = -1;
	target->folder = -1;
	if (posix_walk_name(name, true, &target->folder, target->last) != WALK_HELD)
		return -1;
	posix_plain_spelling(name, target->spelling);
	return 0;
}

int platform_release_target(held_target *target)
{
	// Opened as a path only: there is nothing a close could lose.
	int closed = platform_close(target->folder);
	target->folder = -1;
	return closed;
}
