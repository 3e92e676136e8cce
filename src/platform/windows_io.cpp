// The plain calls on Windows: names in the user's code page, files, the
// console and the clock. Calls the system and the C runtime only.

#include "platform.h"
#include "windows_internal.h"
#include "windows_names.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <string.h>
#include <sys/stat.h>
#include <wchar.h>

// The code page of the names the user gives, set once as the console opens;
// the names this layer makes (a resolved target, a temporary file) are kept
// in UTF-16.
static UINT name_code_page = CP_ACP;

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

unsigned windows_name_code_page(void)
{
	return name_code_page;
}

const wchar_t *windows_user_name(const char *name, wchar_t *wide)
{
	return widen_name(name, name_code_page, wide) == 0 ? wide : nullptr;
}

int platform_open_read(const char *name)
{
	wchar_t wide_name[PLATFORM_PATH_SIZE];
	const wchar_t *wide = windows_user_name(name, wide_name);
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

int platform_can_read_output(const char *name)
{
	return platform_can_read(name);
}

int platform_flush_to_storage(int fd)
{
	HANDLE file = (HANDLE)_get_osfhandle(fd);
	return file != INVALID_HANDLE_VALUE && FlushFileBuffers(file) ? 0 : -1;
}

int platform_prepare_console(void)
{
	// Names typed at a console come in its input code page.
	if (platform_stdin_is_terminal())
		name_code_page = GetConsoleCP();
	// Standard output stays in text mode, so line ends reach the console as CR LF.
	int binary = _setmode(PLATFORM_STDIN, _O_BINARY) == -1 ? -1 : 0;
	return windows_end_on_interrupt() == 0 ? binary : -1;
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
int platform_reserve_room(platform_room *, int, int)
{
	return 0;
}

int platform_keep_room_ahead(platform_room *, long long)
{
	return 0;
}

int platform_release_room(platform_room *)
{
	return 0;
}

int platform_terminal_can_edit(void)
{
	// The console edits the line itself; the program adds completion.
	DWORD mode;
	return platform_stdin_is_terminal() &&
		       GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)
		       ? 1
		       : 0;
}

int platform_stdout_is_terminal(void)
{
	// A console takes a carriage return back to the start of the line.
	DWORD mode;
	return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) ? 1 : 0;
}

int platform_terminal_columns(int fd)
{
	CONSOLE_SCREEN_BUFFER_INFO info;
	HANDLE console = (HANDLE)_get_osfhandle(fd);
	if (console == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(console, &info))
		return 0;
	return info.srWindow.Right - info.srWindow.Left + 1;
}

int platform_hide_typing(int fd)
{
	// The console echoes only a line being read, so there is no echo to
	// turn off; on standard output, the line drawn from now on is the
	// progress line, which an interrupt clears.
	if (fd == PLATFORM_STDOUT)
		windows_note_line_shown(1);
	return 0;
}

int platform_echo_typing(void)
{
	return -1;  // the console's echo is never turned off
}

int platform_show_typing(void)
{
	windows_note_line_shown(0);
	return 0;
}

int platform_keep_line(const char *, size_t, const char *, size_t)
{
	return 0;  // the console handler clears the line platform_hide_typing marked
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
