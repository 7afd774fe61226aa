// The route of each request, from the system's proxy settings (see http/proxy_route.h).
//
// The routing state is made on a client's first request and lives as long as the client:
//
//   Tarvo_ProxyRouter
//   +-- ops, context        where settings and answers come from (the system's by default)
//   +-- settings            read once, on the first request that isn't to loopback
//   +-- autoDetectFailed    detection found no script: not tried again in this run
//   +-- answers[16]         "scheme://host" -> automatic configuration's answer for it
//   +-- routeText           what the last request went through, for diagnostics
//
// A route is at most kMaxHops hops; the first that can be reached carries the request.
#include "http/proxy_route.h"

#include <curl/curl.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "http/http_client.h"
#include "http/proxy_rules.h"
#include "http/transfer_log.h"

namespace {

constexpr std::size_t kMaxHops = 8;
constexpr std::size_t kMaxAnswers = 16;
constexpr std::size_t kKeyBytes = 8 + 3 + 256;  // a scheme, "://" and a host name

enum class Source { None, Loopback, Bypass, Manual, Pac, AutoDetect, NoScript };

constexpr const char* SourceName(Source source) {
  switch (source) {
    case Source::Bypass:
      return "bypass list";
    case Source::Manual:
      return "manual";
    case Source::Pac:
      return "PAC";
    case Source::AutoDetect:
      return "auto-detect";
    case Source::NoScript:
      return "no script";
    case Source::None:
    case Source::Loopback:  // the local machine: plain "direct"
      break;
  }
  return nullptr;
}

// Automatic configuration's answer for one scheme and host.
struct KeptAnswer {
  char key[kKeyBytes];
  Source source;  // Pac, AutoDetect, or NoScript when neither answered
  Tarvo_SystemProxyAnswer answer;
  char* list;  // owned, with answer Proxies
};

struct Route {
  std::array<Tarvo_ProxyHop, kMaxHops> hops;
  std::size_t count;
  Source source;
  bool https;
};

bool SystemReadSettings(void*, Tarvo_SystemProxySettings* out) {
  return Tarvo_SystemProxy_ReadSettings(out);
}

Tarvo_SystemProxyAnswer SystemResolve(void*, const char* url, const char* pacUrl, char** outList) {
  return Tarvo_SystemProxy_Resolve(url, pacUrl, outList);
}

constexpr Tarvo_ProxyLookupOps kSystemLookup = {SystemReadSettings, SystemResolve, nullptr};

}  // namespace

struct Tarvo_ProxyRouter {
  const Tarvo_ProxyLookupOps* ops;
  void* context;
  bool settingsRead;
  Tarvo_SystemProxySettings settings;
  bool autoDetectFailed;
  KeptAnswer answers[kMaxAnswers];
  std::size_t answerCount;
  char routeText[Tarvo_ProxyHop_TextBytes + 32];
};

namespace {

Tarvo_ProxyRouter* NewRouter(const Tarvo_ProxyLookupOps* ops, void* context) {
  auto* router = static_cast<Tarvo_ProxyRouter*>(std::calloc(1, sizeof(Tarvo_ProxyRouter)));
  if (router == nullptr) return nullptr;
  router->ops = ops;
  router->context = context;
  std::strcpy(router->routeText, "direct");
  return router;
}

// The URL's scheme (lower case) and host as libcurl itself reads them, so that the decision is
// made for the host the transfer goes to; a URL without a scheme is https, as for the transfer.
bool SplitUrl(const char* url, char (&scheme)[8], char (&host)[256]) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return false;
  char* schemePart = nullptr;
  char* hostPart = nullptr;
  bool ok = curl_url_set(parsed, CURLUPART_URL, url, CURLU_DEFAULT_SCHEME) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_SCHEME, &schemePart, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_HOST, &hostPart, 0) == CURLUE_OK &&
            std::strlen(schemePart) < sizeof scheme && std::strlen(hostPart) < sizeof host;
  if (ok) {
    std::strcpy(scheme, schemePart);
    std::strcpy(host, hostPart);
  }
  curl_free(schemePart);
  curl_free(hostPart);
  curl_url_cleanup(parsed);
  return ok;
}

// Automatic configuration's answer for the URL: kept from earlier in the run, or asked now (and
// kept when there is room). Null when the settings ask for none.
const KeptAnswer* AutomaticAnswer(Tarvo_ProxyRouter* router, const char* url, const char* key,
                                  KeptAnswer* scratch) {
  const Tarvo_SystemProxySettings& settings = router->settings;
  if (settings.autoDetect == 0 && settings.pacUrl == nullptr) return nullptr;
  for (std::size_t i = 0; i < router->answerCount; ++i) {
    if (std::strcmp(router->answers[i].key, key) == 0) return &router->answers[i];
  }
  KeptAnswer* kept = router->answerCount < kMaxAnswers ? &router->answers[router->answerCount] : scratch;
  *kept = KeptAnswer{};
  std::strcpy(kept->key, key);
  kept->source = Source::NoScript;
  kept->answer = Tarvo_SystemProxyAnswer::Failed;
  if (settings.autoDetect != 0 && !router->autoDetectFailed) {
    kept->answer = router->ops->resolve(router->context, url, nullptr, &kept->list);
    if (kept->answer == Tarvo_SystemProxyAnswer::Failed) {
      router->autoDetectFailed = true;
    } else {
      kept->source = Source::AutoDetect;
    }
  }
  if (kept->answer == Tarvo_SystemProxyAnswer::Failed && settings.pacUrl != nullptr) {
    std::free(kept->list);
    kept->list = nullptr;
    kept->answer = router->ops->resolve(router->context, url, settings.pacUrl, &kept->list);
    if (kept->answer != Tarvo_SystemProxyAnswer::Failed) kept->source = Source::Pac;
  }
  if (kept->answer != Tarvo_SystemProxyAnswer::Proxies) {
    std::free(kept->list);
    kept->list = nullptr;
  }
  if (kept != scratch) ++router->answerCount;
  return kept;
}

void DirectRoute(Route* route, Source source) {
  route->hops[0].proxy[0] = '\0';
  route->count = 1;
  route->source = source;
}

void FindRoute(Tarvo_ProxyRouter* router, const char* url, Route* route) {
  DirectRoute(route, Source::None);
  char scheme[8];
  char host[256];
  if (router == nullptr || !SplitUrl(url, scheme, host)) return;  // libcurl refuses such a URL itself
  route->https = std::strcmp(scheme, "https") == 0;
  if (Tarvo_ProxyRules_IsLoopback(host)) return DirectRoute(route, Source::Loopback);

  if (!router->settingsRead) {
    router->settingsRead = true;
    if (!router->ops->readSettings(router->context, &router->settings)) router->settings = {};
  }
  char key[kKeyBytes];
  std::snprintf(key, sizeof key, "%s://%s", scheme, host);
  KeptAnswer scratch{};
  const KeptAnswer* automatic = AutomaticAnswer(router, url, key, &scratch);
  const bool answered = automatic != nullptr && automatic->answer != Tarvo_SystemProxyAnswer::Failed;
  if (answered) {
    route->source = automatic->source;
    if (automatic->answer == Tarvo_SystemProxyAnswer::Proxies) {
      route->count = Tarvo_ProxyRules_ReadAnswer(automatic->list, route->hops);
      if (route->count == 0) DirectRoute(route, automatic->source);
    }
  } else if (const char* proxy = router->settings.proxy; proxy != nullptr) {
    const char* bypass = router->settings.bypass;
    if (bypass != nullptr && Tarvo_ProxyRules_Bypassed(bypass, scheme, host)) {
      route->source = Source::Bypass;
    } else {
      route->source = Source::Manual;
      if (Tarvo_ProxyRules_ManualProxy(proxy, scheme, &route->hops[0]) != Tarvo_ManualProxy::Proxy) {
        route->hops[0].proxy[0] = '\0';
      }
    }
  } else if (automatic != nullptr) {
    route->source = Source::NoScript;
  }
  std::free(scratch.list);
}

void ApplyHop(CURL* handle, const Tarvo_ProxyHop& hop, bool https) {
  if (hop.proxy[0] == '\0') {
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_HTTPPROXYTUNNEL, 0L);
    return;
  }
  curl_easy_setopt(handle, CURLOPT_PROXY, hop.proxy);
  curl_easy_setopt(handle, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
  // An empty list of exceptions, so that libcurl doesn't read no_proxy from the environment.
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
  curl_easy_setopt(handle, CURLOPT_HTTPPROXYTUNNEL, https ? 1L : 0L);
  // The logged-on user's credentials: with an empty user name and password, libcurl's Negotiate
  // and NTLM take them from the system's security package. No other scheme is offered, so no
  // password is ever sent.
  curl_easy_setopt(handle, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM));
  curl_easy_setopt(handle, CURLOPT_PROXYUSERPWD, ":");
}

void WriteRouteText(Tarvo_ProxyRouter* router, const Route& route, std::size_t hop) {
  if (router == nullptr) return;
  const char* source = SourceName(route.source);
  const char* proxy = route.hops[hop].proxy;
  if (proxy[0] == '\0') {
    std::snprintf(router->routeText, sizeof router->routeText, source != nullptr ? "direct (%s)" : "direct",
                  source);
  } else {
    std::snprintf(router->routeText, sizeof router->routeText, "proxy %s (%s)", proxy, source);
  }
}

// True when the transfer failed because the proxy could not be reached at all: its name did not
// resolve, nothing answered, or its connect timed out. Nothing of the request reached anyone.
bool ProxyUnreachable(CURL* handle, std::int32_t code) {
  long connectCode = 0;
  (void)curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (connectCode != 0) return false;
  if (code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT) return true;
  curl_off_t connected = 0;
  (void)curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected);
  return code == CURLE_OPERATION_TIMEDOUT && connected == 0;
}

// A 407 from the proxy, to the tunnel's CONNECT or to the request itself: the proxy wants
// credentials other than the logged-on user's.
bool ProxyRefused(CURL* handle, std::int32_t code) {
  long connectCode = 0;
  (void)curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  return connectCode == 407 || code == 407;
}

}  // namespace

bool Tarvo_HttpClient_UseProxyLookup(Tarvo_HttpClient* client, const Tarvo_ProxyLookupOps* ops,
                                     void* context) {
  if (client->proxyRouter != nullptr) return false;
  client->proxyRouter = NewRouter(ops, context);
  client->proxyRouterFree = Tarvo_ProxyRouter_Destroy;
  return client->proxyRouter != nullptr;
}

Tarvo_Status Tarvo_HttpClient_PerformRouted(Tarvo_HttpClient* client, const char* url) {
  // Without its state (no memory for it) a client goes direct.
  if (client->proxyRouter == nullptr) {
    client->proxyRouter = NewRouter(&kSystemLookup, nullptr);
    client->proxyRouterFree = Tarvo_ProxyRouter_Destroy;
  }
  Tarvo_ProxyRouter* router = client->proxyRouter;
  Route route{};
  FindRoute(router, url, &route);

  CURL* handle = client->curlHandle;
  Tarvo_Status status = Tarvo_Status_Ok();
  for (std::size_t hop = 0; hop < route.count; ++hop) {
    const bool proxied = route.hops[hop].proxy[0] != '\0';
    ApplyHop(handle, route.hops[hop], route.https);
    WriteRouteText(router, route, hop);
    // The request's debug output line names the route it took.
    if (client->transferLog != nullptr && router != nullptr) client->transferLog->route = router->routeText;
    status = Tarvo_Http_Perform(handle, &client->replyBody, &client->replyJson, &client->replyHeaders);
    if (!proxied) break;
    if (ProxyRefused(handle, status.code)) {
      status = Tarvo_Status_Make(407, Tarvo_Proxy_Refused);
      break;
    }
    if (!ProxyUnreachable(handle, status.code)) break;
    // Nothing came back; the buffers start again empty for the next hop.
    Tarvo_TextBuffer_Rewind(&client->replyBody);
    Tarvo_TextBuffer_Rewind(&client->replyHeaders);
  }
  return status;
}

const char* Tarvo_HttpClient_RouteText(const Tarvo_HttpClient* client) {
  return client->proxyRouter != nullptr ? client->proxyRouter->routeText : "direct";
}

void Tarvo_ProxyRouter_Destroy(Tarvo_ProxyRouter* router) {
  if (router == nullptr) return;
  for (std::size_t i = 0; i < router->answerCount; ++i) std::free(router->answers[i].list);
  Tarvo_SystemProxy_ReleaseSettings(&router->settings);
  if (router->ops->release != nullptr) router->ops->release(router->context);
  std::free(router);
}
