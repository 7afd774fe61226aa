// The HTTP client over real loopback sockets: the classification of answers, failed transfers,
// growth of the response buffers, reuse of one client, the transfer settings, the protocol
// restriction, the authorisation hook and disposal. The server is the storage stand-in with
// scripted faults.
#include "http/http_client.h"
#include "http/http_post.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>
#include <utility>
#include <mutex>

#include "base/hash_table.h"
#include "tests/support/loopback_port.h"
#include "tests/support/raw_server.h"
#include "tests/support/storage_standin.h"

// Growth failure of the response buffers: this program replaces realloc with a wrapper over
// glibc's that refuses blocks above a limit, on the test thread only, while a limit is set.
// AddressSanitizer brings its own realloc, so under it the wrapper is left out and the test that
// needs it skips.
#if defined(__SANITIZE_ADDRESS__)
#define TARVO_REALLOC_LIMIT 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVO_REALLOC_LIMIT 0
#endif
#endif
#ifndef TARVO_REALLOC_LIMIT
#define TARVO_REALLOC_LIMIT 1
#endif

namespace {

std::atomic<std::size_t> reallocLimit{0};  // 0: no limit
std::atomic<pthread_t> reallocLimitThread{};

}  // namespace

#if TARVO_REALLOC_LIMIT
extern "C" void* __libc_realloc(void* block, std::size_t size);
extern "C" void* realloc(void* block, std::size_t size) {
  const std::size_t limit = reallocLimit.load();
  if (limit != 0 && size > limit && pthread_equal(pthread_self(), reallocLimitThread.load()) != 0)
    return nullptr;
  return __libc_realloc(block, size);
}
#endif

namespace {

using standin::Fault;

constexpr const char* kQueryPath = "/v4/query?ak=AK&bucket=bucket";

std::string_view Content(const Tarvo_TextBuffer& buffer) {
  return {buffer.begin, static_cast<std::size_t>(buffer.end - buffer.begin)};
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK);
    ASSERT_TRUE(Tarvo_HttpClient_Create(&client));
    // A safety net: no test here should wait for the network, and none may hang.
    client.totalTimeoutMs = 30000;
    // A sentinel for "the reply out was not written": a tree that the test owns.
    sentinel = cJSON_CreateObject();
    ASSERT_NE(sentinel, nullptr);
  }
  void TearDown() override {
    Tarvo_HttpClient_Dispose(&client);
    cJSON_Delete(sentinel);
    curl_global_cleanup();
  }

  Tarvo_Status Post(const std::string& url) {
    reply = sentinel;
    return Tarvo_HttpClient_Post(&client, url.c_str(), &reply);
  }

  RunningStandin standin;
  Tarvo_HttpClient client{};
  cJSON* sentinel = nullptr;
  cJSON* reply = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Classification of answers.

struct AnswerCase {
  const char* name;
  int status;
  const char* body;
  const char* contentType;
  const char* message;  // expected message
  bool parsed;          // replyJson holds a tree
};

constexpr AnswerCase kAnswers[] = {
    {"200 with JSON", 200, R"({"hash":"h"})", "application/json", "OK", true},
    {"200 not JSON", 200, "stored", "text/plain", "OK", false},
    {"204 empty", 204, "", "", "OK", false},
    {"299 with an error member", 299, R"({"error":"ignored"})", "application/json", "OK", true},
    {"300 is not success", 300, R"({"error":"multiple"})", "application/json", "multiple", true},
    {"404 error member", 404, R"({"error":"no such bucket"})", "application/json", "no such bucket", true},
    {"401 ERROR in capitals", 401, R"({"ERROR":"bad token"})", "application/json", "bad token", true},
    {"403 Error mixed case", 403, R"({"Error":"expired"})", "application/json", "expired", true},
    {"500 error as a number", 500, R"({"error":42})", "application/json", "http status code is not OK", true},
    {"502 error as null", 502, R"({"error":null})", "application/json", "http status code is not OK", true},
    {"400 error as an object", 400, R"({"error":{"error":"x"}})", "application/json",
     "http status code is not OK", true},
    {"503 not JSON", 503, "<html>busy</html>", "text/html", "http status code is not OK", false},
    {"504 empty body", 504, "", "application/json", "http status code is not OK", false},
    {"599 truncated JSON", 599, R"({"error":"cut)", "application/json", "http status code is not OK", false},
};

TEST_F(HttpClientTest, ClassifiesAnswersByStatusAndErrorMember) {
  for (const AnswerCase& c : kAnswers) {
    SCOPED_TRACE(c.name);
    Fault fault;
    fault.status = c.status;
    fault.body = c.body;
    fault.contentType = c.contentType;
    standin.server.ScriptFaults({fault});

    const Tarvo_Status status = Post(standin.Url(kQueryPath));
    EXPECT_EQ(status.code, c.status);
    EXPECT_STREQ(status.message, c.message);
    EXPECT_EQ(Content(client.replyBody), c.body);
    EXPECT_EQ(reply, client.replyJson);
    EXPECT_EQ(client.replyJson != nullptr, c.parsed);
    if (std::string_view(c.message) != "OK" && std::string_view(c.message) != "http status code is not OK") {
      // The service's text is not copied: it lives in the parsed reply.
      const cJSON* error = client.replyJson->child;
      EXPECT_EQ(status.message, error->valuestring);
    }
  }
  EXPECT_EQ(standin.server.RequestCount(), std::size(kAnswers));
}

// libcurl takes a 1xx status for an interim answer and waits for the final one, so 199 can never
// come out as a final status: the stand-in closes the connection after it, and the transfer fails.
TEST_F(HttpClientTest, InterimStatusIsNeverSuccess) {
  standin.server.ScriptFaults({Fault{.status = 199, .body = R"({"ok":true})"}});
  const Tarvo_Status status = Post(standin.Url(kQueryPath));
  EXPECT_GT(status.code, 0);
  EXPECT_LT(status.code, 100);
  EXPECT_STREQ(status.message, "curl_easy_perform error");
  EXPECT_EQ(reply, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Failed transfers.

TEST_F(HttpClientTest, RefusedConnectionGivesTheLibcurlCodeAndNullReply) {
  const Tarvo_Status status = Post("http://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/v4/query");
  EXPECT_EQ(status.code, CURLE_COULDNT_CONNECT);
  EXPECT_STREQ(status.message, "curl_easy_perform error");
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(client.replyJson, nullptr);
}

TEST_F(HttpClientTest, BrokenAnswersGiveTheLibcurlCode) {
  struct BrokenCase {
    const char* name;
    Fault fault;
    CURLcode code;
  };
  const BrokenCase cases[] = {
      {"closed before the answer", Fault{.close = Fault::Close::BeforeAnswer}, CURLE_GOT_NOTHING},
      {"closed halfway through the answer body",
       Fault{.status = 200, .close = Fault::Close::HalfwayAnswer, .oversizedBodyBytes = 50000},
       CURLE_PARTIAL_FILE},
  };
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    standin.server.ScriptFaults({c.fault});
    const Tarvo_Status status = Post(standin.Url(kQueryPath));
    EXPECT_EQ(status.code, c.code);
    EXPECT_STREQ(status.message, "curl_easy_perform error");
    EXPECT_EQ(reply, nullptr);
  }
  // The client stays usable after a broken transfer.
  EXPECT_EQ(Post(standin.Url(kQueryPath)).code, 200);
  EXPECT_NE(reply, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Response buffers.

TEST_F(HttpClientTest, LargeReplyGrowsTheBufferByDoublingAndArrivesWhole) {
  constexpr std::size_t kBytes = 300000;  // 1024 doubled nine times is 524288, the first that fits
  standin.server.ScriptFaults({Fault{.oversizedBodyBytes = kBytes}});
  const Tarvo_Status status = Post(standin.Url(kQueryPath));
  ASSERT_EQ(status.code, 200);
  EXPECT_EQ(Tarvo_TextBuffer_Length(&client.replyBody), kBytes);
  EXPECT_EQ(Tarvo_TextBuffer_Capacity(&client.replyBody), 524288u);
  const cJSON* pad = cJSON_GetObjectItem(client.replyJson, "pad");
  ASSERT_TRUE(cJSON_IsString(pad));
  EXPECT_EQ(std::strlen(pad->valuestring), kBytes - std::strlen(R"({"pad":""})"));
  EXPECT_EQ(std::string_view(pad->valuestring).find_first_not_of('x'), std::string_view::npos);
  // The header lines went to their own buffer.
  EXPECT_EQ(Content(client.replyHeaders).substr(0, 13), "HTTP/1.1 200 ");
  EXPECT_NE(Content(client.replyHeaders).find("Content-Length: 300000\r\n"), std::string_view::npos);
}

TEST_F(HttpClientTest, BufferThatCannotGrowEndsTheTransferWithAWriteError) {
  if (!TARVO_REALLOC_LIMIT) GTEST_SKIP() << "the realloc wrapper is left out under AddressSanitizer";
  standin.server.ScriptFaults({Fault{.oversizedBodyBytes = 1 << 20}});
  reallocLimitThread = pthread_self();
  reallocLimit = 64 * 1024;
  const Tarvo_Status status = Post(standin.Url(kQueryPath));
  reallocLimit = 0;
  EXPECT_EQ(status.code, CURLE_WRITE_ERROR);
  EXPECT_STREQ(status.message, "curl_easy_perform error");
  EXPECT_EQ(reply, nullptr);
  // The buffer kept its block and what fitted; nothing was lost silently as a short success.
  EXPECT_LE(Tarvo_TextBuffer_Capacity(&client.replyBody), 64u * 1024);
  EXPECT_LT(Tarvo_TextBuffer_Length(&client.replyBody), std::size_t{1} << 20);

  const Tarvo_Status again = Post(standin.Url(kQueryPath));
  EXPECT_EQ(again.code, 200);
  EXPECT_NE(reply, nullptr);
}

TEST_F(HttpClientTest, SecondRequestOnTheSameClientStartsFromScratch) {
  standin.server.ScriptFaults(
      {Fault{.oversizedBodyBytes = 5000}, Fault{.status = 404, .body = R"({"error":"no such bucket"})"}});
  ASSERT_EQ(Post(standin.Url(kQueryPath)).code, 200);
  const std::size_t grownCapacity = Tarvo_TextBuffer_Capacity(&client.replyBody);

  const Tarvo_Status second = Post(standin.Url(kQueryPath));
  EXPECT_EQ(second.code, 404);
  EXPECT_STREQ(second.message, "no such bucket");
  // Rewound, not freed: the same grown block holds only the second body and headers.
  EXPECT_EQ(Content(client.replyBody), R"({"error":"no such bucket"})");
  EXPECT_EQ(Tarvo_TextBuffer_Capacity(&client.replyBody), grownCapacity);
  EXPECT_EQ(Content(client.replyHeaders).substr(0, 13), "HTTP/1.1 404 ");
  EXPECT_EQ(Content(client.replyHeaders).find("HTTP/1.1 200"), std::string_view::npos);
  EXPECT_EQ(cJSON_GetObjectItem(client.replyJson, "pad"), nullptr);

  // A third request with the stand-in's own answer: the region answer.
  ASSERT_EQ(Post(standin.Url(kQueryPath)).code, 200);
  EXPECT_TRUE(cJSON_IsArray(cJSON_GetObjectItem(client.replyJson, "hosts")));

  const auto requests = standin.server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const standin::Request& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v4/query");
    EXPECT_EQ(request.QueryParam("bucket"), "bucket");
    EXPECT_EQ(request.bodyBytes, 0u);
  }
}

TEST_F(HttpClientTest, RepliesBeyondTheCapEndTheTransferWithFileSizeExceeded) {
  std::string manyHeaderLines;
  for (int i = 0; i < 280; ++i) manyHeaderLines += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'h') + "\r\n";
  RawServer endlessBody([](int fd) { AnswerWithoutEnd(fd); });
  RawServer endlessHeaders([&manyHeaderLines](int fd) { AnswerWithoutEnd(fd, manyHeaderLines); });
  struct Case {
    const char* name;
    std::string url;
    std::size_t declaredBody;  // non-zero: the stand-in answers a JSON body this long
    int code;
  } cases[] = {
      {"a declared body of exactly the cap arrives", standin.Url(kQueryPath), Tarvo_Http_MaxReplyBytes, 200},
      {"a declared body one byte longer", standin.Url(kQueryPath), Tarvo_Http_MaxReplyBytes + 1,
       CURLE_FILESIZE_EXCEEDED},
      {"a body without a declared end", endlessBody.Url(kQueryPath), 0, CURLE_FILESIZE_EXCEEDED},
      {"header lines beyond the cap", endlessHeaders.Url(kQueryPath), 0, CURLE_FILESIZE_EXCEEDED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.declaredBody != 0) standin.server.ScriptFaults({Fault{.oversizedBodyBytes = c.declaredBody}});
    const Tarvo_Status status = Post(c.url);
    EXPECT_EQ(status.code, c.code) << status.message;
    EXPECT_LE(Tarvo_TextBuffer_Length(&client.replyBody), Tarvo_Http_MaxReplyBytes);
    EXPECT_LE(Tarvo_TextBuffer_Length(&client.replyHeaders), Tarvo_Http_MaxHeaderBytes);
    if (c.code == 200) {
      EXPECT_EQ(Tarvo_TextBuffer_Length(&client.replyBody), Tarvo_Http_MaxReplyBytes);
      EXPECT_NE(reply, nullptr);
    } else {
      EXPECT_STREQ(status.message, "curl_easy_perform error");
      EXPECT_EQ(reply, nullptr);
    }
  }
  // The client stays usable.
  EXPECT_EQ(Post(standin.Url(kQueryPath)).code, 200);
}

// ---------------------------------------------------------------------------------------------
// What the environment can't change: no proxy is used, and a URL without a scheme is https.

TEST_F(HttpClientTest, ProxyVariablesOfTheEnvironmentAreNotUsed) {
  RawServer proxy([](int fd) {
    if (!ReadHead(fd).empty()) WriteAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  });
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
                         "no_proxy", "NO_PROXY"};
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* name : names) {
    if (const char* value = std::getenv(name)) saved.emplace_back(name, value);
    if (std::string_view(name).find("no_") == 0 || std::string_view(name).find("NO_") == 0) {
      unsetenv(name);
    } else {
      setenv(name, proxy.Url().c_str(), 1);
    }
  }
  const Tarvo_Status status = Post(standin.Url(kQueryPath));
  for (const char* name : names) unsetenv(name);
  for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
  EXPECT_EQ(status.code, 200) << status.message;
  EXPECT_EQ(proxy.Connections(), 0);
  EXPECT_EQ(standin.server.RequestCount(), 1u);
}

TEST_F(HttpClientTest, AUrlWithoutASchemeAtItsStartIsTakenAsHttps) {
  // A plain-http listener: it notes what the first bytes of each connection were.
  std::mutex mutex;
  std::vector<std::string> starts;
  RawServer plain([&](int fd) {
    char first[4] = {};
    const ssize_t got = recv(fd, first, sizeof first, MSG_WAITALL);
    std::lock_guard<std::mutex> lock(mutex);
    starts.emplace_back(first, got > 0 ? static_cast<std::size_t>(got) : 0);
  });
  // "://" later in the text does not make a scheme.
  const std::string url = "127.0.0.1:" + std::to_string(plain.Port()) + "/v4/query?next=http://x";
  const Tarvo_Status status = Post(url);
  EXPECT_NE(status.code, 200);
  EXPECT_EQ(reply, nullptr);
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(starts[0], "POST");
  EXPECT_EQ(starts[0].substr(0, 1), "\x16");  // a TLS handshake record
}

// ---------------------------------------------------------------------------------------------
// Transfer settings.

TEST_F(HttpClientTest, SettingsThatDoNotApplyAreNotSet) {
  struct SettingsCase {
    const char* name;
    std::int32_t minSpeedBytes, minSpeedSeconds, totalTimeoutMs, connectTimeoutMs;
  };
  // libcurl refuses a negative value for each of these options, so a row applied by mistake
  // would come back as 9994.
  const SettingsCase cases[] = {
      {"all zero", 0, 0, 0, 0},
      {"low speed bytes without seconds", 1000, 0, 0, 0},
      {"negative low speed bytes", -1, 10, 0, 0},
      {"negative low speed seconds", 1000, -10, 0, 0},
      {"negative time-outs", 0, 0, -1, -1000},
      {"all positive", 1, 60, 30000, 10000},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    client.minSpeedBytes = c.minSpeedBytes;
    client.minSpeedSeconds = c.minSpeedSeconds;
    client.totalTimeoutMs = c.totalTimeoutMs;
    client.connectTimeoutMs = c.connectTimeoutMs;
    Tarvo_HttpClient_BeginRequest(&client);
    const Tarvo_Status status = Tarvo_HttpClient_ApplySettings(&client);
    EXPECT_EQ(status.code, 200);
    EXPECT_STREQ(status.message, "OK");
  }
}

TEST_F(HttpClientTest, AppliedSettingsReachTheTransfer) {
  struct EffectCase {
    const char* name;
    std::int32_t minSpeedBytes, minSpeedSeconds, totalTimeoutMs;
    int delayMs;
    int code;
  };
  // The answer comes after a delay during which nothing arrives. Each limit is far from the
  // delay, so a loaded machine can't turn one outcome into the other.
  const EffectCase cases[] = {
      {"total time-out", 0, 0, 300, 5000, CURLE_OPERATION_TIMEDOUT},
      {"low speed limit", 1000, 1, 30000, 5000, CURLE_OPERATION_TIMEDOUT},
      {"low speed bytes alone are not applied", 1000000, 0, 30000, 1500, 200},
  };
  for (const EffectCase& c : cases) {
    SCOPED_TRACE(c.name);
    client.minSpeedBytes = c.minSpeedBytes;
    client.minSpeedSeconds = c.minSpeedSeconds;
    client.totalTimeoutMs = c.totalTimeoutMs;
    standin.server.ScriptFaults({Fault{.delayMs = c.delayMs}});
    EXPECT_EQ(Post(standin.Url(kQueryPath)).code, c.code);
  }
}

// The whole limit of the body-less POST (the region query) holds that request alone: a request
// made with the transfer settings only, as the form upload makes its attempts, is not bound by
// it. With the settings' own whole limit off, the region query's holds the POST all the same.
TEST_F(HttpClientTest, TheQueryLimitHoldsTheBodyLessPostOnly) {
  client.totalTimeoutMs = 0;
  client.queryTimeoutMs = 300;
  standin.server.ScriptFaults({Fault{.delayMs = 5000}});
  EXPECT_EQ(Post(standin.Url(kQueryPath)).code, CURLE_OPERATION_TIMEDOUT);

  standin.server.ScriptFaults({Fault{.delayMs = 1500}});
  CURL* handle = Tarvo_HttpClient_BeginRequest(&client);
  const std::string url = standin.Url(kQueryPath);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "POST");
  ASSERT_EQ(Tarvo_HttpClient_ApplySettings(&client).code, 200);
  const Tarvo_Status status =
      Tarvo_Http_Perform(handle, &client.replyBody, &client.replyJson, &client.replyHeaders);
  EXPECT_EQ(status.code, 200) << status.message;

  // Zero: no limit of its own, and the POST waits for a delayed answer.
  client.queryTimeoutMs = 0;
  standin.server.ScriptFaults({Fault{.delayMs = 1500}});
  EXPECT_EQ(Post(standin.Url(kQueryPath)).code, 200);
}

TEST_F(HttpClientTest, RefusedInterfaceNameGives9994AndSendsNothing) {
  // libcurl refuses option texts longer than 8000000 bytes.
  const std::string tooLong(8000001, 'n');
  client.nicName = tooLong.c_str();
  client.totalTimeoutMs = -1;  // would be refused too, but the first refusal ends the settings

  Tarvo_HttpClient_BeginRequest(&client);
  const Tarvo_Status direct = Tarvo_HttpClient_ApplySettings(&client);
  EXPECT_EQ(direct.code, 9994);
  EXPECT_STREQ(direct.message, "Can not bind the given NIC");

  const Tarvo_Status posted = Post(standin.Url(kQueryPath));
  EXPECT_EQ(posted.code, 9994);
  EXPECT_STREQ(posted.message, "Can not bind the given NIC");
  EXPECT_EQ(reply, sentinel);  // the reply out keeps what it held
  EXPECT_EQ(client.replyJson, nullptr);
  EXPECT_EQ(standin.server.RequestCount(), 0u);
}

TEST_F(HttpClientTest, InterfaceNameIsUsedForTheTransfer) {
  // "if!" makes libcurl take the name as an interface only, never as a host name to resolve.
  client.nicName = "if!tarvo-no-such-nic";
  const Tarvo_Status status = Post(standin.Url(kQueryPath));
  EXPECT_EQ(status.code, CURLE_INTERFACE_FAILED);
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(standin.server.RequestCount(), 0u);

  client.nicName = "if!lo";
  EXPECT_EQ(Post(standin.Url(kQueryPath)).code, 200);
}

// ---------------------------------------------------------------------------------------------
// Protocol restriction: a URL, or a redirect, to anything but http and https is refused before
// a byte is read.

TEST_F(HttpClientTest, FileUrlIsRefused) {
  TempDir files;
  const std::string secret = files.WriteFile("secret.txt", R"({"error":"local file content"})");
  const Tarvo_Status status = Post("file://" + secret);
  EXPECT_EQ(status.code, CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_STREQ(status.message, "curl_easy_perform error");
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(Tarvo_TextBuffer_Length(&client.replyBody), 0u);
}

TEST_F(HttpClientTest, RedirectIsFollowedOnlyToHttp) {
  TempDir files;
  const std::string secret = files.WriteFile("secret.txt", "local file content");
  struct RedirectCase {
    const char* name;
    std::string location;
    int code;
  };
  const RedirectCase cases[] = {
      {"to file", "file://" + secret, CURLE_UNSUPPORTED_PROTOCOL},
      // ftp is among libcurl's own default redirect protocols; only the restriction refuses it.
      {"to ftp", "ftp://127.0.0.1:" + std::to_string(standin.server.Port()) + "/f",
       CURLE_UNSUPPORTED_PROTOCOL},
      {"to http", standin.Url(kQueryPath), 200},
  };
  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(c.name);
    standin.server.ScriptFaults({Fault{.status = 302, .headers = {{"Location", c.location}}}});
    // A caller that asks libcurl to follow redirects still gets only http and https.
    CURL* handle = Tarvo_HttpClient_BeginRequest(&client);
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "POST");
    curl_easy_setopt(handle, CURLOPT_URL, standin.Url(kQueryPath).c_str());
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    ASSERT_EQ(Tarvo_HttpClient_ApplySettings(&client).code, 200);
    const Tarvo_Status status = Tarvo_Http_Perform(handle, &client.replyBody, &client.replyJson, nullptr);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(Content(client.replyBody).find("local file content"), std::string_view::npos);
  }
  EXPECT_EQ(standin.server.RequestCount(), 4u);  // three redirects and the one followed
}

// ---------------------------------------------------------------------------------------------
// Authorisation hook.

struct HookLog {
  int addHeaders = 0;
  int addHeadersForMethod = 0;
  int release = 0;
  std::string method;
  std::string url;
};

Tarvo_Status AddHeaders(void* context, curl_slist** headers, const char* url, const char* extra,
                        std::size_t extraLength) {
  auto* log = static_cast<HookLog*>(context);
  ++log->addHeaders;
  log->url = url;
  EXPECT_EQ(extra, nullptr);
  EXPECT_EQ(extraLength, 0u);
  *headers = curl_slist_append(*headers, "Authorization: Tarvo plain");
  return Tarvo_Status_Ok();
}

Tarvo_Status AddHeadersForMethod(void* context, const char* method, curl_slist** headers, const char* url,
                                 const char*, std::size_t) {
  auto* log = static_cast<HookLog*>(context);
  ++log->addHeadersForMethod;
  log->method = method;
  log->url = url;
  *headers = curl_slist_append(*headers, "Authorization: Tarvo method");
  *headers = curl_slist_append(*headers, "X-Tarvo-Date: today");
  return Tarvo_Status_Ok();
}

Tarvo_Status RefuseHeaders(void* context, const char*, curl_slist** headers, const char*, const char*,
                           std::size_t) {
  ++static_cast<HookLog*>(context)->addHeadersForMethod;
  *headers = curl_slist_append(*headers, "Authorization: half made");  // freed by the client
  return Tarvo_Status_Make(401, "no credentials");
}

void Release(void* context) {
  ++static_cast<HookLog*>(context)->release;
}

TEST_F(HttpClientTest, AuthHookAddsItsHeaderLinesToThePost) {
  constexpr Tarvo_AuthHookOps kPlain = {AddHeaders, Release, nullptr, nullptr};
  constexpr Tarvo_AuthHookOps kWithMethod = {AddHeaders, Release, AddHeadersForMethod, nullptr};
  HookLog log;
  const std::string url = standin.Url(kQueryPath);

  client.authHook = {&log, &kPlain};
  ASSERT_EQ(Post(url).code, 200);
  EXPECT_EQ(log.addHeaders, 1);
  EXPECT_EQ(log.url, url);

  client.authHook = {&log, &kWithMethod};  // the method slot wins over the plain one
  ASSERT_EQ(Post(url).code, 200);
  EXPECT_EQ(log.addHeaders, 1);
  EXPECT_EQ(log.addHeadersForMethod, 1);
  EXPECT_EQ(log.method, "POST");

  const auto requests = standin.server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Tarvo plain");
  EXPECT_EQ(requests[1].Header("Authorization"), "Tarvo method");
  EXPECT_EQ(requests[1].Header("X-Tarvo-Date"), "today");

  Tarvo_HttpClient_Dispose(&client);
  Tarvo_HttpClient_Dispose(&client);
  EXPECT_EQ(log.release, 1);
}

TEST_F(HttpClientTest, FailingAuthHookStopsThePost) {
  constexpr Tarvo_AuthHookOps kRefusing = {nullptr, Release, RefuseHeaders, nullptr};
  HookLog log;
  client.authHook = {&log, &kRefusing};
  const Tarvo_Status status = Post(standin.Url(kQueryPath));
  EXPECT_EQ(status.code, 401);
  EXPECT_STREQ(status.message, "no credentials");
  EXPECT_EQ(reply, sentinel);
  EXPECT_EQ(log.addHeadersForMethod, 1);
  EXPECT_EQ(standin.server.RequestCount(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Disposal.

int freedElements = 0;
std::uint64_t HashValue(const void* element, std::uint64_t, std::uint64_t) {
  std::uint64_t value;
  std::memcpy(&value, element, sizeof(value));
  return value;
}
void CountFreed(void*) {
  ++freedElements;
}
// The client holds its uncached region as an opaque pointer with a release hook beside it; any
// address stands in for the record here.
int freedRegions = 0;
int regionStandIn = 0;
void CountRegionFreed(Tarvo_RegionInfo* region) {
  EXPECT_EQ(static_cast<void*>(region), static_cast<void*>(&regionStandIn));
  ++freedRegions;
}

TEST_F(HttpClientTest, DisposeReleasesEverythingOnceAndTwiceIsHarmless) {
  ASSERT_EQ(Post(standin.Url(kQueryPath)).code, 200);
  ASSERT_NE(client.replyJson, nullptr);
  freedElements = 0;
  client.regionCache = Tarvo_HashTable_Create(nullptr, nullptr, sizeof(std::uint64_t), 4, 1, 2, HashValue,
                                              nullptr, CountFreed, nullptr);
  ASSERT_NE(client.regionCache, nullptr);
  const std::uint64_t element = 7;
  ASSERT_EQ(Tarvo_HashTable_Put(client.regionCache, &element), nullptr);
  freedRegions = 0;
  client.uncachedRegion = reinterpret_cast<Tarvo_RegionInfo*>(&regionStandIn);
  client.uncachedRegionFree = CountRegionFreed;
  const char* nic = "lo";
  client.nicName = nic;

  Tarvo_HttpClient_Dispose(&client);
  EXPECT_EQ(client.curlHandle, nullptr);
  EXPECT_EQ(client.replyJson, nullptr);
  EXPECT_EQ(client.replyBody.begin, nullptr);
  EXPECT_EQ(client.replyHeaders.begin, nullptr);
  EXPECT_EQ(client.regionCache, nullptr);
  EXPECT_EQ(client.uncachedRegion, nullptr);
  EXPECT_EQ(client.nicName, nic);  // not the client's
  EXPECT_EQ(freedElements, 1);
  EXPECT_EQ(freedRegions, 1);

  Tarvo_HttpClient_Dispose(&client);
  EXPECT_EQ(freedElements, 1);
  EXPECT_EQ(freedRegions, 1);
  // (The sanitizer build checks that every block was freed exactly once.)
}

TEST(HttpClientCreate, MakesAReadyClientWithEverySettingZero) {
  Tarvo_HttpClient client;
  std::memset(&client, 0xa5, sizeof(client));  // Create must not rely on a zeroed record
  ASSERT_TRUE(Tarvo_HttpClient_Create(&client));
  EXPECT_NE(client.curlHandle, nullptr);
  EXPECT_EQ(Tarvo_TextBuffer_Capacity(&client.replyBody), 1024u);
  EXPECT_EQ(Tarvo_TextBuffer_Capacity(&client.replyHeaders), 1024u);
  EXPECT_EQ(Tarvo_TextBuffer_Length(&client.replyBody), 0u);
  EXPECT_EQ(client.authHook.ops, nullptr);
  EXPECT_EQ(client.replyJson, nullptr);
  EXPECT_EQ(client.regionCache, nullptr);
  EXPECT_EQ(client.fixedRegion, nullptr);
  EXPECT_EQ(client.nicName, nullptr);
  EXPECT_EQ(client.totalTimeoutMs, 0);
  EXPECT_EQ(client.retryLimit, 0u);
  EXPECT_EQ(client.uncachedRegion, nullptr);
  Tarvo_HttpClient_Dispose(&client);
  EXPECT_EQ(client.curlHandle, nullptr);
}

}  // namespace
