// The HTTP client over libcurl: request preparation, transfer settings, execution and the
// classification of its outcome, and the client's release (the body-less POST, which goes by the
// request's route, is in http/http_post.cpp).
//
// One easy handle serves every request of a client. It is reset (not recreated) before each
// request, so connections are kept while every option of the previous request is gone; the
// preparation therefore sets again what every request needs: no signals, and the protocol
// restriction to http and https for the request and for any redirect. A host URL can come out of
// a region answer from the network, and without the restriction such a URL could name file://
// or another protocol that libcurl speaks.
//
// The preparation also takes every request past any proxy that the environment names (an empty
// CURLOPT_PROXY turns libcurl's lookup of http_proxy, ALL_PROXY and the rest off; a route of the
// system's settings may set one again, see http/proxy_route.h), and makes
// https the scheme of a URL that has none at its start: a host entry from a region answer such as
// "up.example/x://y" is otherwise taken as plain http, and the form with its token would go out
// in the clear.
//
// The response buffers are rewound between requests and grow only by doubling, so a run
// allocates them a handful of times. Each holds at most its cap (Tarvo_Http_MaxReplyBytes for
// the body, Tarvo_Http_MaxHeaderBytes for the header lines): the writer in front of them refuses
// what would pass the cap, and libcurl refuses a declared length beyond it
// before the body comes, both ending the transfer with CURLE_FILESIZE_EXCEEDED. The body is parsed once per request; the tree stays in the
// client until the next request, and every text taken from it (an "error" message, reply fields)
// lives exactly as long.
#include "http/http_client.h"

#include <cjson/cJSON.h>

#include "base/service_endpoints.h"
#include "http/transfer_log.h"

namespace {

constexpr std::size_t kResponseBufferBytes = 1024;
constexpr const char* kAllowedProtocols = "http,https";
constexpr const char* kDefaultProtocol = "https";

constexpr const char* kStatusNotOk = "http status code is not OK";

// One row of the transfer settings: the option, its refusal message, and how the value is read
// from the client (negative when the row does not apply).
struct SettingRow {
  CURLoption option;
  const char* refusal;
  long (*value)(const Tarvo_HttpClient* client);
};

bool LowSpeedApplies(const Tarvo_HttpClient* client) {
  return client->minSpeedBytes > 0 && client->minSpeedSeconds > 0;
}

// The whole limit of a transfer: the client's totalTimeoutMs here, a request's own budget through
// Tarvo_Http_SetWholeLimit.
constexpr SettingRow kWholeLimit = {
    CURLOPT_TIMEOUT_MS, "Can not specify the timeout", [](const Tarvo_HttpClient* c) {
      return c->totalTimeoutMs > 0 ? static_cast<long>(c->totalTimeoutMs) : -1L;
    }};

// Sets a row's option when its value applies (is positive); 9994 with the row's message when
// libcurl refuses it.
Tarvo_Status ApplyRow(CURL* handle, const SettingRow& row, long value) {
  if (value > 0 && curl_easy_setopt(handle, row.option, value) != CURLE_OK) {
    return Tarvo_Status_Make(Tarvo_Code_SettingRefused, row.refusal);
  }
  return Tarvo_Status_Ok();
}

// The numeric rows in their order; the NIC row comes first and is handled on its own because its
// value is a text.
constexpr SettingRow kNumericSettings[] = {
    {CURLOPT_LOW_SPEED_LIMIT, "Can not specify the low speed limit",
     [](const Tarvo_HttpClient* c) {
       return LowSpeedApplies(c) ? static_cast<long>(c->minSpeedBytes) : -1L;
     }},
    {CURLOPT_LOW_SPEED_TIME, "Can not specify the low speed time",
     [](const Tarvo_HttpClient* c) {
       return LowSpeedApplies(c) ? static_cast<long>(c->minSpeedSeconds) : -1L;
     }},
    kWholeLimit,
    {CURLOPT_CONNECTTIMEOUT_MS, "Can not specify the connect timeout",
     [](const Tarvo_HttpClient* c) {
       return c->connectTimeoutMs > 0 ? static_cast<long>(c->connectTimeoutMs) : -1L;
     }},
};

// What a response buffer receives through the capped writer: the buffer, and whether a write was
// refused because it would have passed the cap.
struct ReplySink {
  Tarvo_TextBuffer* buffer;
  std::size_t cap;
  bool overCap;
};

std::size_t CappedWrite(char* data, std::size_t size, std::size_t count, void* sink) {
  auto* target = static_cast<ReplySink*>(sink);
  if (count > target->cap - Tarvo_TextBuffer_Length(target->buffer)) {
    target->overCap = true;
    return 0;  // libcurl ends the transfer with its write error
  }
  return Tarvo_Http_WriteCallback(data, size, count, target->buffer);
}

void DeleteReply(cJSON** reply) {
  if (*reply != nullptr) {
    cJSON_Delete(*reply);
    *reply = nullptr;
  }
}

}  // namespace

bool Tarvo_HttpClient_Create(Tarvo_HttpClient* client) {
  *client = Tarvo_HttpClient{};
  client->curlHandle = curl_easy_init();
  if (client->curlHandle == nullptr || !Tarvo_TextBuffer_Create(&client->replyBody, kResponseBufferBytes) ||
      !Tarvo_TextBuffer_Create(&client->replyHeaders, kResponseBufferBytes)) {
    Tarvo_HttpClient_Dispose(client);
    *client = Tarvo_HttpClient{};
    return false;
  }
  client->sslOptions = Tarvo_Http_SslOptionsFor(Tarvo_Http_TlsSystem);
  return true;
}

CURL* Tarvo_HttpClient_BeginRequest(Tarvo_HttpClient* client) {
  CURL* handle = client->curlHandle;
  curl_easy_reset(handle);
  Tarvo_TextBuffer_Rewind(&client->replyBody);
  Tarvo_TextBuffer_Rewind(&client->replyHeaders);
  DeleteReply(&client->replyJson);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  // Peers are checked against the system's trust store with libcurl's own defaults (peer and
  // host name verified); only a test build names a CA file of its own in place of the store.
  // An https:// proxy is a TLS peer too, with options of its own in libcurl: it gets the same CA
  // file and the same TLS options as the host, so its certificate is checked the same way.
  if (Tarvo_Endpoints.caFile != nullptr) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, Tarvo_Endpoints.caFile);
    curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, Tarvo_Endpoints.caFile);
  }
  if (client->sslOptions != 0) {
    curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, client->sslOptions);
    curl_easy_setopt(handle, CURLOPT_PROXY_SSL_OPTIONS, client->sslOptions);
  }
  curl_easy_setopt(handle, CURLOPT_DEFAULT_PROTOCOL, kDefaultProtocol);
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  if (client->transferLog != nullptr) Tarvo_TransferLog_BeginRequest(client->transferLog, handle);
  return handle;
}

Tarvo_Status Tarvo_HttpClient_ApplySettings(Tarvo_HttpClient* client) {
  CURL* handle = client->curlHandle;
  if (client->nicName != nullptr &&
      curl_easy_setopt(handle, CURLOPT_INTERFACE, client->nicName) != CURLE_OK) {
    return Tarvo_Status_Make(Tarvo_Code_SettingRefused, "Can not bind the given NIC");
  }
  for (const SettingRow& row : kNumericSettings) {
    const Tarvo_Status status = ApplyRow(handle, row, row.value(client));
    if (!Tarvo_Status_IsOk(status)) return status;
  }
  return Tarvo_Status_Ok();
}

Tarvo_Status Tarvo_Http_SetWholeLimit(CURL* handle, std::int32_t limitMs) {
  return ApplyRow(handle, kWholeLimit, static_cast<long>(limitMs));
}

std::size_t Tarvo_Http_WriteCallback(char* data, std::size_t size, std::size_t count, void* buffer) {
  (void)size;  // libcurl passes 1 for body and header data
  // Append gives back 0 when the block can't grow; a short count makes libcurl end the transfer
  // with CURLE_WRITE_ERROR instead of losing part of the response silently.
  return Tarvo_TextBuffer_Append(static_cast<Tarvo_TextBuffer*>(buffer), data, count);
}

Tarvo_Status Tarvo_Http_Perform(CURL* handle, Tarvo_TextBuffer* body, cJSON** reply,
                                Tarvo_TextBuffer* headers) {
  ReplySink bodySink{body, Tarvo_Http_MaxReplyBytes, false};
  ReplySink headerSink{headers, Tarvo_Http_MaxHeaderBytes, false};
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, CappedWrite);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &bodySink);
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(Tarvo_Http_MaxReplyBytes));
  if (headers != nullptr) {
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, CappedWrite);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &headerSink);
  }

  CURLcode result = curl_easy_perform(handle);
  // The sinks live on this stack frame: the handle must not keep pointers to them.
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  if (result == CURLE_WRITE_ERROR && (bodySink.overCap || headerSink.overCap)) result = CURLE_FILESIZE_EXCEEDED;
  if (result != CURLE_OK) {
    *reply = nullptr;
    return Tarvo_Status_Make(static_cast<std::int32_t>(result), Tarvo_Http_PerformFailed);
  }

  long httpCode = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &httpCode);
  const auto code = static_cast<std::int32_t>(httpCode);

  // The slot is overwritten, not released: the caller cleared it when it prepared the request.
  *reply = nullptr;
  const std::size_t length = Tarvo_TextBuffer_Length(body);
  if (length > 0 && Tarvo_TextBuffer_Terminate(body) != nullptr) {
    *reply = cJSON_ParseWithLength(body->begin, length);
  }

  if (code / 100 == 2) return Tarvo_Status_Make(code, "OK");
  if (*reply != nullptr) {
    const cJSON* error = cJSON_GetObjectItem(*reply, "error");
    if (cJSON_IsString(error) && error->valuestring != nullptr)
      return Tarvo_Status_Make(code, error->valuestring);
  }
  return Tarvo_Status_Make(code, kStatusNotOk);
}

void Tarvo_HttpClient_Dispose(Tarvo_HttpClient* client) {
  if (client->authHook.ops != nullptr) {
    client->authHook.ops->release(client->authHook.context);
    client->authHook.ops = nullptr;
  }
  if (client->curlHandle != nullptr) {
    curl_easy_cleanup(client->curlHandle);
    client->curlHandle = nullptr;
  }
  DeleteReply(&client->replyJson);
  Tarvo_TextBuffer_Release(&client->replyBody);
  Tarvo_TextBuffer_Release(&client->replyHeaders);
  if (client->regionCache != nullptr) {
    Tarvo_HashTable_Destroy(client->regionCache);
    client->regionCache = nullptr;
  }
  if (client->uncachedRegion != nullptr) {
    client->uncachedRegionFree(client->uncachedRegion);
    client->uncachedRegion = nullptr;
  }
  if (client->proxyRouter != nullptr) {
    client->proxyRouterFree(client->proxyRouter);
    client->proxyRouter = nullptr;
  }
}
