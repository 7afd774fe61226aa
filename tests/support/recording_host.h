// An upload host over a bare socket that keeps every request whole, head and body, and the
// readers of what it kept: a head's lines and a multipart body's parts, byte for byte.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/raw_server.h"

// One request as it came over the socket, and one part of its multipart body.
struct WireRequest {
  std::string head;
  std::string body;
};
struct WirePart {
  std::string headers;  // the part's header lines, each ended by CR LF
  std::string content;
};

// The value of a head line, or "" when the head has none (names compared without regard to case).
std::string HeadValue(const std::string& head, const std::string& name);

// The parts of a multipart body under the boundary its head names; empty when the body is not one
// well-formed multipart body ending with the closing delimiter.
std::vector<WirePart> PartsOf(const WireRequest& request);

// The head and framing every form upload carries: POST to the host's path, one declared length
// equal to the body, no chunking, no expectation.
void ExpectOneWholeForm(const WireRequest& request);

// Answers each request with the next scripted status (200 with a reply once the script is spent),
// one request a connection. Before it answers it calls the test's hook with the number of the
// request, from 0.
class RecordingHost {
 public:
  explicit RecordingHost(std::vector<int> statuses = {}, std::function<void(int)> onRequest = {});

  std::string Url() const { return server_.Url("/"); }
  std::vector<WireRequest> Requests();

 private:
  void Serve(int fd);

  const std::vector<int> statuses_;
  const std::function<void(int)> onRequest_;
  std::mutex mutex_;
  std::vector<WireRequest> requests_;
  RawServer server_;  // last: stopped first, while the records above are still alive
};
