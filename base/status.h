// Tarvo_Status: the result of every operation that can fail, returned by value.
//
// message: a static text, except a service's "error" text, which points into the HTTP client's
//          last parsed response and lives until the client's next request.
//
// code: 200 is success; anything else is a failure. Five kinds of code travel in it, and their
// ranges overlap, so the code alone does not always say which kind it is:
//
//   kind               values          made by
//   -----------------  --------------  ----------------------------------------------------------
//   libcurl result     1 .. 99         a transfer that failed (Tarvo_Http_Perform); also
//                                      CURLE_OUT_OF_MEMORY (27) for a form or a region query URL
//                                      that could not be built
//   HTTP status        100 .. 599      the answer of a transfer that ran (every 2xx reads "OK",
//                                      but only 200 is success)
//   the service's own  571 .. 701      sent as HTTP statuses (571, 573, 579, 6xx, 701)
//   Windows error      1 .. 15999      a local file step before any transfer: opening the file
//                                      or reading its size in stream mode (Tarvo_File_*), or a
//                                      folder given in file mode (5)
//   our own            400, 407, 599,  the constants below (407: http/proxy_route.h)
//                      9985 .. 9989,
//                      9994
//
// Collisions that callers must know:
//   - Windows errors against libcurl codes of the same value: 2 ERROR_FILE_NOT_FOUND and
//     CURLE_FAILED_INIT, 5 ERROR_ACCESS_DENIED and CURLE_COULDNT_RESOLVE_PROXY, 6
//     ERROR_INVALID_HANDLE and CURLE_COULDNT_RESOLVE_HOST (which the upload's retry table names).
//     A Windows error is made only before the first attempt and ends the upload there, so the
//     retry table never sees one; a read that fails during a transfer ends it as 9986 instead
//     (9989 when another program has locked the bytes), and a file that another program holds
//     unshared ends the upload as 9988, whether its open fails before or during an attempt.
//     The message tells the two apart ("open file failed", "fstat failed" against
//     "curl_easy_perform error").
//   - Windows errors of 100 and more against HTTP statuses (for example 206
//     ERROR_FILENAME_EXCED_RANGE against 206 Partial Content).
//   - Our 407 (a proxy refused the logged-on user's credentials, to the tunnel's CONNECT or to the
//     request itself; http/proxy_route.h) against a host's own HTTP 407 answer. Neither is retried.
//   - Our 599 (region discovery failed, before any upload attempt) against an HTTP 599 answer of
//     an upload attempt (retried). Our 400 (the upload token can't be parsed, nothing sent)
//     against an HTTP 400 answer. The messages differ.
#pragma once

#include <cstdint>

struct [[nodiscard]] Tarvo_Status {
  std::int32_t code;
  const char* message;
};

inline constexpr std::int32_t Tarvo_Code_Ok = 200;
inline constexpr std::int32_t Tarvo_Code_BadToken = 400;         // the upload token can't be parsed
inline constexpr std::int32_t Tarvo_Code_ProxyRefused = 407;     // a proxy wants other credentials
inline constexpr std::int32_t Tarvo_Code_RegionFailed = 599;     // region discovery failed
// The proxy settings (an automatic configuration's answer, or the manual setting) name proxies for
// the request's URL, none of which this program can use: nothing was sent (http/proxy_route.h).
inline constexpr std::int32_t Tarvo_Code_NoUsableProxy = 9985;
inline constexpr std::int32_t Tarvo_Code_ReadAborted = 9986;     // a streamed upload's read failed
inline constexpr std::int32_t Tarvo_Code_CallerAborted = 9987;   // the caller's abort hook stopped it
inline constexpr std::int32_t Tarvo_Code_FileInUse = 9988;       // another program holds the file unshared
inline constexpr std::int32_t Tarvo_Code_FileLocked = 9989;      // another program locked part of the file
inline constexpr std::int32_t Tarvo_Code_SettingRefused = 9994;  // a transfer setting was refused

constexpr Tarvo_Status Tarvo_Status_Ok() { return {Tarvo_Code_Ok, "OK"}; }
constexpr Tarvo_Status Tarvo_Status_Make(std::int32_t code, const char* message) { return {code, message}; }
constexpr bool Tarvo_Status_IsOk(Tarvo_Status status) { return status.code == Tarvo_Code_Ok; }
