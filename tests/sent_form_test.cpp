// What an attempt keeps of its form for the scrub: the fields, and the file's head and tail as
// read when the attempt starts, with the edges of those two blocks; and, over real requests, that
// a later attempt's lines are scrubbed against what that attempt sent.
#include "upload/sent_form.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/debug_line.h"
#include "base/service_endpoints.h"
#include "http/http_client.h"
#include "http/transfer_log.h"
#include "standins/storage/storage_server.h"
#include "tests/support/random_bytes.h"
#include "tests/support/storage_standin.h"
#include "tests/support/temp_dir.h"
#include "upload/local_file.h"

namespace {

constexpr std::size_t kBlock = Tarvo_SentForm_EchoBytes;

// Whether the set takes the 8 bytes of bytes at at as a window of the form.
bool Holds(const Tarvo_FormBytes& set, const std::string& bytes, std::size_t at) {
  bool taken[Tarvo_FormBytes_RunBytes] = {};
  Tarvo_FormBytes_MarkEchoes(&set, std::string_view(bytes).substr(at, 8), taken);
  return taken[0];
}

// A file written for the case and its part opened and measured, as an attempt has it when it
// gathers.
class SentForm : public ::testing::Test {
 protected:
  void TearDown() override {
    Tarvo_File_Release(&filePart_.file);
    Tarvo_FormBytes_Release(&set_);
  }

  void Open(const std::string& bytes) {
    Tarvo_File_Release(&filePart_.file);
    filePart_ = Tarvo_FilePart{};
    path_ = dir_.WriteFile("photo.jpg", bytes);
    ASSERT_EQ(Tarvo_FilePart_Open(&filePart_, path_.c_str(), "holiday-photo.jpg", true).code, 200);
  }

  void Gather() {
    const Tarvo_FormContent content{"AK-0123:signature-part:policy-part", "albums/2024/photo.jpg", &options_,
                                    &filePart_};
    Tarvo_SentForm_Gather(&content, &set_);
  }

  TempDir dir_;
  std::string path_;
  Tarvo_FormParam note_{"x:note", "a private remark", nullptr};
  Tarvo_UploadOptions options_{};
  Tarvo_FilePart filePart_{};
  Tarvo_FormBytes set_{};
};

// The file's bytes by length: a file of up to two blocks is kept whole, so even the window across
// the middle counts; a longer one as its first and its last block, and the windows that reach
// beyond either into the middle do not.
TEST_F(SentForm, KeepsTheWholeFileUpToTwoBlocksAndTheHeadAndTailBeyond) {
  const std::size_t lengths[] = {0, 7, 8, 1000, 2 * kBlock - 1, 2 * kBlock, 2 * kBlock + 1, 300000};
  for (const std::size_t length : lengths) {
    const std::string file = RandomText(length, static_cast<unsigned>(length));
    Open(file);
    Gather();
    ASSERT_FALSE(set_.incomplete) << length;
    std::vector<std::size_t> kept;    // starts of windows that must count
    std::vector<std::size_t> notKept;  // starts of windows that must not
    if (length >= 8 && length <= 2 * kBlock) {
      kept = {0, length / 2 - 4, length - 8};
      if (length > kBlock) kept.insert(kept.end(), {kBlock - 8, kBlock - 4, kBlock});
    } else if (length > 2 * kBlock) {
      const std::size_t tail = length - kBlock;
      kept = {0, kBlock - 8, tail, length - 8};
      notKept = {kBlock - 7, kBlock - 1, kBlock, length / 2, tail - 8, tail - 1};
    }
    for (const std::size_t at : kept) EXPECT_TRUE(Holds(set_, file, at)) << length << " at " << at;
    for (const std::size_t at : notKept) EXPECT_FALSE(Holds(set_, file, at)) << length << " at " << at;
  }
}

TEST_F(SentForm, KeepsEachFieldAndTheFileNameButNoWindowAcrossTwo) {
  options_.params = &note_;
  Open("short");
  Gather();
  const std::string fields[] = {"AK-0123:signature-part:policy-part", "albums/2024/photo.jpg", "x:note",
                                "a private remark", "holiday-photo.jpg"};
  for (const std::string& field : fields) {
    if (field.size() < 8) continue;
    EXPECT_TRUE(Holds(set_, field, 0)) << field;
    EXPECT_TRUE(Holds(set_, field, field.size() - 8)) << field;
  }
  EXPECT_FALSE(Holds(set_, "y-partalbums", 2)) << "the token's end and the key's start";
  EXPECT_FALSE(Holds(set_, "ivate remarkholiday", 8)) << "a value's end and the file name's start";
}

// Each attempt starts again: what it keeps is what its file holds now, and nothing of what the
// attempt before kept.
TEST_F(SentForm, EachGatheringReplacesTheLast) {
  const std::string before = RandomText(300000, 1);
  const std::string after = RandomText(300000, 2);
  Open(before);
  Gather();
  ASSERT_TRUE(Holds(set_, before, 10));
  {
    std::fstream rewrite(path_, std::ios::in | std::ios::out | std::ios::binary);
    rewrite.write(after.data(), static_cast<std::streamsize>(after.size()));
  }
  Gather();
  EXPECT_TRUE(Holds(set_, after, 10));
  EXPECT_TRUE(Holds(set_, after, after.size() - 8));
  EXPECT_FALSE(Holds(set_, before, 10));
  EXPECT_FALSE(Holds(set_, before, before.size() - 8));
}

// A file that shrank after it was measured can't give the bytes the attempt declares: the set is
// incomplete, and every text of a window or more is taken.
TEST_F(SentForm, AFileThatCannotBeReadWholeTakesEveryText) {
  Open(RandomText(5000, 3));
  ASSERT_EQ(truncate(path_.c_str(), 100), 0);
  Gather();
  EXPECT_TRUE(set_.incomplete);
  EXPECT_TRUE(Holds(set_, "nothing of the form at all", 0));
}

// Over real requests: the first attempt is answered 503 with an echo of the file's head, the file
// then changes (same length), and the second attempt is answered 422 with an echo of the new
// head. Each line is scrubbed against what its own attempt sent.
void Collect(void* context, const char* line, std::size_t length) {
  static_cast<std::vector<std::string>*>(context)->emplace_back(line, length);
}

struct Rewrite {
  std::string path;
  std::string bytes;
  bool done;
};
Rewrite rewrite;

// Once the first attempt's whole form went out, the file gets its new contents.
void RewriteAfterTheFirstForm(std::uint32_t total, std::uint32_t sent) {
  if (rewrite.done || total == 0 || sent < total) return;
  std::fstream file(rewrite.path, std::ios::in | std::ios::out | std::ios::binary);
  file.write(rewrite.bytes.data(), static_cast<std::streamsize>(rewrite.bytes.size()));
  rewrite.done = true;
}

TEST(SentFormOverRequests, ALaterAttemptIsScrubbedAgainstWhatItSent) {
  curl_global_init(CURL_GLOBAL_ALL);
  RunningStandin server;
  ASSERT_TRUE(server.server.Start());
  const Tarvo_ServiceEndpoints saved = Tarvo_Endpoints;
  const std::string url = server.Url();
  const char* ucHosts[1] = {url.c_str()};
  Tarvo_Endpoints = {ucHosts, 1, url.c_str(), nullptr};

  TempDir dir;
  const std::string first = RandomText(300000, 11);
  const std::string second = RandomText(300000, 12);
  const std::string path = dir.WriteFile("photo.jpg", first);
  rewrite = {path, second, false};
  server.server.ScriptFaults(
      {standin::Fault{}, ScriptedAnswer(503, "{\"error\":\"bad start: " + first.substr(0, 100) + "\"}"),
       ScriptedAnswer(422, "{\"error\":\"bad start: " + second.substr(0, 100) + "\"}")});

  Tarvo_HttpClient client{};
  ASSERT_TRUE(Tarvo_HttpClient_Create(&client));
  client.regionLookup = 1;
  client.regionHttps = 1;
  client.totalTimeoutMs = 60000;
  client.retryLimit = 3;
  std::vector<std::string> lines;
  Tarvo_TransferLog log{};
  log.writeLine = Collect;
  log.writeContext = &lines;
  const std::string token = standin::MintToken("AK-0123", "standin-secret", "photos");
  log.secrets = {token.c_str(), "photo.jpg", nullptr};
  client.transferLog = &log;
  Tarvo_UploadOptions options{};
  options.progressHook = RewriteAfterTheFirstForm;
  const Tarvo_Status status =
      Tarvo_FormUpload_SendFile(&client, nullptr, token.c_str(), "photo.jpg", path.c_str(), &options);
  Tarvo_TransferLog_Result(&log, status);
  Tarvo_HttpClient_Dispose(&client);
  Tarvo_TransferLog_Release(&log);
  Tarvo_Endpoints = saved;
  curl_global_cleanup();

  EXPECT_EQ(status.code, 422);
  EXPECT_TRUE(rewrite.done);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[1].find("upload attempt 1/4 "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(" code=503 message=\"bad start: [redacted]\" "), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("upload attempt 2/4 "), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find(" code=422 message=\"bad start: [redacted]\" "), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3], "tarvo-upload: result window=422 code=422 message=\"bad start: [redacted]\" attempts=2");
}

}  // namespace
