// dbwin-listen.exe UNTIL [TIMEOUT_MS]: listens to the debug output of the session the way debug
// output viewers do, and prints each string it receives as "<pid> <text>" on standard output
// (the text without its line end), until one whose text begins with UNTIL has come, or for
// TIMEOUT_MS (default 120000) at most. Prints "ready" once it listens.
//
// The protocol: the listener owns a shared section "DBWIN_BUFFER" of 4096 bytes and two
// auto-reset events. It sets "DBWIN_BUFFER_READY" when the section may be written; a program's
// OutputDebugString waits for it, writes its process id (a DWORD) and the text (ANSI, NUL-
// terminated) into the section and sets "DBWIN_DATA_READY", which the listener waits for.
//
// Exit codes: 0 after the UNTIL string, 2 at the time-out, 3 when another listener holds the
// names or they can't be made.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr DWORD kBufferBytes = 4096;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs("usage: dbwin-listen.exe UNTIL [TIMEOUT_MS]\n", stderr);
    return 3;
  }
  const char* until = argv[1];
  const DWORD timeoutMs = argc == 3 ? static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)) : 120000;

  HANDLE bufferReady = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY");
  const bool taken = bufferReady != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
  HANDLE dataReady = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY");
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kBufferBytes, L"DBWIN_BUFFER");
  const auto* view =
      section != nullptr ? static_cast<const char*>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, kBufferBytes)) : nullptr;
  if (taken || bufferReady == nullptr || dataReady == nullptr || view == nullptr) {
    std::fputs(taken ? "dbwin-listen: another listener holds the debug output\n"
                     : "dbwin-listen: can not make the debug output's section and events\n",
               stderr);
    return 3;
  }
  std::puts("ready");
  std::fflush(stdout);

  const DWORD start = GetTickCount();
  int result = 2;
  for (;;) {
    SetEvent(bufferReady);
    const DWORD waited = GetTickCount() - start;
    if (waited >= timeoutMs || WaitForSingleObject(dataReady, timeoutMs - waited) != WAIT_OBJECT_0) break;
    DWORD pid = 0;
    std::memcpy(&pid, view, sizeof pid);
    char text[kBufferBytes - sizeof(DWORD) + 1];
    std::memcpy(text, view + sizeof pid, sizeof text - 1);
    text[sizeof text - 1] = '\0';
    std::size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) text[--length] = '\0';
    std::printf("%lu %s\n", static_cast<unsigned long>(pid), text);
    std::fflush(stdout);
    if (std::strncmp(text, until, std::strlen(until)) == 0) {
      result = 0;
      break;
    }
  }
  UnmapViewOfFile(view);
  CloseHandle(section);
  CloseHandle(dataReady);
  CloseHandle(bufferReady);
  return result;
}
