// The system proxy settings on Windows, through WinHTTP: the current user's Internet Options
// (WinHttpGetIEProxyConfigForCurrentUser) and the answer of a PAC script for one URL
// (WinHttpGetProxyForUrl, which fetches the script, runs it and gives its proxy list).
//
// Automatic detection (WPAD) asks DHCP and DNS for a script; on a network without one that can
// take a while, so the session's time-outs bound each step of the search and of the script's
// download, and the caller asks at most once per origin (http/proxy_router.cpp).
#include "platform/system_proxy.h"

#include <cstdlib>

// clang-format off: WinHTTP's header needs the system's types first.
#include "platform/win_api.h"
#include <winhttp.h>
// clang-format on

#include "platform/wide_text.h"

namespace {

// Each step of the script's search and download (name lookup, connect, send, receive), in ms.
constexpr int kStepTimeoutMs = 3000;

// A new UTF-8 text from a system text; null for null or when it can't be converted.
char* Utf8FromWide(const WCHAR* text) {
  if (text == nullptr) return nullptr;
  char* out = nullptr;
  (void)Tarvo_WideText_ToBytes(CP_UTF8, Tarvo_WideText_Units(text), &out);  // null unless made
  return out;
}

// A new UTF-16 text from UTF-8; null when it can't be converted.
WCHAR* WideFromUtf8(const char* text) {
  WCHAR* out = nullptr;
  (void)Tarvo_WideText_FromBytes(CP_UTF8, MB_ERR_INVALID_CHARS, text, &out);  // null unless made
  return out;
}

// The system allocates the texts of its answers with GlobalAlloc.
void FreeSystemText(WCHAR* text) {
  if (text != nullptr) GlobalFree(text);
}

}  // namespace

bool Tarvo_SystemProxy_ReadSettings(Tarvo_SystemProxySettings* out) {
  *out = Tarvo_SystemProxySettings{};
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return false;
  out->autoDetect = config.fAutoDetect ? 1 : 0;
  out->pacUrl = Utf8FromWide(config.lpszAutoConfigUrl);
  out->proxy = Utf8FromWide(config.lpszProxy);
  out->bypass = Utf8FromWide(config.lpszProxyBypass);
  out->incomplete = (config.lpszAutoConfigUrl != nullptr && out->pacUrl == nullptr) ||
                    (config.lpszProxy != nullptr && out->proxy == nullptr) ||
                    (config.lpszProxyBypass != nullptr && out->bypass == nullptr);
  FreeSystemText(config.lpszAutoConfigUrl);
  FreeSystemText(config.lpszProxy);
  FreeSystemText(config.lpszProxyBypass);
  return true;
}

void Tarvo_SystemProxy_ReleaseSettings(Tarvo_SystemProxySettings* settings) {
  std::free(settings->pacUrl);
  std::free(settings->proxy);
  std::free(settings->bypass);
  *settings = Tarvo_SystemProxySettings{};
}

Tarvo_SystemProxyAnswer Tarvo_SystemProxy_Resolve(const char* url, const char* pacUrl, char** outList) {
  *outList = nullptr;
  Tarvo_SystemProxyAnswer answer = Tarvo_SystemProxyAnswer::Failed;
  WCHAR* wideUrl = WideFromUtf8(url);
  WCHAR* widePac = pacUrl != nullptr ? WideFromUtf8(pacUrl) : nullptr;
  // The script itself is fetched directly: the session uses no proxy.
  HINTERNET session = WinHttpOpen(L"tarvo-upload", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  if (wideUrl == nullptr || (pacUrl != nullptr && widePac == nullptr)) {
    answer = Tarvo_SystemProxyAnswer::Proxies;  // the question could not be put: nothing known
  } else if (session != nullptr &&
             WinHttpSetTimeouts(session, kStepTimeoutMs, kStepTimeoutMs, kStepTimeoutMs, kStepTimeoutMs)) {
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (widePac != nullptr) {
      options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = widePac;
    } else {
      options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    // A script server that asks who we are gets the logged-on user, as for the proxy itself.
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    if (WinHttpGetProxyForUrl(session, wideUrl, &options, &info)) {
      if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr) {
        *outList = Utf8FromWide(info.lpszProxy);  // null: proxies named, none known
        answer = Tarvo_SystemProxyAnswer::Proxies;
      } else {
        answer = Tarvo_SystemProxyAnswer::Direct;
      }
      FreeSystemText(info.lpszProxy);
      FreeSystemText(info.lpszProxyBypass);
    }
  }
  if (session != nullptr) WinHttpCloseHandle(session);
  std::free(wideUrl);
  std::free(widePac);
  return answer;
}
