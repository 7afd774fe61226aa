/*
 * Copies the limits into the client by value, so a change to runLimits counts only if made before
 * ApplyRunSettings is called.
 */
#include "launcher/run_settings.h"

#include "http/http_client.h"

RunLimits runLimits = RunShippedLimits;

void ApplyRunSettings(Tarvo_HttpClient* client) {
  client->regionLookup = 1;
  client->regionHttps = 1;
  client->totalTimeoutMs = 0;
  client->queryTimeoutMs = runLimits.queryTimeoutMs;
  client->minSpeedBytes = runLimits.stallBytesPerSecond;
  client->minSpeedSeconds = runLimits.stallSeconds;
  client->connectTimeoutMs = runLimits.connectTimeoutMs;
  client->retryLimit = 3;
}
