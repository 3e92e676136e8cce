// What signals reach during a trim on Linux: the guard that removes a named
// copy, or gives reserved room back, when an interrupt ends the run, and the
// read lease whose break SIGIO tells. Calls the system through retrying, and
// posix_put_back_settings (posix_terminal.cpp) and posix_remove_entry
// (posix_replace.cpp) from the interrupt handler.

#include "posix_internal.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

// The signals that end a run at the user's or the system's request.
static const int interrupts[PLATFORM_INTERRUPTS] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The copy an interrupt removes, while guarding is set, and the file whose
// room it gives back, while room_fd is not -1: file-level, since the
// interrupt handler reaches them.
static volatile int guarded_folder = -1;
static char guarded_name[PLATFORM_COPY_NAME_SIZE];
static struct stat guarded_copy;
static volatile sig_atomic_t guarding;
static volatile int room_fd = -1;

// The original under a read lease, while it is held, and whether a writer's
// open has broken it: file-level, since the handler of SIGIO reaches both.
static volatile int leased_fd = -1;
static volatile sig_atomic_t lease_broken;

static void clean_up_and_end(int signal_number)
{
	posix_put_back_settings();
	if (guarding)
		posix_remove_entry(guarded_folder, guarded_name, guarded_copy);
	// The room past the bytes written so far. The run ends by the signal
	// whatever this gives: a failure has nobody to be reported to.
	int fd = room_fd;
	off_t written = fd >= 0 ? lseek(fd, 0, SEEK_CUR) : -1;
	if (written >= 0 && ftruncate(fd, written) != 0)
		room_fd = -1;
	// The default action of the signal, delivered as the handler returns.
	signal(signal_number, SIG_DFL);
	raise(signal_number);
}

int posix_block_interrupts(sigset_t *before)
{
	sigset_t set;
	sigemptyset(&set);
	for (int signal_number : interrupts)
		sigaddset(&set, signal_number);
	return sigprocmask(SIG_BLOCK, &set, before);
}

// Puts the handler that cleans up in place of each interrupt's handling,
// kept in before; a signal that the user's shell ignores (nohup, a
// background job) stays ignored.
static void guard_interrupts(struct sigaction before[], bool guarded[])
{
	struct sigaction cleaning = {};
	cleaning.sa_handler = clean_up_and_end;
	cleaning.sa_flags = SA_RESTART;
	sigfillset(&cleaning.sa_mask);
	for (int i = 0; i < PLATFORM_INTERRUPTS; i++) {
		sigaction(interrupts[i], nullptr, &before[i]);
		guarded[i] = before[i].sa_handler != SIG_IGN &&
			     sigaction(interrupts[i], &cleaning, nullptr) == 0;
	}
}

static void end_guarding(const struct sigaction before[], bool guarded[])
{
	for (int i = 0; i < PLATFORM_INTERRUPTS; i++) {
		if (guarded[i])
			sigaction(interrupts[i], &before[i], nullptr);
		guarded[i] = false;
	}
}

void posix_guard(held_target *target)
{
	guarded_folder = target->folder;
	memcpy(guarded_name, target->copy_name, sizeof guarded_name);
	guarded_copy = target->copied;
	guarding = 1;
	guard_interrupts(target->interrupts_before, target->interrupt_guarded);
}

void posix_end_guard(held_target *target)
{
	guarding = 0;
	end_guarding(target->interrupts_before, target->interrupt_guarded);
}

int posix_guard_room(platform_room *room)
{
	sigset_t before;
	if (posix_block_interrupts(&before) != 0)
		return -1;
	room_fd = room->fd;
	guard_interrupts(room->interrupts_before, room->interrupt_guarded);
	sigprocmask(SIG_SETMASK, &before, nullptr);
	return 0;
}

void posix_end_room_guard(platform_room *room)
{
	sigset_t before;
	int blocked = posix_block_interrupts(&before);
	end_guarding(room->interrupts_before, room->interrupt_guarded);
	room_fd = -1;
	if (blocked == 0)
		sigprocmask(SIG_SETMASK, &before, nullptr);
}

static void note_lease_broken(int)
{
	lease_broken = 1;
	// Given back at once: the writer's open waits for as long as it is held.
	int fd = leased_fd;
	if (fd >= 0)
		fcntl(fd, F_SETLEASE, F_UNLCK);
}

// The handler stays for the rest of the run, since the default action of
// SIGIO ends it.
int posix_take_lease(int original_fd)
{
	struct sigaction noting = {};
	noting.sa_handler = note_lease_broken;
	noting.sa_flags = SA_RESTART;
	sigemptyset(&noting.sa_mask);
	if (sigaction(SIGIO, &noting, nullptr) != 0)
		return LEASE_NONE;
	lease_broken = 0;
	leased_fd = original_fd;
	if (retrying([=] { return fcntl(original_fd, F_SETLEASE, F_RDLCK); }) == 0)
		return LEASE_TAKEN;
	int refusal = errno;
	leased_fd = -1;
	return refusal == EAGAIN ? LEASE_WRITER : LEASE_NONE;
}

int posix_lease_unbroken(int original_fd)
{
	if (lease_broken)
		return 0;
	return retrying([=] { return fcntl(original_fd, F_GETLEASE); }) == F_RDLCK ? 1 : 0;
}

int posix_give_back_lease(int original_fd)
{
	leased_fd = -1;
	// EAGAIN: no lease is held, since a writer's open broke it.
	int given = retrying([=] { return fcntl(original_fd, F_SETLEASE, F_UNLCK); });
	return given == 0 || errno == EAGAIN ? 0 : -1;
}
