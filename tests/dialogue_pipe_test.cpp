// The whole dialogue with standard input from a pipe: every byte on standard
// output, the exit status and the files left behind.

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

// Each part of this text sets off one change seen in notes_trimmed: blanks at a line's end go, the
// two empty lines after the title become one, the tab before "body" stays, the line holding a
// single blank counts as empty, and the last line gains the line end it lacked. Every line end
// comes out as CR LF.
const std::string notes = "Title  \n\n\n\tbody\t\r\n \nend";
const std::string notes_trimmed = "Title\r\n\r\n\tbody\r\n\r\nend\r\n";

// 25 letters and the four bytes of ".txt" make 29, the longest name taken; one letter more makes
// the shortest one refused.
const std::string name29 = std::string(25, 'n') + ".txt";
const std::string name30 = std::string(26, 'n') + ".txt";
// The limit counts bytes: in UTF-8 a euro sign takes three and an e acute two.
const std::string euro = "\xE2\x82\xAC", e_acute = "\xC3\xA9";
std::string times(int count, const std::string &part)
{
	std::string all;
	for (int i = 0; i < count; i++)
		all += part;
	return all;
}
// Seven euro signs of three bytes and the eight of "euro.txt" make 21 + 8 = 29 bytes, but 7 + 8 =
// 15 characters.
const std::string name29_in_15_characters = times(7, euro) + "euro.txt";
// Thirteen letters of two bytes and ".txt" make 26 + 4 = 30 bytes in 17 characters. A limit that
// counted characters would take this name, so the refusal shows that bytes are counted.
const std::string name30_in_17_characters = times(13, e_acute) + ".txt";

// One run of the program in a fresh directory. The out text is compared whole, so a prompt or
// question too many or too few fails the row.
struct Case {
	const char *what;
	std::map<std::string, std::string> files;  // name and bytes; "/" makes a directory
	std::string input;
	std::string out;
	int status;
	// A file listed only in files and not here must still exist after the run, but its bytes are
	// not compared.
	std::map<std::string, std::string> after;  // bytes expected in files afterwards
	// Has a default so that rows which run on every platform can leave it out.
	bool posix_only = false;                    // names a POSIX device or UTF-8 names
};

// The question is printed again for each character that is neither yes nor no, and the line end or
// blank that closed the output name is the first such character. So "out.txt\ny" shows it twice,
// and "out.txt x1 Yes" five times: blank, x, 1 and blank are each refused, then Y is taken. In
// these rows the status is 1 when no input file could be opened, 2 when the answer was no or never
// came, and 0 otherwise, even when the output was not saved.
const Case cases[] = {
	{"typical run", {{"notes.txt", notes}}, "notes.txt\nclean.txt\n\n",
	 both_prompts + saved, 0, {{"clean.txt", notes_trimmed}}},
	{"missing input: output never asked for", {}, "nothere.txt\nclean.txt\n",
	 start + missing, 1, {}},
	{"existing output, line end then y", {{"a.txt", notes}, {"out.txt", "old"}},
	 "a.txt\nout.txt\ny\n", both_prompts + question + question + saved, 0,
	 {{"out.txt", notes_trimmed}}},
	{"existing output, answer n", {{"a.txt", notes}, {"out.txt", "old"}},
	 "a.txt\nout.txt\nn\n", both_prompts + question + question, 2, {{"out.txt", "old"}}},
	{"existing output, answer No", {{"a.txt", notes}, {"out.txt", "old"}},
	 "a.txt out.txt No\n", both_prompts + question + question, 2, {{"out.txt", "old"}}},
	{"question repeated once per other character",
	 {{"a.txt", notes}, {"out.txt", "old"}}, "a.txt out.txt x1 Yes\n",
	 both_prompts + question + question + question + question + question + saved, 0,
	 {{"out.txt", notes_trimmed}}},
	{"two names on one line", {{"a.txt", notes}}, "a.txt b.txt\n",
	 both_prompts + saved, 0, {{"b.txt", notes_trimmed}}},
	{"empty lines before the names", {{"a.txt", notes}}, "\n\n \t\n  a.txt\n\n\n b.txt\n",
	 both_prompts + saved, 0, {{"b.txt", notes_trimmed}}},
	{"a name ends at a blank", {{"my", notes}}, "my file.txt\n",
	 both_prompts + saved, 0, {{"file.txt", notes_trimmed}}},
	{"carriage returns in typed names are dropped", {{"a.txt", notes}}, "a.t\rxt\r\nb.txt\r\n",
	 both_prompts + saved, 0, {{"b.txt", notes_trimmed}}},
	{"Ctrl-Z ends standard input", {{"a.txt", notes}}, "a.txt\n\x1A" "b.txt\n",
	 both_prompts + not_saved, 0, {}},
	{"directory as input", {{"sub", "/"}}, "sub\nout.txt\n", start + missing, 1, {}},
	{"directory as output", {{"a.txt", notes}, {"sub", "/"}}, "a.txt\nsub\n",
	 both_prompts + not_saved, 0, {}},
	{"missing output directory", {{"a.txt", notes}}, "a.txt\nnodir/out.txt\n",
	 both_prompts + not_saved, 0, {}},
	{"end of input at the input prompt", {}, "", start + missing, 1, {}},
	{"end of input at the output prompt", {{"a.txt", notes}}, "a.txt",
	 both_prompts + not_saved, 0, {}},
	{"end of input at the question", {{"a.txt", notes}, {"out.txt", "old"}},
	 "a.txt\nout.txt", both_prompts + question, 2, {{"out.txt", "old"}}},
	{"a 29-character name is taken", {{name29, notes}}, name29 + "\nb.txt\n",
	 both_prompts + saved, 0, {{"b.txt", notes_trimmed}}},
	{"a 30-character name is refused and asked again", {{"a.txt", notes}},
	 name30 + "\na.txt\n" + name30 + " b.txt\n",
	 start + too_long + input_prompt + output_prompt + too_long + output_prompt + saved, 0,
	 {{"b.txt", notes_trimmed}}},
	{"a name of 29 bytes in 15 characters is taken", {{name29_in_15_characters, notes}},
	 name29_in_15_characters + "\nb.txt\n", both_prompts + saved, 0, {{"b.txt", notes_trimmed}},
	 true},
	{"a name of 30 bytes in 17 characters is refused", {{name30_in_17_characters, notes}},
	 name30_in_17_characters + "\n", start + too_long + input_prompt + missing, 1, {}, true},
	{"same file by the same name", {{"notes.txt", notes}}, "notes.txt\nnotes.txt\ny\n",
	 both_prompts + question + question + saved, 0, {{"notes.txt", notes_trimmed}}},
	{"same file by another name", {{"notes.txt", notes}}, "notes.txt\n./notes.txt\ny\n",
	 both_prompts + question + question + saved, 0, {{"notes.txt", notes_trimmed}}},
	{"output /dev/full", {{"a.txt", notes}}, "a.txt\n/dev/full\ny\n",
	 both_prompts + question + question + not_saved, 0, {}, true},
	{"input bytes to the first Ctrl-Z", {{"a.txt", "one \n\x1A two\n"}}, "a.txt\nb.txt\n",
	 both_prompts + saved, 0, {{"b.txt", "one\r\n"}}},
	{"empty input gives an empty output", {{"a.txt", ""}}, "a.txt\nb.txt\n",
	 both_prompts + saved, 0, {{"b.txt", ""}}},
};

std::vector<std::string> names_after(const Case &c)
{
	// The map serves as a sorted set: a name in both files and after, such as an output that is
	// replaced, is counted once, and the names come out in the order that the comparison with
	// list_dir needs.
	std::map<std::string, int> names;
	for (const auto &f : c.files)
		names[f.first] = 1;
	for (const auto &f : c.after)
		names[f.first] = 1;
	std::vector<std::string> sorted;
	for (const auto &n : names)
		sorted.push_back(n.first);
	return sorted;
}

TEST(DialogueThroughPipe, TableOfRuns)
{
	// The names that stand at the limit are of the sizes their cases say.
	ASSERT_EQ(name29.size(), 29u);
	ASSERT_EQ(name30.size(), 30u);
	ASSERT_EQ(name29_in_15_characters.size(), 29u);
	ASSERT_EQ(name30_in_17_characters.size(), 30u);
	for (const Case &c : cases) {
		if (c.posix_only && program_is_windows())
			continue;
		// Names the row in each failure message, as all rows share the same assertions.
		SCOPED_TRACE(c.what);
		TempDir dir;
		for (const auto &f : c.files) {
			if (f.second == "/")
				mkdir((dir / f.first).c_str(), 0755);
			else
				write_file(dir / f.first, f.second);
		}
		Outcome run = run_piped(dir.path, c.input);
		// Ends the whole test, not just this row, since the output and status of a run cut short
		// would say nothing.
		ASSERT_FALSE(run.timed_out);
		EXPECT_EQ(run.out, console_text(c.out));
		EXPECT_EQ(run.err, "");
		EXPECT_EQ(run.status, c.status);
		for (const auto &f : c.after)
			EXPECT_EQ(read_file(dir / f.first), f.second) << f.first;
		// Nothing else was created, and no temporary file is left behind.
		EXPECT_EQ(list_dir(dir.path), names_after(c));
	}
}

TEST(DialogueThroughPipe, SameFileThroughSymbolicLinkReplacesTheTarget)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	TempDir dir;
	write_file(dir / "notes.txt", notes);
	// A mode unlike the 0644 that a new file gets under the common umask 022, so that a
	// replacement which lost the old mode would show.
	chmod((dir / "notes.txt").c_str(), 0640);
	// The link's target is relative, so it is looked up from the link's own directory.
	ASSERT_EQ(symlink("notes.txt", (dir / "link.txt").c_str()), 0);
	Outcome run = run_piped(dir.path, "notes.txt\nlink.txt\ny\n");
	EXPECT_EQ(run.out, console_text(both_prompts + question + question + saved));
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(read_file(dir / "notes.txt"), notes_trimmed);
	struct stat st;
	// lstat looks at the link itself: had the program renamed its result over link.txt, a regular
	// file would stand here. The stat below then checks the target's mode.
	ASSERT_EQ(lstat((dir / "link.txt").c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	ASSERT_EQ(stat((dir / "notes.txt").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"link.txt", "notes.txt"}));
}

TEST(DialogueThroughPipe, SameFileThroughHardLink)
{
	TempDir dir;
	write_file(dir / "notes.txt", notes);
	ASSERT_EQ(link((dir / "notes.txt").c_str(), (dir / "other.txt").c_str()), 0);
	Outcome run = run_piped(dir.path, "notes.txt other.txt y\n");
	EXPECT_EQ(run.out, console_text(both_prompts + question + question + saved));
	// Only the name given as output is read back; whether both names still share one file is left
	// open.
	EXPECT_EQ(read_file(dir / "other.txt"), notes_trimmed);
	EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"notes.txt", "other.txt"}));
}

TEST(DialogueThroughPipe, SameFileInDirectoryThatCannotBeWrittenKeepsTheOriginal)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	// The temporary file cannot be made, so the original must stay as it was.
	TempDir dir;
	mkdir((dir / "locked").c_str(), 0755);
	write_file(dir / "locked/notes.txt", notes);
	// Set after the file is written, as no entry can be made in the directory from here on. The
	// file itself gets mode 0666, so only the directory stands in the way.
	chmod((dir / "locked").c_str(), 0555);
	chmod((dir / "locked/notes.txt").c_str(), 0666);
	// Root passes permission checks whatever the mode bits say, so the program has to run as an
	// ordinary user for the modes to count.
	Outcome run = run_piped(dir.path, "locked/notes.txt\nlocked/notes.txt\ny\n", 10000, as_nobody());
	EXPECT_EQ(run.out, console_text(both_prompts + question + question + not_saved));
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(read_file(dir / "locked/notes.txt"), notes);
	EXPECT_EQ(list_dir(dir / "locked"), std::vector<std::string>{"notes.txt"});
	// Deleting a file takes write permission on its directory, so the permission is given back
	// before the directory is cleared away.
	chmod((dir / "locked").c_str(), 0755);
}

TEST(DialogueThroughPipe, SameFileThatMayNotBeWrittenIsLeftAlone)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	// The directory may be written, so a rename could replace the file.
	TempDir dir;
	write_file(dir / "notes.txt", notes);
	// A rename asks for permission on the directory only, so the file's own mode has to be
	// respected for the original to survive here.
	chmod((dir / "notes.txt").c_str(), 0444);
	Outcome run = run_piped(dir.path, "notes.txt notes.txt y\n", 10000, as_nobody());
	EXPECT_EQ(run.out, console_text(both_prompts + question + question + not_saved));
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(read_file(dir / "notes.txt"), notes);
	EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"notes.txt"});
}

TEST(DialogueThroughPipe, UnreadableOutputCountsAsNotExisting)
{
	SKIP_UNLESS_POSIX_PROGRAM();
	TempDir dir;
	write_file(dir / "a.txt", notes);
	write_file(dir / "out.txt", "old");
	chmod((dir / "a.txt").c_str(), 0644);
	// Write permission without read: the expected output has no question, and the file is still
	// overwritten.
	chmod((dir / "out.txt").c_str(), 0222);
	// Run as root, the program runs as nobody, who is to own the file.
	if (geteuid() == 0) {
		ASSERT_EQ(chown((dir / "out.txt").c_str(), 65534, 65534), 0);
	}
	Outcome run = run_piped(dir.path, "a.txt\nout.txt\n", 10000, as_nobody());
	EXPECT_EQ(run.out, console_text(both_prompts + saved));
	EXPECT_EQ(run.status, 0);
	// The test may itself run as an ordinary user, who could not read the file back with mode
	// 0222.
	chmod((dir / "out.txt").c_str(), 0644);
	EXPECT_EQ(read_file(dir / "out.txt"), notes_trimmed);
}

// Bytes that exercise every rule but Ctrl-Z's, the same for every run of the
// test: a Ctrl-Z would end the input, and the bytes after it would go untried.
std::string mixed_bytes(size_t size)
{
	// Repeated characters are picked more often: of the 21 bytes, four are blanks and three are
	// line feeds, which makes runs of blanks and empty lines common.
	static const char alphabet[] = "abc xyz\t\t   \n\n\n\r\r\v\f\xA0\xFF";
	std::string bytes;
	// The fixed seed and unsigned arithmetic, which wraps at 32 bits, give the same bytes on every
	// run.
	unsigned state = 12345;
	for (size_t i = 0; i < size; i++) {
		state = state * 1103515245u + 12345u;
		// The 1 leaves out the string's closing zero, so pick runs from 0 to 20. The first state
		// is 3554416254; shifted by 16 it is 54236, and 54236 % 21 = 14, a line feed.
		size_t pick = (state >> 16) % (sizeof alphabet - 1);
		// Now and then a long line or a zero byte.
		if ((state >> 8) % 4099 == 0)
			bytes += std::string(300, 'L');
		// Adds one byte per round, so the result is at least size bytes long, and 300 longer for
		// each run of L above.
		bytes += (state >> 4) % 50021 == 0 ? '\0' : alphabet[pick];
	}
	return bytes;
}

TEST(CrossBuild, OutputFilesSameAsThisBuild)
{
	// Without another program to compare, both runs would use the same build and prove nothing.
	if (std::string(program_under_test()) == CLEWMARK_BINARY)
		GTEST_SKIP() << "set CLEWMARK_PROGRAM to another build's program";
	// "abc\x1A" and "def" are separate literals because d, e and f are hex digits and would be
	// read as part of the escape.
	const std::string inputs[] = {notes, "", "\n\n\n", std::string(255, 'a') + "\n\n",
				      "one\rtwo\rthree\r", "abc\x1A" "def", mixed_bytes(300000)};
	for (const std::string &input : inputs) {
		TempDir dir;
		write_file(dir / "in.txt", input);
		// This build's output is the reference. Both runs read the same in.txt and write to
		// different names, so neither meets an existing file and its question.
		Outcome here = run_this_build(dir.path, "in.txt here.txt\n");
		Outcome there = run_piped(dir.path, "in.txt there.txt\n");
		ASSERT_EQ(here.status, 0);
		ASSERT_EQ(there.status, 0);
		EXPECT_EQ(there.out, console_text(here.out));
		// On failure the input's size tells which one it was.
		EXPECT_EQ(read_file(dir / "there.txt"), read_file(dir / "here.txt"))
			<< input.size() << " bytes of input";
	}
}

}  // namespace
