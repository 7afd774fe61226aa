// The TLS options each system's requests carry, and that this build's libcurl takes them.
#include <gtest/gtest.h>

#include "http/http_client.h"

namespace {

TEST(TlsOptions, WindowsChecksRevocationAtBestEffortAndNothingElseChanges) {
  constexpr long windows = Tarvo_Http_SslOptionsFor(Tarvo_TlsSystem::Windows);
  EXPECT_EQ(windows, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  // The check stays on: best effort is not "no revocation check".
  EXPECT_EQ(windows & static_cast<long>(CURLSSLOPT_NO_REVOKE), 0L);
  EXPECT_EQ(Tarvo_Http_SslOptionsFor(Tarvo_TlsSystem::Other), 0L);
}

TEST(TlsOptions, ThisBuildsRequestsCarryTheirSystemsOptions) {
#if defined(_WIN32)
  EXPECT_EQ(Tarvo_Http_TlsSystem, Tarvo_TlsSystem::Windows);
#else
  EXPECT_EQ(Tarvo_Http_TlsSystem, Tarvo_TlsSystem::Other);
#endif
  // The option is one this libcurl and its TLS back end accept; a refusal would go unseen, as
  // the preparation does not look at setopt's answer.
  CURL* handle = curl_easy_init();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, Tarvo_Http_SslOptionsFor(Tarvo_Http_TlsSystem)),
            CURLE_OK);
  curl_easy_cleanup(handle);
}

}  // namespace
