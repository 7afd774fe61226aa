// The transfer log: per-request figures from libcurl and the clock, formatted by base/debug_line.h
// and handed to the debug output.
//
// The host is the URL's origin (http/url_origin.h): a host URL from a region answer may carry a
// user name and password, a path or a query, and none of them may reach a line.
#include "http/transfer_log.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/debug_output.h"
#include "http/url_origin.h"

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
  log->formSent = 0;
  log->formDeclared = -1;
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, log->transferError);
  log->startedMs = NowMs();
}

void Tarvo_TransferLog_NoteFileError(Tarvo_TransferLog* log, std::int32_t windowsError) {
  if (log != nullptr) log->fileError = windowsError;
}

void Tarvo_TransferLog_Request(Tarvo_TransferLog* log, CURL* handle, Tarvo_DebugRequestKind kind,
                               std::uint32_t number, std::uint32_t of, const char* url, Tarvo_Status status) {
  if (log == nullptr) return;
  // libcurl's length is the last send's: -1 after a resend that failed before it sent.
  curl_off_t declared = -1;
  (void)curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &declared);
  if (declared < 0) declared = log->formDeclared;
  char origin[Tarvo_DebugLine_MaxTextBytes + 1];
  Tarvo_Url_Origin(url, origin, sizeof origin);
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
  request.sent = log->formSent;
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
