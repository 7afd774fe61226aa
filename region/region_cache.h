// The per-client cache of region answers, a Tarvo_HashTable of Tarvo_RegionCacheEntry records.
#pragma once

#include <cstdint>

#include "base/hash_table.h"
#include "base/status.h"

struct Tarvo_HttpClient;
struct Tarvo_RegionInfo;

// A stored entry owns region, accessKey, bucket and (when ownsConfigHosts) the configHosts array,
// never its texts. A lookup key (region null) borrows everything.
struct Tarvo_RegionCacheEntry {
  Tarvo_RegionInfo* region;
  char* accessKey;
  char* bucket;
  const char* const* configHosts;
  std::uint32_t configHostCount;
  std::int32_t ownsConfigHosts;
  std::int32_t useAccDomains;
};

// On 200, *outRegion is the bucket's region, owned by the cache (or by the client's
// uncachedRegion); the caller never releases it. Otherwise *outRegion is not written.
// Lifetime: a cached region is valid until its entry is refreshed by a later successful fetch or
// the client is disposed of; an uncached one until the next resolve on the client or disposal.
// Either way it outlives the upload that asked for it.
Tarvo_Status Tarvo_RegionCache_Resolve(Tarvo_HttpClient* client, const char* accessKey, const char* bucket,
                                       Tarvo_RegionInfo** outRegion);
std::uint64_t Tarvo_RegionCache_HashEntry(const void* entry, std::uint64_t seedA, std::uint64_t seedB);
std::int32_t Tarvo_RegionCache_CompareEntries(const void* a, const void* b, void* hookData);
void Tarvo_RegionCache_FreeEntry(void* entry);
