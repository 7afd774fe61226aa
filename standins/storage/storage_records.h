// The storage stand-in's records: a scripted fault, a request as it was received and recorded,
// and the server's options. The server (storage_server.h) and its endpoints share them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace standin {

// One scripted behaviour, consumed by the next incoming request (any path), in order. A request
// is always read whole first (except with Close::HalfwayBody and holdAfterBodyBytes), and its
// upload is stored unless a status is scripted; delays, the other closes and the answer's rate
// only change how the answer goes out.
struct Fault {
  int status = 0;         // non-zero: answer this status with body (instead of normal handling)
  std::string body = {};  // answer body for a scripted status ("" gives an empty body)
  std::string contentType = "application/json";
  int delayMs = 0;  // wait before answering (longer than the client waits: an answer never sent)
  std::size_t readRateBytesPerSecond = 0;  // cap on how fast the request body is read (0: none)
  // Non-zero: once this many body bytes have been read the server reads no more and says
  // nothing, holding the connection open until the client goes away (or the server stops), as a
  // host that hangs halfway through an upload would. Nothing is stored or answered.
  std::size_t holdAfterBodyBytes = 0;
  // Non-zero: the answer's body goes out at this many bytes per second, in slices ten times a
  // second (its header at once, with the whole length declared).
  std::size_t answerRateBytesPerSecond = 0;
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

}  // namespace standin
