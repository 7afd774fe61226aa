// Local file access for the file part of an upload: open and sharing, stat, positioned reads, release, and the errno
// convention that every operation follows.
//
// The same cases run on Linux over our Windows layer and, built for Windows, on the system's own
// file functions (under Wine in the tests here): the fixtures are made with each system's own
// calls. Where the two differ the case says so.
#include "upload/local_file.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <winioctl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

constexpr std::uint64_t kFourGiB = 1ull << 32;

#if defined(_WIN32)
// A read at or past the end of the file: Windows ends it with ERROR_HANDLE_EOF, which leaves errno
// as it was; our Linux layer reports a successful read of 0 bytes, which sets errno to 0.
constexpr bool kEndOfFileIsAnError = true;
#else
constexpr bool kEndOfFileIsAnError = false;
#endif

// Makes a file of size bytes with these pieces written at their offsets. The rest is a hole where
// the file system has them (on Windows the file is marked sparse first, where that is allowed).
bool MakeFile(const std::string& path, std::uint64_t size,
              const std::vector<std::pair<std::uint64_t, std::string>>& pieces) {
#if defined(_WIN32)
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD returned = 0;
  (void)DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  bool ok = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
  for (const auto& [offset, bytes] : pieces) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD written = 0;
    ok = ok && WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, &at) &&
         written == bytes.size();
  }
  return CloseHandle(file) && ok;
#else
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
  for (const auto& [offset, bytes] : pieces) {
    ok = ok && pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                   static_cast<ssize_t>(bytes.size());
  }
  return close(fd) == 0 && ok;
#endif
}

// Sets a file's access and write times, in whole seconds since 1970.
bool SetTimes(const std::string& path, std::int64_t access, std::int64_t write) {
#if defined(_WIN32)
  auto fileTime = [](std::int64_t seconds) {
    const auto ticks = static_cast<std::uint64_t>(seconds + 11644473600) * 10000000u;
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(ticks);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return time;
  };
  const HANDLE file = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const FILETIME accessTime = fileTime(access);
  const FILETIME writeTime = fileTime(write);
  const bool ok = SetFileTime(file, nullptr, &accessTime, &writeTime);
  return CloseHandle(file) && ok;
#else
  const timespec times[2] = {{static_cast<time_t>(access), 0}, {static_cast<time_t>(write), 0}};
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
#endif
}

// A Tarvo_File opened on path, released at the end of the scope.
struct OpenFile {
  explicit OpenFile(const std::string& path) { status = Tarvo_File_OpenForRead(&file, path.c_str()); }
  ~OpenFile() { Tarvo_File_Release(&file); }
  Tarvo_File file{};
  Tarvo_Status status{};
};

TEST(LocalFile, OpenFillsTheRecordAndKeepsTheHooks) {
  TempDir dir;
  auto hook = [](void*, const void*, std::int32_t) -> std::int32_t { return 0; };
  int hookData = 0;
  Tarvo_File file{};
  file.offset = 77;
  file.abortReason = 3;
  file.abortHookData = &hookData;
  file.abortHook = hook;
  errno = 99;
  const Tarvo_Status status = Tarvo_File_OpenForRead(&file, dir.WriteFile("a.txt", "abc").c_str());
  EXPECT_EQ(status.code, 200);
  EXPECT_STREQ(status.message, "OK");
  EXPECT_EQ(errno, 0);
  EXPECT_NE(file.handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(file.offset, 0u);
  EXPECT_EQ(file.abortReason, 0);
  EXPECT_EQ(file.length, 3u);  // measured by the open
  EXPECT_EQ(file.abortHookData, &hookData);
  EXPECT_EQ(file.abortHook, +hook);

  Tarvo_File_Release(&file);
  EXPECT_EQ(errno, 0);
  errno = 55;
  Tarvo_File_Release(&file);  // released already: nothing happens
  EXPECT_EQ(errno, 55);
}

TEST(LocalFile, FailuresLeaveTheWindowsCodeInErrnoAndTheStatus) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string path;
    std::int32_t code;
  } cases[] = {
      {"missing", dir.Path("missing.bin"), 2},
      {"missing folder below a file", dir.WriteFile("f", "x") + "/g", 3},
      {"folder", dir.path, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tarvo_File file{};
    file.offset = 9;
    errno = 0;
    const Tarvo_Status status = Tarvo_File_OpenForRead(&file, c.path.c_str());
    EXPECT_EQ(status.code, c.code);
    EXPECT_STREQ(status.message, "open file failed");
    EXPECT_EQ(errno, c.code);
    EXPECT_EQ(file.handle, nullptr);  // the record is not changed
    EXPECT_EQ(file.offset, 9u);
  }

  // A handle that names no open file: stat and read fail with ERROR_INVALID_HANDLE.
  OpenFile closed(dir.WriteFile("c.txt", "abc"));
  ASSERT_EQ(closed.status.code, 200);
  const HANDLE stale = closed.file.handle;
  Tarvo_File_Release(&closed.file);

  Tarvo_FileStat stat{1, 2, 3, 4};
  const Tarvo_Status statStatus = Tarvo_File_GetStat(stale, &stat);
  EXPECT_EQ(statStatus.code, 6);
  EXPECT_STREQ(statStatus.message, "fstat failed");
  EXPECT_EQ(errno, 6);
  EXPECT_EQ(stat.size, 1u);  // untouched
  EXPECT_EQ(stat.creationTime, 4);
  errno = 0;
  EXPECT_EQ(Tarvo_File_HandleStat(stale, &stat), -1);
  EXPECT_EQ(errno, 6);

  char buffer[8];
  errno = 0;
  EXPECT_EQ(Tarvo_File_ReadAt(stale, buffer, sizeof buffer, 0), -1);
  EXPECT_EQ(errno, 6);

  // Releasing a record whose handle was closed behind its back reports through errno only.
  Tarvo_File staleFile{};
  staleFile.handle = stale;
  errno = 0;
  Tarvo_File_Release(&staleFile);
  EXPECT_EQ(errno, 6);
}

// Another program's open of the file, made with the system's own call.
HANDLE OpenElsewhere(const std::string& path, DWORD access, DWORD share) {
  return CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

#if defined(_WIN32)
// An open of a file that another open shares with no one fails so on Windows; our Linux layer
// enforces no share mode, so there it succeeds.
constexpr std::int32_t kUnsharedOpen = 32;  // ERROR_SHARING_VIOLATION
#else
constexpr std::int32_t kUnsharedOpen = 200;
#endif

TEST(LocalFile, OpensBesideOtherProgramsThatWriteTheFile) {
  TempDir dir;
  const std::string path = dir.WriteFile("log.txt", "0123456789");
  struct Case {
    const char* name;
    DWORD access;
    DWORD share;
    std::int32_t code;
  } cases[] = {
      {"held for writing, sharing reading", GENERIC_WRITE, FILE_SHARE_READ, 200},
      {"held for reading and writing, sharing all", GENERIC_READ | GENERIC_WRITE,
       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 200},
      {"held sharing nothing", GENERIC_READ, 0, kUnsharedOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HANDLE other = OpenElsewhere(path, c.access, c.share);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    OpenFile ours(path);
    EXPECT_EQ(ours.status.code, c.code);
    EXPECT_EQ(errno, c.code == 200 ? 0 : c.code);
    if (ours.status.code == 200) {
      char buffer[10];
      EXPECT_EQ(Tarvo_File_ReadAt(ours.file.handle, buffer, sizeof buffer, 0), 10);
      EXPECT_EQ(std::string(buffer, sizeof buffer), "0123456789");
    }
    EXPECT_TRUE(CloseHandle(other));
  }
  // A program that opens the file for writing while ours is open.
  OpenFile ours(path);
  ASSERT_EQ(ours.status.code, 200);
  const HANDLE writer = OpenElsewhere(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE);
  if (writer != INVALID_HANDLE_VALUE) {
    EXPECT_TRUE(CloseHandle(writer));
  }
}

TEST(LocalFile, RenamedAndDeletedWhileOpenItReadsTheBytesAsOpened) {
  TempDir dir;
  const std::string path = dir.WriteFile("report.bin", "abcdef");
  const std::string renamed = dir.Path("report-final.bin");
  OpenFile ours(path);
  ASSERT_EQ(ours.status.code, 200);
#if defined(_WIN32)
  EXPECT_TRUE(MoveFileExA(path.c_str(), renamed.c_str(), 0)) << GetLastError();
#else
  std::error_code failed;
  std::filesystem::rename(path, renamed, failed);
  EXPECT_FALSE(failed);
#endif
  char buffer[6];
  EXPECT_EQ(Tarvo_File_ReadAt(ours.file.handle, buffer, sizeof buffer, 0), 6);
  EXPECT_EQ(std::string(buffer, sizeof buffer), "abcdef");
#if defined(_WIN32)
  EXPECT_TRUE(DeleteFileA(renamed.c_str())) << GetLastError();
#else
  EXPECT_TRUE(std::filesystem::remove(renamed, failed));
#endif
  EXPECT_EQ(Tarvo_File_ReadAt(ours.file.handle, buffer, sizeof buffer, 0), 6);
  EXPECT_EQ(std::string(buffer, sizeof buffer), "abcdef");
}

TEST(LocalFile, EmptyFileAndReadsAtOrPastTheEnd) {
  TempDir dir;
  OpenFile empty(dir.WriteFile("empty", ""));
  ASSERT_EQ(empty.status.code, 200);
  Tarvo_FileStat stat{};
  ASSERT_EQ(Tarvo_File_GetStat(empty.file.handle, &stat).code, 200);
  EXPECT_EQ(stat.size, 0u);
  char buffer[16];
  errno = 44;
  EXPECT_EQ(Tarvo_File_ReadAt(empty.file.handle, buffer, sizeof buffer, 0), 0);
  EXPECT_EQ(errno, kEndOfFileIsAnError ? 44 : 0);

  OpenFile text(dir.WriteFile("text", "hello world"));
  ASSERT_EQ(text.status.code, 200);
  EXPECT_EQ(Tarvo_File_ReadAt(text.file.handle, buffer, 5, 6), 5);
  EXPECT_EQ(std::string(buffer, 5), "world");
  EXPECT_EQ(Tarvo_File_ReadAt(text.file.handle, buffer, sizeof buffer, 9), 2);  // short
  EXPECT_EQ(std::string(buffer, 2), "ld");
  for (const std::uint64_t offset : {std::uint64_t{11}, std::uint64_t{12}, kFourGiB, kFourGiB + 11}) {
    SCOPED_TRACE(offset);
    errno = 44;
    EXPECT_EQ(Tarvo_File_ReadAt(text.file.handle, buffer, sizeof buffer, offset), 0);
    EXPECT_EQ(errno, kEndOfFileIsAnError ? 44 : 0);
  }
}

TEST(LocalFile, SparseFileBeyondFourGiB) {
  TempDir dir;
  const std::string path = dir.Path("sparse.bin");
  const std::uint64_t size = kFourGiB + 4096;  // sparse: costs a block or two on disk
  const std::uint64_t markerAt = kFourGiB + 100;
  // "low" has the same low 32 bits of offset as the marker.
  ASSERT_TRUE(MakeFile(path, size, {{markerAt, "HIGH"}, {100, "low"}}));
  OpenFile big(path);
  ASSERT_EQ(big.status.code, 200);
  Tarvo_FileStat stat{};
  ASSERT_EQ(Tarvo_File_GetStat(big.file.handle, &stat).code, 200);
  EXPECT_EQ(stat.size, size);

  char buffer[8] = {};
  EXPECT_EQ(Tarvo_File_ReadAt(big.file.handle, buffer, 4, markerAt), 4);
  EXPECT_EQ(std::string(buffer, 4), "HIGH");
  EXPECT_EQ(Tarvo_File_ReadAt(big.file.handle, buffer, 3, 100), 3);
  EXPECT_EQ(std::string(buffer, 3), "low");
  EXPECT_EQ(Tarvo_File_ReadAt(big.file.handle, buffer, 8, size - 2), 2);
  EXPECT_EQ(Tarvo_File_ReadAt(big.file.handle, buffer, 8, size), 0);
}

// Sets a file's access and write times (whole seconds since 1970) and reads them back through
// the stat operation.
Tarvo_FileStat StatWithTimes(const std::string& path, std::int64_t access, std::int64_t write) {
  EXPECT_TRUE(SetTimes(path, access, write));
  OpenFile file(path);
  EXPECT_EQ(file.status.code, 200);
  Tarvo_FileStat stat{};
  EXPECT_EQ(Tarvo_File_GetStat(file.file.handle, &stat).code, 200);
  return stat;
}

TEST(LocalFile, TimesInSecondsSince1970) {
  TempDir dir;
  const std::string path = dir.WriteFile("t", "t");
  // Under Wine, opening the file may read it, and a Linux file system mounted with relatime then
  // moves an access time that is older than the write time or a day old to now; there only the
  // write time is held.
  constexpr bool kAccessTimeHolds = !kEndOfFileIsAnError;  // our Linux layer, not Windows
  Tarvo_FileStat stat = StatWithTimes(path, 0, 1);
  if (kAccessTimeHolds) {
    EXPECT_EQ(stat.lastAccessTime, 0);
  }
  EXPECT_EQ(stat.lastWriteTime, 1);
  stat = StatWithTimes(path, 1700000000, 86399);
  if (kAccessTimeHolds) {
    EXPECT_EQ(stat.lastAccessTime, 1700000000);
  }
  EXPECT_EQ(stat.lastWriteTime, 86399);
}

#if !defined(_WIN32)
TEST(LocalFile, TimeBefore1601IsAZeroFileTimeThatWraps) {
  // A time the FILETIME can't hold becomes a zero FILETIME, which converts by unsigned
  // wrap-around. It needs a file system that stores such a time (tmpfs does, ext4 does not).
  const std::string path = "/dev/shm/tarvo-local-file-" + std::to_string(getpid());
  FILE* created = std::fopen(path.c_str(), "w");
  if (created == nullptr) GTEST_SKIP() << "no /dev/shm";
  std::fclose(created);
  constexpr std::int64_t kYear1589 = -12023164800;
  const timespec times[2] = {{static_cast<time_t>(kYear1589), 0}, {static_cast<time_t>(kYear1589), 0}};
  struct stat status {};
  const bool stored = utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 && stat(path.c_str(), &status) == 0 &&
                      status.st_mtim.tv_sec == kYear1589;
  Tarvo_FileStat fileStat{};
  if (stored) fileStat = StatWithTimes(path, kYear1589, kYear1589);
  std::remove(path.c_str());
  if (!stored) GTEST_SKIP() << "the file system can't store a time before 1601";
  EXPECT_EQ(fileStat.lastWriteTime, 1833029933770);
  EXPECT_EQ(fileStat.lastAccessTime, 1833029933770);
}
#endif

// Makes a folder and the folders above it, by their UTF-8 path. On Windows every level is made
// through the \\?\ form, so a path of MAX_PATH units or more is made too.
bool MakeFolders(const std::string& path) {
#if defined(_WIN32)
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, nullptr, 0);
  if (units <= 0) return false;
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, wide.data(), units);
  wide.resize(static_cast<std::size_t>(units - 1));
  for (wchar_t& unit : wide) unit = unit == L'/' ? L'\\' : unit;
  wide = L"\\\\?\\" + wide;
  for (std::size_t at = wide.find(L'\\', 7); at != std::wstring::npos; at = wide.find(L'\\', at + 1)) {
    (void)CreateDirectoryW(wide.substr(0, at).c_str(), nullptr);
  }
  return CreateDirectoryW(wide.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
#else
  std::error_code error;
  std::filesystem::create_directories(path, error);
  return !error;
#endif
}

TEST(LocalFile, AFolderIsSeenByTheNameTheOpenUses) {
  TempDir dir;
  std::string longPath = dir.path;
  while (longPath.size() < 300) longPath += "/folder-of-a-long-path";
  // A name beyond ASCII: its UTF-8 bytes read in the ANSI code page name nothing that exists.
  const std::string wideName = dir.Path(
      "\xE7\x85\xA7\xE7\x89\x87 Gr\xC3\xBC\xC3\x9F"
      "e");
  ASSERT_TRUE(MakeFolders(dir.Path("plain")));
  ASSERT_TRUE(MakeFolders(wideName));
  ASSERT_TRUE(MakeFolders(longPath));
  struct Case {
    const char* name;
    std::string path;
    bool folder;
  } cases[] = {
      {"folder", dir.Path("plain"), true},
      {"folder named beyond ASCII", wideName, true},
      {"folder under a path of 300 units", longPath, true},
      {"file named beyond ASCII", dir.WriteFile("\xE6\x96\x87\xE4\xBB\xB6.bin", "x"), false},
      {"missing", dir.Path("missing"), false},
      {"missing below a long path", longPath + "/missing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Tarvo_File_IsFolder(c.path.c_str()), c.folder);
  }
  EXPECT_FALSE(Tarvo_File_IsFolder(nullptr));
}

}  // namespace
