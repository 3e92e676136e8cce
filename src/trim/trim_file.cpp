// trim_file: opens the two named files and runs the pass between them; when
// both name one file, writes a copy beside it and replaces the original.

#include "trim.h"

#include "../platform/platform.h"

char input_name[NAME_SIZE];
char output_name[NAME_SIZE];

static char input_block[FILE_BLOCK_SIZE + BLOCK_SLACK];
static char output_block[FILE_BLOCK_SIZE];

// The name of the file an in-place trim replaces, symbolic links resolved.
static char real_target[PLATFORM_PATH_SIZE];

// Runs the pass from input_fd to output and closes the input.
static int pass_between(int input_fd, text_writer *output)
{
	text_reader input;
	text_reader_open(&input, input_fd, input_block, FILE_BLOCK_SIZE);
	if (trim_watcher != nullptr)
		trim_watcher->start(platform_file_size(input_fd));
	int outcome = trim_pass(&input, output);
	int input_closed = platform_close(input_fd);
	return outcome == TRIM_SAVED && input_closed == 0 ? TRIM_SAVED : TRIM_FAILED;
}

// Emptying the output would empty the input before it is read, so the copy
// is written beside it, put on the storage, and renamed over it once it is
// complete: a crash or an interrupt at any moment leaves the original or the
// whole copy, never less.
static int trim_in_place(void)
{
	int input_fd = platform_open_read(input_name);
	if (input_fd < 0)
		return TRIM_FAILED;
	int copy_fd = platform_create_beside(output_name, input_fd, real_target);
	if (copy_fd < 0) {
		platform_close(input_fd);
		return TRIM_FAILED;
	}
	text_writer copy;
	text_writer_open(&copy, copy_fd, output_block, sizeof output_block);
	if (pass_between(input_fd, &copy) != TRIM_SAVED || text_writer_flush(&copy) != 0 ||
	    platform_flush_to_storage(copy_fd) != 0) {
		// The outcome is a failure already; a copy that cannot be removed
		// leaves the original untouched all the same.
		platform_discard(copy_fd);
		return TRIM_FAILED;
	}
	if (platform_replace(copy_fd, real_target) != 0)
		return TRIM_FAILED;
	// The file is replaced whatever this says: a failure cannot be undone
	// and only makes the rename less certain to survive a crash.
	platform_flush_directory_of(real_target);
	return TRIM_SAVED;
}

int trim_file(void)
{
	if (platform_same_file(input_name, output_name))
		return trim_in_place();
	// Both opens are made, in this order, so the output is created or emptied
	// even when the input can no longer be opened.
	int input_fd = platform_open_read(input_name);
	int output_fd = platform_open_write(output_name);
	if (input_fd < 0 || output_fd < 0) {
		// The opening failure already decides the outcome.
		if (input_fd >= 0)
			platform_close(input_fd);
		if (output_fd >= 0)
			platform_close(output_fd);
		return TRIM_FAILED;
	}
	text_writer output;
	text_writer_open(&output, output_fd, output_block, sizeof output_block);
	int outcome = pass_between(input_fd, &output);
	int output_closed = text_writer_close(&output);
	return outcome == TRIM_SAVED && output_closed == 0 ? TRIM_SAVED : TRIM_FAILED;
}
