// The region query and fetch against in-process storage stand-ins on 127.0.0.1: host order and
// retry rule, answers without usable hosts, the host list build, the ttl, and the query URL.
// The client's fixed region points its "uc" domains at the stand-ins, so every query goes there.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/service_endpoints.h"
#include "http/http_client.h"
#include "region/region_info.h"
#include "region/region_info_internal.h"
#include "region/region_query.h"
#include "standins/storage/storage_server.h"
#include "tests/support/raw_server.h"
#include "tests/support/region_client.h"
#include "tests/support/storage_standin.h"

namespace {

using standin::StorageServer;

// unique_ptr does not call its deleter for null, so an empty RegionPtr after a failed fetch needs
// no special case.
struct RegionDeleter {
  void operator()(Tarvo_RegionInfo* region) const { Tarvo_RegionInfo_Free(region); }
};
using RegionPtr = std::unique_ptr<Tarvo_RegionInfo, RegionDeleter>;

struct HostListDeleter {
  void operator()(Tarvo_HostList* list) const { Tarvo_HostList_Free(list); }
};
using HostListPtr = std::unique_ptr<Tarvo_HostList, HostListDeleter>;

// The three groups lie one after another in a single array: acceleration domains, domains, then
// old hosts. The copies stay valid after the list is freed.
std::vector<std::string> Urls(const Tarvo_HostList* list) {
  std::vector<std::string> urls;
  for (std::uint32_t i = 0; i < list->accCount + list->domainCount + list->oldCount; ++i)
    urls.push_back(list->urls[i]);
  return urls;
}

// The parsed JSON is deleted before the list is returned, so every test that reads the list also
// checks that its texts are its own. The result is null when an entry is not a string.
HostListPtr ListFromJson(const char* json, int https) {
  cJSON* service = cJSON_Parse(json);
  EXPECT_NE(service, nullptr) << json;
  HostListPtr list(Tarvo_HostList_FromJson(service, https));
  cJSON_Delete(service);
  return list;
}

// A JSON array of texts.
std::string JsonArray(const std::vector<std::string>& texts) {
  // A size above 1 means something already follows the bracket, so the first text gets no comma.
  // Two texts a and b give ["a","b"], and none give []. Nothing is escaped, so the texts must not
  // contain quotes or backslashes.
  std::string out = "[";
  for (const std::string& text : texts) out += (out.size() > 1 ? ",\"" : "\"") + text + "\"";
  return out + "]";
}

// A port on 127.0.0.1 that refuses connections: bound, never listening, held until destruction.
struct ClosedPort {
  ClosedPort() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zero initialisation leaves the port at 0, which makes bind pick a free one; getsockname then
    // reads back which it was. If a step fails, url stays empty, and the tests check for that.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }
  }
  // The socket stays open for the object's whole life so that the port can't be taken by something
  // that would answer.
  ~ClosedPort() {
    if (fd >= 0) close(fd);
  }
  int fd = -1;
  std::string url;
};

class RegionQueryTest : public RegionClientTest {
 protected:
  // The vector holds pointers, so a returned reference stays valid while more servers are added.
  // It dies with servers.clear(), which the looping tests call at the end of each pass.
  StorageServer& Server(const std::string& regionId = "z0") {
    standin::Options options;
    options.regionId = regionId;
    servers.push_back(std::make_unique<StorageServer>(options));
    // ASSERT needs a function that returns void, so a failed start is recorded with EXPECT and the
    // reference is returned anyway.
    EXPECT_TRUE(servers.back()->Start());
    return *servers.back();
  }

  // The fixed region's uc list: acc (never queried) then domains, in order.
  void UseUcHosts(const std::vector<std::string>& domains, const std::vector<std::string>& acc = {}) {
    // A new fixed region is set up on every call, so a test can switch to another host list
    // halfway through.
    ASSERT_NE(NewFixedRegion(), nullptr);
    const std::string json =
        "{\"acc_domains\":" + JsonArray(acc) + ",\"domains\":" + JsonArray(domains) + "}";
    fixedRegion->uc = ListFromJson(json.c_str(), 0).release();
    ASSERT_NE(fixedRegion->uc, nullptr);
  }

  Tarvo_Status Fetch(RegionPtr* out, const char* accessKey = "AK", const char* bucket = "bucket",
                     int https = 1) {
    // The local pointer starts as null and is always moved into out. A failed fetch therefore
    // leaves out empty and frees whatever record it held before, which the null checks after
    // failures rely on.
    Tarvo_RegionInfo* region = nullptr;
    const Tarvo_Status status = Tarvo_Region_Fetch(&client, accessKey, bucket, https, &region);
    out->reset(region);
    return status;
  }

  std::vector<std::unique_ptr<StorageServer>> servers;
};

// The samples sit on the edges of the ranges: 99 moves on and 100 stops, 499 stops and 500 moves
// on. Above that, only the named codes stop, so 501 stops while 502 moves on. Small numbers such
// as 7 and 28 are curl transfer errors.
TEST(RegionRetryRuleTest, NamedCodesAndFourHundredsStopEverythingElseMovesOn) {
  const std::int32_t stop[] = {501, 509, 573, 579, 608, 612, 614, 616, 618, 630, 631,
                               632, 640, 701, 100, 199, 204, 301, 400, 401, 404, 499};
  const std::int32_t next[] = {-1, 0, 1, 7, 28, 99, 500, 502, 503, 504, 599, 600, 700, 702, 9994, 100000};
  for (std::int32_t code : stop) EXPECT_EQ(Tarvo_Region_IsUcRetryable(code), 0) << code;
  for (std::int32_t code : next) EXPECT_EQ(Tarvo_Region_IsUcRetryable(code), 1) << code;
}

TEST_F(RegionQueryTest, MovesOnAfterA503AndTakesTheRegionFromTheNextHost) {
  StorageServer& busy = Server("zA");
  StorageServer& good = Server("zB");
  StorageServer& acc = Server("zAcc");
  busy.ScriptFaults({ScriptedAnswer(503, R"({"error":"busy"})")});
  UseUcHosts({busy.Url(), good.Url()}, {acc.Url()});

  RegionPtr region;
  const Tarvo_Status status = Fetch(&region);
  EXPECT_EQ(status.code, 200);
  EXPECT_STREQ(status.message, "OK");
  ASSERT_NE(region, nullptr);
  EXPECT_STREQ(region->regionId, "zB");
  EXPECT_EQ(busy.RequestCount(), 1u);
  EXPECT_EQ(good.RequestCount(), 1u);
  EXPECT_EQ(acc.RequestCount(), 0u) << "acceleration domains are not configuration hosts";
  ASSERT_NE(region->up, nullptr);
  EXPECT_EQ(Urls(region->up), std::vector<std::string>{good.Url()});

  const standin::Request request = good.Requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/v4/query");
  EXPECT_EQ(request.query, "ak=AK&bucket=bucket");
}

TEST_F(RegionQueryTest, MovesOnAfterAnAnswerBeyondTheReplyCap) {
  // An answer that passes the reply cap, with a declared length or without an end, ends that
  // transfer with CURLE_FILESIZE_EXCEEDED, which the rule treats like a broken transfer: the
  // next configuration host is asked.
  StorageServer& huge = Server("zA");
  StorageServer& good = Server("zB");
  // One byte more than the cap is the smallest body that must be refused.
  huge.ScriptFaults({standin::Fault{.oversizedBodyBytes = Tarvo_Http_MaxReplyBytes + 1}});
  RawServer endless([](int fd) { AnswerWithoutEnd(fd); });
  UseUcHosts({huge.Url(), endless.Url("/"), good.Url()});
  RegionPtr region;
  const Tarvo_Status status = Fetch(&region);
  EXPECT_EQ(status.code, 200) << status.message;
  ASSERT_NE(region, nullptr);
  EXPECT_STREQ(region->regionId, "zB");
  EXPECT_EQ(huge.RequestCount(), 1u);
  // One connection means that the host was not tried a second time before the query moved on.
  EXPECT_EQ(endless.Connections(), 1);
  EXPECT_EQ(good.RequestCount(), 1u);

  // Every host answers beyond the cap: the query fails with that code.
  UseUcHosts({endless.Url("/")});
  // The code is 63, below 100, so the rule would move on, but no host is left. The record from the
  // earlier fetch is gone as well, because Fetch resets its out pointer.
  EXPECT_EQ(Fetch(&region).code, CURLE_FILESIZE_EXCEEDED);
  EXPECT_EQ(region, nullptr);
}

TEST_F(RegionQueryTest, AUsableAnswerEndsTheQuery) {
  // Three hosts that would all answer: only the first is asked, its region is the one used. A
  // usable answer after a failure ends the query as well: the third host is never reached.
  struct Case {
    int firstStatus;  // 0: the first host answers normally
    std::vector<std::size_t> requests;
    const char* region;
  };
  // In the second case the first host's 503 costs one request, the second host answers, and the
  // counts are 1, 1, 0 with region zB.
  const Case cases[] = {{0, {1, 0, 0}, "zA"}, {503, {1, 1, 0}, "zB"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstStatus);
    StorageServer& first = Server("zA");
    StorageServer& second = Server("zB");
    StorageServer& third = Server("zC");
    if (c.firstStatus != 0) first.ScriptFaults({ScriptedAnswer(c.firstStatus, "{}")});
    UseUcHosts({first.Url(), second.Url(), third.Url()});
    RegionPtr region;
    EXPECT_EQ(Fetch(&region).code, 200);
    ASSERT_NE(region, nullptr);
    EXPECT_STREQ(region->regionId, c.region);
    // The extra parentheses keep the macro from splitting its argument at the commas inside the
    // braces.
    EXPECT_EQ((std::vector<std::size_t>{first.RequestCount(), second.RequestCount(), third.RequestCount()}),
              c.requests);
    servers.clear();
  }
}

// When no host is left, the status of the last attempt is returned, not the first or the most
// telling one. The order of the hosts thus decides which failure the caller sees, and both orders
// are tried here.
TEST_F(RegionQueryTest, MovesOnAfterAConnectionFailureAndReturnsTheLastFailure) {
  ClosedPort closed1;
  ClosedPort closed2;
  ASSERT_FALSE(closed1.url.empty());
  ASSERT_FALSE(closed2.url.empty());
  StorageServer& good = Server("zB");
  UseUcHosts({closed1.url, good.Url()});
  RegionPtr region;
  Tarvo_Status status = Fetch(&region);
  EXPECT_EQ(status.code, 200);
  ASSERT_NE(region, nullptr);
  EXPECT_STREQ(region->regionId, "zB");

  // Every host fails: the status of the last attempt. A 503 first, then two refused connections.
  StorageServer& busy = Server();
  busy.ScriptFaults({ScriptedAnswer(503, R"({"error":"busy"})")});
  UseUcHosts({busy.Url(), closed1.url, closed2.url});
  status = Fetch(&region);
  EXPECT_EQ(status.code, 7);  // CURLE_COULDNT_CONNECT
  // A transfer that never got an answer has no JSON error text, so the message is a fixed one; the
  // 503 below brings its own.
  EXPECT_STREQ(status.message, "curl_easy_perform error");
  EXPECT_EQ(region, nullptr);
  EXPECT_EQ(busy.RequestCount(), 1u);

  // A refused connection and then a 503 on the last host: the 503 with its message.
  busy.ScriptFaults({ScriptedAnswer(503, R"({"error":"still busy"})")});
  UseUcHosts({closed1.url, busy.Url()});
  status = Fetch(&region);
  EXPECT_EQ(status.code, 503);
  EXPECT_STREQ(status.message, "still busy");
}

// A stopping code is returned with the server's own message, and the second host, which would have
// answered, gets no request.
TEST_F(RegionQueryTest, StopsAtOnceOnCodesThatDoNotMoveOn) {
  for (int code :
       {404, 400, 401, 403, 501, 509, 573, 579, 608, 612, 614, 616, 618, 630, 631, 632, 640, 701}) {
    SCOPED_TRACE(code);
    StorageServer& first = Server();
    StorageServer& second = Server();
    first.ScriptFaults({ScriptedAnswer(code, R"({"error":"no such bucket"})")});
    UseUcHosts({first.Url(), second.Url()});
    RegionPtr region;
    const Tarvo_Status status = Fetch(&region);
    EXPECT_EQ(status.code, code);
    EXPECT_STREQ(status.message, "no such bucket");
    EXPECT_EQ(region, nullptr);
    EXPECT_EQ(second.RequestCount(), 0u);
    servers.clear();
  }
}

// An answer with status 200 but no usable host counts as a failed host. There are two messages:
// "empty hosts" when the member exists but has no items, and "no hosts" when it is missing or the
// body is not an object.
TEST_F(RegionQueryTest, AnswersWithoutUsableHostsMoveOnAndFailOnTheLastHost) {
  struct Case {
    const char* body;
    const char* contentType;
    const char* lastHostMessage;
  };
  // An empty object and a string have no child items, so they count as empty like []. "HOSTS" is
  // found because cJSON_GetObjectItem ignores letter case.
  const Case cases[] = {
      {R"({"hosts":[]})", "application/json", "empty hosts in response"},
      {R"({"hosts":{}})", "application/json", "empty hosts in response"},
      {R"({"hosts":"z0"})", "application/json", "empty hosts in response"},
      {R"({"HOSTS":[]})", "application/json", "empty hosts in response"},
      {R"({"region":"z0"})", "application/json", "no hosts in response"},
      {"[1,2]", "application/json", "no hosts in response"},
      {"not json at all", "text/plain", "no hosts in response"},
      {"", "application/json", "no hosts in response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    StorageServer& first = Server("zA");
    StorageServer& second = Server("zB");
    // On a host that is not the last: the next host is asked and its region is used.
    first.ScriptFaults({ScriptedAnswer(200, c.body, c.contentType)});
    UseUcHosts({first.Url(), second.Url()});
    RegionPtr region;
    Tarvo_Status status = Fetch(&region);
    EXPECT_EQ(status.code, 200);
    ASSERT_NE(region, nullptr);
    EXPECT_STREQ(region->regionId, "zB");

    // On the last host: 599 with the message for what was missing.
    first.ScriptFaults({ScriptedAnswer(503, "{}")});
    // The first host now fails with 503, which makes the bad answer of the second host the final
    // one.
    second.ScriptFaults({ScriptedAnswer(200, c.body, c.contentType)});
    status = Fetch(&region);
    // The server said 200; 599 is the query's own code for an answer it can't use.
    EXPECT_EQ(status.code, 599);
    EXPECT_STREQ(status.message, c.lastHostMessage);
    EXPECT_EQ(region, nullptr);
    // Two fetches each asked both hosts, so both servers stand at two requests.
    EXPECT_EQ(first.RequestCount(), 2u);
    EXPECT_EQ(second.RequestCount(), 2u);
    servers.clear();
  }
}

TEST_F(RegionQueryTest, QueryHandsBackTheParsedAnswerOfTheLastRequest) {
  StorageServer& first = Server("zA");
  StorageServer& second = Server("zB");
  first.ScriptFaults({ScriptedAnswer(200, R"({"hosts":[]})")});
  UseUcHosts({first.Url(), second.Url()});
  cJSON* reply = nullptr;
  const Tarvo_Status status = Tarvo_Region_Query(&client, "AK", "bucket", &reply);
  EXPECT_EQ(status.code, 200);
  ASSERT_NE(reply, nullptr);
  // The reply belongs to the client, so the caller must not delete it. It holds the second host's
  // answer, not the first host's empty list.
  EXPECT_EQ(reply, client.replyJson);
  const cJSON* hosts = cJSON_GetObjectItem(reply, "hosts");
  ASSERT_NE(hosts, nullptr);
  // The child of the array is its first item, the one entry the region is built from.
  const cJSON* region = cJSON_GetObjectItem(hosts->child, "region");
  ASSERT_TRUE(cJSON_IsString(region));
  EXPECT_STREQ(region->valuestring, "zB");
}

// Three ways to end up without hosts are tried in turn: acceleration domains only, no list at all,
// and a build with a count of 0. All give the same 599, and the server sees no request.
TEST_F(RegionQueryTest, NoConfigurationHostsGive599WithoutARequest) {
  StorageServer& server = Server();
  // A fixed region whose uc list holds acceleration domains only.
  UseUcHosts({}, {server.Url()});
  RegionPtr region;
  Tarvo_Status status = Fetch(&region);
  EXPECT_EQ(status.code, 599);
  EXPECT_STREQ(status.message, "no uc hosts available");

  // A fixed region without a uc list.
  Tarvo_HostList_Free(fixedRegion->uc);
  // The list was freed just above. The pointer must be cleared, or the fetch would read released
  // memory.
  fixedRegion->uc = nullptr;
  status = Fetch(&region);
  EXPECT_EQ(status.code, 599);
  EXPECT_STREQ(status.message, "no uc hosts available");

  // No fixed region and a build without configuration hosts.
  client.fixedRegion = nullptr;
  Tarvo_Endpoints.ucHostCount = 0;
  status = Fetch(&region);
  EXPECT_EQ(status.code, 599);
  EXPECT_STREQ(status.message, "no uc hosts available");
  EXPECT_EQ(region, nullptr);
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(RegionQueryTest, ConfigurationHostsComeFromTheFixedRegionOrTheBuild) {
  // The 99s are marks: they differ from every expected result, so an out value that was not
  // written would show.
  std::uint32_t count = 99;
  int owned = 99;
  const char* const* hosts = Tarvo_Region_UcHosts(&client, &count, &owned);
  ASSERT_NE(hosts, nullptr);
  EXPECT_EQ(count, savedEndpoints.ucHostCount);
  EXPECT_EQ(owned, 1);
  // Equal addresses show that the returned array is new but its texts are the build's own, so the
  // caller frees the array and leaves the texts alone.
  for (std::uint32_t i = 0; i < count; ++i) EXPECT_EQ(hosts[i], savedEndpoints.ucHosts[i]);
  std::free(const_cast<const char**>(hosts));

  UseUcHosts({"http://uc1.test", "http://uc2.test"}, {"http://acc.test"});
  hosts = Tarvo_Region_UcHosts(&client, &count, &owned);
  EXPECT_EQ(count, 2u);
  // With a fixed region nothing is allocated: the pointer leads into that region's list, one past
  // the acceleration domain, and must not be freed.
  EXPECT_EQ(owned, 0);
  EXPECT_EQ(hosts, fixedRegion->uc->urls + 1);

  // With the build's hosts pointed at two stand-ins, the query goes to them in order.
  StorageServer& first = Server("zA");
  StorageServer& second = Server("zB");
  first.ScriptFaults({ScriptedAnswer(502, "{}")});
  const std::string urls[] = {first.Url(), second.Url()};
  // These pointers borrow from the strings above, and the endpoint table borrows this array, so
  // both must stay in scope until the fetch is done.
  const char* texts[] = {urls[0].c_str(), urls[1].c_str()};
  Tarvo_Endpoints.ucHosts = texts;
  Tarvo_Endpoints.ucHostCount = 2;
  client.fixedRegion = nullptr;
  RegionPtr region;
  EXPECT_EQ(Fetch(&region).code, 200);
  ASSERT_NE(region, nullptr);
  EXPECT_STREQ(region->regionId, "zB");
  EXPECT_EQ(first.RequestCount(), 1u);
}

TEST_F(RegionQueryTest, AccessKeyAndBucketArePercentEncodedInTheQuery) {
  StorageServer& server = Server();
  UseUcHosts({server.Url()});
  struct Case {
    const char* accessKey;
    const char* bucket;
    const char* query;
  };
  // Letters, digits and the marks - . _ ~ stay as they are. Everything else becomes % and two
  // capital hex digits per byte: a space is %20 rather than +, and the two bytes C3 A9 become
  // %C3%A9.
  const Case cases[] = {
      {"AK-1._~z", "my-bucket", "ak=AK-1._~z&bucket=my-bucket"},
      {"AK&bucket=evil", "b", "ak=AK%26bucket%3Devil&bucket=b"},
      {"a+b c/d?e", "x#frag%y", "ak=a%2Bb%20c%2Fd%3Fe&bucket=x%23frag%25y"},
      {"\xc3\xa9", "\x01 \x7f", "ak=%C3%A9&bucket=%01%20%7F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // The server is shared by all cases, so its record is emptied first and Requests()[0] is the
    // request of this case.
    server.ClearRequests();
    RegionPtr region;
    EXPECT_EQ(Fetch(&region, c.accessKey, c.bucket).code, 200);
    ASSERT_EQ(server.RequestCount(), 1u);
    const standin::Request request = server.Requests()[0];
    EXPECT_EQ(request.path, "/v4/query");
    EXPECT_EQ(request.query, c.query);
    // Without encoding, "AK&bucket=evil" would split at the ampersand and bring a third parameter
    // into the query.
    ASSERT_EQ(request.queryParams.size(), 2u) << "no extra query keys";
    EXPECT_EQ(request.QueryParam("ak"), c.accessKey);
    EXPECT_EQ(request.QueryParam("bucket"), c.bucket);
  }
}

const char* HookAccessKey(void*) {
  return "HOOK-AK";
}
void ReleaseNothing(void*) {}

// The access key hook is asked only when the caller passes null. Without a hook, the fetch ends
// with 599 before any request is sent.
TEST_F(RegionQueryTest, AMissingAccessKeyComesFromTheAuthorisationHook) {
  StorageServer& server = Server();
  UseUcHosts({server.Url()});
  RegionPtr region;
  // No hook: the fetch can't name an access key.
  Tarvo_Status status = Fetch(&region, nullptr);
  EXPECT_EQ(status.code, 599);
  EXPECT_EQ(server.RequestCount(), 0u);

  // The client keeps a pointer to this table beyond the test body, into the fixture's TearDown, so
  // it is static.
  static const Tarvo_AuthHookOps ops = {nullptr, ReleaseNothing, nullptr, HookAccessKey};
  client.authHook = {nullptr, &ops};
  status = Fetch(&region, nullptr);
  EXPECT_EQ(status.code, 200);
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Requests()[0].QueryParam("ak"), "HOOK-AK");
}

TEST_F(RegionQueryTest, FetchBuildsEveryNamedServiceAndKeepsItsTexts) {
  StorageServer& server = Server();
  UseUcHosts({server.Url()});
  // The answer mixes what the builder has to cope with: member names in other letter case, an
  // entry with its own scheme, a service that is text, one that is an empty object, and a second
  // host entry that must be ignored.
  server.SetRegionAnswer(R"({"hosts":[
      {"REGION":"z9","ttl":864000000,
       "up":{"acc_domains":["acc.test"],"domains":["up1.test","https://up2.test"],"old":["old.test:8080"]},
       "io":{"domains":["io.test"]},
       "io_src":{"domains":["src.test"]},
       "uc":{"domains":["uc.test"]},
       "rs":"not an object",
       "rsf":{},
       "API":{"Domains":["api.test"]}},
      {"region":"ignored","up":{"domains":["ignored.test"]}}]})");
  RegionPtr region;
  ASSERT_EQ(Fetch(&region).code, 200);
  ASSERT_NE(region, nullptr);
  EXPECT_STREQ(region->regionId, "z9");
  EXPECT_EQ(Tarvo_RegionInfo_IsExpired(region.get()), 0);
  ASSERT_NE(region->up, nullptr);
  EXPECT_EQ(region->up->accCount, 1u);
  EXPECT_EQ(region->up->domainCount, 2u);
  EXPECT_EQ(region->up->oldCount, 1u);
  EXPECT_EQ(Urls(region->up), (std::vector<std::string>{"https://acc.test", "https://up1.test",
                                                        "https://up2.test", "https://old.test:8080"}));
  ASSERT_NE(region->io, nullptr);
  EXPECT_EQ(Urls(region->io), std::vector<std::string>{"https://io.test"});
  ASSERT_NE(region->ioSrc, nullptr);
  EXPECT_EQ(Urls(region->ioSrc), std::vector<std::string>{"https://src.test"});
  ASSERT_NE(region->uc, nullptr);
  EXPECT_EQ(Urls(region->uc), std::vector<std::string>{"https://uc.test"});
  for (const Tarvo_HostList* empty : {region->rs, region->rsf}) {
    ASSERT_NE(empty, nullptr) << "a member without lists gives an empty list, not none";
    EXPECT_EQ(empty->accCount + empty->domainCount + empty->oldCount, 0u);
  }
  ASSERT_NE(region->api, nullptr);
  EXPECT_EQ(Urls(region->api), std::vector<std::string>{"https://api.test"});

  // The record outlives the answer it was built from.
  ASSERT_EQ(Fetch(&region).code, 200);  // the same answer again; the old record is freed
  server.SetRegionAnswer(R"({"hosts":[{"region":"z1","up":{"domains":["a.test"]}}]})");
  // Two records are held side by side. The second fetch replaces the client's parsed reply, so
  // reading the first record afterwards shows that it borrowed nothing from it.
  RegionPtr first;
  ASSERT_EQ(Fetch(&first).code, 200);
  RegionPtr second;
  server.SetRegionAnswer(R"({"hosts":[{"region":"z2"}]})");
  ASSERT_EQ(Fetch(&second).code, 200);
  EXPECT_STREQ(first->regionId, "z1");
  EXPECT_EQ(Urls(first->up), std::vector<std::string>{"https://a.test"});
  // A service the answer does not name at all stays null, unlike one present without lists, which
  // gives an empty list.
  EXPECT_EQ(second->up, nullptr);
  EXPECT_EQ(second->io, nullptr);
}

// One wrong entry discards the whole list of its service, including the valid "up.test" before it,
// but the fetch still succeeds and the other services are built.
TEST_F(RegionQueryTest, ANonStringEntrySpoilsOnlyItsOwnService) {
  StorageServer& server = Server();
  UseUcHosts({server.Url()});
  server.SetRegionAnswer(R"({"hosts":[{"region":7,
      "up":{"domains":["up.test", 5]},
      "io":{"acc_domains":[null]},
      "rs":{"old":[["nested"]]},
      "uc":{"domains":["uc.test"]}}]})");
  RegionPtr region;
  const Tarvo_Status status = Fetch(&region);
  EXPECT_EQ(status.code, 200);
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(region->regionId, nullptr) << "a region that is not a string is no id";
  EXPECT_EQ(region->up, nullptr);
  EXPECT_EQ(region->io, nullptr);
  EXPECT_EQ(region->rs, nullptr);
  ASSERT_NE(region->uc, nullptr);
  EXPECT_EQ(Urls(region->uc), std::vector<std::string>{"https://uc.test"});
}

// An entry that contains "://" is kept unchanged, whatever comes before it, even "a". Others get
// the scheme of the flag in front, and a path or query is carried along.
TEST(HostListTest, SchemesFollowTheHttpsFlagUnlessTheEntryHasOne) {
  const char* json =
      R"({"domains":["up.test","https://secure.test","http://plain.test","weird-http://x","ftp://files.test",
                     "a://b","up.test/path?q=1"]})";
  const std::vector<std::string> kept = {"https://secure.test", "http://plain.test", "weird-http://x",
                                         "ftp://files.test", "a://b"};
  for (int https : {1, 0}) {
    SCOPED_TRACE(https);
    HostListPtr list = ListFromJson(json, https);
    ASSERT_NE(list, nullptr);
    const std::string scheme = https != 0 ? "https://" : "http://";
    // The entries keep their order: one bare name, the five with a scheme, then the bare name with
    // a path, which makes the 7 checked below.
    std::vector<std::string> expected = {scheme + "up.test"};
    expected.insert(expected.end(), kept.begin(), kept.end());
    expected.push_back(scheme + "up.test/path?q=1");
    EXPECT_EQ(Urls(list.get()), expected);
    EXPECT_EQ(list->accCount, 0u);
    EXPECT_EQ(list->domainCount, 7u);
  }
}

// An empty list and a null result mean different things: no entries is a valid list with zero
// counts, while one entry that is not a string makes the whole build return null.
TEST(HostListTest, ServicesWithoutEntriesGiveEmptyListsAndBadEntriesGiveNone) {
  for (const char* json :
       {"{}", R"({"domains":"up.test"})", R"({"acc_domains":[],"domains":{},"old":[]})", "7"}) {
    HostListPtr list = ListFromJson(json, 1);
    ASSERT_NE(list, nullptr) << json;
    EXPECT_EQ(list->accCount + list->domainCount + list->oldCount, 0u) << json;
  }
  // A null service is treated like an empty one and still gives a list that has to be freed.
  HostListPtr none(Tarvo_HostList_FromJson(nullptr, 1));
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->accCount + none->domainCount + none->oldCount, 0u);

  // Member names in any letter case; object members count as items too, so a string member
  // inside an object is an entry.
  HostListPtr mixed = ListFromJson(R"({"ACC_DOMAINS":["a.test"],"Old":{"x":"o.test"}})", 0);
  ASSERT_NE(mixed, nullptr);
  EXPECT_EQ(Urls(mixed.get()), (std::vector<std::string>{"http://a.test", "http://o.test"}));
  EXPECT_EQ(mixed->oldCount, 1u);

  // The first case has a good entry before the number, and the result is still null rather than a
  // list of one.
  for (const char* json : {R"({"domains":["a.test",1]})", R"({"old":[true]})", R"({"acc_domains":[{}]})"}) {
    EXPECT_EQ(ListFromJson(json, 1), nullptr) << json;
  }
}

TEST(RegionInfoTest, RecordsCopyTheIdAndExpireOnTheRegionClock) {
  const char id[] = "z0";
  RegionPtr region(Tarvo_RegionInfo_New(id, 864000000));
  ASSERT_NE(region, nullptr);
  // The id's address must differ from the caller's, since the record keeps its own copy.
  EXPECT_NE(region->regionId, id);
  EXPECT_STREQ(region->regionId, "z0");
  EXPECT_EQ(region->up, nullptr);
  EXPECT_EQ(region->api, nullptr);
  EXPECT_EQ(Tarvo_RegionInfo_IsExpired(region.get()), 0);

  // A ttl of -1 puts the expiry one unit before the clock reading, and that is already strictly
  // past.
  RegionPtr noId(Tarvo_RegionInfo_New(nullptr, -1));
  ASSERT_NE(noId, nullptr);
  EXPECT_EQ(noId->regionId, nullptr);
  EXPECT_EQ(Tarvo_RegionInfo_IsExpired(noId.get()), 1) << "a ttl of -1 is past at once";

  // expiresAt 0 never expires; otherwise expired only once the clock is strictly past it.
  noId->expiresAt = 0;
  EXPECT_EQ(Tarvo_RegionInfo_IsExpired(noId.get()), 0);
  // The clock has 10000 units a second, so ten seconds are 10 * 10000 = 100000 units, far more
  // than the check takes.
  noId->expiresAt = Tarvo_Region_Clock() + 10 * 10000;  // ten seconds ahead
  EXPECT_EQ(Tarvo_RegionInfo_IsExpired(noId.get()), 0);
  // The value 1 is the earliest moment that still counts as a time, since 0 means no expiry.
  noId->expiresAt = 1;
  EXPECT_EQ(Tarvo_RegionInfo_IsExpired(noId.get()), 1);

  Tarvo_RegionInfo_Free(nullptr);
}

TEST(RegionInfoTest, ExpiryAtItsBoundaryOneUnitBeforeAtAndAfter) {
  // The region clock moves every 100 microseconds, so each reading is taken again until the clock
  // did not move while the record was tested: then the record was tested at exactly that reading.
  struct Case {
    std::int64_t expiresFromNow;  // expiresAt relative to the clock reading, in clock units
    int expired;
  };
  // An expiry equal to the clock is not yet expired, because the test is strictly greater: 0 gives
  // 0, and one unit earlier gives 1.
  const Case cases[] = {{1, 0}, {0, 0}, {-1, 1}};
  RegionPtr region(Tarvo_RegionInfo_New("z0", 0));
  ASSERT_NE(region, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expiresFromNow);
    bool tested = false;
    for (int tries = 0; tries < 10000 && !tested; ++tries) {
      const std::uint64_t before = Tarvo_Region_Clock();
      // Casting -1 to unsigned wraps to the largest value, and adding that wraps again, so the sum
      // is the reading minus one.
      region->expiresAt = before + static_cast<std::uint64_t>(c.expiresFromNow);
      const int expired = Tarvo_RegionInfo_IsExpired(region.get());
      // If the clock moved, it is unknown which reading the test used, so the result is dropped
      // and the pass repeated with a new expiry.
      if (Tarvo_Region_Clock() != before) continue;
      EXPECT_EQ(expired, c.expired);
      tested = true;
    }
    EXPECT_TRUE(tested) << "the clock never held still for one test";
  }
}

TEST(RegionInfoTest, TheRegionClockCountsHundredMicrosecondsSince1601) {
  const std::uint64_t clock = Tarvo_Region_Clock();
  const auto unixSeconds = static_cast<std::uint64_t>(std::time(nullptr));
  // Between the start of 1601 and the start of 1970 lie 11644473600 seconds. Adding them to the
  // Unix time and multiplying by 10000 gives units of 100 microseconds.
  const std::uint64_t expected = (unixSeconds + 11644473600ull) * 10000;
  const std::uint64_t tolerance = 60 * 10000;  // a minute, for a loaded machine
  // Both values are unsigned, so the smaller is subtracted from the larger; the other way round
  // would wrap to a huge number.
  EXPECT_LT(clock > expected ? clock - expected : expected - clock, tolerance);

  // A zero ttl expires as soon as the clock moves on (one unit is 100 microseconds).
  RegionPtr region(Tarvo_RegionInfo_New("z0", 0));
  ASSERT_NE(region, nullptr);
  // Two milliseconds are 20 clock units, enough to be strictly past an expiry set to the moment of
  // creation.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(Tarvo_RegionInfo_IsExpired(region.get()), 1);
}

TEST_F(RegionQueryTest, TtlIsReadOnlyFromANumberAndClampedToTheSignedRange) {
  StorageServer& server = Server();
  UseUcHosts({server.Url()});
  struct Case {
    const char* ttl;
    std::int64_t added;  // what the record's expiry adds to the clock
  };
  // A string or null counts as 0. Fractions are cut towards zero, so -2.9 gives -2 and not -3, and
  // numbers beyond the 64-bit range stop at its ends instead of overflowing.
  const Case cases[] = {
      {R"("600")", 0}, {"null", 0},  {"600", 600},         {"-1", -1},
      {"2.9", 2},      {"-2.9", -2}, {"1e300", INT64_MAX}, {"-1e300", INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ttl);
    // The ttl text goes into the JSON as it stands, so the quotes in the first case are what make
    // it a string.
    server.SetRegionAnswer(std::string(R"({"hosts":[{"region":"z0","ttl":)") + c.ttl + "}]}");
    const std::uint64_t before = Tarvo_Region_Clock();
    RegionPtr region;
    ASSERT_EQ(Fetch(&region).code, 200);
    const std::uint64_t after = Tarvo_Region_Clock();
    const std::uint64_t added = static_cast<std::uint64_t>(c.added);
    // Taking the ttl off again gives the clock reading used when the record was made, which must
    // lie between the two readings here. Unsigned arithmetic wraps, so this also holds for
    // negative ttls and for the two extremes.
    EXPECT_GE(region->expiresAt - added, before);
    EXPECT_LE(region->expiresAt - added, after);
  }
}

}  // namespace
