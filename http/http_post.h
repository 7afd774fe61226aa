// The body-less POST: the region query's request, to a full URL, through the request's route
// (http/proxy_route.h).
#pragma once

#include "base/status.h"
#include "http/http_client.h"

// A POST without a body to a full URL, under the transfer settings, through the hook's header lines
// (addHeadersForMethod with "POST", else addHeaders) and along the URL's route. Its whole limit,
// for all the route's hops together, is queryTimeoutMs when positive, else totalTimeoutMs.
//
// *outReply receives the client's replyJson (a tree, or null) once the route was tried: after a
// transfer, and after a route that had no usable proxy (null). It is left as it was when the
// settings are refused (9994) or the hook returns a code other than 200 (that status): then
// nothing is sent.
Tarvo_Status Tarvo_HttpClient_Post(Tarvo_HttpClient* client, const char* url, cJSON** outReply);
