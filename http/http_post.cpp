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
  // The answer is small: a peer that trickles it must not hold the request for longer than this.
  if (client->queryTimeoutMs > 0 &&
      curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(client->queryTimeoutMs)) != CURLE_OK) {
    return Tarvo_Status_Make(Tarvo_Code_SettingRefused, "Can not specify the timeout");
  }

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

  const Tarvo_Status status = Tarvo_HttpClient_PerformRouted(client, url);
  // The handle must not keep a pointer to the freed list.
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_slist_free_all(headers);
  *outReply = client->replyJson;
  return status;
}
