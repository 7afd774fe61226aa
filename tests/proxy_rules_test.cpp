// The proxy settings' rules as tables: proxy entries, the manual setting per scheme, the bypass
// list, loopback, and a PAC script's answer.
#include "http/proxy_rules.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

// The hop of an entry, "-" when the entry is refused.
std::string Hop(std::string_view entry) {
  Tarvo_ProxyHop hop{};
  return Tarvo_ProxyRules_MakeHop(entry, &hop) ? std::string(hop.proxy) : "-";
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

TEST(ProxyRulesMakeHop, AHostOfTheLongestNameFitsAndALongerOneIsRefused) {
  const std::string longest(253, 'a');
  EXPECT_EQ(Hop(longest + ":65535"), "http://" + longest + ":65535");
  EXPECT_EQ(Hop(std::string(254, 'a') + ":80"), "-");
  EXPECT_EQ(Hop("[" + std::string(252, '1') + "]:80"), "-");
}

TEST(ProxyRulesManualProxy, OneForAllOrOnePerScheme) {
  const struct {
    const char* setting;
    const char* scheme;
    const char* hop;  // "direct" when no proxy serves the scheme
  } cases[] = {
      {"proxy:3128", "http", "http://proxy:3128"},
      {"proxy:3128", "https", "http://proxy:3128"},
      {"http=p1:80;https=p2:443", "http", "http://p1:80"},
      {"http=p1:80;https=p2:443", "https", "http://p2:443"},
      {"HTTP=p1:80 HTTPS=p2:443", "https", "http://p2:443"},
      {"https=p2:443", "http", "direct"},
      {"http=p1:80", "https", "direct"},
      {"ftp=f:21;socks=s:1080", "https", "direct"},
      {"http=p1:80;fallback:8080", "https", "http://fallback:8080"},
      {"http=p1:80;fallback:8080", "http", "http://p1:80"},
      {"http=http://p1:81", "http", "http://p1:81"},
      {";; https=p2:443 ;", "https", "http://p2:443"},
      {"https=p2:443;https=p3:443", "https", "http://p2:443"},
      {"", "http", "direct"},
      {"https=", "https", "direct"},
      {"https=bad!host:80", "https", "direct"},
  };
  for (const auto& c : cases) {
    Tarvo_ProxyHop hop{};
    const bool proxied = Tarvo_ProxyRules_ManualProxy(c.setting, c.scheme, &hop);
    EXPECT_EQ(proxied ? std::string(hop.proxy) : "direct", c.hop) << c.setting << " for " << c.scheme;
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
std::vector<std::string> Answer(std::string_view answer, std::size_t capacity = 8) {
  std::array<Tarvo_ProxyHop, 8> hops{};
  const std::size_t count = Tarvo_ProxyRules_ReadAnswer(answer, std::span(hops).first(capacity));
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
      // Kinds this program does not speak, and unusable entries, are passed over.
      {"SOCKS s:1080; PROXY a:1", {"http://a:1"}},
      {"SOCKS5 s:1080; HTTPS h:443; DIRECT", {"DIRECT"}},
      {"PROXY bad!host:1; PROXY a:1", {"http://a:1"}},
      {"PROXY; PROXY a:1", {"http://a:1"}},
      {"PROXY user:pw@a:1", {"http://a:1"}},
      // No usable entry: direct.
      {"", {"DIRECT"}},
      {";;", {"DIRECT"}},
      {"SOCKS s:1080", {"DIRECT"}},
      {"PROXY", {"DIRECT"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Answer(c.answer), c.hops) << c.answer;
}

TEST(ProxyRulesReadAnswer, StopsAtTheRoomGiven) {
  EXPECT_EQ(Answer("PROXY a:1; PROXY b:2; DIRECT", 2),
            (std::vector<std::string>{"http://a:1", "http://b:2"}));
  EXPECT_EQ(Answer("a:1 b:2 c:3", 1), (std::vector<std::string>{"http://a:1"}));
}

}  // namespace
