// The dialogue on a pseudo-terminal, typed as a person types: each line only
// once the program waits for it. The terminal shows line feeds as CR LF and
// echoes what is typed. Every check holds for a terminal without a line
// editor (TERM dumb or unset) and with one (xterm): typed without editing
// keys, the screen is the same to the byte.

#include <string>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

// Types a line once the program waits for it.
void type_line_when_asked(Terminal &t, const std::string &line)
{
	ASSERT_TRUE(wait_for_read(t)) << "program not waiting; screen so far:\n" << t.screen;
	type(t, line);
}

struct TerminalRun : testing::TestWithParam<const char *> {
	TempDir dir;
	Terminal t;
	void SetUp() override
	{
		write_file(dir / "a.txt", "text  \n\n\nmore\n");
		write_file(dir / "out.txt", "old");
		ASSERT_TRUE(terminal_start(t, dir.path, {GetParam()}));
	}
	void answer_names()
	{
		ASSERT_TRUE(wait_for_screen(t, "Input filename:  "));
		type_line_when_asked(t, "a.txt\n");
		ASSERT_TRUE(wait_for_screen(t, "Output filename: "));
		type_line_when_asked(t, "out.txt\n");
		ASSERT_TRUE(wait_for_screen(t, question));
	}
};

TEST_P(TerminalRun, PromptsShowWhileTheProgramWaits)
{
	ASSERT_TRUE(wait_for_read(t));
	EXPECT_EQ(t.screen, "\r\n*** Clewmark v1.0 by Oskvald ***\r\n\r\nInput filename:  ");
	type(t, "a.txt\n");
	ASSERT_TRUE(wait_for_screen(t, "Output filename: "));
	ASSERT_TRUE(wait_for_read(t));
	EXPECT_EQ(t.screen.substr(t.screen.size() - 17), "Output filename: ");
}

TEST_P(TerminalRun, LineEndAfterTheNameIsNotAnAnswerAndPauseWaitsAfterYes)
{
	ASSERT_NO_FATAL_FAILURE(answer_names());
	type_line_when_asked(t, "yes\n");
	ASSERT_TRUE(wait_for_screen(t, "\r\nFile is trimmed and saved.\r\n"));
	EXPECT_EQ(count_of(t.screen, question), 1u);
	// The rest of the answer line is discarded: the pause waits for a new Enter.
	ASSERT_TRUE(wait_for_read(t));
	EXPECT_TRUE(still_running(t));
	type(t, "\n");
	EXPECT_EQ(terminal_finish(t), 0);
	EXPECT_EQ(read_file(dir / "out.txt"), "text\r\n\r\nmore\r\n");
}

TEST_P(TerminalRun, QuestionAskedAgainOncePerTypedLine)
{
	ASSERT_NO_FATAL_FAILURE(answer_names());
	type_line_when_asked(t, "x maybe\n");
	ASSERT_TRUE(wait_for_screen(t, "x maybe\r\n" + question));
	type_line_when_asked(t, " y\n");
	ASSERT_TRUE(wait_for_screen(t, " y\r\n" + question));
	type_line_when_asked(t, "N\n");
	EXPECT_EQ(terminal_finish(t), 2);
	EXPECT_EQ(count_of(t.screen, question), 3u);
	EXPECT_EQ(read_file(dir / "out.txt"), "old");
}

TEST_P(TerminalRun, CtrlDAtTheQuestionEndsItsLineAndDeclines)
{
	ASSERT_NO_FATAL_FAILURE(answer_names());
	ASSERT_TRUE(wait_for_read(t));
	type(t, "\x04");
	EXPECT_EQ(terminal_finish(t), 2);
	// Nothing else follows: the shell's prompt starts on a line of its own.
	EXPECT_TRUE(ends_with(t.screen, question + "\r\n")) << t.screen;
	EXPECT_EQ(read_file(dir / "out.txt"), "old");
}

TEST_P(TerminalRun, MissingInputPausesForEnter)
{
	ASSERT_TRUE(wait_for_screen(t, "Input filename:  "));
	type_line_when_asked(t, "nothere.txt\n");
	ASSERT_TRUE(wait_for_screen(t, "\r\nInput file does not exists.\r\n"));
	ASSERT_TRUE(wait_for_read(t));
	EXPECT_TRUE(still_running(t));
	type(t, "\n");
	EXPECT_EQ(terminal_finish(t), 1);
	EXPECT_EQ(t.screen.find("Output filename"), std::string::npos);
}

// TERM as the program finds it: no editor, no editor, the line editor.
INSTANTIATE_TEST_SUITE_P(Terms, TerminalRun, testing::Values("TERM=dumb", "TERM", "TERM=xterm"),
			 [](const testing::TestParamInfo<const char *> &info) {
				 return std::string(info.index == 0   ? "dumb"
						    : info.index == 1 ? "unset"
								      : "xterm");
			 });

}  // namespace
