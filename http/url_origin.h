// A URL's origin: its scheme, host name and port, read with libcurl's own URL parser and the
// defaults the requests use (https for a URL without a scheme), so it names the host that libcurl
// contacts. Nothing else of the URL is taken: no user name or password, path, query or fragment.
// The transfer log shows it on each request's line; the route decides by it and asks automatic
// configuration about it.
#pragma once

#include <cstddef>

struct Tarvo_UrlOrigin {
  char scheme[16];  // lower case
  char host[256];   // as libcurl reads it: an IPv6 address keeps its brackets
  char port[8];     // the URL's port, or its scheme's default
};

// Reads url's origin into *out. False, with *out all empty texts, when url is null, is not a URL
// that libcurl can read, or has a part that does not fit.
[[nodiscard]] bool Tarvo_Url_ReadOrigin(const char* url, Tarvo_UrlOrigin* out);

// The most bytes of an origin's text, its NUL included: every part at its longest.
inline constexpr std::size_t Tarvo_UrlOrigin_TextBytes = sizeof(Tarvo_UrlOrigin{}.scheme) + 3 +
                                                         sizeof(Tarvo_UrlOrigin{}.host) + 1 +
                                                         sizeof(Tarvo_UrlOrigin{}.port);

// Writes origin as "scheme://host:port" to out; "" when it does not fit (never half a host).
void Tarvo_UrlOrigin_Text(const Tarvo_UrlOrigin& origin, char* out, std::size_t capacity);

// Writes url's origin as Tarvo_UrlOrigin_Text does; "" when it can't be read or does not fit.
void Tarvo_Url_Origin(const char* url, char* out, std::size_t capacity);
