// Tarvo_Status: the result of every operation that can fail, returned by value.
//
// code: an HTTP status, a libcurl result code (1 to 99), a Windows error code from a file
//       operation, or one of the program's own codes below. 200 is success.
// message: a static text, except a service's "error" text, which points into the HTTP client's
//          last parsed response and lives until the client's next request.
#pragma once

#include <cstdint>

struct [[nodiscard]] Tarvo_Status {
  std::int32_t code;
  const char* message;
};

inline constexpr std::int32_t Tarvo_Code_Ok = 200;
inline constexpr std::int32_t Tarvo_Code_BadToken = 400;         // the upload token can't be parsed
inline constexpr std::int32_t Tarvo_Code_RegionFailed = 599;     // region discovery failed
inline constexpr std::int32_t Tarvo_Code_ReadAborted = 9986;     // a streamed upload's read failed
inline constexpr std::int32_t Tarvo_Code_CallerAborted = 9987;   // the caller's abort hook stopped it
inline constexpr std::int32_t Tarvo_Code_SettingRefused = 9994;  // a transfer setting was refused

constexpr Tarvo_Status Tarvo_Status_Ok() { return {Tarvo_Code_Ok, "OK"}; }
constexpr Tarvo_Status Tarvo_Status_Make(std::int32_t code, const char* message) { return {code, message}; }
constexpr bool Tarvo_Status_IsOk(Tarvo_Status status) { return status.code == Tarvo_Code_Ok; }
