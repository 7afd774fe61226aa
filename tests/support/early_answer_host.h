// An upload host over a bare socket that answers 200 before the whole form has come, the way a
// misbehaving host (or a middlebox in front of it) does.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/raw_server.h"

// How the host answers early.
enum class EarlyAnswer {
  AfterHalfTheBody,         // reads half of the body, then answers with a reply and closes
  RightAfterTheHead,        // answers with a reply and "Connection: close" right after the head
  PortalPageBeforeTheBody,  // a captive portal's HTML page, ended by closing, before the body
};

// The first `early` connections answer early as told; later connections read the whole body and
// answer 200 with a reply. After its answer a connection shuts its own side and reads whatever
// still comes until the client goes away, so the client meets an answer and a closed connection,
// never a reset.
class EarlyAnswerHost {
 public:
  EarlyAnswerHost(EarlyAnswer how, int early);

  std::string Url() const { return server_.Url("/"); }
  int Connections() const { return server_.Connections(); }
  // Per connection, in order: the declared body length and the body bytes that arrived.
  std::vector<std::pair<std::size_t, std::size_t>> Bodies();

 private:
  void Serve(int fd);

  const EarlyAnswer how_;
  const int early_;
  std::atomic<int> served_{0};
  std::mutex mutex_;
  std::vector<std::pair<std::size_t, std::size_t>> bodies_;
  RawServer server_;  // last: stopped first, while the records above are still alive
};
