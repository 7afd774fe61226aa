#include "launcher/run_settings.h"

#include "http/http_client.h"

std::int32_t runTotalTimeoutMs = RunTotalTimeoutMs;

void ApplyRunSettings(Tarvo_HttpClient* client) {
  client->regionLookup = 1;
  client->regionHttps = 1;
  client->totalTimeoutMs = runTotalTimeoutMs;
  client->retryLimit = 3;
}
