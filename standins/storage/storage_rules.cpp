/*
 * Checks and mints upload tokens, limits bucket and key names, builds the JSON answers, splits
 * query strings and puts received files in place. CheckToken verifies the signature before it
 * reads the policy for its scope; MintToken builds the same format, so the two must change
 * together. The bucket and key checks share one segment test. IncomingFile is used in the order
 * Open, Write, Commit, and its destructor removes what was never committed.
 */
#include "standins/storage/storage_rules.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "standins/storage/storage_crypto.h"
#include "standins/storage/storage_server.h"

namespace standin {

namespace {

// Prints and frees a cJSON tree; an empty object when printing fails.
std::string PrintAndDelete(cJSON* root) {
  std::string text = "{}";
  if (char* printed = cJSON_PrintUnformatted(root); printed != nullptr) {
    text = printed;
    cJSON_free(printed);
  }
  cJSON_Delete(root);
  return text;
}

cJSON* DomainsObject(const std::vector<std::string>& hosts) {
  cJSON* service = cJSON_CreateObject();
  cJSON* domains = cJSON_AddArrayToObject(service, "domains");
  for (const std::string& host : hosts) cJSON_AddItemToArray(domains, cJSON_CreateString(host.c_str()));
  return service;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only a complete escape with two hex digits is decoded: "%2F" becomes 2 * 16 + 15 = 47, a slash,
// while "%4" or "%zz" stays as it is.
std::string DecodeComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool IsSafeSegment(std::string_view segment, std::size_t maxBytes) {
  if (segment.empty() || segment.size() > maxBytes || segment == "." || segment == "..") return false;
  // Read as unsigned, bytes from 0x80 up pass, so UTF-8 names are allowed; where char is signed
  // they would be negative and fail the 0x20 test.
  for (unsigned char c : segment) {
    if (c < 0x20 || c == 0x7f || c == '\\' || c == '/') return false;
  }
  return true;
}

}  // namespace

Verdict CheckToken(std::string_view token, std::string_view secret, std::int64_t nowUnix, TokenScope* out) {
  const std::size_t first = token.find(':');
  const std::size_t last = token.rfind(':');
  // One test for all wrong counts: no colon gives npos, one makes first equal last, and with three
  // or more the second colon is not the last.
  if (first == std::string_view::npos || first == last || token.find(':', first + 1) != last) {
    return {401, "bad token: it must have exactly two colons"};
  }
  const std::string_view signature = token.substr(first + 1, last - first - 1);
  const std::string_view policy = token.substr(last + 1);
  // The signature covers the policy's Base64 text, so it is checked before anything in the policy
  // is decoded or parsed.
  const std::string expected = Base64UrlEncode(HmacSha256(secret, policy));
  // CRYPTO_memcmp takes the same time wherever the bytes differ, but reads the full length of
  // both, so the sizes must match first.
  if (signature.size() != expected.size() ||
      CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) != 0) {
    return {401, "bad token: wrong signature"};
  }

  std::string policyText;
  if (!Base64UrlDecode(policy, &policyText)) return {401, "bad token: policy is not Base64"};
  cJSON* root = cJSON_ParseWithLength(policyText.data(), policyText.size());
  const cJSON* scope = cJSON_GetObjectItemCaseSensitive(root, "scope");
  const cJSON* deadline = cJSON_GetObjectItemCaseSensitive(root, "deadline");
  // Text that is not JSON leaves root null; the lookups then return null and both type tests fail,
  // so this branch covers it too.
  if (!cJSON_IsString(scope) || !cJSON_IsNumber(deadline)) {
    cJSON_Delete(root);
    return {401, "bad token: policy needs a string scope and a numeric deadline"};
  }
  const std::string scopeText = scope->valuestring;
  const double deadlineValue = deadline->valuedouble;
  cJSON_Delete(root);

  if (!(deadlineValue >= static_cast<double>(nowUnix))) return {403, "token expired"};
  TokenScope result;
  result.accessKey = std::string(token.substr(0, first));
  // The first colon divides the scope: "b:dir/x:1" gives bucket "b" and key "dir/x:1". Without
  // one, substr takes the whole text; "b:" sets hasKey with an empty key.
  const std::size_t cut = scopeText.find(':');
  result.bucket = scopeText.substr(0, cut);
  if (cut != std::string::npos) {
    result.hasKey = true;
    result.key = scopeText.substr(cut + 1);
  }
  if (!IsSafeBucket(result.bucket)) return {400, "invalid bucket name"};
  *out = std::move(result);
  return {};
}

bool IsSafeBucket(std::string_view bucket) {
  if (!IsSafeSegment(bucket, 63)) return false;
  for (char c : bucket) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Tests the key segment by segment. A leading, trailing or doubled slash yields an empty segment
// and is refused: "a/" fails at start 2, where substr is still valid but empty.
bool IsSafeKey(std::string_view key) {
  if (key.empty() || key.size() > 1024) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = key.find('/', start);
    const std::string_view segment =
        key.substr(start, slash == std::string_view::npos ? key.npos : slash - start);
    if (!IsSafeSegment(segment, 255)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string JsonError(std::string_view message) {
  cJSON* root = cJSON_CreateObject();
  cJSON_AddStringToObject(root, "error", std::string(message).c_str());
  return PrintAndDelete(root);
}

std::string JsonUploadReply(std::string_view hash, std::string_view key) {
  cJSON* root = cJSON_CreateObject();
  cJSON_AddStringToObject(root, "hash", std::string(hash).c_str());
  cJSON_AddStringToObject(root, "key", std::string(key).c_str());
  return PrintAndDelete(root);
}

std::string JsonRegionAnswer(std::string_view regionId, std::int64_t ttl,
                             const std::vector<std::string>& upHosts, const std::string& ucHost) {
  cJSON* root = cJSON_CreateObject();
  cJSON* hosts = cJSON_AddArrayToObject(root, "hosts");
  cJSON* region = cJSON_CreateObject();
  cJSON_AddItemToArray(hosts, region);
  cJSON_AddStringToObject(region, "region", std::string(regionId).c_str());
  cJSON_AddNumberToObject(region, "ttl", static_cast<double>(ttl));
  cJSON_AddItemToObject(region, "up", DomainsObject(upHosts));
  cJSON_AddItemToObject(region, "uc", DomainsObject({ucHost}));
  return PrintAndDelete(root);
}

std::string JsonOversized(std::size_t bytes) {
  constexpr std::string_view kHead = "{\"pad\":\"";
  constexpr std::string_view kTail = "\"}";
  const std::size_t frame = kHead.size() + kTail.size();
  std::string text(kHead);
  // The frame is 8 + 2 = 10 bytes, so a request for 25 adds 15 fill bytes; below 10 the unsigned
  // subtraction would wrap around, hence the test.
  text.append(bytes > frame ? bytes - frame : 0, 'x');
  text += kTail;
  return text;
}

// Splitting comes before decoding, so an escaped "&" or "=" stays part of its name or value.
// "a=1&&b=c=d&e" gives ("a", "1"), ("b", "c=d") and ("e", "").
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> params;
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    const std::string_view item = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    params.emplace_back(DecodeComponent(item.substr(0, eq)),
                        eq == std::string_view::npos ? std::string() : DecodeComponent(item.substr(eq + 1)));
  }
  return params;
}

IncomingFile::~IncomingFile() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(tempPath_.c_str());
  }
}

bool IncomingFile::Open(const std::string& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return false;
  std::string pattern = directory + "/.incoming-XXXXXX";
  fd_ = ::mkstemp(pattern.data());
  if (fd_ < 0) return false;
  tempPath_ = std::move(pattern);
  return true;
}

bool IncomingFile::Write(const char* bytes, std::size_t count) {
  while (count > 0) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped; an
    // interrupted call is repeated, and zero counts as failure rather than looping forever.
    const ssize_t written = ::write(fd_, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
  return true;
}

bool IncomingFile::Commit(const std::string& finalPath) {
  // close can report a late write error, so it precedes the rename. With fd_ reset the destructor
  // does nothing more, so a failure has to unlink the temporary file here.
  const bool closed = ::close(fd_) == 0;
  fd_ = -1;
  // mkstemp makes the file 0600; a stored object is an ordinary file.
  const bool stored =
      closed && ::chmod(tempPath_.c_str(), 0644) == 0 && ::rename(tempPath_.c_str(), finalPath.c_str()) == 0;
  if (!stored) ::unlink(tempPath_.c_str());
  return stored;
}

// The first header of that name wins, compared without case. An absent header and an empty one
// both give an empty string; HasHeader tells them apart.
std::string Request::Header(const std::string& name) const {
  for (const auto& [headerName, value] : headers) {
    if (SameLetters(headerName, name)) return value;
  }
  return {};
}

bool Request::HasHeader(const std::string& name) const {
  for (const auto& header : headers) {
    if (SameLetters(header.first, name)) return true;
  }
  return false;
}

std::string Request::QueryParam(const std::string& name) const {
  for (const auto& [paramName, value] : queryParams) {
    if (paramName == name) return value;
  }
  return {};
}

// The pointer leads into parts, so it holds only until parts changes or the request goes away;
// null means no such part.
const FormPart* Request::Part(const std::string& name) const {
  for (const FormPart& part : parts) {
    if (part.name == name) return &part;
  }
  return nullptr;
}

std::string MintToken(const std::string& accessKey, const std::string& secret, const std::string& bucket,
                      const std::string& key, std::int64_t deadline) {
  // Zero stands for one hour from now; any other value is used as given, so a past deadline makes
  // an expired token.
  if (deadline == 0) deadline = static_cast<std::int64_t>(std::time(nullptr)) + 3600;
  cJSON* root = cJSON_CreateObject();
  cJSON_AddStringToObject(root, "scope", (key.empty() ? bucket : bucket + ":" + key).c_str());
  cJSON_AddNumberToObject(root, "deadline", static_cast<double>(deadline));
  const std::string policy = Base64UrlEncode(PrintAndDelete(root));
  return accessKey + ":" + Base64UrlEncode(HmacSha256(secret, policy)) + ":" + policy;
}

}  // namespace standin
