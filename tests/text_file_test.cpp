// The text-file layer on real files: read errors, write errors and the
// CR LF line end across block edges.

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "../src/trim/trim.h"

namespace {

char out_bytes[1024];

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

TEST(TextWriter, FailureInTheMiddleIsKeptForTheClose)
{
	int fd = open("/dev/full", O_WRONLY);
	ASSERT_GE(fd, 0);
	char block[4];
	text_writer writer;
	text_writer_open(&writer, fd, block, sizeof block);
	static const char line[8 + COPY_FIRST] = "abcdefgh";
	text_write_line(&writer, line, 8);  // the first block out fails
	EXPECT_EQ(writer.failed, 1);
	EXPECT_EQ(text_writer_close(&writer), -1);
}

TEST(TextWriter, LastWriteFailingFailsTheClose)
{
	int fd = open("/dev/full", O_WRONLY);
	ASSERT_GE(fd, 0);
	char block[64];
	text_writer writer;
	text_writer_open(&writer, fd, block, sizeof block);
	static const char line[2 + COPY_FIRST] = "ab";  // room for a whole chunk
	text_write_line(&writer, line, 2);
	EXPECT_EQ(writer.failed, 0);
	EXPECT_EQ(text_writer_close(&writer), -1);
}

TEST(TextWriter, LineEndIsCrLfAcrossBlockEdges)
{
	char name[] = "/tmp/clewmark-writer-XXXXXX";
	int fd = mkstemp(name);
	ASSERT_GE(fd, 0);
	char block[4];
	text_writer writer;
	text_writer_open(&writer, fd, block, sizeof block);
	for (const char *line : {"ab", "\rcd", "", "hijklmn"})
		text_write_line(&writer, line, strlen(line));
	EXPECT_EQ(text_writer_close(&writer), 0);
	char got[64];
	int in = open(name, O_RDONLY);
	ssize_t size = read(in, got, sizeof got);
	close(in);
	unlink(name);
	EXPECT_EQ(std::string(got, size > 0 ? (size_t)size : 0), "ab\r\n\rcd\r\n\r\nhijklmn\r\n");
}

}  // namespace
