// Text joins: new NUL-terminated texts from malloc.
#include "base/text_join.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Takes a joined text, frees it, and returns it as a string (or "<null>").
std::string Take(char* text) {
  if (text == nullptr) return "<null>";
  std::string copy(text);
  std::free(text);
  return copy;
}

TEST(TextJoinTest, JoinPutsTheSecondTextAfterTheFirst) {
  EXPECT_EQ(Take(Tarvo_Text_Join("https://", "up.example.test")), "https://up.example.test");
  EXPECT_EQ(Take(Tarvo_Text_Join("", "")), "");
  EXPECT_EQ(Take(Tarvo_Text_Join("abc", "")), "abc");
  EXPECT_EQ(Take(Tarvo_Text_Join("", "abc")), "abc");
}

TEST(TextJoinTest, JoinListJoinsUpToTheFirstNull) {
  EXPECT_EQ(
      Take(Tarvo_Text_JoinList("https://uc.example.test", "/v4/query?ak=", "AK", "&bucket=", "b1", nullptr)),
      "https://uc.example.test/v4/query?ak=AK&bucket=b1");
  EXPECT_EQ(Take(Tarvo_Text_JoinList("a", "", "b", "", nullptr)), "ab");
  EXPECT_EQ(Take(Tarvo_Text_JoinList("a", "b", nullptr, "never")), "ab");
  EXPECT_EQ(Take(Tarvo_Text_JoinList("", "", nullptr)), "");
}

TEST(TextJoinTest, JoinListOfTheFirstTextAloneIsANewCopy) {
  const char* first = "only";
  char* copy = Tarvo_Text_JoinList(first, nullptr);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, first);
  EXPECT_STREQ(copy, "only");
  std::free(copy);
}

TEST(TextCopyTest, CopyTakesExactlyTheBytesAskedForAndEndsThemWithANul) {
  const char bytes[] = {'a', '\0', 'b', ',', 'c'};
  struct Case {
    std::size_t length;
    std::string expected;
  } const cases[] = {{0, ""}, {1, "a"}, {3, std::string("a\0b", 3)}, {4, std::string("a\0b,", 4)}};
  for (const Case& c : cases) {
    char* copy = Tarvo_Text_Copy(bytes, c.length);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, bytes);
    EXPECT_EQ(std::string(copy, c.length), c.expected) << c.length;
    EXPECT_EQ(copy[c.length], '\0') << c.length;
    std::free(copy);
  }
  // No allocation can hold a text with its NUL when the length is the largest size.
  EXPECT_EQ(Tarvo_Text_Copy("x", SIZE_MAX), nullptr);
}

TEST(TextCopyTest, CopyAllCopiesUpToTheNulAndGivesNullForNull) {
  const char* text = "uc.example.test";
  char* copy = Tarvo_Text_CopyAll(text);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, text);
  EXPECT_EQ(Take(copy), "uc.example.test");
  EXPECT_EQ(Take(Tarvo_Text_CopyAll("")), "");
  EXPECT_EQ(Tarvo_Text_CopyAll(nullptr), nullptr);
}

}  // namespace
