// The form's bytes for the scrub. A file of up to twice the echo length is read whole; a longer
// one as its head and its tail, each added by itself, so no window spans the gap between them.
#include "upload/sent_form.h"

#include <cstdlib>
#include <string_view>

#include "upload/local_file.h"

namespace {

// Adds count bytes of the file from offset; false when they could not all be read.
bool AddFileBytes(HANDLE handle, std::uint64_t offset, std::uint32_t count, char* buffer,
                  Tarvo_FormBytes* set) {
  std::uint32_t got = 0;
  while (got < count) {
    const std::int32_t n = Tarvo_File_ReadAt(handle, buffer + got, count - got, offset + got);
    if (n <= 0) return false;
    got += static_cast<std::uint32_t>(n);
  }
  return Tarvo_FormBytes_Add(set, std::string_view(buffer, count));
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
  const std::uint64_t whole = 2ull * Tarvo_SentForm_EchoBytes;
  const auto first = static_cast<std::uint32_t>(file.length < whole ? file.length : Tarvo_SentForm_EchoBytes);
  auto* buffer = static_cast<char*>(std::malloc(first));
  bool read = buffer != nullptr && AddFileBytes(file.handle, 0, first, buffer, set);
  if (read && file.length >= whole)
    read = AddFileBytes(file.handle, file.length - Tarvo_SentForm_EchoBytes, Tarvo_SentForm_EchoBytes, buffer,
                        set);
  if (!read) Tarvo_FormBytes_MarkIncomplete(set);
  std::free(buffer);
}
