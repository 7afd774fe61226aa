// A host window served on a thread of the test process (Linux window layer), recording every
// message it receives; and a per-test private window directory.
#pragma once

#if !defined(_WIN32)

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/host_window.h"

struct ReceivedMessage {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;  // for WM_COPYDATA: 0 (the record is below)
  BOOL sent;
  ULONG_PTR dwData;
  DWORD cbData;
  std::string data;  // WM_COPYDATA: exactly cbData bytes
  DWORD tick;        // GetTickCount when it arrived
};

class TestHostWindow {
 public:
  TestHostWindow() = default;
  ~TestHostWindow() { Stop(); }
  TestHostWindow(const TestHostWindow&) = delete;
  TestHostWindow& operator=(const TestHostWindow&) = delete;

  // Registers (class, title) and serves it on a thread; every send is answered with reply.
  bool Start(const std::string& className, const std::string& title, LRESULT reply = 1);
  void Stop();
  HostWindow* Window() const { return window_; }

  std::vector<ReceivedMessage> Messages();
  // Waits until at least count messages arrived; false after timeoutMs.
  bool WaitForCount(std::size_t count, int timeoutMs);

 private:
  static LRESULT Proc(void* context, const HostWindowMessage* message);

  HostWindow* window_ = nullptr;
  LRESULT reply_ = 1;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<ReceivedMessage> messages_;
};

// Points XDG_RUNTIME_DIR at dir (which must be private) for the object's life, so windows of
// this test live apart from every other test and program.
class ScopedRuntimeDir {
 public:
  explicit ScopedRuntimeDir(const std::string& dir);
  ~ScopedRuntimeDir();
  ScopedRuntimeDir(const ScopedRuntimeDir&) = delete;
  ScopedRuntimeDir& operator=(const ScopedRuntimeDir&) = delete;

 private:
  bool hadOld_ = false;
  std::string old_;
};

// Sets the environment variable name to value (unsets it when value is null) for the object's
// life: with XDG_RUNTIME_DIR unset and TMPDIR pointing at a test's folder, windows live in that
// folder as they would in the shared temporary folder.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value);
  ~ScopedVariable();
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  bool hadOld_ = false;
  std::string old_;
};

// A class name no other test uses.
std::string UniqueWindowClass(const char* stem);

#endif
