// The window layer's directory policy (window_directory.h).
#include "platform/posix/window_directory.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/host_window.h"
#include "platform/posix/win_errno.h"
#include "platform/win_api.h"

namespace {

// Why the usual directory was passed over or refused in the last HostWindow_Create on this thread.
thread_local char directoryProblem[WindowSocket_PathMax + 128];

}  // namespace

// The result depends on bytes alone, so a host and a sender in different processes get the same
// socket name from the same two texts. Neither pointer may be null.
std::uint64_t WindowDirectory_HashNames(const char* className, const char* title) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  auto mix = [&hash](const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text);; ++p) {
      // With the NUL mixed in, "ab" with "c" and "a" with "bc" feed different byte sequences,
      // though their letters joined are the same. The unsigned product wraps modulo 2^64, and
      // reading unsigned bytes keeps values from 0x80 up from being sign-extended.
      hash = (hash ^ *p) * 0x100000001b3ull;  // the NUL is mixed in too, as a separator
      if (*p == 0) break;
    }
  };
  mix(className);
  mix(title);
  return hash;
}

bool WindowDirectory_FindPlace(WindowPlace* place) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An empty base is the mark that no directory may stand in for the primary one;
  // WindowDirectory_SearchPrivate and WindowDirectory_Choose both test it.
  place->base[0] = '\0';
  place->prefix[0] = '\0';
  int length;
  // A relative or empty XDG_RUNTIME_DIR counts as unset, since a relative path would mean a
  // different folder for each working directory.
  if (runtime != nullptr && runtime[0] == '/') {
    length = std::snprintf(place->primary, sizeof place->primary, "%s/tarvo-windows", runtime);
  } else {
    const char* temporary = std::getenv("TMPDIR");
    if (temporary == nullptr || temporary[0] != '/') temporary = "/tmp";
    const unsigned uid = static_cast<unsigned>(geteuid());
    std::snprintf(place->prefix, sizeof place->prefix, "tarvo-windows-%u.", uid);
    // Cutting base short here does no harm: primary starts with the same text and is longer, so
    // the length check below fails in that case.
    std::snprintf(place->base, sizeof place->base, "%s", temporary);
    length = std::snprintf(place->primary, sizeof place->primary, "%s/tarvo-windows-%u", temporary, uid);
  }
  // Leave room for ".XXXXXX" and "/w-<16 hex>.sock" behind it.
  if (length < 0 ||
      static_cast<std::size_t>(length) + 1 + WindowDirectory_MkdtempSuffix + 24 >= WindowSocket_PathMax) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

bool WindowDirectory_IsPrivate(const char* dir, char* problem, std::size_t problemSize) {
  struct stat info {};
  // lstat looks at the name itself, so a link to a directory that would pass is still refused.
  if (lstat(dir, &info) != 0) {
    // Saved first, because the calls that build the message may change errno.
    const int error = errno;
    if (problem != nullptr) std::snprintf(problem, problemSize, "%s: %s", dir, std::strerror(error));
    SetLastError(Win_ErrorFromErrno(error, ERROR_GEN_FAILURE));
    return false;
  }
  const auto uid = static_cast<unsigned>(geteuid());
  if (problem != nullptr) {
    if (S_ISLNK(info.st_mode)) {
      std::snprintf(problem, problemSize, "%s is a symbolic link, not a directory", dir);
    } else if (!S_ISDIR(info.st_mode)) {
      std::snprintf(problem, problemSize, "%s is not a directory", dir);
    } else if (info.st_uid != uid) {
      std::snprintf(problem, problemSize, "%s belongs to uid %u, not to this user (uid %u)", dir,
                    static_cast<unsigned>(info.st_uid), uid);
    } else if ((info.st_mode & 07777) != 0700) {
      std::snprintf(problem, problemSize, "%s has mode %04o, not 0700", dir,
                    static_cast<unsigned>(info.st_mode & 07777));
    }
  }
  // The mask keeps the setuid, setgid and sticky bits, so the mode must be exactly 0700: 02700 is
  // refused just as 0750 is.
  if (!S_ISDIR(info.st_mode) || info.st_uid != uid || (info.st_mode & 07777) != 0700) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

bool WindowDirectory_SocketPathIn(const char* dir, std::uint64_t hash, char (&path)[WindowSocket_PathMax]) {
  const int length =
      std::snprintf(path, sizeof path, "%s/w-%016llx.sock", dir, static_cast<unsigned long long>(hash));
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

// Use out only when this returns true: a search for a live socket may leave the path of a dead one
// in it.
bool WindowDirectory_SearchPrivate(const WindowPlace& place, bool findLive, std::uint64_t hash,
                                   char (&out)[WindowSocket_PathMax]) {
  if (place.base[0] == '\0') return false;
  DIR* folder = opendir(place.base);
  if (folder == nullptr) return false;
  const std::size_t prefixLength = std::strlen(place.prefix);
  bool found = false;
  while (!found) {
    const dirent* entry = readdir(folder);
    if (entry == nullptr) break;
    // The prefix ends in a dot, so uid 100 doesn't match the directories of uid 1000. The exact
    // length leaves out longer names that merely begin alike.
    if (std::strncmp(entry->d_name, place.prefix, prefixLength) != 0 ||
        std::strlen(entry->d_name) != prefixLength + WindowDirectory_MkdtempSuffix) {
      continue;
    }
    char dir[WindowSocket_PathMax];
    const int length = std::snprintf(dir, sizeof dir, "%s/%s", place.base, entry->d_name);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof dir || !WindowDirectory_IsPrivate(dir))
      continue;
    if (findLive) {
      found = WindowDirectory_SocketPathIn(dir, hash, out) && WindowSocket_IsLive(out);
    } else {
      std::memcpy(out, dir, sizeof dir);
      found = true;
    }
  }
  closedir(folder);
  return found;
}

bool WindowDirectory_Choose(const WindowPlace& place, char (&dir)[WindowSocket_PathMax]) {
  // A failed mkdir is passed over, as the directory usually exists already; the check that follows
  // decides whether it can be used.
  if (mkdir(place.primary, 0700) == 0) chmod(place.primary, 0700);  // in case the umask took bits away
  // The problem text is written only on failure, so WindowDirectory_ClearProblem must have run
  // before, or an older text would survive a success and be extended below.
  if (WindowDirectory_IsPrivate(place.primary, directoryProblem, sizeof directoryProblem)) {
    std::memcpy(dir, place.primary, sizeof dir);
  } else if (place.base[0] == '\0') {  // no private directory stands in under XDG_RUNTIME_DIR
    SetLastError(ERROR_ACCESS_DENIED);
    // When the search succeeds it has already filled dir, so this branch is skipped.
    return false;
  } else if (!WindowDirectory_SearchPrivate(place, false, 0, dir)) {
    // The usual name is taken by someone else (or is no directory of ours): a fresh private one.
    const int length = std::snprintf(dir, sizeof dir, "%s/%sXXXXXX", place.base, place.prefix);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof dir) {  // FindPlace left room
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    // mkdtemp replaces the six X's in place, so dir then holds the real name, in the form
    // WindowDirectory_SearchPrivate looks for.
    if (mkdtemp(dir) == nullptr) {
      SetLastError(Win_ErrorFromErrno(errno, ERROR_GEN_FAILURE));
      return false;
    }
    chmod(dir, 0700);
    if (!WindowDirectory_IsPrivate(dir)) return false;
  }
  if (directoryProblem[0] != '\0') {
    const std::size_t used = std::strlen(directoryProblem);
    std::snprintf(directoryProblem + used, sizeof directoryProblem - used, "; using %s instead", dir);
  }
  return true;
}

void WindowDirectory_ClearProblem() {
  directoryProblem[0] = '\0';
}

// The pointer is to the calling thread's own buffer, whose text changes with later calls on that
// thread; copy it to keep it.
const char* HostWindow_DirectoryProblem() {
  return directoryProblem;
}
