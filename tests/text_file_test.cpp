// The text-file layer on real files: read errors, write errors and the
// CR LF line end across blocks.

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "../src/trim/trim.h"

namespace {

char out_bytes[1024];

std::string read_back(const char *name)
{
	char got[1 << 16];
	int in = open(name, O_RDONLY);
	ssize_t size = read(in, got, sizeof got);
	close(in);
	return std::string(got, size > 0 ? (size_t)size : 0);
}

TEST(TextReader, ReadErrorIsAFailure)
{
	// Reading a directory fails with EISDIR: an error, not the end of the input.
	int fd = open(".", O_RDONLY | O_DIRECTORY);
	ASSERT_GE(fd, 0);
	static char block[2 * PIECE_MAX + BLOCK_SLACK];
	text_reader reader;
	text_writer writer;
	text_reader_open(&reader, fd, block, 2 * PIECE_MAX);
	text_writer_memory(&writer, out_bytes, sizeof out_bytes);
	EXPECT_EQ(trim_pass(&reader, &writer), TRIM_FAILED);
	close(fd);
}

// A line with room after it for the copy in whole chunks.
const char line[PIECE_MAX + COPY_FIRST] = "a line of text";
const size_t line_length = strlen(line);

TEST(TextWriter, FailureInTheMiddleIsKeptForTheClose)
{
	int fd = open("/dev/full", O_WRONLY);
	ASSERT_GE(fd, 0);
	char block[WRITER_BLOCK_MIN];
	text_writer writer;
	text_writer_open(&writer, fd, block, sizeof block);
	for (size_t written = 0; written < 2 * sizeof block; written += line_length + 2)
		text_write_line(&writer, line, line_length);
	EXPECT_EQ(writer.failed, 1);  // the first block out failed
	EXPECT_EQ(text_writer_close(&writer), -1);
}

TEST(TextWriter, LastWriteFailingFailsTheClose)
{
	int fd = open("/dev/full", O_WRONLY);
	ASSERT_GE(fd, 0);
	char block[WRITER_BLOCK_MIN];
	text_writer writer;
	text_writer_open(&writer, fd, block, sizeof block);
	text_write_line(&writer, line, line_length);
	EXPECT_EQ(writer.failed, 0);
	EXPECT_EQ(text_writer_close(&writer), -1);
}

TEST(TextWriter, LinesEndInCrLfAcrossBlocks)
{
	char name[] = "/tmp/clewmark-writer-XXXXXX";
	int fd = mkstemp(name);
	ASSERT_GE(fd, 0);
	char block[WRITER_BLOCK_MIN];
	text_writer writer;
	text_writer_open(&writer, fd, block, sizeof block);
	std::string expected;
	for (size_t length = 0; length <= PIECE_MAX; length++) {
		text_write_line(&writer, std::string(PIECE_MAX + COPY_FIRST, 'x').c_str(), length);
		expected += std::string(length, 'x') + "\r\n";
	}
	EXPECT_EQ(text_writer_close(&writer), 0);
	EXPECT_EQ(read_back(name), expected);
	unlink(name);
}

}  // namespace
