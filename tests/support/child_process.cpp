/*
 * Spawns test programs with posix_spawnp and follows them by polling. Start builds the child's
 * environment and argument list, sends its output to files and stores the pid. Wait and Kill both
 * reap the child and set pid_ back to -1, so that a later call or the destructor does not signal a
 * pid the system has given to another process. The file readers below go with it: a test learns
 * what a running child has done by reading its output file again and again until a line shows up.
 */
#if !defined(_WIN32)

#include "tests/support/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

// TARVO_TEST_WRAPPER: a command prefix, words separated by blanks, put before the program under
// test (tarvo-upload-testhosts) and no other, so that the end-to-end tests can run it under a
// checker such as valgrind's memcheck (./run memcheck). The prefix's first word is looked up in
// PATH.
std::vector<std::string> WithTestWrapper(const std::vector<std::string>& argv) {
  const char* wrapper = std::getenv("TARVO_TEST_WRAPPER");
  if (wrapper == nullptr || *wrapper == '\0' || argv.empty()) return argv;
  const std::string& program = argv[0];
  // For a bare name rfind gives npos, and npos + 1 wraps to 0, so the whole string is compared.
  if (program.substr(program.rfind('/') + 1) != "tarvo-upload-testhosts") return argv;
  std::vector<std::string> command;
  std::istringstream words(wrapper);
  for (std::string word; words >> word;) command.push_back(word);
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

}  // namespace

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& stdoutPath, const std::string& stderrPath) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& mine) {
      // The "=" takes part in the comparison: for the inherited name PATH the first five
      // characters must be "PATH=", so an entry "PATHEXT=x" does not replace it.
      return mine.compare(0, name.size() + 1, name + "=") == 0;
    });
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());

  const std::vector<std::string> command = WithTestWrapper(argv);
  std::vector<char*> args;
  // The pointers go into the strings of command, which must stay alive and unchanged until the
  // spawn below; the same holds for environment and envp.
  for (const std::string& a : command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // The p variant searches PATH when args[0] has no slash, which a wrapper such as "valgrind"
  // needs. Errors come back as the result and not through errno.
  const int result = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) {
    pid_ = -1;
    return false;
  }
  return true;
}

int ChildProcess::Wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    rusage usage{};
    // WNOHANG makes this return 0 while the child still runs. wait4 is used rather than waitpid
    // because it also gives the resource usage of this one child.
    const pid_t done = wait4(pid_, &status, WNOHANG, &usage);
    if (done == pid_) {
      pid_ = -1;
      peakKiB_ = usage.ru_maxrss;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A child ended by SIGKILL (9) gives 137, as a shell would report it.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (done < 0 && errno != EINTR) {
      pid_ = -1;
      return -1;
    }
    // Checked after the poll, so even a timeout of 0 notices a child that has already ended.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  // SIGKILL can't be caught, so this blocking wait ends soon; a signal that interrupts it just
  // starts it again.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadWholeFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool WaitForLine(const std::string& path, const std::string& text, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const std::vector<std::string> lines = ReadLines(path);
    // The whole line has to equal text. getline also returns a last line that has no line end yet.
    if (std::find(lines.begin(), lines.end(), text) != lines.end()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

#endif
