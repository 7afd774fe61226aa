// The launcher's messages to the host window: the progress record, its 200 ms throttle and the
// completion message, received by a real host window on a thread of the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/host_messages.h"
#include "launcher/host_messages_internal.h"
#include "platform/win_api.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_host_window.h"

namespace {

// Checks how upload progress and the final result code reach the host window. The record's text
// and the throttle's tick arithmetic are tested without a window; the fixture tests start a real
// one, let FindHostWindow store its handle, and compare what arrived with what was reported. The
// reporting calls work through the globals hostWindow, uploadKey and lastReportTick, so the
// fixture resets the first two around each test, and a test that depends on the throttle sets the
// tick itself.
constexpr UINT kBarrierMessage = WM_USER + 1;

class HostMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.Start(HostWindowClass, HostWindowTitle, 1));
    FindHostWindow();
    ASSERT_NE(hostWindow, nullptr);
    uploadKey = "";
  }
  void TearDown() override {
    hostWindow = nullptr;
    uploadKey = "";
    host_.Stop();
  }

  // Everything the launcher sent so far: a send of our own goes through the same window after
  // every earlier message, so the host has handled them all once it answers.
  std::vector<ReceivedMessage> ReceivedSoFar() {
    EXPECT_EQ(SendMessageA(hostWindow, kBarrierMessage, 0, 0), 1);
    std::vector<ReceivedMessage> all = host_.Messages();
    EXPECT_FALSE(all.empty());
    // The host logs the barrier too; dropping it lets an empty result mean that the launcher sent
    // nothing.
    if (!all.empty() && all.back().message == kBarrierMessage) all.pop_back();
    return all;
  }

  // Declaration order matters: runtime_ needs dir_'s path, and destruction runs in reverse, so the
  // directory goes last.
  TempDir dir_;
  ScopedRuntimeDir runtime_{dir_.path};
  TestHostWindow host_;
};

std::string Record(const char* key, std::uint32_t total, std::uint32_t sent) {
  char* text = FormatProgressRecord(key, total, sent);
  EXPECT_NE(text, nullptr);
  // A null result becomes an empty string, since building std::string from null is undefined; the
  // caller owns the text and frees it.
  std::string result = text != nullptr ? text : "";
  std::free(text);
  return result;
}

TEST(ProgressRecord, IsKeyTotalSentInDecimalWithNothingElse) {
  EXPECT_EQ(Record("", 1024, 512), ",1024,512");
  EXPECT_EQ(Record("photo.jpg", 1000, 250), "photo.jpg,1000,250");
  // A comma in the key is not escaped, so total and sent can only be told apart from the right.
  EXPECT_EQ(Record("a,b", 0, 0), "a,b,0,0");
  EXPECT_EQ(Record("k", 4294967295u, 4294967295u), "k,4294967295,4294967295");
}

TEST(ProgressThrottle, ARecordIsDueOnceTheIntervalHasPassedAcrossTheTickWrapToo) {
  // The expected values follow from now - last in unsigned 32 bits: 0x10 - 0xFFFFFFF0 is 32, not
  // due; 0 - 0xFFFFFF38 is 200, due; 999 - 1000 is 4294967295, due.
  struct Case {
    const char* name;
    DWORD now;
    DWORD last;
    bool due;
  } cases[] = {
      {"the same tick", 1000, 1000, false},
      {"one tick short of the interval", 1199, 1000, false},
      {"exactly the interval", 1200, 1000, true},
      {"long after", 500000, 1000, true},
      {"within the interval across the wrap", 0x10, 0xFFFFFFF0u, false},
      {"the interval ends exactly at the wrap", 0, 0xFFFFFF38u, true},
      {"past the interval across the wrap", 0x10, 0xFFFFFF00u, true},
      {"one tick short across the wrap", 0xC6, 0xFFFFFFFFu, false},
      {"a tick behind the last is a whole wrap later", 999, 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProgressRecordDue(c.now, c.last), c.due);
  }
}

TEST_F(HostMessages, ARecordCarriesItsTextWithTheNulAndDwDataZero) {
  uploadKey = "photo.jpg";
  lastReportTick = GetTickCount() - 1000;  // the interval is long over
  ReportUploadProgress(1000, 250);
  const std::vector<ReceivedMessage> got = ReceivedSoFar();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, WM_COPYDATA);
  EXPECT_TRUE(got[0].sent);
  EXPECT_EQ(got[0].wParam, 0u);
  EXPECT_EQ(got[0].dwData, 0u);
  // 18 characters of text plus the NUL.
  EXPECT_EQ(got[0].cbData, 19u);
  EXPECT_EQ(got[0].data, std::string("photo.jpg,1000,250\0", 19));
}

TEST_F(HostMessages, ACallWithinTheIntervalSendsNothingAndKeepsTheStamp) {
  const DWORD before = GetTickCount();
  lastReportTick = GetTickCount();
  const DWORD primed = lastReportTick;
  ReportUploadProgress(100, 1);
  ReportUploadProgress(100, 2);
  const DWORD after = GetTickCount();
  // before and after enclose the priming and both calls, so a difference under the interval proves
  // that neither call could have been due.
  if (after - before >= ProgressIntervalMs) GTEST_SKIP() << "the machine stalled for a whole interval";
  EXPECT_EQ(lastReportTick, primed);
  EXPECT_TRUE(ReceivedSoFar().empty());
}

TEST_F(HostMessages, RecordsGoOutAtMostOncePerIntervalWhileCalledOften) {
  uploadKey = "big.bin";
  const DWORD start = GetTickCount();
  lastReportTick = start;
  std::vector<DWORD> stamps;  // the reporter's stamp each time it sent
  std::uint32_t sent = 0;
  while (GetTickCount() - start < 1100) {
    const DWORD previous = lastReportTick;
    ReportUploadProgress(1u << 20, ++sent);
    if (lastReportTick != previous) stamps.push_back(lastReportTick);
    usleep(2000);
  }
  const DWORD elapsed = GetTickCount() - start;

  // The shipped interval is 200 ms: records never closer, and with calls every few milliseconds
  // not much sparser either (about five in 1.1 s; at least three even on a loaded machine).
  constexpr DWORD kInterval = 200;
  ASSERT_GE(stamps.size(), 3u);
  // The first stamp comes at least 200 ms after start and the others 200 ms apart, so 1100 ms has
  // room for 1100 / 200 = 5.
  EXPECT_LE(stamps.size(), elapsed / kInterval);
  EXPECT_GE(stamps[0] - start, kInterval) << "a record within the upload's first interval";
  for (std::size_t i = 1; i < stamps.size(); ++i) EXPECT_GE(stamps[i] - stamps[i - 1], kInterval);

  const std::vector<ReceivedMessage> got = ReceivedSoFar();
  ASSERT_EQ(got.size(), stamps.size());  // one record per stamp, none otherwise
  std::uint32_t lastSent = 0;
  for (const ReceivedMessage& m : got) {
    ASSERT_EQ(m.message, WM_COPYDATA);
    const std::string text(m.data.c_str());
    ASSERT_EQ(m.cbData, text.size() + 1);
    ASSERT_EQ(text.rfind("big.bin,1048576,", 0), 0u) << text;
    // The prefix "big.bin,1048576," is 16 characters long, so the sent count starts at index 16.
    const std::uint32_t value = static_cast<std::uint32_t>(std::stoul(text.substr(16)));
    EXPECT_GT(value, lastSent);
    lastSent = value;
  }
}

TEST_F(HostMessages, WithoutAWindowNothingIsSentButTheStampMoves) {
  hostWindow = nullptr;
  lastReportTick = GetTickCount() - 1000;
  const DWORD before = GetTickCount();
  ReportUploadProgress(10, 5);
  // Unsigned subtraction makes a stamp left in the past a huge number, about 4294966296, which
  // fails the check.
  EXPECT_LT(lastReportTick - before, 1000u);  // stamped now, not left 1000 ms back
  PostUploadResult(400);
  // The handle is needed again for the barrier, but only after both reports ran without one.
  FindHostWindow();
  EXPECT_TRUE(ReceivedSoFar().empty());
}

TEST_F(HostMessages, TheCompletionMessageCarriesZeroForSuccessElseTheCode) {
  const std::int32_t codes[] = {200, 400, 7, 201, 503, 9994, -1};
  for (std::int32_t code : codes) PostUploadResult(code);
  const std::vector<ReceivedMessage> got = ReceivedSoFar();
  ASSERT_EQ(got.size(), std::size(codes));
  // Only 200 maps to zero; 201 passes through unchanged, and -1 keeps its sign when widened to
  // LPARAM.
  const LPARAM expected[] = {0, 400, 7, 201, 503, 9994, -1};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].message, WM_UPLOAD_RESULT);
    EXPECT_EQ(got[i].message, 0x1105u);
    EXPECT_FALSE(got[i].sent);
    EXPECT_EQ(got[i].wParam, 0u);
    EXPECT_EQ(got[i].lParam, expected[i]);
  }
}

TEST_F(HostMessages, TheWindowIsFoundOnlyUnderItsClassAndTitle) {
  // With the fixture's window gone, only the wrongly titled one could match. hostWindow still
  // holds the old handle, so the null below shows that a failed search clears it.
  host_.Stop();
  TestHostWindow other;
  ASSERT_TRUE(other.Start(HostWindowClass, "Nemra 2"));
  FindHostWindow();
  EXPECT_EQ(hostWindow, nullptr);
}

}  // namespace
