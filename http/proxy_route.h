// The route of each request: straight to the host, or through the proxies that the user's system
// settings name for its URL (platform/system_proxy.h), tried in order.
//
// Each request asks afresh (a PAC script answers per URL): the region query and every upload
// attempt. The decision, for a URL of scheme http or https and its host:
//   1. loopback (localhost, 127.0.0.0/8, ::1) always goes direct;
//   2. automatic configuration, when the settings ask for it: a script found by automatic
//      detection (WPAD), else the script at the settings' URL. Its answer is a list of proxies,
//      possibly with DIRECT among them, tried in order: when an entry can't be reached (its name
//      does not resolve, nothing answers, or its connect times out), the request goes out again
//      through the next one; any other outcome is the request's. Detection that finds nothing is
//      not tried again in the run, and each host's answer is kept for the run, so a network
//      without a script costs its time once at most;
//   3. when automatic configuration gives no answer (none is set, or no script can be fetched or
//      run): the manual proxy, unless the bypass list names the host; else direct.
//
// Through a proxy, https goes through a CONNECT tunnel (the proxy carries only TLS bytes, never
// the token or the file in the clear), http in the absolute form. A proxy that asks for
// credentials gets the logged-on user's own, through the system's Negotiate or NTLM (libcurl with
// an empty user name and password; never a password from anywhere else). One that still refuses
// (407) ends the request with code 407 and Tarvo_Proxy_Refused: nothing goes past it.
//
// The environment's proxy variables (http_proxy, no_proxy and the rest) are never read.
#pragma once

#include "base/status.h"
#include "platform/system_proxy.h"

struct Tarvo_HttpClient;
struct Tarvo_ProxyRouter;  // the client's routing state: settings, answers kept for the run

// The message of a request that a proxy refused for want of credentials (code 407).
inline constexpr const char* Tarvo_Proxy_Refused =
    "the proxy refused the request: it wants other credentials";

// Where the settings and the scripts' answers come from: the system's (platform/system_proxy.h)
// unless a client is given others (tests).
struct Tarvo_ProxyLookupOps {
  bool (*readSettings)(void* context, Tarvo_SystemProxySettings* out);
  Tarvo_SystemProxyAnswer (*resolve)(void* context, const char* url, const char* pacUrl, char** outList);
  void (*release)(void* context);  // may be null
};

// Makes the client ask ops in place of the system, from its next request on; the client releases
// the context through ops->release. False (context not taken) when the routing state can't be
// made or the client already has one.
[[nodiscard]] bool Tarvo_HttpClient_UseProxyLookup(Tarvo_HttpClient* client, const Tarvo_ProxyLookupOps* ops,
                                                   void* context);

// Performs the transfer set up on the client's handle (Tarvo_HttpClient_BeginRequest, the URL and
// the rest, Tarvo_HttpClient_ApplySettings) to url along its route, like Tarvo_Http_Perform with
// the client's buffers and reply slot.
Tarvo_Status Tarvo_HttpClient_PerformRouted(Tarvo_HttpClient* client, const char* url);

// The route taken by the client's last routed request, for diagnostics; never a secret. One of
// "direct" (no settings, or loopback), "direct (bypass list)", "direct (manual)", "direct (PAC)",
// "direct (auto-detect)", "direct (no script)", or "proxy http://host:port (manual)", "... (PAC)",
// "... (auto-detect)". "direct" before the first request. Valid until the next request.
const char* Tarvo_HttpClient_RouteText(const Tarvo_HttpClient* client);

// Releases the routing state (Tarvo_HttpClient_Dispose calls it); null does nothing.
void Tarvo_ProxyRouter_Destroy(Tarvo_ProxyRouter* router);
