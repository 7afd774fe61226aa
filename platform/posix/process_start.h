// What the start-up code hands our layer before WinMain runs (startup_main.cpp).
#pragma once

#include "platform/win_api.h"

// Makes line (UTF-16, NUL-terminated, program name first; owned by the caller, which keeps it
// until WinMain returns) the answer of GetCommandLineW. Null: no command line is available.
void Tarvo_Posix_SetCommandLine(LPWSTR line);
