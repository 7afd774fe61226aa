// tarvo-storage: the storage service stand-in as a program, for the demo and for trying the
// uploader by hand. It serves until SIGINT or SIGTERM; "mint-token" prints an upload token that
// the stand-in accepts.
#include <signal.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "standins/storage/storage_server.h"

namespace {

constexpr const char* kUsage =
    "usage: tarvo-storage --root DIR [--port N] [--secret S] [--read-rate BYTES_PER_SEC]\n"
    "                     [--up-host URL]... [--region ID] [--ttl UNITS] [--sink]\n"
    "                     [--cert PEM --key PEM]\n"
    "       tarvo-storage mint-token --access-key AK --secret S --bucket B [--key K] [--deadline UNIX]\n"
    "\n"
    "Serves the storage service on 127.0.0.1: POST /v4/query?ak=..&bucket=.. answers the region\n"
    "(upload hosts: the --up-host URLs, or the server's own URL), and a multipart POST to any other\n"
    "path stores its \"file\" part at DIR/<bucket>/<key> after checking the \"token\" field.\n"
    "Prints \"listening <url>\" once it accepts connections. --port 0 (the default) picks a free\n"
    "port. --read-rate caps how fast upload bodies are read. --ttl is in units of 100 us.\n"
    "--cert and --key (PEM files of the certificate chain and its key) make it speak https, and\n"
    "its URL https://localhost:<port>.\n"
    "--sink (benchmarks) hashes uploaded files without storing them, and answers a bare POST body\n"
    "with its hash.\n"
    "\n"
    "mint-token prints \"<AK>:<signature>:<policy>\" for scope B (or B:K), valid until --deadline\n"
    "(default: one hour from now). The default secret of both commands is \"standin-secret\".\n";

// The whole text must be a number that fits the type: "80x", an empty text and "+80" all fail. For
// unsigned types a minus sign fails too, so a rate of -1 is refused rather than wrapped to a huge
// one.
template <typename Number>
bool ParseNumber(std::string_view text, Number* out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return error == std::errc() && end == text.data() + text.size();
}

// Returns the exit status 2, so callers can write "return Fail(...)". Wrong usage thus ends with
// 2, and a server that can't start with 1.
int Fail(const std::string& message) {
  std::fprintf(stderr, "tarvo-storage: %s\n%s", message.c_str(), kUsage);
  return 2;
}

// Arguments are taken as name and value pairs, so an odd count leaves the last name without a
// value and is refused. When an option is repeated the last one wins.
int MintToken(const std::vector<std::string_view>& args) {
  std::string accessKey, secret = standin::Options{}.secret, bucket, key;
  // Zero means that no --deadline was given, which is why an explicit zero or negative value is
  // refused below.
  std::int64_t deadline = 0;
  // A separate flag, unlike the emptiness test for bucket, so that an access key given as an empty
  // string still counts as given.
  bool haveAccessKey = false;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return Fail("missing value after " + std::string(args[i]));
    const std::string_view name = args[i];
    const std::string value(args[i + 1]);
    if (name == "--access-key") {
      accessKey = value;
      haveAccessKey = true;
    } else if (name == "--secret") {
      secret = value;
    } else if (name == "--bucket") {
      bucket = value;
    } else if (name == "--key") {
      key = value;
    } else if (name == "--deadline") {
      if (!ParseNumber(value, &deadline) || deadline <= 0) return Fail("bad --deadline " + value);
    } else {
      return Fail("unknown option " + std::string(name));
    }
  }
  if (!haveAccessKey || bucket.empty()) return Fail("mint-token needs --access-key and --bucket");
  std::printf("%s\n", standin::MintToken(accessKey, secret, bucket, key, deadline).c_str());
  return 0;
}

// Checks all the arguments before it touches the disk or the network, then runs the server until a
// signal arrives. The result is the program's exit status.
int Serve(const std::vector<std::string_view>& allArgs) {
  standin::Options options;
  options.keepRequests = false;  // nothing here reads them
  // --sink is the one option without a value; the others come in pairs.
  std::vector<std::string_view> args;
  // Taking --sink out first keeps the pairs aligned: "--root d --sink --port 0" becomes two pairs,
  // where stepping by two over the original would take "--sink" as a name and "--port" as its
  // value.
  for (const std::string_view arg : allArgs) {
    if (arg == "--sink") {
      options.sink = true;
    } else {
      args.push_back(arg);
    }
  }
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return Fail("missing value after " + std::string(args[i]));
    const std::string_view name = args[i];
    const std::string value(args[i + 1]);
    if (name == "--root") {
      options.rootDir = value;
    } else if (name == "--port") {
      // ParseNumber only ensures that the value fits an int, so the port range is checked here; 0
      // passes and asks for a free port.
      if (!ParseNumber(value, &options.port) || options.port < 0 || options.port > 65535) {
        return Fail("bad --port " + value);
      }
    } else if (name == "--secret") {
      options.secret = value;
    } else if (name == "--read-rate") {
      if (!ParseNumber(value, &options.readRateBytesPerSecond)) return Fail("bad --read-rate " + value);
    } else if (name == "--up-host") {
      // Adds to the list, so --up-host can be repeated, while a repeated single-value option
      // replaces the earlier value.
      options.upHosts.push_back(value);
    } else if (name == "--region") {
      options.regionId = value;
    } else if (name == "--cert") {
      options.tlsCertFile = value;
    } else if (name == "--key") {
      options.tlsKeyFile = value;
    } else if (name == "--ttl") {
      if (!ParseNumber(value, &options.ttl)) return Fail("bad --ttl " + value);
    } else {
      return Fail("unknown option " + std::string(name));
    }
  }
  if (options.rootDir.empty()) return Fail("--root is required");
  // True when exactly one of the two is empty; both or neither is fine.
  if (options.tlsCertFile.empty() != options.tlsKeyFile.empty()) return Fail("--cert and --key go together");
  std::error_code error;
  // The overload with an error code reports a failure here instead of throwing, and a directory
  // that already exists is no error.
  std::filesystem::create_directories(options.rootDir, error);
  if (error) return Fail("cannot create " + options.rootDir + ": " + error.message());

  // The server's threads inherit the blocked set, so only sigwait below sees these signals.
  sigset_t stopSignals;
  // Unblocked, either signal would by default end the process at once and Stop would not run.
  // Blocking has to come before Start, since a thread takes its signal mask from the thread that
  // creates it.
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  standin::StorageServer server(options);
  if (!server.Start()) {
    std::fprintf(stderr, "tarvo-storage: cannot listen on %s:%d%s\n", options.host.c_str(), options.port,
                 options.tlsCertFile.empty() ? "" : " (or cannot load the certificate and key)");
    return 1;
  }
  std::printf("listening %s\n", server.Url().c_str());
  // When stdout is a pipe or a file it is buffered in full, and a script waiting for the
  // "listening" line would not see it while the server runs.
  std::fflush(stdout);
  int signal = 0;
  // A signal that came after the blocking above is still pending and is taken here at once, so an
  // early Ctrl-C isn't lost.
  sigwait(&stopSignals, &signal);
  server.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The views point into argv, which lasts as long as the process, so passing them around copies
  // no text.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  // Help is looked for in every position before anything else is parsed, so it also works after
  // "mint-token" or beside a wrong option.
  for (std::string_view arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  // The command word is left out, so that MintToken sees only its name and value pairs.
  if (!args.empty() && args.front() == "mint-token") return MintToken({args.begin() + 1, args.end()});
  return Serve(args);
}
