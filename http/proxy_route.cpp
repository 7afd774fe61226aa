// The route's executor (see http/proxy_route.h): each hop of the request's plan in turn, until one
// carries the request.
#include "http/proxy_route.h"

#include <curl/curl.h>

#include <chrono>
#include <string_view>

#include "http/hop_outcome.h"
#include "http/http_client.h"
#include "http/route_decision.h"
#include "http/transfer_log.h"

namespace {

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// An HTTP proxy (its URL's scheme http, or https for one spoken to over TLS) takes the tunnel and
// the credentials options; a SOCKS proxy takes neither: its kind and where the host's name is
// resolved come from its URL's scheme alone, and with a user name libcurl would offer it a SOCKS 5
// password.
bool IsHttpProxy(const Tarvo_ProxyHop& hop) {
  const Tarvo_ProxyKind kind = Tarvo_ProxyRules_HopKind(hop);
  return kind == Tarvo_ProxyKind::Http || kind == Tarvo_ProxyKind::Https;
}

// Sets the hop on the handle: no proxy, a SOCKS proxy, or an HTTP proxy (a CONNECT tunnel for https).
void ApplyHop(CURL* handle, const Tarvo_ProxyHop& hop, bool https) {
  if (hop.proxy[0] == '\0') {
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_HTTPPROXYTUNNEL, 0L);
    return;
  }
  // The scheme of the hop's URL names the kind of proxy; libcurl takes it over CURLOPT_PROXYTYPE.
  curl_easy_setopt(handle, CURLOPT_PROXY, hop.proxy);
  // An empty list of exceptions, so that libcurl doesn't read no_proxy from the environment.
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
  if (!IsHttpProxy(hop)) {
    curl_easy_setopt(handle, CURLOPT_HTTPPROXYTUNNEL, 0L);
    curl_easy_setopt(handle, CURLOPT_PROXYUSERPWD, static_cast<const char*>(nullptr));
    // A SOCKS 5 greeting offers no authentication and GSS-API: the logged-on user's own Kerberos
    // credentials (through the system's security package on Windows), as an HTTP proxy gets them
    // through Negotiate; never the user name and password method.
    curl_easy_setopt(handle, CURLOPT_SOCKS5_AUTH, static_cast<long>(CURLAUTH_GSSAPI));
    return;
  }
  curl_easy_setopt(handle, CURLOPT_HTTPPROXYTUNNEL, https ? 1L : 0L);
  // The logged-on user's credentials: with an empty user name and password, libcurl's Negotiate
  // and NTLM take them from the system's security package. No other scheme is offered, so no
  // password is ever sent.
  curl_easy_setopt(handle, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM));
  curl_easy_setopt(handle, CURLOPT_PROXYUSERPWD, ":");
}

// What the program saw of the request while its hops ran, through libcurl's debug callback, over
// every hop and every resend: the body's bytes that left (CURLINFO_DATA_OUT, in the clear inside a
// TLS tunnel too), and the request's own head (CURLINFO_HEADER_OUT, which reports a CONNECT's head
// too, as one piece starting with its method).
struct SentWitness {
  std::uint64_t formSent;
  std::uint64_t headSent;
  curl_off_t declared;  // the form's length as libcurl declared it when it sent; -1: not known
};

int CountSent(CURL* handle, curl_infotype type, char* data, std::size_t size, void* witness) {
  static constexpr std::string_view kConnect = "CONNECT ";
  auto* seen = static_cast<SentWitness*>(witness);
  if (type == CURLINFO_HEADER_OUT && !std::string_view(data, size).starts_with(kConnect))
    seen->headSent += size;
  if (type != CURLINFO_DATA_OUT) return 0;
  seen->formSent += size;
  if (seen->declared < 0) (void)curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &seen->declared);
  return 0;
}

}  // namespace

bool Tarvo_HttpClient_UseProxyLookup(Tarvo_HttpClient* client, const Tarvo_ProxyLookupOps* ops,
                                     void* context) {
  if (client->proxyRouter != nullptr) return false;
  client->proxyRouter = Tarvo_ProxyRouter_New(ops, context);
  client->proxyRouterFree = Tarvo_ProxyRouter_Destroy;
  return client->proxyRouter != nullptr;
}

Tarvo_Status Tarvo_HttpClient_PerformRouted(Tarvo_HttpClient* client, const char* url,
                                            std::int32_t wholeLimitMs, const std::uint64_t* formHandedOut) {
  if (client->proxyRouter == nullptr) {
    client->proxyRouter = Tarvo_ProxyRouter_New(&Tarvo_ProxyLookup_System, nullptr);
    client->proxyRouterFree = Tarvo_ProxyRouter_Destroy;
    // Without its state (no memory for it) the route can't be known: nothing is sent, rather than
    // going around the proxies the settings may name.
    if (client->proxyRouter == nullptr)
      return Tarvo_Status_Make(CURLE_OUT_OF_MEMORY, Tarvo_Http_PerformFailed);
  }
  Tarvo_ProxyRouter* router = client->proxyRouter;
  Tarvo_RoutePlan plan{};
  Tarvo_ProxyRouter_Plan(router, url, &plan);
  std::size_t textBytes = 0;
  char* routeText = Tarvo_ProxyRouter_RouteText(router, &textBytes);
  // The request's debug output line names the route it took.
  if (client->transferLog != nullptr) client->transferLog->route = routeText;

  if (plan.count == 0) {
    Tarvo_Route_Text(plan.source, nullptr, routeText, textBytes);
    return Tarvo_Status_Make(Tarvo_Code_NoUsableProxy, Tarvo_Proxy_NoneUsable);
  }
  CURL* handle = client->curlHandle;
  SentWitness witness{0, 0, -1};
  curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, CountSent);
  curl_easy_setopt(handle, CURLOPT_DEBUGDATA, &witness);
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);  // the debug callback is called only then
  // The header callback sees the host's answer alone, never a proxy's answer to CONNECT.
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  const std::int64_t startedMs = NowMs();
  Tarvo_Status status = Tarvo_Status_Ok();
  for (std::size_t hop = 0; hop < plan.count; ++hop) {
    const bool proxied = plan.hops[hop].proxy[0] != '\0';
    ApplyHop(handle, plan.hops[hop], plan.https);
    Tarvo_Route_Text(plan.source, &plan.hops[hop], routeText, textBytes);
    if (wholeLimitMs > 0) {
      // What the earlier hops left of the request's one budget; once it is spent, the last hop's
      // outcome is the request's.
      const std::int64_t left = wholeLimitMs - (NowMs() - startedMs);
      if (left <= 0 && hop > 0) break;
      status = Tarvo_Http_SetWholeLimit(handle, static_cast<std::int32_t>(left > 0 ? left : 1));
      if (!Tarvo_Status_IsOk(status)) break;
      const std::int64_t connectMs =
          Tarvo_Route_HopConnectMs(left, plan.count - hop, client->connectTimeoutMs);
      curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectMs));
    }
    const std::uint64_t handedBefore = formHandedOut != nullptr ? *formHandedOut : 0;
    const std::uint64_t sentBefore = witness.formSent;
    const std::uint64_t headBefore = witness.headSent;
    status = Tarvo_Http_Perform(handle, &client->replyBody, &client->replyJson, &client->replyHeaders);
    if (!proxied) break;
    Tarvo_HopFigures figures{};
    figures.code = status.code < 100 ? status.code : CURLE_OK;
    figures.httpCode = status.code >= 100 ? status.code : 0;
    (void)curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &figures.connectCode);
    (void)curl_easy_getinfo(handle, CURLINFO_PROXY_ERROR, &figures.proxyError);
    figures.form = formHandedOut != nullptr;
    figures.formHandedOut = (formHandedOut != nullptr ? *formHandedOut : 0) - handedBefore;
    figures.formSent = witness.formSent - sentBefore;
    figures.requestSent = figures.formSent + (witness.headSent - headBefore);
    figures.answered = Tarvo_TextBuffer_Length(&client->replyHeaders) > 0;
    const Tarvo_HopOutcome outcome = Tarvo_Hop_Judge(figures);
    if (outcome == Tarvo_HopOutcome::Refused407) {
      status = Tarvo_Status_Make(Tarvo_Code_ProxyRefused, Tarvo_Proxy_Refused);
      break;
    }
    if (outcome == Tarvo_HopOutcome::Carried) break;
    // The proxy failed before the request reached it: later requests of the run try it last.
    const bool proxyFailed = outcome == Tarvo_HopOutcome::NotReached;
    if (proxyFailed) Tarvo_ProxyRouter_NoteFailed(router, plan.hops[hop]);
    // A SOCKS 4 hop's 4a twin waits for the same proxy: tried only when that proxy answered, and
    // remembered with it when it could not be reached.
    if (Tarvo_Route_PassesOverTwin(plan, hop, status.code == CURLE_PROXY)) {
      ++hop;
      if (proxyFailed) Tarvo_ProxyRouter_NoteFailed(router, plan.hops[hop]);
    }
    // Nothing came back; the buffers start again empty for the next hop.
    Tarvo_TextBuffer_Rewind(&client->replyBody);
    Tarvo_TextBuffer_Rewind(&client->replyHeaders);
  }
  // The handle must not call back into the witness after this request (libcurl reports the
  // closing of kept connections through the debug callback too).
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, static_cast<curl_debug_callback>(nullptr));
  curl_easy_setopt(handle, CURLOPT_DEBUGDATA, static_cast<void*>(nullptr));
  if (client->transferLog != nullptr) {
    client->transferLog->formSent = static_cast<std::int64_t>(witness.formSent);
    client->transferLog->formDeclared = static_cast<std::int64_t>(witness.declared);
  }
  return status;
}

const char* Tarvo_HttpClient_RouteText(const Tarvo_HttpClient* client) {
  if (client->proxyRouter == nullptr) return "direct";
  std::size_t capacity = 0;
  return Tarvo_ProxyRouter_RouteText(client->proxyRouter, &capacity);
}
