// Fuzz target: Tarvo_UploadToken_Parse on arbitrary token texts.
//
// Besides memory errors and leaks (the address checks see both), each result is checked against
// the token's shape: a token without exactly two colons, or with an empty policy, is rejected;
// an accepted token yields the text before the first colon as the access key and a bucket
// without a colon that begins the policy's "scope" text; a rejection writes neither output.
#include <cjson/cJSON.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/base64.h"
#include "upload/upload_token.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// The "scope" of the policy as the parser should find it, or null when there is none.
std::string* ScopeOf(const std::string& policy, std::string* scope) {
  int error = 0;
  const auto length = static_cast<std::uint32_t>(policy.size());
  const std::uint32_t bound = Tarvo_Base64_Decode(policy.data(), length, nullptr, 0, &error);
  std::vector<char> decoded(bound + 1);
  const std::uint32_t written = Tarvo_Base64_Decode(policy.data(), length, decoded.data(), bound, &error);
  decoded[written] = '\0';
  cJSON* root = cJSON_Parse(decoded.data());
  const cJSON* item = cJSON_GetObjectItem(root, "scope");
  std::string* result = nullptr;
  if (cJSON_IsString(item) && item->valuestring != nullptr) {
    *scope = item->valuestring;
    result = scope;
  }
  cJSON_Delete(root);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  std::string token(reinterpret_cast<const char*>(data), size);
  token.resize(std::strlen(token.c_str()));  // the token is a NUL-terminated text

  char* const kUnwritten = reinterpret_cast<char*>(&token);
  char* accessKey = kUnwritten;
  char* bucket = kUnwritten;
  const int accepted = Tarvo_UploadToken_Parse(token.c_str(), &accessKey, &bucket);

  const std::size_t colons = static_cast<std::size_t>(std::count(token.begin(), token.end(), ':'));
  const bool shapeOk = colons == 2 && token.back() != ':';
  if (!accepted) {
    Check(accessKey == kUnwritten && bucket == kUnwritten);
    // A well-shaped token is rejected only for its policy.
    std::string scope;
    if (shapeOk) Check(ScopeOf(token.substr(token.rfind(':') + 1), &scope) == nullptr);
    return 0;
  }
  Check(accepted == 1 && shapeOk);
  Check(accessKey != nullptr && accessKey != kUnwritten && bucket != nullptr && bucket != kUnwritten);
  Check(token.compare(0, token.find(':'), accessKey) == 0 && std::strlen(accessKey) == token.find(':'));
  std::string scope;
  Check(ScopeOf(token.substr(token.rfind(':') + 1), &scope) != nullptr);
  Check(scope.substr(0, scope.find(':')) == bucket);
  std::free(accessKey);
  std::free(bucket);
  return 0;
}
