// The proxy stand-in (see proxy_server.h): one thread accepts, one thread serves each connection.
#include "standins/proxy/proxy_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>

namespace standin {
namespace {

// Serve tests this limit before each read, so the buffer can pass it by up to one 16 KiB read. It
// bounds only the search for a head, not the body that follows.
constexpr std::size_t kMaxHead = 64 * 1024;

// The character goes in as unsigned char because std::tolower is undefined for negative values,
// which a plain char can hold for bytes above 127.
std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// send may take only part of the data, so the loop drops what went out and tries again with the
// rest; empty data succeeds without a call. MSG_NOSIGNAL turns a write to a closed peer into an
// error return, where SIGPIPE would end the whole process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// "host:port" (the host possibly bracketed) into its parts; the port defaults to dflt.
bool SplitHostPort(std::string_view text, int dflt, std::string* host, int* port) {
  // Searching from the right suits "host:port"; a bracketed host has colons of its own, so there
  // only a colon directly after "]" counts. "[::1]:8080" gives host "[::1]", brackets kept, and
  // port 8080, while "[::1]" alone gives the default port.
  std::size_t colon = text.rfind(':');
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    colon = close + 1 < text.size() && text[close + 1] == ':' ? close + 1 : std::string_view::npos;
  }
  *host = std::string(text.substr(0, colon));
  *port = dflt;
  if (colon == std::string_view::npos) return !host->empty();
  const std::string_view digits = text.substr(colon + 1);
  // The digits must be used up to the end, so "a:80x" and "a:" both fail, as do ports outside 1 to
  // 65535. On failure host and port may already have been written, so callers must not use them.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), *port);
  return !host->empty() && error == std::errc() && end == digits.data() + digits.size() && *port > 0 &&
         *port < 65536;
}

struct Head {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t length = 0;  // the head's bytes, blank line included
};

// Works on a buffer that may hold part of a head, or a head followed by body bytes. False makes
// Serve read more and parse again from the start, and nothing is taken out of the buffer here:
// length tells the caller where the body begins.
bool ParseHead(const std::string& buffer, Head* head) {
  const std::size_t end = buffer.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  head->length = end + 4;
  std::string_view text(buffer.data(), end);
  std::size_t lineEnd = text.find("\r\n");
  std::string_view line = text.substr(0, lineEnd);
  const std::size_t a = line.find(' ');
  const std::size_t b = line.rfind(' ');
  if (a == std::string_view::npos || b == a) return false;
  head->method = std::string(line.substr(0, a));
  head->target = std::string(line.substr(a + 1, b - a - 1));
  head->version = std::string(line.substr(b + 1));
  // lineEnd is npos once the last line has been handled, because text stops before the blank line.
  // It is found anew before the colon test, so skipping a line without a colon still moves on.
  while (lineEnd != std::string_view::npos) {
    text.remove_prefix(lineEnd + 2);
    lineEnd = text.find("\r\n");
    line = text.substr(0, lineEnd);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    head->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return true;
}

// The name must be given in lower case, since only the stored key is lowered. The first match
// wins, and the pointer is into head, so it is good only as long as head is.
const std::string* HeaderValue(const Head& head, std::string_view name) {
  for (const auto& [key, value] : head.headers) {
    if (Lower(key) == name) return &value;
  }
  return nullptr;
}

}  // namespace

// State shared by the acceptor, the workers and the caller's threads. The options, listenFd and
// port are set before the acceptor starts and only read while threads run, so they need no lock. A
// worker closes its own sockets; Stop only shuts them down, to wake whoever is blocked on them.
struct ProxyServer::Impl {
  ProxyOptions options;
  int listenFd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  mutable std::mutex mutex;  // guards everything below
  std::vector<std::thread> workers;
  std::vector<int> openFds;
  std::vector<std::string> log;
  std::string captured;
  int absoluteRequests = 0;  // absolute-form requests served so far
  int connections = 0;       // client connections accepted so far

  // The file is opened and closed for each line, so the line is there for a reader at once, and
  // writing under the lock keeps the file in the same order as log.
  void Record(std::string line) {
    std::lock_guard lock(mutex);
    if (!options.logFile.empty()) std::ofstream(options.logFile, std::ios::app) << line << '\n';
    log.push_back(std::move(line));
  }

  void Capture(std::string_view bytes) {
    std::lock_guard lock(mutex);
    if (!options.captureFile.empty()) {
      std::ofstream(options.captureFile, std::ios::app | std::ios::binary)
          .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    captured.append(bytes);
  }

  void Track(int fd) {
    std::lock_guard lock(mutex);
    openFds.push_back(fd);
  }

  // The descriptor leaves openFds before it is closed. In the other order the system could hand
  // the same number to a new socket, and Stop would shut down, or this erase would forget, the
  // wrong one.
  void Close(int fd) {
    {
      std::lock_guard lock(mutex);
      openFds.erase(std::remove(openFds.begin(), openFds.end(), fd), openFds.end());
    }
    ::close(fd);
  }

  bool Mapped(const std::string& host) const {
    const std::string name = Lower(host);
    if (name == "127.0.0.1" || name == "localhost") return true;
    return std::any_of(options.names.begin(), options.names.end(),
                       [&](const std::string& mapped) { return Lower(mapped) == name; });
  }

  // Reads from fd into buffer; false on end or error. Every byte read is captured.
  bool ReadSome(int fd, std::string* buffer) {
    char chunk[16384];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    Capture(std::string_view(chunk, static_cast<std::size_t>(got)));
    buffer->append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  // Bytes both ways until either side ends.
  void Relay(int client, int server) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (!stopping) {
      // The 200 ms timeout lets the loop see stopping even when neither side sends.
      if (::poll(fds, 2, 200) < 0) return;
      for (int i = 0; i < 2; ++i) {
        // Hang-up and error count as readable so that recv reports them and ends the relay.
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        std::string bytes;
        if (!ReadSome(fds[i].fd, &bytes) || !SendAll(fds[1 - i].fd, bytes)) return;
      }
    }
  }

  // True when this absolute-form request's answer is to be held (Options::holdFrom).
  bool TakeHoldTurn() {
    std::lock_guard lock(mutex);
    ++absoluteRequests;
    return options.holdFrom > 0 && absoluteRequests >= options.holdFrom;
  }

  // Reads the host's answer until it closes; every byte read is captured.
  std::string ReadToEnd(int server) {
    std::string answer;
    while (!stopping && ReadSome(server, &answer)) {
    }
    return answer;
  }

  // The answer without its Connection lines, so the client keeps its connection.
  static std::string WithoutConnectionLines(const std::string& answer) {
    const std::size_t end = answer.find("\r\n\r\n");
    if (end == std::string::npos) return answer;
    std::string out;
    std::size_t at = 0;
    // The bound end + 2 takes in the line break of the last header line, so the find below
    // succeeds for each line. For "HTTP/1.1 200 OK", "Connection: close" and a blank line, end is
    // 34: lines start at 0 and 17, the second is dropped, and the loop stops at 36. The blank line
    // and the body are then appended untouched.
    while (at < end + 2) {
      const std::size_t lineEnd = answer.find("\r\n", at) + 2;
      const std::string line = answer.substr(at, lineEnd - at);
      if (Lower(line).rfind("connection:", 0) != 0) out += line;
      at = lineEnd;
    }
    return out + answer.substr(end + 2);
  }

  // Waits until the client goes away or the proxy stops.
  void WaitForClose(int client) {
    pollfd fd = {client, POLLIN, 0};
    char chunk[4096];
    while (!stopping) {
      if (::poll(&fd, 1, 200) < 0) return;
      if ((fd.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && ::recv(client, chunk, sizeof chunk, 0) <= 0)
        return;
    }
  }

  // The line is recorded before the answer is sent, so a client that has its answer finds the
  // request in the log. The declared zero length lets the client go on using the connection. Lines
  // passed in extra must each end with a line break.
  void Answer(int client, const Head& head, int status, std::string_view reason,
              std::string_view extra = {}) {
    Record(head.method + " " + head.target + " " + std::to_string(status));
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    answer += extra;
    answer += "Content-Length: 0\r\n\r\n";
    (void)SendAll(client, answer);
  }

  // Runs on a worker thread for the whole life of one client connection, one request per round.
  // The buffer lives across rounds and may already hold the start of the next request, so each
  // path that continues must first erase exactly the head and body it handled. Each return closes
  // the client, which also takes it out of openFds.
  void Serve(int client) {
    std::string buffer;
    for (;;) {
      Head head;
      while (!ParseHead(buffer, &head)) {
        if (buffer.size() > kMaxHead || !ReadSome(client, &buffer)) return Close(client);
      }
      if (const std::string* auth = HeaderValue(head, "proxy-authorization"); auth != nullptr) {
        // Only the word before the first space is logged, so the credentials themselves stay out
        // of the log.
        Record("auth " + auth->substr(0, auth->find(' ')));
      }
      // Stays 0 when the header is absent or holds no usable number; the request is then treated
      // as having no body.
      std::size_t bodyBytes = 0;
      if (const std::string* length = HeaderValue(head, "content-length"); length != nullptr) {
        (void)std::from_chars(length->data(), length->data() + length->size(), bodyBytes);
      }

      if (options.requireAuth) {
        // The body (if any) is read and dropped, so the connection can carry the next try.
        while (buffer.size() < head.length + bodyBytes) {
          if (!ReadSome(client, &buffer)) return Close(client);
        }
        buffer.erase(0, head.length + bodyBytes);
        std::string schemes;
        for (const std::string& scheme : options.offer) schemes += "Proxy-Authenticate: " + scheme + "\r\n";
        Answer(client, head, 407, "Proxy Authentication Required", schemes);
        continue;
      }

      std::string host;
      int targetPort = 0;
      std::string forward;
      if (head.method == "CONNECT") {
        if (!SplitHostPort(head.target, 443, &host, &targetPort))
          return Answer(client, head, 400, "Bad Request"), Close(client);
      } else {
        std::string_view target = head.target;
        if (target.substr(0, 7) != "http://") return Answer(client, head, 400, "Bad Request"), Close(client);
        target.remove_prefix(7);
        const std::size_t slash = target.find('/');
        const std::string_view path =
            slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
        if (!SplitHostPort(target.substr(0, slash), 80, &host, &targetPort))
          return Answer(client, head, 400, "Bad Request"), Close(client);
        forward = head.method + " " + std::string(path) + " " + head.version + "\r\n";
        for (const auto& [name, value] : head.headers) {
          const std::string key = Lower(name);
          // These headers concern the connection to the proxy, not the host. Proxy-Authorization
          // is dropped with them, and the single Connection line added below replaces the
          // client's.
          if (key.rfind("proxy-", 0) == 0 || key == "connection" || key == "keep-alive") continue;
          forward += name + ": " + value + "\r\n";
        }
        forward += "Connection: close\r\n\r\n";
      }
      if (!Mapped(host)) return Answer(client, head, 502, "Bad Gateway"), Close(client);
      const int server = ConnectLoopback(targetPort);
      if (server < 0) return Answer(client, head, 502, "Bad Gateway"), Close(client);
      // Tracked so that Stop can wake a worker blocked on the host. From here on each way out must
      // close server as well as client.
      Track(server);
      if (head.method != "CONNECT" && (options.keepAlive || options.holdFrom > 0)) {
        // The request whole (the form declares its length), then the host's answer whole.
        while (buffer.size() < head.length + bodyBytes) {
          if (!ReadSome(client, &buffer)) return Close(server), Close(client);
        }
        // The turn is taken only after the whole body has arrived, so a client that leaves during
        // its upload doesn't count.
        const bool hold = TakeHoldTurn();
        Record(head.method + " " + head.target + (hold ? " held" : " 200"));
        const bool sent = SendAll(server, forward) && SendAll(server, buffer.substr(head.length, bodyBytes));
        // ReadToEnd relies on the host closing after its answer, which the "Connection: close" in
        // forward asks for.
        const std::string answer = sent ? ReadToEnd(server) : std::string();
        Close(server);
        buffer.erase(0, head.length + bodyBytes);
        if (hold) return WaitForClose(client), Close(client);
        if (!sent || !SendAll(client, WithoutConnectionLines(answer))) return Close(client);
        if (!options.keepAlive) return Close(client);
        continue;
      }
      Record(head.method + " " + head.target + " 200");
      // Bytes that came in the same reads as the head, such as the start of a body or of the
      // tunnelled stream. They have left the socket, so Relay would not see them and they must go
      // to the host first.
      const std::string rest = buffer.substr(head.length);
      const bool sent =
          head.method == "CONNECT"
              ? SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") && SendAll(server, rest)
              : SendAll(server, forward) && SendAll(server, rest);
      if (sent) Relay(client, server);
      Close(server);
      return Close(client);
    }
  }
};

ProxyServer::ProxyServer(ProxyOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

// The threads hold a reference to the Impl, so they must be joined before impl_ is destroyed.
ProxyServer::~ProxyServer() {
  Stop();
}

bool ProxyServer::Start() {
  Impl& s = *impl_;
  s.listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s.listenFd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port stays 0, so the system picks a free port at bind, and getsockname then reads back
  // which one.
  socklen_t size = sizeof address;
  if (::bind(s.listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s.listenFd, 64) != 0 ||
      ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(s.listenFd);
    s.listenFd = -1;
    return false;
  }
  s.port = ntohs(address.sin_port);
  s.acceptor = std::thread([&s] {
    while (!s.stopping) {
      const int client = ::accept(s.listenFd, nullptr, nullptr);
      if (client < 0) {
        if (s.stopping) return;
        continue;
      }
      // Held until the worker is stored, so Stop sees either both the socket and its thread or
      // neither. The second look at stopping catches a client accepted just as Stop began.
      std::lock_guard lock(s.mutex);
      if (s.stopping) {
        ::close(client);
        return;
      }
      s.openFds.push_back(client);
      ++s.connections;
      s.workers.emplace_back([&s, client] { s.Serve(client); });
    }
  });
  return true;
}

// The order matters. The exchange lets only one call through; the shutdown wakes the blocked
// accept; joining the acceptor means no worker can be added afterwards; and only then is listenFd
// closed, when nothing uses its number any more.
void ProxyServer::Stop() {
  Impl& s = *impl_;
  if (s.listenFd < 0 || s.stopping.exchange(true)) return;
  ::shutdown(s.listenFd, SHUT_RDWR);
  if (s.acceptor.joinable()) s.acceptor.join();
  ::close(s.listenFd);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(s.mutex);
    for (int fd : s.openFds) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined without the lock, because a finishing worker takes the
    // same mutex in Close and would otherwise wait for ever.
    workers.swap(s.workers);
  }
  for (std::thread& worker : workers) worker.join();
}

int ProxyServer::Port() const {
  return impl_->port;
}

std::string ProxyServer::Url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

// Returns a copy made under the lock, as workers may still be adding lines while the caller reads.
std::vector<std::string> ProxyServer::Log() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

int ProxyServer::Connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

std::string ProxyServer::Captured() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->captured;
}

}  // namespace standin
