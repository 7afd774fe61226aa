// Text joins: new NUL-terminated texts from malloc.
#include "base/text_join.h"

#include <gtest/gtest.h>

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

}  // namespace
