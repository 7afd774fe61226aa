// MultiByteToWideChar: bytes of a code page to UTF-16 code units.
//
// The ANSI code page (CP_ACP) is the character set of the process locale, as set by the start-up
// code from the environment; CP_UTF8 is UTF-8. The conversion runs through iconv into UTF-16.
// A byte sequence that is not valid in the source character set fails the whole conversion with
// ERROR_NO_UNICODE_TRANSLATION, so a caller that can't convert keeps its raw bytes.
#include <iconv.h>
#include <langinfo.h>

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/win_api.h"

namespace {

constexpr std::size_t kChunkBytes = 512;

// Converts in[0..inLength) to UTF-16LE. With out null, only counts the units (through a scratch
// chunk); otherwise writes at most outUnits units. Returns the unit count, or -1 with the Windows
// error code set.
long ConvertToUtf16(const char* charset, const char* in, std::size_t inLength, WCHAR* out,
                    std::size_t outUnits) {
  // UTF-16 in the machine's own byte order, so the units can be stored as they come.
  iconv_t cd = iconv_open(std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  char* inCursor = const_cast<char*>(in);  // iconv's signature; it does not write through it
  std::size_t inLeft = inLength;
  std::size_t units = 0;
  long result = 0;
  char scratch[kChunkBytes];
  while (inLeft > 0) {
    char* outCursor;
    std::size_t outLeft;
    if (out == nullptr) {
      outCursor = scratch;
      outLeft = sizeof scratch;
    } else {
      outCursor = reinterpret_cast<char*>(out + units);
      outLeft = (outUnits - units) * sizeof(WCHAR);
    }
    const std::size_t outStart = outLeft;
    const std::size_t done = iconv(cd, &inCursor, &inLeft, &outCursor, &outLeft);
    units += (outStart - outLeft) / sizeof(WCHAR);
    if (done != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG && out == nullptr) continue;  // scratch full: count on
    if (errno == E2BIG) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
    } else {  // EILSEQ: invalid sequence; EINVAL: incomplete sequence at the end
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    }
    result = -1;
    break;
  }
  iconv_close(cd);
  if (result < 0) return -1;
  return static_cast<long>(units);
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int textLength, LPWSTR out, int outLength) {
  (void)flags;  // every invalid sequence fails, as with MB_ERR_INVALID_CHARS
  if (text == nullptr || textLength == 0 || textLength < -1 || outLength < 0 ||
      (out == nullptr && outLength != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char* charset;
  if (codePage == CP_ACP) {
    charset = nl_langinfo(CODESET);
  } else if (codePage == CP_UTF8) {
    charset = "UTF-8";
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Length -1: the text up to and including its NUL, so the answer counts the terminator.
  const std::size_t length = textLength == -1 ? std::strlen(text) + 1 : static_cast<std::size_t>(textLength);
  const long units = ConvertToUtf16(charset, text, length, outLength == 0 ? nullptr : out,
                                    static_cast<std::size_t>(outLength));
  if (units < 0) return 0;
  if (units > 0x7fffffffL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  SetLastError(ERROR_SUCCESS);
  return static_cast<int>(units);
}
