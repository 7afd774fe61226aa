// The router: the routing state a client keeps for the run, and the plan of each request's route
// from it (http/route_decision.h decides; http/proxy_route.h runs the hops).
//
//   Tarvo_ProxyRouter
//   +-- ops, context        where settings and answers come from (the system's by default)
//   +-- settings            read once, on the first request that isn't to loopback
//   +-- autoDetectFailed    detection found no script: not tried again in this run
//   +-- answers[16]         origin "scheme://host:port" -> automatic configuration's answer
//   +-- failed[16]          proxies that failed before a request reached them, for the run
//   +-- routeText           what the last request went through, for diagnostics
//
// Automatic configuration is asked about an https URL by its origin alone ("https://host:port/"):
// the script, which automatic detection may have found anywhere on the local network, never sees
// a path or a query (the region query's access key and bucket). An http URL crosses the proxy
// whole anyway and is asked about as it is. Each origin's answer is kept for the run, so a network
// without a script costs its time once at most.
//
// A proxy that failed before a request reached it (refused, reset, a connect or a handshake that
// never completed, a tunnel refused: a hop that passed its request on before any of it, head or
// body, left the program; http/hop_outcome.h) is remembered for the whole run: every later plan,
// for any URL, puts it after the entries that have not failed, keeping the original order within
// each group, so a dead proxy costs its share of a request's time once in the run, not once per
// request. Its place is only moved: when every entry has failed, the plan is the answer's own
// order. A hop that failed on the host's name that the client resolves for a SOCKS 4 proxy does not
// count (the name failed, not the proxy), nor one whose request reached the proxy and got no
// answer. A proxy is known by its hop's text (kind, host and port); beyond
// Tarvo_ProxyRouter_MaxFailed of them, further ones are not remembered.
#pragma once

#include <cstddef>

#include "http/proxy_rules.h"
#include "platform/system_proxy.h"

struct Tarvo_RoutePlan;

// Where the settings and the scripts' answers come from: the system's (platform/system_proxy.h)
// unless a client is given others (tests).
struct Tarvo_ProxyLookupOps {
  bool (*readSettings)(void* context, Tarvo_SystemProxySettings* out);
  Tarvo_SystemProxyAnswer (*resolve)(void* context, const char* url, const char* pacUrl, char** outList);
  void (*release)(void* context);  // may be null
};

// The system's settings and answers.
extern const Tarvo_ProxyLookupOps Tarvo_ProxyLookup_System;

struct Tarvo_ProxyRouter;

// A router that asks ops with context (taken: released through ops->release by the router's
// release); null when it can't be allocated (the context is then not taken).
[[nodiscard]] Tarvo_ProxyRouter* Tarvo_ProxyRouter_New(const Tarvo_ProxyLookupOps* ops, void* context);

// The route of a request to url, the proxies that failed earlier in the run moved last. A URL that
// libcurl can't read goes direct (libcurl refuses it itself).
void Tarvo_ProxyRouter_Plan(Tarvo_ProxyRouter* router, const char* url, Tarvo_RoutePlan* out);

// The most failed proxies a router remembers.
inline constexpr std::size_t Tarvo_ProxyRouter_MaxFailed = 16;

// Remembers hop's proxy as failed for the rest of the run (nothing for a direct hop, one already
// remembered, or once Tarvo_ProxyRouter_MaxFailed are).
void Tarvo_ProxyRouter_NoteFailed(Tarvo_ProxyRouter* router, const Tarvo_ProxyHop& hop);

// The route text's buffer: the executor writes the hop it takes there (Tarvo_Route_Text); "direct"
// until then.
char* Tarvo_ProxyRouter_RouteText(Tarvo_ProxyRouter* router, std::size_t* outCapacity);

// Releases the routing state and the lookup's context; null does nothing.
void Tarvo_ProxyRouter_Destroy(Tarvo_ProxyRouter* router);
