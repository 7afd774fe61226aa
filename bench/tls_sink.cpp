// tarvo-bench-tls-sink: a bare HTTPS sink for the upload benchmarks, so that the client, not the
// server, is the limit of a TLS upload over loopback.
//
//   tarvo-bench-tls-sink --cert PEM --key PEM [--close]
//
// Listens on 127.0.0.1 on a port of the kernel's choosing and prints "listening
// https://localhost:<port>" once it accepts connections. Every connection gets its own thread. A
// request's header is read, an "Expect: 100-continue" is answered at once, and then exactly
// Content-Length body bytes are read and thrown away: no parsing of the form, no hashing, no
// writing. A region query (a request line naming /v4/query) is answered with a region whose upload
// host is the sink itself; any other request with a fixed JSON reply. Connections are kept open
// for the next request, as an HTTP/1.1 server does, unless the client asks to close or --close
// is given (then every answer ends its connection, so that each request costs a handshake).
// Runs until it is terminated.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace {

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kBodySlice = 1 << 20;

bool closeAfterAnswer = false;
std::string regionReply;
const std::string uploadReply = R"({"key":"tls-sink"})";

bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

bool WriteAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    const int sent = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// What one request's header says about the body and the answer.
struct Request {
  std::uint64_t length = 0;
  bool expectContinue = false;
  bool regionQuery = false;
  bool clientCloses = false;
};

Request ReadHeader(std::string_view header) {
  Request request;
  const std::size_t firstEnd = header.find("\r\n");
  const std::string_view requestLine = header.substr(0, firstEnd);
  request.regionQuery = requestLine.find("/v4/query") != std::string_view::npos;
  std::size_t at = firstEnd == std::string_view::npos ? header.size() : firstEnd + 2;
  while (at < header.size()) {
    std::size_t end = header.find("\r\n", at);
    if (end == std::string_view::npos) end = header.size();
    const std::string_view line = header.substr(at, end - at);
    at = end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = Trim(line.substr(0, colon));
    const std::string_view value = Trim(line.substr(colon + 1));
    if (SameLetters(name, "content-length")) {
      request.length = 0;
      for (const char c : value) {
        if (c < '0' || c > '9') break;
        request.length = request.length * 10 + static_cast<std::uint64_t>(c - '0');
      }
    } else if (SameLetters(name, "expect")) {
      request.expectContinue = SameLetters(value, "100-continue");
    } else if (SameLetters(name, "connection")) {
      request.clientCloses = SameLetters(value, "close");
    }
  }
  return request;
}

void Serve(SSL_CTX* context, int socket) {
  SSL* ssl = SSL_new(context);
  if (ssl == nullptr || SSL_set_fd(ssl, socket) != 1 || SSL_accept(ssl) != 1) {
    if (ssl != nullptr) SSL_free(ssl);
    close(socket);
    return;
  }
  auto* body = new char[kBodySlice];
  std::string pending;  // bytes read past the last request's end
  for (;;) {
    // The header: everything up to the first empty line.
    std::size_t headerEnd = pending.find("\r\n\r\n");
    while (headerEnd == std::string::npos && pending.size() < kMaxHeaderBytes) {
      const int got = SSL_read(ssl, body, static_cast<int>(kBodySlice));
      if (got <= 0) break;
      pending.append(body, static_cast<std::size_t>(got));
      headerEnd = pending.find("\r\n\r\n");
    }
    if (headerEnd == std::string::npos) break;
    const Request request = ReadHeader(std::string_view(pending).substr(0, headerEnd));
    pending.erase(0, headerEnd + 4);
    if (request.expectContinue && !WriteAll(ssl, "HTTP/1.1 100 Continue\r\n\r\n")) break;

    // The body: thrown away, slice by slice.
    std::uint64_t left = request.length;
    const std::uint64_t early = pending.size() < left ? pending.size() : left;
    pending.erase(0, static_cast<std::size_t>(early));
    left -= early;
    while (left > 0) {
      const int got =
          SSL_read(ssl, body, left < kBodySlice ? static_cast<int>(left) : static_cast<int>(kBodySlice));
      if (got <= 0) break;
      left -= static_cast<std::uint64_t>(got);
    }
    if (left > 0) break;

    const bool closing = closeAfterAnswer || request.clientCloses;
    const std::string& reply = request.regionQuery ? regionReply : uploadReply;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(reply.size()) + "\r\n" +
                               (closing ? "Connection: close\r\n" : "") + "\r\n" + reply;
    if (!WriteAll(ssl, answer) || closing) break;
  }
  delete[] body;
  SSL_shutdown(ssl);
  SSL_free(ssl);
  close(socket);
}

int Usage() {
  std::fprintf(stderr, "usage: tarvo-bench-tls-sink --cert PEM --key PEM [--close]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* certFile = nullptr;
  const char* keyFile = nullptr;
  for (int arg = 1; arg < argc; ++arg) {
    if (std::strcmp(argv[arg], "--cert") == 0 && arg + 1 < argc) {
      certFile = argv[++arg];
    } else if (std::strcmp(argv[arg], "--key") == 0 && arg + 1 < argc) {
      keyFile = argv[++arg];
    } else if (std::strcmp(argv[arg], "--close") == 0) {
      closeAfterAnswer = true;
    } else {
      return Usage();
    }
  }
  if (certFile == nullptr || keyFile == nullptr) return Usage();

  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, certFile) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, keyFile, SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  // Read the socket in large slices, not record by record: the server's own system calls stay few.
  SSL_CTX_set_read_ahead(context, 1);
  SSL_CTX_set_default_read_buffer_len(context, 256 * 1024);

  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t addressLength = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0) {
    std::perror("tarvo-bench-tls-sink: listen");
    return 1;
  }
  const std::string url = "https://localhost:" + std::to_string(ntohs(address.sin_port));
  regionReply = R"({"hosts":[{"region":"z0","ttl":864000000,"up":{"domains":[")" + url + R"("]}}]})";
  std::printf("listening %s\n", url.c_str());
  std::fflush(stdout);

  for (;;) {
    const int socket = accept(listener, nullptr, nullptr);
    if (socket < 0) continue;
    // The answers are small and come after the body: without this they would wait behind the
    // client's delayed acknowledgement.
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread(Serve, context, socket).detach();
  }
}
