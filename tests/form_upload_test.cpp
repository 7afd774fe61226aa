// The form upload against the storage stand-in over real sockets: the form as the service
// receives it, the attempts under the retry table, an answer that comes before the whole form,
// reply filling and the reply hook, progress, and the default upload host. The file part's own
// rules (its length, its reads, its restarts and its failures) are tested in file_part_test.cpp.
#include "upload/form_upload.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/service_endpoints.h"
#include "http/http_client.h"
#include "standins/storage/storage_server.h"
#include "tests/support/child_process.h"
#include "tests/support/early_answer_host.h"
#include "tests/support/open_descriptors.h"
#include "tests/support/random_bytes.h"
#include "tests/support/recording_host.h"
#include "tests/support/standin_upload.h"
#include "tests/support/storage_standin.h"
#include "upload/retry_table.h"

namespace {

std::vector<std::string> PartNames(const standin::Request& request) {
  std::vector<std::string> names;
  for (const standin::FormPart& part : request.parts) names.push_back(part.name);
  return names;
}

using FormUploadTest = StandinUploadTest;

// ---------------------------------------------------------------------------------------------
// The form as the service receives it.

TEST_F(FormUploadTest, FormPartsInOrderWithTheFileBytesExactly) {
  Tarvo_FormParam second{"x:second", "2", nullptr};
  Tarvo_FormParam first{"x:first", "one", &second};
  struct Case {
    const char* name;
    const char* key;  // null: no "key" field
    Tarvo_FormParam* params;
    const char* fileName;
    bool stream;
    std::size_t size;
    std::vector<std::string> parts;
  } cases[] = {
      {"file mode, given key", "cat.jpg", nullptr, nullptr, false, 3000, {"token", "key", "file"}},
      {"file mode, extra fields and a file name",
       "dog.jpg",
       &first,
       "dog.jpg",
       false,
       1500000,
       {"token", "key", "x:first", "x:second", "file"}},
      {"stream mode, extra fields",
       "cow.bin",
       &first,
       "cow.bin",
       true,
       1500000,
       {"token", "key", "x:first", "x:second", "file"}},
      {"stream mode, empty file", "void.bin", nullptr, nullptr, true, 0, {"token", "key", "file"}},
      {"empty key", "", nullptr, nullptr, false, 10, {"token", "key", "file"}},
      {"no key", nullptr, nullptr, nullptr, true, 10, {"token", "file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->ClearRequests();
    const std::string content = SampleBytes(c.size);
    const std::string path = files.WriteFile("upload.bin", content);
    Tarvo_UploadOptions options{};
    options.params = c.params;
    options.fileName = c.fileName;
    if (c.stream) options.abortHook = NeverAbort;

    Tarvo_UploadReply reply{};
    const Tarvo_Status status = Send(c.key, path, &options, &reply);

    const std::vector<standin::Request> uploads = Uploads(*server);
    ASSERT_EQ(uploads.size(), 1u);
    const standin::Request& request = uploads[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/");
    EXPECT_EQ(PartNames(request), c.parts);
    EXPECT_FALSE(request.HasHeader("Expect")) << request.Header("Expect");
    EXPECT_EQ(request.Part("token")->content, token);
    if (c.key != nullptr) {
      EXPECT_EQ(request.Part("key")->content, c.key);
    }
    if (c.params != nullptr) {
      EXPECT_EQ(request.Part("x:first")->content, "one");
      EXPECT_EQ(request.Part("x:second")->content, "2");
    }
    const standin::FormPart* file = request.Part("file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->filename, c.fileName != nullptr ? c.fileName : "TARVO-C-SDK-UP-FILE");
    EXPECT_EQ(file->size, c.size);

    // The service refuses an empty key and names a keyless file by its hash.
    if (c.key != nullptr && *c.key == '\0') continue;
    const std::string storedKey = c.key != nullptr ? c.key : file->sha256;
    ASSERT_EQ(status.code, 200) << status.message;
    EXPECT_STREQ(status.message, "OK");
    EXPECT_EQ(reply.key, storedKey);
    EXPECT_EQ(reply.hash, file->sha256);
    EXPECT_TRUE(std::ifstream(server->StoredPath(kBucket, storedKey)).good()) << "nothing stored";
    EXPECT_TRUE(ReadWholeFile(server->StoredPath(kBucket, storedKey)) == content);
  }
}

TEST_F(FormUploadTest, WhatTheServiceReceivesPartByPart) {
  // Each part's header lines byte for byte, in order, and the file's bytes: both modes, an empty
  // file, a small one, several MiB, and a file name with blanks and letters outside ASCII (sent
  // as its UTF-8 bytes, unchanged). File mode names the type guessed from the path; stream mode
  // names none of its own, so the type libcurl guesses from the file name, if any, goes out.
  const std::string wideName = "holiday 2024 \xC3\xA9t\xC3\xA9 \xE2\x80\x93 copy.png";
  struct Case {
    const char* name;
    bool stream;
    std::size_t size;
    std::string pathName;
    const char* fileName;  // null: the default name
    std::string fileHeaders;
  } cases[] = {
      {"file mode, empty", false, 0, "e.txt", nullptr,
       "Content-Disposition: form-data; name=\"file\"; filename=\"TARVO-C-SDK-UP-FILE\"\r\n"
       "Content-Type: text/plain\r\n"},
      {"stream mode, empty", true, 0, "e.txt", nullptr,
       "Content-Disposition: form-data; name=\"file\"; filename=\"TARVO-C-SDK-UP-FILE\"\r\n"},
      {"file mode, small", false, 3000, "s.bin", "cat.jpg",
       "Content-Disposition: form-data; name=\"file\"; filename=\"cat.jpg\"\r\n"
       "Content-Type: application/octet-stream\r\n"},
      {"stream mode, small", true, 3000, "s.bin", "cat.jpg",
       "Content-Disposition: form-data; name=\"file\"; filename=\"cat.jpg\"\r\n"
       "Content-Type: image/jpeg\r\n"},
      {"file mode, several MiB", false, 5u << 20, "big.pdf", nullptr,
       "Content-Disposition: form-data; name=\"file\"; filename=\"TARVO-C-SDK-UP-FILE\"\r\n"
       "Content-Type: application/pdf\r\n"},
      {"stream mode, several MiB", true, 5u << 20, "big.pdf", nullptr,
       "Content-Disposition: form-data; name=\"file\"; filename=\"TARVO-C-SDK-UP-FILE\"\r\n"},
      {"file mode, blanks and non-ASCII", false, 700, wideName, wideName.c_str(),
       "Content-Disposition: form-data; name=\"file\"; filename=\"" + wideName +
           "\"\r\n"
           "Content-Type: image/png\r\n"},
      {"stream mode, blanks and non-ASCII", true, 700, wideName, wideName.c_str(),
       "Content-Disposition: form-data; name=\"file\"; filename=\"" + wideName +
           "\"\r\n"
           "Content-Type: image/png\r\n"},
  };
  Tarvo_FormParam extra{"x:note", "a b\xC3\xA9", nullptr};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHost host;
    const std::string url = host.Url();
    Tarvo_UploadOptions options{};
    options.hostOverride = url.c_str();
    options.params = &extra;
    options.fileName = c.fileName;
    if (c.stream) options.abortHook = NeverAbort;
    const std::string content = SampleBytes(c.size);
    const Tarvo_Status status = Send("k e\xC3\xBF", files.WriteFile(c.pathName, content), &options);
    ASSERT_EQ(status.code, 200) << status.message;

    const std::vector<WireRequest> requests = host.Requests();
    ASSERT_EQ(requests.size(), 1u);
    ExpectOneWholeForm(requests[0]);
    const std::vector<WirePart> parts = PartsOf(requests[0]);
    ASSERT_EQ(parts.size(), 4u) << requests[0].body.substr(0, 2000);
    EXPECT_EQ(parts[0].headers, "Content-Disposition: form-data; name=\"token\"\r\n");
    EXPECT_EQ(parts[0].content, token);
    EXPECT_EQ(parts[1].headers, "Content-Disposition: form-data; name=\"key\"\r\n");
    EXPECT_EQ(parts[1].content, "k e\xC3\xBF");
    EXPECT_EQ(parts[2].headers, "Content-Disposition: form-data; name=\"x:note\"\r\n");
    EXPECT_EQ(parts[2].content, "a b\xC3\xA9");
    EXPECT_EQ(parts[3].headers, c.fileHeaders);
    EXPECT_TRUE(parts[3].content == content) << "the file part's bytes differ";
  }
}

TEST_F(FormUploadTest, LauncherOptionsFindTheRegionThenUploadWithProgress) {
  // All-zero options but the progress hook: file mode, region query first, then the upload to the
  // region's upload host, with progress on the attempt.
  static std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;
  calls.clear();
  Tarvo_UploadOptions options{};
  options.progressHook = [](std::uint32_t total, std::uint32_t sent) { calls.emplace_back(total, sent); };
  const std::string content = SampleBytes(300000);
  Tarvo_UploadReply reply{};
  const Tarvo_Status status = Send("p.bin", files.WriteFile("p.bin", content), &options, &reply);
  ASSERT_EQ(status.code, 200) << status.message;

  const std::vector<standin::Request> requests = server->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, kQueryPath);
  EXPECT_EQ(requests[0].QueryParam("ak"), "AK");
  EXPECT_EQ(requests[0].QueryParam("bucket"), kBucket);
  EXPECT_EQ(requests[1].path, "/");
  EXPECT_EQ(ReadWholeFile(server->StoredPath(kBucket, "p.bin")), content);

  // total: the body size libcurl declared; sent ends at total and never goes back.
  ASSERT_FALSE(calls.empty());
  const std::uint32_t bodySize = static_cast<std::uint32_t>(std::stoul(requests[1].Header("Content-Length")));
  EXPECT_GT(bodySize, content.size());
  EXPECT_EQ(calls.back().first, bodySize);
  EXPECT_EQ(calls.back().second, bodySize);
  for (std::size_t i = 1; i < calls.size(); ++i) {
    EXPECT_GE(calls[i].second, calls[i - 1].second);
    if (calls[i].first != 0) {
      EXPECT_EQ(calls[i].first, bodySize);
    }
  }
}

TEST_F(FormUploadTest, RejectedTokenSendsNothing) {
  for (const char* bad : {"", "AK:sig", "AK:sig:"}) {
    SCOPED_TRACE(bad);
    testing::internal::CaptureStderr();
    const Tarvo_Status status =
        Tarvo_FormUpload_SendFile(&client, nullptr, bad, "k", files.WriteFile("f", "x").c_str(), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status.code, 400);
    EXPECT_STREQ(status.message, "parse uptoken failed");
  }
  EXPECT_EQ(server->RequestCount(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Attempts and the retry table.

TEST_F(FormUploadTest, RetryTableWithHostRotation) {
  std::unique_ptr<standin::StorageServer> other = StartServer();
  ASSERT_TRUE(other);
  const std::string otherUrl = other->Url();
  const char* hosts[2] = {serverUrl.c_str(), otherUrl.c_str()};
  Tarvo_UploadOptions options{};
  options.hostArray2 = hosts;
  options.hostCount2 = 2;
  const std::string path = files.WriteFile("r.bin", SampleBytes(2000));

  struct Case {
    int status;
    std::uint32_t retryLimit;
    int attempts;
  };
  std::vector<Case> cases;
  for (int code : {406, 429, 500, 502, 503, 504, 509, 571, 573, 599}) cases.push_back({code, 3, 4});
  for (int code : {400, 401, 403, 404, 413, 501, 598, 614}) cases.push_back({code, 3, 1});
  cases.push_back({503, 0, 1});
  cases.push_back({503, 1, 2});

  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "status " << c.status << ", retryLimit " << c.retryLimit);
    client.retryLimit = c.retryLimit;
    server->ClearRequests();
    other->ClearRequests();
    const std::string error = "scripted " + std::to_string(c.status);
    const standin::Fault fault = ScriptedAnswer(c.status, R"({"error":")" + error + R"("})");
    // Attempt i goes to entry i modulo 2: 0, 1, 0, 1. Each server gets one fault per attempt it
    // should see; an attempt too many would be stored normally and answer 200.
    const int toFirst = (c.attempts + 1) / 2;
    server->ScriptFaults(std::vector<standin::Fault>(static_cast<std::size_t>(toFirst), fault));
    other->ScriptFaults(std::vector<standin::Fault>(static_cast<std::size_t>(c.attempts - toFirst), fault));

    Tarvo_UploadReply reply{"untouched", "untouched", "untouched"};
    const Tarvo_Status status = Send("r.bin", path, &options, &reply);
    EXPECT_EQ(status.code, c.status);
    EXPECT_EQ(status.message, error);
    EXPECT_STREQ(reply.hash, "untouched");
    EXPECT_EQ(Uploads(*server).size(), static_cast<std::size_t>(toFirst));
    EXPECT_EQ(Uploads(*other).size(), static_cast<std::size_t>(c.attempts - toFirst));
  }
}

TEST_F(FormUploadTest, LibcurlFailuresFollowTheTableToo) {
  // A host that refuses connections (7, retried) beside one that answers 503 (retried): the four
  // attempts alternate, and the last one's result stands.
  std::unique_ptr<standin::StorageServer> gone = StartServer();
  ASSERT_TRUE(gone);
  const std::string goneUrl = gone->Url();
  gone->Stop();
  const char* hosts[2] = {goneUrl.c_str(), serverUrl.c_str()};
  Tarvo_UploadOptions options{};
  options.hostArray2 = hosts;
  options.hostCount2 = 2;
  server->ScriptFaults({ScriptedAnswer(503, ""), ScriptedAnswer(503, "")});
  const std::string path = files.WriteFile("l.bin", "bytes");
  Tarvo_Status status = Send("l.bin", path, &options);
  EXPECT_EQ(status.code, 503);
  EXPECT_STREQ(status.message, "http status code is not OK");
  EXPECT_EQ(Uploads(*server).size(), 2u);

  // The refused host last: its libcurl code is the result.
  server->ClearRequests();
  const char* swapped[2] = {serverUrl.c_str(), goneUrl.c_str()};
  options.hostArray2 = swapped;
  server->ScriptFaults({ScriptedAnswer(503, ""), ScriptedAnswer(503, "")});
  status = Send("l.bin", path, &options);
  EXPECT_EQ(status.code, CURLE_COULDNT_CONNECT);
  EXPECT_STREQ(status.message, "curl_easy_perform error");
  EXPECT_EQ(Uploads(*server).size(), 2u);
}

TEST_F(FormUploadTest, TransferFailuresFromTheServiceAreRetriedByTheirLibcurlCode) {
  // The stand-in breaks each attempt the same way; the number of attempts that reach it shows
  // whether the code is retried. An attempt beyond the expected ones would be stored with 200.
  standin::Fault noAnswer;
  noAnswer.close = standin::Fault::Close::BeforeAnswer;
  standin::Fault cutAnswer;
  cutAnswer.close = standin::Fault::Close::HalfwayAnswer;
  standin::Fault slowAnswer;
  slowAnswer.delayMs = 1500;
  struct Case {
    const char* name;
    standin::Fault fault;
    std::int32_t timeoutMs;
    int code;
    std::size_t attempts;
  };
  const Case cases[] = {
      {"answer cut short", cutAnswer, 60000, CURLE_PARTIAL_FILE, 4},
      {"no answer before the time limit", slowAnswer, 200, CURLE_OPERATION_TIMEDOUT, 4},
      {"connection closed without an answer", noAnswer, 60000, CURLE_GOT_NOTHING, 1},  // not in the table
  };
  Tarvo_UploadOptions options{};
  options.hostOverride = serverUrl.c_str();
  const std::string path = files.WriteFile("t.bin", SampleBytes(3000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->ClearRequests();
    client.totalTimeoutMs = c.timeoutMs;
    server->ScriptFaults(std::vector<standin::Fault>(c.attempts, c.fault));
    const Tarvo_Status status = Send("t.bin", path, &options);
    EXPECT_EQ(status.code, c.code) << status.message;
    // A delayed answer is recorded once the stand-in gives up on it, after the client did.
    for (int i = 0; i < 500 && Uploads(*server).size() < c.attempts; ++i) usleep(10000);
    EXPECT_EQ(Uploads(*server).size(), c.attempts);
  }
}

TEST_F(FormUploadTest, AFailedHostSelectionEndsTheUploadAndSendsNothing) {
  // The region query fails; the default upload host (a second stand-in) must hear nothing.
  std::unique_ptr<standin::StorageServer> fallback = StartServer();
  ASSERT_TRUE(fallback);
  const std::string fallbackUrl = fallback->Url();
  Tarvo_Endpoints.upHost = fallbackUrl.c_str();
  struct Case {
    standin::Fault answer;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {ScriptedAnswer(401, R"({"error":"bad token"})"), 401, "bad token"},
      {ScriptedAnswer(503, R"({"error":"busy"})"), 503, "busy"},
      {ScriptedAnswer(200, R"({"hosts":[]})"), 599, "empty hosts in response"},
  };
  const std::string path = files.WriteFile("f.bin", SampleBytes(1000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    server->ClearRequests();
    server->ScriptFaults({c.answer});
    const Tarvo_Status status = Send("f.bin", path, nullptr);
    EXPECT_EQ(status.code, c.code);
    EXPECT_STREQ(status.message, c.message);
    const std::vector<standin::Request> requests = server->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, kQueryPath);
    EXPECT_EQ(fallback->RequestCount(), 0u);
  }
  EXPECT_FALSE(std::ifstream(server->StoredPath(kBucket, "f.bin")).good());
  EXPECT_FALSE(std::ifstream(fallback->StoredPath(kBucket, "f.bin")).good());
}

TEST_F(FormUploadTest, UploadsThatFailBeforeTheFormGoesOut) {
  // Each ends the upload with its own code, not retried, and no form reaches the service. Only
  // file mode's open, which every attempt makes for itself, comes after the region query. A field
  // without a name would be sent as a part without one (as "key" would be missing when memory runs
  // out), so the form must not go out at all. A folder would read as an empty file and be stored.
  enum class Path { Regular, Missing, Folder };
  Tarvo_FormParam nameless{nullptr, "value", nullptr};
  Tarvo_FormParam valueless{"x:empty", nullptr, nullptr};
  const std::string longNic(8 * 1024 * 1024 + 1, 'n');  // beyond libcurl's limit for a text option
  struct Case {
    const char* name;
    Path path;
    bool stream;
    Tarvo_FormParam* params;
    const char* nic;
    int code;
    const char* message;
    bool regionQuery;  // the region query went out first
  } cases[] = {
      {"stream mode, a missing file", Path::Missing, true, nullptr, nullptr, 2, "open file failed", false},
      {"file mode, a missing file", Path::Missing, false, nullptr, nullptr, CURLE_READ_ERROR,
       "curl_easy_perform error", true},
      {"file mode, a folder", Path::Folder, false, nullptr, nullptr, 5, "open file failed", false},
      {"file mode, a field without a name", Path::Regular, false, &nameless, nullptr, CURLE_OUT_OF_MEMORY,
       "curl_mime error", false},
      {"stream mode, a field without a name", Path::Regular, true, &nameless, nullptr, CURLE_OUT_OF_MEMORY,
       "curl_mime error", false},
      {"stream mode, a field without a value", Path::Regular, true, &valueless, nullptr, CURLE_OUT_OF_MEMORY,
       "curl_mime error", false},
      {"a transfer setting refused", Path::Regular, false, nullptr, longNic.c_str(), 9994,
       "Can not bind the given NIC", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->ClearRequests();
    const std::string path = c.path == Path::Regular  ? files.WriteFile("part.bin", "bytes")
                             : c.path == Path::Folder ? files.path
                                                      : files.Path("missing.bin");
    Tarvo_UploadOptions options{};
    options.params = c.params;
    if (c.stream) options.abortHook = NeverAbort;
    client.nicName = c.nic;
    const Tarvo_Status status = Send("part.bin", path, &options);
    client.nicName = nullptr;
    EXPECT_EQ(status.code, c.code);
    EXPECT_STREQ(status.message, c.message);
    const std::vector<standin::Request> requests = server->Requests();
    ASSERT_EQ(requests.size(), c.regionQuery ? 1u : 0u);
    if (c.regionQuery) {
      EXPECT_EQ(requests[0].path, kQueryPath);
    }
    EXPECT_FALSE(IsOpenHere(path));
    EXPECT_FALSE(std::ifstream(server->StoredPath(kBucket, "part.bin")).good());
  }
}

TEST_F(FormUploadTest, SuccessOtherThan200IsNeitherRetriedNorFilled) {
  server->ScriptFaults({ScriptedAnswer(201, R"({"hash":"h","key":"k"})")});
  Tarvo_UploadOptions options{};
  options.hostOverride = serverUrl.c_str();
  Tarvo_UploadReply reply{"untouched", "untouched", "untouched"};
  const Tarvo_Status status = Send("c.bin", files.WriteFile("c.bin", "x"), &options, &reply);
  EXPECT_EQ(status.code, 201);
  EXPECT_STREQ(status.message, "OK");
  EXPECT_STREQ(reply.hash, "untouched");
  EXPECT_STREQ(reply.key, "untouched");
  EXPECT_EQ(Uploads(*server).size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// An answer of 200 that comes before the whole form went out (tests/support/early_answer_host.h).

TEST_F(FormUploadTest, AnAnswerBeforeTheWholeFormIsABrokenSendAndRetried) {
  // Told as success, each of these would leave half of the file, or none of it, stored. Every
  // attempt meets the same host, so all four attempts are spent and the last one's code stands.
  struct Case {
    const char* name;
    EarlyAnswer how;
  } cases[] = {
      {"reads half of the body, then answers and closes", EarlyAnswer::AfterHalfTheBody},
      {"answers right after the request head", EarlyAnswer::RightAfterTheHead},
      {"a captive portal's page before the body", EarlyAnswer::PortalPageBeforeTheBody},
  };
  const std::string path = files.WriteFile("early.bin", SampleBytes(30000000, 3));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EarlyAnswerHost host(c.how, 4);
    const std::string url = host.Url();
    Tarvo_UploadOptions options{};
    options.hostOverride = url.c_str();
    Tarvo_UploadReply reply{"untouched", "untouched", "untouched"};
    const Tarvo_Status status = Send("early.bin", path, &options, &reply);
    EXPECT_EQ(status.code, CURLE_SEND_ERROR);
    EXPECT_STREQ(status.message, "the answer came before the whole form was sent");
    EXPECT_STREQ(reply.key, "untouched");
    EXPECT_EQ(host.Connections(), 4);  // the first attempt and client.retryLimit (3) retries
    for (int i = 0; i < 500 && host.Bodies().size() < 4; ++i) usleep(10000);
    for (const auto& [declared, arrived] : host.Bodies()) {
      EXPECT_GT(declared, 30000000u);
      EXPECT_LT(arrived, declared);
    }
  }
}

TEST_F(FormUploadTest, AfterAnEarlyAnswerTheNextAttemptSendsTheWholeForm) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream mode" : "file mode");
    EarlyAnswerHost host(EarlyAnswer::AfterHalfTheBody, 1);
    const std::string url = host.Url();
    Tarvo_UploadOptions options{};
    options.hostOverride = url.c_str();
    if (stream) options.abortHook = NeverAbort;
    Tarvo_UploadReply reply{};
    const Tarvo_Status status =
        Send("early.bin", files.WriteFile("early.bin", SampleBytes(8 << 20, 4)), &options, &reply);
    ASSERT_EQ(status.code, 200) << status.message;
    EXPECT_STREQ(reply.key, "k");
    EXPECT_EQ(host.Connections(), 2);
    for (int i = 0; i < 500 && host.Bodies().size() < 2; ++i) usleep(10000);
    const auto bodies = host.Bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_LT(bodies[0].second, bodies[0].first);
    EXPECT_EQ(bodies[1].second, bodies[1].first);
    EXPECT_EQ(bodies[1].first, bodies[0].first);
  }
}

// ---------------------------------------------------------------------------------------------
// Reply filling and the reply hook.

TEST_F(FormUploadTest, ReplyFilledFromTheServiceAnswer) {
  struct Case {
    const char* name;
    std::string body;
    const char* hash;
    const char* key;
    const char* persistentId;
  } cases[] = {
      {"all three", R"({"hash":"h1","key":"k1","persistentId":"p1"})", "h1", "k1", "p1"},
      {"no persistentId", R"({"hash":"h2","key":"k2"})", "h2", "k2", nullptr},
      {"other letter case, non-string", R"({"HASH":"h3","Key":5,"persistentid":"p3"})", "h3", nullptr, "p3"},
      {"empty body", "", nullptr, nullptr, nullptr},
      {"not JSON", "stored", nullptr, nullptr, nullptr},
  };
  Tarvo_UploadOptions options{};
  options.hostOverride = serverUrl.c_str();
  const std::string path = files.WriteFile("y.bin", "y");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->ScriptFaults({ScriptedAnswer(200, c.body)});
    Tarvo_UploadReply reply{"x", "x", "x"};
    const Tarvo_Status status = Send("y.bin", path, &options, &reply);
    EXPECT_EQ(status.code, 200);
    EXPECT_STREQ(status.message, "OK");
    EXPECT_STREQ(reply.hash, c.hash);
    EXPECT_STREQ(reply.key, c.key);
    EXPECT_STREQ(reply.persistentId, c.persistentId);
  }
}

TEST_F(FormUploadTest, ReplyHookStatusWinsAndTheReplyIsUntouched) {
  struct Seen {
    int calls = 0;
    std::string hash;
  } seen;
  Tarvo_UploadOptions options{};
  options.hostOverride = serverUrl.c_str();
  options.replyHookData = &seen;
  options.replyHook = [](void* data, cJSON* reply) -> Tarvo_Status {
    auto* s = static_cast<Seen*>(data);
    ++s->calls;
    const cJSON* hash = cJSON_GetObjectItem(reply, "hash");
    if (cJSON_IsString(hash)) s->hash = hash->valuestring;
    return Tarvo_Status_Make(777, "hook refused the reply");
  };
  server->ScriptFaults({ScriptedAnswer(200, R"({"hash":"hh","key":"kk"})")});
  Tarvo_UploadReply reply{"untouched", "untouched", "untouched"};
  const Tarvo_Status status = Send("z.bin", files.WriteFile("z.bin", "z"), &options, &reply);
  EXPECT_EQ(status.code, 777);
  EXPECT_STREQ(status.message, "hook refused the reply");
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.hash, "hh");
  EXPECT_STREQ(reply.hash, "untouched");
  EXPECT_STREQ(reply.persistentId, "untouched");
  EXPECT_EQ(Uploads(*server).size(), 1u);  // a hook's failure is not retried
}

// ---------------------------------------------------------------------------------------------
// The progress adapter.

TEST(FormUploadProgress, PassesTheLow32Bits) {
  static std::uint32_t total;
  static std::uint32_t sent;
  static int calls;
  calls = 0;
  const Tarvo_ProgressHook hook = [](std::uint32_t t, std::uint32_t s) {
    total = t;
    sent = s;
    ++calls;
  };
  void* data = reinterpret_cast<void*>(hook);
  constexpr curl_off_t kMax = std::numeric_limits<curl_off_t>::max();
  constexpr curl_off_t kMin = std::numeric_limits<curl_off_t>::min();
  struct Case {
    curl_off_t total, sent;
    std::uint32_t wantTotal, wantSent;
  } cases[] = {
      {1000, 500, 1000, 500},
      {0, 0, 0, 0},
      {(curl_off_t{1} << 32) + 5, (curl_off_t{1} << 32) - 1, 5, 0xFFFFFFFFu},  // low 32 bits
      {-1, -(curl_off_t{1} << 32), 0xFFFFFFFFu, 0},
      {kMax, kMin, 0xFFFFFFFFu, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << " " << c.sent);
    EXPECT_EQ(Tarvo_FormUpload_OnProgress(data, 123, 45, c.total, c.sent), 0);
    EXPECT_EQ(total, c.wantTotal);
    EXPECT_EQ(sent, c.wantSent);
  }
  EXPECT_EQ(calls, static_cast<int>(std::size(cases)));
}

// ---------------------------------------------------------------------------------------------
// The default upload host.

TEST_F(FormUploadTest, NoHostsFromSelectionUsesTheDefaultUploadHost) {
  client.regionLookup = 0;  // selection gives no host
  const std::string content = SampleBytes(5000);
  const Tarvo_Status status = Send("d.bin", files.WriteFile("d.bin", content), nullptr);
  ASSERT_EQ(status.code, 200) << status.message;
  const std::vector<standin::Request> requests = server->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/");
  EXPECT_EQ(ReadWholeFile(server->StoredPath(kBucket, "d.bin")), content);
}

}  // namespace
