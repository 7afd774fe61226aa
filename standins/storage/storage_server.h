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
#include <utility>
#include <vector>

namespace standin {

// One scripted behaviour, consumed by the next incoming request (any path), in order. A request
// is always read whole first (except with Close::HalfwayBody), and its upload is stored unless a
// status is scripted; delays and the other closes only change how the answer goes out.
struct Fault {
  int status = 0;         // non-zero: answer this status with body (instead of normal handling)
  std::string body = {};  // answer body for a scripted status ("" gives an empty body)
  std::string contentType = "application/json";
  int delayMs = 0;                         // wait before answering
  std::size_t readRateBytesPerSecond = 0;  // cap on how fast the request body is read (0: none)
  // BeforeAnswer: the request is read, then the connection is closed without a byte of answer.
  // HalfwayBody: the connection is closed once half the request body has arrived (at once when
  //   the request has no body).
  // HalfwayAnswer: the answer's header and half its declared body are sent, then the connection
  //   is closed.
  enum class Close { None, BeforeAnswer, HalfwayBody, HalfwayAnswer };
  Close close = Close::None;
  std::size_t oversizedBodyBytes = 0;  // non-zero: answer (status or 200) with a JSON body this long
  std::vector<std::pair<std::string, std::string>> headers = {};  // extra answer header lines
};

struct FormPart {
  std::string name;
  std::string filename;  // empty when the part has none
  std::string contentType;
  std::string content;     // the value of a plain field; empty for the file part
  std::uint64_t size = 0;  // bytes of the part's content
  std::string sha256;      // hex digest of the part's content
};

struct Request {
  std::string method;
  std::string path;
  std::string query;                                             // raw query string, without "?"
  std::vector<std::pair<std::string, std::string>> queryParams;  // decoded, in order
  std::vector<std::pair<std::string, std::string>> headers;      // names as received
  std::vector<FormPart> parts;  // multipart uploads only, in the order received
  std::uint64_t bodyBytes = 0;  // request body bytes read (multipart framing included)
  int status = 0;               // what the server answered (0 when it dropped the connection)

  // First header / query value by name (header names compared without regard to case).
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  std::string QueryParam(const std::string& name) const;
  const FormPart* Part(const std::string& name) const;
};

struct Options {
  std::string rootDir;                    // where files are stored; required for uploads
  std::string secret = "standin-secret";  // key of the token signatures
  std::string regionId = "z0";
  std::int64_t ttl = 864000000;            // region-clock units (100 us): one day
  std::vector<std::string> upHosts;        // empty: the server's own URL
  std::size_t readRateBytesPerSecond = 0;  // a cap on every upload body (demo: visible progress)
  // Benchmarks: uploads are read and hashed as usual but nothing is written to disk, and a bare
  // (non-multipart) POST body is read, hashed and answered 200 {"hash": ..., "key": ""}, so that
  // the disk never limits a transfer and a raw body can be timed against the same server.
  bool sink = false;
  // Every request is kept for Requests() (tests read them). The tarvo-storage program reads none
  // and keeps none, so its memory does not grow with the requests it serves.
  bool keepRequests = true;
  std::string host = "127.0.0.1";
  int port = 0;  // 0: pick a free port
  // Both set: every connection is TLS (PEM files of the server certificate, with any
  // intermediates after it, and its key). The server's URL, also in region answers, is then
  // https://localhost:<port>, since certificates name hosts, not addresses. Every scripted fault
  // works the same on the decrypted stream.
  std::string tlsCertFile;
  std::string tlsKeyFile;
};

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
