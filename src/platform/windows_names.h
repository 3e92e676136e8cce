// Windows only: file names are bytes in a code page, and every file call
// takes them as UTF-16. Typed at a console, they come in the console's input
// code page; from a pipe or a file, in the ANSI code page, as the narrow file
// calls would take them.
#pragma once

#include <wchar.h>

// Turns a zero-terminated name in code_page into UTF-16 in wide, which has
// room for PLATFORM_PATH_SIZE characters. 0 on success, -1 when the name does
// not fit or is not valid in that code page.
int widen_name(const char *name, unsigned code_page, wchar_t *wide);

// The code page of the names given to the platform layer from now on.
void platform_use_name_code_page(unsigned code_page);
