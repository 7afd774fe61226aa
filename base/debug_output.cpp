// The debug output over OutputDebugStringW: the UTF-8 line becomes UTF-16 on the stack, with a
// line feed, as debug output viewers split what they receive into lines.
#include "base/debug_output.h"

#include "base/debug_line.h"
#include "platform/win_api.h"

void Tarvo_DebugOutput_Write(const char* line, std::size_t length) {
  // UTF-8 never takes fewer bytes than UTF-16 takes units, so the line fits, with its line feed.
  WCHAR wide[Tarvo_DebugLine_MaxBytes + 2];
  if (length > Tarvo_DebugLine_MaxBytes) length = Tarvo_DebugLine_MaxBytes;
  int units = 0;
  if (length > 0) {
    units = MultiByteToWideChar(CP_UTF8, 0, line, static_cast<int>(length), wide, Tarvo_DebugLine_MaxBytes);
    if (units <= 0) return;
  }
  wide[units] = u'\n';
  wide[units + 1] = u'\0';
  OutputDebugStringW(wide);
}
