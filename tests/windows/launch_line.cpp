// launch-line.exe FILE: starts a program with exactly the command line that FILE holds (UTF-8),
// through CreateProcessW, the way the messaging client starts the uploader, and exits with the
// program's exit code. The program shares this process's standard handles and environment.
//
// Wine builds a program's command line from its Linux arguments and puts one in double quotes as
// soon as it holds a blank; a line with a name like "旅行 2024.bin" in it can only be given whole
// this way. Exit code 120 and a line on standard error: the line could not be read or started.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: launch-line.exe FILE\n", stderr);
    return 120;
  }
  FILE* file = std::fopen(argv[1], "rb");  // a temporary file of the test, its name ASCII
  if (file == nullptr) {
    std::fputs("launch-line: cannot open the command line file\n", stderr);
    return 120;
  }
  std::string bytes;
  char block[4096];
  for (std::size_t got; (got = std::fread(block, 1, sizeof block, file)) > 0;) bytes.append(block, got);
  std::fclose(file);

  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(),
                                        static_cast<int>(bytes.size()), nullptr, 0);
  if (units <= 0) {
    std::fputs("launch-line: the command line is not UTF-8\n", stderr);
    return 120;
  }
  std::vector<wchar_t> line(static_cast<std::size_t>(units) + 1, L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                      line.data(), units);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    std::fprintf(stderr, "launch-line: CreateProcessW failed with %lu\n", GetLastError());
    return 120;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 120;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}
