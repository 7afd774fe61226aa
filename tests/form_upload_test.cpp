// The form upload against the storage stand-in over real sockets: the form as the service
// receives it, the attempts under the retry table, reply filling and the reply hook, progress,
// stream mode with its hooks and failures, and file mode.
#include "upload/form_upload.h"

#include <cjson/cJSON.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/service_endpoints.h"
#include "http/http_client.h"
#include "http/transfer_log.h"
#include "standins/storage/storage_server.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_port.h"
#include "tests/support/raw_server.h"
#include "tests/support/storage_standin.h"
#include "tests/support/temp_dir.h"
#include "upload/file_part.h"
#include "upload/retry_table.h"

namespace {

constexpr const char* kSecret = "standin-secret";
constexpr const char* kBucket = "photos";
constexpr const char* kQueryPath = "/v4/query";

// Bytes that exercise the multipart encoding: NULs, CR LF, dashes, every byte value.
std::string SampleBytes(std::size_t size, std::uint32_t seed = 7) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1664525u + 1013904223u;
    bytes[i] = static_cast<char>(state >> 24);
  }
  if (size >= 16) bytes.replace(size / 2, 8, "\r\n--\r\n\0x", 8);
  return bytes;
}

// A descriptor of this process that is open on path, or -1.
int DescriptorOpenOn(const std::string& path) {
  int found = -1;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(dir)) {
      char target[4096];
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      const ssize_t length = readlink(link.c_str(), target, sizeof target);
      if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == path) {
        found = std::atoi(entry->d_name);
      }
    }
    closedir(dir);
  }
  return found;
}

// Whether any descriptor of this process is open on path.
bool IsOpenHere(const std::string& path) {
  return DescriptorOpenOn(path) >= 0;
}

// Puts a write-only descriptor in place of fd: the number stays taken, and every later read on
// it fails with EBADF, which the Windows layer reports as ERROR_INVALID_HANDLE (6).
bool BreakReadsOn(int fd) {
  const int writeOnly = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (writeOnly < 0) return false;
  const bool replaced = dup2(writeOnly, fd) == fd;
  close(writeOnly);
  return replaced;
}

std::vector<std::string> PartNames(const standin::Request& request) {
  std::vector<std::string> names;
  for (const standin::FormPart& part : request.parts) names.push_back(part.name);
  return names;
}

std::int32_t NeverAbort(void*, const void*, std::int32_t) {
  return 0;
}

class FormUploadTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
  static void TearDownTestSuite() { curl_global_cleanup(); }

  void SetUp() override {
    server = StartServer();
    ASSERT_TRUE(server);
    ASSERT_TRUE(Tarvo_HttpClient_Create(&client));
    client.regionLookup = 1;
    client.regionHttps = 1;
    client.totalTimeoutMs = 60000;
    client.retryLimit = 3;
    // Region queries and the default upload host go to the stand-in.
    savedEndpoints = Tarvo_Endpoints;
    serverUrl = server->Url();
    ucHosts[0] = serverUrl.c_str();
    Tarvo_Endpoints = {ucHosts, 1, serverUrl.c_str(), nullptr};
    token = standin::MintToken("AK", kSecret, kBucket);
  }

  void TearDown() override {
    Tarvo_HttpClient_Dispose(&client);
    Tarvo_Endpoints = savedEndpoints;
  }

  std::unique_ptr<standin::StorageServer> StartServer() {
    standin::Options options;
    options.rootDir = root.path;
    auto started = std::make_unique<standin::StorageServer>(options);
    if (!started->Start()) return nullptr;
    return started;
  }

  // The upload requests a server received (region queries left out).
  static std::vector<standin::Request> Uploads(const standin::StorageServer& at) {
    std::vector<standin::Request> uploads;
    for (standin::Request& request : at.Requests()) {
      if (request.path != kQueryPath) uploads.push_back(std::move(request));
    }
    return uploads;
  }

  Tarvo_Status Send(const char* key, const std::string& path, Tarvo_UploadOptions* options,
                    Tarvo_UploadReply* reply = nullptr) {
    return Tarvo_FormUpload_SendFile(&client, reply, token.c_str(), key, path.c_str(), options);
  }

  TempDir root;   // the stand-in's storage
  TempDir files;  // the files we upload
  std::unique_ptr<standin::StorageServer> server;
  Tarvo_HttpClient client{};
  Tarvo_ServiceEndpoints savedEndpoints{};
  std::string serverUrl;
  const char* ucHosts[1] = {};
  std::string token;
};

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

TEST_F(FormUploadTest, AnEmptyFileGoesOutWithItsLengthDeclared) {
  // libcurl takes a declared length of 0 for "unknown" and would send the form chunked; a service
  // or proxy that needs the length refuses that. A file with bytes follows, on the same client,
  // to show that the part is streamed again after an empty one.
  struct Case {
    const char* name;
    bool stream;
    std::size_t size;
  } cases[] = {
      {"file mode, empty", false, 0},
      {"stream mode, empty", true, 0},
      {"file mode, after an empty one", false, 70000},
      {"stream mode, after an empty one", true, 70000},
  };
  Tarvo_UploadOptions options{};
  options.hostOverride = serverUrl.c_str();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->ClearRequests();
    options.abortHook = c.stream ? NeverAbort : nullptr;
    const std::string content = SampleBytes(c.size);
    const std::string key = c.stream ? "empty-stream.bin" : "empty-file.bin";
    const Tarvo_Status status = Send(key.c_str(), files.WriteFile("e.txt", content), &options);
    ASSERT_EQ(status.code, 200) << status.message;

    const std::vector<standin::Request> uploads = Uploads(*server);
    ASSERT_EQ(uploads.size(), 1u);
    const standin::Request& request = uploads[0];
    EXPECT_FALSE(request.HasHeader("Transfer-Encoding")) << request.Header("Transfer-Encoding");
    ASSERT_TRUE(request.HasHeader("Content-Length"));
    EXPECT_EQ(std::stoull(request.Header("Content-Length")), request.bodyBytes);
    const standin::FormPart* file = request.Part("file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->filename, "TARVO-C-SDK-UP-FILE");
    if (!c.stream) {
      EXPECT_EQ(file->contentType, "text/plain");  // guessed from the path, for either kind of part
    }
    EXPECT_EQ(file->size, c.size);
    const std::string stored = server->StoredPath(kBucket, key);
    EXPECT_TRUE(std::ifstream(stored).good()) << "nothing stored";
    EXPECT_TRUE(ReadWholeFile(stored) == content);
  }
}

// One request as it came over the socket, and one part of its multipart body.
struct WireRequest {
  std::string head;
  std::string body;
};
struct WirePart {
  std::string headers;  // the part's header lines, each ended by CR LF
  std::string content;
};

// The value of a head line, or "" when the head has none (names compared without regard to case).
std::string HeadValue(const std::string& head, const std::string& name) {
  std::string lowerHead;
  for (const char c : head)
    lowerHead.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  std::string lowerName;
  for (const char c : name)
    lowerName.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  const std::size_t at = lowerHead.find("\r\n" + lowerName + ":");
  if (at == std::string::npos) return "";
  std::size_t from = at + 3 + name.size();
  while (from < head.size() && head[from] == ' ') ++from;
  return head.substr(from, head.find("\r\n", from) - from);
}

// The parts of a multipart body under the boundary its head names; empty when the body is not one
// well-formed multipart body ending with the closing delimiter.
std::vector<WirePart> PartsOf(const WireRequest& request) {
  const std::string type = HeadValue(request.head, "Content-Type");
  const std::string prefix = "multipart/form-data; boundary=";
  if (type.compare(0, prefix.size(), prefix) != 0) return {};
  const std::string delimiter = "--" + type.substr(prefix.size());
  const std::string& body = request.body;
  std::vector<WirePart> parts;
  if (body.compare(0, delimiter.size() + 2, delimiter + "\r\n") != 0) return {};
  std::size_t at = delimiter.size() + 2;
  for (;;) {
    const std::size_t headersEnd = body.find("\r\n\r\n", at);
    if (headersEnd == std::string::npos) return {};
    const std::size_t contentEnd = body.find("\r\n" + delimiter, headersEnd + 4);
    if (contentEnd == std::string::npos) return {};
    parts.push_back(
        {body.substr(at, headersEnd + 2 - at), body.substr(headersEnd + 4, contentEnd - headersEnd - 4)});
    at = contentEnd + 2 + delimiter.size();
    if (body.compare(at, 4, "--\r\n") == 0 && at + 4 == body.size()) return parts;
    if (body.compare(at, 2, "\r\n") != 0) return {};
    at += 2;
  }
}

// An upload host over a bare socket that keeps every request whole, head and body, and answers
// each with the next scripted status (200 with a reply once the script is spent), one request a
// connection. Before it answers it calls the test's hook with the number of the request, from 0.
class RecordingHost {
 public:
  explicit RecordingHost(std::vector<int> statuses = {}, std::function<void(int)> onRequest = {})
      : statuses_(std::move(statuses)),
        onRequest_(std::move(onRequest)),
        server_([this](int fd) { Serve(fd); }) {}

  std::string Url() const { return server_.Url("/"); }
  std::vector<WireRequest> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void Serve(int fd) {
    WireRequest request;
    request.head = ReadHead(fd);
    if (request.head.empty()) return;
    request.body = ReadBytes(fd, ContentLengthOf(request.head), 5000);
    int index = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      index = static_cast<int>(requests_.size());
      requests_.push_back(request);
    }
    if (onRequest_) onRequest_(index);
    const int status = static_cast<std::size_t>(index) < statuses_.size() ? statuses_[index] : 200;
    const std::string reply = status == 200 ? R"({"hash":"h","key":"k"})" : R"({"error":"scripted"})";
    WriteAll(fd, "HTTP/1.1 " + std::to_string(status) +
                     " Scripted\r\nContent-Type: application/json\r\n"
                     "Connection: close\r\nContent-Length: " +
                     std::to_string(reply.size()) + "\r\n\r\n" + reply);
  }

  const std::vector<int> statuses_;
  const std::function<void(int)> onRequest_;
  std::mutex mutex_;
  std::vector<WireRequest> requests_;
  RawServer server_;  // last: stopped first, while the records above are still alive
};

// The head and framing every form upload carries: POST to the host's path, one declared length
// equal to the body, no chunking, no expectation.
void ExpectOneWholeForm(const WireRequest& request) {
  EXPECT_EQ(request.head.compare(0, 16, "POST / HTTP/1.1\r"), 0) << request.head;
  EXPECT_EQ(HeadValue(request.head, "Transfer-Encoding"), "");
  EXPECT_EQ(HeadValue(request.head, "Expect"), "");
  ASSERT_NE(HeadValue(request.head, "Content-Length"), "") << request.head;
  EXPECT_EQ(std::stoull(HeadValue(request.head, "Content-Length")), request.body.size());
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

TEST_F(FormUploadTest, AFileEmptyAtAFailedAttemptGoesOutWholeAtTheNext) {
  // The first attempt finds the file empty and gets 503; by the next one the file has bytes. The
  // next attempt measures it again and sends all of them, with their length declared.
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream mode" : "file mode");
    const std::string path = files.WriteFile("grows.bin", "");
    const std::string grown = SampleBytes(200000, 11);
    RecordingHost host({503}, [&](int index) {
      if (index == 0) std::ofstream(path, std::ios::binary | std::ios::app) << grown;
    });
    const std::string url = host.Url();
    Tarvo_UploadOptions options{};
    options.hostOverride = url.c_str();
    if (stream) options.abortHook = NeverAbort;
    const Tarvo_Status status = Send("grows.bin", path, &options);
    ASSERT_EQ(status.code, 200) << status.message;

    const std::vector<WireRequest> requests = host.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      SCOPED_TRACE(i);
      ExpectOneWholeForm(requests[i]);
      const std::vector<WirePart> parts = PartsOf(requests[i]);
      ASSERT_EQ(parts.size(), 3u);
      EXPECT_TRUE(parts[2].content == (i == 0 ? std::string() : grown))
          << "the file part carried " << parts[2].content.size() << " bytes";
    }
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
// An answer of 200 that comes before the whole form went out.

// How a misbehaving upload host (or a middlebox in front of it) answers 200 early.
enum class EarlyAnswer {
  AfterHalfTheBody,         // reads half of the body, then answers with a reply and closes
  RightAfterTheHead,        // answers with a reply and "Connection: close" right after the head
  PortalPageBeforeTheBody,  // a captive portal's HTML page, ended by closing, before the body
};

// An upload host over a bare socket whose first `early` connections answer early as told; later
// connections read the whole body and answer 200 with a reply. After its answer a connection
// shuts its own side and reads whatever still comes until the client goes away, so the client
// meets an answer and a closed connection, never a reset.
class EarlyAnswerHost {
 public:
  EarlyAnswerHost(EarlyAnswer how, int early)
      : how_(how), early_(early), server_([this](int fd) { Serve(fd); }) {}

  std::string Url() const { return server_.Url("/"); }
  int Connections() const { return server_.Connections(); }
  // Per connection, in order: the declared body length and the body bytes that arrived.
  std::vector<std::pair<std::size_t, std::size_t>> Bodies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bodies_;
  }

 private:
  static std::string JsonAnswer() {
    const std::string reply = R"({"hash":"h","key":"k"})";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           std::to_string(reply.size()) + "\r\n\r\n" + reply;
  }

  void Serve(int fd) {
    const int index = served_++;
    const std::string head = ReadHead(fd);
    if (head.empty()) return;
    const std::size_t declared = ContentLengthOf(head);
    std::size_t body = 0;
    std::string answer = JsonAnswer();
    if (index >= early_) {
      body = ReadCount(fd, declared, 0);
    } else if (how_ == EarlyAnswer::AfterHalfTheBody) {
      body = ReadCount(fd, declared / 2, 0);
    } else if (how_ == EarlyAnswer::PortalPageBeforeTheBody) {
      answer =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
          "<html><body>Sign in to the network first.</body></html>";
    }
    WriteAll(fd, answer);
    shutdown(fd, SHUT_WR);
    body += ReadCount(fd, SIZE_MAX, 5000);
    std::lock_guard<std::mutex> lock(mutex_);
    bodies_.emplace_back(declared, body);
  }

  const EarlyAnswer how_;
  const int early_;
  std::atomic<int> served_{0};
  std::mutex mutex_;
  std::vector<std::pair<std::size_t, std::size_t>> bodies_;
  RawServer server_;  // last: stopped first, while the records above are still alive
};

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

TEST(FormUploadRetryable, ExactlyTheTableCodes) {
  // 5: a proxy whose name does not resolve, like one that refuses the connection (7). The program's
  // own codes (9985 among them) are not retried.
  const std::vector<std::int32_t> retryable = {5,  6,  7,  8,   18,  25,  28,  35,  55,  56,  58,  59,  60,
                                               92, 95, 96, 406, 429, 500, 502, 503, 504, 509, 571, 573, 599};
  for (std::int32_t code = -2; code <= 10000; ++code) {
    const bool expected = std::find(retryable.begin(), retryable.end(), code) != retryable.end();
    EXPECT_EQ(Tarvo_FormUpload_IsRetryable(code), expected ? 1 : 0) << code;
  }
  for (std::int32_t code : {INT32_MIN, INT32_MAX, 65536 + 503})
    EXPECT_EQ(Tarvo_FormUpload_IsRetryable(code), 0);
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
// Stream mode.

TEST_F(FormUploadTest, StreamAbortAtTheFirstBlock) {
  struct Seen {
    int calls = 0;
    std::int32_t firstCount = -1;
  } seen;
  Tarvo_UploadOptions options{};
  options.hostOverride = serverUrl.c_str();
  options.abortHookData = &seen;
  options.abortHook = [](void* data, const void*, std::int32_t count) -> std::int32_t {
    auto* s = static_cast<Seen*>(data);
    if (s->calls++ == 0) s->firstCount = count;
    return 1;
  };
  const std::string path = files.WriteFile("a.bin", SampleBytes(100000));
  const Tarvo_Status status = Send("a.bin", path, &options);
  EXPECT_EQ(status.code, 9987);
  EXPECT_STREQ(status.message, "Upload progress has been aborted by caller");
  EXPECT_EQ(seen.calls, 1);
  EXPECT_GT(seen.firstCount, 0);
  EXPECT_LE(Uploads(*server).size(), 1u);  // one attempt at most, no retry
  EXPECT_FALSE(IsOpenHere(path));          // the file was released
}

TEST_F(FormUploadTest, StreamReadFailureAborts) {
  // After the first block the file's descriptor is made to name a folder, so the next read fails
  // (EISDIR) although the file is still declared longer.
  static std::string openPath;
  openPath = files.WriteFile("r.bin", SampleBytes(1000000));
  Tarvo_UploadOptions options{};
  options.hostOverride = serverUrl.c_str();
  options.abortHookData = &files.path;
  options.abortHook = [](void* data, const void*, std::int32_t) -> std::int32_t {
    const int folder = open(static_cast<std::string*>(data)->c_str(), O_RDONLY | O_DIRECTORY);
    const int fd = DescriptorOpenOn(openPath);
    if (folder >= 0 && fd >= 0) dup2(folder, fd);
    if (folder >= 0) close(folder);
    return 0;
  };
  const Tarvo_Status status = Send("r.bin", openPath, &options);
  EXPECT_EQ(status.code, 9986);
  EXPECT_STREQ(status.message, "Upload progress has been aborted by Tarvo_File_ReadAt()");
}

TEST_F(FormUploadTest, AFileErrorIsNotRetriedLikeTheLibcurlCodeOfTheSameValue) {
  // The Windows code of a failed read here is 6, ERROR_INVALID_HANDLE, which is also libcurl's
  // CURLE_COULDNT_RESOLVE_HOST, a code the retry table names.
  {
    TempDir dir;
    const std::string path = dir.WriteFile("probe", "bytes");
    Tarvo_File probe{};
    ASSERT_EQ(Tarvo_File_OpenForRead(&probe, path.c_str()).code, 200);
    ASSERT_TRUE(BreakReadsOn(DescriptorOpenOn(path)));
    char byte;
    EXPECT_EQ(Tarvo_File_ReadAt(probe.handle, &byte, 1, 0), -1);
    EXPECT_EQ(errno, static_cast<int>(ERROR_INVALID_HANDLE));
    Tarvo_File_Release(&probe);
  }
  static_assert(static_cast<int>(ERROR_INVALID_HANDLE) == CURLE_COULDNT_RESOLVE_HOST);
  ASSERT_EQ(Tarvo_FormUpload_IsRetryable(CURLE_COULDNT_RESOLVE_HOST), 1);

  // A stream upload whose reads start failing that way after the first block: the attempt ends
  // as a failed read (9986) and is not retried. A retry would go to the next host, which refuses
  // connections (7, retried too), so every retry would show in the result.
  const std::string refusing = "http://127.0.0.1:" + std::to_string(UnusedLoopbackPort());
  const char* hosts[2] = {serverUrl.c_str(), refusing.c_str()};
  const std::string path = files.WriteFile("w.bin", SampleBytes(1 << 20));
  struct Breaker {
    std::string path;
    bool broken = false;
  } breaker{path};
  Tarvo_UploadOptions options{};
  options.hostArray2 = hosts;
  options.hostCount2 = 2;
  options.abortHookData = &breaker;
  options.abortHook = [](void* data, const void*, std::int32_t) -> std::int32_t {
    auto* b = static_cast<Breaker*>(data);
    if (!b->broken) b->broken = BreakReadsOn(DescriptorOpenOn(b->path));
    return 0;
  };
  // The attempt's debug line names the read's Windows error.
  std::vector<std::string> lines;
  Tarvo_TransferLog log{};
  log.writeLine = [](void* context, const char* line, std::size_t length) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(line, length);
  };
  log.writeContext = &lines;
  client.transferLog = &log;
  const Tarvo_Status status = Send("w.bin", path, &options);
  Tarvo_HttpClient_Dispose(&client);  // before the log goes
  Tarvo_TransferLog_Release(&log);
  EXPECT_TRUE(breaker.broken);
  EXPECT_EQ(status.code, 9986);
  EXPECT_STREQ(status.message, "Upload progress has been aborted by Tarvo_File_ReadAt()");
  EXPECT_LE(Uploads(*server).size(), 1u);
  EXPECT_FALSE(IsOpenHere(path));
  ASSERT_EQ(lines.size(), 1u);  // the one attempt (the hosts were given: no region query)
  EXPECT_NE(lines[0].find("upload attempt 1/4 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" code=9986 "), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].size() - 13), " file_error=6") << lines[0];
}

TEST(FilePartEnd, AFailedReadOfBytesAnotherProgramLockedHasItsOwnCodeInBothModes) {
  constexpr auto kLocked = static_cast<std::int32_t>(ERROR_LOCK_VIOLATION);
  constexpr auto kInvalidHandle = static_cast<std::int32_t>(ERROR_INVALID_HANDLE);
  struct Case {
    const char* name;
    bool fileMode;
    std::int32_t performed;
    std::int32_t reason;
    std::int32_t systemError;
    std::int32_t code;
  } cases[] = {
      {"file mode, locked bytes", true, CURLE_ABORTED_BY_CALLBACK, Tarvo_FileAbort_ReadFailed, kLocked, 9989},
      {"stream mode, locked bytes", false, CURLE_ABORTED_BY_CALLBACK, Tarvo_FileAbort_ReadFailed, kLocked, 9989},
      {"stream mode, another failed read", false, CURLE_ABORTED_BY_CALLBACK, Tarvo_FileAbort_ReadFailed,
       kInvalidHandle, 9986},
      {"file mode, another failed read: libcurl's code", true, CURLE_ABORTED_BY_CALLBACK,
       Tarvo_FileAbort_ReadFailed, kInvalidHandle, CURLE_ABORTED_BY_CALLBACK},
      {"stream mode, stopped by the hook", false, CURLE_ABORTED_BY_CALLBACK, Tarvo_FileAbort_Hook, kLocked, 9987},
      {"a transfer that the reader did not stop", false, CURLE_SEND_ERROR, Tarvo_FileAbort_ReadFailed, kLocked,
       CURLE_SEND_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tarvo_FilePart part{};
    part.file.path = c.fileMode ? "opened by each attempt" : nullptr;  // nothing open to close
    part.file.abortReason = c.reason;
    part.file.systemError = c.systemError;
    const Tarvo_Status status = Tarvo_FilePart_EndAttempt(&part, Tarvo_Status_Make(c.performed, "performed"));
    EXPECT_EQ(status.code, c.code);
    if (c.code == 9989) {
      EXPECT_STREQ(status.message, "another program has locked a part of the file");
    }
    EXPECT_EQ(Tarvo_FormUpload_IsRetryable(status.code), c.code == CURLE_SEND_ERROR ? 1 : 0);
  }
}

TEST(FilePartReader, ReadsAtTheOffsetStartsAgainAndAbortsOnFailure) {
  TempDir dir;
  struct Seen {
    std::vector<std::int32_t> counts;
  } seen;
  Tarvo_File file{};
  file.abortHookData = &seen;
  file.abortHook = [](void* data, const void*, std::int32_t count) -> std::int32_t {
    static_cast<Seen*>(data)->counts.push_back(count);
    return 0;
  };
  const std::string path = dir.WriteFile("s", "0123456789");
  ASSERT_EQ(Tarvo_File_OpenForRead(&file, path.c_str()).code, 200);
  EXPECT_TRUE(IsOpenHere(path));
  char buffer[8];
  EXPECT_EQ(Tarvo_FilePart_Read(buffer, 1, 4, &file), 4u);
  EXPECT_EQ(Tarvo_FilePart_Read(buffer, 2, 4, &file), 6u);  // item size x count
  EXPECT_EQ(std::string(buffer, 6), "456789");
  EXPECT_EQ(Tarvo_FilePart_Read(buffer, 1, 8, &file), 0u);  // the end, hook still called
  EXPECT_EQ(file.offset, 10u);
  EXPECT_EQ(file.handedOut, 10u) << "every byte handed to libcurl is counted";
  EXPECT_EQ(seen.counts, (std::vector<std::int32_t>{4, 6, 0}));
  EXPECT_EQ(file.abortReason, 0);

  // libcurl starts the part again through the seek callback: only to its first byte.
  struct Seek {
    curl_off_t offset;
    int origin;
    int result;
  } seeks[] = {
      {5, SEEK_SET, CURL_SEEKFUNC_CANTSEEK},
      {0, SEEK_CUR, CURL_SEEKFUNC_CANTSEEK},
      {0, SEEK_END, CURL_SEEKFUNC_CANTSEEK},
      {0, SEEK_SET, CURL_SEEKFUNC_OK},
  };
  file.abortReason = Tarvo_FileAbort_Short;
  for (const Seek& seek : seeks) {
    SCOPED_TRACE(testing::Message() << seek.offset << " from " << seek.origin);
    EXPECT_EQ(Tarvo_FilePart_Seek(&file, seek.offset, seek.origin), seek.result);
    const bool restarted = seek.result == CURL_SEEKFUNC_OK;
    EXPECT_EQ(file.offset, restarted ? 0u : 10u);
    EXPECT_EQ(file.abortReason, restarted ? 0 : Tarvo_FileAbort_Short);
  }
  EXPECT_EQ(Tarvo_FilePart_Read(buffer, 1, 3, &file), 3u);
  EXPECT_EQ(std::string(buffer, 3), "012");
  EXPECT_EQ(file.handedOut, 13u) << "a resend from the first byte counts again";
  file.offset = 10;

  const HANDLE open = file.handle;
  Tarvo_File_Release(&file);
  EXPECT_FALSE(IsOpenHere(path));
  file.handle = open;  // now names a closed descriptor: the read fails
  file.offset = 0;
  EXPECT_EQ(Tarvo_FilePart_Read(buffer, 1, 8, &file), static_cast<std::size_t>(CURL_READFUNC_ABORT));
  EXPECT_EQ(file.abortReason, 2);
  EXPECT_EQ(file.systemError, static_cast<std::int32_t>(ERROR_INVALID_HANDLE));  // the read's error, kept
  EXPECT_EQ(file.offset, 0u);
  EXPECT_EQ(seen.counts.size(), 4u);  // the hook is not called after a failed read
}

TEST_F(FormUploadTest, StreamRetryAfterABrokenBodyStoresTheWholeFile) {
  // The connection is cut once half the body has arrived. The body is large enough that libcurl
  // still has bytes to send when the cut comes, so the attempt fails with a send or receive error
  // (both retried); the second attempt must send the file from its first byte.
  standin::Fault drop;
  drop.close = standin::Fault::Close::HalfwayBody;
  server->ScriptFaults({drop});
  Tarvo_UploadOptions options{};
  options.hostOverride = serverUrl.c_str();
  options.abortHook = NeverAbort;
  const std::string content = SampleBytes(32 * 1024 * 1024, 11);
  Tarvo_UploadReply reply{};
  const Tarvo_Status status = Send("h.bin", files.WriteFile("h.bin", content), &options, &reply);
  ASSERT_EQ(status.code, 200) << status.message;
  const std::vector<standin::Request> uploads = Uploads(*server);
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].status, 0);  // dropped
  EXPECT_STREQ(reply.key, "h.bin");
  EXPECT_TRUE(ReadWholeFile(server->StoredPath(kBucket, "h.bin")) == content);
}

TEST_F(FormUploadTest, AFormSentAgainWithinOneAttemptCarriesTheWholeFile) {
  // The upload goes out on the connection kept from the region query, and the stand-in reads it
  // whole and closes that connection without a byte of answer. libcurl then sends the form again
  // on a fresh connection within the same attempt; the file part must start again at its first
  // byte for it.
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream mode" : "file mode");
    Tarvo_HttpClient_Dispose(&client);  // a new client: nothing cached, no connection kept
    ASSERT_TRUE(Tarvo_HttpClient_Create(&client));
    client.regionLookup = 1;
    client.regionHttps = 1;
    client.totalTimeoutMs = 60000;
    client.retryLimit = 0;  // one attempt: only libcurl's own resend may store the file
    server->ClearRequests();
    standin::Fault dropped = ScriptedAnswer(503, "");  // not stored
    dropped.close = standin::Fault::Close::BeforeAnswer;
    server->ScriptFaults({standin::Fault{}, dropped});  // the region query, then the upload
    Tarvo_UploadOptions options{};
    if (stream) options.abortHook = NeverAbort;
    const std::string content = SampleBytes(200000, 5);
    const Tarvo_Status status = Send("again.bin", files.WriteFile("again.bin", content), &options);
    ASSERT_EQ(status.code, 200) << status.message;
    const std::vector<standin::Request> uploads = Uploads(*server);
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[1].Part("file")->size, content.size());
    EXPECT_TRUE(ReadWholeFile(server->StoredPath(kBucket, "again.bin")) == content);
  }
}

TEST_F(FormUploadTest, StreamDeclaresTheWholeLengthOfAFileBeyondFourGiB) {
  // A sparse file of 4 GiB and 10 bytes: the file part declares all of it, not its low 32 bits.
  // The abort hook stops the transfer after a few blocks, so the size is seen without sending it.
  const std::string path = files.Path("huge.bin");
  const std::uint64_t size = (1ull << 32) + 10;
  { std::ofstream create(path, std::ios::binary); }
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
  static std::uint32_t lastTotal;
  lastTotal = 0;
  int calls = 0;
  Tarvo_UploadOptions options{};
  options.hostOverride = serverUrl.c_str();
  options.abortHookData = &calls;
  options.abortHook = [](void* data, const void*, std::int32_t) -> std::int32_t {
    return ++*static_cast<int*>(data) > 4 ? 1 : 0;
  };
  options.progressHook = [](std::uint32_t total, std::uint32_t) {
    if (total != 0) lastTotal = total;
  };
  const Tarvo_Status status = Send("huge.bin", path, &options);
  EXPECT_EQ(status.code, 9987);
  // The stand-in records the broken request once it sees the connection end, which may be just
  // after the client has returned.
  for (int i = 0; i < 1000 && server->RequestCount() == 0; ++i) usleep(10000);
  const std::vector<standin::Request> uploads = Uploads(*server);
  ASSERT_EQ(uploads.size(), 1u);
  const std::uint64_t declared = std::stoull(uploads[0].Header("Content-Length"));
  EXPECT_GT(declared, size);
  EXPECT_LT(declared, size + 2000);  // the multipart framing around it
  EXPECT_EQ(lastTotal, static_cast<std::uint32_t>(declared));
}

// ---------------------------------------------------------------------------------------------
// File mode.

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

// ---------------------------------------------------------------------------------------------
// Files that change during an attempt, and files that are not regular files.

// What an upload host saw of one request: the declared body length, the body bytes that came, and
// the bytes that followed the declared body on the same connection.
struct Received {
  std::size_t declared = 0;
  std::size_t body = 0;
  std::size_t beyond = 0;
};

// An upload host over a bare socket, which notices bytes beyond the declared length: it reads
// the head and the declared body, then whatever else arrives within 300 ms, and answers 200.
class CountingUploadHost {
 public:
  CountingUploadHost()
      : server_([this](int fd) {
          const std::string head = ReadHead(fd);
          if (head.empty()) return;
          Received seen;
          seen.declared = ContentLengthOf(head);
          seen.body = ReadCount(fd, seen.declared, 0);
          if (seen.body == seen.declared) seen.beyond = ReadCount(fd, SIZE_MAX, 300);
          {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.push_back(seen);
          }
          const std::string reply = R"({"hash":"h","key":"k"})";
          WriteAll(fd,
                   "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                   "Content-Length: " +
                       std::to_string(reply.size()) + "\r\n\r\n" + reply);
        }) {}

  std::string Url() const { return server_.Url("/"); }
  std::vector<Received> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  std::mutex mutex_;
  std::vector<Received> received_;
  RawServer server_;  // last: stopped first, while the record above is still alive
};

// A change made to the file from the progress hook once this many bytes went out.
struct FileChange {
  std::string path;
  std::uint32_t after = 0;
  std::int64_t newSize = 0;  // the file is cut to this size, or grows to it by appending
  bool done = false;
};
FileChange fileChange;

void ChangeFileOnProgress(std::uint32_t, std::uint32_t sent) {
  if (fileChange.done || sent < fileChange.after) return;
  fileChange.done = true;
  struct stat now {};
  if (stat(fileChange.path.c_str(), &now) != 0) return;
  if (fileChange.newSize < now.st_size) {
    EXPECT_EQ(truncate(fileChange.path.c_str(), fileChange.newSize), 0);
  } else {
    std::ofstream(fileChange.path, std::ios::binary | std::ios::app)
        << std::string(static_cast<std::size_t>(fileChange.newSize - now.st_size), 'G');
  }
}

TEST_F(FormUploadTest, AFileThatChangesSizeDuringAnAttemptSendsNoByteBeyondItsDeclaredLength) {
  // The file changes once the first MiB went out; libcurl has read at most a few MiB ahead by
  // then (the socket buffers), far less than the file holds.
  constexpr std::int64_t kSize = 24 << 20;
  constexpr std::int64_t kFraming = 2000;  // the multipart text around the file's bytes
  struct Case {
    const char* name;
    bool stream;
    std::int64_t newSize;
    std::uint32_t retryLimit;
    std::int32_t code;
    std::size_t requests;
  } cases[] = {
      {"file mode, grows: the declared bytes go out, the rest stays", false, kSize + (1 << 20), 0, 200, 1},
      {"stream mode, grows", true, kSize + (1 << 20), 0, 200, 1},
      {"file mode, shrinks: the attempt ends at once", false, 100000, 0, CURLE_PARTIAL_FILE, 1},
      {"stream mode, shrinks", true, 100000, 0, CURLE_PARTIAL_FILE, 1},
      {"file mode, shrinks: the retry measures the file again", false, 100000, 1, 200, 2},
      {"stream mode, shrinks, retried", true, 100000, 1, 200, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingUploadHost host;
    const std::string url = host.Url();
    const std::string path = files.WriteFile("changing.bin", SampleBytes(static_cast<std::size_t>(kSize)));
    fileChange = FileChange{path, 1 << 20, c.newSize, false};
    client.retryLimit = c.retryLimit;
    client.totalTimeoutMs = 30000;  // a stalled attempt would take this long
    Tarvo_UploadOptions options{};
    options.hostOverride = url.c_str();
    options.progressHook = ChangeFileOnProgress;
    if (c.stream) options.abortHook = NeverAbort;

    const auto start = std::chrono::steady_clock::now();
    const Tarvo_Status status = Send("changing.bin", path, &options);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_TRUE(fileChange.done);
    EXPECT_EQ(status.code, c.code) << status.message;
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    // The host records a broken request once it sees the connection end.
    for (int i = 0; i < 500 && host.Seen().size() < c.requests; ++i) usleep(10000);
    const std::vector<Received> seen = host.Seen();
    ASSERT_EQ(seen.size(), c.requests);
    for (const Received& request : seen) EXPECT_EQ(request.beyond, 0u);
    const auto first = static_cast<std::int64_t>(seen[0].declared);
    EXPECT_GT(first, kSize);
    EXPECT_LT(first, kSize + kFraming);
    if (c.newSize > kSize) {
      EXPECT_EQ(seen[0].body, seen[0].declared);
    } else {
      EXPECT_LT(seen[0].body, seen[0].declared);
      if (c.code == CURLE_PARTIAL_FILE) {
        EXPECT_STREQ(status.message, "the file ended before its declared length");
      }
    }
    if (c.requests == 2) {
      EXPECT_EQ(seen[1].body, seen[1].declared);
      EXPECT_GT(static_cast<std::int64_t>(seen[1].declared), c.newSize);
      EXPECT_LT(static_cast<std::int64_t>(seen[1].declared), c.newSize + kFraming);
    }
  }
}

TEST_F(FormUploadTest, FilesThatAreNotRegularFilesAreRefusedWithoutWaiting) {
  // A FIFO without a writer would hold a blocking open for ever; a device has no size and may
  // never end. Both are refused before a byte is read, in either mode.
  const std::string fifo = files.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    bool stream;
  } cases[] = {
      {"FIFO without a writer, file mode", fifo, false},
      {"FIFO without a writer, stream mode", fifo, true},
      {"/dev/zero, file mode", "/dev/zero", false},
      {"/dev/zero, stream mode", "/dev/zero", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tarvo_UploadOptions options{};
    options.hostOverride = serverUrl.c_str();
    if (c.stream) options.abortHook = NeverAbort;
    const auto start = std::chrono::steady_clock::now();
    const Tarvo_Status status = Send("odd.bin", c.path, &options);
    EXPECT_EQ(status.code, Tarvo_File_NotRegularCode);
    EXPECT_STREQ(status.message, "open file failed");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(IsOpenHere(c.path));
  }
  EXPECT_EQ(server->RequestCount(), 0u);
}

}  // namespace
