// The storage stand-in's HTTP side, the one file that includes httplib.
//
// httplib parses requests and writes answers, but it never hands a handler its connection. The
// stand-in needs the connection to script faults at the socket level (a cap on how fast the body
// is read, a connection dropped before the answer or halfway through the body), so it serves
// each accepted socket itself: FaultServer replaces httplib's per-connection loop with its own,
// which runs httplib's request processing over ConnectionStream, a stream over the raw socket
// that the handler can slow down or cut. Handlers run on the connection's worker thread, which
// is how they find their stream (t_connection).
//
// With a certificate the stand-in speaks TLS on the same loop: the connection's stream does the
// handshake with OpenSSL and then reads and writes through it, so every fault above reaches https
// clients unchanged (httplib's own TLS server would take the connection loop back).
//
// Everything that is not HTTP lives beside it: what a region query is answered
// (storage_region.cpp), how an upload's form is received, checked and stored (storage_upload.cpp),
// and the token check, names, files and JSON (storage_rules.cpp).
#include "standins/storage/storage_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "standins/storage/storage_region.h"
#include "standins/storage/storage_rules.h"
#include "standins/storage/storage_upload.h"

namespace standin {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReadTimeoutMs = 5000;  // also how long an idle kept-alive connection stays open
constexpr int kWriteTimeoutMs = 5000;
// How long a TLS handshake may wait for the client. Longer than the read time-out: a client makes
// its TLS context and loads its CAs between the connect and its first handshake bytes, which
// under valgrind can take seconds.
constexpr int kHandshakeTimeoutMs = 60000;
constexpr std::size_t kWorkerThreads = 32;
// What a request may make the server hold before its token is checked. A request line and
// header lines longer in all than kHeaderLimit end the connection after a 400, so a huge header
// line neither grows memory nor keeps a worker reading it (the form's own limits are the upload
// endpoint's, storage_upload.cpp).
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kHelloBytes = 16 * 1024;  // read of a handshake that is closed on purpose

// httplib's request processing adds these to the received headers; they are not the client's.
constexpr const char* kSyntheticHeaders[] = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};

bool IsSynthetic(const std::string& name) {
  return std::any_of(std::begin(kSyntheticHeaders), std::end(kSyntheticHeaders),
                     [&](const char* synthetic) { return name == synthetic; });
}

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

std::optional<std::uint64_t> ContentLength(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  const std::string text = req.get_header_value("Content-Length");
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool HasBody(const httplib::Request& req) {
  const auto length = ContentLength(req);
  if (length.has_value()) return *length > 0;
  return req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
}

// How a request's body was read.
struct BodyRead {
  bool whole = true;       // read to its end (also when there is none)
  bool multipart = false;  // it was a multipart form
};

}  // namespace

namespace {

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
  ConnectionStream(int sock, SSL* tls, Pause* pause, bool readAhead)
      : sock_(sock), tls_(tls), pause_(pause), ahead_(readAhead ? kReadAheadBytes : 0) {}

  bool is_readable() const override {
    return !dropped_ && (aheadBegin_ < aheadEnd_ || (tls_ != nullptr && SSL_pending(tls_) > 0) ||
                         Wait(POLLIN, kReadTimeoutMs));
  }
  bool is_writable() const override { return !dropped_ && Wait(POLLOUT, kWriteTimeoutMs); }
  ssize_t read(char* ptr, size_t size) override {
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
  ssize_t write(const char* ptr, size_t size) override {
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
  void get_remote_ip_and_port(std::string& ip, int& port) const override { AddressOf(sock_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { AddressOf(sock_, false, ip, port); }
  socket_t socket() const override { return sock_; }

  // Called before a request is read: its request line and header lines are held to kHeaderLimit.
  void BeginRequest() {
    BeginBody(0);
    inHeader_ = true;
    headerBytes_ = 0;
  }
  // Called when a request's header has been read: counts body bytes from here on.
  void BeginBody(std::size_t rateBytesPerSecond) {
    inHeader_ = false;
    rate_ = rateBytesPerSecond;
    bodyStart_ = Clock::now();
    bodyBytes_ = 0;
    closeAfterAnswer_ = false;
  }
  std::uint64_t BodyBytes() const { return bodyBytes_; }
  // The connection is closed when the handler has returned (and recorded the request), so a
  // client that sees the close also sees the record.
  void Drop() { dropped_ = true; }
  // Reads nothing more and waits until the client closes its end or goes away, or the server
  // stops; the connection is then dropped.
  void HoldUntilClientLeaves() {
    while (!pause_->Stopping()) {
      pollfd entry{sock_, POLLRDHUP, 0};
      const int ready = ::poll(&entry, 1, 100);
      if (ready > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) break;
      if (ready < 0 && errno != EINTR) break;
    }
    Drop();
  }
  bool Dropped() const { return dropped_; }
  void CloseAfterAnswer() { closeAfterAnswer_ = true; }
  bool ClosesAfterAnswer() const { return closeAfterAnswer_ || dropped_; }

 private:
  // One read from the socket or the session: the byte count, 0 at the end, negative on failure.
  ssize_t Receive(char* ptr, std::size_t size) {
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

  bool Wait(short events, int timeoutMs) const {
    pollfd entry{sock_, events, 0};
    int ready;
    do ready = ::poll(&entry, 1, timeoutMs);
    while (ready < 0 && errno == EINTR);
    return ready > 0;
  }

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

thread_local ConnectionStream* t_connection = nullptr;

}  // namespace

struct StorageServer::Impl {
  // httplib's server with the per-connection loop replaced (see the top of this file).
  class FaultServer final : public httplib::Server {
   public:
    explicit FaultServer(Impl* impl) : impl_(impl) {}

    bool ServeOne(httplib::Stream& stream, bool& clientClosed) {
      return process_request(stream, false, clientClosed, [](httplib::Request&) {});
    }

   private:
    bool process_and_close_socket(socket_t sock) override;
    Impl* impl_;
  };

  explicit Impl(Options opts) : options(std::move(opts)), http(this) {}
  ~Impl() { SSL_CTX_free(tls); }

  bool LoadCertificate() {
    tls = SSL_CTX_new(TLS_server_method());
    if (tls == nullptr) return false;
    if (SSL_CTX_use_certificate_chain_file(tls, options.tlsCertFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls, options.tlsKeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(tls) != 1) {
      ERR_clear_error();
      return false;
    }
    return true;
  }
  // The host part of the server's URLs: a certificate names localhost, not the address.
  std::string UrlPrefix() const {
    return tls != nullptr ? "https://localhost:" : "http://" + options.host + ":";
  }
  // Counts the connection; true when it is one whose handshake is to be cut.
  bool CountConnection() {
    std::lock_guard lock(mutex);
    ++connectionCount;
    if (tls == nullptr || handshakesToClose == 0) return false;
    --handshakesToClose;
    return true;
  }
  void ServeConnection(int sock, SSL* session);

  bool AddConnection(int sock) {
    std::lock_guard lock(mutex);
    if (pause.Stopping()) return false;
    connections.insert(sock);
    return true;
  }
  void RemoveConnection(int sock) {
    std::lock_guard lock(mutex);
    connections.erase(sock);
  }
  Fault NextFault() {
    std::lock_guard lock(mutex);
    if (faults.empty()) return Fault{};
    Fault fault = std::move(faults.front());
    faults.pop_front();
    return fault;
  }
  void Record(Request request) {
    if (!options.keepRequests) return;
    std::lock_guard lock(mutex);
    requests.push_back(std::move(request));
  }

  // One request: recorded, its body read (into the upload endpoint), answered by an endpoint or a
  // scripted status, and the answer sent as the scripted faults have it.
  void Handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
  // What the request is answered before the answer's faults: the scripted status, the region
  // endpoint's or the upload endpoint's answer, or 405 for any other request.
  Answer AnswerFor(const Fault& fault, const Request& record, bool isQuery, UploadReceiver& upload,
                   const BodyRead& read);
  // Sends the answer as the fault has it: after a delay, not at all, with an oversized body, with
  // extra header lines, or cut halfway. False when nothing was answered (the connection drops).
  bool SendAnswer(const Fault& fault, Answer answer, bool bodyRead, ConnectionStream& stream,
                  httplib::Response& res);

  Options options;
  SSL_CTX* tls = nullptr;  // owned; set when the server speaks TLS
  FaultServer http;
  std::thread thread;
  int port = 0;
  bool started = false;

  Pause pause;
  mutable std::mutex mutex;  // guards everything below (taken before pause's own, never after)
  std::deque<Fault> faults;
  std::vector<Request> requests;
  std::optional<std::string> regionAnswer;
  std::set<int> connections;
  std::size_t connectionCount = 0;
  std::size_t handshakesToClose = 0;
};

namespace {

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

// The request as the tests read it back: its line and the client's own header lines. The body's
// size, its form parts and the status answered are added as they become known.
Request RecordOf(const httplib::Request& req) {
  Request record;
  record.method = req.method;
  record.path = req.path;
  if (const std::size_t mark = req.target.find('?'); mark != std::string::npos)
    record.query = req.target.substr(mark + 1);
  record.queryParams = ParseQuery(record.query);
  for (const auto& [name, value] : req.headers) {
    if (!IsSynthetic(name)) record.headers.emplace_back(name, value);
  }
  return record;
}

// A scripted cut of the connection once the body has reached a point: dropped at once, or held
// unread until the client goes away.
struct BodyCut {
  ConnectionStream& stream;
  std::uint64_t at;  // body bytes; 0: no cut
  bool hold = false;

  // Cuts the connection when the body has reached the point; true when it is cut.
  bool Now() {
    if (at != 0 && stream.BodyBytes() >= at && !stream.Dropped()) {
      if (hold) {
        stream.HoldUntilClientLeaves();
      } else {
        stream.Drop();
      }
    }
    return stream.Dropped();
  }
};

// Reads the request's body into upload, a form part by part and any other body as bare bytes,
// checking the cut after each piece.
BodyRead ReadBody(const httplib::Request& req, const httplib::ContentReader* reader, UploadReceiver& upload,
                  BodyCut& cut) {
  BodyRead read;
  if (reader == nullptr || !HasBody(req)) return read;
  if (!req.is_multipart_form_data()) {
    read.whole = (*reader)([&](const char* data, std::size_t length) {
      upload.BareData(data, length);
      return !cut.Now();
    });
    return read;
  }
  read.multipart = true;
  read.whole = (*reader)(
      [&](const httplib::MultipartFormData& header) {
        return upload.BeginPart(header.name, header.filename, header.content_type);
      },
      [&](const char* data, std::size_t length) { return upload.PartData(data, length) && !cut.Now(); });
  upload.EndParts();
  return read;
}

}  // namespace

Answer StorageServer::Impl::AnswerFor(const Fault& fault, const Request& record, bool isQuery,
                                      UploadReceiver& upload, const BodyRead& read) {
  if (fault.status != 0) return Answer{fault.status, fault.body, fault.contentType};
  if (isQuery) {
    std::lock_guard lock(mutex);
    return RegionQueryAnswer(options, record.queryParams, regionAnswer, UrlPrefix() + std::to_string(port));
  }
  if (upload.isUpload) return UploadAnswer(upload, read.whole, read.multipart);
  return Answer{405, JsonError("method not allowed")};
}

bool StorageServer::Impl::SendAnswer(const Fault& fault, Answer answer, bool bodyRead,
                                     ConnectionStream& stream, httplib::Response& res) {
  // The request was handled (and its upload stored); only the answer is delayed or lost.
  if (fault.delayMs > 0 && !pause.SleepUntil(Clock::now() + std::chrono::milliseconds(fault.delayMs))) {
    stream.Drop();
    return false;
  }
  if (fault.close == Fault::Close::BeforeAnswer) {
    stream.Drop();
    return false;
  }
  if (fault.oversizedBodyBytes != 0) {
    answer.body = JsonOversized(fault.oversizedBodyBytes);
    answer.contentType = "application/json";
  }
  // An interim status can't end an exchange (the client would wait for the final one), a body
  // that was not read to its end leaves the connection unusable, and a half answer ends it.
  if (answer.status < 200 || !bodyRead || fault.close == Fault::Close::HalfwayAnswer)
    stream.CloseAfterAnswer();
  res.status = answer.status;
  for (const auto& [name, value] : fault.headers) res.set_header(name.c_str(), value);
  if (stream.ClosesAfterAnswer()) res.set_header("Connection", "close");
  if (fault.close == Fault::Close::HalfwayAnswer) {
    const std::size_t half = answer.body.size() / 2;
    // httplib declares no length for a provider's content; without one the client could not
    // tell a cut answer from a whole one.
    res.set_header("Content-Length", std::to_string(answer.body.size()));
    res.set_content_provider(
        answer.body.size(), answer.contentType,
        [text = std::move(answer.body), half](std::size_t, std::size_t, httplib::DataSink& sink) {
          sink.write(text.data(), half);
          return false;  // httplib abandons the answer; the loop closes the connection
        });
  } else if (fault.answerRateBytesPerSecond != 0 && !answer.body.empty()) {
    const std::size_t slice = std::max<std::size_t>(1, fault.answerRateBytesPerSecond / 10);
    res.set_header("Content-Length", std::to_string(answer.body.size()));
    res.set_content_provider(
        answer.body.size(), answer.contentType,
        [text = std::move(answer.body), slice, wait = &pause](std::size_t offset, std::size_t,
                                                              httplib::DataSink& sink) {
          if (offset > 0 && !wait->SleepUntil(Clock::now() + std::chrono::milliseconds(100))) return false;
          return sink.write(text.data() + offset, std::min(slice, text.size() - offset));
        });
  } else if (!answer.body.empty()) {
    res.set_content(answer.body, answer.contentType.c_str());
  } else if (!answer.contentType.empty() && answer.status != 204) {
    res.set_header("Content-Type", answer.contentType);
  }
  return true;
}

void StorageServer::Impl::Handle(const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader* reader) {
  ConnectionStream& stream = *t_connection;
  const Fault fault = NextFault();
  Request record = RecordOf(req);

  const bool isQuery = req.method == "POST" && req.path == "/v4/query";
  const bool isUpload = req.method == "POST" && !isQuery;
  stream.BeginBody(fault.readRateBytesPerSecond != 0 ? fault.readRateBytesPerSecond
                                                     : (isUpload ? options.readRateBytesPerSecond : 0));
  // Halfway through the body (or at once when its length is unknown) the connection is cut.
  // With a hold the connection stays open, unread, from its point on.
  BodyCut cut{stream,
              fault.holdAfterBodyBytes != 0 ? fault.holdAfterBodyBytes
              : fault.close == Fault::Close::HalfwayBody
                  ? std::max<std::uint64_t>(1, ContentLength(req).value_or(0) / 2)
                  : 0,
              fault.holdAfterBodyBytes != 0};

  UploadReceiver upload(options, record.parts, isUpload, isUpload && fault.status == 0 && !options.sink);
  const BodyRead read = ReadBody(req, reader, upload, cut);
  record.bodyBytes = stream.BodyBytes();
  if (cut.at != 0 && !stream.Dropped()) {  // no body, or one shorter than announced
    if (cut.hold) {
      stream.HoldUntilClientLeaves();
    } else {
      stream.Drop();
    }
  }

  if (!stream.Dropped()) {
    const Answer answer = AnswerFor(fault, record, isQuery, upload, read);
    if (SendAnswer(fault, answer, read.whole, stream, res)) record.status = answer.status;
  }
  Record(std::move(record));
}

bool StorageServer::Impl::FaultServer::process_and_close_socket(socket_t sock) {
  // Answers leave as soon as they are written. Without this, Nagle's algorithm holds an answer's
  // body until the client acknowledges its header, which a client in delayed-ACK mode does only
  // after 40 ms: a stall on every answer after the first on a kept-alive connection.
  const int noDelay = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  const bool cutHandshake = impl_->CountConnection();
  bool ok = false;
  if (impl_->AddConnection(sock)) {
    if (cutHandshake) {
      // The client's hello arrives, and the server hangs up without a word.
      std::vector<char> hello(kHelloBytes);
      pollfd entry{sock, POLLIN, 0};
      if (::poll(&entry, 1, kHandshakeTimeoutMs) > 0) (void)::recv(sock, hello.data(), hello.size(), 0);
    } else if (impl_->tls == nullptr) {
      impl_->ServeConnection(sock, nullptr);
      ok = true;
    } else if (SSL* session = SSL_new(impl_->tls); session != nullptr) {
      // OpenSSL writes to the socket without MSG_NOSIGNAL: a client that went away must not
      // end the process, so this worker thread keeps SIGPIPE blocked (it stays pending, unused).
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      // The handshake is bounded (and so is a TLS record that stalls halfway, later).
      const timeval limit{kHandshakeTimeoutMs / 1000, 0};
      ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      if (SSL_set_fd(session, sock) == 1 && SSL_accept(session) == 1) {
        impl_->ServeConnection(sock, session);
        ok = true;
      }
      ERR_clear_error();
      SSL_free(session);
    }
    impl_->RemoveConnection(sock);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

void StorageServer::Impl::ServeConnection(int sock, SSL* session) {
  ConnectionStream stream(sock, session, &pause, options.sink);
  t_connection = &stream;
  bool ok = true;
  while (ok && !pause.Stopping()) {
    bool clientClosed = false;
    stream.BeginRequest();
    ok = http.ServeOne(stream, clientClosed);
    if (clientClosed || stream.ClosesAfterAnswer()) break;
  }
  t_connection = nullptr;
  // A connection ended on purpose (a scripted drop) ends without TLS's closing alert, like a cut
  // cable; any other ends in order.
  if (session != nullptr && !stream.Dropped()) (void)SSL_shutdown(session);
}

StorageServer::StorageServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl* impl = impl_.get();
  auto withReader = [impl](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) { impl->Handle(req, res, &reader); };
  auto withoutReader = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Handle(req, res, nullptr);
  };
  // Each connection holds a worker while it is kept alive (up to kReadTimeoutMs idle), so the pool
  // is sized for tests that keep many clients connected at once.
  impl->http.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  impl->http.Post(".*", withReader);
  impl->http.Put(".*", withReader);
  impl->http.Patch(".*", withReader);
  impl->http.Delete(".*", withReader);
  impl->http.Get(".*", withoutReader);
  impl->http.Options(".*", withoutReader);
}

StorageServer::~StorageServer() {
  Stop();
}

bool StorageServer::Start() {
  Impl& impl = *impl_;
  if (impl.started) return true;
  if (!impl.options.tlsCertFile.empty() || !impl.options.tlsKeyFile.empty()) {
    if (!impl.LoadCertificate()) return false;
  }
  if (impl.options.port == 0) {
    impl.port = impl.http.bind_to_any_port(impl.options.host);
    if (impl.port <= 0) return false;
  } else {
    if (!impl.http.bind_to_port(impl.options.host, impl.options.port)) return false;
    impl.port = impl.options.port;
  }
  impl.thread = std::thread([&impl] { impl.http.listen_after_bind(); });
  // The socket listens already; waiting for the accept loop keeps an early Stop from missing it.
  const auto giveUp = Clock::now() + std::chrono::seconds(10);
  while (!impl.http.is_running() && Clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl.started = true;
  return true;
}

void StorageServer::Stop() {
  Impl& impl = *impl_;
  if (!impl.started) return;
  impl.pause.Stop();
  {
    std::lock_guard lock(impl.mutex);
    for (int sock : impl.connections) ::shutdown(sock, SHUT_RDWR);
  }
  impl.http.stop();
  if (impl.thread.joinable()) impl.thread.join();
  impl.started = false;
}

int StorageServer::Port() const {
  return impl_->port;
}

std::string StorageServer::Url() const {
  return impl_->UrlPrefix() + std::to_string(impl_->port);
}

std::size_t StorageServer::ConnectionCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connectionCount;
}

void StorageServer::CloseNextHandshakes(std::size_t count) {
  std::lock_guard lock(impl_->mutex);
  impl_->handshakesToClose = count;
}

void StorageServer::ScriptFaults(std::vector<Fault> faults) {
  std::lock_guard lock(impl_->mutex);
  for (Fault& fault : faults) impl_->faults.push_back(std::move(fault));
}

void StorageServer::SetUpHosts(std::vector<std::string> upHosts) {
  std::lock_guard lock(impl_->mutex);
  impl_->options.upHosts = std::move(upHosts);
}

void StorageServer::SetRegionAnswer(std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->regionAnswer = std::move(body);
}

std::vector<Request> StorageServer::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t StorageServer::RequestCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

void StorageServer::ClearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

std::string StorageServer::StoredPath(const std::string& bucket, const std::string& key) const {
  return impl_->options.rootDir + "/" + bucket + "/" + key;
}

}  // namespace standin
