// URL-safe Base64: the encoder's output and sizes, the decoder's bound and its leniencies.
#include "base/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr char kGuard = '\xa5';  // a marker no encoder output holds
constexpr std::size_t kGuardBytes = 16;

struct Result {
  std::uint32_t count;
  int error;
  std::string output;  // the bytes written (count of them)
  bool guardIntact;    // every byte past count is still the marker
};

// Encodes into a buffer of the given capacity followed by guard bytes, all filled with the
// marker first.
Result Encode(const std::string& input, std::uint32_t capacity) {
  std::vector<char> out(capacity + kGuardBytes, kGuard);
  int error = -1;
  const std::uint32_t count = Tarvo_Base64_Encode(input.data(), static_cast<std::uint32_t>(input.size()),
                                                  out.data(), capacity, &error);
  Result r{count, error, std::string(out.data(), count), true};
  for (std::size_t i = count; i < out.size(); ++i) r.guardIntact = r.guardIntact && out[i] == kGuard;
  return r;
}

Result Decode(const std::string& input, std::uint32_t capacity) {
  std::vector<char> out(capacity + kGuardBytes, kGuard);
  int error = -1;
  const std::uint32_t count = Tarvo_Base64_Decode(input.data(), static_cast<std::uint32_t>(input.size()),
                                                  out.data(), capacity, &error);
  Result r{count, error, std::string(out.data(), count), true};
  for (std::size_t i = count; i < out.size(); ++i) r.guardIntact = r.guardIntact && out[i] == kGuard;
  return r;
}

std::uint32_t EncodedSize(const std::string& input) {
  int error = -1;
  const std::uint32_t size =
      Tarvo_Base64_Encode(input.data(), static_cast<std::uint32_t>(input.size()), nullptr, 0, &error);
  EXPECT_EQ(error, 0);
  return size;
}

std::uint32_t DecodeBound(const std::string& input) {
  int error = -1;
  const std::uint32_t bound =
      Tarvo_Base64_Decode(input.data(), static_cast<std::uint32_t>(input.size()), nullptr, 0, &error);
  EXPECT_EQ(error, 0);
  return bound;
}

struct Vector {
  std::string bytes;
  std::string text;
};

// RFC 4648 section 10, plus inputs whose characters differ between the two alphabets.
const Vector kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"\xfb\xff", "-_8="},
    {"\xff\xff\xfe", "___-"},
    {std::string("\0\0\0", 3), "AAAA"},
};

TEST(Base64Test, EncodesTheVectorsExactlyIntoACapacityOfTheSize) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.text);
    const std::uint32_t size = EncodedSize(v.bytes);
    ASSERT_EQ(size, v.text.size());
    const Result r = Encode(v.bytes, size);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.count, size);
    EXPECT_EQ(r.output, v.text);
    EXPECT_TRUE(r.guardIntact);
  }
}

TEST(Base64Test, DecodesTheVectorsIntoACapacityOfTheBound) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.text);
    const std::uint32_t bound = DecodeBound(v.text);
    const Result r = Decode(v.text, bound);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.output, v.bytes);
    EXPECT_TRUE(r.guardIntact);
  }
}

TEST(Base64Test, RoundTripsEveryLengthAndByteValueWithoutLineBreaks) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
  for (std::size_t length = 0; length <= bytes.size(); length += (length < 10 ? 1 : 37)) {
    SCOPED_TRACE(length);
    const std::string input = bytes.substr(0, length);
    const std::uint32_t size = EncodedSize(input);
    EXPECT_EQ(size, (length + 2) / 3 * 4);
    const Result encoded = Encode(input, size);
    EXPECT_EQ(
        encoded.output.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
        std::string::npos);
    const Result decoded = Decode(encoded.output, DecodeBound(encoded.output));
    EXPECT_EQ(decoded.output, input);
  }
}

TEST(Base64Test, ACapacityBelowTheSizeFailsAndWritesNothing) {
  const Result encodeShort = Encode("foobar", 7);
  EXPECT_EQ(encodeShort.error, 1);
  EXPECT_EQ(encodeShort.count, 0u);
  EXPECT_TRUE(encodeShort.guardIntact);

  const Result decodeShort = Decode("Zm9vYmFy", 5);
  EXPECT_EQ(decodeShort.error, 1);
  EXPECT_EQ(decodeShort.count, 0u);
  EXPECT_TRUE(decodeShort.guardIntact);

  // The decoder checks against the bound, not the actual output: "Zg==" gives one byte, but
  // its bound is 3.
  const Result decodeBelowBound = Decode("Zg==", 2);
  EXPECT_EQ(decodeBelowBound.error, 1);
  EXPECT_EQ(decodeBelowBound.count, 0u);
  EXPECT_TRUE(decodeBelowBound.guardIntact);

  // The flag is cleared on entry, so a success after a failure reads 0.
  int error = 1;
  char out[8];
  EXPECT_EQ(Tarvo_Base64_Encode("f", 1, out, sizeof out, &error), 4u);
  EXPECT_EQ(error, 0);
  error = 1;
  EXPECT_EQ(Tarvo_Base64_Decode("Zg==", 4, out, sizeof out, &error), 1u);
  EXPECT_EQ(error, 0);
}

TEST(Base64Test, AnEncodedSizeBeyond32BitsIsReportedAsAnError) {
  // The input is never read for a size query.
  int error = 0;
  EXPECT_EQ(Tarvo_Base64_Encode("", 3221225469u, nullptr, 0, &error), 4294967292u);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(Tarvo_Base64_Encode("", 3221225470u, nullptr, 0, &error), 0u);
  EXPECT_EQ(error, 1);
  EXPECT_EQ(Tarvo_Base64_Encode("", UINT32_MAX, nullptr, 0, &error), 0u);
  EXPECT_EQ(error, 1);
  EXPECT_EQ(Tarvo_Base64_Decode("", UINT32_MAX, nullptr, 0, &error), 3221225472u);
  EXPECT_EQ(error, 0);
}

TEST(Base64Test, TheDecodingBoundCountsStartedGroupsOfFourWhateverTheyHold) {
  const std::pair<std::string, std::uint32_t> cases[] = {
      {"", 0},      {"A", 3},        {"====", 3},      {" \n\t*", 3},
      {"AAAAA", 6}, {"AAAAAAAA", 6}, {"AAAAAAAAA", 9}, {"Zg==Zg==Zg==", 9},
  };
  for (const auto& [text, bound] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(DecodeBound(text), bound);
  }
}

TEST(Base64Test, TheDecoderLeniencies) {
  const Vector cases[] = {
      // Both alphabets, mixed freely.
      {"\xfb\xff", "+/8="},
      {"\xfb\xff", "-/8="},
      {"\xfb\xff", "+_8="},
      {"\xff\xff\xfe", "///+"},
      {"\xff\xff\xfe", "_/_+"},
      // Foreign bytes anywhere are skipped.
      {"foobar", "Zm9v\nYmFy"},
      {"foobar", " Z m9v\tYm\r\nFy "},
      {"foobar", "*Zm9v.Ym\x80\xff" "Fy!"},
      {"f", "Z\ng=\r\n="},
      // An incomplete final group is dropped.
      {"foo", "Zm9vYm"},
      {"foo", "Zm9vYmF"},
      {"", "Zm9"},
      // Decoding ends with the first padded group.
      {"f", "Zg==Zm9v"},
      {"fo", "Zm8=Zm9vYmFy"},
      // The spare low bits of a padded group are not checked.
      {"f", "Zh=="},
      // "=" counts as a pad only at the end of its group: here the group ends in one pad.
      {"d\x08", "Z=g=AAAA"},
      // Three or four pads give three bytes, and still end the text.
      {std::string("d\0\0", 3), "Z===AAAA"},
      {std::string("\0\0\0", 3), "====AAAA"},
  };
  for (const Vector& c : cases) {
    SCOPED_TRACE(c.text);
    const Result r = Decode(c.text, DecodeBound(c.text));
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.output, c.bytes);
    EXPECT_TRUE(r.guardIntact);
  }
}

}  // namespace
