// The body-less POST over the client: request preparation, the settings, the authorisation hook's
// header lines, and the transfer through the route the system's proxy settings give its URL.
#include "http/http_post.h"

#include "http/proxy_route.h"

Tarvo_Status Tarvo_HttpClient_Post(Tarvo_HttpClient* client, const char* url, cJSON** outReply) {
  CURL* handle = Tarvo_HttpClient_BeginRequest(client);
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "POST");
  curl_easy_setopt(handle, CURLOPT_URL, url);

  const Tarvo_Status settings = Tarvo_HttpClient_ApplySettings(client);
  if (!Tarvo_Status_IsOk(settings)) return settings;

  curl_slist* headers = nullptr;
  if (const Tarvo_AuthHookOps* ops = client->authHook.ops; ops != nullptr) {
    Tarvo_Status hooked = Tarvo_Status_Ok();
    if (ops->addHeadersForMethod != nullptr) {
      hooked = ops->addHeadersForMethod(client->authHook.context, "POST", &headers, url, nullptr, 0);
    } else if (ops->addHeaders != nullptr) {
      hooked = ops->addHeaders(client->authHook.context, &headers, url, nullptr, 0);
    }
    if (!Tarvo_Status_IsOk(hooked)) {
      curl_slist_free_all(headers);
      return hooked;
    }
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);

  // The answer is small: a peer that trickles it must not hold the request for longer than its
  // own whole limit, which the route's hops share.
  const std::int32_t limitMs = client->queryTimeoutMs > 0 ? client->queryTimeoutMs : client->totalTimeoutMs;
  const Tarvo_Status status = Tarvo_HttpClient_PerformRouted(client, url, limitMs, nullptr);
  // The handle must not keep a pointer to the freed list.
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_slist_free_all(headers);
  *outReply = client->replyJson;
  return status;
}
