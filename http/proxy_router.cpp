// The router's state and the plan of each request's route (see http/proxy_router.h).
#include "http/proxy_router.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/route_decision.h"
#include "http/url_origin.h"

namespace {

constexpr std::size_t kMaxAnswers = 16;
constexpr std::size_t kKeyBytes = Tarvo_UrlOrigin_TextBytes;
constexpr std::size_t kRouteTextBytes = Tarvo_ProxyHop_TextBytes + 32;

// Automatic configuration's answer for one origin.
struct KeptAnswer {
  char key[kKeyBytes];
  Tarvo_AutomaticAnswer automatic;  // its list owned, with answer Proxies
};

bool SystemReadSettings(void*, Tarvo_SystemProxySettings* out) {
  return Tarvo_SystemProxy_ReadSettings(out);
}

Tarvo_SystemProxyAnswer SystemResolve(void*, const char* url, const char* pacUrl, char** outList) {
  return Tarvo_SystemProxy_Resolve(url, pacUrl, outList);
}

}  // namespace

const Tarvo_ProxyLookupOps Tarvo_ProxyLookup_System = {SystemReadSettings, SystemResolve, nullptr};

struct Tarvo_ProxyRouter {
  const Tarvo_ProxyLookupOps* ops;
  void* context;
  bool settingsRead;
  Tarvo_SystemProxySettings settings;
  bool autoDetectFailed;
  KeptAnswer answers[kMaxAnswers];
  std::size_t answerCount;
  Tarvo_ProxyHop failed[Tarvo_ProxyRouter_MaxFailed];
  std::size_t failedCount;
  char routeText[kRouteTextBytes];
};

namespace {

// Asks automatic configuration about url (the text the script sees) into *kept: detection first
// when the settings ask for it and it has not failed in this run, then the settings' script.
void AskScript(Tarvo_ProxyRouter* router, const char* url, KeptAnswer* kept) {
  const Tarvo_SystemProxySettings& settings = router->settings;
  Tarvo_AutomaticAnswer& automatic = kept->automatic;
  char* list = nullptr;
  automatic = {Tarvo_RouteSource::NoScript, Tarvo_SystemProxyAnswer::Failed, nullptr};
  if (settings.autoDetect != 0 && !router->autoDetectFailed) {
    automatic.answer = router->ops->resolve(router->context, url, nullptr, &list);
    if (automatic.answer == Tarvo_SystemProxyAnswer::Failed) {
      router->autoDetectFailed = true;
    } else {
      automatic.source = Tarvo_RouteSource::AutoDetect;
    }
  }
  if (automatic.answer == Tarvo_SystemProxyAnswer::Failed && settings.pacUrl != nullptr) {
    std::free(list);
    list = nullptr;
    automatic.answer = router->ops->resolve(router->context, url, settings.pacUrl, &list);
    if (automatic.answer != Tarvo_SystemProxyAnswer::Failed) automatic.source = Tarvo_RouteSource::Pac;
  }
  if (automatic.answer != Tarvo_SystemProxyAnswer::Proxies) {
    std::free(list);
    list = nullptr;
  }
  automatic.list = list;
}

bool Failed(const Tarvo_ProxyRouter* router, const Tarvo_ProxyHop& hop) {
  for (std::size_t i = 0; i < router->failedCount; ++i) {
    if (std::strcmp(router->failed[i].proxy, hop.proxy) == 0) return true;
  }
  return false;
}

// Moves the hops of proxies that failed earlier in the run after the others, each group in the
// plan's own order (a stable partition; a plan holds a handful of hops).
void PutFailedLast(const Tarvo_ProxyRouter* router, Tarvo_RoutePlan* plan) {
  if (router->failedCount == 0) return;
  Tarvo_ProxyHop ordered[Tarvo_Route_MaxHops];
  std::size_t next = 0;
  for (const bool failedGroup : {false, true}) {
    for (std::size_t i = 0; i < plan->count; ++i) {
      if (Failed(router, plan->hops[i]) == failedGroup) ordered[next++] = plan->hops[i];
    }
  }
  for (std::size_t i = 0; i < plan->count; ++i) plan->hops[i] = ordered[i];
}

}  // namespace

Tarvo_ProxyRouter* Tarvo_ProxyRouter_New(const Tarvo_ProxyLookupOps* ops, void* context) {
  auto* router = static_cast<Tarvo_ProxyRouter*>(std::calloc(1, sizeof(Tarvo_ProxyRouter)));
  if (router == nullptr) return nullptr;
  router->ops = ops;
  router->context = context;
  std::strcpy(router->routeText, "direct");
  return router;
}

namespace {

// The plan as the settings and the answers decide it, before the run's failures reorder it.
void Decide(Tarvo_ProxyRouter* router, const char* url, Tarvo_RoutePlan* out) {
  const Tarvo_SystemProxySettings none{};
  Tarvo_UrlOrigin origin;
  if (router == nullptr || !Tarvo_Url_ReadOrigin(url, &origin)) {
    return Tarvo_Route_Decide(none, nullptr, "", "localhost", out);  // direct
  }
  if (!Tarvo_ProxyRules_IsLoopback(origin.host) && !router->settingsRead) {
    router->settingsRead = true;
    if (!router->ops->readSettings(router->context, &router->settings)) router->settings = {};
  }
  const Tarvo_SystemProxySettings& settings = router->settings;
  if (!Tarvo_Route_AsksScript(settings, origin.host)) {
    return Tarvo_Route_Decide(settings, nullptr, origin.scheme, origin.host, out);
  }

  char key[kKeyBytes];
  Tarvo_UrlOrigin_Text(origin, key, sizeof key);
  for (std::size_t i = 0; i < router->answerCount; ++i) {
    if (std::strcmp(router->answers[i].key, key) == 0) {
      return Tarvo_Route_Decide(settings, &router->answers[i].automatic, origin.scheme, origin.host, out);
    }
  }
  // An https URL by its origin alone; the key ends where the origin does.
  char asked[kKeyBytes + 1];
  const bool https = std::strcmp(origin.scheme, "https") == 0;
  if (https) std::snprintf(asked, sizeof asked, "%s/", key);
  KeptAnswer scratch{};
  KeptAnswer* kept = router->answerCount < kMaxAnswers ? &router->answers[router->answerCount] : &scratch;
  std::strcpy(kept->key, key);
  AskScript(router, https ? asked : url, kept);
  if (kept != &scratch) ++router->answerCount;
  Tarvo_Route_Decide(settings, &kept->automatic, origin.scheme, origin.host, out);
  std::free(const_cast<char*>(scratch.automatic.list));
}

}  // namespace

void Tarvo_ProxyRouter_Plan(Tarvo_ProxyRouter* router, const char* url, Tarvo_RoutePlan* out) {
  Decide(router, url, out);
  if (router != nullptr) PutFailedLast(router, out);
}

void Tarvo_ProxyRouter_NoteFailed(Tarvo_ProxyRouter* router, const Tarvo_ProxyHop& hop) {
  if (hop.proxy[0] == '\0' || Failed(router, hop) || router->failedCount == Tarvo_ProxyRouter_MaxFailed)
    return;
  router->failed[router->failedCount++] = hop;
}

char* Tarvo_ProxyRouter_RouteText(Tarvo_ProxyRouter* router, std::size_t* outCapacity) {
  *outCapacity = sizeof router->routeText;
  return router->routeText;
}

void Tarvo_ProxyRouter_Destroy(Tarvo_ProxyRouter* router) {
  if (router == nullptr) return;
  for (std::size_t i = 0; i < router->answerCount; ++i) {
    std::free(const_cast<char*>(router->answers[i].automatic.list));
  }
  Tarvo_SystemProxy_ReleaseSettings(&router->settings);
  if (router->ops->release != nullptr) router->ops->release(router->context);
  std::free(router);
}
