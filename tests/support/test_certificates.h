// The run's test certificates: a throwaway CA, a server certificate for localhost and the bad ones
// beside it (tests/support/make-test-certs.sh lists them), made by the first call of a test
// program into a temporary folder that goes when the program ends.
#pragma once

#include <string>

// The full path of the certificate file name (for example "server.pem" or "ca.pem"). A failure to
// make them fails the calling test and still gives the path, which then names no file.
std::string TestCertificate(const std::string& name);
