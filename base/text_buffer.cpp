// The text buffer's growth rule and its appends.
//
// Every append goes through Reserve: when the bytes don't fit, the capacity doubles, starting
// from the current one, until the content plus the new bytes fit, and the block is reallocated
// once. Doubling keeps the number of reallocations logarithmic in the final size. When the new
// capacity can't be computed (it would overflow) or realloc fails, the buffer is left exactly
// as it was and the append writes nothing.
#include "base/text_buffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/base64.h"

namespace {

// Makes room for count more bytes after end. Returns false, with the buffer untouched, when it
// can't.
bool Reserve(Tarvo_TextBuffer* buffer, std::size_t count) {
  const std::size_t length = Tarvo_TextBuffer_Length(buffer);
  const std::size_t capacity = Tarvo_TextBuffer_Capacity(buffer);
  if (count <= capacity - length) return true;
  // A zero capacity (a released or zeroed buffer) would double forever.
  if (capacity == 0) return false;
  if (count > SIZE_MAX - length) return false;
  const std::size_t needed = length + count;
  std::size_t grown = capacity;
  do {
    if (grown > SIZE_MAX / 2) return false;
    grown *= 2;
  } while (grown < needed);
  char* block = static_cast<char*>(std::realloc(buffer->begin, grown));
  if (block == nullptr) return false;
  buffer->begin = block;
  buffer->end = block + length;
  buffer->limit = block + grown;
  return true;
}

// Appends the decimal form of magnitude, with "-" before it when negative is set: the digits
// come from the least significant end into a local array and go out in one append.
void AppendDecimal(Tarvo_TextBuffer* buffer, std::uint64_t magnitude, bool negative) {
  char text[21];  // a sign and at most 20 digits
  char* first = text + sizeof text;
  do {
    *--first = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) *--first = '-';
  Tarvo_TextBuffer_Append(buffer, first, static_cast<std::size_t>(text + sizeof text - first));
}

}  // namespace

bool Tarvo_TextBuffer_Create(Tarvo_TextBuffer* buffer, std::size_t capacity) {
  *buffer = {nullptr, nullptr, nullptr};
  if (capacity == 0) return false;
  char* block = static_cast<char*>(std::malloc(capacity));
  if (block == nullptr) return false;
  *buffer = {block, block, block + capacity};
  return true;
}

void Tarvo_TextBuffer_Release(Tarvo_TextBuffer* buffer) {
  std::free(buffer->begin);
  *buffer = {nullptr, nullptr, nullptr};
}

std::size_t Tarvo_TextBuffer_Append(Tarvo_TextBuffer* buffer, const void* bytes, std::size_t count) {
  if (count == 0 || !Reserve(buffer, count)) return 0;
  std::memcpy(buffer->end, bytes, count);
  buffer->end += count;
  return count;
}

void Tarvo_TextBuffer_AppendByte(Tarvo_TextBuffer* buffer, char byte) {
  if (!Reserve(buffer, 1)) return;
  *buffer->end++ = byte;
}

char* Tarvo_TextBuffer_Terminate(Tarvo_TextBuffer* buffer) {
  if (!Reserve(buffer, 1)) return nullptr;
  *buffer->end = '\0';
  return buffer->begin;
}

void Tarvo_TextBuffer_AppendUnsigned(Tarvo_TextBuffer* buffer, std::uint64_t value) {
  AppendDecimal(buffer, value, false);
}

void Tarvo_TextBuffer_AppendSigned(Tarvo_TextBuffer* buffer, std::int64_t value) {
  // The magnitude is the two's-complement negation read as unsigned, so INT64_MIN prints its
  // true magnitude.
  const auto bits = static_cast<std::uint64_t>(value);
  if (value < 0) {
    AppendDecimal(buffer, 0 - bits, true);
  } else {
    AppendDecimal(buffer, bits, false);
  }
}

void Tarvo_TextBuffer_AppendStatus(Tarvo_TextBuffer* buffer, std::int32_t code, const char* message) {
  Tarvo_TextBuffer_AppendByte(buffer, 'E');
  Tarvo_TextBuffer_AppendSigned(buffer, code);
  if (message != nullptr) {
    Tarvo_TextBuffer_AppendByte(buffer, ' ');
    Tarvo_TextBuffer_Append(buffer, message, std::strlen(message));
  }
}

void Tarvo_TextBuffer_AppendBase64(Tarvo_TextBuffer* buffer, const void* bytes, std::size_t count) {
#if SIZE_MAX > UINT32_MAX
  if (count > UINT32_MAX) return;  // past what the encoder's 32-bit lengths can hold
#endif
  const auto length = static_cast<std::uint32_t>(count);
  int error = 0;
  const std::uint32_t size = Tarvo_Base64_Encode(bytes, length, nullptr, 0, &error);
  if (error != 0 || size == 0 || !Reserve(buffer, size)) return;
  // The encoder writes straight into the spare room, with exactly the encoded size as capacity.
  const std::uint32_t written = Tarvo_Base64_Encode(bytes, length, buffer->end, size, &error);
  if (error == 0) buffer->end += written;
}
