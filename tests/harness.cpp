/*
 * Helpers for tests that run a command-line program and check what it prints, how it exits and
 * which files it leaves. The program can run over plain pipes, on a pseudo-terminal, or inside a
 * tmux server started for the test. The pipe runs do everything in one call, while a terminal run
 * is started, then driven by typing and by waits that poll against a deadline, and finally reaped.
 * Output read during those waits gathers in the Terminal's screen string, which later waits
 * search. Smaller helpers handle temporary directories, FIFO partners, shell commands and text.
 */
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

TempDir::TempDir(const std::string &parent)
{
	std::string pattern = parent + "/clewmark-test-XXXXXX";
	// mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
	if (mkdtemp(&pattern[0]) == nullptr)
		ADD_FAILURE() << "cannot make a temporary directory in " << parent;
	path = pattern;
	// Tests may run the program as another user.
	chmod(path.c_str(), 0777);
}

static int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
	return remove(path);
}

TempDir::~TempDir()
{
	// FTW_DEPTH visits a directory after its contents, so remove finds it empty. FTW_PHYS removes
	// a symbolic link itself and does not walk into what it points to.
	nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void write_file(const std::string &path, const std::string &bytes)
{
	std::ofstream file(path, std::ios::binary);
	file << bytes;
}

std::string read_file(const std::string &path)
{
	std::ifstream file(path, std::ios::binary);
	std::stringstream all;
	all << file.rdbuf();
	return all.str();
}

bool file_present(const std::string &path)
{
	struct stat st;
	// lstat does not follow links, so a dangling symbolic link counts as present.
	return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string &dir)
{
	std::vector<std::string> names;
	DIR *d = opendir(dir.c_str());
	// A directory that cannot be opened gives the same empty list as an empty one.
	if (d == nullptr)
		return names;
	while (struct dirent *e = readdir(d)) {
		std::string name = e->d_name;
		if (name != "." && name != "..")
			names.push_back(name);
	}
	closedir(d);
	// readdir promises no order; sorting lets a test compare the list with a fixed one.
	std::sort(names.begin(), names.end());
	return names;
}

static long long now_ms()
{
	struct timespec ts;
	// The monotonic clock keeps deadlines steady when the wall clock is changed.
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

static int status_of(int raw)
{
	if (WIFEXITED(raw))
		return WEXITSTATUS(raw);
	// Follows the shell's convention: a program killed by SIGKILL, signal 9, gives 137.
	return 128 + WTERMSIG(raw);
}

std::vector<std::string> as_nobody()
{
	// Changing user needs root. For any other user the prefix is empty and the program runs as the
	// current user.
	if (geteuid() != 0)
		return {};
	return {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
}

bool others_can_reach(const std::vector<std::string> &paths)
{
	// sh takes the first word after the script as $0, so the program is $0 and the paths start at
	// $1. With one path the script is: test -x "$0" && test -r "$1".
	std::string command = "setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c 'test -x \"$0\"";
	for (size_t i = 0; i < paths.size(); i++)
		command += " && test -r \"$" + std::to_string(i + 1) + "\"";
	command += "' '" + std::string(program_under_test()) + "'";
	for (const std::string &path : paths)
		command += " '" + path + "'";
	return shell(command).status == 0;
}

static std::vector<std::string> wrapper_words()
{
	std::vector<std::string> words;
	const char *wrapper = getenv("CLEWMARK_WRAPPER");
	// Words split at white space alone, so quotes in the variable have no special meaning. An
	// unset variable gives no words.
	std::istringstream split(wrapper ? wrapper : "");
	for (std::string word; split >> word;)
		words.push_back(word);
	return words;
}

const char *program_under_test()
{
	const char *program = getenv("CLEWMARK_PROGRAM");
	// An empty variable counts as unset and falls back to this build's binary.
	return program != nullptr && *program != '\0' ? program : CLEWMARK_BINARY;
}

bool program_is_windows()
{
	return ends_with(program_under_test(), ".exe");
}

std::string crlf_lines(const std::string &text)
{
	std::string crlf;
	for (char c : text) {
		if (c == '\n')
			crlf += '\r';
		crlf += c;
	}
	return crlf;
}

std::string console_text(const std::string &text)
{
	return program_is_windows() ? crlf_lines(text) : text;
}

// Runs the program under test through the wrapper, or this build's own
// program as it is.
static void exec_program(const std::string &dir, const std::vector<std::string> &prefix,
			 const std::vector<std::string> &env, bool under_test)
{
	// This runs in a forked child, so failures leave through _exit, which skips the test process's
	// exit handlers and does not flush its copied stdio buffers.
	if (chdir(dir.c_str()) != 0)
		_exit(126);
	// An entry with "=" sets a variable and one without removes it. putenv keeps the pointer and
	// makes no copy, so env must stay alive until execvp.
	for (const std::string &setting : env) {
		if (setting.find('=') == std::string::npos)
			unsetenv(setting.c_str());
		else
			putenv(const_cast<char *>(setting.c_str()));
	}
	// The prefix comes first, so a change of user made there covers the wrapper as well as the
	// program.
	std::vector<std::string> words = prefix;
	if (under_test)
		for (const std::string &word : wrapper_words())
			words.push_back(word);
	words.push_back(under_test ? program_under_test() : CLEWMARK_BINARY);
	// argv points into the strings of words, so words must not change from here on.
	std::vector<char *> argv;
	for (const std::string &word : words)
		argv.push_back(const_cast<char *>(word.c_str()));
	argv.push_back(nullptr);
	execvp(argv[0], argv.data());
	_exit(127);
}

// Appends what the non-blocking fd holds now.
static void drain(int fd, std::string &bytes)
{
	char buf[4096];
	ssize_t got;
	// Ends at end of file or when read would block. On a blocking descriptor it would wait here
	// for more output.
	while ((got = read(fd, buf, sizeof buf)) > 0)
		bytes.append(buf, (size_t)got);
}

static Outcome run_through_pipes(const std::string &dir, const std::string &input, int timeout_ms,
				 const std::vector<std::string> &prefix,
				 const std::vector<std::string> &env, bool under_test)
{
	Outcome run;
	int in[2], out[2], err[2];
	if (pipe(in) || pipe(out) || pipe(err)) {
		ADD_FAILURE() << "pipe";
		return run;
	}
	pid_t pid = fork();
	if (pid == 0) {
		dup2(in[0], 0);
		dup2(out[1], 1);
		dup2(err[1], 2);
		// The child must drop its copy of in[1], or its standard input would never reach end of
		// file.
		for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
			close(fd);
		exec_program(dir, prefix, env, under_test);
	}
	close(in[0]);
	close(out[1]);
	close(err[1]);
	// A program that does not read its input must not block the loop, which also has to empty the
	// output pipes and watch the deadline.
	fcntl(in[1], F_SETFL, O_NONBLOCK);
	// Writing to a program that has closed its input then fails with EPIPE and does not kill the
	// test process. The setting lasts after this run.
	signal(SIGPIPE, SIG_IGN);
	size_t sent = 0;
	if (input.empty()) {
		// Closing at once gives the program end of file. The -1 makes poll skip the entry and
		// keeps the final loop from closing it again.
		close(in[1]);
		in[1] = -1;
	}
	fcntl(out[0], F_SETFL, O_NONBLOCK);
	fcntl(err[0], F_SETFL, O_NONBLOCK);
	// The run ends when the program exits: a process it started (a Wine
	// service, say) may hold the pipes open for longer.
	long long deadline = now_ms() + timeout_ms;
	int raw = 0;
	while (waitpid(pid, &raw, WNOHANG) == 0) {
		if (now_ms() > deadline) {
			run.timed_out = true;
			kill(pid, SIGKILL);
			waitpid(pid, &raw, 0);
			break;
		}
		struct pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
		// The 10 ms limit brings the loop back to waitpid soon even when no pipe has anything to
		// report.
		poll(fds, 3, 10);
		drain(out[0], run.out);
		drain(err[0], run.err);
		if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
			ssize_t put = write(in[1], input.data() + sent, input.size() - sent);
			if (put > 0)
				sent += (size_t)put;
			// A failed write gives up on the rest of the input; a complete one closes the pipe so
			// that the program sees end of file.
			if (put < 0 || sent == input.size()) {
				close(in[1]);
				in[1] = -1;
			}
		}
	}
	// Output written between the last drain and the exit is still in the pipes.
	drain(out[0], run.out);
	drain(err[0], run.err);
	for (int fd : {in[1], out[0], err[0]})
		if (fd >= 0)
			close(fd);
	run.status = status_of(raw);
	return run;
}

Outcome run_piped(const std::string &dir, const std::string &input, int timeout_ms,
		  const std::vector<std::string> &prefix, const std::vector<std::string> &env)
{
	// A Windows program starts slowly under Wine.
	if (program_is_windows())
		timeout_ms *= 6;
	return run_through_pipes(dir, input, timeout_ms, prefix, env, true);
}

Outcome run_this_build(const std::string &dir, const std::string &input)
{
	return run_through_pipes(dir, input, 10000, {}, {}, false);
}

Terminal::~Terminal()
{
	// terminal_finish sets pid to -1 after reaping, so a finished program is not signalled here.
	if (pid > 0 && still_running(*this)) {
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}
	if (master >= 0)
		close(master);
}

std::map<std::string, int> counts_of(const std::string &log)
{
	std::map<std::string, int> counts;
	// The last "counts " in the log wins, and name and number pairs are read from there on.
	// "counts a 1 counts a 4 b 2" gives a=4 and b=2.
	size_t at = log.rfind("counts ");
	if (at == std::string::npos)
		return counts;
	std::istringstream words(log.substr(at));
	std::string word;
	words >> word;
	for (std::string kind; words >> kind;)
		words >> counts[kind];
	return counts;
}

bool waits_for_partner(pid_t pid)
{
	// 400 tries with 5 ms pauses give about two seconds. wchan names the kernel function the
	// process sleeps in, and wait_for_partner is where opening a FIFO waits for the other end.
	for (int tries = 0; tries < 400; tries++) {
		std::string wchan = read_file("/proc/" + std::to_string(pid) + "/wchan");
		if (wchan == "wait_for_partner")
			return true;
		struct timespec pause = {0, 5000000};
		nanosleep(&pause, nullptr);
	}
	return false;
}

pid_t start_partner(Partner partner, const std::string &fifo, const std::string &source,
		    const std::string &received)
{
	pid_t pid = fork();
	if (pid == 0) {
		// The shell itself opens the FIFO for the redirection, then exec turns it into cat, so the
		// returned pid is cat's and a signal reaches it directly.
		if (partner == WRITER)
			execlp("sh", "sh", "-c", "exec cat \"$1\" > \"$0\"", fifo.c_str(), source.c_str(),
			       (char *)nullptr);
		else
			execlp("sh", "sh", "-c", "exec cat \"$0\" > \"$1\"", fifo.c_str(),
			       received.c_str(), (char *)nullptr);
		_exit(127);
	}
	return pid;
}

void stop_partner(pid_t pid, int timeout_ms)
{
	int status;
	for (int waited = 0; waited < timeout_ms; waited += 5) {
		if (waitpid(pid, &status, WNOHANG) == pid)
			return;
		struct timespec pause = {0, 5000000};
		nanosleep(&pause, nullptr);
	}
	// Past the timeout the partner is killed, and the blocking waitpid reaps it so that no zombie
	// stays behind.
	kill(pid, SIGKILL);
	waitpid(pid, &status, 0);
}

bool new_terminal_settings(struct termios *settings, tcflag_t local_modes_off)
{
	int master, terminal;
	// A throwaway terminal supplies the system's default settings, so they do not depend on where
	// the tests run. The unwanted local modes are cleared before any program sees them.
	if (openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0)
		return false;
	bool got = tcgetattr(terminal, settings) == 0;
	close(terminal);
	close(master);
	settings->c_lflag &= ~local_modes_off;
	return got;
}

bool terminal_start(Terminal &t, const std::string &dir, const std::vector<std::string> &env,
		    int columns, const std::string *piped_input)
{
	return terminal_start_sized(t, dir, env, columns, TERMINAL_LINES, 0, piped_input);
}

bool terminal_start_sized(Terminal &t, const std::string &dir, const std::vector<std::string> &env,
			  int columns, int lines, tcflag_t local_modes_off,
			  const std::string *piped_input)
{
	int in[2] = {-1, -1};
	struct termios settings;
	if (!new_terminal_settings(&settings, local_modes_off))
		return false;
	if (piped_input != nullptr && pipe(in) != 0)
		return false;
	struct winsize size = {(unsigned short)lines, (unsigned short)columns, 0, 0};
	// With columns at 0 no size is passed, and the new terminal keeps the kernel's default size.
	// The settings are in place before the child starts.
	t.pid = forkpty(&t.master, nullptr, &settings, columns > 0 ? &size : nullptr);
	if (t.pid == 0) {
		// Only standard input moves to the pipe; output and errors stay on the terminal.
		if (piped_input != nullptr) {
			dup2(in[0], 0);
			close(in[0]);
			close(in[1]);
		}
		exec_program(dir, {}, env, true);
	}
	if (piped_input != nullptr) {
		close(in[0]);
		// The bytes fit in the pipe: the program need not read them first.
		if (write(in[1], piped_input->data(), piped_input->size()) != (ssize_t)piped_input->size())
			ADD_FAILURE() << "cannot fill the pipe";
		close(in[1]);
	}
	return t.pid > 0;
}

// Reads what the terminal shows for up to wait_ms.
static void read_screen(Terminal &t, int wait_ms)
{
	struct pollfd fd = {t.master, POLLIN, 0};
	// The full wait applies to the first bytes alone. Once some arrive, wait_ms drops to 0 and the
	// loop takes just what is ready.
	while (poll(&fd, 1, wait_ms) > 0 && (fd.revents & POLLIN)) {
		char buf[4096];
		ssize_t got = read(t.master, buf, sizeof buf);
		if (got <= 0)
			return;
		t.screen.append(buf, (size_t)got);
		wait_ms = 0;
	}
}

bool terminal_start_stoppable(Terminal &t, const std::string &dir,
			      const std::vector<std::string> &env)
{
	int terminal = -1;
	if (openpty(&t.master, &terminal, nullptr, nullptr, nullptr) != 0)
		return false;
	t.pid = fork();
	if (t.pid == 0) {
		// forkpty would make the child a session leader in an orphaned process group, which
		// SIGTSTP does not stop. Here it stays in the tests' session but in its own group, so it
		// can be stopped.
		setpgid(0, 0);
		for (int fd = 0; fd <= 2; fd++)
			dup2(terminal, fd);
		close(terminal);
		close(t.master);
		exec_program(dir, {}, env, true);
	}
	close(terminal);
	return t.pid > 0;
}

bool terminal_settings(const Terminal &t, struct termios *settings)
{
	return tcgetattr(t.master, settings) == 0;
}

bool terminal_echoes(const Terminal &t)
{
	struct termios settings;
	return tcgetattr(t.master, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
}

bool wait_for_stop(Terminal &t, int timeout_ms)
{
	long long deadline = now_ms() + timeout_ms;
	for (;;) {
		// With WNOHANG, waitid also returns 0 when nothing has stopped; the zeroed si_pid tells
		// the cases apart. Without WNOWAIT the stop is consumed, so a second call waits for
		// another one.
		siginfo_t info = {};
		if (waitid(P_PID, (id_t)t.pid, &info, WSTOPPED | WNOHANG) == 0 && info.si_pid == t.pid)
			return true;
		if (now_ms() > deadline)
			return false;
		// Reading while waiting keeps the program from blocking on a full terminal buffer.
		read_screen(t, 10);
	}
}

bool wait_for_screen(Terminal &t, const std::string &text, int timeout_ms)
{
	long long deadline = now_ms() + timeout_ms;
	// Searches everything shown since the start, so text from an earlier step matches at once.
	while (t.screen.find(text) == std::string::npos) {
		if (now_ms() > deadline)
			return false;
		read_screen(t, 10);
	}
	return true;
}

// True when /proc shows the program inside read(0, ...).
static bool blocked_in_read(pid_t pid)
{
	std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
	long number = -1;
	std::string fd;
	// The file holds the call number and then its arguments in hex. For a process that is not
	// blocked it holds the word "running": number then becomes 0, which is SYS_read on x86-64, but
	// fd stays empty and the result is still false.
	file >> number >> fd;
	return number == SYS_read && fd == "0x0";
}

bool wait_for_read(Terminal &t, int timeout_ms)
{
	long long deadline = now_ms() + timeout_ms;
	while (!blocked_in_read(t.pid)) {
		if (now_ms() > deadline)
			return false;
		read_screen(t, 5);
	}
	// Collects what the program wrote just before it began to read.
	read_screen(t, 0);
	return true;
}

bool wait_for_quiet(Terminal &t, int quiet_ms, int timeout_ms)
{
	long long deadline = now_ms() + timeout_ms;
	for (;;) {
		size_t shown = t.screen.size();
		read_screen(t, quiet_ms);
		// Silence alone could mean a slow computation, so the program must also be waiting for
		// input.
		if (t.screen.size() == shown && blocked_in_read(t.pid))
			return true;
		if (now_ms() > deadline)
			return false;
	}
}

void type(Terminal &t, const std::string &keys)
{
	if (write(t.master, keys.data(), keys.size()) != (ssize_t)keys.size())
		ADD_FAILURE() << "typing failed";
}

bool still_running(Terminal &t)
{
	// WNOWAIT leaves the status for terminal_finish.
	siginfo_t info = {};
	if (t.pid <= 0 || waitid(P_PID, (id_t)t.pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
		return false;
	// si_pid stays 0 while the program has not exited.
	return info.si_pid == 0;
}

int terminal_finish(Terminal &t, int timeout_ms)
{
	long long deadline = now_ms() + timeout_ms;
	for (;;) {
		int raw;
		pid_t done = waitpid(t.pid, &raw, WNOHANG);
		if (done == t.pid) {
			// The last output may still be in the terminal after the exit, so it is read before
			// returning.
			read_screen(t, 0);
			t.pid = -1;
			return status_of(raw);
		}
		// On timeout the pid is kept, so the caller can try again or leave the killing to the
		// destructor.
		if (now_ms() > deadline)
			return -1;
		read_screen(t, 10);
	}
}

size_t count_of(const std::string &text, const std::string &part)
{
	size_t count = 0;
	// Moving on by one character counts overlapping matches: "aa" occurs twice in "aaa". An empty
	// part also matches at the end of the text.
	for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
		count++;
	return count;
}

std::string rendered(const std::string &bytes, int columns, int lines, const std::string &encoding)
{
	TempDir dir;
	std::string sent = dir / "sent";
	write_file(sent, bytes);
	Shell screen = shell("/usr/bin/python3 " SCREEN_SCRIPT " " + sent + " " + std::to_string(columns) +
			     " " + std::to_string(lines) + " " + encoding);
	// A failure comes back as text, so a comparison with the expected screen fails and shows the
	// reason.
	return screen.status == 0 ? screen.out : "the emulator failed: " + screen.out;
}

std::string rendered_resized(const std::string &bytes, int columns, size_t at, int new_columns)
{
	TempDir dir;
	std::string sent = dir / "sent";
	write_file(sent, bytes);
	Shell screen = shell("/usr/bin/python3 " SCREEN_SCRIPT " " + sent + " " + std::to_string(columns) +
			     " " + std::to_string(TERMINAL_LINES) + " utf-8 " + std::to_string(at) + " " +
			     std::to_string(new_columns));
	return screen.status == 0 ? screen.out : "the emulator failed: " + screen.out;
}

bool terminal_resize(Terminal &t, int columns, int lines)
{
	struct winsize size = {(unsigned short)lines, (unsigned short)columns, 0, 0};
	// Setting the size on the master side also makes the kernel send SIGWINCH to the terminal's
	// foreground process group.
	return ioctl(t.master, TIOCSWINSZ, &size) == 0;
}

// A word as sh reads it, in single quotes.
static std::string sh_quoted(const std::string &word)
{
	std::string out = "'";
	for (char c : word)
		out += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return out + "'";
}

static Shell tmux(const Tmux &t, const std::string &command)
{
	return shell("tmux -L " + t.server + " " + command);
}

Tmux::~Tmux()
{
	if (!server.empty())
		tmux(*this, "kill-server");
}

bool tmux_start(Tmux &t, const std::string &dir, const std::vector<std::string> &env, int columns,
		int lines)
{
	static int servers;
	// The process id and the counter give each session its own tmux server, so test processes
	// running side by side do not share one.
	t.server = "clewmark-test-" + std::to_string(getpid()) + "-" + std::to_string(servers++);
	// env takes the variables to remove before those to set.
	std::string command = "cd " + sh_quoted(dir) + " && exec env", settings;
	for (const std::string &setting : env)
		if (setting.find('=') == std::string::npos)
			command += " -u " + sh_quoted(setting);
		else
			settings += " " + sh_quoted(setting);
	command += settings;
	command += " " + sh_quoted(program_under_test());
	// The command passes through two shells, so its words are quoted once for the pane's shell and
	// the whole again for the one that starts tmux. The exec in it makes the pane's pid the
	// program's own, which tmux_wait_for_read relies on.
	return tmux(t, "-f /dev/null new-session -d -x " + std::to_string(columns) + " -y " +
			       std::to_string(lines) + " " + sh_quoted(command))
		       .status == 0;
}

bool tmux_type(Tmux &t, const std::string &keys)
{
	std::string hex;
	char byte[4];
	for (unsigned char c : keys) {
		// Hex keeps tmux from reading the text as key names: "a" and Escape become " 61 1b". Four
		// bytes hold the space, two digits and the terminating null.
		snprintf(byte, sizeof byte, " %02x", c);
		hex += byte;
	}
	return tmux(t, "send-keys -H" + hex).status == 0;
}

std::string tmux_screen(Tmux &t)
{
	return tmux(t, "capture-pane -p").out;
}

bool tmux_wait_for_screen(Tmux &t, const std::string &text, int timeout_ms)
{
	long long deadline = now_ms() + timeout_ms;
	// Looks at the pane as it is now, so text already overwritten or scrolled away is not found,
	// unlike in wait_for_screen.
	while (tmux_screen(t).find(text) == std::string::npos) {
		if (now_ms() > deadline)
			return false;
		usleep(20000);
	}
	return true;
}

bool tmux_wait_for_read(Tmux &t, int timeout_ms)
{
	long long deadline = now_ms() + timeout_ms;
	for (;;) {
		Shell pid = tmux(t, "display-message -p '#{pane_pid}'");
		if (pid.status == 0 && blocked_in_read((pid_t)atol(pid.out.c_str())))
			return true;
		if (now_ms() > deadline)
			return false;
		usleep(10000);
	}
}

bool tmux_resize(Tmux &t, int columns, int lines)
{
	return tmux(t, "resize-window -x " + std::to_string(columns) + " -y " + std::to_string(lines))
		       .status == 0;
}

std::string test_name(const std::string &description)
{
	std::string name;
	for (char c : description)
		name += isalnum((unsigned char)c) ? c : '_';
	return name;
}

bool on_file_system(const std::string &folder, long magic)
{
	struct statfs st;
	return statfs(folder.c_str(), &st) == 0 && (long)st.f_type == magic;
}

bool ends_with(const std::string &text, const std::string &end)
{
	// The size check comes first, because the unsigned subtraction would wrap around for a text
	// shorter than the ending.
	return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool temporary_left(const std::string &dir)
{
	for (const std::string &name : list_dir(dir))
		if (name.rfind(".clewmark-", 0) == 0)
			return true;
	return false;
}

Shell shell(const std::string &command)
{
	Shell result{"", -1};
	FILE *pipe = popen((command + " 2>/dev/null").c_str(), "r");
	if (pipe == nullptr)
		return result;
	char buffer[4096];
	size_t got;
	// Reads to end of file before pclose, so a command with much output does not block on a full
	// pipe.
	while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
		result.out.append(buffer, got);
	int raw = pclose(pipe);
	// A status of -1 means that the shell could not be started or did not exit normally.
	result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
	return result;
}

bool have(const std::string &tool)
{
	return shell("command -v " + tool).status == 0;
}
