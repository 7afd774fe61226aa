// The storage stand-in's connections: a stream over one accepted socket, or over the TLS session
// on it, that httplib's request processing reads requests from and writes answers to, and that the
// fault scripting (storage_server.cpp) can slow down, hold or cut. Also the steps around a
// connection that touch the socket or the session: answers sent at once, the TLS handshake and
// its end, and a handshake that is cut on purpose.
//
// Included by storage_server.cpp only: it brings httplib's and OpenSSL's headers.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace standin {

using Clock = std::chrono::steady_clock;

constexpr int kReadTimeoutMs = 5000;  // also how long an idle kept-alive connection stays open

// Waits that end early when the server stops.
struct Pause {
  // Waits until the deadline, or less when the server stops; false when it stopped.
  bool SleepUntil(Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    return !wake.wait_until(lock, deadline, [&] { return stopping; });
  }
  bool Stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }
  void Stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
  }

  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
};

// Sets TCP_NODELAY: answers leave as soon as they are written. Without it, Nagle's algorithm
// holds an answer's body until the client acknowledges its header, which a client in delayed-ACK
// mode does only after 40 ms: a stall on every answer after the first on a kept-alive connection.
void SendAtOnce(int sock);

// Reads the client's first bytes (its TLS hello), waiting for them as long as a handshake may
// take, and nothing more: the caller then hangs up without a word.
void ReadHello(int sock);

// The TLS session on an accepted socket once the client's handshake has succeeded, or null when
// it failed or timed out; ended with EndTls. Blocks SIGPIPE on the calling thread for good, since
// OpenSSL writes to the socket without MSG_NOSIGNAL.
SSL* AcceptTls(SSL_CTX* context, int sock);

// Ends a session from AcceptTls: orderly with TLS's closing alert, otherwise without one, like a
// cut cable; then frees it.
void EndTls(SSL* session, bool orderly);

// A stream over one accepted socket, or over the TLS session on it. Reads can be held to a byte
// rate; Drop makes every later read and write fail, so the answer never goes out and the
// connection ends.
class ConnectionStream final : public httplib::Stream {
 public:
  // readAhead: the sink's benchmark mode. The socket is read in large slices kept in a buffer,
  // instead of the header byte by byte and the body 4 KiB at a time as httplib asks for it, so
  // that the server's reads cost next to nothing; body bytes that arrive with a header are then
  // not counted in BodyBytes (no fault is ever scripted in that mode).
  // tls: the session over sock after its handshake (not owned), or null for plain http.
  ConnectionStream(int sock, SSL* tls, Pause* pause, bool readAhead);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return sock_; }

  // Called before a request is read: its request line and header lines are held to a limit
  // (kHeaderLimit, storage_stream.cpp); a request that goes past it is answered 400 and its
  // connection closed.
  void BeginRequest();
  // Called when a request's header has been read: counts body bytes from here on, and holds the
  // reads to rateBytesPerSecond when it is not 0.
  void BeginBody(std::size_t rateBytesPerSecond);
  std::uint64_t BodyBytes() const { return bodyBytes_; }
  // The connection is closed when the handler has returned (and recorded the request), so a
  // client that sees the close also sees the record.
  void Drop() { dropped_ = true; }
  // Reads nothing more and waits until the client closes its end or goes away, or the server
  // stops; the connection is then dropped.
  void HoldUntilClientLeaves();
  bool Dropped() const { return dropped_; }
  void CloseAfterAnswer() { closeAfterAnswer_ = true; }
  bool ClosesAfterAnswer() const { return closeAfterAnswer_ || dropped_; }

 private:
  // One read from the socket or the session: the byte count, 0 at the end, negative on failure.
  ssize_t Receive(char* ptr, std::size_t size);
  bool Wait(short events, int timeoutMs) const;
  ssize_t ReadSome(char* ptr, size_t size);

  static constexpr std::size_t kReadAheadBytes = 256 * 1024;

  int sock_;
  SSL* tls_;
  Pause* pause_;
  std::vector<char> ahead_;  // read-ahead buffer (empty: reads go straight to the socket)
  std::size_t aheadBegin_ = 0;
  std::size_t aheadEnd_ = 0;
  bool dropped_ = false;
  bool closeAfterAnswer_ = false;
  bool inHeader_ = false;
  std::size_t headerBytes_ = 0;
  std::size_t rate_ = 0;
  Clock::time_point bodyStart_{};
  std::uint64_t bodyBytes_ = 0;
};

}  // namespace standin
