// UTF-16 text at the platform's edge: bytes in a code page to the system's UTF-16 text and back,
// through MultiByteToWideChar and WideCharToMultiByte, measured, allocated and converted in one
// place.
//
// Each result is a new text from malloc, NUL-terminated; the caller frees it. The length given
// back leaves the terminator out. An empty input gives an empty text (the system's calls refuse
// a length of 0, so that case is made here).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "platform/win_api.h"

enum class Tarvo_WideText {
  Made,            // *outText holds the converted text
  NotConvertible,  // the system's call refused the input (with flags such as MB_ERR_INVALID_CHARS,
                   // bytes that are no text in the code page); GetLastError says why
  NoMemory,        // no memory for the result; GetLastError is ERROR_NOT_ENOUGH_MEMORY
};

// bytes in codePage (flags as MultiByteToWideChar takes them) to UTF-16. On success *outText
// holds the text and, when outUnits is not null, *outUnits its length in units; otherwise
// *outText is null.
[[nodiscard]] Tarvo_WideText Tarvo_WideText_FromBytes(UINT codePage, DWORD flags, std::string_view bytes,
                                                      WCHAR** outText, std::size_t* outUnits = nullptr);

// UTF-16 units to bytes in codePage (WideCharToMultiByte with flags 0 and the system's default
// character). On success *outText holds the text and, when outLength is not null, *outLength
// its length in bytes; otherwise *outText is null.
[[nodiscard]] Tarvo_WideText Tarvo_WideText_ToBytes(UINT codePage, std::span<const WCHAR> units,
                                                    char** outText, std::size_t* outLength = nullptr);

// The units of a NUL-terminated UTF-16 text, without the terminator; an empty span for null.
std::span<const WCHAR> Tarvo_WideText_Units(const WCHAR* text);
