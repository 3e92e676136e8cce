// The system calls on Windows: files, the console and the in-place replace
// through ReplaceFileW.

#include "platform.h"
#include "windows_names.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <string.h>
#include <sys/stat.h>
#include <wchar.h>

// Name of the temporary file of an in-place replace, put after the directory.
static const wchar_t temp_prefix[] = L".clewmark-";

// The code page of the names the user gives; the names this layer makes
// (a resolved target, a temporary file) are kept in UTF-16.
static UINT name_code_page = CP_ACP;

// Room for the name of one call in UTF-16.
static wchar_t wide_name[PLATFORM_PATH_SIZE];

int widen_name(const char *name, unsigned code_page, wchar_t *wide)
{
	// An invalid byte fails rather than name some other file.
	int length = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, name, -1, wide,
					 PLATFORM_PATH_SIZE);
	return length > 0 ? 0 : -1;
}

void platform_use_name_code_page(unsigned code_page)
{
	name_code_page = code_page;
}

// A name the user gave, in UTF-16, or null when it cannot be turned.
static const wchar_t *user_name(const char *name, wchar_t *wide)
{
	return widen_name(name, name_code_page, wide) == 0 ? wide : nullptr;
}

int platform_open_read(const char *name)
{
	const wchar_t *wide = user_name(name, wide_name);
	return wide ? _wopen(wide, _O_RDONLY | _O_BINARY | _O_NOINHERIT) : -1;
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

int platform_can_read(const char *name)
{
	int fd = platform_open_read(name);
	if (fd < 0)
		return 0;
	struct _stat64 st;
	int directory = _fstat64(fd, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFDIR;
	platform_close(fd);  // opened for reading only: nothing a close could lose
	return directory ? 0 : 1;
}

// A handle that asks nothing of the file but its identity; directories too.
static HANDLE open_identity(const wchar_t *name)
{
	return CreateFileW(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
			   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// 0 with the volume and file index of the named file, -1 when it cannot be had.
static int identity_of(const wchar_t *name, BY_HANDLE_FILE_INFORMATION *info)
{
	if (name == nullptr)
		return -1;
	HANDLE file = open_identity(name);
	if (file == INVALID_HANDLE_VALUE)
		return -1;
	BOOL got = GetFileInformationByHandle(file, info);
	CloseHandle(file);
	return got ? 0 : -1;
}

// The name that platform_open_folder keeps: the folder is looked up again
// through it by every call.
static char target_name[PLATFORM_PATH_SIZE];

// What platform_open_folder gives: no descriptor is held.
enum { FOLDER_TOKEN = 0 };

int platform_open_folder(const char *name)
{
	size_t length = strlen(name);
	if (length >= PLATFORM_PATH_SIZE)
		return -1;
	memcpy(target_name, name, length + 1);
	return FOLDER_TOKEN;
}

int platform_close_folder(int)
{
	return 0;
}

// 1 when both describe one file: one volume, one file index.
static int same_identity(const BY_HANDLE_FILE_INFORMATION &a, const BY_HANDLE_FILE_INFORMATION &b)
{
	return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
	       a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

int platform_same_file(int, int fd)
{
	BY_HANDLE_FILE_INFORMATION a, b;
	HANDLE file = (HANDLE)_get_osfhandle(fd);
	if (file == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(file, &a))
		return -1;
	if (identity_of(user_name(target_name, wide_name), &b) != 0)
		return 0;
	return same_identity(a, b);
}

int platform_names_target(int, const char *name)
{
	BY_HANDLE_FILE_INFORMATION a, b;
	static wchar_t wide_input[PLATFORM_PATH_SIZE];
	if (identity_of(user_name(name, wide_input), &a) != 0 ||
	    identity_of(user_name(target_name, wide_name), &b) != 0)
		return 0;
	return same_identity(a, b);
}

int platform_open_read_beside(int, const char *name, int *in_place)
{
	// The folder is not held here: the same name is the target itself.
	*in_place = strcmp(name, target_name) == 0 ? 1 : 0;
	return platform_open_read(*in_place ? target_name : name);
}

int platform_open_write_in(int, int input_fd, int *output_fd)
{
	*output_fd = -1;
	const wchar_t *wide = user_name(target_name, wide_name);
	// Not emptied until it is known to be another file than the input.
	int fd = wide ? _wopen(wide, _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT,
			       _S_IREAD | _S_IWRITE)
		      : -1;
	if (fd < 0)
		return -1;
	BY_HANDLE_FILE_INFORMATION input, output;
	HANDLE output_file = (HANDLE)_get_osfhandle(fd);
	HANDLE input_file = input_fd >= 0 ? (HANDLE)_get_osfhandle(input_fd) : INVALID_HANDLE_VALUE;
	int opened = -1;
	if (output_file == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(output_file, &output) ||
	    (input_fd >= 0 && (input_file == INVALID_HANDLE_VALUE ||
			       !GetFileInformationByHandle(input_file, &input))))
		opened = -1;
	else if (input_fd >= 0 && same_identity(input, output))
		opened = 1;
	else if (GetFileType(output_file) != FILE_TYPE_DISK || _chsize_s(fd, 0) == 0)
		opened = 0;
	if (opened == 0) {
		*output_fd = fd;
		return 0;
	}
	_close(fd);  // nothing written: nothing a close could lose
	return opened;
}

// The full name of the file that target finally names, links followed.
static int resolve(const char *target, wchar_t *real_target)
{
	const wchar_t *wide = user_name(target, wide_name);
	if (wide == nullptr)
		return -1;
	HANDLE file = open_identity(wide);
	if (file == INVALID_HANDLE_VALUE)
		return -1;
	DWORD length = GetFinalPathNameByHandleW(file, real_target, PLATFORM_PATH_SIZE,
						 FILE_NAME_NORMALIZED);
	CloseHandle(file);
	return length > 0 && length < PLATFORM_PATH_SIZE ? 0 : -1;
}

// The temporary file that an interrupt removes, while guarded is set.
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

// Creates a new file of a fresh name beside real_target, guarded from the
// moment it exists; descriptor or -1.
static int create_temp(const wchar_t *real_target)
{
	const wchar_t *slash = wcsrchr(real_target, L'\\');
	int dir_length = slash ? (int)(slash - real_target) + 1 : 0;
	for (unsigned attempt = 0; attempt < 100; attempt++) {
		unsigned tag = (unsigned)GetCurrentProcessId() * 7919u + GetTickCount() + attempt;
		int length = _snwprintf(guarded_name, PLATFORM_PATH_SIZE, L"%.*ls%ls%08x", dir_length,
					real_target, temp_prefix, tag);
		if (length < 0 || length >= PLATFORM_PATH_SIZE)
			return -1;
		// The guard is set first: an interrupt in between finds no file to remove.
		guarded = 1;
		int fd = create_new(guarded_name);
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

// The target's full name, links followed, for the replace.
static wchar_t wide_real[PLATFORM_PATH_SIZE];

int platform_create_beside(int, int)
{
	if (resolve(target_name, wide_real) != 0)
		return -1;
	// A read-only file may not be written, so it may not be replaced either.
	DWORD attributes = GetFileAttributesW(wide_real);
	if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY))
		return -1;
	// Without a console there is no console event to guard against.
	SetConsoleCtrlHandler(remove_guarded, TRUE);
	int fd = create_temp(wide_real);
	if (fd < 0) {
		end_guard();
		return -1;
	}
	// The replace keeps the security and streams of the original, but not
	// every implementation keeps its attributes: the copy takes them first.
	attributes &= carried_attributes;
	if (!SetFileAttributesW(guarded_name, attributes ? attributes : FILE_ATTRIBUTE_NORMAL)) {
		platform_discard(fd);
		return -1;
	}
	return fd;
}

int platform_carry_metadata(int, int)
{
	return 0;  // the attributes were given at creation; the replace keeps the rest
}

int platform_flush_to_storage(int fd)
{
	HANDLE file = (HANDLE)_get_osfhandle(fd);
	return file != INVALID_HANDLE_VALUE && FlushFileBuffers(file) ? 0 : -1;
}

// Puts the closed copy in the place of to, keeping the original's
// attributes, security, alternate streams and creation time.
static int replace_keeping(const wchar_t *to)
{
	if (ReplaceFileW(to, guarded_name, nullptr, 0, nullptr, nullptr))
		return 0;
	// The original is gone but the copy kept its own name: it is complete
	// and on the storage, so it takes the original's name.
	if (GetLastError() == ERROR_UNABLE_TO_MOVE_REPLACEMENT &&
	    MoveFileExW(guarded_name, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
		return 0;
	return -1;
}

int platform_replace(int, int fd, int original_fd)
{
	// An open original could not be replaced; it was read to its end.
	_close(original_fd);
	if (_close(fd) != 0 || replace_keeping(wide_real) != 0) {
		DeleteFileW(guarded_name);
		end_guard();
		return -1;
	}
	end_guard();
	return 0;
}

int platform_flush_folder(int)
{
	return 0;  // Windows has no call that puts the names of a directory on the storage
}

int platform_discard(int fd)
{
	int closed = _close(fd);
	BOOL removed = DeleteFileW(guarded_name);
	end_guard();
	return closed == 0 && removed ? 0 : -1;
}

int platform_prepare_console(void)
{
	// Names typed at a console come in its input code page.
	if (platform_stdin_is_terminal())
		name_code_page = GetConsoleCP();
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

long platform_typed_ahead(void)
{
	return 0;  // asked only by the line editor, which Windows has not
}

int platform_end_of_input_leaves_line_open(void)
{
	return 0;  // Ctrl-Z takes effect with Enter, which the console echoes as a line end
}

// Reserving room is not tried here: it is measured as quicker only on ext4.
int platform_reserve_room(int, int)
{
	return 0;
}

int platform_release_room(int)
{
	return 0;
}

int platform_terminal_can_edit(void)
{
	return 0;  // the console's own editing serves the name prompts
}

int platform_progress_terminal(void)
{
	return 0;  // the console shows the program's texts and nothing else
}

int platform_terminal_columns(int)
{
	return 0;  // nothing draws to the console's width
}

int platform_hide_typing(int)
{
	return -1;  // the console echoes only the line being read
}

int platform_show_typing(void)
{
	return 0;
}

long long platform_clock_ms(void)
{
	return (long long)GetTickCount64();
}

long long platform_file_size(int fd)
{
	struct _stat64 st;
	if (_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG)
		return -1;
	return (long long)st.st_size;
}

int platform_list_folder(const char *, platform_folder_entry, void *)
{
	return -1;  // no line editor lists folders here
}
