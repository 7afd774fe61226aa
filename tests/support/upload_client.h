// The upload client of a test fixture that sends through the library, set up in one place: libcurl
// started for the suite, a client that asks for the bucket's region (over https for hosts without
// a scheme) with the fixture's limits and, where the fixture gives one, its own proxy lookup; the
// service's endpoints saved before the test points them at its servers, and put back after it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/service_endpoints.h"
#include "http/http_client.h"
#include "http/proxy_route.h"

// What the fixture's client is made with.
struct UploadClientSettings {
  std::int32_t totalTimeoutMs = 60000;
  std::uint32_t retryLimit = 3;
  const Tarvo_ProxyLookupOps* proxyLookup = nullptr;  // null: the system's settings
  void* proxyLookupContext = nullptr;
};

class UploadClientTest : public testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  explicit UploadClientTest(UploadClientSettings settings = {}) : clientSettings(settings) {}

  // Saves the endpoints and makes the client.
  void SetUp() override;
  // Disposes of the client and puts the endpoints back.
  void TearDown() override;

  // A new client made with clientSettings in place of the old one: nothing cached, no connection
  // kept. Call it under ASSERT_NO_FATAL_FAILURE.
  void NewClient();
  // Region queries go to url alone; the default upload host and the CA file stay as they are.
  void UseRegionHost(const std::string& url);
  // Region queries and the default upload host go to url, checked against the system's CAs.
  void UseServiceAt(const std::string& url);

  UploadClientSettings clientSettings;
  Tarvo_HttpClient client{};

 private:
  void MakeClient();

  Tarvo_ServiceEndpoints savedEndpoints_{};
  std::string serviceUrl_;
  const char* ucHosts_[1] = {};
};
