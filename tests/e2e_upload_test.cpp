// End to end: tarvo-upload-testhosts as a child process, uploading to the storage stand-in served
// by this test, and reporting to a nemra-host child that logs every message it receives.
//
// Each test has its own window directory (XDG_RUNTIME_DIR), so the fixed window class and title
// don't meet other tests running at the same time. Before reading the host's log the test sends
// the host a message of its own and waits for the answer: the host handles messages in the order
// they arrived, so by then everything the uploader sent is in the log.
#if defined(TARVO_PROGRAM_TARVO_UPLOAD_TESTHOSTS) && defined(TARVO_PROGRAM_NEMRA_HOST) && \
    defined(TARVO_PROGRAM_TARVO_STORAGE)

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/win_api.h"
#include "standins/storage/storage_server.h"
#include "tests/support/child_process.h"
#include "tests/support/end_to_end.h"
#include "tests/support/latin1_locale.h"
#include "tests/support/random_bytes.h"
#include "tests/support/raw_server.h"
#include "tests/support/storage_standin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_host_window.h"

namespace {

constexpr const char* kBucket = "photos";
constexpr const char* kTokenErrorLine = "[ERROR] invalid uptoken,should contain exactly two colon\n";

// A port on 127.0.0.1 that nothing listens on: bound, read and closed again.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return 0;
  }
  close(fd);
  return ntohs(address.sin_port);
}

class EndToEnd : public EndToEndTest {
 protected:
  void StartStorage(std::size_t readRate = 0) {
    standin::Options options;
    options.rootDir = dir_.Path("store");
    options.readRateBytesPerSecond = readRate;
    storage_ = std::make_unique<standin::StorageServer>(options);
    ASSERT_TRUE(storage_->Start());
  }

  void StartHost(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"--tick-log", dir_.Path("ticks")});
    EndToEndTest::StartHost(extra);
  }

  // Runs the uploader with these arguments (the start-up joins them with blanks) and waits for it.
  UploaderRun Upload(const std::vector<std::string>& arguments, const std::string& upHost = "",
                     const std::vector<std::string>& extraEnv = {}, int waitMs = kUploadTimeoutMs) {
    std::vector<std::string> env = windowEnv_;
    env.push_back("TARVO_TEST_UC_HOSTS=" + storage_->Url());
    env.push_back("TARVO_TEST_UP_HOST=" + (upHost.empty() ? storage_->Url() : upHost));
    for (const std::string& extra : extraEnv) {  // an extra entry replaces one of the above
      const std::string name = extra.substr(0, extra.find('=') + 1);
      std::erase_if(env, [&](const std::string& entry) { return entry.compare(0, name.size(), name) == 0; });
      env.push_back(extra);
    }
    return RunUploader(arguments, env, waitMs);
  }

  std::vector<DWORD> HostTicks() {
    std::vector<DWORD> ticks;
    for (const std::string& line : ReadLines(dir_.Path("ticks")))
      ticks.push_back(static_cast<DWORD>(std::stoul(line)));
    return ticks;
  }

  std::vector<standin::Request> UploadRequests() {
    std::vector<standin::Request> uploads;
    for (const standin::Request& r : storage_->Requests()) {
      if (r.path != "/v4/query") uploads.push_back(r);
    }
    return uploads;
  }

  std::string Token() const { return standin::MintToken("test-ak", "standin-secret", kBucket); }
  std::unique_ptr<standin::StorageServer> storage_;
};

struct ProgressRecord {
  std::uint32_t total;
  std::uint32_t sent;
};

// The progress records among the host's log lines for this key (other lines are left out).
std::vector<ProgressRecord> ProgressRecords(const std::vector<std::string>& log, const std::string& key) {
  std::vector<ProgressRecord> records;
  const std::string marker = " text=" + key + ",";
  for (const std::string& line : log) {
    if (line.rfind("copydata ", 0) != 0) continue;
    const std::size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    const std::string numbers = line.substr(at + marker.size());
    const std::size_t comma = numbers.find(',');
    if (comma == std::string::npos) continue;
    records.push_back({static_cast<std::uint32_t>(std::stoul(numbers.substr(0, comma))),
                       static_cast<std::uint32_t>(std::stoul(numbers.substr(comma + 1)))});
  }
  return records;
}

std::string ResultLine(long code) {
  return "post msg=0x1105 wParam=0 lParam=" + std::to_string(code);
}

TEST_F(EndToEnd, AnUploadStoresTheFileAndTheHostGetsSuccess) {
  StartStorage();
  StartHost();
  const std::string bytes = RandomBytes(300 * 1024, 1);
  const std::string path = dir_.WriteFile("photo.jpg", bytes);

  const UploaderRun run = Upload({path + "," + Token() + ",2024/photo.jpg,"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.standardError, "");
  const std::vector<std::string> log = HostLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), ResultLine(0));
  EXPECT_EQ(
      std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("post ", 0) == 0; }),
      1);

  const std::vector<standin::Request> requests = storage_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v4/query");
  EXPECT_EQ(requests[0].QueryParam("ak"), "test-ak");
  EXPECT_EQ(requests[0].QueryParam("bucket"), kBucket);
  ASSERT_EQ(requests[1].parts.size(), 3u);
  EXPECT_EQ(requests[1].parts[0].name, "token");
  EXPECT_EQ(requests[1].parts[1].name, "key");
  EXPECT_EQ(requests[1].parts[1].content, "2024/photo.jpg");
  EXPECT_EQ(requests[1].parts[2].name, "file");
  EXPECT_EQ(requests[1].parts[2].filename, "TARVO-C-SDK-UP-FILE");
  EXPECT_EQ(requests[1].parts[2].size, bytes.size());
  EXPECT_EQ(ReadWholeFile(storage_->StoredPath(kBucket, "2024/photo.jpg")), bytes);
}

// Without XDG_RUNTIME_DIR the window lives in the shared temporary folder (here the test's own,
// through TMPDIR), where another user has taken the name of this user's window directory first.
TEST_F(EndToEnd, AWindowDirectoryTakenByAnotherUserStopsNeitherHostNorUpload) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a directory of another user";
  const std::string shared = dir_.Path("shared");
  const std::string taken = shared + "/tarvo-windows-" + std::to_string(geteuid());
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(taken.c_str(), 0777), 0);
  ASSERT_EQ(chown(taken.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(taken.c_str(), 0777), 0);
  windowEnv_ = {"XDG_RUNTIME_DIR=", "TMPDIR=" + shared};
  ScopedVariable runtime("XDG_RUNTIME_DIR", nullptr);  // for this test's own FindWindowA
  ScopedVariable temporary("TMPDIR", shared.c_str());

  StartStorage();
  StartHost();
  // The host says which folder is wrong, why, and where the window lives instead.
  const std::string notice = ReadWholeFile(dir_.Path("host.err"));
  EXPECT_EQ(notice.rfind("nemra-host: " + taken + " belongs to uid 65534, not to this user (uid " +
                             std::to_string(geteuid()) + "); using " + taken + ".",
                         0),
            0u)
      << notice;
  EXPECT_NE(notice.find(" instead\n"), std::string::npos) << notice;
  const std::string bytes = RandomBytes(100 * 1024, 7);
  const UploaderRun run = Upload({dir_.WriteFile("photo.jpg", bytes) + "," + Token() + ",k,"});
  EXPECT_EQ(run.exitCode, 0);
  const std::vector<std::string> log = HostLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), ResultLine(0));
  EXPECT_EQ(ReadWholeFile(storage_->StoredPath(kBucket, "k")), bytes);
}

// One argument line as the client might write it, from the file's path and a good token.
struct LineCase {
  const char* name;
  std::function<std::vector<std::string>(const std::string& path, const std::string& token)> arguments;
  bool uploads;     // an upload request reaches the storage
  const char* key;  // the form's key field, when it uploads
  bool messages;    // the host hears anything at all
  long code;        // the completion message's lParam
  std::vector<std::string> env = {};
};

const LineCase kLineCases[] = {
    {"Complete", [](auto& p, auto& t) { return std::vector<std::string>{p + "," + t + ",k1,"}; }, true, "k1",
     true, 0},
    {"LeadingBlanksRemovedByTheStartUp",
     [](auto& p, auto& t) {
       return std::vector<std::string>{" \t ", p + "," + t + ",k1,"};
     },
     true, "k1", true, 0},
    // The key is empty, yet the upload goes out with an empty "key" field; the stand-in refuses an
    // empty key with 400, as the service may.
    {"NoCommaAfterTheKey", [](auto& p, auto& t) { return std::vector<std::string>{p + "," + t + ",k1"}; },
     true, "", true, 400},
    {"FourthFieldIgnored",
     [](auto& p, auto& t) { return std::vector<std::string>{p + "," + t + ",k1,k2,more,"}; }, true, "k1",
     true, 0},
    {"QuotesAndBlanksKept",
     [](auto&, auto& t) { return std::vector<std::string>{"@QUOTED@," + t + ", my \"quoted\"  key,"}; }, true,
     " my \"quoted\"  key", true, 0},
    {"Utf8PathInTheCLocalePassesRaw",
     [](auto&, auto& t) { return std::vector<std::string>{"@UTF8@," + t + ",k1,"}; },
     true,
     "k1",
     true,
     0,
     {"LC_ALL=C"}},
    {"Utf8PathInAUtf8Locale",
     [](auto&, auto& t) { return std::vector<std::string>{"@UTF8@," + t + ",k1,"}; },
     true,
     "k1",
     true,
     0,
     {"LC_ALL=C.UTF-8"}},
    // The path in the ANSI code page of a Latin-1 locale (made for the test run when none is
    // installed): the launcher converts it to UTF-8, the name the file has on disk.
    {"Latin1PathInALatin1Locale",
     [](auto&, auto& t) { return std::vector<std::string>{"@LATIN1@," + t + ",k1,"}; },
     true,
     "k1",
     true,
     0,
     {"@LATIN1_LOCALE@"}},
    // Token and key go from the wide command line back to the ANSI code page: the key's Latin-1
    // byte arrives as it was given.
    {"Latin1KeyInALatin1LocaleByteForByte",
     [](auto&, auto& t) { return std::vector<std::string>{"@LATIN1@," + t + ",caf\xE9,"}; },
     true,
     "caf\xE9",
     true,
     0,
     {"@LATIN1_LOCALE@"}},
    // Bytes that are no text in the locale's character set make no wide line: the narrow one
    // carries path and key unchanged.
    {"Utf8KeyInTheCLocaleByteForByte",
     [](auto&, auto& t) { return std::vector<std::string>{"@UTF8@," + t + ",\xE2\x82\xAC,"}; },
     true,
     "\xE2\x82\xAC",
     true,
     0,
     {"LC_ALL=C"}},
    {"NoCommaAtAll",
     [](auto& p, auto& t) {
       return std::vector<std::string>{p, t, "k1"};
     },
     false, "", true, 400},
    {"PathAndTokenWithoutComma", [](auto& p, auto& t) { return std::vector<std::string>{p + "," + t}; },
     false, "", true, 400},
    {"EmptyMiddleField", [](auto& p, auto& t) { return std::vector<std::string>{p + ",," + t + ",k1,"}; },
     false, "", true, 400},
    {"LeadingComma", [](auto& p, auto& t) { return std::vector<std::string>{"," + p + "," + t + ",k1,"}; },
     false, "", true, 400},
    {"EmptyLine", [](auto&, auto&) { return std::vector<std::string>{}; }, false, "", false, 0},
    {"OnlyBlanks",
     [](auto&, auto&) {
       return std::vector<std::string>{"  ", " "};
     },
     false, "", false, 0},
};

void PrintTo(const LineCase& c, std::ostream* out) {
  *out << c.name;
}

class ArgumentLines : public EndToEnd, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ArgumentLines, ReachTheUploadAndTheHostAsSplit) {
  const LineCase& c = GetParam();
  StartStorage();
  StartHost();
  const std::string bytes = RandomBytes(10000, 2);
  const std::string plain = dir_.WriteFile("plain.bin", bytes);
  const std::string quoted = dir_.WriteFile("a dir/\"quoted\"  name.bin", bytes);
  const std::string utf8 = dir_.WriteFile(
      "Gr\xC3\xBC\xC3\x9F"
      "e-\xE2\x82\xAC.bin",
      bytes);
  dir_.WriteFile("Gr\xC3\xBC\xC3\x9F.bin", bytes);         // UTF-8 on disk
  const std::string latin1 = dir_.Path("Gr\xFC\xDF.bin");  // the same name's Latin-1 bytes
  std::vector<std::string> arguments = c.arguments(plain, Token());
  for (std::string& a : arguments) {
    if (a.rfind("@QUOTED@", 0) == 0) a.replace(0, 8, quoted);
    if (a.rfind("@UTF8@", 0) == 0) a.replace(0, 6, utf8);
    if (a.rfind("@LATIN1@", 0) == 0) a.replace(0, 8, latin1);
  }
  std::vector<std::string> env;
  for (const std::string& e : c.env) {
    if (e != "@LATIN1_LOCALE@") {
      env.push_back(e);
      continue;
    }
    const Latin1Locale& locale = GetLatin1Locale();
    ASSERT_FALSE(locale.name.empty()) << locale.error;
    env.push_back("LC_ALL=" + locale.name);
    if (!locale.locPath.empty()) env.push_back("LOCPATH=" + locale.locPath);
  }

  const UploaderRun run = Upload(arguments, "", env);
  EXPECT_EQ(run.exitCode, 0);
  const std::vector<std::string> log = HostLog();
  const std::vector<standin::Request> uploads = UploadRequests();
  if (!c.messages) {
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(storage_->RequestCount(), 0u);
    EXPECT_EQ(run.standardError, "");
    return;
  }
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), ResultLine(c.code));
  if (!c.uploads) {
    EXPECT_EQ(storage_->RequestCount(), 0u);  // the empty token stops it before any request
    EXPECT_EQ(run.standardError, kTokenErrorLine);
    return;
  }
  ASSERT_EQ(uploads.size(), 1u);
  const standin::FormPart* key = uploads[0].Part("key");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->content, c.key);
  const standin::FormPart* file = uploads[0].Part("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->size, bytes.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, ArgumentLines, ::testing::ValuesIn(kLineCases),
                         [](const ::testing::TestParamInfo<LineCase>& param) {
                           return std::string(param.param.name);
                         });

TEST_F(EndToEnd, AnUnreadableTokenWritesOneErrorLineAndReports400) {
  StartStorage();
  StartHost();
  const std::string path = dir_.WriteFile("a.bin", "abc");
  const UploaderRun run = Upload({path + ",no-colons-here,k1,"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.standardError, kTokenErrorLine);
  EXPECT_EQ(HostLog(), std::vector<std::string>{ResultLine(400)});  // no record: nothing was sent
  EXPECT_EQ(storage_->RequestCount(), 0u);
}

TEST_F(EndToEnd, WithoutAWindowTheUploadStillHappens) {
  StartStorage();
  const std::string bytes = RandomBytes(50000, 3);
  const std::string path = dir_.WriteFile("a.bin", bytes);
  const UploaderRun run = Upload({path + "," + Token() + ",alone.bin,"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.standardError, "");
  EXPECT_EQ(ReadWholeFile(storage_->StoredPath(kBucket, "alone.bin")), bytes);
}

TEST_F(EndToEnd, ProgressRecordsComeAtMostEvery200MsAndNotInTheFirst200) {
  StartStorage(1024 * 1024);  // 1 MiB/s: the upload takes seconds
  StartHost();
  const std::string bytes = RandomBytes(4 * 1024 * 1024, 4);
  const std::string path = dir_.WriteFile("big.bin", bytes);
  const std::string key = "videos/big.bin";

  const UploaderRun run = Upload({path + "," + Token() + "," + key + ","});
  EXPECT_EQ(run.exitCode, 0);
  const std::vector<std::string> log = HostLog();
  const std::vector<DWORD> ticks = HostTicks();
  ASSERT_EQ(ticks.size(), log.size() + 1);  // the barrier is in the ticks too
  ASSERT_GE(log.size(), 3u) << "a multi-second upload gave fewer than two records";
  EXPECT_EQ(log.back(), ResultLine(0));

  const std::string prefix = "copydata dwData=0 cbData=";
  std::uint32_t total = 0;
  std::uint32_t lastSent = 0;
  for (std::size_t i = 0; i + 1 < log.size(); ++i) {
    SCOPED_TRACE(log[i]);
    ASSERT_EQ(log[i].rfind(prefix, 0), 0u);
    const std::size_t textAt = log[i].find(" text=");
    ASSERT_NE(textAt, std::string::npos);
    const std::string text = log[i].substr(textAt + 6);
    EXPECT_EQ(std::stoul(log[i].substr(prefix.size(), textAt - prefix.size())), text.size() + 1);
    ASSERT_EQ(text.rfind(key + ",", 0), 0u);
    const std::string numbers = text.substr(key.size() + 1);
    const std::size_t comma = numbers.find(',');
    ASSERT_NE(comma, std::string::npos);
    const std::uint32_t recordTotal = static_cast<std::uint32_t>(std::stoul(numbers.substr(0, comma)));
    const std::uint32_t sent = static_cast<std::uint32_t>(std::stoul(numbers.substr(comma + 1)));
    EXPECT_EQ(numbers.find_first_not_of("0123456789,"), std::string::npos);
    EXPECT_GE(sent, lastSent);
    lastSent = sent;
    // A record that comes before libcurl knows the body size carries total 0 (a slow start, e.g.
    // under valgrind or on a loaded machine); every other record names the same size.
    if (recordTotal == 0) continue;
    if (total == 0) total = recordTotal;
    EXPECT_EQ(recordTotal, total);   // one attempt: one body size
    EXPECT_GT(total, bytes.size());  // the whole form, not the file alone
    EXPECT_LE(sent, total);
  }
  EXPECT_NE(total, 0u) << "no record named the body size";
  EXPECT_EQ(ReadWholeFile(storage_->StoredPath(kBucket, key)), bytes);
  // Under a checker (./run memcheck) the uploader runs many times slower and its records reach
  // the host bunched or sparse however it paces them: there this test checks the records' contents
  // only, and their timing is checked in the plain and the sanitizer runs.
  const char* wrapper = std::getenv("TARVO_TEST_WRAPPER");
  if (wrapper != nullptr && *wrapper != '\0') return;
  // The reporter stamps a record before sending it, so the host sees them at least an interval
  // apart less the delivery's jitter; a generous margin keeps a loaded machine from failing this.
  EXPECT_GE(ticks[0] - run.startTick, 200u) << "a record in the run's first 200 ms";
  std::vector<DWORD> gaps;
  for (std::size_t i = 1; i + 2 < ticks.size(); ++i) {
    EXPECT_GE(ticks[i] - ticks[i - 1], 150u) << "record " << i;
    gaps.push_back(ticks[i] - ticks[i - 1]);
  }
  // Nor left to the end: records keep coming while the body goes out. How often depends on how
  // often libcurl calls back, and that is not ours to pace: many times a second while the socket
  // takes bytes, but once the kernel's buffers hold what is left (large buffers and a loaded
  // machine make that most of the upload) it slows to about one call a second. A typical gap
  // beyond 1.5 s means records are held back. How close to the interval the throttle lets them
  // come, with calls every few milliseconds, is
  // HostMessages.RecordsGoOutAtMostOncePerIntervalWhileCalledOften's to show.
  ASSERT_GE(gaps.size(), 2u);
  std::sort(gaps.begin(), gaps.end());
  EXPECT_LE(gaps[gaps.size() / 2], 1500u) << "median gap between records";
}

TEST_F(EndToEnd, AfterARetryTheNewAttemptReportsProgressToo) {
  // The first attempt is read quickly and answered 503; the second is read at 1 MiB/s, so all
  // but perhaps the first record can only come from it. (A first attempt cut off mid-body is not
  // a dependable retry here: when it went out on the connection kept from the region query,
  // libcurl itself sends it again on a fresh one within the same attempt, and a cut on a fresh
  // connection after the whole body sat in the socket buffers ends with 52, which is not retried.)
  StartStorage();
  StartHost();
  standin::Fault slow;
  slow.readRateBytesPerSecond = 1024 * 1024;
  storage_->ScriptFaults({standin::Fault{}, ScriptedAnswer(503), slow});  // the query, two attempts
  const std::string bytes = RandomBytes(4 * 1024 * 1024, 6);
  const std::string path = dir_.WriteFile("retried.bin", bytes);
  const std::string key = "retried.bin";

  const UploaderRun run = Upload({path + "," + Token() + "," + key + ","});
  EXPECT_EQ(run.exitCode, 0);
  const std::vector<std::string> log = HostLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), ResultLine(0));
  const std::vector<standin::Request> uploads = UploadRequests();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].status, 503);
  EXPECT_EQ(ReadWholeFile(storage_->StoredPath(kBucket, key)), bytes);

  // About four seconds of the second attempt; libcurl's calls come sparser once the whole body
  // is in the socket buffers, so fewer records than one per 200 ms. A slow first attempt (under
  // the sanitizers or valgrind) may report too: the second starts again from a lower count.
  const std::vector<ProgressRecord> records = ProgressRecords(log, key);
  std::size_t secondFrom = 0;
  for (std::size_t i = 1; i < records.size(); ++i) {
    if (records[i].sent < records[i - 1].sent) secondFrom = i;
  }
  ASSERT_GE(records.size() - secondFrom, 3u) << "the second attempt sent no progress";
  EXPECT_GT(records.back().sent, bytes.size() / 2);
}

TEST_F(EndToEnd, AStalledLastAttemptReachesTheHostAsTheTimeoutCode) {
  // The test variant takes a 2 s stall interval in place of the run's 100 s
  // (launcher/run_settings.h). Three attempts answer 503 and the fourth, the last, gets no
  // answer at all.
  StartStorage();
  StartHost();
  standin::Fault stall;
  stall.delayMs = 60000;
  storage_->ScriptFaults(
      {standin::Fault{}, ScriptedAnswer(503), ScriptedAnswer(503), ScriptedAnswer(503), stall});
  const std::string path = dir_.WriteFile("stalled.bin", RandomBytes(20000, 7));

  const DWORD start = GetTickCount();
  const UploaderRun run = Upload({path + "," + Token() + ",stalled.bin,"}, "", {"TARVO_TEST_STALL_SECONDS=2"});
  const DWORD took = GetTickCount() - start;
  EXPECT_EQ(run.exitCode, 0);
  const std::vector<std::string> log = HostLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), ResultLine(28));  // CURLE_OPERATION_TIMEDOUT
  EXPECT_GE(took, 2000u);
  EXPECT_LT(took, 30000u) << "the stall did not end the attempt";
  storage_->Stop();  // ends the held answer, so the stalled request is on record
  EXPECT_EQ(UploadRequests().size(), 4u);
}

// What ends an upload attempt that does not finish, under the test variant's short limits: the
// stall interval, the region query's whole limit and the connect limit, 2 s each in place of the
// run's 100 s, 100 s and 30 s (launcher/run_settings.h).
constexpr int kShortLimitMs = 2000;
const std::vector<std::string> kShortLimits = {
    "TARVO_TEST_STALL_SECONDS=2", "TARVO_TEST_QUERY_TIMEOUT_MS=2000", "TARVO_TEST_CONNECT_TIMEOUT_MS=2000"};

// A socket listening on 127.0.0.1 that never accepts. Full, its accept queue holds all the
// connections it takes (filled by the listener itself), so the kernel drops every further SYN
// and a connect never completes. Otherwise the kernel completes a connect by itself, and then
// nothing ever answers: a TLS handshake waits for ever.
class SilentListener {
 public:
  explicit SilentListener(bool full) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        listen(listener_, full ? 0 : 16) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    if (!full) return;
    // Connects until one stays unanswered: Linux takes one connection more than the backlog.
    for (int i = 0; i < 8; ++i) {
      const int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      fillers_.push_back(filler);
      (void)connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
      pollfd entry{filler, POLLOUT, 0};
      if (poll(&entry, 1, 500) == 0) {
        blackHole_ = true;
        return;
      }
    }
  }
  ~SilentListener() {
    for (int filler : fillers_) close(filler);
    if (listener_ >= 0) close(listener_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int Port() const { return port_; }
  bool DropsConnects() const { return blackHole_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  bool blackHole_ = false;
  std::vector<int> fillers_;
};

// Where the first upload attempt goes; the region answer names a second stand-in after it.
enum class FirstHost {
  Storage,      // the storage stand-in, with the case's fault on its first upload
  NoConnect,    // a listener whose full accept queue drops the SYN
  NoHandshake,  // https to a listener that takes the connection and never answers
};

struct LimitCase {
  const char* name;
  std::size_t fileBytes;
  FirstHost firstHost;
  standin::Fault queryFault;
  standin::Fault uploadFault;  // the storage stand-in's first upload
  long code;
  int minMs;                     // the run takes at least this long
  int maxMs;                     // and ends within this, plus the margin (0: no bound)
  std::size_t firstHostUploads;  // upload requests the storage stand-in records
  bool storedAtSecond;           // the second host stores the file (else the storage stand-in, when 0)
};

const LimitCase kLimitCases[] = {
    // About 10 s at the read cap: five times the stall interval and the whole limit, one attempt.
    // The socket buffers on loopback take some 3 MB at once, which the cap drains in 3 s once the
    // last byte is written, well within what the stall rule allows (2 s after the last 4 to 5 s
    // average fell to nothing).
    {"SteadySlowUploadArrivesInOneAttempt",
     10 << 20,
     FirstHost::Storage,
     {},
     standin::Fault{.readRateBytesPerSecond = 1 << 20},
     0,
     4 * kShortLimitMs,
     0,
     1,
     false},
    {"HostThatStopsReadingMidBody",
     16 << 20,
     FirstHost::Storage,
     {},
     standin::Fault{.holdAfterBodyBytes = 1 << 20},
     0,
     kShortLimitMs,
     kShortLimitMs,
     1,
     true},
    {"HostThatReadsAllAndNeverAnswers",
     256 * 1024,
     FirstHost::Storage,
     {},
     standin::Fault{.delayMs = 600000},
     0,
     kShortLimitMs,
     kShortLimitMs,
     1,
     true},
    // The region answer trickles in at 10 bytes a second, some 20 s in all: moving, yet held.
    {"RegionAnswerTrickled",
     1000,
     FirstHost::Storage,
     standin::Fault{.answerRateBytesPerSecond = 10},
     {},
     28,
     kShortLimitMs,
     kShortLimitMs,
     0,
     false},
    {"ConnectThatNeverCompletes",
     256 * 1024,
     FirstHost::NoConnect,
     {},
     {},
     0,
     kShortLimitMs,
     kShortLimitMs,
     0,
     true},
    {"TlsHandshakeThatNeverCompletes",
     256 * 1024,
     FirstHost::NoHandshake,
     {},
     {},
     0,
     kShortLimitMs,
     kShortLimitMs,
     0,
     true},
};

void PrintTo(const LimitCase& c, std::ostream* out) {
  *out << c.name;
}

class AttemptLimits : public EndToEnd, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(AttemptLimits, EndOnAStallOrTheirLimitNeverOnASlowButMovingUpload) {
  const LimitCase& c = GetParam();
  StartStorage();
  StartHost();
  standin::Options secondOptions;
  secondOptions.rootDir = dir_.Path("store");
  standin::StorageServer second(secondOptions);
  ASSERT_TRUE(second.Start());
  SilentListener silent(c.firstHost == FirstHost::NoConnect);
  ASSERT_NE(silent.Port(), 0);
  std::string first = storage_->Url();
  if (c.firstHost == FirstHost::NoConnect) {
    ASSERT_TRUE(silent.DropsConnects()) << "the listener's accept queue never filled";
    first = "http://127.0.0.1:" + std::to_string(silent.Port());
  } else if (c.firstHost == FirstHost::NoHandshake) {
    first = "https://127.0.0.1:" + std::to_string(silent.Port());
  }
  storage_->SetUpHosts({first, second.Url()});
  storage_->ScriptFaults({c.queryFault, c.uploadFault});
  const std::string bytes = RandomBytes(c.fileBytes, 11);
  const std::string key = "limits.bin";
  const std::string path = dir_.WriteFile(key, bytes);

  const char* wrapper = std::getenv("TARVO_TEST_WRAPPER");
  const bool checked = wrapper != nullptr && *wrapper != '\0';
  // The stall rule sees the last few seconds' average (up to 5 s late) once a second; a checker
  // slows the program's start and its query.
  const int marginMs = checked ? 40000 : 12000;
  // A run that outlasts its bound has failed already: it is not waited for much longer.
  const UploaderRun run = Upload({path + "," + Token() + "," + key + ","}, "", kShortLimits,
                               c.maxMs != 0 ? c.maxMs + marginMs + 10000 : kUploadTimeoutMs);
  const DWORD took = GetTickCount() - run.startTick;
  EXPECT_EQ(run.exitCode, 0);
  const std::vector<std::string> log = HostLog();
  const std::vector<DWORD> ticks = HostTicks();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), ResultLine(c.code));
  EXPECT_GE(took, static_cast<DWORD>(c.minMs));
  if (c.maxMs != 0) {
    EXPECT_LT(took, static_cast<DWORD>(c.maxMs + marginMs)) << "the attempt was not ended";
  }

  storage_->Stop();  // ends a held request or answer, so it is on record
  second.Stop();
  EXPECT_EQ(UploadRequests().size(), c.firstHostUploads);
  std::size_t secondUploads = 0;
  for (const standin::Request& r : second.Requests()) secondUploads += r.path != "/v4/query" ? 1 : 0;
  EXPECT_EQ(secondUploads, c.storedAtSecond ? 1u : 0u);
  if (c.code == 0) {
    // Stored whole by the host that answered; both stand-ins keep their objects in one folder.
    EXPECT_EQ(ReadWholeFile(storage_->StoredPath(kBucket, key)), bytes);
  }
  if (c.firstHost == FirstHost::Storage && c.firstHostUploads == 1 && c.storedAtSecond &&
      c.uploadFault.holdAfterBodyBytes != 0) {
    EXPECT_LT(UploadRequests()[0].bodyBytes, bytes.size()) << "the held host read the whole body";
  }

  // Progress reached the window throughout: records at least every second or so.
  const std::vector<ProgressRecord> records = ProgressRecords(log, key);
  // The slow upload reported all along, also while its last bytes left the socket buffers (the
  // count stands still then, and libcurl still calls every second): no gap in the records.
  if (c.code == 0 && !c.storedAtSecond) {
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().sent, records.back().total);
    EXPECT_GE(records.size(), static_cast<std::size_t>(c.minMs / 1000));
    if (!checked) {
      ASSERT_EQ(ticks.size(), log.size() + 1);
      DWORD widest = 0;
      for (std::size_t i = 1; i + 2 < ticks.size(); ++i) widest = std::max(widest, ticks[i] - ticks[i - 1]);
      EXPECT_LE(widest, 1500u) << "a gap in the progress records";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AttemptLimits, ::testing::ValuesIn(kLimitCases),
                         [](const ::testing::TestParamInfo<LimitCase>& param) {
                           return std::string(param.param.name);
                         });

TEST_F(EndToEnd, AnAnswerBeforeTheWholeFileWentOutReachesTheHostAsNoSuccess) {
  // The region's upload host answers 200 right after the request head and closes (as a broken
  // host or a middlebox might). Every attempt is a broken send (55, retried), so the host hears
  // that code after the fourth, and never 0.
  StartStorage();
  StartHost();
  RawServer early([](int fd) {
    if (ReadHead(fd).empty()) return;
    const std::string reply = R"({"hash":"h","key":"k"})";
    WriteAll(fd,
             "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                 std::to_string(reply.size()) + "\r\n\r\n" + reply);
    shutdown(fd, SHUT_WR);
    ReadCount(fd, SIZE_MAX, 5000);  // until the uploader goes away, so it meets no reset
  });
  storage_->SetUpHosts({early.Url()});
  const std::string path = dir_.WriteFile("early.bin", RandomBytes(8 * 1024 * 1024, 9));

  const UploaderRun run = Upload({path + "," + Token() + ",early.bin,"});
  EXPECT_EQ(run.exitCode, 0);
  const std::vector<std::string> log = HostLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), ResultLine(55));  // CURLE_SEND_ERROR
  EXPECT_EQ(std::count(log.begin(), log.end(), ResultLine(0)), 0);
  EXPECT_EQ(early.Connections(), 4);
}

TEST_F(EndToEnd, NemraHostTakesItsNamesHoldsRecordsAndLogsEachMessage) {
  StartHost({"--class", "OtherClass", "--title", "Other Title", "--reply-delay-ms", "300"});
  EXPECT_EQ(FindWindowA("NemraMainWindow", "Nemra"), nullptr);
  const HWND window = FindWindowA("OtherClass", "Other Title");
  ASSERT_NE(window, nullptr);

  char text[] = "k,9,3\0tail";
  COPYDATASTRUCT record{5, sizeof text, text};
  const DWORD before = GetTickCount();
  EXPECT_EQ(SendMessageA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record)), 1);
  EXPECT_GE(GetTickCount() - before, 300u);  // held before the answer
  COPYDATASTRUCT unreadable{0, 3, const_cast<char*>("x,y")};
  EXPECT_EQ(SendMessageA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&unreadable)), 1);
  EXPECT_TRUE(PostMessageA(window, 0x1105, 0, -5));

  const std::vector<std::string> expected = {"copydata dwData=5 cbData=11 text=k,9,3",
                                             "copydata dwData=0 cbData=3 text=x,y",
                                             "post msg=0x1105 wParam=0 lParam=-5"};
  EXPECT_EQ(HostLog("OtherClass", "Other Title"), expected);
  const std::string shown = ReadWholeFile(dir_.Path("host.out"));
  EXPECT_NE(shown.find("k  ["), std::string::npos) << shown;
  EXPECT_NE(shown.find("unreadable progress record"), std::string::npos) << shown;
  EXPECT_NE(shown.find("result: upload failed: unknown error (code -5)"), std::string::npos) << shown;
}

// How the storage behaves, and what the host must hear.
TEST_F(EndToEnd, MemoryStaysFlatAgainstAReplyWithoutEnd) {
  // The same upload against the stand-in and then against a server whose answer never ends, met
  // by the region query or by the upload itself. Each hostile run ends with the cap's code at
  // once and takes hardly more memory than the plain one (without the cap it would hold the
  // whole stream: hundreds of MiB).
  StartStorage();
  StartHost();
  const std::string path = dir_.WriteFile("a.bin", RandomBytes(100000, 6));
  const std::string arguments = path + "," + Token() + ",flat.bin,";
  const UploaderRun plain = Upload({arguments});
  ASSERT_EQ(plain.exitCode, 0);
  ASSERT_EQ(HostLog().back(), ResultLine(0));
  ASSERT_GT(plain.peakKiB, 0);

  RawServer endless([](int fd) { AnswerWithoutEnd(fd); });
  struct Case {
    const char* name;
    bool regionQuery;  // the endless answer meets the region query, else the upload
  } cases[] = {{"region answer", true}, {"upload reply", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env;
    if (c.regionQuery) {
      env.push_back("TARVO_TEST_UC_HOSTS=" + endless.Url());
    } else {
      storage_->SetUpHosts({endless.Url()});
    }
    const DWORD start = GetTickCount();
    const UploaderRun run = Upload({arguments}, "", env);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_LT(GetTickCount() - start, 20000u);
    EXPECT_EQ(HostLog().back(), ResultLine(63));  // CURLE_FILESIZE_EXCEEDED
    EXPECT_GT(run.peakKiB, 0);
    EXPECT_LT(run.peakKiB, plain.peakKiB + 16 * 1024) << "plain run: " << plain.peakKiB << " KiB";
  }
}

struct CodeCase {
  const char* name;
  std::vector<standin::Fault> faults;  // the first one meets the region query
  bool closedUploadHost;
  long code;
  std::size_t uploadAttempts;
  bool stored;
};

const CodeCase kCodeCases[] = {
    {"Success", {}, false, 0, 1, true},
    {"Created201IsNotSuccess", {standin::Fault{}, ScriptedAnswer(201, "{}")}, false, 201, 1, false},
    {"Retried503ThenSuccess", {standin::Fault{}, ScriptedAnswer(503)}, false, 0, 2, true},
    {"Four503sSpendTheRetries",
     {standin::Fault{}, ScriptedAnswer(503), ScriptedAnswer(503), ScriptedAnswer(503), ScriptedAnswer(503)},
     false,
     503,
     4,
     false},
    {"NotRetried404", {standin::Fault{}, ScriptedAnswer(404)}, false, 404, 1, false},
    {"NoConnection", {}, true, 7, 0, false},
};

void PrintTo(const CodeCase& c, std::ostream* out) {
  *out << c.name;
}

class CompletionCodes : public EndToEnd, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(CompletionCodes, ReachTheHostAsLParamAndTheExitCodeStaysZero) {
  const CodeCase& c = GetParam();
  StartStorage();
  StartHost();
  std::string upHost;
  if (c.closedUploadHost) {
    upHost = "http://127.0.0.1:" + std::to_string(ClosedPort());
    storage_->SetUpHosts({upHost});
  }
  storage_->ScriptFaults(c.faults);
  const std::string bytes = RandomBytes(20000, 5);
  const std::string path = dir_.WriteFile("a.bin", bytes);

  const UploaderRun run = Upload({path + "," + Token() + ",coded.bin,"}, upHost);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.standardError, "");
  const std::vector<std::string> log = HostLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), ResultLine(c.code));
  EXPECT_EQ(UploadRequests().size(), c.uploadAttempts);
  if (c.stored) {
    EXPECT_EQ(ReadWholeFile(storage_->StoredPath(kBucket, "coded.bin")), bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CompletionCodes, ::testing::ValuesIn(kCodeCases),
                         [](const ::testing::TestParamInfo<CodeCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace

#else

#include <gtest/gtest.h>

TEST(EndToEnd, NeedsTheProgramsAndTheStorageStandIn) {
  GTEST_SKIP() << "tarvo-upload-testhosts, nemra-host or tarvo-storage is not part of this build";
}

#endif
