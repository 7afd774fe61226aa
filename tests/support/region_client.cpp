/*
 * Gives each region test a fresh client and puts the global Tarvo_Endpoints back afterwards.
 */
#include "tests/support/region_client.h"

void RegionClientTest::SetUp() {
  // Saved before the fatal check, since TearDown runs and restores the endpoints even when SetUp
  // fails.
  savedEndpoints = Tarvo_Endpoints;
  ASSERT_TRUE(Tarvo_HttpClient_Create(&client));
  client.regionHttps = 1;
  client.regionLookup = 1;
  client.totalTimeoutMs = 30000;
}

void RegionClientTest::TearDown() {
  Tarvo_HttpClient_Dispose(&client);
  EXPECT_EQ(client.regionCache, nullptr);
  EXPECT_EQ(client.uncachedRegion, nullptr);
  Tarvo_RegionInfo_Free(fixedRegion);
  fixedRegion = nullptr;
  Tarvo_Endpoints = savedEndpoints;
}

Tarvo_RegionInfo* RegionClientTest::NewFixedRegion() {
  Tarvo_RegionInfo_Free(fixedRegion);
  fixedRegion = Tarvo_RegionInfo_New("fixed", 0);
  EXPECT_NE(fixedRegion, nullptr);
  client.fixedRegion = fixedRegion;
  return fixedRegion;
}

void RegionClientTest::UseConfigHost(const std::string& url) {
  configHost = url;
  // The endpoints end up pointing into configHost, so the pointer is taken after the assignment,
  // which may move the characters.
  configHosts[0] = configHost.c_str();
  Tarvo_Endpoints.ucHosts = configHosts;
  Tarvo_Endpoints.ucHostCount = 1;
}
