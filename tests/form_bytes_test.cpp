// The form's kept bytes and the question the scrub asks of them: which bytes of a text lie in a
// window of 8 bytes that also occurs in one of the pieces kept.
#include "base/form_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <string>
#include <vector>

#include "tests/support/random_bytes.h"

namespace {

// The bytes of text that MarkEchoes marks, as a picture: '^' for a marked byte, '.' for another.
std::string Marks(const Tarvo_FormBytes& set, const std::string& text) {
  bool taken[Tarvo_FormBytes_MaxTextBytes + 1] = {};
  Tarvo_FormBytes_MarkEchoes(&set, text, taken);
  EXPECT_FALSE(taken[std::min(text.size(), Tarvo_FormBytes_MaxTextBytes)]) << "marked beyond the text";
  std::string picture;
  for (std::size_t i = 0; i < std::min(text.size(), Tarvo_FormBytes_MaxTextBytes); ++i)
    picture += taken[i] ? '^' : '.';
  return picture;
}

// Every window of every piece.
std::unordered_set<std::string> WindowsOf(const std::vector<std::string>& pieces) {
  std::unordered_set<std::string> windows;
  for (const std::string& piece : pieces) {
    for (std::size_t at = 0; at + 8 <= piece.size(); ++at) windows.insert(piece.substr(at, 8));
  }
  return windows;
}

// The same question answered the slow way: every window of the text looked for among them.
std::string ExpectedMarks(const std::unordered_set<std::string>& windows, const std::string& text) {
  const std::string looked = text.substr(0, Tarvo_FormBytes_MaxTextBytes);
  std::string picture(looked.size(), '.');
  for (std::size_t at = 0; at + 8 <= looked.size(); ++at) {
    if (windows.count(looked.substr(at, 8)) != 0) picture.replace(at, 8, 8, '^');
  }
  return picture;
}

struct EchoCase {
  const char* name;
  std::vector<std::string> pieces;
  std::string text;
  std::string marks;
};

const EchoCase kEchoCases[] = {
    {"ARunInsideAPiece", {"0123456789"}, "xx01234567yy", "..^^^^^^^^.."},
    {"ARunLongerThanAWindow", {"0123456789"}, "x0123456789", ".^^^^^^^^^^"},
    {"SevenBytesAreNoWindow", {"0123456789"}, "x0123456y", "........."},
    {"APiecesFirstAndLastWindow", {"abcdefghij"}, "abcdefgh-cdefghij", "^^^^^^^^.^^^^^^^^"},
    {"OneByteBeyondAPieceIsNoWindowOfIt", {"abcdefghij"}, "defghijk", "........"},
    {"NoWindowSpansTwoPieces", {"abcdefgh", "ijklmnop"}, "efghijkl", "........"},
    {"EachPieceOnItsOwn", {"abcdefgh", "ijklmnop"}, "ijklmnop abcdefgh", "^^^^^^^^.^^^^^^^^"},
    {"TheSameWindowTwiceInTheText", {"01234567"}, "01234567 01234567", "^^^^^^^^.^^^^^^^^"},
    {"EightZeroBytes", {std::string(9, '\0')}, std::string("a") + std::string(8, '\0'), ".^^^^^^^^"},
    {"ATextThatEndsInARun", {"tail-of-the-file"}, "see: of-the-file", ".....^^^^^^^^^^^"},
    {"ShortPiecesAreNotKept", {"abcdefg", "hijklmn"}, "abcdefghijklmn", ".............."},
    {"NoPieces", {}, "anything at all", "..............."},
};

class FormBytesEchoes : public ::testing::TestWithParam<EchoCase> {};

TEST_P(FormBytesEchoes, MarkExactlyTheWindowsOfThePieces) {
  Tarvo_FormBytes set{};
  for (const std::string& piece : GetParam().pieces) ASSERT_TRUE(Tarvo_FormBytes_Add(&set, piece));
  EXPECT_EQ(Marks(set, GetParam().text), GetParam().marks);
  EXPECT_EQ(ExpectedMarks(WindowsOf(GetParam().pieces), GetParam().text), GetParam().marks) << "the case itself";
  Tarvo_FormBytes_Release(&set);
}

INSTANTIATE_TEST_SUITE_P(Cases, FormBytesEchoes, ::testing::ValuesIn(kEchoCases),
                         [](const ::testing::TestParamInfo<EchoCase>& param) {
                           return std::string(param.param.name);
                         });

// Texts of every size up to the longest looked at, and beyond, made of runs of the pieces and of
// bytes that occur in none, against the slow answer. A small alphabet gives the text's table many
// windows that share their first bytes, and the many pieces make the set grow its piece list.
TEST(FormBytes, LongTextsAgainstManyPiecesGiveTheSlowAnswer) {
  std::vector<std::string> pieces;
  for (unsigned i = 0; i < 40; ++i) pieces.push_back(RandomText(100 + i * 37, i));
  pieces.push_back(RandomText(65536, 99));
  Tarvo_FormBytes set{};
  for (const std::string& piece : pieces) ASSERT_TRUE(Tarvo_FormBytes_Add(&set, piece));
  const std::unordered_set<std::string> windows = WindowsOf(pieces);
  for (const std::size_t length : {8u, 9u, 15u, 64u, 500u, 2040u, 2047u, 2048u, 3000u}) {
    std::string text;
    unsigned seed = static_cast<unsigned>(length);
    while (text.size() < length) {
      const std::string& piece = pieces[seed % pieces.size()];
      const std::size_t from = (seed * 7919u) % piece.size();
      text += piece.substr(from, 5 + seed % 40);
      text += RandomText(1 + seed % 9, seed + 1000);
      ++seed;
    }
    text.resize(length);
    EXPECT_EQ(Marks(set, text), ExpectedMarks(windows, text)) << length;
  }
  // A text that is all echo: every byte marked, also the last of the longest looked at.
  const std::string echo = pieces.back().substr(1000, 2048);
  EXPECT_EQ(Marks(set, echo), std::string(2048, '^'));
  Tarvo_FormBytes_Release(&set);
}

TEST(FormBytes, APieceFilledInPlaceCountsAsAdded) {
  Tarvo_FormBytes set{};
  char* piece = Tarvo_FormBytes_AddSpace(&set, 12);
  ASSERT_NE(piece, nullptr);
  std::memcpy(piece, "filled-later", 12);
  ASSERT_TRUE(Tarvo_FormBytes_Add(&set, "a second piece"));
  EXPECT_EQ(Marks(set, "[filled-later]"), ".^^^^^^^^^^^^.");
  EXPECT_EQ(Marks(set, "later a second"), "......^^^^^^^^");
  Tarvo_FormBytes_Release(&set);
}

// A set that lost a piece takes every text of a window or more whole, and keeps nothing more; a
// cleared one holds nothing of what it held, and can be filled again.
TEST(FormBytes, AnIncompleteSetTakesEverythingUntilCleared) {
  Tarvo_FormBytes set{};
  ASSERT_TRUE(Tarvo_FormBytes_Add(&set, "0123456789"));
  Tarvo_FormBytes_MarkIncomplete(&set);
  EXPECT_EQ(Marks(set, "anything"), "^^^^^^^^");
  EXPECT_EQ(Marks(set, "seven.."), ".......");
  EXPECT_FALSE(Tarvo_FormBytes_Add(&set, "more bytes"));
  EXPECT_EQ(Tarvo_FormBytes_AddSpace(&set, 10), nullptr);

  Tarvo_FormBytes_Clear(&set);
  EXPECT_EQ(Marks(set, "anything 0123456789"), "...................");
  ASSERT_TRUE(Tarvo_FormBytes_Add(&set, "new piece"));
  EXPECT_EQ(Marks(set, "a new piece"), "..^^^^^^^^^");
  Tarvo_FormBytes_Release(&set);
  EXPECT_EQ(Marks(set, "a new piece"), "...........");
}

TEST(FormBytes, NoSetMarksNothing) {
  bool taken[16] = {};
  Tarvo_FormBytes_MarkEchoes(nullptr, "0123456789", taken);
  for (const bool t : taken) EXPECT_FALSE(t);
}

}  // namespace
