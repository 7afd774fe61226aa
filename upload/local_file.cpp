// Local file access for the file part of an upload (both modes), over the Windows file interfaces.
//
// Every operation leaves the Windows error code of its failure in errno and sets errno to 0 on
// success; the one exception is a read that ends with ERROR_HANDLE_EOF, which leaves errno alone.
#include "upload/local_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform/file_time.h"
#include "platform/wide_text.h"
#include "upload/long_path.h"

namespace {

// Seconds since 1970 from a FILETIME. Unsigned on purpose: a time before 1970 wraps instead of
// going negative (a zero FILETIME gives 1833029933770).
std::int64_t UnixSecondsOf(FILETIME time) {
  const std::uint64_t units = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return static_cast<std::int64_t>((units - Tarvo_FileTime_UnixEpoch) / Tarvo_FileTime_UnitsPerSecond);
}

// Keeps the Windows error code of the last failure in errno.
std::int32_t KeepLastError() {
  const DWORD code = GetLastError();
  errno = static_cast<int>(code);
  return static_cast<std::int32_t>(code);
}

#if defined(_WIN32)
// How a path reaches the wide interface.
enum class WidePath { Made, NotUtf8, Failed };

// Paths reach the upload as UTF-8: the launcher converts the argument line's path. The narrow
// interface would read those bytes in the ANSI code page and miss every name beyond ASCII, so a
// path that is valid UTF-8 goes to the wide interface, in the \\?\ form when it is too long for
// the system's limit (long_path.h): *outForm then holds a new text from malloc. One that is not
// (the launcher hands over the raw bytes of a narrow line it cannot convert) keeps the narrow
// interface (NotUtf8). Failed leaves the Windows error code for GetLastError.
WidePath WideFormOf(const char* path, WCHAR** outForm) {
  WCHAR* wide = nullptr;
  switch (Tarvo_WideText_FromBytes(CP_UTF8, MB_ERR_INVALID_CHARS, path, &wide)) {
    case Tarvo_WideText::Made:
      break;
    case Tarvo_WideText::NotConvertible:
      return WidePath::NotUtf8;
    case Tarvo_WideText::NoMemory:
      return WidePath::Failed;
  }
  const bool made = Tarvo_LongPath_ForOpen(wide, outForm);
  const DWORD error = GetLastError();
  std::free(wide);
  SetLastError(error);
  return made ? WidePath::Made : WidePath::Failed;
}
#endif

// Opened for reading, shared as Tarvo_File_ShareMode: users send files that another program
// still writes, and rename or delete files while they go. The open itself does not wait
// (a FIFO without a writer is opened without blocking on POSIX; a pipe's client end on Windows
// never waits), and the caller's type check refuses it before any read.
HANDLE OpenPath(const char* path) {
#if defined(_WIN32)
  WCHAR* openForm = nullptr;
  switch (WideFormOf(path, &openForm)) {
    case WidePath::Made: {
      const HANDLE handle = CreateFileW(openForm, GENERIC_READ, Tarvo_File_ShareMode, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_RANDOM_ACCESS, nullptr);
      const DWORD error = GetLastError();
      std::free(openForm);
      SetLastError(error);
      return handle;
    }
    case WidePath::Failed:
      return INVALID_HANDLE_VALUE;
    case WidePath::NotUtf8:
      break;
  }
#endif
  return CreateFileA(path, GENERIC_READ, Tarvo_File_ShareMode, nullptr, OPEN_EXISTING, FILE_FLAG_RANDOM_ACCESS,
                     nullptr);
}

}  // namespace

bool Tarvo_File_IsFolder(const char* path) {
  if (path == nullptr) return false;
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
#if defined(_WIN32)
  WCHAR* form = nullptr;
  switch (WideFormOf(path, &form)) {
    case WidePath::Made:
      attributes = GetFileAttributesW(form);
      std::free(form);
      break;
    case WidePath::Failed:
      return false;
    case WidePath::NotUtf8:
      attributes = GetFileAttributesA(path);
      break;
  }
#else
  attributes = GetFileAttributesA(path);
#endif
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Tarvo_Status Tarvo_File_OpenForRead(Tarvo_File* file, const char* path) {
  const HANDLE handle = OpenPath(path);
  if (handle == INVALID_HANDLE_VALUE) return Tarvo_Status_Make(KeepLastError(), Tarvo_File_OpenFailedMessage);
  Tarvo_FileStat stat{};
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    SetLastError(static_cast<DWORD>(Tarvo_File_NotRegularCode));
    return Tarvo_Status_Make(KeepLastError(), Tarvo_File_OpenFailedMessage);
  }
  if (Tarvo_File_HandleStat(handle, &stat) != 0) {
    const int code = errno;
    CloseHandle(handle);
    errno = code;
    return Tarvo_Status_Make(code, Tarvo_File_OpenFailedMessage);
  }
  errno = 0;
  file->handle = handle;
  file->offset = 0;
  file->abortReason = 0;
  file->length = stat.size;
  return Tarvo_Status_Ok();
}

int Tarvo_File_HandleStat(HANDLE handle, Tarvo_FileStat* outStat) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) {
    KeepLastError();
    return -1;
  }
  Tarvo_FileStat stat{};
  stat.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  stat.lastAccessTime = UnixSecondsOf(info.ftLastAccessTime);
  stat.lastWriteTime = UnixSecondsOf(info.ftLastWriteTime);
  stat.creationTime = UnixSecondsOf(info.ftCreationTime);
  errno = 0;
  *outStat = stat;
  return 0;
}

Tarvo_Status Tarvo_File_GetStat(HANDLE handle, Tarvo_FileStat* outStat) {
  if (Tarvo_File_HandleStat(handle, outStat) != 0) return Tarvo_Status_Make(errno, "fstat failed");
  return Tarvo_Status_Ok();
}

std::int32_t Tarvo_File_ReadAt(HANDLE handle, void* buffer, std::uint32_t count, std::uint64_t offset) {
  // The result is a signed 32-bit count, so one read asks for at most INT32_MAX bytes; a short
  // read is allowed.
  if (count > static_cast<std::uint32_t>(INT32_MAX)) count = static_cast<std::uint32_t>(INT32_MAX);
  // The handle is not opened for overlapped I/O: the OVERLAPPED only names the position, and the
  // read completes before ReadFile returns.
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(offset);
  position.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD read = 0;
  if (!ReadFile(handle, buffer, count, &read, &position)) {
    const DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF) return 0;
    errno = static_cast<int>(code);
    return -1;
  }
  errno = 0;
  return static_cast<std::int32_t>(read);
}

void Tarvo_File_Release(Tarvo_File* file) {
  if (file->handle == nullptr || file->handle == INVALID_HANDLE_VALUE) return;  // not open, or released
  if (CloseHandle(file->handle)) {
    errno = 0;
  } else {
    KeepLastError();
  }
  file->handle = nullptr;
}
