// The receiving side of our window messages: a process registers a window by class and title,
// and a loop hands each message that other processes send or post to it to a callback.
//
// FindWindowA finds a registered window while its loop's process lives; SendMessageA waits for
// the callback's result; PostMessageA does not wait. Only processes of the same user reach the
// window: the registration lives in a per-user directory of mode 0700, and the loop refuses a
// peer of any other user (SO_PEERCRED) before reading a byte from it.
//
// One window per (class, title): a second live registration of the same pair fails; one left
// behind by a process that died is taken over.
#pragma once

#include "platform/win_api.h"

struct HostWindow;

// One received message. For WM_COPYDATA, lParam is the address of a COPYDATASTRUCT whose lpData
// holds exactly cbData bytes (null when cbData is 0), followed by a NUL that is not counted; both
// are valid only during the callback.
struct HostWindowMessage {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  BOOL sent;  // TRUE: from SendMessageA, which receives the callback's result
};

// Handles one message; the result goes back to SendMessageA's caller (ignored for a post).
using HostWindowProc = LRESULT (*)(void* context, const HostWindowMessage* message);

// Most bytes one WM_COPYDATA may carry; SendMessageA refuses larger records.
inline constexpr DWORD HostWindow_MaxCopyDataBytes = 1u << 20;

// Registers the window; FindWindowA finds it from the moment this returns. Returns null with
// GetLastError set when it can't: ERROR_INVALID_PARAMETER (a name that is null or too long for a
// socket path), ERROR_ACCESS_DENIED (the per-user directory under XDG_RUNTIME_DIR is not ours or
// not private), HostWindow_ErrorAlreadyExists (a live window with this class and title), or a
// mapped system error. When the per-user directory in the shared temporary folder is not ours or
// not private, the window is registered in a private directory beside it instead.
[[nodiscard]] HostWindow* HostWindow_Create(const char* className, const char* title);
// Why the last HostWindow_Create on this thread passed the usual per-user directory over or
// refused it, for the user: the directory, what is wrong with it and, when another was used,
// which. "" when it met no such problem.
const char* HostWindow_DirectoryProblem();
// Removes the registration and frees the record; null does nothing. Not while the loop runs.
void HostWindow_Destroy(HostWindow* window);

// Runs the loop on the calling thread until HostWindow_Stop. Each message is handled to its end
// (callback and reply) before the next is read. Returns FALSE when the loop itself failed.
BOOL HostWindow_Run(HostWindow* window, HostWindowProc proc, void* context);
// Makes HostWindow_Run return after the message in hand. Safe from any thread, from the callback
// and from a signal handler.
void HostWindow_Stop(HostWindow* window);

// The socket path under which the window is registered (for tests of the transport).
const char* HostWindow_SocketPath(const HostWindow* window);

inline constexpr DWORD HostWindow_ErrorAlreadyExists = 1410;  // ERROR_CLASS_ALREADY_EXISTS
