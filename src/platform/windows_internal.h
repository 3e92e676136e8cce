// What the windows*.cpp files share and nothing else sees.
#pragma once

#include <stddef.h>
#include <wchar.h>

// windows_io.cpp: a name the user gave, in UTF-16 in wide (room for
// PLATFORM_PATH_SIZE characters), or null when it cannot be turned.
const wchar_t *windows_user_name(const char *name, wchar_t *wide);

// windows_io.cpp: the code page of the names the user gives.
unsigned windows_name_code_page(void);

// windows_guard.cpp: from now on Ctrl-C, Ctrl-Break and the console's close,
// logoff and shutdown end the program with STATUS_CONTROL_C_EXIT, after
// removing the guarded copy and clearing a progress line. 0, or -1.
int windows_end_on_interrupt(void);

// Has an interrupt remove the file of the full name (length characters),
// which the run has just created, until windows_end_guard.
void windows_guard_copy(const wchar_t *name, size_t length);
void windows_end_guard(void);

// Between these two an interrupt waits, to take effect after the second.
void windows_hold_off_interrupts(void);
void windows_let_interrupts_in(void);

// Whether the cursor's line on the console is a progress line that an
// interrupt is to clear.
void windows_note_line_shown(int shown);
