// MultiByteToWideChar and WideCharToMultiByte: bytes of a code page to UTF-16 code units and back.
//
// The ANSI code page (CP_ACP) is the character set of the process locale, as set by the start-up
// code from the environment; CP_UTF8 is UTF-8. The conversions run through iconv. A sequence that
// is not valid in the source, or a character the target lacks, fails the whole conversion with
// ERROR_NO_UNICODE_TRANSLATION, so a caller that can't convert keeps its raw text.
#include <iconv.h>
#include <langinfo.h>

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/win_api.h"

namespace {

constexpr std::size_t kChunkBytes = 512;

// UTF-16 in the machine's own byte order, so the units can be stored and read as they are.
constexpr const char* kUtf16 = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

// Converts in[0..inBytes) from the character set `from` to `to`. With out null, only counts the
// bytes of the result (through a scratch chunk); otherwise writes at most outBytes bytes. Returns
// the byte count, or -1 with the Windows error code set.
long Convert(const char* to, const char* from, const char* in, std::size_t inBytes, char* out,
             std::size_t outBytes) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  char* inCursor = const_cast<char*>(in);  // iconv's signature; it does not write through it
  std::size_t inLeft = inBytes;
  std::size_t written = 0;
  long result = 0;
  char scratch[kChunkBytes];
  while (inLeft > 0) {
    char* outCursor = out == nullptr ? scratch : out + written;
    std::size_t outLeft = out == nullptr ? sizeof scratch : outBytes - written;
    const std::size_t outStart = outLeft;
    const std::size_t done = iconv(cd, &inCursor, &inLeft, &outCursor, &outLeft);
    written += outStart - outLeft;
    if (done != static_cast<std::size_t>(-1)) {
      // glibc counts characters it replaced in the result; a replacement is a loss, not a match.
      if (done > 0) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        result = -1;
        break;
      }
      continue;
    }
    if (errno == E2BIG && out == nullptr) continue;  // scratch full: count on
    if (errno == E2BIG) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
    } else {  // EILSEQ: invalid or unmappable sequence; EINVAL: incomplete sequence at the end
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    }
    result = -1;
    break;
  }
  iconv_close(cd);
  if (result < 0) return -1;
  if (written > 0x7fffffffUL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  return static_cast<long>(written);
}

// The iconv name of a code page, or null (with the error set) for one this layer does not know.
const char* CharsetOf(UINT codePage) {
  if (codePage == CP_ACP) return nl_langinfo(CODESET);
  if (codePage == CP_UTF8) return "UTF-8";
  SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

// The checks both conversions make of their arguments (a text, a length of -1 or more but not 0,
// and an output that is null exactly when its size is 0), then the code page's iconv name; null,
// with the error set, when either fails.
template <typename In, typename Out>
const char* CharsetOfCall(UINT codePage, const In* text, int textLength, const Out* out, int outLength) {
  if (text == nullptr || textLength == 0 || textLength < -1 || outLength < 0 ||
      (out == nullptr && outLength != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return CharsetOf(codePage);
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int textLength, LPWSTR out, int outLength) {
  (void)flags;  // every invalid sequence fails, as with MB_ERR_INVALID_CHARS
  const char* charset = CharsetOfCall(codePage, text, textLength, out, outLength);
  if (charset == nullptr) return 0;
  // Length -1: the text up to and including its NUL, so the answer counts the terminator.
  const std::size_t length = textLength == -1 ? std::strlen(text) + 1 : static_cast<std::size_t>(textLength);
  const long bytes =
      Convert(kUtf16, charset, text, length, outLength == 0 ? nullptr : reinterpret_cast<char*>(out),
              static_cast<std::size_t>(outLength) * sizeof(WCHAR));
  if (bytes < 0) return 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<int>(static_cast<std::size_t>(bytes) / sizeof(WCHAR));
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR text, int textLength, LPSTR out, int outLength,
                        LPCSTR defaultChar, BOOL* usedDefaultChar) {
  (void)flags;
  (void)defaultChar;
  if (usedDefaultChar != nullptr) *usedDefaultChar = FALSE;
  const char* charset = CharsetOfCall(codePage, text, textLength, out, outLength);
  if (charset == nullptr) return 0;
  std::size_t units = 0;
  if (textLength == -1) {
    while (text[units] != 0) ++units;
    ++units;  // the terminator is part of the input, and of the answer
  } else {
    units = static_cast<std::size_t>(textLength);
  }
  const long bytes = Convert(charset, kUtf16, reinterpret_cast<const char*>(text), units * sizeof(WCHAR),
                             outLength == 0 ? nullptr : out, static_cast<std::size_t>(outLength));
  if (bytes < 0) return 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<int>(bytes);
}
