/*
 * Looks the host window up once, then sends it throttled progress records and posts the final
 * code, all through the shared handle. While that handle is null, before the lookup or after a
 * failed one, both reports do nothing.
 */
#include "launcher/host_messages.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text_join.h"
#include "launcher/host_messages_internal.h"

HWND hostWindow = nullptr;
const char* uploadKey = "";
DWORD lastReportTick = 0;

void FindHostWindow() {
  hostWindow = FindWindowA(HostWindowClass, HostWindowTitle);
}

char* FormatProgressRecord(const char* key, std::uint32_t total, std::uint32_t sent) {
  char totalText[64];
  char sentText[64];
  std::snprintf(totalText, sizeof totalText, "%u", static_cast<unsigned>(total));
  std::snprintf(sentText, sizeof sentText, "%u", static_cast<unsigned>(sent));
  return Tarvo_Text_JoinList(key, ",", totalText, ",", sentText, static_cast<const char*>(nullptr));
}

bool ProgressRecordDue(DWORD now, DWORD last) {
  // Across the wrap, last 0xFFFFFFF0 and now 0xC0 differ by 208, so a record is due.
  return static_cast<DWORD>(now - last) >= ProgressIntervalMs;
}

void ReportUploadProgress(std::uint32_t total, std::uint32_t sent) {
  if (!ProgressRecordDue(GetTickCount(), lastReportTick)) return;
  // Stamped before the send, so the host's handling time counts towards the next interval and a
  // record lost to low memory still waits its turn.
  lastReportTick = GetTickCount();
  if (hostWindow == nullptr) return;

  char* text = FormatProgressRecord(uploadKey, total, sent);
  if (text == nullptr) return;  // no memory for this record; the next one may fit
  COPYDATASTRUCT record{};
  record.dwData = 0;
  record.cbData = static_cast<DWORD>(std::strlen(text) + 1);  // the NUL travels too
  record.lpData = text;
  // Waits until the host has handled the record; its answer changes nothing here.
  (void)SendMessageA(hostWindow, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record));
  // The synchronous send has returned, so the host is done with the text.
  std::free(text);
}

void PostUploadResult(std::int32_t code) {
  if (hostWindow == nullptr) return;
  const LPARAM value = code == 200 ? 0 : static_cast<LPARAM>(code);
  (void)PostMessageA(hostWindow, WM_UPLOAD_RESULT, 0, value);
}
