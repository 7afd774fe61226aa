// The message formatter (directive table, expansion) and the error log line on standard error.
#include "base/format.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/status.h"

namespace {

// Expands format into a buffer of capacity 1, so every expansion also goes through growth.
std::string Format(const char* format, ...) {
  Tarvo_TextBuffer buffer;
  if (!Tarvo_TextBuffer_Create(&buffer, 1)) return "<no buffer>";
  va_list args;
  va_start(args, format);
  Tarvo_Format_Append(&buffer, format, args);
  va_end(args);
  std::string text(buffer.begin, Tarvo_TextBuffer_Length(&buffer));
  Tarvo_TextBuffer_Release(&buffer);
  return text;
}

// Expands the same argument list twice: Tarvo_Format_Append must leave the caller's list as it
// was.
std::string FormatTwice(const char* format, ...) {
  Tarvo_TextBuffer buffer;
  if (!Tarvo_TextBuffer_Create(&buffer, 8)) return "<no buffer>";
  va_list args;
  va_start(args, format);
  Tarvo_Format_Append(&buffer, format, args);
  Tarvo_Format_Append(&buffer, format, args);
  va_end(args);
  std::string text(buffer.begin, Tarvo_TextBuffer_Length(&buffer));
  Tarvo_TextBuffer_Release(&buffer);
  return text;
}

// Runs write with file descriptor 2 sent to a temporary file and returns what reached it.
template <typename Write>
std::string CaptureStandardError(Write write) {
  std::fflush(stderr);
  FILE* file = std::tmpfile();
  if (file == nullptr) return "<no temporary file>";
  const int saved = dup(2);
  dup2(fileno(file), 2);
  write();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text;
  std::rewind(file);
  char chunk[256];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, n);
  std::fclose(file);
  return text;
}

// The table is process-wide and stays filled once installed, so this check runs in a fresh
// process of its own (the "threadsafe" style re-executes the test program for it).
TEST(FormatDeathTest, BeforeInstallEveryDirectiveIsCopiedAsText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool copied = Format("a%d %s %% %E%", 5, "x") == "a%d %s %% %E%";
        std::exit(copied ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

class FormatTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { Tarvo_Format_InstallDirectives(); }
};

TEST_F(FormatTest, IntegerDirectives) {
  EXPECT_EQ(Format("%d", INT32_MIN), "-2147483648");
  EXPECT_EQ(Format("%d", INT32_MAX), "2147483647");
  EXPECT_EQ(Format("%d", -1), "-1");
  EXPECT_EQ(Format("%u", 0u), "0");
  EXPECT_EQ(Format("%u", UINT32_MAX), "4294967295");  // widened with zeros, not the sign
  EXPECT_EQ(Format("%D", INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(Format("%D", INT64_MAX), "9223372036854775807");
  EXPECT_EQ(Format("%U", UINT64_MAX), "18446744073709551615");
  EXPECT_EQ(Format("%U", std::uint64_t{0}), "0");
}

TEST_F(FormatTest, TextDirectives) {
  EXPECT_EQ(Format("[%s]", static_cast<const char*>(nullptr)), "[(null)]");
  EXPECT_EQ(Format("[%s]", ""), "[]");
  EXPECT_EQ(Format("[%s]", "text"), "[text]");
  EXPECT_EQ(Format("[%S]", "foobar"), "[Zm9vYmFy]");
  EXPECT_EQ(Format("[%S]", "f"), "[Zg==]");
  EXPECT_EQ(Format("[%S]", "\xfb\xff"), "[-_8=]");
  EXPECT_EQ(Format("[%S]", ""), "[]");
}

TEST_F(FormatTest, StatusDirective) {
  EXPECT_EQ(Format("%E", Tarvo_Status_Make(400, nullptr)), "E400");
  EXPECT_EQ(Format("%E", Tarvo_Status_Make(400, "bad token")), "E400 bad token");
  EXPECT_EQ(Format("%E.", Tarvo_Status_Ok()), "E200 OK.");
  EXPECT_EQ(Format("%E", Tarvo_Status_Make(-3, "")), "E-3 ");
}

TEST_F(FormatTest, ArgumentsAreTakenInOrderWhateverTheirWidths) {
  EXPECT_EQ(Format("%d|%D|%u|%U|%s|%E|%S|%d", -1, INT64_MIN, UINT32_MAX, UINT64_MAX, "t",
                   Tarvo_Status_Make(599, "m"), "foo", 42),
            "-1|-9223372036854775808|4294967295|18446744073709551615|t|E599 m|Zm9v|42");
}

TEST_F(FormatTest, CharactersWithoutAHandlerAreCopiedAndTakeNoArgument) {
  // %% takes no argument, so the %d after it still gets the first one.
  EXPECT_EQ(Format("%%", 1), "%");
  EXPECT_EQ(Format("100%% of %d", 7), "100% of 7");
  EXPECT_EQ(Format("%q%d", 7), "%q7");
  EXPECT_EQ(Format("%x%s%y", "a"), "%xa%y");
  EXPECT_EQ(Format("%\xe9%d", 8),
            "%\xe9"
            "8");  // a byte of 128 or above
  EXPECT_EQ(Format("%\x7f%d%\x80", 9),
            "%\x7f"
            "9%\x80");
  EXPECT_EQ(Format("% d", 1), "% d");  // no flags or widths
  EXPECT_EQ(Format("%ld", 1), "%ld");  // no length modifiers
}

TEST_F(FormatTest, ATrailingPercentIsCopiedAlone) {
  EXPECT_EQ(Format("%"), "%");
  EXPECT_EQ(Format("50%"), "50%");
  EXPECT_EQ(Format("%d%", 3), "3%");
  EXPECT_EQ(Format("%%%"), "%%");
}

TEST_F(FormatTest, LiteralTextAndAppendingToExistingContent) {
  EXPECT_EQ(Format(""), "");
  EXPECT_EQ(Format("plain text, no directives"), "plain text, no directives");
  const std::string longText(3000, 'z');
  EXPECT_EQ(Format("<%s>", longText.c_str()), "<" + longText + ">");

  Tarvo_TextBuffer buffer;
  ASSERT_TRUE(Tarvo_TextBuffer_Create(&buffer, 4));
  Tarvo_Format_AppendF(&buffer, "ab");
  Tarvo_Format_AppendF(&buffer, "");
  Tarvo_Format_AppendF(&buffer, "-%d-", 12);
  EXPECT_EQ(std::string(buffer.begin, Tarvo_TextBuffer_Length(&buffer)), "ab-12-");
  Tarvo_TextBuffer_Release(&buffer);
}

TEST_F(FormatTest, TheCallersArgumentListIsLeftUntouched) {
  EXPECT_EQ(FormatTwice("%d,%s,%D;", 7, "x", std::int64_t{-8}), "7,x,-8;7,x,-8;");
}

TEST_F(FormatTest, ErrorLogWritesOneLineToStandardError) {
  EXPECT_EQ(
      CaptureStandardError([] { Tarvo_ErrorLog_Write("invalid uptoken,should contain exactly two colon"); }),
      "[ERROR] invalid uptoken,should contain exactly two colon\n");
  EXPECT_EQ(
      CaptureStandardError([] { Tarvo_ErrorLog_Write("%E after %d tries", Tarvo_Status_Make(7, "x"), 4); }),
      "[ERROR] E7 x after 4 tries\n");
  // Longer than the line's first 512 bytes.
  const std::string longText(1500, 'q');
  EXPECT_EQ(CaptureStandardError([&] { Tarvo_ErrorLog_Write("%s", longText.c_str()); }),
            "[ERROR] " + longText + "\n");
}

}  // namespace
