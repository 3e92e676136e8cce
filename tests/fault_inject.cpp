// Preloaded into the real program: counts the calls of each kind in
// fault_calls.h and makes the N-th call of one kind fail.
//   CLEWMARK_FAULT_LOG    file to which the counts (and the injected call) are appended,
//                         and every fsync, rename and link with the names it concerns,
//                         a folder descriptor shown as "<folder>/"
//   CLEWMARK_FAULT_CALL   kind of call to fail, as fault_calls.h names it
//   CLEWMARK_FAULT_N      which call of that kind, from 1; only that one fails, so a
//                         call that is repeated after EINTR then goes ahead; "*" for
//                         every call of the kind
//   CLEWMARK_FAULT_ERRNO  the errno to fail with, "short" for a write of half the bytes,
//                         "signal N" to raise signal N at the call and then make it, or
//                         "run" to run CLEWMARK_FAULT_RUN with sh (without this library)
//                         and wait for it before the call is made, or "wait MS" to
//                         wait that many milliseconds before it
//   CLEWMARK_RUN_AT       "KIND N COMMAND": runs COMMAND as "run" does before the N-th call of
//                         KIND, beside the fault that the settings above choose
//   CLEWMARK_FAULT_TRACE  when set, every open with its name and every read of a file
//                         is logged with its number: "trace open N name", "trace read N"
//   CLEWMARK_NO_TMPFILE   when set, opening an unnamed file fails with EOPNOTSUPP, as
//                         on a file system that cannot make one
//   CLEWMARK_NO_LEASE     when set, taking a lease fails with EACCES, as for a user who
//                         neither owns the file nor may lease any
//   CLEWMARK_NO_EXCHANGE  when set, exchanging two names fails with EINVAL, as on a file
//                         system that cannot (FAT through FUSE)
//   CLEWMARK_READ_DELAY_MS  when set, every read of a file (not of a standard
//                         descriptor) waits this many milliseconds first, as on slow storage
//   CLEWMARK_GAP_LOG      file to which every rename appends "gap N": the nanoseconds since
//                         the end of the last fstat or fstatat, the program's last check
//   CLEWMARK_READ_HOLD    "N path": from the Nth read of a file on, each also waits
//                         for as long as the file at path exists, so that a test
//                         acts while a trim runs and then lets it end; the first
//                         wait makes the file path.held
// Every start of the line editor (el_init) is logged as "call el_init".
// Writes and closes on standard descriptors are not counted: console texts
// that cannot be written have nobody to be reported to.

#include <dlfcn.h>
#include <string>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include "fault_calls.h"

namespace {

int counts[FAULT_KINDS];

// When the last fstat or fstatat ended, for CLEWMARK_GAP_LOG.
struct timespec last_check;

template <typename F>
F next(const char *name)
{
	return (F)dlsym(RTLD_NEXT, name);
}

void log_line(const char *text)
{
	const char *path = getenv("CLEWMARK_FAULT_LOG");
	if (path == nullptr)
		return;
	FILE *log = fopen(path, "a");
	if (log != nullptr) {
		fputs(text, log);
		fclose(log);
	}
}

// Runs command as another process would, and waits for it.
void run_command(const char *command)
{
	pid_t pid = fork();
	if (pid == 0) {
		unsetenv("LD_PRELOAD");
		execl("/bin/sh", "sh", "-c", command ? command : "false", (char *)nullptr);
		_exit(127);
	}
	int status = -1;
	if (pid > 0)
		waitpid(pid, &status, 0);
	char line[64];
	snprintf(line, sizeof line, "ran status %d\n", status);
	log_line(line);
}

int kind_number(const char *kind)
{
	for (int number = 0; number < FAULT_KINDS; number++)
		if (strcmp(fault_calls[number].kind, kind) == 0)
			return number;
	abort();  // an interposer names a kind that fault_calls.h lacks
}

// 1 with the errno to set when this call is the one to fail; the count goes on.
int chosen(const char *kind_name, int fd, int *err)
{
	int kind = kind_number(kind_name);
	int n = ++counts[kind];
	const char *also = getenv("CLEWMARK_RUN_AT");
	char also_kind[32];
	int also_n, command_at;
	if (also != nullptr && sscanf(also, "%31s %d %n", also_kind, &also_n, &command_at) == 2 &&
	    strcmp(also_kind, kind_name) == 0 && also_n == n)
		run_command(also + command_at);
	const char *call = getenv("CLEWMARK_FAULT_CALL");
	const char *which = getenv("CLEWMARK_FAULT_N");
	const char *code = getenv("CLEWMARK_FAULT_ERRNO");
	if (call == nullptr || which == nullptr || code == nullptr)
		return 0;
	if (strcmp(call, kind_name) != 0 || (strcmp(which, "*") != 0 && atoi(which) != n))
		return 0;
	int raised = 0, ms = 0;
	if (sscanf(code, "wait %d", &ms) == 1) {
		struct timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
		while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
		}
		return 0;
	}
	if (sscanf(code, "signal %d", &raised) == 1) {
		log_line("raising\n");
		raise(raised);
		return 0;  // the call goes on, should the signal not end the program
	}
	if (strcmp(code, "run") == 0) {
		run_command(getenv("CLEWMARK_FAULT_RUN"));
		return 0;
	}
	*err = strcmp(code, "short") == 0 ? FAULT_SHORT : atoi(code);
	// Uncounted: the log is no call of the program's.
	int writable = fd >= 0 && (next<int (*)(int, int, ...)>("fcntl")(fd, F_GETFL) & O_ACCMODE) !=
					  O_RDONLY;
	char line[128];
	snprintf(line, sizeof line, "injected %s %d fd %d writable %d\n", kind_name, n, fd, writable);
	log_line(line);
	return 1;
}

__attribute__((destructor)) void report_counts()
{
	char line[64 * FAULT_KINDS] = "counts";
	for (int kind = 0; kind < FAULT_KINDS; kind++)
		snprintf(line + strlen(line), sizeof line - strlen(line), " %s %d",
			 fault_calls[kind].kind, counts[kind]);
	strcat(line, "\n");
	log_line(line);
}

int fail(int err)
{
	errno = err;
	return -1;
}

bool logging()
{
	return getenv("CLEWMARK_FAULT_LOG") != nullptr;
}

// Appends the time since the last check to CLEWMARK_GAP_LOG, at the start of a rename.
void log_gap()
{
	const char *path = getenv("CLEWMARK_GAP_LOG");
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	if (path == nullptr)
		return;
	long long gap = (now.tv_sec - last_check.tv_sec) * 1000000000LL + now.tv_nsec - last_check.tv_nsec;
	FILE *log = fopen(path, "a");
	if (log != nullptr) {
		fprintf(log, "gap %lld\n", gap);
		fclose(log);
	}
}

// Makes the call of the library function name (Function its type), unless
// it is the one of its kind to fail: then -1 with the chosen errno.
template <typename Function, typename... Args>
auto pass(const char *kind, const char *name, int fd, Args... args)
{
	auto real = next<Function>(name);
	int err;
	if (chosen(kind, fd, &err) && err > 0)
		return (decltype(real(args...)))fail(err);
	return real(args...);
}

bool tracing()
{
	return getenv("CLEWMARK_FAULT_TRACE") != nullptr;
}

void trace(const char *kind, const char *name)
{
	if (!tracing())
		return;
	char line[PATH_MAX + 64];
	snprintf(line, sizeof line, "trace %s %d %s\n", kind, counts[kind_number(kind)], name);
	log_line(line);
}

// What a descriptor names, for the log: "<folder>/" for a folder, "." for AT_FDCWD.
void describe(int fd, char *text, size_t size)
{
	if (fd == AT_FDCWD) {
		snprintf(text, size, ".");
		return;
	}
	char link[64];
	snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	ssize_t length = readlink(link, text, size - 2);
	if (length <= 0) {
		snprintf(text, size, "?");
		return;
	}
	text[length] = '\0';
	struct stat st;
	// Uncounted: the log is no call of the program's.
	if (next<int (*)(int, struct stat *)>("fstat")(fd, &st) == 0 && S_ISDIR(st.st_mode))
		strcat(text, "/");
}

}  // namespace

// The error an open of name is made to fail with, or 0 when it goes ahead.
static int open_refusal(const char *name, int flags)
{
	int err;
	if (chosen("open", -1, &err) && err > 0)
		return err;
	trace("open", name);
	if ((flags & O_TMPFILE) == O_TMPFILE && getenv("CLEWMARK_NO_TMPFILE") != nullptr)
		return EOPNOTSUPP;
	return 0;
}

// The mode, where the flags ask for one.
#define MODE_ARGUMENT(flags)                                      \
	va_list args;                                             \
	va_start(args, flags);                                    \
	mode_t mode = (mode_t)va_arg(args, int);                  \
	va_end(args)

extern "C" int open(const char *name, int flags, ...)
{
	MODE_ARGUMENT(flags);
	if (int err = open_refusal(name, flags))
		return fail(err);
	return next<int (*)(const char *, int, ...)>(__func__)(name, flags, mode);
}

extern "C" int open64(const char *name, int flags, ...)
{
	MODE_ARGUMENT(flags);
	if (int err = open_refusal(name, flags))
		return fail(err);
	return next<int (*)(const char *, int, ...)>(__func__)(name, flags, mode);
}

extern "C" int openat(int dir, const char *name, int flags, ...)
{
	MODE_ARGUMENT(flags);
	if (int err = open_refusal(name, flags))
		return fail(err);
	return next<int (*)(int, const char *, int, ...)>(__func__)(dir, name, flags, mode);
}

extern "C" int openat64(int dir, const char *name, int flags, ...)
{
	MODE_ARGUMENT(flags);
	if (int err = open_refusal(name, flags))
		return fail(err);
	return next<int (*)(int, const char *, int, ...)>(__func__)(dir, name, flags, mode);
}

// The fortified opens, which a build with _FORTIFY_SOURCE calls where the
// flags are not a constant: they take no mode.
extern "C" int __open_2(const char *name, int flags)
{
	if (int err = open_refusal(name, flags))
		return fail(err);
	return next<int (*)(const char *, int)>(__func__)(name, flags);
}

extern "C" int __open64_2(const char *name, int flags)
{
	if (int err = open_refusal(name, flags))
		return fail(err);
	return next<int (*)(const char *, int)>(__func__)(name, flags);
}

extern "C" int __openat_2(int dir, const char *name, int flags)
{
	if (int err = open_refusal(name, flags))
		return fail(err);
	return next<int (*)(int, const char *, int)>(__func__)(dir, name, flags);
}

extern "C" int __openat64_2(int dir, const char *name, int flags)
{
	if (int err = open_refusal(name, flags))
		return fail(err);
	return next<int (*)(int, const char *, int)>(__func__)(dir, name, flags);
}

static void wait_ms(long ms)
{
	struct timespec wait = {ms / 1000, (ms % 1000) * 1000000};
	// Uncounted: the delay is no call of the program's.
	auto sleep = next<int (*)(const struct timespec *, struct timespec *)>("nanosleep");
	while (sleep(&wait, &wait) != 0 && errno == EINTR) {
	}
}

// Waits before a read of a file, when CLEWMARK_READ_DELAY_MS or
// CLEWMARK_READ_HOLD asks for it.
static void delay_read(int fd)
{
	static long reads;
	if (fd <= 2)
		return;
	reads++;
	if (const char *delay = getenv("CLEWMARK_READ_DELAY_MS"))
		wait_ms(atol(delay));
	const char *hold = getenv("CLEWMARK_READ_HOLD");
	char *path = nullptr;
	if (hold == nullptr || strtol(hold, &path, 10) > reads || *path != ' ')
		return;
	auto real_access = next<int (*)(const char *, int)>("access");
	static bool told;
	if (!told) {
		told = true;
		std::string held = std::string(path + 1) + ".held";
		int fd = next<int (*)(const char *, int, ...)>("open")(held.c_str(), O_CREAT | O_WRONLY, 0600);
		if (fd >= 0)
			next<int (*)(int)>("close")(fd);
	}
	while (real_access(path + 1, F_OK) == 0)
		wait_ms(10);
}


// The error a read of fd is made to fail with, or 0 when it goes ahead.
static int read_refusal(int fd)
{
	delay_read(fd);
	int err;
	if (chosen("read", fd, &err) && err > 0)
		return err;
	if (fd > 2)
		trace("read", "");
	return 0;
}

extern "C" ssize_t read(int fd, void *buffer, size_t size)
{
	if (int err = read_refusal(fd))
		return fail(err);
	return next<ssize_t (*)(int, void *, size_t)>(__func__)(fd, buffer, size);
}

// The fortified read, with the size of the buffer that holds the bytes.
extern "C" ssize_t __read_chk(int fd, void *buffer, size_t size, size_t buffer_size)
{
	if (int err = read_refusal(fd))
		return fail(err);
	return next<ssize_t (*)(int, void *, size_t, size_t)>(__func__)(fd, buffer, size,
									 buffer_size);
}

extern "C" ssize_t write(int fd, const void *bytes, size_t size)
{
	auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
	int err;
	if (fd > 2 && chosen("write", fd, &err)) {
		if (err > 0)
			return fail(err);
		return real(fd, bytes, size > 1 ? size / 2 : size);
	}
	return real(fd, bytes, size);
}

extern "C" int close(int fd)
{
	auto real = next<int (*)(int)>("close");
	int err;
	if (fd > 2 && chosen("close", fd, &err) && err > 0) {
		// Linux releases the descriptor whatever close reports.
		real(fd);
		return fail(err);
	}
	return real(fd);
}

extern "C" int rename(const char *from, const char *to)
{
	log_gap();
	char line[2 * PATH_MAX + 16];
	snprintf(line, sizeof line, "call rename %s %s\n", from, to);
	log_line(line);
	int err;
	if (chosen("rename", -1, &err) && err > 0)
		return fail(err);
	return next<int (*)(const char *, const char *)>("rename")(from, to);
}

// The gap since the last check, and the rename with the names it concerns.
static void log_rename(const char *call, int from_dir, const char *from, int to_dir, const char *to)
{
	log_gap();
	if (!logging())
		return;
	char from_text[PATH_MAX], to_text[PATH_MAX];
	describe(from_dir, from_text, sizeof from_text);
	describe(to_dir, to_text, sizeof to_text);
	char line[4 * PATH_MAX + 16];
	snprintf(line, sizeof line, "call %s %s %s %s %s\n", call, from_text, from, to_text, to);
	log_line(line);
}

extern "C" int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
	log_rename("renameat", from_dir, from, to_dir, to);
	int err;
	if (chosen("rename", -1, &err) && err > 0)
		return fail(err);
	return next<int (*)(int, const char *, int, const char *)>("renameat")(from_dir, from, to_dir,
									     to);
}

extern "C" int renameat2(int from_dir, const char *from, int to_dir, const char *to,
			 unsigned flags)
{
	log_rename(flags & RENAME_EXCHANGE ? "exchange" : "renameat2", from_dir, from, to_dir, to);
	int err;
	if (chosen("renameat2", -1, &err) && err > 0)
		return fail(err);
	if ((flags & RENAME_EXCHANGE) && getenv("CLEWMARK_NO_EXCHANGE"))
		return fail(EINVAL);
	return next<int (*)(int, const char *, int, const char *, unsigned)>("renameat2")(
		from_dir, from, to_dir, to, flags);
}

extern "C" int unlinkat(int dir, const char *name, int flags)
{
	return pass<decltype(&unlinkat)>("unlink", __func__, -1, dir, name, flags);
}

extern "C" int nanosleep(const struct timespec *wait, struct timespec *left)
{
	return pass<decltype(&nanosleep)>("sleep", __func__, -1, wait, left);
}

extern "C" int fstat(int fd, struct stat *st)
{
	int result = pass<decltype(&fstat)>("fstat", __func__, fd, fd, st);
	clock_gettime(CLOCK_MONOTONIC, &last_check);
	return result;
}

extern "C" int fstat64(int fd, struct stat64 *st)
{
	int result = pass<decltype(&fstat64)>("fstat", __func__, fd, fd, st);
	clock_gettime(CLOCK_MONOTONIC, &last_check);
	return result;
}

extern "C" int fstatat(int dir, const char *name, struct stat *st, int flags)
{
	int result = pass<decltype(&fstatat)>("fstatat", __func__, -1, dir, name, st, flags);
	clock_gettime(CLOCK_MONOTONIC, &last_check);
	return result;
}

extern "C" int fstatat64(int dir, const char *name, struct stat64 *st, int flags)
{
	int result = pass<decltype(&fstatat64)>("fstatat", __func__, -1, dir, name, st, flags);
	clock_gettime(CLOCK_MONOTONIC, &last_check);
	return result;
}

extern "C" int fsync(int fd)
{
	char path[PATH_MAX] = "?";
	char link[64];
	snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	ssize_t length = readlink(link, path, sizeof path - 1);
	path[length > 0 ? length : 1] = '\0';
	char line[PATH_MAX + 16];
	snprintf(line, sizeof line, "call fsync %s\n", path);
	log_line(line);
	int err;
	if (chosen("fsync", fd, &err) && err > 0)
		return fail(err);
	return next<int (*)(int)>("fsync")(fd);
}

extern "C" int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags)
{
	if (logging()) {
		char to_text[PATH_MAX];
		describe(to_dir, to_text, sizeof to_text);
		char line[3 * PATH_MAX + 16];
		snprintf(line, sizeof line, "call link %s %s %s\n", from, to_text, to);
		log_line(line);
	}
	int err;
	if (chosen("link", -1, &err) && err > 0)
		return fail(err);
	return next<int (*)(int, const char *, int, const char *, int)>("linkat")(from_dir, from,
										     to_dir, to, flags);
}

extern "C" int fsetxattr(int fd, const char *name, const void *value, size_t size, int flags)
{
	return pass<decltype(&fsetxattr)>("setxattr", __func__, fd, fd, name, value, size, flags);
}

extern "C" int setxattr(const char *path, const char *name, const void *value, size_t size,
			int flags)
{
	return pass<decltype(&setxattr)>("setxattr", __func__, -1, path, name, value, size, flags);
}

extern "C" int lsetxattr(const char *path, const char *name, const void *value, size_t size,
			 int flags)
{
	return pass<decltype(&lsetxattr)>("setxattr", __func__, -1, path, name, value, size, flags);
}

extern "C" ssize_t flistxattr(int fd, char *names, size_t size)
{
	return pass<decltype(&flistxattr)>("listxattr", __func__, fd, fd, names, size);
}

extern "C" ssize_t fgetxattr(int fd, const char *name, void *value, size_t size)
{
	return pass<decltype(&fgetxattr)>("getxattr", __func__, fd, fd, name, value, size);
}

extern "C" int fremovexattr(int fd, const char *name)
{
	return pass<decltype(&fremovexattr)>("removexattr", __func__, fd, fd, name);
}

// The third argument, where there is one, is passed on as it came: an
// integer or a pointer.
extern "C" int fcntl(int fd, int command, ...)
{
	va_list args;
	va_start(args, command);
	void *argument = va_arg(args, void *);
	va_end(args);
	int err;
	if (chosen("fcntl", fd, &err) && err > 0)
		return fail(err);
	if (command == F_SETLEASE && (long)argument != F_UNLCK && getenv("CLEWMARK_NO_LEASE"))
		return fail(EACCES);
	return next<int (*)(int, int, ...)>(__func__)(fd, command, argument);
}

// The same call, by the name that a build with 64-bit file offsets gives it.
extern "C" int fcntl64(int fd, int command, ...) __attribute__((alias("fcntl")));

extern "C" int ioctl(int fd, unsigned long request, ...)
{
	va_list args;
	va_start(args, request);
	void *argument = va_arg(args, void *);
	va_end(args);
	return pass<int (*)(int, unsigned long, ...)>("ioctl", __func__, fd, fd, request, argument);
}

extern "C" int fstatfs(int fd, struct statfs *where)
{
	return pass<decltype(&fstatfs)>("statfs", __func__, fd, fd, where);
}

extern "C" int fstatfs64(int fd, struct statfs64 *where)
{
	return pass<decltype(&fstatfs64)>("statfs", __func__, fd, fd, where);
}

extern "C" ssize_t readlinkat(int dir, const char *name, char *contents, size_t size)
{
	return pass<decltype(&readlinkat)>("readlink", __func__, -1, dir, name, contents, size);
}

extern "C" int faccessat(int dir, const char *name, int mode, int flags)
{
	return pass<decltype(&faccessat)>("access", __func__, -1, dir, name, mode, flags);
}

extern "C" int fchown(int fd, uid_t owner, gid_t group)
{
	return pass<decltype(&fchown)>("chown", __func__, fd, fd, owner, group);
}

extern "C" int fchmod(int fd, mode_t mode)
{
	return pass<decltype(&fchmod)>("chmod", __func__, fd, fd, mode);
}

extern "C" int fallocate(int fd, int mode, off_t offset, off_t length)
{
	return pass<decltype(&fallocate)>("fallocate", __func__, fd, fd, mode, offset, length);
}

extern "C" int fallocate64(int fd, int mode, off64_t offset, off64_t length)
{
	return pass<decltype(&fallocate64)>("fallocate", __func__, fd, fd, mode, offset, length);
}

extern "C" int ftruncate(int fd, off_t length)
{
	return pass<decltype(&ftruncate)>("truncate", __func__, fd, fd, length);
}

extern "C" int ftruncate64(int fd, off64_t length)
{
	return pass<decltype(&ftruncate64)>("truncate", __func__, fd, fd, length);
}

extern "C" off_t lseek(int fd, off_t offset, int whence)
{
	return pass<decltype(&lseek)>("lseek", __func__, fd, fd, offset, whence);
}

extern "C" off64_t lseek64(int fd, off64_t offset, int whence)
{
	return pass<decltype(&lseek64)>("lseek", __func__, fd, fd, offset, whence);
}

extern "C" int sigprocmask(int how, const sigset_t *set, sigset_t *before)
{
	return pass<decltype(&sigprocmask)>("sigprocmask", __func__, -1, how, set, before);
}

extern "C" ssize_t getrandom(void *bytes, size_t size, unsigned int flags)
{
	return pass<decltype(&getrandom)>("getrandom", __func__, -1, bytes, size, flags);
}

extern "C" void *el_init(const char *program, void *in, void *out, void *err)
{
	log_line("call el_init\n");
	return next<void *(*)(const char *, void *, void *, void *)>("el_init")(program, in, out, err);
}
