// Ticks, system time and the thread's last error code.
#include <ctime>

#include "platform/file_time.h"
#include "platform/win_api.h"

namespace {
thread_local DWORD lastError = ERROR_SUCCESS;
}  // namespace

DWORD GetLastError() {
  return lastError;
}
void SetLastError(DWORD code) {
  lastError = code;
}

// Milliseconds from the monotonic clock, as an unsigned 32-bit count that wraps like the
// Windows tick counter.
DWORD GetTickCount() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t ms =
      static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<DWORD>(ms);
}

// The real-time clock as 100-nanosecond intervals since 1601-01-01 00:00 UTC.
void GetSystemTimeAsFileTime(FILETIME* out) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::uint64_t t = Tarvo_FileTime_UnixEpoch +
                          static_cast<std::uint64_t>(now.tv_sec) * Tarvo_FileTime_UnitsPerSecond +
                          static_cast<std::uint64_t>(now.tv_nsec) / 100u;
  out->dwLowDateTime = static_cast<DWORD>(t);
  out->dwHighDateTime = static_cast<DWORD>(t >> 32);
}
