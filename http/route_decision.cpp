// The route's decision (see http/route_decision.h): pure functions over the settings' texts.
#include "http/route_decision.h"

#include <cstdio>
#include <cstring>
#include <span>

namespace {

// Null stands for a source with no name of its own: Tarvo_Route_Text then writes a bare "direct",
// or "?" in the texts that must have something in their brackets.
constexpr const char* SourceName(Tarvo_RouteSource source) {
  switch (source) {
    case Tarvo_RouteSource::Bypass:
      return "bypass list";
    case Tarvo_RouteSource::Manual:
      return "manual";
    case Tarvo_RouteSource::Pac:
      return "PAC";
    case Tarvo_RouteSource::AutoDetect:
      return "auto-detect";
    case Tarvo_RouteSource::NoScript:
      return "no script";
    case Tarvo_RouteSource::Settings:
      return "settings";
    case Tarvo_RouteSource::None:
    case Tarvo_RouteSource::Loopback:  // the local machine: plain "direct"
      break;
  }
  return nullptr;
}

// Writes a plan of one hop with an empty text, which differs from a count of 0 (unusable). The
// https field is left alone, so a caller may set it before or after.
void Direct(Tarvo_RoutePlan* out, Tarvo_RouteSource source) {
  out->hops[0].proxy[0] = '\0';
  out->count = 1;
  out->source = source;
}

}  // namespace

bool Tarvo_Route_AsksScript(const Tarvo_SystemProxySettings& settings, std::string_view host) {
  return (settings.autoDetect != 0 || settings.pacUrl != nullptr) && !Tarvo_ProxyRules_IsLoopback(host);
}

void Tarvo_Route_Decide(const Tarvo_SystemProxySettings& settings, const Tarvo_AutomaticAnswer* automatic,
                        std::string_view scheme, std::string_view host, Tarvo_RoutePlan* out) {
  // Every later branch starts from this direct plan and changes only what differs; the
  // fall-through at the end relies on its single empty hop.
  Direct(out, Tarvo_RouteSource::None);
  out->https = scheme == "https";
  // Tested before the incomplete settings, so the local machine stays reachable when the settings
  // could not be taken.
  if (Tarvo_ProxyRules_IsLoopback(host)) return Direct(out, Tarvo_RouteSource::Loopback);
  if (settings.incomplete) {  // what the settings say is not known: never direct in their place
    out->count = 0;
    out->source = Tarvo_RouteSource::Settings;
    return;
  }

  // Any answer but Failed is final: when its entries yield 0 hops the plan is unusable, and the
  // manual proxy is not consulted. An answer other than Proxies keeps the direct hop written
  // above.
  if (automatic != nullptr && automatic->answer != Tarvo_SystemProxyAnswer::Failed) {
    out->source = automatic->source;
    if (automatic->answer == Tarvo_SystemProxyAnswer::Proxies) {
      // Without its list (it could not be taken) the answer's proxies are not known.
      out->count = automatic->list != nullptr ? Tarvo_ProxyRules_ReadAnswer(automatic->list, out->hops) : 0;
    }
    return;
  }
  if (settings.proxy != nullptr) {
    if (settings.bypass != nullptr && Tarvo_ProxyRules_Bypassed(settings.bypass, scheme, host)) {
      return Direct(out, Tarvo_RouteSource::Bypass);
    }
    out->source = Tarvo_RouteSource::Manual;
    std::size_t count = 0;
    switch (Tarvo_ProxyRules_ManualProxy(
        settings.proxy, scheme, std::span(out->hops).first<Tarvo_ProxyRules_MaxEntryHops>(), &count)) {
      case Tarvo_ManualProxy::Proxy:
        out->count = count;
        break;
      case Tarvo_ManualProxy::Direct:
        // The count is still 1 from the opening direct plan; only the text is cleared again, since
        // the call was handed this hop to write to.
        out->hops[0].proxy[0] = '\0';
        break;
      case Tarvo_ManualProxy::Unusable:  // never direct in its place
        out->count = 0;
        break;
    }
    return;
  }
  // A script that can't be fetched, with no manual proxy: direct, as the system itself does.
  if (automatic != nullptr) out->source = Tarvo_RouteSource::NoScript;
}

bool Tarvo_Route_PassesOverTwin(const Tarvo_RoutePlan& plan, std::size_t failed, bool proxyAnswered) {
  // Adding 1 to failed, rather than subtracting from count, keeps the unsigned test right when
  // count is 0.
  if (proxyAnswered || failed + 1 >= plan.count) return false;
  const Tarvo_ProxyHop& hop = plan.hops[failed];
  const Tarvo_ProxyHop& next = plan.hops[failed + 1];
  if (Tarvo_ProxyRules_HopKind(hop) != Tarvo_ProxyKind::Socks4 ||
      Tarvo_ProxyRules_HopKind(next) != Tarvo_ProxyKind::Socks4a) {
    return false;
  }
  // The same proxy: what follows the schemes "socks4://" and "socks4a://" is the same.
  constexpr std::size_t kSocks4Scheme = sizeof "socks4://" - 1;
  constexpr std::size_t kSocks4aScheme = sizeof "socks4a://" - 1;
  return std::strcmp(hop.proxy + kSocks4Scheme, next.proxy + kSocks4aScheme) == 0;
}

std::int64_t Tarvo_Route_HopConnectMs(std::int64_t leftMs, std::size_t entriesLeft,
                                      std::int32_t clientConnectMs) {
  std::int64_t connectMs = clientConnectMs > 0 ? clientConnectMs : 0;
  if (entriesLeft <= 1) return connectMs;
  const std::int64_t share = leftMs / static_cast<std::int64_t>(entriesLeft);
  // With 9000 ms left and 3 entries the share is 3000: a client limit of 5000 is cut to 3000, one
  // of 2000 stays. With 2 ms left the division gives 0, which libcurl would read as its default
  // limit, so it becomes 1.
  if (connectMs == 0 || share < connectMs) connectMs = share > 0 ? share : 1;
  return connectMs;
}

void Tarvo_Route_Text(Tarvo_RouteSource source, const Tarvo_ProxyHop* hop, char* out, std::size_t capacity) {
  const char* name = SourceName(source);
  if (hop == nullptr) {
    std::snprintf(out, capacity, "no usable proxy (%s)", name != nullptr ? name : "?");
  } else if (hop->proxy[0] != '\0') {
    std::snprintf(out, capacity, "proxy %s (%s)", hop->proxy, name != nullptr ? name : "?");
  } else if (name != nullptr) {
    std::snprintf(out, capacity, "direct (%s)", name);
  } else {
    std::snprintf(out, capacity, "direct");
  }
}
