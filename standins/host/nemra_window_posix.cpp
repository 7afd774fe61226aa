// The Linux backend of nemra-host's window: our window layer's host side.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <new>

#include "platform/posix/host_window.h"
#include "standins/host/nemra_window.h"

// Ties the window layer's host to the portable handler. The handler and context stay null until
// NemraWindow_Run fills them in.
struct NemraWindow {
  HostWindow* host;
  NemraMessageHandler handler;
  void* context;
};

namespace {

HostWindow* volatile interruptTarget = nullptr;  // the window that SIGINT/SIGTERM stop
// Static because the reason must stay readable after NemraWindow_Create returns; a later refusal
// overwrites it.
char directoryReason[1024];                      // a refused window directory, for *outReason

// The handlers stay installed after the loop ends, so a late signal finds null here and does
// nothing.
void OnInterrupt(int) {
  HostWindow* window = interruptTarget;
  if (window != nullptr) HostWindow_Stop(window);  // async-signal-safe
}

// Unpacks the layer's message into the handler's arguments; the handler's result goes back as the
// answer.
LRESULT Forward(void* context, const HostWindowMessage* message) {
  auto* window = static_cast<NemraWindow*>(context);
  return window->handler(window->context, message->message, message->wParam, message->lParam, message->sent);
}

}  // namespace

NemraWindow* NemraWindow_Create(const char* className, const char* title, const char** outReason) {
  auto* window = new (std::nothrow) NemraWindow{};
  if (window == nullptr) {
    *outReason = "out of memory";
    return nullptr;
  }
  window->host = HostWindow_Create(className, title);
  if (window->host == nullptr) {
    // The error is read straight after the failed call, before another call can replace it.
    switch (GetLastError()) {
      case HostWindow_ErrorAlreadyExists:
        *outReason = "a window with this class and title is already running";
        break;
      case ERROR_ACCESS_DENIED:
        std::snprintf(directoryReason, sizeof directoryReason,
                      "the per-user window directory is not private to this user: %s",
                      HostWindow_DirectoryProblem());
        *outReason = directoryReason;
        break;
      case ERROR_INVALID_PARAMETER:
        *outReason = "the window's names do not fit a socket path";
        break;
      default:
        *outReason = "the window could not be registered";
        break;
    }
    delete window;
    return nullptr;
  }
  // The directory can have a problem although the window was created: that is only a warning, and
  // the window is still returned.
  if (HostWindow_DirectoryProblem()[0] != '\0') {
    std::fprintf(stderr, "nemra-host: %s\n", HostWindow_DirectoryProblem());
  }
  return window;
}

BOOL NemraWindow_Run(NemraWindow* window, NemraMessageHandler handler, void* context) {
  window->handler = handler;
  window->context = context;
  // Set before the signal handlers are installed, so the first signal already finds its window.
  interruptTarget = window->host;
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);  // a closed stdout must not kill the host mid-message
  const BOOL ok = HostWindow_Run(window->host, Forward, window);
  // Cleared before the caller destroys the window, so that a later signal can not reach a freed
  // host.
  interruptTarget = nullptr;
  return ok;
}

void NemraWindow_Quit(NemraWindow* window) {
  HostWindow_Stop(window->host);
}

void NemraWindow_Destroy(NemraWindow* window) {
  if (window == nullptr) return;
  HostWindow_Destroy(window->host);
  delete window;
}

void NemraWindow_SleepMs(unsigned ms) {
  // Split because the nanosecond part must stay below one second: 1500 ms becomes 1 s and
  // 500000000 ns.
  timespec rest{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // A signal cuts the sleep short and nanosleep stores the time left in rest, so the loop sleeps
  // only the remainder. Any other error ends it.
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

BOOL NemraWindow_StdoutIsTerminal() {
  return isatty(STDOUT_FILENO) ? TRUE : FALSE;
}
