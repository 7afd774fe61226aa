#include "platform/wide_text.h"

#include <climits>
#include <cstdlib>

namespace {

// The measure, allocate and convert of one direction. convert(input, count, out, capacity) is
// the system's call: with a null out and capacity 0 it measures, else it writes; either way it
// answers the length of the result, 0 on failure. The system refuses an input of length 0, so
// the empty text is made here.
template <typename In, typename Out, typename Convert>
Tarvo_WideText ConvertText(std::span<const In> input, Out** outText, std::size_t* outLength,
                           Convert convert) {
  *outText = nullptr;
  if (input.size() > static_cast<std::size_t>(INT_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return Tarvo_WideText::NotConvertible;
  }
  const int length = static_cast<int>(input.size());
  int produced = 0;
  if (length > 0) {
    produced = convert(input.data(), length, nullptr, 0);
    if (produced <= 0) return Tarvo_WideText::NotConvertible;
  }
  auto* text = static_cast<Out*>(std::malloc((static_cast<std::size_t>(produced) + 1) * sizeof(Out)));
  if (text == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return Tarvo_WideText::NoMemory;
  }
  if (length > 0 && convert(input.data(), length, text, produced) != produced) {
    const DWORD error = GetLastError();
    std::free(text);
    SetLastError(error);
    return Tarvo_WideText::NotConvertible;
  }
  text[produced] = 0;
  *outText = text;
  if (outLength != nullptr) *outLength = static_cast<std::size_t>(produced);
  return Tarvo_WideText::Made;
}

}  // namespace

Tarvo_WideText Tarvo_WideText_FromBytes(UINT codePage, DWORD flags, std::string_view bytes, WCHAR** outText,
                                        std::size_t* outUnits) {
  return ConvertText(std::span<const char>(bytes.data(), bytes.size()), outText, outUnits,
                     [&](const char* in, int count, WCHAR* out, int capacity) {
                       return MultiByteToWideChar(codePage, flags, in, count, out, capacity);
                     });
}

Tarvo_WideText Tarvo_WideText_ToBytes(UINT codePage, std::span<const WCHAR> units, char** outText,
                                      std::size_t* outLength) {
  return ConvertText(units, outText, outLength, [&](const WCHAR* in, int count, char* out, int capacity) {
    return WideCharToMultiByte(codePage, 0, in, count, out, capacity, nullptr, nullptr);
  });
}

std::span<const WCHAR> Tarvo_WideText_Units(const WCHAR* text) {
  if (text == nullptr) return {};
  std::size_t count = 0;
  while (text[count] != 0) ++count;
  return {text, count};
}
