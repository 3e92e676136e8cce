// What the line editor asks of the system besides the terminal: the locale
// that its characters are read in and the terminal database's entry for
// TERM. Built only with the line editor, whose library brings the database's
// (tinfo). Calls the C library and tinfo.

#include "platform.h"

#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <termcap.h>

// Room the terminal database may want for an entry.
enum { TERMINAL_ENTRY_SIZE = 2048 };

void platform_use_typing_locale(void)
{
	if (setlocale(LC_CTYPE, "") == nullptr || strcmp(nl_langinfo(CODESET), "ANSI_X3.4-1968") == 0)
		setlocale(LC_CTYPE, "C.UTF-8");
}

int platform_terminal_known(void)
{
	char entry[TERMINAL_ENTRY_SIZE];
	const char *term = getenv("TERM");
	return term != nullptr && tgetent(entry, term) == 1 ? 1 : 0;
}
