// The in-place replace on Windows: the target's name kept (the folder is not
// held: each call looks the name up), the copy made beside it and guarded
// against Ctrl-C, Ctrl-Break and closing the console, and ReplaceFileW.
// Calls the system and the C runtime, and windows_user_name (windows_io.cpp).

#include "held_target.h"
#include "windows_internal.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <string.h>
#include <sys/stat.h>

// Name of the temporary file of an in-place replace, put after the directory.
static const wchar_t temp_prefix[] = L".clewmark-";

// A handle that asks nothing of the file but its identity; directories too.
static HANDLE open_identity(const wchar_t *name)
{
	return CreateFileW(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
			   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// 0 with the volume and file index of the named file, -1 when it cannot be had.
static int identity_of(const char *name, BY_HANDLE_FILE_INFORMATION *info)
{
	wchar_t wide_name[PLATFORM_PATH_SIZE];
	const wchar_t *wide = windows_user_name(name, wide_name);
	if (wide == nullptr)
		return -1;
	HANDLE file = open_identity(wide);
	if (file == INVALID_HANDLE_VALUE)
		return -1;
	BOOL got = GetFileInformationByHandle(file, info);
	CloseHandle(file);
	return got ? 0 : -1;
}

int platform_hold_target(const char *name, held_target *target)
{
	*target = held_target{};
	target->copy = -1;
	size_t length = strlen(name);
	if (length >= PLATFORM_PATH_SIZE)
		return -1;
	memcpy(target->name, name, length + 1);
	return 0;
}

int platform_release_target(held_target *)
{
	return 0;  // nothing is held
}

// 1 when both describe one file: one volume, one file index.
static int same_identity(const BY_HANDLE_FILE_INFORMATION &a, const BY_HANDLE_FILE_INFORMATION &b)
{
	return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
	       a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

int platform_target_is_file(const held_target *target, int fd)
{
	BY_HANDLE_FILE_INFORMATION a, b;
	HANDLE file = (HANDLE)_get_osfhandle(fd);
	if (file == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(file, &a))
		return -1;
	if (identity_of(target->name, &b) != 0)
		return 0;
	return same_identity(a, b);
}

int platform_target_is_named(const held_target *target, const char *name)
{
	BY_HANDLE_FILE_INFORMATION a, b;
	if (identity_of(name, &a) != 0 || identity_of(target->name, &b) != 0)
		return 0;
	return same_identity(a, b);
}

int platform_open_input_held(const held_target *target, const char *name, int *in_place)
{
	// The folder is not held here: the same name is the target itself.
	*in_place = strcmp(name, target->name) == 0 ? 1 : 0;
	return platform_open_read(*in_place ? target->name : name);
}

int platform_open_output_held(const held_target *target, int input_fd, int *output_fd)
{
	*output_fd = -1;
	wchar_t wide_name[PLATFORM_PATH_SIZE];
	const wchar_t *wide = windows_user_name(target->name, wide_name);
	// Not emptied until it is known to be another file than the input.
	int fd = wide ? _wopen(wide, _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT,
			       _S_IREAD | _S_IWRITE)
		      : -1;
	if (fd < 0)
		return -1;
	BY_HANDLE_FILE_INFORMATION input, output;
	HANDLE output_file = (HANDLE)_get_osfhandle(fd);
	HANDLE input_file = input_fd >= 0 ? (HANDLE)_get_osfhandle(input_fd) : INVALID_HANDLE_VALUE;
	int opened = PLATFORM_OUTPUT_FAILED;
	if (output_file == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(output_file, &output) ||
	    (input_fd >= 0 && (input_file == INVALID_HANDLE_VALUE ||
			       !GetFileInformationByHandle(input_file, &input))))
		opened = PLATFORM_OUTPUT_FAILED;
	else if (input_fd >= 0 && same_identity(input, output))
		opened = PLATFORM_OUTPUT_IS_INPUT;
	else if (GetFileType(output_file) != FILE_TYPE_DISK || _chsize_s(fd, 0) == 0)
		opened = PLATFORM_OUTPUT_EMPTIED;
	if (opened == PLATFORM_OUTPUT_EMPTIED) {
		*output_fd = fd;
		return opened;
	}
	_close(fd);  // nothing written: nothing a close could lose
	return opened;
}

// The full name of the file that the target finally names, links followed,
// in target->real.
static int resolve(held_target *target)
{
	wchar_t wide_name[PLATFORM_PATH_SIZE];
	const wchar_t *wide = windows_user_name(target->name, wide_name);
	if (wide == nullptr)
		return -1;
	HANDLE file = open_identity(wide);
	if (file == INVALID_HANDLE_VALUE)
		return -1;
	DWORD length = GetFinalPathNameByHandleW(file, target->real, PLATFORM_PATH_SIZE,
						 FILE_NAME_NORMALIZED);
	CloseHandle(file);
	return length > 0 && length < PLATFORM_PATH_SIZE ? 0 : -1;
}

// The temporary file that an interrupt removes, while guarded is set:
// file-level, since the console's handler, on a thread of its own, reaches it.
static wchar_t guarded_name[PLATFORM_PATH_SIZE];
static volatile LONG guarded;

// Runs on a thread of its own when the console is interrupted or closed.
static BOOL WINAPI remove_guarded(DWORD event)
{
	if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
		return FALSE;
	if (guarded)
		DeleteFileW(guarded_name);
	return FALSE;  // the default handling then ends the program
}

static void end_guard(void)
{
	guarded = 0;
	SetConsoleCtrlHandler(remove_guarded, FALSE);
}

// A new file that may be deleted while open, so that an interrupt can remove
// it while the pass still writes to it; descriptor or -1.
static int create_new(const wchar_t *name)
{
	HANDLE file = CreateFileW(name, GENERIC_WRITE,
				  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
				  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (file == INVALID_HANDLE_VALUE)
		return -1;
	int fd = _open_osfhandle((intptr_t)file, _O_WRONLY | _O_BINARY | _O_NOINHERIT);
	if (fd < 0)
		CloseHandle(file);
	return fd;
}

// Creates a new file of a fresh name beside target->real, guarded from the
// moment it exists; descriptor or -1.
static int create_temp(held_target *target)
{
	const wchar_t *slash = wcsrchr(target->real, L'\\');
	int dir_length = slash ? (int)(slash - target->real) + 1 : 0;
	for (unsigned attempt = 0; attempt < 100; attempt++) {
		unsigned tag = (unsigned)GetCurrentProcessId() * 7919u + GetTickCount() + attempt;
		int length = _snwprintf(target->copy_name, PLATFORM_PATH_SIZE, L"%.*ls%ls%08x",
					dir_length, target->real, temp_prefix, tag);
		if (length < 0 || length >= PLATFORM_PATH_SIZE)
			return -1;
		// The guard is set first: an interrupt in between finds no file to remove.
		wmemcpy(guarded_name, target->copy_name, (size_t)length + 1);
		guarded = 1;
		int fd = create_new(target->copy_name);
		if (fd >= 0)
			return fd;
		guarded = 0;
		if (GetLastError() != ERROR_FILE_EXISTS)
			return -1;
	}
	return -1;
}

// The attributes a program may set, read-only aside: a read-only copy
// could not be written.
static const DWORD carried_attributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
					FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE |
					FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_TEMPORARY;

int platform_create_copy(held_target *target, int)
{
	target->copy = -1;
	if (resolve(target) != 0)
		return -1;
	// A read-only file may not be written, so it may not be replaced either.
	DWORD attributes = GetFileAttributesW(target->real);
	if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY))
		return -1;
	// Without a console there is no console event to guard against.
	SetConsoleCtrlHandler(remove_guarded, TRUE);
	int fd = create_temp(target);
	if (fd < 0) {
		end_guard();
		return -1;
	}
	target->copy = fd;
	// The replace keeps the security and streams of the original, but not
	// every implementation keeps its attributes: the copy takes them first.
	attributes &= carried_attributes;
	if (!SetFileAttributesW(target->copy_name, attributes ? attributes : FILE_ATTRIBUTE_NORMAL)) {
		platform_discard_copy(target);
		return -1;
	}
	return fd;
}

int platform_carry_metadata(const held_target *, int)
{
	return 0;  // the attributes were given at creation; the replace keeps the rest
}

// Puts the closed copy in the place of the target, keeping the original's
// attributes, security, alternate streams and creation time.
static int replace_keeping(const held_target *target)
{
	if (ReplaceFileW(target->real, target->copy_name, nullptr, 0, nullptr, nullptr))
		return 0;
	// The original is gone but the copy kept its own name: it is complete
	// and on the storage, so it takes the original's name.
	if (GetLastError() == ERROR_UNABLE_TO_MOVE_REPLACEMENT &&
	    MoveFileExW(target->copy_name, target->real,
			MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
		return 0;
	return -1;
}

int platform_replace(held_target *target, int original_fd)
{
	// An open original could not be replaced; it was read to its end.
	_close(original_fd);
	int closed = _close(target->copy);
	target->copy = -1;
	if (closed != 0 || replace_keeping(target) != 0) {
		DeleteFileW(target->copy_name);
		end_guard();
		return -1;
	}
	end_guard();
	return 0;
}

int platform_flush_folder(const held_target *)
{
	return 0;  // Windows has no call that puts the names of a directory on the storage
}

int platform_discard_copy(held_target *target)
{
	int closed = _close(target->copy);
	target->copy = -1;
	BOOL removed = DeleteFileW(target->copy_name);
	end_guard();
	return closed == 0 && removed ? 0 : -1;
}
