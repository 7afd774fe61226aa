// The Unix-domain stream sockets under the window layer: an address from a path, a connect, whether
// a registration is live, and whole writes and reads. The sender (win_window.cpp), the receiving
// side (host_window.cpp) and the directory policy (window_directory.cpp) share them.
#pragma once

#include <sys/un.h>

#include <cstddef>

// The longest socket path, its NUL included.
inline constexpr std::size_t WindowSocket_PathMax = sizeof(sockaddr_un{}.sun_path);

// Fills address with path; false when path is too long for a socket address.
bool WindowSocket_MakeAddress(const char* path, sockaddr_un* address);
// Connects to the socket at path; -1 with errno on failure. A non-blocking connect fails with
// EAGAIN instead of waiting when the listener's backlog is full.
int WindowSocket_Connect(const char* path, bool nonBlocking);
// Is a host listening at path? A full backlog still means a live host.
bool WindowSocket_IsLive(const char* path);
// Writes all count bytes (send with flags, never SIGPIPE); false when the peer is gone or failed.
bool WindowSocket_WriteAll(int fd, const void* bytes, std::size_t count, int flags);
// Reads exactly count bytes; false when the peer closed, failed or timed out first.
bool WindowSocket_ReadAll(int fd, void* bytes, std::size_t count);
