// What the screen shows while a name is edited at a terminal (rendered by
// pyte): the name shown is the name used, whatever the keys; names listed
// by Tab show their bytes and never drive the terminal; the listing fills
// the screen it has.

#include <iconv.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

const std::string notes = "notes  \n\n\nend\n";
const std::string left = "\x1b[D", right = "\x1b[C", home = "\x1b[H", backspace = "\x7f",
		  del = "\x1b[3~", ctrl_a = "\x01";

void type_when_asked(Terminal &t, const std::string &keys)
{
	ASSERT_TRUE(wait_for_read(t)) << "program not waiting; screen so far:\n" << t.screen;
	type(t, keys);
}

// The lines of a rendered screen, the cursor's line left out.
std::vector<std::string> screen_lines(const std::string &screen)
{
	std::vector<std::string> lines;
	std::istringstream in(screen);
	for (std::string line; std::getline(in, line);)
		if (line.rfind("cursor at line ", 0) != 0)
			lines.push_back(line);
	return lines;
}

// The name shown after the last line that begins with prompt, through the
// lines its wrapping fills: a name holds no blank, so a row's trailing
// blanks are no part of it.
std::string name_shown(const std::string &screen, const std::string &prompt)
{
	std::vector<std::string> lines = screen_lines(screen);
	size_t at = lines.size();
	for (size_t i = 0; i < lines.size(); i++)
		if (lines[i].rfind(prompt, 0) == 0)
			at = i;
	if (at == lines.size())
		return "no prompt on the screen";
	std::string name = lines[at].substr(prompt.size());
	for (size_t i = at + 1; i < lines.size() && !lines[i].empty(); i++)
		name += lines[i];
	return name;
}

// The files in dir that the run made: all but those given.
std::vector<std::string> made(const std::string &dir, const std::vector<std::string> &there)
{
	std::vector<std::string> names;
	for (const std::string &name : list_dir(dir))
		if (std::find(there.begin(), there.end(), name) == there.end())
			names.push_back(name);
	return names;
}

// Text in UTF-8 in its composed form (NFC), as a terminal emulator (pyte)
// keeps a character and the combining marks after it.
std::string composed(const std::string &text)
{
	TempDir dir;
	write_file(dir / "text", text);
	return shell("/usr/bin/python3 -c 'import sys, unicodedata; "
		     "sys.stdout.write(unicodedata.normalize(\"NFC\", open(sys.argv[1], encoding=\"utf-8\").read()))' " +
		     dir / "text")
		.out;
}

struct ShownName {
	const char *what;
	const char *term;
	std::vector<std::string> keys;  // typed in turn at the output prompt, each when asked
	std::string name;               // the name shown and used
	int cursor_column;              // where the cursor stands once they are typed, or -1
};

void PrintTo(const ShownName &row, std::ostream *out)
{
	*out << row.what << " (" << row.term << ")";
}

std::vector<ShownName> shown_names()
{
	std::vector<ShownName> rows;
	for (const char *term : {"xterm", "xterm-256color", "screen", "tmux-256color", "linux"})
		rows.push_back({"inserted before a wide character", term,
				{"日本語日本", home, "X", right, "Y"}, "X日Y本語日本", 21});
	std::vector<ShownName> more = {
		{"é before a wide character", "xterm", {"日本", ctrl_a, "é", right, "Y"}, "é日Y本", 21},
		{"a wide character before an emoji", "xterm", {"😀x", ctrl_a, "中", right, "Y"}, "中😀Yx", 22},
		{"Left over a combining mark", "xterm", {"e\u0301t", left, left, "X"}, "Xe\u0301t", 18},
		{"Right over a combining mark", "xterm", {"e\u0301t", ctrl_a, right, "X"}, "e\u0301Xt", 19},
		{"Backspace over a combining mark", "xterm", {"te\u0301", backspace}, "t", -1},
		{"Delete over a combining mark", "xterm", {"e\u0301t", ctrl_a, del}, "t", -1},
		{"Ctrl-Left by word", "xterm", {"b.txt", "\x1b[1;5D", "q"}, "qb.txt", -1},
		{"Ctrl-Right by word", "xterm", {"b.txt", ctrl_a, "\x1b[1;5C", "q"}, "b.txtq", -1},
		{"Ctrl-Home and Ctrl-End", "xterm", {"b", "\x1b[1;5H", "a", "\x1b[1;5F", "c"}, "abc", -1},
		{"keys the editor does not bind", "xterm",
		 {"ab", "\x1b[2~", "\x1b[5~", "\x1b[6~", "\x1b[15~", "\x1b[19~", "\x1b[3;5~", "\x1bOP",
		  "\x1b[1;2D", "c"},
		 "abc", -1},
		{"a bracketed paste", "xterm", {"\x1b[200~in.txt\x1b[201~"}, "in.txt", -1},
		{"Escape then x", "xterm", {"ab", "\x1b", "x", "c"}, "abc", -1},
		{"Ctrl-W back to the blank", "xterm", {"dir/file.txt", "\x17", "new.txt"}, "new.txt", -1},
	};
	rows.insert(rows.end(), more.begin(), more.end());
	return rows;
}

struct ShownNames : testing::TestWithParam<ShownName> {};

TEST_P(ShownNames, AreTheNamesUsed)
{
	const ShownName &row = GetParam();
	TempDir dir;
	write_file(dir / "notes.txt", notes);
	Terminal t;
	ASSERT_TRUE(terminal_start(t, dir.path, {"LANG=C.UTF-8", "LC_ALL", std::string("TERM=") + row.term},
				   80));
	ASSERT_TRUE(wait_for_screen(t, input_prompt));
	ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "notes.txt\n"));
	ASSERT_TRUE(wait_for_screen(t, output_prompt));
	for (const std::string &keys : row.keys)
		ASSERT_NO_FATAL_FAILURE(type_when_asked(t, keys));
	ASSERT_TRUE(wait_for_quiet(t));
	std::string screen = rendered(t.screen);
	EXPECT_EQ(name_shown(screen, output_prompt), composed(row.name)) << screen;
	if (row.cursor_column >= 0) {
		EXPECT_NE(screen.find(", column " + std::to_string(row.cursor_column) + "\n"),
			  std::string::npos)
			<< screen;
	}
	EXPECT_EQ(screen.find(':', screen.find(output_prompt) + output_prompt.size()), std::string::npos)
		<< screen;
	ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "\n"));
	ASSERT_TRUE(wait_for_screen(t, crlf_lines(saved))) << t.screen;
	ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "\n"));
	EXPECT_EQ(terminal_finish(t), 0);
	EXPECT_EQ(made(dir.path, {"notes.txt"}), std::vector<std::string>{row.name});
}

INSTANTIATE_TEST_SUITE_P(Rows, ShownNames, testing::ValuesIn(shown_names()),
			 [](const testing::TestParamInfo<ShownName> &info) {
				 return test_name(std::to_string(info.index) + " " + info.param.what + " " +
						  info.param.term);
			 });

// The same on a terminal that inserts characters as a real one does (tmux),
// for every TERM of a terminal that can insert them.
TEST(ShownNamesInTmux, AreTheNamesUsed)
{
	if (!have("tmux"))
		GTEST_SKIP() << "needs tmux";
	for (const char *term : {"TERM=tmux-256color", "TERM=screen", "TERM=xterm"}) {
		SCOPED_TRACE(term);
		TempDir dir;
		write_file(dir / "notes.txt", notes);
		Tmux t;
		ASSERT_TRUE(tmux_start(t, dir.path, {"LANG=C.UTF-8", "LC_ALL", term}, 80));
		// tmux leaves out a row's trailing blanks.
		ASSERT_TRUE(tmux_wait_for_screen(t, "Input filename:")) << tmux_screen(t);
		ASSERT_TRUE(tmux_wait_for_read(t));
		ASSERT_TRUE(tmux_type(t, "notes.txt\r"));
		ASSERT_TRUE(tmux_wait_for_screen(t, "Output filename:")) << tmux_screen(t);
		for (const std::string &keys : {std::string("日本語日本"), home, std::string("X"), right,
						std::string("Y"), std::string("e\u0301"), backspace}) {
			ASSERT_TRUE(tmux_wait_for_read(t));
			ASSERT_TRUE(tmux_type(t, keys));
		}
		ASSERT_TRUE(tmux_wait_for_read(t));
		ASSERT_TRUE(tmux_wait_for_screen(t, output_prompt + "X日Y本語日本\n")) << tmux_screen(t);
		ASSERT_TRUE(tmux_type(t, "\r"));
		ASSERT_TRUE(tmux_wait_for_screen(t, "saved.")) << tmux_screen(t);
		EXPECT_EQ(made(dir.path, {"notes.txt"}), std::vector<std::string>{"X日Y本語日本"});
	}
}

// Names made to drive a terminal: listed, they show their bytes and do not
// clear the screen or set the window's title.
TEST(Listing, ShowsHostileNamesAndSendsNoneOfThem)
{
	TempDir dir;
	write_file(dir / "x\x1b[2J\x1b[Hpwned", "");
	write_file(dir / "x\x1b]0;TITLE\x07y", "");
	write_file(dir / "x\x9b" "2J", "");
	Terminal t;
	ASSERT_TRUE(terminal_start(t, dir.path, {"LANG=C.UTF-8", "LC_ALL", "TERM=xterm"}, 80));
	ASSERT_TRUE(wait_for_screen(t, input_prompt));
	for (const std::string &keys : std::vector<std::string>{"x", "\t", "\t"})
		ASSERT_NO_FATAL_FAILURE(type_when_asked(t, keys));
	ASSERT_TRUE(wait_for_quiet(t));
	EXPECT_EQ(t.screen.find("\x1b[2J"), std::string::npos);
	EXPECT_EQ(t.screen.find("\x1b]"), std::string::npos);
	EXPECT_EQ(t.screen.find("TITLE\x07"), std::string::npos);
	EXPECT_EQ(t.screen.find('\x9b'), std::string::npos);
	std::string screen = rendered(t.screen);
	EXPECT_NE(screen.find("*** Clewmark v1.0 by Oskvald ***"), std::string::npos) << screen;
	EXPECT_NE(screen.find("x^[[2J^[[Hpwned"), std::string::npos) << screen;
	EXPECT_NE(screen.find("x^[]0;TITLE^Gy"), std::string::npos) << screen;
	EXPECT_NE(screen.find("x\\2332J"), std::string::npos) << screen;
}

// Once the input name is typed: out.txt as the output, and the run to its
// end, out.txt the trimmed notes.
void trim_to_out_txt(Terminal &t, const TempDir &dir)
{
	ASSERT_TRUE(wait_for_screen(t, output_prompt)) << t.screen;
	ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "out.txt\n"));
	ASSERT_TRUE(wait_for_screen(t, crlf_lines(saved))) << t.screen;
	ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "\n"));
	EXPECT_EQ(terminal_finish(t), 0);
	EXPECT_EQ(read_file(dir / "out.txt"), "notes\r\n\r\nend\r\n");
}

// A hostile name completed into the line shows there as in the listing,
// and is the name used.
TEST(Listing, AHostileNameCompletedShowsItsBytesInTheLine)
{
	TempDir dir;
	std::string name = "x\x1b[2J\x1b]0;T\x07y";
	write_file(dir / name, notes);
	Terminal t;
	ASSERT_TRUE(terminal_start(t, dir.path, {"LANG=C.UTF-8", "LC_ALL", "TERM=xterm"}, 80));
	ASSERT_TRUE(wait_for_screen(t, input_prompt));
	for (const std::string &keys : std::vector<std::string>{"x", "\t"})
		ASSERT_NO_FATAL_FAILURE(type_when_asked(t, keys));
	ASSERT_TRUE(wait_for_quiet(t));
	EXPECT_EQ(t.screen.find("\x1b[2J"), std::string::npos);
	EXPECT_EQ(t.screen.find("\x1b]"), std::string::npos);
	std::string screen = rendered(t.screen);
	EXPECT_EQ(name_shown(screen, input_prompt), "x^[[2J^[]0;T^Gy") << screen;
	ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "\n"));
	ASSERT_NO_FATAL_FAILURE(trim_to_out_txt(t, dir));
}

// A unique match completes whatever bytes it holds: a Latin-1 byte in a
// UTF-8 locale ends the editing of the line, as when typed.
TEST(Listing, TabCompletesAUniqueMatchWithALatin1Byte)
{
	TempDir dir;
	write_file(dir / "caf\xe9.txt", notes);
	Terminal t;
	ASSERT_TRUE(terminal_start(t, dir.path, {"LANG=C.UTF-8", "LC_ALL", "TERM=xterm"}, 80));
	ASSERT_TRUE(wait_for_screen(t, input_prompt));
	for (const std::string &keys : std::vector<std::string>{"ca", "\t", "\n"})
		ASSERT_NO_FATAL_FAILURE(type_when_asked(t, keys));
	ASSERT_NO_FATAL_FAILURE(trim_to_out_txt(t, dir));
}

// Many matches at screens of several sizes: the listing takes every line
// but the prompt's and the one that tells how many were left out, which
// stays on the screen, and a name wider than the screen is cut.
struct ScreenSize {
	int columns, lines;
	int name_length;  // bytes of each name, ".txt" included
};

struct ListingFills : testing::TestWithParam<ScreenSize> {};

TEST_P(ListingFills, TheScreenItHas)
{
	const ScreenSize &size = GetParam();
	TempDir dir;
	const int count = 1000;
	for (int i = 0; i < count; i++) {
		std::string number = std::to_string(1000 + i);
		std::string name = "f" + std::string(size.name_length - 9, 'a') + number + ".txt";
		write_file(dir / name, "");
	}
	Terminal t;
	ASSERT_TRUE(terminal_start_sized(t, dir.path, {"LANG=C.UTF-8", "LC_ALL", "TERM=xterm"},
					 size.columns, size.lines));
	// A prompt wider than the screen comes in pieces.
	ASSERT_TRUE(wait_for_screen(t, "Input"));
	for (const std::string &keys : std::vector<std::string>{"f", "\t", "\t"})
		ASSERT_NO_FATAL_FAILURE(type_when_asked(t, keys));
	ASSERT_TRUE(wait_for_screen(t, " more\r"));
	ASSERT_TRUE(wait_for_quiet(t));
	std::vector<std::string> lines = screen_lines(rendered(t.screen, size.columns, size.lines));
	ASSERT_EQ(lines.size(), (size_t)size.lines);
	// From the bottom: the prompt and the line typed, the common start of
	// the names, then how many were left out.
	std::string prompt_row = input_prompt.substr(0, (size_t)size.columns);
	int told_at = -1;
	for (int row = 0; row < size.lines; row++)
		if (lines[(size_t)row].rfind(prompt_row, 0) == 0)
			told_at = row - 1;
	ASSERT_GE(told_at, 1) << testing::PrintToString(lines);
	std::string line_typed;
	for (int row = told_at + 1; row < size.lines; row++)
		line_typed += lines[(size_t)row];
	EXPECT_EQ(line_typed, input_prompt + "f" + std::string(size.name_length - 9, 'a') + "1");
	std::string told = lines[(size_t)told_at];
	ASSERT_EQ(told.rfind("and ", 0), 0u) << testing::PrintToString(lines);
	int shown = 0, name_rows = 0;
	for (int row = 0; row < told_at; row++) {
		std::istringstream words(lines[(size_t)row]);
		bool names = false;
		for (std::string word; words >> word;)
			if (word[0] == 'f') {
				shown++;
				names = true;
			}
		name_rows += names;
	}
	EXPECT_EQ(name_rows, told_at) << "the names fill every line above";
	EXPECT_EQ(told, "and " + std::to_string(count - shown) + " more");
	if (size.name_length > size.columns) {
		EXPECT_EQ(lines[0].size(), (size_t)size.columns);
		EXPECT_EQ(lines[0].back(), '>');
	}
}

INSTANTIATE_TEST_SUITE_P(Sizes, ListingFills,
			 testing::Values(ScreenSize{200, 50, 9}, ScreenSize{80, 24, 9},
					 ScreenSize{20, 24, 29}, ScreenSize{12, 24, 9},
					 ScreenSize{12, 24, 29}),
			 [](const testing::TestParamInfo<ScreenSize> &info) {
				 return std::to_string(info.param.columns) + "x" +
					std::to_string(info.param.lines) + "_names_of_" +
					std::to_string(info.param.name_length);
			 });

// After a byte that ends the editing of a line (shown as \ooo, being no
// character of the locale), an escape sequence typed ahead shows as its bytes and does not move the cursor; the terminal keeps
// the user's echoctl, and gets its settings back at the end.
TEST(UneditedLine, ShowsEscapesAndKeepsTheUsersSettings)
{
	for (tcflag_t off : {(tcflag_t)0, (tcflag_t)ECHOCTL}) {
		SCOPED_TRACE(off != 0 ? "-echoctl" : "echoctl");
		TempDir dir;
		std::string name = "caf\xe9.\x1b[Atxt";
		write_file(dir / name, notes);
		Terminal t;
		ASSERT_TRUE(terminal_start_sized(t, dir.path, {"LANG=C.UTF-8", "LC_ALL", "TERM=xterm"}, 80,
						 TERMINAL_LINES, off));
		ASSERT_TRUE(wait_for_screen(t, input_prompt));
		struct termios before;
		ASSERT_TRUE(new_terminal_settings(&before, off));
		ASSERT_NO_FATAL_FAILURE(type_when_asked(t, name + "\n"));
		ASSERT_TRUE(wait_for_screen(t, output_prompt)) << t.screen;
		std::string screen = rendered(t.screen);
		std::vector<std::string> lines = screen_lines(screen);
		EXPECT_EQ(lines[1], "*** Clewmark v1.0 by Oskvald ***") << screen;
		EXPECT_EQ(lines[3], input_prompt + "caf\\351.^[[Atxt") << screen;
		ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "out.txt\n"));
		ASSERT_TRUE(wait_for_screen(t, crlf_lines(saved))) << t.screen;
		ASSERT_TRUE(wait_for_read(t));
		struct termios at_pause;
		ASSERT_TRUE(terminal_settings(t, &at_pause));
		EXPECT_EQ(at_pause.c_lflag, before.c_lflag);
		type(t, "\n");
		EXPECT_EQ(terminal_finish(t), 0);
		struct termios after;
		ASSERT_TRUE(terminal_settings(t, &after));
		EXPECT_EQ(after.c_lflag, before.c_lflag);
		EXPECT_EQ(after.c_iflag, before.c_iflag);
		EXPECT_EQ(after.c_oflag, before.c_oflag);
		EXPECT_EQ(read_file(dir / "out.txt"), "notes\r\n\r\nend\r\n");
	}
}

}  // namespace

namespace {

// Random edits of a name at the output prompt, in a locale and at a width:
// each run types a few characters of the locale's and then editing keys at
// random, and the name the screen shows is the name of the file made.
struct EditedLocale {
	const char *locale;    // LANG
	const char *charmap;   // its character set, for localedef; null for one the system has
	const char *codec;     // the character set as Python names it, for the emulator
	std::vector<std::string> characters;  // in the locale's bytes
};

const EditedLocale edited_locales[] = {
	{"C.UTF-8", nullptr, "utf-8", {"a", "b", "_", "日", "本", "é", "e\u0301", "ß"}},
	{"fr_FR.ISO-8859-1", "ISO-8859-1", "latin-1", {"a", "b", "_", "\xe9", "\xe0", "\xfc", "\xdf"}},
	{"ja_JP.EUC-JP", "EUC-JP", "euc_jp", {"a", "b", "_", "\xc6\xfc", "\xcb\xdc", "\xa4\xa2"}},
};

const std::string editing_keys[] = {"\x1b[D", "\x1b[C", "\x1b[H", "\x1b[F", "\x7f", "\x1b[3~",
				    "\x1b[1;5D", "\x1b[1;5C", "\x01", "\x05", "\x02", "\x06",
				    "\x1b[2~", "\x1b[5~", "\x1bOP"};

// The bytes in UTF-8, from the character set given.
std::string in_utf8(const std::string &bytes, const char *charset)
{
	iconv_t convert = iconv_open("UTF-8", charset);
	if (convert == (iconv_t)-1)
		return "cannot convert from " + std::string(charset);
	std::string out(bytes.size() * 4 + 4, '\0');
	char *from = const_cast<char *>(bytes.data()), *to = &out[0];
	size_t from_left = bytes.size(), to_left = out.size();
	size_t done = iconv(convert, &from, &from_left, &to, &to_left);
	iconv_close(convert);
	if (done == (size_t)-1)
		return "not in " + std::string(charset) + ": " + bytes;
	out.resize(out.size() - to_left);
	return out;
}

// A key's bytes in hexadecimal, for the trace of a run.
std::string key_bytes(const std::string &key)
{
	std::string hex;
	char byte[4];
	for (unsigned char c : key) {
		snprintf(byte, sizeof byte, "%02x", c);
		hex += byte;
	}
	return hex;
}

struct RandomEdits : testing::TestWithParam<std::tuple<int, int>> {
	static std::string locales;  // the folder of the locales made for the test, or ""
	static void SetUpTestSuite()
	{
		static TempDir made("/tmp");
		for (const EditedLocale &locale : edited_locales)
			if (locale.charmap != nullptr &&
			    shell(std::string("localedef -f ") + locale.charmap + " -i " +
				  std::string(locale.locale).substr(0, 5) + " " + made.path + "/" +
				  locale.locale)
					    .status > 1)
				return;
		locales = made.path;
	}
};
std::string RandomEdits::locales;

TEST_P(RandomEdits, ShowTheNameUsed)
{
	const EditedLocale &locale = edited_locales[std::get<0>(GetParam())];
	int columns = std::get<1>(GetParam());
	if (locale.charmap != nullptr && locales.empty())
		GTEST_SKIP() << "needs localedef and the locales' sources (the locales package)";
	std::mt19937 random(20261225u + (unsigned)std::get<0>(GetParam()) * 100u + (unsigned)columns);
	std::vector<std::string> env = {std::string("LANG=") + locale.locale, "LC_ALL", "LC_CTYPE",
					"TERM=xterm"};
	if (locale.charmap != nullptr)
		env.push_back("LOCPATH=" + locales);
	// A combining mark only where the line stays on one row: libedit counts
	// a mark as a column when it places the cursor at a row's end.
	std::vector<std::string> characters;
	for (const std::string &character : locale.characters)
		if (columns == 80 || character.find("\u0301") == std::string::npos)
			characters.push_back(character);
	int edits = 0;
	for (int run = 0; edits < 200; run++) {
		TempDir dir;
		write_file(dir / "notes.txt", notes);
		// At most 9 characters of at most 3 bytes: the name always fits.
		std::string keys, shown_keys;
		int inserted = 0;
		for (int edit = 0; edit < 10; edit++, edits++) {
			bool insert = inserted < 9 && (edit < 2 || random() % 2 == 0);
			const std::string &key =
				insert ? characters[random() % characters.size()]
				       : editing_keys[random() % std::size(editing_keys)];
			inserted += insert;
			keys += key;
			shown_keys += " " + key_bytes(key);
		}
		SCOPED_TRACE("run " + std::to_string(run) + ", keys " + shown_keys);
		Terminal t;
		ASSERT_TRUE(terminal_start(t, dir.path, env, columns));
		ASSERT_TRUE(wait_for_screen(t, "Input"));
		ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "notes.txt\n"));
		ASSERT_TRUE(wait_for_screen(t, "Output"));
		ASSERT_NO_FATAL_FAILURE(type_when_asked(t, keys));
		ASSERT_TRUE(wait_for_quiet(t));
		std::string screen = rendered(t.screen, columns, TERMINAL_LINES, locale.codec);
		std::string shown = name_shown(screen, output_prompt.substr(0, (size_t)columns));
		ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "\n"));
		// The pause after the sentence, whichever it is.
		ASSERT_TRUE(wait_for_screen(t, ".\r\n")) << t.screen;
		ASSERT_NO_FATAL_FAILURE(type_when_asked(t, "\n"));
		EXPECT_EQ(terminal_finish(t), 0);
		std::vector<std::string> names = made(dir.path, {"notes.txt"});
		std::string used = names.empty() ? "" : in_utf8(names[0], locale.charmap != nullptr ? locale.charmap : "UTF-8");
		ASSERT_LE(names.size(), 1u);
		EXPECT_EQ(output_prompt.substr(0, (size_t)columns) + shown,
			  composed(output_prompt.substr(0, (size_t)columns) + used))
			<< screen;
	}
}

INSTANTIATE_TEST_SUITE_P(Locales, RandomEdits,
			 testing::Combine(testing::Range(0, (int)std::size(edited_locales)),
					  testing::Values(20, 24, 80)),
			 [](const testing::TestParamInfo<std::tuple<int, int>> &info) {
				 return test_name(std::string(edited_locales[std::get<0>(info.param)].locale) +
						  " at " + std::to_string(std::get<1>(info.param)));
			 });

}  // namespace
