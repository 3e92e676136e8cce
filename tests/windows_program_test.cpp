// The real Windows program as other programs meet it: through pipes, beside
// a writer that holds the file open, and ended while it trims in place.
// Cross-built and run under Wine.

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const std::string saved = "File is trimmed and saved.";
const std::string not_saved = "Cannot save output file.";

// The program of this build, as Windows names it: the build's path is one
// of the Unix side, which Wine shows on drive Z:.
std::wstring program_path()
{
	std::wstring path = L"Z:";
	for (const char *at = CLEWMARK_EXE; *at != '\0'; at++)
		path += *at == '/' ? L'\\' : (wchar_t)(unsigned char)*at;
	return path;
}

// A folder of its own under the temporary folder, removed with its files.
struct Folder {
	std::wstring path;
	Folder()
	{
		wchar_t temp[MAX_PATH];
		GetTempPathW(MAX_PATH, temp);
		path = std::wstring(temp) + L"clewmark-test-" + std::to_wstring(GetCurrentProcessId()) +
		       L"-" + std::to_wstring(GetTickCount64());
		CreateDirectoryW(path.c_str(), nullptr);
	}
	~Folder()
	{
		for (const std::wstring &name : names(L"*"))
			DeleteFileW((path + L"\\" + name).c_str());
		RemoveDirectoryW(path.c_str());
	}
	std::wstring operator/(const std::wstring &name) const { return path + L"\\" + name; }
	// Names in the folder that match pattern, . and .. aside; with bytes only
	// when written is set.
	std::vector<std::wstring> names(const std::wstring &pattern, bool written = false) const
	{
		std::vector<std::wstring> found;
		WIN32_FIND_DATAW entry;
		HANDLE search = FindFirstFileW((path + L"\\" + pattern).c_str(), &entry);
		if (search == INVALID_HANDLE_VALUE)
			return found;
		do
			if (wcscmp(entry.cFileName, L".") != 0 && wcscmp(entry.cFileName, L"..") != 0 &&
			    (!written || entry.nFileSizeLow > 0 || entry.nFileSizeHigh > 0))
				found.push_back(entry.cFileName);
		while (FindNextFileW(search, &entry));
		FindClose(search);
		return found;
	}
};

void write_file(const std::wstring &name, const std::string &bytes)
{
	HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
				  FILE_ATTRIBUTE_NORMAL, nullptr);
	ASSERT_NE(file, INVALID_HANDLE_VALUE);
	DWORD written = 0;
	ASSERT_TRUE(WriteFile(file, bytes.data(), (DWORD)bytes.size(), &written, nullptr));
	ASSERT_EQ(written, bytes.size());
	CloseHandle(file);
}

std::string read_file(const std::wstring &name)
{
	HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
				  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (file == INVALID_HANDLE_VALUE)
		return "(missing)";
	std::string bytes;
	char part[65536];
	DWORD got;
	while (ReadFile(file, part, sizeof part, &got, nullptr) && got > 0)
		bytes.append(part, got);
	CloseHandle(file);
	return bytes;
}

// The program started in folder with input waiting on its standard input,
// its output and errors to a pipe read from *output.
bool start_program(const Folder &folder, const std::string &input, PROCESS_INFORMATION *started,
		   HANDLE *output)
{
	SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
	HANDLE in_read, in_write, out_read, out_write;
	if (!CreatePipe(&in_read, &in_write, &inherited, 65536))
		return false;
	if (!CreatePipe(&out_read, &out_write, &inherited, 65536))
		return false;
	SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
	SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
	DWORD written = 0;
	WriteFile(in_write, input.data(), (DWORD)input.size(), &written, nullptr);
	CloseHandle(in_write);
	STARTUPINFOW startup = {};
	startup.cb = sizeof startup;
	startup.dwFlags = STARTF_USESTDHANDLES;
	startup.hStdInput = in_read;
	startup.hStdOutput = out_write;
	startup.hStdError = out_write;
	std::wstring command = L"\"" + program_path() + L"\"";
	BOOL ran = CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr,
				  folder.path.c_str(), &startup, started);
	CloseHandle(in_read);
	CloseHandle(out_write);
	*output = out_read;
	return ran && written == input.size();
}

std::string read_to_end(HANDLE pipe)
{
	std::string bytes;
	char part[4096];
	DWORD got;
	while (ReadFile(pipe, part, sizeof part, &got, nullptr) && got > 0)
		bytes.append(part, got);
	CloseHandle(pipe);
	return bytes;
}

struct Outcome {
	std::string out;
	DWORD status = 0xFFFFFFFF;
};

// Waits for the end of a started program, its output read to the end.
Outcome finish(PROCESS_INFORMATION &started, HANDLE output)
{
	Outcome outcome;
	outcome.out = read_to_end(output);
	if (WaitForSingleObject(started.hProcess, 120000) == WAIT_OBJECT_0)
		GetExitCodeProcess(started.hProcess, &outcome.status);
	else
		TerminateProcess(started.hProcess, 1);
	CloseHandle(started.hThread);
	CloseHandle(started.hProcess);
	return outcome;
}

Outcome run_program(const Folder &folder, const std::string &input)
{
	PROCESS_INFORMATION started;
	HANDLE output;
	if (!start_program(folder, input, &started, &output))
		return Outcome{"(not started)"};
	return finish(started, output);
}

struct DeviceCase {
	const char *description;
	const char *input;        // the answers typed
	const char *outcome;      // the sentence
	const wchar_t *file;      // a file the run leaves, or null
	const char *file_bytes;   // its bytes
};

// NUL is read as empty and takes everything, as /dev/null does on Linux.
const DeviceCase device_cases[] = {
	{"NUL as the output takes the copy", "text.txt\nNUL\ny\n\n", "saved", nullptr, nullptr},
	{"nul in small letters too", "text.txt\nnul\ny\n\n", "saved", nullptr, nullptr},
	{"NUL as the input gives an empty copy", "NUL\ncopy.txt\n\n", "saved", L"copy.txt", ""},
	{"NUL at both prompts is no file to replace", "NUL\nNUL\ny\n\n", "not saved", nullptr,
	 nullptr},
};

TEST(WindowsDevices, NulIsReadAsEmptyAndTakesTheWholeCopy)
{
	for (const DeviceCase &c : device_cases) {
		SCOPED_TRACE(c.description);
		Folder folder;
		write_file(folder / L"text.txt", "Title  \r\n\r\n\r\nbody\t\r\n");
		Outcome run = run_program(folder, c.input);
		EXPECT_EQ(run.status, 0u) << run.out;
		bool was_saved = run.out.find(saved) != std::string::npos;
		EXPECT_EQ(was_saved, std::string(c.outcome) == "saved") << run.out;
		if (c.file != nullptr) {
			EXPECT_EQ(read_file(folder / c.file), c.file_bytes);
		}
		EXPECT_EQ(read_file(folder / L"text.txt"), "Title  \r\n\r\n\r\nbody\t\r\n");
		EXPECT_TRUE(folder.names(L".clewmark-*").empty()) << "a copy is left";
	}
}

// Another program's log: a numbered line every 50 ms through the handle
// it holds, until told to stop.
struct Appender {
	HANDLE file = INVALID_HANDLE_VALUE;
	volatile LONG stop = 0;
	volatile LONG lines = 0;
	volatile LONG failed = 0;
};

DWORD WINAPI append_lines(void *context)
{
	Appender &appender = *(Appender *)context;
	while (!appender.stop) {
		std::string line = "line " + std::to_string(appender.lines + 1) + "\r\n";
		DWORD written = 0;
		if (!WriteFile(appender.file, line.data(), (DWORD)line.size(), &written, nullptr) ||
		    written != line.size())
			appender.failed = 1;
		else
			InterlockedIncrement(&appender.lines);
		Sleep(50);
	}
	return 0;
}

TEST(WindowsInPlace, AWriterThatHoldsTheFileLosesNoLine)
{
	Folder folder;
	std::string text;
	for (int i = 0; i < 20000; i++)
		text += "text with blanks after it    \r\n";
	write_file(folder / L"log.txt", text);
	Appender appender;
	// A writer that lets every other program read, write and delete.
	appender.file = CreateFileW((folder / L"log.txt").c_str(), FILE_APPEND_DATA,
				    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
				    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	ASSERT_NE(appender.file, INVALID_HANDLE_VALUE);
	HANDLE thread = CreateThread(nullptr, 0, append_lines, &appender, 0, nullptr);
	ASSERT_NE(thread, nullptr);
	while (appender.lines < 5)
		Sleep(10);
	Outcome run = run_program(folder, "log.txt\nlog.txt\ny\n\n");
	// Lines after the run go to the handle the writer holds.
	LONG after = appender.lines + 5;
	while (appender.lines < after)
		Sleep(10);
	appender.stop = 1;
	WaitForSingleObject(thread, INFINITE);
	CloseHandle(thread);
	CloseHandle(appender.file);
	EXPECT_EQ(appender.failed, 0);
	EXPECT_EQ(run.status, 0u);
	EXPECT_NE(run.out.find(not_saved), std::string::npos) << run.out;
	std::string now = read_file(folder / L"log.txt");
	for (LONG line = 1; line <= appender.lines; line++)
		EXPECT_NE(now.find("line " + std::to_string(line) + "\r\n"), std::string::npos)
			<< "line " << line << " of " << appender.lines << " is lost";
	EXPECT_TRUE(folder.names(L".clewmark-*").empty()) << "a copy is left";
}

// Bytes of the big file whose trim is caught under way.
const size_t big_size = 192u << 20;

TEST(WindowsInPlace, KilledDuringTheTrimLeavesTheOriginalAloneAndNoCopy)
{
	Folder folder;
	const std::string line = "a line with blanks after it    \r\n\r\n\r\n";
	std::string text;
	text.reserve(big_size + line.size());
	while (text.size() < big_size)
		text += line;
	write_file(folder / L"big.txt", text);
	PROCESS_INFORMATION started;
	HANDLE output;
	ASSERT_TRUE(start_program(folder, "big.txt\nbig.txt\ny\n\n", &started, &output));
	// Caught once its copy has bytes (the trim is writing it), and held still.
	std::vector<std::wstring> copies;
	while (copies.empty() && WaitForSingleObject(started.hProcess, 0) == WAIT_TIMEOUT)
		copies = folder.names(L".clewmark-*", true);
	ASSERT_EQ(copies.size(), 1u) << "the trim ended before its copy was seen";
	ASSERT_NE(SuspendThread(started.hThread), (DWORD)-1);
	// Nobody else may write the original meanwhile, nor open the copy.
	HANDLE writer = CreateFileW((folder / L"big.txt").c_str(), FILE_APPEND_DATA,
				    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
				    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	DWORD refused = GetLastError();
	EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
	EXPECT_EQ(refused, (DWORD)ERROR_SHARING_VIOLATION);
	if (writer != INVALID_HANDLE_VALUE)
		CloseHandle(writer);
	HANDLE copy = CreateFileW((folder / copies[0]).c_str(), GENERIC_READ,
				  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
				  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	EXPECT_EQ(copy, INVALID_HANDLE_VALUE) << "the copy can be opened";
	if (copy != INVALID_HANDLE_VALUE)
		CloseHandle(copy);
	// As a crash, or Task Manager, ends it.
	ASSERT_TRUE(TerminateProcess(started.hProcess, 1));
	Outcome run = finish(started, output);
	EXPECT_EQ(run.status, 1u);
	EXPECT_TRUE(folder.names(L".clewmark-*").empty()) << "a copy is left";
	EXPECT_TRUE(read_file(folder / L"big.txt") == text) << "the original changed";
}

}  // namespace
