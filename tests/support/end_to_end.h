// The fixture that the end-to-end tests share: a test folder with a private window directory
// (run/, also the XDG_RUNTIME_DIR of this process) and a storage root (store/), nemra-host started
// in that window directory with its log, the log read up to a barrier, and one run of the
// uploader's test variant. Header only: the programs' paths (TARVO_PROGRAM_*) are definitions of
// the end-to-end test programs themselves.
#pragma once

#if !defined(_WIN32)

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/win_api.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_host_window.h"

// What one run of the uploader left.
struct UploaderRun {
  int exitCode = -1;
  long peakKiB = 0;  // the uploader's peak resident memory
  std::string standardError;
  DWORD startTick = 0;
  std::chrono::steady_clock::duration took{};
};

class EndToEndTest : public ::testing::Test {
 protected:
  // A message nemra-host logs as this line; sent last, it shows that everything before it arrived.
  static constexpr UINT kBarrierMessage = WM_USER + 100;
  static constexpr const char* kBarrierLine = "send msg=0x464 wParam=0 lParam=0";
  static constexpr int kUploadTimeoutMs = 120000;

  void SetUp() override {
    ASSERT_EQ(mkdir(runtimeDir_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir_.Path("store").c_str(), 0700), 0);
  }

  // Starts nemra-host in the window directory, logging to LogPath(), with the extra arguments,
  // and waits until it is ready.
  void StartHost(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {TARVO_PROGRAM_NEMRA_HOST, "--log", LogPath()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(host_.Start(argv, windowEnv_, dir_.Path("host.out"), dir_.Path("host.err")));
    ASSERT_TRUE(WaitForLine(dir_.Path("host.out"), "ready", 20000)) << ReadWholeFile(dir_.Path("host.err"));
  }

  // Runs the uploader's test variant with these arguments (the start-up joins them with blanks)
  // and this whole environment, and waits for it (waitMs at the most).
  UploaderRun RunUploader(const std::vector<std::string>& arguments, const std::vector<std::string>& env,
                          int waitMs = kUploadTimeoutMs) {
    std::vector<std::string> argv = {TARVO_PROGRAM_TARVO_UPLOAD_TESTHOSTS};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    UploaderRun run;
    ChildProcess uploader;
    run.startTick = GetTickCount();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(uploader.Start(argv, env, dir_.Path("upload.out"), dir_.Path("upload.err")));
    run.exitCode = uploader.Wait(waitMs);
    run.took = std::chrono::steady_clock::now() - start;
    run.peakKiB = uploader.PeakKiB();
    run.standardError = ReadWholeFile(dir_.Path("upload.err"));
    return run;
  }

  // The host's log lines for everything that reached it so far.
  std::vector<std::string> HostLog(const char* className = "NemraMainWindow", const char* title = "Nemra") {
    const HWND window = FindWindowA(className, title);
    EXPECT_NE(window, nullptr) << "nemra-host is not running";
    (void)SendMessageA(window, kBarrierMessage, 0, 0);
    std::vector<std::string> lines = ReadLines(LogPath());
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) return lines;
    EXPECT_EQ(lines.back(), kBarrierLine);
    lines.pop_back();
    return lines;
  }

  std::string LogPath() const { return dir_.Path("host.log"); }

  TempDir dir_;
  const std::string runtimeDir_ = dir_.Path("run");
  ScopedRuntimeDir runtime_{runtimeDir_};
  std::vector<std::string> windowEnv_ = {"XDG_RUNTIME_DIR=" + runtimeDir_};  // for the host and the uploader
  ChildProcess host_;
};

#endif
