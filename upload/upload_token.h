// The upload token: access key, signature and a URL-safe Base64 JSON policy, separated by colons.
#pragma once

// Takes the access key and the bucket (the policy's "scope" up to its first colon) out of the
// token. Returns 1 with two new texts from malloc that the caller frees, or 0 with nothing
// written and nothing left allocated.
int Tarvo_UploadToken_Parse(const char* token, char** outAccessKey, char** outBucket);
