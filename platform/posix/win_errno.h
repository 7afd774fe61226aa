// The one translation of errno values into Windows error codes, for every part of our layer that
// leaves a code for GetLastError (files, the window sockets and directories).
#pragma once

#include "platform/win_api.h"

// The Windows error code for errno value error; unlisted when the table does not list it. Each
// caller names its own unlisted code: file operations ERROR_INVALID_FUNCTION, the window layer
// ERROR_GEN_FAILURE.
DWORD Win_ErrorFromErrno(int error, DWORD unlisted);
