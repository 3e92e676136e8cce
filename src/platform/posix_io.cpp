// The plain file calls on Linux: open, read, write, close, flush, the room
// reserved for a copy and the size of a file. Calls the system only, through
// retrying (posix_internal.h).

#include "platform.h"
#include "posix_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <linux/falloc.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#endif
#include <unistd.h>

int posix_wait_as_usual(int fd)
{
	int flags = fcntl(fd, F_GETFL);
	if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
		platform_close(fd);
		return -1;
	}
	return fd;
}

int posix_open_read_at(int folder_fd, const char *name, int follow)
{
	// A FIFO opens without waiting for a writer.
	int fd = retrying([=] {
		return openat(folder_fd, name, O_RDONLY | O_NONBLOCK | follow | O_CLOEXEC);
	});
	return fd < 0 ? -1 : posix_wait_as_usual(fd);
}

int platform_open_read(const char *name)
{
	return posix_open_read_at(AT_FDCWD, name, 0);
}

int posix_can_read_at(int folder_fd, const char *name, int follow)
{
	// Learnt without opening the file: an open would let a FIFO's waiting
	// writer go, and may wake a device (a tape rewinds on its close).
	struct stat st;
	if (retrying([&] { return fstatat(folder_fd, name, &st, follow); }) != 0 ||
	    S_ISDIR(st.st_mode) || S_ISSOCK(st.st_mode))
		return 0;
	return retrying([=] { return faccessat(folder_fd, name, R_OK, AT_EACCESS | follow); }) == 0
		       ? 1
		       : 0;
}

int platform_can_read(const char *name)
{
	return posix_can_read_at(AT_FDCWD, name, 0);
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

int platform_flush_to_storage(int fd)
{
	return retrying([=] { return fsync(fd); }) == 0 ? 0 : -1;
}

// Measured: reserving the room first makes writing a large file quicker on
// ext4 and slower on tmpfs; elsewhere it is not tried. Only a regular file
// has room to reserve.
int platform_reserve_room(platform_room *room, int fd, int input_fd)
{
#if defined(__linux__)
	struct statfs where;
	struct stat output, input;
	if (retrying([&] { return fstat(fd, &output); }) != 0 || !S_ISREG(output.st_mode) ||
	    retrying([&] { return fstatfs(fd, &where); }) != 0 || where.f_type != EXT4_SUPER_MAGIC ||
	    retrying([&] { return fstat(input_fd, &input); }) != 0 || !S_ISREG(input.st_mode) ||
	    input.st_size == 0)
		return 0;
	*room = platform_room{};
	room->fd = fd;
	room->limit = input.st_size;
	if (posix_guard_room(room) != 0)
		return 0;
	if (platform_keep_room_ahead(room, 0) == 0)
		return 1;
	// A refusal may have reserved a part, past the size: nothing is written
	// yet, so it is given back now, or else after the last write.
	if (retrying([=] { return ftruncate(fd, 0); }) != 0)
		return 1;
	posix_end_room_guard(room);
	return 0;
#else
	(void)room;
	(void)fd;
	(void)input_fd;
	return 0;
#endif
}

int platform_keep_room_ahead(platform_room *room, long long written)
{
#if defined(__linux__)
	if (room->reserved >= room->limit || room->reserved - written > PLATFORM_ROOM_STEP / 2)
		return 0;
	long long end = written + PLATFORM_ROOM_STEP;
	if (end > room->limit)
		end = room->limit;
	// The size stays that of the bytes written, whatever is reserved.
	off_t from = (off_t)room->reserved, length = (off_t)(end - room->reserved);
	if (retrying([=] { return fallocate(room->fd, FALLOC_FL_KEEP_SIZE, from, length); }) != 0) {
		room->limit = room->reserved;
		return -1;
	}
	room->reserved = end;
	return 0;
#else
	(void)room;
	(void)written;
	return 0;
#endif
}

int platform_release_room(platform_room *room)
{
	off_t written = lseek(room->fd, 0, SEEK_CUR);
	int released = written >= 0 && retrying([=] { return ftruncate(room->fd, written); }) == 0;
	posix_end_room_guard(room);
	return released ? 0 : -1;
}

long long platform_file_size(int fd)
{
	struct stat st;
	if (retrying([&] { return fstat(fd, &st); }) != 0 || !S_ISREG(st.st_mode))
		return -1;
	return (long long)st.st_size;
}
