// The per-client region cache: a Tarvo_HashTable of Tarvo_RegionCacheEntry records keyed by the
// access key, the bucket and the configuration hosts. The useAccDomains flag goes into an entry's
// hash but not into the comparison (see Tarvo_RegionCache_CompareEntries for why that is enough).
//
// A fresh entry answers without a request. An expired entry is refreshed in place by the next
// successful fetch; when that fetch fails the expired region is handed out as a success, so an
// upload can still go to the hosts it knew.
//
// A region that can't be stored (the cache or the table's growth could not be allocated) is kept
// in the client's uncachedRegion: the upload that asked for it still reads its hosts, and the
// next resolve on the client (the earlier upload is over by then) or the client's disposal
// releases it. The copies and the host array made for such an entry are released at once.
#include "region/region_cache.h"

#include <cstdlib>
#include <cstring>

#include "base/hash_table.h"
#include "base/siphash.h"
#include "base/text_join.h"
#include "http/http_client.h"
#include "region/region_cache_internal.h"
#include "region/region_info.h"
#include "region/region_query.h"

Tarvo_AllocHook Tarvo_RegionCache_AllocHook = nullptr;

namespace {

constexpr const char* kMissingAccessKey = "<Please apply your access key>";
constexpr std::uint32_t kInitialCapacity = 16;

std::uint64_t HashText(const char* text, std::uint64_t seedA, std::uint64_t seedB) {
  return Tarvo_SipHash24(text, static_cast<std::uint32_t>(std::strlen(text)), seedA, seedB);
}

std::uint64_t HashWord(std::uint32_t word, std::uint64_t seedA, std::uint64_t seedB) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(word), static_cast<unsigned char>(word >> 8),
                                  static_cast<unsigned char>(word >> 16),
                                  static_cast<unsigned char>(word >> 24)};
  return Tarvo_SipHash24(bytes, 4, seedA, seedB);
}

// Absent sorts before present; present texts compare as unsigned bytes.
std::int32_t CompareTexts(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) {
    if (a == b) return 0;
    return a == nullptr ? -1 : 1;
  }
  const int order = std::strcmp(a, b);  // compares as unsigned char
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

Tarvo_RegionCache* CreateCache() {
  // The generator is never seeded, so every run uses the same seeds. The second value is the
  // first half of the key.
  const int first = std::rand();
  const int second = std::rand();
  const auto seedA = static_cast<std::uint64_t>(static_cast<std::int64_t>(second));
  const auto seedB = static_cast<std::uint64_t>(static_cast<std::int64_t>(first));
  return Tarvo_HashTable_Create(Tarvo_RegionCache_AllocHook, nullptr, sizeof(Tarvo_RegionCacheEntry),
                                kInitialCapacity, seedA, seedB, Tarvo_RegionCache_HashEntry,
                                Tarvo_RegionCache_CompareEntries, Tarvo_RegionCache_FreeEntry, nullptr);
}

// Hands region out without storing it: the client keeps it until its next resolve or disposal.
void KeepUncached(Tarvo_HttpClient* client, Tarvo_RegionInfo* region) {
  client->uncachedRegion = region;
  client->uncachedRegionFree = Tarvo_RegionInfo_Free;
}

// The entry stored under key, or null.
Tarvo_RegionCacheEntry* FindEntry(Tarvo_HttpClient* client, const Tarvo_RegionCacheEntry& key) {
  if (client->regionCache == nullptr) return nullptr;
  return static_cast<Tarvo_RegionCacheEntry*>(Tarvo_HashTable_Find(client->regionCache, &key));
}

// Keeps a region just fetched for key: in the expired entry that it refreshes, else in a new
// entry with copies of the key's texts, else (the cache or its growth can't be allocated) as the
// client's uncached region. Returns whether a new entry took over the key's host array.
bool StoreFetched(Tarvo_HttpClient* client, const Tarvo_RegionCacheEntry& key,
                  Tarvo_RegionCacheEntry* expired, Tarvo_RegionInfo* region) {
  if (client->regionCache == nullptr) client->regionCache = CreateCache();
  if (client->regionCache == nullptr) {
    KeepUncached(client, region);
    return false;
  }
  if (expired != nullptr) {
    Tarvo_RegionInfo_Free(expired->region);
    expired->region = region;
    return false;
  }
  Tarvo_RegionCacheEntry entry = key;
  entry.region = region;
  entry.accessKey = Tarvo_Text_CopyAll(key.accessKey);
  entry.bucket = Tarvo_Text_CopyAll(key.bucket);
  void* replaced = Tarvo_HashTable_Put(client->regionCache, &entry);
  if (client->regionCache->outOfMemory != 0) {
    // Not stored: the client keeps the region, the copies go now.
    std::free(entry.accessKey);
    std::free(entry.bucket);
    KeepUncached(client, region);
    return false;
  }
  // A put replaces only when the new entry lost a text copy and so equals an older entry that
  // lost the same copy; that older entry is no longer reachable, so its contents are released.
  if (replaced != nullptr) Tarvo_RegionCache_FreeEntry(replaced);
  return true;
}

// The region for key: a fresh entry's without a request, else a fetched one, which is stored; an
// expired entry's when the fetch fails, as a success. *outHostsStored tells whether a new entry
// took over the key's host array.
Tarvo_Status FindOrFetch(Tarvo_HttpClient* client, const Tarvo_RegionCacheEntry& key,
                         Tarvo_RegionInfo** outRegion, bool* outHostsStored) {
  Tarvo_RegionCacheEntry* found = FindEntry(client, key);
  if (found != nullptr && Tarvo_RegionInfo_IsExpired(found->region) == 0) {
    *outRegion = found->region;
    return Tarvo_Status_Ok();
  }
  Tarvo_RegionInfo* region = nullptr;
  const Tarvo_Status fetched =
      Tarvo_Region_Fetch(client, key.accessKey, key.bucket, client->regionHttps, &region);
  if (fetched.code != Tarvo_Code_Ok) {
    if (found == nullptr) return fetched;
    *outRegion = found->region;
    return Tarvo_Status_Ok();
  }
  *outRegion = region;
  *outHostsStored = StoreFetched(client, key, found, region);
  return fetched;
}

}  // namespace

std::uint64_t Tarvo_RegionCache_HashEntry(const void* entry, std::uint64_t seedA, std::uint64_t seedB) {
  const auto* e = static_cast<const Tarvo_RegionCacheEntry*>(entry);
  std::uint64_t hash = 0;
  if (e->accessKey != nullptr) hash ^= HashText(e->accessKey, seedA, seedB);
  if (e->bucket != nullptr) hash ^= HashText(e->bucket, seedA, seedB);
  hash ^= HashWord(e->configHostCount, seedA, seedB);
  for (std::uint32_t i = 0; i < e->configHostCount; ++i) {
    if (e->configHosts[i] != nullptr) hash ^= HashText(e->configHosts[i], seedA, seedB);
  }
  hash ^= HashWord(static_cast<std::uint32_t>(e->useAccDomains), seedA, seedB);
  return hash;
}

// useAccDomains is hashed but not compared. Its hash term keeps the entries of the two flag
// values apart: they differ in their stored hash, so a lookup with one value does not meet the
// other's entry. Only when the 48-bit stored hashes of the two happen to be equal does a lookup
// take the other value's entry, and that entry serves it as well as a fetch would: the region
// query sends the access key and the bucket only, so its answer is the same whatever the flag,
// and the flag takes effect when the upload hosts are picked from the region (upload_hosts.cpp),
// where the client's current value is read, never the entry's.
std::int32_t Tarvo_RegionCache_CompareEntries(const void* a, const void* b, void* /*hookData*/) {
  const auto* x = static_cast<const Tarvo_RegionCacheEntry*>(a);
  const auto* y = static_cast<const Tarvo_RegionCacheEntry*>(b);
  std::int32_t order = CompareTexts(x->accessKey, y->accessKey);
  if (order != 0) return order;
  order = CompareTexts(x->bucket, y->bucket);
  if (order != 0) return order;
  if (x->configHostCount != y->configHostCount) {
    return static_cast<std::int32_t>(x->configHostCount - y->configHostCount);
  }
  for (std::uint32_t i = 0; i < x->configHostCount; ++i) {
    order = CompareTexts(x->configHosts[i], y->configHosts[i]);
    if (order != 0) return order;
  }
  return 0;
}

void Tarvo_RegionCache_FreeEntry(void* entry) {
  auto* e = static_cast<Tarvo_RegionCacheEntry*>(entry);
  std::free(e->accessKey);
  std::free(e->bucket);
  if (e->ownsConfigHosts != 0 && e->configHosts != nullptr)
    std::free(const_cast<const char**>(e->configHosts));
  Tarvo_RegionInfo_Free(e->region);
  std::memset(e, 0, sizeof(*e));
}

Tarvo_Status Tarvo_RegionCache_Resolve(Tarvo_HttpClient* client, const char* accessKey, const char* bucket,
                                       Tarvo_RegionInfo** outRegion) {
  // Whatever the previous resolve handed out uncached has served its upload by now.
  Tarvo_RegionInfo_Free(client->uncachedRegion);
  client->uncachedRegion = nullptr;

  const char* effectiveKey = accessKey != nullptr ? accessKey : kMissingAccessKey;
  std::uint32_t hostCount = 0;
  int ownsHosts = 0;
  const char* const* hosts = Tarvo_Region_UcHosts(client, &hostCount, &ownsHosts);
  const Tarvo_RegionCacheEntry key{nullptr,
                                   const_cast<char*>(effectiveKey),
                                   const_cast<char*>(bucket),
                                   hosts,
                                   hostCount,
                                   ownsHosts,
                                   client->useAccDomains};

  bool hostsStored = false;
  const Tarvo_Status result = FindOrFetch(client, key, outRegion, &hostsStored);
  // The host array goes now unless a new entry owns it.
  if (!hostsStored && ownsHosts != 0 && hosts != nullptr) std::free(const_cast<const char**>(hosts));
  return result;
}
