// The message formatter and the error log.
//
// Format expansion walks the format text for "%" and hands the character after it to the
// directive table: 128 handler slots, one per 7-bit character, filled once at start-up from
// kDirectives and only read afterwards. Literal text, including a "%" whose character has no
// handler, is gathered into runs and appended with one append per run.
#include "base/format.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/status.h"

namespace {

void AppendInt32(Tarvo_TextBuffer* buffer, va_list* args) {
  Tarvo_TextBuffer_AppendSigned(buffer, va_arg(*args, std::int32_t));
}

void AppendUInt32(Tarvo_TextBuffer* buffer, va_list* args) {
  Tarvo_TextBuffer_AppendUnsigned(buffer, va_arg(*args, std::uint32_t));
}

void AppendInt64(Tarvo_TextBuffer* buffer, va_list* args) {
  Tarvo_TextBuffer_AppendSigned(buffer, va_arg(*args, std::int64_t));
}

void AppendUInt64(Tarvo_TextBuffer* buffer, va_list* args) {
  Tarvo_TextBuffer_AppendUnsigned(buffer, va_arg(*args, std::uint64_t));
}

constexpr char kNullText[] = "(null)";

void AppendText(Tarvo_TextBuffer* buffer, va_list* args) {
  const char* text = va_arg(*args, const char*);
  if (text == nullptr) text = kNullText;
  Tarvo_TextBuffer_Append(buffer, text, std::strlen(text));
}

void AppendTextBase64(Tarvo_TextBuffer* buffer, va_list* args) {
  const char* text = va_arg(*args, const char*);
  if (text == nullptr) {
    // Callers never pass null here; show it as %s would rather than read through it.
    Tarvo_TextBuffer_Append(buffer, kNullText, sizeof kNullText - 1);
    return;
  }
  Tarvo_TextBuffer_AppendBase64(buffer, text, std::strlen(text));
}

void AppendStatus(Tarvo_TextBuffer* buffer, va_list* args) {
  const Tarvo_Status status = va_arg(*args, Tarvo_Status);
  Tarvo_TextBuffer_AppendStatus(buffer, status.code, status.message);
}

void AppendPercent(Tarvo_TextBuffer* buffer, va_list*) {
  Tarvo_TextBuffer_AppendByte(buffer, '%');
}

struct Directive {
  Tarvo_DirectiveHandler handler;
  char letter;
};

constexpr Directive kDirectives[] = {
    {AppendInt32, 'd'}, {AppendUInt32, 'u'},     {AppendInt64, 'D'},  {AppendUInt64, 'U'},
    {AppendText, 's'},  {AppendTextBase64, 'S'}, {AppendStatus, 'E'}, {AppendPercent, '%'},
};

Tarvo_DirectiveHandler directiveTable[128];

constexpr std::size_t kErrorLineCapacity = 512;
constexpr int kErrorLevel = 3;  // "[ERROR]"

void AppendRun(Tarvo_TextBuffer* buffer, const char* first, const char* end) {
  if (end != first) Tarvo_TextBuffer_Append(buffer, first, static_cast<std::size_t>(end - first));
}

}  // namespace

void Tarvo_Format_InstallDirectives() {
  for (const Directive& directive : kDirectives) {
    directiveTable[static_cast<unsigned char>(directive.letter)] = directive.handler;
  }
}

void Tarvo_Format_Append(Tarvo_TextBuffer* buffer, const char* format, va_list args) {
  if (format == nullptr) return;
  va_list rest;
  va_copy(rest, args);
  const char* run = format;  // start of the literal text not yet appended
  const char* percent = std::strchr(format, '%');
  while (percent != nullptr) {
    const auto letter = static_cast<unsigned char>(percent[1]);
    if (letter == '\0') break;  // a final "%" is copied alone, with the rest of the run
    const Tarvo_DirectiveHandler handler = letter < 128 ? directiveTable[letter] : nullptr;
    if (handler != nullptr) {
      AppendRun(buffer, run, percent);
      handler(buffer, &rest);
      run = percent + 2;
    }
    // Without a handler the "%" and its character stay in the literal run; no argument is taken.
    percent = std::strchr(percent + 2, '%');
  }
  AppendRun(buffer, run, run + std::strlen(run));
  va_end(rest);
}

void Tarvo_Format_AppendF(Tarvo_TextBuffer* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Tarvo_Format_Append(buffer, format, args);
  va_end(args);
}

void Tarvo_ErrorLog_Write(const char* format, ...) {
  Tarvo_TextBuffer line;
  if (!Tarvo_TextBuffer_Create(&line, kErrorLineCapacity)) return;
  const char* level = Tarvo_LogLevelNames[kErrorLevel];
  Tarvo_TextBuffer_Append(&line, level, std::strlen(level));
  Tarvo_TextBuffer_AppendByte(&line, ' ');
  va_list args;
  va_start(args, format);
  Tarvo_Format_Append(&line, format, args);
  va_end(args);
  Tarvo_TextBuffer_AppendByte(&line, '\n');
  // One write, so the line reaches the stream whole; a failed write is ignored.
  std::fwrite(line.begin, 1, Tarvo_TextBuffer_Length(&line), stderr);
  Tarvo_TextBuffer_Release(&line);
}
