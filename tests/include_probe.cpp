// Compiled only by the include probes (tests/CMakeLists.txt), the way a test program that links
// the same libraries is: first headers that those libraries publish, then TARVO_PROBE_HEADER, which
// they do not, so the compile must stop there for want of it.
#include "base/status.h"
#include "tests/support/temp_dir.h"
#include TARVO_PROBE_HEADER
