#include "launcher/argument_line.h"

#include <cstdlib>
#include <span>
#include <string_view>

#include "base/text_join.h"
#include "launcher/ansi_text.h"

namespace {

// The three fields of a line as views into it; a field the split does not reach stays empty.
template <typename Unit>
struct LineFields {
  std::basic_string_view<Unit> path;
  std::basic_string_view<Unit> token;
  std::basic_string_view<Unit> key;
};

// The one split of both lines, on bytes or on UTF-16 units alike.
template <typename Unit>
LineFields<Unit> CutFields(std::basic_string_view<Unit> line) {
  // Fields not reached are empty views into the line, never null ones.
  LineFields<Unit> fields{line.substr(0, 0), line.substr(0, 0), line.substr(0, 0)};
  std::basic_string_view<Unit>* const slots[3] = {&fields.path, &fields.token, &fields.key};
  std::basic_string_view<Unit> rest = line;
  for (std::basic_string_view<Unit>* slot : slots) {
    const std::size_t comma = rest.find(static_cast<Unit>(','));
    if (comma == std::basic_string_view<Unit>::npos || comma == 0) break;  // none, or the first unit
    *slot = rest.substr(0, comma);
    rest.remove_prefix(comma + 1);
  }
  return fields;
}

bool IsBlank(WCHAR unit) {
  return unit >= 0x01 && unit <= 0x20;
}

}  // namespace

bool SplitArgumentLine(const char* line, LaunchArguments* out) {
  const LineFields<char> cut = CutFields(std::string_view(line));
  LaunchArguments fields{Tarvo_Text_Copy(cut.path.data(), cut.path.size()),
                         Tarvo_Text_Copy(cut.token.data(), cut.token.size()),
                         Tarvo_Text_Copy(cut.key.data(), cut.key.size())};
  if (fields.path == nullptr || fields.token == nullptr || fields.key == nullptr) {
    LaunchArguments_Release(&fields);
    return false;
  }
  *out = fields;
  return true;
}

bool SplitWideArgumentLine(const WCHAR* line, LaunchArguments* out) {
  const LineFields<WCHAR> cut = CutFields(std::basic_string_view<WCHAR>(line));
  LaunchArguments fields{};
  if (!WideToUtf8(std::span<const WCHAR>(cut.path), &fields.path) ||
      !WideToAnsi(std::span<const WCHAR>(cut.token), &fields.token) ||
      !WideToAnsi(std::span<const WCHAR>(cut.key), &fields.key)) {
    LaunchArguments_Release(&fields);
    return false;
  }
  *out = fields;
  return true;
}

void LaunchArguments_Release(LaunchArguments* arguments) {
  std::free(arguments->path);
  std::free(arguments->token);
  std::free(arguments->key);
  arguments->path = arguments->token = arguments->key = nullptr;
}

const WCHAR* SkipProgramName(const WCHAR* commandLine) {
  const WCHAR* cursor = commandLine;
  bool quoted = false;
  for (; *cursor != 0 && (quoted || !IsBlank(*cursor)); ++cursor) {
    if (*cursor == '"') quoted = !quoted;
  }
  while (IsBlank(*cursor)) ++cursor;
  return cursor;
}

ArgumentLineRead ReadArgumentLine(const WCHAR* wideCommandLine, const char* narrowLine,
                                  LaunchArguments* out) {
  if (wideCommandLine != nullptr) {
    const WCHAR* line = SkipProgramName(wideCommandLine);
    if (line[0] == 0) return ArgumentLineRead::Empty;
    if (SplitWideArgumentLine(line, out)) return ArgumentLineRead::Taken;
    // A field the ANSI code page can't take (not on the system's own conversion, which writes a
    // default character) or no memory: the narrow line is what the system made of the same text.
  }
  if (narrowLine == nullptr || narrowLine[0] == '\0') return ArgumentLineRead::Empty;
  LaunchArguments fields{};
  if (!SplitArgumentLine(narrowLine, &fields)) return ArgumentLineRead::Failed;
  char* utf8Path = nullptr;
  if (AnsiToUtf8(fields.path, &utf8Path)) {  // otherwise the upload gets the raw bytes
    std::free(fields.path);
    fields.path = utf8Path;
  }
  *out = fields;
  return ArgumentLineRead::Taken;
}
