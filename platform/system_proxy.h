// The current user's proxy settings, as the system keeps them, and the system's answer of
// automatic configuration (a PAC script, or one found by automatic detection) for one URL.
//
// On Windows both come from WinHTTP (platform/windows/system_proxy.cpp): the settings from
// WinHttpGetIEProxyConfigForCurrentUser, the answer from WinHttpGetProxyForUrl, which fetches and
// runs the script. Elsewhere (platform/posix/system_proxy.cpp) there are no settings, so every
// request goes direct. What the program does with them (http/proxy_route.h) is the same on both.
//
// Texts are UTF-8, from malloc, owned by the record or by the caller as stated.
#pragma once

struct Tarvo_SystemProxySettings {
  int autoDetect;  // non-zero: look for a script on the network (WPAD)
  char* pacUrl;    // owned, or null: the script's URL
  char* proxy;     // owned, or null: the manual proxy, "host:port" or "http=host:port;https=..."
  char* bypass;    // owned, or null: the manual proxy's bypass list, "*.corp.example;<local>"
  // A setting the system holds could not be taken (no memory to convert it): what it says is not
  // known, so no request may go direct in its place.
  bool incomplete;
};

// The outcome of asking automatic configuration about one URL.
enum class Tarvo_SystemProxyAnswer {
  Proxies,  // *outList holds the answer's proxy list
  Direct,   // the script answered that the URL goes direct
  Failed,   // no script was found, or it could not be fetched or run
};

// Fills *out with the current user's settings (every field zero when there are none). Returns
// false, with *out all zero, when they can't be read.
[[nodiscard]] bool Tarvo_SystemProxy_ReadSettings(Tarvo_SystemProxySettings* out);
// Frees the texts and zeroes the record; a second call does nothing.
void Tarvo_SystemProxy_ReleaseSettings(Tarvo_SystemProxySettings* settings);

// Asks automatic configuration for url: the script at pacUrl, or, when pacUrl is null, a script
// found by automatic detection. On Proxies, *outList receives a new text (the caller frees it):
// the proxies in the order the script gave them, as the system writes them ("a:1;b:2", or the
// script's own "PROXY a:1; PROXY b:2; DIRECT"); or null when the question or the answer could not
// be converted (no memory, or a URL that is no UTF-8): the script may name proxies that are not
// known, so the request must not go direct. Detection is bounded in time: with nothing to find it
// fails within a few seconds at most.
[[nodiscard]] Tarvo_SystemProxyAnswer Tarvo_SystemProxy_Resolve(const char* url, const char* pacUrl,
                                                                char** outList);
