// The start-up step of the Windows test variant tarvo-upload-testhosts.exe: points the service
// hosts at the local stand-ins named in the environment before WinMain runs.
//
// The system's start-up code stays as it is in the real program (it cuts the command line and
// calls WinMain); this step runs ahead of it as a static initialiser. Tarvo_Endpoints is
// constant-initialised, so it holds the build's values by then. The real program never links this.
#include "launcher/test_hosts.h"

namespace {

[[maybe_unused]] const bool testHostsApplied = (UseTestHostsFromEnvironment(), true);

}  // namespace
