// The route through Debian's own proxy servers, started on loopback by the tests: Squid as the
// HTTP proxy (the absolute form over http, a CONNECT tunnel over https, a 407 for credentials the
// program does not send) and Dante as the SOCKS 5 proxy. The host is the storage stand-in under
// names (*.proxied.test) that only the proxy server maps to 127.0.0.1: a request that goes around
// the proxy fails to resolve its host. The settings come from a lookup the test installs.
#include <curl/curl.h>
#include <netdb.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/service_endpoints.h"
#include "http/http_client.h"
#include "http/http_post.h"
#include "http/proxy_route.h"
#include "platform/system_proxy.h"
#include "standins/storage/storage_server.h"
#include "tests/support/child_process.h"
#include "tests/support/real_proxy.h"
#include "tests/support/storage_standin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"
#include "upload/form_upload.h"

namespace {

constexpr const char* kBucket = "photos";
constexpr const char* kSecret = "standin-secret";
const std::vector<std::string> kProxiedNames = {"uc.proxied.test", "up.proxied.test"};
constexpr int kLogMs = 10000;

char* Copy(const std::string& text) {
  return text.empty() ? nullptr : strdup(text.c_str());
}

// The manual setting, or a PAC script's one answer for every URL.
struct Settings {
  std::string proxy;
  std::string answer;

  static bool Read(void* context, Tarvo_SystemProxySettings* out) {
    const auto* self = static_cast<Settings*>(context);
    *out = {0, self->answer.empty() ? nullptr : strdup("http://pac.example/proxy.pac"), Copy(self->proxy),
            nullptr};
    return true;
  }

  static Tarvo_SystemProxyAnswer Resolve(void* context, const char*, const char*, char** outList) {
    *outList = strdup(static_cast<Settings*>(context)->answer.c_str());
    return Tarvo_SystemProxyAnswer::Proxies;
  }
};

constexpr Tarvo_ProxyLookupOps kSettingsOps = {Settings::Read, Settings::Resolve, nullptr};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ProxyRealServersTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
  static void TearDownTestSuite() { curl_global_cleanup(); }

  void SetUp() override {
    savedEndpoints = Tarvo_Endpoints;
    ASSERT_TRUE(Tarvo_HttpClient_Create(&client));
    client.regionLookup = 1;
    client.regionHttps = 1;
    client.totalTimeoutMs = 30000;
    client.retryLimit = 0;
    ASSERT_TRUE(Tarvo_HttpClient_UseProxyLookup(&client, &kSettingsOps, &settings));
  }

  void TearDown() override {
    Tarvo_HttpClient_Dispose(&client);
    Tarvo_Endpoints = savedEndpoints;
  }

  // The server, started; null (the test skipped or failed) when it is not installed or can't start.
  std::unique_ptr<RealProxy> StartServer(RealProxy::Kind kind, bool basicAuth = false) {
    auto server = std::make_unique<RealProxy>(kind, RealProxy::Options{kProxiedNames, basicAuth});
    if (RealProxy::Program(kind).empty()) return nullptr;
    const std::string error = server->Start();
    EXPECT_EQ(error, "");
    return error.empty() ? std::move(server) : nullptr;
  }

  std::unique_ptr<RunningStandin> StartStorage(bool tls) {
    standin::Options options;
    if (tls) {
      options.tlsCertFile = TestCertificate("proxied.pem");
      options.tlsKeyFile = TestCertificate("proxied.key");
      caFile = TestCertificate("ca.pem");
      Tarvo_Endpoints.caFile = caFile.c_str();
    }
    auto storage = std::make_unique<RunningStandin>(options);
    storage->server.SetUpHosts({UrlOf(*storage, "up.proxied.test", tls)});
    return storage;
  }

  static std::string UrlOf(const RunningStandin& storage, const std::string& host, bool tls) {
    return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(storage.server.Port());
  }

  // The region query to uc.proxied.test, then the upload to up.proxied.test.
  Tarvo_Status Upload(const RunningStandin& storage, bool tls, const std::string& content, const char* accessKey) {
    ucHost = UrlOf(storage, "uc.proxied.test", tls);
    ucHosts[0] = ucHost.c_str();
    Tarvo_Endpoints.ucHosts = ucHosts;
    Tarvo_Endpoints.ucHostCount = 1;
    token = standin::MintToken(accessKey, kSecret, kBucket);
    const std::string path = files.WriteFile("upload.bin", content);
    return Tarvo_FormUpload_SendFile(&client, nullptr, token.c_str(), "cat.bin", path.c_str(), nullptr);
  }

  // Ends the client's connections, so that a server logs what it carried on them.
  void CloseConnections() {
    Tarvo_HttpClient_Dispose(&client);
    ASSERT_TRUE(Tarvo_HttpClient_Create(&client));
  }

  Settings settings;
  Tarvo_HttpClient client{};
  Tarvo_ServiceEndpoints savedEndpoints{};
  std::string caFile;
  std::string ucHost;
  const char* ucHosts[1] = {};
  std::string token;
  TempDir files;
};

// Skips the test only when the server's program is not installed (./run deps installs it).
#define START_OR_SKIP(server, kind, basicAuth)                                         \
  if (RealProxy::Program(kind).empty()) GTEST_SKIP() << "not installed: " << #kind;   \
  auto server = StartServer(kind, basicAuth);                                         \
  ASSERT_TRUE(server)

std::string Stored(const RunningStandin& storage) {
  return ReadWholeFile(storage.server.StoredPath(kBucket, "cat.bin"));
}

TEST_F(ProxyRealServersTest, SquidCarriesTheRegionQueryAndTheUploadInTheAbsoluteForm) {
  START_OR_SKIP(squid, RealProxy::Kind::Squid, false);
  auto storage = StartStorage(false);
  settings.proxy = squid->Address();

  const Tarvo_Status status = Upload(*storage, false, "the file's bytes", "AK");
  ASSERT_EQ(status.code, 200) << status.message;
  EXPECT_EQ(Stored(*storage), "the file's bytes");
  EXPECT_STREQ(Tarvo_HttpClient_RouteText(&client), ("proxy http://" + squid->Address() + " (manual)").c_str());
  const std::string up = UrlOf(*storage, "up.proxied.test", false) + "/ 200";
  ASSERT_TRUE(squid->WaitForLog(up, kLogMs)) << squid->Log();
  EXPECT_EQ(Lines(squid->Log()),
            (std::vector<std::string>{"POST " + UrlOf(*storage, "uc.proxied.test", false) +
                                          "/v4/query?ak=AK&bucket=photos 200 -",
                                      "POST " + up + " -"}));
}

TEST_F(ProxyRealServersTest, SquidTunnelsHttpsAndNeverSeesTheTokenOrTheFile) {
  START_OR_SKIP(squid, RealProxy::Kind::Squid, false);
  auto storage = StartStorage(true);
  settings.proxy = squid->Address();

  const std::string content = "a file whose bytes are nobody else's business";
  const Tarvo_Status status = Upload(*storage, true, content, "AK-SEEN-BY-THE-SERVICE-ALONE");
  ASSERT_EQ(status.code, 200) << status.message;
  EXPECT_EQ(Stored(*storage), content);
  CloseConnections();
  const std::string port = std::to_string(storage->server.Port());
  ASSERT_TRUE(squid->WaitForLog("CONNECT up.proxied.test:" + port, kLogMs)) << squid->Log();
  ASSERT_TRUE(squid->WaitForLog("CONNECT uc.proxied.test:" + port, kLogMs)) << squid->Log();
  // What the proxy knows of the requests: the tunnels' ends, nothing of what went through them.
  for (const std::string& line : Lines(squid->Log())) {
    EXPECT_EQ(line.rfind("CONNECT ", 0), 0u) << line;
    EXPECT_EQ(line.find("AK-SEEN"), std::string::npos) << line;
  }
  EXPECT_EQ(squid->Log().find(content), std::string::npos);
}

TEST_F(ProxyRealServersTest, ASquidThatWantsBasicCredentialsGetsNoneAndTheRequestEndsWith407) {
  START_OR_SKIP(squid, RealProxy::Kind::Squid, true);
  auto plain = StartStorage(false);
  auto secure = StartStorage(true);
  settings.proxy = squid->Address();

  for (const std::string& url : {UrlOf(*plain, "uc.proxied.test", false), UrlOf(*secure, "uc.proxied.test", true)}) {
    cJSON* reply = nullptr;
    const Tarvo_Status status = Tarvo_HttpClient_Post(&client, (url + "/v4/query?ak=AK&bucket=photos").c_str(), &reply);
    EXPECT_EQ(status.code, 407) << url;
    EXPECT_STREQ(status.message, Tarvo_Proxy_Refused) << url;
  }
  EXPECT_EQ(plain->server.RequestCount() + secure->server.RequestCount(), 0u);
  CloseConnections();
  ASSERT_TRUE(squid->WaitForLog("CONNECT uc.proxied.test:" + std::to_string(secure->server.Port()), kLogMs))
      << squid->Log();
  const std::vector<std::string> lines = Lines(squid->Log());
  ASSERT_FALSE(lines.empty());
  // Every request refused, and none carried a Proxy-Authorization (the log's last field).
  for (const std::string& line : lines) {
    EXPECT_NE(line.find(" 407 "), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 2), " -") << line;
  }
}

TEST_F(ProxyRealServersTest, DanteCarriesAWholeUploadOverSocks5WithTheNamesResolvedByIt) {
  START_OR_SKIP(dante, RealProxy::Kind::Dante, false);
  for (const bool tls : {false, true}) {
    auto storage = StartStorage(tls);
    CloseConnections();
    ASSERT_TRUE(Tarvo_HttpClient_UseProxyLookup(&client, &kSettingsOps, &settings));
    client.regionHttps = 1;
    client.regionLookup = 1;
    client.totalTimeoutMs = 30000;
    settings.answer = "SOCKS5 " + dante->Address();

    const std::string content = tls ? "through SOCKS, over TLS" : "through SOCKS";
    const Tarvo_Status status = Upload(*storage, tls, content, "AK");
    ASSERT_EQ(status.code, 200) << status.message << (tls ? " over https" : " over http");
    EXPECT_EQ(Stored(*storage), content);
    EXPECT_STREQ(Tarvo_HttpClient_RouteText(&client), ("proxy socks5h://" + dante->Address() + " (PAC)").c_str());
    // The host's connections came from Dante: it logs each one it made to the host's port.
    EXPECT_TRUE(dante->WaitForLog(" 127.0.0.1." + std::to_string(storage->server.Port()), kLogMs)) << dante->Log();
    EXPECT_EQ(storage->server.RequestCount(), 2u);
  }
}

// Without the server, the names do not resolve here: what reached the host came through it.
TEST(ProxyRealServersNames, TheTestsHostNamesDoNotResolveWithoutTheProxy) {
  for (const std::string& name : kProxiedNames) {
    addrinfo* found = nullptr;
    EXPECT_NE(getaddrinfo(name.c_str(), "80", nullptr, &found), 0) << name;
    if (found != nullptr) freeaddrinfo(found);
  }
}

}  // namespace
