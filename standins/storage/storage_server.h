// The storage service stand-in: a real HTTP server on 127.0.0.1 that answers region queries and
// stores uploaded files, with scripted faults for tests. Given a certificate and its key it speaks
// https instead, with everything else the same (see Options::tlsCertFile). Tests run it in-process (it binds
// port 0 and serves on its own thread); the tarvo-storage program runs it standalone for the demo.
//
// Region query: POST /v4/query?ak=...&bucket=... answers {"hosts":[{"region":..., "ttl":...,
// "up":{"domains":[...]}, "uc":{...}, ...}]} whose upload hosts are the server's own URL unless
// the options name others, or the region answer is set explicitly.
//
// Upload: a multipart/form-data POST to any other path (the program posts to the host URL
// itself, so usually "/"), with the fields "token", "key", extra fields and "file". The token is
// checked (see MintToken), the file is streamed to <rootDir>/<bucket>/<key> in constant memory
// and the answer is {"hash": "<sha256 hex of the file>", "key": "<key>"}; failures answer a JSON
// {"error": "..."} with a fitting status (400 bad form, 401 bad token, 403 scope mismatch or
// expired deadline, 413 too large, 500 storage failure).
//
// Storage: without a "key" field the key is the file's sha256 hex. A bucket must be one path
// segment of [A-Za-z0-9._-] (not "." or ".."); a key is "/"-separated segments, none empty, "."
// or "..", without NUL, backslash or control characters, and maps to the same path below the
// bucket's directory; anything else is refused with 400, so nothing is written outside rootDir.
// The file goes to a temporary file in its final directory and is renamed into place only when
// the whole form has arrived intact. Methods other than POST answer 405.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "standins/storage/storage_records.h"

namespace standin {

class StorageServer {
 public:
  explicit StorageServer(Options options);
  ~StorageServer();
  StorageServer(const StorageServer&) = delete;
  StorageServer& operator=(const StorageServer&) = delete;

  bool Start();  // binds and serves on a thread; false when it can't bind or load the certificate
  void Stop();   // idempotent; the destructor calls it
  int Port() const;
  std::string Url() const;  // "http://127.0.0.1:<port>", with TLS "https://localhost:<port>"

  void ScriptFaults(std::vector<Fault> faults);  // appended to the queue
  void SetUpHosts(std::vector<std::string> upHosts);
  void SetRegionAnswer(std::string body);  // exact /v4/query answer body (status 200)
  std::vector<Request> Requests() const;   // every request so far, in order
  std::size_t RequestCount() const;
  // Connections accepted so far, also those that never carried a request (a TLS handshake the
  // client gave up, a client that speaks something else).
  std::size_t ConnectionCount() const;
  // With TLS: the next count connections are closed as soon as the client's first handshake
  // bytes have arrived, before the server says anything.
  void CloseNextHandshakes(std::size_t count);
  void ClearRequests();
  std::string StoredPath(const std::string& bucket, const std::string& key) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A valid upload token: "<accessKey>:<signature>:<policy>" where policy is URL-safe Base64 (with
// padding) of {"scope":"<bucket>[:<key>]","deadline":<unix seconds>} and the signature is
// URL-safe Base64 of HMAC-SHA256(secret, policy text as encoded).
std::string MintToken(const std::string& accessKey, const std::string& secret, const std::string& bucket,
                      const std::string& key = "", std::int64_t deadline = 0 /* 0: one hour from now */);

}  // namespace standin
