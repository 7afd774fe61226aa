// The argument line: the program name's end in the command line, the split (on the UTF-16 line
// and on the narrow one), and the conversions of its fields.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "launcher/ansi_text.h"
#include "launcher/argument_line.h"
#include "platform/win_api.h"

#if !defined(_WIN32)
#include <langinfo.h>

#include "tests/support/latin1_locale.h"
#endif

namespace {

// Sets the process locale for one test and restores "C" afterwards.
class LocaleScope {
 public:
  explicit LocaleScope(const char* name) { ok_ = std::setlocale(LC_ALL, name) != nullptr; }
  ~LocaleScope() { std::setlocale(LC_ALL, "C"); }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// Tests in the Latin-1 ANSI code page: code page 1252 on Windows (skipped under another), on
// Linux a Latin-1 locale (an installed one, or one made for the run: tests/support/latin1_locale.h).
class Latin1CodePage : public testing::Test {
 protected:
  void SetUp() override {
#if defined(_WIN32)
    if (GetACP() != 1252) GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not 1252";
#else
    const Latin1Locale& latin1 = GetLatin1Locale();
    ASSERT_FALSE(latin1.name.empty()) << latin1.error;
    ASSERT_NE(std::setlocale(LC_ALL, latin1.name.c_str()), nullptr) << latin1.name;
#endif
  }
#if !defined(_WIN32)
  void TearDown() override {
    std::setlocale(LC_ALL, "C");
  }
#endif
};

// A UTF-16 text as the system's WCHAR units (char16_t here, wchar_t on Windows).
std::basic_string<WCHAR> Wide(std::u16string_view text) {
  return std::basic_string<WCHAR>(text.begin(), text.end());
}

// The bytes of a UTF-16 text in UTF-8, a lone surrogate by the three bytes of its value: the
// narrow line of a system whose ANSI code page is UTF-8, and the wide line's path as it reaches
// the upload.
std::string Utf8Of(std::u16string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      unit = 0x10000 + ((unit - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    if (unit < 0x80) {
      bytes += static_cast<char>(unit);
    } else if (unit < 0x800) {
      bytes += static_cast<char>(0xC0 | (unit >> 6));
      bytes += static_cast<char>(0x80 | (unit & 0x3F));
    } else if (unit < 0x10000) {
      bytes += static_cast<char>(0xE0 | (unit >> 12));
      bytes += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
      bytes += static_cast<char>(0x80 | (unit & 0x3F));
    } else {
      bytes += static_cast<char>(0xF0 | (unit >> 18));
      bytes += static_cast<char>(0x80 | ((unit >> 12) & 0x3F));
      bytes += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
      bytes += static_cast<char>(0x80 | (unit & 0x3F));
    }
  }
  return bytes;
}

// One line and the fields both splits must cut from it: the wide split from its UTF-16 units, the
// narrow one from its UTF-8 bytes. The path is given in UTF-8; token and key are ASCII here, so
// their ANSI form is the same on every system.
struct SplitCase {
  const char* name;
  std::u16string_view line;
  const char* path;
  const char* token;
  const char* key;
};

const SplitCase kSplitCases[] = {
    {"ThreeFields", u"C:\\a.jpg,tok:sig:pol,photos/a.jpg,", "C:\\a.jpg", "tok:sig:pol", "photos/a.jpg"},
    {"NoCommaAfterKey", u"a.jpg,tok,key", "a.jpg", "tok", ""},
    {"PathAndTokenNoComma", u"a.jpg,tok", "a.jpg", "", ""},
    {"CommaAfterTokenNothingBehind", u"a.jpg,tok,", "a.jpg", "tok", ""},
    {"NoCommaAtAll", u"a.jpg tok key", "", "", ""},
    {"LeadingComma", u",a.jpg,tok,key,", "", "", ""},
    {"EmptyTokenStopsTheSplit", u"a.jpg,,tok,key,", "a.jpg", "", ""},
    {"FourthFieldIgnored", u"a.jpg,tok,key,more,fields,", "a.jpg", "tok", "key"},
    {"QuotesAndBlanksKept", u"\"my dir\\a b.jpg\", tok ,\" key \",", "\"my dir\\a b.jpg\"", " tok ",
     "\" key \""},
    {"EmptyLine", u"", "", "", ""},
    {"OnlyCommas", u",,,", "", "", ""},
    // Names beyond any ANSI code page reach the path as UTF-8, whatever the code page.
    {"CjkFolderAndName", u"Z:\\照片\\旅行 2024.bin,tok:sig:pol,trip.bin,",
     "Z:\\\xE7\x85\xA7\xE7\x89\x87\\\xE6\x97\x85\xE8\xA1\x8C 2024.bin", "tok:sig:pol", "trip.bin"},
    // U+1F389 travels as a surrogate pair and becomes one four-byte sequence.
    {"EmojiName", u"party 🎉.bin,tok,key,", "party \xF0\x9F\x8E\x89.bin", "tok", "key"},
    // U+FF0C is a character of the name, not a comma: the narrow line's best fit made it one.
    {"FullWidthCommaStaysInTheName", u"报告，最终版.bin,tok,key,",
     "\xE6\x8A\xA5\xE5\x91\x8A\xEF\xBC\x8C\xE6\x9C\x80\xE7\xBB\x88\xE7\x89\x88.bin", "tok", "key"},
    // A lone surrogate has no character; it becomes the three bytes of its value (no file matches).
    {"LoneSurrogateByItsValue",
     u"a\xD800"
     u"b,tok,key,",
     "a\xED\xA0\x80"
     "b",
     "tok", "key"},
    {"PairCutByTheEndOfTheField", u"a\xD83C,tok,key,", "a\xED\xA0\xBC", "tok", "key"},
    {"FullWidthCommaAloneIsNoComma", u"a.bin，tok，key，", "", "", ""},
    {"NoFieldBeforeAComma", u",报告.bin,tok,key,", "", "", ""},
};

// A failure names the case, not its bytes.
void PrintTo(const SplitCase& c, std::ostream* out) {
  *out << c.name;
}

// The fields of one split against the case, released twice (the second release does nothing).
void ExpectFields(LaunchArguments* fields, const SplitCase& c) {
  EXPECT_STREQ(fields->path, c.path);
  EXPECT_STREQ(fields->token, c.token);
  EXPECT_STREQ(fields->key, c.key);
  LaunchArguments_Release(fields);
  EXPECT_EQ(fields->path, nullptr);
  LaunchArguments_Release(fields);
}

class ArgumentSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ArgumentSplit, TakesEachFieldOnlyWhenACommaFollowsIt) {
  const SplitCase& c = GetParam();
  const std::string line = Utf8Of(c.line);
  LaunchArguments fields{};
  ASSERT_TRUE(SplitArgumentLine(line.c_str(), &fields));
  ExpectFields(&fields, c);
}

// The wide line follows the very same rule, and gives the path in UTF-8.
TEST_P(ArgumentSplit, TheWideLineIsCutTheSameWay) {
  const SplitCase& c = GetParam();
  const std::basic_string<WCHAR> line = Wide(c.line);
  LaunchArguments fields{};
  ASSERT_TRUE(SplitWideArgumentLine(line.c_str(), &fields));
  ExpectFields(&fields, c);
}

INSTANTIATE_TEST_SUITE_P(Cases, ArgumentSplit, ::testing::ValuesIn(kSplitCases),
                         [](const ::testing::TestParamInfo<SplitCase>& param) {
                           return std::string(param.param.name);
                         });

struct CommandLineCase {
  const char* name;
  std::u16string_view commandLine;
  std::u16string_view argumentLine;
};

const CommandLineCase kCommandLineCases[] = {
    {"Plain", u"tarvo-upload.exe a.bin,t,k,", u"a.bin,t,k,"},
    {"QuotedNameWithBlanks", u"\"C:\\Program Files\\Nemra\\tarvo-upload.exe\" a.bin,t,k,", u"a.bin,t,k,"},
    // Quotes switch quoting on and off anywhere in the name; only a blank outside them ends it.
    {"QuotesInsideTheName", u"C:\\\"Program Files\"\\up.exe a.bin,t,k,", u"a.bin,t,k,"},
    {"EveryBlankFrom1To32AfterTheName", u"up.exe\t\x01\x1F \r\na b,t,k,", u"a b,t,k,"},
    {"BlanksInsideTheLineStay", u"up.exe  \"a b\" ,t,k,", u"\"a b\" ,t,k,"},
    {"NameEndsAtATab", u"up.exe\ta.bin,t,k,", u"a.bin,t,k,"},
    {"NameOnly", u"up.exe", u""},
    {"NameAndBlanks", u"\"up.exe\"   ", u""},
    {"UnclosedQuoteTakesEverything", u"\"up.exe a.bin,t,k,", u""},
    {"NameBeyondAscii", u"\"D:\\应用\\up.exe\" 照片.bin,t,k,", u"照片.bin,t,k,"},
    {"NoName", u" a.bin,t,k,", u"a.bin,t,k,"},
    {"Empty", u"", u""},
};

class ProgramName : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(ProgramName, EndsAtTheFirstBlankOutsideQuotesAndTheBlanksAfterItGoToo) {
  const CommandLineCase& c = GetParam();
  const std::basic_string<WCHAR> commandLine = Wide(c.commandLine);
  const WCHAR* line = SkipProgramName(commandLine.c_str());
  ASSERT_GE(line, commandLine.c_str());
  ASSERT_LE(line, commandLine.c_str() + commandLine.size());
  EXPECT_TRUE(std::basic_string<WCHAR>(line) == Wide(c.argumentLine))
      << "skipped " << (line - commandLine.c_str()) << " units";
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramName, ::testing::ValuesIn(kCommandLineCases),
                         [](const ::testing::TestParamInfo<CommandLineCase>& param) {
                           return std::string(param.param.name);
                         });

// Which line the run reads its fields from, and when it reads none.
TEST(ReadArgumentLine, TakesTheWideLineWheneverThereIsOne) {
  const std::basic_string<WCHAR> commandLine = Wide(u"\"up.exe\" 报告，最终版.bin,tok,key,");
  LaunchArguments fields{};
  // The narrow line as the system narrowed it to a Western code page: "?" and a best-fit comma.
  ASSERT_EQ(ReadArgumentLine(commandLine.c_str(), "??,???.bin,tok,key,", &fields), ArgumentLineRead::Taken);
  EXPECT_EQ(std::string(fields.path),
            "\xE6\x8A\xA5\xE5\x91\x8A\xEF\xBC\x8C\xE6\x9C\x80\xE7\xBB\x88\xE7\x89\x88.bin");
  EXPECT_STREQ(fields.token, "tok");
  EXPECT_STREQ(fields.key, "key");
  LaunchArguments_Release(&fields);
}

TEST_F(Latin1CodePage, ReadArgumentLineTakesTheNarrowLineOnlyWithoutAWideOneAndConvertsItsPath) {
  LaunchArguments fields{};
  ASSERT_EQ(ReadArgumentLine(nullptr, "caf\xE9.bin,t\xF6k,k\xE9y,", &fields), ArgumentLineRead::Taken);
  EXPECT_STREQ(fields.path, "caf\xC3\xA9.bin");  // UTF-8
  EXPECT_STREQ(fields.token, "t\xF6k");          // the bytes as they were
  EXPECT_STREQ(fields.key, "k\xE9y");
  LaunchArguments_Release(&fields);
}

#if !defined(_WIN32)
// The system's own conversion writes a default character and never fails; ours refuses what the
// code page lacks, and then the narrow line, the system's reading of the same text, is taken.
TEST(ReadArgumentLine, TakesTheNarrowLineWhenTheWideTokenHasNoAnsiForm) {
  LocaleScope locale("C");
  const std::basic_string<WCHAR> commandLine = Wide(u"up a.bin,tok\u00E9,key,");
  LaunchArguments fields{};
  ASSERT_EQ(ReadArgumentLine(commandLine.c_str(), "a.bin,tok?,key,", &fields), ArgumentLineRead::Taken);
  EXPECT_STREQ(fields.path, "a.bin");
  EXPECT_STREQ(fields.token, "tok?");
  EXPECT_STREQ(fields.key, "key");
  LaunchArguments_Release(&fields);
}
#endif

TEST(ReadArgumentLine, AnEmptyLineReadsNothing) {
  LaunchArguments fields{};
  const std::basic_string<WCHAR> nameOnly = Wide(u"\"C:\\a b\\up.exe\" \t ");
  // The wide line decides, even where the narrow one would have something.
  EXPECT_EQ(ReadArgumentLine(nameOnly.c_str(), "a.bin,tok,key,", &fields), ArgumentLineRead::Empty);
  EXPECT_EQ(ReadArgumentLine(nullptr, "", &fields), ArgumentLineRead::Empty);
  EXPECT_EQ(ReadArgumentLine(nullptr, nullptr, &fields), ArgumentLineRead::Empty);
  EXPECT_EQ(fields.path, nullptr);
}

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
TEST_F(Latin1CodePage, AnsiToUtf8WidensEachByte) {
  ASSERT_STREQ(nl_langinfo(CODESET), "ISO-8859-1");
  EXPECT_EQ(Convert("caf\xE9 \xFC\xDF.jpg"), "caf\xC3\xA9 \xC3\xBC\xC3\x9F.jpg");
}
#endif

// Token and key go back to the ANSI code page from the wide line: the bytes the narrow line has.
TEST_F(Latin1CodePage, WideToAnsiGivesTheBytesOfTheCodePage) {
  const std::basic_string<WCHAR> key = Wide(u"caf\u00E9 \u00FC\u00DF/\u00FF");
  char* ansi = nullptr;
  ASSERT_TRUE(WideToAnsi(std::span<const WCHAR>(key), &ansi));
  EXPECT_EQ(std::string(ansi), "caf\xE9 \xFC\xDF/\xFF");
  std::free(ansi);
  ASSERT_TRUE(WideToAnsi(std::span<const WCHAR>(), &ansi));
  EXPECT_STREQ(ansi, "");
  std::free(ansi);
}

#if !defined(_WIN32)
// Our layer's WideCharToMultiByte, the way back of its MultiByteToWideChar.
TEST_F(Latin1CodePage, WideCharToMultiByteGivesBackEveryByteOfALine) {
  std::string bytes;
  for (int b = 1; b < 256; ++b) bytes += static_cast<char>(b);
  WCHAR wide[256];
  ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, bytes.c_str(), -1, wide, 256), 256);
  char back[256];
  ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, wide, -1, back, 256, nullptr, nullptr), 256);
  EXPECT_EQ(std::string(back), bytes);
}

TEST(WideCharToMultiByte, MeasuresAndRefusesWhatTheCodePageLacks) {
  LocaleScope locale("C");
  const std::basic_string<WCHAR> ascii = Wide(u"abc");
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, ascii.c_str(), -1, nullptr, 0, nullptr, nullptr), 4);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, ascii.c_str(), 3, nullptr, 0, nullptr, nullptr), 3);
  char out[8];
  std::memset(out, 0x55, sizeof out);
  ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, ascii.c_str(), 3, out, 8, nullptr, nullptr), 3);
  EXPECT_EQ(std::string(out, 4), "abc\x55");  // nothing written past the answer
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, ascii.c_str(), 3, out, 2, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  BOOL usedDefault = TRUE;
  const std::basic_string<WCHAR> beyond = Wide(u"caf\u00E9");
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, beyond.c_str(), -1, out, 8, nullptr, &usedDefault), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  EXPECT_EQ(usedDefault, FALSE);
  const std::basic_string<WCHAR> lone = Wide(u"a\xDC00");
  LocaleScope utf8("C.UTF-8");
  if (!utf8.ok()) GTEST_SKIP() << "no C.UTF-8 locale on this machine";
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, lone.c_str(), -1, out, 8, nullptr, nullptr), 0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, beyond.c_str(), -1, out, 8, nullptr, nullptr), 6);
  EXPECT_EQ(std::string(out), "caf\xC3\xA9");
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
