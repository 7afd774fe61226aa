// The region query: a body-less POST of "<host>/v4/query?ak=<access key>&bucket=<bucket>" to the
// configuration hosts, one after another, until one answers 200 with a usable "hosts" member or
// fails with a code that stops the query; and the fetch that turns the answer into a
// Tarvo_RegionInfo.
//
// The access key and the bucket are percent-encoded in the URL (every byte other than A-Z a-z
// 0-9 - . _ ~ becomes %XX), so neither can add query keys, cut the query short or change what
// the URL points at. Names made only of those characters are sent byte for byte.
#include "region/region_query.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>

#include "base/number.h"
#include "base/service_endpoints.h"
#include "base/text_join.h"
#include "http/http_client.h"
#include "http/http_post.h"
#include "http/transfer_log.h"
#include "region/region_info.h"

namespace {

constexpr Tarvo_Status kNoUcHosts = {Tarvo_Code_RegionFailed, "no uc hosts available"};
constexpr Tarvo_Status kNoHosts = {Tarvo_Code_RegionFailed, "no hosts in response"};
constexpr Tarvo_Status kEmptyHosts = {Tarvo_Code_RegionFailed, "empty hosts in response"};
constexpr Tarvo_Status kNoRegionMemory = {Tarvo_Code_RegionFailed, "can not allocate the region record"};
constexpr Tarvo_Status kNoAccessKey = {Tarvo_Code_RegionFailed, "no access key for the region query"};
// A host whose query URL can't be built is passed over like one that can't be reached.
constexpr Tarvo_Status kNoUrlMemory = {CURLE_OUT_OF_MEMORY, "can not build the region query URL"};

constexpr std::int32_t kStopCodes[] = {501, 509, 573, 579, 608, 612, 614, 616, 618, 630, 631, 632, 640, 701};

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// A new text with every byte outside the unreserved set written as %XX (uppercase hex); null
// stands for the empty text. Returns null when it can't be allocated.
char* PercentEncode(const char* text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (text == nullptr) text = "";
  std::size_t size = 1;
  for (const char* p = text; *p != '\0'; ++p) size += IsUnreserved(static_cast<unsigned char>(*p)) ? 1 : 3;
  auto* encoded = static_cast<char*>(std::malloc(size));
  if (encoded == nullptr) return nullptr;
  char* out = encoded;
  for (const char* p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (IsUnreserved(c)) {
      *out++ = static_cast<char>(c);
    } else {
      *out++ = '%';
      *out++ = kHex[c >> 4];
      *out++ = kHex[c & 0x0f];
    }
  }
  *out = '\0';
  return encoded;
}

char* BuildQueryUrl(const char* host, const char* accessKey, const char* bucket) {
  char* ak = PercentEncode(accessKey);
  char* bk = PercentEncode(bucket);
  char* url = nullptr;
  if (ak != nullptr && bk != nullptr)
    url = Tarvo_Text_JoinList(host, "/v4/query?ak=", ak, "&bucket=", bk, nullptr);
  std::free(ak);
  std::free(bk);
  return url;
}

bool HasHostItems(const cJSON* reply) {
  if (reply == nullptr) return false;
  const cJSON* hosts = cJSON_GetObjectItem(reply, "hosts");
  return hosts != nullptr && hosts->child != nullptr;
}

}  // namespace

const char* const* Tarvo_Region_UcHosts(const Tarvo_HttpClient* client, std::uint32_t* outCount,
                                        int* outOwned) {
  *outCount = 0;
  *outOwned = 0;
  if (client->fixedRegion != nullptr) {
    const Tarvo_HostList* uc = client->fixedRegion->uc;
    if (uc == nullptr || uc->urls == nullptr || uc->domainCount + uc->oldCount == 0) return nullptr;
    *outCount = uc->domainCount + uc->oldCount;
    return uc->urls + uc->accCount;
  }
  const std::uint32_t count = Tarvo_Endpoints.ucHostCount;
  if (count == 0 || Tarvo_Endpoints.ucHosts == nullptr) return nullptr;
  auto* hosts = static_cast<const char**>(std::malloc(sizeof(const char*) * count));
  if (hosts == nullptr) return nullptr;
  for (std::uint32_t i = 0; i < count; ++i) hosts[i] = Tarvo_Endpoints.ucHosts[i];
  *outCount = count;
  *outOwned = 1;
  return hosts;
}

int Tarvo_Region_IsUcRetryable(std::int32_t code) {
  for (std::int32_t stop : kStopCodes) {
    if (code == stop) return 0;
  }
  if (code < 100) return 1;
  if (code < 500) return 0;
  return 1;
}

Tarvo_Status Tarvo_Region_Query(Tarvo_HttpClient* client, const char* accessKey, const char* bucket,
                                cJSON** outReply) {
  std::uint32_t hostCount = 0;
  int owned = 0;
  const char* const* hosts = Tarvo_Region_UcHosts(client, &hostCount, &owned);

  Tarvo_Status status = {0, nullptr};
  cJSON* reply = nullptr;
  for (std::uint32_t i = 0; i < hostCount; ++i) {
    reply = nullptr;
    char* url = BuildQueryUrl(hosts[i], accessKey, bucket);
    if (url == nullptr) {
      status = kNoUrlMemory;
      continue;
    }
    status = Tarvo_HttpClient_Post(client, url, &reply);
    std::free(url);
    Tarvo_TransferLog_Request(client->transferLog, client->curlHandle, Tarvo_DebugRequestKind::Region, i + 1,
                              hostCount, hosts[i], status);
    if (status.code == Tarvo_Code_Ok) {
      if (HasHostItems(reply)) break;
      continue;
    }
    if (Tarvo_Region_IsUcRetryable(status.code) == 0) break;
  }
  if (status.code == 0) status = kNoUcHosts;
  if (owned != 0) std::free(const_cast<const char**>(hosts));
  if (outReply != nullptr) *outReply = reply;
  return status;
}

Tarvo_Status Tarvo_Region_Fetch(Tarvo_HttpClient* client, const char* accessKey, const char* bucket,
                                int https, Tarvo_RegionInfo** outRegion) {
  if (accessKey == nullptr) {
    const Tarvo_AuthHookOps* ops = client->authHook.ops;
    if (ops != nullptr && ops->accessKey != nullptr) accessKey = ops->accessKey(client->authHook.context);
    if (accessKey == nullptr) return kNoAccessKey;
  }

  cJSON* reply = nullptr;
  const Tarvo_Status status = Tarvo_Region_Query(client, accessKey, bucket, &reply);
  if (status.code != Tarvo_Code_Ok) return status;
  const cJSON* hosts = reply != nullptr ? cJSON_GetObjectItem(reply, "hosts") : nullptr;
  if (hosts == nullptr) return kNoHosts;
  const cJSON* first = hosts->child;
  if (first == nullptr) return kEmptyHosts;

  const cJSON* regionItem = cJSON_GetObjectItem(first, "region");
  const cJSON* ttlItem = cJSON_GetObjectItem(first, "ttl");
  const char* regionId = cJSON_IsString(regionItem) ? regionItem->valuestring : nullptr;
  // Truncated toward zero and clamped to the signed 64-bit range; the expiry then follows the same
  // wrapping addition as any other ttl.
  const std::int64_t ttl = cJSON_IsNumber(ttlItem) ? Tarvo_Number_TruncateToInt64(ttlItem->valuedouble) : 0;
  Tarvo_RegionInfo* region = Tarvo_RegionInfo_New(regionId, ttl);
  if (region == nullptr) return kNoRegionMemory;

  struct Service {
    const char* name;
    Tarvo_HostList* Tarvo_RegionInfo::*field;
  };
  static constexpr Service kServices[] = {
      {"up", &Tarvo_RegionInfo::up},  {"io", &Tarvo_RegionInfo::io}, {"io_src", &Tarvo_RegionInfo::ioSrc},
      {"uc", &Tarvo_RegionInfo::uc},  {"rs", &Tarvo_RegionInfo::rs}, {"rsf", &Tarvo_RegionInfo::rsf},
      {"api", &Tarvo_RegionInfo::api}};
  for (const Service& service : kServices) {
    const cJSON* member = cJSON_GetObjectItem(first, service.name);
    if (member != nullptr) region->*service.field = Tarvo_HostList_FromJson(member, https);
  }
  *outRegion = region;
  return status;
}
