// The retry table, a fixed list searched from the top: 26 codes, so a search costs next to
// nothing beside the attempt that produced the code.
#include "upload/retry_table.h"

#include <curl/curl.h>

namespace {

// The failures after which the next attempt may succeed. Every code here is one that an attempt
// itself produced (a libcurl code, or the HTTP status of the answer); a local file's Windows error
// never gets this far (see base/status.h), so a Windows code of the same value is not retried.
constexpr std::int32_t kRetryableCodes[] = {
    // libcurl: the host could not be reached, or the connection or the transfer broke off. A proxy
    // whose name does not resolve is one that could not be reached, like one that refuses the
    // connection (7); the program's own 9985 (the proxy settings name no usable proxy) is not
    // here: the settings and the answers are kept for the run, so a new attempt would decide the
    // same at once.
    CURLE_COULDNT_RESOLVE_HOST,
    CURLE_COULDNT_RESOLVE_PROXY,
    CURLE_COULDNT_CONNECT,
    CURLE_WEIRD_SERVER_REPLY,
    CURLE_PARTIAL_FILE,
    CURLE_UPLOAD_FAILED,
    CURLE_OPERATION_TIMEDOUT,
    CURLE_SSL_CONNECT_ERROR,
    CURLE_SEND_ERROR,
    CURLE_RECV_ERROR,
    CURLE_SSL_CERTPROBLEM,
    CURLE_SSL_CIPHER,
    CURLE_PEER_FAILED_VERIFICATION,
    CURLE_HTTP2_STREAM,
    CURLE_HTTP3,
    CURLE_QUIC_CONNECT_ERROR,
    // HTTP statuses.
    406,
    429,
    500,
    502,
    503,
    504,
    509,
    // The service's own statuses.
    571,
    573,
    599,
};

}  // namespace

int Tarvo_FormUpload_IsRetryable(std::int32_t code) {
  for (const std::int32_t retryable : kRetryableCodes) {
    if (retryable == code) return 1;
  }
  return 0;
}
