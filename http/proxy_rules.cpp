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

bool Tarvo_ProxyRules_MakeHop(std::string_view entry, Tarvo_ProxyHop* out) {
  entry = Trim(entry);
  if (StartsWithText(entry, "http://")) {
    entry.remove_prefix(7);
    if (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
  }
  if (const std::size_t at = entry.rfind('@'); at != std::string_view::npos) entry.remove_prefix(at + 1);

  std::string_view host;
  std::string_view port = "80";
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

  constexpr std::string_view kScheme = "http://";
  char* p = out->proxy;
  std::memcpy(p, kScheme.data(), kScheme.size());
  p += kScheme.size();
  std::memcpy(p, host.data(), host.size());
  p += host.size();
  *p++ = ':';
  std::memcpy(p, port.data(), port.size());
  p[port.size()] = '\0';
  return true;
}

bool Tarvo_ProxyRules_ManualProxy(std::string_view setting, std::string_view scheme, Tarvo_ProxyHop* out) {
  std::string_view rest = setting;
  std::string_view field;
  std::string_view forScheme;
  std::string_view forAll;
  while (NextField(&rest, "; \t\r\n", &field)) {
    const std::size_t equals = field.find('=');
    if (equals == std::string_view::npos) {
      if (forAll.empty()) forAll = field;
    } else if (SameText(field.substr(0, equals), scheme) && forScheme.empty()) {
      forScheme = field.substr(equals + 1);
    }
  }
  const std::string_view chosen = !forScheme.empty() ? forScheme : forAll;
  return !chosen.empty() && Tarvo_ProxyRules_MakeHop(chosen, out);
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

std::size_t Tarvo_ProxyRules_ReadAnswer(std::string_view answer, std::span<Tarvo_ProxyHop> out) {
  std::size_t count = 0;
  std::string_view entries = answer;
  std::string_view entry;
  while (count < out.size() && NextField(&entries, ";", &entry)) {
    std::string_view words = entry;
    std::string_view word;
    while (count < out.size() && NextField(&words, kBlanks, &word)) {
      if (SameText(word, "DIRECT")) {
        out[count++].proxy[0] = '\0';
      } else if (SameText(word, "PROXY") || SameText(word, "HTTP")) {
        std::string_view target;
        if (NextField(&words, kBlanks, &target) && Tarvo_ProxyRules_MakeHop(target, &out[count])) ++count;
      } else if (SameText(word, "HTTPS") || StartsWithText(word, "SOCKS")) {
        std::string_view skipped;
        (void)NextField(&words, kBlanks, &skipped);  // a kind of proxy this program does not speak
      } else if (Tarvo_ProxyRules_MakeHop(word, &out[count])) {
        ++count;  // the system's form: the entries alone
      }
    }
  }
  if (count == 0) {
    out[0].proxy[0] = '\0';
    count = 1;
  }
  return count;
}
