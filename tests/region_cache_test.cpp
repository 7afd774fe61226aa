// The region cache over a storage stand-in on 127.0.0.1: answers without a request while fresh,
// refresh after expiry, the expired fallback, the key (access key, bucket, configuration hosts,
// useAccDomains), the entry hooks, and regions handed out without being stored.
#include "region/region_cache.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/hash_table.h"
#include "base/service_endpoints.h"
#include "base/siphash.h"
#include "http/http_client.h"
#include "region/region_cache_internal.h"
#include "region/region_info.h"
#include "region/region_query.h"
#include "standins/storage/storage_server.h"
#include "tests/support/region_client.h"
#include "tests/support/storage_standin.h"

namespace {

using standin::StorageServer;

// The cache table's allocator for the tests of the uncached path: malloc, failing once
// allowedAllocations blocks were handed out (negative: never).
int allowedAllocations = -1;
// The budget falls by one for every block handed out while it is positive. With 2, two calls
// succeed and later ones return null; a negative value skips both tests and leaves plain malloc.
void* LimitedAlloc(std::size_t size) {
  if (allowedAllocations == 0) return nullptr;
  if (allowedAllocations > 0) --allowedAllocations;
  return std::malloc(size);
}

class RegionCacheTest : public RegionClientTest {
 protected:
  void SetUp() override {
    RegionClientTest::SetUp();
    server = std::make_unique<StorageServer>(standin::Options{});
    // A fatal failure here ends SetUp, and gtest then skips the test body, so no test resolves
    // against a server that did not start.
    ASSERT_TRUE(server->Start());
    // The build's configuration hosts point at the stand-in: the cache key holds an owned array.
    serverUrl = server->Url();
    UseConfigHost(serverUrl);
  }
  // The hook and the budget are globals that outlive the fixture. Left set, they would make cache
  // allocations fail in whichever test runs next.
  void TearDown() override {
    RegionClientTest::TearDown();
    Tarvo_RegionCache_AllocHook = nullptr;
    allowedAllocations = -1;
  }

  // The out pointer goes through untouched, so a test can see whether a failed resolve wrote to
  // it. The defaults give the key "AK" and "bucket" that FindEntry is mostly asked for.
  Tarvo_Status Resolve(Tarvo_RegionInfo** out, const char* accessKey = "AK", const char* bucket = "bucket") {
    return Tarvo_RegionCache_Resolve(&client, accessKey, bucket, out);
  }

  // The stand-in's next answers name this region with this ttl (region-clock units).
  void Answer(const std::string& regionId, std::int64_t ttl) {
    server->SetRegionAnswer(R"({"hosts":[{"region":")" + regionId + R"(","ttl":)" + std::to_string(ttl) +
                            R"(,"up":{"domains":["up.test"]}}]})");
  }

  // Polls in steps of one millisecond, at most 1000 times. A ttl of 1 is 100 microseconds, so the
  // loop normally ends after a step or two.
  static void WaitUntilExpired(const Tarvo_RegionInfo* region) {
    for (int i = 0; i < 1000 && Tarvo_RegionInfo_IsExpired(region) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // An ASSERT in a helper returns from the helper alone; the calling test records the failure
    // but carries on.
    ASSERT_EQ(Tarvo_RegionInfo_IsExpired(region), 1);
  }

  // Builds a key from the client's present state, so changing useAccDomains or the fixed region
  // between a resolve and this call looks up a different key. The result is the table's own entry,
  // not a copy, or null when the key is absent. The table must already exist.
  Tarvo_RegionCacheEntry* FindEntry(const char* accessKey, const char* bucket) {
    std::uint32_t count = 0;
    int owned = 0;
    const char* const* hosts = Tarvo_Region_UcHosts(&client, &count, &owned);
    // The casts only satisfy the field types: this key borrows its texts and is never given to
    // FreeEntry. Its region is null because the region takes no part in the lookup.
    Tarvo_RegionCacheEntry key{nullptr, const_cast<char*>(accessKey), const_cast<char*>(bucket), hosts, count,
                               owned,   client.useAccDomains};
    void* found = Tarvo_HashTable_Find(client.regionCache, &key);
    // The key points into this array, so it can be freed only after the lookup. The array alone is
    // released; the host texts belong to the build's endpoint table.
    if (owned != 0) std::free(const_cast<const char**>(hosts));
    return static_cast<Tarvo_RegionCacheEntry*>(found);
  }

  std::unique_ptr<StorageServer> server;
  std::string serverUrl;
};

TEST_F(RegionCacheTest, ASecondResolveBeforeExpiryMakesNoRequest) {
  // The ttl is in units of 100 microseconds: 864000000 / 10000 = 86400 seconds, one day, so the
  // region stays fresh for the whole test.
  Answer("z7", 864000000);
  Tarvo_RegionInfo* first = nullptr;
  Tarvo_Status status = Resolve(&first);
  EXPECT_EQ(status.code, 200);
  EXPECT_STREQ(status.message, "OK");
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->regionId, "z7");
  EXPECT_EQ(server->RequestCount(), 1u);
  ASSERT_NE(client.regionCache, nullptr);
  EXPECT_EQ(client.regionCache->entryCount, 1u);
  EXPECT_EQ(client.regionCache->slotCount, 16u);
  EXPECT_EQ(client.uncachedRegion, nullptr);

  const Tarvo_RegionCacheEntry* entry = FindEntry("AK", "bucket");
  ASSERT_NE(entry, nullptr);
  // The caller receives the pointer the entry holds, not a copy, so it must not free the region.
  EXPECT_EQ(entry->region, first);
  EXPECT_STREQ(entry->accessKey, "AK");
  EXPECT_STREQ(entry->bucket, "bucket");
  EXPECT_EQ(entry->configHostCount, 1u);
  EXPECT_EQ(entry->ownsConfigHosts, 1);
  // This compares addresses, not contents: the entry owns its array of pointers, while the texts
  // in it are still the build's own.
  EXPECT_EQ(entry->configHosts[0], configHosts[0]);

  Tarvo_RegionInfo* second = nullptr;
  status = Resolve(&second);
  EXPECT_EQ(status.code, 200);
  EXPECT_STREQ(status.message, "OK");
  // The same pointer together with an unchanged request count shows that the answer came from the
  // table.
  EXPECT_EQ(second, first);
  EXPECT_EQ(server->RequestCount(), 1u);
  EXPECT_EQ(client.regionCache->entryCount, 1u);
}

// A refresh replaces the region inside the existing entry. The test does not read the first region
// after that, because the entry no longer holds it.
TEST_F(RegionCacheTest, AnExpiredEntryIsRefreshedInPlace) {
  Answer("z-old", 1);  // one unit: 100 microseconds
  Tarvo_RegionInfo* first = nullptr;
  ASSERT_EQ(Resolve(&first).code, 200);
  ASSERT_NE(first, nullptr);
  WaitUntilExpired(first);
  const Tarvo_RegionCacheEntry* entry = FindEntry("AK", "bucket");
  ASSERT_NE(entry, nullptr);

  Answer("z-new", 864000000);
  Tarvo_RegionInfo* second = nullptr;
  ASSERT_EQ(Resolve(&second).code, 200);
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second->regionId, "z-new");
  EXPECT_EQ(server->RequestCount(), 2u);
  EXPECT_EQ(client.regionCache->entryCount, 1u);
  // The entry's address was taken before the refresh. Finding the same address proves that nothing
  // was removed and inserted again, and lets the next check read the new region through the old
  // pointer.
  EXPECT_EQ(FindEntry("AK", "bucket"), entry) << "same slot";
  EXPECT_EQ(entry->region, second);

  Tarvo_RegionInfo* third = nullptr;
  ASSERT_EQ(Resolve(&third).code, 200);
  // The new region has a ttl of one day, so this resolve is a hit and the count stays at 2.
  EXPECT_EQ(third, second);
  EXPECT_EQ(server->RequestCount(), 2u);
}

TEST_F(RegionCacheTest, AFailedFetchHandsOutTheExpiredRegionAndTriesAgainNextTime) {
  Answer("z-old", 1);
  Tarvo_RegionInfo* first = nullptr;
  ASSERT_EQ(Resolve(&first).code, 200);
  WaitUntilExpired(first);

  // One scripted fault covers one request. With a single configuration host, that 503 is also the
  // last attempt, so the whole fetch fails.
  server->ScriptFaults({ScriptedAnswer(503, R"({"error":"busy"})")});
  Tarvo_RegionInfo* fallback = nullptr;
  const Tarvo_Status status = Resolve(&fallback);
  // The caller sees 200 and "OK", not the 503. Only the request count, now 2, shows that a fetch
  // was tried.
  EXPECT_EQ(status.code, 200);
  EXPECT_STREQ(status.message, "OK");
  EXPECT_EQ(fallback, first);
  EXPECT_STREQ(fallback->regionId, "z-old");
  EXPECT_EQ(server->RequestCount(), 2u);

  Answer("z-new", 864000000);
  Tarvo_RegionInfo* fresh = nullptr;
  ASSERT_EQ(Resolve(&fresh).code, 200);
  // Handing out the expired region did not extend its life: the next resolve asked again, which
  // makes three requests with the first fetch and the failed one.
  EXPECT_EQ(server->RequestCount(), 3u);
  EXPECT_STREQ(fresh->regionId, "z-new");
  EXPECT_EQ(client.regionCache->entryCount, 1u);
}

TEST_F(RegionCacheTest, AFailedFetchWithoutAnEntryChangesNothing) {
  server->ScriptFaults({ScriptedAnswer(404, R"({"error":"no such bucket"})")});
  // The client's address serves as a marker that can be neither null nor a real region, so a write
  // of either kind would show below.
  Tarvo_RegionInfo* region = reinterpret_cast<Tarvo_RegionInfo*>(&client);  // must stay unwritten
  const Tarvo_Status status = Resolve(&region);
  EXPECT_EQ(status.code, 404);
  EXPECT_STREQ(status.message, "no such bucket");
  EXPECT_EQ(region, reinterpret_cast<Tarvo_RegionInfo*>(&client));
  // The table is made only once there is a region to store; a failed first fetch leaves the client
  // without one.
  EXPECT_EQ(client.regionCache, nullptr);

  // The same with a cache that holds another entry: no entry is added.
  Tarvo_RegionInfo* other = nullptr;
  ASSERT_EQ(Resolve(&other, "AK", "other").code, 200);
  server->ScriptFaults({ScriptedAnswer(503, "{}")});
  EXPECT_EQ(Resolve(&region).code, 503);
  EXPECT_EQ(client.regionCache->entryCount, 1u);
}

// Three keys come from two buckets and one flag: b1, b2, and b1 with useAccDomains set. Each costs
// one request the first time and none after that.
TEST_F(RegionCacheTest, BucketAndUseAccDomainsKeepEntriesApart) {
  Tarvo_RegionInfo* a = nullptr;
  Tarvo_RegionInfo* b = nullptr;
  Tarvo_RegionInfo* acc = nullptr;
  ASSERT_EQ(Resolve(&a, "AK", "b1").code, 200);
  ASSERT_EQ(Resolve(&b, "AK", "b2").code, 200);
  client.useAccDomains = 1;
  ASSERT_EQ(Resolve(&acc, "AK", "b1").code, 200);
  EXPECT_EQ(server->RequestCount(), 3u);
  EXPECT_EQ(client.regionCache->entryCount, 3u);
  EXPECT_NE(a, b);
  EXPECT_NE(a, acc);

  // Each is found again without a request.
  Tarvo_RegionInfo* again = nullptr;
  ASSERT_EQ(Resolve(&again, "AK", "b1").code, 200);
  // The flag is still 1 here, so b1 leads to the third record; once it is cleared, the same
  // arguments lead back to the first.
  EXPECT_EQ(again, acc);
  client.useAccDomains = 0;
  ASSERT_EQ(Resolve(&again, "AK", "b1").code, 200);
  EXPECT_EQ(again, a);
  ASSERT_EQ(Resolve(&again, "AK", "b2").code, 200);
  EXPECT_EQ(again, b);
  // Changing only the access key gives a fourth key and the fourth request, although b2 is already
  // stored under "AK".
  ASSERT_EQ(Resolve(&again, "AK2", "b2").code, 200);
  EXPECT_NE(again, b);
  EXPECT_EQ(server->RequestCount(), 4u);
}

TEST_F(RegionCacheTest, TheClientsHttpsFlagChoosesTheSchemeOfBareHosts) {
  Answer("z0", 864000000);  // "up.test" without a scheme
  // Each pass uses its own bucket because regionHttps is not part of the key: with the same bucket
  // the second pass would be answered from the cache and show the first pass's scheme.
  for (int https : {0, 1}) {
    client.regionHttps = https;
    Tarvo_RegionInfo* region = nullptr;
    ASSERT_EQ(Resolve(&region, "AK", https != 0 ? "secure" : "plain").code, 200);
    ASSERT_NE(region->up, nullptr);
    ASSERT_EQ(region->up->domainCount, 1u);
    EXPECT_STREQ(region->up->urls[0], https != 0 ? "https://up.test" : "http://up.test");
  }
}

// The resolve puts the placeholder in place of a null access key before both the lookup and the
// fetch. Null and the literal text therefore share one entry, and three resolves cost one request.
TEST_F(RegionCacheTest, ANullAccessKeyUsesThePlaceholderEverywhere) {
  Tarvo_RegionInfo* first = nullptr;
  ASSERT_EQ(Resolve(&first, nullptr).code, 200);
  ASSERT_EQ(server->RequestCount(), 1u);
  EXPECT_EQ(server->Requests()[0].QueryParam("ak"), "<Please apply your access key>");
  const Tarvo_RegionCacheEntry* entry = FindEntry("<Please apply your access key>", "bucket");
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->accessKey, "<Please apply your access key>");

  Tarvo_RegionInfo* second = nullptr;
  ASSERT_EQ(Resolve(&second, nullptr).code, 200);
  EXPECT_EQ(second, first);
  Tarvo_RegionInfo* literal = nullptr;
  ASSERT_EQ(Resolve(&literal, "<Please apply your access key>").code, 200);
  EXPECT_EQ(literal, first);
  EXPECT_EQ(server->RequestCount(), 1u);
}

TEST_F(RegionCacheTest, AFixedRegionsConfigurationHostsAreBorrowedIntoTheKey) {
  ASSERT_NE(NewFixedRegion(), nullptr);
  const std::string json = R"({"acc_domains":["http://acc.test"],"domains":[")" + serverUrl + R"("]})";
  cJSON* uc = cJSON_Parse(json.c_str());
  fixedRegion->uc = Tarvo_HostList_FromJson(uc, 0);
  cJSON_Delete(uc);
  ASSERT_NE(fixedRegion->uc, nullptr);

  Tarvo_RegionInfo* region = nullptr;
  ASSERT_EQ(Resolve(&region).code, 200);
  const Tarvo_RegionCacheEntry* entry = FindEntry("AK", "bucket");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->ownsConfigHosts, 0);
  // The entry points into the fixed region's list, just past the one acceleration domain, and owns
  // nothing there. The list has to live as long as the entry.
  EXPECT_EQ(entry->configHosts, fixedRegion->uc->urls + 1);
  EXPECT_EQ(entry->configHostCount, 1u);

  // Without the fixed region the build's hosts name the same URL: host texts are compared by
  // content, so the entry is found without a request.
  client.fixedRegion = nullptr;
  // The key now has a different array and a different ownership flag, yet it matches, since
  // neither is compared.
  Tarvo_RegionInfo* viaBuild = nullptr;
  ASSERT_EQ(Resolve(&viaBuild).code, 200);
  EXPECT_EQ(viaBuild, region);
  EXPECT_EQ(server->RequestCount(), 1u);
}

TEST_F(RegionCacheTest, ARegionThatCannotBeCachedIsKeptByTheClientUntilTheNextResolve) {
  // The cache's table can't be made: the region is handed out and held in uncachedRegion.
  Tarvo_RegionCache_AllocHook = LimitedAlloc;
  // With no blocks allowed, even the table's record fails, so the resolve has nowhere to store the
  // region it fetched.
  allowedAllocations = 0;
  Answer("z1", 864000000);
  Tarvo_RegionInfo* first = nullptr;
  Tarvo_Status status = Resolve(&first);
  EXPECT_EQ(status.code, 200);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->regionId, "z1");
  EXPECT_EQ(client.regionCache, nullptr);
  // The client owns this region, and the caller may use it until the next resolve. The test reads
  // nothing through the first pointer after the second resolve.
  EXPECT_EQ(client.uncachedRegion, first);

  // Nothing was cached, so the next resolve asks again; it releases the earlier region.
  allowedAllocations = 1;  // the table's record, but not its slots
  Answer("z2", 864000000);
  Tarvo_RegionInfo* second = nullptr;
  ASSERT_EQ(Resolve(&second).code, 200);
  EXPECT_STREQ(second->regionId, "z2");
  // A table whose slots could not be allocated is not kept half made: the client is left without
  // one, as in the first case.
  EXPECT_EQ(client.regionCache, nullptr);
  EXPECT_EQ(client.uncachedRegion, second);
  EXPECT_EQ(server->RequestCount(), 2u);

  // Once the cache can be made, the region is stored and uncachedRegion is empty again.
  allowedAllocations = -1;
  Tarvo_RegionInfo* third = nullptr;
  ASSERT_EQ(Resolve(&third).code, 200);
  ASSERT_NE(client.regionCache, nullptr);
  EXPECT_EQ(client.uncachedRegion, nullptr);
  EXPECT_EQ(FindEntry("AK", "bucket")->region, third);
}

TEST_F(RegionCacheTest, AnEntryTheTableCannotGrowForIsNotStored) {
  Tarvo_RegionCache_AllocHook = LimitedAlloc;
  // Nine entries are stored on these two blocks, so the entries' text copies and regions do not
  // draw on this budget.
  allowedAllocations = 2;  // the table's record and slots; no growth
  std::vector<std::string> buckets;
  for (int i = 0; i < 10; ++i) buckets.push_back("b" + std::to_string(i));
  for (int i = 0; i < 9; ++i) {
    Tarvo_RegionInfo* region = nullptr;
    ASSERT_EQ(Resolve(&region, "AK", buckets[i].c_str()).code, 200);
  }
  // Nine entries fit in the 16 slots without growth. The tenth triggers it, which is why the loop
  // stops at nine.
  ASSERT_EQ(client.regionCache->entryCount, 9u);
  EXPECT_EQ(client.uncachedRegion, nullptr);

  // The tenth entry needs growth, which fails: handed out, not stored, its copies released.
  Tarvo_RegionInfo* tenth = nullptr;
  const Tarvo_Status status = Resolve(&tenth, "AK", buckets[9].c_str());
  EXPECT_EQ(status.code, 200);
  ASSERT_NE(tenth, nullptr);
  EXPECT_EQ(client.uncachedRegion, tenth);
  // Failed growth leaves the table as it was: nine entries in 16 slots, and the new key can't be
  // found.
  EXPECT_EQ(client.regionCache->entryCount, 9u);
  EXPECT_EQ(client.regionCache->slotCount, 16u);
  EXPECT_EQ(FindEntry("AK", buckets[9].c_str()), nullptr);
  EXPECT_EQ(server->RequestCount(), 10u);

  // A stored entry is still answered from the cache, and the uncached region is let go.
  Tarvo_RegionInfo* cached = nullptr;
  ASSERT_EQ(Resolve(&cached, "AK", buckets[0].c_str()).code, 200);
  EXPECT_EQ(server->RequestCount(), 10u);
  // Even a hit releases the region held from the call before, so the tenth pointer is dead here
  // until the resolve below sets it again.
  EXPECT_EQ(client.uncachedRegion, nullptr);

  // With memory again, the tenth is stored after growth.
  allowedAllocations = -1;
  ASSERT_EQ(Resolve(&tenth, "AK", buckets[9].c_str()).code, 200);
  // The tenth region had not been stored, so it is fetched anew, and growth now doubles the slots
  // from 16 to 32.
  EXPECT_EQ(client.regionCache->entryCount, 10u);
  EXPECT_EQ(client.regionCache->slotCount, 32u);
  EXPECT_EQ(client.uncachedRegion, nullptr);
}

TEST(RegionCacheEntryTest, AnEmptyEntryHashesToZeroAndEveryKeyFieldCounts) {
  const Tarvo_RegionCacheEntry empty{};
  // Absent texts, a zero count and a zero flag add nothing, so the result is 0 whatever the two
  // seeds are.
  for (std::uint64_t seed : {0ull, 1ull, 0x0123456789abcdefull}) {
    EXPECT_EQ(Tarvo_RegionCache_HashEntry(&empty, seed, ~seed), 0u);
  }
  // Equal count and flag terms cancel: one host with useAccDomains 1 hashes like the host text
  // alone, and a second equal host text cancels the first.
  const char* hosts[] = {"https://uc.test", "https://uc.test"};
  const Tarvo_RegionCacheEntry oneHost{nullptr, nullptr, nullptr, hosts, 1, 0, 1};
  EXPECT_EQ(Tarvo_RegionCache_HashEntry(&oneHost, 5, 6), Tarvo_SipHash24(hosts[0], 15, 5, 6));
  const Tarvo_RegionCacheEntry twoEqualHosts{nullptr, nullptr, nullptr, hosts, 2, 0, 2};
  EXPECT_EQ(Tarvo_RegionCache_HashEntry(&twoEqualHosts, 5, 6), 0u);

  char ak[] = "AK";
  char bucket[] = "bucket";
  const Tarvo_RegionCacheEntry base{nullptr, ak, bucket, hosts, 1, 0, 0};
  const std::uint64_t baseHash = Tarvo_RegionCache_HashEntry(&base, 5, 6);
  Tarvo_RegionCacheEntry changed = base;
  changed.useAccDomains = 1;
  EXPECT_NE(Tarvo_RegionCache_HashEntry(&changed, 5, 6), baseHash);
  changed = base;
  changed.bucket = nullptr;
  EXPECT_NE(Tarvo_RegionCache_HashEntry(&changed, 5, 6), baseHash);
  // Swapping the two seed halves must change the hash, so both of them count, and so does their
  // order.
  EXPECT_NE(Tarvo_RegionCache_HashEntry(&base, 6, 5), baseHash);
  changed = base;
  // This is an address that is no region at all. It is there only to differ from null and is never
  // followed.
  changed.region = reinterpret_cast<Tarvo_RegionInfo*>(&changed);
  changed.ownsConfigHosts = 1;
  EXPECT_EQ(Tarvo_RegionCache_HashEntry(&changed, 5, 6), baseHash) << "region and ownership are not key";
}

TEST(RegionCacheEntryTest, ComparisonOrdersTextsAndHostListsButIgnoresTheFlag) {
  char ak[] = "AK";
  // 'K' is 0x4B, or 75, and 0x80 is 128, so base sorts first. Read as signed char, 0x80 would be
  // -128 and the result would flip.
  char akHigh[] = "A\x80";
  char bucket[] = "b";
  const char* hostsA[] = {"https://a.test", "https://b.test"};
  const char* hostsB[] = {"https://a.test", "https://c.test"};
  const Tarvo_RegionCacheEntry base{nullptr, ak, bucket, hostsA, 2, 0, 0};
  struct Case {
    Tarvo_RegionCacheEntry other;
    std::int32_t expected;  // compare(base, other)
  };
  // Texts give -1, 0 or 1, while host counts give their plain difference. The last case claims
  // five hosts over an array of two, so the count must decide, 2 - 5 = -3, before any host is
  // read.
  const Case cases[] = {
      {{nullptr, ak, bucket, hostsA, 2, 1, 1}, 0},       // flag and ownership are not compared
      {{nullptr, nullptr, bucket, hostsA, 2, 0, 0}, 1},  // present sorts after absent
      {{nullptr, akHigh, bucket, hostsA, 2, 0, 0}, -1},  // unsigned bytes: 'K' < 0x80
      {{nullptr, ak, nullptr, hostsA, 2, 0, 0}, 1},
      {{nullptr, ak, bucket, hostsA, 1, 0, 0}, 1},   // count difference
      {{nullptr, ak, bucket, hostsB, 2, 0, 0}, -1},  // "b.test" < "c.test"
      {{nullptr, ak, bucket, hostsA, 5, 0, 0}, -3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Tarvo_RegionCache_CompareEntries(&base, &c.other, nullptr), c.expected);
  }
  const Tarvo_RegionCacheEntry none{};
  EXPECT_EQ(Tarvo_RegionCache_CompareEntries(&none, &none, nullptr), 0);
  const Tarvo_RegionCacheEntry noneAk{nullptr, nullptr, bucket, nullptr, 0, 0, 0};
  // The host counts would give 0 - 2 = -2. The -1 shows that the absent access key decides before
  // the counts are looked at.
  EXPECT_EQ(Tarvo_RegionCache_CompareEntries(&noneAk, &base, nullptr), -1);
}

TEST(RegionCacheEntryTest, FreeEntryReleasesWhatItOwnsAndZeroesIt) {
  // The array, the access key and the bucket come from malloc because the entry owns them and
  // releases them; a literal or a stack array would break that.
  auto* hosts = static_cast<const char**>(std::malloc(sizeof(const char*)));
  hosts[0] = "https://uc.test";  // a constant: not released
  Tarvo_RegionCacheEntry entry{Tarvo_RegionInfo_New("z0", 0),
                               static_cast<char*>(std::malloc(3)),
                               static_cast<char*>(std::malloc(2)),
                               hosts,
                               1,
                               1,
                               1};
  // The sizes include the terminators: three bytes for "AK" and two for "b".
  std::memcpy(entry.accessKey, "AK", 3);
  std::memcpy(entry.bucket, "b", 2);
  Tarvo_RegionCache_FreeEntry(&entry);  // ASan reports a leak or a double release
  EXPECT_EQ(entry.region, nullptr);
  EXPECT_EQ(entry.accessKey, nullptr);
  EXPECT_EQ(entry.configHosts, nullptr);
  EXPECT_EQ(entry.configHostCount, 0u);
  EXPECT_EQ(entry.useAccDomains, 0);
  Tarvo_RegionCache_FreeEntry(&entry);  // a zeroed entry releases nothing

  const char* borrowed[] = {"https://uc.test"};
  // The region is released whatever the ownership flag says; that flag covers the host array
  // alone. Here the array is on the stack, so freeing it would be an error.
  Tarvo_RegionCacheEntry notOwning{Tarvo_RegionInfo_New(nullptr, 0), nullptr, nullptr, borrowed, 1, 0, 0};
  Tarvo_RegionCache_FreeEntry(&notOwning);
  EXPECT_EQ(borrowed[0], std::string("https://uc.test"));
}

}  // namespace
