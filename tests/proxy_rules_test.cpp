// The proxy settings' rules as tables: proxy entries, the manual setting per scheme, the bypass
// list, loopback, and a PAC script's answer.
#include "http/proxy_rules.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

// The hop of an entry, "-" when the entry is refused.
std::string Hop(std::string_view entry, Tarvo_ProxyKind kind = Tarvo_ProxyKind::Http) {
  Tarvo_ProxyHop hop{};
  return Tarvo_ProxyRules_MakeHop(entry, kind, &hop) ? std::string(hop.proxy) : "-";
}

TEST(ProxyRulesMakeHop, TakesPlainHostsAndDefaultsThePortTo80) {
  const struct {
    const char* entry;
    const char* hop;
  } cases[] = {
      {"proxy.corp.example:3128", "http://proxy.corp.example:3128"},
      {"proxy.corp.example", "http://proxy.corp.example:80"},
      {"  proxy:8080 ", "http://proxy:8080"},
      {"http://proxy:8080", "http://proxy:8080"},
      {"HTTP://proxy:8080/", "http://proxy:8080"},
      {"10.1.2.3:3128", "http://10.1.2.3:3128"},
      {"[fd00::1]:3128", "http://[fd00::1]:3128"},
      {"[fd00::1]", "http://[fd00::1]:80"},
      {"proxy:65535", "http://proxy:65535"},
      {"proxy:1", "http://proxy:1"},
      // Credentials are dropped: a proxy gets the logged-on user's, never a stored password.
      {"user:secret@proxy:3128", "http://proxy:3128"},
      {"http://user:secret@proxy:3128", "http://proxy:3128"},
      // Refused.
      {"", "-"},
      {"   ", "-"},
      {"proxy:0", "-"},
      {"proxy:65536", "-"},
      {"proxy:", "-"},
      {"proxy:80x", "-"},
      {"proxy:-1", "-"},
      {":3128", "-"},
      {"https://proxy:443", "-"},
      {"socks://proxy:1080", "-"},
      {"proxy:3128/path", "-"},
      {"pro xy:3128", "-"},
      {"proxy\r\nHost: x:80", "-"},
      {"[fd00::1", "-"},
      {"[]:80", "-"},
      {"[fd00::1]x", "-"},
      {"[fd00::1]:abc", "-"},
      {"[fd00::zz]:80", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hop(c.entry), c.hop) << c.entry;
}

TEST(ProxyRulesMakeHop, EachKindWritesItsSchemeAndDefaultPort) {
  using K = Tarvo_ProxyKind;
  const struct {
    const char* entry;
    Tarvo_ProxyKind kind;
    const char* hop;
  } cases[] = {
      {"s:1081", K::Socks4, "socks4://s:1081"},
      {"s", K::Socks4, "socks4://s:1080"},
      {"socks4://s:1081", K::Socks4, "socks4://s:1081"},
      {"s:1081", K::Socks4a, "socks4a://s:1081"},
      {"s", K::Socks4a, "socks4a://s:1080"},
      {"s:1081", K::Socks5h, "socks5h://s:1081"},
      {"[fd00::1]", K::Socks5h, "socks5h://[fd00::1]:1080"},
      {"socks5h://s:1081", K::Socks5h, "socks5h://s:1081"},
      {"user:pw@s:1081", K::Socks5h, "socks5h://s:1081"},
      {"h:8443", K::Https, "https://h:8443"},
      {"h", K::Https, "https://h:443"},
      {"https://h:8443/", K::Https, "https://h:8443"},
      // Only the kind's own scheme may lead the entry.
      {"http://s:1081", K::Socks5h, "-"},
      {"socks4a://s:1081", K::Socks5h, "-"},
      {"socks4a://s:1081", K::Socks4, "-"},
      {"socks4://s:1081", K::Socks4a, "-"},
      {"https://h:8443", K::Http, "-"},
      {"s:0", K::Socks4a, "-"},
      {"s:70000", K::Socks5h, "-"},
      {"h:443", K::Direct, "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hop(c.entry, c.kind), c.hop) << c.entry;
}

TEST(ProxyRulesHopKind, ReadsTheSchemeTheRulesWrote) {
  using K = Tarvo_ProxyKind;
  for (const K kind : {K::Http, K::Https, K::Socks4, K::Socks4a, K::Socks5h}) {
    Tarvo_ProxyHop hop{};
    ASSERT_TRUE(Tarvo_ProxyRules_MakeHop("p:1", kind, &hop));
    EXPECT_EQ(Tarvo_ProxyRules_HopKind(hop), kind) << hop.proxy;
  }
  EXPECT_EQ(Tarvo_ProxyRules_HopKind(Tarvo_ProxyHop{}), K::Direct);
}

// The rules use an HTTPS entry only where this build's libcurl can speak to such a proxy.
TEST(ProxyRulesHttpsProxies, TheBuildsLibcurlSpeaksThemWhenTheRulesUseThem) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ((info->features & CURL_VERSION_HTTPS_PROXY) != 0, Tarvo_ProxyRules_HttpsProxies)
      << info->version << " " << (info->ssl_version != nullptr ? info->ssl_version : "");
}

TEST(ProxyRulesMakeHop, AHostOfTheLongestNameFitsAndALongerOneIsRefused) {
  const std::string longest(253, 'a');
  EXPECT_EQ(Hop(longest + ":65535"), "http://" + longest + ":65535");
  EXPECT_EQ(Hop(longest + ":65535", Tarvo_ProxyKind::Socks5h), "socks5h://" + longest + ":65535");
  EXPECT_EQ(Hop("[" + std::string(251, '1') + "]:65535", Tarvo_ProxyKind::Socks4a),
            "socks4a://[" + std::string(251, '1') + "]:65535");
  EXPECT_EQ(Hop(longest + ":65535", Tarvo_ProxyKind::Socks4a), "socks4a://" + longest + ":65535");
  EXPECT_EQ(Hop(std::string(254, 'a') + ":80"), "-");
  EXPECT_EQ(Hop("[" + std::string(252, '1') + "]:80"), "-");
}

// The hops of an entry joined by " | ", "-" when none is written.
std::string EntryHops(std::string_view entry, Tarvo_ProxyKind kind, std::size_t room = 2) {
  std::array<Tarvo_ProxyHop, 2> hops{};
  const std::size_t count = Tarvo_ProxyRules_EntryHops(entry, kind, std::span(hops).first(room));
  std::string text = count == 0 ? "-" : "";
  for (std::size_t i = 0; i < count; ++i) text += (i > 0 ? " | " : "") + std::string(hops[i].proxy);
  return text;
}

// A SOCKS 4 entry is the address the client resolved, then the name, through the same proxy; the
// other kinds are one hop each. An entry's hops are written whole or not at all.
TEST(ProxyRulesEntryHops, ASocks4EntryIsTheAddressThenTheNameThroughTheSameProxy) {
  using K = Tarvo_ProxyKind;
  const struct {
    const char* entry;
    Tarvo_ProxyKind kind;
    std::size_t room;
    const char* hops;
  } cases[] = {
      {"s:1081", K::Socks4, 2, "socks4://s:1081 | socks4a://s:1081"},
      {"s", K::Socks4, 2, "socks4://s:1080 | socks4a://s:1080"},
      {"[fd00::1]:1081", K::Socks4, 2, "socks4://[fd00::1]:1081 | socks4a://[fd00::1]:1081"},
      {"user:pw@s:1081", K::Socks4, 2, "socks4://s:1081 | socks4a://s:1081"},
      {"socks4://s:1081", K::Socks4, 2, "socks4://s:1081 | socks4a://s:1081"},
      {"s:1081", K::Socks4, 1, "-"},
      {"s:0", K::Socks4, 2, "-"},
      {"s:1081", K::Socks4a, 1, "socks4a://s:1081"},
      {"s:1081", K::Socks5h, 1, "socks5h://s:1081"},
      {"p:3128", K::Http, 1, "http://p:3128"},
      {"h:8443", K::Https, 2, "https://h:8443"},
      {"p:3128", K::Http, 0, "-"},
      {"h:443", K::Direct, 2, "-"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EntryHops(c.entry, c.kind, c.room), c.hops) << c.entry << " room " << c.room;
  const std::string longest(253, 'a');
  EXPECT_EQ(EntryHops(longest + ":65535", K::Socks4),
            "socks4://" + longest + ":65535 | socks4a://" + longest + ":65535");
}

TEST(ProxyRulesManualProxy, OneForAllOnePerSchemeOrSocks) {
  const struct {
    const char* setting;
    const char* scheme;
    const char* hop;  // "direct" when no proxy serves the scheme, "unusable" when it is refused
  } cases[] = {
      {"proxy:3128", "http", "http://proxy:3128"},
      {"proxy:3128", "https", "http://proxy:3128"},
      {"http=p1:80;https=p2:443", "http", "http://p1:80"},
      {"http=p1:80;https=p2:443", "https", "http://p2:443"},
      {"HTTP=p1:80 HTTPS=p2:443", "https", "http://p2:443"},
      {"https=p2:443", "http", "direct"},
      {"http=p1:80", "https", "direct"},
      {"ftp=f:21", "https", "direct"},
      {"http=p1:80;fallback:8080", "https", "http://fallback:8080"},
      {"http=p1:80;fallback:8080", "http", "http://p1:80"},
      {"http=http://p1:81", "http", "http://p1:81"},
      {";; https=p2:443 ;", "https", "http://p2:443"},
      {"https=p2:443;https=p3:443", "https", "http://p2:443"},
      {"", "http", "direct"},
      {"https=", "https", "direct"},
      // socks= serves every scheme without an entry of its own, as SOCKS 4: with the address the
      // client resolved, then with the name.
      {"socks=s:1080", "https", "socks4://s:1080 | socks4a://s:1080"},
      {"socks=s:1080", "http", "socks4://s:1080 | socks4a://s:1080"},
      {"SOCKS=s", "https", "socks4://s:1080 | socks4a://s:1080"},
      {"http=a:1;socks=s:2", "http", "http://a:1"},
      {"http=a:1;socks=s:2", "https", "socks4://s:2 | socks4a://s:2"},
      {"ftp=f:21;socks=s:1080", "https", "socks4://s:1080 | socks4a://s:1080"},
      {"socks=s:1;socks=t:2", "https", "socks4://s:1 | socks4a://s:1"},
      {"fallback:8080;socks=s:2", "https", "http://fallback:8080"},
      {"socks=", "https", "direct"},
      // The entry that serves the scheme, refused: unusable, never direct nor another entry.
      {"https=bad!host:80", "https", "unusable"},
      {"https=p:65536;socks=s:1", "https", "unusable"},
      {"proxy:0", "http", "unusable"},
      {"socks=s:99999", "https", "unusable"},
      {"socks=pr\xc3\xb6xy:1080", "https", "unusable"},
      {"http=pr\xc3\xb6xy:80", "http", "unusable"},
      {"http=pr\xc3\xb6xy:80", "https", "direct"},
      {"https=socks://s:1080", "https", "unusable"},
  };
  for (const auto& c : cases) {
    std::array<Tarvo_ProxyHop, Tarvo_ProxyRules_MaxEntryHops> hops{};
    std::size_t count = 0;
    const Tarvo_ManualProxy outcome = Tarvo_ProxyRules_ManualProxy(c.setting, c.scheme, hops, &count);
    std::string got = outcome == Tarvo_ManualProxy::Unusable ? "unusable" : "direct";
    if (outcome == Tarvo_ManualProxy::Proxy) {
      got.clear();
      for (std::size_t i = 0; i < count; ++i) got += (i > 0 ? " | " : "") + std::string(hops[i].proxy);
    }
    EXPECT_EQ(got, c.hop) << c.setting << " for " << c.scheme;
  }
}

TEST(ProxyRulesBypassed, PatternsLocalAndSchemes) {
  const struct {
    const char* bypass;
    const char* scheme;
    const char* host;
    bool bypassed;
  } cases[] = {
      {"*.corp.example", "https", "up.corp.example", true},
      {"*.corp.example", "https", "a.b.corp.example", true},
      {"*.corp.example", "https", "UP.Corp.Example", true},
      {"*.corp.example", "https", "up.corp.example.", true},
      {"*.corp.example", "https", "corp.example", false},
      {"*.corp.example", "https", "up.corp.example.net", false},
      {"*.corp.example", "https", "upcorp.example", false},
      {"intranet", "http", "intranet", true},
      {"intranet", "http", "intranet2", false},
      {"10.*", "http", "10.1.2.3", true},
      {"10.*", "http", "110.1.2.3", false},
      {"*corp*", "http", "mycorpserver.example", true},
      {"up.*.example", "http", "up.x.example", true},
      {"a*b*c", "http", "aXbYbZc", true},
      {"a*b*c", "http", "aXbYbZ", false},
      {"*", "http", "anything.example", true},
      // <local>: names without a dot, never dotted names or addresses.
      {"<local>", "https", "intranet", true},
      {"<local>", "https", "intranet.", true},
      {"<LOCAL>", "https", "fileserver", true},
      {"<local>", "https", "up.corp.example", false},
      {"<local>", "https", "10.1.2.3", false},
      {"<local>", "https", "[fd00::1]", false},
      // Lists: ';', ',' and blanks separate.
      {"*.a.example;<local>", "https", "host", true},
      {"*.a.example;<local>", "https", "x.a.example", true},
      {"*.a.example;<local>", "https", "x.b.example", false},
      {"*.a.example, *.b.example", "https", "x.b.example", true},
      {" *.a.example   *.b.example ", "https", "x.b.example", true},
      // A scheme before the pattern limits it to that scheme.
      {"http://*.corp.example", "http", "up.corp.example", true},
      {"http://*.corp.example", "https", "up.corp.example", false},
      {"", "https", "intranet", false},
      {";;", "https", "intranet", false},
      {"*.corp.example", "https", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tarvo_ProxyRules_Bypassed(c.bypass, c.scheme, c.host), c.bypassed)
        << c.bypass << " for " << c.scheme << "://" << c.host;
  }
}

TEST(ProxyRulesIsLoopback, TheLocalMachineOnly) {
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"localhost.", true},
      {"app.localhost", true},
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"127.255.255.255", true},
      {"[::1]", true},
      {"::1", true},
      {"localhost.example", false},
      {"mylocalhost", false},
      {"128.0.0.1", false},
      {"127.0.0", false},
      {"127.0.0.1.5", false},
      {"127.0.0.1.example", false},
      {"127.0..1", false},
      {"127.x.0.1", false},
      {"10.0.0.1", false},
      {"[::2]", false},
      {"", false},
      {"127.0.0.1000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Tarvo_ProxyRules_IsLoopback(c.host), c.loopback) << c.host;
}

// The hops of an answer, "DIRECT" for a direct one.
std::vector<std::string> Answer(std::string_view answer, std::size_t capacity = 16,
                                bool httpsProxies = true) {
  std::array<Tarvo_ProxyHop, 16> hops{};
  const std::size_t count =
      Tarvo_ProxyRules_ReadAnswer(answer, std::span(hops).first(capacity), httpsProxies);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(hops[i].proxy[0] == '\0' ? "DIRECT" : hops[i].proxy);
  return out;
}

TEST(ProxyRulesReadAnswer, TheScriptsListInOrder) {
  using List = std::vector<std::string>;
  const struct {
    const char* answer;
    List hops;
  } cases[] = {
      {"PROXY a:1; PROXY b:2; DIRECT", {"http://a:1", "http://b:2", "DIRECT"}},
      {"DIRECT", {"DIRECT"}},
      {"proxy a:1;direct", {"http://a:1", "DIRECT"}},
      {"HTTP a:1", {"http://a:1"}},
      {"  PROXY   a:1  ;  ; PROXY b  ", {"http://a:1", "http://b:80"}},
      // The system's form: the proxies alone.
      {"a:1;b:2", {"http://a:1", "http://b:2"}},
      {"a:1 b:2", {"http://a:1", "http://b:2"}},
      {"a:1", {"http://a:1"}},
      // SOCKS and SOCKS4 as SOCKS 4 (the address the client resolved, then the name), SOCKS5 as
      // SOCKS 5 with the name resolved by the proxy.
      {"SOCKS s:1081", {"socks4://s:1081", "socks4a://s:1081"}},
      {"SOCKS4 s:1081", {"socks4://s:1081", "socks4a://s:1081"}},
      {"socks4 s", {"socks4://s:1080", "socks4a://s:1080"}},
      {"SOCKS5 s:1081", {"socks5h://s:1081"}},
      {"socks5 s", {"socks5h://s:1080"}},
      {"HTTPS h:8443", {"https://h:8443"}},
      {"Https h", {"https://h:443"}},
      {"SOCKS s:1080; PROXY a:1", {"socks4://s:1080", "socks4a://s:1080", "http://a:1"}},
      {"PROXY a:1; SOCKS s:1080; DIRECT", {"http://a:1", "socks4://s:1080", "socks4a://s:1080", "DIRECT"}},
      {"SOCKS5 s:1080; HTTPS h:443; DIRECT", {"socks5h://s:1080", "https://h:443", "DIRECT"}},
      {"DIRECT; SOCKS5 s:1", {"DIRECT", "socks5h://s:1"}},
      {"\tsocks5\t s:1 ;\r\n PROXY\ta:2 ", {"socks5h://s:1", "http://a:2"}},
      // Refused entries and other kinds are passed over; the rest is kept in order.
      {"PROXY bad!host:1; PROXY a:1", {"http://a:1"}},
      {"PROXY; PROXY a:1", {"http://a:1"}},
      {"PROXY user:pw@a:1", {"http://a:1"}},
      {"SOCKS6 s:1; SOCKS5 t:2", {"socks5h://t:2"}},
      {"SOCKS5 s:70000; DIRECT", {"DIRECT"}},
      {"PROXY pr\xc3\xb6xy:80; DIRECT", {"DIRECT"}},
      // Entries, none usable: no hop at all, never a direct one in their place.
      {"PROXY a:0", {}},
      {"PROXY a:65536; SOCKS5 s:0", {}},
      {"SOCKS5 pr\xc3\xb6xy:1080", {}},
      {"PROXY pr\xc3\xb6xy:80", {}},
      {"SOCKS6 s:1", {}},
      {"SOCKS4 s:0", {}},
      {"SOCKS s:1:2", {}},
      {"PROXY", {}},
      {"SOCKS5", {}},
      // No entry at all: direct, as browsers take it.
      {"", {"DIRECT"}},
      {" \t\r\n", {"DIRECT"}},
      {";;", {"DIRECT"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Answer(c.answer), c.hops) << c.answer;
}

TEST(ProxyRulesReadAnswer, HttpsEntriesArePassedOverWhereTheBuildCantSpeakThem) {
  using List = std::vector<std::string>;
  EXPECT_EQ(Answer("HTTPS h:443; PROXY a:1", 8, false), (List{"http://a:1"}));
  EXPECT_EQ(Answer("HTTPS h:443; DIRECT", 8, false), (List{"DIRECT"}));
  EXPECT_EQ(Answer("HTTPS h:443", 8, false), (List{}));
}

// Reading stops at the room given, and at an entry whose hops don't all fit: a later entry never
// takes the place of an earlier one.
TEST(ProxyRulesReadAnswer, StopsAtTheRoomGiven) {
  using List = std::vector<std::string>;
  EXPECT_EQ(Answer("PROXY a:1; PROXY b:2; DIRECT", 2), (List{"http://a:1", "http://b:2"}));
  EXPECT_EQ(Answer("a:1 b:2 c:3", 1), (List{"http://a:1"}));
  EXPECT_EQ(Answer("SOCKS5 s:1; DIRECT", 1), (List{"socks5h://s:1"}));
  EXPECT_EQ(Answer("PROXY a:1; SOCKS s:1; DIRECT", 2), (List{"http://a:1"}));
  EXPECT_EQ(Answer("PROXY a:1; SOCKS s:1; DIRECT", 3), (List{"http://a:1", "socks4://s:1", "socks4a://s:1"}));
}

}  // namespace
