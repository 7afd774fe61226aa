// The debug output's lines, formatted into a fixed buffer. Every text that did not come from the
// program itself passes through the scrub, which works in two passes over stack buffers: the
// first takes the secrets and the form's bytes out of the raw text (so that a secret can't slip
// through in pieces that a later step would put next to each other) and makes every byte printable
// UTF-8 that a viewer shows on one line; the second cuts URLs and user names word by word and
// stops at the length limit.
//
// The first pass marks the bytes to take out before it writes anything: each window of
// Tarvo_DebugLine_SecretRunBytes bytes that occurs in a secret or in the form marks its bytes, so
// a run of any length is marked whole, and a marked stretch becomes one Tarvo_DebugLine_Redacted.
// The cost: for each position of the text (at most Tarvo_DebugLine_MaxInputBytes), a search of
// each secret for its window (a few hundred thousand byte compares for a long message); and for a
// text of a window or more, one pass over the form's kept bytes against a table of the text's
// windows (base/form_bytes.h), about a tenth of a millisecond for the 2 x 64 KiB of a photo. Only
// lines pay it, a handful a run.
#include "base/debug_line.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/status.h"

namespace {

constexpr std::string_view kPrefix = "tarvo-upload: ";
constexpr std::string_view kEllipsis = "...";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD, for a byte that is no UTF-8

// Appends to a fixed buffer and drops what does not fit; the text stays NUL-terminated.
struct LineWriter {
  char* out;
  std::size_t capacity;  // NUL included; at least 1
  std::size_t length;

  void Append(std::string_view text) {
    const std::size_t room = capacity - 1 - length;
    const std::size_t count = std::min(room, text.size());
    std::memcpy(out + length, text.data(), count);
    length += count;
    out[length] = '\0';
  }
  void Append(char c) { Append(std::string_view(&c, 1)); }
  void AppendSigned(std::int64_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    Append(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
  }
  void AppendUnsigned(std::uint64_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    Append(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
  }
  // A free text in double quotes, scrubbed.
  void AppendQuoted(const char* text, const Tarvo_DebugSecrets& secrets) {
    char scrubbed[Tarvo_DebugLine_MaxTextBytes + 1];
    const std::size_t n =
        Tarvo_DebugLine_Scrub(text != nullptr ? text : "", secrets, scrubbed, sizeof scrubbed);
    Append('"');
    Append(std::string_view(scrubbed, n));
    Append('"');
  }
};

std::string_view View(const char* text) {
  return text != nullptr ? std::string_view(text) : std::string_view();
}

// Marks in taken[] every byte of text that lies in a run to take out: a window that occurs in a
// secret or in the form, or the whole of a secret shorter than a window.
void MarkRunsToTake(std::string_view text, const Tarvo_DebugSecrets& secrets, bool* taken) {
  constexpr std::size_t window = Tarvo_DebugLine_SecretRunBytes;
  for (const std::string_view secret : {View(secrets.token), View(secrets.key)}) {
    if (secret.size() < Tarvo_DebugLine_MinSecretBytes) continue;
    const std::size_t needed = std::min(window, secret.size());
    for (std::size_t at = 0; at + needed <= text.size(); ++at) {
      if (secret.find(text.substr(at, needed)) != std::string_view::npos)
        std::fill(taken + at, taken + at + needed, true);
    }
  }
  Tarvo_FormBytes_MarkEchoes(secrets.form, text, taken);
}

// Whether the character of sequence bytes at text[at] is one a viewer may take for a line break
// or a control: C1 controls (U+0080 to U+009F, as C2 80 to C2 9F) and U+2028, U+2029.
bool IsUnicodeControl(std::string_view text, std::size_t at, std::size_t sequence) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  if (sequence == 2) return byte(0) == 0xC2 && byte(1) <= 0x9F;
  return sequence == 3 && byte(0) == 0xE2 && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9);
}

// The length of the UTF-8 sequence at text[at], or 0 when the bytes there are not one.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte, narrower after some leads
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

// Pass 1: the secrets out, every byte printable. Writes at most capacity bytes (no NUL).
std::size_t RedactAndClean(std::string_view text, const Tarvo_DebugSecrets& secrets, char* out,
                           std::size_t capacity) {
  std::size_t length = 0;
  bool lastWasRedacted = false;
  const auto put = [&](std::string_view piece) {
    if (length + piece.size() > capacity) return false;
    std::memcpy(out + length, piece.data(), piece.size());
    length += piece.size();
    return true;
  };
  bool taken[Tarvo_DebugLine_MaxInputBytes] = {};
  MarkRunsToTake(text, secrets, taken);
  for (std::size_t at = 0; at < text.size();) {
    if (taken[at]) {
      // A marked stretch becomes one mark.
      if (!lastWasRedacted && !put(Tarvo_DebugLine_Redacted)) break;
      lastWasRedacted = true;
      ++at;
      continue;
    }
    lastWasRedacted = false;
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      const char plain = c < 0x20 || c == 0x7F ? ' ' : c == '"' ? '\'' : static_cast<char>(c);
      if (!put(std::string_view(&plain, 1))) break;
      ++at;
    } else if (const std::size_t sequence = Utf8SequenceAt(text, at);
               sequence > 0 && std::find(taken + at, taken + at + sequence, true) == taken + at + sequence) {
      // (A character whose later bytes start a marked run is no whole character here.)
      const std::string_view shown = IsUnicodeControl(text, at, sequence) ? " " : text.substr(at, sequence);
      if (!put(shown)) break;
      at += sequence;
    } else {
      if (!put(kReplacement)) break;
      ++at;
    }
  }
  return length;
}

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Pass 2, one word: what of it may be shown.
void AppendWord(std::string_view word, LineWriter* out) {
  if (const std::size_t separator = word.find("://"); separator != std::string_view::npos) {
    std::size_t schemeStart = separator;
    while (schemeStart > 0 && IsSchemeChar(word[schemeStart - 1])) --schemeStart;
    if (schemeStart > 0) AppendWord(word.substr(0, schemeStart), out);  // what leads up to the URL
    out->Append(word.substr(schemeStart, separator + 3 - schemeStart));
    std::string_view authority = word.substr(separator + 3);
    authority = authority.substr(0, authority.find_first_of("/?#\\"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      out->Append(Tarvo_DebugLine_Redacted);
      out->Append('@');
      authority.remove_prefix(at + 1);
    }
    out->Append(authority);
    return;
  }
  if (const std::size_t at = word.rfind('@'); at != std::string_view::npos) {
    out->Append(Tarvo_DebugLine_Redacted);
    word.remove_prefix(at);
  }
  if (const std::size_t query = word.find('?'); query != std::string_view::npos)
    word = word.substr(0, query + 1);
  out->Append(word);
}

}  // namespace

std::size_t Tarvo_DebugLine_Scrub(std::string_view text, const Tarvo_DebugSecrets& secrets, char* out,
                                  std::size_t capacity) {
  if (capacity == 0) return 0;
  text = text.substr(0, Tarvo_DebugLine_MaxInputBytes);
  // Each input byte gives at most three output bytes (U+FFFD), and a mark of 10 bytes stands
  // for at least 4.
  char clean[Tarvo_DebugLine_MaxInputBytes * 3];
  const std::string_view cleaned(clean, RedactAndClean(text, secrets, clean, sizeof clean));

  // Room for the longest text plus the ellipsis, so a cut can be seen before it is made.
  char words[Tarvo_DebugLine_MaxTextBytes + 8];
  LineWriter writer{words, sizeof words, 0};
  words[0] = '\0';
  for (std::size_t at = 0; at < cleaned.size() && writer.length + 1 < writer.capacity;) {
    if (cleaned[at] == ' ') {
      writer.Append(' ');
      ++at;
      continue;
    }
    std::size_t end = cleaned.find(' ', at);
    if (end == std::string_view::npos) end = cleaned.size();
    AppendWord(cleaned.substr(at, end - at), &writer);
    at = end;
  }

  const std::size_t limit = std::min(Tarvo_DebugLine_MaxTextBytes, capacity - 1);
  std::size_t length = writer.length;
  bool cut = false;
  if (length > limit) {
    // Cut at the start of a character, leaving room for the ellipsis.
    length = limit >= kEllipsis.size() ? limit - kEllipsis.size() : 0;
    while (length > 0 && (static_cast<unsigned char>(words[length]) & 0xC0) == 0x80) --length;
    cut = true;
  }
  std::memcpy(out, words, length);
  if (cut) {
    const std::size_t tail = std::min(kEllipsis.size(), limit - length);
    std::memcpy(out + length, kEllipsis.data(), tail);
    length += tail;
  }
  out[length] = '\0';
  return length;
}

void Tarvo_DebugLine_FormatRequest(const Tarvo_DebugRequest& request, const Tarvo_DebugSecrets& secrets,
                                   Tarvo_DebugLine* out) {
  LineWriter line{out->text, sizeof out->text, 0};
  out->text[0] = '\0';
  line.Append(kPrefix);
  line.Append(request.kind == Tarvo_DebugRequestKind::Region ? "region query " : "upload attempt ");
  line.AppendUnsigned(request.number);
  line.Append('/');
  line.AppendUnsigned(request.of);
  line.Append(" host=");
  if (request.origin != nullptr) {
    char host[Tarvo_DebugLine_MaxTextBytes + 1];
    line.Append(std::string_view(host, Tarvo_DebugLine_Scrub(request.origin, secrets, host, sizeof host)));
  } else {
    line.Append('?');
  }
  line.Append(" route=");
  line.AppendQuoted(request.route != nullptr ? request.route : "direct", secrets);
  line.Append(" code=");
  line.AppendSigned(request.code);
  line.Append(" message=");
  line.AppendQuoted(request.message, secrets);
  line.Append(" curl=");
  line.AppendQuoted(request.transferError, secrets);
  line.Append(" sent=");
  line.AppendSigned(request.sent);
  line.Append('/');
  if (request.declared >= 0) {
    line.AppendSigned(request.declared);
  } else {
    line.Append("unknown");
  }
  line.Append(" elapsed=");
  line.AppendUnsigned(request.elapsedMs);
  line.Append("ms");
  if (request.fileError != 0) {
    line.Append(" file_error=");
    line.AppendSigned(request.fileError);
  }
  out->length = line.length;
}

void Tarvo_DebugLine_FormatResult(std::int32_t code, const char* message, std::uint32_t attempts,
                                  const Tarvo_DebugSecrets& secrets, Tarvo_DebugLine* out) {
  LineWriter line{out->text, sizeof out->text, 0};
  out->text[0] = '\0';
  line.Append(kPrefix);
  line.Append("result window=");
  line.AppendSigned(code == Tarvo_Code_Ok ? 0 : code);  // what the completion message carries
  line.Append(" code=");
  line.AppendSigned(code);
  line.Append(" message=");
  line.AppendQuoted(message, secrets);
  line.Append(" attempts=");
  line.AppendUnsigned(attempts);
  out->length = line.length;
}
