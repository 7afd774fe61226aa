// The form upload's retry table: exactly its codes are retried, and what each outcome of an
// attempt ends with is retried or not as the outcome calls for.
#include "upload/retry_table.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/status.h"
#include "upload/file_part.h"

namespace {

TEST(FormUploadRetryable, ExactlyTheTableCodes) {
  // 5: a proxy whose name does not resolve, like one that refuses the connection (7). The program's
  // own codes (9985 among them) are not retried.
  const std::vector<std::int32_t> retryable = {5,  6,  7,  8,   18,  25,  28,  35,  55,  56,  58,  59,  60,
                                               92, 95, 96, 406, 429, 500, 502, 503, 504, 509, 571, 573, 599};
  for (std::int32_t code = -2; code <= 10000; ++code) {
    const bool expected = std::find(retryable.begin(), retryable.end(), code) != retryable.end();
    EXPECT_EQ(Tarvo_FormUpload_IsRetryable(code), expected ? 1 : 0) << code;
  }
  for (std::int32_t code : {INT32_MIN, INT32_MAX, 65536 + 503})
    EXPECT_EQ(Tarvo_FormUpload_IsRetryable(code), 0);
}

// The outcomes by the names the attempt gives them: a failure that another attempt, to the next
// host, may get past is retried; one that the next attempt would meet again, or that the caller
// chose, ends the upload. The codes are taken from their definitions, so a code moved onto a value
// of the table shows here.
TEST(FormUploadRetryable, EachOutcomeByItsName) {
  const struct {
    const char* outcome;
    std::int32_t code;
    int retried;
  } cases[] = {
      {"the host's name does not resolve", CURLE_COULDNT_RESOLVE_HOST, 1},
      {"the proxy's name does not resolve", CURLE_COULDNT_RESOLVE_PROXY, 1},
      {"the host refuses the connection", CURLE_COULDNT_CONNECT, 1},
      {"the file ended before its declared length", CURLE_PARTIAL_FILE, 1},
      {"the answer came before the whole form", CURLE_SEND_ERROR, 1},
      {"the attempt ran out of time", CURLE_OPERATION_TIMEDOUT, 1},
      {"the connection closed without an answer", CURLE_GOT_NOTHING, 0},
      {"the file could not be opened", CURLE_READ_ERROR, 0},
      {"the reader stopped the transfer", CURLE_ABORTED_BY_CALLBACK, 0},
      {"the form could not be made whole", Tarvo_Form_Incomplete.code, 0},
      {"the token can't be parsed", Tarvo_Code_BadToken, 0},
      {"a proxy wants other credentials", Tarvo_Code_ProxyRefused, 0},
      {"no usable proxy", Tarvo_Code_NoUsableProxy, 0},
      {"a streamed read failed", Tarvo_Code_ReadAborted, 0},
      {"the caller's hook stopped it", Tarvo_Code_CallerAborted, 0},
      {"another program holds the file unshared", Tarvo_FilePart_InUse.code, 0},
      {"another program locked part of the file", Tarvo_FilePart_Locked.code, 0},
      {"a transfer setting was refused", Tarvo_Code_SettingRefused, 0},
      {"the service is busy", 503, 1},
      {"the service's own 573", 573, 1},
      {"the service refuses the token", 401, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tarvo_FormUpload_IsRetryable(c.code), c.retried) << c.outcome << " (" << c.code << ")";
  }
}

}  // namespace
