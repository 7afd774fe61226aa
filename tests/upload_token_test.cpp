// The upload token: which tokens are taken apart, what comes out, and the one log line.
#include "upload/upload_token.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"

namespace {

// Tries the token parser on a table of tokens, then on one policy with its padding kept. Policies
// are JSON encoded through Encode and placed behind two colons, so a row shows at a glance what is
// odd about it. An accepted token gives the access key and the scope up to its first colon; a
// refused one leaves both outputs alone. Wrong shape writes kFormatLogLine to stderr, while a
// policy without a readable string scope is refused in silence.
constexpr const char* kFormatLogLine = "[ERROR] invalid uptoken,should contain exactly two colon\n";

// The first call has no buffer and only asks for the size. The second one fills the string, and
// its result trims it, so spare room from the sizing call does not stay behind as NUL bytes.
std::string Encode(const std::string& bytes) {
  int error = 0;
  const auto length = static_cast<std::uint32_t>(bytes.size());
  std::string out(Tarvo_Base64_Encode(bytes.data(), length, nullptr, 0, &error), '\0');
  out.resize(
      Tarvo_Base64_Encode(bytes.data(), length, out.data(), static_cast<std::uint32_t>(out.size()), &error));
  return out;
}

std::string Policy(const std::string& json) {
  return Encode(json);
}

// Inserts a line break and blanks into a Base64 text, the way wrapped tokens arrive.
std::string Wrapped(const std::string& text) {
  // The cuts fall after 4 and 12 characters, so the text needs at least 12: substr throws
  // std::out_of_range when it starts past the end.
  return text.substr(0, 4) + "\r\n  " + text.substr(4, 8) + " \n" + text.substr(12);
}

// Without its "=" padding; the decoder then drops the incomplete last group.
std::string Unpadded(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

enum class Outcome { Accepted, RejectedWithLog, RejectedQuietly };

struct TokenCase {
  const char* name;
  std::optional<std::string> token;  // nullopt: a null pointer
  Outcome outcome;
  const char* accessKey = "";
  const char* bucket = "";
};

std::vector<TokenCase> TokenCases() {
  // The rows with no, one or three colons reuse this policy, so they fail for their shape and not
  // for what they carry.
  const std::string scoped = Policy(R"({"scope":"photos:2024/cat.jpg","deadline":1700000000})");
  return {
      {"plain", "AK1:sig:" + Policy(R"({"scope":"photos"})"), Outcome::Accepted, "AK1", "photos"},
      {"scope with key", "AK1:sig:" + scoped, Outcome::Accepted, "AK1", "photos"},
      {"key with colons", "AK:s:" + Policy(R"({"scope":"b:k:with:colons"})"), Outcome::Accepted, "AK", "b"},
      {"empty access key and signature", "::" + scoped, Outcome::Accepted, "", "photos"},
      {"upper-case member", "AK:s:" + Policy(R"({"SCOPE":"upper"})"), Outcome::Accepted, "AK", "upper"},
      {"empty scope", "AK:s:" + Policy(R"({"scope":""})"), Outcome::Accepted, "AK", ""},
      {"wrapped policy", "AK:s:" + Wrapped(scoped), Outcome::Accepted, "AK", "photos"},
      {"null", std::nullopt, Outcome::RejectedWithLog},
      {"empty", "", Outcome::RejectedWithLog},
      {"no colon", "AKsig" + scoped, Outcome::RejectedWithLog},
      {"one colon", "AK:" + scoped, Outcome::RejectedWithLog},
      {"three colons", "AK:s:x:" + scoped, Outcome::RejectedWithLog},
      {"trailing colon", "AK:sig:", Outcome::RejectedWithLog},
      {"only colons", "::", Outcome::RejectedWithLog},
      {"policy not JSON", "AK:s:" + Policy("scope=photos"), Outcome::RejectedQuietly},
      {"policy not Base64 of anything", "AK:s:!!!!", Outcome::RejectedQuietly},
      {"no scope", "AK:s:" + Policy(R"({"bucket":"photos"})"), Outcome::RejectedQuietly},
      {"scope not a string", "AK:s:" + Policy(R"({"scope":42})"), Outcome::RejectedQuietly},
      {"policy is an array", "AK:s:" + Policy(R"(["scope","photos"])"), Outcome::RejectedQuietly},
      {"unpadded policy cut short", "AK:s:" + Unpadded(Policy(R"({"scope":"b"})")), Outcome::RejectedQuietly},
  };
}

TEST(UploadTokenParse, TableOfTokens) {
  for (const TokenCase& c : TokenCases()) {
    SCOPED_TRACE(c.name);
    // Both outputs start at this local array, so a refusal that stored even a null would show as a
    // changed pointer.
    char sentinel[] = "untouched";
    char* accessKey = sentinel;
    char* bucket = sentinel;
    testing::internal::CaptureStderr();
    const int result = Tarvo_UploadToken_Parse(c.token ? c.token->c_str() : nullptr, &accessKey, &bucket);
    // Fetched before the checks, because an ASSERT that leaves the test early would otherwise
    // leave stderr captured.
    const std::string logged = testing::internal::GetCapturedStderr();

    if (c.outcome == Outcome::Accepted) {
      // Has to stop the test: after a refusal the pointers still name sentinel, which must not
      // reach free.
      ASSERT_EQ(result, 1);
      EXPECT_STREQ(accessKey, c.accessKey);
      EXPECT_STREQ(bucket, c.bucket);
      EXPECT_EQ(logged, "");
      std::free(accessKey);
      std::free(bucket);
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(accessKey, sentinel);  // nothing written
      EXPECT_EQ(bucket, sentinel);
      EXPECT_EQ(logged, c.outcome == Outcome::RejectedWithLog ? kFormatLogLine : "");
    }
  }
}

TEST(UploadTokenParse, PaddedPolicyDecodesWhereUnpaddedFails) {
  // The same policy with its padding is accepted: the rejection above comes from the cut alone.
  const std::string policy = Policy(R"({"scope":"b"})");
  // The JSON has 13 bytes, so its Base64 has 20 characters, two of them padding. Unpadded keeps
  // 18; without the incomplete group 16 remain, which give 12 bytes: everything but the closing
  // brace.
  ASSERT_NE(policy, Unpadded(policy));
  char* accessKey = nullptr;
  char* bucket = nullptr;
  ASSERT_EQ(Tarvo_UploadToken_Parse(("AK:s:" + policy).c_str(), &accessKey, &bucket), 1);
  EXPECT_STREQ(bucket, "b");
  std::free(accessKey);
  std::free(bucket);
}

}  // namespace
