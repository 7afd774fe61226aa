// Tarvo_HttpClient: the one record that carries every request of the program over a single
// libcurl easy handle, with the buffers that receive the response, the parsed JSON of the last
// response, the transfer settings and the state of region discovery.
//
// The region fields (regionLookup, regionHttps, regionCache, fixedRegion, uncachedRegion and
// uncachedRegionFree) belong to region discovery in region/, the layer above this one: it reads
// and writes them, and this layer only carries them and releases what they own on disposal. The
// cache is a Tarvo_HashTable (base/), destroyed through the table, whose element hook releases
// each entry; the uncached region goes through the release hook stored beside it. So the client
// knows no region record.
//
// A request runs: Tarvo_HttpClient_BeginRequest, the request's own options (URL and the rest),
// Tarvo_HttpClient_ApplySettings, then Tarvo_HttpClient_PerformRouted (http/proxy_route.h), which
// takes the transfer along the route the system's proxy settings give its URL and calls
// Tarvo_Http_Perform once for each hop it tries. The outcome is read from the returned status and
// from replyJson, which (like every text taken from it) stays valid until the next request on the
// same client or its disposal.
//
// Every request is restricted to the protocols http and https, redirects included, so a host URL
// that arrives from the network can't make the program touch local files or speak another
// protocol; a URL that does not start with a scheme is taken as https, never guessed as plain
// http. TLS peer and host verification stay on; the CAs are the system's, unless
// Tarvo_Endpoints.caFile names a file (test builds only). The environment's proxy variables are
// never read; a request goes through a proxy only where the user's system settings name one for
// its URL (http/proxy_route.h; on Windows only, as Linux has no such settings).
//
// A reply is capped: a body longer than Tarvo_Http_MaxReplyBytes, or header lines longer than
// Tarvo_Http_MaxHeaderBytes in total, ends the transfer with CURLE_FILESIZE_EXCEEDED, so a broken
// or hostile peer can't make the process hold an answer of any size. The service's answers are a
// few hundred bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include <curl/curl.h>

#include "base/hash_table.h"
#include "base/status.h"
#include "base/text_buffer.h"

// The most bytes a reply's body may take.
inline constexpr std::size_t Tarvo_Http_MaxReplyBytes = std::size_t{1} << 20;
// The most bytes a reply's header lines may take together. libcurl stops a head of 300 KB with a
// receive error of its own; this cap comes first, so a head that is too long ends like a body
// that is too long.
inline constexpr std::size_t Tarvo_Http_MaxHeaderBytes = std::size_t{256} << 10;

struct cJSON;
struct Tarvo_RegionInfo;  // defined in region/region_info.h; the client only holds pointers
struct Tarvo_TransferLog;  // http/transfer_log.h
using Tarvo_RegionCache = Tarvo_HashTable;
struct Tarvo_ProxyRouter;  // http/proxy_router.h

// The authorisation hook's operations. A hook adds its lines with curl_slist_append and reports
// success with code 200; any other code stops the request.
struct Tarvo_AuthHookOps {
  Tarvo_Status (*addHeaders)(void* context, curl_slist** headers, const char* url, const char* extra,
                             std::size_t extraLength);
  void (*release)(void* context);  // must be present in every installed table
  Tarvo_Status (*addHeadersForMethod)(void* context, const char* method, curl_slist** headers,
                                      const char* url, const char* extra, std::size_t extraLength);
  const char* (*accessKey)(void* context);  // may be null in a table that is never asked
};

struct Tarvo_AuthHook {
  void* context;
  const Tarvo_AuthHookOps* ops;  // null: no hook
};

struct Tarvo_HttpClient {
  CURL* curlHandle;                    // owned
  Tarvo_AuthHook authHook;             // context owned, released through ops->release
  cJSON* replyJson;                    // owned, parsed body of the last response, or null
  Tarvo_TextBuffer replyBody;          // owned, body bytes of the last response
  Tarvo_TextBuffer replyHeaders;       // owned, raw header lines of the last response
  std::int32_t regionLookup;           // non-zero: host selection may look up the bucket's region
  std::int32_t regionHttps;            // non-zero: scheme-less region hosts become https:// URLs
  Tarvo_RegionCache* regionCache;      // owned, created by the first successful region query
  const Tarvo_RegionInfo* fixedRegion; // not owned
  const char* nicName;                 // not owned; CURLOPT_INTERFACE
  std::int32_t minSpeedBytes;          // CURLOPT_LOW_SPEED_LIMIT
  std::int32_t minSpeedSeconds;        // CURLOPT_LOW_SPEED_TIME
  std::int32_t totalTimeoutMs;         // CURLOPT_TIMEOUT_MS
  std::int32_t connectTimeoutMs;       // CURLOPT_CONNECTTIMEOUT_MS
  // The whole limit of a body-less POST (Tarvo_HttpClient_Post: the region query) in
  // milliseconds, for CURLOPT_TIMEOUT_MS in place of totalTimeoutMs there; 0 or less: none of its
  // own. Such a request sends nothing and gets a few hundred bytes, so any time beyond this is a
  // peer that holds it; an upload's form, by contrast, may take any time over a slow link, and a
  // client that bounds uploads by the low-speed pair alone leaves totalTimeoutMs at 0.
  std::int32_t queryTimeoutMs;
  // CURLOPT_SSL_OPTIONS of every request; 0: not set. Tarvo_HttpClient_Create sets the system's
  // (Tarvo_Http_SslOptionsFor), so a request carries what its TLS back end needs.
  long sslOptions;
  std::uint32_t retryLimit;            // further upload attempts after the first
  std::int32_t useAccDomains;          // non-zero: acceleration domains are upload candidates
  // owned: a region that was handed out by the region cache without being stored in it (the
  // cache or its entry could not be allocated). It stays alive for the upload that uses its
  // hosts and is released by the next region resolve on this client or by disposal, through
  // uncachedRegionFree, which the region cache sets whenever it sets uncachedRegion.
  Tarvo_RegionInfo* uncachedRegion;
  void (*uncachedRegionFree)(Tarvo_RegionInfo* region);
  // not owned, may be null: the debug output's log of each request (http/transfer_log.h).
  Tarvo_TransferLog* transferLog;
  // owned: the routing state of the system's proxy settings (http/proxy_router.h), made by the
  // first routed request, which sets proxyRouterFree beside it; disposal releases it through that.
  Tarvo_ProxyRouter* proxyRouter;
  void (*proxyRouterFree)(Tarvo_ProxyRouter* router);
};

// Zero-fills the record, makes the easy handle and two 1024-byte response buffers. Every setting
// is left zero but sslOptions, which holds the system's TLS options. Returns false (with nothing
// left allocated) when something can't be made.
[[nodiscard]] bool Tarvo_HttpClient_Create(Tarvo_HttpClient* client);

// The systems whose TLS settings differ.
enum class Tarvo_TlsSystem {
  Windows,  // Schannel: revocation is checked, and by default an unreachable server fails it
  Other,    // OpenSSL and the rest: libcurl checks no revocation by default
};

// The system this build runs on.
inline constexpr Tarvo_TlsSystem Tarvo_Http_TlsSystem =
#if defined(_WIN32)
    Tarvo_TlsSystem::Windows;
#else
    Tarvo_TlsSystem::Other;
#endif

// The CURLOPT_SSL_OPTIONS of every request on a system; 0 means the option is not set at all.
//
// On Windows, Schannel ends the handshake when it can't reach a certificate's revocation server
// (no CRL or OCSP answer: offline, blocked by the network, or a proxy that inspects TLS), which
// is the everyday state of many networks: every upload would fail there. Best effort keeps the
// check, so a certificate known to be revoked is still refused, and lets only the unreachable
// server pass. Elsewhere libcurl's defaults stay.
constexpr long Tarvo_Http_SslOptionsFor(Tarvo_TlsSystem system) {
  return system == Tarvo_TlsSystem::Windows ? static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT) : 0L;
}

// Resets the handle (options gone, connections kept), rewinds both buffers, deletes replyJson,
// sets CURLOPT_NOSIGNAL, the protocol restriction with https as the default scheme, no proxy,
// the client's TLS options (sslOptions) and, when Tarvo_Endpoints.caFile is set,
// CURLOPT_CAINFO, each for the host and for an https proxy alike. Returns the easy handle.
CURL* Tarvo_HttpClient_BeginRequest(Tarvo_HttpClient* client);
// Applies nicName, the low-speed pair and the two time-outs; 9994 with a fixed message when
// libcurl refuses one.
Tarvo_Status Tarvo_HttpClient_ApplySettings(Tarvo_HttpClient* client);
// Sets the whole limit of the transfer on handle (CURLOPT_TIMEOUT_MS) to limitMs when positive;
// 9994 "Can not specify the timeout" when libcurl refuses it. The one place the option is set:
// Tarvo_HttpClient_ApplySettings applies totalTimeoutMs through it, the route what is left of a
// request's budget before each hop.
Tarvo_Status Tarvo_Http_SetWholeLimit(CURL* handle, std::int32_t limitMs);
// The message of a transfer that libcurl ended with a failure (its result code is the status code).
inline constexpr const char* Tarvo_Http_PerformFailed = "curl_easy_perform error";
// Performs the transfer set up on handle, collects the body (and the header lines when headers is
// not null) up to their caps, parses the body into *reply and classifies the
// outcome; a longer reply gives CURLE_FILESIZE_EXCEEDED.
Tarvo_Status Tarvo_Http_Perform(CURL* handle, Tarvo_TextBuffer* body, cJSON** reply,
                                Tarvo_TextBuffer* headers);
// CURLOPT_WRITEFUNCTION and CURLOPT_HEADERFUNCTION; userdata is a Tarvo_TextBuffer. Returns a
// short count when the buffer can't grow, so libcurl ends the transfer with its write error.
std::size_t Tarvo_Http_WriteCallback(char* data, std::size_t size, std::size_t count, void* buffer);
// Releases everything the client owns and nulls each field; a second call does nothing.
void Tarvo_HttpClient_Dispose(Tarvo_HttpClient* client);
