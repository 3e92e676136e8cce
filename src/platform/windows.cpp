#include "platform.h"

#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

// Name of the temporary file of an in-place replace, put after the directory.
static const char temp_prefix[] = ".clewmark-";

int platform_open_read(const char *name)
{
	return _open(name, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

int platform_open_write(const char *name)
{
	return _open(name, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
		     _S_IREAD | _S_IWRITE);
}

long platform_read(int fd, char *buffer, size_t size)
{
	unsigned part = size < 0x40000000u ? (unsigned)size : 0x40000000u;
	int got = _read(fd, buffer, part);
	return got < 0 ? -1 : (long)got;
}

int platform_write(int fd, const char *bytes, size_t size)
{
	while (size > 0) {
		unsigned part = size < 0x40000000u ? (unsigned)size : 0x40000000u;
		int put = _write(fd, bytes, part);
		if (put <= 0)
			return -1;
		bytes += put;
		size -= (size_t)put;
	}
	return 0;
}

int platform_close(int fd)
{
	return _close(fd) == 0 ? 0 : -1;
}

int platform_is_directory(int fd)
{
	struct _stat64 st;
	if (_fstat64(fd, &st) != 0)
		return 0;
	return (st.st_mode & _S_IFMT) == _S_IFDIR ? 1 : 0;
}

// A handle that asks nothing of the file but its identity; directories too.
static HANDLE open_identity(const char *name)
{
	return CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
			   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// 0 with the volume and file index of the named file, -1 when it cannot be had.
static int identity_of(const char *name, BY_HANDLE_FILE_INFORMATION *info)
{
	HANDLE file = open_identity(name);
	if (file == INVALID_HANDLE_VALUE)
		return -1;
	BOOL got = GetFileInformationByHandle(file, info);
	CloseHandle(file);
	return got ? 0 : -1;
}

int platform_same_file(const char *name, const char *other)
{
	BY_HANDLE_FILE_INFORMATION a, b;
	if (identity_of(name, &a) != 0 || identity_of(other, &b) != 0)
		return 0;
	return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
	       a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

// The full name of the file that target finally names, links followed.
static int resolve(const char *target, char *real_target)
{
	HANDLE file = open_identity(target);
	if (file == INVALID_HANDLE_VALUE)
		return -1;
	DWORD length = GetFinalPathNameByHandleA(file, real_target, PLATFORM_PATH_SIZE,
						 FILE_NAME_NORMALIZED);
	CloseHandle(file);
	return length > 0 && length < PLATFORM_PATH_SIZE ? 0 : -1;
}

// The temporary file that an interrupt removes, or null.
static const char *volatile guarded_name;

// Runs on a thread of its own when the console is interrupted or closed.
static BOOL WINAPI remove_guarded(DWORD event)
{
	if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
		return FALSE;
	const char *name = guarded_name;
	if (name != nullptr)
		DeleteFileA(name);
	return FALSE;  // the default handling then ends the program
}

static void end_guard(void)
{
	guarded_name = nullptr;
	SetConsoleCtrlHandler(remove_guarded, FALSE);
}

// A new file that may be deleted while open, so that an interrupt can remove
// it while the pass still writes to it; descriptor or -1.
static int create_new(const char *name)
{
	HANDLE file = CreateFileA(name, GENERIC_WRITE,
				  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
				  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (file == INVALID_HANDLE_VALUE)
		return -1;
	int fd = _open_osfhandle((intptr_t)file, _O_WRONLY | _O_BINARY | _O_NOINHERIT);
	if (fd < 0)
		CloseHandle(file);
	return fd;
}

// Creates a new file of a fresh name beside real_target; descriptor or -1.
static int create_temp(const char *real_target, char *temp_name)
{
	const char *slash = strrchr(real_target, '\\');
	int dir_length = slash ? (int)(slash - real_target) + 1 : 0;
	for (unsigned attempt = 0; attempt < 100; attempt++) {
		unsigned tag = (unsigned)GetCurrentProcessId() * 7919u + GetTickCount() + attempt;
		int length = snprintf(temp_name, PLATFORM_PATH_SIZE, "%.*s%s%08x", dir_length,
				      real_target, temp_prefix, tag);
		if (length < 0 || length >= PLATFORM_PATH_SIZE)
			return -1;
		// The guard is set first: an interrupt in between finds no file to remove.
		guarded_name = temp_name;
		int fd = create_new(temp_name);
		if (fd >= 0)
			return fd;
		guarded_name = nullptr;
		if (GetLastError() != ERROR_FILE_EXISTS)
			return -1;
	}
	return -1;
}

int platform_create_beside(const char *target, char *temp_name, char *real_target)
{
	if (resolve(target, real_target) != 0)
		return -1;
	// A read-only file may not be written, so it may not be replaced either.
	DWORD attributes = GetFileAttributesA(real_target);
	if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY))
		return -1;
	// Without a console there is no console event to guard against.
	SetConsoleCtrlHandler(remove_guarded, TRUE);
	int fd = create_temp(real_target, temp_name);
	if (fd < 0)
		end_guard();
	return fd;
}

int platform_flush_to_storage(int fd)
{
	HANDLE file = (HANDLE)_get_osfhandle(fd);
	return file != INVALID_HANDLE_VALUE && FlushFileBuffers(file) ? 0 : -1;
}

int platform_replace(const char *from, const char *to)
{
	// Write-through: the rename is on the storage when the call returns.
	if (!MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
		return -1;
	end_guard();
	return 0;
}

int platform_flush_directory_of(const char *)
{
	return 0;  // the write-through rename has done it
}

int platform_remove(const char *name)
{
	BOOL removed = DeleteFileA(name);
	end_guard();
	return removed ? 0 : -1;
}

int platform_prepare_console(void)
{
	// Standard output stays in text mode, so line ends reach the console as CR LF.
	return _setmode(PLATFORM_STDIN, _O_BINARY) == -1 ? -1 : 0;
}

int platform_stdin_is_terminal(void)
{
	// A console answers GetConsoleMode; the NUL device answers _isatty too.
	DWORD mode;
	return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) ? 1 : 0;
}

int platform_flush_terminal_input(void)
{
	return FlushConsoleInputBuffer(GetStdHandle(STD_INPUT_HANDLE)) ? 0 : -1;
}
