// The settings of the run's HTTP client: what WinMain applies to the client it creates before the
// upload starts.
#pragma once

#include <cstdint>

struct Tarvo_HttpClient;

// The limit of one transfer in milliseconds: 100 s.
inline constexpr std::int32_t RunTotalTimeoutMs = 100000;

// The transfer limit ApplyRunSettings uses. It holds RunTotalTimeoutMs; only the test variant's
// start-up changes it (TARVO_TEST_TOTAL_TIMEOUT_MS), before WinMain runs.
extern std::int32_t runTotalTimeoutMs;

// Region lookup on, https for scheme-less region hosts, the transfer limit, up to 3 further
// attempts after the first; every other setting stays as Tarvo_HttpClient_Create left it (zero).
void ApplyRunSettings(Tarvo_HttpClient* client);
