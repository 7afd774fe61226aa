// End to end over https, the way every real upload travels: the storage stand-in speaks TLS with
// certificates made for this run by tests/support/make-test-certs.sh, tarvo-upload-testhosts
// trusts the run's CA through TARVO_TEST_CA_FILE, and nemra-host logs what the window hears.
// The stream mode and the regionHttps setting are driven in-process through the upload library.
//
// The hosts are named localhost (a certificate names a host, not an address); the stand-in
// listens on 127.0.0.1.
#if defined(TARVO_PROGRAM_TARVO_UPLOAD_TESTHOSTS) && defined(TARVO_PROGRAM_NEMRA_HOST) && \
    defined(TARVO_PROGRAM_TARVO_UPLOAD)

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/service_endpoints.h"
#include "http/http_client.h"
#include "http/http_post.h"
#include "platform/win_api.h"
#include "region/upload_hosts.h"
#include "standins/storage/storage_server.h"
#include "tests/support/child_process.h"
#include "tests/support/upload_client.h"
#include "tests/support/end_to_end.h"
#include "tests/support/random_bytes.h"
#include "tests/support/storage_standin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_host_window.h"
#include "upload/form_upload.h"

namespace {

constexpr const char* kBucket = "photos";
// A run whose every attempt fails fast (a refused certificate, a cut handshake) ends well within
// this, also under valgrind; a hang would last until the program's 100 s stall limit.
constexpr auto kNoHang = std::chrono::seconds(60);

std::string ResultLine(long code) {
  return "post msg=0x1105 wParam=0 lParam=" + std::to_string(code);
}

// The stand-in with one of the run's server certificates ("" for plain http).
std::unique_ptr<standin::StorageServer> StartStandin(const std::string& root, const std::string& certificate,
                                                     std::size_t readRate = 0) {
  standin::Options options;
  options.rootDir = root;
  options.readRateBytesPerSecond = readRate;
  if (!certificate.empty()) {
    options.tlsCertFile = TestCertificate(certificate + ".pem");
    options.tlsKeyFile = TestCertificate(certificate + ".key");
  }
  auto server = std::make_unique<standin::StorageServer>(options);
  if (!server->Start()) return nullptr;
  return server;
}

std::size_t UploadCount(const standin::StorageServer& server) {
  const std::vector<standin::Request> requests = server.Requests();
  return static_cast<std::size_t>(std::count_if(
      requests.begin(), requests.end(), [](const standin::Request& r) { return r.path != "/v4/query"; }));
}

class HttpsEndToEnd : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    storage_ = StartStandin(dir_.Path("store"), "localhost");
    ASSERT_NE(storage_, nullptr);
    ASSERT_EQ(storage_->Url().rfind("https://localhost:", 0), 0u);
  }

  // Runs the test variant on one file with the configuration hosts ucHosts (";" between them),
  // trusting the test CA unless told not to, with env added to its environment.
  UploaderRun Upload(const std::string& path, const std::string& key, const std::string& ucHosts,
                     std::vector<std::string> env = {}, bool trustTestCa = true) {
    env.insert(env.end(), windowEnv_.begin(), windowEnv_.end());
    env.push_back("TARVO_TEST_UC_HOSTS=" + ucHosts);
    env.push_back("TARVO_TEST_UP_HOST=" + storage_->Url());
    if (trustTestCa) env.push_back("TARVO_TEST_CA_FILE=" + TestCertificate("ca.pem"));
    return RunUploader({path + "," + Token() + "," + key + ","}, env);
  }

  std::string LastHostLine() {
    const std::vector<std::string> log = HostLog();
    return log.empty() ? std::string() : log.back();
  }

  // The run ended on its own, told the window this code once, and left nothing stored anywhere.
  void ExpectFailedRun(const UploaderRun& run, long code) {
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_LT(run.took, kNoHang);
    EXPECT_EQ(run.standardError.find(Token()), std::string::npos) << run.standardError;
    // Records of nothing sent may come first when the attempts take longer than the interval.
    const std::vector<std::string> log = HostLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), ResultLine(code));
    for (std::size_t i = 0; i + 1 < log.size(); ++i) EXPECT_EQ(log[i].rfind("copydata ", 0), 0u) << log[i];
    EXPECT_EQ(UploadCount(*storage_), 0u);
    EXPECT_FALSE(PathExists(storage_->StoredPath(kBucket, "k.bin")));
  }

  static bool PathExists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
  }

  std::string Token() const { return standin::MintToken("tls-ak", "standin-secret", kBucket); }

  std::unique_ptr<standin::StorageServer> storage_;
};

TEST_F(HttpsEndToEnd, AWholeRunOverTlsStoresTheFileWithProgressAndSuccessAtTheWindow) {
  storage_ = StartStandin(dir_.Path("store"), "localhost", 2 * 1024 * 1024);  // seconds: records
  ASSERT_NE(storage_, nullptr);
  StartHost();
  const std::string bytes = RandomBytes(3 * 1024 * 1024 + 17, 11);
  const std::string path = dir_.WriteFile("movie.bin", bytes);

  const UploaderRun run = Upload(path, "clips/movie.bin", storage_->Url());
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.standardError, "");
  const std::vector<std::string> log = HostLog();
  ASSERT_GE(log.size(), 2u) << "no progress record";
  EXPECT_EQ(log.back(), ResultLine(0));
  for (std::size_t i = 0; i + 1 < log.size(); ++i)
    EXPECT_NE(log[i].find(" text=clips/movie.bin,"), std::string::npos) << log[i];
  // Both the region query and the upload went to the TLS server, the only one there is.
  const std::vector<standin::Request> requests = storage_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v4/query");
  EXPECT_EQ(requests[1].status, 200);
  EXPECT_EQ(ReadWholeFile(storage_->StoredPath(kBucket, "clips/movie.bin")), bytes);
}

TEST_F(HttpsEndToEnd, SchemeLessRegionHostsBecomeHttpsAndReachTheTlsStandin) {
  StartHost();
  // The region answer names the upload host without a scheme; only https:// reaches it.
  storage_->SetUpHosts({"localhost:" + std::to_string(storage_->Port())});
  const std::string bytes = RandomBytes(70000, 12);
  const UploaderRun run = Upload(dir_.WriteFile("a.bin", bytes), "k.bin", storage_->Url());
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(LastHostLine(), ResultLine(0));
  EXPECT_EQ(ReadWholeFile(storage_->StoredPath(kBucket, "k.bin")), bytes);
}

// The shipped program's trust: the system's store, whatever the environment says. The test
// variant without TARVO_TEST_CA_FILE trusts exactly what the shipped program trusts, and the
// usual variables that other programs take their CAs from change nothing.
TEST_F(HttpsEndToEnd, WithoutTheTestCaFileACertificateOfTheTestCaIsRefused) {
  StartHost();
  const std::string ca = TestCertificate("ca.pem");
  const UploaderRun run =
      Upload(dir_.WriteFile("a.bin", "abc"), "k.bin", storage_->Url(),
             {"SSL_CERT_FILE=" + ca, "SSL_CERT_DIR=" + std::filesystem::path(ca).parent_path().string(),
              "CURL_CA_BUNDLE=" + ca},
             false);
  // The region query fails on every configuration host, and with it the upload.
  ExpectFailedRun(run, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(storage_->RequestCount(), 0u);
}

TEST_F(HttpsEndToEnd, TheShippedProgramHasNoTestSettingsToRead) {
  const std::string program = ReadWholeFile(TARVO_PROGRAM_TARVO_UPLOAD);
  ASSERT_FALSE(program.empty());
  // Nor any way to shorten its limits: they are fixed in the shipped program.
  const std::string variant = ReadWholeFile(TARVO_PROGRAM_TARVO_UPLOAD_TESTHOSTS);
  for (const char* name :
       {"TARVO_TEST_CA_FILE", "TARVO_TEST_UC_HOSTS", "TARVO_TEST_UP_HOST", "TARVO_TEST_QUERY_TIMEOUT_MS",
        "TARVO_TEST_STALL_SECONDS", "TARVO_TEST_CONNECT_TIMEOUT_MS"}) {
    EXPECT_EQ(program.find(name), std::string::npos) << name;
    EXPECT_NE(variant.find(name), std::string::npos) << name;
  }
}

const char* const kBadCertificates[] = {"unknown-ca", "wrong-name", "expired"};

class BadCertificates : public HttpsEndToEnd, public ::testing::WithParamInterface<const char*> {};

// Two upload hosts with the bad certificate: four attempts, alternating, each refused by the
// client before the form goes out.
TEST_P(BadCertificates, OnTheUploadHostsSpendTheRetriesAcrossTheHosts) {
  auto first = StartStandin(dir_.Path("store"), GetParam());
  auto second = StartStandin(dir_.Path("store"), GetParam());
  ASSERT_TRUE(first && second);
  storage_->SetUpHosts({first->Url(), second->Url()});
  StartHost();
  const UploaderRun run = Upload(dir_.WriteFile("a.bin", RandomBytes(20000, 13)), "k.bin", storage_->Url());
  ExpectFailedRun(run, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(first->ConnectionCount(), 2u);
  EXPECT_EQ(second->ConnectionCount(), 2u);
  EXPECT_EQ(first->RequestCount() + second->RequestCount(), 0u);
}

// The region query moves on from a configuration host whose certificate is refused, as it does
// from one that can't be reached; when every one refuses, the window hears that code.
TEST_P(BadCertificates, OnTheConfigurationHostsMoveTheQueryOnAndEndTheRunWhenAllFail) {
  auto bad = StartStandin(dir_.Path("store"), GetParam());
  ASSERT_NE(bad, nullptr);
  StartHost();
  const std::string path = dir_.WriteFile("a.bin", RandomBytes(20000, 14));

  const UploaderRun failed = Upload(path, "k.bin", bad->Url() + ";" + bad->Url());
  ExpectFailedRun(failed, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(bad->ConnectionCount(), 2u);
  EXPECT_EQ(storage_->ConnectionCount(), 0u);

  const UploaderRun recovered = Upload(path, "k.bin", bad->Url() + ";" + storage_->Url());
  EXPECT_EQ(recovered.exitCode, 0);
  EXPECT_EQ(LastHostLine(), ResultLine(0));
  EXPECT_EQ(bad->ConnectionCount(), 3u);
  EXPECT_EQ(bad->RequestCount(), 0u);
  EXPECT_TRUE(PathExists(storage_->StoredPath(kBucket, "k.bin")));
}

INSTANTIATE_TEST_SUITE_P(Certificates, BadCertificates, ::testing::ValuesIn(kBadCertificates),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           std::string name = param.param;
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

// Handshakes that can't complete: a server that speaks plain http on the https URL, and one that
// hangs up once the client's hello has arrived (for every attempt, or for the first only).
struct HandshakeCase {
  const char* name;
  bool plainServer;
  std::size_t cutHandshakes;
  long code;
  std::size_t connections;
};

const HandshakeCase kHandshakeCases[] = {
    {"PlainHttpServer", true, 0, CURLE_SSL_CONNECT_ERROR, 4},
    {"EveryHandshakeCut", false, 4, CURLE_SSL_CONNECT_ERROR, 4},
    {"FirstHandshakeCutThenStored", false, 1, 0, 2},
};

void PrintTo(const HandshakeCase& c, std::ostream* out) {
  *out << c.name;
}

class FailedHandshakes : public HttpsEndToEnd, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(FailedHandshakes, GiveAClearCodeAndAreRetriedAsTheTableSays) {
  const HandshakeCase& c = GetParam();
  auto upload = StartStandin(dir_.Path("store"), c.plainServer ? "" : "localhost");
  ASSERT_NE(upload, nullptr);
  upload->CloseNextHandshakes(c.cutHandshakes);
  storage_->SetUpHosts({"https://localhost:" + std::to_string(upload->Port())});
  StartHost();
  const UploaderRun run = Upload(dir_.WriteFile("a.bin", RandomBytes(20000, 15)), "k.bin", storage_->Url());
  EXPECT_EQ(upload->ConnectionCount(), c.connections);
  if (c.code != 0) {
    ExpectFailedRun(run, c.code);
    EXPECT_EQ(upload->RequestCount(), 0u);
  } else {
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(LastHostLine(), ResultLine(0));
    EXPECT_EQ(UploadCount(*upload), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedHandshakes, ::testing::ValuesIn(kHandshakeCases),
                         [](const ::testing::TestParamInfo<HandshakeCase>& param) {
                           return std::string(param.param.name);
                         });

// In-process: the upload library itself over https, with the run's CA in the service endpoints.
class HttpsUploadLibrary : public UploadClientTest {
 protected:
  void SetUp() override {
    storage_ = StartStandin(root_.path, "localhost");
    ASSERT_NE(storage_, nullptr);
    UploadClientTest::SetUp();
    url_ = storage_->Url();
    ca_ = TestCertificate("ca.pem");
    ucHosts_[0] = url_.c_str();
    Tarvo_Endpoints = {ucHosts_, 1, url_.c_str(), ca_.c_str()};
    token_ = standin::MintToken("tls-ak", "standin-secret", kBucket);
  }

  static void CountRecord(std::uint32_t, std::uint32_t) { ++records; }
  static std::int32_t NeverAbort(void*, const void*, std::int32_t) { return 0; }
  static inline int records = 0;

  TempDir root_;
  std::unique_ptr<standin::StorageServer> storage_;
  std::string url_, ca_, token_;
  const char* ucHosts_[1] = {};
};

TEST_F(HttpsUploadLibrary, StreamModeStoresTheFileByteForByteWithProgress) {
  const std::string bytes = RandomBytes(2 * 1024 * 1024 + 5, 16);
  const std::string path = root_.WriteFile("source.bin", bytes);
  Tarvo_UploadOptions options{};
  options.abortHook = NeverAbort;
  options.progressHook = CountRecord;
  records = 0;
  Tarvo_UploadReply reply{};
  const Tarvo_Status status =
      Tarvo_FormUpload_SendFile(&client, &reply, token_.c_str(), "s.bin", path.c_str(), &options);
  EXPECT_EQ(status.code, 200) << (status.message != nullptr ? status.message : "");
  EXPECT_GT(records, 0);
  EXPECT_EQ(ReadWholeFile(storage_->StoredPath(kBucket, "s.bin")), bytes);
  EXPECT_EQ(UploadCount(*storage_), 1u);
}

// The client's TLS options reach the handshake of a real request. OpenSSL (the TLS of this build)
// takes a certificate of the CA file as a trust anchor even when it is not a CA's own (a "partial
// chain") unless the request's options say CURLSSLOPT_NO_PARTIALCHAIN: with the server's
// certificate alone in the CA file, the region query goes through without the option and is
// refused with it.
TEST_F(HttpsUploadLibrary, TheClientsTlsOptionsReachTheHandshakeOfARequest) {
  const std::string serverOnly = TestCertificate("localhost.pem");
  Tarvo_Endpoints.caFile = serverOnly.c_str();
  client.retryLimit = 0;
  const std::string url = url_ + "/v4/query?ak=tls-ak&bucket=" + kBucket;
  for (const long options : {0L, static_cast<long>(CURLSSLOPT_NO_PARTIALCHAIN)}) {
    SCOPED_TRACE(options);
    client.sslOptions = options;
    cJSON* reply = nullptr;
    const Tarvo_Status status = Tarvo_HttpClient_Post(&client, url.c_str(), &reply);
    EXPECT_EQ(status.code, options == 0 ? 200 : CURLE_PEER_FAILED_VERIFICATION);
  }
}

// regionHttps decides the scheme of the region's scheme-less hosts: https reaches the TLS
// stand-in, http speaks plain text to it and stores nothing.
TEST_F(HttpsUploadLibrary, TheRegionHttpsSettingPicksTheSchemeOfSchemeLessHosts) {
  const std::string hostPort = "localhost:" + std::to_string(storage_->Port());
  storage_->SetUpHosts({hostPort});
  const std::string path = root_.WriteFile("source.bin", RandomBytes(30000, 17));
  for (const std::int32_t https : {1, 0}) {
    SCOPED_TRACE(https);
    clientSettings.retryLimit = 0;
    clientSettings.totalTimeoutMs = 20000;
    ASSERT_NO_FATAL_FAILURE(NewClient());  // a fresh client: no cached region
    client.regionHttps = https;
    const char* const* hosts = nullptr;
    std::int32_t count = 0;
    ASSERT_EQ(Tarvo_Region_UpHosts(&client, "tls-ak", kBucket, &hosts, &count).code, 200);
    ASSERT_GE(count, 1);
    EXPECT_EQ(std::string(hosts[0]), (https != 0 ? "https://" : "http://") + hostPort);

    const std::string key = "scheme" + std::to_string(https);
    Tarvo_UploadReply reply{};
    const Tarvo_Status status =
        Tarvo_FormUpload_SendFile(&client, &reply, token_.c_str(), key.c_str(), path.c_str(), nullptr);
    EXPECT_EQ(status.code == 200, https != 0) << status.code;
    EXPECT_EQ(ReadWholeFile(storage_->StoredPath(kBucket, key)).empty(), https == 0);
  }
}

// The stand-in's scripted faults reach a TLS client as they reach a plain one: each case breaks
// the first upload attempt, and the retry stores the file.
struct TlsFaultCase {
  const char* name;
  standin::Fault fault;
  int firstStatus;  // what the stand-in recorded for the first attempt (0: connection dropped)
};

standin::Fault Closing(standin::Fault::Close close) {
  standin::Fault fault;
  fault.close = close;
  return fault;
}

const TlsFaultCase kTlsFaultCases[] = {
    {"Answer503", ScriptedAnswer(503), 503},
    {"CutHalfwayThroughTheBody", Closing(standin::Fault::Close::HalfwayBody), 0},
    {"ClosedBeforeTheAnswer", Closing(standin::Fault::Close::BeforeAnswer), 0},
    {"CutHalfwayThroughTheAnswer", Closing(standin::Fault::Close::HalfwayAnswer), 200},
};

void PrintTo(const TlsFaultCase& c, std::ostream* out) {
  *out << c.name;
}

class TlsFaults : public HttpsUploadLibrary, public ::testing::WithParamInterface<TlsFaultCase> {};

TEST_P(TlsFaults, BreakTheFirstAttemptAndTheRetryStoresTheFile) {
  const TlsFaultCase& c = GetParam();
  storage_->ScriptFaults({standin::Fault{}, c.fault});  // the first one meets the region query
  const std::string bytes = RandomBytes(256 * 1024, 18);
  const std::string path = root_.WriteFile("source.bin", bytes);
  Tarvo_UploadReply reply{};
  const Tarvo_Status status =
      Tarvo_FormUpload_SendFile(&client, &reply, token_.c_str(), "f.bin", path.c_str(), nullptr);
  EXPECT_EQ(status.code, 200) << (status.message != nullptr ? status.message : "");
  std::vector<standin::Request> uploads = storage_->Requests();
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(uploads[1].status, c.firstStatus);
  EXPECT_EQ(uploads[2].status, 200);
  EXPECT_EQ(ReadWholeFile(storage_->StoredPath(kBucket, "f.bin")), bytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsFaults, ::testing::ValuesIn(kTlsFaultCases),
                         [](const ::testing::TestParamInfo<TlsFaultCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace

#else

#include <gtest/gtest.h>

TEST(HttpsEndToEnd, NeedsTheProgramsAndTheStorageStandIn) {
  GTEST_SKIP() << "tarvo-upload, tarvo-upload-testhosts or nemra-host is not part of this build";
}

#endif
