#include "tests/support/storage_standin.h"

#include <stdexcept>
#include <utility>

namespace {

standin::Options WithRoot(standin::Options options, const std::string& root) {
  options.rootDir = root;
  return options;
}

}  // namespace

// root is declared before server, so its path exists when the options are filled in, and the
// folder is removed only after the server is destroyed.
RunningStandin::RunningStandin(standin::Options options) : server(WithRoot(std::move(options), root.path)) {
  if (!server.Start()) throw std::runtime_error("the storage stand-in could not start");
}

standin::Fault ScriptedAnswer(int status, std::string body, std::string contentType) {
  standin::Fault fault;
  fault.status = status;
  fault.body = std::move(body);
  fault.contentType = std::move(contentType);
  return fault;
}
