// The start-up code of a program: what the system does on Windows before WinMain.
//
// WinMain receives the command line after the program name and after the blanks that follow it,
// as one text that is not split into words. Here the program's arguments are joined by single
// blanks and the leading bytes 0x01 to 0x20 are removed. The ANSI code page is the character set
// of the locale named by the environment, so the locale is set from it first. WinMain's result is
// the exit code.
//
// The whole command line is also kept as UTF-16 text for GetCommandLineW, as the system keeps it:
// the program name in double quotes (any quote characters of the name left out), a blank, and
// the same joined arguments, read in the ANSI code page. So the wide line holds exactly the
// bytes the narrow one does. When those bytes are not text in that code page (a name in another
// encoding than the locale's), there is no wide line: GetCommandLineW answers null, and WinMain
// takes the narrow line.
//
// A program variant may name a function to run before anything else by defining
// TARVO_STARTUP_PREPARE (the test variant of the uploader points the service hosts at local
// stand-ins that way).
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "platform/posix/process_start.h"
#include "platform/wide_text.h"
#include "platform/win_api.h"

#if defined(TARVO_STARTUP_PREPARE)
void TARVO_STARTUP_PREPARE();
#endif

namespace {

// The command line "name" arguments as UTF-16 text from malloc, or null when it can't be made.
LPWSTR WideCommandLine(const char* name, const char* arguments) {
  const std::size_t nameLength = std::strlen(name);
  const std::size_t argumentsLength = std::strlen(arguments);
  char* bytes = static_cast<char*>(std::malloc(nameLength + argumentsLength + 4));
  if (bytes == nullptr) return nullptr;
  char* end = bytes;
  *end++ = '"';
  for (std::size_t i = 0; i < nameLength; ++i) {
    if (name[i] != '"') *end++ = name[i];
  }
  *end++ = '"';
  *end++ = ' ';
  std::memcpy(end, arguments, argumentsLength + 1);

  LPWSTR wide = nullptr;
  (void)Tarvo_WideText_FromBytes(CP_ACP, 0, bytes, &wide);  // null unless made
  std::free(bytes);
  return wide;
}

}  // namespace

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

  LPWSTR wide = WideCommandLine(argc > 0 && argv[0] != nullptr ? argv[0] : "", line);
  Tarvo_Posix_SetCommandLine(wide);

  char* start = line;
  while (*start >= 0x01 && *start <= 0x20) ++start;

  const int result = WinMain(nullptr, nullptr, start, 1 /* SW_SHOWNORMAL */);
  Tarvo_Posix_SetCommandLine(nullptr);
  std::free(wide);
  std::free(line);
  return result;
}
