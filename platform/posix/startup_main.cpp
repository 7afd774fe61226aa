// The start-up code of a program: what the system does on Windows before WinMain.
//
// WinMain receives the command line after the program name and after the blanks that follow it,
// as one text that is not split into words. Here the program's arguments are joined by single
// blanks and the leading bytes 0x01 to 0x20 are removed. The ANSI code page is the character set
// of the locale named by the environment, so the locale is set from it first. WinMain's result is
// the exit code.
//
// A program variant may name a function to run before anything else by defining
// TARVO_STARTUP_PREPARE (the test variant of the uploader points the service hosts at local
// stand-ins that way).
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "platform/win_api.h"

#if defined(TARVO_STARTUP_PREPARE)
void TARVO_STARTUP_PREPARE();
#endif

int main(int argc, char** argv) {
#if defined(TARVO_STARTUP_PREPARE)
  TARVO_STARTUP_PREPARE();
#endif
  std::setlocale(LC_ALL, "");

  std::size_t length = 1;
  for (int i = 1; i < argc; ++i) length += std::strlen(argv[i]) + 1;
  char* line = static_cast<char*>(std::malloc(length));
  if (line == nullptr) return 1;
  char* end = line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) *end++ = ' ';
    const std::size_t n = std::strlen(argv[i]);
    std::memcpy(end, argv[i], n);
    end += n;
  }
  *end = '\0';

  char* start = line;
  while (*start >= 0x01 && *start <= 0x20) ++start;

  const int result = WinMain(nullptr, nullptr, start, 1 /* SW_SHOWNORMAL */);
  std::free(line);
  return result;
}
