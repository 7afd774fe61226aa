// The \\?\ form of long paths: the conversion as a table (on every system, since it is pure), the
// relative path made absolute by the system (Windows), and a file beyond MAX_PATH opened by the
// file layer (on Linux over our layer, on Windows through the form).
#include "upload/long_path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.h"
#include "upload/local_file.h"

namespace {

using Wide = std::basic_string<WCHAR>;

Wide W(std::u16string_view text) {
  return Wide(text.begin(), text.end());
}

// Segments "d00\d01\..." of 4 units each with their separator, count of them.
std::u16string Segments(int count, char16_t separator = u'\\') {
  std::u16string text;
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += separator;
    text += u'd';
    text += static_cast<char16_t>(u'0' + i / 10 % 10);
    text += static_cast<char16_t>(u'0' + i % 10);
  }
  return text;
}

// "f" and fill units: a name that brings a path of prefixLength units to exactly length units.
std::u16string NameToLength(std::size_t prefixLength, std::size_t length) {
  return u"f" + std::u16string(length - prefixLength - 1, u'x');
}

struct Case {
  const char* name;
  std::u16string path;
  bool made;  // false: a relative path that needs the form first needs its full path
  std::u16string expected;
};

const std::u16string kTail = Segments(70);  // 70 * 4 - 1 = 279 units

std::vector<Case> Cases() {
  const std::u16string drive259 = u"C:\\" + NameToLength(3, 259);
  const std::u16string drive260 = u"C:\\" + NameToLength(3, 260);
  const std::u16string drive1000 = u"C:\\" + NameToLength(3, 1000);
  return {
      {"DriveBelowTheLimitStays", drive259, true, drive259},
      {"DriveAtTheLimit", drive260, true, u"\\\\?\\" + drive260},
      {"DriveOf1000Units", drive1000, true, u"\\\\?\\" + drive1000},
      {"LowerCaseDrive", u"d:\\" + kTail, true, u"\\\\?\\d:\\" + kTail},
      {"Unc", u"\\\\server\\share\\" + kTail, true, u"\\\\?\\UNC\\server\\share\\" + kTail},
      {"ForwardSlashes", u"C:/" + Segments(70, u'/'), true, u"\\\\?\\C:\\" + kTail},
      {"ForwardSlashUnc", u"//server/share/" + Segments(70, u'/'), true,
       u"\\\\?\\UNC\\server\\share\\" + kTail},
      {"RunsOfSeparatorsBecomeOne", u"C:\\\\d00//\\" + kTail.substr(4), true, u"\\\\?\\C:\\" + kTail},
      {"DotSegmentsGo", u"C:\\.\\d00\\.\\.\\" + kTail.substr(4) + u"\\.", true, u"\\\\?\\C:\\" + kTail},
      {"DotDotTakesTheSegmentBefore", u"C:\\d00\\gone\\..\\" + kTail.substr(4), true, u"\\\\?\\C:\\" + kTail},
      {"DotDotTwiceAndAtTheEnd", u"C:\\" + kTail + u"\\a\\b\\..\\..\\c\\..", true, u"\\\\?\\C:\\" + kTail},
      {"DotDotNeverClimbsAboveTheDrive", u"C:\\..\\..\\" + kTail, true, u"\\\\?\\C:\\" + kTail},
      {"DotDotNeverClimbsAboveTheShare", u"\\\\server\\share\\..\\..\\" + kTail, true,
       u"\\\\?\\UNC\\server\\share\\" + kTail},
      {"ThreeDotsAreAName", u"C:\\...\\" + kTail, true, u"\\\\?\\C:\\...\\" + kTail},
      {"TrailingSeparatorStays", u"C:\\" + kTail + u"\\", true, u"\\\\?\\C:\\" + kTail + u"\\"},
      {"AlreadyPrefixedStays", u"\\\\?\\C:\\" + Segments(70, u'/') + u"\\..", true,
       u"\\\\?\\C:\\" + Segments(70, u'/') + u"\\.."},
      {"PrefixedUncStays", u"\\\\?\\UNC\\server\\share\\" + kTail, true,
       u"\\\\?\\UNC\\server\\share\\" + kTail},
      {"DeviceFormStays", u"\\\\.\\pipe\\" + kTail, true, u"\\\\.\\pipe\\" + kTail},
      {"ShortPathWithDotsStays", u"C:\\a\\..\\b/./c.bin", true, u"C:\\a\\..\\b/./c.bin"},
      {"ShortRelativeStays", u"photos\\a.bin", true, u"photos\\a.bin"},
      {"EmptyStays", u"", true, u""},
      {"LongRelativeNeedsItsFullPath", kTail, false, u""},
      {"LongDotRelativeNeedsItsFullPath", u".\\" + kTail, false, u""},
      {"LongDriveRelativeNeedsItsFullPath", u"C:" + kTail, false, u""},
      {"LongRootedNeedsItsFullPath", u"\\" + kTail, false, u""},
  };
}

class LongPath : public ::testing::TestWithParam<Case> {};

TEST_P(LongPath, GivesTheFormToOpen) {
  const Case& c = GetParam();
  const Wide path = W(c.path);
  WCHAR* form = reinterpret_cast<WCHAR*>(0x1);  // untouched when nothing is made
  const bool made = Tarvo_LongPath_Form(path, &form);
  ASSERT_EQ(made, c.made);
  if (!made) {
    EXPECT_EQ(form, reinterpret_cast<WCHAR*>(0x1));
    return;
  }
  const Wide got(form);
  std::free(form);
  EXPECT_TRUE(got == W(c.expected)) << "length " << got.size() << ", expected " << c.expected.size();
}

INSTANTIATE_TEST_SUITE_P(Cases, LongPath, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name);
                         });

TEST(LongPath, AbsoluteMeansADriveWithItsSeparatorOrUnc) {
  EXPECT_TRUE(Tarvo_LongPath_IsAbsolute(W(u"C:\\a")));
  EXPECT_TRUE(Tarvo_LongPath_IsAbsolute(W(u"z:/a")));
  EXPECT_TRUE(Tarvo_LongPath_IsAbsolute(W(u"\\\\server\\share")));
  EXPECT_TRUE(Tarvo_LongPath_IsAbsolute(W(u"//server/share")));
  EXPECT_FALSE(Tarvo_LongPath_IsAbsolute(W(u"C:a")));
  EXPECT_FALSE(Tarvo_LongPath_IsAbsolute(W(u"\\a")));
  EXPECT_FALSE(Tarvo_LongPath_IsAbsolute(W(u"1:\\a")));
  EXPECT_FALSE(Tarvo_LongPath_IsAbsolute(W(u"a\\b")));
  EXPECT_FALSE(Tarvo_LongPath_IsAbsolute(W(u"")));
}

#if defined(_WIN32)
// The current folder as the system gives it, without a separator at the end.
Wide CurrentFolder() {
  WCHAR buffer[4096];
  const DWORD length = GetCurrentDirectoryW(4096, buffer);
  Wide folder(buffer, length);
  if (!folder.empty() && folder.back() == '\\') folder.pop_back();
  return folder;
}

TEST(LongPathForOpen, ARelativePathIsMadeAbsoluteFirst) {
  TempDir dir;
  ASSERT_TRUE(SetCurrentDirectoryA(dir.path.c_str()));
  const Wide folder = CurrentFolder();
  const Wide relative = W(u"gone\\..\\.\\" + kTail);
  WCHAR* form = nullptr;
  ASSERT_TRUE(Tarvo_LongPath_ForOpen(relative.c_str(), &form));
  const Wide got(form);
  std::free(form);
  const Wide expected = W(u"\\\\?\\") + folder + W(u"\\" + kTail);
  EXPECT_TRUE(got == expected) << "length " << got.size() << ", expected " << expected.size();

  // A relative path whose full form stays short opens as it was given.
  const Wide shortRelative = W(u"a\\..\\b.bin");
  ASSERT_TRUE(Tarvo_LongPath_ForOpen(shortRelative.c_str(), &form));
  EXPECT_TRUE(Wide(form) == shortRelative);
  std::free(form);
  ASSERT_TRUE(SetCurrentDirectoryA("C:\\"));
}

TEST(LongPathForOpen, AnAbsolutePathIsNotResolvedAgain) {
  const Wide path = W(u"C:\\" + kTail);
  WCHAR* form = nullptr;
  ASSERT_TRUE(Tarvo_LongPath_ForOpen(path.c_str(), &form));
  EXPECT_TRUE(Wide(form) == W(u"\\\\?\\C:\\" + kTail));
  std::free(form);
}
#endif

// A file whose path is beyond MAX_PATH, in folders of ordinary names given with forward slashes
// below the temporary folder: the file layer opens and measures it.
TEST(LongPathFile, AFileBeyondMaxPathOpensAndMeasures) {
  TempDir dir;
  std::string name;
  for (int i = 0; i < 8; ++i) name += "folder-with-a-rather-long-name-" + std::to_string(i) + "/";
  name += "file-at-the-end.bin";
  const std::string path = dir.WriteFile(name, std::string(1234, 'z'));
  ASSERT_GT(path.size(), 300u);
  Tarvo_File file{};
  const Tarvo_Status status = Tarvo_File_OpenForRead(&file, path.c_str());
  ASSERT_EQ(status.code, 200) << status.message;
  EXPECT_EQ(file.length, 1234u);
  char block[16] = {};
  EXPECT_EQ(Tarvo_File_ReadAt(file.handle, block, sizeof block, 1200), 16);
  EXPECT_EQ(block[0], 'z');
  Tarvo_File_Release(&file);
}

}  // namespace
