// The in-place replace on Windows: the target's name kept (the folder is not
// held: each call looks the name up), the copy made beside it and guarded
// against Ctrl-C, Ctrl-Break and closing the console, and ReplaceFileW.
// Calls the system and the C runtime, and windows_user_name (windows_io.cpp).

#include "held_target.h"
#include "windows_internal.h"

#include <windows.h>
#include <bcrypt.h>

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

// 1 when both handles are open on one file on a disk, 0 when they are not
// (a device, such as NUL, is no file on a disk), -1 when that cannot be learnt.
static int same_disk_file(HANDLE a, HANDLE b)
{
	if (a == INVALID_HANDLE_VALUE || b == INVALID_HANDLE_VALUE)
		return -1;
	if (GetFileType(a) != FILE_TYPE_DISK || GetFileType(b) != FILE_TYPE_DISK)
		return 0;
	BY_HANDLE_FILE_INFORMATION first, second;
	if (!GetFileInformationByHandle(a, &first) || !GetFileInformationByHandle(b, &second))
		return -1;
	return same_identity(first, second);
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
	HANDLE output_file = (HANDLE)_get_osfhandle(fd);
	HANDLE input_file = input_fd >= 0 ? (HANDLE)_get_osfhandle(input_fd) : INVALID_HANDLE_VALUE;
	int same = output_file == INVALID_HANDLE_VALUE ? -1
		   : input_fd >= 0		   ? same_disk_file(input_file, output_file)
						   : 0;
	int opened = same < 0 ? PLATFORM_OUTPUT_FAILED : same == 1 ? PLATFORM_OUTPUT_IS_INPUT : PLATFORM_OUTPUT_EMPTIED;
	if (opened == PLATFORM_OUTPUT_EMPTIED && GetFileType(output_file) == FILE_TYPE_DISK &&
	    _chsize_s(fd, 0) != 0)
		opened = PLATFORM_OUTPUT_FAILED;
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

// Sets or clears the copy's delete disposition: while set, the system
// removes the copy when its last handle closes, however the program ends.
static int set_delete_pending(int copy_fd, BOOLEAN pending)
{
	FILE_DISPOSITION_INFO disposition = {pending};
	HANDLE file = (HANDLE)_get_osfhandle(copy_fd);
	return file != INVALID_HANDLE_VALUE &&
			       SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
							  sizeof disposition)
		       ? 0
		       : -1;
}

// A new file with the attributes given, that nobody else may open for
// reading or writing; descriptor or -1. Removing it takes DELETE access.
static int create_new(const wchar_t *name, DWORD attributes)
{
	HANDLE file = CreateFileW(name, GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
				  CREATE_NEW, attributes, nullptr);
	if (file == INVALID_HANDLE_VALUE)
		return -1;
	int fd = _open_osfhandle((intptr_t)file, _O_WRONLY | _O_BINARY | _O_NOINHERIT);
	if (fd < 0)
		CloseHandle(file);
	return fd;
}

// Characters of a copy's random part: 64 bits as hexadecimal digits.
enum { RANDOM_DIGITS = 16 };

// The full name of a new copy beside target->real, of random digits that
// nobody can guess and create first, in target->copy_name; its length or -1.
static int random_copy_name(held_target *target)
{
	unsigned char random[RANDOM_DIGITS / 2];
	if (BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
		return -1;
	const wchar_t *slash = wcsrchr(target->real, L'\\');
	int dir_length = slash ? (int)(slash - target->real) + 1 : 0;
	int length = _snwprintf(target->copy_name, PLATFORM_PATH_SIZE, L"%.*ls%ls", dir_length,
				target->real, temp_prefix);
	if (length < 0 || length + RANDOM_DIGITS >= PLATFORM_PATH_SIZE)
		return -1;
	for (unsigned char byte : random) {
		target->copy_name[length++] = L"0123456789abcdef"[byte >> 4];
		target->copy_name[length++] = L"0123456789abcdef"[byte & 15];
	}
	target->copy_name[length] = L'\0';
	return length;
}

// Creates the copy beside target->real, delete-pending from the moment it is
// the run's own, and guarded against an interrupt only in between;
// descriptor or -1.
static int create_temp(held_target *target, DWORD attributes)
{
	for (int attempt = 0; attempt < 100; attempt++) {
		int length = random_copy_name(target);
		if (length < 0)
			return -1;
		int fd = create_new(target->copy_name, attributes);
		if (fd < 0) {
			if (GetLastError() == ERROR_FILE_EXISTS)
				continue;
			return -1;
		}
		windows_guard_copy(target->copy_name, (size_t)length);
		int pending = set_delete_pending(fd, TRUE);
		windows_end_guard();
		if (pending == 0)
			return fd;
		// Still named: removed by name while open, gone once closed.
		DeleteFileW(target->copy_name);
		_close(fd);
		return -1;
	}
	return -1;
}

// The attributes a program may set, read-only aside: a read-only copy
// could not be written.
static const DWORD carried_attributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
					FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE |
					FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_TEMPORARY;

// Opens the original again without write sharing: 0, or -1 when another
// program has it open for writing. From then on no other program's open
// for writing succeeds until the replace, and the replace may still move it.
static int lock_original(held_target *target, int original_fd)
{
	HANDLE original = (HANDLE)_get_osfhandle(original_fd);
	if (original == INVALID_HANDLE_VALUE)
		return -1;
	HANDLE locked = ReOpenFile(original, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, 0);
	if (locked == INVALID_HANDLE_VALUE)
		return -1;
	target->original = locked;
	return 0;
}

static void unlock_original(held_target *target)
{
	if (target->original != nullptr)
		CloseHandle((HANDLE)target->original);  // read only: nothing a close could lose
	target->original = nullptr;
}

int platform_create_copy(held_target *target, int original_fd)
{
	target->copy = -1;
	target->original = nullptr;
	if (resolve(target) != 0)
		return -1;
	// A read-only file may not be written, so it may not be replaced either.
	DWORD attributes = GetFileAttributesW(target->real);
	if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY))
		return -1;
	if (lock_original(target, original_fd) != 0)
		return -1;
	// The replace keeps the security and streams of the original, but not
	// every implementation keeps its attributes: the copy has them from the start.
	attributes &= carried_attributes;
	int fd = create_temp(target, attributes ? attributes : FILE_ATTRIBUTE_NORMAL);
	if (fd < 0) {
		unlock_original(target);
		return -1;
	}
	target->copy = fd;
	return fd;
}

int platform_carry_metadata(const held_target *, int)
{
	return 0;  // the attributes were given at creation; the replace keeps the rest
}

// Result of putting the copy in the target's place.
enum {
	REPLACED = 0,      // the copy has the target's name
	NOT_REPLACED = -1, // the original is as it was, the copy beside it
	COPY_ONLY = -2     // the original is gone, the complete copy keeps its own name
};

// Puts the closed copy in the place of the target, keeping the original's
// attributes, security, alternate streams and creation time.
static int replace_keeping(const held_target *target)
{
	if (ReplaceFileW(target->real, target->copy_name, nullptr, 0, nullptr, nullptr))
		return REPLACED;
	if (GetLastError() != ERROR_UNABLE_TO_MOVE_REPLACEMENT)
		return NOT_REPLACED;
	// The original is gone but the copy kept its own name: it is complete
	// and on the storage, so it takes the original's name.
	return MoveFileExW(target->copy_name, target->real,
			   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
		       ? REPLACED
		       : COPY_ONLY;
}

// The copy, no longer delete-pending, closed and put in the target's place
// with the original still locked; -1 when any of it fails, the copy then
// removed unless it is all that is left of the file. An interrupt waits
// until it is over.
static int replace_locked(held_target *target, int original_fd)
{
	windows_hold_off_interrupts();
	// The descriptor read through shares no deleting, which the replace needs;
	// the lock stays.
	_close(original_fd);
	int kept = set_delete_pending(target->copy, FALSE);
	int closed = _close(target->copy);
	target->copy = -1;
	int replaced = kept == 0 && closed == 0 ? replace_keeping(target) : NOT_REPLACED;
	if (replaced == NOT_REPLACED && kept == 0)
		DeleteFileW(target->copy_name);
	windows_let_interrupts_in();
	return replaced == REPLACED ? 0 : -1;
}

int platform_replace(held_target *target, int original_fd)
{
	int replaced = replace_locked(target, original_fd);
	unlock_original(target);
	return replaced;
}

int platform_flush_folder(const held_target *)
{
	return 0;  // Windows has no call that puts the names of a directory on the storage
}

int platform_discard_copy(held_target *target)
{
	// Delete-pending: the close removes it.
	int closed = _close(target->copy);
	target->copy = -1;
	unlock_original(target);
	return closed == 0 ? 0 : -1;
}
