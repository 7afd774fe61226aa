// The settings WinMain gives the run's client, through the launcher's own ApplyRunSettings: the
// values it ships with (the test variant's start-up alone shortens the limits), and what a
// scheme-less region host becomes under them. What the limits do to a stalled upload, a held
// region answer and a connect that never completes is shown end to end (e2e_upload_test, with
// the test variant's shorter limits).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/service_endpoints.h"
#include "http/http_client.h"
#include "launcher/run_settings.h"
#include "region/upload_hosts.h"
#include "standins/storage/storage_server.h"
#include "tests/support/storage_standin.h"

namespace {

TEST(RunSettings, TheShippedLimitsRegionLookupHttpsAndThreeRetriesNothingElse) {
  Tarvo_HttpClient client;
  ASSERT_TRUE(Tarvo_HttpClient_Create(&client));
  ApplyRunSettings(&client);
  EXPECT_EQ(client.regionLookup, 1);
  EXPECT_EQ(client.regionHttps, 1);
  EXPECT_EQ(client.retryLimit, 3u);
  // An upload attempt has no whole limit: it ends when nothing moved (below 1 byte a second) for
  // 100 s. The region query has a whole limit of 100 s, and connecting one of 30 s.
  EXPECT_EQ(client.totalTimeoutMs, 0);
  EXPECT_EQ(client.minSpeedBytes, 1);
  EXPECT_EQ(client.minSpeedSeconds, 100);
  EXPECT_EQ(client.queryTimeoutMs, 100000);
  EXPECT_EQ(client.connectTimeoutMs, 30000);
  // Everything else as the client was made.
  Tarvo_HttpClient made;
  ASSERT_TRUE(Tarvo_HttpClient_Create(&made));
  EXPECT_EQ(client.fixedRegion, made.fixedRegion);
  EXPECT_EQ(client.nicName, made.nicName);
  EXPECT_EQ(client.useAccDomains, made.useAccDomains);
  Tarvo_HttpClient_Dispose(&made);
  Tarvo_HttpClient_Dispose(&client);
}

TEST(RunSettings, AHostWithoutSchemeInTheRegionAnswerIsReachedOverHttps) {
  standin::StorageServer server({});
  ASSERT_TRUE(server.Start());
  server.SetRegionAnswer(
      R"({"hosts":[{"region":"z9","ttl":86400,"up":{"domains":["up.z9.test","http://plain.z9.test"]}}]})");
  const Tarvo_ServiceEndpoints saved = Tarvo_Endpoints;
  const std::string url = server.Url();
  const char* ucHosts[] = {url.c_str()};
  Tarvo_Endpoints.ucHosts = ucHosts;
  Tarvo_Endpoints.ucHostCount = 1;

  Tarvo_HttpClient client;
  ASSERT_TRUE(Tarvo_HttpClient_Create(&client));
  ApplyRunSettings(&client);
  const char* const* hosts = nullptr;
  std::int32_t count = 0;
  const Tarvo_Status status = Tarvo_Region_UpHosts(&client, "AK", "bucket", &hosts, &count);
  EXPECT_EQ(status.code, 200) << status.message;
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(hosts[0], "https://up.z9.test");
  EXPECT_STREQ(hosts[1], "http://plain.z9.test");  // a named scheme stays
  EXPECT_EQ(server.RequestCount(), 1u);            // the lookup is on: the region was asked for
  Tarvo_HttpClient_Dispose(&client);
  Tarvo_Endpoints = saved;
}

}  // namespace
