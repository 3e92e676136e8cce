// What the windows*.cpp files share and nothing else sees.
#pragma once

#include <wchar.h>

// windows_io.cpp: a name the user gave, in UTF-16 in wide (room for
// PLATFORM_PATH_SIZE characters), or null when it cannot be turned.
const wchar_t *windows_user_name(const char *name, wchar_t *wide);
