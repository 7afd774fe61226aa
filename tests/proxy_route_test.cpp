// The route of each request through the proxies of the system's settings, against real servers
// on loopback: the storage stand-in, and the proxy stand-in, which alone maps the test's host
// names (*.proxied.test and the rest) to 127.0.0.1. A request that goes around the proxy
// therefore fails to resolve its host (code 6), and the proxy's log shows what went through it.
// The settings and the scripts' answers come from a lookup the test installs in the client, in
// place of the system's (on Linux the system has none: the last tests show that).
#include "http/proxy_route.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/service_endpoints.h"
#include "http/http_client.h"
#include "http/http_post.h"
#include "http/transfer_log.h"
#include "platform/system_proxy.h"
#include "standins/proxy/proxy_server.h"
#include "standins/storage/storage_server.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_port.h"
#include "tests/support/raw_server.h"
#include "tests/support/storage_standin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"
#include "tests/support/upload_client.h"
#include "upload/form_upload.h"

namespace {

constexpr const char* kBucket = "photos";
constexpr const char* kSecret = "standin-secret";
// The names only the proxy stand-in reaches; "ucproxied" has no dot, for <local>.
const std::vector<std::string> kProxiedNames = {"uc.proxied.test", "up.proxied.test", "uc.corp.test",
                                                "ucproxied"};

char* Copy(const std::string& text) {
  return text.empty() ? nullptr : strdup(text.c_str());
}

// The user's settings and the scripts' answers, as the test wants them.
struct FakeLookup {
  std::string proxy;
  std::string bypass;
  std::string pacUrl;
  bool autoDetect = false;
  bool detectionFinds = false;
  bool incomplete = false;  // a setting could not be taken
  // host -> the script's answer; "DIRECT" answers direct; "UNKNOWN" names proxies in a list that
  // could not be taken; a host without an entry: the script can't be fetched.
  std::map<std::string, std::string> answers;
  std::vector<std::string> asked;      // "detect <host>" or "pac <host>", in order
  std::vector<std::string> askedUrls;  // the URLs asked about, in order

  static bool Read(void* context, Tarvo_SystemProxySettings* out) {
    const auto* self = static_cast<FakeLookup*>(context);
    *out = {self->autoDetect ? 1 : 0, Copy(self->pacUrl), Copy(self->proxy), Copy(self->bypass),
            self->incomplete};
    return true;
  }

  static Tarvo_SystemProxyAnswer Resolve(void* context, const char* url, const char* pacUrl, char** outList) {
    auto* self = static_cast<FakeLookup*>(context);
    *outList = nullptr;
    self->askedUrls.emplace_back(url);
    std::string host = std::strstr(url, "://") + 3;
    host = host.substr(0, host.find_first_of(":/"));
    self->asked.push_back((pacUrl == nullptr ? "detect " : "pac ") + host);
    if (pacUrl == nullptr && !self->detectionFinds) return Tarvo_SystemProxyAnswer::Failed;
    const auto found = self->answers.find(host);
    if (found == self->answers.end()) return Tarvo_SystemProxyAnswer::Failed;
    if (found->second == "DIRECT") return Tarvo_SystemProxyAnswer::Direct;
    if (found->second == "UNKNOWN") return Tarvo_SystemProxyAnswer::Proxies;
    *outList = strdup(found->second.c_str());
    return Tarvo_SystemProxyAnswer::Proxies;
  }
};

constexpr Tarvo_ProxyLookupOps kFakeOps = {FakeLookup::Read, FakeLookup::Resolve, nullptr};

// requireAuth: the proxy answers 407 to everything, naming the schemes of offer.
std::unique_ptr<standin::ProxyServer> StartProxy(bool requireAuth = false,
                                                 std::vector<std::string> offer = {"Negotiate", "NTLM"}) {
  standin::ProxyOptions options;
  options.names = kProxiedNames;
  options.requireAuth = requireAuth;
  options.offer = std::move(offer);
  auto proxy = std::make_unique<standin::ProxyServer>(options);
  if (!proxy->Start()) return nullptr;
  return proxy;
}

std::unique_ptr<standin::ProxyServer> StartProxyWith(standin::ProxyOptions options) {
  auto proxy = std::make_unique<standin::ProxyServer>(std::move(options));
  if (!proxy->Start()) return nullptr;
  return proxy;
}

// A loopback listener that never accepts, its queue filled: a connect to it never completes.
class Unanswering {
 public:
  Unanswering() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 0) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    for (int& fd : fillers_) {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
  }
  ~Unanswering() {
    for (int fd : fillers_) ::close(fd);
    if (listenFd_ >= 0) ::close(listenFd_);
  }
  Unanswering(const Unanswering&) = delete;
  Unanswering& operator=(const Unanswering&) = delete;
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  bool Ready() const { return port_ != 0; }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  int fillers_[4] = {-1, -1, -1, -1};
};

// Ends a connection with a reset (RST) rather than an orderly close, once the caller closes it.
void ResetOnClose(int fd) {
  const linger abortive{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

// Waits until the peer closes the connection (or 10 s pass).
void AwaitClose(int fd) {
  (void)ReadCount(fd, std::size_t{1} << 30, 10000);
}

// A first proxy that fails before anything of a request reaches it, in one of the ways a real one
// does: it closes or resets the CONNECT without an answer, answers it with something that is not
// HTTP, or (an HTTPS entry) resets the TLS handshake.
enum class Failing { CloseConnect, ResetConnect, GarbleConnect, ResetHandshake };

RawServer::Handler FailingProxy(Failing how) {
  return [how](int fd) {
    if (how == Failing::ResetHandshake) {
      (void)ReadBytes(fd, 64, 2000);  // the start of the client's hello
      ResetOnClose(fd);
      return;
    }
    (void)ReadHead(fd);
    if (how == Failing::ResetConnect) ResetOnClose(fd);
    if (how == Failing::GarbleConnect) {
      (void)WriteAll(fd, "SSH-2.0-OpenSSH_9.2\r\nnot a proxy\r\n\r\n");
      (void)ReadCount(fd, 1, 1000);  // the client's close, before the text could reach it
    }
  };
}

// Carries bytes both ways between a and b until either side closes.
void Relay(int a, int b) {
  char buffer[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, 10000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got <= 0 || !WriteAll(fds[1 - i].fd, std::string(buffer, static_cast<std::size_t>(got)))) return;
    }
  }
}

// A proxy whose first CONNECT opens a tunnel to the host at 127.0.0.1:hostPort (whatever name it
// names), kept as long as both sides keep it; every later CONNECT is refused with refusal (a
// status line), or, with an empty refusal, never answered.
RawServer::Handler OneTunnelProxy(int hostPort, std::string refusal, std::atomic<int>* connects) {
  return [hostPort, refusal, connects](int fd) {
    (void)ReadHead(fd);
    if (connects->fetch_add(1) > 0) {
      if (refusal.empty()) return AwaitClose(fd);
      (void)WriteAll(fd, "HTTP/1.1 " + refusal + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    const int host = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(hostPort));
    if (::connect(host, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) {
      Relay(fd, host);
    }
    ::close(host);
  };
}

// The number in a debug line after "<name>=", up to its next non-digit; "" when absent.
std::string FieldOf(const std::string& line, const std::string& name) {
  const std::size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return "";
  const std::size_t from = at + name.size() + 2;
  return line.substr(from, line.find_first_not_of("0123456789/", from) - from);
}

long long MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

std::string Address(const standin::ProxyServer& proxy) {
  return "127.0.0.1:" + std::to_string(proxy.Port());
}

class ProxyRouteTest : public UploadClientTest {
 protected:
  ProxyRouteTest() : UploadClientTest({30000, 3, &kFakeOps, &lookup}) {}

  void TearDown() override {
    UploadClientTest::TearDown();
    Tarvo_TransferLog_Release(&transferLog);
  }

  // The storage stand-in, over https with the certificate of the proxied names when tls is set.
  std::unique_ptr<RunningStandin> StartStorage(bool tls = false) {
    standin::Options options;
    if (tls) {
      options.tlsCertFile = TestCertificate("proxied.pem");
      options.tlsKeyFile = TestCertificate("proxied.key");
      caFile = TestCertificate("ca.pem");
      Tarvo_Endpoints.caFile = caFile.c_str();
    }
    return std::make_unique<RunningStandin>(options);
  }

  static std::string UrlOf(const RunningStandin& storage, const std::string& host, bool tls = false) {
    return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(storage.server.Port());
  }

  // A region query (a body-less POST) to the host of url.
  Tarvo_Status Query(const std::string& url) {
    cJSON* reply = nullptr;
    return Tarvo_HttpClient_Post(&client, (url + "/v4/query?ak=AK&bucket=photos").c_str(), &reply);
  }

  // Uploads a file: the region query to ucUrl, the upload to what the region answer names.
  Tarvo_Status Upload(const std::string& ucUrl, const std::string& content, std::string* token,
                      const char* accessKey = "AK") {
    UseRegionHost(ucUrl);
    *token = standin::MintToken(accessKey, kSecret, kBucket);
    const std::string path = files.WriteFile("upload.bin", content);
    return Tarvo_FormUpload_SendFile(&client, nullptr, token->c_str(), "cat.bin", path.c_str(), nullptr);
  }

  // A new client with the test's lookup, for a new case of a table.
  void FreshClient(std::int32_t totalTimeoutMs, std::uint32_t retryLimit) {
    clientSettings.totalTimeoutMs = totalTimeoutMs;
    clientSettings.retryLimit = retryLimit;
    NewClient();
  }

  // Attaches a transfer log whose lines go to lines.
  void KeepLines() {
    Tarvo_TransferLog_Release(&transferLog);
    transferLog = Tarvo_TransferLog{};
    transferLog.writeLine = [](void* context, const char* line, std::size_t length) {
      static_cast<std::vector<std::string>*>(context)->emplace_back(line, length);
    };
    transferLog.writeContext = &lines;
    client.transferLog = &transferLog;
  }

  // The requests for the upload (not the region query) that reached the storage stand-in.
  static std::size_t Uploads(const RunningStandin& storage) {
    std::size_t uploads = 0;
    for (const standin::Request& request : storage.server.Requests()) uploads += request.path != "/v4/query";
    return uploads;
  }

  FakeLookup lookup;
  Tarvo_TransferLog transferLog{};
  std::vector<std::string> lines;
  std::string caFile;
  TempDir files;
};

std::string Stored(const RunningStandin& storage) {
  return ReadWholeFile(storage.server.StoredPath(kBucket, "cat.bin"));
}

TEST_F(ProxyRouteTest, AManualProxyCarriesTheRegionQueryAndTheUploadInTheAbsoluteForm) {
  auto proxy = StartProxy();
  ASSERT_TRUE(proxy);
  auto storage = StartStorage();
  storage->server.SetUpHosts({UrlOf(*storage, "up.proxied.test")});
  lookup.proxy = Address(*proxy);

  std::string token;
  const Tarvo_Status status = Upload(UrlOf(*storage, "uc.proxied.test"), "the file's bytes", &token);
  ASSERT_EQ(status.code, 200) << status.message;
  EXPECT_EQ(Stored(*storage), "the file's bytes");
  const std::vector<std::string> log = proxy->Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "POST " + UrlOf(*storage, "uc.proxied.test") + "/v4/query?ak=AK&bucket=photos 200");
  EXPECT_EQ(log[1], "POST " + UrlOf(*storage, "up.proxied.test") + "/ 200");
  EXPECT_STREQ(Tarvo_HttpClient_RouteText(&client),
               ("proxy http://" + Address(*proxy) + " (manual)").c_str());
  // Plain http crosses the proxy readable: the capture would show a token that passed it.
  EXPECT_NE(proxy->Captured().find(token), std::string::npos);
}

TEST_F(ProxyRouteTest, HttpsGoesThroughATunnelThatNeverSeesTheTokenOrTheFile) {
  auto proxy = StartProxy();
  ASSERT_TRUE(proxy);
  auto storage = StartStorage(true);
  storage->server.SetUpHosts({UrlOf(*storage, "up.proxied.test", true)});
  lookup.proxy = Address(*proxy);

  const std::string content = "a file whose bytes are nobody else's business";
  std::string token;
  // An access key long enough that the tunnel's random bytes never hold it by chance.
  const Tarvo_Status status =
      Upload(UrlOf(*storage, "uc.proxied.test", true), content, &token, "AK-SEEN-BY-THE-SERVICE-ALONE");
  ASSERT_EQ(status.code, 200) << status.message;
  EXPECT_EQ(Stored(*storage), content);
  const std::vector<std::string> log = proxy->Log();
  ASSERT_FALSE(log.empty());
  for (const std::string& line : log) EXPECT_EQ(line.rfind("CONNECT ", 0), 0u) << line;
  EXPECT_EQ(log[0], "CONNECT uc.proxied.test:" + std::to_string(storage->server.Port()) + " 200");
  EXPECT_EQ(log.back(), "CONNECT up.proxied.test:" + std::to_string(storage->server.Port()) + " 200");
  const std::string captured = proxy->Captured();
  EXPECT_GT(captured.size(), content.size());
  EXPECT_EQ(captured.find(token), std::string::npos);
  EXPECT_EQ(captured.find(token.substr(0, token.find(':'))), std::string::npos) << "the access key";
  EXPECT_EQ(captured.find(content), std::string::npos);
}

TEST_F(ProxyRouteTest, OneProxyPerScheme) {
  auto httpProxy = StartProxy();
  auto httpsProxy = StartProxy();
  ASSERT_TRUE(httpProxy && httpsProxy);
  auto plain = StartStorage();
  auto secure = StartStorage(true);
  lookup.proxy = "http=" + Address(*httpProxy) + ";https=" + Address(*httpsProxy);

  EXPECT_EQ(Query(UrlOf(*plain, "uc.proxied.test")).code, 200);
  EXPECT_EQ(Query(UrlOf(*secure, "uc.proxied.test", true)).code, 200);
  EXPECT_EQ(httpProxy->Log(), std::vector<std::string>{"POST " + UrlOf(*plain, "uc.proxied.test") +
                                                       "/v4/query?ak=AK&bucket=photos 200"});
  EXPECT_EQ(
      httpsProxy->Log(),
      std::vector<std::string>{"CONNECT uc.proxied.test:" + std::to_string(secure->server.Port()) + " 200"});

  // A scheme the setting does not name goes direct.
  Tarvo_HttpClient_Dispose(&client);
  ASSERT_TRUE(Tarvo_HttpClient_Create(&client));
  lookup.proxy = "https=" + Address(*httpsProxy);
  ASSERT_TRUE(Tarvo_HttpClient_UseProxyLookup(&client, &kFakeOps, &lookup));
  EXPECT_EQ(Query(UrlOf(*plain, "uc.proxied.test")).code, CURLE_COULDNT_RESOLVE_HOST);
  EXPECT_STREQ(Tarvo_HttpClient_RouteText(&client), "direct (manual)");
  EXPECT_EQ(httpProxy->Log().size(), 1u);
}

TEST_F(ProxyRouteTest, TheBypassListSendsItsHostsDirectAndLocalCoversOnlyNamesWithoutADot) {
  const struct {
    const char* bypass;
    const char* host;
    bool proxied;
  } cases[] = {
      {"*.corp.test", "uc.corp.test", false},
      {"*.corp.test", "uc.proxied.test", true},
      {"*.other.test;*.CORP.test", "uc.corp.test", false},
      {"<local>", "ucproxied", false},
      {"<local>", "uc.proxied.test", true},
      {"<local>", "uc.corp.test", true},
  };
  auto proxy = StartProxy();
  ASSERT_TRUE(proxy);
  auto storage = StartStorage();
  for (const auto& c : cases) {
    Tarvo_HttpClient_Dispose(&client);
    ASSERT_TRUE(Tarvo_HttpClient_Create(&client));
    lookup.proxy = Address(*proxy);
    lookup.bypass = c.bypass;
    ASSERT_TRUE(Tarvo_HttpClient_UseProxyLookup(&client, &kFakeOps, &lookup));
    const std::size_t before = proxy->Log().size();
    const Tarvo_Status status = Query(UrlOf(*storage, c.host));
    if (c.proxied) {
      EXPECT_EQ(status.code, 200) << c.bypass << " " << c.host;
      EXPECT_EQ(proxy->Log().size(), before + 1) << c.bypass << " " << c.host;
    } else {
      EXPECT_EQ(status.code, CURLE_COULDNT_RESOLVE_HOST) << c.bypass << " " << c.host;
      EXPECT_EQ(proxy->Log().size(), before) << c.bypass << " " << c.host;
      EXPECT_STREQ(Tarvo_HttpClient_RouteText(&client), "direct (bypass list)");
    }
  }
}

TEST_F(ProxyRouteTest, LoopbackIsNeverProxied) {
  auto proxy = StartProxy();
  ASSERT_TRUE(proxy);
  auto storage = StartStorage();
  lookup.proxy = Address(*proxy);
  lookup.pacUrl = "http://pac.example/proxy.pac";
  lookup.answers["127.0.0.1"] = "PROXY " + Address(*proxy);
  lookup.answers["localhost"] = "PROXY " + Address(*proxy);
  EXPECT_EQ(Query(UrlOf(*storage, "127.0.0.1")).code, 200);
  EXPECT_EQ(Query(UrlOf(*storage, "localhost")).code, 200);
  EXPECT_STREQ(Tarvo_HttpClient_RouteText(&client), "direct");
  EXPECT_TRUE(proxy->Log().empty());
  EXPECT_TRUE(lookup.asked.empty());
}

TEST_F(ProxyRouteTest, AScriptAnswersPerUrlAndEachHostIsAskedOnce) {
  auto first = StartProxy();
  auto second = StartProxy();
  ASSERT_TRUE(first && second);
  auto storage = StartStorage();
  lookup.pacUrl = "http://pac.example/proxy.pac";
  lookup.proxy = "127.0.0.1:1";  // the manual proxy is not used while a script answers
  lookup.answers["uc.proxied.test"] = "PROXY " + Address(*first);
  lookup.answers["up.proxied.test"] = "PROXY " + Address(*second) + "; DIRECT";

  EXPECT_EQ(Query(UrlOf(*storage, "uc.proxied.test")).code, 200);
  EXPECT_STREQ(Tarvo_HttpClient_RouteText(&client), ("proxy http://" + Address(*first) + " (PAC)").c_str());
  EXPECT_EQ(Query(UrlOf(*storage, "up.proxied.test")).code, 200);
  EXPECT_EQ(Query(UrlOf(*storage, "up.proxied.test")).code, 200);
  EXPECT_STREQ(Tarvo_HttpClient_RouteText(&client), ("proxy http://" + Address(*second) + " (PAC)").c_str());
  EXPECT_EQ(first->Log().size(), 1u);
  EXPECT_EQ(second->Log().size(), 2u);
  EXPECT_EQ(lookup.asked, (std::vector<std::string>{"pac uc.proxied.test", "pac up.proxied.test"}));
}

TEST_F(ProxyRouteTest, AnEntryThatCannotBeReachedPassesTheRequestToTheNext) {
  auto proxy = StartProxy();
  ASSERT_TRUE(proxy);
  auto storage = StartStorage();
  storage->server.SetUpHosts({UrlOf(*storage, "up.proxied.test")});
  lookup.pacUrl = "http://pac.example/proxy.pac";
  const std::string dead = "127.0.0.1:" + std::to_string(UnusedLoopbackPort());
  // Refused, then a name that does not resolve, then the proxy.
  const std::string answer =
      "PROXY " + dead + "; PROXY nowhere.invalid:3128; PROXY " + Address(*proxy) + "; DIRECT";
  lookup.answers["uc.proxied.test"] = answer;
  lookup.answers["up.proxied.test"] = answer;

  std::string token;
  const Tarvo_Status status = Upload(UrlOf(*storage, "uc.proxied.test"), "through the third", &token);
  ASSERT_EQ(status.code, 200) << status.message;
  EXPECT_EQ(Stored(*storage), "through the third");
  EXPECT_EQ(proxy->Log().size(), 2u);
  // One upload request: the passes to the next entry happen within the attempt.
  std::size_t uploads = 0;
  for (const standin::Request& request : storage->server.Requests()) uploads += request.path != "/v4/query";
  EXPECT_EQ(uploads, 1u);
  EXPECT_STREQ(Tarvo_HttpClient_RouteText(&client), ("proxy http://" + Address(*proxy) + " (PAC)").c_str());

  // Every proxy out of reach: DIRECT comes last.
  lookup.answers["ucproxied"] = "PROXY " + dead + "; DIRECT";
  EXPECT_EQ(Query(UrlOf(*storage, "ucproxied")).code, CURLE_COULDNT_RESOLVE_HOST);
  EXPECT_STREQ(Tarvo_HttpClient_RouteText(&client), "direct (PAC)");
  // Without DIRECT the request never goes around the proxies.
  lookup.answers["uc.corp.test"] = "PROXY " + dead;
  EXPECT_EQ(Query(UrlOf(*storage, "uc.corp.test")).code, CURLE_COULDNT_CONNECT);
  EXPECT_STREQ(Tarvo_HttpClient_RouteText(&client), ("proxy http://" + dead + " (PAC)").c_str());
}

// What becomes of a request whose first entry did not carry it: the next entry gets it only when
// nothing of it reached the first; the proxy's own answer to the request is the request's.
TEST_F(ProxyRouteTest, OnlyAHopThatNeverGotTheRequestPassesItToTheNextEntry) {
  auto next = StartProxy();
  auto tunnelRefusing = StartProxyWith({});  // maps no test name: 502 to every CONNECT and request
  Unanswering unanswering;
  ASSERT_TRUE(next && tunnelRefusing && unanswering.Ready());
  auto plain = StartStorage();
  auto secure = StartStorage(true);
  const std::string dead = "127.0.0.1:" + std::to_string(UnusedLoopbackPort());
  const struct {
    const char* name;
    std::string first;
    bool https;
    int code;  // the request's outcome
    bool nextCarries;
  } cases[] = {
      {"refused", dead, false, 200, true},
      {"name nobody resolves", "nowhere.invalid:3128", false, 200, true},
      {"connect never completes", unanswering.Address(), false, 200, true},
      {"tunnel refused", Address(*tunnelRefusing), true, 200, true},
      {"the proxy's own answer to the request", Address(*tunnelRefusing), false, 502, false},
  };
  lookup.pacUrl = "http://pac.example/proxy.pac";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(FreshClient(30000, 3));
    client.connectTimeoutMs = 1000;
    lookup.answers["uc.proxied.test"] = "PROXY " + c.first + "; PROXY " + Address(*next) + "; DIRECT";
    const std::size_t before = next->Log().size();
    const Tarvo_Status status = Query(UrlOf(c.https ? *secure : *plain, "uc.proxied.test", c.https));
    EXPECT_EQ(status.code, c.code) << status.message;
    EXPECT_EQ(next->Log().size(), before + (c.nextCarries ? 1 : 0));
    const std::string taken = c.nextCarries ? Address(*next) : c.first;
    EXPECT_STREQ(Tarvo_HttpClient_RouteText(&client), ("proxy http://" + taken + " (PAC)").c_str());
  }
}

// A file of size bytes that no tunnel's random bytes or other test's file hold by chance.
std::string FileOf(std::size_t size) {
  std::string content;
  for (std::size_t i = 0; content.size() < size; ++i) content += "block " + std::to_string(i) + ";";
  content.resize(size);
  return content;
}

// The sent= field of an attempt's line as its two numbers: what left, and what was declared.
std::pair<std::string, std::string> SentOf(const std::string& line) {
  const std::string sent = FieldOf(line, "sent");
  const std::size_t slash = sent.find('/');
  if (slash == std::string::npos) return {sent, ""};
  return {sent.substr(0, slash), sent.substr(slash + 1)};
}

// With the answer "PROXY bad; PROXY good; DIRECT" for an https upload host: a first proxy that
// fails before any byte of the form reached it passes the attempt on to the next entry, and the
// form is stored once, through the good proxy; DIRECT is never reached.
TEST_F(ProxyRouteTest, AFirstProxyThatFailsBeforeTheFormPassesTheUploadToTheNext) {
  auto good = StartProxy();
  ASSERT_TRUE(good);
  auto storage = StartStorage(true);
  const std::string port = std::to_string(storage->server.Port());
  storage->server.SetUpHosts({UrlOf(*storage, "up.proxied.test", true)});
  const struct {
    const char* name;
    Failing how;
    const char* kind;  // the first entry's keyword
  } cases[] = {
      {"CONNECT closed unanswered", Failing::CloseConnect, "PROXY"},
      {"CONNECT reset", Failing::ResetConnect, "PROXY"},
      {"CONNECT answered with no HTTP", Failing::GarbleConnect, "PROXY"},
      {"an https proxy's handshake reset", Failing::ResetHandshake, "HTTPS"},
  };
  const std::string content = FileOf(200 * 1024);
  lookup.pacUrl = "http://pac.example/proxy.pac";
  lookup.answers["uc.proxied.test"] = "PROXY " + Address(*good);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer bad(FailingProxy(c.how));
    ASSERT_NO_FATAL_FAILURE(FreshClient(30000, 3));
    KeepLines();
    lines.clear();
    storage->server.ClearRequests();
    lookup.answers["up.proxied.test"] =
        std::string(c.kind) + " 127.0.0.1:" + std::to_string(bad.Port()) + "; PROXY " + Address(*good) + "; DIRECT";

    std::string token;
    const Tarvo_Status status = Upload(UrlOf(*storage, "uc.proxied.test", true), content, &token);
    ASSERT_EQ(status.code, 200) << status.message;
    EXPECT_EQ(Stored(*storage), content);
    EXPECT_EQ(Uploads(*storage), 1u);
    EXPECT_EQ(transferLog.uploadAttempts, 1u) << "the next entry within the attempt";
    EXPECT_EQ(bad.Connections(), 1);
    ASSERT_FALSE(good->Log().empty());
    EXPECT_EQ(good->Log().back(), "CONNECT up.proxied.test:" + port + " 200");
    EXPECT_STREQ(Tarvo_HttpClient_RouteText(&client), ("proxy http://" + Address(*good) + " (PAC)").c_str());
    ASSERT_FALSE(lines.empty());
    const auto [sent, declared] = SentOf(lines.back());
    EXPECT_EQ(sent, declared) << lines.back();
    EXPECT_GT(std::stoll(sent), static_cast<long long>(content.size())) << lines.back();
    client.transferLog = nullptr;
  }
}

// The form goes out on the tunnel kept from the region query; the host stores it and the
// connection drops before an answer, as a proxy that passes no answer on would leave it. libcurl
// sends the request again by itself on a fresh connection to the same proxy, whose CONNECT is
// refused or never answered: the attempt ends there, with the form stored once. Going on to the
// next entry (DIRECT) would send it a second time.
TEST_F(ProxyRouteTest, AKeptTunnelThatCarriedTheFormEndsTheAttemptWhenItDrops) {
  auto storage = StartStorage(true);
  const std::string ucUrl = UrlOf(*storage, "uc.proxied.test", true);
  storage->server.SetUpHosts({ucUrl});  // the upload goes to the region query's host, on its tunnel
  const struct {
    const char* name;
    const char* refusal;  // the fresh CONNECT's answer; "": none
    int code;
    std::size_t fileBytes;
  } cases[] = {
      {"the fresh CONNECT refused with 502", "502 Bad Gateway", CURLE_RECV_ERROR, 200 * 1024},
      {"the fresh CONNECT refused with 503", "503 Service Unavailable", CURLE_RECV_ERROR, 200 * 1024},
      {"the fresh CONNECT unanswered", "", CURLE_OPERATION_TIMEDOUT, 200 * 1024},
      // The form of an empty file is its fields alone, which libcurl reads without the file part.
      {"an empty file, the fresh CONNECT refused", "502 Bad Gateway", CURLE_RECV_ERROR, 0},
  };
  lookup.pacUrl = "http://pac.example/proxy.pac";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = FileOf(c.fileBytes);
    std::atomic<int> connects{0};
    RawServer proxy(OneTunnelProxy(storage->server.Port(), c.refusal, &connects));
    ASSERT_NO_FATAL_FAILURE(FreshClient(30000, 0));
    client.connectTimeoutMs = 1000;
    KeepLines();
    lines.clear();
    storage->server.ClearRequests();
    standin::Fault dropped;
    dropped.close = standin::Fault::Close::BeforeAnswer;  // stored, then closed without an answer
    storage->server.ScriptFaults({standin::Fault{}, dropped});
    const std::string entry = "127.0.0.1:" + std::to_string(proxy.Port());
    lookup.answers["uc.proxied.test"] = "PROXY " + entry + "; DIRECT";

    std::string token;
    const Tarvo_Status status = Upload(ucUrl, content, &token);
    EXPECT_EQ(status.code, c.code) << status.message;
    EXPECT_EQ(Stored(*storage), content);
    EXPECT_EQ(Uploads(*storage), 1u) << "the form once";
    EXPECT_EQ(connects.load(), 2) << "the kept tunnel, then libcurl's fresh one";
    EXPECT_STREQ(Tarvo_HttpClient_RouteText(&client), ("proxy http://" + entry + " (PAC)").c_str())
        << "never DIRECT";
    ASSERT_EQ(lines.size(), 2u);
    // The line counts the form that left on the kept tunnel, though libcurl's own figures were
    // those of the fresh connection that sent nothing.
    const auto [sent, declared] = SentOf(lines.back());
    EXPECT_EQ(sent, declared) << lines.back();
    EXPECT_GT(std::stoll(sent), static_cast<long long>(content.size())) << lines.back();
    client.transferLog = nullptr;
  }
}

// A first entry that is dead (its connect never completes, or it never answers the CONNECT; an
// HTTP proxy or a SOCKS 4 one) and a host that answers every upload 503, so that all four attempts
// run: the region query waits out the dead entry's share once, and every later request of the run
// tries the next entry first.
TEST_F(ProxyRouteTest, ADeadEntryCostsItsWaitOnceInTheRun) {
  Unanswering blackHole;
  RawServer silent([](int fd) {
    (void)ReadHead(fd);
    AwaitClose(fd);
  });
  auto good = StartProxy();
  ASSERT_TRUE(good && blackHole.Ready());
  auto storage = StartStorage(true);
  storage->server.SetUpHosts({UrlOf(*storage, "up.proxied.test", true)});
  const struct {
    const char* name;
    std::string entry;
  } cases[] = {
      {"its connect never completes", "PROXY " + blackHole.Address()},
      {"it never answers the CONNECT", "PROXY 127.0.0.1:" + std::to_string(silent.Port())},
      // Both hops of a SOCKS 4 entry are remembered: its 4a hop, passed over while the proxy
      // could not be reached, would otherwise be tried first by the next request.
      {"a SOCKS 4 entry whose connect never completes", "SOCKS " + blackHole.Address()},
  };
  lookup.pacUrl = "http://pac.example/proxy.pac";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(FreshClient(30000, 3));
    client.connectTimeoutMs = 1500;
    KeepLines();
    lines.clear();
    storage->server.ClearRequests();
    storage->server.ScriptFaults({standin::Fault{}, ScriptedAnswer(503), ScriptedAnswer(503), ScriptedAnswer(503),
                                  ScriptedAnswer(503)});
    const std::string answer = c.entry + "; PROXY " + Address(*good);
    lookup.answers["uc.proxied.test"] = answer;
    lookup.answers["up.proxied.test"] = answer;

    std::string token;
    const Tarvo_Status status = Upload(UrlOf(*storage, "uc.proxied.test", true), "refused four times", &token);
    EXPECT_EQ(status.code, 503) << status.message;
    EXPECT_EQ(Uploads(*storage), 4u);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_GE(std::stoll(FieldOf(lines[0], "elapsed")), 1400) << "the region query waited: " << lines[0];
    for (std::size_t i = 1; i < lines.size(); ++i) {
      EXPECT_LT(std::stoll(FieldOf(lines[i], "elapsed")), 1400) << "attempt " << i << " waited: " << lines[i];
    }
    client.transferLog = nullptr;
  }
  EXPECT_EQ(silent.Connections(), 1) << "asked once in the run";
}

// Three entries: each with entries after it connects within its share of what is left, so two
// whose connects never complete take a third of the limit each (1000 ms, then half of the 2000
// left), and the third entry carries the request in the rest.
TEST_F(ProxyRouteTest, ThreeEntriesShareTheRequestsOneLimit) {
  Unanswering first;
  Unanswering second;
  auto proxy = StartProxy();
  ASSERT_TRUE(proxy && first.Ready() && second.Ready());
  auto storage = StartStorage();
  lookup.pacUrl = "http://pac.example/proxy.pac";
  lookup.answers["uc.proxied.test"] =
      "PROXY " + first.Address() + "; PROXY " + second.Address() + "; PROXY " + Address(*proxy);
  client.totalTimeoutMs = 0;
  client.queryTimeoutMs = 3000;
  client.connectTimeoutMs = 0;
  const auto started = std::chrono::steady_clock::now();
  const Tarvo_Status status = Query(UrlOf(*storage, "uc.proxied.test"));
  const long long elapsed = MsSince(started);
  EXPECT_EQ(status.code, 200) << status.message;
  EXPECT_GE(elapsed, 1900) << "a third of 3000 ms, then half of what was left";
  EXPECT_LT(elapsed, 2900) << "the third entry had time left";
  EXPECT_EQ(proxy->Log().size(), 1u);
}

// For the region query, which sends nothing the next entry should not see: the host's answer that
// broke off half way is an answer, and the query ends with it; a TLS handshake with the host that
// failed through the tunnel is no answer, and the next entry carries the query.
TEST_F(ProxyRouteTest, WhetherTheHostAnsweredDecidesTheRegionQuerysNextEntry) {
  auto first = StartProxy();
  auto second = StartProxy();
  ASSERT_TRUE(first && second);
  auto plain = StartStorage();
  auto secure = StartStorage(true);
  lookup.pacUrl = "http://pac.example/proxy.pac";
  lookup.answers["uc.proxied.test"] = "PROXY " + Address(*first) + "; PROXY " + Address(*second);

  standin::Fault halfway;
  halfway.close = standin::Fault::Close::HalfwayAnswer;
  plain->server.ScriptFaults({halfway});
  EXPECT_EQ(Query(UrlOf(*plain, "uc.proxied.test")).code, CURLE_PARTIAL_FILE);
  EXPECT_TRUE(second->Log().empty()) << testing::PrintToString(second->Log());

  ASSERT_NO_FATAL_FAILURE(FreshClient(30000, 3));
  secure->server.CloseNextHandshakes(1);
  const Tarvo_Status status = Query(UrlOf(*secure, "uc.proxied.test", true));
  EXPECT_EQ(status.code, 200) << status.message;
  EXPECT_EQ(second->Log().size(), 1u);
  EXPECT_STREQ(Tarvo_HttpClient_RouteText(&client), ("proxy http://" + Address(*second) + " (PAC)").c_str());
}

// A proxy that reads the whole form, passes it on and holds its answer (as one that scans uploads
// may): the attempt ends on its whole limit, on a connection of its own and on the one the region
// query left open alike. The host gets the form once per attempt, through that proxy alone: never
// through the next entry, never direct.
TEST_F(ProxyRouteTest, AProxyThatHoldsTheAnswerToTheFormEndsTheAttempt) {
  const struct {
    const char* name;
    bool keepAlive;
    int connections;  // the holder's connections over the query and two attempts
  } cases[] = {
      {"each request on a new connection", false, 3},
      {"the first attempt on the region query's connection", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin::ProxyOptions options;
    options.names = kProxiedNames;
    options.keepAlive = c.keepAlive;
    options.holdFrom = 2;  // the region query is answered, every upload held
    auto holder = StartProxyWith(options);
    auto next = StartProxy();
    ASSERT_TRUE(holder && next);
    auto storage = StartStorage();
    storage->server.SetUpHosts({UrlOf(*storage, "up.proxied.test")});
    ASSERT_NO_FATAL_FAILURE(FreshClient(1500, 1));
    KeepLines();
    lookup.pacUrl = "http://pac.example/proxy.pac";
    const std::string answer = "PROXY " + Address(*holder) + "; PROXY " + Address(*next) + "; DIRECT";
    lookup.answers["uc.proxied.test"] = answer;
    lookup.answers["up.proxied.test"] = answer;

    std::string token;
    const Tarvo_Status status = Upload(UrlOf(*storage, "uc.proxied.test"), "held at the proxy", &token);
    EXPECT_EQ(status.code, CURLE_OPERATION_TIMEDOUT) << status.message;
    EXPECT_EQ(transferLog.uploadAttempts, 2u);
    EXPECT_EQ(Uploads(*storage), 2u) << "the form once per attempt";
    EXPECT_TRUE(next->Log().empty()) << testing::PrintToString(next->Log());
    const std::string upload = "POST " + UrlOf(*storage, "up.proxied.test") + "/ held";
    EXPECT_EQ(holder->Log(), (std::vector<std::string>{"POST " + UrlOf(*storage, "uc.proxied.test") +
                                                           "/v4/query?ak=AK&bucket=photos 200",
                                                       upload, upload}));
    EXPECT_EQ(holder->Connections(), c.connections);
    EXPECT_STREQ(Tarvo_HttpClient_RouteText(&client),
                 ("proxy http://" + Address(*holder) + " (PAC)").c_str());
    client.transferLog = nullptr;
  }
}

// Eight entries whose connects never complete: the request's one whole limit holds them all, where
// each hop with a limit of its own would take eight times as long.
TEST_F(ProxyRouteTest, TheRegionQuerysEntriesShareItsOneLimit) {
  std::vector<std::unique_ptr<Unanswering>> entries;
  std::string answer;
  for (int i = 0; i < 8; ++i) {
    entries.push_back(std::make_unique<Unanswering>());
    ASSERT_TRUE(entries.back()->Ready());
    answer += "PROXY " + entries.back()->Address() + "; ";
  }
  auto storage = StartStorage();
  lookup.pacUrl = "http://pac.example/proxy.pac";
  lookup.answers["uc.proxied.test"] = answer;
  client.totalTimeoutMs = 0;
  client.queryTimeoutMs = 1500;
  client.connectTimeoutMs = 600;  // each entry alone gives up well within the limit
  auto started = std::chrono::steady_clock::now();
  const Tarvo_Status status = Query(UrlOf(*storage, "uc.proxied.test"));
  EXPECT_EQ(status.code, CURLE_OPERATION_TIMEDOUT) << status.message;
  EXPECT_GE(MsSince(started), 1400);
  EXPECT_LT(MsSince(started), 3000) << "eight entries of 600 ms each would take 4800";
  EXPECT_EQ(storage->server.RequestCount(), 0u);

  // Later in the same run the entries that failed come last: a request whose answer names one of
  // them first goes to the working proxy at once.
  auto proxy = StartProxy();
  ASSERT_TRUE(proxy);
  lookup.answers["up.proxied.test"] = "PROXY " + entries[0]->Address() + "; PROXY " + Address(*proxy);
  client.queryTimeoutMs = 3000;
  client.connectTimeoutMs = 0;
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(Query(UrlOf(*storage, "up.proxied.test")).code, 200);
  EXPECT_LT(MsSince(started), 1400) << "the failed entry was tried last";
  EXPECT_EQ(proxy->Log().size(), 1u);

  // In a new run, without a connect limit of the client's, an entry that never connects takes its
  // share of the limit (half of it, with two entries), and the next entry carries the request in
  // the rest.
  ASSERT_NO_FATAL_FAILURE(FreshClient(0, 3));
  client.queryTimeoutMs = 3000;
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(Query(UrlOf(*storage, "up.proxied.test")).code, 200);
  EXPECT_GE(MsSince(started), 1400) << "the first entry had half of the limit to connect";
  EXPECT_EQ(proxy->Log().size(), 2u);
}

TEST_F(ProxyRouteTest, AutomaticConfigurationSeesOnlyTheOriginOfAnHttpsUrl) {
  lookup.pacUrl = "http://pac.example/proxy.pac";
  const struct {
    const char* url;
    const char* asked;
  } cases[] = {
      {"https://uc.proxied.test:8443/v4/query?ak=SECRET-AK&bucket=photos", "https://uc.proxied.test:8443/"},
      {"https://up.proxied.test/some/path#part", "https://up.proxied.test:443/"},
      {"uc.corp.test/v4/query?ak=SECRET-AK", "https://uc.corp.test:443/"},  // no scheme: https
      // Plain http crosses the proxy whole anyway.
      {"http://ucproxied:8080/v4/query?ak=AK", "http://ucproxied:8080/v4/query?ak=AK"},
  };
  for (const auto& c : cases) {
    lookup.askedUrls.clear();
    cJSON* reply = nullptr;
    (void)Tarvo_HttpClient_Post(&client, c.url, &reply);  // the script can't be fetched: direct
    EXPECT_EQ(lookup.askedUrls, std::vector<std::string>{c.asked}) << c.url;
  }
}

// An upload host behind a proxy that can't be reached, or settings with none usable: how many
// attempts the upload makes, and what its line says.
TEST_F(ProxyRouteTest, AnUnreachableProxyIsRetriedAndSettingsWithNoneUsableAreNot) {
  auto proxy = StartProxy();
  ASSERT_TRUE(proxy);
  auto storage = StartStorage();
  storage->server.SetUpHosts({UrlOf(*storage, "up.proxied.test")});
  const std::string dead = "127.0.0.1:" + std::to_string(UnusedLoopbackPort());
  const struct {
    const char* name;
    std::string upAnswer;
    int code;
    std::uint32_t attempts;
    const char* route;
  } cases[] = {
      {"refused", "PROXY " + dead, CURLE_COULDNT_CONNECT, 4, nullptr},
      {"name nobody resolves", "PROXY nowhere.invalid:3128", CURLE_COULDNT_RESOLVE_PROXY, 4, nullptr},
      {"a bad port only", "PROXY " + Address(*proxy) + "0000", Tarvo_Code_NoUsableProxy, 1,
       "no usable proxy (PAC)"},
      {"unusable entries only", "PROXY bad:0; PROXY pr\xc3\xb6xy:3128", Tarvo_Code_NoUsableProxy, 1,
       "no usable proxy (PAC)"},
      {"an answer whose list could not be taken", "UNKNOWN", Tarvo_Code_NoUsableProxy, 1,
       "no usable proxy (PAC)"},
  };
  lookup.pacUrl = "http://pac.example/proxy.pac";
  lookup.answers["uc.proxied.test"] = "PROXY " + Address(*proxy);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(FreshClient(30000, 3));
    KeepLines();
    lines.clear();
    lookup.answers["up.proxied.test"] = c.upAnswer;
    storage->server.ClearRequests();

    std::string token;
    const Tarvo_Status status = Upload(UrlOf(*storage, "uc.proxied.test"), "the file", &token);
    EXPECT_EQ(status.code, c.code) << status.message;
    EXPECT_EQ(transferLog.uploadAttempts, c.attempts);
    EXPECT_EQ(Uploads(*storage), 0u) << "nothing went around the proxies";
    if (c.route != nullptr) {
      EXPECT_STREQ(status.message, Tarvo_Proxy_NoneUsable);
      ASSERT_FALSE(lines.empty());
      EXPECT_NE(lines.back().find(c.route), std::string::npos) << lines.back();
      EXPECT_NE(lines.back().find("9985"), std::string::npos) << lines.back();
    }
    client.transferLog = nullptr;
  }
}

TEST_F(ProxyRouteTest, AScriptThatCannotBeFetchedMeansTheManualProxyOrDirect) {
  auto proxy = StartProxy();
  ASSERT_TRUE(proxy);
  auto storage = StartStorage();
  lookup.pacUrl = "http://127.0.0.1:1/proxy.pac";  // the fake answers nothing for any host
  EXPECT_EQ(Query(UrlOf(*storage, "uc.proxied.test")).code, CURLE_COULDNT_RESOLVE_HOST);
  EXPECT_STREQ(Tarvo_HttpClient_RouteText(&client), "direct (no script)");
  EXPECT_TRUE(proxy->Log().empty());

  Tarvo_HttpClient_Dispose(&client);
  ASSERT_TRUE(Tarvo_HttpClient_Create(&client));
  lookup.proxy = Address(*proxy);
  ASSERT_TRUE(Tarvo_HttpClient_UseProxyLookup(&client, &kFakeOps, &lookup));
  EXPECT_EQ(Query(UrlOf(*storage, "uc.proxied.test")).code, 200);
  EXPECT_STREQ(Tarvo_HttpClient_RouteText(&client),
               ("proxy http://" + Address(*proxy) + " (manual)").c_str());
}

// Settings the system holds but the program could not take (no memory to convert them): whatever
// they named is not known, so the request goes nowhere, not straight to the host.
TEST_F(ProxyRouteTest, SettingsThatCouldNotBeTakenSendNothing) {
  auto proxy = StartProxy();
  ASSERT_TRUE(proxy);
  auto storage = StartStorage();
  lookup.proxy = Address(*proxy);  // what was taken; the bypass list, say, was lost
  lookup.incomplete = true;
  const Tarvo_Status status = Query(UrlOf(*storage, "uc.proxied.test"));
  EXPECT_EQ(status.code, Tarvo_Code_NoUsableProxy) << status.message;
  EXPECT_STREQ(Tarvo_HttpClient_RouteText(&client), "no usable proxy (settings)");
  EXPECT_EQ(storage->server.RequestCount(), 0u);
  EXPECT_TRUE(proxy->Log().empty());

  // With a script configured too, whose answer names a working proxy: the answer does not stand
  // in for the settings that were lost.
  ASSERT_NO_FATAL_FAILURE(FreshClient(30000, 3));
  lookup.pacUrl = "http://pac.example/proxy.pac";
  lookup.answers["uc.proxied.test"] = "PROXY " + Address(*proxy);
  const Tarvo_Status scripted = Query(UrlOf(*storage, "uc.proxied.test"));
  EXPECT_EQ(scripted.code, Tarvo_Code_NoUsableProxy) << scripted.message;
  EXPECT_STREQ(Tarvo_HttpClient_RouteText(&client), "no usable proxy (settings)");
  EXPECT_EQ(storage->server.RequestCount(), 0u);
  EXPECT_TRUE(proxy->Log().empty());
}

TEST_F(ProxyRouteTest, DetectionThatFindsNothingIsAskedOnceInTheRun) {
  auto proxy = StartProxy();
  ASSERT_TRUE(proxy);
  auto storage = StartStorage();
  lookup.autoDetect = true;
  lookup.pacUrl = "http://pac.example/proxy.pac";
  lookup.answers["uc.proxied.test"] = "PROXY " + Address(*proxy);
  lookup.answers["up.proxied.test"] = "PROXY " + Address(*proxy);
  EXPECT_EQ(Query(UrlOf(*storage, "uc.proxied.test")).code, 200);
  EXPECT_EQ(Query(UrlOf(*storage, "up.proxied.test")).code, 200);
  EXPECT_EQ(Query(UrlOf(*storage, "uc.proxied.test")).code, 200);
  EXPECT_EQ(lookup.asked, (std::vector<std::string>{"detect uc.proxied.test", "pac uc.proxied.test",
                                                    "pac up.proxied.test"}));

  // Detection that finds a script is followed, per host.
  Tarvo_HttpClient_Dispose(&client);
  ASSERT_TRUE(Tarvo_HttpClient_Create(&client));
  lookup.asked.clear();
  lookup.detectionFinds = true;
  lookup.pacUrl.clear();
  ASSERT_TRUE(Tarvo_HttpClient_UseProxyLookup(&client, &kFakeOps, &lookup));
  EXPECT_EQ(Query(UrlOf(*storage, "uc.proxied.test")).code, 200);
  EXPECT_EQ(Query(UrlOf(*storage, "up.proxied.test")).code, 200);
  EXPECT_STREQ(Tarvo_HttpClient_RouteText(&client),
               ("proxy http://" + Address(*proxy) + " (auto-detect)").c_str());
  EXPECT_EQ(lookup.asked, (std::vector<std::string>{"detect uc.proxied.test", "detect up.proxied.test"}));
}

TEST_F(ProxyRouteTest, AProxyThatRefusesTheUsersCredentialsEndsTheRequestWith407) {
  auto refusing = StartProxy(true);
  auto next = StartProxy();
  ASSERT_TRUE(refusing && next);
  auto plain = StartStorage();
  auto secure = StartStorage(true);
  lookup.pacUrl = "http://pac.example/proxy.pac";
  const std::string answer = "PROXY " + Address(*refusing) + "; PROXY " + Address(*next) + "; DIRECT";
  lookup.answers["uc.proxied.test"] = answer;

  for (const std::string& url : {UrlOf(*plain, "uc.proxied.test"), UrlOf(*secure, "uc.proxied.test", true)}) {
    const Tarvo_Status status = Query(url);
    EXPECT_EQ(status.code, 407) << url;
    EXPECT_STREQ(status.message, Tarvo_Proxy_Refused) << url;
  }
  // Nothing went past it: not to the next proxy, not direct, not to the service.
  EXPECT_TRUE(next->Log().empty());
  EXPECT_EQ(plain->server.RequestCount() + secure->server.RequestCount(), 0u);
  for (const std::string& line : refusing->Log()) {
    if (line.rfind("auth ", 0) == 0) {
      EXPECT_TRUE(line == "auth NTLM" || line == "auth Negotiate") << line;
    }
  }
}

TEST_F(ProxyRouteTest, TheCredentialsOfferedAreTheLoggedOnUsersNeverAPassword) {
  // NTLM with the empty user name and password: on Windows the system's security package fills in
  // the logged-on user; here libcurl's own NTLM shows that it answers the challenge with them.
  auto ntlm = StartProxy(true, {"NTLM"});
  // A proxy that asks for a password (Basic, Digest) gets none.
  auto password = StartProxy(true, {"Basic realm=\"corp\"", "Digest realm=\"corp\", nonce=\"n\""});
  ASSERT_TRUE(ntlm && password);
  auto storage = StartStorage();
  lookup.pacUrl = "http://pac.example/proxy.pac";
  lookup.answers["uc.proxied.test"] = "PROXY " + Address(*ntlm);
  lookup.answers["up.proxied.test"] = "PROXY " + Address(*password);

  EXPECT_EQ(Query(UrlOf(*storage, "uc.proxied.test")).code, 407);
  const std::vector<std::string> log = ntlm->Log();
  EXPECT_NE(std::find(log.begin(), log.end(), "auth NTLM"), log.end()) << testing::PrintToString(log);
  EXPECT_EQ(Query(UrlOf(*storage, "up.proxied.test")).code, 407);
  for (const std::string& line : password->Log())
    EXPECT_EQ(line.rfind("auth ", 0), std::string::npos) << line;
  EXPECT_EQ(storage->server.RequestCount(), 0u);
}

// Environment variables that would name proxies for libcurl; the routes never read them.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxyUrl) {
    for (const char* name : kNames) setenv(name, proxyUrl.c_str(), 1);
    setenv("no_proxy", "*", 1);
    setenv("NO_PROXY", "*", 1);
  }
  ~ProxyEnvironment() {
    for (const char* name : kNames) unsetenv(name);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
  }

 private:
  static constexpr const char* kNames[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY",
                                           "all_proxy"};
};

TEST_F(ProxyRouteTest, TheEnvironmentIsNeverRead) {
  auto chosen = StartProxy();
  auto fromEnvironment = StartProxy();
  ASSERT_TRUE(chosen && fromEnvironment);
  auto storage = StartStorage();
  const ProxyEnvironment environment(fromEnvironment->Url());
  lookup.proxy = Address(*chosen);
  // no_proxy=* would send this request direct, were it read.
  EXPECT_EQ(Query(UrlOf(*storage, "uc.proxied.test")).code, 200);
  EXPECT_EQ(chosen->Log().size(), 1u);
  // Without settings: direct, and the environment's proxy is not used either.
  Tarvo_HttpClient_Dispose(&client);
  ASSERT_TRUE(Tarvo_HttpClient_Create(&client));
  lookup.proxy.clear();
  ASSERT_TRUE(Tarvo_HttpClient_UseProxyLookup(&client, &kFakeOps, &lookup));
  setenv("no_proxy", "", 1);
  setenv("NO_PROXY", "", 1);
  EXPECT_EQ(Query(UrlOf(*storage, "uc.proxied.test")).code, CURLE_COULDNT_RESOLVE_HOST);
  EXPECT_STREQ(Tarvo_HttpClient_RouteText(&client), "direct");
  EXPECT_TRUE(fromEnvironment->Log().empty());
}

TEST(ProxyRouteLinux, TheSystemHasNoSettingsSoEveryRequestGoesDirect) {
  Tarvo_SystemProxySettings settings{1, strdup("x"), nullptr, nullptr, false};
  Tarvo_SystemProxy_ReleaseSettings(&settings);
  ASSERT_TRUE(Tarvo_SystemProxy_ReadSettings(&settings));
  EXPECT_EQ(settings.autoDetect, 0);
  EXPECT_EQ(settings.pacUrl, nullptr);
  EXPECT_EQ(settings.proxy, nullptr);
  EXPECT_EQ(settings.bypass, nullptr);
  char* list = strdup("left");
  char* kept = list;
  EXPECT_EQ(Tarvo_SystemProxy_Resolve("http://up.proxied.test/", nullptr, &list),
            Tarvo_SystemProxyAnswer::Failed);
  EXPECT_EQ(list, nullptr);
  std::free(kept);

  // A client that asks the system, with a proxy in the environment: direct.
  curl_global_init(CURL_GLOBAL_ALL);
  auto proxy = StartProxy();
  ASSERT_TRUE(proxy);
  {
    const ProxyEnvironment environment(proxy->Url());
    RunningStandin storage;
    Tarvo_HttpClient client{};
    ASSERT_TRUE(Tarvo_HttpClient_Create(&client));
    EXPECT_STREQ(Tarvo_HttpClient_RouteText(&client), "direct");
    cJSON* reply = nullptr;
    const std::string url = "http://uc.proxied.test:" + std::to_string(storage.server.Port()) + "/v4/query";
    EXPECT_EQ(Tarvo_HttpClient_Post(&client, url.c_str(), &reply).code, CURLE_COULDNT_RESOLVE_HOST);
    EXPECT_STREQ(Tarvo_HttpClient_RouteText(&client), "direct");
    // The lookup can't be changed once the client has its routing state.
    FakeLookup lookup;
    EXPECT_FALSE(Tarvo_HttpClient_UseProxyLookup(&client, &kFakeOps, &lookup));
    Tarvo_HttpClient_Dispose(&client);
  }
  EXPECT_TRUE(proxy->Log().empty());
  curl_global_cleanup();
}

}  // namespace
