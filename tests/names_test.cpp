// Names on Windows: the bytes the user typed, in the code page they came in,
// lead to the file of that name. Cross-built and run under Wine.

#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "../src/platform/held_target.h"
#include "../src/platform/platform.h"
#include "../src/platform/windows_names.h"
#include "../src/trim/trim.h"

namespace {

// "Übersicht.txt", and the bytes of that name in two code pages.
const wchar_t wide_name[] = L"\u00DCbersicht.txt";
// The literal is split because a hex escape takes every hex digit after it, and the b and e of the
// name would be read as part of it.
const char name_in_850[] = "\x9A" "bersicht.txt";
const char name_in_1252[] = "\xDC" "bersicht.txt";

// A failed open ends only this helper: the calling test records the failure and runs on.
void write_wide(const wchar_t *name, const std::string &bytes)
{
	// Binary mode, or the C runtime would write each \n as \r\n and the CR LF pairs of the input
	// would reach the disk as \r\r\n.
	FILE *file = _wfopen(name, L"wb");
	ASSERT_NE(file, nullptr);
	fwrite(bytes.data(), 1, bytes.size(), file);
	fclose(file);
}

// The text for a missing file differs from an empty string, so a lost file and an emptied one fail
// a comparison differently.
std::string read_wide(const wchar_t *name)
{
	std::string bytes;
	FILE *file = _wfopen(name, L"rb");
	if (file == nullptr)
		return "(missing)";
	char part[256];
	size_t got;
	while ((got = fread(part, 1, sizeof part, file)) > 0)
		bytes.append(part, got);
	fclose(file);
	return bytes;
}

// Names in the current directory that begin with prefix.
int files_named(const wchar_t *prefix)
{
	WIN32_FIND_DATAW found;
	std::wstring pattern = std::wstring(prefix) + L"*";
	HANDLE search = FindFirstFileW(pattern.c_str(), &found);
	if (search == INVALID_HANDLE_VALUE)
		return 0;
	int count = 0;
	// FindFirstFileW has already delivered the first match, so it is counted before the next is
	// asked for.
	do
		count++;
	while (FindNextFileW(search, &found));
	FindClose(search);
	return count;
}

TEST(WindowsNames, CodePageBytesBecomeTheSameLetter)
{
	wchar_t wide[PLATFORM_PATH_SIZE];
	ASSERT_EQ(widen_name(name_in_850, 850, wide), 0);
	EXPECT_EQ(std::wstring(wide), wide_name);
	ASSERT_EQ(widen_name(name_in_1252, 1252, wide), 0);
	EXPECT_EQ(std::wstring(wide), wide_name);
	// Widening in the wrong code page still succeeds, as 0x9A is a letter in 1252 too; only the
	// resulting name differs.
	ASSERT_EQ(widen_name(name_in_850, 1252, wide), 0);
	EXPECT_NE(std::wstring(wide), wide_name);
}

TEST(WindowsNames, TypedInCodePage850TheFileIsFoundTrimmedAndReplaced)
{
	wchar_t here[MAX_PATH];
	ASSERT_GT(GetTempPathW(MAX_PATH, here), 0u);
	ASSERT_TRUE(SetCurrentDirectoryW(here));
	write_wide(wide_name, "Title  \r\n\r\n\r\nbody\t\r\n");

	platform_use_name_code_page(1252);
	EXPECT_LT(platform_open_read(name_in_850), 0) << "the 850 bytes name another file in 1252";

	platform_use_name_code_page(850);
	EXPECT_EQ(platform_can_read(name_in_850), 1);
	int fd = platform_open_read(name_in_850);
	ASSERT_GE(fd, 0);
	held_target target;
	ASSERT_EQ(platform_hold_target(name_in_850, &target), 0);
	EXPECT_EQ(platform_target_is_file(&target, fd), 1);
	// Both are let go before the trim, since an open handle can keep Windows from replacing a
	// file.
	platform_release_target(&target);
	platform_close(fd);

	// The same name for input and output makes the trim replace its own input.
	strcpy(input_name, name_in_850);
	strcpy(output_name, name_in_850);
	EXPECT_EQ(trim_file(nullptr), TRIM_SAVED);
	EXPECT_EQ(read_wide(wide_name), "Title\r\n\r\nbody\r\n");
	EXPECT_EQ(files_named(L".clewmark-"), 0) << "a temporary file is left";
	DeleteFileW(wide_name);
}

TEST(WindowsInPlace, TheSystemAndHiddenAttributesAreKept)
{
	wchar_t here[MAX_PATH];
	ASSERT_GT(GetTempPathW(MAX_PATH, here), 0u);
	ASSERT_TRUE(SetCurrentDirectoryW(here));
	const wchar_t *name = L"attributes.txt";
	write_wide(name, "Title  \r\n\r\n\r\nbody\t\r\n");
	// Windows sets the archive attribute on files it writes, so it is set from the start and
	// expected at the end.
	const DWORD kept = FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
	ASSERT_TRUE(SetFileAttributesW(name, kept));

	strcpy(input_name, "attributes.txt");
	strcpy(output_name, "attributes.txt");
	EXPECT_EQ(trim_file(nullptr), TRIM_SAVED);
	EXPECT_EQ(read_wide(name), "Title\r\n\r\nbody\r\n");
	// The mask adds the read-only bit, which kept lacks, so the check also fails if the trim
	// leaves the file read-only.
	EXPECT_EQ(GetFileAttributesW(name) & (kept | FILE_ATTRIBUTE_READONLY), kept);
	EXPECT_EQ(files_named(L".clewmark-"), 0) << "a temporary file is left";
	// A read-only file cannot be deleted, so the attributes are reset first, even after a failed
	// check.
	SetFileAttributesW(name, FILE_ATTRIBUTE_NORMAL);
	DeleteFileW(name);
}

}  // namespace
