// The argument line split and the path's conversion from the ANSI code page to UTF-8.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher/ansi_text.h"
#include "launcher/argument_line.h"
#include "platform/win_api.h"

#if !defined(_WIN32)
#include <langinfo.h>

#include "tests/support/latin1_locale.h"
#endif

namespace {

struct SplitCase {
  const char* name;
  const char* line;
  const char* path;
  const char* token;
  const char* key;
};

constexpr SplitCase kSplitCases[] = {
    {"ThreeFields", "C:\\a.jpg,tok:sig:pol,photos/a.jpg,", "C:\\a.jpg", "tok:sig:pol", "photos/a.jpg"},
    {"NoCommaAfterKey", "a.jpg,tok,key", "a.jpg", "tok", ""},
    {"PathAndTokenNoComma", "a.jpg,tok", "a.jpg", "", ""},
    {"CommaAfterTokenNothingBehind", "a.jpg,tok,", "a.jpg", "tok", ""},
    {"NoCommaAtAll", "a.jpg tok key", "", "", ""},
    {"LeadingComma", ",a.jpg,tok,key,", "", "", ""},
    {"EmptyTokenStopsTheSplit", "a.jpg,,tok,key,", "a.jpg", "", ""},
    {"FourthFieldIgnored", "a.jpg,tok,key,more,fields,", "a.jpg", "tok", "key"},
    {"QuotesAndBlanksKept", "\"my dir\\a b.jpg\", tok ,\" key \",", "\"my dir\\a b.jpg\"", " tok ",
     "\" key \""},
    {"EmptyLine", "", "", "", ""},
    {"OnlyCommas", ",,,", "", "", ""},
};

class ArgumentSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ArgumentSplit, TakesEachFieldOnlyWhenACommaFollowsIt) {
  const SplitCase& c = GetParam();
  LaunchArguments fields{};
  ASSERT_TRUE(SplitArgumentLine(c.line, &fields));
  EXPECT_STREQ(fields.path, c.path);
  EXPECT_STREQ(fields.token, c.token);
  EXPECT_STREQ(fields.key, c.key);
  LaunchArguments_Release(&fields);
  EXPECT_EQ(fields.path, nullptr);
  LaunchArguments_Release(&fields);  // a second release does nothing
}

INSTANTIATE_TEST_SUITE_P(Cases, ArgumentSplit, ::testing::ValuesIn(kSplitCases),
                         [](const ::testing::TestParamInfo<SplitCase>& param) {
                           return std::string(param.param.name);
                         });

// Sets the process locale for one test and restores "C" afterwards.
class LocaleScope {
 public:
  explicit LocaleScope(const char* name) { ok_ = std::setlocale(LC_ALL, name) != nullptr; }
  ~LocaleScope() { std::setlocale(LC_ALL, "C"); }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// AnsiToUtf8 as a string: the converted text, or "<failed>".
std::string Convert(const char* ansi) {
  char* utf8 = reinterpret_cast<char*>(0x1);  // must stay untouched on failure
  if (!AnsiToUtf8(ansi, &utf8)) {
    EXPECT_EQ(utf8, reinterpret_cast<char*>(0x1));
    return "<failed>";
  }
  std::string result(utf8);
  std::free(utf8);
  return result;
}

TEST(AnsiToUtf8, AsciiPassesUnchangedInTheCLocale) {
  LocaleScope locale("C");
  EXPECT_EQ(Convert("C:\\Users\\me\\photo 1.jpg"), "C:\\Users\\me\\photo 1.jpg");
  EXPECT_EQ(Convert(""), "");
}

TEST(AnsiToUtf8, BytesOutsideTheCodeSetFailSoTheRawBytesAreKept) {
  LocaleScope locale("C");
  EXPECT_EQ(Convert("caf\xE9.jpg"), "<failed>");
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

TEST(AnsiToUtf8, Utf8LocaleKeepsEveryCharacterIncludingSurrogatePairs) {
  LocaleScope locale("C.UTF-8");
  if (!locale.ok()) GTEST_SKIP() << "no C.UTF-8 locale on this machine";
  // Two, three and four bytes; the last one travels as a surrogate pair in between.
  const char* text =
      "Gr\xC3\xBC\xC3\x9F"
      "e/\xE2\x82\xAC/\xF0\x9F\x98\x80.txt";
  EXPECT_EQ(Convert(text), text);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xF0\x9F\x98\x80", -1, nullptr, 0), 3);  // pair + NUL
}

TEST(AnsiToUtf8, Utf8LocaleRejectsInvalidAndCutSequences) {
  LocaleScope locale("C.UTF-8");
  if (!locale.ok()) GTEST_SKIP() << "no C.UTF-8 locale on this machine";
  for (const char* bad : {"a\xC3(b", "end\xE2\x82", "\xFF", "\xC0\xAF"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Convert(bad), "<failed>");
  }
}

#if !defined(_WIN32)
// Our Linux layer's ANSI code page is the locale's character set. (On Windows the system's code
// pages do the work; tests/windows/ansi_code_page_test.cpp runs them under Wine.)
TEST(AnsiToUtf8, Latin1LocaleWidensEachByte) {
  // An installed Latin-1 locale, or one made for the test run (tests/support/latin1_locale.h).
  const Latin1Locale& latin1 = GetLatin1Locale();
  ASSERT_FALSE(latin1.name.empty()) << latin1.error;
  LocaleScope locale(latin1.name.c_str());
  ASSERT_TRUE(locale.ok()) << latin1.name;
  ASSERT_STREQ(nl_langinfo(CODESET), "ISO-8859-1");
  EXPECT_EQ(Convert("caf\xE9 \xFC\xDF.jpg"), "caf\xC3\xA9 \xC3\xBC\xC3\x9F.jpg");
}
#endif

TEST(MultiByteToWideChar, CountsTheTerminatorOnlyWhenItIsPartOfTheInput) {
  LocaleScope locale("C");
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0), 4);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 3, nullptr, 0), 3);

  WCHAR out[8];
  std::memset(out, 0x55, sizeof out);
  ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, out, 8), 4);
  EXPECT_EQ(out[0], u'a');
  EXPECT_EQ(out[2], u'c');
  EXPECT_EQ(out[3], 0);
  EXPECT_EQ(out[4], 0x5555);  // nothing written past the answer

  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, out, 3), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 0, out, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", -1, out, 8), 0);  // only CP_ACP and CP_UTF8 here
}

TEST(MultiByteToWideChar, MeasuresLongTextsBeyondOneScratchBlock) {
  LocaleScope locale("C");
  const std::string text(5000, 'x');
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0), 5001);
  EXPECT_EQ(Convert(text.c_str()), text);
}

}  // namespace
