// tarvo-proxy: the proxy stand-in as a program, for the tests under Wine and for trying the
// uploader behind a proxy by hand. It serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "standins/proxy/proxy_server.h"

namespace {

constexpr const char* kUsage =
    "usage: tarvo-proxy [--map NAME]... [--require-auth [--offer SCHEME]...] [--log FILE]\n"
    "                   [--capture FILE] [--keep-alive] [--hold-from N]\n"
    "\n"
    "An HTTP proxy on 127.0.0.1 (a free port): CONNECT tunnels and absolute-form requests to the\n"
    "host names given with --map (and 127.0.0.1, localhost), each reached at 127.0.0.1 on the port\n"
    "the request names; any other name gets 502. Prints \"listening <url>\" once it accepts\n"
    "connections. --require-auth answers 407 to every request, naming the schemes given with --offer\n"
    "(default: Negotiate and NTLM). --log appends one\n"
    "line per request (\"CONNECT host:port 200\"); --capture appends every byte carried.\n"
    "--keep-alive keeps a client's connection open after an absolute-form answer; --hold-from N\n"
    "reads the N-th absolute-form request and every later one whole, sends it on and never answers.\n";

// Returns the exit code, so main can report a failure and leave in one statement.
int Fail(const std::string& message) {
  std::fprintf(stderr, "tarvo-proxy: %s\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  standin::ProxyOptions options;
  bool offered = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    // Options without a value are handled first and skip the rest of the loop body, so the check
    // for a following argument applies only to the others.
    if (name == "--require-auth") {
      options.requireAuth = true;
      continue;
    }
    if (name == "--keep-alive") {
      options.keepAlive = true;
      continue;
    }
    if (name == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) return Fail("missing value after " + std::string(name));
    const std::string value = argv[++i];
    if (name == "--map") {
      options.names.push_back(value);
    } else if (name == "--offer") {
      // The first --offer drops the default schemes and later ones add to the list: "--offer Basic
      // --offer NTLM" offers exactly these two.
      if (!offered) options.offer.clear();
      offered = true;
      options.offer.push_back(value);
    } else if (name == "--log") {
      options.logFile = value;
    } else if (name == "--capture") {
      options.captureFile = value;
    } else if (name == "--hold-from") {
      options.holdFrom = std::atoi(value.c_str());
    } else {
      return Fail("unknown option " + std::string(name));
    }
  }

  // The server's threads inherit the blocked set, so only sigwait below sees these signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Must come before Start, because a thread takes its signal mask from its creator. Blocking also
  // keeps an early SIGINT pending until sigwait takes it, instead of ending the process at once.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  standin::ProxyServer server(options);
  if (!server.Start()) return Fail("can not listen on 127.0.0.1");
  // The port is known only once the server listens, so a script reads the address from this line;
  // the flush gets it through a pipe without delay.
  std::printf("listening %s\n", server.Url().c_str());
  std::fflush(stdout);
  int signal = 0;
  // The main thread has nothing more to do and sleeps here while the server's threads carry the
  // traffic. Either signal wakes it, and both lead to the same orderly stop and exit code 0.
  sigwait(&stopSignals, &signal);
  server.Stop();
  return 0;
}
