// The rules of the system's proxy settings, as pure functions over their texts: the manual proxy
// setting, the bypass list, loopback, and the answer of a PAC script. http/proxy_route.h applies
// them to each request; the tests hold them as tables.
//
// A hop is one way to a host: straight there (an empty text), or through an HTTP proxy, written as
// the proxy URL libcurl takes ("http://host:port"). A proxy entry is taken only when it is a plain
// host (a name of letters, digits, '-', '_' and '.', an IPv4 address or a bracketed IPv6 address)
// with an optional port of 1 to 65535; a missing port is 80, the system's default. Credentials in
// an entry ("user:secret@host") are dropped: a proxy gets the logged-on user's credentials only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// "http://" + a bracketed IPv6 address or a 253-byte name + ":65535" + NUL fit.
inline constexpr std::size_t Tarvo_ProxyHop_TextBytes = 272;

struct Tarvo_ProxyHop {
  char proxy[Tarvo_ProxyHop_TextBytes];  // "" to go direct, else "http://host:port"
};

// Writes the hop for one proxy entry: "host", "host:port", "http://host:port" or the same with
// credentials before an '@'. False for anything else (another scheme, a path, a bad port, odd
// characters), with *out left as it was.
[[nodiscard]] bool Tarvo_ProxyRules_MakeHop(std::string_view entry, Tarvo_ProxyHop* out);

// The manual proxy setting for a URL of the given scheme ("http" or "https"). The setting is
// either one proxy for every scheme ("host:port") or a list of "scheme=host:port" separated by
// ';' or blanks, where a scheme without an entry goes direct; an entry without "scheme=" in such
// a list serves the schemes that have none. True with *out written when a proxy serves the
// scheme; false (direct) otherwise.
[[nodiscard]] bool Tarvo_ProxyRules_ManualProxy(std::string_view setting, std::string_view scheme,
                                                Tarvo_ProxyHop* out);

// True when the bypass list sends the host straight there. Entries are separated by ';', ',' or
// blanks; each is a pattern of the host name where '*' stands for any run of characters, letter
// case aside ("*.corp.example", "10.*", "intranet"), optionally led by "scheme://" to hold for that
// scheme only; "<local>" holds for every name without a dot (not for an address). A trailing dot of
// the host is ignored.
[[nodiscard]] bool Tarvo_ProxyRules_Bypassed(std::string_view bypass, std::string_view scheme,
                                             std::string_view host);

// True for the local machine's names, which no proxy ever serves: "localhost" and names under
// ".localhost", 127.0.0.0/8 and ::1 (bracketed or not).
[[nodiscard]] bool Tarvo_ProxyRules_IsLoopback(std::string_view host);

// Reads a PAC script's answer into hops, in its order, at most out.size(). The answer is either the
// script's own list ("PROXY a:1; PROXY b:2; DIRECT", keywords in any letter case, "HTTP" like
// "PROXY") or the system's form of it ("a:1;b:2", or separated by blanks). Entries of kinds this
// program does not speak (HTTPS, SOCKS) and unusable ones are passed over. Returns the number of
// hops written; an answer without a usable entry gives one direct hop. out must not be empty.
std::size_t Tarvo_ProxyRules_ReadAnswer(std::string_view answer, std::span<Tarvo_ProxyHop> out);
