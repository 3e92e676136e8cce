// Runs the real program in a temporary directory, through a pipe or a
// pseudo-terminal, with every wait bounded.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <map>
#include <string>
#include <vector>

// A fresh directory in parent, removed with everything in it when the test ends.
struct TempDir {
	explicit TempDir(const std::string &parent = "/tmp");
	~TempDir();
	std::string operator/(const std::string &name) const { return path + "/" + name; }
	std::string path;
};

void write_file(const std::string &path, const std::string &bytes);
std::string read_file(const std::string &path);
bool file_present(const std::string &path);
// Names in the directory, sorted, without . and ..
std::vector<std::string> list_dir(const std::string &dir);

struct Outcome {
	std::string out, err;
	int status = -1;  // exit status; 128 + signal after a signal
	bool timed_out = false;
};

// The program under test: CLEWMARK_PROGRAM from the environment (a Windows
// build, say), else this build's program.
const char *program_under_test();
bool program_is_windows();
// text with each line feed as CR LF, as a terminal or the Windows console shows it.
std::string crlf_lines(const std::string &text);
// text as it reaches a pipe from the program under test: a Windows console
// program writes each line feed as CR LF.
std::string console_text(const std::string &text);

// The program under test in dir with input on its standard input (a pipe), killed
// after timeout_ms. prefix, when given, is a command that starts it; env
// holds NAME=value settings added to its environment. The environment
// variable CLEWMARK_WRAPPER, when set, names a command (valgrind, say) that
// every run goes through, after the prefix.
Outcome run_piped(const std::string &dir, const std::string &input, int timeout_ms = 10000,
		  const std::vector<std::string> &prefix = {},
		  const std::vector<std::string> &env = {});

// This build's own program, as run_piped runs the program under test.
Outcome run_this_build(const std::string &dir, const std::string &input);

// The command that drops root's privileges for a test, or nothing when the
// tests do not run as root.
std::vector<std::string> as_nobody();

// Whether nobody may start the program under test and read each of paths:
// not when the build lies in a folder only its owner may enter, as /root.
bool others_can_reach(const std::vector<std::string> &paths);

// For tests that need what only the POSIX build has: links, users, /dev.
#define SKIP_UNLESS_POSIX_PROGRAM()              \
	if (program_is_windows())                \
	GTEST_SKIP() << "needs the POSIX build"

// The calls of each kind that the fault library counted in a run, from its log.
std::map<std::string, int> counts_of(const std::string &log);

// The other end of a FIFO during a run.
enum Partner { NOBODY, WRITER, READER };
// cat at the other end of the FIFO: writing source into it, or reading it
// into received. The shell opens the FIFO before cat starts, and waits there.
pid_t start_partner(Partner partner, const std::string &fifo, const std::string &source,
		    const std::string &received);
// True once the process waits in its open of a FIFO for the other end.
bool waits_for_partner(pid_t pid);
// Waits up to timeout_ms for the partner to end, then ends it.
void stop_partner(pid_t pid, int timeout_ms);

// The program under test on a pseudo-terminal.
struct Terminal {
	pid_t pid = -1;
	int master = -1;
	std::string screen;  // everything the terminal has shown
	~Terminal();
};

// Lines of the pseudo-terminal, as of the emulator that renders it.
enum { TERMINAL_LINES = 24 };

// env as for run_piped; a setting without '=' removes that variable. A
// terminal of the columns given (when not 0: else one that tells no size);
// with piped_input, standard input is a pipe that holds those bytes, and
// only the output goes to the terminal.
bool terminal_start(Terminal &t, const std::string &dir,
		    const std::vector<std::string> &env = {}, int columns = 0,
		    const std::string *piped_input = nullptr);
// As terminal_start, on a terminal of the columns and lines given whose
// settings lack the local modes given (ECHOCTL, say).
bool terminal_start_sized(Terminal &t, const std::string &dir, const std::vector<std::string> &env,
			  int columns, int lines, tcflag_t local_modes_off = 0,
			  const std::string *piped_input = nullptr);
// The settings a new pseudo-terminal has, less the local modes given.
bool new_terminal_settings(struct termios *settings, tcflag_t local_modes_off);
// The terminal's settings as the program has them now.
bool terminal_settings(const Terminal &t, struct termios *settings);
// As terminal_start, but the program stays in the test's session, in a
// process group of its own: one whose parent is in the same session, which a
// suspend stops (the pseudo-terminal is not its controlling terminal).
bool terminal_start_stoppable(Terminal &t, const std::string &dir,
			      const std::vector<std::string> &env = {});
// True when the terminal echoes what is typed.
bool terminal_echoes(const Terminal &t);
// True when the program is stopped (by a suspend), waiting up to timeout_ms.
bool wait_for_stop(Terminal &t, int timeout_ms = 5000);
// Waits until the screen holds text, reading what the program shows.
bool wait_for_screen(Terminal &t, const std::string &text, int timeout_ms = 5000);
// Waits until the program is blocked reading its standard input.
bool wait_for_read(Terminal &t, int timeout_ms = 5000);
// Waits until the program waits for input and has shown nothing new for quiet_ms.
bool wait_for_quiet(Terminal &t, int quiet_ms = 200, int timeout_ms = 5000);
void type(Terminal &t, const std::string &keys);
bool still_running(Terminal &t);
// Waits for the end of the program; its status, or -1 after killing it at the timeout.
int terminal_finish(Terminal &t, int timeout_ms = 5000);

size_t count_of(const std::string &text, const std::string &part);

// A description as the name of a test: letters and digits, '_' for the rest.
std::string test_name(const std::string &description);

// True when folder is on the file system of the magic number statfs gives it.
bool on_file_system(const std::string &folder, long magic);

// What a terminal emulator (pyte) of the columns and lines given shows after
// the bytes, read in the character set given (a Python codec): its lines
// without trailing blanks in UTF-8, then where the cursor stands.
std::string rendered(const std::string &bytes, int columns = 80, int lines = TERMINAL_LINES,
		     const std::string &encoding = "utf-8");

// As rendered, with the screen resized to new_columns once the first at
// bytes have been shown.
std::string rendered_resized(const std::string &bytes, int columns, size_t at, int new_columns);

// Gives the pseudo-terminal a new width, as a resized window does (the
// program gets SIGWINCH).
bool terminal_resize(Terminal &t, int columns, int lines = TERMINAL_LINES);

// The program under test in a tmux server of its own (tmux re-wraps lines
// when its window is resized), in dir with the settings of env.
struct Tmux {
	std::string server;  // the name of its socket
	~Tmux();
};
bool tmux_start(Tmux &t, const std::string &dir, const std::vector<std::string> &env, int columns,
		int lines = TERMINAL_LINES);
// Sends the bytes as keys typed.
bool tmux_type(Tmux &t, const std::string &keys);
// What its window shows, a line for each row, trailing blanks left out.
std::string tmux_screen(Tmux &t);
bool tmux_wait_for_screen(Tmux &t, const std::string &text, int timeout_ms = 5000);
// Waits until the program is blocked reading its standard input.
bool tmux_wait_for_read(Tmux &t, int timeout_ms = 5000);
bool tmux_resize(Tmux &t, int columns, int lines = TERMINAL_LINES);

// What the program writes, as its users see it.
inline const std::string banner = "\n*** Clewmark v1.0 by Oskvald ***\n\n";
inline const std::string input_prompt = "Input filename:  ";
inline const std::string output_prompt = "Output filename: ";
inline const std::string question =
	"Output file already exists. It will be overwritten. Continue? (Y/N) ";
inline const std::string saved = "\nFile is trimmed and saved.\n";
inline const std::string not_saved = "\nCannot save output file.\n";
inline const std::string missing = "\nInput file does not exists.\n";
inline const std::string too_long = "\nFile name is too long (at most 29 bytes).\n";

inline const std::string start = banner + input_prompt;
inline const std::string both_prompts = start + output_prompt;

// A command of the test's own through sh, its standard error thrown away:
// what it printed and its exit status (-1 when it did not exit).
struct Shell {
	std::string out;
	int status;
};
Shell shell(const std::string &command);
bool have(const std::string &tool);

bool ends_with(const std::string &text, const std::string &end);
// True when dir holds a temporary file left by an in-place trim.
bool temporary_left(const std::string &dir);
