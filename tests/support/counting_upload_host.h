// An upload host over a bare socket that notices bytes beyond the declared length of a request.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/raw_server.h"

// What the host saw of one request: the declared body length, the body bytes that came, and the
// bytes that followed the declared body on the same connection.
struct Received {
  std::size_t declared = 0;
  std::size_t body = 0;
  std::size_t beyond = 0;
};

// Reads the head and the declared body, then whatever else arrives within 300 ms, and answers 200.
class CountingUploadHost {
 public:
  CountingUploadHost();

  std::string Url() const { return server_.Url("/"); }
  std::vector<Received> Seen();

 private:
  void Serve(int fd);

  std::mutex mutex_;
  std::vector<Received> received_;
  RawServer server_;  // last: stopped first, while the record above is still alive
};
