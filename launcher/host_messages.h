// The messages to the messaging client's main window: throttled progress records by WM_COPYDATA
// during the transfer, then one completion message with the result code.
//
// The process-wide state below is written by WinMain before the upload and read (the tick also
// written) only by the progress reporter, on the same thread, so it takes no lock.
#pragma once

#include <cstdint>

#include "platform/win_api.h"

inline constexpr const char* HostWindowClass = "NemraMainWindow";
inline constexpr const char* HostWindowTitle = "Nemra";
inline constexpr UINT WM_UPLOAD_RESULT = 0x1105;  // WM_USER + 3333; lParam 0 on 200, else the code
inline constexpr DWORD ProgressIntervalMs = 200;

extern HWND hostWindow;        // null when no window was found
extern const char* uploadKey;  // the object key, bytes unchanged; never null
extern DWORD lastReportTick;   // the last record's tick, or the upload's start

// Whether a progress record is due at tick now when the last one (or the upload's start) was at
// tick last: ProgressIntervalMs or more between them, as an unsigned 32-bit difference, so the
// tick counter's wrap after 49.7 days does no harm.
bool ProgressRecordDue(DWORD now, DWORD last);
// Looks the host window up by class and title and stores the result in hostWindow.
void FindHostWindow();
// The upload's progress hook: a record when ProgressRecordDue says so for the current tick and
// lastReportTick, so none in the first interval after lastReportTick was primed.
void ReportUploadProgress(std::uint32_t total, std::uint32_t sent);
// Posts WM_UPLOAD_RESULT to the host window, when there is one, without waiting.
void PostUploadResult(std::int32_t code);
