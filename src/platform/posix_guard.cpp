// What signals reach during the in-place replace on Linux: the guard that
// removes a named copy when an interrupt ends the run, and the read lease
// whose break SIGIO tells. Calls the system through retrying, and
// posix_put_back_settings (posix_terminal.cpp) and posix_remove_entry
// (posix_replace.cpp) from the interrupt handler.

#include "posix_internal.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

// The signals that end a run at the user's or the system's request.
static const int interrupts[PLATFORM_INTERRUPTS] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The copy an interrupt removes, while guarding is set: file-level, since
// the interrupt handler reaches it.
static volatile int guarded_folder = -1;
static char guarded_name[PLATFORM_COPY_NAME_SIZE];
static struct stat guarded_copy;
static volatile sig_atomic_t guarding;

// The original under a read lease, while it is held, and whether a writer's
// open has broken it: file-level, since the handler of SIGIO reaches both.
static volatile int leased_fd = -1;
static volatile sig_atomic_t lease_broken;

static void remove_guarded_and_end(int signal_number)
{
	posix_put_back_settings();
	if (guarding)
		posix_remove_entry(guarded_folder, guarded_name, guarded_copy);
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

// A signal that the user's shell ignores (nohup, a background job) stays ignored.
void posix_guard(held_target *target)
{
	struct sigaction removing = {};
	removing.sa_handler = remove_guarded_and_end;
	removing.sa_flags = SA_RESTART;
	sigfillset(&removing.sa_mask);
	guarded_folder = target->folder;
	memcpy(guarded_name, target->copy_name, sizeof guarded_name);
	guarded_copy = target->copied;
	guarding = 1;
	for (int i = 0; i < PLATFORM_INTERRUPTS; i++) {
		sigaction(interrupts[i], nullptr, &target->interrupts_before[i]);
		target->interrupt_guarded[i] =
			target->interrupts_before[i].sa_handler != SIG_IGN &&
			sigaction(interrupts[i], &removing, nullptr) == 0;
	}
}

void posix_end_guard(held_target *target)
{
	guarding = 0;
	for (int i = 0; i < PLATFORM_INTERRUPTS; i++) {
		if (target->interrupt_guarded[i])
			sigaction(interrupts[i], &target->interrupts_before[i], nullptr);
		target->interrupt_guarded[i] = false;
	}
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
