// The Windows file interfaces over POSIX descriptors: opening with Windows error codes,
// positioned reads, file information and closing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/win_api.h"
#include "tests/support/temp_dir.h"

namespace {

// Drives the Windows file calls against real files in a TempDir and checks results, error codes
// and returned fields. A test opens a handle here or with CreateFileA directly, works on it and
// gives it back through CloseHandle. The last error is state shared by the calls, so it is set to
// 0 ahead of many expected failures; a code left by an earlier one can then not pass for the new
// one. Sizes, times and file indexes arrive as 32-bit halves.
HANDLE OpenForRead(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_FLAG_RANDOM_ACCESS, nullptr);
}

// Gives the time as one count of 100-nanosecond units since 1601. The high half is widened before
// the shift, since shifting a 32-bit value by 32 is undefined.
std::uint64_t Units(FILETIME time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

TEST(WinFileCreate, FailuresCarryWindowsCodes) {
  TempDir dir;
  const std::string file = dir.WriteFile("plain.txt", "x");
  // The link names itself, so following it never ends. symlink stores its target as plain text,
  // which is why the name need not exist yet.
  ASSERT_EQ(symlink("loop", dir.Path("loop").c_str()), 0);
  // The 300-character name is longer than the 255 bytes that common Linux file systems allow for
  // one name. The inner.txt row uses plain.txt as if it were a folder in the middle of the path.
  struct Case {
    const char* name;
    std::string path;
    DWORD code;
  } cases[] = {
      {"missing file", dir.Path("missing.txt"), ERROR_FILE_NOT_FOUND},
      {"empty path", "", ERROR_FILE_NOT_FOUND},
      {"file used as a folder", file + "/inner.txt", ERROR_PATH_NOT_FOUND},
      {"folder", dir.path, ERROR_ACCESS_DENIED},
      {"name too long", dir.Path(std::string(300, 'n')), 206},
      {"symbolic link loop", dir.Path("loop"), 1921},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(OpenForRead(c.path), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.code);
  }
  SetLastError(0);
  // A null path is a bad argument, unlike the empty path above, which counts as a file that is not
  // there.
  EXPECT_EQ(CreateFileA(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // CREATE_NEW must refuse a file that exists instead of opening it.
  EXPECT_EQ(CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
}

TEST(WinFileCreate, ShareModesAreKnownBitsAndNotEnforced) {
  TempDir dir;
  const std::string file = dir.WriteFile("shared.txt", "x");
  struct Case {
    DWORD share;
    bool opens;
  } cases[] = {
      {0, true},
      {FILE_SHARE_READ, true},
      {FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
      {0x8, false},  // no share bit of Windows
      {FILE_SHARE_READ | 0x80000000u, false},
  };
  // Held by an open that shares nothing, the file still opens: POSIX has no mandatory sharing.
  const HANDLE holder = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // The holder stays open through the loop. Without it the rows would show only which share bits
  // are accepted, not that a second open gets past the first.
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.share);
    SetLastError(0);
    const HANDLE opened =
        CreateFileA(file.c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(opened != INVALID_HANDLE_VALUE, c.opens);
    if (opened != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(opened));
    } else {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
  }
  EXPECT_TRUE(CloseHandle(holder));
}

TEST(WinFileAttributes, FolderFileAndMissingPath) {
  TempDir dir;
  // Compared for equality and not by bit, so no other attribute may be set beside this one.
  EXPECT_EQ(GetFileAttributesA(dir.path.c_str()), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesA(dir.WriteFile("f", "x").c_str()), FILE_ATTRIBUTE_NORMAL);
  SetLastError(0);
  EXPECT_EQ(GetFileAttributesA(dir.Path("missing").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(WinFileRead, PositionedReadsIgnoreTheFilePointer) {
  TempDir dir;
  const HANDLE file = OpenForRead(dir.WriteFile("digits.txt", "0123456789"));
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Failure is INVALID_HANDLE_VALUE, but null is no usable handle either: the later calls refuse
  // it with ERROR_INVALID_HANDLE.
  ASSERT_NE(file, nullptr);

  char buffer[16] = {};
  DWORD read = 99;
  OVERLAPPED at{};
  at.Offset = 6;
  ASSERT_TRUE(ReadFile(file, buffer, 3, &read, &at));
  EXPECT_EQ(std::string(buffer, read), "678");
  // A plain read starts at the file pointer, which the positioned read did not move.
  ASSERT_TRUE(ReadFile(file, buffer, 4, &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "0123");
  at.Offset = 8;  // short read at the end
  ASSERT_TRUE(ReadFile(file, buffer, 16, &read, &at));
  EXPECT_EQ(std::string(buffer, read), "89");
  // The last offset has all 32 bits set and must count as a position just below 4 GiB; taken as a
  // signed number it would be -1.
  for (DWORD offset : {10u, 11u, 0xFFFFFFFFu}) {  // at and past the end: success with nothing
    at.Offset = offset;
    // Set to a nonzero count again, so that the 0 below must have been stored by the call.
    read = 99;
    EXPECT_TRUE(ReadFile(file, buffer, 4, &read, &at));
    EXPECT_EQ(read, 0u);
  }
  at.Offset = 0;
  at.OffsetHigh = 0x80000000u;  // beyond what a file position can be
  // The joined offset is 2^63, one above the largest signed 64-bit position. That is an error,
  // unlike the large offsets above, which merely lie past the end.
  EXPECT_FALSE(ReadFile(file, buffer, 4, &read, &at));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(CloseHandle(file));
}

TEST(WinFileRead, HandlesThatNameNoFile) {
  TempDir dir;
  const HANDLE closed = OpenForRead(dir.WriteFile("f.txt", "abc"));
  ASSERT_NE(closed, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(CloseHandle(closed));
  char buffer[4];
  DWORD read = 0;
  OVERLAPPED at{};
  BY_HANDLE_FILE_INFORMATION info{};
  // The closed handle was valid a moment ago, and this test opens nothing in between that could
  // take over its value.
  for (HANDLE handle : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, closed}) {
    SetLastError(0);
    EXPECT_FALSE(ReadFile(handle, buffer, sizeof buffer, &read, &at));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(GetFileInformationByHandle(handle, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(handle));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
}

TEST(WinFileRead, FifoOpensWithoutWaitingAndRefusesPositionedReads) {
  TempDir dir;
  const std::string fifo = dir.Path("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const HANDLE file = OpenForRead(fifo);  // no writer: must not block
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  char buffer[4];
  DWORD read = 0;
  OVERLAPPED at{};
  // A FIFO has no positions to read at. The handle itself is valid, so the code differs from
  // ERROR_INVALID_HANDLE and closing still succeeds.
  EXPECT_FALSE(ReadFile(file, buffer, sizeof buffer, &read, &at));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  EXPECT_TRUE(CloseHandle(file));
}

TEST(WinFileInformation, SizeTimesAndIdentity) {
  TempDir dir;
  const std::string path = dir.WriteFile("info.bin", std::string(1000, 'i'));
  // Access 1970-01-01 00:00:00.5, write 2001-09-09 01:46:40.
  const timespec times[2] = {{0, 500000000}, {1000000000, 123456700}};
  // The access time comes first in the array, then the write time. Both are whole multiples of 100
  // ns, so nothing is lost in FILETIME units.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);

  const HANDLE file = OpenForRead(path);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(GetFileInformationByHandle(file, &info));
  EXPECT_EQ(info.nFileSizeHigh, 0u);
  EXPECT_EQ(info.nFileSizeLow, 1000u);
  EXPECT_EQ(info.nNumberOfLinks, 1u);
  EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ((static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
            static_cast<std::uint64_t>(status.st_ino));
  // 116444736000000000 is the distance from 1601 to 1970 in 100 ns units; half a second adds
  // 5000000.
  EXPECT_EQ(Units(info.ftLastAccessTime), 116444736000000000ull + 5000000ull);
  // A second has 10000000 units, and 123456700 ns are 1234567 units.
  EXPECT_EQ(Units(info.ftLastWriteTime), 116444736000000000ull + 1000000000ull * 10000000ull + 1234567ull);
  // Creation: the birth time where the file system keeps one, else the change time; either way
  // the file was made moments ago (a generous window).
  const std::int64_t created =
      static_cast<std::int64_t>((Units(info.ftCreationTime) - 116444736000000000ull) / 10000000ull);
  // utimensat moves the change time to the present, so the fallback is recent too, although the
  // other two times lie far back.
  EXPECT_LE(std::llabs(created - static_cast<std::int64_t>(std::time(nullptr))), 3600);
  EXPECT_TRUE(CloseHandle(file));
}

}  // namespace
