// Upload host selection: the options' hosts (round-robin array, override, second array), the
// fixed region's up list, and the region cache's answer or failure.
#include "region/upload_hosts.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/service_endpoints.h"
#include "http/http_client.h"
#include "region/region_info.h"
#include "region/upload_options.h"
#include "standins/storage/storage_server.h"
#include "tests/support/region_client.h"
#include "tests/support/storage_standin.h"

namespace {

const char* const kSentinelHost = "unwritten";
const char* const kSentinel[] = {kSentinelHost};

std::vector<std::string> Hosts(const char* const* hosts, std::int32_t count) {
  std::vector<std::string> out;
  for (std::int32_t i = 0; i < count; ++i) out.push_back(hosts[i]);
  return out;
}

class UploadHostsTest : public RegionClientTest {
 protected:
  void SetUp() override {
    RegionClientTest::SetUp();
    client.regionLookup = 0;  // each test that looks a region up turns it on
  }

  // A fixed region whose up list is built from this service object.
  void UseFixedUp(const char* upJson) {
    ASSERT_NE(NewFixedRegion(), nullptr);
    if (upJson != nullptr) {
      cJSON* up = cJSON_Parse(upJson);
      fixedRegion->up = Tarvo_HostList_FromJson(up, 1);
      cJSON_Delete(up);
      ASSERT_NE(fixedRegion->up, nullptr);
    }
  }

  Tarvo_Status Pick(Tarvo_UploadOptions* options, const char* bucket = "bucket") {
    hosts = kSentinel;
    count = -7;
    return Tarvo_Upload_PickHosts(&client, "AK", bucket, options, &hosts, &count);
  }

  const char* const* hosts = nullptr;
  std::int32_t count = 0;
};

TEST_F(UploadHostsTest, TheHostArrayIsPickedRoundRobinOneHostPerUpload) {
  const char* three[] = {"https://h0.test", "https://h1.test", "https://h2.test"};
  Tarvo_UploadOptions options{};
  options.hostArray = three;
  options.hostCount = 3;
  const char* expected[] = {three[1], three[2], three[0], three[1]};
  for (const char* host : expected) {
    const Tarvo_Status status = Pick(&options);
    EXPECT_EQ(status.code, 200);
    EXPECT_STREQ(status.message, "OK");
    EXPECT_EQ(count, 1);
    EXPECT_EQ(hosts[0], host);
  }
  EXPECT_EQ(options.hostCursor, 4);

  // One host: always entry 0.
  const char* one[] = {"https://only.test"};
  Tarvo_UploadOptions single{};
  single.hostArray = one;
  single.hostCount = 1;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Pick(&single).code, 200);
    EXPECT_EQ(hosts, one);
    EXPECT_EQ(count, 1);
  }

  // The cursor wraps past the largest value; the index stays in range.
  options.hostCursor = INT_MAX;
  ASSERT_EQ(Pick(&options).code, 200);
  EXPECT_EQ(options.hostCursor, INT_MIN);
  EXPECT_EQ(hosts[0], three[2]);  // |INT_MIN % 3| = 2
  ASSERT_EQ(Pick(&options).code, 200);
  EXPECT_EQ(hosts[0], three[1]);  // |(INT_MIN + 1) % 3| = 1
}

TEST_F(UploadHostsTest, PicksFromSeveralThreadsEachTakeTheirOwnCursorValue) {
  const char* two[] = {"https://a.test", "https://b.test"};
  Tarvo_UploadOptions options{};
  options.hostArray = two;
  options.hostCount = 2;
  constexpr int kThreads = 4;
  constexpr int kPicks = 2000;
  std::vector<int> secondHostPicks(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPicks; ++i) {
        const char* const* picked = nullptr;
        std::int32_t n = 0;
        if (Tarvo_Upload_PickHosts(&client, "AK", "bucket", &options, &picked, &n).code == 200 && n == 1 &&
            picked == two + 1) {
          ++secondHostPicks[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(options.hostCursor, kThreads * kPicks);
  int total = 0;
  for (int picks : secondHostPicks) total += picks;
  EXPECT_EQ(total, kThreads * kPicks / 2) << "cursor values 1 .. N: every odd one takes the second host";
}

TEST_F(UploadHostsTest, TheArrayWinsOverTheOverrideWhichWinsOverTheSecondArray) {
  UseFixedUp(R"({"domains":["region.test"]})");
  const char* array[] = {"https://array.test"};
  const char* second[] = {"https://s0.test", "https://s1.test"};
  const char* overrideHost = "https://override.test";
  struct Case {
    bool withArray, withOverride;
    std::uint32_t secondCount;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {true, true, 2, {"https://array.test"}},
      {false, true, 2, {"https://override.test"}},
      {false, false, 2, {"https://s0.test", "https://s1.test"}},
      {false, false, 0, {"https://region.test"}},  // a second array with count 0 is ignored
      {false, false, 1, {"https://s0.test"}},
  };
  for (const Case& c : cases) {
    Tarvo_UploadOptions options{};
    if (c.withArray) {
      options.hostArray = array;
      options.hostCount = 1;
    }
    if (c.withOverride) options.hostOverride = overrideHost;
    options.hostArray2 = second;
    options.hostCount2 = c.secondCount;
    const Tarvo_Status status = Pick(&options);
    EXPECT_EQ(status.code, 200);
    EXPECT_STREQ(status.message, "OK");
    EXPECT_EQ(Hosts(hosts, count), c.expected);
    if (c.withOverride && !c.withArray) {
      EXPECT_EQ(hosts[0], overrideHost) << "the override itself, not a copy";
    }
  }

  // An array with a non-positive count names no hosts; the override is used.
  Tarvo_UploadOptions negative{};
  negative.hostArray = array;
  negative.hostCount = -1;
  negative.hostOverride = overrideHost;
  ASSERT_EQ(Pick(&negative).code, 200);
  EXPECT_EQ(Hosts(hosts, count), std::vector<std::string>{overrideHost});
  EXPECT_EQ(negative.hostCursor, 0);
}

TEST_F(UploadHostsTest, TheUpListOffersAccelerationDomainsOnlyWithTheFlag) {
  UseFixedUp(R"({"acc_domains":["acc.test"],"domains":["d1.test","d2.test"],"old":["old.test"]})");
  client.regionLookup = 0;  // not consulted with a fixed region
  ASSERT_EQ(Pick(nullptr).code, 200);
  EXPECT_EQ(Hosts(hosts, count),
            (std::vector<std::string>{"https://d1.test", "https://d2.test", "https://old.test"}));
  EXPECT_EQ(hosts, fixedRegion->up->urls + 1);

  client.useAccDomains = 1;
  ASSERT_EQ(Pick(nullptr).code, 200);
  EXPECT_EQ(Hosts(hosts, count), (std::vector<std::string>{"https://acc.test", "https://d1.test",
                                                           "https://d2.test", "https://old.test"}));
  EXPECT_EQ(hosts, fixedRegion->up->urls);

  // Acceleration domains only: nothing without the flag.
  UseFixedUp(R"({"acc_domains":["acc.test"]})");
  client.useAccDomains = 0;
  ASSERT_EQ(Pick(nullptr).code, 200);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(hosts, nullptr);

  // No up list, or an empty one: success without hosts.
  for (const char* up : {static_cast<const char*>(nullptr), "{}"}) {
    UseFixedUp(up);
    const Tarvo_Status status = Pick(nullptr);
    EXPECT_EQ(status.code, 200);
    EXPECT_STREQ(status.message, "OK");
    EXPECT_EQ(count, 0);
    EXPECT_EQ(hosts, nullptr);
  }

  // The count out-value of the region's hosts may be left out.
  UseFixedUp(R"({"domains":["d1.test"]})");
  const char* const* upHosts = nullptr;
  ASSERT_EQ(Tarvo_Region_UpHosts(&client, "AK", "bucket", &upHosts, nullptr).code, 200);
  EXPECT_EQ(upHosts, fixedRegion->up->urls);
}

TEST_F(UploadHostsTest, WithoutLookupOrBucketThereAreNoHostsAndNoRequest) {
  standin::StorageServer server(standin::Options{});
  ASSERT_TRUE(server.Start());
  const std::string url = server.Url();
  UseConfigHost(url);

  client.regionLookup = 0;
  Tarvo_Status status = Pick(nullptr);
  EXPECT_EQ(status.code, 200);
  EXPECT_STREQ(status.message, "OK");
  EXPECT_EQ(count, 0);
  EXPECT_EQ(hosts, nullptr);

  client.regionLookup = 1;
  status = Pick(nullptr, nullptr);
  EXPECT_EQ(status.code, 200);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(hosts, nullptr);
  EXPECT_EQ(server.RequestCount(), 0u);
  EXPECT_EQ(client.regionCache, nullptr);

  // With lookup, an empty bucket is still a bucket: the query is made (the stand-in refuses it).
  status = Pick(nullptr, "");
  EXPECT_EQ(status.code, 400);
  EXPECT_EQ(server.RequestCount(), 1u);

  status = Pick(nullptr, "bucket");
  EXPECT_EQ(status.code, 200);
  EXPECT_EQ(Hosts(hosts, count), std::vector<std::string>{url});
  EXPECT_EQ(server.RequestCount(), 2u);
  ASSERT_EQ(Pick(nullptr, "bucket").code, 200);
  EXPECT_EQ(server.RequestCount(), 2u) << "the second upload is answered from the cache";
}

TEST_F(UploadHostsTest, AFailureOfTheRegionLookupIsReturnedUnchanged) {
  client.regionLookup = 1;
  Tarvo_Endpoints.ucHostCount = 0;
  Tarvo_Status status = Pick(nullptr);
  EXPECT_EQ(status.code, 599);
  EXPECT_STREQ(status.message, "no uc hosts available");
  EXPECT_EQ(hosts, kSentinel) << "out-values are not written on failure";
  EXPECT_EQ(count, -7);

  standin::StorageServer server(standin::Options{});
  ASSERT_TRUE(server.Start());
  const std::string url = server.Url();
  UseConfigHost(url);
  server.ScriptFaults({ScriptedAnswer(404, R"({"error":"no such bucket"})")});
  Tarvo_UploadOptions options{};
  options.hostCount2 = 3;  // without an array: ignored
  status = Pick(&options);
  EXPECT_EQ(status.code, 404);
  EXPECT_STREQ(status.message, "no such bucket");
  EXPECT_EQ(hosts, kSentinel);
  EXPECT_EQ(count, -7);
}

}  // namespace
