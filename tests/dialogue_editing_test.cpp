// The name prompts at a terminal with a line editor (TERM=xterm on a
// pseudo-terminal): editing keys, Tab completion of file names and the
// names typed before; and no editor where the terminal or TERM rules it out.

#include <unistd.h>

#include <algorithm>
#include <sstream>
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
	std::vector<std::string> shown;       // lines on the screen once they are typed
};

// The input prompt's line as the screen shows it once name is taken.
std::string taken(const std::string &name)
{
	return input_prompt + name;
}

const Keys keys_to_notes[] = {
	{"Left moves back into the name", {"nots.txt", times(5, left), "e\n"}, {taken("notes.txt")}},
	{"Home and End", {"otes.tx", "\x1b[H", "n", "\x1b[F", "t\n"}, {taken("notes.txt")}},
	{"Ctrl-A, Ctrl-E, Ctrl-B and Ctrl-F", {"tes.txt", "\x01", "o", "\x02", "n\x05\x02\x06\n"},
	 {taken("notes.txt")}},
	{"Backspace and Delete", {"notxes.txt", times(7, left), "\x1b[3~", "\x1b[Fz", backspace + "\n"},
	 {taken("notes.txt")}},
	{"Ctrl-U empties the line", {"zzz.txt", ctrl_u, "notes.txt\n"}, {taken("notes.txt")}},
	{"Ctrl-W deletes the word before the cursor", {"notes.txt zzz", "\x17", "\n"},
	 {taken("notes.txt")}},
	{"Ctrl-W deletes back to the blank", {"zzz/yyy", "\x17", "notes.txt\n"}, {taken("notes.txt")}},
	{"Ctrl-K deletes to the end", {"notes.txtxyz", times(3, left), "\x0b\n"}, {taken("notes.txt")}},
	{"Tab completes the only match", {"no", "\t", "\n"}, {taken("notes.txt")}},
	{"Tab goes through a typed folder", {"su", "\t", "\t", "\n"}, {taken("sub/notes.txt")}},
	{"two Tabs list several matches", {"n", "\t", "\t", "e\t\n"},
	 {"notes.txt  notice.txt", taken("notes.txt")}},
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
	const std::string screen = "\n" + rendered(t.screen);
	for (const std::string &line : keys.shown)
		EXPECT_NE(screen.find("\n" + line + "\n"), std::string::npos) << line << " not in" << screen;
	ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "clean.txt\n"));
	ASSERT_TRUE(wait_for_screen(t, crlf_lines(saved))) << t.screen;
	ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "\n"));
	EXPECT_EQ(terminal_finish(t), 0);
	EXPECT_EQ(read_file(dir / "clean.txt"), notes_trimmed);
}

INSTANTIATE_TEST_SUITE_P(Keys, EditedNames, testing::ValuesIn(keys_to_notes),
			 [](const testing::TestParamInfo<Keys> &info) {
				 return test_name(info.param.what);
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
	// Each line once the one before has been read, so that the screen is known.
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

// A name typed at a terminal with the editor: the file it names is the one
// trimmed, and the file that its bytes outside ASCII left out would name is
// left alone.
struct TypedName {
	const char *what;
	const char *locale;             // LANG; LC_ALL and LC_CTYPE are unset
	const char *term;
	int columns;
	std::string file;               // the name the keys make
	std::vector<std::string> keys;  // typed in turn at the prompt, each when asked; Enter follows
	int cursor_column;              // where the cursor stands before Enter, or -1
	bool as_output;                 // typed at the output prompt, the input being notes.txt
};

const std::string home_end[][2] = {
	{"\x1b[H", "\x1b[F"}, {"\x1bOH", "\x1bOF"}, {"\x1b[1~", "\x1b[4~"}, {"\x1b[7~", "\x1b[8~"}};
const std::string right = "\x1b[C", ctrl_a = "\x01", ctrl_e = "\x05", del = "\x1b[3~";
const int prompt_columns = (int)input_prompt.size();

std::vector<TypedName> typed_names()
{
	std::vector<TypedName> rows = {
		{"UTF-8 in C.UTF-8", "C.UTF-8", "xterm", 80, "résumé.txt", {"résumé.txt"}, 27, false},
		{"UTF-8 in C", "C", "xterm", 80, "résumé.txt", {"résumé.txt"}, 27, false},
		{"UTF-8 in POSIX as the output name", "POSIX", "xterm", 80, "résumé.txt", {"résumé.txt"},
		 27, true},
		{"UTF-8 in C.UTF-8 as the output name", "C.UTF-8", "xterm", 80, "résumé.txt",
		 {"résumé.txt"}, 27, true},
		{"Latin-1 byte in C.UTF-8", "C.UTF-8", "xterm", 80, "caf\xe9.txt", {"caf\xe9.txt"}, -1,
		 false},
		{"Latin-1 byte in C", "C", "xterm", 80, "caf\xe9.txt", {"caf\xe9.txt"}, -1, false},
		{"Latin-1 byte typed alone, then the rest", "C.UTF-8", "xterm", 80, "caf\xe9.txt",
		 {"caf", "\xe9", ".txt"}, -1, false},
		{"Backspace takes back a Latin-1 byte", "C.UTF-8", "xterm", 80, "caf.txt",
		 {"caf", "\xe9", backspace, ".txt"}, prompt_columns + 7, false},
		{"Backspace after a wide character", "C.UTF-8", "xterm", 80, "日本.txt",
		 {"日本X.txt", times(4, left), backspace}, prompt_columns + 4, false},
		{"Backspace over a wide character", "C.UTF-8", "xterm", 80, "日本.txt",
		 {"日日本.txt", times(5, left), backspace}, prompt_columns + 2, false},
		{"Delete over a wide character", "C.UTF-8", "xterm", 80, "日本.txt",
		 {"日日本.txt", times(6, left), del}, prompt_columns + 2, false},
		{"Right over a wide character", "C.UTF-8", "xterm", 80, "日本.txt",
		 {"日.txt", ctrl_a, right, "本"}, prompt_columns + 4, false},
		{"Ctrl-A and Ctrl-E over wide characters", "C.UTF-8", "xterm-256color", 80, "日本.txt",
		 {"本.tx", ctrl_a, "日", ctrl_e, "t"}, prompt_columns + 8, false},
		{"TERM without a terminfo entry", "C.UTF-8", "clewmark-unknown", 80, "notes.txt",
		 {"notes.txt"}, -1, false},
		{"Delete under screen", "C.UTF-8", "screen", 80, "notes.txt",
		 {"notxes.txt", times(7, left), del}, -1, false},
	};
	for (const char *term : {"xterm-256color", "screen"})
		for (const auto &keys : home_end)
			rows.push_back({"Home and End", "C.UTF-8", term, 80, "notes.txt",
					{"otes.tx", keys[0], "n", keys[1], "t"}, prompt_columns + 9, false});
	return rows;
}

// The name with its bytes outside ASCII left out.
std::string ascii_only(const std::string &name)
{
	std::string kept;
	for (char c : name)
		if ((unsigned char)c < 0x80)
			kept += c;
	return kept;
}

void PrintTo(const TypedName &row, std::ostream *out)
{
	*out << row.what << " (" << row.locale << ", " << row.term << ")";
}

struct TypedNames : testing::TestWithParam<TypedName> {};

TEST_P(TypedNames, NameTheFileTyped)
{
	const TypedName &row = GetParam();
	TempDir dir;
	write_file(dir / "notes.txt", notes);
	if (!row.as_output)
		write_file(dir / row.file, "typed  \n");
	std::string left_out = ascii_only(row.file);
	if (left_out != row.file)
		write_file(dir / left_out, "not typed\n");
	Terminal t;
	ASSERT_TRUE(terminal_start(t, dir.path,
				   {std::string("LANG=") + row.locale, "LC_ALL", "LC_CTYPE",
				    std::string("TERM=") + row.term},
				   row.columns));
	ASSERT_TRUE(wait_for_screen(t, input_prompt));
	if (row.as_output) {
		ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "notes.txt\n"));
		ASSERT_TRUE(wait_for_screen(t, output_prompt));
	}
	for (const std::string &part : row.keys)
		ASSERT_NO_FATAL_FAILURE(type_when_asked(t, part));
	if (row.cursor_column >= 0) {
		ASSERT_TRUE(wait_for_quiet(t));
		std::string screen = rendered(t.screen, row.columns);
		EXPECT_NE(screen.find(", column " + std::to_string(row.cursor_column) + "\n"),
			  std::string::npos)
			<< screen;
	}
	ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "\n"));
	if (!row.as_output) {
		ASSERT_TRUE(wait_for_screen(t, output_prompt)) << t.screen;
		ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "out.txt\n"));
	}
	ASSERT_TRUE(wait_for_screen(t, crlf_lines(saved))) << t.screen;
	ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "\n"));
	EXPECT_EQ(terminal_finish(t), 0);
	EXPECT_EQ(read_file(dir / (row.as_output ? row.file : "out.txt")),
		  row.as_output ? notes_trimmed : "typed\r\n");
	if (left_out != row.file) {
		EXPECT_EQ(read_file(dir / left_out), "not typed\n");
	}
	// Nothing comes before the banner, and no question: the name was new.
	EXPECT_EQ(t.screen.rfind("\r\n*** Clewmark", 0), 0u) << t.screen;
	EXPECT_EQ(t.screen.find(question), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Rows, TypedNames, testing::ValuesIn(typed_names()),
			 [](const testing::TestParamInfo<TypedName> &info) {
				 return test_name(std::to_string(info.index) + " " + info.param.what + " " +
						  info.param.term);
			 });

TEST_F(EditorRun, UpThenDownGivesBackTheLineBeingTyped)
{
	ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "notes.txt\n"));
	ASSERT_TRUE(wait_for_screen(t, output_prompt));
	for (const std::string &keys : std::vector<std::string>{"clé", up, "\x1b[B", ".txt\n"})
		ASSERT_NO_FATAL_FAILURE(type_when_asked(t, keys));
	ASSERT_TRUE(wait_for_screen(t, crlf_lines(saved))) << t.screen;
	ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "\n"));
	EXPECT_EQ(terminal_finish(t), 0);
	EXPECT_EQ(read_file(dir / "clé.txt"), notes_trimmed);
}

TEST(Completion, ManyNamesListedInOrderWithHowManyWereLeftOut)
{
	TempDir dir;
	std::vector<std::string> names;
	for (int i = 1000; i >= 1; i--) {
		names.push_back("f" + std::to_string(i) + ".txt");
		write_file(dir / names.back(), "");
	}
	std::sort(names.begin(), names.end());
	Terminal t;
	ASSERT_TRUE(terminal_start(t, dir.path, {"TERM=xterm"}, 80));
	ASSERT_TRUE(wait_for_screen(t, input_prompt));
	for (const std::string &keys : std::vector<std::string>{"f", "\t", "\t"})
		ASSERT_NO_FATAL_FAILURE(type_when_asked(t, keys));
	ASSERT_TRUE(wait_for_screen(t, " more\r"));
	ASSERT_TRUE(wait_for_read(t));
	std::istringstream screen(rendered(t.screen, 80));
	std::vector<std::string> shown;
	std::string line, told;
	while (std::getline(screen, line)) {
		if (line.rfind("and ", 0) == 0)
			told = line;
		if (line.rfind("f", 0) != 0)
			continue;
		std::istringstream words(line);
		for (std::string word; words >> word;)
			shown.push_back(word);
	}
	ASSERT_FALSE(shown.empty());
	ASSERT_LT(shown.size(), names.size());
	EXPECT_EQ(shown, std::vector<std::string>(names.begin(), names.begin() + (long)shown.size()));
	EXPECT_EQ(told, "and " + std::to_string(names.size() - shown.size()) + " more");
}

// A line typed right after Enter, while the editor hands on the line before
// and before it reads the next, shows once, where the editor shows it: the
// echo stays off in between. Sent 0, 1 and 2 ms after Enter, 50 times.
TEST(LineEditor, LineTypedAheadIsEchoedOnce)
{
	for (int run = 0; run < 50; run++) {
		SCOPED_TRACE("run " + std::to_string(run));
		TempDir dir;
		write_file(dir / "notes.txt", notes);
		Terminal t;
		ASSERT_TRUE(terminal_start(t, dir.path, {"TERM=xterm"}, 80));
		ASSERT_TRUE(wait_for_screen(t, input_prompt));
		ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "notes.txt\n"));
		usleep((useconds_t)(run % 3) * 1000);
		type(t, "clean.txt\n");
		ASSERT_TRUE(wait_for_screen(t, crlf_lines(saved))) << t.screen;
		EXPECT_EQ(rendered(t.screen),
			  rendered(crlf_lines(banner + input_prompt + "notes.txt\n" + output_prompt +
					      "clean.txt\n" + saved)));
		ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "\n"));
		EXPECT_EQ(terminal_finish(t), 0);
		EXPECT_EQ(read_file(dir / "clean.txt"), notes_trimmed);
	}
}

// Between the lines, with every change of the signal mask slowed (the
// program makes them as it turns the echo off, the editor as it ends a
// line): the echo is never on from the moment the editor hands a line on
// until it reads the next.
TEST(LineEditor, EchoStaysOffBetweenTheLines)
{
	TempDir dir;
	write_file(dir / "notes.txt", notes);
	Terminal t;
	ASSERT_TRUE(terminal_start(t, dir.path,
				   {"TERM=xterm", std::string("LD_PRELOAD=") + FAULT_LIBRARY,
				    "CLEWMARK_FAULT_CALL=sigprocmask", "CLEWMARK_FAULT_N=*",
				    "CLEWMARK_FAULT_ERRNO=wait 100", "ASAN_OPTIONS=verify_asan_link_order=0"},
				   80));
	ASSERT_TRUE(wait_for_screen(t, input_prompt, 10000));
	ASSERT_TRUE(wait_for_read(t, 10000));
	type(t, "notes.txt\n");
	ASSERT_TRUE(wait_for_screen(t, "notes.txt\r\n", 10000)) << t.screen;
	bool echoed = false;
	while (!wait_for_read(t, 1) && still_running(t))
		echoed = echoed || terminal_echoes(t);
	EXPECT_FALSE(echoed);
	ASSERT_TRUE(wait_for_screen(t, output_prompt)) << t.screen;
	type(t, "clean.txt\n");
	ASSERT_TRUE(wait_for_screen(t, crlf_lines(saved), 10000)) << t.screen;
	ASSERT_TRUE(wait_for_read(t, 10000));
	type(t, "\n");
	EXPECT_EQ(terminal_finish(t, 10000), 0);
	EXPECT_EQ(read_file(dir / "clean.txt"), notes_trimmed);
}

// Where the editor starts: only with both streams terminals and TERM neither
// unset nor dumb, and known to the terminal database.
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
				 Setting{"TERM", true, false}, Setting{"TERM=clewmark-unknown", true, false},
				 Setting{"TERM=xterm", false, false}}) {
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
