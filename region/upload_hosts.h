// The choice of upload hosts for one form upload. Nothing is allocated: the result is a borrowed
// array of host URLs that points into the upload options or into a region's up list.
//
// Lifetime of the array: hosts from the options live as long as the caller keeps the options and
// their arrays; hosts from the client's fixed region as long as that region; hosts from the region
// cache until the next region resolve on the client (which may refresh the entry or release an
// uncached region) or the client's disposal. One form upload uses them before any of these.
#pragma once

#include <cstdint>

#include "base/status.h"

struct Tarvo_HttpClient;
struct Tarvo_UploadOptions;

Tarvo_Status Tarvo_Upload_PickHosts(Tarvo_HttpClient* client, const char* accessKey, const char* bucket,
                                    Tarvo_UploadOptions* options, const char* const** outHosts,
                                    std::int32_t* outCount);
// outCount may be null.
Tarvo_Status Tarvo_Region_UpHosts(Tarvo_HttpClient* client, const char* accessKey, const char* bucket,
                                  const char* const** outHosts, std::int32_t* outCount);
