// The route of each request: straight to the host, or through the proxies that the user's system
// settings name for its URL (platform/system_proxy.h), tried in order. The route is one concern in
// four modules: the rules of the settings' texts (http/proxy_rules.h) and the decision of a
// request's hops (http/route_decision.h), both pure; the router's state kept for the run
// (http/proxy_router.h); the judgement of one hop (http/hop_outcome.h), pure; and, here, the
// executor that runs a request along its route.
//
// Each request asks afresh (a PAC script answers per URL): the region query and every upload
// attempt; a new attempt starts the route again from its first entry, with the entries that failed
// earlier in the run moved last (http/proxy_router.h). Within one request, the next entry is tried
// only when the hop failed before anything the next entry must not see again left the program
// (http/hop_outcome.h): for the upload, no byte of its form, witnessed by the file part's reader
// and libcurl's debug callback over the hop and libcurl's own resends on it; for the region query,
// no answer came back. Once a byte of the form left, the request ends with that hop's outcome, so
// a form is never sent a second time by another way within an attempt. The hops share the
// request's one whole limit: each starts with what the earlier ones left of it, and a hop with
// entries after it may spend only its share of that on connecting (Tarvo_Route_HopConnectMs), so
// an entry whose connect never completes does not use up the next ones' time.
//
// Through a proxy, https goes through a CONNECT tunnel (the proxy carries only TLS bytes, never
// the token or the file in the clear), http in the absolute form. An HTTP proxy that asks for
// credentials gets the logged-on user's own, through the system's Negotiate or NTLM (libcurl with
// an empty user name and password; never a password from anywhere else). One that still refuses
// (407) ends the request with code 407 and Tarvo_Proxy_Refused: nothing goes past it. A hop of
// another kind (a SOCKS proxy, named by its URL's scheme) gets none of these HTTP proxy options.
//
// Settings or an answer that name proxies for the URL, none of which the program can use, end the
// request at once with Tarvo_Code_NoUsableProxy and Tarvo_Proxy_NoneUsable: nothing is sent, and
// nothing goes direct around them.
//
// The environment's proxy variables (http_proxy, no_proxy and the rest) are never read.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "http/proxy_router.h"

struct Tarvo_HttpClient;

// The message of a request that a proxy refused for want of credentials (code 407).
inline constexpr const char* Tarvo_Proxy_Refused =
    "the proxy refused the request: it wants other credentials";
// The message of a request whose proxy settings name no proxy the program can use (code 9985).
inline constexpr const char* Tarvo_Proxy_NoneUsable = "the proxy settings name no proxy this program can use";

// Makes the client ask ops in place of the system, from its next request on; the client releases
// the context through ops->release. False (context not taken) when the routing state can't be
// made or the client already has one.
[[nodiscard]] bool Tarvo_HttpClient_UseProxyLookup(Tarvo_HttpClient* client, const Tarvo_ProxyLookupOps* ops,
                                                   void* context);

// Performs the transfer set up on the client's handle (Tarvo_HttpClient_BeginRequest, the URL and
// the rest, Tarvo_HttpClient_ApplySettings) to url along its route, like Tarvo_Http_Perform with
// the client's buffers and reply slot. wholeLimitMs is the request's whole limit, for all its hops
// together (0 or less: none). formHandedOut: for a request with a form, the count of the form's
// file bytes that its reader has handed libcurl, which the reader raises while the transfer runs
// (upload/file_part.h); null for a body-less request. With a transfer log, the form's bytes that
// left over all hops go into its formSent and formDeclared.
Tarvo_Status Tarvo_HttpClient_PerformRouted(Tarvo_HttpClient* client, const char* url,
                                            std::int32_t wholeLimitMs, const std::uint64_t* formHandedOut);

// The route taken by the client's last routed request, for diagnostics; never a secret (see
// Tarvo_Route_Text in http/route_decision.h). "direct" before the first request. Valid until the
// next request.
const char* Tarvo_HttpClient_RouteText(const Tarvo_HttpClient* client);
