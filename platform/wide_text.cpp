#include "platform/wide_text.h"

#include <climits>
#include <cstdlib>

namespace {

// A new buffer of count elements of T and one more for the terminator, or null (with the
// system's error set) when memory lacks.
template <typename T>
T* NewText(std::size_t count) {
  auto* text = static_cast<T*>(std::malloc((count + 1) * sizeof(T)));
  if (text == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return text;
}

}  // namespace

Tarvo_WideText Tarvo_WideText_FromBytes(UINT codePage, DWORD flags, std::string_view bytes, WCHAR** outText,
                                        std::size_t* outUnits) {
  *outText = nullptr;
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return Tarvo_WideText::NotConvertible;
  }
  const int length = static_cast<int>(bytes.size());
  int units = 0;
  if (length > 0) {
    units = MultiByteToWideChar(codePage, flags, bytes.data(), length, nullptr, 0);
    if (units <= 0) return Tarvo_WideText::NotConvertible;
  }
  WCHAR* text = NewText<WCHAR>(static_cast<std::size_t>(units));
  if (text == nullptr) return Tarvo_WideText::NoMemory;
  if (length > 0 && MultiByteToWideChar(codePage, flags, bytes.data(), length, text, units) != units) {
    const DWORD error = GetLastError();
    std::free(text);
    SetLastError(error);
    return Tarvo_WideText::NotConvertible;
  }
  text[units] = 0;
  *outText = text;
  if (outUnits != nullptr) *outUnits = static_cast<std::size_t>(units);
  return Tarvo_WideText::Made;
}

Tarvo_WideText Tarvo_WideText_ToBytes(UINT codePage, std::span<const WCHAR> units, char** outText,
                                      std::size_t* outLength) {
  *outText = nullptr;
  if (units.size() > static_cast<std::size_t>(INT_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return Tarvo_WideText::NotConvertible;
  }
  const int count = static_cast<int>(units.size());
  int length = 0;
  if (count > 0) {
    length = WideCharToMultiByte(codePage, 0, units.data(), count, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return Tarvo_WideText::NotConvertible;
  }
  char* text = NewText<char>(static_cast<std::size_t>(length));
  if (text == nullptr) return Tarvo_WideText::NoMemory;
  if (count > 0 && WideCharToMultiByte(codePage, 0, units.data(), count, text, length, nullptr, nullptr) != length) {
    const DWORD error = GetLastError();
    std::free(text);
    SetLastError(error);
    return Tarvo_WideText::NotConvertible;
  }
  text[length] = '\0';
  *outText = text;
  if (outLength != nullptr) *outLength = static_cast<std::size_t>(length);
  return Tarvo_WideText::Made;
}

std::span<const WCHAR> Tarvo_WideText_Units(const WCHAR* text) {
  if (text == nullptr) return {};
  std::size_t count = 0;
  while (text[count] != 0) ++count;
  return {text, count};
}
