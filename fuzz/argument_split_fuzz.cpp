// Fuzz target: the launcher's argument split and the path conversion that follows it.
//
// The split is checked against a model of its rule: up to three fields, each taken only when a
// comma follows it and that comma is not the first byte of what is left, the first field it
// can't take ending the split with every later field empty. The path then goes through
// AnsiToUtf8 under a UTF-8 locale, where the conversion must give valid text back unchanged and
// refuse only byte sequences that are not UTF-8.
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher/ansi_text.h"
#include "launcher/argument_line.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool IsUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    std::uint32_t code;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    if ((extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000) || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::setlocale(LC_ALL, "C.UTF-8");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  std::string line(reinterpret_cast<const char*>(data), size);
  line.resize(std::strlen(line.c_str()));  // the argument line is a NUL-terminated text

  std::string expected[3];
  std::string rest = line;
  for (auto& field : expected) {
    const std::size_t comma = rest.find(',');
    if (comma == std::string::npos || comma == 0) break;
    field = rest.substr(0, comma);
    rest = rest.substr(comma + 1);
  }

  LaunchArguments arguments{};
  Check(SplitArgumentLine(line.c_str(), &arguments));
  Check(arguments.path != nullptr && arguments.token != nullptr && arguments.key != nullptr);
  Check(expected[0] == arguments.path && expected[1] == arguments.token && expected[2] == arguments.key);

  char* utf8 = nullptr;
  if (AnsiToUtf8(arguments.path, &utf8)) {
    Check(utf8 != nullptr && expected[0] == utf8);
    std::free(utf8);
  } else {
    Check(utf8 == nullptr && !IsUtf8(expected[0]));
  }
  LaunchArguments_Release(&arguments);
  LaunchArguments_Release(&arguments);  // a second release does nothing
  return 0;
}
