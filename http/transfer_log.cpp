// The transfer log: per-request figures from libcurl and the clock, formatted by base/debug_line.h
// and handed to the debug output.
//
// The host is read with libcurl's own URL parser, with the defaults the requests use (https for a
// URL without a scheme), so the line names the host that libcurl contacts, and only the scheme,
// the name and the port are taken out of the URL: a host URL from a region answer may carry a
// user name and password, a path or a query, and none of them may reach a line.
#include "http/transfer_log.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/debug_output.h"
#include "http/http_client.h"

namespace {

std::uint64_t NowMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// The texts no line of the log may carry: the log's secrets and the last form sent.
Tarvo_DebugSecrets SecretsOf(const Tarvo_TransferLog* log) {
  Tarvo_DebugSecrets secrets = log->secrets;
  secrets.form = &log->formBytes;
  return secrets;
}

void Write(const Tarvo_TransferLog* log, const Tarvo_DebugLine& line) {
  if (log->writeLine != nullptr) {
    log->writeLine(log->writeContext, line.text, line.length);
  } else {
    Tarvo_DebugOutput_Write(line.text, line.length);
  }
}

}  // namespace

void Tarvo_TransferLog_BeginRequest(Tarvo_TransferLog* log, CURL* handle) {
  log->transferError[0] = '\0';
  log->route = nullptr;
  log->fileError = 0;
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, log->transferError);
  log->startedMs = NowMs();
}

void Tarvo_TransferLog_Origin(const char* url, char* out, std::size_t capacity) {
  if (capacity == 0) return;
  out[0] = '\0';
  CURLU* parsed = curl_url();
  if (parsed == nullptr || url == nullptr) {
    curl_url_cleanup(parsed);
    return;
  }
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url, CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME) ==
          CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    const int n = std::snprintf(out, capacity, "%s://%s:%s", scheme, host, port);
    if (n < 0 || static_cast<std::size_t>(n) >= capacity) out[0] = '\0';  // never half a host
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(parsed);
}

void Tarvo_TransferLog_NoteFileError(Tarvo_HttpClient* client, std::int32_t windowsError) {
  if (client->transferLog != nullptr) client->transferLog->fileError = windowsError;
}

void Tarvo_TransferLog_Request(Tarvo_HttpClient* client, Tarvo_DebugRequestKind kind, std::uint32_t number,
                               std::uint32_t of, const char* url, Tarvo_Status status) {
  Tarvo_TransferLog* log = client->transferLog;
  if (log == nullptr) return;
  curl_off_t sent = 0;
  curl_off_t declared = -1;
  (void)curl_easy_getinfo(client->curlHandle, CURLINFO_SIZE_UPLOAD_T, &sent);
  (void)curl_easy_getinfo(client->curlHandle, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &declared);
  char origin[Tarvo_DebugLine_MaxTextBytes + 1];
  Tarvo_TransferLog_Origin(url, origin, sizeof origin);
  log->transferError[sizeof log->transferError - 1] = '\0';

  Tarvo_DebugRequest request{};
  request.kind = kind;
  request.number = number;
  request.of = of;
  request.origin = origin[0] != '\0' ? origin : nullptr;
  request.route = log->route;
  request.code = status.code;
  request.message = status.message;
  request.transferError = log->transferError;
  request.sent = static_cast<std::int64_t>(sent);
  request.declared = static_cast<std::int64_t>(declared);
  request.elapsedMs = NowMs() - log->startedMs;
  request.fileError = log->fileError;
  Tarvo_DebugLine line;
  Tarvo_DebugLine_FormatRequest(request, SecretsOf(log), &line);
  Write(log, line);
  if (kind == Tarvo_DebugRequestKind::Upload) ++log->uploadAttempts;
}

void Tarvo_TransferLog_Result(Tarvo_TransferLog* log, Tarvo_Status status) {
  Tarvo_DebugLine line;
  Tarvo_DebugLine_FormatResult(status.code, status.message, log->uploadAttempts, SecretsOf(log), &line);
  Write(log, line);
}

void Tarvo_TransferLog_Release(Tarvo_TransferLog* log) {
  Tarvo_FormBytes_Release(&log->formBytes);
}
