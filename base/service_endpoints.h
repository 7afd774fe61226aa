// The service's well-known hosts, fixed at build time (TARVO_UC_HOSTS, TARVO_UP_HOST).
//
// ucHosts: the configuration hosts that a region query tries, in order (constant texts).
// upHost:  the upload host used when host selection gives none.
// caFile:  a PEM file of the only CAs that https peers are checked against, or null: the system's
//          trust store, as libcurl finds it (the program itself always leaves it null).
//
// The values are the build's settings. A test program may point the record at its own local
// servers before any request is made; the program itself never changes it.
#pragma once

#include <cstdint>

struct Tarvo_ServiceEndpoints {
  const char* const* ucHosts;
  std::uint32_t ucHostCount;
  const char* upHost;
  const char* caFile;
};

extern Tarvo_ServiceEndpoints Tarvo_Endpoints;
