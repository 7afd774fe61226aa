#include "launcher/ansi_text.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/win_api.h"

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
  const bool converted =
      WideToUtf8(std::span<const WCHAR>(wide, static_cast<std::size_t>(unitCount)), outUtf8);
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
  if (units.size() > static_cast<std::size_t>(INT_MAX)) return false;
  const int count = static_cast<int>(units.size());
  int length = 0;
  // A length of 0 is refused by the system's call, so the empty text is made here.
  if (count > 0) {
    length = WideCharToMultiByte(CP_ACP, 0, units.data(), count, nullptr, 0, nullptr, nullptr);
    if (length < 1) return false;
  }
  char* ansi = static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1));
  if (ansi == nullptr) return false;
  if (count > 0 &&
      WideCharToMultiByte(CP_ACP, 0, units.data(), count, ansi, length, nullptr, nullptr) != length) {
    std::free(ansi);
    return false;
  }
  ansi[length] = '\0';
  *outAnsi = ansi;
  return true;
}
