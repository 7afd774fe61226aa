#include "tests/support/storage_standin.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace {

standin::Options WithRoot(standin::Options options, const std::string& root) {
  options.rootDir = root;
  return options;
}

}  // namespace

RunningStandin::RunningStandin(standin::Options options) : server(WithRoot(std::move(options), root.path)) {
  if (!server.Start()) throw std::runtime_error("the storage stand-in could not start");
}

int UnusedLoopbackPort() {
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  const bool bound = ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                     ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(sock);
  if (!bound) throw std::runtime_error("bind failed");
  return ntohs(address.sin_port);
}

standin::Fault ScriptedAnswer(int status, std::string body, std::string contentType) {
  standin::Fault fault;
  fault.status = status;
  fault.body = std::move(body);
  fault.contentType = std::move(contentType);
  return fault;
}
