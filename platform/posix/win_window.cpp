// Windows messages to another local process, the sending side: FindWindowA, SendMessageA and
// PostMessageA. A window is a Unix-domain socket that a host registered (host_window.h) in a
// per-user directory (window_directory.h) that FindWindowA trusts only when it is ours and of mode
// 0700. An HWND is a small record naming the socket path; records are kept for the life of the
// process, one per path, so repeated lookups don't pile up. One connection carries one message
// (window_wire.h).
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/posix/host_window.h"
#include "platform/posix/window_directory.h"
#include "platform/posix/window_socket.h"
#include "platform/posix/window_wire.h"
#include "platform/win_api.h"

namespace {

constexpr DWORD kErrorInvalidWindowHandle = 1400;
constexpr DWORD kErrorMessageSyncOnly = 1159;
constexpr DWORD kErrorNotEnoughQuota = 1816;

}  // namespace

// The record behind an HWND on this platform.
struct HWND__ {
  HWND__* next;
  char path[WindowSocket_PathMax];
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
  if (!WindowDirectory_FindPlace(&place)) return nullptr;
  const std::uint64_t hash = WindowDirectory_HashNames(className, windowName);
  char path[WindowSocket_PathMax];
  if (WindowDirectory_IsPrivate(place.primary)) {
    if (!WindowDirectory_SocketPathIn(place.primary, hash, path)) return nullptr;
    if (WindowSocket_IsLive(path)) return HandleFor(path);
  } else if (place.base[0] == '\0') {
    return nullptr;  // as HostWindow_Create refuses it
  }
  if (WindowDirectory_SearchPrivate(place, true, hash, path)) return HandleFor(path);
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
  const int fd = WindowSocket_Connect(window->path, false);
  if (fd < 0) {
    SetLastError(kErrorInvalidWindowHandle);  // the host has gone
    return 0;
  }
  WindowWireReply reply{};
  const bool ok = WindowSocket_WriteAll(fd, &header, sizeof header, 0) &&
                  (header.dataLength == 0 || WindowSocket_WriteAll(fd, data, header.dataLength, 0)) &&
                  WindowSocket_ReadAll(fd, &reply, sizeof reply) && reply.magic == WindowWire_ReplyMagic;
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
  const int fd = WindowSocket_Connect(window->path, true);
  if (fd < 0) {
    SetLastError(errno == EAGAIN ? kErrorNotEnoughQuota : kErrorInvalidWindowHandle);
    return FALSE;
  }
  const WindowWireHeader header{WindowWire_Magic, WindowWire_KindPost, message, 0, wParam, lParam, 0};
  const bool ok = WindowSocket_WriteAll(fd, &header, sizeof header, MSG_DONTWAIT);
  close(fd);
  if (!ok) {
    SetLastError(kErrorNotEnoughQuota);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
