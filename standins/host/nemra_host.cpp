// nemra-host: stands in for the messaging client's main window. It registers the window that the
// uploader looks for, shows the upload's progress as a live bar and then its result, and can log
// every message it receives, one line each, for tests:
//
//   copydata dwData=<decimal> cbData=<decimal> text=<the record's bytes before the NUL>
//   post msg=0x<hex> wParam=<decimal> lParam=<signed decimal>
//   send msg=0x<hex> wParam=<decimal> lParam=<signed decimal>     (a sent message other than WM_COPYDATA)
//
// This file is the portable part; the window and its loop come from nemra_window.h.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/win_api.h"
#include "standins/host/nemra_window.h"

namespace {

constexpr UINT kUploadResultMessage = 0x1105;  // WM_USER + 3333: lParam 0 on success, else the code
constexpr int kBarWidth = 30;

constexpr const char* kUsage =
    "usage: nemra-host [options]\n"
    "Stands in for the messaging client's main window: registers it, shows the upload's progress\n"
    "and result, and prints the line \"ready\" once the window can be found.\n"
    "\n"
    "  --class NAME          window class (default NemraMainWindow)\n"
    "  --title TEXT          window title (default Nemra)\n"
    "  --log FILE            write one line per message received, flushed at once\n"
    "  --tick-log FILE       write the millisecond tick at which each message arrived, one per line,\n"
    "                        in the order of the --log lines\n"
    "  --exit-on-result      exit after the completion message\n"
    "  --reply-delay-ms N    hold each WM_COPYDATA for N ms before answering (a slow host)\n"
    "  --help                show this text\n";

// The strings are borrowed: each points at a literal or into argv, both of which outlive the
// window and its loop, so nothing here is freed.
struct HostOptions {
  const char* className = "NemraMainWindow";
  const char* title = "Nemra";
  const char* logPath = nullptr;
  const char* tickLogPath = nullptr;
  bool exitOnResult = false;
  unsigned replyDelayMs = 0;
};

// One instance lives in main's frame and reaches OnMessage as the context pointer, so it must
// outlive NemraWindow_Run.
struct HostState {
  HostOptions options;
  NemraWindow* window = nullptr;
  std::FILE* log = nullptr;
  std::FILE* tickLog = nullptr;
  bool terminal = false;
  bool barOpen = false;  // a redrawn bar line is on the terminal without its line end
  // The current attempt, for the rate: where and when its first record came.
  bool attemptKnown = false;
  DWORD attemptTick = 0;
  // The rate counts only bytes beyond this baseline, because the time before the first record is
  // unknown.
  std::uint32_t attemptSent = 0;
  // Kept to spot a restart: within one attempt the count does not fall.
  std::uint32_t lastSent = 0;
};

struct CodeWords {
  std::int64_t code;
  const char* words;
};

// DescribeCode takes the first match here before it tries its ranges, so an entry overrides the
// general wording: 502 gives "bad gateway", not "the storage service failed".
constexpr CodeWords kCodeWords[] = {
    {2, "libcurl could not start"},
    {6, "could not resolve the upload host"},
    {7, "could not connect to any upload host"},
    {8, "the server's reply was not understood"},
    {18, "the transfer ended early"},
    {25, "the upload failed"},
    {26, "the local file could not be read"},
    {27, "out of memory"},
    {28, "the transfer timed out"},
    {35, "the TLS handshake failed"},
    {42, "the transfer was aborted"},
    {52, "the server sent an empty reply"},
    {55, "sending failed"},
    {56, "receiving failed"},
    {60, "the server's certificate was rejected"},
    {400, "the upload token is unreadable, or the request was refused as bad"},
    {401, "the upload token was refused"},
    {403, "the upload is not allowed by the token"},
    {404, "not found"},
    {413, "the file is too large"},
    {500, "the storage service failed"},
    {502, "bad gateway"},
    {503, "the storage service is unavailable"},
    {504, "gateway timeout"},
    {599, "the bucket's region could not be found"},
    {9986, "reading the file failed"},
    {9987, "the upload was aborted by the caller"},
    {9994, "a transfer setting was refused"},
};

// Looks for an exact entry first, then falls back to ranges: 22 gives "libcurl error", 409 a
// refusal by the service, and 9990 or a negative code "unknown error". The result is a static
// text, never null.
const char* DescribeCode(std::int64_t code) {
  for (const CodeWords& entry : kCodeWords) {
    if (entry.code == code) return entry.words;
  }
  // Success is reported as 0, so a 2xx status that arrives as a result code means that something
  // else went wrong.
  if (code >= 200 && code < 300) return "the service answered with an unexpected success status";
  if (code > 0 && code < 100) return "libcurl error";
  if (code >= 400 && code < 500) return "the storage service refused the upload";
  if (code >= 500 && code < 600) return "the storage service failed";
  return "unknown error";
}

// Picks the unit by the unrounded value, so 1536 gives "1.5 KiB" and 1048575, one byte short of a
// MiB, still gives "1024.0 KiB".
void FormatBytes(std::uint64_t bytes, char* out, std::size_t size) {
  if (bytes < 1024) {
    std::snprintf(out, size, "%" PRIu64 " B", bytes);
  } else if (bytes < 1024u * 1024u) {
    std::snprintf(out, size, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
  } else if (bytes < 1024ull * 1024u * 1024u) {
    std::snprintf(out, size, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  } else {
    std::snprintf(out, size, "%.2f GiB", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
  }
}

// A decimal number of 1 to 10 digits that fits 32 bits.
bool ParseCount(const char* text, std::size_t length, std::uint32_t* out) {
  // Ten digits reach at most 9999999999, so the 64-bit sum below can not overflow before the range
  // check.
  if (length == 0 || length > 10) return false;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  // "4294967295" passes and "4294967296" is refused, rather than cut to 0.
  if (value > 0xFFFFFFFFull) return false;
  *out = static_cast<std::uint32_t>(value);
  return true;
}

// The record is key,total,sent; the key may hold commas itself, so the numbers are the last two
// fields.
bool ParseRecord(const char* text, std::size_t length, std::size_t* keyLength, std::uint32_t* total,
                 std::uint32_t* sent) {
  // Both scans run from the end, and each index stops just after a comma. For "a,b,100,40" last is
  // 8 and middle is 4, so sent is "40", total is "100" and the key is the first 3 bytes, "a,b".
  std::size_t last = length;
  while (last > 0 && text[last - 1] != ',') --last;
  if (last == 0) return false;
  std::size_t middle = last - 1;
  while (middle > 0 && text[middle - 1] != ',') --middle;
  // Only one comma was found. An empty key still passes: ",100,40" has middle 1 and a key length
  // of 0.
  if (middle == 0) return false;
  // On failure *sent may already be written, so a caller may use the outputs only after a true
  // result.
  if (!ParseCount(text + last, length - last, sent) || !ParseCount(text + middle, last - 1 - middle, total)) {
    return false;
  }
  *keyLength = middle - 1;
  return true;
}

// Must run before other text goes to stdout, or that text would continue the bar's line. It does
// nothing when no bar is open, so it can be called freely.
void EndBarLine(HostState* state) {
  if (state->barOpen) std::fputc('\n', stdout);
  state->barOpen = false;
}

void ShowProgress(HostState* state, const char* key, std::size_t keyLength, std::uint32_t total,
                  std::uint32_t sent, DWORD now) {
  // An equal count stays in the same attempt; a drop, say from 900 to 100, starts a new one.
  // ShowResult clears attemptKnown, so the next upload restarts the rate even when its first count
  // is higher.
  if (!state->attemptKnown || sent < state->lastSent) {  // the first record, or a new attempt
    state->attemptKnown = true;
    state->attemptTick = now;
    state->attemptSent = sent;
  }
  state->lastSent = sent;

  char bar[kBarWidth + 1];
  // The product is taken in 64 bits because sent * 30 can pass 32 bits, and sent is capped at
  // total so the bar can not overrun. Division rounds down: 250 of 1000 fills 7 cells, and all 30
  // are filled only once sent reaches total.
  const int filled =
      total > 0
          ? static_cast<int>(static_cast<std::uint64_t>(sent > total ? total : sent) * kBarWidth / total)
          : 0;
  for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '-';
  bar[kBarWidth] = '\0';

  // Stays in place while the total is 0, which would otherwise be a divisor. It is four characters
  // wide like the "%3u%%" form, so the columns after it do not shift.
  char percent[8] = "  ?%";
  if (total > 0) {
    std::snprintf(percent, sizeof percent, "%3u%%",
                  static_cast<unsigned>(static_cast<std::uint64_t>(sent) * 100u / total));
  }
  char sentText[32];
  char totalText[32];
  FormatBytes(sent, sentText, sizeof sentText);
  FormatBytes(total, totalText, sizeof totalText);
  char rate[40] = "--";
  // Unsigned subtraction gives the right distance even when the tick counter wraps past zero
  // between the two readings.
  const DWORD elapsed = now - state->attemptTick;
  // The first record of an attempt normally has no elapsed time and keeps "--", which also avoids
  // a division by zero. With 51200 bytes more than the baseline after 500 ms, the rate is 51200 *
  // 1000 / 500 = 102400, shown as "100.0 KiB/s".
  if (elapsed > 0 && sent >= state->attemptSent) {
    char perSecond[32];
    FormatBytes(static_cast<std::uint64_t>(sent - state->attemptSent) * 1000u / elapsed, perSecond,
                sizeof perSecond);
    std::snprintf(rate, sizeof rate, "%s/s", perSecond);
  }

  // Moves back to the start of the line so that this record overwrites the previous bar.
  if (state->terminal) std::fputc('\r', stdout);
  if (keyLength == 0) {
    std::fputs("(empty key)", stdout);
  } else {
    // The key is a slice of the record and ends at a comma, not at a NUL, so it is written by
    // length.
    std::fwrite(key, 1, keyLength, stdout);
  }
  std::printf("  [%s] %s  %s of %s  %s", bar, percent, sentText, totalText, rate);
  if (state->terminal) {
    std::fputs("\x1b[K", stdout);  // clear what a longer previous line left
    state->barOpen = true;
  } else {
    // Output to a file or pipe gets one full line per record, with no control characters to redraw
    // it.
    std::fputc('\n', stdout);
  }
  // An open bar line has no line end to push it out, and a pipe is buffered in blocks, so without
  // this the progress would show late.
  std::fflush(stdout);
}

void ShowResult(HostState* state, std::int64_t code) {
  EndBarLine(state);
  if (code == 0) {
    std::printf("result: upload succeeded (code 0)\n");
  } else {
    std::printf("result: upload failed: %s (code %" PRId64 ")\n", DescribeCode(code), code);
  }
  std::fflush(stdout);
  state->attemptKnown = false;
}

// The tick comes from the caller, so it marks the arrival and not the moment of writing.
void LogTick(HostState* state, DWORD now) {
  if (state->tickLog == nullptr) return;
  std::fprintf(state->tickLog, "%lu\n", static_cast<unsigned long>(now));
  std::fflush(state->tickLog);
}

// The loop's handler for both kinds of message. A WM_COPYDATA record is logged, parsed and drawn
// as progress; any other message is logged, and the result message also ends the attempt. Logging
// comes first, so a record that can not be parsed still leaves its lines in both logs.
LRESULT OnMessage(void* context, UINT message, WPARAM wParam, LPARAM lParam, BOOL sent) {
  auto* state = static_cast<HostState*>(context);
  // Read before any output, so that slow writes and the reply delay do not shift the logged time
  // or the rate.
  const DWORD now = GetTickCount();
  if (message == WM_COPYDATA) {
    const auto* record = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    const char* bytes = static_cast<const char*>(record->lpData);
    std::size_t length = 0;
    if (bytes != nullptr) {
      const void* nul = std::memchr(bytes, '\0', record->cbData);
      // The search stays within cbData, so a record without a NUL is taken whole instead of being
      // read past its end. A null lpData leaves the length at 0.
      length =
          nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - bytes) : record->cbData;
    }
    if (state->log != nullptr) {
      std::fprintf(state->log,
                   "copydata dwData=%" PRIu64 " cbData=%lu text=", static_cast<std::uint64_t>(record->dwData),
                   static_cast<unsigned long>(record->cbData));
      if (length > 0) std::fwrite(bytes, 1, length, state->log);
      std::fputc('\n', state->log);
      std::fflush(state->log);
    }
    LogTick(state, now);
    std::size_t keyLength = 0;
    std::uint32_t total = 0;
    std::uint32_t sentBytes = 0;
    if (length > 0 && ParseRecord(bytes, length, &keyLength, &total, &sentBytes)) {
      ShowProgress(state, bytes, keyLength, total, sentBytes, now);
    } else {
      EndBarLine(state);
      std::printf("unreadable progress record (%lu bytes)\n", static_cast<unsigned long>(record->cbData));
      std::fflush(stdout);
    }
    // The sender waits in SendMessageA until this function returns, so sleeping here delays its
    // answer. The record is already logged and shown by then.
    if (state->options.replyDelayMs > 0) NemraWindow_SleepMs(state->options.replyDelayMs);
    // Tells the sender that the record was taken, even when it could not be parsed.
    return TRUE;
  }

  if (state->log != nullptr) {
    std::fprintf(state->log, "%s msg=0x%x wParam=%" PRIu64 " lParam=%" PRId64 "\n", sent ? "send" : "post",
                 static_cast<unsigned>(message), static_cast<std::uint64_t>(wParam),
                 static_cast<std::int64_t>(lParam));
    std::fflush(state->log);
  }
  LogTick(state, now);
  if (message == kUploadResultMessage) {
    // The code is the low 32 bits read as signed: an lParam of 0xFFFFFFFF becomes -1 rather than
    // 4294967295. The log line above keeps the full value.
    ShowResult(state, static_cast<std::int64_t>(static_cast<std::int32_t>(lParam)));
    if (state->options.exitOnResult) NemraWindow_Quit(state->window);
  }
  return 0;
}

// Returns 0 when the options are good, 1 for --help, 2 for a usage error (with a message).
int ParseOptions(int argc, char** argv, HostOptions* options) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // The next argument is taken as the value whatever it looks like: after "--log --title" the
    // log path is "--title".
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) return 1;
    if (std::strcmp(arg, "--exit-on-result") == 0) {
      options->exitOnResult = true;
    } else if (std::strcmp(arg, "--class") == 0 && hasValue) {
      options->className = argv[++i];
    } else if (std::strcmp(arg, "--title") == 0 && hasValue) {
      options->title = argv[++i];
    } else if (std::strcmp(arg, "--log") == 0 && hasValue) {
      options->logPath = argv[++i];
    } else if (std::strcmp(arg, "--tick-log") == 0 && hasValue) {
      options->tickLogPath = argv[++i];
    } else if (std::strcmp(arg, "--reply-delay-ms") == 0 && hasValue) {
      const char* value = argv[++i];
      char* end = nullptr;
      const unsigned long ms = std::strtoul(value, &end, 10);
      // strtoul alone would accept leading spaces, a sign or an empty text, so the first character
      // must be a digit. "12x" fails on *end, and a number too large for the type comes back as
      // the largest value and fails the limit.
      if (value[0] < '0' || value[0] > '9' || *end != '\0' || ms > 600000) {
        std::fprintf(stderr, "nemra-host: --reply-delay-ms wants a number of milliseconds up to 600000\n");
        return 2;
      }
      options->replyDelayMs = static_cast<unsigned>(ms);
    } else {
      // A known option gets here only as the last argument, without its value; this picks the
      // message that says so.
      const bool wantsValue = std::strcmp(arg, "--class") == 0 || std::strcmp(arg, "--title") == 0 ||
                              std::strcmp(arg, "--log") == 0 || std::strcmp(arg, "--tick-log") == 0 ||
                              std::strcmp(arg, "--reply-delay-ms") == 0;
      std::fprintf(stderr, "nemra-host: %s '%s'\n", wantsValue ? "missing value for" : "unknown argument",
                   arg);
      return 2;
    }
  }
  return 0;
}

}  // namespace

// Exits with 0 after a normal run or --help, 1 when setup or the loop fails, and 2 for a usage
// error.
int main(int argc, char** argv) {
  HostState state;
  const int parsed = ParseOptions(argc, argv, &state.options);
  if (parsed == 1) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (parsed == 2) {
    std::fputs("nemra-host: see nemra-host --help\n", stderr);
    return 2;
  }

  int exitCode = 0;
  const char* reason = "";
  // Each condition in this chain performs one setup step, so the first failure skips the later
  // ones and all paths meet at the clean-up below. Mode "w" empties a log left by an earlier run.
  if (state.options.logPath != nullptr && (state.log = std::fopen(state.options.logPath, "w")) == nullptr) {
    std::fprintf(stderr, "nemra-host: cannot write the log %s\n", state.options.logPath);
    exitCode = 1;
  } else if (state.options.tickLogPath != nullptr &&
             (state.tickLog = std::fopen(state.options.tickLogPath, "w")) == nullptr) {
    std::fprintf(stderr, "nemra-host: cannot write the tick log %s\n", state.options.tickLogPath);
    exitCode = 1;
  } else if ((state.window = NemraWindow_Create(state.options.className, state.options.title, &reason)) ==
             nullptr) {
    std::fprintf(stderr, "nemra-host: %s\n", reason);
    exitCode = 1;
  } else {
    state.terminal = NemraWindow_StdoutIsTerminal() != FALSE;
    // Printed only after the window is registered, so a script that waits for this line can start
    // the uploader at once. The flush matters when stdout is a pipe.
    std::printf("ready\n");
    std::fflush(stdout);
    if (!NemraWindow_Run(state.window, OnMessage, &state)) {
      std::fprintf(stderr, "nemra-host: the message loop failed\n");
      exitCode = 1;
    }
    // An interrupt can end the loop in the middle of an upload, with the bar line still open.
    EndBarLine(&state);
    std::fflush(stdout);
  }

  // The window is still null when an earlier step failed, which this call accepts.
  NemraWindow_Destroy(state.window);
  if (state.log != nullptr) std::fclose(state.log);
  if (state.tickLog != nullptr) std::fclose(state.tickLog);
  return exitCode;
}
