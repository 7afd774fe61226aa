// The start-up step of the test variant tarvo-upload-testhosts: points the service hosts at the
// local stand-ins named in the environment, before WinMain runs.
//
//   TARVO_TEST_UC_HOSTS  configuration hosts, separated by ";", in the order they are tried
//   TARVO_TEST_UP_HOST   the upload host used when host selection gives none
//   TARVO_TEST_CA_FILE   a PEM file of the CAs that https peers are checked against instead of
//                        the system's trust store (the stand-ins' certificates come from a test CA)
//   TARVO_TEST_QUERY_TIMEOUT_MS    the region query's whole limit in milliseconds
//   TARVO_TEST_STALL_SECONDS       how long an upload attempt may move nothing, in seconds
//   TARVO_TEST_CONNECT_TIMEOUT_MS  the connect limit in milliseconds
//                        (run_settings.h): each a positive number no larger than the shipped
//                        value, so a test of a stalled transfer ends in seconds, not minutes
//
// A variable that is unset or empty leaves the build's setting. The texts live until the process
// ends, as the build's own do. The real program never runs this.
#include "launcher/test_hosts.h"

#include <cstdlib>
#include <cstring>

#include "base/service_endpoints.h"
#include "base/text_join.h"
#include "launcher/run_settings.h"

namespace {

// The limits a test may shorten, by the variable that names the new value.
struct LimitVariable {
  const char* name;
  std::int32_t RunLimits::*limit;
};
constexpr LimitVariable kLimitVariables[] = {
    {"TARVO_TEST_QUERY_TIMEOUT_MS", &RunLimits::queryTimeoutMs},
    {"TARVO_TEST_STALL_SECONDS", &RunLimits::stallSeconds},
    {"TARVO_TEST_CONNECT_TIMEOUT_MS", &RunLimits::connectTimeoutMs},
};

char* CopyText(const char* text, std::size_t length) {
  char* copy = Tarvo_Text_Copy(text, length);
  if (copy == nullptr) std::abort();  // a test variant can't run with half its settings
  return copy;
}

}  // namespace

void UseTestHostsFromEnvironment() {
  const char* ucHosts = std::getenv("TARVO_TEST_UC_HOSTS");
  if (ucHosts != nullptr && ucHosts[0] != '\0') {
    std::uint32_t count = 1;
    for (const char* p = ucHosts; *p != '\0'; ++p) count += *p == ';' ? 1u : 0u;
    auto** hosts = static_cast<const char**>(std::calloc(count, sizeof(const char*)));
    if (hosts == nullptr) std::abort();
    std::uint32_t used = 0;
    for (const char* start = ucHosts;;) {
      const char* end = std::strchr(start, ';');
      const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - start) : std::strlen(start);
      if (length > 0) hosts[used++] = CopyText(start, length);
      if (end == nullptr) break;
      start = end + 1;
    }
    if (used > 0) {
      Tarvo_Endpoints.ucHosts = hosts;
      Tarvo_Endpoints.ucHostCount = used;
    } else {
      std::free(hosts);
    }
  }
  const char* upHost = std::getenv("TARVO_TEST_UP_HOST");
  if (upHost != nullptr && upHost[0] != '\0') Tarvo_Endpoints.upHost = CopyText(upHost, std::strlen(upHost));
  const char* caFile = std::getenv("TARVO_TEST_CA_FILE");
  if (caFile != nullptr && caFile[0] != '\0') Tarvo_Endpoints.caFile = CopyText(caFile, std::strlen(caFile));
  for (const LimitVariable& variable : kLimitVariables) {
    const char* text = std::getenv(variable.name);
    if (text == nullptr || text[0] == '\0') continue;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // A value that is not a limit the run could have is a fault of the test, not a setting.
    if (*end != '\0' || value <= 0 || value > RunShippedLimits.*variable.limit) std::abort();
    runLimits.*variable.limit = static_cast<std::int32_t>(value);
  }
}
