// The proxy settings' rules over their texts. Nothing here allocates: texts are views, hops are
// fixed-size records.
#include "http/proxy_rules.h"

#include <cstring>

namespace {

constexpr std::string_view kBlanks = " \t\r\n";

constexpr char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool StartsWithText(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

std::string_view Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Cuts the next field off *rest at any of the separators; empty fields are skipped. False when
// nothing is left.
bool NextField(std::string_view* rest, std::string_view separators, std::string_view* field) {
  for (;;) {
    const std::size_t start = rest->find_first_not_of(separators);
    if (start == std::string_view::npos) {
      *rest = {};
      return false;
    }
    *rest = rest->substr(start);
    const std::size_t end = rest->find_first_of(separators);
    *field = rest->substr(0, end);
    *rest = end == std::string_view::npos ? std::string_view{} : rest->substr(end);
    if (!field->empty()) return true;
  }
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

bool IsIpv6Char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// "1" to "65535" without leading zeros' tricks: digits only, value in range.
bool ValidPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// '*' matches any run of characters (none included); everything else one character, letter case
// aside. Backtracks to the last star only, so it runs in time linear in each star's retries.
bool GlobMatches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && Lower(pattern[p]) == Lower(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool IsAddress(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

namespace {

struct KindText {
  Tarvo_ProxyKind kind;
  std::string_view scheme;  // the hop's, with "://"
  std::string_view defaultPort;
};

constexpr KindText kKinds[] = {
    {Tarvo_ProxyKind::Http, "http://", "80"},          // an HTTP proxy
    {Tarvo_ProxyKind::Https, "https://", "443"},       // the same over TLS
    {Tarvo_ProxyKind::Socks4, "socks4://", "1080"},    // the client resolves the host's name
    {Tarvo_ProxyKind::Socks4a, "socks4a://", "1080"},  // the proxy resolves it
    {Tarvo_ProxyKind::Socks5h, "socks5h://", "1080"},  // the proxy resolves it
};

// The longest host an entry may name (253 bytes, or a bracketed IPv6 address as long), ':' and a
// five-digit port, after the longest scheme, with the NUL.
constexpr bool EveryHopFits() {
  for (const KindText& k : kKinds) {
    if (k.scheme.size() + 253 + 1 + 5 + 1 > Tarvo_ProxyHop_TextBytes) return false;
  }
  return true;
}
static_assert(EveryHopFits(), "a hop of the longest host and port must fit Tarvo_ProxyHop");

// The hops an entry of the kind makes: a SOCKS 4 entry is tried with the address the client
// resolved, then with the name, through the same proxy.
constexpr std::size_t HopsOfKind(Tarvo_ProxyKind kind) {
  return kind == Tarvo_ProxyKind::Socks4 ? Tarvo_ProxyRules_MaxEntryHops : 1;
}

const KindText* FindKind(Tarvo_ProxyKind kind) {
  for (const KindText& k : kKinds) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

}  // namespace

Tarvo_ProxyKind Tarvo_ProxyRules_HopKind(const Tarvo_ProxyHop& hop) {
  const std::string_view text(hop.proxy);
  for (const KindText& k : kKinds) {
    if (text.starts_with(k.scheme)) return k.kind;
  }
  return Tarvo_ProxyKind::Direct;
}

namespace {

// Reads a proxy entry for the kind k into its host (bracketed when IPv6) and port; false when the
// rules refuse it.
bool ReadEntry(std::string_view entry, const KindText& k, std::string_view* outHost,
               std::string_view* outPort) {
  entry = Trim(entry);
  if (StartsWithText(entry, k.scheme)) {
    entry.remove_prefix(k.scheme.size());
    if (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
  }
  if (const std::size_t at = entry.rfind('@'); at != std::string_view::npos) entry.remove_prefix(at + 1);

  std::string_view host;
  std::string_view port = k.defaultPort;
  if (!entry.empty() && entry.front() == '[') {
    const std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    host = entry.substr(0, close + 1);
    if (host.size() > 253) return false;
    const std::string_view inner = host.substr(1, host.size() - 2);
    if (inner.empty()) return false;
    for (char c : inner) {
      if (!IsIpv6Char(c)) return false;
    }
    std::string_view after = entry.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = entry.find(':');
    host = entry.substr(0, colon);
    if (colon != std::string_view::npos) port = entry.substr(colon + 1);
    if (host.empty() || host.size() > 253) return false;
    for (char c : host) {
      if (!IsNameChar(c)) return false;
    }
  }
  if (!ValidPort(port)) return false;
  *outHost = host;
  *outPort = port;
  return true;
}

// "<scheme>host:port"; a host of at most 253 bytes and a port of at most 5 digits fit.
void WriteHop(const KindText& k, std::string_view host, std::string_view port, Tarvo_ProxyHop* out) {
  char* p = out->proxy;
  std::memcpy(p, k.scheme.data(), k.scheme.size());
  p += k.scheme.size();
  std::memcpy(p, host.data(), host.size());
  p += host.size();
  *p++ = ':';
  std::memcpy(p, port.data(), port.size());
  p[port.size()] = '\0';
}

}  // namespace

bool Tarvo_ProxyRules_MakeHop(std::string_view entry, Tarvo_ProxyKind kind, Tarvo_ProxyHop* out) {
  const KindText* k = FindKind(kind);
  std::string_view host;
  std::string_view port;
  if (k == nullptr || !ReadEntry(entry, *k, &host, &port)) return false;
  WriteHop(*k, host, port, out);
  return true;
}

std::size_t Tarvo_ProxyRules_EntryHops(std::string_view entry, Tarvo_ProxyKind kind,
                                       std::span<Tarvo_ProxyHop> out) {
  const KindText* k = FindKind(kind);
  std::string_view host;
  std::string_view port;
  if (k == nullptr || out.size() < HopsOfKind(kind) || !ReadEntry(entry, *k, &host, &port)) return 0;
  WriteHop(*k, host, port, &out[0]);
  if (HopsOfKind(kind) == 1) return 1;
  // A SOCKS 4 entry's second hop: the same proxy, spoken to as SOCKS 4a.
  const KindText* twin = FindKind(Tarvo_ProxyKind::Socks4a);
  if (twin == nullptr) return 1;
  WriteHop(*twin, host, port, &out[1]);
  return 2;
}

Tarvo_ManualProxy Tarvo_ProxyRules_ManualProxy(std::string_view setting, std::string_view scheme,
                                               std::span<Tarvo_ProxyHop, Tarvo_ProxyRules_MaxEntryHops> out,
                                               std::size_t* count) {
  std::string_view rest = setting;
  std::string_view field;
  std::string_view forScheme;
  std::string_view forAll;
  std::string_view socks;
  while (NextField(&rest, "; \t\r\n", &field)) {
    const std::size_t equals = field.find('=');
    if (equals == std::string_view::npos) {
      if (forAll.empty()) forAll = field;
      continue;
    }
    const std::string_view name = field.substr(0, equals);
    const std::string_view value = field.substr(equals + 1);
    if (SameText(name, scheme) && forScheme.empty()) {
      forScheme = value;
    } else if (SameText(name, "socks") && socks.empty()) {
      socks = value;
    }
  }
  Tarvo_ProxyKind kind = Tarvo_ProxyKind::Http;
  std::string_view chosen = !forScheme.empty() ? forScheme : forAll;
  if (chosen.empty() && !socks.empty()) {
    chosen = socks;
    kind = Tarvo_ProxyKind::Socks4;  // the system's "socks=" entry is SOCKS 4
  }
  if (chosen.empty()) return Tarvo_ManualProxy::Direct;
  *count = Tarvo_ProxyRules_EntryHops(chosen, kind, out);
  return *count > 0 ? Tarvo_ManualProxy::Proxy : Tarvo_ManualProxy::Unusable;
}

bool Tarvo_ProxyRules_Bypassed(std::string_view bypass, std::string_view scheme, std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;
  std::string_view rest = bypass;
  std::string_view pattern;
  while (NextField(&rest, ";, \t\r\n", &pattern)) {
    if (SameText(pattern, "<local>")) {
      if (host.find('.') == std::string_view::npos && !IsAddress(host)) return true;
      continue;
    }
    if (const std::size_t mark = pattern.find("://"); mark != std::string_view::npos) {
      if (!SameText(pattern.substr(0, mark), scheme)) continue;
      pattern.remove_prefix(mark + 3);
    }
    if (!pattern.empty() && pattern.back() == '.') pattern.remove_suffix(1);
    if (GlobMatches(pattern, host)) return true;
  }
  return false;
}

bool Tarvo_ProxyRules_IsLoopback(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (SameText(host, "localhost")) return true;
  if (host.size() > 10 && SameText(host.substr(host.size() - 10), ".localhost")) return true;
  if (host == "[::1]" || host == "::1") return true;
  // 127.x.y.z, written as a dotted IPv4 address.
  if (!host.starts_with("127.")) return false;
  std::string_view rest = host;
  std::string_view part;
  int parts = 0;
  while (NextField(&rest, ".", &part)) {
    if (++parts > 4 || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
  }
  return parts == 4 && host.back() != '.' && host.find("..") == std::string_view::npos;
}

namespace {

// The kind a PAC answer's keyword names; Direct for DIRECT; false for a word that is no keyword.
// *usable is false for a keyword of a kind this build does not speak.
bool AnswerKeyword(std::string_view word, bool httpsProxies, Tarvo_ProxyKind* kind, bool* usable) {
  static constexpr struct {
    std::string_view word;
    Tarvo_ProxyKind kind;
  } kKeywords[] = {
      {"DIRECT", Tarvo_ProxyKind::Direct},  {"PROXY", Tarvo_ProxyKind::Http},
      {"HTTP", Tarvo_ProxyKind::Http},      {"HTTPS", Tarvo_ProxyKind::Https},
      {"SOCKS", Tarvo_ProxyKind::Socks4},   {"SOCKS4", Tarvo_ProxyKind::Socks4},
      {"SOCKS5", Tarvo_ProxyKind::Socks5h},
  };
  for (const auto& k : kKeywords) {
    if (SameText(word, k.word)) {
      *kind = k.kind;
      *usable = k.kind != Tarvo_ProxyKind::Https || httpsProxies;
      return true;
    }
  }
  // Other SOCKS versions: a keyword with its proxy after it, of a kind the program does not speak.
  if (StartsWithText(word, "SOCKS")) {
    *kind = Tarvo_ProxyKind::Direct;
    *usable = false;
    return true;
  }
  return false;
}

}  // namespace

std::size_t Tarvo_ProxyRules_ReadAnswer(std::string_view answer, std::span<Tarvo_ProxyHop> out,
                                        bool httpsProxies) {
  std::size_t count = 0;
  bool anyEntry = false;
  std::string_view entries = answer;
  std::string_view entry;
  bool full = false;  // an entry's hops did not all fit: the rest of the answer is not read
  while (!full && count < out.size() && NextField(&entries, ";", &entry)) {
    std::string_view words = entry;
    std::string_view word;
    while (!full && count < out.size() && NextField(&words, kBlanks, &word)) {
      anyEntry = true;
      Tarvo_ProxyKind kind = Tarvo_ProxyKind::Direct;
      bool usable = false;
      if (!AnswerKeyword(word, httpsProxies, &kind, &usable)) {
        if (Tarvo_ProxyRules_MakeHop(word, Tarvo_ProxyKind::Http, &out[count])) ++count;  // the system's form
        continue;
      }
      if (kind == Tarvo_ProxyKind::Direct && usable) {
        out[count++].proxy[0] = '\0';
        continue;
      }
      std::string_view target;
      if (!NextField(&words, kBlanks, &target) || !usable) continue;
      if (out.size() - count < HopsOfKind(kind)) {
        full = true;
        continue;
      }
      count += Tarvo_ProxyRules_EntryHops(target, kind, out.subspan(count));
    }
  }
  if (count == 0 && !anyEntry) {
    out[0].proxy[0] = '\0';
    count = 1;
  }
  return count;
}
