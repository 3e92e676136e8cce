#include "trim.h"

#include "../platform/platform.h"

char input_name[NAME_SIZE];
char output_name[NAME_SIZE];

static char input_block[FILE_BLOCK_SIZE + BLOCK_SLACK];
static char output_block[FILE_BLOCK_SIZE];

// Names of the temporary file and of the file it replaces, for the same-file case.
static char temp_name[PLATFORM_PATH_SIZE];
static char real_target[PLATFORM_PATH_SIZE];

// Runs the pass between two open files and closes both; a descriptor of -1
// stands for a file that could not be opened. A durable output is on its
// storage before it is closed.
static int trim_between(int input_fd, int output_fd, bool durable)
{
	if (input_fd < 0 || output_fd < 0) {
		// The opening failure already decides the outcome.
		if (input_fd >= 0)
			platform_close(input_fd);
		if (output_fd >= 0)
			platform_close(output_fd);
		return TRIM_FAILED;
	}
	text_reader input;
	text_writer output;
	text_reader_open(&input, input_fd, input_block, FILE_BLOCK_SIZE);
	text_writer_open(&output, output_fd, output_block, sizeof output_block);
	int outcome = trim_pass(&input, &output);
	if (durable && outcome == TRIM_SAVED &&
	    (text_writer_flush(&output) != 0 || platform_flush_to_storage(output_fd) != 0))
		outcome = TRIM_FAILED;
	int input_closed = platform_close(input_fd);
	int output_closed = text_writer_close(&output);
	if (outcome != TRIM_SAVED || input_closed != 0 || output_closed != 0)
		return TRIM_FAILED;
	return TRIM_SAVED;
}

// Emptying the output would empty the input before it is read, so the copy
// is written beside it, put on the storage, and renamed over it once it is
// complete: a crash or an interrupt at any moment leaves the original or the
// whole copy, never less.
static int trim_in_place(void)
{
	int input_fd = platform_open_read(input_name);
	int temp_fd = -1;
	if (input_fd >= 0)
		temp_fd = platform_create_beside(output_name, temp_name, real_target);
	int outcome = trim_between(input_fd, temp_fd, true);
	if (temp_fd < 0)
		return TRIM_FAILED;
	if (outcome == TRIM_SAVED && platform_replace(temp_name, real_target) == 0) {
		// The file is replaced whatever this says: a failure cannot be undone
		// and only makes the rename less certain to survive a crash.
		platform_flush_directory_of(real_target);
		return TRIM_SAVED;
	}
	// The outcome is a failure already; a temporary that cannot be removed
	// leaves the original untouched all the same.
	platform_remove(temp_name);
	return TRIM_FAILED;
}

int trim_file(void)
{
	if (platform_same_file(input_name, output_name))
		return trim_in_place();
	// Both opens are made, in this order, so the output is created or emptied
	// even when the input can no longer be opened.
	int input_fd = platform_open_read(input_name);
	int output_fd = platform_open_write(output_name);
	return trim_between(input_fd, output_fd, false);
}
