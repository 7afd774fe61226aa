// Fuzz target: the host list build over arbitrary JSON, the way the region fetch uses it.
//
// The input's first byte picks the https flag; the rest is parsed with cJSON. The target builds
// a list from the whole document (as a service object) and, when the document has a "hosts"
// member, walks its first item like the fetch does: one list for each of the seven services,
// kept in a region record that is then released. Every list that comes back is checked against
// its JSON: the three counts, every entry with a scheme, entries that had "://" copied unchanged
// and the others prefixed with the flag's scheme. A null list must have a reason: an entry that
// is not a string.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "region/region_info.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

std::uint32_t ItemCount(const cJSON* member) {
  std::uint32_t count = 0;
  for (const cJSON* item = member ? member->child : nullptr; item != nullptr; item = item->next) ++count;
  return count;
}

bool AllStrings(const cJSON* member) {
  for (const cJSON* item = member ? member->child : nullptr; item != nullptr; item = item->next) {
    if (!cJSON_IsString(item) || item->valuestring == nullptr) return false;
  }
  return true;
}

void CheckGroup(const cJSON* member, char** urls, std::uint32_t count, const char* scheme) {
  const cJSON* item = member ? member->child : nullptr;
  for (std::uint32_t i = 0; i < count; ++i, item = item->next) {
    Check(item != nullptr && urls[i] != nullptr);
    const std::string text = item->valuestring;
    const std::string expected = text.find("://") != std::string::npos ? text : scheme + text;
    Check(expected == urls[i]);
  }
}

// Checks one built list (or its absence) against the service object it came from.
void CheckList(const cJSON* service, int https, const Tarvo_HostList* list) {
  const cJSON* acc = service ? cJSON_GetObjectItem(service, "acc_domains") : nullptr;
  const cJSON* domains = service ? cJSON_GetObjectItem(service, "domains") : nullptr;
  const cJSON* old = service ? cJSON_GetObjectItem(service, "old") : nullptr;
  if (list == nullptr) {
    Check(!AllStrings(acc) || !AllStrings(domains) || !AllStrings(old));
    return;
  }
  Check(list->accCount == ItemCount(acc) && list->domainCount == ItemCount(domains) &&
        list->oldCount == ItemCount(old));
  const char* scheme = https ? "https://" : "http://";
  CheckGroup(acc, list->urls, list->accCount, scheme);
  CheckGroup(domains, list->urls + list->accCount, list->domainCount, scheme);
  CheckGroup(old, list->urls + list->accCount + list->domainCount, list->oldCount, scheme);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 64 * 1024) return 0;
  const int https = data[0] & 1;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  cJSON* root = cJSON_Parse(text.c_str());

  Tarvo_HostList* whole = Tarvo_HostList_FromJson(root, https);
  CheckList(root, https, whole);
  Tarvo_HostList_Free(whole);

  const cJSON* hosts = cJSON_GetObjectItem(root, "hosts");
  const cJSON* first = hosts ? hosts->child : nullptr;
  if (first != nullptr) {
    Tarvo_RegionInfo* region = Tarvo_RegionInfo_New("z0", 0);
    Check(region != nullptr);
    static constexpr const char* kServices[] = {"up", "io", "io_src", "uc", "rs", "rsf", "api"};
    Tarvo_HostList** fields[] = {&region->up, &region->io,  &region->ioSrc, &region->uc,
                                 &region->rs, &region->rsf, &region->api};
    for (std::size_t i = 0; i < 7; ++i) {
      const cJSON* service = cJSON_GetObjectItem(first, kServices[i]);
      if (service == nullptr) continue;
      *fields[i] = Tarvo_HostList_FromJson(service, https);
      CheckList(service, https, *fields[i]);
    }
    Tarvo_RegionInfo_Free(region);
  }
  cJSON_Delete(root);
  return 0;
}
