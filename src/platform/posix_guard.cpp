// What signals reach during a trim on Linux: the guard that removes a named
// copy, or gives reserved room back, when an interrupt ends the run, and the
// read lease whose break SIGIO tells. Each is a part of posix_reach, which
// the handlers of posix_signals.cpp read. Calls the system through retrying.

#include "posix_internal.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

// A signal that the user's shell ignores (nohup, a background job) stays ignored.
void posix_guard(held_target *target)
{
	signal_reach *reach = posix_reach();
	reach->guarded_folder = target->folder;
	memcpy(reach->guarded_name, target->copy_name, sizeof reach->guarded_name);
	reach->guarded_copy = target->copied;
	reach->guarding = 1;
	// Should the handlers not be had, an interrupt leaves the copy behind.
	posix_catch_signals();
}

void posix_end_guard(held_target *)
{
	posix_reach()->guarding = 0;
}

int posix_guard_room(platform_room *room)
{
	sigset_t before;
	if (posix_block_interrupts(&before) != 0)
		return -1;
	int caught = posix_catch_signals();
	if (caught == 0)
		posix_reach()->room_fd = room->fd;
	sigprocmask(SIG_SETMASK, &before, nullptr);
	return caught;
}

void posix_end_room_guard(platform_room *)
{
	posix_reach()->room_fd = -1;
}

// Takes a read lease on the original, open for reading only, where the file
// system and the user allow one (the owner, or CAP_LEASE) and nobody has it
// open or mapped for writing: a writer's open from then on breaks it.
int posix_take_lease(int original_fd)
{
	signal_reach *reach = posix_reach();
	reach->leased_fd = -1;
	if (posix_catch_signals() != 0)
		return LEASE_NONE;
	reach->lease_broken = 0;
	reach->leased_fd = original_fd;
	if (retrying([=] { return fcntl(original_fd, F_SETLEASE, F_RDLCK); }) == 0)
		return LEASE_TAKEN;
	int refusal = errno;
	reach->leased_fd = -1;
	return refusal == EAGAIN ? LEASE_WRITER : LEASE_NONE;
}

int posix_lease_unbroken(int original_fd)
{
	if (posix_reach()->lease_broken)
		return 0;
	return retrying([=] { return fcntl(original_fd, F_GETLEASE); }) == F_RDLCK ? 1 : 0;
}

int posix_give_back_lease(int original_fd)
{
	posix_reach()->leased_fd = -1;
	// EAGAIN: no lease is held, since a writer's open broke it.
	int given = retrying([=] { return fcntl(original_fd, F_SETLEASE, F_UNLCK); });
	return given == 0 || errno == EAGAIN ? 0 : -1;
}
