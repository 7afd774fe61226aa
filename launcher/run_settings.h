// The settings of the run's HTTP client: what WinMain applies to the client it creates before the
// upload starts.
//
// What ends a transfer that does not finish:
//   - the region query: a whole limit (queryTimeoutMs), since its answer is a few hundred bytes;
//   - an upload attempt: a stall, never elapsed time. libcurl's low-speed check ends the attempt
//     with code 28 once its current speed has stayed below stallBytesPerSecond for stallSeconds in
//     a row. It measures bytes sent and received together, as an average over the last five
//     seconds or so, checked once a second, so at 1 byte per second "below" means fewer than about
//     five bytes moved in those seconds: in practice nothing at all. It runs from the first byte
//     of the request to the end of the answer, so a host that stops reading the form, or reads it
//     all and never answers, ends the attempt some 100 to 105 s after the last byte moved, while
//     an upload at any steady rate, however slow, runs to its end;
//   - every request: a connect limit, which covers name lookup, the TCP connect and the TLS
//     handshake (libcurl's connection phase ends when those are done).
// An attempt that ends with 28 is retried like any other, up to four attempts in all.
#pragma once

#include <cstdint>

struct Tarvo_HttpClient;

struct RunLimits {
  std::int32_t queryTimeoutMs;       // whole limit of the region query
  std::int32_t stallBytesPerSecond;  // the low-speed pair: an attempt moving less than this...
  std::int32_t stallSeconds;         // ...for this long ends
  std::int32_t connectTimeoutMs;     // connection phase of every request
};

// The shipped program's limits. 30 s to connect: a black-holed host then costs each attempt 30 s
// instead of libcurl's 300 (four attempts give up within two minutes), while it leaves room for
// the whole of a system's own SYN retries (about 21 s on Windows) and for a slow handshake,
// whose revocation lookups on Windows may wait on an unreachable server for seconds.
inline constexpr RunLimits RunShippedLimits = {100000, 1, 100, 30000};

// The limits ApplyRunSettings uses. They hold RunShippedLimits; only the test variant's start-up
// shortens them (test_hosts.cpp), before WinMain runs.
extern RunLimits runLimits;

// Region lookup on, https for scheme-less region hosts, the limits above (and no whole limit on
// uploads: totalTimeoutMs stays 0), up to 3 further attempts after the first; every other
// setting stays as Tarvo_HttpClient_Create left it (zero).
void ApplyRunSettings(Tarvo_HttpClient* client);
