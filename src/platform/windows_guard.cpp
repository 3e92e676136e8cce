// What ends a run on Windows: Ctrl-C, Ctrl-Break and the console's close,
// logoff and shutdown events remove a named copy of the in-place replace,
// clear the progress line, and end the program with STATUS_CONTROL_C_EXIT,
// as Windows ends an interrupted console program. Calls the system only.

#include "platform.h"
#include "windows_internal.h"

#include <windows.h>

// The copy an interrupt removes, while guarded is set, the console line that
// a progress line is drawn on, while line_shown is set, and the lock that
// keeps the handler out of a replace under way: file-level, since the
// console's handler runs on a thread of its own.
static wchar_t guarded_name[PLATFORM_PATH_SIZE];
static volatile LONG guarded;
static volatile LONG line_shown;
static SRWLOCK ending = SRWLOCK_INIT;

// Blanks over the cursor's whole line, and the cursor to its start: the
// progress line leaves the cursor at its start or at its end.
static void clear_cursor_line(void)
{
	HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
	CONSOLE_SCREEN_BUFFER_INFO info;
	if (!GetConsoleScreenBufferInfo(out, &info))
		return;
	COORD start = {0, info.dwCursorPosition.Y};
	DWORD written;
	// Nobody is left to tell should it fail: the program is ending.
	FillConsoleOutputCharacterW(out, L' ', (DWORD)info.dwSize.X, start, &written);
	SetConsoleCursorPosition(out, start);
}

static BOOL WINAPI end_run(DWORD event)
{
	if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT &&
	    event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT)
		return FALSE;
	// A replace under way is let finish: halfway, the original may have
	// left its name before the copy took it.
	AcquireSRWLockExclusive(&ending);
	if (guarded)
		DeleteFileW(guarded_name);
	if (line_shown)
		clear_cursor_line();
	ExitProcess(STATUS_CONTROL_C_EXIT);
}

int windows_end_on_interrupt(void)
{
	return SetConsoleCtrlHandler(end_run, TRUE) ? 0 : -1;
}

void windows_guard_copy(const wchar_t *name, size_t length)
{
	AcquireSRWLockExclusive(&ending);
	wmemcpy(guarded_name, name, length + 1);
	guarded = 1;
	ReleaseSRWLockExclusive(&ending);
}

void windows_end_guard(void)
{
	guarded = 0;
}

void windows_hold_off_interrupts(void)
{
	AcquireSRWLockExclusive(&ending);
}

void windows_let_interrupts_in(void)
{
	ReleaseSRWLockExclusive(&ending);
}

void windows_note_line_shown(int shown)
{
	line_shown = shown;
}
