// Preloaded into the real program: counts its open, read, write, close,
// rename, fstat, fsync, linkat and extended attribute writes and makes the
// N-th call of one kind fail.
//   CLEWMARK_FAULT_LOG    file to which the counts (and the injected call) are appended,
//                         and every fsync, rename and link with the names it concerns
//   CLEWMARK_FAULT_CALL   kind of call to fail: open, read, write, close, rename, fstat,
//                         fsync, link, setxattr (fsetxattr, setxattr, lsetxattr)
//   CLEWMARK_FAULT_N      which call of that kind, from 1
//   CLEWMARK_FAULT_ERRNO  the errno to fail with, "short" for a write of half the bytes,
//                         or "signal N" to raise signal N at the call and then make it
//   CLEWMARK_NO_TMPFILE   when set, opening an unnamed file fails with EOPNOTSUPP, as
//                         on a file system that cannot make one
//   CLEWMARK_READ_DELAY_MS  when set, every read of a file (not of a standard
//                         descriptor) waits this many milliseconds first, as on slow storage
// Every start of the line editor (el_init) is logged as "call el_init".
// Writes and closes on standard descriptors are not counted: console texts
// that cannot be written have nobody to be reported to.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

const char *const kinds[] = {"open",  "read",  "write", "close",
			     "rename", "fstat", "fsync", "link", "setxattr"};
enum { KINDS = 9 };
int counts[KINDS];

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

// 1 with the errno to set when this call is the one to fail; the count goes on.
int chosen(int kind, int fd, int *err)
{
	int n = ++counts[kind];
	const char *call = getenv("CLEWMARK_FAULT_CALL");
	const char *which = getenv("CLEWMARK_FAULT_N");
	const char *code = getenv("CLEWMARK_FAULT_ERRNO");
	if (call == nullptr || which == nullptr || code == nullptr)
		return 0;
	if (strcmp(call, kinds[kind]) != 0 || atoi(which) != n)
		return 0;
	int raised = 0;
	if (sscanf(code, "signal %d", &raised) == 1) {
		log_line("raising\n");
		raise(raised);
		return 0;  // the call goes on, should the signal not end the program
	}
	*err = strcmp(code, "short") == 0 ? -1 : atoi(code);
	int writable = fd >= 0 && (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY;
	char line[128];
	snprintf(line, sizeof line, "injected %s %d fd %d writable %d\n", kinds[kind], n, fd, writable);
	log_line(line);
	return 1;
}

__attribute__((destructor)) void report_counts()
{
	char line[256] = "counts";
	for (int kind = 0; kind < KINDS; kind++)
		snprintf(line + strlen(line), sizeof line - strlen(line), " %s %d", kinds[kind],
			 counts[kind]);
	strcat(line, "\n");
	log_line(line);
}

int fail(int err)
{
	errno = err;
	return -1;
}

extern "C" int open(const char *name, int flags, ...)
{
	va_list args;
	va_start(args, flags);
	mode_t mode = (mode_t)va_arg(args, int);
	va_end(args);
	int err;
	if (chosen(0, -1, &err) && err > 0)
		return fail(err);
	if ((flags & O_TMPFILE) == O_TMPFILE && getenv("CLEWMARK_NO_TMPFILE") != nullptr)
		return fail(EOPNOTSUPP);
	return next<int (*)(const char *, int, ...)>("open")(name, flags, mode);
}

// Waits before a read of a file, when CLEWMARK_READ_DELAY_MS asks for it.
void delay_read(int fd)
{
	const char *delay = getenv("CLEWMARK_READ_DELAY_MS");
	if (fd <= 2 || delay == nullptr)
		return;
	long ms = atol(delay);
	struct timespec wait = {ms / 1000, (ms % 1000) * 1000000};
	while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
	}
}

}  // namespace

extern "C" ssize_t read(int fd, void *buffer, size_t size)
{
	delay_read(fd);
	int err;
	if (chosen(1, fd, &err) && err > 0)
		return fail(err);
	return next<ssize_t (*)(int, void *, size_t)>("read")(fd, buffer, size);
}

extern "C" ssize_t write(int fd, const void *bytes, size_t size)
{
	auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
	int err;
	if (fd > 2 && chosen(2, fd, &err)) {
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
	if (fd > 2 && chosen(3, fd, &err) && err > 0) {
		// Linux releases the descriptor whatever close reports.
		real(fd);
		return fail(err);
	}
	return real(fd);
}

extern "C" int rename(const char *from, const char *to)
{
	char line[2 * PATH_MAX + 16];
	snprintf(line, sizeof line, "call rename %s %s\n", from, to);
	log_line(line);
	int err;
	if (chosen(4, -1, &err) && err > 0)
		return fail(err);
	return next<int (*)(const char *, const char *)>("rename")(from, to);
}

extern "C" int fstat(int fd, struct stat *st)
{
	int err;
	if (chosen(5, fd, &err) && err > 0)
		return fail(err);
	return next<int (*)(int, struct stat *)>("fstat")(fd, st);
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
	if (chosen(6, fd, &err) && err > 0)
		return fail(err);
	return next<int (*)(int)>("fsync")(fd);
}

extern "C" int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags)
{
	char line[2 * PATH_MAX + 16];
	snprintf(line, sizeof line, "call link %s %s\n", from, to);
	log_line(line);
	int err;
	if (chosen(7, -1, &err) && err > 0)
		return fail(err);
	return next<int (*)(int, const char *, int, const char *, int)>("linkat")(from_dir, from,
										     to_dir, to, flags);
}

extern "C" int fsetxattr(int fd, const char *name, const void *value, size_t size, int flags)
{
	int err;
	if (chosen(8, fd, &err) && err > 0)
		return fail(err);
	return next<int (*)(int, const char *, const void *, size_t, int)>("fsetxattr")(
		fd, name, value, size, flags);
}

extern "C" int setxattr(const char *path, const char *name, const void *value, size_t size,
			int flags)
{
	int err;
	if (chosen(8, -1, &err) && err > 0)
		return fail(err);
	return next<int (*)(const char *, const char *, const void *, size_t, int)>("setxattr")(
		path, name, value, size, flags);
}

extern "C" int lsetxattr(const char *path, const char *name, const void *value, size_t size,
			 int flags)
{
	int err;
	if (chosen(8, -1, &err) && err > 0)
		return fail(err);
	return next<int (*)(const char *, const char *, const void *, size_t, int)>("lsetxattr")(
		path, name, value, size, flags);
}

extern "C" void *el_init(const char *program, void *in, void *out, void *err)
{
	log_line("call el_init\n");
	return next<void *(*)(const char *, void *, void *, void *)>("el_init")(program, in, out, err);
}
