// The path of the file to upload arrives in the ANSI code page; the upload wants UTF-8.
#pragma once

// Converts a NUL-terminated ANSI text to a new UTF-8 text from malloc (no byte-order mark) and
// returns true. Returns false, with *outUtf8 untouched, when the text can't be measured or
// converted in the ANSI code page (then the caller keeps the raw bytes) or memory runs out.
[[nodiscard]] bool AnsiToUtf8(const char* ansi, char** outUtf8);
