// The name prompts at a Windows console: the line read with the console's
// own editing, handed back at a Tab; the line shown again after a
// completion; the folder listing that completion reads. Calls the system
// only, and windows_name_code_page (windows_io.cpp).

#include "windows_console.h"

#include "platform.h"
#include "windows_internal.h"

#include <windows.h>

#include <string.h>
#include <wchar.h>

// Characters of a line read at once: a longer line comes in parts.
enum { LINE_CHARACTERS = 4096 };

int platform_console_line_start(console_line *line)
{
	CONSOLE_SCREEN_BUFFER_INFO info;
	if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
		return -1;
	line->column = info.dwCursorPosition.X;
	line->row = info.dwCursorPosition.Y;
	return 0;
}

// Bytes in the console's input code page of the characters, or -1.
static long narrow(const wchar_t *wide, size_t count, char *text, size_t size)
{
	if (count == 0)
		return 0;
	int length = WideCharToMultiByte(GetConsoleCP(), 0, wide, (int)count, text, (int)size,
					 nullptr, nullptr);
	return length > 0 ? length : -1;
}

long platform_read_console_line(const console_line *, char *text, size_t size, size_t shown,
				long *tab_at)
{
	*tab_at = -1;
	wchar_t wide[LINE_CHARACTERS];
	int initial = shown == 0 ? 0
				 : MultiByteToWideChar(GetConsoleCP(), 0, text, (int)shown, wide,
						       LINE_CHARACTERS);
	if (initial < 0 || (shown > 0 && initial == 0))
		return -1;
	CONSOLE_READCONSOLE_CONTROL control = {sizeof control, (ULONG)initial, 1u << '\t', 0};
	DWORD got = 0;
	if (!ReadConsoleW(GetStdHandle(STD_INPUT_HANDLE), wide, LINE_CHARACTERS, &got, &control))
		return -1;
	const wchar_t *tab = wmemchr(wide, L'\t', got);
	if (tab == nullptr)
		return narrow(wide, got, text, size);
	// The Tab stands where the cursor stood: the text on both sides stays.
	long before = narrow(wide, (size_t)(tab - wide), text, size);
	if (before < 0)
		return -1;
	long after = narrow(tab + 1, got - (size_t)(tab - wide) - 1, text + before,
			    size - (size_t)before);
	if (after < 0)
		return -1;
	*tab_at = before;
	return before + after;
}

int platform_show_console_line(const console_line *line, const char *text, size_t length)
{
	HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
	wchar_t wide[LINE_CHARACTERS];
	int count = length == 0 ? 0
				: MultiByteToWideChar(GetConsoleCP(), 0, text, (int)length, wide,
						      LINE_CHARACTERS);
	if (length > 0 && count <= 0)
		return -1;
	COORD start = {line->column, line->row};
	DWORD written;
	CONSOLE_SCREEN_BUFFER_INFO info;
	if (!SetConsoleCursorPosition(out, start) ||
	    (count > 0 && !WriteConsoleW(out, wide, (DWORD)count, &written, nullptr)) ||
	    !GetConsoleScreenBufferInfo(out, &info))
		return -1;
	// Blanks over the rest of the row, where a longer line showed before.
	DWORD rest = (DWORD)(info.dwSize.X - info.dwCursorPosition.X);
	return FillConsoleOutputCharacterW(out, L' ', rest, info.dwCursorPosition, &written) ? 0 : -1;
}

size_t platform_whole_characters(const char *text, size_t length)
{
	while (length > 0 && MultiByteToWideChar(GetConsoleCP(), MB_ERR_INVALID_CHARS, text,
						 (int)length, nullptr, 0) == 0)
		length--;
	return length;
}

int platform_console_rows(void)
{
	CONSOLE_SCREEN_BUFFER_INFO info;
	if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
		return 0;
	return info.srWindow.Bottom - info.srWindow.Top + 1;
}

// The entry's name in the code page of the names the user gives: 0, or -1
// when the code page has no bytes for it, so that it cannot be typed.
static int name_of(const WIN32_FIND_DATAW &entry, char *name, int size)
{
	BOOL lossy = FALSE;
	UINT code_page = windows_name_code_page();
	// UTF-8 takes no question of lost characters: an unpaired surrogate fails instead.
	bool utf8 = code_page == CP_UTF8;
	int length = WideCharToMultiByte(code_page, utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS,
					 entry.cFileName, -1, name, size, nullptr,
					 utf8 ? nullptr : &lossy);
	return length > 0 && !lossy ? 0 : -1;
}

int platform_list_folder(const char *folder, platform_folder_entry take, void *context)
{
	wchar_t pattern[PLATFORM_PATH_SIZE];
	const wchar_t *wide = windows_user_name(folder, pattern);
	size_t length = wide ? wcslen(pattern) : 0;
	if (wide == nullptr || length + 3 > PLATFORM_PATH_SIZE)
		return -1;
	wcscpy(pattern + length, length > 0 && wcschr(L"\\/:", pattern[length - 1]) ? L"*" : L"\\*");
	WIN32_FIND_DATAW entry;
	HANDLE search = FindFirstFileW(pattern, &entry);
	if (search == INVALID_HANDLE_VALUE)
		return GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : -1;
	do {
		char name[4 * MAX_PATH];
		if (wcscmp(entry.cFileName, L".") == 0 || wcscmp(entry.cFileName, L"..") == 0 ||
		    name_of(entry, name, sizeof name) != 0)
			continue;
		take(name, (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0, context);
	} while (FindNextFileW(search, &entry));
	DWORD ended = GetLastError();
	FindClose(search);  // read only: nothing a close could lose
	return ended == ERROR_NO_MORE_FILES ? 0 : -1;
}
