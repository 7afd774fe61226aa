// The Windows interfaces the program uses, under their Windows names.
//
// On Windows this is the system header. Elsewhere it is our own small layer (platform/posix/),
// which gives the same names the behaviour the program relies on: files read at explicit
// positions, Windows error codes from GetLastError, window lookup and messages between local
// processes, millisecond ticks, the system time as a FILETIME, the ANSI code page, and the
// process's command line as UTF-16 text.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include "platform/posix/win_types.h"
#endif
