// The route of one request as a pure decision: the user's proxy settings, automatic
// configuration's answer for the URL and the URL's scheme and host in, the list of hops out. No
// system call, no libcurl: the router (http/proxy_router.h) gathers the inputs, the executor
// (http/proxy_route.h) runs the hops.
//
// The decision, for a URL of scheme http or https and its host:
//   1. loopback (localhost, 127.0.0.0/8, ::1) always goes direct, and automatic configuration is
//      not asked about it;
//   2. an answer of automatic configuration (a script found by detection, or at the settings'
//      URL): its entries in order. The script's DIRECT goes direct; entries the program can't use
//      are passed over; an answer with entries none of which is usable is unusable;
//   3. no answer (none is asked for, or no script could be fetched or run): the manual proxy,
//      unless the bypass list names the host or the setting names no proxy for the scheme
//      (direct); a setting that names one the program can't use is unusable;
//   4. else direct.
// Settings the system holds but the program could not take, or an answer whose list could not be
// taken (no memory), make the route unusable too: what they say is not known.
// An unusable route has no hops: the request ends at once with Tarvo_Code_NoUsableProxy, and
// nothing goes around the proxies the settings name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/proxy_rules.h"
#include "platform/system_proxy.h"

// The most hops a route holds: room for eight proxy entries of any kind (a SOCKS 4 entry makes two
// hops, see http/proxy_rules.h). An answer's entries beyond it are not tried.
inline constexpr std::size_t Tarvo_Route_MaxHops = 8 * Tarvo_ProxyRules_MaxEntryHops;

// Where a route came from, as the route text names it.
enum class Tarvo_RouteSource { None, Loopback, Bypass, Manual, Pac, AutoDetect, NoScript, Settings };

// Automatic configuration's outcome for the URL, as the router kept it.
struct Tarvo_AutomaticAnswer {
  Tarvo_RouteSource source;        // Pac or AutoDetect when answered; NoScript when neither answered
  Tarvo_SystemProxyAnswer answer;  // Failed: no script could be fetched or run
  const char* list;                // with Proxies: the answer's list (not owned); null: not known
};

struct Tarvo_RoutePlan {
  Tarvo_ProxyHop hops[Tarvo_Route_MaxHops];
  std::size_t count;  // 0: unusable (the settings name proxies, none usable)
  Tarvo_RouteSource source;
  bool https;  // the URL's scheme is https: an HTTP proxy carries it through a CONNECT tunnel
};

// True when automatic configuration is to be asked about a request to host under settings.
[[nodiscard]] bool Tarvo_Route_AsksScript(const Tarvo_SystemProxySettings& settings, std::string_view host);

// Decides the route of a request to scheme://host. automatic is null when the settings ask for no
// automatic configuration (or the host is loopback).
void Tarvo_Route_Decide(const Tarvo_SystemProxySettings& settings, const Tarvo_AutomaticAnswer* automatic,
                        std::string_view scheme, std::string_view host, Tarvo_RoutePlan* out);

// Whether the hop after `failed`, a hop that ended before the request reached its proxy, is to be
// passed over. A SOCKS 4 hop is followed by its SOCKS 4a twin, the same proxy: the twin is tried
// when the proxy took the connection and its SOCKS exchange failed (proxyAnswered: the client could
// not resolve the host's name to an IPv4 address, or the proxy refused the address), and passed
// over when the proxy could not be reached at all, since it would wait for the same proxy again.
[[nodiscard]] bool Tarvo_Route_PassesOverTwin(const Tarvo_RoutePlan& plan, std::size_t failed,
                                              bool proxyAnswered);

// The connect limit of a hop, in milliseconds (0: libcurl's default), when leftMs (positive) is
// what the request's whole limit has left and entriesLeft (this hop's entry included) the entries
// that may still be tried. A hop with entries after it connects within its share of what is left,
// leftMs / entriesLeft (at least 1 ms), or within clientConnectMs when that is positive and
// smaller, so an entry whose connect never completes leaves the others their time; the last entry
// connects within clientConnectMs alone.
[[nodiscard]] std::int64_t Tarvo_Route_HopConnectMs(std::int64_t leftMs, std::size_t entriesLeft,
                                                    std::int32_t clientConnectMs);

// The route's name in the debug output and Tarvo_HttpClient_RouteText for a source and the hop
// taken: "direct", "direct (bypass list)", "direct (manual)", "direct (PAC)", "direct
// (auto-detect)", "direct (no script)", "proxy <hop> (manual)", "... (PAC)", "... (auto-detect)",
// or, with hop null, "no usable proxy (manual)", "... (PAC)", "... (auto-detect)", "... (settings)"
// (settings that could not be taken). Never a secret:
// a hop carries no credentials. Cut to fit capacity.
void Tarvo_Route_Text(Tarvo_RouteSource source, const Tarvo_ProxyHop* hop, char* out, std::size_t capacity);
