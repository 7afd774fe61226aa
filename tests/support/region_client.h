// The client set-up shared by the region tests: a client with region lookup on, https for
// scheme-less region hosts and a 30 s transfer limit; a slot for a fixed region; and the service
// endpoints, which a test may point at its own servers, put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/service_endpoints.h"
#include "http/http_client.h"
#include "region/region_info.h"

class RegionClientTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Disposes of the client (which must leave no region cache behind), frees the fixed region and
  // restores the endpoints.
  void TearDown() override;

  // A new fixed region "fixed" without host lists, in place of the previous one, installed in the
  // client; null (with a test failure) when it can't be made.
  Tarvo_RegionInfo* NewFixedRegion();
  // Points the build's configuration hosts at url alone, until the test ends.
  void UseConfigHost(const std::string& url);

  Tarvo_HttpClient client{};
  Tarvo_RegionInfo* fixedRegion = nullptr;  // owned by the test, freed after the client
  Tarvo_ServiceEndpoints savedEndpoints{};
  std::string configHost;
  const char* configHosts[1] = {};
};
