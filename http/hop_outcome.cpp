// The judgement of one proxy hop (see http/hop_outcome.h).
#include "http/hop_outcome.h"

#include <curl/curl.h>

namespace {

// Failures that the program made itself: its reader or the caller's hook stopped the transfer, a
// local file could not be read, the reply passed its cap or could not be held. Another entry would
// meet the same program, and the caller's wish to stop must not start the form again.
constexpr CURLcode kOwnFailures[] = {
    CURLE_ABORTED_BY_CALLBACK, CURLE_READ_ERROR,        CURLE_WRITE_ERROR,
    CURLE_OUT_OF_MEMORY,       CURLE_FILESIZE_EXCEEDED,
};

bool OwnFailure(std::int32_t code) {
  for (const CURLcode own : kOwnFailures) {
    if (code == own) return true;
  }
  return false;
}

}  // namespace

Tarvo_HopOutcome Tarvo_Hop_Judge(const Tarvo_HopFigures& f) {
  // A 407 to the tunnel's CONNECT, or to the request in the absolute form.
  if (f.connectCode == 407 || (f.code == CURLE_OK && f.httpCode == 407)) return Tarvo_HopOutcome::Refused407;
  // Something the next entry must not see again left, or came back.
  if (f.form ? (f.formHandedOut > 0 || f.formSent > 0) : f.answered) return Tarvo_HopOutcome::Carried;
  if (f.code == CURLE_OK || OwnFailure(f.code)) return Tarvo_HopOutcome::Carried;
  // The client could not resolve the host's name for a SOCKS 4 proxy: the name failed, not the
  // proxy.
  const bool nameFailed =
      f.code == CURLE_COULDNT_RESOLVE_HOST || (f.code == CURLE_PROXY && f.proxyError == CURLPX_RESOLVE_HOST);
  if (nameFailed || f.requestSent > 0) return Tarvo_HopOutcome::PassedOn;
  return Tarvo_HopOutcome::NotReached;
}
