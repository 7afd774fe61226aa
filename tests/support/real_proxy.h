// Debian's proxy servers as peers of the tests: Squid (an HTTP proxy: the absolute form and
// CONNECT tunnels), Dante (SOCKS 4 and 5) and stunnel (a TLS front: it ends the TLS of each
// connection with the certificate given and relays the plain bytes to another local port, so that
// a Squid behind it is an HTTPS proxy). Each runs in the foreground as a child of the test
// on 127.0.0.1, at a port found by binding port 0, with the configuration, logs and pid file in a
// temporary folder of its own; the object kills it with all its processes. The host names given
// reach 127.0.0.1 through the server alone (Squid reads a hosts file of its own; Dante runs in a
// mount namespace of its own where /etc/hosts is one the test wrote), so a request that goes
// around the proxy fails to resolve its host.
#pragma once
#if !defined(_WIN32)

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

class RealProxy {
 public:
  enum class Kind { Squid, Dante, Stunnel };

  struct Options {
    std::vector<std::string> names;  // host names that the server maps to 127.0.0.1
    bool basicAuth = false;          // Squid: every request wants Basic credentials (407)
    int forwardPort = 0;             // stunnel: the port on 127.0.0.1 it relays to
    std::string certFile;            // stunnel: its certificate and key
    std::string keyFile;
  };

  // The server's program, "" when it is not installed.
  static std::string Program(Kind kind);

  RealProxy(Kind kind, Options options);
  ~RealProxy();
  RealProxy(const RealProxy&) = delete;
  RealProxy& operator=(const RealProxy&) = delete;

  // Starts the server and waits until it accepts connections. "" when it does; else what went
  // wrong, with the end of the server's own output.
  std::string Start();
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The server's log of what it carried: Squid's access log, one "METHOD URL STATUS" line a
  // request (a tunnel's line comes when it closes); Dante's log, with a line for each connection
  // it makes ("... 127.0.0.1.<its port> 127.0.0.1.<the host's port> ..."); stunnel's output.
  std::string Log() const;
  // Waits until the log holds text; false after timeoutMs.
  bool WaitForLog(const std::string& text, int timeoutMs) const;

 private:
  std::string StartSquid();
  std::string StartDante();
  std::string StartStunnel();
  std::string Spawn(const std::vector<std::string>& argv);
  std::string Failure(const std::string& what) const;

  Kind kind_;
  Options options_;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// For a test of SOCKS 4, where the client itself resolves the host's name: the current test runs
// again in a child process of this test program, in a mount namespace of its own where /etc/hosts
// maps the names to 127.0.0.1 (as Dante's namespace does), so that the client's own resolver finds
// them. Returns "" when the test passed there, else what went wrong with the child's output. In the
// child, ClientResolvesTestNames() is true and the test runs its body.
bool ClientResolvesTestNames();
std::string RunTestWhereTheClientResolves(const std::vector<std::string>& names);

#endif
