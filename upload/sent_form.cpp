// The form's bytes for the scrub, copied into the set: the fields as they are, the file read
// straight into the room the set makes for it.
#include "upload/sent_form.h"

#include <string_view>

#include "upload/local_file.h"

namespace {

// Keeps count bytes of the file from offset as one piece; false when they could not all be read
// or kept.
bool AddFileBytes(HANDLE handle, std::uint64_t offset, std::uint32_t count, Tarvo_FormBytes* set) {
  char* piece = Tarvo_FormBytes_AddSpace(set, count);
  if (piece == nullptr) return false;
  std::uint32_t got = 0;
  while (got < count) {
    const std::int32_t n = Tarvo_File_ReadAt(handle, piece + got, count - got, offset + got);
    if (n <= 0) return false;
    got += static_cast<std::uint32_t>(n);
  }
  return true;
}

void AddText(const char* text, Tarvo_FormBytes* set) {
  if (text != nullptr) (void)Tarvo_FormBytes_Add(set, text);
}

}  // namespace

void Tarvo_SentForm_Gather(const Tarvo_FormContent* content, Tarvo_FormBytes* set) {
  Tarvo_FormBytes_Clear(set);
  AddText(content->token, set);
  AddText(content->key, set);
  for (const Tarvo_FormParam* param = content->options->params; param != nullptr; param = param->next) {
    AddText(param->name, set);
    AddText(param->value, set);
  }
  AddText(content->filePart->fileName, set);

  const Tarvo_File& file = content->filePart->file;
  if (file.length == 0) return;
  bool read = false;
  if (file.length <= 2ull * Tarvo_SentForm_EchoBytes) {
    read = AddFileBytes(file.handle, 0, static_cast<std::uint32_t>(file.length), set);
  } else {
    read = AddFileBytes(file.handle, 0, Tarvo_SentForm_EchoBytes, set) &&
           AddFileBytes(file.handle, file.length - Tarvo_SentForm_EchoBytes, Tarvo_SentForm_EchoBytes, set);
  }
  if (!read) Tarvo_FormBytes_MarkIncomplete(set);
}
