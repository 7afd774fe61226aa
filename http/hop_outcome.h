// What one hop of a route did with the request: a pure function over what the program itself saw
// leave and arrive during the hop, so the rule is a table of cases.
//
// The rule. A request moves on to the route's next entry only when the hop failed before anything
// the next entry must not see again had left the program:
//   - a request with a form (the upload) moves on only when no byte of the form left during the
//     hop, libcurl's own resends on the hop included. Once one byte left, the hop carried the
//     request, whatever came back: a proxy that read the form may have passed it on, and the form
//     must never go out a second time by another entry within one attempt. The upload's retry
//     table then decides about a new attempt;
//   - a body-less request (the region query) sends nothing the next entry should not see again,
//     so it moves on whenever no answer came back;
//   - a failure moves the request on only when it is the network's or the proxy's: refused, reset,
//     closed, a name that did not resolve, a connect, SOCKS or TLS handshake (an https proxy's
//     certificate included) that failed or never completed, a CONNECT refused, unanswered, dropped
//     or garbled. A transfer that the program stopped itself (its reader or hook, its reply cap,
//     no memory) and an answer that came whole are the request's outcome;
//   - a 407, to the CONNECT or to the request, ends the request: the proxy wants credentials other
//     than the logged-on user's, and nothing goes past it.
// Of the hops that move on, those where the proxy itself failed before the request reached it
// (nothing of the request, head or body, left during the hop) say so: the router remembers the
// proxy as dead for the run (http/proxy_router.h). The others move on without blame: a hop that
// failed on the host's name that the client resolves for the proxy (SOCKS 4: libcurl 7.88 ends
// such a hop with CURLE_PROXY and the proxy error CURLPX_RESOLVE_HOST, after it connected to the
// proxy and before it sent it anything; CURLE_COULDNT_RESOLVE_HOST is taken alike), where the
// name failed, not the proxy; and a hop that sent the
// request (a body-less one, or the head of an upload) and got no answer, where the proxy was
// reached.
//
// The witnesses, chosen so that a hop in doubt counts as carried:
//   - formHandedOut: the bytes of the file that the file part's reader handed libcurl during the
//     hop (upload/file_part.h), resends included: libcurl fills its send buffer from the reader
//     before it sends, so a hop whose reader handed out a byte counts as carried even if the
//     connection died before the byte left;
//   - formSent: the body bytes that libcurl's debug callback reported sent (CURLINFO_DATA_OUT),
//     resends included. It covers what the reader never sees: the form's fields ("token", "key"),
//     which libcurl's MIME code reads itself, and the whole form of an empty file;
//   - requestSent: the bytes of the request itself (its head and body; a CONNECT's head aside,
//     known by its first word) that libcurl's debug callback reported sent (CURLINFO_HEADER_OUT,
//     CURLINFO_DATA_OUT) during the hop;
//   - answered: the host's answer began (a header line reached the header callback; the proxy's
//     answers to CONNECT are kept from it, CURLOPT_SUPPRESS_CONNECT_HEADERS);
//   - connectCode: the proxy's answer to the CONNECT (CURLINFO_HTTP_CONNECTCODE), read for 407.
// Neither the connect time (0 on a reused connection) nor CURLINFO_REQUEST_SIZE (which counts the
// CONNECT's head) is read.
//
// What libcurl 7.88 does, by experiment on loopback:
//   - the CONNECT's head is reported as CURLINFO_HEADER_OUT like the request's head, and the
//     bytes sent inside a TLS tunnel as the clear CURLINFO_DATA_OUT (the TLS records as
//     CURLINFO_SSL_DATA_OUT): DATA_OUT counts the form alone, over any route;
//   - a CONNECT closed or reset without an answer ends with CURLE_RECV_ERROR, one answered with
//     text that is not HTTP with CURLE_RECV_ERROR or CURLE_BAD_FUNCTION_ARGUMENT, an https proxy
//     whose handshake is reset with CURLE_SSL_CONNECT_ERROR; none of them reads or sends a byte of
//     the form;
//   - a request on a kept connection (a tunnel kept from the region query) that dies before an
//     answer is sent again by libcurl itself on a fresh connection of the same proxy. When the
//     first send carried the whole form and the fresh CONNECT is refused (502, 503) or never
//     answered, the transfer ends with CURLE_RECV_ERROR or CURLE_OPERATION_TIMEDOUT, the CONNECT
//     code of the fresh connection, and CURLINFO_SIZE_UPLOAD_T 0: only the witnesses above still
//     show that the form left, and the hop counts as carried;
//   - the upload sends "Expect:" without a value, so the form follows its head at once. With
//     Expect: 100-continue the head would go out first and the form after the interim answer;
//     the witnesses would judge the same, as the head is not the form.
#pragma once

#include <cstdint>

struct Tarvo_HopFigures {
  std::int32_t code;            // libcurl's result of the transfer (0: an answer came whole)
  long httpCode;                // the answer's status, when one came
  long connectCode;             // the proxy's answer to this hop's CONNECT; 0: none
  bool form;                    // the request carries a form
  std::uint64_t formHandedOut;  // file bytes the form's reader handed out during the hop
  std::uint64_t formSent;       // body bytes libcurl reported sent during the hop
  std::uint64_t requestSent;    // bytes of the request's head and body sent during the hop
  bool answered;                // the host's answer began during the hop
  long proxyError = 0;          // CURLINFO_PROXY_ERROR: what a SOCKS exchange failed on; 0: none
};

enum class Tarvo_HopOutcome {
  Carried,     // the hop carried the request: its outcome is the request's
  NotReached,  // the proxy failed before the request reached it: the next entry may carry it
  PassedOn,    // the next entry may carry it, though the proxy itself did not fail: the client
               // could not resolve the host's name for it, or the request reached it unanswered
  Refused407,  // the proxy wants credentials other than the logged-on user's
};

[[nodiscard]] Tarvo_HopOutcome Tarvo_Hop_Judge(const Tarvo_HopFigures& figures);
