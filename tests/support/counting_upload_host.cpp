/*
 * Counts the bytes of each upload request on a raw socket. RawServer runs Serve on a thread per
 * connection, so the records are appended under the mutex and Seen returns a copy taken under it.
 */
#include "tests/support/counting_upload_host.h"

#include <cstdint>

CountingUploadHost::CountingUploadHost() : server_([this](int fd) { Serve(fd); }) {}

std::vector<Received> CountingUploadHost::Seen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void CountingUploadHost::Serve(int fd) {
  const std::string head = ReadHead(fd);
  if (head.empty()) return;
  Received seen;
  seen.declared = ContentLengthOf(head);
  seen.body = ReadCount(fd, seen.declared, 0);
  // After a complete body, SIZE_MAX takes away the count limit: reading ends after 300 ms of
  // silence or when the client closes.
  if (seen.body == seen.declared) seen.beyond = ReadCount(fd, SIZE_MAX, 300);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(seen);
  }
  const std::string reply = R"({"hash":"h","key":"k"})";
  WriteAll(fd,
           "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
           "Content-Length: " +
               std::to_string(reply.size()) + "\r\n\r\n" + reply);
}
