// GetCommandLineW: the command line that the start-up code built from the program's arguments.
#include "platform/posix/process_start.h"

namespace {

LPWSTR commandLine = nullptr;

}  // namespace

void Tarvo_Posix_SetCommandLine(LPWSTR line) {
  commandLine = line;
}

LPWSTR GetCommandLineW() {
  return commandLine;
}
