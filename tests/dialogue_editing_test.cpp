// The name prompts at a terminal with a line editor (TERM=xterm on a
// pseudo-terminal): editing keys, Tab completion of file names and the
// names typed before; and no editor where the terminal or TERM rules it out.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

const std::string left = "\x1b[D", up = "\x1b[A", ctrl_u = "\x15", backspace = "\x7f";
const std::string notes = "notes  \n\n\nend\n";
const std::string notes_trimmed = "notes\r\n\r\nend\r\n";

std::string times(int n, const std::string &keys)
{
	std::string all;
	for (int i = 0; i < n; i++)
		all += keys;
	return all;
}

// Types keys once the program waits for them.
void type_when_asked(Terminal &t, const std::string &keys)
{
	ASSERT_TRUE(wait_for_read(t)) << "program not waiting; screen so far:\n" << t.screen;
	type(t, keys);
}

struct Keys {
	const char *what;
	std::vector<std::string> input_keys;  // typed in turn at the input prompt, each when asked
	const char *shown;                    // on the screen once they are typed, or ""
};

const Keys keys_to_notes[] = {
	{"Left moves back into the name", {"nots.txt", times(5, left), "e\n"}, ""},
	{"Home and End", {"otes.tx", "\x1b[H", "n", "\x1b[F", "t\n"}, ""},
	{"Ctrl-A, Ctrl-E, Ctrl-B and Ctrl-F", {"tes.txt", "\x01", "o", "\x02", "n\x05\x02\x06\n"}, ""},
	{"Backspace and Delete", {"notxes.txt", times(7, left), "\x1b[3~", "\x1b[Fz", backspace + "\n"},
	 ""},
	{"Ctrl-U empties the line", {"zzz.txt", ctrl_u, "notes.txt\n"}, ""},
	{"Ctrl-W deletes the word before the cursor", {"notes.txt zzz", "\x17", "\n"}, ""},
	{"Ctrl-K deletes to the end", {"notes.txtxyz", times(3, left), "\x0b\n"}, ""},
	{"Tab completes the only match", {"no", "\t", "\n"}, ""},
	{"Tab goes through a typed folder", {"su", "\t", "\t", "\n"}, ""},
	{"two Tabs list several matches", {"n", "\t", "\t", "e\t\n"}, "\nnotes.txt  notice.txt\r"},
};

struct EditedNames : testing::TestWithParam<Keys> {
	TempDir dir;
	Terminal t;
	void SetUp() override
	{
		write_file(dir / "notes.txt", notes);
		write_file(dir / "other.txt", "other\n");
		// A name with a blank in it can never be taken whole: Tab leaves it out.
		write_file(dir / "no tes.txt", "a blank in the name\n");
		mkdir((dir / "sub").c_str(), 0755);
		write_file(dir / "sub/notes.txt", notes);
		ASSERT_TRUE(terminal_start(t, dir.path, {"TERM=xterm"}));
		ASSERT_TRUE(wait_for_screen(t, input_prompt));
	}
};

TEST_P(EditedNames, TakeTheEditedName)
{
	const Keys &keys = GetParam();
	if (std::string(keys.what).find("several") != std::string::npos)
		write_file(dir / "notice.txt", "notice\n");
	for (const std::string &part : keys.input_keys)
		ASSERT_NO_FATAL_FAILURE(type_when_asked(t, part));
	ASSERT_TRUE(wait_for_screen(t, output_prompt)) << t.screen;
	EXPECT_NE(t.screen.find(keys.shown), std::string::npos) << t.screen;
	ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "clean.txt\n"));
	ASSERT_TRUE(wait_for_screen(t, crlf_lines(saved))) << t.screen;
	ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "\n"));
	EXPECT_EQ(terminal_finish(t), 0);
	EXPECT_EQ(read_file(dir / "clean.txt"), notes_trimmed);
}

INSTANTIATE_TEST_SUITE_P(Keys, EditedNames, testing::ValuesIn(keys_to_notes),
			 [](const testing::TestParamInfo<Keys> &info) {
				 std::string name;
				 for (const char *c = info.param.what; *c != '\0'; c++)
					 name += isalnum((unsigned char)*c) ? *c : '_';
				 return name;
			 });

struct EditorRun : testing::Test {
	TempDir dir;
	Terminal t;
	void SetUp() override
	{
		write_file(dir / "notes.txt", notes);
		ASSERT_TRUE(terminal_start(t, dir.path, {"TERM=xterm"}));
		ASSERT_TRUE(wait_for_screen(t, input_prompt));
	}
};

TEST_F(EditorRun, UpAtTheOutputPromptBringsBackTheInputName)
{
	ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "notes.txt\n"));
	ASSERT_TRUE(wait_for_screen(t, output_prompt));
	ASSERT_NO_FATAL_FAILURE(type_when_asked(t, up));
	ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "\n"));
	ASSERT_TRUE(wait_for_screen(t, question)) << t.screen;
	ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "y\n"));
	ASSERT_TRUE(wait_for_screen(t, crlf_lines(saved)));
	ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "\n"));
	EXPECT_EQ(terminal_finish(t), 0);
	EXPECT_EQ(read_file(dir / "notes.txt"), notes_trimmed);
}

TEST_F(EditorRun, TabWithoutMatchRingsTheBellAndAddsNothing)
{
	ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "zz"));
	ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "\t"));
	ASSERT_TRUE(wait_for_screen(t, "\a"));
	ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "\n"));
	ASSERT_TRUE(wait_for_screen(t, crlf_lines(missing)));
	EXPECT_EQ(t.screen.find("notes"), std::string::npos);
}

TEST_F(EditorRun, EmptyLinesAndTwoNamesOnOneLineAsWithoutTheEditor)
{
	// Each line once the one before has been read: a line typed between two
	// reads of the editor is echoed by the terminal and then by the editor.
	ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "\n"));
	ASSERT_TRUE(wait_for_screen(t, crlf_lines(start + "\n")));
	ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "  \n"));
	ASSERT_TRUE(wait_for_screen(t, crlf_lines(start + "\n  \n")));
	ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "notes.txt clean.txt\n"));
	ASSERT_TRUE(wait_for_screen(t, crlf_lines(saved)));
	EXPECT_EQ(t.screen, crlf_lines(banner + input_prompt + "\n  \nnotes.txt clean.txt\n" +
					 output_prompt + saved));
	ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "\n"));
	EXPECT_EQ(terminal_finish(t), 0);
	EXPECT_EQ(read_file(dir / "clean.txt"), notes_trimmed);
}

TEST_F(EditorRun, CtrlDOnAnEmptyLineEndsTheInputUnshown)
{
	ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "\x04"));
	EXPECT_EQ(terminal_finish(t), 1);
	EXPECT_EQ(t.screen, crlf_lines(start + missing));
}

TEST_F(EditorRun, TooLongNameIsRefusedAndAskedForAgain)
{
	ASSERT_NO_FATAL_FAILURE(type_when_asked(t, std::string(30, 'n') + "\n"));
	ASSERT_TRUE(wait_for_screen(t, crlf_lines(too_long) + input_prompt));
	ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "notes.txt\n"));
	ASSERT_TRUE(wait_for_screen(t, output_prompt));
}

// Where the editor starts: only with both streams terminals and TERM neither unset nor dumb.
TEST(LineEditor, StartsOnlyAtATerminalThatCanRedraw)
{
	TempDir dir;
	std::string log = dir / "fault.log";
	// The sanitizers' runtime need not come first: the library only logs and waits.
	std::vector<std::string> preload = {std::string("LD_PRELOAD=") + FAULT_LIBRARY,
					    "CLEWMARK_FAULT_LOG=" + log,
					    "ASAN_OPTIONS=verify_asan_link_order=0"};
	struct Setting {
		const char *term;
		bool terminal;
		bool started;
	};
	for (const Setting &s : {Setting{"TERM=xterm", true, true}, Setting{"TERM=dumb", true, false},
				 Setting{"TERM", true, false}, Setting{"TERM=xterm", false, false}}) {
		std::remove(log.c_str());
		std::vector<std::string> env = preload;
		env.push_back(s.term);
		if (s.terminal) {
			Terminal t;
			ASSERT_TRUE(terminal_start(t, dir.path, env));
			ASSERT_TRUE(wait_for_screen(t, input_prompt));
			ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "nothere.txt\n"));
			ASSERT_TRUE(wait_for_screen(t, crlf_lines(missing)));
			ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "\n"));
			EXPECT_EQ(terminal_finish(t), 1) << t.screen;
		} else {
			EXPECT_EQ(run_piped(dir.path, "nothere.txt\n", 10000, {}, env).status, 1);
		}
		std::string logged = read_file(log);
		EXPECT_NE(logged.find("counts"), std::string::npos) << "the library was not loaded";
		EXPECT_EQ(logged.find("call el_init") != std::string::npos, s.started)
			<< s.term << (s.terminal ? " on a terminal" : " through a pipe");
	}
}

}  // namespace
