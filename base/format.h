// The message formatter and the error log.
//
// Tarvo_Format_Append expands %-directives through a 128-entry table of handlers, one slot per
// 7-bit character. A directive is exactly "%" and one character: no flags, widths or length
// modifiers. A character without a handler (and any byte of 128 or above) is copied together
// with its "%" and takes no argument. The table is empty until Tarvo_Format_InstallDirectives
// fills it at start-up; it is read-only afterwards.
//
//   %d int32_t   %u uint32_t   %D int64_t   %U uint64_t
//   %s text or null ("(null)")   %S text, appended as URL-safe Base64 with padding
//   %E Tarvo_Status              %% one "%"
#pragma once

#include <cstdarg>

#include "base/text_buffer.h"

// A handler takes its arguments from *args (advancing it) and appends its output.
using Tarvo_DirectiveHandler = void (*)(Tarvo_TextBuffer* buffer, va_list* args);

void Tarvo_Format_InstallDirectives();
void Tarvo_Format_Append(Tarvo_TextBuffer* buffer, const char* format, va_list args);
void Tarvo_Format_AppendF(Tarvo_TextBuffer* buffer, const char* format, ...);

// The six level names, in order; the error log writes at "[ERROR]".
inline constexpr const char* Tarvo_LogLevelNames[6] = {"[DEBUG]", "[INFO]",  "[WARN]",
                                                       "[ERROR]", "[PANIC]", "[FATAL]"};

// Writes "[ERROR]", a blank, the expanded format and a line feed to standard error in one write.
void Tarvo_ErrorLog_Write(const char* format, ...);
