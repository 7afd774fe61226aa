#include "launcher/ansi_text.h"

#include <cstdlib>

#include "platform/wide_text.h"

namespace {

// Writes the UTF-8 form of count UTF-16 units to out (null: only measure) and returns its length
// in bytes. A surrogate pair becomes one four-byte sequence; any other unit, a lone surrogate
// included, becomes one, two or three bytes by its value.
unsigned long Utf16ToUtf8(const WCHAR* units, unsigned long count, char* out) {
  unsigned long length = 0;
  auto put = [&](unsigned value) {
    if (out != nullptr) out[length] = static_cast<char>(value);
    ++length;
  };
  for (unsigned long i = 0; i < count; ++i) {
    const unsigned unit = static_cast<unsigned>(units[i]);
    const unsigned next = i + 1 < count ? static_cast<unsigned>(units[i + 1]) : 0u;
    if (unit >= 0xD800 && unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      const unsigned code = 0x10000u + ((unit - 0xD800u) << 10) + (next - 0xDC00u);
      put(0xF0 | (code >> 18));
      put(0x80 | ((code >> 12) & 0x3F));
      put(0x80 | ((code >> 6) & 0x3F));
      put(0x80 | (code & 0x3F));
      ++i;
    } else if (unit < 0x80) {
      put(unit);
    } else if (unit < 0x800) {
      put(0xC0 | (unit >> 6));
      put(0x80 | (unit & 0x3F));
    } else {
      put(0xE0 | (unit >> 12));
      put(0x80 | ((unit >> 6) & 0x3F));
      put(0x80 | (unit & 0x3F));
    }
  }
  return length;
}

}  // namespace

bool AnsiToUtf8(const char* ansi, char** outUtf8) {
  WCHAR* wide = nullptr;
  std::size_t units = 0;
  if (Tarvo_WideText_FromBytes(CP_ACP, 0, ansi, &wide, &units) != Tarvo_WideText::Made) return false;
  const bool converted = WideToUtf8(std::span<const WCHAR>(wide, units), outUtf8);
  std::free(wide);
  return converted;
}

bool WideToUtf8(std::span<const WCHAR> units, char** outUtf8) {
  static_assert(sizeof(WCHAR) == 2, "WCHAR is one UTF-16 code unit");
  const auto count = static_cast<unsigned long>(units.size());
  const unsigned long length = Utf16ToUtf8(units.data(), count, nullptr);
  char* utf8 = static_cast<char*>(std::malloc(length + 1));
  if (utf8 == nullptr) return false;
  Utf16ToUtf8(units.data(), count, utf8);
  utf8[length] = '\0';
  *outUtf8 = utf8;
  return true;
}

bool WideToAnsi(std::span<const WCHAR> units, char** outAnsi) {
  char* ansi = nullptr;
  if (Tarvo_WideText_ToBytes(CP_ACP, units, &ansi) != Tarvo_WideText::Made) return false;
  *outAnsi = ansi;
  return true;
}
