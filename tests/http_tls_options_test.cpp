// The TLS options each system's requests carry, and that a client made on this system holds them.
// That the client's options reach a real handshake is shown over TLS in tests/e2e_https_test.cpp.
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

TEST(TlsOptions, ANewClientHoldsItsSystemsOptionsAndThisLibcurlTakesThem) {
  Tarvo_HttpClient client{};
  ASSERT_TRUE(Tarvo_HttpClient_Create(&client));
  EXPECT_EQ(client.sslOptions, Tarvo_Http_SslOptionsFor(Tarvo_Http_TlsSystem));
  // The preparation does not look at setopt's answer, so a refusal would go unseen: this libcurl
  // and its TLS back end must take the value, for the host and for an https proxy.
  if (client.sslOptions != 0) {
    EXPECT_EQ(curl_easy_setopt(client.curlHandle, CURLOPT_SSL_OPTIONS, client.sslOptions), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(client.curlHandle, CURLOPT_PROXY_SSL_OPTIONS, client.sslOptions), CURLE_OK);
  }
  Tarvo_HttpClient_Dispose(&client);
}

}  // namespace
