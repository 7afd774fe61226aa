// The proxy stand-in: an HTTP proxy on 127.0.0.1 for tests, standing for a company's proxy.
//
// It reaches only the host names it is told to map (Options::names; 127.0.0.1 and localhost
// always), each to 127.0.0.1 at the port the request names, and answers 502 for any other: a test
// gives its hosts names that resolve nowhere else, so a request that went around the proxy fails
// to resolve, and the proxy's log shows which went through it.
//
//   CONNECT host:port          a tunnel: "200 Connection established", then bytes both ways
//   METHOD http://host:port/p  the absolute form: sent on as "METHOD /p" with Connection: close,
//                              the answer relayed back; the client connection then closes
//
// With Options::keepAlive an absolute-form request's connection stays open for the next request:
// the host's whole answer is read (the host closes after it) and relayed without its own
// Connection line. With Options::holdFrom n, the n-th absolute-form request the proxy serves and
// every later one are read whole (the form included), sent on to the host, and the host's answer
// is read and held: the client gets nothing until it gives up or the proxy stops. That is a
// scanning proxy that reads the whole upload before it answers, and never does.
//
// With Options::requireAuth every request is answered 407 with one "Proxy-Authenticate" line per
// scheme of Options::offer (Negotiate and NTLM unless told otherwise), whatever credentials it
// carries: a proxy that never accepts.
//
// The log holds one line per request: "CONNECT host:port 200", "POST http://host:port/ 200"
// (the status is the proxy's own answer: 200 once it relays, 407, 502; "held" for a held one), plus "auth
// <scheme>" when the request carried Proxy-Authorization (its scheme word only). The capture holds every byte
// the proxy carried in either direction, in order of arrival, so a test can look for a secret in it.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace standin {

struct ProxyOptions {
  std::vector<std::string> names;  // host names mapped to 127.0.0.1 (letter case aside)
  bool requireAuth = false;        // answer 407 to everything
  std::vector<std::string> offer = {"Negotiate", "NTLM"};  // the schemes the 407 names
  std::string logFile;                                     // also append each log line here, when set
  std::string captureFile;                                 // also append the carried bytes here, when set
  bool keepAlive = false;  // absolute-form requests keep their client connection open
  int holdFrom = 0;        // hold the answers from this absolute-form request on (1: the first); 0: never
};

class ProxyServer {
 public:
  explicit ProxyServer(ProxyOptions options);
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  bool Start();  // binds 127.0.0.1 on a free port and serves on threads; false when it can't bind
  void Stop();   // idempotent; closes every connection; the destructor calls it
  int Port() const;
  std::string Url() const;  // "http://127.0.0.1:<port>"

  std::vector<std::string> Log() const;
  std::string Captured() const;
  int Connections() const;  // client connections accepted so far

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace standin
