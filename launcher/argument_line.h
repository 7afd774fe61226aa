// The argument line that the messaging client starts the uploader with: the local file's path,
// the upload token and the object key, each followed by a comma.
//
// The line is cut from the front at the first comma, three times. A field is taken only when a
// comma follows it and the comma is not the first byte of what is left, and the split stops at the
// first field it can't take: every later field stays empty. Bytes after the third comma are
// ignored. Quote characters and blanks are ordinary bytes of the fields.
#pragma once

// The three fields as new NUL-terminated texts from malloc, each present (empty when the split
// did not reach it). path holds the raw bytes of the line; its conversion is the caller's.
struct LaunchArguments {
  char* path;
  char* token;
  char* key;
};

// Splits line into *out. Returns false, with *out untouched and nothing allocated, when memory
// runs out.
[[nodiscard]] bool SplitArgumentLine(const char* line, LaunchArguments* out);
// Frees the three texts and nulls them; safe on a released or zeroed record.
void LaunchArguments_Release(LaunchArguments* arguments);
