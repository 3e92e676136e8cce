// What signals reach during the in-place replace on Linux: the guard that
// removes a named copy when an interrupt ends the run, and the read lease
// whose break SIGIO tells. Both are parts of posix_reach, which the
// handlers of posix_signals.cpp read. Calls the system through retrying.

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
	reach->guarding = 1;
	// Should the handlers not be had, an interrupt leaves the copy behind.
	posix_catch_signals();
}

void posix_end_guard(held_target *)
{
	posix_reach()->guarding = 0;
}

// Takes a read lease on the original, open for reading only, where the file
// system and the user allow one (the owner, or CAP_LEASE) and nobody has it
// open for writing: a writer's open from then on breaks it. Where none can
// be had, only the original's size and times tell of a writer.
void posix_take_lease(held_target *, int original_fd)
{
	signal_reach *reach = posix_reach();
	reach->leased_fd = -1;
	if (posix_catch_signals() != 0)
		return;
	reach->lease_broken = 0;
	reach->leased_fd = original_fd;
	if (retrying([=] { return fcntl(original_fd, F_SETLEASE, F_RDLCK); }) != 0)
		reach->leased_fd = -1;
}

bool posix_lease_held(void)
{
	return posix_reach()->leased_fd >= 0;
}

int posix_lease_unbroken(const held_target *, int original_fd)
{
	const signal_reach *reach = posix_reach();
	if (reach->leased_fd < 0)
		return 1;
	if (reach->lease_broken)
		return 0;
	return retrying([=] { return fcntl(original_fd, F_GETLEASE); }) == F_RDLCK ? 1 : 0;
}

void posix_forget_lease(held_target *)
{
	posix_reach()->leased_fd = -1;
}
