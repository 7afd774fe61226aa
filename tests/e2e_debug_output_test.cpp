// End to end: the debug output of tarvo-upload-testhosts on Linux, where the platform layer
// appends each line to the file that TARVO_DEBUG_OUTPUT names. Each case runs a whole upload
// against the storage stand-in (over https for the TLS case) with nemra-host as the window, and
// checks the lines, that the window and standard error hear what they heard before, and that no
// line holds any piece of the token (whose access key carries a marker) or the key.
#if defined(TARVO_PROGRAM_TARVO_UPLOAD_TESTHOSTS) && defined(TARVO_PROGRAM_NEMRA_HOST)

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/win_api.h"
#include "standins/storage/storage_server.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_port.h"
#include "tests/support/random_bytes.h"
#include "tests/support/storage_standin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_host_window.h"

namespace {

constexpr UINT kBarrierMessage = WM_USER + 100;
constexpr const char* kBarrierLine = "send msg=0x464 wParam=0 lParam=0";
constexpr const char* kBucket = "photos";
constexpr const char* kTokenMarker = "TOKEN-MARKER";
constexpr const char* kKey = "KEY-MARKER/video.bin";
constexpr const char* kTokenErrorLine = "[ERROR] invalid uptoken,should contain exactly two colon\n";
constexpr int kUploadTimeoutMs = 120000;

std::string ResultLine(long code) {
  return "post msg=0x1105 wParam=0 lParam=" + std::to_string(code);
}

// What a case sets up before the upload: the stand-ins and the argument line's parts.
struct RunSetup {
  std::unique_ptr<standin::StorageServer> storage;  // the region query goes here
  std::vector<std::unique_ptr<standin::StorageServer>> others;
  std::string path;   // the file to upload
  std::string token;  // the token to give
  bool trustTestCa = false;
};

class DebugOutput : public ::testing::Test {
 public:  // the cases' set-up steps use the stand-ins and the folder
  void SetUp() override {
    ASSERT_EQ(mkdir(runtimeDir_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir_.Path("store").c_str(), 0700), 0);
  }

  std::unique_ptr<standin::StorageServer> Standin(const std::string& certificate = "") {
    standin::Options options;
    options.rootDir = dir_.Path("store");
    if (!certificate.empty()) {
      options.tlsCertFile = TestCertificate(certificate + ".pem");
      options.tlsKeyFile = TestCertificate(certificate + ".key");
    }
    auto server = std::make_unique<standin::StorageServer>(options);
    EXPECT_TRUE(server->Start());
    return server;
  }

  std::string Token() const {
    return standin::MintToken(std::string("AK-") + kTokenMarker, "standin-secret", kBucket);
  }

  void StartHost() {
    ASSERT_TRUE(host_.Start({TARVO_PROGRAM_NEMRA_HOST, "--log", dir_.Path("host.log")},
                            {"XDG_RUNTIME_DIR=" + runtimeDir_}, dir_.Path("host.out"),
                            dir_.Path("host.err")));
    ASSERT_TRUE(WaitForLine(dir_.Path("host.out"), "ready", 20000)) << ReadWholeFile(dir_.Path("host.err"));
  }

  // Runs the uploader with the debug output going to outputPath ("" for none); its standard error.
  std::string Upload(const RunSetup& setup, const std::string& outputPath, const std::string& key = kKey) {
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtimeDir_,
                                    "TARVO_TEST_UC_HOSTS=" + setup.storage->Url(),
                                    "TARVO_TEST_UP_HOST=" + setup.storage->Url()};
    if (!outputPath.empty()) env.push_back("TARVO_DEBUG_OUTPUT=" + outputPath);
    if (setup.trustTestCa) env.push_back("TARVO_TEST_CA_FILE=" + TestCertificate("ca.pem"));
    ChildProcess uploader;
    EXPECT_TRUE(uploader.Start(
        {TARVO_PROGRAM_TARVO_UPLOAD_TESTHOSTS, setup.path + "," + setup.token + "," + key + ","}, env,
        dir_.Path("upload.out"), dir_.Path("upload.err")));
    EXPECT_EQ(uploader.Wait(kUploadTimeoutMs), 0);
    return ReadWholeFile(dir_.Path("upload.err"));
  }

  std::string LastHostLine() {
    const HWND window = FindWindowA("NemraMainWindow", "Nemra");
    EXPECT_NE(window, nullptr) << "nemra-host is not running";
    (void)SendMessageA(window, kBarrierMessage, 0, 0);
    std::vector<std::string> lines = ReadLines(dir_.Path("host.log"));
    if (lines.size() < 2 || lines.back() != kBarrierLine) return "<no result>";
    return lines[lines.size() - 2];
  }

  TempDir dir_;
  const std::string runtimeDir_ = dir_.Path("run");
  ScopedRuntimeDir runtime_{runtimeDir_};
  ChildProcess host_;
};

// One upload as support would look at it: the lines in order, each matched whole by a pattern.
struct LineCase {
  const char* name;
  std::function<void(DebugOutput&, RunSetup&)> prepare;
  long windowCode;
  std::function<std::vector<std::string>(const RunSetup&)> patterns;
};

std::string Escaped(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// The host as a line shows it: scheme://name:port of the server's URL.
std::string HostOf(const standin::StorageServer& server) {
  return Escaped(server.Url());
}

const std::string kAnySize = R"(sent=\d+/\d+ elapsed=\d+ms)";

// One attempt that the stand-in answered with a code and message of its own (a pattern), and the
// result that repeats them.
std::vector<std::string> OneAnsweredAttempt(const RunSetup& s, const std::string& message) {
  return {"tarvo-upload: region query 1/1 .* code=200 .*",
          "tarvo-upload: upload attempt 1/4 host=" + HostOf(*s.storage) +
              R"( route="direct" code=422 message=")" + message + R"(" curl="" sent=(\d+)/\1 elapsed=\d+ms)",
          R"(tarvo-upload: result window=422 code=422 message=")" + message + R"(" attempts=1)"};
}

const LineCase kLineCases[] = {
    {"ASuccessGivesOneAttemptLineAndTheResult", [](DebugOutput&, RunSetup&) {}, 0,
     [](const RunSetup& s) {
       return std::vector<std::string>{
           "tarvo-upload: region query 1/1 host=" + HostOf(*s.storage) +
               R"( route="direct" code=200 message="OK" curl="" )" + kAnySize,
           "tarvo-upload: upload attempt 1/4 host=" + HostOf(*s.storage) +
               R"( route="direct" code=200 message="OK" curl="" sent=(\d+)/\1 elapsed=\d+ms)",
           R"(tarvo-upload: result window=0 code=200 message="OK" attempts=1)"};
     }},
    // Two upload hosts from the region answer: a closed port, and the stand-in named with a user
    // name and password and a query (all of them markers), which answers 503 with a text that
    // echoes the token. Four attempts alternate between them.
    {"FourAttemptsAcrossTwoHostsWithTheirCodes",
     [](DebugOutput&, RunSetup& s) {
       const std::string port = std::to_string(s.storage->Port());
       s.storage->SetUpHosts(
           {"http://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/up",
            "http://user:" + std::string(kTokenMarker) + "@127.0.0.1:" + port + "/p?t=" + kTokenMarker});
       const std::string echo = "{\"error\":\"refused token " + s.token + " for " + kKey + "\"}";
       s.storage->ScriptFaults({standin::Fault{}, ScriptedAnswer(503, echo), ScriptedAnswer(503, echo)});
     },
     503,
     [](const RunSetup& s) {
       const std::string refused =
           R"(host=http://127\.0\.0\.1:\d+ route="direct" code=7 message="curl_easy_perform error" curl="Failed to connect to 127\.0\.0\.1 port \d+ after \d+ ms: Couldn't connect to server" sent=0/unknown elapsed=\d+ms)";
       const std::string busy =
           "host=" + HostOf(*s.storage) +
           R"( route="direct" code=503 message="refused token \[redacted\] for \[redacted\]" curl="" )" +
           kAnySize;
       return std::vector<std::string>{
           "tarvo-upload: region query 1/1 .*",
           "tarvo-upload: upload attempt 1/4 " + refused,
           "tarvo-upload: upload attempt 2/4 " + busy,
           "tarvo-upload: upload attempt 3/4 " + refused,
           "tarvo-upload: upload attempt 4/4 " + busy,
           R"(tarvo-upload: result window=503 code=503 message="refused token \[redacted\] for \[redacted\]" attempts=4)"};
     }},
    // The region comes over TLS from a trusted stand-in; the upload host's certificate comes from
    // a CA that nothing trusts: every attempt names libcurl's reason.
    {"ATlsRejectionNamesTheReason",
     [](DebugOutput& test, RunSetup& s) {
       s.storage = test.Standin("localhost");
       s.others.push_back(test.Standin("unknown-ca"));
       s.storage->SetUpHosts({s.others[0]->Url()});
       s.trustTestCa = true;
     },
     60,
     [](const RunSetup& s) {
       std::vector<std::string> patterns = {"tarvo-upload: region query 1/1 host=" + HostOf(*s.storage) +
                                            R"( route="direct" code=200 .*)"};
       for (int i = 1; i <= 4; ++i) {
         patterns.push_back(
             "tarvo-upload: upload attempt " + std::to_string(i) + "/4 host=" + HostOf(*s.others[0]) +
             R"( route="direct" code=60 message="curl_easy_perform error" curl="SSL certificate problem: unable to get local issuer certificate" sent=0/unknown elapsed=\d+ms)");
       }
       patterns.push_back(
           R"(tarvo-upload: result window=60 code=60 message="curl_easy_perform error" attempts=4)");
       return patterns;
     }},
    {"AMissingFileNamesItsError",
     [](DebugOutput& test, RunSetup& s) { s.path = test.dir_.Path("no-such-file.bin"); }, 26,
     [](const RunSetup&) {
       return std::vector<std::string>{
           "tarvo-upload: region query 1/1 .* code=200 .*",
           R"(tarvo-upload: upload attempt 1/4 host=\S+ route="direct" code=26 message="curl_easy_perform error" curl="" sent=0/unknown elapsed=\d+ms file_error=2)",
           R"(tarvo-upload: result window=26 code=26 message="curl_easy_perform error" attempts=1)"};
     }},
    // A service that quotes the file's first bytes back, and one that quotes its last: the file
    // (text, so the quote is the bytes themselves) is longer than the head and tail the scrub
    // knows together, and no line holds any 8 bytes of it.
    {"AnEchoOfTheFilesHeadShowsNoneOfIt",
     [](DebugOutput& test, RunSetup& s) {
       const std::string file = RandomText(300000, 7);
       s.path = test.dir_.WriteFile("payroll.txt", file);
       s.storage->ScriptFaults(
           {standin::Fault{}, ScriptedAnswer(422, "{\"error\":\"unexpected bytes at the start: " +
                                                      file.substr(0, 120) + "\"}")});
     },
     422,
     [](const RunSetup& s) {
       return OneAnsweredAttempt(s, "unexpected bytes at the start: \\[redacted\\]");
     }},
    {"AnEchoOfTheFilesTailShowsNoneOfIt",
     [](DebugOutput& test, RunSetup& s) {
       const std::string file = RandomText(300000, 8);
       s.path = test.dir_.WriteFile("payroll.txt", file);
       s.storage->ScriptFaults(
           {standin::Fault{}, ScriptedAnswer(422, "{\"error\":\"trailing bytes " +
                                                      file.substr(file.size() - 120) + " at the end\"}")});
     },
     422,
     [](const RunSetup& s) { return OneAnsweredAttempt(s, "trailing bytes \\[redacted\\] at the end"); }},
    // The token error: no request, the line on standard error as before, and the result line.
    {"AnUnreadableTokenGivesTheResultLineOnly",
     [](DebugOutput&, RunSetup& s) { s.token = std::string("AK-") + kTokenMarker + "-no-colons"; }, 400,
     [](const RunSetup&) {
       return std::vector<std::string>{
           R"(tarvo-upload: result window=400 code=400 message="parse uptoken failed" attempts=0)"};
     }},
};

void PrintTo(const LineCase& c, std::ostream* out) {
  *out << c.name;
}

class DebugOutputLines : public DebugOutput, public ::testing::WithParamInterface<LineCase> {};

TEST_P(DebugOutputLines, SayWhatSupportNeedsAndNoSecret) {
  const LineCase& c = GetParam();
  RunSetup setup;
  setup.storage = Standin();
  setup.path = dir_.WriteFile("clip.bin", std::string(30000, 'v'));
  setup.token = Token();
  c.prepare(*this, setup);
  StartHost();

  const std::string output = dir_.Path("debug.log");
  const std::string standardError = Upload(setup, output);
  EXPECT_EQ(LastHostLine(), ResultLine(c.windowCode));
  EXPECT_EQ(standardError, c.windowCode == 400 ? kTokenErrorLine : "");

  struct stat info {};
  ASSERT_EQ(stat(output.c_str(), &info), 0) << "no debug output";
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::vector<std::string> lines = ReadLines(output);
  const std::vector<std::string> patterns = c.patterns(setup);
  ASSERT_EQ(lines.size(), patterns.size()) << ReadWholeFile(output);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i])))
        << lines[i] << "\n  against " << patterns[i];
  }
  // No piece of the token: its marked access key, its signature, its policy; nor the key.
  std::vector<std::string> secrets = {kTokenMarker, "KEY-MARKER"};
  for (std::size_t from = 0, colon; from < setup.token.size(); from = colon + 1) {
    colon = setup.token.find(':', from);
    if (colon == std::string::npos) colon = setup.token.size();
    secrets.push_back(setup.token.substr(from, 8));  // the first eight bytes of each part
  }
  for (const std::string& line : lines) {
    for (const std::string& secret : secrets)
      EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
  }
  // Nor any 8 bytes of the file.
  const std::string file = ReadWholeFile(setup.path);
  std::unordered_set<std::string_view> windows;
  for (std::size_t at = 0; at + 8 <= file.size(); ++at) windows.insert(std::string_view(file).substr(at, 8));
  for (const std::string& line : lines) {
    for (std::size_t at = 0; at + 8 <= line.size(); ++at)
      EXPECT_EQ(windows.count(std::string_view(line).substr(at, 8)), 0u)
          << line.substr(at, 8) << " in " << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DebugOutputLines, ::testing::ValuesIn(kLineCases),
                         [](const ::testing::TestParamInfo<LineCase>& param) {
                           return std::string(param.param.name);
                         });

// The output file is written only where nobody else can read or plant it: a link in its place is
// not followed, and the upload runs as before.
TEST_F(DebugOutput, ALinkInPlaceOfTheOutputIsNotFollowed) {
  RunSetup setup;
  setup.storage = Standin();
  setup.path = dir_.WriteFile("clip.bin", "abc");
  setup.token = Token();
  const std::string target = dir_.WriteFile("target.txt", "");
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  const std::string link = dir_.Path("debug.log");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  StartHost();
  EXPECT_EQ(Upload(setup, link), "");
  EXPECT_EQ(LastHostLine(), ResultLine(0));
  EXPECT_EQ(ReadWholeFile(target), "");
}

}  // namespace

#else

#include <gtest/gtest.h>

TEST(DebugOutput, NeedsTheProgramsAndTheStorageStandIn) {
  GTEST_SKIP() << "tarvo-upload-testhosts or nemra-host is not part of this build";
}

#endif
