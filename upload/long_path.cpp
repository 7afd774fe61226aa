#include "upload/long_path.h"

#include <cstdlib>
#include <cstring>

namespace {

using WideView = std::basic_string_view<WCHAR>;

constexpr WCHAR kLongPrefix[] = {'\\', '\\', '?', '\\'};
constexpr WCHAR kUncPrefix[] = {'\\', '\\', '?', '\\', 'U', 'N', 'C'};

bool IsSeparator(WCHAR unit) {
  return unit == '\\' || unit == '/';
}

bool IsDriveLetter(WCHAR unit) {
  return (unit >= 'A' && unit <= 'Z') || (unit >= 'a' && unit <= 'z');
}

bool IsDrivePath(WideView path) {
  return path.size() >= 3 && IsDriveLetter(path[0]) && path[1] == ':' && IsSeparator(path[2]);
}

bool IsUncPath(WideView path) {
  return path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]);
}

WCHAR* CopyOf(WideView text) {
  auto* copy = static_cast<WCHAR*>(std::malloc((text.size() + 1) * sizeof(WCHAR)));
  if (copy == nullptr) return nullptr;
  if (!text.empty()) std::memcpy(copy, text.data(), text.size() * sizeof(WCHAR));
  copy[text.size()] = 0;
  return copy;
}

// The next segment of rest (up to a separator or its end), taken off rest with its separators.
WideView TakeSegment(WideView* rest) {
  std::size_t end = 0;
  while (end < rest->size() && !IsSeparator((*rest)[end])) ++end;
  const WideView segment = rest->substr(0, end);
  while (end < rest->size() && IsSeparator((*rest)[end])) ++end;
  rest->remove_prefix(end);
  return segment;
}

bool IsDot(WideView segment) {
  return segment.size() == 1 && segment[0] == '.';
}

bool IsDotDot(WideView segment) {
  return segment.size() == 2 && segment[0] == '.' && segment[1] == '.';
}

// Writes the \\?\ form of an absolute path to out, which has room for it, and returns its length.
//
// The root stays as it is: "\\?\" and the drive ("C:"), or "\\?\UNC" and server and share. The
// segments after it are written one by one, each after one backslash; ".." takes back the one
// written before it, so the text written so far is also the stack of segments.
std::size_t WriteLongForm(WideView path, WCHAR* out) {
  std::size_t length = 0;
  auto put = [&](WideView text) {
    std::memcpy(out + length, text.data(), text.size() * sizeof(WCHAR));
    length += text.size();
  };
  constexpr WCHAR backslash[] = {'\\'};
  WideView rest = path;
  if (IsDrivePath(path)) {
    put(WideView(kLongPrefix, 4));
    put(path.substr(0, 2));
    rest.remove_prefix(2);
  } else {
    put(WideView(kUncPrefix, 7));
    rest.remove_prefix(2);
    // Server and share are the root: ".." never climbs above them.
    for (int part = 0; part < 2 && !rest.empty(); ++part) {
      put(WideView(backslash, 1));
      put(TakeSegment(&rest));
    }
  }
  const std::size_t root = length;
  while (!rest.empty() && IsSeparator(rest[0])) rest.remove_prefix(1);
  while (!rest.empty()) {
    const WideView segment = TakeSegment(&rest);
    if (IsDot(segment)) continue;
    if (IsDotDot(segment)) {
      while (length > root && out[length - 1] != '\\') --length;
      if (length > root) --length;  // the backslash before the segment
      continue;
    }
    put(WideView(backslash, 1));
    put(segment);
  }
  // A path that ends in a separator names a folder; so does its form. A bare root keeps one too.
  if (IsSeparator(path.back()) || length == root) put(WideView(backslash, 1));
  return length;
}

// "\\?\" or "\\.\" (either slash): the path already bypasses the system's normalisation.
bool IsPrefixed(WideView path) {
  return path.size() >= 4 && IsSeparator(path[0]) && IsSeparator(path[1]) &&
         (path[2] == '?' || path[2] == '.') && IsSeparator(path[3]);
}

}  // namespace

bool Tarvo_LongPath_IsAbsolute(WideView path) {
  return IsDrivePath(path) || IsUncPath(path);
}

bool Tarvo_LongPath_Form(WideView path, WCHAR** outPath) {
  if (path.size() < Tarvo_LongPath_Limit || IsPrefixed(path)) {
    WCHAR* copy = CopyOf(path);
    if (copy == nullptr) return false;
    *outPath = copy;
    return true;
  }
  if (!Tarvo_LongPath_IsAbsolute(path)) return false;
  // The form is never longer than the path and its prefix ("\\?\UNC" for the "\\" it replaces,
  // plus a separator a bare root may gain), since "." and ".." only take units away.
  const std::size_t bound = path.size() + 8;
  auto* form = static_cast<WCHAR*>(std::malloc((bound + 1) * sizeof(WCHAR)));
  if (form == nullptr) return false;
  const std::size_t length = WriteLongForm(path, form);
  form[length] = 0;
  *outPath = form;
  return true;
}

#if defined(_WIN32)
bool Tarvo_LongPath_ForOpen(const WCHAR* path, WCHAR** outPath) {
  const WideView given(path);
  if (Tarvo_LongPath_IsAbsolute(given) || given.empty()) {
    if (Tarvo_LongPath_Form(given, outPath)) return true;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  // The answer counts the terminator when the buffer is too small, and not when it fits.
  const DWORD measured = GetFullPathNameW(path, 0, nullptr, nullptr);
  if (measured == 0) return false;
  auto* full = static_cast<WCHAR*>(std::malloc(measured * sizeof(WCHAR)));
  if (full == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  const DWORD length = GetFullPathNameW(path, measured, full, nullptr);
  bool made = false;
  if (length > 0 && length < measured) {
    // A path whose full form is short opens as it was given, with the system's own rules.
    made = Tarvo_LongPath_Form(length < Tarvo_LongPath_Limit ? given : WideView(full, length), outPath);
    if (!made)
      SetLastError(Tarvo_LongPath_IsAbsolute(WideView(full, length)) ? ERROR_NOT_ENOUGH_MEMORY
                                                                     : ERROR_INVALID_NAME);
  } else if (length >= measured) {
    SetLastError(ERROR_INVALID_NAME);  // the folder changed between the two calls
  }
  std::free(full);
  return made;
}
#endif
