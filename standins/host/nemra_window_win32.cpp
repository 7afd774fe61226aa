// The Windows backend of nemra-host's window: a real top-level window of the given class and
// title, and the thread's message loop.
//
// The window stays hidden; FindWindowA finds hidden top-level windows all the same (a
// message-only window would not be found). WM_COPYDATA and application messages (WM_USER and
// above) go to the portable handler; InSendMessage tells a message sent by another thread or
// process from a posted one. Ctrl+C, Ctrl+Break and a console close end the loop by posting
// WM_CLOSE from the console's handler thread.
//
// Files that nemra-host opens (the --log and --tick-log files) are binary here, so their lines
// end in a line feed alone, byte for byte as on Linux; the C library's default would write CR LF.
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>

#include <cstdio>
#include <new>

#include "platform/win_api.h"
#include "standins/host/nemra_window.h"

struct NemraWindow {
  HWND handle;
  HINSTANCE instance;
  const char* className;  // the caller's text; lives as long as the window
  NemraMessageHandler handler;
  void* context;
};

namespace {

HWND volatile interruptTarget = nullptr;  // the window that a console interrupt closes

// Before main opens any file.
[[maybe_unused]] const int binaryFiles = (_fmode = _O_BINARY);

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  HWND target = interruptTarget;
  if (target != nullptr) PostMessageA(target, WM_CLOSE, 0, 0);
  return TRUE;
}

LRESULT CALLBACK WindowProc(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lParam);
    SetWindowLongPtrA(handle, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return DefWindowProcA(handle, message, wParam, lParam);
  }
  auto* window = reinterpret_cast<NemraWindow*>(GetWindowLongPtrA(handle, GWLP_USERDATA));
  if (window != nullptr && window->handler != nullptr && (message == WM_COPYDATA || message >= WM_USER)) {
    const BOOL sent = InSendMessage() ? TRUE : FALSE;
    return window->handler(window->context, message, wParam, lParam, sent);
  }
  if (message == WM_CLOSE) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(handle, message, wParam, lParam);
}

}  // namespace

NemraWindow* NemraWindow_Create(const char* className, const char* title, const char** outReason) {
  if (FindWindowA(className, title) != nullptr) {
    *outReason = "a window with this class and title is already running";
    return nullptr;
  }
  auto* window = new (std::nothrow) NemraWindow{};
  if (window == nullptr) {
    *outReason = "out of memory";
    return nullptr;
  }
  window->instance = GetModuleHandleA(nullptr);
  window->className = className;

  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = window->instance;
  windowClass.lpszClassName = className;
  if (RegisterClassA(&windowClass) == 0) {
    *outReason = "the window class could not be registered";
    delete window;
    return nullptr;
  }
  window->handle = CreateWindowExA(0, className, title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 480,
                                   120, nullptr, nullptr, window->instance, window);
  if (window->handle == nullptr) {
    *outReason = "the window could not be created";
    UnregisterClassA(className, window->instance);
    delete window;
    return nullptr;
  }
  return window;
}

BOOL NemraWindow_Run(NemraWindow* window, NemraMessageHandler handler, void* context) {
  window->handler = handler;
  window->context = context;
  interruptTarget = window->handle;
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  BOOL ok = TRUE;
  MSG message;
  for (;;) {
    const BOOL got = GetMessageA(&message, nullptr, 0, 0);
    if (got == 0) break;  // WM_QUIT
    if (got == -1) {
      ok = FALSE;
      break;
    }
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  interruptTarget = nullptr;
  window->handler = nullptr;
  return ok;
}

void NemraWindow_Quit(NemraWindow* window) {
  (void)window;
  PostQuitMessage(0);  // the handler runs on the loop's thread
}

void NemraWindow_Destroy(NemraWindow* window) {
  if (window == nullptr) return;
  if (window->handle != nullptr) DestroyWindow(window->handle);
  UnregisterClassA(window->className, window->instance);
  delete window;
}

void NemraWindow_SleepMs(unsigned ms) {
  Sleep(ms);
}

BOOL NemraWindow_StdoutIsTerminal() {
  return _isatty(_fileno(stdout)) ? TRUE : FALSE;
}
