// Fuzz target: the launcher's argument split, on the narrow line and on the UTF-16 command line,
// and the conversions of its fields.
//
// The input is read twice: as the bytes of a narrow line, and as the UTF-16 units of a whole
// command line (two bytes a unit). Both splits are checked against one model of the rule: up to
// three fields, each taken only when a comma follows it and that comma is not the first unit of
// what is left, the first field it can't take ending the split with every later field empty.
// Under a UTF-8 locale the narrow path goes through AnsiToUtf8, which must give valid text back
// unchanged and refuse only byte sequences that are not UTF-8; the wide fields must come back to
// the very units they were cut from (the path from UTF-8, token and key from the ANSI code page),
// and only a lone surrogate, which no code page holds, may make the wide split fail.
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher/ansi_text.h"
#include "launcher/argument_line.h"
#include "platform/win_api.h"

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

using Units = std::basic_string<WCHAR>;

// The model of the split, on any kind of unit.
template <typename Text>
void ModelSplit(const Text& line, Text (&fields)[3]) {
  Text rest = line;
  for (auto& field : fields) {
    const std::size_t comma = rest.find(static_cast<typename Text::value_type>(','));
    if (comma == Text::npos || comma == 0) break;
    field = rest.substr(0, comma);
    rest = rest.substr(comma + 1);
  }
}

bool HasLoneSurrogate(const Units& units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const unsigned unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

// The UTF-16 units of a text in a code page, through the system's own conversion.
Units UnitsOf(UINT codePage, const char* text) {
  if (text[0] == '\0') return Units();
  const int count = MultiByteToWideChar(codePage, 0, text, -1, nullptr, 0);
  Check(count > 0);
  Units units(static_cast<std::size_t>(count), 0);
  Check(MultiByteToWideChar(codePage, 0, text, -1, units.data(), count) == count);
  units.pop_back();  // the terminator
  return units;
}

void CheckWide(const std::uint8_t* data, std::size_t size) {
  Units commandLine;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const auto unit = static_cast<WCHAR>(data[i] | data[i + 1] << 8);
    if (unit == 0) break;  // the command line is a NUL-terminated text
    commandLine.push_back(unit);
  }
  const WCHAR* line = SkipProgramName(commandLine.c_str());
  Check(line >= commandLine.c_str() && line <= commandLine.c_str() + commandLine.size());
  Check(line[0] == 0 || line[0] > 0x20);
  // The name: no blank outside quotes before its end.
  bool quoted = false;
  const WCHAR* cursor = commandLine.c_str();
  for (; cursor < line && (quoted || *cursor > 0x20); ++cursor) quoted ^= *cursor == '"';
  for (; cursor < line; ++cursor) Check(*cursor >= 0x01 && *cursor <= 0x20);

  Units expected[3];
  ModelSplit(Units(line), expected);
  LaunchArguments arguments{};
  if (!SplitWideArgumentLine(line, &arguments)) {
    Check(HasLoneSurrogate(expected[1]) || HasLoneSurrogate(expected[2]));
    return;
  }
  if (!HasLoneSurrogate(expected[0])) Check(UnitsOf(CP_UTF8, arguments.path) == expected[0]);
  Check(UnitsOf(CP_ACP, arguments.token) == expected[1] && UnitsOf(CP_ACP, arguments.key) == expected[2]);
  LaunchArguments_Release(&arguments);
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
  ModelSplit(line, expected);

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

  CheckWide(data, size);
  return 0;
}
