// A port on 127.0.0.1 that nothing listens on: bound to port 0, read, then released. A connection
// to it is refused, and a server that a test starts may take it.
#pragma once

// The port; throws std::runtime_error when no socket can be bound.
int UnusedLoopbackPort();
