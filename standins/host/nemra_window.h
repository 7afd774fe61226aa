// The window of nemra-host, behind a small interface with one backend per system: on Linux our
// window layer (nemra_window_posix.cpp), on Windows a real window and its message loop.
//
// The message handling itself (the progress bar, the --log lines, the options) is portable and
// lives in nemra_host.cpp; a backend only registers the window, runs the loop and hands over the
// messages that matter to the host: WM_COPYDATA and application messages (WM_USER and above).
#pragma once

#include "platform/win_api.h"

struct NemraWindow;

// Handles one message. For WM_COPYDATA lParam is the address of the COPYDATASTRUCT. sent is TRUE
// for a message from SendMessageA (the result goes back to its caller), FALSE for a posted one.
using NemraMessageHandler = LRESULT (*)(void* context, UINT message, WPARAM wParam, LPARAM lParam, BOOL sent);

// Registers the window; FindWindowA finds it from the moment this returns. Null on failure, with
// a short reason for the user in *outReason (a static text).
NemraWindow* NemraWindow_Create(const char* className, const char* title, const char** outReason);
// Runs the message loop until NemraWindow_Quit or an interrupt (Ctrl+C, SIGTERM). FALSE when the
// loop failed.
BOOL NemraWindow_Run(NemraWindow* window, NemraMessageHandler handler, void* context);
// Ends the loop after the message in hand; called from the handler.
void NemraWindow_Quit(NemraWindow* window);
// Removes the window; null does nothing.
void NemraWindow_Destroy(NemraWindow* window);

// Holds the calling thread for ms milliseconds (a slow host's answer).
void NemraWindow_SleepMs(unsigned ms);
// TRUE when standard output is a terminal (the progress bar then redraws one line in place).
BOOL NemraWindow_StdoutIsTerminal();
