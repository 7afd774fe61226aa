// The launcher's text conversions: the path of the file to upload reaches the upload as UTF-8,
// whether the argument line arrives as UTF-16 text or in the ANSI code page; token and key keep
// the ANSI bytes they have always had.
#pragma once

#include <span>

#include "platform/win_api.h"

// Converts a NUL-terminated ANSI text to a new UTF-8 text from malloc (no byte-order mark) and
// returns true. Returns false, with *outUtf8 untouched, when the text can't be measured or
// converted in the ANSI code page (then the caller keeps the raw bytes) or memory runs out.
[[nodiscard]] bool AnsiToUtf8(const char* ansi, char** outUtf8);

// Converts UTF-16 units to a new NUL-terminated UTF-8 text from malloc (no byte-order mark) and
// returns true; a surrogate pair becomes one four-byte sequence, any other unit (a lone surrogate
// too) one to three bytes by its value. Returns false, with *outUtf8 untouched, when memory runs
// out.
[[nodiscard]] bool WideToUtf8(std::span<const WCHAR> units, char** outUtf8);

// Converts UTF-16 units to a new NUL-terminated text from malloc in the ANSI code page
// (WideCharToMultiByte, CP_ACP, flags 0: the conversion the system applies to make the narrow
// command line) and returns true. Returns false, with *outAnsi untouched, when the conversion
// fails or memory runs out.
[[nodiscard]] bool WideToAnsi(std::span<const WCHAR> units, char** outAnsi);
