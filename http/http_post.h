// The body-less POST: the region query's request, to a full URL, through the request's route
// (http/proxy_route.h).
#pragma once

#include "base/status.h"
#include "http/http_client.h"

// A POST without a body to a full URL, under the transfer settings and, when queryTimeoutMs is
// positive, that whole limit in place of totalTimeoutMs (9994 "Can not specify the timeout" when
// libcurl refuses it). *outReply receives the client's replyJson once the transfer ran (see the
// implementation for the cases where it is not written).
Tarvo_Status Tarvo_HttpClient_Post(Tarvo_HttpClient* client, const char* url, cJSON** outReply);
