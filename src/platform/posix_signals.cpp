// The signals on Linux, caught in one place: the interrupts and termination
// signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT), the suspend and the resume
// (SIGTSTP, SIGCONT) and a lease's break (SIGIO). Each handler does what
// posix_reach says is to be done (the progress line erased or drawn again,
// the terminal's settings put back, the named copy removed, the lease given
// back, the reserved room given back), then hands the signal on to the
// handling it replaced.

#include "posix_internal.h"

#include <fcntl.h>
#include <unistd.h>

// The interrupts first, then the suspend and the resume, then SIGIO.
static const int caught_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT, SIGIO};
enum {
	CAUGHT_SIGNALS = sizeof caught_signals / sizeof caught_signals[0],
	INTERRUPTS = 4,
	INTERRUPTS_AND_STOPS = 6
};

// What the handlers reach, and the handling each signal had before: the
// layer's one file-level value, since a handler has no other way to it.
static struct {
	signal_reach reach;
	struct sigaction before[CAUGHT_SIGNALS];
	bool installed;
} signals = {{-1, {}, {}, {}, 0, 0, 0, -1, {}, {}, -1, -1, 0}, {}, false};

signal_reach *posix_reach(void)
{
	return &signals.reach;
}

static int index_of(int signal_number)
{
	int at = 0;
	while (caught_signals[at] != signal_number)
		at++;
	return at;
}

static void write_all(const char *bytes, size_t size)
{
	while (size > 0) {
		ssize_t put = write(STDOUT_FILENO, bytes, size);
		if (put < 0 && errno == EINTR)
			continue;
		if (put <= 0)
			return;
		bytes += put;
		size -= (size_t)put;
	}
}

// Erases the progress line and puts the terminal's settings back.
static void leave_terminal(void)
{
	signal_reach &reach = signals.reach;
	write_all(reach.line_erase, (size_t)reach.line_erase_size);
	int fd = reach.terminal_fd;
	if (fd >= 0)
		tcsetattr(fd, TCSANOW, &reach.settings_found);
}

static void catch_signal(int at);

// Lets the signal do what it did before our handler: delivered as the
// handler returns, the signal being blocked in it.
static void hand_on(int signal_number)
{
	sigaction(signal_number, &signals.before[index_of(signal_number)], nullptr);
	raise(signal_number);
}

// Gives back the room reserved past the bytes written so far. The run ends
// by the signal whatever this gives: a failure has nobody to be reported to.
static void give_back_room(void)
{
	int fd = signals.reach.room_fd;
	off_t written = fd >= 0 ? lseek(fd, 0, SEEK_CUR) : -1;
	if (written >= 0 && ftruncate(fd, written) != 0)
		signals.reach.room_fd = -1;
}

static void on_leaving(int signal_number)
{
	int saved_errno = errno;
	leave_terminal();
	signal_reach &reach = signals.reach;
	if (reach.guarding)
		posix_remove_entry(reach.guarded_folder, reach.guarded_name, reach.guarded_copy);
	give_back_room();
	hand_on(signal_number);
	errno = saved_errno;
}

// The program stops here. When it runs on, the terminal gets again the
// settings it had when it stopped, and the progress line shows again.
static void on_suspend(int signal_number)
{
	int saved_errno = errno;
	signal_reach &reach = signals.reach;
	int fd = reach.terminal_fd;
	struct termios at_stop;
	bool known = fd >= 0 && tcgetattr(fd, &at_stop) == 0;
	leave_terminal();
	hand_on(signal_number);
	sigset_t suspend;
	sigemptyset(&suspend);
	sigaddset(&suspend, SIGTSTP);
	sigprocmask(SIG_UNBLOCK, &suspend, nullptr);
	sigprocmask(SIG_BLOCK, &suspend, nullptr);
	catch_signal(index_of(signal_number));
	if (known)
		tcsetattr(fd, TCSANOW, &at_stop);
	write_all(reach.line_draw, (size_t)reach.line_draw_size);
	errno = saved_errno;
}

// After a stop that no suspend announced (SIGSTOP), the progress line may
// have been written over: it is drawn again.
static void on_resume(int signal_number)
{
	int saved_errno = errno;
	write_all(signals.reach.line_draw, (size_t)signals.reach.line_draw_size);
	const struct sigaction &before = signals.before[index_of(signal_number)];
	if (!(before.sa_flags & SA_SIGINFO) && before.sa_handler != SIG_DFL &&
	    before.sa_handler != SIG_IGN)
		before.sa_handler(signal_number);
	errno = saved_errno;
}

// A writer's open breaks the lease: it is given back at once, since the
// open waits for as long as it is held. Without a lease, SIGIO does what it
// did before.
static void on_lease_broken(int signal_number)
{
	int saved_errno = errno;
	signal_reach &reach = signals.reach;
	int fd = reach.leased_fd;
	if (fd >= 0) {
		reach.lease_broken = 1;
		fcntl(fd, F_SETLEASE, F_UNLCK);
	} else {
		hand_on(signal_number);
	}
	errno = saved_errno;
}

static void catch_signal(int at)
{
	int signal_number = caught_signals[at];
	struct sigaction handling = {};
	handling.sa_handler = signal_number == SIGTSTP   ? on_suspend
			      : signal_number == SIGCONT ? on_resume
			      : signal_number == SIGIO   ? on_lease_broken
							 : on_leaving;
	handling.sa_flags = SA_RESTART;
	sigfillset(&handling.sa_mask);
	sigaction(signal_number, &handling, nullptr);
}

int posix_catch_signals(void)
{
	if (signals.installed)
		return 0;
	for (int at = 0; at < CAUGHT_SIGNALS; at++)
		if (sigaction(caught_signals[at], nullptr, &signals.before[at]) != 0)
			return -1;
	signals.installed = true;
	for (int at = 0; at < CAUGHT_SIGNALS; at++)
		if (signals.before[at].sa_handler != SIG_IGN)
			catch_signal(at);
	return 0;
}

static int block(sigset_t *before, int count)
{
	sigset_t set;
	sigemptyset(&set);
	for (int at = 0; at < count; at++)
		sigaddset(&set, caught_signals[at]);
	return sigprocmask(SIG_BLOCK, &set, before);
}

int posix_block_interrupts(sigset_t *before)
{
	return block(before, INTERRUPTS);
}

int posix_block_signals(sigset_t *before)
{
	return block(before, INTERRUPTS_AND_STOPS);
}
