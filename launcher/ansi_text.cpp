#include "launcher/ansi_text.h"

#include <cstdlib>
#include <cstring>

#include "platform/win_api.h"

namespace {

// Writes the UTF-8 form of count UTF-16 units to out (null: only measure) and returns its length
// in bytes. A surrogate pair becomes one four-byte sequence; any other unit, a lone surrogate
// included, becomes one, two or three bytes by its value.
unsigned long Utf16ToUtf8(const unsigned short* units, unsigned long count, char* out) {
  unsigned long length = 0;
  auto put = [&](unsigned value) {
    if (out != nullptr) out[length] = static_cast<char>(value);
    ++length;
  };
  for (unsigned long i = 0; i < count; ++i) {
    const unsigned unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      const unsigned code = 0x10000u + ((unit - 0xD800u) << 10) + (units[i + 1] - 0xDC00u);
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
  // The measure counts the terminator, which the converted text does not keep.
  const int measured = MultiByteToWideChar(CP_ACP, 0, ansi, -1, nullptr, 0);
  if (measured < 1) return false;
  const int unitCount = measured - 1;

  WCHAR* wide = nullptr;
  if (unitCount > 0) {
    wide = static_cast<WCHAR*>(std::malloc(static_cast<std::size_t>(unitCount) * sizeof(WCHAR)));
    if (wide == nullptr) return false;
    // The bytes without their NUL, so the answer fits the units measured above exactly.
    const int converted =
        MultiByteToWideChar(CP_ACP, 0, ansi, static_cast<int>(std::strlen(ansi)), wide, unitCount);
    if (converted != unitCount) {
      std::free(wide);
      return false;
    }
  }
  static_assert(sizeof(WCHAR) == sizeof(unsigned short));
  const auto* units = reinterpret_cast<const unsigned short*>(wide);
  const unsigned long length = Utf16ToUtf8(units, static_cast<unsigned long>(unitCount), nullptr);
  char* utf8 = static_cast<char*>(std::malloc(length + 1));
  if (utf8 == nullptr) {
    std::free(wide);
    return false;
  }
  Utf16ToUtf8(units, static_cast<unsigned long>(unitCount), utf8);
  utf8[length] = '\0';
  std::free(wide);
  *outUtf8 = utf8;
  return true;
}
