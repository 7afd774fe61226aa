// The judgement of one hop as a table. The figures of each row are those the program saw on
// loopback in that situation with libcurl 7.88 (see http/hop_outcome.h): a form of 200000 file
// bytes is 200252 body bytes after a head of 167; a CONNECT answered with text that is not HTTP
// gave 43 or 56.
#include "http/hop_outcome.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace {

using Outcome = Tarvo_HopOutcome;

struct HopCase {
  const char* name;
  // code, httpCode, connectCode, form, formHandedOut, formSent, requestSent, answered
  Tarvo_HopFigures figures;
  Outcome outcome;
};

void ExpectJudged(const HopCase* begin, const HopCase* end) {
  for (const HopCase* c = begin; c != end; ++c) EXPECT_EQ(Tarvo_Hop_Judge(c->figures), c->outcome) << c->name;
}

// The upload: the next entry only while no byte of the form left during the hop.
TEST(HopOutcome, AFormPassesToTheNextEntryOnlyWhileNoByteOfItLeft) {
  const HopCase cases[] = {
      {"connection refused", {CURLE_COULDNT_CONNECT, 0, 0, true, 0, 0, 0, false}, Outcome::NotReached},
      {"proxy's name not resolved", {CURLE_COULDNT_RESOLVE_PROXY, 0, 0, true, 0, 0, 0, false}, Outcome::NotReached},
      {"connect never completed", {CURLE_OPERATION_TIMEDOUT, 0, 0, true, 0, 0, 0, false}, Outcome::NotReached},
      {"SOCKS handshake refused", {CURLE_PROXY, 0, 0, true, 0, 0, 0, false}, Outcome::NotReached},
      {"CONNECT closed or reset unanswered", {CURLE_RECV_ERROR, 0, 0, true, 0, 0, 0, false}, Outcome::NotReached},
      {"CONNECT answered with no HTTP", {CURLE_BAD_FUNCTION_ARGUMENT, 0, 0, true, 0, 0, 0, false},
       Outcome::NotReached},
      {"CONNECT answered with a garbled status", {CURLE_RECV_ERROR, 0, 2, true, 0, 0, 0, false},
       Outcome::NotReached},
      {"tunnel refused", {CURLE_RECV_ERROR, 0, 403, true, 0, 0, 0, false}, Outcome::NotReached},
      {"tunnel never answered", {CURLE_OPERATION_TIMEDOUT, 0, 0, true, 0, 0, 0, false}, Outcome::NotReached},
      {"https proxy's handshake reset", {CURLE_SSL_CONNECT_ERROR, 0, 0, true, 0, 0, 0, false},
       Outcome::NotReached},
      {"https proxy's certificate refused", {CURLE_PEER_FAILED_VERIFICATION, 0, 0, true, 0, 0, 0, false},
       Outcome::NotReached},
      {"host's handshake failed through the tunnel", {CURLE_SSL_CONNECT_ERROR, 0, 200, true, 0, 0, 0, false},
       Outcome::NotReached},
      // Passed on, but the proxy did not fail.
      {"SOCKS 4: the client can't resolve the host", {CURLE_COULDNT_RESOLVE_HOST, 0, 0, true, 0, 0, 0, false},
       Outcome::PassedOn},
      {"SOCKS 4: the proxy was reached, the client's lookup of the host failed",
       {CURLE_PROXY, 0, 0, true, 0, 0, 0, false, CURLPX_RESOLVE_HOST}, Outcome::PassedOn},
      {"SOCKS 4a: the proxy could not resolve the host", {CURLE_PROXY, 0, 0, true, 0, 0, 0, false, CURLPX_REQUEST_FAILED},
       Outcome::NotReached},
      {"the head left, the connection reset before the form", {CURLE_SEND_ERROR, 0, 0, true, 0, 0, 167, false},
       Outcome::PassedOn},
      // Once a byte of the form left, whatever comes after.
      {"form sent, then held", {CURLE_OPERATION_TIMEDOUT, 0, 200, true, 200000, 200252, 200419, false},
       Outcome::Carried},
      {"kept tunnel carried the form, the fresh CONNECT refused",
       {CURLE_RECV_ERROR, 0, 502, true, 200000, 200252, 200419, false},
       Outcome::Carried},
      {"kept tunnel carried the form, the fresh CONNECT unanswered",
       {CURLE_OPERATION_TIMEDOUT, 0, 0, true, 200000, 200252, 200419, false},
       Outcome::Carried},
      {"kept connection carried the form, the fresh connect refused",
       {CURLE_COULDNT_CONNECT, 0, 0, true, 200000, 200252, 200419, false},
       Outcome::Carried},
      {"the reader handed out bytes that never left", {CURLE_SEND_ERROR, 0, 200, true, 65536, 0, 167, false},
       Outcome::Carried},
      {"the fields left, no byte of the file (an empty file)",
       {CURLE_RECV_ERROR, 0, 200, true, 0, 180, 347, false},
       Outcome::Carried},
      // An answer that came whole is the request's outcome, and so is a stop the program made.
      {"the proxy's own answer to the form", {CURLE_OK, 502, 0, true, 200000, 200252, 200419, true},
       Outcome::Carried},
      {"an answer before the form left", {CURLE_OK, 503, 0, true, 0, 0, 167, true}, Outcome::Carried},
      {"the host's answer", {CURLE_OK, 200, 200, true, 200000, 200252, 200419, true}, Outcome::Carried},
      {"the caller's hook stopped it at its first block",
       {CURLE_ABORTED_BY_CALLBACK, 0, 200, true, 0, 0, 167, false},
       Outcome::Carried},
      {"the file could not be read", {CURLE_READ_ERROR, 0, 200, true, 0, 0, 167, false}, Outcome::Carried},
      {"the reply passed its cap", {CURLE_FILESIZE_EXCEEDED, 0, 200, true, 0, 0, 167, true}, Outcome::Carried},
      {"no memory", {CURLE_OUT_OF_MEMORY, 0, 0, true, 0, 0, 0, false}, Outcome::Carried},
      // 407 ends the request, wherever it came.
      {"407 to the CONNECT", {CURLE_RECV_ERROR, 0, 407, true, 0, 0, 0, false}, Outcome::Refused407},
      {"407 to the request", {CURLE_OK, 407, 0, true, 200000, 200252, 200419, true}, Outcome::Refused407},
  };
  ExpectJudged(std::begin(cases), std::end(cases));
}

// The region query sends nothing the next entry should not see: it passes on until an answer came.
TEST(HopOutcome, ABodylessRequestPassesToTheNextEntryUntilAnAnswerCame) {
  const HopCase cases[] = {
      {"connection refused", {CURLE_COULDNT_CONNECT, 0, 0, false, 0, 0, 0, false}, Outcome::NotReached},
      {"tunnel refused", {CURLE_RECV_ERROR, 0, 502, false, 0, 0, 0, false}, Outcome::NotReached},
      {"request sent, then held", {CURLE_OPERATION_TIMEDOUT, 0, 200, false, 0, 0, 94, false}, Outcome::PassedOn},
      {"connection broke after the request", {CURLE_RECV_ERROR, 0, 0, false, 0, 0, 94, false}, Outcome::PassedOn},
      {"refused on reconnect after the request went out", {CURLE_COULDNT_CONNECT, 0, 0, false, 0, 0, 94, false},
       Outcome::PassedOn},
      {"an answer began, then broke", {CURLE_PARTIAL_FILE, 0, 200, false, 0, 0, 94, true}, Outcome::Carried},
      {"the proxy's own answer", {CURLE_OK, 502, 0, false, 0, 0, 94, true}, Outcome::Carried},
      {"the host's answer", {CURLE_OK, 200, 200, false, 0, 0, 94, true}, Outcome::Carried},
      {"the reply passed its cap", {CURLE_FILESIZE_EXCEEDED, 0, 0, false, 0, 0, 94, true}, Outcome::Carried},
      {"407 to the CONNECT", {CURLE_RECV_ERROR, 0, 407, false, 0, 0, 0, false}, Outcome::Refused407},
      {"407 to the request", {CURLE_OK, 407, 0, false, 0, 0, 94, true}, Outcome::Refused407},
  };
  ExpectJudged(std::begin(cases), std::end(cases));
}

}  // namespace
