// The Windows error code of an errno value (win_errno.h).
#include "platform/posix/win_errno.h"

#include <cerrno>

namespace {

constexpr DWORD kErrorWriteProtect = 19;
constexpr DWORD kErrorDiskFull = 112;
constexpr DWORD kErrorBusy = 170;
constexpr DWORD kErrorFilenameExcedRange = 206;
constexpr DWORD kErrorFileTooLarge = 223;
constexpr DWORD kErrorArithmeticOverflow = 534;
constexpr DWORD kErrorCantResolveFilename = 1921;

struct ErrnoMapping {
  int error;
  DWORD code;
};

// errno -> Windows error code, for files and sockets alike.
constexpr ErrnoMapping kErrnoToWindows[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},  // a path component is not a folder
    {ENXIO, ERROR_FILE_NOT_FOUND},
    {ENODEV, ERROR_FILE_NOT_FOUND},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EROFS, kErrorWriteProtect},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {ENOBUFS, ERROR_NOT_ENOUGH_MEMORY},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENAMETOOLONG, kErrorFilenameExcedRange},
    {ELOOP, kErrorCantResolveFilename},
    {EIO, ERROR_READ_FAULT},
    {EEXIST, ERROR_FILE_EXISTS},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EBUSY, kErrorBusy},
    {ENOSPC, kErrorDiskFull},
    {EDQUOT, kErrorDiskFull},
    {EFBIG, kErrorFileTooLarge},
    {EOVERFLOW, kErrorArithmeticOverflow},
    {ESPIPE, ERROR_INVALID_FUNCTION},  // a positioned read on a pipe or socket
};

}  // namespace

DWORD Win_ErrorFromErrno(int error, DWORD unlisted) {
  for (const ErrnoMapping& mapping : kErrnoToWindows) {
    if (mapping.error == error) return mapping.code;
  }
  return unlisted;
}
