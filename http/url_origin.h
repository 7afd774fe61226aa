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

// Writes url's origin as "scheme://host:port" to out; "" when it can't be read or does not fit
// (never half a host).
void Tarvo_Url_Origin(const char* url, char* out, std::size_t capacity);
