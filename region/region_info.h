// Region answers and their host lists, and the region query against the configuration hosts.
//
// Region clock: the Windows system time (FILETIME, 100 ns units since 1601) divided by 1000, so
// one unit is 100 microseconds. A region answer's "ttl" is added to it as a count of these units.
#pragma once

#include <cstdint>

#include "base/status.h"

struct cJSON;
struct Tarvo_HttpClient;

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

std::uint64_t Tarvo_Region_Clock();

[[nodiscard]] Tarvo_RegionInfo* Tarvo_RegionInfo_New(const char* regionId, std::int64_t ttl);
int Tarvo_RegionInfo_IsExpired(const Tarvo_RegionInfo* region);
void Tarvo_RegionInfo_Free(Tarvo_RegionInfo* region);  // null is ignored

[[nodiscard]] Tarvo_HostList* Tarvo_HostList_FromJson(const cJSON* service, int https);
void Tarvo_HostList_Free(Tarvo_HostList* list);  // null is ignored

// The configuration hosts to try: the fixed region's uc list without its acceleration domains
// (borrowed, *outOwned 0), or a new array of the default hosts (*outOwned 1: free the array only).
const char* const* Tarvo_Region_UcHosts(const Tarvo_HttpClient* client, std::uint32_t* outCount,
                                        int* outOwned);
int Tarvo_Region_IsUcRetryable(std::int32_t code);
// *outReply: the parsed answer of the last request, owned by the client.
Tarvo_Status Tarvo_Region_Query(Tarvo_HttpClient* client, const char* accessKey, const char* bucket,
                                cJSON** outReply);
// On 200, *outRegion is a new record owned by the caller; otherwise it is not written.
Tarvo_Status Tarvo_Region_Fetch(Tarvo_HttpClient* client, const char* accessKey, const char* bucket,
                                int https, Tarvo_RegionInfo** outRegion);
