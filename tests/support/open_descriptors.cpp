/*
 * Looks up this process's open files through the links in /proc/self/fd, and swaps a descriptor
 * for one that can't be read.
 */
#include "tests/support/open_descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

int DescriptorOpenOn(const std::string& path) {
  int found = -1;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(dir)) {
      char target[4096];
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      const ssize_t length = readlink(link.c_str(), target, sizeof target);
      // readlink adds no NUL, so the length bounds the string. The match is exact: path must be
      // spelled as the kernel reports it.
      if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == path) {
        found = std::atoi(entry->d_name);
      }
    }
    closedir(dir);
  }
  return found;
}

bool IsOpenHere(const std::string& path) {
  return DescriptorOpenOn(path) >= 0;
}

bool BreakReadsOn(int fd) {
  const int writeOnly = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (writeOnly < 0) return false;
  // dup2 closes the old file and reuses its number in one step.
  const bool replaced = dup2(writeOnly, fd) == fd;
  close(writeOnly);
  return replaced;
}
