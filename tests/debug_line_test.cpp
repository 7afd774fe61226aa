// The debug output's lines: the scrub that keeps secrets, URLs' credentials, paths and queries and
// line breaks out of them, and the two line formats.
#include "base/debug_line.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "tests/support/random_bytes.h"

namespace {

constexpr const char* kToken = "AK-MARKER-4f1c:c2lnbmF0dXJlLU1BUktFUg==:eyJzY29wZSI6InBob3RvcyJ9";
constexpr const char* kKey = "holiday/KEY-MARKER.mp4";
const Tarvo_DebugSecrets kSecrets{kToken, kKey, nullptr};

std::string Scrub(const std::string& text, const Tarvo_DebugSecrets& secrets = kSecrets) {
  char out[Tarvo_DebugLine_MaxTextBytes + 1];
  const std::size_t n = Tarvo_DebugLine_Scrub(text, secrets, out, sizeof out);
  EXPECT_EQ(out[n], '\0');
  return std::string(out, n);
}

struct ScrubCase {
  const char* name;
  std::string text;
  std::string expected;
};

const ScrubCase kScrubCases[] = {
    {"PlainTextStays", "SSL certificate problem: unable to get local issuer certificate",
     "SSL certificate problem: unable to get local issuer certificate"},
    {"EmptyStaysEmpty", "", ""},
    {"WholeToken", std::string("bad token ") + kToken + " given", "bad token [redacted] given"},
    {"AccessKeyAlone", "unknown ak AK-MARKER-4f1c", "unknown ak [redacted]"},
    {"SignatureAlone", "sig=c2lnbmF0dXJlLU1BUktFUg== wrong", "sig=[redacted] wrong"},
    {"PolicyAlone", "policy eyJzY29wZSI6InBob3RvcyJ9.", "policy [redacted]."},
    // An echo cut short still gives nothing of eight bytes or more away.
    {"TruncatedEchoOfTheSignature", "token c2lnbmF0dXJl", "token [redacted]"},
    {"KeyEcho", "file exists: holiday/KEY-MARKER.mp4", "file exists: [redacted]"},
    {"SevenBytesOfASecretStay", "AK-MARK is not eight", "AK-MARK is not eight"},
    {"UrlKeepsSchemeHostPort", "see https://up.example.com:8443/a/b?c=d#e now",
     "see https://up.example.com:8443 now"},
    {"UrlCredentialsGo", "failed http://alice:s3cret@proxy.corp:3128/x",
     "failed http://[redacted]@proxy.corp:3128"},
    {"UrlQueryGoes", "GET https://uc.example/v4/query?ak=xyz&bucket=photos failed",
     "GET https://uc.example failed"},
    {"UrlInParentheses", "(https://u:p@h.example/p)", "(https://[redacted]@h.example"},
    {"UserinfoWithoutScheme", "connect to bob:pw@10.0.0.1:8080 refused",
     "connect to [redacted]@10.0.0.1:8080 refused"},
    {"QueryWithoutScheme", "path /v4/query?ak=secret failed", "path /v4/query? failed"},
    {"LineBreaksBecomeBlanks", "one\r\ntwo\tthree", "one  two three"},
    {"DoubleQuotesBecomeSingle", "said \"no\"", "said 'no'"},
    {"Utf8Stays", "d\xC3\xA9j\xC3\xA0 \xE6\x96\x87", "d\xC3\xA9j\xC3\xA0 \xE6\x96\x87"},
    {"BrokenUtf8BecomesReplacementCharacters", "a\xC3(b\xFF\xED\xA0",
     "a\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"SecretBesideAControlCharacter", std::string("x") + "AK-MARKER-4f1c" + "\n", "x[redacted] "},
};

class DebugLineScrub : public ::testing::TestWithParam<ScrubCase> {};

TEST_P(DebugLineScrub, GivesOnlyWhatMayBeShown) {
  EXPECT_EQ(Scrub(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, DebugLineScrub, ::testing::ValuesIn(kScrubCases),
                         [](const ::testing::TestParamInfo<ScrubCase>& param) {
                           return std::string(param.param.name);
                         });

// A secret of n bytes that no other text shares: letters and digits in a fixed scramble.
std::string SecretOfLength(std::size_t n, char salt) {
  std::string secret;
  for (std::size_t i = 0; i < n; ++i)
    secret += "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"[(i * 7 + i / 32 + salt) % 32];
  return secret;
}

// An echo of a token or a key of any length leaves nothing of it, with text on both sides.
TEST(DebugLineScrubSecrets, AnEchoOfAnyLengthGoesWhole) {
  for (const std::size_t length : {8u, 63u, 64u, 65u, 71u, 128u, 129u}) {
    const std::string token = SecretOfLength(length, 't');
    const std::string key = SecretOfLength(length, 'k');
    for (const bool ofTheKey : {false, true}) {
      const Tarvo_DebugSecrets secrets{ofTheKey ? "unrelated-token-text" : token.c_str(),
                                       ofTheKey ? key.c_str() : "short", nullptr};
      const std::string& secret = ofTheKey ? key : token;
      EXPECT_EQ(Scrub("got [" + secret + "] here", secrets), "got [[redacted]] here")
          << length << (ofTheKey ? " key" : " token");
    }
  }
}

TEST(DebugLineScrubSecrets, TwoEchoesOneAfterTheOtherBecomeOneMark) {
  const std::string token = SecretOfLength(129, 't');
  EXPECT_EQ(
      Scrub("x " + token + token.substr(0, 70) + " y", Tarvo_DebugSecrets{token.c_str(), nullptr, nullptr}),
      "x [redacted] y");
}

// A secret that starts inside a character: the character's lead byte can't be shown whole without
// the secret's first byte, so it becomes U+FFFD.
TEST(DebugLineScrubSecrets, ARunThatStartsInsideACharacterTakesTheCharacter) {
  const std::string key = "\xA9" "abcdefgh";
  EXPECT_EQ(Scrub("x\xC2" + key + " y", Tarvo_DebugSecrets{nullptr, key.c_str(), nullptr}),
            "x\xEF\xBF\xBD[redacted] y");
}

// Every character that a viewer breaks a line on or does not show, alone and inside a word.
TEST(DebugLineScrubControls, EachBecomesABlank) {
  std::vector<std::string> characters;
  for (int c = 0; c < 0x20; ++c) characters.emplace_back(1, static_cast<char>(c));
  characters.emplace_back("\x7F");
  for (int c = 0x80; c <= 0x9F; ++c) {
    characters.push_back(std::string("\xC2") + static_cast<char>(c));
  }
  characters.emplace_back("\xE2\x80\xA8");  // U+2028, line separator
  characters.emplace_back("\xE2\x80\xA9");  // U+2029, paragraph separator
  for (const std::string& character : characters) {
    if (character == std::string(1, '\0')) continue;  // a view ends nowhere, but a C string there
    EXPECT_EQ(Scrub("one" + character + "two"), "one two")
        << std::hex << static_cast<int>(character.back() & 0xFF);
  }
  EXPECT_EQ(Scrub(std::string("one\0two", 7)), "one two");
  // Their neighbours stay: the first printable Latin-1 character and the Unicode ones beside the
  // separators.
  const std::string neighbours =
      "a\xC2\xA0"
      "b\xE2\x80\xA7"
      "c\xE2\x80\xAA";
  EXPECT_EQ(Scrub(neighbours), neighbours);
}

// The form's bytes: a file as a test writes it, whose head and tail a service quotes back.
class DebugLineScrubForm : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = "PAYROLL-2024 CONFIDENTIAL alice=120000 " + RandomText(200000 - 39);
    for (const std::string& piece :
         {file_.substr(0, 65536), file_.substr(file_.size() - 65536), std::string("note=private remark")}) {
      ASSERT_TRUE(Tarvo_FormBytes_Add(&form_, piece));
      for (std::size_t at = 0; at + 8 <= piece.size(); ++at) sent_.insert(piece.substr(at, 8));
    }
  }
  void TearDown() override { Tarvo_FormBytes_Release(&form_); }

  std::string ScrubForm(const std::string& text) {
    return Scrub(text, Tarvo_DebugSecrets{kToken, kKey, &form_});
  }

  std::string file_;
  Tarvo_FormBytes form_{};
  std::unordered_set<std::string> sent_;  // every window of the pieces kept
};

TEST_F(DebugLineScrubForm, EchoesOfTheSentBytesGo) {
  const std::string head = file_.substr(0, 100);
  const std::string tail = file_.substr(file_.size() - 100);
  const ScrubCase cases[] = {
      {"Head", "unexpected bytes at the start of the file: " + head,
       "unexpected bytes at the start of the file: [redacted]"},
      {"Tail", "trailing garbage '" + tail + "'", "trailing garbage '[redacted]'"},
      {"HeadAfterAPrefixOfItsOwn", "xyz" + file_.substr(5, 40) + " end", "xyz[redacted] end"},
      // The echo broken over two lines: each piece of 8 bytes or more goes, the break becomes a blank.
      {"HeadSplitOnTwoLines", head.substr(0, 30) + "\n" + head.substr(30, 30), "[redacted] [redacted]"},
      {"PiecesOfSevenBytesStay", "PAYROLL|2024 CO|", "PAYROLL|2024 CO|"},
      {"AField", "note=private remark rejected", "[redacted] rejected"},
      {"TheMiddleIsNotLookedFor", "mid " + file_.substr(100000, 20), "mid " + file_.substr(100000, 20)},
  };
  for (const ScrubCase& c : cases) EXPECT_EQ(ScrubForm(c.text), c.expected) << c.name;
}

// A line holds no window of the file's head or tail, wherever the echo starts.
TEST_F(DebugLineScrubForm, NoWindowOfTheSentBytesSurvivesAnyCut) {
  for (const std::size_t from : {0u, 1u, 7u, 65000u, 65535u, 134464u, 199900u}) {
    if (from + 8 > file_.size()) continue;
    const std::string echo = "[" + file_.substr(from, 64) + "]";
    const std::string line = ScrubForm(echo);
    for (std::size_t at = 0; at + 8 <= line.size(); ++at)
      EXPECT_EQ(sent_.count(line.substr(at, 8)), 0u) << from << ": " << line;
  }
}

TEST(DebugLineScrubLimits, ALongTextIsCutAtACharacterAndMarked) {
  const std::string text = std::string(Tarvo_DebugLine_MaxTextBytes - 4, 'a') + "\xE6\x96\x87\xE6\x96\x87";
  const std::string scrubbed = Scrub(text);
  EXPECT_EQ(scrubbed.size(), Tarvo_DebugLine_MaxTextBytes - 1);
  EXPECT_EQ(scrubbed, std::string(Tarvo_DebugLine_MaxTextBytes - 4, 'a') + "...");
}

TEST(DebugLineScrubLimits, ASecretInALongTextIsTakenOutBeforeTheCut) {
  // Short words first, so the secret would lie inside the shown part if it were not found.
  const std::string text = "x " + std::string(kToken) + " " + std::string(3000, 'y');
  const std::string scrubbed = Scrub(text);
  EXPECT_EQ(scrubbed.rfind("x [redacted] yyy", 0), 0u) << scrubbed;
  EXPECT_EQ(scrubbed.find("MARKER"), std::string::npos);
}

TEST(DebugLineScrubLimits, NoSecretsAndShortSecretsRedactNothing) {
  EXPECT_EQ(Scrub("abc AK-MARKER-4f1c", Tarvo_DebugSecrets{nullptr, nullptr, nullptr}), "abc AK-MARKER-4f1c");
  EXPECT_EQ(Scrub("a key abc here", Tarvo_DebugSecrets{nullptr, "abc", nullptr}), "a key abc here");
  EXPECT_EQ(Scrub("a key abcd here", Tarvo_DebugSecrets{nullptr, "abcd", nullptr}), "a key [redacted] here");
}

TEST(DebugLineScrubLimits, ASmallBufferGetsATerminatedPrefix) {
  char out[8];
  const std::size_t n = Tarvo_DebugLine_Scrub("abcdefghijkl", kSecrets, out, sizeof out);
  EXPECT_EQ(n, 7u);
  EXPECT_STREQ(out, "abcd...");
}

Tarvo_DebugRequest Request() {
  Tarvo_DebugRequest r{};
  r.kind = Tarvo_DebugRequestKind::Upload;
  r.number = 2;
  r.of = 4;
  r.origin = "https://up.example.com:443";
  r.code = 503;
  r.message = "http status code is not OK";
  r.transferError = "";
  r.sent = 20491;
  r.declared = 20491;
  r.elapsedMs = 37;
  return r;
}

std::string Line(const Tarvo_DebugRequest& request) {
  Tarvo_DebugLine line;
  Tarvo_DebugLine_FormatRequest(request, kSecrets, &line);
  EXPECT_EQ(std::string(line.text).size(), line.length);
  return std::string(line.text, line.length);
}

TEST(DebugLineFormat, AnUploadAttempt) {
  EXPECT_EQ(Line(Request()),
            "tarvo-upload: upload attempt 2/4 host=https://up.example.com:443 route=\"direct\" code=503 "
            "message=\"http status code is not OK\" curl=\"\" sent=20491/20491 elapsed=37ms");
}

TEST(DebugLineFormat, AnAttemptWhoseFileCouldNotBeOpenedEndsWithItsError) {
  Tarvo_DebugRequest r = Request();
  r.code = 26;
  r.message = "curl_easy_perform error";
  r.sent = 0;
  r.declared = -1;
  r.elapsedMs = 0;
  r.fileError = 2;
  EXPECT_EQ(Line(r),
            "tarvo-upload: upload attempt 2/4 host=https://up.example.com:443 route=\"direct\" code=26 "
            "message=\"curl_easy_perform error\" curl=\"\" sent=0/unknown elapsed=0ms file_error=2");
}

TEST(DebugLineFormat, ARegionQueryWithRouteAndTransferError) {
  Tarvo_DebugRequest r = Request();
  r.kind = Tarvo_DebugRequestKind::Region;
  r.number = 1;
  r.of = 3;
  r.route = "proxy http://u:pw@proxy.corp:3128 (PAC)";
  r.code = 7;
  r.message = "curl_easy_perform error";
  r.transferError = "Failed to connect to uc.example.com port 443 after 2 ms: Couldn't connect to server";
  r.sent = 0;
  r.declared = -1;
  EXPECT_EQ(
      Line(r),
      "tarvo-upload: region query 1/3 host=https://up.example.com:443 "
      "route=\"proxy http://[redacted]@proxy.corp:3128 (PAC)\" code=7 message=\"curl_easy_perform error\" "
      "curl=\"Failed to connect to uc.example.com port 443 after 2 ms: Couldn't connect to server\" "
      "sent=0/unknown elapsed=37ms");
}

TEST(DebugLineFormat, EveryFreeTextIsScrubbed) {
  Tarvo_DebugRequest r = Request();
  r.message = "{token: AK-MARKER-4f1c:c2lnbmF0dXJlLU1BUktFUg==:eyJzY29wZSI6InBob3RvcyJ9}\nnext";
  r.transferError = "echo holiday/KEY-MARKER.mp4 https://a:b@h/p?q";
  r.route = "c2lnbmF0dXJl";
  r.origin = nullptr;
  const std::string line = Line(r);
  EXPECT_EQ(line.find("MARKER"), std::string::npos) << line;
  EXPECT_EQ(line.find("c2lnbmF0dXJl"), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_NE(line.find(" host=? "), std::string::npos) << line;
  EXPECT_NE(line.find("curl=\"echo [redacted] https://[redacted]@h\""), std::string::npos) << line;
}

TEST(DebugLineFormat, TheHostIsScrubbedToo) {
  Tarvo_DebugRequest r = Request();
  r.origin = "https://AK-MARKER-4f1c.example:443";
  const std::string line = Line(r);
  EXPECT_NE(line.find(" host=https://[redacted].example:443 "), std::string::npos) << line;
}

TEST(DebugLineFormat, EveryFieldAtItsLongestFitsTheLine) {
  const std::string longText(4000, 'x');
  Tarvo_DebugRequest r = Request();
  r.origin = longText.c_str();
  r.route = longText.c_str();
  r.message = longText.c_str();
  r.transferError = longText.c_str();
  r.number = 4294967295u;
  r.of = 4294967295u;
  r.code = -2147483647 - 1;
  r.sent = INT64_MIN;
  r.declared = INT64_MAX;
  r.elapsedMs = UINT64_MAX;
  const std::string line = Line(r);
  EXPECT_LT(line.size(), Tarvo_DebugLine_MaxBytes - 1);
  EXPECT_EQ(line.substr(line.size() - 22), "18446744073709551615ms");
}

struct ResultCase {
  std::int32_t code;
  const char* message;
  std::uint32_t attempts;
  const char* expected;
};

TEST(DebugLineFormat, TheResultNamesWhatTheWindowGets) {
  const ResultCase cases[] = {
      {200, "OK", 1, "tarvo-upload: result window=0 code=200 message=\"OK\" attempts=1"},
      {503, "busy", 4, "tarvo-upload: result window=503 code=503 message=\"busy\" attempts=4"},
      {400, "parse uptoken failed", 0,
       "tarvo-upload: result window=400 code=400 message=\"parse uptoken failed\" attempts=0"},
      {26, nullptr, 1, "tarvo-upload: result window=26 code=26 message=\"\" attempts=1"},
  };
  for (const ResultCase& c : cases) {
    Tarvo_DebugLine line;
    Tarvo_DebugLine_FormatResult(c.code, c.message, c.attempts, kSecrets, &line);
    EXPECT_EQ(std::string(line.text, line.length), c.expected);
  }
}

}  // namespace
