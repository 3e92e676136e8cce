// trim_file: opens the two named files and runs the pass between them; when
// both name one file, writes a copy beside it and replaces the original.

#include "pass.h"

#include <string.h>

#include "../platform/held_target.h"
#include "../platform/platform.h"

char input_name[NAME_SIZE];
char output_name[NAME_SIZE];

// The input's block starts a page into its space, the head before it.
static_assert((int)BLOCK_HEAD <= (int)PAGE_SIZE, "the carried piece fits before the block");
alignas(PAGE_SIZE) static char input_space[PAGE_SIZE + FILE_BLOCK_SIZE + BLOCK_SLACK];
// The output's block holds a page more than a block, so that it is written
// out in blocks of FILE_BLOCK_SIZE: the writer keeps less than a page back.
alignas(PAGE_SIZE) static char output_block[FILE_BLOCK_SIZE + PAGE_SIZE];

static void open_input(text_reader *input, int input_fd, const trim_progress *progress)
{
	text_reader_open(input, input_fd, input_space + PAGE_SIZE, FILE_BLOCK_SIZE);
	if (progress != nullptr)
		progress->start(progress->context, platform_file_size(input_fd));
}

// Runs the pass from input_fd to output and closes the input.
static int pass_between(int input_fd, text_writer *output, const trim_progress *progress)
{
	text_reader input;
	open_input(&input, input_fd, progress);
	int outcome = trim_pass(&input, output, progress);
	int input_closed = platform_close(input_fd);
	return outcome == TRIM_SAVED && input_closed == 0 ? TRIM_SAVED : TRIM_FAILED;
}

// Emptying the output would empty the input before it is read, so the copy
// is written beside it in the held folder, given the original's metadata,
// put on the storage, and renamed over it once it is complete: a crash or an
// interrupt at any moment leaves the original or the whole copy, never less.
// The original is the input itself, or the output open for reading where
// it may be the input under another identity; the pass reads the input.
static int trim_in_place(held_target *target, int input_fd, int original_fd,
			 const trim_progress *progress)
{
	bool apart = original_fd != input_fd;
	int copy_fd = platform_create_copy(target, original_fd);
	if (copy_fd < 0) {
		platform_close(original_fd);
		if (apart)
			platform_close(input_fd);
		return TRIM_FAILED;
	}
	text_writer copy;
	text_writer_open(&copy, copy_fd, output_block, sizeof output_block);
	text_reader input;
	open_input(&input, input_fd, progress);
	// The original stays open until the replace has checked that nobody changed it.
	int passed = trim_pass(&input, &copy, progress);
	int input_closed = apart ? platform_close(input_fd) : 0;
	if (passed != TRIM_SAVED || input_closed != 0 || text_writer_flush(&copy) != 0 ||
	    platform_carry_metadata(target, original_fd) != 0 ||
	    platform_flush_to_storage(copy_fd) != 0) {
		// The outcome is a failure already; a copy that cannot be removed
		// leaves the original untouched all the same.
		platform_discard_copy(target);
		platform_close(original_fd);
		return TRIM_FAILED;
	}
	if (platform_replace(target, original_fd) != 0)
		return TRIM_FAILED;
	// The file is replaced whatever this says: a failure cannot be undone
	// and only makes the rename less certain to survive a crash.
	platform_flush_folder(target);
	return TRIM_SAVED;
}

// Runs the pass from the input to another file, the output, opened already:
// emptied, or the program's own standard stream, written from where it
// stands. Room is reserved only in a file of its own.
static int trim_between(int input_fd, int output_fd, bool own_file, const trim_progress *progress)
{
	if (input_fd < 0 || output_fd < 0) {
		// The opening failure already decides the outcome.
		if (input_fd >= 0)
			platform_close(input_fd);
		if (output_fd >= 0)
			platform_close(output_fd);
		return TRIM_FAILED;
	}
	platform_room room;
	int reserved = own_file ? platform_reserve_room(&room, output_fd, input_fd) : 0;
	text_writer output;
	text_writer_open(&output, output_fd, output_block, sizeof output_block);
	if (reserved == 1)
		output.room = &room;
	int outcome = pass_between(input_fd, &output, progress);
	if (reserved == 1) {
		// Room reserved past the last byte is given back after the last
		// write. A failed write stays in the writer for its close to report;
		// room that cannot be given back changes none of the bytes written,
		// so it decides nothing.
		text_writer_flush(&output);
		platform_release_room(&room);
	}
	int output_closed = text_writer_close(&output);
	return outcome == TRIM_SAVED && output_closed == 0 ? TRIM_SAVED : TRIM_FAILED;
}

// Opens the output as platform_open_output_held does, or fails when it
// cannot be held. It is opened even when the input can no longer be opened,
// unless the input's name leads to it.
static int open_output(const held_target *target, int held, int input_fd, int *output_fd)
{
	*output_fd = -1;
	if (held != 0)
		return PLATFORM_OUTPUT_FAILED;
	if (input_fd < 0 && platform_target_is_named(target, input_name) != 0)
		return PLATFORM_OUTPUT_FAILED;  // emptying the output could lose the input unread
	return platform_open_output_held(target, input_fd, output_fd);
}

int trim_file(const trim_progress *progress)
{
	// The output's folder is held before the input opens: a folder swapped
	// for another at any moment then either leaves both in one folder or
	// the input unopened, never the file read in one and replaced in another.
	held_target target;
	int held = platform_hold_target(output_name, &target);
	// The target named twice is opened once, through its folder, so that it
	// cannot lead elsewhere the second time; it is then trimmed in place.
	int in_place = 0;
	int input_fd = held == 0 ? platform_open_input_held(&target, input_name, &in_place)
				 : platform_open_read(input_name);
	int output_fd = -1;
	int opened = in_place ? PLATFORM_OUTPUT_IS_INPUT
			      : open_output(&target, held, input_fd, &output_fd);
	int outcome;
	if (opened == PLATFORM_OUTPUT_EMPTIED || opened == PLATFORM_OUTPUT_STANDARD) {
		outcome = trim_between(input_fd, output_fd, opened == PLATFORM_OUTPUT_EMPTIED,
				       progress);
	} else if (opened == PLATFORM_OUTPUT_IS_INPUT && input_fd >= 0) {
		outcome = trim_in_place(&target, input_fd, output_fd >= 0 ? output_fd : input_fd,
					progress);
	} else {
		if (input_fd >= 0)
			platform_close(input_fd);
		outcome = TRIM_FAILED;
	}
	// Held as a path only: nothing a close could lose.
	if (held == 0)
		platform_release_target(&target);
	return outcome;
}
