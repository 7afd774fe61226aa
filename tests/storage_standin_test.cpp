// The storage stand-in itself, driven by libcurl over loopback: what it stores and answers, the
// uploads it refuses (and that nothing lands outside its root), the region answer, the scripted
// faults as a client sees them, and the tarvo-storage program.
#include "tests/support/storage_standin.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "standins/storage/storage_crypto.h"
#include "tests/support/child_process.h"
#include "tests/support/random_bytes.h"

namespace {

namespace fs = std::filesystem;
using standin::Fault;

constexpr const char* kSecret = "standin-test-secret";
constexpr const char* kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

struct Answer {
  CURLcode result = CURLE_OK;
  long status = 0;
  std::string body;
};

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One form POST. fields are sent in order; the file part (when fileBytes is set) comes last.
Answer PostForm(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                const std::optional<std::string>& fileBytes) {
  Answer answer;
  CURL* curl = curl_easy_init();
  curl_mime* form = curl_mime_init(curl);
  for (const auto& [name, value] : fields) {
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, name.c_str());
    curl_mime_data(part, value.data(), value.size());
  }
  if (fileBytes.has_value()) {
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, "file");
    curl_mime_filename(part, "upload.bin");
    curl_mime_data(part, fileBytes->data(), fileBytes->size());
  }
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 60000L);
  answer.result = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(headers);
  curl_mime_free(form);
  curl_easy_cleanup(curl);
  return answer;
}

Answer PostRaw(const std::string& url, const std::string& body) {
  Answer answer;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 60000L);
  answer.result = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_cleanup(curl);
  return answer;
}

std::string Member(const std::string& json, const char* name) {
  cJSON* root = cJSON_Parse(json.c_str());
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, name);
  std::string value = cJSON_IsString(item) ? item->valuestring : "<absent>";
  cJSON_Delete(root);
  return value;
}

// A multipart POST as a hostile client writes it: fieldCount plain fields of fieldBytes each, no
// token and no file, announced with its whole length.
std::string HostileForm(int fieldCount, std::size_t fieldBytes) {
  std::string body;
  const std::string value(fieldBytes, 'x');
  for (int i = 0; i < fieldCount; ++i) {
    body += "--b0undary\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\n";
    body += value + "\r\n";
  }
  body += "--b0undary--\r\n";
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b0undary\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Sends bytes over a fresh connection to 127.0.0.1:port and returns what came back until the
// server closed. A server that stops reading early may reset the connection while the bytes are
// still going out; what it answered before is then lost, so the answer may be empty.
std::string RawExchange(int port, const std::string& bytes) {
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) return "";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const timeval timeout{60, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  std::string answer;
  if (::connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(sock, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(sock, SHUT_WR);
    char buffer[4096];
    for (ssize_t n; (n = ::recv(sock, buffer, sizeof buffer, 0)) > 0;)
      answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(sock);
  return answer;
}

// Every regular file below dir, as paths relative to it.
std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), dir).string());
  }
  return files;
}

class StorageStandinTest : public ::testing::Test {
 protected:
  static standin::Options Secret() {
    standin::Options options;
    options.secret = kSecret;
    return options;
  }
  void SetUp() override { ASSERT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK); }
  void TearDown() override { curl_global_cleanup(); }

  std::string Token(const std::string& bucket, const std::string& key = "", std::int64_t deadline = 0) {
    return standin::MintToken("AK", kSecret, bucket, key, deadline);
  }
  // A correctly signed token around any policy text.
  static std::string Signed(const std::string& policyText) {
    const std::string policy = standin::Base64UrlEncode(policyText);
    return "AK:" + standin::Base64UrlEncode(standin::HmacSha256(kSecret, policy)) + ":" + policy;
  }

  RunningStandin standin{Secret()};
};

TEST_F(StorageStandinTest, StoresTheFileUnderItsKeyAndAnswersItsHash) {
  const std::string bytes = RandomBytes(3 << 20);
  const Answer answer = PostForm(
      standin.Url("/"), {{"token", Token("photos")}, {"key", "2024/06/a.bin"}, {"x:note", "hi"}}, bytes);
  ASSERT_EQ(answer.result, CURLE_OK);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(Member(answer.body, "key"), "2024/06/a.bin");
  EXPECT_EQ(ReadWholeFile(standin.server.StoredPath("photos", "2024/06/a.bin")), bytes);
  EXPECT_EQ(FilesBelow(standin.root.path), std::vector<std::string>{"photos/2024/06/a.bin"});  // no leftovers

  const auto requests = standin.server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const standin::Request& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/");
  EXPECT_EQ(request.status, 200);
  ASSERT_EQ(request.parts.size(), 4u);
  EXPECT_EQ(request.parts[0].name, "token");
  EXPECT_EQ(request.parts[1].content, "2024/06/a.bin");
  EXPECT_EQ(request.parts[2].content, "hi");
  const standin::FormPart* file = request.Part("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->filename, "upload.bin");
  EXPECT_EQ(file->size, bytes.size());
  EXPECT_EQ(file->sha256, Member(answer.body, "hash"));
  EXPECT_GT(request.bodyBytes, bytes.size());
  EXPECT_FALSE(request.HasHeader("Expect"));
}

TEST_F(StorageStandinTest, HashIsTheSha256OfTheFileAndTheDefaultKey) {
  const Answer answer = PostForm(standin.Url("/"), {{"token", Token("b")}}, std::string("abc"));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(Member(answer.body, "hash"), kAbcSha256);
  EXPECT_EQ(Member(answer.body, "key"), kAbcSha256);
  EXPECT_EQ(ReadWholeFile(standin.server.StoredPath("b", kAbcSha256)), "abc");

  // The same with the token's own key, sent as the form's key.
  const Answer scoped =
      PostForm(standin.Url("/"), {{"token", Token("b", "k")}, {"key", "k"}}, std::string("abc"));
  EXPECT_EQ(scoped.status, 200) << scoped.body;
  EXPECT_EQ(ReadWholeFile(standin.server.StoredPath("b", "k")), "abc");
}

TEST_F(StorageStandinTest, RefusedUploadsStoreNothingAnywhere) {
  struct RefusalCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    bool withFile;
    long status;
  };
  const std::int64_t past = static_cast<std::int64_t>(std::time(nullptr)) - 60;
  const std::string good = Token("b");
  std::string badSignature = good;
  badSignature[good.find(':') + 1] ^= 1;
  const RefusalCase cases[] = {
      {"signed with another secret", {{"token", standin::MintToken("AK", "other", "b")}}, true, 401},
      {"altered signature", {{"token", badSignature}}, true, 401},
      {"one colon", {{"token", "AK:" + good.substr(good.rfind(':') + 1)}}, true, 401},
      {"policy not JSON", {{"token", Signed("not json")}}, true, 401},
      {"policy without deadline", {{"token", Signed(R"({"scope":"b"})")}}, true, 401},
      {"scope not a string", {{"token", Signed(R"({"scope":7,"deadline":4000000000})")}}, true, 401},
      {"policy not Base64",
       {{"token", "AK:" + standin::Base64UrlEncode(standin::HmacSha256(kSecret, "*")) + ":*"}},
       true,
       401},
      {"expired", {{"token", Token("b", "", past)}}, true, 403},
      {"key outside the scope", {{"token", Token("b", "a")}, {"key", "b"}}, true, 403},
      {"scope key but no form key", {{"token", Token("b", "a")}}, true, 403},
      {"bucket that climbs", {{"token", Token("..")}, {"key", "escape"}}, true, 400},
      {"bucket with a slash", {{"token", Token("b/../..")}, {"key", "escape"}}, true, 400},
      {"key that climbs", {{"token", good}, {"key", "../escape"}}, true, 400},
      {"key that climbs later", {{"token", good}, {"key", "a/../../escape"}}, true, 400},
      {"absolute key", {{"token", good}, {"key", "/tmp/escape"}}, true, 400},
      {"empty segment", {{"token", good}, {"key", "a//b"}}, true, 400},
      {"backslash", {{"token", good}, {"key", "..\\escape"}}, true, 400},
      {"dot", {{"token", good}, {"key", "."}}, true, 400},
      {"empty key", {{"token", good}, {"key", ""}}, true, 400},
      {"control character", {{"token", good}, {"key", "a\nb"}}, true, 400},
      {"no token", {{"key", "k"}}, true, 400},
      {"no file", {{"token", good}, {"key", "k"}}, false, 400},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer =
        PostForm(standin.Url("/"), c.fields, c.withFile ? std::optional<std::string>("data") : std::nullopt);
    EXPECT_EQ(answer.result, CURLE_OK);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_NE(Member(answer.body, "error"), "<absent>") << answer.body;
  }
  const Answer raw = PostRaw(standin.Url("/"), "token=x&file=y");
  EXPECT_EQ(raw.status, 400);

  EXPECT_TRUE(FilesBelow(standin.root.path).empty());
  EXPECT_FALSE(fs::exists(fs::path(standin.root.path).parent_path() / "escape"));
  EXPECT_FALSE(fs::exists("/tmp/escape"));
  EXPECT_EQ(standin.server.RequestCount(), std::size(cases) + 1);
}

TEST_F(StorageStandinTest, RegionQueryAnswersTheHostsOrRefusesWithoutItsKeys) {
  const Answer own = PostRaw(standin.Url("/v4/query?ak=AK&bucket=my%2Dbucket"), "");
  ASSERT_EQ(own.status, 200);
  cJSON* root = cJSON_Parse(own.body.c_str());
  const cJSON* region = cJSON_GetArrayItem(cJSON_GetObjectItem(root, "hosts"), 0);
  EXPECT_STREQ(cJSON_GetObjectItem(region, "region")->valuestring, "z0");
  EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(region, "ttl")));
  const cJSON* up = cJSON_GetObjectItem(cJSON_GetObjectItem(region, "up"), "domains");
  const cJSON* uc = cJSON_GetObjectItem(cJSON_GetObjectItem(region, "uc"), "domains");
  ASSERT_EQ(cJSON_GetArraySize(up), 1);
  EXPECT_EQ(cJSON_GetArrayItem(up, 0)->valuestring, standin.Url());
  EXPECT_EQ(cJSON_GetArrayItem(uc, 0)->valuestring, standin.Url());
  cJSON_Delete(root);

  standin.server.SetUpHosts({"http://up-a.test", "http://up-b.test"});
  const Answer named = PostRaw(standin.Url("/v4/query?ak=AK&bucket=b"), "");
  EXPECT_NE(named.body.find(R"("up":{"domains":["http://up-a.test","http://up-b.test"]})"), std::string::npos)
      << named.body;

  for (const char* query : {"/v4/query?bucket=b", "/v4/query?ak=AK", "/v4/query"}) {
    SCOPED_TRACE(query);
    const Answer refused = PostRaw(standin.Url(query), "");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(Member(refused.body, "error"), "missing ak or bucket");
  }

  standin.server.SetRegionAnswer(R"({"hosts":[]})");
  EXPECT_EQ(PostRaw(standin.Url("/v4/query?ak=AK&bucket=b"), "").body, R"({"hosts":[]})");

  const auto requests = standin.server.Requests();
  EXPECT_EQ(requests[0].query, "ak=AK&bucket=my%2Dbucket");
  EXPECT_EQ(requests[0].QueryParam("bucket"), "my-bucket");
}

TEST_F(StorageStandinTest, FaultsAreConsumedInOrderAcrossPaths) {
  standin.server.ScriptFaults({Fault{.status = 503, .body = R"({"error":"busy"})"}, Fault{.status = 571}});
  const Answer first = PostForm(standin.Url("/"), {{"token", Token("b")}, {"key", "k"}}, std::string("abc"));
  const Answer second = PostRaw(standin.Url("/v4/query?ak=AK&bucket=b"), "");
  const Answer third = PostForm(standin.Url("/"), {{"token", Token("b")}, {"key", "k"}}, std::string("abc"));
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.body, R"({"error":"busy"})");
  EXPECT_EQ(second.status, 571);
  EXPECT_EQ(second.body, "");
  EXPECT_EQ(third.status, 200);
  // Only the upload that was handled normally was stored, and the scripted one was still recorded.
  EXPECT_EQ(FilesBelow(standin.root.path), std::vector<std::string>{"b/k"});
  const auto requests = standin.server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].status, 503);
  EXPECT_EQ(requests[0].Part("file")->sha256, kAbcSha256);
}

TEST_F(StorageStandinTest, ConnectionCutHalfwayThroughTheBodyBreaksTheUpload) {
  const std::string bytes = RandomBytes(16 << 20);
  standin.server.ScriptFaults({Fault{.close = Fault::Close::HalfwayBody}});
  const Answer answer = PostForm(standin.Url("/"), {{"token", Token("b")}, {"key", "k"}}, bytes);
  EXPECT_TRUE(answer.result == CURLE_SEND_ERROR || answer.result == CURLE_RECV_ERROR ||
              answer.result == CURLE_GOT_NOTHING)
      << curl_easy_strerror(answer.result);
  const auto requests = standin.server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].status, 0);
  EXPECT_GE(requests[0].bodyBytes, bytes.size() / 2);
  EXPECT_LT(requests[0].bodyBytes, bytes.size());
  EXPECT_TRUE(FilesBelow(standin.root.path).empty());  // neither the object nor its temporary file
}

TEST_F(StorageStandinTest, ConnectionClosedBeforeTheAnswerAfterStoring) {
  standin.server.ScriptFaults({Fault{.close = Fault::Close::BeforeAnswer}});
  const Answer answer = PostForm(standin.Url("/"), {{"token", Token("b")}, {"key", "k"}}, std::string("abc"));
  EXPECT_EQ(answer.result, CURLE_GOT_NOTHING);
  EXPECT_EQ(ReadWholeFile(standin.server.StoredPath("b", "k")), "abc");
  EXPECT_EQ(standin.server.Requests().at(0).status, 0);
}

TEST_F(StorageStandinTest, ReadRateCapSlowsTheUpload) {
  // 300 KB at 100 KB/s takes three seconds; two is a bound that load can only make safer.
  const std::string bytes = RandomBytes(300000);
  standin.server.ScriptFaults({Fault{.readRateBytesPerSecond = 100000}});
  const auto start = std::chrono::steady_clock::now();
  const Answer answer = PostForm(standin.Url("/"), {{"token", Token("b")}, {"key", "slow"}}, bytes);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answer.status, 200);
  EXPECT_GE(elapsed, std::chrono::seconds(2));
  EXPECT_EQ(ReadWholeFile(standin.server.StoredPath("b", "slow")), bytes);
}

TEST_F(StorageStandinTest, FormFieldsPastTheirLimitAreRefusedAndNotReadOn) {
  const struct {
    const char* name;
    int fields;
    std::size_t bytes;
  } cases[] = {
      {"many large fields", 255, 64 * 1024},
      {"one huge field", 1, 8 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin.server.ClearRequests();
    const std::string answer = RawExchange(standin.server.Port(), HostileForm(c.fields, c.bytes));
    if (!answer.empty()) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer.substr(0, 200);
    }
    const auto requests = standin.server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].status, 413);
    EXPECT_LT(requests[0].bodyBytes, 1u << 20) << "the body was read on past the limit";
    std::size_t kept = 0;
    for (const standin::FormPart& part : requests[0].parts) kept += part.name.size() + part.content.size();
    EXPECT_LE(kept, 64u * 1024);
  }
  // A form within the limit is stored, its fields kept whole.
  const std::string note(60000, 'n');
  const Answer answer =
      PostForm(standin.Url("/"), {{"token", Token("b")}, {"key", "k"}, {"x:note", note}}, std::string("abc"));
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(standin.server.Requests().back().Part("x:note")->content, note);
}

TEST_F(StorageStandinTest, AnOversizedHeaderEndsItsConnectionAtOnce) {
  std::string manyLines;
  for (int i = 0; i < 100000; ++i) manyLines += "X-N" + std::to_string(i) + ": v\r\n";
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"one 10 MB header line",
       "POST / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(10 << 20, 'a') + "\r\n\r\n"},
      {"a 10 MB request line", "POST /" + std::string(10 << 20, 'a') + " HTTP/1.1\r\n\r\n"},
      {"many header lines", "POST / HTTP/1.1\r\nHost: x\r\n" + manyLines + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = RawExchange(standin.server.Port(), c.request);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Read to its end, such a header kept a worker for over half a minute.
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    if (!answer.empty()) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 4", 0), 0u) << answer.substr(0, 200);
    }
  }
  EXPECT_EQ(standin.server.RequestCount(), 0u);  // none of them reached the handler
  EXPECT_EQ(PostRaw(standin.Url("/v4/query?ak=AK&bucket=b"), "").status, 200);
}

TEST(StorageStandinSink, HashesUploadsAndBareBodiesWithoutStoring) {
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK);
  standin::Options options;
  options.secret = kSecret;
  options.sink = true;
  RunningStandin sink(options);
  const std::string token = standin::MintToken("AK", kSecret, "b");

  const Answer form = PostForm(sink.Url("/"), {{"token", token}, {"key", "k"}}, std::string("abc"));
  EXPECT_EQ(form.status, 200) << form.body;
  EXPECT_EQ(Member(form.body, "hash"), kAbcSha256);
  const Answer bare = PostRaw(sink.Url("/sink/k"), "abc");
  EXPECT_EQ(bare.status, 200) << bare.body;
  EXPECT_EQ(Member(bare.body, "hash"), kAbcSha256);
  // The token is still checked.
  EXPECT_EQ(PostForm(sink.Url("/"), {{"token", "AK:x:y"}}, std::string("abc")).status, 401);
  EXPECT_TRUE(FilesBelow(sink.root.path).empty());
  curl_global_cleanup();
}

TEST(StorageStandinKeepingNothing, ServesButRecordsNoRequest) {
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK);
  standin::Options options;
  options.secret = kSecret;
  options.keepRequests = false;
  RunningStandin server(options);
  const std::string token = standin::MintToken("AK", kSecret, "b");
  EXPECT_EQ(PostForm(server.Url("/"), {{"token", token}, {"key", "k"}}, std::string("abc")).status, 200);
  EXPECT_EQ(ReadWholeFile(server.server.StoredPath("b", "k")), "abc");
  EXPECT_EQ(server.server.RequestCount(), 0u);
  curl_global_cleanup();
}

#ifdef TARVO_PROGRAM_TARVO_STORAGE
TEST_F(StorageStandinTest, ProgramServesAndMintsTokensThatItAccepts) {
  TempDir work;
  ChildProcess mint;
  ASSERT_TRUE(mint.Start({TARVO_PROGRAM_TARVO_STORAGE, "mint-token", "--access-key", "AK", "--secret", "s3",
                          "--bucket", "b", "--key", "k"},
                         {}, work.Path("token.txt"), work.Path("mint.err")));
  ASSERT_EQ(mint.Wait(30000), 0) << ReadWholeFile(work.Path("mint.err"));
  const std::vector<std::string> token = ReadLines(work.Path("token.txt"));
  ASSERT_EQ(token.size(), 1u);

  ChildProcess server;
  ASSERT_TRUE(server.Start(
      {TARVO_PROGRAM_TARVO_STORAGE, "--root", work.Path("root"), "--port", "0", "--secret", "s3"}, {},
      work.Path("out.txt"), work.Path("err.txt")));
  std::string url;
  for (int i = 0; i < 300 && url.empty(); ++i) {
    for (const std::string& line : ReadLines(work.Path("out.txt"))) {
      if (line.rfind("listening ", 0) == 0) url = line.substr(10);
    }
    if (url.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << ReadWholeFile(work.Path("err.txt"));

  const Answer answer = PostForm(url + "/", {{"token", token[0]}, {"key", "k"}}, std::string("abc"));
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(ReadWholeFile(work.Path("root/b/k")), "abc");
  const Answer other = PostForm(url + "/", {{"token", Token("b", "k")}, {"key", "k"}}, std::string("abc"));
  EXPECT_EQ(other.status, 401);  // signed with this test's secret, not the program's
}

// Resident memory of a process in KiB (0 when it can't be read).
long ResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

TEST_F(StorageStandinTest, ProgramMemoryStaysFlatUnderLargeFormsWithoutAToken) {
  TempDir work;
  ChildProcess server;
  ASSERT_TRUE(server.Start({TARVO_PROGRAM_TARVO_STORAGE, "--root", work.Path("root")}, {},
                           work.Path("out.txt"), work.Path("err.txt")));
  int port = 0;
  for (int i = 0; i < 300 && port == 0; ++i) {
    for (const std::string& line : ReadLines(work.Path("out.txt"))) {
      if (line.rfind("listening http://127.0.0.1:", 0) == 0) port = std::stoi(line.substr(27));
    }
    if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(port, 0) << ReadWholeFile(work.Path("err.txt"));

  // 255 fields of 64 KiB: about 16 MiB a request, which the server once kept for good.
  const std::string request = HostileForm(255, 64 * 1024);
  (void)RawExchange(port, request);  // the worker threads and buffers settle in
  const long before = ResidentKib(server.Pid());
  for (int i = 0; i < 40; ++i) (void)RawExchange(port, request);
  const long after = ResidentKib(server.Pid());
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 32 * 1024)
      << "resident memory grew from " << before << " KiB to " << after << " KiB";
  EXPECT_EQ(
      PostForm("http://127.0.0.1:" + std::to_string(port) + "/", {{"token", "AK:x:y"}}, std::string("abc"))
          .status,
      401);  // and it still serves
}
#endif

}  // namespace
