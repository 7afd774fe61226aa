#include "launcher/argument_line.h"

#include <cstdlib>
#include <cstring>

#include "base/text_join.h"

bool SplitArgumentLine(const char* line, LaunchArguments* out) {
  // Where each field starts and how long it is; fields that are not reached stay empty.
  const char* starts[3] = {"", "", ""};
  std::size_t lengths[3] = {0, 0, 0};
  const char* rest = line;
  for (int field = 0; field < 3; ++field) {
    const char* comma = std::strchr(rest, ',');
    if (comma == nullptr || comma == rest) break;  // no comma, or a comma in the first byte
    starts[field] = rest;
    lengths[field] = static_cast<std::size_t>(comma - rest);
    rest = comma + 1;
  }

  LaunchArguments fields{Tarvo_Text_Copy(starts[0], lengths[0]), Tarvo_Text_Copy(starts[1], lengths[1]),
                         Tarvo_Text_Copy(starts[2], lengths[2])};
  if (fields.path == nullptr || fields.token == nullptr || fields.key == nullptr) {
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
