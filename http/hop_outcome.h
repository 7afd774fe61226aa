// What one hop of a route did with the request, judged from what libcurl reports as sent: a pure
// function over the transfer's figures, so the rule is a table of cases.
//
// A request moves on to the route's next entry only when nothing of it reached the proxy: the
// proxy's name did not resolve, its connection was refused or never completed, or it refused the
// tunnel (the CONNECT, or the SOCKS handshake) before the request. Once any byte of the request
// went out, the hop carried it, whatever came back: a proxy that read the form and holds its
// answer, on a fresh connection or on one kept from an earlier request, may have passed the form
// on, and the request must not go out again by another way. The upload's retry table then decides
// about a new attempt, which starts the route again from its first entry.
//
// What the figures show (libcurl 7.88, by experiment on loopback):
//   - requestBytes (CURLINFO_REQUEST_SIZE) counts the request's head, on a fresh and on a reused
//     connection, and a tunnel's CONNECT; it is 0 while nothing left: a refused or never completed
//     connect, an unresolved name, a SOCKS handshake (which it does not count) that failed. The
//     form's bytes (CURLINFO_SIZE_UPLOAD_T) follow the head, so they add nothing to the rule;
//   - connectCode (CURLINFO_HTTP_CONNECTCODE) is the proxy's answer to this transfer's CONNECT, 0
//     when there was none (no tunnel, a tunnel kept from an earlier request, or no answer yet);
//   - newConnections (CURLINFO_NUM_CONNECTS) is 0 when the transfer reused a kept connection.
//   The connect time is no witness: libcurl reports 0 for a connection it reused.
#pragma once

#include <cstdint>

struct Tarvo_HopFigures {
  std::int32_t code;  // libcurl's result of the transfer (0: an answer came)
  long httpCode;      // the answer's status, when one came
  std::int64_t requestBytes;
  long connectCode;
  long newConnections;
  bool tunnel;  // the hop asked an HTTP proxy for a CONNECT tunnel
};

enum class Tarvo_HopOutcome {
  Carried,     // the hop carried the request: its outcome is the request's
  NotReached,  // nothing of the request reached the proxy: the next entry may carry it
  Refused407,  // the proxy wants credentials other than the logged-on user's
};

[[nodiscard]] Tarvo_HopOutcome Tarvo_Hop_Judge(const Tarvo_HopFigures& figures);
