/*
 * Answers uploads too early on purpose and records how much of each body still came. Serve numbers
 * the connections with an atomic counter, since each has its own thread, and picks the answer by
 * that number.
 */
#include "tests/support/early_answer_host.h"

#include <sys/socket.h>

#include <cstdint>

namespace {

std::string JsonAnswer() {
  const std::string reply = R"({"hash":"h","key":"k"})";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
         std::to_string(reply.size()) + "\r\n\r\n" + reply;
}

}  // namespace

EarlyAnswerHost::EarlyAnswerHost(EarlyAnswer how, int early)
    : how_(how), early_(early), server_([this](int fd) { Serve(fd); }) {}

std::vector<std::pair<std::size_t, std::size_t>> EarlyAnswerHost::Bodies() {
  std::lock_guard<std::mutex> lock(mutex_);
  return bodies_;
}

void EarlyAnswerHost::Serve(int fd) {
  const int index = served_++;
  const std::string head = ReadHead(fd);
  if (head.empty()) return;
  const std::size_t declared = ContentLengthOf(head);
  std::size_t body = 0;
  std::string answer = JsonAnswer();
  if (index >= early_) {
    body = ReadCount(fd, declared, 0);
  } else if (how_ == EarlyAnswer::AfterHalfTheBody) {
    body = ReadCount(fd, declared / 2, 0);
  } else if (how_ == EarlyAnswer::PortalPageBeforeTheBody) {
    // No Content-Length here: the client finds the end of the page by the closing of the
    // connection.
    answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
        "<html><body>Sign in to the network first.</body></html>";
  }
  WriteAll(fd, answer);
  // Ends the sending side but keeps the socket readable. Closing with unread body bytes would make
  // the system send a reset, which could cost the client the answer.
  shutdown(fd, SHUT_WR);
  body += ReadCount(fd, SIZE_MAX, 5000);
  std::lock_guard<std::mutex> lock(mutex_);
  bodies_.emplace_back(declared, body);
}
