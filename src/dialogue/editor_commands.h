// The line editor's own commands for moving and deleting: over a character
// as the terminal shows it, a base character with its combining marks, and
// back to the blank for a word.
#pragma once

#include <histedit.h>

// Adds the commands to the editor as clewmark-back, clewmark-forward,
// clewmark-delete-before, clewmark-delete, clewmark-end-or-delete and
// clewmark-delete-word. 0, or -1.
int editor_add_commands(EditLine *editor);
