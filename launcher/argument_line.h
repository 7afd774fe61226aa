// The argument line that the messaging client starts the uploader with: the local file's path,
// the upload token and the object key, each followed by a comma.
//
// The line is cut from the front at the first comma, three times. A field is taken only when a
// comma follows it and the comma is not the first unit of what is left, and the split stops at the
// first field it can't take: every later field stays empty. Whatever follows the third comma is
// ignored. Quote characters and blanks are ordinary units of the fields.
//
// The line is read from the process's UTF-16 command line (GetCommandLineW) after the program
// name, and cut there: the path goes straight to UTF-8, so every name the file system can hold
// reaches the upload, and a character that merely looks like a comma (U+FF0C) stays part of its
// field. Token and key are converted to the ANSI code page, the very bytes the system's narrow
// line carries. Only where there is no wide line is the narrow line (WinMain's) cut, byte by byte,
// with the path converted from the ANSI code page. Both cuts follow the one rule above.
#pragma once

#include "platform/win_api.h"

// The three fields as new NUL-terminated texts from malloc, each present (empty when the split
// did not reach it).
struct LaunchArguments {
  char* path;
  char* token;
  char* key;
};

// Splits line into *out; path holds the raw bytes of the line, its conversion is the caller's.
// Returns false, with *out untouched and nothing allocated, when memory runs out.
[[nodiscard]] bool SplitArgumentLine(const char* line, LaunchArguments* out);
// Splits the UTF-16 line into *out: path in UTF-8, token and key in the ANSI code page. Returns
// false, with *out untouched and nothing allocated, when a field can't be converted or memory runs
// out.
[[nodiscard]] bool SplitWideArgumentLine(const WCHAR* line, LaunchArguments* out);
// Frees the three texts and nulls them; safe on a released or zeroed record.
void LaunchArguments_Release(LaunchArguments* arguments);

// The argument line within a whole command line: after the program name, which ends at the first
// blank (a unit from 0x01 to 0x20) outside double quotes, a quote turning quoting on or off, and
// after the blanks that follow it. The rule by which the system's start-up code hands WinMain its
// line.
const WCHAR* SkipProgramName(const WCHAR* commandLine);

enum class ArgumentLineRead {
  Empty,   // the line is empty: the run does nothing at all
  Taken,   // *out holds the three fields
  Failed,  // memory ran out; nothing allocated
};

// Reads the run's fields: from the wide command line when there is one (not null), else from the
// narrow argument line, whose path is then converted from the ANSI code page (or kept raw when it
// can't be). The narrow line is also taken when a field of the wide one can't be converted.
[[nodiscard]] ArgumentLineRead ReadArgumentLine(const WCHAR* wideCommandLine, const char* narrowLine,
                                                LaunchArguments* out);
