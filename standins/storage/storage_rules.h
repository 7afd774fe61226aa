// The storage stand-in's rules, apart from the HTTP server: the upload token check, the names a
// bucket and a key may take, the files being received, and the JSON answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace standin {

struct TokenScope {
  std::string accessKey;
  std::string bucket;
  std::string key;  // the key the token is limited to, when hasKey
  bool hasKey = false;
};

struct Verdict {
  int status = 200;   // 200, or the status of the refusal
  std::string error;  // the refusal's message
};

// What the server answers to a request it has read, before any scripted fault changes how the
// answer goes out.
struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

// Checks "<accessKey>:<signature>:<policy>": exactly two colons, the signature equal to the
// URL-safe Base64 of HMAC-SHA256(secret, policy as sent), the policy a URL-safe Base64 JSON
// object with a string "scope" ("<bucket>" or "<bucket>:<key>") and a numeric "deadline" (unix
// seconds) not before now. 401 for a malformed or badly signed token, 403 for an expired one,
// 400 for a bucket name that can't be stored.
Verdict CheckToken(std::string_view token, std::string_view secret, std::int64_t nowUnix, TokenScope* out);

// A bucket is one path segment of letters, digits, ".", "_" and "-" (at most 63 bytes, not "."
// or ".."). A key is one or more "/"-separated segments, each non-empty, not "." or "..", at most
// 255 bytes, without NUL, backslash or other control characters; at most 1024 bytes in all. So a
// stored file always lies below <root>/<bucket>/, and a key maps to the same relative path.
bool IsSafeBucket(std::string_view bucket);
bool IsSafeKey(std::string_view key);

std::string JsonError(std::string_view message);
std::string JsonUploadReply(std::string_view hash, std::string_view key);
std::string JsonRegionAnswer(std::string_view regionId, std::int64_t ttl,
                             const std::vector<std::string>& upHosts, const std::string& ucHost);
// {"pad":"xxx..."} of exactly max(bytes, 10) bytes.
std::string JsonOversized(std::size_t bytes);

// Splits a raw query string at "&" and "=", decoding %XX and "+" (a blank).
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

// A file being received: written to a temporary file in its final directory and renamed into
// place by Commit, so a broken upload never leaves a partial object behind.
class IncomingFile {
 public:
  IncomingFile() = default;
  ~IncomingFile();  // removes the temporary file unless it was committed
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;

  bool Open(const std::string& directory);  // creates the directory as needed
  bool Write(const char* bytes, std::size_t count);
  bool Commit(const std::string& finalPath);
  bool IsOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string tempPath_;
};

}  // namespace standin
