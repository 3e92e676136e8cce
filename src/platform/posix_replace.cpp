// The in-place replace on Linux: the copy made beside the original in the
// held folder, the last check of the original, the rename over it, or the
// copy removed. Calls the system through retrying; the guard and the lease
// (posix_guard.cpp), the folder's flags (posix_metadata.cpp) and the sticky
// rule (posix_folder.cpp).

#include "held_target.h"
#include "posix_internal.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

// The start of the random names of a copy; the letters that follow it.
static const char copy_prefix[] = ".clewmark-";
static const char name_letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
enum { NAME_RANDOM_LETTERS = 12, NAME_ATTEMPTS = 100 };
static_assert(sizeof copy_prefix + NAME_RANDOM_LETTERS <= PLATFORM_COPY_NAME_SIZE,
	      "a copy's name fits in its buffer");

// Writes a fresh random name to the copy's: another user cannot guess it and
// plant something there first. 0, or -1 when the system gives no random bytes.
static int choose_copy_name(held_target *target)
{
	unsigned char random_bytes[NAME_RANDOM_LETTERS];
	ssize_t got = retrying([&] { return getrandom(random_bytes, sizeof random_bytes, 0); });
	if (got != (ssize_t)sizeof random_bytes)
		return -1;
	memcpy(target->copy_name, copy_prefix, sizeof copy_prefix - 1);
	char *letters = target->copy_name + sizeof copy_prefix - 1;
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
static int create_named(held_target *target)
{
	sigset_t before;
	if (posix_block_interrupts(&before) != 0)
		return -1;
	int fd = -1;
	for (int attempt = 0; fd < 0 && attempt < NAME_ATTEMPTS; attempt++) {
		if (choose_copy_name(target) != 0)
			break;
		fd = retrying([=] {
			return openat(target->folder, target->copy_name,
				      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
		});
		if (fd < 0 && errno != EEXIST)
			break;
	}
	if (fd >= 0)
		posix_guard(target);
	sigprocmask(SIG_SETMASK, &before, nullptr);
	return fd;
}

// Gives the unnamed copy a fresh name in the folder.
static int give_name(held_target *target)
{
	char proc_path[64];
	snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", target->copy);
	for (int attempt = 0; attempt < NAME_ATTEMPTS; attempt++) {
		if (choose_copy_name(target) != 0)
			return -1;
		int linked = retrying([&] {
			return linkat(AT_FDCWD, proc_path, target->folder, target->copy_name,
				      AT_SYMLINK_FOLLOW);
		});
		// Without /proc, the descriptor itself, where the process may.
		if (linked != 0 && errno == ENOENT)
			linked = retrying([&] {
				return linkat(target->copy, "", target->folder, target->copy_name,
					      AT_EMPTY_PATH);
			});
		if (linked == 0)
			return 0;
		if (errno != EEXIST)
			return -1;
	}
	return -1;
}

// The folder held as a path, opened again for reading: its flags can be
// asked and it can be flushed. Descriptor, or -1.
static int open_folder_readable(int folder_fd)
{
	return retrying([=] { return openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
}

// 0 when a rename in the folder may replace an entry: it is neither
// append-only nor immutable, which would refuse the rename and keep the
// copy. -1 when it is, or its flags cannot be read. A folder that this user
// may not read cannot be asked, and is tried.
static int folder_replaces(int folder_fd)
{
	int fd = open_folder_readable(folder_fd);
	if (fd < 0)
		return errno == EACCES ? 0 : -1;
	int flags;
	int read = posix_flags_of(fd, &flags);
	platform_close(fd);  // opened for reading only: nothing a close could lose
	return read == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) == 0 ? 0 : -1;
}

// 1 when the original is a regular file that may be replaced by a rename in
// the folder, as writing it would be allowed; notes how it is now.
static int may_replace(held_target *target, int original_fd)
{
	// Only a regular file is replaced: a device or a FIFO stays what it is.
	if (retrying([&] { return fstat(original_fd, &target->original); }) != 0 ||
	    !S_ISREG(target->original.st_mode) ||
	    posix_refused_in_sticky(target->folder, &target->original) ||
	    folder_replaces(target->folder) != 0)
		return 0;
	// A rename would replace a file that the user may not write; refuse it,
	// as opening it for writing would be refused.
	return faccessat(target->folder, target->last, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
}

int platform_create_copy(held_target *target, int original_fd)
{
	// Before the first look at the original, so that any write after it breaks the lease.
	posix_take_lease(target, original_fd);
	target->copy = -1;
	if (!may_replace(target, original_fd)) {
		posix_forget_lease(target);
		return -1;
	}
	int fd = create_unnamed(target->folder);
	target->copy_unnamed = fd >= 0;
	// FUSE, some network file systems and older kernels make no unnamed files.
	if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
		fd = create_named(target);
	if (fd < 0)
		posix_forget_lease(target);
	target->copy = fd;
	return fd;
}

static bool same_time(const struct timespec &a, const struct timespec &b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// 1 when the target is still the original and nobody wrote to it, renamed
// it or changed what it carries since its first read; else 0.
static int original_unchanged(const held_target *target, int original_fd)
{
	struct stat named, now;
	const struct stat &before = target->original;
	if (retrying([&] {
		    return fstatat(target->folder, target->last, &named, AT_SYMLINK_NOFOLLOW);
	    }) != 0 ||
	    retrying([&] { return fstat(original_fd, &now); }) != 0)
		return 0;
	return posix_same_inode(named, before) && now.st_size == before.st_size &&
	       same_time(now.st_mtim, before.st_mtim) && same_time(now.st_ctim, before.st_ctim);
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

// Exchanges the named copy and the target; 0, or -1 with errno.
static int exchange(const held_target *target)
{
	return retrying([=] {
		return renameat2(target->folder, target->copy_name, target->folder, target->last,
				 RENAME_EXCHANGE);
	});
}

// Renames the named copy over the target, or removes it. Under a lease the
// two are exchanged and the lease asked once more: a writer that opened the
// original before the exchange has broken it, and the original goes back
// with the writer's line. 0 when the copy took the target's place, -1 when
// not; then the target is the original again and the copy is gone, or, when
// the exchange cannot be undone, the original keeps the copy's name.
static int put_in_place(const held_target *target, int original_fd)
{
	int folder = target->folder;
	const char *name = target->copy_name;
	int exchanged = posix_lease_held() ? exchange(target) : -1;
	if (exchanged != 0) {
		// No lease, or a file system that cannot exchange: the last check stands.
		bool plain = !posix_lease_held() || errno == EINVAL || errno == ENOSYS;
		if (plain && posix_lease_unbroken(target, original_fd) &&
		    retrying([=] { return renameat(folder, name, folder, target->last); }) == 0)
			return 0;
		unlinkat(folder, name, 0);  // the original is untouched all the same
		return -1;
	}
	// The copy has the target's name now and the original the copy's; a
	// writer that opens the name from now on writes to the copy.
	if (posix_lease_unbroken(target, original_fd)) {
		wait_for_late_writer();
		if (posix_lease_unbroken(target, original_fd) &&
		    retrying([=] { return unlinkat(folder, name, 0); }) == 0)
			return 0;
	}
	if (exchange(target) != 0)
		return -1;
	unlinkat(folder, name, 0);  // the original is back all the same
	return -1;
}

int platform_replace(held_target *target, int original_fd)
{
	// From the check of the original until the copy is in place or gone, an
	// interrupt waits.
	sigset_t before;
	if (posix_block_interrupts(&before) != 0) {
		posix_forget_lease(target);
		platform_close(original_fd);
		platform_discard_copy(target);
		return -1;
	}
	int unchanged = original_unchanged(target, original_fd) &&
			posix_lease_unbroken(target, original_fd);
	int named = !target->copy_unnamed ? 0 : unchanged ? give_name(target) : -1;
	int closed = platform_close(target->copy);
	target->copy = -1;
	int replaced = -1;
	if (unchanged && named == 0 && closed == 0)
		replaced = put_in_place(target, original_fd);
	else if (named == 0)
		unlinkat(target->folder, target->copy_name, 0);  // the original is untouched all the same
	// Read to its end already: nothing a close could lose. The close gives
	// the lease back, so that a writer from now on opens the new file.
	posix_forget_lease(target);
	platform_close(original_fd);
	posix_end_guard(target);
	sigprocmask(SIG_SETMASK, &before, nullptr);
	return replaced;
}

int platform_flush_folder(const held_target *target)
{
	// A folder held as a path only cannot be flushed: the same folder, opened again.
	int fd = open_folder_readable(target->folder);
	if (fd < 0)
		return -1;
	int flushed = platform_flush_to_storage(fd);
	int closed = platform_close(fd);
	return flushed == 0 && closed == 0 ? 0 : -1;
}

int platform_discard_copy(held_target *target)
{
	posix_forget_lease(target);
	int closed = platform_close(target->copy);
	target->copy = -1;
	int removed = target->copy_unnamed ? 0 : retrying([=] {
		return unlinkat(target->folder, target->copy_name, 0);
	});
	posix_end_guard(target);
	return closed == 0 && removed == 0 ? 0 : -1;
}
