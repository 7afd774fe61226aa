// Which upload hosts one form upload tries: the hosts named in its options first (one host
// round-robin from hostArray, or hostOverride, or all of hostArray2), else the up list of the
// bucket's region (the client's fixed region, or the one the region cache holds or fetches).
// Nothing is allocated: the result borrows from the options or from a region record.
#include "region/upload_hosts.h"

#include <atomic>
#include <cstdlib>

#include "http/http_client.h"
#include "region/region_cache.h"
#include "region/region_info.h"
#include "region/upload_options.h"

Tarvo_Status Tarvo_Upload_PickHosts(Tarvo_HttpClient* client, const char* accessKey, const char* bucket,
                                    Tarvo_UploadOptions* options, const char* const** outHosts,
                                    std::int32_t* outCount) {
  if (options != nullptr) {
    // A negative count names no array: it is treated like 0 rather than read past the array.
    if (options->hostCount > 0) {
      // The options record is the caller's, and uploads that share one, on several threads too,
      // each see their own cursor value: hence the atomic step. (The program makes one upload a
      // run, and its launcher names no hostArray.) The cursor wraps past the largest value; the
      // absolute remainder keeps the index in range, so a fresh cursor picks entries 1, 2, ..., 0.
      const std::int32_t before = std::atomic_ref<std::int32_t>(options->hostCursor).fetch_add(1);
      const auto after = static_cast<std::int32_t>(static_cast<std::uint32_t>(before) + 1u);
      const std::int32_t index = std::abs(after % options->hostCount);
      *outHosts = options->hostArray + index;
      if (outCount != nullptr) *outCount = 1;
      return Tarvo_Status_Ok();
    }
    if (options->hostOverride != nullptr) {
      *outHosts = &options->hostOverride;
      if (outCount != nullptr) *outCount = 1;
      return Tarvo_Status_Ok();
    }
    if (options->hostArray2 != nullptr && options->hostCount2 != 0) {
      *outHosts = options->hostArray2;
      if (outCount != nullptr) *outCount = static_cast<std::int32_t>(options->hostCount2);
      return Tarvo_Status_Ok();
    }
  }
  const Tarvo_Status status = Tarvo_Region_UpHosts(client, accessKey, bucket, outHosts, outCount);
  if (status.code != Tarvo_Code_Ok) return status;
  return Tarvo_Status_Ok();
}

Tarvo_Status Tarvo_Region_UpHosts(Tarvo_HttpClient* client, const char* accessKey, const char* bucket,
                                  const char* const** outHosts, std::int32_t* outCount) {
  Tarvo_Status status = Tarvo_Status_Ok();
  const Tarvo_RegionInfo* region = nullptr;
  if (client->fixedRegion != nullptr) {
    region = client->fixedRegion;
  } else if (client->regionLookup != 0 && bucket != nullptr) {
    Tarvo_RegionInfo* resolved = nullptr;
    status = Tarvo_RegionCache_Resolve(client, accessKey, bucket, &resolved);
    if (status.code != Tarvo_Code_Ok) return status;
    region = resolved;
  }

  if (outCount != nullptr) *outCount = 0;
  const char* const* hosts = nullptr;
  if (region != nullptr && region->up != nullptr) {
    const Tarvo_HostList* up = region->up;
    const std::uint32_t count =
        up->domainCount + up->oldCount + (client->useAccDomains != 0 ? up->accCount : 0);
    if (up->urls != nullptr && count != 0) {
      if (outCount != nullptr) *outCount = static_cast<std::int32_t>(count);
      hosts = up->urls + (client->useAccDomains != 0 ? 0 : up->accCount);
    }
  }
  *outHosts = hosts;
  return status;
}
