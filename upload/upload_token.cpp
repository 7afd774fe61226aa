// The upload token: "<access key>:<signature>:<policy>", the policy being URL-safe Base64 of a
// JSON object whose "scope" is "<bucket>" or "<bucket>:<object key>".
#include "upload/upload_token.h"

#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/base64.h"
#include "base/format.h"
#include "base/text_join.h"

namespace {

// Refuses a token whose form is wrong (empty, not exactly two colons, or an empty policy): writes
// the error log line that says so and gives Parse's 0.
int RejectFormat() {
  Tarvo_ErrorLog_Write("invalid uptoken,should contain exactly two colon");
  return 0;
}

// The bucket named by the policy's "scope" (cut at its first colon) as a new text, or null when
// the policy does not decode to JSON with a string "scope", or on allocation failure.
char* BucketOfPolicy(const char* policy, std::size_t length) {
  if (length != static_cast<std::uint32_t>(length)) return nullptr;  // beyond what the decoder takes
  int error = 0;
  const auto policyLength = static_cast<std::uint32_t>(length);
  const std::uint32_t bound = Tarvo_Base64_Decode(policy, policyLength, nullptr, 0, &error);
  char* decoded = static_cast<char*>(std::malloc(static_cast<std::size_t>(bound) + 1));
  if (decoded == nullptr) return nullptr;
  const std::uint32_t decodedLength = Tarvo_Base64_Decode(policy, policyLength, decoded, bound, &error);
  decoded[error ? 0 : decodedLength] = '\0';

  char* bucket = nullptr;
  cJSON* root = cJSON_Parse(decoded);
  const cJSON* scope = cJSON_GetObjectItem(root, "scope");  // any letter case
  if (cJSON_IsString(scope) && scope->valuestring != nullptr) {
    const char* colon = std::strchr(scope->valuestring, ':');
    const std::size_t bucketLength = colon != nullptr ? static_cast<std::size_t>(colon - scope->valuestring)
                                                      : std::strlen(scope->valuestring);
    bucket = Tarvo_Text_Copy(scope->valuestring, bucketLength);
  }
  cJSON_Delete(root);
  std::free(decoded);
  return bucket;
}

}  // namespace

int Tarvo_UploadToken_Parse(const char* token, char** outAccessKey, char** outBucket) {
  const std::size_t length = token != nullptr ? std::strlen(token) : 0;
  if (length == 0) return RejectFormat();

  // Every colon counts, so a token with a third colon anywhere is refused whatever its parts hold.
  std::size_t colons = 0;
  std::size_t firstColon = 0;
  std::size_t lastColon = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (token[i] != ':') continue;
    if (colons == 0) firstColon = i;
    lastColon = i;
    ++colons;
  }
  if (colons != 2) return RejectFormat();
  if (lastColon + 1 == length) return RejectFormat();  // empty policy

  char* bucket = BucketOfPolicy(token + lastColon + 1, length - lastColon - 1);
  if (bucket == nullptr) return 0;
  char* accessKey = Tarvo_Text_Copy(token, firstColon);
  if (accessKey == nullptr) {
    std::free(bucket);
    return 0;
  }
  *outAccessKey = accessKey;
  *outBucket = bucket;
  return 1;
}
