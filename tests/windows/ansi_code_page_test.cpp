// The path conversion against Windows' own ANSI code page: the bytes of the argument line are
// read in the code page that GetACP names, not in a C locale. Under Wine it is 1252 (Western
// European, from the Wine helper's locale); the expected texts are that code page's table,
// written out by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "launcher/ansi_text.h"
#include "platform/win_api.h"

namespace {

struct Case {
  const char* name;
  const char* ansi;
  const char* utf8;
};

constexpr Case kCases[] = {
    {"Ascii", "C:\\Users\\me\\photo 1.jpg", "C:\\Users\\me\\photo 1.jpg"},
    {"Empty", "", ""},
    {"LatinLetters", "caf\xE9 r\xE9sum\xE9.jpg", "caf\xC3\xA9 r\xC3\xA9sum\xC3\xA9.jpg"},
    // 0x80 to 0x9F hold letters and signs beyond U+07FF in this code page: three UTF-8 bytes.
    {"EuroAndQuotes", "\x80\x93\x94", "\xE2\x82\xAC\xE2\x80\x9C\xE2\x80\x9D"},
    {"HighestByte", "\xFF", "\xC3\xBF"},
    {"QuotesAndBlanksStay", "\"a b\",c", "\"a b\",c"},
};

class AnsiCodePage : public testing::TestWithParam<Case> {};

TEST_P(AnsiCodePage, ConvertsTheCodePagesBytesToUtf8) {
  // The Wine helper runs every program in the C.UTF-8 locale, which Wine maps to 1252; another
  // code page means the caller's locale reached Wine.
  ASSERT_EQ(GetACP(), 1252u);
  const Case& c = GetParam();
  char* utf8 = nullptr;
  ASSERT_TRUE(AnsiToUtf8(c.ansi, &utf8));
  ASSERT_NE(utf8, nullptr);
  EXPECT_EQ(std::string(utf8), c.utf8);
  std::free(utf8);
}

INSTANTIATE_TEST_SUITE_P(Cases, AnsiCodePage, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
