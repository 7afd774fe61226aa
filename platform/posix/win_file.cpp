// Files under their Windows names: CreateFileA, ReadFile (at an OVERLAPPED position),
// GetFileInformationByHandle, GetFileType, CloseHandle and GetFileAttributesA over POSIX
// descriptors and paths.
//
// A HANDLE carries the descriptor plus one, so that descriptor 0 is not the null handle and
// nothing has to be allocated per file; INVALID_HANDLE_VALUE (-1) and null never name a file.
// Failures leave a Windows error code for GetLastError, translated from errno by the layer's one table
// (win_errno.h).
//
// Differences from the system's own behaviour that callers may notice:
// - the share mode is not enforced (POSIX has no mandatory sharing locks): every open behaves as
//   one that shares reading, writing and deleting, and meets no other open's share mode; only
//   bits that Windows does not know are refused, as it refuses them;
// - a read at or past the end of the file succeeds with 0 bytes (Windows may also report
//   ERROR_HANDLE_EOF; callers accept both);
// - only GENERIC_READ / GENERIC_WRITE and OPEN_EXISTING / CREATE_NEW / CREATE_ALWAYS are known.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>

#include "platform/file_time.h"
#include "platform/posix/win_errno.h"
#include "platform/win_api.h"

namespace {

// A file operation's failure whose errno the table does not list: the function failed, for no
// reason Windows has a closer code for.
constexpr DWORD kUnlistedFileError = ERROR_INVALID_FUNCTION;

BOOL FailWith(DWORD code) {
  SetLastError(code);
  return FALSE;
}

BOOL FailWithErrno() {
  return FailWith(Win_ErrorFromErrno(errno, kUnlistedFileError));
}

HANDLE HandleOf(int fd) {
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd) + 1);
}

// The descriptor of a handle, or -1 for null, INVALID_HANDLE_VALUE and values that can't be one.
int DescriptorOf(HANDLE handle) {
  const std::intptr_t value = reinterpret_cast<std::intptr_t>(handle) - 1;
  if (value < 0 || value > INT_MAX) return -1;
  return static_cast<int>(value);
}

// Signed forms of the FILETIME constants, for the clamping below.
constexpr auto kFileTimeUnixEpoch = static_cast<std::int64_t>(Tarvo_FileTime_UnixEpoch);
constexpr auto kFileTimeUnitsPerSecond = static_cast<std::int64_t>(Tarvo_FileTime_UnitsPerSecond);

// A POSIX time as a FILETIME; times before 1601 (or beyond its range) are clamped.
FILETIME FileTimeOf(std::int64_t seconds, std::int64_t nanoseconds) {
  constexpr std::int64_t kMinSeconds = -kFileTimeUnixEpoch / kFileTimeUnitsPerSecond;
  constexpr std::int64_t kMaxSeconds = (INT64_MAX - kFileTimeUnixEpoch) / kFileTimeUnitsPerSecond - 1;
  std::uint64_t units = 0;
  if (seconds >= kMaxSeconds) {
    units = static_cast<std::uint64_t>(INT64_MAX);
  } else if (seconds >= kMinSeconds) {
    units = static_cast<std::uint64_t>(kFileTimeUnixEpoch + seconds * kFileTimeUnitsPerSecond +
                                       nanoseconds / 100);
  }
  return FILETIME{static_cast<DWORD>(units), static_cast<DWORD>(units >> 32)};
}

// The file's birth time when the file system records it, else its status change time.
FILETIME CreationTimeOf(int fd, const struct stat& info) {
#if defined(STATX_BTIME)
  struct statx extended {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &extended) == 0 && (extended.stx_mask & STATX_BTIME) != 0) {
    return FileTimeOf(extended.stx_btime.tv_sec, extended.stx_btime.tv_nsec);
  }
#else
  (void)fd;
#endif
  return FileTimeOf(info.st_ctim.tv_sec, info.st_ctim.tv_nsec);
}

}  // namespace

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, void* /*securityAttributes*/,
                   DWORD creationDisposition, DWORD /*flagsAndAttributes*/, HANDLE /*templateFile*/) {
  constexpr DWORD kKnownShareBits = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  if (fileName == nullptr || (shareMode & ~kKnownShareBits) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const bool reads = (desiredAccess & GENERIC_READ) != 0;
  const bool writes = (desiredAccess & GENERIC_WRITE) != 0;
  int flags = O_CLOEXEC | O_NOCTTY | (reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY);
  switch (creationDisposition) {
    case OPEN_EXISTING:
      break;
    case CREATE_NEW:
      flags |= O_CREAT | O_EXCL;
      break;
    case CREATE_ALWAYS:
      flags |= O_CREAT | O_TRUNC;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  // O_NONBLOCK keeps the open of a FIFO without a writer from waiting forever; it is cleared
  // again at once, and regular files ignore it anyway.
  int fd = -1;
  do {
    fd = open(fileName, flags | O_NONBLOCK, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    FailWithErrno();
    return INVALID_HANDLE_VALUE;
  }
  struct stat info {};
  DWORD failure = ERROR_SUCCESS;
  if (fstat(fd, &info) != 0) {
    failure = Win_ErrorFromErrno(errno, kUnlistedFileError);
  } else if (S_ISDIR(info.st_mode)) {
    failure = ERROR_ACCESS_DENIED;  // a folder is not opened as a file without backup semantics
  } else {
    const int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)
      failure = Win_ErrorFromErrno(errno, kUnlistedFileError);
  }
  if (failure != ERROR_SUCCESS) {
    close(fd);
    SetLastError(failure);
    return INVALID_HANDLE_VALUE;
  }
  return HandleOf(fd);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, DWORD* bytesRead, OVERLAPPED* overlapped) {
  if (bytesRead != nullptr) *bytesRead = 0;
  const int fd = DescriptorOf(file);
  if (fd < 0) return FailWith(ERROR_INVALID_HANDLE);
  if (buffer == nullptr && bytesToRead != 0) return FailWith(ERROR_INVALID_PARAMETER);

  std::uint64_t position = 0;
  if (overlapped != nullptr) {
    position = (static_cast<std::uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset;
    if (position > static_cast<std::uint64_t>(INT64_MAX)) return FailWith(ERROR_INVALID_PARAMETER);
  }
  // A synchronous read on Windows returns the whole count unless the file ends first; POSIX may
  // return less, so keep reading until the count is reached or the end of the file.
  char* out = static_cast<char*>(buffer);
  DWORD total = 0;
  while (total < bytesToRead) {
    const std::size_t want = bytesToRead - total;
    const ssize_t got = overlapped != nullptr
                            ? pread(fd, out + total, want, static_cast<off_t>(position + total))
                            : read(fd, out + total, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return FailWithErrno();
    }
    if (got == 0) break;
    total += static_cast<DWORD>(got);
  }
  if (bytesRead != nullptr) *bytesRead = total;
  return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  const int fd = DescriptorOf(file);
  if (fd < 0) return FailWith(ERROR_INVALID_HANDLE);
  if (info == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  struct stat status {};
  if (fstat(fd, &status) != 0) return FailWithErrno();

  BY_HANDLE_FILE_INFORMATION out{};
  out.dwFileAttributes = S_ISDIR(status.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  out.ftCreationTime = CreationTimeOf(fd, status);
  out.ftLastAccessTime = FileTimeOf(status.st_atim.tv_sec, status.st_atim.tv_nsec);
  out.ftLastWriteTime = FileTimeOf(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
  out.dwVolumeSerialNumber = static_cast<DWORD>(status.st_dev);
  const std::uint64_t size = status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
  out.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  out.nFileSizeLow = static_cast<DWORD>(size);
  out.nNumberOfLinks = static_cast<DWORD>(status.st_nlink);
  const std::uint64_t index = static_cast<std::uint64_t>(status.st_ino);
  out.nFileIndexHigh = static_cast<DWORD>(index >> 32);
  out.nFileIndexLow = static_cast<DWORD>(index);
  *info = out;
  return TRUE;
}

DWORD GetFileType(HANDLE file) {
  const int fd = DescriptorOf(file);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0) {
    SetLastError(fd < 0 ? ERROR_INVALID_HANDLE : Win_ErrorFromErrno(errno, kUnlistedFileError));
    return FILE_TYPE_UNKNOWN;
  }
  SetLastError(ERROR_SUCCESS);
  if (S_ISREG(status.st_mode)) return FILE_TYPE_DISK;
  if (S_ISCHR(status.st_mode)) return FILE_TYPE_CHAR;
  if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) return FILE_TYPE_PIPE;
  return FILE_TYPE_UNKNOWN;
}

BOOL CloseHandle(HANDLE object) {
  const int fd = DescriptorOf(object);
  if (fd < 0) return FailWith(ERROR_INVALID_HANDLE);
  // Linux releases the descriptor even when close reports EINTR, so only EBADF is a failure.
  if (close(fd) != 0 && errno == EBADF) return FailWithErrno();
  return TRUE;
}

DWORD GetFileAttributesA(LPCSTR fileName) {
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  struct stat status {};
  if (stat(fileName, &status) != 0) {
    FailWithErrno();
    return INVALID_FILE_ATTRIBUTES;
  }
  return S_ISDIR(status.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}
