// Child processes for end-to-end tests: started with extra environment variables and their
// standard output and error in files, waited for with a time limit, killed when left running.
#pragma once

#if !defined(_WIN32)

#include <sys/types.h>

#include <string>
#include <vector>

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // argv[0] is the program's path. env entries are "NAME=value" and replace inherited ones.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& stdoutPath, const std::string& stderrPath);
  // The exit code, 128 + the signal number when a signal ended it, or -1 when it is still
  // running after timeoutMs (it is left running).
  int Wait(int timeoutMs);
  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // SIGKILL and reap; nothing when not running.
  void Kill();
  // The peak resident memory of the process in KiB, known once Wait has seen it end (0 before).
  long PeakKiB() const { return peakKiB_; }

 private:
  pid_t pid_ = -1;
  long peakKiB_ = 0;
};

// The whole content of a file ("" when it can't be read).
std::string ReadWholeFile(const std::string& path);
// The file's lines, without their line ends.
std::vector<std::string> ReadLines(const std::string& path);
// Waits until the file holds the line text; false after timeoutMs.
bool WaitForLine(const std::string& path, const std::string& text, int timeoutMs);

#endif
