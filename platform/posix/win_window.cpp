// Windows and messages between local processes: FindWindowA, SendMessageA and PostMessageA for
// the sender, and the HostWindow loop (host_window.h) for the receiver.
//
// A window is a Unix-domain stream socket in a per-user directory:
//
//   $XDG_RUNTIME_DIR/tarvo-windows/w-<hash>.sock     when XDG_RUNTIME_DIR names a folder
//   <tmp>/tarvo-windows-<uid>/w-<hash>.sock          otherwise, <tmp> being $TMPDIR or /tmp
//
// where <hash> is FNV-1a 64 of the class and the title. The directory must be ours and of mode
// 0700, else nothing in it is trusted. In the shared temporary folder anyone may take the name
// <tmp>/tarvo-windows-<uid> first; a host that finds it is not ours then registers in a private
// directory beside it, <tmp>/tarvo-windows-<uid>.XXXXXX (made by mkdtemp, or one of ours found
// there), and FindWindowA looks in every such directory that is ours and of mode 0700. Only this
// user can own one, so the scheme lets nobody else in. An HWND is a small record naming the
// socket path; records are kept for the life of the process, one per path, so repeated lookups
// don't pile up.
//
// A registration appears atomically: the host binds and listens under a private temporary name
// and then hard-links the socket to its final name, which fails when the name is taken. A name
// whose socket refuses connections was left by a host that died; the next registration removes
// it, and FindWindowA does not find it. One connection carries one message (window_wire.h).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/posix/host_window.h"
#include "platform/posix/window_wire.h"
#include "platform/win_api.h"

namespace {

constexpr std::size_t kPathMax = sizeof(sockaddr_un{}.sun_path);
constexpr DWORD kErrorInvalidWindowHandle = 1400;
constexpr DWORD kErrorGenFailure = 31;
constexpr DWORD kErrorMessageSyncOnly = 1159;
constexpr DWORD kErrorNotEnoughQuota = 1816;
constexpr int kBacklog = 64;
constexpr int kPeerTimeoutSeconds = 5;  // a peer that stalls mid-message is dropped after this

DWORD MapErrno(int error) {
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
    case ENOBUFS:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG:
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    default:
      return kErrorGenFailure;
  }
}

std::uint64_t HashNames(const char* className, const char* title) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  auto mix = [&hash](const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text);; ++p) {
      hash = (hash ^ *p) * 0x100000001b3ull;  // the NUL is mixed in too, as a separator
      if (*p == 0) break;
    }
  };
  mix(className);
  mix(title);
  return hash;
}

// Where this user's windows live.
struct WindowPlace {
  char primary[kPathMax];  // the usual directory
  char base[kPathMax];     // the shared temporary folder that holds it; "" under XDG_RUNTIME_DIR
  char prefix[32];         // "tarvo-windows-<uid>.": how the private directories beside it begin
};

constexpr std::size_t kMkdtempSuffix = 6;  // the XXXXXX of a private directory's name

// Why the usual directory was passed over or refused in the last HostWindow_Create on this thread.
thread_local char directoryProblem[kPathMax + 128];

bool FindPlace(WindowPlace* place) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  place->base[0] = '\0';
  place->prefix[0] = '\0';
  int length;
  if (runtime != nullptr && runtime[0] == '/') {
    length = std::snprintf(place->primary, sizeof place->primary, "%s/tarvo-windows", runtime);
  } else {
    const char* temporary = std::getenv("TMPDIR");
    if (temporary == nullptr || temporary[0] != '/') temporary = "/tmp";
    const unsigned uid = static_cast<unsigned>(geteuid());
    std::snprintf(place->prefix, sizeof place->prefix, "tarvo-windows-%u.", uid);
    std::snprintf(place->base, sizeof place->base, "%s", temporary);
    length = std::snprintf(place->primary, sizeof place->primary, "%s/tarvo-windows-%u", temporary, uid);
  }
  // Leave room for ".XXXXXX" and "/w-<16 hex>.sock" behind it.
  if (length < 0 || static_cast<std::size_t>(length) + 1 + kMkdtempSuffix + 24 >= kPathMax) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

// Is dir a real directory (not a link) owned by us with no access for anyone else? When it is
// not, says why in problem (when given) and sets the last error.
bool IsPrivateDirectory(const char* dir, char* problem = nullptr, std::size_t problemSize = 0) {
  struct stat info {};
  if (lstat(dir, &info) != 0) {
    const int error = errno;
    if (problem != nullptr) std::snprintf(problem, problemSize, "%s: %s", dir, std::strerror(error));
    SetLastError(MapErrno(error));
    return false;
  }
  const auto uid = static_cast<unsigned>(geteuid());
  if (problem != nullptr) {
    if (S_ISLNK(info.st_mode)) {
      std::snprintf(problem, problemSize, "%s is a symbolic link, not a directory", dir);
    } else if (!S_ISDIR(info.st_mode)) {
      std::snprintf(problem, problemSize, "%s is not a directory", dir);
    } else if (info.st_uid != uid) {
      std::snprintf(problem, problemSize, "%s belongs to uid %u, not to this user (uid %u)", dir,
                    static_cast<unsigned>(info.st_uid), uid);
    } else if ((info.st_mode & 07777) != 0700) {
      std::snprintf(problem, problemSize, "%s has mode %04o, not 0700", dir,
                    static_cast<unsigned>(info.st_mode & 07777));
    }
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != uid || (info.st_mode & 07777) != 0700) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

bool SocketPathIn(const char* dir, std::uint64_t hash, char (&path)[kPathMax]) {
  const int length =
      std::snprintf(path, sizeof path, "%s/w-%016llx.sock", dir, static_cast<unsigned long long>(hash));
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

bool IsLive(const char* path);

// Looks through the private directories beside the usual one (only those that are ours and of
// mode 0700). With findLive, finds the first that holds a live socket for hash and gives that
// socket's path; else gives the first such directory.
bool SearchPrivateDirectories(const WindowPlace& place, bool findLive, std::uint64_t hash,
                              char (&out)[kPathMax]) {
  if (place.base[0] == '\0') return false;
  DIR* folder = opendir(place.base);
  if (folder == nullptr) return false;
  const std::size_t prefixLength = std::strlen(place.prefix);
  bool found = false;
  while (!found) {
    const dirent* entry = readdir(folder);
    if (entry == nullptr) break;
    if (std::strncmp(entry->d_name, place.prefix, prefixLength) != 0 ||
        std::strlen(entry->d_name) != prefixLength + kMkdtempSuffix) {
      continue;
    }
    char dir[kPathMax];
    const int length = std::snprintf(dir, sizeof dir, "%s/%s", place.base, entry->d_name);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof dir || !IsPrivateDirectory(dir)) continue;
    if (findLive) {
      found = SocketPathIn(dir, hash, out) && IsLive(out);
    } else {
      std::memcpy(out, dir, sizeof dir);
      found = true;
    }
  }
  closedir(folder);
  return found;
}

bool MakeAddress(const char* path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  const std::size_t length = std::strlen(path);
  if (length >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path, length + 1);
  return true;
}

// Connects to the socket at path; -1 with errno on failure. A non-blocking connect fails with
// EAGAIN instead of waiting when the listener's backlog is full.
int ConnectTo(const char* path, bool nonBlocking) {
  sockaddr_un address;
  if (!MakeAddress(path, &address)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  int result;
  do {
    result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Is a host listening at path? A full backlog still means a live host.
bool IsLive(const char* path) {
  const int fd = ConnectTo(path, true);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  return errno == EAGAIN;
}

bool WriteAll(int fd, const void* bytes, std::size_t count, int flags) {
  const char* p = static_cast<const char*>(bytes);
  while (count > 0) {
    const ssize_t n = send(fd, p, count, flags | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void* bytes, std::size_t count) {
  char* p = static_cast<char*>(bytes);
  while (count > 0) {
    const ssize_t n = recv(fd, p, count, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the peer closed, failed or timed out
    p += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// The record behind an HWND on this platform.
struct HWND__ {
  HWND__* next;
  char path[kPathMax];
};

namespace {

std::mutex windowsLock;
HWND__* knownWindows = nullptr;  // every handle handed out, kept for the life of the process

HWND HandleFor(const char* path) {
  std::lock_guard<std::mutex> guard(windowsLock);
  for (HWND__* w = knownWindows; w != nullptr; w = w->next) {
    if (std::strcmp(w->path, path) == 0) return w;
  }
  auto* w = static_cast<HWND__*>(std::calloc(1, sizeof(HWND__)));
  if (w == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::memcpy(w->path, path, sizeof w->path);
  w->next = knownWindows;
  knownWindows = w;
  return w;
}

bool IsKnownHandle(HWND window) {
  std::lock_guard<std::mutex> guard(windowsLock);
  for (HWND__* w = knownWindows; w != nullptr; w = w->next) {
    if (w == window) return true;
  }
  return false;
}

}  // namespace

HWND FindWindowA(LPCSTR className, LPCSTR windowName) {
  WindowPlace place;
  if (className == nullptr || windowName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!FindPlace(&place)) return nullptr;
  const std::uint64_t hash = HashNames(className, windowName);
  char path[kPathMax];
  if (IsPrivateDirectory(place.primary)) {
    if (!SocketPathIn(place.primary, hash, path)) return nullptr;
    if (IsLive(path)) return HandleFor(path);
  } else if (place.base[0] == '\0') {
    return nullptr;  // as HostWindow_Create refuses it
  }
  if (SearchPrivateDirectories(place, true, hash, path)) return HandleFor(path);
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!IsKnownHandle(window)) {
    SetLastError(kErrorInvalidWindowHandle);
    return 0;
  }
  WindowWireHeader header{WindowWire_Magic, WindowWire_KindSend, message, 0, wParam, lParam, 0};
  const void* data = nullptr;
  if (message == WM_COPYDATA) {
    const auto* record = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (record == nullptr || record->cbData > HostWindow_MaxCopyDataBytes ||
        (record->cbData > 0 && record->lpData == nullptr)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    header.dataLength = record->cbData;
    header.lParam = 0;
    header.dwData = record->dwData;
    data = record->lpData;
  }
  const int fd = ConnectTo(window->path, false);
  if (fd < 0) {
    SetLastError(kErrorInvalidWindowHandle);  // the host has gone
    return 0;
  }
  WindowWireReply reply{};
  const bool ok = WriteAll(fd, &header, sizeof header, 0) &&
                  (header.dataLength == 0 || WriteAll(fd, data, header.dataLength, 0)) &&
                  ReadAll(fd, &reply, sizeof reply) && reply.magic == WindowWire_ReplyMagic;
  close(fd);
  if (!ok) {
    SetLastError(kErrorInvalidWindowHandle);
    return 0;
  }
  SetLastError(ERROR_SUCCESS);
  return static_cast<LRESULT>(reply.result);
}

BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!IsKnownHandle(window)) {
    SetLastError(kErrorInvalidWindowHandle);
    return FALSE;
  }
  if (message == WM_COPYDATA) {  // its record lives in the sender's memory: send only
    SetLastError(kErrorMessageSyncOnly);
    return FALSE;
  }
  const int fd = ConnectTo(window->path, true);
  if (fd < 0) {
    SetLastError(errno == EAGAIN ? kErrorNotEnoughQuota : kErrorInvalidWindowHandle);
    return FALSE;
  }
  const WindowWireHeader header{WindowWire_Magic, WindowWire_KindPost, message, 0, wParam, lParam, 0};
  const bool ok = WriteAll(fd, &header, sizeof header, MSG_DONTWAIT);
  close(fd);
  if (!ok) {
    SetLastError(kErrorNotEnoughQuota);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// ---- The receiving side ----

struct HostWindow {
  int listenFd;
  int wakeRead;
  int wakeWrite;
  std::atomic<int> stopRequested;
  dev_t device;  // the socket file's identity, so Destroy removes only our own registration
  ino_t inode;
  char path[kPathMax];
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
      SetLastError(MapErrno(errno));
      return false;
    }
    if (IsLive(path)) {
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
  if (!ReadAll(fd, &header, sizeof header) || !HeaderIsValid(header)) return;

  char* data = nullptr;
  if (header.dataLength > 0) {
    data = static_cast<char*>(std::malloc(header.dataLength + 1u));
    if (data == nullptr) return;
    if (!ReadAll(fd, data, header.dataLength)) {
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
    (void)WriteAll(fd, &reply, sizeof reply, 0);  // a sender that has gone simply gets nothing
  }
}

// Sets the last error from errno; false, for the failure paths below.
bool SystemFailure() {
  SetLastError(MapErrno(errno));
  return false;
}

// Picks the directory a new window registers in: the usual one when it is a private directory of
// ours (it is made when missing); else, beside it in the shared temporary folder, a private one of
// ours, found or made. Says in directoryProblem why the usual one was passed over.
bool ChooseDirectory(const WindowPlace& place, char (&dir)[kPathMax]) {
  if (mkdir(place.primary, 0700) == 0) chmod(place.primary, 0700);  // in case the umask took bits away
  if (IsPrivateDirectory(place.primary, directoryProblem, sizeof directoryProblem)) {
    std::memcpy(dir, place.primary, sizeof dir);
  } else if (place.base[0] == '\0') {  // no private directory stands in under XDG_RUNTIME_DIR
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  } else if (!SearchPrivateDirectories(place, false, 0, dir)) {
    // The usual name is taken by someone else (or is no directory of ours): a fresh private one.
    const int length = std::snprintf(dir, sizeof dir, "%s/%sXXXXXX", place.base, place.prefix);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof dir) {  // FindPlace left room
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    if (mkdtemp(dir) == nullptr) return SystemFailure();
    chmod(dir, 0700);
    if (!IsPrivateDirectory(dir)) return false;
  }
  if (directoryProblem[0] != '\0') {
    const std::size_t used = std::strlen(directoryProblem);
    std::snprintf(directoryProblem + used, sizeof directoryProblem - used, "; using %s instead", dir);
  }
  return true;
}

// The private name in dir that a new window listens under before it is published.
bool TemporaryPathIn(const char* dir, char (&temporary)[kPathMax]) {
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
  MakeAddress(temporary, &address);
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
HostWindow* OpenWindow(const char (&path)[kPathMax], const char* temporary) {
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
  directoryProblem[0] = '\0';
  if (className == nullptr || title == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  WindowPlace place;
  if (!FindPlace(&place)) return nullptr;
  const std::uint64_t hash = HashNames(className, title);
  char path[kPathMax];
  // A live window of these names in one of the private directories counts as well.
  if (SearchPrivateDirectories(place, true, hash, path)) {
    SetLastError(HostWindow_ErrorAlreadyExists);
    return nullptr;
  }
  char dir[kPathMax];
  char temporary[kPathMax];
  if (!ChooseDirectory(place, dir) || !SocketPathIn(dir, hash, path) || !TemporaryPathIn(dir, temporary))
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
      SetLastError(MapErrno(errno));
      return FALSE;
    }
    if (fds[1].revents != 0) {
      char drain[16];
      while (read(window->wakeRead, drain, sizeof drain) > 0) {
      }
      continue;  // the loop condition decides
    }
    if ((fds[0].revents & POLLIN) == 0) {
      SetLastError(kErrorGenFailure);
      return FALSE;
    }
    const int fd = accept4(window->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        poll(nullptr, 0, 50);  // out of resources for a moment: don't spin
        continue;
      }
      SetLastError(MapErrno(errno));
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

const char* HostWindow_DirectoryProblem() {
  return directoryProblem;
}
