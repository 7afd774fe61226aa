// Region records and their host lists: creation, expiry on the region clock, the host list build
// from one service object of a region answer, and release.
//
//   Tarvo_HostList.urls:  [ acc_domains ... | domains ... | old ... ]
//                           accCount        domainCount    oldCount
//
// Every URL carries a scheme: an entry that already holds "://" anywhere is kept as it is, any
// other gets "https://" or "http://" in front, by the https flag.
#include "region/region_info.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>

#include "base/text_join.h"
#include "platform/win_api.h"
#include "region/region_info_internal.h"

namespace {

std::uint32_t ItemCount(const cJSON* member) {
  std::uint32_t count = 0;
  if (member == nullptr) return 0;
  for (const cJSON* item = member->child; item != nullptr; item = item->next) ++count;
  return count;
}

// Fills urls[first ...] from the items of member; false on an unusable entry or no memory.
// *filled counts the entries made, so the caller can free them on failure.
bool FillGroup(const cJSON* member, int https, char** urls, std::uint32_t* filled) {
  if (member == nullptr) return true;
  for (const cJSON* item = member->child; item != nullptr; item = item->next) {
    if (!cJSON_IsString(item) || item->valuestring == nullptr) return false;
    const char* text = item->valuestring;
    char* url = std::strstr(text, "://") != nullptr
                    ? Tarvo_Text_CopyAll(text)
                    : Tarvo_Text_Join(https != 0 ? "https://" : "http://", text);
    if (url == nullptr) return false;
    urls[(*filled)++] = url;
  }
  return true;
}

}  // namespace

std::uint64_t Tarvo_Region_Clock() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const std::uint64_t ticks = (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
  return ticks / 1000;
}

Tarvo_RegionInfo* Tarvo_RegionInfo_New(const char* regionId, std::int64_t ttl) {
  auto* region = static_cast<Tarvo_RegionInfo*>(std::calloc(1, sizeof(Tarvo_RegionInfo)));
  if (region == nullptr) return nullptr;
  if (regionId != nullptr) {
    region->regionId = Tarvo_Text_CopyAll(regionId);
    if (region->regionId == nullptr) {
      std::free(region);
      return nullptr;
    }
  }
  // Unsigned arithmetic that wraps: a negative ttl lands in the past.
  region->expiresAt = Tarvo_Region_Clock() + static_cast<std::uint64_t>(ttl);
  return region;
}

int Tarvo_RegionInfo_IsExpired(const Tarvo_RegionInfo* region) {
  if (region->expiresAt == 0) return 0;
  return Tarvo_Region_Clock() > region->expiresAt ? 1 : 0;
}

void Tarvo_RegionInfo_Free(Tarvo_RegionInfo* region) {
  if (region == nullptr) return;
  std::free(region->regionId);
  region->regionId = nullptr;
  Tarvo_HostList** lists[] = {&region->up, &region->io,  &region->ioSrc, &region->uc,
                              &region->rs, &region->rsf, &region->api};
  for (Tarvo_HostList** list : lists) {
    Tarvo_HostList_Free(*list);
    *list = nullptr;
  }
  std::free(region);
}

Tarvo_HostList* Tarvo_HostList_FromJson(const cJSON* service, int https) {
  const cJSON* acc = service != nullptr ? cJSON_GetObjectItem(service, "acc_domains") : nullptr;
  const cJSON* domains = service != nullptr ? cJSON_GetObjectItem(service, "domains") : nullptr;
  const cJSON* old = service != nullptr ? cJSON_GetObjectItem(service, "old") : nullptr;
  const std::uint32_t accCount = ItemCount(acc);
  const std::uint32_t domainCount = ItemCount(domains);
  const std::uint32_t oldCount = ItemCount(old);
  const std::size_t total = std::size_t{accCount} + domainCount + oldCount;

  auto* list = static_cast<Tarvo_HostList*>(std::calloc(1, sizeof(Tarvo_HostList)));
  // At least one pointer, so that an empty list still has an array and malloc(0) is not asked.
  auto** urls = static_cast<char**>(std::calloc(total == 0 ? 1 : total, sizeof(char*)));
  std::uint32_t filled = 0;
  if (list != nullptr && urls != nullptr && FillGroup(acc, https, urls, &filled) &&
      FillGroup(domains, https, urls, &filled) && FillGroup(old, https, urls, &filled)) {
    list->urls = urls;
    list->accCount = accCount;
    list->domainCount = domainCount;
    list->oldCount = oldCount;
    return list;
  }
  for (std::uint32_t i = 0; urls != nullptr && i < filled; ++i) std::free(urls[i]);
  std::free(urls);
  std::free(list);
  return nullptr;
}

void Tarvo_HostList_Free(Tarvo_HostList* list) {
  if (list == nullptr) return;
  if (list->urls != nullptr) {
    const std::size_t total = std::size_t{list->accCount} + list->domainCount + list->oldCount;
    for (std::size_t i = 0; i < total; ++i) std::free(list->urls[i]);
    std::free(list->urls);
  }
  std::free(list);
}
