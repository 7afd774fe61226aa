// The content-type guess: a short constexpr table of extensions, compared from the end of the
// name without copying it.
#include "upload/content_type.h"

#include <cstddef>
#include <string_view>

namespace {

struct Guess {
  std::string_view extension;  // lower case, with its dot
  const char* type;
};

constexpr Guess kGuesses[] = {
    {".gif", "image/gif"},       {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"}, {".png", "image/png"},
    {".svg", "image/svg+xml"},   {".txt", "text/plain"},      {".htm", "text/html"},   {".html", "text/html"},
    {".pdf", "application/pdf"}, {".xml", "application/xml"},
};

constexpr const char* kDefaultType = "application/octet-stream";

// Whether name ends with extension, ASCII letters compared in any case.
bool EndsWith(std::string_view name, std::string_view extension) {
  if (name.size() < extension.size()) return false;
  const std::string_view tail = name.substr(name.size() - extension.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const char c = tail[i] >= 'A' && tail[i] <= 'Z' ? static_cast<char>(tail[i] - 'A' + 'a') : tail[i];
    if (c != extension[i]) return false;
  }
  return true;
}

}  // namespace

const char* Tarvo_ContentType_Guess(const char* path) {
  const std::string_view name = path != nullptr ? path : "";
  for (const Guess& guess : kGuesses) {
    if (EndsWith(name, guess.extension)) return guess.type;
  }
  return kDefaultType;
}
