// Region answers and their host lists.
//
// Region clock: the Windows system time (FILETIME, 100 ns units since 1601) divided by 1000, so
// one unit is 100 microseconds. A region answer's "ttl" is added to it as a count of these units.
#pragma once

#include <cstdint>

#include "base/status.h"

struct cJSON;

// The host URLs of one service: acceleration domains, then domains, then old domains. Every URL
// carries a scheme. The list owns the array and every text in it.
struct Tarvo_HostList {
  char** urls;
  std::uint32_t accCount;
  std::uint32_t domainCount;
  std::uint32_t oldCount;
};

struct Tarvo_RegionInfo {
  char* regionId;          // owned, or null
  std::uint64_t expiresAt; // region clock; 0: never expires
  Tarvo_HostList* up;      // each list owned, or null
  Tarvo_HostList* io;
  Tarvo_HostList* ioSrc;
  Tarvo_HostList* uc;
  Tarvo_HostList* rs;
  Tarvo_HostList* rsf;
  Tarvo_HostList* api;
};

[[nodiscard]] Tarvo_RegionInfo* Tarvo_RegionInfo_New(const char* regionId, std::int64_t ttl);
int Tarvo_RegionInfo_IsExpired(const Tarvo_RegionInfo* region);
void Tarvo_RegionInfo_Free(Tarvo_RegionInfo* region);  // null is ignored

[[nodiscard]] Tarvo_HostList* Tarvo_HostList_FromJson(const cJSON* service, int https);
void Tarvo_HostList_Free(Tarvo_HostList* list);  // null is ignored
