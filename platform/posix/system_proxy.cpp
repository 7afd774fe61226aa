// The system proxy settings on Linux: there are none. The program ignores the environment's
// proxy variables by design, so every request goes direct.
#include <cstdlib>

#include "platform/system_proxy.h"

bool Tarvo_SystemProxy_ReadSettings(Tarvo_SystemProxySettings* out) {
  *out = Tarvo_SystemProxySettings{};
  return true;
}

void Tarvo_SystemProxy_ReleaseSettings(Tarvo_SystemProxySettings* settings) {
  std::free(settings->pacUrl);
  std::free(settings->proxy);
  std::free(settings->bypass);
  *settings = Tarvo_SystemProxySettings{};
}

Tarvo_SystemProxyAnswer Tarvo_SystemProxy_Resolve(const char* /*url*/, const char* /*pacUrl*/,
                                                  char** outList) {
  *outList = nullptr;
  return Tarvo_SystemProxyAnswer::Failed;
}
