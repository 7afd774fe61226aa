/*
 * Fills the global endpoint record from build-time settings.
 */
#include "base/service_endpoints.h"

#include "tarvo_build_config.h"

namespace {
// Fewer hosts than the count would leave null entries.
constexpr const char* kUcHosts[TARVO_UC_HOST_COUNT] = {TARVO_UC_HOSTS_INIT};
}  // namespace

Tarvo_ServiceEndpoints Tarvo_Endpoints = {kUcHosts, TARVO_UC_HOST_COUNT, TARVO_UP_HOST, nullptr};
