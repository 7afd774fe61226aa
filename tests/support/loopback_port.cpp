/*
 * Picks a free port by letting the system choose one. The socket is bound but never put into
 * listening, and it is closed on both the good and the failing path before the result is looked
 * at.
 */
#if !defined(_WIN32)

#include "tests/support/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

int UnusedLoopbackPort() {
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The bind to port 0 makes the system assign a number, which getsockname then writes into
  // address.
  const bool bound = ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                     ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(sock);
  if (!bound) throw std::runtime_error("bind failed");
  return ntohs(address.sin_port);
}

#endif
