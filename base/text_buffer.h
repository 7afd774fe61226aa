// Tarvo_TextBuffer: a growable byte buffer of three pointers.
//
//   begin                     end                 limit
//     |<------ content ------->|<---- spare ------>|
//     [ b y t e s  w r i t t e n ][ . . . . . . . . ]
//
// begin <= end <= limit, and the capacity (limit - begin) is never zero: growth doubles the
// capacity, starting from the current one, until the content fits, so a zero capacity would
// never grow. The content is bytes, not a text: there is a NUL after it only when
// Tarvo_TextBuffer_Terminate has written one, and that NUL is not part of the content.
// The block comes from malloc, grows with realloc, and is freed by whoever holds the buffer
// (Tarvo_TextBuffer_Release). Rewinding is setting end to begin.
//
// An append that cannot grow the block leaves the buffer unchanged and appends nothing.
//
// Lifetime: begin (and any pointer into the content) is valid until the next append, terminate
// or release, since growth may move the block; a rewind keeps the block.
#pragma once

#include <cstddef>
#include <cstdint>

struct Tarvo_TextBuffer {
  char* begin;
  char* end;
  char* limit;
};

// Allocates capacity bytes (capacity must be positive). Returns false, leaving the buffer all
// null, when the block can't be allocated.
[[nodiscard]] bool Tarvo_TextBuffer_Create(Tarvo_TextBuffer* buffer, std::size_t capacity);
// Frees the block and sets all three pointers to null; safe on a released or zeroed buffer.
void Tarvo_TextBuffer_Release(Tarvo_TextBuffer* buffer);

inline std::size_t Tarvo_TextBuffer_Length(const Tarvo_TextBuffer* buffer) {
  return static_cast<std::size_t>(buffer->end - buffer->begin);
}
inline std::size_t Tarvo_TextBuffer_Capacity(const Tarvo_TextBuffer* buffer) {
  return static_cast<std::size_t>(buffer->limit - buffer->begin);
}
inline void Tarvo_TextBuffer_Rewind(Tarvo_TextBuffer* buffer) { buffer->end = buffer->begin; }

// Appends count bytes. Returns count, or 0 when the block could not grow (nothing appended).
std::size_t Tarvo_TextBuffer_Append(Tarvo_TextBuffer* buffer, const void* bytes, std::size_t count);
void Tarvo_TextBuffer_AppendByte(Tarvo_TextBuffer* buffer, char byte);
// Writes a NUL at end without moving end, growing first when end == limit. Returns begin, or
// null when the block could not grow.
char* Tarvo_TextBuffer_Terminate(Tarvo_TextBuffer* buffer);
void Tarvo_TextBuffer_AppendUnsigned(Tarvo_TextBuffer* buffer, std::uint64_t value);
void Tarvo_TextBuffer_AppendSigned(Tarvo_TextBuffer* buffer, std::int64_t value);
// "E", the code as signed decimal and, when message is not null, a blank and the message.
void Tarvo_TextBuffer_AppendStatus(Tarvo_TextBuffer* buffer, std::int32_t code, const char* message);
// The URL-safe Base64 form of the bytes, with "=" padding.
void Tarvo_TextBuffer_AppendBase64(Tarvo_TextBuffer* buffer, const void* bytes, std::size_t count);
