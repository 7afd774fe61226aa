// The rules of the system's proxy settings, as pure functions over their texts: the manual proxy
// setting, the bypass list, loopback, and the answer of a PAC script. http/proxy_route.h applies
// them to each request; the tests hold them as tables.
//
// A hop is one way to a host: straight there (an empty text), or through a proxy, written as the
// proxy URL libcurl takes, whose scheme is the proxy's kind:
//   "http://host:port"     an HTTP proxy (https goes through a CONNECT tunnel);
//   "https://host:port"    an HTTP proxy spoken to over TLS, where the build can (see below);
//   "socks4://host:port"   SOCKS 4 with the host's IPv4 address, which the client resolves (the
//                          only form of address SOCKS 4 carries);
//   "socks4a://host:port"  SOCKS 4 with the host's name resolved by the proxy;
//   "socks5h://host:port"  SOCKS 5 with the host's name resolved by the proxy.
// A SOCKS 4 entry (the system's "socks=", a PAC answer's SOCKS and SOCKS4) is two hops to the same
// proxy: "socks4://", which every SOCKS 4 server speaks, then "socks4a://", for a host whose name
// the client can't resolve to an IPv4 address (names only the proxy's side of the network knows).
// A proxy entry is taken only when it is a plain host (a name of letters, digits, '-', '_' and
// '.', an IPv4 address or a bracketed IPv6 address) with an optional port of 1 to 65535; a missing
// port is the kind's default (80 for HTTP, 443 for HTTPS, 1080 for SOCKS). Credentials in an entry
// ("user:secret@host") are dropped: a proxy gets the logged-on user's credentials only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// "socks4a://" or "socks5h://" + a bracketed IPv6 address or a 253-byte name + ":65535" + NUL fit.
inline constexpr std::size_t Tarvo_ProxyHop_TextBytes = 280;

struct Tarvo_ProxyHop {
  char proxy[Tarvo_ProxyHop_TextBytes];  // "" to go direct, else "<kind>://host:port"
};

enum class Tarvo_ProxyKind {
  Direct,
  Http,
  Https,
  Socks4,
  Socks4a,
  Socks5h,
};

// The most hops one proxy entry makes: a SOCKS 4 entry makes two.
inline constexpr std::size_t Tarvo_ProxyRules_MaxEntryHops = 2;

// Whether an HTTPS entry of a PAC answer is used rather than passed over: true when the build's
// libcurl and TLS back end speak to proxies over TLS. Both builds' do (libcurl reports
// CURL_VERSION_HTTPS_PROXY with OpenSSL and with Schannel; a test checks it on each platform).
inline constexpr bool Tarvo_ProxyRules_HttpsProxies = true;

// The kind of a hop, read from its scheme.
[[nodiscard]] Tarvo_ProxyKind Tarvo_ProxyRules_HopKind(const Tarvo_ProxyHop& hop);

// Writes the hop of the given kind (not Direct) for one proxy entry: "host", "host:port", the same
// led by the kind's own scheme ("http://host:port" for Http), or any of these with credentials
// before an '@'. False for anything else (another scheme, a path, a bad port, odd characters), with
// *out left as it was.
[[nodiscard]] bool Tarvo_ProxyRules_MakeHop(std::string_view entry, Tarvo_ProxyKind kind,
                                            Tarvo_ProxyHop* out);

// What the manual setting says for a URL's scheme.
enum class Tarvo_ManualProxy {
  Direct,    // no proxy serves the scheme
  Proxy,     // *out holds the hop
  Unusable,  // the setting names a proxy for the scheme, and the rules refuse it
};

// Writes the hops of one proxy entry of the given kind (not Direct) into out, in the order they are
// tried: one hop as Tarvo_ProxyRules_MakeHop writes it, or for a SOCKS 4 entry ("host:port", or
// led by "socks4://") the "socks4://" hop and then the "socks4a://" hop of the same proxy. Returns
// the number written; 0 when the entry is refused or out has no room for all of its hops.
[[nodiscard]] std::size_t Tarvo_ProxyRules_EntryHops(std::string_view entry, Tarvo_ProxyKind kind,
                                                     std::span<Tarvo_ProxyHop> out);

// The manual proxy setting for a URL of the given scheme ("http" or "https"). The setting is
// either one HTTP proxy for every scheme ("host:port") or a list of "scheme=host:port" separated
// by ';' or blanks. In a list, the scheme's own entry serves it; else an entry without "scheme="
// (an HTTP proxy); else the "socks=" entry, as SOCKS 4 (its two hops); else the scheme goes
// direct. The first entry of each sort counts, and an entry with nothing after '=' is none. When
// the entry that serves the scheme is refused, the outcome is Unusable: never direct in its place.
// With Proxy, *count hops are in out, which has room for Tarvo_ProxyRules_MaxEntryHops.
[[nodiscard]] Tarvo_ManualProxy Tarvo_ProxyRules_ManualProxy(
    std::string_view setting, std::string_view scheme,
    std::span<Tarvo_ProxyHop, Tarvo_ProxyRules_MaxEntryHops> out, std::size_t* count);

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

// Reads a PAC script's answer into hops, in its order, DIRECT entries kept, at most out.size().
// The answer is either the script's own list ("PROXY a:1; SOCKS5 s:1080; DIRECT", keywords in any
// letter case) or the system's form of it ("a:1;b:2", or separated by blanks: HTTP proxies). The
// keywords: PROXY and HTTP (an HTTP proxy), SOCKS and SOCKS4 (SOCKS 4: socks4, then socks4a),
// SOCKS5 (socks5h), HTTPS (an HTTPS proxy when httpsProxies, else passed over) and DIRECT. Entries
// of other kinds and refused ones are passed over; reading stops at the first entry whose hops
// don't all fit. Returns the number of hops written: 0 when the answer has entries but none usable
// (the caller must not go direct then); an answer without any entry (empty, blanks or separators
// only) is one direct hop, as browsers take it. out must not be empty.
std::size_t Tarvo_ProxyRules_ReadAnswer(std::string_view answer, std::span<Tarvo_ProxyHop> out,
                                        bool httpsProxies = Tarvo_ProxyRules_HttpsProxies);
