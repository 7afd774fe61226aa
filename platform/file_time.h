// FILETIME arithmetic shared by our Windows layer and the code that reads file times: a FILETIME
// counts 100-nanosecond intervals since 1601-01-01 00:00 UTC.
#pragma once

#include <cstdint>

// The FILETIME of 1970-01-01 00:00 UTC, the POSIX epoch.
inline constexpr std::uint64_t Tarvo_FileTime_UnixEpoch = 116444736000000000ull;
inline constexpr std::uint64_t Tarvo_FileTime_UnitsPerSecond = 10000000ull;
