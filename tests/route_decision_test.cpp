// The route's pure decisions as tables, without a system call or a transfer: the hops a request
// gets from the settings and automatic configuration's answer, when the script is asked, the
// route's text, and each hop's share of the request's time.
#include "http/route_decision.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

using Source = Tarvo_RouteSource;
using Answer = Tarvo_SystemProxyAnswer;

// The plan as one text: the hops joined by " | " ("direct" for an empty hop), "unusable" for none.
std::string Hops(const Tarvo_RoutePlan& plan) {
  if (plan.count == 0) return "unusable";
  std::string text;
  for (std::size_t i = 0; i < plan.count; ++i) {
    if (i > 0) text += " | ";
    text += plan.hops[i].proxy[0] == '\0' ? "direct" : plan.hops[i].proxy;
  }
  return text;
}

struct DecisionCase {
  const char* name;
  const char* proxy;   // the manual setting, or null
  const char* bypass;  // or null
  bool automatic;      // the settings ask for automatic configuration (its outcome below)
  Source answeredBy;
  Answer answer;
  const char* list;
  const char* scheme;
  const char* host;
  const char* hops;
  Source source;
};

TEST(RouteDecision, SettingsAndAnswersGiveTheHopsInOrder) {
  const DecisionCase cases[] = {
      {"no settings", nullptr, nullptr, false, Source::None, Answer::Failed, nullptr, "https", "up.example",
       "direct", Source::None},
      {"loopback with a manual proxy", "p:3128", nullptr, false, Source::None, Answer::Failed, nullptr,
       "http", "127.0.0.1", "direct", Source::Loopback},
      {"loopback with an answer", nullptr, nullptr, true, Source::Pac, Answer::Proxies, "PROXY p:1", "https",
       "localhost", "direct", Source::Loopback},
      {"manual", "p:3128", nullptr, false, Source::None, Answer::Failed, nullptr, "https", "up.example",
       "http://p:3128", Source::Manual},
      {"manual, bypassed", "p:3128", "*.example", false, Source::None, Answer::Failed, nullptr, "https",
       "up.example", "direct", Source::Bypass},
      {"manual, bypass names another", "p:3128", "*.corp", false, Source::None, Answer::Failed, nullptr,
       "https", "up.example", "http://p:3128", Source::Manual},
      {"manual without an entry for the scheme", "https=p:1", nullptr, false, Source::None, Answer::Failed,
       nullptr, "http", "up.example", "direct", Source::Manual},
      {"script's list in order", "m:1", nullptr, true, Source::Pac, Answer::Proxies,
       "PROXY a:1; PROXY b:2; DIRECT", "https", "up.example", "http://a:1 | http://b:2 | direct",
       Source::Pac},
      {"script answers direct", "m:1", nullptr, true, Source::Pac, Answer::Direct, nullptr, "https",
       "up.example", "direct", Source::Pac},
      {"detection's answer", nullptr, nullptr, true, Source::AutoDetect, Answer::Proxies, "a:1", "http",
       "up.example", "http://a:1", Source::AutoDetect},
      {"no script: the manual proxy", "m:1", "*.corp", true, Source::NoScript, Answer::Failed, nullptr,
       "https", "up.example", "http://m:1", Source::Manual},
      {"no script, no manual proxy: direct", nullptr, nullptr, true, Source::NoScript, Answer::Failed,
       nullptr, "https", "up.example", "direct", Source::NoScript},
      // Entries of every kind the program speaks; none usable: no route at all, never direct.
      {"SOCKS only", nullptr, nullptr, true, Source::Pac, Answer::Proxies, "SOCKS s:1080", "https",
       "up.example", "socks4://s:1080 | socks4a://s:1080", Source::Pac},
      {"SOCKS5 only", nullptr, nullptr, true, Source::Pac, Answer::Proxies, "SOCKS5 s:1080", "https",
       "up.example", "socks5h://s:1080", Source::Pac},
      {"HTTPS only", nullptr, nullptr, true, Source::Pac, Answer::Proxies, "HTTPS t:443", "https",
       "up.example", "https://t:443", Source::Pac},
      {"a bad port only", "m:1", nullptr, true, Source::Pac, Answer::Proxies, "PROXY a:65536", "https",
       "up.example", "unusable", Source::Pac},
      {"a name beyond ASCII only", nullptr, nullptr, true, Source::AutoDetect, Answer::Proxies,
       "PROXY pr\xc3\xb6xy:3128", "http", "up.example", "unusable", Source::AutoDetect},
      {"a bad entry, then DIRECT", nullptr, nullptr, true, Source::Pac, Answer::Proxies, "PROXY a:0; DIRECT",
       "https", "up.example", "direct", Source::Pac},
      {"manual socks= only", "socks=s:1080", nullptr, false, Source::None, Answer::Failed, nullptr, "https",
       "up.example", "socks4://s:1080 | socks4a://s:1080", Source::Manual},
      {"manual http= with socks=, for http", "http=a:1;socks=s:2", nullptr, false, Source::None,
       Answer::Failed, nullptr, "http", "up.example", "http://a:1", Source::Manual},
      {"manual http= with socks=, for https", "http=a:1;socks=s:2", nullptr, false, Source::None,
       Answer::Failed, nullptr, "https", "up.example", "socks4://s:2 | socks4a://s:2", Source::Manual},
      {"manual setting refused", "https=a:99999", nullptr, false, Source::None, Answer::Failed, nullptr,
       "https", "up.example", "unusable", Source::Manual},
      {"manual setting refused, bypassed", "a:99999", "up.example", false, Source::None, Answer::Failed,
       nullptr, "https", "up.example", "direct", Source::Bypass},
  };
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Tarvo_SystemProxySettings settings{};
    settings.proxy = const_cast<char*>(c.proxy);
    settings.bypass = const_cast<char*>(c.bypass);
    settings.pacUrl = c.automatic ? const_cast<char*>("http://pac.example/proxy.pac") : nullptr;
    const Tarvo_AutomaticAnswer automatic{c.answeredBy, c.answer, c.list};
    Tarvo_RoutePlan plan{};
    Tarvo_Route_Decide(settings, c.automatic ? &automatic : nullptr, c.scheme, c.host, &plan);
    EXPECT_EQ(Hops(plan), c.hops);
    EXPECT_EQ(plan.source, c.source);
    EXPECT_EQ(plan.https, std::string(c.scheme) == "https");
  }
}

// A route holds eight entries of any kind: eight SOCKS 4 entries (two hops each) fill it, and the
// entries after them are not tried; so are the hops beyond its room when the entries are HTTP.
TEST(RouteDecision, ARouteHoldsEightEntriesOfAnyKind) {
  const auto decide = [](const std::string& list) {
    Tarvo_SystemProxySettings settings{};
    settings.pacUrl = const_cast<char*>("http://pac.example/proxy.pac");
    const Tarvo_AutomaticAnswer automatic{Source::Pac, Answer::Proxies, list.c_str()};
    Tarvo_RoutePlan plan{};
    Tarvo_Route_Decide(settings, &automatic, "https", "up.example", &plan);
    return Hops(plan);
  };
  std::string socks;
  std::string socksHops;
  std::string http;
  std::string httpHops;
  for (char name = 'a'; name < 'a' + 8; ++name) {
    socks += std::string("SOCKS ") + name + ":1; ";
    socksHops +=
        std::string(socksHops.empty() ? "" : " | ") + "socks4://" + name + ":1 | socks4a://" + name + ":1";
  }
  for (char name = 'a'; name < 'a' + 16; ++name) {
    http += std::string("PROXY ") + name + ":1; ";
    httpHops += std::string(httpHops.empty() ? "" : " | ") + "http://" + name + ":1";
  }
  EXPECT_EQ(decide(socks + "PROXY z:1; DIRECT"), socksHops);
  EXPECT_EQ(decide(http + "PROXY z:1; DIRECT"), httpHops);
  EXPECT_EQ(decide("PROXY z:1; " + socks),
            "http://z:1 | " + socksHops.substr(0, socksHops.rfind(" | socks4://")));
}

// A SOCKS 4 hop that failed before the request reached its proxy: its 4a twin, the same proxy, is
// tried when the proxy answered (the name did not resolve here, or the proxy refused the address),
// and passed over when the proxy was out of reach. Nothing else is ever passed over.
TEST(RouteDecision, ASocks4HopsTwinIsTriedOnlyWhenTheProxyAnswered) {
  const struct {
    const char* answer;
    std::size_t failed;
    bool proxyAnswered;
    bool passesOver;
  } cases[] = {
      {"SOCKS s:1; DIRECT", 0, false, true},
      {"SOCKS s:1; DIRECT", 0, true, false},
      {"SOCKS s:1; DIRECT", 1, false, false},  // the twin itself: DIRECT is next
      {"SOCKS [fd00::1]:1; PROXY a:1", 0, false, true},
      {"SOCKS s:1", 0, false, true},
      // Not a twin: another proxy, or other kinds.
      {"SOCKS s:1; SOCKS t:1", 1, false, false},
      {"SOCKS5 s:1; SOCKS5 s:1", 0, false, false},
      {"PROXY s:1; PROXY s:1", 0, false, false},
      {"SOCKS s:1", 1, false, false},  // the last hop
  };
  for (const auto& c : cases) {
    Tarvo_RoutePlan plan{};
    plan.count = Tarvo_ProxyRules_ReadAnswer(c.answer, plan.hops);
    ASSERT_GT(plan.count, c.failed) << c.answer;
    EXPECT_EQ(Tarvo_Route_PassesOverTwin(plan, c.failed, c.proxyAnswered), c.passesOver)
        << c.answer << " hop " << c.failed << (c.proxyAnswered ? ", the proxy answered" : "");
  }
  // Two hops written by hand: a SOCKS 4 hop and a SOCKS 4a hop of another proxy are no twins.
  Tarvo_RoutePlan plan{};
  ASSERT_TRUE(Tarvo_ProxyRules_MakeHop("s:1", Tarvo_ProxyKind::Socks4, &plan.hops[0]));
  ASSERT_TRUE(Tarvo_ProxyRules_MakeHop("s:2", Tarvo_ProxyKind::Socks4a, &plan.hops[1]));
  plan.count = 2;
  EXPECT_FALSE(Tarvo_Route_PassesOverTwin(plan, 0, false));
  ASSERT_TRUE(Tarvo_ProxyRules_MakeHop("s:1", Tarvo_ProxyKind::Socks4a, &plan.hops[1]));
  EXPECT_TRUE(Tarvo_Route_PassesOverTwin(plan, 0, false));
}

// What could not be taken (no memory) is not known: settings the system holds, or the list of an
// answer that names proxies. Neither goes direct in their place; loopback still does.
TEST(RouteDecision, WhatCouldNotBeTakenGivesNoRoute) {
  Tarvo_SystemProxySettings incomplete{};
  incomplete.proxy = const_cast<char*>("p:3128");
  incomplete.incomplete = true;
  Tarvo_RoutePlan plan{};
  Tarvo_Route_Decide(incomplete, nullptr, "https", "up.example", &plan);
  EXPECT_EQ(Hops(plan), "unusable");
  EXPECT_EQ(plan.source, Source::Settings);
  Tarvo_Route_Decide(incomplete, nullptr, "https", "127.0.0.1", &plan);
  EXPECT_EQ(Hops(plan), "direct");
  // With a script configured as well: its answer does not stand in for what was lost.
  incomplete.pacUrl = const_cast<char*>("http://pac.example/proxy.pac");
  for (const Answer answer : {Answer::Proxies, Answer::Direct}) {
    const Tarvo_AutomaticAnswer answered{Source::Pac, answer, "PROXY q:8080"};
    Tarvo_Route_Decide(incomplete, &answered, "https", "up.example", &plan);
    EXPECT_EQ(Hops(plan), "unusable");
    EXPECT_EQ(plan.source, Source::Settings);
  }

  const Tarvo_SystemProxySettings none{};
  for (const Source source : {Source::Pac, Source::AutoDetect}) {
    const Tarvo_AutomaticAnswer unknown{source, Answer::Proxies, nullptr};
    Tarvo_Route_Decide(none, &unknown, "https", "up.example", &plan);
    EXPECT_EQ(Hops(plan), "unusable");
    EXPECT_EQ(plan.source, source);
  }
}

TEST(RouteDecision, TheScriptIsAskedOnlyWhenTheSettingsWantOneAndNeverForLoopback) {
  const struct {
    int autoDetect;
    const char* pacUrl;
    const char* host;
    bool asks;
  } cases[] = {
      {0, nullptr, "up.example", false},           {1, nullptr, "up.example", true},
      {0, "http://pac/p.pac", "up.example", true}, {1, "http://pac/p.pac", "localhost", false},
      {1, "http://pac/p.pac", "127.0.0.2", false}, {1, "http://pac/p.pac", "[::1]", false},
  };
  for (const auto& c : cases) {
    Tarvo_SystemProxySettings settings{};
    settings.autoDetect = c.autoDetect;
    settings.pacUrl = const_cast<char*>(c.pacUrl);
    EXPECT_EQ(Tarvo_Route_AsksScript(settings, c.host), c.asks) << c.host << " " << c.autoDetect;
  }
}

TEST(RouteDecision, TheRouteTextNamesTheHopAndWhereItCameFrom) {
  Tarvo_ProxyHop proxy{};
  std::snprintf(proxy.proxy, sizeof proxy.proxy, "http://p:3128");
  const Tarvo_ProxyHop direct{};
  const struct {
    Source source;
    const Tarvo_ProxyHop* hop;
    const char* text;
  } cases[] = {
      {Source::None, &direct, "direct"},
      {Source::Loopback, &direct, "direct"},
      {Source::Bypass, &direct, "direct (bypass list)"},
      {Source::Manual, &direct, "direct (manual)"},
      {Source::Pac, &direct, "direct (PAC)"},
      {Source::AutoDetect, &direct, "direct (auto-detect)"},
      {Source::NoScript, &direct, "direct (no script)"},
      {Source::Manual, &proxy, "proxy http://p:3128 (manual)"},
      {Source::Pac, &proxy, "proxy http://p:3128 (PAC)"},
      {Source::Pac, nullptr, "no usable proxy (PAC)"},
      {Source::Manual, nullptr, "no usable proxy (manual)"},
      {Source::AutoDetect, nullptr, "no usable proxy (auto-detect)"},
      {Source::Settings, nullptr, "no usable proxy (settings)"},
  };
  for (const auto& c : cases) {
    char text[64];
    Tarvo_Route_Text(c.source, c.hop, text, sizeof text);
    EXPECT_STREQ(text, c.text);
  }
  char small[8];
  Tarvo_Route_Text(Source::Pac, &proxy, small, sizeof small);
  EXPECT_STREQ(small, "proxy h") << "cut to fit";
}

// A hop's connect limit: its share of what the whole limit has left, among the entries left.
TEST(RouteDecision, EachEntryConnectsWithinItsShareOfWhatIsLeft) {
  const struct {
    std::int64_t leftMs;
    std::size_t entriesLeft;
    std::int32_t clientConnectMs;
    std::int64_t connectMs;
  } cases[] = {
      {9000, 3, 0, 3000},    // the first of three
      {6000, 2, 0, 3000},    // the second of three, after the first spent its share
      {3000, 1, 0, 0},       // the last: libcurl's default, within what the whole limit has left
      {12000, 4, 0, 3000},   // the first of four
      {12000, 4, 1000, 1000},  // the client's own limit, smaller than the share
      {12000, 4, 5000, 3000},  // the share, smaller than the client's limit
      {3000, 1, 5000, 5000},   // the last entry keeps the client's limit
      {2, 3, 0, 1},            // a share that rounds to nothing is still a limit
      {5, 8, -1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tarvo_Route_HopConnectMs(c.leftMs, c.entriesLeft, c.clientConnectMs), c.connectMs)
        << c.leftMs << " ms left, " << c.entriesLeft << " entries, client " << c.clientConnectMs;
  }
}

}  // namespace
