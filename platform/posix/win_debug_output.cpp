// OutputDebugStringW: the text, as UTF-8, appended to the debug output file in one write, so the
// lines of processes that share the file do not mix. The file is opened at the first line and kept
// for the life of the process; without TARVO_DEBUG_OUTPUT, or when the file is refused, every call
// returns at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/posix/debug_output_file.h"
#include "platform/wide_text.h"
#include "platform/win_api.h"

namespace {

std::once_flag opened;
int outputFile = -1;

void OpenFromEnvironment() {
  const char* path = std::getenv(Tarvo_DebugOutput_Variable);
  if (path != nullptr && path[0] != '\0') outputFile = Tarvo_DebugOutput_OpenFile(path, nullptr);
}

}  // namespace

int Tarvo_DebugOutput_OpenFile(const char* path, const char** why) {
  const char* reason = nullptr;
  // O_NOFOLLOW: a link in the last part is refused, not followed; O_NONBLOCK: a FIFO does not hold
  // the open (it is refused below).
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  struct stat info {};
  if (fd < 0) {
    reason = errno == ELOOP ? "a symbolic link" : "can not be opened";
  } else if (fstat(fd, &info) != 0) {
    reason = "can not be examined";
  } else if (!S_ISREG(info.st_mode)) {
    reason = "not a regular file";
  } else if (info.st_uid != geteuid()) {
    reason = "belongs to another user";
  } else if ((info.st_mode & 077) != 0) {
    reason = "group or others may read or write it";
  } else if (info.st_nlink != 1) {
    reason = "has more than one name";
  }
  if (why != nullptr) *why = reason;
  if (reason == nullptr) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

void OutputDebugStringW(LPCWSTR text) {
  std::call_once(opened, OpenFromEnvironment);
  if (outputFile < 0 || text == nullptr) return;
  char* bytes = nullptr;
  std::size_t length = 0;
  if (Tarvo_WideText_ToBytes(CP_UTF8, Tarvo_WideText_Units(text), &bytes, &length) != Tarvo_WideText::Made)
    return;
  if (length > 0) (void)!write(outputFile, bytes, length);  // a lost line is not an error
  std::free(bytes);
}
