// The content type a file mode part names, guessed from the end of the file's name.
#include "upload/content_type.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ContentTypeGuess, EveryExtensionOfTheTableInAnyLetterCase) {
  const struct {
    const char* extension;
    const char* type;
  } cases[] = {
      {".gif", "image/gif"},       {".jpg", "image/jpeg"},    {".jpeg", "image/jpeg"},
      {".png", "image/png"},       {".svg", "image/svg+xml"}, {".txt", "text/plain"},
      {".htm", "text/html"},       {".html", "text/html"},    {".pdf", "application/pdf"},
      {".xml", "application/xml"},
  };
  for (const auto& c : cases) {
    std::string upper = c.extension;
    for (char& letter : upper)
      letter = static_cast<char>(letter >= 'a' && letter <= 'z' ? letter - 'a' + 'A' : letter);
    std::string mixed = c.extension;
    mixed[1] = upper[1];
    for (const std::string& name : {"photo" + std::string(c.extension), "C:\\My Files\\photo" + upper,
                                    "a b" + mixed, std::string(c.extension)}) {
      EXPECT_STREQ(Tarvo_ContentType_Guess(name.c_str()), c.type) << name;
    }
  }
}

TEST(ContentTypeGuess, AnyOtherNameGetsTheDefault) {
  const char* const names[] = {
      "",
      "photo",
      "photo.bin",
      "jpg",            // no dot: not the extension
      "photo.jpg.bak",  // the extension must end the name
      "photo.jpgx",
      "photo.jpg ",               // nor is a blank after it taken away
      "photo.tx",                 // an extension cut short
      "g",                        // shorter than every extension
      "C:\\pictures.png\\notes",  // a folder's extension is not the file's
  };
  for (const char* name : names) {
    EXPECT_STREQ(Tarvo_ContentType_Guess(name), "application/octet-stream") << name;
  }
  EXPECT_STREQ(Tarvo_ContentType_Guess(nullptr), "application/octet-stream");
}

}  // namespace
