// The transfer log over real requests: the host as libcurl reads it, and the lines the region
// query and the upload's attempts write, with libcurl's error text, the bytes and the local
// file's error, and never a piece of the token or the key.
#include "http/transfer_log.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/service_endpoints.h"
#include "http/http_client.h"
#include "http/url_origin.h"
#include "standins/storage/storage_server.h"
#include "tests/support/loopback_port.h"
#include "tests/support/storage_standin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/upload_client.h"
#include "upload/form_upload.h"

namespace {

constexpr const char* kBucket = "photos";
constexpr const char* kAccessKey = "AK-TOKEN-MARKER";
constexpr const char* kKey = "KEY-MARKER/clip.bin";

struct OriginCase {
  const char* url;
  const char* origin;
};

TEST(UrlOrigin, OnlySchemeNameAndPort) {
  const OriginCase cases[] = {
      {"https://up.example.com", "https://up.example.com:443"},
      {"http://up.example.com", "http://up.example.com:80"},
      {"http://alice:s3cret@up.example.com:8080/some/path?token=x#frag", "http://up.example.com:8080"},
      {"up.example.com/v4/query?ak=AK", "https://up.example.com:443"},  // no scheme: https, as requests
      {"http://[::1]:9000/x", "http://[::1]:9000"},
      {"ftp://files.example.com/x", "ftp://files.example.com:21"},
      {"", ""},
      {"http://", ""},
      {"http://exa mple.com/", ""},
  };
  for (const OriginCase& c : cases) {
    char out[256];
    Tarvo_Url_Origin(c.url, out, sizeof out);
    EXPECT_STREQ(out, c.origin) << c.url;
  }
  char small[12];
  Tarvo_Url_Origin("https://up.example.com", small, sizeof small);
  EXPECT_STREQ(small, "") << "a host that does not fit is not shown in part";
  Tarvo_Url_Origin(nullptr, small, sizeof small);
  EXPECT_STREQ(small, "");
}

void Collect(void* context, const char* line, std::size_t length) {
  static_cast<std::vector<std::string>*>(context)->emplace_back(line, length);
}

class TransferLogTest : public UploadClientTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.server.Start());
    UploadClientTest::SetUp();
    if (HasFatalFailure()) return;
    serverUrl = server.Url();
    UseServiceAt(serverUrl);
    token = standin::MintToken(kAccessKey, "standin-secret", kBucket);
    log.writeLine = Collect;
    log.writeContext = &lines;
    log.secrets = {token.c_str(), kKey, nullptr};
    client.transferLog = &log;
  }

  void TearDown() override {
    UploadClientTest::TearDown();
    Tarvo_TransferLog_Release(&log);
  }

  Tarvo_Status Send(const std::string& path) {
    const Tarvo_Status status =
        Tarvo_FormUpload_SendFile(&client, nullptr, token.c_str(), kKey, path.c_str(), nullptr);
    Tarvo_TransferLog_Result(&log, status);
    return status;
  }

  void ExpectNoSecret() {
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find("MARKER"), std::string::npos) << line;
      EXPECT_EQ(line.find(token.substr(token.find(':') + 1, 8)), std::string::npos) << line;
    }
  }

  RunningStandin server;
  TempDir files;
  std::string serverUrl;
  std::string token;
  std::vector<std::string> lines;
  Tarvo_TransferLog log{};
};

TEST_F(TransferLogTest, ASuccessGivesTheRegionLineOneAttemptAndTheResult) {
  const std::string path = files.WriteFile("a.bin", std::string(5000, 'a'));
  ASSERT_EQ(Send(path).code, 200);
  ASSERT_EQ(lines.size(), 3u);
  const std::string host = "host=" + serverUrl + " ";
  EXPECT_EQ(lines[0].rfind("tarvo-upload: region query 1/1 " + host +
                               "route=\"direct\" code=200 message=\"OK\" curl=\"\" sent=0/",
                           0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("tarvo-upload: upload attempt 1/4 " + host +
                               "route=\"direct\" code=200 message=\"OK\" curl=\"\" sent=",
                           0),
            0u)
      << lines[1];
  // The whole form went out, and it is longer than the file.
  const std::size_t sent = lines[1].find(" sent=") + 6;
  const std::string figures = lines[1].substr(sent, lines[1].find(' ', sent) - sent);
  const std::size_t slash = figures.find('/');
  ASSERT_NE(slash, std::string::npos) << lines[1];
  EXPECT_EQ(figures.substr(0, slash), figures.substr(slash + 1)) << lines[1];
  EXPECT_GT(std::stoul(figures.substr(0, slash)), 5000u) << lines[1];
  EXPECT_EQ(lines[2], "tarvo-upload: result window=0 code=200 message=\"OK\" attempts=1");
  ExpectNoSecret();
}

TEST_F(TransferLogTest, EachAttemptHasItsLineWithItsHostAndCode) {
  // Two upload hosts: one that refuses connections and the stand-in, which answers 503 with a
  // text that echoes the token, the key and a URL with a password and a query.
  const std::string refused = "http://127.0.0.1:" + std::to_string(UnusedLoopbackPort());
  server.server.SetUpHosts(
      {refused + "/up?secret=1",
       "http://user:pw@127.0.0.1:" + serverUrl.substr(serverUrl.rfind(':') + 1) + "/x?q=KEY-MARKER"});
  const std::string echo =
      "{\"error\":\"denied " + token + " for " + kKey + " see http://u:p@h.example/p?t=" + token + "\"}";
  server.server.ScriptFaults({standin::Fault{}, ScriptedAnswer(503, echo), ScriptedAnswer(503, echo)});
  const std::string path = files.WriteFile("a.bin", std::string(3000, 'b'));
  ASSERT_EQ(Send(path).code, 503);
  ASSERT_EQ(lines.size(), 6u);
  const std::string standin = "http://127.0.0.1:" + serverUrl.substr(serverUrl.rfind(':') + 1);
  for (int attempt : {1, 3}) {
    const std::string& line = lines[static_cast<std::size_t>(attempt)];
    EXPECT_EQ(line.rfind("tarvo-upload: upload attempt " + std::to_string(attempt) + "/4 host=" + refused +
                             " route=\"direct\" code=7 ",
                         0),
              0u)
        << line;
    EXPECT_NE(line.find(" curl=\"Failed to connect to 127.0.0.1 port "), std::string::npos) << line;
  }
  for (int attempt : {2, 4}) {
    const std::string& line = lines[static_cast<std::size_t>(attempt)];
    EXPECT_EQ(line.rfind("tarvo-upload: upload attempt " + std::to_string(attempt) + "/4 host=" + standin +
                             " route=\"direct\" code=503 message=\"denied [redacted] for [redacted] see "
                             "http://[redacted]@h.example\" curl=\"\" sent=",
                         0),
              0u)
        << line;
  }
  EXPECT_EQ(lines[5],
            "tarvo-upload: result window=503 code=503 message=\"denied [redacted] for [redacted] see "
            "http://[redacted]@h.example\" attempts=4");
  ExpectNoSecret();
}

TEST_F(TransferLogTest, AMissingFileNamesItsWindowsError) {
  ASSERT_EQ(Send(files.Path("gone.bin")).code, 26);  // CURLE_READ_ERROR, as before
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("upload attempt 1/4 "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(" code=26 "), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].substr(lines[1].size() - 13), " file_error=2") << lines[1];  // ERROR_FILE_NOT_FOUND
  EXPECT_EQ(lines[2],
            "tarvo-upload: result window=26 code=26 message=\"curl_easy_perform error\" attempts=1");
}

TEST_F(TransferLogTest, TheErrorTextAndTheFileErrorBelongToOneRequest) {
  // A region query that fails to connect, then one that works: the second line has no error text.
  const std::string refused = "http://127.0.0.1:" + std::to_string(UnusedLoopbackPort());
  const char* hosts[2] = {refused.c_str(), serverUrl.c_str()};
  Tarvo_Endpoints = {hosts, 2, serverUrl.c_str(), nullptr};
  const std::string path = files.WriteFile("a.bin", "x");
  log.fileError = 5;  // left from an earlier request
  ASSERT_EQ(Send(path).code, 200);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("region query 1/2 host=" + refused + " "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" curl=\"Failed to connect"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("region query 2/2 "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(" curl=\"\" "), std::string::npos) << lines[1];
  for (const std::string& line : lines) EXPECT_EQ(line.find("file_error"), std::string::npos) << line;
}

// A service that quotes an extra field and the file back: each run of them goes, in the attempt's
// line and in the result line, which is written after the upload has ended.
TEST_F(TransferLogTest, WhatTheFormCarriedIsTakenOutOfTheLines) {
  const std::string file = "file-bytes-the-service-quotes";
  const std::string path = files.WriteFile("a.txt", file);
  server.server.ScriptFaults(
      {standin::Fault{},
       ScriptedAnswer(422, "{\"error\":\"bad x:note private-remark-of-the-caller and " + file + "\"}")});
  Tarvo_FormParam note{"x:note", "private-remark-of-the-caller", nullptr};
  Tarvo_UploadOptions options{};
  options.params = &note;
  const Tarvo_Status status =
      Tarvo_FormUpload_SendFile(&client, nullptr, token.c_str(), kKey, path.c_str(), &options);
  Tarvo_TransferLog_Result(&log, status);
  ASSERT_EQ(status.code, 422);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find(" message=\"bad x:note [redacted] and [redacted]\" "), std::string::npos)
      << lines[1];
  EXPECT_EQ(
      lines[2],
      "tarvo-upload: result window=422 code=422 message=\"bad x:note [redacted] and [redacted]\" attempts=1");
}

TEST_F(TransferLogTest, WithoutALogNothingIsWritten) {
  client.transferLog = nullptr;
  const std::string path = files.WriteFile("a.bin", "x");
  ASSERT_EQ(Tarvo_FormUpload_SendFile(&client, nullptr, token.c_str(), kKey, path.c_str(), nullptr).code,
            200);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
