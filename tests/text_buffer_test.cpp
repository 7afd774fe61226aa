// The text buffer: the growth rule, Terminate, the decimal and status forms, the Base64 append.
#include "base/text_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

std::string Content(const Tarvo_TextBuffer& buffer) {
  return std::string(buffer.begin, Tarvo_TextBuffer_Length(&buffer));
}

// A buffer released at the end of the test, whatever happens in it.
struct Buffer {
  explicit Buffer(std::size_t capacity) { created = Tarvo_TextBuffer_Create(&buffer, capacity); }
  ~Buffer() { Tarvo_TextBuffer_Release(&buffer); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Fills the buffer with count bytes of a repeating pattern and returns them.
  std::string Fill(std::size_t count) {
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    EXPECT_EQ(Tarvo_TextBuffer_Append(&buffer, bytes.data(), bytes.size()), count);
    return bytes;
  }

  Tarvo_TextBuffer buffer{};
  bool created = false;
};

TEST(TextBufferTest, CreateAndReleaseKeepTheirInvariants) {
  Buffer b(16);
  ASSERT_TRUE(b.created);
  EXPECT_EQ(b.buffer.begin, b.buffer.end);
  EXPECT_EQ(Tarvo_TextBuffer_Capacity(&b.buffer), 16u);

  Tarvo_TextBuffer zero{};
  EXPECT_FALSE(Tarvo_TextBuffer_Create(&zero, 0));
  EXPECT_EQ(zero.begin, nullptr);
  EXPECT_EQ(zero.end, nullptr);
  EXPECT_EQ(zero.limit, nullptr);

  Tarvo_TextBuffer_Release(&b.buffer);
  EXPECT_EQ(b.buffer.begin, nullptr);
  EXPECT_EQ(b.buffer.limit, nullptr);
  Tarvo_TextBuffer_Release(&b.buffer);  // a second release does nothing
  // A released buffer has no capacity to double from: appends write nothing and return.
  EXPECT_EQ(Tarvo_TextBuffer_Append(&b.buffer, "x", 1), 0u);
  EXPECT_EQ(Tarvo_TextBuffer_Terminate(&b.buffer), nullptr);
  EXPECT_EQ(b.buffer.begin, nullptr);
}

struct GrowthCase {
  std::size_t capacity;
  std::size_t held;
  std::size_t appended;
  std::size_t expectedCapacity;
};

TEST(TextBufferTest, GrowthDoublesFromTheCurrentCapacityUntilTheContentFits) {
  const GrowthCase cases[] = {
      {1024, 1000, 24, 1024},    // fits exactly: no growth
      {1024, 1000, 25, 2048},    // one byte over
      {1024, 1000, 100, 2048},   //
      {1024, 1000, 4000, 8192},  // several doublings in one step
      {1024, 0, 2049, 4096},     //
      {1, 0, 5, 8},              // from the smallest capacity
      {3, 3, 1, 6},              // not a power of two
  };
  for (const GrowthCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capacity << " holding " << c.held << " + " << c.appended);
    Buffer b(c.capacity);
    ASSERT_TRUE(b.created);
    const std::string held = b.Fill(c.held);
    std::string more(c.appended, '#');
    EXPECT_EQ(Tarvo_TextBuffer_Append(&b.buffer, more.data(), more.size()), c.appended);
    EXPECT_EQ(Tarvo_TextBuffer_Capacity(&b.buffer), c.expectedCapacity);
    EXPECT_EQ(Content(b.buffer), held + more);
  }
}

TEST(TextBufferTest, AppendByteGrowsAFullBuffer) {
  Buffer b(4);
  ASSERT_TRUE(b.created);
  for (char c : std::string("abcdefghi")) Tarvo_TextBuffer_AppendByte(&b.buffer, c);
  EXPECT_EQ(Content(b.buffer), "abcdefghi");
  EXPECT_EQ(Tarvo_TextBuffer_Capacity(&b.buffer), 16u);
}

TEST(TextBufferTest, TerminateWritesANulAfterTheContentWithoutMovingEnd) {
  Buffer b(8);
  ASSERT_TRUE(b.created);
  b.Fill(5);
  char* text = Tarvo_TextBuffer_Terminate(&b.buffer);
  ASSERT_EQ(text, b.buffer.begin);
  EXPECT_STREQ(text, "abcde");
  EXPECT_EQ(Tarvo_TextBuffer_Length(&b.buffer), 5u);
  EXPECT_EQ(Tarvo_TextBuffer_Capacity(&b.buffer), 8u);
  // The NUL is not content: the next append overwrites it.
  EXPECT_EQ(Tarvo_TextBuffer_Append(&b.buffer, "XYZ", 3), 3u);
  EXPECT_EQ(Content(b.buffer), "abcdeXYZ");
}

TEST(TextBufferTest, TerminateOfAFullBufferDoublesAndKeepsTheLength) {
  Buffer b(1024);
  ASSERT_TRUE(b.created);
  const std::string held = b.Fill(1024);
  ASSERT_EQ(b.buffer.end, b.buffer.limit);
  char* text = Tarvo_TextBuffer_Terminate(&b.buffer);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text, b.buffer.begin);
  EXPECT_EQ(Tarvo_TextBuffer_Capacity(&b.buffer), 2048u);
  EXPECT_EQ(Tarvo_TextBuffer_Length(&b.buffer), 1024u);
  EXPECT_EQ(std::string(text), held);
}

TEST(TextBufferTest, RewindKeepsTheBlock) {
  Buffer b(4);
  ASSERT_TRUE(b.created);
  b.Fill(10);
  char* block = b.buffer.begin;
  Tarvo_TextBuffer_Rewind(&b.buffer);
  EXPECT_EQ(Tarvo_TextBuffer_Length(&b.buffer), 0u);
  EXPECT_EQ(b.buffer.begin, block);
  EXPECT_EQ(Tarvo_TextBuffer_Capacity(&b.buffer), 16u);
  EXPECT_EQ(Tarvo_TextBuffer_Append(&b.buffer, "ok", 2), 2u);
  EXPECT_EQ(Content(b.buffer), "ok");
}

// Counts so large that the new capacity can't be computed: the append must fail cleanly
// before any allocation and leave the buffer exactly as it was.
TEST(TextBufferTest, AnAppendWhoseSizeWouldOverflowAppendsNothing) {
  const std::size_t hugeCounts[] = {SIZE_MAX, SIZE_MAX - 9, SIZE_MAX / 2 + 2};
  for (std::size_t count : hugeCounts) {
    SCOPED_TRACE(count);
    Buffer b(1024);
    ASSERT_TRUE(b.created);
    const std::string held = b.Fill(10);
    const Tarvo_TextBuffer before = b.buffer;
    // The source is never read: the size check comes first.
    EXPECT_EQ(Tarvo_TextBuffer_Append(&b.buffer, held.data(), count), 0u);
    EXPECT_EQ(b.buffer.begin, before.begin);
    EXPECT_EQ(b.buffer.end, before.end);
    EXPECT_EQ(b.buffer.limit, before.limit);
    EXPECT_EQ(Content(b.buffer), held);
    // The buffer still works afterwards.
    EXPECT_EQ(Tarvo_TextBuffer_Append(&b.buffer, "!", 1), 1u);
    EXPECT_EQ(Content(b.buffer), held + "!");
  }
}

TEST(TextBufferTest, DecimalForms) {
  struct UnsignedCase {
    std::uint64_t value;
    const char* text;
  };
  const UnsignedCase unsignedCases[] = {
      {0, "0"}, {7, "7"}, {10, "10"}, {4294967295u, "4294967295"}, {UINT64_MAX, "18446744073709551615"}};
  for (const UnsignedCase& c : unsignedCases) {
    Buffer b(1);
    ASSERT_TRUE(b.created);
    Tarvo_TextBuffer_AppendUnsigned(&b.buffer, c.value);
    EXPECT_EQ(Content(b.buffer), c.text);
  }
  struct SignedCase {
    std::int64_t value;
    const char* text;
  };
  const SignedCase signedCases[] = {{0, "0"},
                                    {-1, "-1"},
                                    {-10, "-10"},
                                    {INT32_MIN, "-2147483648"},
                                    {INT64_MIN, "-9223372036854775808"},
                                    {INT64_MAX, "9223372036854775807"}};
  for (const SignedCase& c : signedCases) {
    Buffer b(1);
    ASSERT_TRUE(b.created);
    Tarvo_TextBuffer_AppendSigned(&b.buffer, c.value);
    EXPECT_EQ(Content(b.buffer), c.text);
  }
}

TEST(TextBufferTest, StatusForm) {
  struct Case {
    std::int32_t code;
    const char* message;
    const char* text;
  };
  const Case cases[] = {
      {400, nullptr, "E400"},  // no blank without a message
      {200, "OK", "E200 OK"},
      {-5, "", "E-5 "},
      {INT32_MIN, "x", "E-2147483648 x"},
  };
  for (const Case& c : cases) {
    Buffer b(2);
    ASSERT_TRUE(b.created);
    Tarvo_TextBuffer_AppendStatus(&b.buffer, c.code, c.message);
    EXPECT_EQ(Content(b.buffer), c.text);
  }
}

TEST(TextBufferTest, Base64FormGrowsForTheEncodedSizeAndAppendsAfterTheContent) {
  Buffer b(4);
  ASSERT_TRUE(b.created);
  b.Fill(3);
  Tarvo_TextBuffer_AppendBase64(&b.buffer, "foobar", 6);
  EXPECT_EQ(Content(b.buffer), "abcZm9vYmFy");
  EXPECT_EQ(Tarvo_TextBuffer_Capacity(&b.buffer), 16u);
  Tarvo_TextBuffer_AppendBase64(&b.buffer, "\xfb\xff", 2);  // the URL-safe characters
  EXPECT_EQ(Content(b.buffer), "abcZm9vYmFy-_8=");
  Tarvo_TextBuffer_AppendBase64(&b.buffer, "", 0);
  EXPECT_EQ(Content(b.buffer), "abcZm9vYmFy-_8=");
}

}  // namespace
