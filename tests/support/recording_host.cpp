/*
 * Answers form uploads from a script of statuses and takes the recorded bytes apart for checking.
 * Serve appends each request to requests_ under mutex_, and Requests returns a copy made under the
 * same lock. PartsOf and ExpectOneWholeForm work on such a record, and both look up head lines
 * through HeadValue.
 */
#include "tests/support/recording_host.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <utility>

std::string HeadValue(const std::string& head, const std::string& name) {
  std::string lowerHead;
  for (const char c : head)
    lowerHead.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  std::string lowerName;
  for (const char c : name)
    lowerName.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  const std::size_t at = lowerHead.find("\r\n" + lowerName + ":");
  if (at == std::string::npos) return "";
  // Lower-casing keeps the length, so an offset in lowerHead fits head too. The 3 covers CR, LF
  // and the colon: for "Host" in "POST / HTTP/1.1\r\nHost: a", at is 15 and from is 22, and the
  // loop then skips the space to 23.
  std::size_t from = at + 3 + name.size();
  while (from < head.size() && head[from] == ' ') ++from;
  return head.substr(from, head.find("\r\n", from) - from);
}

std::vector<WirePart> PartsOf(const WireRequest& request) {
  const std::string type = HeadValue(request.head, "Content-Type");
  const std::string prefix = "multipart/form-data; boundary=";
  if (type.compare(0, prefix.size(), prefix) != 0) return {};
  const std::string delimiter = "--" + type.substr(prefix.size());
  const std::string& body = request.body;
  std::vector<WirePart> parts;
  if (body.compare(0, delimiter.size() + 2, delimiter + "\r\n") != 0) return {};
  std::size_t at = delimiter.size() + 2;
  for (;;) {
    const std::size_t headersEnd = body.find("\r\n\r\n", at);
    if (headersEnd == std::string::npos) return {};
    const std::size_t contentEnd = body.find("\r\n" + delimiter, headersEnd + 4);
    if (contentEnd == std::string::npos) return {};
    // The headers keep the CR LF of their last line, while the CR LF before the next delimiter
    // belongs to that delimiter and stays out of the content.
    parts.push_back(
        {body.substr(at, headersEnd + 2 - at), body.substr(headersEnd + 4, contentEnd - headersEnd - 4)});
    at = contentEnd + 2 + delimiter.size();
    // The closing delimiter must end the body exactly; with bytes after it the next check fails
    // and the result is empty.
    if (body.compare(at, 4, "--\r\n") == 0 && at + 4 == body.size()) return parts;
    if (body.compare(at, 2, "\r\n") != 0) return {};
    at += 2;
  }
}

void ExpectOneWholeForm(const WireRequest& request) {
  EXPECT_EQ(request.head.compare(0, 16, "POST / HTTP/1.1\r"), 0) << request.head;
  EXPECT_EQ(HeadValue(request.head, "Transfer-Encoding"), "");
  EXPECT_EQ(HeadValue(request.head, "Expect"), "");
  // Fatal, because std::stoull below throws on an empty string.
  ASSERT_NE(HeadValue(request.head, "Content-Length"), "") << request.head;
  EXPECT_EQ(std::stoull(HeadValue(request.head, "Content-Length")), request.body.size());
}

RecordingHost::RecordingHost(std::vector<int> statuses, std::function<void(int)> onRequest)
    : statuses_(std::move(statuses)),
      onRequest_(std::move(onRequest)),
      server_([this](int fd) { Serve(fd); }) {}

std::vector<WireRequest> RecordingHost::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void RecordingHost::Serve(int fd) {
  WireRequest request;
  request.head = ReadHead(fd);
  if (request.head.empty()) return;
  request.body = ReadBytes(fd, ContentLengthOf(request.head), 5000);
  int index = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taking the index and appending under one lock keeps a request's number equal to its position
    // in Requests().
    index = static_cast<int>(requests_.size());
    requests_.push_back(request);
  }
  // Runs after the lock is released and the request is recorded, so the hook may call Requests()
  // and find it there.
  if (onRequest_) onRequest_(index);
  const int status = static_cast<std::size_t>(index) < statuses_.size() ? statuses_[index] : 200;
  const std::string reply = status == 200 ? R"({"hash":"h","key":"k"})" : R"({"error":"scripted"})";
  WriteAll(fd, "HTTP/1.1 " + std::to_string(status) +
                   " Scripted\r\nContent-Type: application/json\r\n"
                   "Connection: close\r\nContent-Length: " +
                   std::to_string(reply.size()) + "\r\n\r\n" + reply);
}
