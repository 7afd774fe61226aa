// A URL's origin through libcurl's URL parser (see http/url_origin.h).
#include "http/url_origin.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstring>

namespace {

// Copies a part libcurl gave into a field; false when it does not fit.
template <std::size_t N>
bool CopyPart(const char* part, char (&field)[N]) {
  // A length equal to N is refused too, because the NUL needs the last byte: a 16-byte field takes
  // 15 characters.
  if (part == nullptr || std::strlen(part) >= N) return false;
  std::memcpy(field, part, std::strlen(part) + 1);
  return true;
}

}  // namespace

bool Tarvo_Url_ReadOrigin(const char* url, Tarvo_UrlOrigin* out) {
  *out = Tarvo_UrlOrigin{};
  if (url == nullptr) return false;
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  // The chain stops at the first failure, leaving the later pointers null. With these flags
  // "example.com" reads as https, host example.com, port 443; a scheme unknown to libcurl still
  // parses, but fails at the port unless the URL gives one.
  bool ok = curl_url_set(parsed, CURLUPART_URL, url, CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME) ==
                CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
  ok = ok && CopyPart(scheme, out->scheme) && CopyPart(host, out->host) && CopyPart(port, out->port);
  // An earlier part may already be copied when a later one does not fit, so all three are emptied
  // together.
  if (!ok) *out = Tarvo_UrlOrigin{};
  // Reached on success and failure alike; curl_free accepts the null of a part never read.
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(parsed);
  return ok;
}

void Tarvo_UrlOrigin_Text(const Tarvo_UrlOrigin& origin, char* out, std::size_t capacity) {
  if (capacity == 0) return;
  const int n = std::snprintf(out, capacity, "%s://%s:%s", origin.scheme, origin.host, origin.port);
  // snprintf returns the full length wanted, so a result equal to capacity already means a lost
  // character.
  if (n < 0 || static_cast<std::size_t>(n) >= capacity) out[0] = '\0';  // never half a host
}

void Tarvo_Url_Origin(const char* url, char* out, std::size_t capacity) {
  if (capacity == 0) return;
  out[0] = '\0';
  Tarvo_UrlOrigin origin;
  if (Tarvo_Url_ReadOrigin(url, &origin)) Tarvo_UrlOrigin_Text(origin, out, capacity);
}
