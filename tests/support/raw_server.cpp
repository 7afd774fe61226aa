/*
 * Accepts loopback connections on one thread and runs the handler for each on another, and offers
 * blocking helpers that read and write HTTP by hand. A handler usually calls ReadHead, then
 * ContentLengthOf, then ReadCount or ReadBytes for the body, and WriteAll for the answer. The
 * server closes the descriptor once the handler returns, so a handler must not close it itself.
 */
#include "tests/support/raw_server.h"

#if !defined(_WIN32)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener_ >= 0) close(listener_);
    throw std::runtime_error("raw server: can't listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { Serve(); });
}

RawServer::~RawServer() {
  // The order matters. The flag comes first so that the acceptor takes the failing accept for a
  // stop; shutdown then wakes it. Joining it before the close keeps the descriptor number from
  // being reused under it, and means no worker is added while the loop below joins them without
  // the lock.
  stopping_ = true;
  shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  close(listener_);
  for (std::thread& worker : workers_) worker.join();
}

std::string RawServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RawServer::Serve() {
  for (;;) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      // A failed accept outside a stop, such as a connection aborted early, does not end the
      // server.
      continue;
    }
    ++connections_;
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.emplace_back([this, fd] {
      handler_(fd);
      close(fd);
    });
  }
}

std::string ReadHead(int fd) {
  std::string head;
  char c = 0;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    // One byte at a time, so that nothing of the body is taken from the socket before the caller
    // asks for it.
    if (read(fd, &c, 1) != 1) return "";
    head.push_back(c);
  }
  return head;
}

std::size_t ContentLengthOf(const std::string& head) {
  std::string lower;
  for (const char c : head) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // The line break in the pattern keeps "X-Content-Length:" from matching. The pattern is 17
  // characters long, which is where the value starts below; stoull skips the blank and stops at
  // the line's end.
  const std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return static_cast<std::size_t>(std::stoull(head.substr(at + 17)));
}

namespace {

// Reads until count bytes have arrived, the peer closes, or nothing comes for quietMs; each block
// goes to keep when it is given.
std::size_t ReadInto(int fd, std::size_t count, int quietMs, std::string* keep) {
  std::size_t total = 0;
  char block[65536];
  while (total < count) {
    if (quietMs > 0) {
      pollfd ready{fd, POLLIN, 0};
      // The limit starts anew with each block, so it bounds the silence between blocks and not the
      // whole read.
      if (poll(&ready, 1, quietMs) <= 0) break;
    }
    // Asks for no more than is left, so that bytes after the counted ones stay in the socket for a
    // later read.
    const std::size_t want = count - total < sizeof block ? count - total : sizeof block;
    const ssize_t got = read(fd, block, want);
    if (got <= 0) break;
    if (keep != nullptr) keep->append(block, static_cast<std::size_t>(got));
    total += static_cast<std::size_t>(got);
  }
  return total;
}

}  // namespace

std::size_t ReadCount(int fd, std::size_t count, int quietMs) {
  return ReadInto(fd, count, quietMs, nullptr);
}

std::string ReadBytes(int fd, std::size_t count, int quietMs) {
  std::string bytes;
  ReadInto(fd, count, quietMs, &bytes);
  return bytes;
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an error here; otherwise SIGPIPE could end the test
    // process. send may take just part of the text, hence the loop.
    const ssize_t put = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

void AnswerWithoutEnd(int fd, const std::string& extraHeadLines) {
  const std::string head = ReadHead(fd);
  if (head.empty()) return;
  ReadCount(fd, ContentLengthOf(head), 5000);
  if (!WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n" +
                        extraHeadLines + "\r\n")) {
    return;
  }
  const std::string block(65536, ' ');
  // 256 MiB are 4096 blocks of 65536 bytes. A client that leaves makes WriteAll fail and ends the
  // loop sooner.
  for (std::size_t sent = 0; sent < (std::size_t{256} << 20) && WriteAll(fd, block); sent += block.size()) {
  }
}

#endif
