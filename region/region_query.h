// The region query: the configuration hosts to ask, which of their failures move on to the next
// host, the query itself and the fetch that turns its answer into a Tarvo_RegionInfo.
#pragma once

#include <cstdint>

#include "base/status.h"

struct cJSON;
struct Tarvo_HttpClient;
struct Tarvo_RegionInfo;

// Lifetime: a reply handed out here is the client's replyJson, valid until the next request on the
// client or its disposal.
//
// The configuration hosts to try: the fixed region's uc list without its acceleration domains
// (borrowed, valid while the fixed region lives; *outOwned 0), or a new array of the default
// hosts (*outOwned 1: free the array only).
const char* const* Tarvo_Region_UcHosts(const Tarvo_HttpClient* client, std::uint32_t* outCount,
                                        int* outOwned);
// Whether a failed query moves on to the next configuration host: 1 for every code except 100 to
// 499 and the codes that region_query.cpp names. A stop-list, where the upload's retry table
// (upload/retry_table.h) is an allow-list: the query changes nothing on the service, so asking
// the next host costs one request, while a new upload attempt sends again a form that may have
// been stored. The third rule, the hop rule (http/hop_outcome.h), moves one request on to the
// route's next entry only when nothing of it reached the proxy it tried.
int Tarvo_Region_IsUcRetryable(std::int32_t code);
// *outReply: the parsed answer of the last request, owned by the client.
Tarvo_Status Tarvo_Region_Query(Tarvo_HttpClient* client, const char* accessKey, const char* bucket,
                                cJSON** outReply);
// On 200, *outRegion is a new record owned by the caller; otherwise it is not written.
Tarvo_Status Tarvo_Region_Fetch(Tarvo_HttpClient* client, const char* accessKey, const char* bucket,
                                int https, Tarvo_RegionInfo** outRegion);
