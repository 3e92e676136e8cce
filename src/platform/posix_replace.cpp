// The in-place replace on Linux: the copy made beside the original in the
// held folder, the last check of the original, the rename over it, or the
// copy removed. Calls the system through retrying; the guard and the lease
// (posix_guard.cpp), the folder's flags (posix_metadata.cpp), the sticky
// rule (posix_walk.cpp) and the size-and-time rule (posix_folder.cpp).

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
	if (fd >= 0 && retrying([&] { return fstat(fd, &target->copied); }) != 0) {
		// Made by this open an instant ago, and empty: nothing else to tell it by.
		platform_close(fd);
		unlinkat(target->folder, target->copy_name, 0);
		fd = -1;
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

// 1 when name in the folder is the file expected is, 0 when it is another,
// -1 when it names nothing or that cannot be learnt. Safe in a signal handler.
static int entry_is(int folder_fd, const char *name, const struct stat &expected)
{
	struct stat entry;
	if (retrying([&] { return fstatat(folder_fd, name, &entry, AT_SYMLINK_NOFOLLOW); }) != 0)
		return -1;
	return posix_same_inode(entry, expected) ? 1 : 0;
}

int posix_remove_entry(int folder_fd, const char *name, const struct stat &expected)
{
	if (entry_is(folder_fd, name, expected) != 1)
		return -1;
	return retrying([=] { return unlinkat(folder_fd, name, 0); }) == 0 ? 0 : -1;
}

// Asks for a lease before the first read, to learn whether the original can
// have one and that nobody has it open or mapped for writing, and gives it
// back at once: a run stopped later holds no writer. 0, or -1 when a writer
// has it or the lease cannot be given back.
static int learn_lease(held_target *target, int original_fd)
{
	int lease = posix_take_lease(original_fd);
	target->leased = lease == LEASE_TAKEN;
	if (lease == LEASE_WRITER)
		return -1;
	return target->leased ? posix_give_back_lease(original_fd) : 0;
}

// The copy just made, with no name or a name of its own: what it is, so that
// nothing else is ever removed or put back by its name. Its descriptor, or -1
// and the copy is closed and gone.
static int note_copy(held_target *target, int fd)
{
	if (fd < 0 || !target->copy_unnamed ||
	    retrying([&] { return fstat(fd, &target->copied); }) == 0)
		return fd;
	platform_close(fd);  // unnamed and empty: nothing a close could lose
	return -1;
}

int platform_create_copy(held_target *target, int original_fd)
{
	target->copy = -1;
	target->leased = false;
	if (learn_lease(target, original_fd) != 0 || !may_replace(target, original_fd))
		return -1;
	int fd = create_unnamed(target->folder);
	target->copy_unnamed = fd >= 0;
	// FUSE, some network file systems and older kernels make no unnamed files.
	if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
		fd = create_named(target);
	target->copy = note_copy(target, fd);
	return target->copy;
}

// 1 when nobody wrote to the original since its first read (its size and
// modification time stand), and, when untouched is asked, nobody changed
// what it carries or renamed it (its change time stands); else 0.
static int original_as_read(const held_target *target, int original_fd, bool untouched)
{
	struct stat now;
	const struct stat &before = target->original;
	return retrying([&] { return fstat(original_fd, &now); }) == 0 &&
	       posix_same_size_and_time(now, before) &&
	       (!untouched || posix_same_time(now.st_ctim, before.st_ctim));
}

// entry_is for name in the target's folder.
static int holds(const held_target *target, const char *name, const struct stat &expected)
{
	return entry_is(target->folder, name, expected);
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

// Exchanges the names of the copy and the target; 0, or -1 with errno.
static int exchange(const held_target *target)
{
	return retrying([=] {
		return renameat2(target->folder, target->copy_name, target->folder, target->last,
				 RENAME_EXCHANGE);
	});
}

// What an exchange left under the copy's name.
enum {
	EXCHANGE_FAILED = -1,   // nothing moved (errno tells)
	EXCHANGE_AS_MEANT = 0,  // the file meant to leave the target's name
	EXCHANGE_UNDONE = 1,    // another file, or one that cannot be told: put back at once
};

// Exchanges the copy's name and the target's, and checks that what left the
// target's name is the file meant (and the original, leaving it, unwritten
// since its first read; the exchange itself moves its change time): another
// program may have saved there since the last look. When it is not, the two
// are exchanged back at once, so that the target's name holds what the other
// program put there.
static int exchange_checked(const held_target *target, int original_fd, const struct stat &meant)
{
	if (exchange(target) != 0)
		return EXCHANGE_FAILED;
	bool original = posix_same_inode(meant, target->original);
	if (holds(target, target->copy_name, meant) == 1 &&
	    (!original || original_as_read(target, original_fd, false)))
		return EXCHANGE_AS_MEANT;
	// Should it fail, what the target's name holds now says what happened.
	exchange(target);
	return EXCHANGE_UNDONE;
}

// After a writer opened the original in the wait: the original goes back to
// its name, and the copy away, unless another program has put a file of its
// own at the name meanwhile. That file then stays, and so does the original
// beside it under the copy's name, with what the writer wrote, unless another
// name of its own keeps it.
static void undo(const held_target *target, int original_fd)
{
	int folder = target->folder;
	const char *name = target->copy_name;
	if (holds(target, target->last, target->copied) == 1 &&
	    exchange_checked(target, original_fd, target->copied) == EXCHANGE_AS_MEANT) {
		posix_remove_entry(folder, name, target->copied);
		return;
	}
	struct stat now;
	if (retrying([&] { return fstat(original_fd, &now); }) == 0 && now.st_nlink > 1)
		posix_remove_entry(folder, name, target->original);
}

// Without an exchange (FAT through FUSE, older kernels): the copy renamed
// over the target, checked just before and unchecked after. 0 or -1.
static int rename_over(const held_target *target, int original_fd)
{
	int folder = target->folder;
	if ((target->leased && !posix_lease_unbroken(original_fd)) ||
	    retrying([=] { return renameat(folder, target->copy_name, folder, target->last); }) != 0) {
		posix_remove_entry(folder, target->copy_name, target->copied);
		return -1;
	}
	return 0;
}

// Puts the named copy in the target's place, or removes it. The two are
// exchanged, and the original, once it is seen to be what left the name, is
// removed; under a lease only after a wait in which no writer opened it,
// else it goes back with the writer's line. 0 when the copy took the
// target's place, -1 when not; then the target's name holds what it held
// before, or what another program put there.
static int put_in_place(const held_target *target, int original_fd)
{
	int folder = target->folder;
	const char *name = target->copy_name;
	int exchanged = exchange_checked(target, original_fd, target->original);
	if (exchanged == EXCHANGE_FAILED && (errno == EINVAL || errno == ENOSYS))
		return rename_over(target, original_fd);
	if (exchanged != EXCHANGE_AS_MEANT) {
		posix_remove_entry(folder, name, target->copied);
		return -1;
	}
	// A writer that opens the name from now on writes to the copy.
	if (target->leased && posix_lease_unbroken(original_fd))
		wait_for_late_writer();
	if (target->leased && !posix_lease_unbroken(original_fd)) {
		undo(target, original_fd);
		return -1;
	}
	// Should it fail, the original stays beside the copy under that name.
	posix_remove_entry(folder, name, target->original);
	return 0;
}

// 1 when the original is as it was before its first read and still has the
// target's name, its lease (where it could have one) held and unbroken; else 0.
static int last_check(const held_target *target, int original_fd)
{
	if (target->leased && posix_take_lease(original_fd) != LEASE_TAKEN)
		return 0;
	return holds(target, target->last, target->original) == 1 &&
	       original_as_read(target, original_fd, true) &&
	       (!target->leased || posix_lease_unbroken(original_fd));
}

int platform_replace(held_target *target, int original_fd)
{
	// From the naming of the copy until it is in place or gone, an interrupt waits.
	sigset_t before;
	int blocked = posix_block_interrupts(&before);
	// Named first, so that nothing but the exchange comes after the last check.
	int named = !target->copy_unnamed ? 0 : blocked == 0 ? give_name(target) : -1;
	int closed = platform_close(target->copy);
	target->copy = -1;
	int replaced = -1;
	if (blocked == 0 && named == 0 && closed == 0 && last_check(target, original_fd))
		replaced = put_in_place(target, original_fd);
	else if (named == 0)
		posix_remove_entry(target->folder, target->copy_name, target->copied);
	// What the target's name holds now says what the run did, where it can
	// be learnt: a step that could not be undone may have left the copy
	// there. A name that another program removed says nothing of it.
	int look = named == 0 ? holds(target, target->last, target->copied) : 0;
	if (look >= 0)
		replaced = look == 1 ? 0 : -1;
	// Read to its end already: nothing a close could lose. The close gives
	// the lease back as well, so that a writer from now on opens the new file.
	if (target->leased)
		posix_give_back_lease(original_fd);
	platform_close(original_fd);
	posix_end_guard(target);
	if (blocked == 0)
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
	int closed = platform_close(target->copy);
	target->copy = -1;
	int removed = target->copy_unnamed ? 0
					   : posix_remove_entry(target->folder, target->copy_name,
								target->copied);
	posix_end_guard(target);
	return closed == 0 && removed == 0 ? 0 : -1;
}
