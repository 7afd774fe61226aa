// The router's state for the run: the order of each request's plan once proxies have failed. The
// settings and the script's answers come from a lookup of the test's; no request goes out.
#include "http/proxy_router.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "http/route_decision.h"

namespace {

struct Lookup {
  const char* proxy = nullptr;  // the manual setting
  const char* pacUrl = nullptr;
  std::map<std::string, std::string> answers;  // host -> the script's answer

  static bool Read(void* context, Tarvo_SystemProxySettings* out) {
    const auto* self = static_cast<Lookup*>(context);
    *out = {0, self->pacUrl != nullptr ? strdup(self->pacUrl) : nullptr,
            self->proxy != nullptr ? strdup(self->proxy) : nullptr, nullptr, false};
    return true;
  }
  static Tarvo_SystemProxyAnswer Resolve(void* context, const char* url, const char*, char** outList) {
    const auto* self = static_cast<Lookup*>(context);
    std::string host = std::strstr(url, "://") + 3;
    host = host.substr(0, host.find_first_of(":/"));
    const auto found = self->answers.find(host);
    *outList = nullptr;
    if (found == self->answers.end()) return Tarvo_SystemProxyAnswer::Failed;
    *outList = strdup(found->second.c_str());
    return Tarvo_SystemProxyAnswer::Proxies;
  }
};

constexpr Tarvo_ProxyLookupOps kOps = {Lookup::Read, Lookup::Resolve, nullptr};

class ProxyRouterTest : public testing::Test {
 protected:
  void SetUp() override {
    lookup.pacUrl = "http://pac.example/proxy.pac";
    router = Tarvo_ProxyRouter_New(&kOps, &lookup);
    ASSERT_NE(router, nullptr);
  }
  void TearDown() override { Tarvo_ProxyRouter_Destroy(router); }

  // The plan of a request to url as one text: its hops joined by " | ".
  std::string Plan(const char* url) {
    Tarvo_RoutePlan plan{};
    Tarvo_ProxyRouter_Plan(router, url, &plan);
    std::string text;
    for (std::size_t i = 0; i < plan.count; ++i) {
      if (i > 0) text += " | ";
      text += plan.hops[i].proxy[0] == '\0' ? "direct" : plan.hops[i].proxy;
    }
    return text;
  }

  void Fail(const char* proxy) {
    Tarvo_ProxyHop hop{};
    std::strcpy(hop.proxy, proxy);
    Tarvo_ProxyRouter_NoteFailed(router, hop);
  }

  Lookup lookup;
  Tarvo_ProxyRouter* router = nullptr;
};

TEST_F(ProxyRouterTest, FailedProxiesComeLastInTheirOwnOrderForEveryLaterRequest) {
  lookup.answers["uc.example"] = "PROXY a:1; PROXY b:2; PROXY c:3; DIRECT";
  lookup.answers["up.example"] = "PROXY c:3; PROXY d:4; PROXY a:1";
  const char* uc = "https://uc.example/v4/query";
  const char* up = "https://up.example/";
  EXPECT_EQ(Plan(uc), "http://a:1 | http://b:2 | http://c:3 | direct");

  Fail("http://c:3");
  Fail("http://a:1");
  // The failed ones after the rest (DIRECT included), in the answer's order, not the failures'.
  EXPECT_EQ(Plan(uc), "http://b:2 | direct | http://a:1 | http://c:3");
  EXPECT_EQ(Plan(up), "http://d:4 | http://c:3 | http://a:1") << "another host's answer";
  EXPECT_EQ(Plan(uc), "http://b:2 | direct | http://a:1 | http://c:3") << "and again, for the run";

  // Every entry failed: the answer's own order.
  Fail("http://d:4");
  EXPECT_EQ(Plan(up), "http://c:3 | http://d:4 | http://a:1");

  // A new run starts with nothing failed.
  Tarvo_ProxyRouter_Destroy(router);
  router = Tarvo_ProxyRouter_New(&kOps, &lookup);
  ASSERT_NE(router, nullptr);
  EXPECT_EQ(Plan(up), "http://c:3 | http://d:4 | http://a:1");
}

TEST_F(ProxyRouterTest, AProxyIsKnownByItsKindHostAndPort) {
  lookup.answers["up.example"] = "PROXY p:1080; SOCKS5 p:1080; PROXY p:8080; DIRECT";
  Fail("http://p:1080");
  Fail("http://p:1080");  // once is enough
  Fail("");               // a direct hop never fails as a proxy
  EXPECT_EQ(Plan("https://up.example/"), "socks5h://p:1080 | http://p:8080 | direct | http://p:1080");
}

TEST_F(ProxyRouterTest, TheManualProxyStaysTheOnlyHopAndLoopbackStaysDirect) {
  lookup.pacUrl = nullptr;
  lookup.proxy = "m:3128";
  Fail("http://m:3128");
  EXPECT_EQ(Plan("https://up.example/"), "http://m:3128");
  EXPECT_EQ(Plan("http://127.0.0.1:8080/"), "direct");
}

TEST_F(ProxyRouterTest, BeyondItsCapacityAFailedProxyKeepsItsPlace) {
  for (std::size_t i = 0; i <= Tarvo_ProxyRouter_MaxFailed; ++i) {
    const std::string proxy = "http://p" + std::to_string(i) + ":1";
    Fail(proxy.c_str());
  }
  // p0 was remembered among the first; p16, the one beyond the capacity, was not.
  lookup.answers["up.example"] =
      "PROXY p0:1; PROXY p" + std::to_string(Tarvo_ProxyRouter_MaxFailed) + ":1; PROXY q:1";
  EXPECT_EQ(Plan("https://up.example/"),
            "http://p" + std::to_string(Tarvo_ProxyRouter_MaxFailed) + ":1 | http://q:1 | http://p0:1");
}

}  // namespace
