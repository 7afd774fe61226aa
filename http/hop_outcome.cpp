// The judgement of one proxy hop (see http/hop_outcome.h).
#include "http/hop_outcome.h"

#include <curl/curl.h>

Tarvo_HopOutcome Tarvo_Hop_Judge(const Tarvo_HopFigures& f) {
  // A 407 to the tunnel's CONNECT, or to the request in the absolute form.
  if (f.connectCode == 407 || (f.code == CURLE_OK && f.httpCode == 407)) return Tarvo_HopOutcome::Refused407;
  // The tunnel refused: libcurl sends nothing of the request through a CONNECT that was not
  // answered 2xx.
  if (f.tunnel && f.connectCode != 0 && f.connectCode / 100 != 2) return Tarvo_HopOutcome::NotReached;
  // A CONNECT on a new connection that was never answered: the request waits behind it.
  if (f.tunnel && f.connectCode == 0 && f.newConnections > 0 && f.code == CURLE_OPERATION_TIMEDOUT) {
    return Tarvo_HopOutcome::NotReached;
  }
  if (f.requestBytes == 0) {
    switch (f.code) {
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_CONNECT:
      case CURLE_OPERATION_TIMEDOUT:  // a connect or a SOCKS handshake that never completed
      case CURLE_PROXY:               // a SOCKS proxy refused the handshake
        return Tarvo_HopOutcome::NotReached;
      default:
        break;
    }
  }
  return Tarvo_HopOutcome::Carried;
}
