// Paths of MAX_PATH (260) units and more: the system's path interfaces refuse them, unless the path
// is in the \\?\ form, which turns off the system's normalisation and with it the limit.
//
//   C:\dir\file          ->  \\?\C:\dir\file
//   \\server\share\file  ->  \\?\UNC\server\share\file
//
// The form is made only for paths that need it: a shorter path opens as it is, with the system's
// own normalisation, as it always has. Because the \\?\ form takes every name literally, the
// conversion does the normalisation itself: forward slashes become backslashes, runs of separators
// one, "." segments go and ".." segments take the segment before them with them (never the drive or
// the server and share). A path already in the \\?\ form (or the \\.\ device form, with either
// slash) is left alone. A relative path (no drive, a drive without a separator after it, or one
// that starts at the root of the current drive) is made absolute with GetFullPathNameW first,
// which resolves it against the current folder, "." and ".." included; it is measured then, and
// opened as it was given when its full form is short.
#pragma once

#include <string_view>

#include "platform/win_api.h"

// The length in UTF-16 units from which a path is opened in the \\?\ form.
inline constexpr std::size_t Tarvo_LongPath_Limit = MAX_PATH;

// True for a drive path with its separator ("C:\", "C:/") and for a UNC path ("\\", "//").
bool Tarvo_LongPath_IsAbsolute(std::basic_string_view<WCHAR> path);

// The form to open path by, as a new NUL-terminated text from malloc in *outPath: path unchanged
// when it is shorter than Tarvo_LongPath_Limit or already in the \\?\ or \\.\ form, else the
// \\?\ form. Returns false, with *outPath untouched, when memory runs out or when a path that needs the
// form is relative: it must be made absolute first (Tarvo_LongPath_ForOpen does).
[[nodiscard]] bool Tarvo_LongPath_Form(std::basic_string_view<WCHAR> path, WCHAR** outPath);

#if defined(_WIN32)
// Tarvo_LongPath_Form of path, a relative path first made absolute with GetFullPathNameW (and
// given back unchanged when that is shorter than Tarvo_LongPath_Limit). Returns
// false, with the Windows error code for GetLastError, when that fails or memory runs out.
[[nodiscard]] bool Tarvo_LongPath_ForOpen(const WCHAR* path, WCHAR** outPath);
#endif
