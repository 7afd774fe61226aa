// The route through Debian's own proxy servers, started on loopback by the tests: Squid as the
// HTTP proxy (the absolute form over http, a CONNECT tunnel over https, a 407 for credentials the
// program does not send) and Dante as the SOCKS 5 proxy. The host is the storage stand-in under
// names (*.proxied.test) that only the proxy server maps to 127.0.0.1: a request that goes around
// the proxy fails to resolve its host. The settings come from a lookup the test installs. An
// HTTPS proxy is Squid behind stunnel, which ends the TLS with a certificate for localhost.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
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
#include "tests/support/raw_server.h"
#include "tests/support/real_proxy.h"
#include "tests/support/storage_standin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"
#include "tests/support/upload_client.h"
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
            nullptr, false};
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

// A SOCKS 4a server of the test's own, for the manual "socks=" entry: Dante speaks SOCKS 4 but
// not its extension that hands the host's name to the proxy. It takes CONNECT requests that name
// the host, reaches the test's names at 127.0.0.1, logs "name:port" for each, and relays.
class Socks4aServer {
 public:
  Socks4aServer() : server_([this](int fd) { Serve(fd); }) {}
  ~Socks4aServer() { stopping_ = true; }
  Socks4aServer(const Socks4aServer&) = delete;
  Socks4aServer& operator=(const Socks4aServer&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(server_.Port()); }
  std::vector<std::string> Log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

 private:
  static bool ReadText(int fd, std::string* text) {
    char c = 0;
    while (text->size() < 256 && read(fd, &c, 1) == 1) {
      if (c == '\0') return true;
      text->push_back(c);
    }
    return false;
  }

  void Serve(int fd) {
    // Version 4, CONNECT, the port, and an address 0.0.0.x that announces a name after the user.
    const std::string head = ReadBytes(fd, 8, 5000);
    std::string user;
    std::string name;
    if (head.size() != 8 || head[0] != 4 || head[1] != 1 || head.compare(4, 3, std::string(3, '\0')) != 0 ||
        head[7] == 0 || !ReadText(fd, &user) || !ReadText(fd, &name)) {
      return;
    }
    const int port = (static_cast<unsigned char>(head[2]) << 8) | static_cast<unsigned char>(head[3]);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.push_back(name + ":" + std::to_string(port));
    }
    const int host = std::find(kProxiedNames.begin(), kProxiedNames.end(), name) != kProxiedNames.end()
                         ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)
                         : -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected =
        host >= 0 && ::connect(host, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // Granted (0x5A) or refused (0x5B).
    if (!WriteAll(fd, std::string{'\0', static_cast<char>(connected ? 0x5A : 0x5B)} + head.substr(2, 6)) ||
        !connected) {
      if (host >= 0) ::close(host);
      return;
    }
    pollfd ends[2] = {{fd, POLLIN, 0}, {host, POLLIN, 0}};
    char buffer[16384];
    while (!stopping_) {
      if (::poll(ends, 2, 100) < 0) break;
      bool open = true;
      for (int i = 0; i < 2 && open; ++i) {
        if (ends[i].revents == 0) continue;
        const ssize_t got = ::read(ends[i].fd, buffer, sizeof buffer);
        open = got > 0 && WriteAll(ends[1 - i].fd, std::string(buffer, static_cast<std::size_t>(got)));
      }
      if (!open) break;
    }
    ::close(host);
  }

  mutable std::mutex mutex_;
  std::vector<std::string> log_;
  std::atomic<bool> stopping_{false};
  RawServer server_;
};

class ProxyRealServersTest : public UploadClientTest {
 protected:
  ProxyRealServersTest() : UploadClientTest({30000, 0, &kSettingsOps, &settings}) {}

  // The server, started; null (the test skipped or failed) when it is not installed or can't start.
  std::unique_ptr<RealProxy> StartServer(RealProxy::Kind kind, bool basicAuth = false) {
    RealProxy::Options options;
    options.names = kProxiedNames;
    options.basicAuth = basicAuth;
    auto server = std::make_unique<RealProxy>(kind, options);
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
  Tarvo_Status Upload(const RunningStandin& storage, bool tls, const std::string& content,
                      const char* accessKey) {
    UseRegionHost(UrlOf(storage, "uc.proxied.test", tls));
    token = standin::MintToken(accessKey, kSecret, kBucket);
    const std::string path = files.WriteFile("upload.bin", content);
    return Tarvo_FormUpload_SendFile(&client, nullptr, token.c_str(), "cat.bin", path.c_str(), nullptr);
  }

  // A new client in place of the old one, whose connections end: a server then logs what it
  // carried on them.
  void CloseConnections() { NewClient(); }

  Settings settings;
  std::string caFile;
  std::string token;
  TempDir files;
};

// Skips the test only when the server's program is not installed (./run deps installs it).
#define START_OR_SKIP(server, kind, basicAuth)                                      \
  if (RealProxy::Program(kind).empty()) GTEST_SKIP() << "not installed: " << #kind; \
  auto server = StartServer(kind, basicAuth);                                       \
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
  EXPECT_STREQ(Tarvo_HttpClient_RouteText(&client),
               ("proxy http://" + squid->Address() + " (manual)").c_str());
  const std::string up = UrlOf(*storage, "up.proxied.test", false) + "/ 200";
  ASSERT_TRUE(squid->WaitForLog(up, kLogMs)) << squid->Log();
  EXPECT_EQ(Lines(squid->Log()),
            (std::vector<std::string>{
                "POST " + UrlOf(*storage, "uc.proxied.test", false) + "/v4/query?ak=AK&bucket=photos 200 -",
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

  for (const std::string& url :
       {UrlOf(*plain, "uc.proxied.test", false), UrlOf(*secure, "uc.proxied.test", true)}) {
    cJSON* reply = nullptr;
    const Tarvo_Status status =
        Tarvo_HttpClient_Post(&client, (url + "/v4/query?ak=AK&bucket=photos").c_str(), &reply);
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
    settings.answer = "SOCKS5 " + dante->Address();

    const std::string content = tls ? "through SOCKS, over TLS" : "through SOCKS";
    const Tarvo_Status status = Upload(*storage, tls, content, "AK");
    ASSERT_EQ(status.code, 200) << status.message << (tls ? " over https" : " over http");
    EXPECT_EQ(Stored(*storage), content);
    EXPECT_STREQ(Tarvo_HttpClient_RouteText(&client),
                 ("proxy socks5h://" + dante->Address() + " (PAC)").c_str());
    // The host's connections came from Dante: it logs each one it made to the host's port.
    EXPECT_TRUE(dante->WaitForLog(" 127.0.0.1." + std::to_string(storage->server.Port()), kLogMs))
        << dante->Log();
    EXPECT_EQ(storage->server.RequestCount(), 2u);
  }
}

// The manual "socks=" entry serves the schemes without an entry of their own, through SOCKS 4a:
// the host's name goes to the proxy. The region query is over http, the upload over https.
TEST_F(ProxyRealServersTest, TheManualSocksEntryServesEverySchemeWithoutItsOwnEntry) {
  START_OR_SKIP(squid, RealProxy::Kind::Squid, false);
  for (const bool httpToSquid : {false, true}) {
    Socks4aServer socks;
    auto secure = StartStorage(true);
    auto plain = StartStorage(false);
    plain->server.SetUpHosts({UrlOf(*secure, "up.proxied.test", true)});
    CloseConnections();
    settings.proxy =
        (httpToSquid ? "http=" + squid->Address() + ";" : std::string()) + "socks=" + socks.Address();

    const Tarvo_Status status = Upload(*plain, false, "through SOCKS 4a", "AK");
    ASSERT_EQ(status.code, 200) << status.message << " " << settings.proxy;
    EXPECT_EQ(Stored(*secure), "through SOCKS 4a");
    EXPECT_STREQ(Tarvo_HttpClient_RouteText(&client),
                 ("proxy socks4a://" + socks.Address() + " (manual)").c_str());
    const std::string query = "uc.proxied.test:" + std::to_string(plain->server.Port());
    const std::string upload = "up.proxied.test:" + std::to_string(secure->server.Port());
    if (httpToSquid) {
      EXPECT_EQ(socks.Log(), std::vector<std::string>{upload});
      EXPECT_TRUE(squid->WaitForLog("POST http://" + query + "/v4/query?", kLogMs)) << squid->Log();
    } else {
      EXPECT_EQ(socks.Log(), (std::vector<std::string>{query, upload}));
    }
  }
}

// Squid behind stunnel: an HTTPS proxy at localhost:<stunnel's port>, with the given certificate.
class HttpsProxyTest : public ProxyRealServersTest {
 protected:
  // False (the test failed) when a server does not start; the test skips when one is missing.
  bool StartHttpsProxy(const std::string& certificate) {
    squid = StartServer(RealProxy::Kind::Squid);
    if (!squid) return false;
    RealProxy::Options front;
    front.forwardPort = squid->Port();
    front.certFile = TestCertificate(certificate + ".pem");
    front.keyFile = TestCertificate(certificate + ".key");
    tls = std::make_unique<RealProxy>(RealProxy::Kind::Stunnel, front);
    const std::string error = tls->Start();
    EXPECT_EQ(error, "");
    settings.answer = "HTTPS localhost:" + std::to_string(tls->Port());
    return error.empty();
  }

  // The storage stand-in over http or https, the test CA trusted for the proxy and the host alike,
  // and a fresh client.
  std::unique_ptr<RunningStandin> StartHost(bool hostTls) {
    auto storage = StartStorage(hostTls);
    caFile = TestCertificate("ca.pem");
    Tarvo_Endpoints.caFile = caFile.c_str();
    CloseConnections();
    return storage;
  }

  std::unique_ptr<RealProxy> squid;
  std::unique_ptr<RealProxy> tls;
};

#define SKIP_WITHOUT_HTTPS_PROXY()                                                                     \
  for (const RealProxy::Kind kind : {RealProxy::Kind::Squid, RealProxy::Kind::Stunnel}) {              \
    if (RealProxy::Program(kind).empty()) GTEST_SKIP() << "not installed: " << static_cast<int>(kind); \
  }

// The proxy's certificate is checked against the test CA like the host's: the region query and
// the upload go through the TLS to the proxy, to a host over http (the absolute form) and over
// https (a tunnel inside the proxy's TLS).
TEST_F(HttpsProxyTest, AnHttpsProxyWithATrustedCertificateCarriesTheWholeUpload) {
  SKIP_WITHOUT_HTTPS_PROXY();
  ASSERT_TRUE(StartHttpsProxy("localhost"));
  for (const bool hostTls : {false, true}) {
    SCOPED_TRACE(hostTls ? "https host" : "http host");
    auto storage = StartHost(hostTls);

    const std::string content = hostTls ? "TLS inside TLS" : "plain text inside TLS";
    const Tarvo_Status status = Upload(*storage, hostTls, content, "AK");
    ASSERT_EQ(status.code, 200) << status.message;
    EXPECT_EQ(Stored(*storage), content);
    EXPECT_STREQ(Tarvo_HttpClient_RouteText(&client),
                 ("proxy https://localhost:" + std::to_string(tls->Port()) + " (PAC)").c_str());
    EXPECT_EQ(storage->server.RequestCount(), 2u);
    CloseConnections();
    // Both requests are in the log of the Squid that only stunnel reaches.
    const std::string port = std::to_string(storage->server.Port());
    for (const std::string& host : kProxiedNames) {
      const std::string line =
          hostTls ? "CONNECT " + host + ":" + port : "POST http://" + host + ":" + port + "/";
      EXPECT_TRUE(squid->WaitForLog(line, kLogMs)) << line << "\n" << squid->Log();
    }
  }
}

// A proxy whose certificate the test CA does not sign: the handshake with it fails, nothing
// reaches Squid or the host, and the request is not sent around the proxy (that would end with
// an unresolved name, 6).
TEST_F(HttpsProxyTest, AnHttpsProxyWithAnUntrustedCertificateIsRefusedAndNothingGoesDirect) {
  SKIP_WITHOUT_HTTPS_PROXY();
  ASSERT_TRUE(StartHttpsProxy("unknown-ca"));
  for (const bool hostTls : {false, true}) {
    SCOPED_TRACE(hostTls ? "https host" : "http host");
    auto storage = StartHost(hostTls);

    const Tarvo_Status status = Upload(*storage, hostTls, "never sent", "AK");
    EXPECT_TRUE(status.code == CURLE_PEER_FAILED_VERIFICATION || status.code == CURLE_SSL_CONNECT_ERROR)
        << status.code << " " << status.message;
    EXPECT_EQ(storage->server.RequestCount(), 0u);
  }
  CloseConnections();
  EXPECT_EQ(squid->Log(), "");
  // stunnel saw the handshakes that the client ended.
  EXPECT_NE(tls->Log().find("SSL_accept"), std::string::npos) << tls->Log();
}

// The client's TLS options reach the handshake with the proxy. With the proxy's own certificate
// as the only one of the CA file, OpenSSL takes it as a trust anchor (a partial chain) unless the
// options say CURLSSLOPT_NO_PARTIALCHAIN: the region query goes through without it and is refused
// with it.
TEST_F(HttpsProxyTest, TheClientsTlsOptionsReachTheHandshakeWithTheProxy) {
  SKIP_WITHOUT_HTTPS_PROXY();
  ASSERT_TRUE(StartHttpsProxy("localhost"));
  auto storage = StartStorage(false);
  caFile = TestCertificate("localhost.pem");
  Tarvo_Endpoints.caFile = caFile.c_str();
  const std::string url = UrlOf(*storage, "uc.proxied.test", false) + "/v4/query?ak=AK&bucket=photos";
  for (const long options : {0L, static_cast<long>(CURLSSLOPT_NO_PARTIALCHAIN)}) {
    SCOPED_TRACE(options);
    CloseConnections();
    client.sslOptions = options;
    cJSON* reply = nullptr;
    const Tarvo_Status status = Tarvo_HttpClient_Post(&client, url.c_str(), &reply);
    EXPECT_EQ(status.code, options == 0 ? 200 : CURLE_PEER_FAILED_VERIFICATION) << status.message;
  }
  EXPECT_EQ(storage->server.RequestCount(), 1u);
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
