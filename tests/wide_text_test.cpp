// UTF-16 text at the platform's edge: bytes to UTF-16 and back through the system's conversions,
// with the length given back, the terminator written, and a refused input told from a made text.
#include "platform/wide_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>

namespace {

std::u16string AsU16(const WCHAR* text, std::size_t units) {
  std::u16string out;
  for (std::size_t i = 0; i < units; ++i) out.push_back(static_cast<char16_t>(text[i]));
  return out;
}

std::basic_string<WCHAR> AsWide(std::u16string_view text) {
  std::basic_string<WCHAR> out;
  for (const char16_t unit : text) out.push_back(static_cast<WCHAR>(unit));
  return out;
}

struct Case {
  const char* name;
  std::string_view utf8;
  std::u16string_view utf16;
};

// Both directions hold for each pair. The NUL inside the text shows that the given length is
// converted, not the text up to its first NUL.
constexpr Case kCases[] = {
    {"Empty", "", u""},
    {"Ascii", "photo 1.jpg", u"photo 1.jpg"},
    {"TwoByteLetters", "Gr\xC3\xBC\xC3\x9F", u"Gr\u00FC\u00DF"},
    {"ThreeByteSigns", "\xE2\x82\xAC\xEF\xBC\x8C", u"\u20AC\uFF0C"},
    {"SurrogatePair", "\xF0\x9F\x93\xB7", u"\U0001F4F7"},
    {"NulInside", std::string_view("a\0b", 3), std::u16string_view(u"a\0b", 3)},
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class WideTextCases : public testing::TestWithParam<Case> {};

TEST_P(WideTextCases, Utf8ToUtf16GivesTheUnitsTheirLengthAndATerminator) {
  const Case& c = GetParam();
  WCHAR* text = nullptr;
  std::size_t units = 99;
  ASSERT_EQ(Tarvo_WideText_FromBytes(CP_UTF8, MB_ERR_INVALID_CHARS, c.utf8, &text, &units),
            Tarvo_WideText::Made);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(units, c.utf16.size());
  EXPECT_EQ(AsU16(text, units), c.utf16);
  EXPECT_EQ(text[units], 0);
  std::free(text);
}

TEST_P(WideTextCases, Utf16ToUtf8GivesTheBytesTheirLengthAndATerminator) {
  const Case& c = GetParam();
  const std::basic_string<WCHAR> wide = AsWide(c.utf16);
  char* text = nullptr;
  std::size_t length = 99;
  ASSERT_EQ(Tarvo_WideText_ToBytes(CP_UTF8, std::span<const WCHAR>(wide.data(), wide.size()), &text, &length),
            Tarvo_WideText::Made);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string_view(text, length), c.utf8);
  EXPECT_EQ(text[length], '\0');
  std::free(text);
}

INSTANTIATE_TEST_SUITE_P(Cases, WideTextCases, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name);
                         });

TEST(WideText, BytesThatAreNoUtf8AreRefusedWithNoText) {
  for (const std::string_view bytes :
       {std::string_view("\xC3"), std::string_view("ok\xFF"), std::string_view("\xED\xA0\x80")}) {
    SCOPED_TRACE(testing::PrintToString(std::string(bytes)));
    WCHAR* text = reinterpret_cast<WCHAR*>(&text);  // overwritten with null on refusal
    std::size_t units = 99;
    EXPECT_EQ(Tarvo_WideText_FromBytes(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, &text, &units),
              Tarvo_WideText::NotConvertible);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(units, 99u);
  }
}

TEST(WideText, UnitsOfATextStopAtItsTerminator) {
  const std::basic_string<WCHAR> wide = AsWide(u"ab\u00FC");
  EXPECT_EQ(Tarvo_WideText_Units(wide.c_str()).size(), 3u);
  EXPECT_EQ(Tarvo_WideText_Units(wide.c_str()).data(), wide.c_str());
  EXPECT_TRUE(Tarvo_WideText_Units(nullptr).empty());
}

}  // namespace
