// The storage stand-in's connection stream: reads and writes over the raw socket or through the
// TLS session on it, with the state the fault scripting works on (the header's byte count, the
// body's byte count and rate, a dropped or closing connection). See storage_stream.h.
#include "standins/storage/storage_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace standin {

namespace {

constexpr int kWriteTimeoutMs = 5000;
// How long a TLS handshake may wait for the client. Longer than the read time-out: a client makes
// its TLS context and loads its CAs between the connect and its first handshake bytes, which
// under valgrind can take seconds.
constexpr int kHandshakeTimeoutMs = 60000;
// What a request may make the server hold before its token is checked. A request line and
// header lines longer in all than kHeaderLimit end the connection after a 400, so a huge header
// line neither grows memory nor keeps a worker reading it (the form's own limits are the upload
// endpoint's, storage_upload.cpp).
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kHelloBytes = 16 * 1024;  // read of a handshake that is closed on purpose

void AddressOf(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  const int result = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length)
                          : ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
  ip.clear();
  port = -1;
  if (result != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    sockaddr_in v4{};
    std::memcpy(&v4, &address, sizeof(v4));
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, &address, sizeof(v6));
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

}  // namespace

void SendAtOnce(int sock) {
  const int noDelay = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
}

void ReadHello(int sock) {
  std::vector<char> hello(kHelloBytes);
  pollfd entry{sock, POLLIN, 0};
  if (::poll(&entry, 1, kHandshakeTimeoutMs) > 0) (void)::recv(sock, hello.data(), hello.size(), 0);
}

SSL* AcceptTls(SSL_CTX* context, int sock) {
  SSL* session = SSL_new(context);
  if (session == nullptr) return nullptr;
  // OpenSSL writes to the socket without MSG_NOSIGNAL: a client that went away must not end the
  // process, so this worker thread keeps SIGPIPE blocked (it stays pending, unused).
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  // The handshake is bounded (and so is a TLS record that stalls halfway, later).
  const timeval limit{kHandshakeTimeoutMs / 1000, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (SSL_set_fd(session, sock) == 1 && SSL_accept(session) == 1) return session;
  ERR_clear_error();
  SSL_free(session);
  return nullptr;
}

void EndTls(SSL* session, bool orderly) {
  if (orderly) (void)SSL_shutdown(session);
  ERR_clear_error();
  SSL_free(session);
}

ConnectionStream::ConnectionStream(int sock, SSL* tls, Pause* pause, bool readAhead)
    : sock_(sock), tls_(tls), pause_(pause), ahead_(readAhead ? kReadAheadBytes : 0) {}

bool ConnectionStream::is_readable() const {
  return !dropped_ && (aheadBegin_ < aheadEnd_ || (tls_ != nullptr && SSL_pending(tls_) > 0) ||
                       Wait(POLLIN, kReadTimeoutMs));
}

bool ConnectionStream::is_writable() const {
  return !dropped_ && Wait(POLLOUT, kWriteTimeoutMs);
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  if (inHeader_) {
    if (headerBytes_ >= kHeaderLimit) {
      closeAfterAnswer_ = true;  // httplib answers 400; the rest of the line is never read
      return -1;
    }
    size = std::min(size, kHeaderLimit - headerBytes_);
  }
  const ssize_t received = ReadSome(ptr, size);
  if (inHeader_ && received > 0) headerBytes_ += static_cast<std::size_t>(received);
  return received;
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  if (dropped_ || !is_writable()) return -1;
  if (tls_ != nullptr) {
    const int sent = SSL_write(tls_, ptr, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    return sent > 0 ? sent : -1;
  }
  ssize_t sent;
  do sent = ::send(sock_, ptr, size, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  return sent;
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  AddressOf(sock_, true, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  AddressOf(sock_, false, ip, port);
}

void ConnectionStream::BeginRequest() {
  BeginBody(0);
  inHeader_ = true;
  headerBytes_ = 0;
}

void ConnectionStream::BeginBody(std::size_t rateBytesPerSecond) {
  inHeader_ = false;
  rate_ = rateBytesPerSecond;
  bodyStart_ = Clock::now();
  bodyBytes_ = 0;
  closeAfterAnswer_ = false;
}

void ConnectionStream::HoldUntilClientLeaves() {
  while (!pause_->Stopping()) {
    pollfd entry{sock_, POLLRDHUP, 0};
    const int ready = ::poll(&entry, 1, 100);
    if (ready > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) break;
    if (ready < 0 && errno != EINTR) break;
  }
  Drop();
}

ssize_t ConnectionStream::Receive(char* ptr, std::size_t size) {
  if (tls_ != nullptr) {
    const int received = SSL_read(tls_, ptr, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    if (received > 0) return received;
    return SSL_get_error(tls_, received) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }
  ssize_t received;
  do received = ::recv(sock_, ptr, size, 0);
  while (received < 0 && errno == EINTR);
  return received;
}

bool ConnectionStream::Wait(short events, int timeoutMs) const {
  pollfd entry{sock_, events, 0};
  int ready;
  do ready = ::poll(&entry, 1, timeoutMs);
  while (ready < 0 && errno == EINTR);
  return ready > 0;
}

ssize_t ConnectionStream::ReadSome(char* ptr, size_t size) {
  if (dropped_) return -1;
  // Bytes already read ahead always go first; with a rate cap, the socket is then read directly.
  if (!ahead_.empty() && (rate_ == 0 || aheadBegin_ < aheadEnd_)) {
    if (aheadBegin_ == aheadEnd_) {
      if (!is_readable()) return -1;
      const ssize_t received = Receive(ahead_.data(), ahead_.size());
      if (received <= 0) return received;
      bodyBytes_ += static_cast<std::uint64_t>(received);
      aheadBegin_ = 0;
      aheadEnd_ = static_cast<std::size_t>(received);
    }
    const std::size_t count = std::min(size, aheadEnd_ - aheadBegin_);
    std::memcpy(ptr, ahead_.data() + aheadBegin_, count);
    aheadBegin_ += count;
    return static_cast<ssize_t>(count);
  }
  if (rate_ > 0) {
    // Reads come in slices of a twentieth of a second's worth, each one when its time is due.
    size = std::min(size, std::max<std::size_t>(1, rate_ / 20));
    const auto due = bodyStart_ + std::chrono::microseconds(bodyBytes_ * 1000000 / rate_);
    if (Clock::now() < due && !pause_->SleepUntil(due)) return -1;
  }
  if (!is_readable()) return -1;
  const ssize_t received = Receive(ptr, size);
  if (received > 0) bodyBytes_ += static_cast<std::uint64_t>(received);
  return received;
}

}  // namespace standin
