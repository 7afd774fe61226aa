// file-holder.exe PATH SHARE COMMANDS: another program that has the file open, the way an editor,
// a service writing its log or a database has one. It opens PATH for reading and writing with the
// share mode SHARE (hexadecimal: 0 shares nothing, 1 reading, 7 reading, writing and deleting),
// prints "ready" (or "error N" with the Windows error and exits 1), then acts on each line that
// appears in the file COMMANDS (read every 20 ms; the test appends to it, since Wine gives our
// programs no input) through that open, answering "ok" or "error N" on standard output:
//
//   append N             writes N bytes at the end of the file
//   truncate N           cuts the file to N bytes
//   lock OFFSET LENGTH   locks that region of the file exclusively (LockFileEx)
//   rename NEWPATH       renames the file (MoveFileExA), as the user does in the file manager
//   close                closes the file and exits 0
//
// Paths are ASCII.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Answer(bool ok) {
  if (ok) {
    std::puts("ok");
  } else {
    std::printf("error %lu\n", GetLastError());
  }
  std::fflush(stdout);
}

bool Append(HANDLE file, unsigned long long count) {
  LARGE_INTEGER end{};
  if (!GetFileSizeEx(file, &end)) return false;
  const std::vector<char> bytes(static_cast<std::size_t>(count), 'A');
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(end.QuadPart);
  at.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(end.QuadPart) >> 32);
  DWORD written = 0;
  return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, &at) &&
         written == bytes.size() && FlushFileBuffers(file);
}

bool Truncate(HANDLE file, unsigned long long size) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(size);
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && SetEndOfFile(file) && FlushFileBuffers(file);
}

bool Lock(HANDLE file, unsigned long long offset, unsigned long long length) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, static_cast<DWORD>(length),
                    static_cast<DWORD>(length >> 32), &at);
}

// The next whole line of the command file from offset *at on (without its line feed); false while
// there is none yet.
bool NextCommand(const char* commands, long* at, std::string* line) {
  std::FILE* file = std::fopen(commands, "rb");
  if (file == nullptr) return false;
  std::string text;
  if (std::fseek(file, *at, SEEK_SET) == 0) {
    for (int c; (c = std::fgetc(file)) != EOF;) {
      if (c == '\n') {
        *at += static_cast<long>(text.size()) + 1;
        *line = text;
        std::fclose(file);
        return true;
      }
      text.push_back(static_cast<char>(c));
    }
  }
  std::fclose(file);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: file-holder.exe PATH SHARE COMMANDS\n", stderr);
    return 2;
  }
  const std::string path = argv[1];
  const auto share = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 16));
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    Answer(false);
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  long at = 0;
  for (std::string line;;) {
    if (!NextCommand(argv[3], &at, &line)) {
      Sleep(20);
      continue;
    }
    char text[1000] = {};
    unsigned long long first = 0;
    unsigned long long second = 0;
    if (line == "close") break;
    if (std::sscanf(line.c_str(), "append %llu", &first) == 1) {
      Answer(Append(file, first));
    } else if (std::sscanf(line.c_str(), "truncate %llu", &first) == 1) {
      Answer(Truncate(file, first));
    } else if (std::sscanf(line.c_str(), "lock %llu %llu", &first, &second) == 2) {
      Answer(Lock(file, first, second));
    } else if (std::sscanf(line.c_str(), "rename %999s", text) == 1) {
      Answer(MoveFileExA(path.c_str(), text, 0) != 0);
    } else {
      std::printf("unknown %s\n", line.c_str());
      std::fflush(stdout);
    }
  }
  CloseHandle(file);
  return 0;
}
