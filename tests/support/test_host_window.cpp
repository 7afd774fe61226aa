/*
 * Records the messages of a host window and overrides environment variables for the life of an
 * object. Start creates the window and runs it on thread_, where Proc appends to messages_ under
 * lock_ and wakes WaitForCount on the test's thread. The scoped classes save the old value in the
 * constructor and restore it in the destructor.
 */
#if !defined(_WIN32)

#include "tests/support/test_host_window.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

bool TestHostWindow::Start(const std::string& className, const std::string& title, LRESULT reply) {
  reply_ = reply;
  window_ = HostWindow_Create(className.c_str(), title.c_str());
  if (window_ == nullptr) return false;
  thread_ = std::thread([this] { HostWindow_Run(window_, &TestHostWindow::Proc, this); });
  return true;
}

void TestHostWindow::Stop() {
  // Makes a second call harmless, such as the destructor's after an explicit Stop.
  if (window_ == nullptr) return;
  HostWindow_Stop(window_);
  // The thread works on window_ until HostWindow_Run returns, so it must be joined before the
  // window is destroyed.
  if (thread_.joinable()) thread_.join();
  HostWindow_Destroy(window_);
  window_ = nullptr;
}

LRESULT TestHostWindow::Proc(void* context, const HostWindowMessage* message) {
  auto* self = static_cast<TestHostWindow*>(context);
  ReceivedMessage received{message->message, message->wParam, message->lParam, message->sent, 0, 0, {},
                           GetTickCount()};
  if (message->message == WM_COPYDATA) {
    const auto* record = reinterpret_cast<const COPYDATASTRUCT*>(message->lParam);
    // The record is copied out while the message is being handled, and its address is dropped so
    // that no test follows it later.
    received.lParam = 0;
    received.dwData = record->dwData;
    received.cbData = record->cbData;
    if (record->cbData > 0) received.data.assign(static_cast<const char*>(record->lpData), record->cbData);
  }
  {
    std::lock_guard<std::mutex> guard(self->lock_);
    self->messages_.push_back(received);
  }
  self->arrived_.notify_all();
  return self->reply_;
}

std::vector<ReceivedMessage> TestHostWindow::Messages() {
  std::lock_guard<std::mutex> guard(lock_);
  return messages_;
}

bool TestHostWindow::WaitForCount(std::size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> guard(lock_);
  // Counts everything since the object was made, because messages_ is never cleared; if enough
  // have arrived already, it returns at once.
  return arrived_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                           [&] { return messages_.size() >= count; });
}

ScopedRuntimeDir::ScopedRuntimeDir(const std::string& dir) {
  if (const char* old = std::getenv("XDG_RUNTIME_DIR")) {
    // Tells a variable that was set but empty from one that was unset, so the destructor restores
    // the right state.
    hadOld_ = true;
    old_ = old;
  }
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
}

ScopedRuntimeDir::~ScopedRuntimeDir() {
  if (hadOld_) {
    setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
}

ScopedVariable::ScopedVariable(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    hadOld_ = true;
    old_ = old;
  }
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedVariable::~ScopedVariable() {
  if (hadOld_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::string UniqueWindowClass(const char* stem) {
  static std::atomic<unsigned> counter{0};
  // The process id separates test programs running side by side, the counter the calls within one:
  // "stem-1234-0", then "stem-1234-1".
  return std::string(stem) + "-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

#endif
