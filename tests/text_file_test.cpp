// The pass on real files: read errors, write errors, and lines that end in
// CR LF across the blocks in which the output is written.

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "../src/trim/pass.h"

namespace {

char in_space[BLOCK_HEAD + FILE_BLOCK_SIZE + BLOCK_SLACK];
char *const in_block = in_space + BLOCK_HEAD;
char out_block[FILE_BLOCK_SIZE];
char out_bytes[1024];

std::string read_back(const char *name)
{
	static char got[1 << 20];
	int in = open(name, O_RDONLY);
	ssize_t size = read(in, got, sizeof got);
	close(in);
	return std::string(got, size > 0 ? (size_t)size : 0);
}

// The pass from bytes in memory to a file, through an output block of the given size.
int pass_to(int fd, const std::string &input, size_t out_size)
{
	text_reader reader;
	text_writer writer;
	text_reader_memory(&reader, input.data(), input.size(), in_block, FILE_BLOCK_SIZE,
			   FILE_BLOCK_SIZE);
	text_writer_open(&writer, fd, out_block, out_size);
	int outcome = trim_pass(&reader, &writer, nullptr);
	int closed = text_writer_close(&writer);
	return outcome == TRIM_SAVED && closed == 0 ? 0 : -1;
}

TEST(TextReader, ReadErrorIsAFailure)
{
	// Reading a directory fails with EISDIR: an error, not the end of the input.
	int fd = open(".", O_RDONLY | O_DIRECTORY);
	ASSERT_GE(fd, 0);
	text_reader reader;
	text_writer writer;
	text_reader_open(&reader, fd, in_block, FILE_BLOCK_SIZE);
	text_writer_memory(&writer, out_block, sizeof out_block, out_bytes, sizeof out_bytes);
	EXPECT_EQ(trim_pass(&reader, &writer, nullptr), TRIM_FAILED);
	close(fd);
}

TEST(TextWriter, FailureInTheMiddleIsKeptForTheClose)
{
	int fd = open("/dev/full", O_WRONLY);
	ASSERT_GE(fd, 0);
	std::string lines;
	for (int i = 0; i < 100; i++)
		lines += "a line of text \n";
	EXPECT_EQ(pass_to(fd, lines, WRITER_BLOCK_MIN), -1);  // the first block out fails
}

TEST(TextWriter, LastWriteFailingFailsTheClose)
{
	int fd = open("/dev/full", O_WRONLY);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(pass_to(fd, "one line\n", WRITER_BLOCK_MIN), -1);
}

TEST(TextWriter, LinesEndInCrLfAcrossBlocks)
{
	char name[] = "/tmp/clewmark-writer-XXXXXX";
	int fd = mkstemp(name);
	ASSERT_GE(fd, 0);
	std::string input, expected;
	for (size_t length = 1; length + 2 <= PIECE_MAX; length++) {  // one piece each
		input += std::string(length, 'x') + " \n";
		expected += std::string(length, 'x') + "\r\n";
	}
	EXPECT_EQ(pass_to(fd, input, WRITER_BLOCK_MIN), 0);
	EXPECT_EQ(read_back(name), expected);
	unlink(name);
}

TEST(TextWriter, WritesWholePagesAndKeepsTheRestForTheNext)
{
	static char block[2 * PAGE_SIZE + WRITER_BLOCK_MIN];
	static char memory[4 * PAGE_SIZE];
	text_writer writer;
	text_writer_memory(&writer, block, sizeof block, memory, sizeof memory);
	std::string bytes;
	for (size_t i = 0; i < PAGE_SIZE + 100; i++)
		bytes += (char)('a' + i % 26);
	memcpy(block, bytes.data(), bytes.size());
	writer.used = bytes.size();
	text_writer_make_room(&writer);
	EXPECT_EQ(writer.memory_used, (size_t)PAGE_SIZE);
	EXPECT_EQ(std::string(block, writer.used), bytes.substr(PAGE_SIZE));
	EXPECT_EQ(text_writer_close(&writer), 0);
	EXPECT_EQ(std::string(memory, writer.memory_used), bytes);
}

}  // namespace
