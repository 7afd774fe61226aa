// A bare TCP server on 127.0.0.1 (a port of its own) for answers that the storage stand-in does
// not give: every accepted connection is handed to the test's handler on a thread of its own,
// which reads and writes the socket as it likes. Stopped (listening socket closed, handler
// threads joined) with the object.
#pragma once

#if !defined(_WIN32)

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class RawServer {
 public:
  using Handler = std::function<void(int fd)>;
  explicit RawServer(Handler handler);  // throws when it can't listen
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int Port() const { return port_; }
  std::string Url(const std::string& path = "") const;  // "http://127.0.0.1:<port><path>"
  int Connections() const { return connections_.load(); }

 private:
  void Serve();

  int listener_ = -1;
  int port_ = 0;
  Handler handler_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

// Reads up to and including the blank line that ends a request's (or answer's) head; "" when the
// peer closes first.
std::string ReadHead(int fd);
// The value of the head's Content-Length line, or 0 when it has none.
std::size_t ContentLengthOf(const std::string& head);
// Reads until count bytes have arrived, the peer closes, or nothing comes for quietMs (0: no
// limit). Returns the bytes read.
std::size_t ReadCount(int fd, std::size_t count, int quietMs);
// The same, keeping the bytes: returns those that arrived.
std::string ReadBytes(int fd, std::size_t count, int quietMs);
// Writes all of text; false when the peer is gone.
bool WriteAll(int fd, const std::string& text);
// Reads one request (its head and declared body), then answers 200 with a JSON content type, the
// extra head lines and no length, and writes body bytes until the client goes away. 256 MiB end
// it all the same, a safety net against a client that would hold them all.
void AnswerWithoutEnd(int fd, const std::string& extraHeadLines = "");

#endif
