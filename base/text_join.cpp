// Text joins: measure every text, allocate once, copy them one after another, end with a NUL.
// A copy is the join of one text.
#include "base/text_join.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Adds length to *total; false when the sum (plus the final NUL) would overflow.
bool AddLength(std::size_t* total, std::size_t length) {
  if (length >= SIZE_MAX - *total) return false;
  *total += length;
  return true;
}

}  // namespace

char* Tarvo_Text_Copy(const char* text, std::size_t length) {
  if (length == SIZE_MAX) return nullptr;  // no room for the NUL
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

char* Tarvo_Text_Join(const char* first, const char* second) {
  const std::size_t firstLength = std::strlen(first);
  const std::size_t secondLength = std::strlen(second);
  std::size_t total = firstLength;
  if (!AddLength(&total, secondLength)) return nullptr;
  char* text = static_cast<char*>(std::malloc(total + 1));
  if (text == nullptr) return nullptr;
  std::memcpy(text, first, firstLength);
  std::memcpy(text + firstLength, second, secondLength);
  text[total] = '\0';
  return text;
}

char* Tarvo_Text_JoinList(const char* first, ...) {
  va_list args;
  va_start(args, first);
  va_list measure;
  va_copy(measure, args);
  std::size_t total = std::strlen(first);
  bool fits = total < SIZE_MAX;
  for (const char* part = va_arg(measure, const char*); fits && part != nullptr;
       part = va_arg(measure, const char*)) {
    fits = AddLength(&total, std::strlen(part));
  }
  va_end(measure);

  char* text = fits ? static_cast<char*>(std::malloc(total + 1)) : nullptr;
  if (text != nullptr) {
    std::size_t length = std::strlen(first);
    std::memcpy(text, first, length);
    char* end = text + length;
    for (const char* part = va_arg(args, const char*); part != nullptr; part = va_arg(args, const char*)) {
      length = std::strlen(part);
      std::memcpy(end, part, length);
      end += length;
    }
    *end = '\0';
  }
  va_end(args);
  return text;
}
