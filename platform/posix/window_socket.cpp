// The window layer's sockets (window_socket.h).
#include "platform/posix/window_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool WindowSocket_MakeAddress(const char* path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  const std::size_t length = std::strlen(path);
  // A path that just fills sun_path is refused too, because the copy needs room for its NUL.
  if (length >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path, length + 1);
  return true;
}

int WindowSocket_Connect(const char* path, bool nonBlocking) {
  sockaddr_un address;
  if (!WindowSocket_MakeAddress(path, &address)) {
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
    // close may change errno, and callers read it: WindowSocket_IsLive and PostMessageA tell
    // EAGAIN from other failures.
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// The probe connects and closes without sending a byte, so a host must expect connections that end
// before any header. A socket file left behind with no listener refuses the connection and counts
// as dead.
bool WindowSocket_IsLive(const char* path) {
  const int fd = WindowSocket_Connect(path, true);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  return errno == EAGAIN;
}

// With MSG_DONTWAIT a full send buffer gives false, perhaps after part of the bytes has gone out,
// so the connection can't be reused for another message.
bool WindowSocket_WriteAll(int fd, const void* bytes, std::size_t count, int flags) {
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

// On false, bytes may be partly filled and must not be used.
bool WindowSocket_ReadAll(int fd, void* bytes, std::size_t count) {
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
