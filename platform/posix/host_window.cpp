// The receiving side of window messages (host_window.h): a window registers as a Unix-domain
// socket in the directory that window_directory.h picks, and its loop hands each message to the
// callback.
//
// A registration appears atomically: the host binds and listens under a private temporary name
// and then hard-links the socket to its final name, which fails when the name is taken. A name
// whose socket refuses connections was left by a host that died; the next registration removes
// it, and FindWindowA does not find it. One connection carries one message (window_wire.h).
#include "platform/posix/host_window.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/posix/win_errno.h"
#include "platform/posix/window_directory.h"
#include "platform/posix/window_socket.h"
#include "platform/posix/window_wire.h"

namespace {

constexpr int kBacklog = 64;
constexpr int kPeerTimeoutSeconds = 5;  // a peer that stalls mid-message is dropped after this

}  // namespace

struct HostWindow {
  int listenFd;
  int wakeRead;
  int wakeWrite;
  std::atomic<int> stopRequested;
  dev_t device;  // the socket file's identity, so Destroy removes only our own registration
  ino_t inode;
  char path[WindowSocket_PathMax];
};

namespace {

std::atomic<unsigned> temporaryCounter{0};

void CloseIfOpen(int fd) {
  if (fd >= 0) close(fd);
}

// Removes path if it is a socket (never anything else a name might have become).
void UnlinkSocket(const char* path) {
  struct stat info {};
  if (lstat(path, &info) == 0 && S_ISSOCK(info.st_mode)) unlink(path);
}

// Links the listening socket at temporary to its final name, taking over a stale registration.
bool PublishSocket(const char* temporary, const char* path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (link(temporary, path) == 0) return true;
    if (errno != EEXIST) {
      SetLastError(Win_ErrorFromErrno(errno, ERROR_GEN_FAILURE));
      return false;
    }
    if (WindowSocket_IsLive(path)) {
      SetLastError(HostWindow_ErrorAlreadyExists);
      return false;
    }
    UnlinkSocket(path);  // left behind by a host that died
  }
  SetLastError(HostWindow_ErrorAlreadyExists);
  return false;
}

bool PeerIsOurUser(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer &&
         peer.uid == geteuid();
}

bool HeaderIsValid(const WindowWireHeader& header) {
  if (header.magic != WindowWire_Magic) return false;
  if (header.kind == WindowWire_KindPost) return header.message != WM_COPYDATA && header.dataLength == 0;
  if (header.kind != WindowWire_KindSend) return false;
  if (header.message == WM_COPYDATA) return header.dataLength <= HostWindow_MaxCopyDataBytes;
  return header.dataLength == 0;
}

// Reads one message from a connection, hands it to proc and answers a send. Anything malformed
// or from another user is dropped without an answer.
void HandleConnection(int fd, HostWindowProc proc, void* context) {
  if (!PeerIsOurUser(fd)) return;
  const timeval timeout{kPeerTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  WindowWireHeader header{};
  if (!WindowSocket_ReadAll(fd, &header, sizeof header) || !HeaderIsValid(header)) return;

  char* data = nullptr;
  if (header.dataLength > 0) {
    data = static_cast<char*>(std::malloc(header.dataLength + 1u));
    if (data == nullptr) return;
    if (!WindowSocket_ReadAll(fd, data, header.dataLength)) {
      std::free(data);
      return;
    }
    data[header.dataLength] = '\0';
  }

  COPYDATASTRUCT record{static_cast<ULONG_PTR>(header.dwData), header.dataLength, data};
  HostWindowMessage message{};
  message.message = header.message;
  message.wParam = static_cast<WPARAM>(header.wParam);
  message.lParam =
      header.message == WM_COPYDATA ? reinterpret_cast<LPARAM>(&record) : static_cast<LPARAM>(header.lParam);
  message.sent = header.kind == WindowWire_KindSend ? TRUE : FALSE;
  const LRESULT result = proc(context, &message);
  std::free(data);

  if (message.sent) {
    const WindowWireReply reply{WindowWire_ReplyMagic, 0, static_cast<std::int64_t>(result)};
    (void)WindowSocket_WriteAll(fd, &reply, sizeof reply, 0);  // a sender that has gone simply gets nothing
  }
}

// Sets the last error from errno; false, for the failure paths below.
bool SystemFailure() {
  SetLastError(Win_ErrorFromErrno(errno, ERROR_GEN_FAILURE));
  return false;
}
// The private name in dir that a new window listens under before it is published.
bool TemporaryPathIn(const char* dir, char (&temporary)[WindowSocket_PathMax]) {
  const int length = std::snprintf(temporary, sizeof temporary, "%s/t-%ld-%u.sock", dir,
                                   static_cast<long>(getpid()), temporaryCounter.fetch_add(1));
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof temporary) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

// Binds a new socket of the window to the temporary name, listens on it and notes the socket
// file's identity. bound tells whether the name was made, also when a later step failed.
bool ListenAt(HostWindow* window, const char* temporary, bool* bound) {
  sockaddr_un address;
  WindowSocket_MakeAddress(temporary, &address);
  UnlinkSocket(temporary);  // a process with our pid that died may have left it
  window->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (window->listenFd < 0) return SystemFailure();
  if (bind(window->listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return SystemFailure();
  *bound = true;
  struct stat info {};
  if (listen(window->listenFd, kBacklog) != 0 || lstat(temporary, &info) != 0) return SystemFailure();
  window->device = info.st_dev;
  window->inode = info.st_ino;
  return true;
}

// The pipe through which HostWindow_Stop wakes the loop.
bool OpenWakePipe(HostWindow* window) {
  int wake[2] = {-1, -1};
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return SystemFailure();
  window->wakeRead = wake[0];
  window->wakeWrite = wake[1];
  return true;
}

// Makes the window that registers under path: it listens under the temporary name, which is then
// linked to path (taking over a stale registration) and removed. Everything is undone on failure.
HostWindow* OpenWindow(const char (&path)[WindowSocket_PathMax], const char* temporary) {
  auto* window = new (std::nothrow) HostWindow{};
  if (window == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  window->listenFd = window->wakeRead = window->wakeWrite = -1;
  std::memcpy(window->path, path, sizeof path);
  bool bound = false;
  if (ListenAt(window, temporary, &bound) && OpenWakePipe(window) && PublishSocket(temporary, path)) {
    unlink(temporary);
    SetLastError(ERROR_SUCCESS);
    return window;
  }
  if (bound) unlink(temporary);
  CloseIfOpen(window->listenFd);
  CloseIfOpen(window->wakeRead);
  CloseIfOpen(window->wakeWrite);
  delete window;
  return nullptr;
}

}  // namespace

HostWindow* HostWindow_Create(const char* className, const char* title) {
  WindowDirectory_ClearProblem();
  if (className == nullptr || title == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  WindowPlace place;
  if (!WindowDirectory_FindPlace(&place)) return nullptr;
  const std::uint64_t hash = WindowDirectory_HashNames(className, title);
  char path[WindowSocket_PathMax];
  // A live window of these names in one of the private directories counts as well.
  if (WindowDirectory_SearchPrivate(place, true, hash, path)) {
    SetLastError(HostWindow_ErrorAlreadyExists);
    return nullptr;
  }
  char dir[WindowSocket_PathMax];
  char temporary[WindowSocket_PathMax];
  if (!WindowDirectory_Choose(place, dir) || !WindowDirectory_SocketPathIn(dir, hash, path) ||
      !TemporaryPathIn(dir, temporary))
    return nullptr;
  return OpenWindow(path, temporary);
}

void HostWindow_Destroy(HostWindow* window) {
  if (window == nullptr) return;
  struct stat info {};
  if (lstat(window->path, &info) == 0 && info.st_dev == window->device && info.st_ino == window->inode) {
    unlink(window->path);
  }
  CloseIfOpen(window->listenFd);
  CloseIfOpen(window->wakeRead);
  CloseIfOpen(window->wakeWrite);
  delete window;
}

BOOL HostWindow_Run(HostWindow* window, HostWindowProc proc, void* context) {
  if (window == nullptr || proc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  while (window->stopRequested.load() == 0) {
    pollfd fds[2] = {{window->listenFd, POLLIN, 0}, {window->wakeRead, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      SetLastError(Win_ErrorFromErrno(errno, ERROR_GEN_FAILURE));
      return FALSE;
    }
    if (fds[1].revents != 0) {
      char drain[16];
      while (read(window->wakeRead, drain, sizeof drain) > 0) {
      }
      continue;  // the loop condition decides
    }
    if ((fds[0].revents & POLLIN) == 0) {
      SetLastError(ERROR_GEN_FAILURE);
      return FALSE;
    }
    const int fd = accept4(window->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        poll(nullptr, 0, 50);  // out of resources for a moment: don't spin
        continue;
      }
      SetLastError(Win_ErrorFromErrno(errno, ERROR_GEN_FAILURE));
      return FALSE;
    }
    HandleConnection(fd, proc, context);
    close(fd);
  }
  return TRUE;
}

void HostWindow_Stop(HostWindow* window) {
  if (window == nullptr) return;
  window->stopRequested.store(1);
  const char byte = 1;
  ssize_t ignored = write(window->wakeWrite, &byte, 1);  // a full pipe already wakes the loop
  (void)ignored;
}

const char* HostWindow_SocketPath(const HostWindow* window) {
  return window->path;
}
