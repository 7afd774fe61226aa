// The storage stand-in's HTTP side: the fault scripting and the dispatch of requests to the
// endpoints. It and its connection stream (storage_stream.cpp) are the files that include httplib.
//
// httplib parses requests and writes answers, but it never hands a handler its connection. The
// stand-in needs the connection to script faults at the socket level (a cap on how fast the body
// is read, a connection dropped before the answer or halfway through the body), so it serves
// each accepted socket itself: FaultServer replaces httplib's per-connection loop with its own,
// which runs httplib's request processing over ConnectionStream (storage_stream.cpp), a stream
// over the raw socket that the handler can slow down or cut. Handlers run on the connection's
// worker thread, which is how they find their stream (t_connection).
//
// With a certificate the stand-in speaks TLS on the same loop: the connection does the handshake
// with OpenSSL and its stream then reads and writes through the session, so every fault above
// reaches https clients unchanged (httplib's own TLS server would take the connection loop back).
//
// Everything that is not HTTP lives beside it: what a region query is answered
// (storage_region.cpp), how an upload's form is received, checked and stored (storage_upload.cpp),
// and the token check, names, files and JSON (storage_rules.cpp).
#include "standins/storage/storage_server.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "standins/storage/storage_region.h"
#include "standins/storage/storage_rules.h"
#include "standins/storage/storage_stream.h"
#include "standins/storage/storage_upload.h"

namespace standin {

namespace {

constexpr std::size_t kWorkerThreads = 32;

// httplib's request processing adds these to the received headers; they are not the client's.
constexpr const char* kSyntheticHeaders[] = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};

bool IsSynthetic(const std::string& name) {
  return std::any_of(std::begin(kSyntheticHeaders), std::end(kSyntheticHeaders),
                     [&](const char* synthetic) { return name == synthetic; });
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
  // Serves the connection's requests until it closes or the server stops; true when it ended in
  // order, false when a scripted fault dropped it.
  bool ServeConnection(int sock, SSL* session);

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
  SendAtOnce(sock);
  const bool cutHandshake = impl_->CountConnection();
  bool ok = false;
  if (impl_->AddConnection(sock)) {
    if (cutHandshake) {
      // The client's hello arrives, and the server hangs up without a word.
      ReadHello(sock);
    } else if (impl_->tls == nullptr) {
      impl_->ServeConnection(sock, nullptr);
      ok = true;
    } else if (SSL* session = AcceptTls(impl_->tls, sock); session != nullptr) {
      // A connection ended on purpose (a scripted drop) ends without TLS's closing alert, like a
      // cut cable; any other ends in order.
      EndTls(session, impl_->ServeConnection(sock, session));
      ok = true;
    }
    impl_->RemoveConnection(sock);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

bool StorageServer::Impl::ServeConnection(int sock, SSL* session) {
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
  return !stream.Dropped();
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
