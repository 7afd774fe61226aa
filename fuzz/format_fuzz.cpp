// Fuzz target: the message formatter over arbitrary format texts and argument values, checked
// against a model of its output.
//
// A directive reads its argument with va_arg, so the format must never ask for an argument that
// the call does not carry, nor for one of another type. The target therefore cuts the fuzzed
// format into pieces that each end with at most one argument-taking directive (d u D U s S E) and
// calls Tarvo_Format_AppendF once per piece with exactly that one argument, of the right type,
// its value drawn from the input. Literal text, "%%", "%" before a letter without a handler or a
// byte of 128 and above, and a final "%" stay inside the pieces, so the formatter still meets
// every form of format text. All pieces go into one buffer created with a small capacity, so the
// growth rule runs as well.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/format.h"
#include "base/status.h"
#include "base/text_buffer.h"

namespace {

bool TakesArgument(unsigned char c) {
  return std::strchr("duDUsSE", c) != nullptr && c != '\0';
}

std::string ModelBase64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    const auto b2 = static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[b0 >> 2];
    out += kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    out += kAlphabet[((b1 & 15) << 2) | (b2 >> 6)];
    out += kAlphabet[b2 & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    const auto b1 = rest == 2 ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    out += kAlphabet[b0 >> 2];
    out += kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    out += rest == 2 ? kAlphabet[(b1 & 15) << 2] : '=';
    out += '=';
  }
  return out;
}

// The literal part of a piece: "%%" gives "%", every other "%" stays with its character.
std::string ModelLiteral(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') {
      out += '%';
      ++i;
    } else if (text[i] == '%' && i + 1 < text.size()) {
      out += text[i];
      out += text[i + 1];
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Tarvo_Format_InstallDirectives();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::size_t capacity = input.ConsumeIntegralInRange<std::size_t>(1, 64);
  std::string format = input.ConsumeRandomLengthString(4096);
  format.resize(std::strlen(format.c_str()));  // a format text ends at its NUL

  Tarvo_TextBuffer buffer;
  if (!Tarvo_TextBuffer_Create(&buffer, capacity)) return 0;
  std::string expected;
  std::size_t start = 0;
  while (start < format.size()) {
    // The piece runs to the first argument-taking directive, or to the end.
    std::size_t end = format.size();
    char letter = 0;
    for (std::size_t i = start; i < format.size(); ++i) {
      if (format[i] != '%' || i + 1 == format.size()) continue;
      const auto next = static_cast<unsigned char>(format[i + 1]);
      if (TakesArgument(next)) {
        letter = static_cast<char>(next);
        end = i + 2;
        break;
      }
      ++i;  // "%%" or a "%" before a character without a handler: literal, no argument
    }
    const std::string piece = format.substr(start, end - start);
    start = end;
    if (letter == 0) {
      Tarvo_Format_AppendF(&buffer, piece.c_str());
      expected += ModelLiteral(piece);
      continue;
    }
    expected += ModelLiteral(piece.substr(0, piece.size() - 2));
    switch (letter) {
      case 'd': {
        const auto v = input.ConsumeIntegral<std::int32_t>();
        Tarvo_Format_AppendF(&buffer, piece.c_str(), v);
        expected += std::to_string(v);
        break;
      }
      case 'u': {
        const auto v = input.ConsumeIntegral<std::uint32_t>();
        Tarvo_Format_AppendF(&buffer, piece.c_str(), v);
        expected += std::to_string(v);
        break;
      }
      case 'D': {
        const auto v = input.ConsumeIntegral<std::int64_t>();
        Tarvo_Format_AppendF(&buffer, piece.c_str(), v);
        expected += std::to_string(v);
        break;
      }
      case 'U': {
        const auto v = input.ConsumeIntegral<std::uint64_t>();
        Tarvo_Format_AppendF(&buffer, piece.c_str(), v);
        expected += std::to_string(v);
        break;
      }
      case 's': {
        const bool null = input.ConsumeBool();
        const std::string text = input.ConsumeRandomLengthString(256);
        const char* argument = null ? nullptr : text.c_str();
        Tarvo_Format_AppendF(&buffer, piece.c_str(), argument);
        expected += null ? std::string("(null)") : std::string(text.c_str());
        break;
      }
      case 'S': {
        const std::string text = input.ConsumeRandomLengthString(256);
        Tarvo_Format_AppendF(&buffer, piece.c_str(), text.c_str());
        expected += ModelBase64(std::string(text.c_str()));
        break;
      }
      case 'E': {
        const bool null = input.ConsumeBool();
        const std::string text = input.ConsumeRandomLengthString(256);
        const Tarvo_Status status{input.ConsumeIntegral<std::int32_t>(), null ? nullptr : text.c_str()};
        Tarvo_Format_AppendF(&buffer, piece.c_str(), status);
        expected += "E" + std::to_string(status.code);
        if (!null) expected += " " + std::string(text.c_str());
        break;
      }
      default:
        std::abort();
    }
  }
  const std::string got(buffer.begin, Tarvo_TextBuffer_Length(&buffer));
  if (got != expected) {
    std::fprintf(stderr, "format: [%s]\nformatted: [%s]\nexpected:  [%s]\n", format.c_str(), got.c_str(),
                 expected.c_str());
    std::abort();
  }
  if (Tarvo_TextBuffer_Capacity(&buffer) < Tarvo_TextBuffer_Length(&buffer)) std::abort();
  Tarvo_TextBuffer_Release(&buffer);
  return 0;
}
