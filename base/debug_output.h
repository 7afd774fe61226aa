// The debug output: where the program says what support needs to know about a failed upload
// (base/debug_line.h), the way Windows programs without a console do it. On Windows each line goes
// to OutputDebugStringW, which debuggers and debug output viewers show and which costs next to
// nothing when none listens; on Linux the platform layer's OutputDebugStringW appends it to the
// file that TARVO_DEBUG_OUTPUT names, when it names one it may use (platform/posix/debug_output_file.h).
// Nothing goes to standard error.
#pragma once

#include <cstddef>

// Hands one line (UTF-8, without its line feed) to the debug output, followed by a line feed.
// A longer line than Tarvo_DebugLine_MaxBytes is cut; bytes that are no UTF-8 may come out as
// U+FFFD.
void Tarvo_DebugOutput_Write(const char* line, std::size_t length);
