// The file part of the form: the length it declares (an empty file, one beyond 4 GiB, one that
// changes during an attempt or between attempts), the reader with the abort hook and its failures
// and the codes they end with, the restart for a form sent again, and the files it refuses. Most
// cases run a whole upload against the storage stand-in or a host of the test's own over real
// sockets; the reader and the attempt's end are also called directly.
#include "upload/file_part.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "http/http_client.h"
#include "http/transfer_log.h"
#include "standins/storage/storage_server.h"
#include "tests/support/child_process.h"
#include "tests/support/counting_upload_host.h"
#include "tests/support/loopback_port.h"
#include "tests/support/open_descriptors.h"
#include "tests/support/random_bytes.h"
#include "tests/support/recording_host.h"
#include "tests/support/standin_upload.h"
#include "tests/support/storage_standin.h"
#include "tests/support/temp_dir.h"
#include "upload/form_upload.h"
#include "upload/retry_table.h"

namespace {

using FilePartUploadTest = StandinUploadTest;

// ---------------------------------------------------------------------------------------------
// The length declared, measured again for every attempt.

TEST_F(FilePartUploadTest, AnEmptyFileGoesOutWithItsLengthDeclared) {
  // libcurl takes a declared length of 0 for "unknown" and would send the form chunked; a service
  // or proxy that needs the length refuses that. A file with bytes follows, on the same client,
  // to show that the part is streamed again after an empty one.
  struct Case {
    const char* name;
    bool stream;
    std::size_t size;
  } cases[] = {
      {"file mode, empty", false, 0},
      {"stream mode, empty", true, 0},
      {"file mode, after an empty one", false, 70000},
      {"stream mode, after an empty one", true, 70000},
  };
  Tarvo_UploadOptions options{};
  options.hostOverride = serverUrl.c_str();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->ClearRequests();
    options.abortHook = c.stream ? NeverAbort : nullptr;
    const std::string content = SampleBytes(c.size);
    const std::string key = c.stream ? "empty-stream.bin" : "empty-file.bin";
    const Tarvo_Status status = Send(key.c_str(), files.WriteFile("e.txt", content), &options);
    ASSERT_EQ(status.code, 200) << status.message;

    const std::vector<standin::Request> uploads = Uploads(*server);
    ASSERT_EQ(uploads.size(), 1u);
    const standin::Request& request = uploads[0];
    EXPECT_FALSE(request.HasHeader("Transfer-Encoding")) << request.Header("Transfer-Encoding");
    ASSERT_TRUE(request.HasHeader("Content-Length"));
    EXPECT_EQ(std::stoull(request.Header("Content-Length")), request.bodyBytes);
    const standin::FormPart* file = request.Part("file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->filename, "TARVO-C-SDK-UP-FILE");
    if (!c.stream) {
      EXPECT_EQ(file->contentType, "text/plain");  // guessed from the path, for either kind of part
    }
    EXPECT_EQ(file->size, c.size);
    const std::string stored = server->StoredPath(kBucket, key);
    EXPECT_TRUE(std::ifstream(stored).good()) << "nothing stored";
    EXPECT_TRUE(ReadWholeFile(stored) == content);
  }
}

TEST_F(FilePartUploadTest, AFileEmptyAtAFailedAttemptGoesOutWholeAtTheNext) {
  // The first attempt finds the file empty and gets 503; by the next one the file has bytes. The
  // next attempt measures it again and sends all of them, with their length declared.
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream mode" : "file mode");
    const std::string path = files.WriteFile("grows.bin", "");
    const std::string grown = SampleBytes(200000, 11);
    RecordingHost host({503}, [&](int index) {
      if (index == 0) std::ofstream(path, std::ios::binary | std::ios::app) << grown;
    });
    const std::string url = host.Url();
    Tarvo_UploadOptions options{};
    options.hostOverride = url.c_str();
    if (stream) options.abortHook = NeverAbort;
    const Tarvo_Status status = Send("grows.bin", path, &options);
    ASSERT_EQ(status.code, 200) << status.message;

    const std::vector<WireRequest> requests = host.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      SCOPED_TRACE(i);
      ExpectOneWholeForm(requests[i]);
      const std::vector<WirePart> parts = PartsOf(requests[i]);
      ASSERT_EQ(parts.size(), 3u);
      EXPECT_TRUE(parts[2].content == (i == 0 ? std::string() : grown))
          << "the file part carried " << parts[2].content.size() << " bytes";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Stream mode: the abort hook, failed reads and the codes they end with.

TEST_F(FilePartUploadTest, StreamAbortAtTheFirstBlock) {
  struct Seen {
    int calls = 0;
    std::int32_t firstCount = -1;
  } seen;
  Tarvo_UploadOptions options{};
  options.hostOverride = serverUrl.c_str();
  options.abortHookData = &seen;
  options.abortHook = [](void* data, const void*, std::int32_t count) -> std::int32_t {
    auto* s = static_cast<Seen*>(data);
    if (s->calls++ == 0) s->firstCount = count;
    return 1;
  };
  const std::string path = files.WriteFile("a.bin", SampleBytes(100000));
  const Tarvo_Status status = Send("a.bin", path, &options);
  EXPECT_EQ(status.code, 9987);
  EXPECT_STREQ(status.message, "Upload progress has been aborted by caller");
  EXPECT_EQ(seen.calls, 1);
  EXPECT_GT(seen.firstCount, 0);
  EXPECT_LE(Uploads(*server).size(), 1u);  // one attempt at most, no retry
  EXPECT_FALSE(IsOpenHere(path));          // the file was released
}

TEST_F(FilePartUploadTest, StreamReadFailureAborts) {
  // After the first block the file's descriptor is made to name a folder, so the next read fails
  // (EISDIR) although the file is still declared longer.
  static std::string openPath;
  openPath = files.WriteFile("r.bin", SampleBytes(1000000));
  Tarvo_UploadOptions options{};
  options.hostOverride = serverUrl.c_str();
  options.abortHookData = &files.path;
  options.abortHook = [](void* data, const void*, std::int32_t) -> std::int32_t {
    const int folder = open(static_cast<std::string*>(data)->c_str(), O_RDONLY | O_DIRECTORY);
    const int fd = DescriptorOpenOn(openPath);
    if (folder >= 0 && fd >= 0) dup2(folder, fd);
    if (folder >= 0) close(folder);
    return 0;
  };
  const Tarvo_Status status = Send("r.bin", openPath, &options);
  EXPECT_EQ(status.code, 9986);
  EXPECT_STREQ(status.message, "Upload progress has been aborted by Tarvo_File_ReadAt()");
}

TEST_F(FilePartUploadTest, AFileErrorIsNotRetriedLikeTheLibcurlCodeOfTheSameValue) {
  // The Windows code of a failed read here is 6, ERROR_INVALID_HANDLE, which is also libcurl's
  // CURLE_COULDNT_RESOLVE_HOST, a code the retry table names.
  {
    TempDir dir;
    const std::string path = dir.WriteFile("probe", "bytes");
    Tarvo_File probe{};
    ASSERT_EQ(Tarvo_File_OpenForRead(&probe, path.c_str()).code, 200);
    ASSERT_TRUE(BreakReadsOn(DescriptorOpenOn(path)));
    char byte;
    EXPECT_EQ(Tarvo_File_ReadAt(probe.handle, &byte, 1, 0), -1);
    EXPECT_EQ(errno, static_cast<int>(ERROR_INVALID_HANDLE));
    Tarvo_File_Release(&probe);
  }
  static_assert(static_cast<int>(ERROR_INVALID_HANDLE) == CURLE_COULDNT_RESOLVE_HOST);
  ASSERT_EQ(Tarvo_FormUpload_IsRetryable(CURLE_COULDNT_RESOLVE_HOST), 1);

  // A stream upload whose reads start failing that way after the first block: the attempt ends
  // as a failed read (9986) and is not retried. A retry would go to the next host, which refuses
  // connections (7, retried too), so every retry would show in the result.
  const std::string refusing = "http://127.0.0.1:" + std::to_string(UnusedLoopbackPort());
  const char* hosts[2] = {serverUrl.c_str(), refusing.c_str()};
  const std::string path = files.WriteFile("w.bin", SampleBytes(1 << 20));
  struct Breaker {
    std::string path;
    bool broken = false;
  } breaker{path};
  Tarvo_UploadOptions options{};
  options.hostArray2 = hosts;
  options.hostCount2 = 2;
  options.abortHookData = &breaker;
  options.abortHook = [](void* data, const void*, std::int32_t) -> std::int32_t {
    auto* b = static_cast<Breaker*>(data);
    if (!b->broken) b->broken = BreakReadsOn(DescriptorOpenOn(b->path));
    return 0;
  };
  // The attempt's debug line names the read's Windows error.
  std::vector<std::string> lines;
  Tarvo_TransferLog log{};
  log.writeLine = [](void* context, const char* line, std::size_t length) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(line, length);
  };
  log.writeContext = &lines;
  client.transferLog = &log;
  const Tarvo_Status status = Send("w.bin", path, &options);
  Tarvo_HttpClient_Dispose(&client);  // before the log goes
  Tarvo_TransferLog_Release(&log);
  EXPECT_TRUE(breaker.broken);
  EXPECT_EQ(status.code, 9986);
  EXPECT_STREQ(status.message, "Upload progress has been aborted by Tarvo_File_ReadAt()");
  EXPECT_LE(Uploads(*server).size(), 1u);
  EXPECT_FALSE(IsOpenHere(path));
  ASSERT_EQ(lines.size(), 1u);  // the one attempt (the hosts were given: no region query)
  EXPECT_NE(lines[0].find("upload attempt 1/4 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" code=9986 "), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].size() - 13), " file_error=6") << lines[0];
}

TEST(FilePartEnd, AFailedReadOfBytesAnotherProgramLockedHasItsOwnCodeInBothModes) {
  constexpr auto kLocked = static_cast<std::int32_t>(ERROR_LOCK_VIOLATION);
  constexpr auto kInvalidHandle = static_cast<std::int32_t>(ERROR_INVALID_HANDLE);
  struct Case {
    const char* name;
    bool fileMode;
    std::int32_t performed;
    std::int32_t reason;
    std::int32_t systemError;
    std::int32_t code;
  } cases[] = {
      {"file mode, locked bytes", true, CURLE_ABORTED_BY_CALLBACK, Tarvo_FileAbort_ReadFailed, kLocked, 9989},
      {"stream mode, locked bytes", false, CURLE_ABORTED_BY_CALLBACK, Tarvo_FileAbort_ReadFailed, kLocked,
       9989},
      {"stream mode, another failed read", false, CURLE_ABORTED_BY_CALLBACK, Tarvo_FileAbort_ReadFailed,
       kInvalidHandle, 9986},
      {"file mode, another failed read: libcurl's code", true, CURLE_ABORTED_BY_CALLBACK,
       Tarvo_FileAbort_ReadFailed, kInvalidHandle, CURLE_ABORTED_BY_CALLBACK},
      {"stream mode, stopped by the hook", false, CURLE_ABORTED_BY_CALLBACK, Tarvo_FileAbort_Hook, kLocked,
       9987},
      {"a transfer that the reader did not stop", false, CURLE_SEND_ERROR, Tarvo_FileAbort_ReadFailed,
       kLocked, CURLE_SEND_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tarvo_FilePart part{};
    part.file.path = c.fileMode ? "opened by each attempt" : nullptr;  // nothing open to close
    part.file.abortReason = c.reason;
    part.file.systemError = c.systemError;
    const Tarvo_Status status = Tarvo_FilePart_EndAttempt(&part, Tarvo_Status_Make(c.performed, "performed"));
    EXPECT_EQ(status.code, c.code);
    if (c.code == 9989) {
      EXPECT_STREQ(status.message, "another program has locked a part of the file");
    }
    EXPECT_EQ(Tarvo_FormUpload_IsRetryable(status.code), c.code == CURLE_SEND_ERROR ? 1 : 0);
  }
}

TEST(FilePartReader, ReadsAtTheOffsetStartsAgainAndAbortsOnFailure) {
  TempDir dir;
  struct Seen {
    std::vector<std::int32_t> counts;
  } seen;
  Tarvo_File file{};
  file.abortHookData = &seen;
  file.abortHook = [](void* data, const void*, std::int32_t count) -> std::int32_t {
    static_cast<Seen*>(data)->counts.push_back(count);
    return 0;
  };
  const std::string path = dir.WriteFile("s", "0123456789");
  ASSERT_EQ(Tarvo_File_OpenForRead(&file, path.c_str()).code, 200);
  EXPECT_TRUE(IsOpenHere(path));
  char buffer[8];
  EXPECT_EQ(Tarvo_FilePart_Read(buffer, 1, 4, &file), 4u);
  EXPECT_EQ(Tarvo_FilePart_Read(buffer, 2, 4, &file), 6u);  // item size x count
  EXPECT_EQ(std::string(buffer, 6), "456789");
  EXPECT_EQ(Tarvo_FilePart_Read(buffer, 1, 8, &file), 0u);  // the end, hook still called
  EXPECT_EQ(file.offset, 10u);
  EXPECT_EQ(file.handedOut, 10u) << "every byte handed to libcurl is counted";
  EXPECT_EQ(seen.counts, (std::vector<std::int32_t>{4, 6, 0}));
  EXPECT_EQ(file.abortReason, 0);

  // libcurl starts the part again through the seek callback: only to its first byte.
  struct Seek {
    curl_off_t offset;
    int origin;
    int result;
  } seeks[] = {
      {5, SEEK_SET, CURL_SEEKFUNC_CANTSEEK},
      {0, SEEK_CUR, CURL_SEEKFUNC_CANTSEEK},
      {0, SEEK_END, CURL_SEEKFUNC_CANTSEEK},
      {0, SEEK_SET, CURL_SEEKFUNC_OK},
  };
  file.abortReason = Tarvo_FileAbort_Short;
  for (const Seek& seek : seeks) {
    SCOPED_TRACE(testing::Message() << seek.offset << " from " << seek.origin);
    EXPECT_EQ(Tarvo_FilePart_Seek(&file, seek.offset, seek.origin), seek.result);
    const bool restarted = seek.result == CURL_SEEKFUNC_OK;
    EXPECT_EQ(file.offset, restarted ? 0u : 10u);
    EXPECT_EQ(file.abortReason, restarted ? 0 : Tarvo_FileAbort_Short);
  }
  EXPECT_EQ(Tarvo_FilePart_Read(buffer, 1, 3, &file), 3u);
  EXPECT_EQ(std::string(buffer, 3), "012");
  EXPECT_EQ(file.handedOut, 13u) << "a resend from the first byte counts again";
  file.offset = 10;

  const HANDLE open = file.handle;
  Tarvo_File_Release(&file);
  EXPECT_FALSE(IsOpenHere(path));
  file.handle = open;  // now names a closed descriptor: the read fails
  file.offset = 0;
  EXPECT_EQ(Tarvo_FilePart_Read(buffer, 1, 8, &file), static_cast<std::size_t>(CURL_READFUNC_ABORT));
  EXPECT_EQ(file.abortReason, 2);
  EXPECT_EQ(file.systemError, static_cast<std::int32_t>(ERROR_INVALID_HANDLE));  // the read's error, kept
  EXPECT_EQ(file.offset, 0u);
  EXPECT_EQ(seen.counts.size(), 4u);  // the hook is not called after a failed read
}

// ---------------------------------------------------------------------------------------------
// The part starts again at its first byte: at a retry, and when libcurl sends the form again.

TEST_F(FilePartUploadTest, StreamRetryAfterABrokenBodyStoresTheWholeFile) {
  // The connection is cut once half the body has arrived. The body is large enough that libcurl
  // still has bytes to send when the cut comes, so the attempt fails with a send or receive error
  // (both retried); the second attempt must send the file from its first byte.
  standin::Fault drop;
  drop.close = standin::Fault::Close::HalfwayBody;
  server->ScriptFaults({drop});
  Tarvo_UploadOptions options{};
  options.hostOverride = serverUrl.c_str();
  options.abortHook = NeverAbort;
  const std::string content = SampleBytes(32 * 1024 * 1024, 11);
  Tarvo_UploadReply reply{};
  const Tarvo_Status status = Send("h.bin", files.WriteFile("h.bin", content), &options, &reply);
  ASSERT_EQ(status.code, 200) << status.message;
  const std::vector<standin::Request> uploads = Uploads(*server);
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].status, 0);  // dropped
  EXPECT_STREQ(reply.key, "h.bin");
  EXPECT_TRUE(ReadWholeFile(server->StoredPath(kBucket, "h.bin")) == content);
}

TEST_F(FilePartUploadTest, AFormSentAgainWithinOneAttemptCarriesTheWholeFile) {
  // The upload goes out on the connection kept from the region query, and the stand-in reads it
  // whole and closes that connection without a byte of answer. libcurl then sends the form again
  // on a fresh connection within the same attempt; the file part must start again at its first
  // byte for it.
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream mode" : "file mode");
    clientSettings.retryLimit = 0;         // one attempt: only libcurl's own resend may store the file
    ASSERT_NO_FATAL_FAILURE(NewClient());  // a new client: nothing cached, no connection kept
    server->ClearRequests();
    standin::Fault dropped = ScriptedAnswer(503, "");  // not stored
    dropped.close = standin::Fault::Close::BeforeAnswer;
    server->ScriptFaults({standin::Fault{}, dropped});  // the region query, then the upload
    Tarvo_UploadOptions options{};
    if (stream) options.abortHook = NeverAbort;
    const std::string content = SampleBytes(200000, 5);
    const Tarvo_Status status = Send("again.bin", files.WriteFile("again.bin", content), &options);
    ASSERT_EQ(status.code, 200) << status.message;
    const std::vector<standin::Request> uploads = Uploads(*server);
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[1].Part("file")->size, content.size());
    EXPECT_TRUE(ReadWholeFile(server->StoredPath(kBucket, "again.bin")) == content);
  }
}

TEST_F(FilePartUploadTest, StreamDeclaresTheWholeLengthOfAFileBeyondFourGiB) {
  // A sparse file of 4 GiB and 10 bytes: the file part declares all of it, not its low 32 bits.
  // The abort hook stops the transfer after a few blocks, so the size is seen without sending it.
  const std::string path = files.Path("huge.bin");
  const std::uint64_t size = (1ull << 32) + 10;
  { std::ofstream create(path, std::ios::binary); }
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
  static std::uint32_t lastTotal;
  lastTotal = 0;
  int calls = 0;
  Tarvo_UploadOptions options{};
  options.hostOverride = serverUrl.c_str();
  options.abortHookData = &calls;
  options.abortHook = [](void* data, const void*, std::int32_t) -> std::int32_t {
    return ++*static_cast<int*>(data) > 4 ? 1 : 0;
  };
  options.progressHook = [](std::uint32_t total, std::uint32_t) {
    if (total != 0) lastTotal = total;
  };
  const Tarvo_Status status = Send("huge.bin", path, &options);
  EXPECT_EQ(status.code, 9987);
  // The stand-in records the broken request once it sees the connection end, which may be just
  // after the client has returned.
  for (int i = 0; i < 1000 && server->RequestCount() == 0; ++i) usleep(10000);
  const std::vector<standin::Request> uploads = Uploads(*server);
  ASSERT_EQ(uploads.size(), 1u);
  const std::uint64_t declared = std::stoull(uploads[0].Header("Content-Length"));
  EXPECT_GT(declared, size);
  EXPECT_LT(declared, size + 2000);  // the multipart framing around it
  EXPECT_EQ(lastTotal, static_cast<std::uint32_t>(declared));
}

// ---------------------------------------------------------------------------------------------
// Files that change during an attempt, and files that are not regular files.

// A change made to the file from the progress hook once this many bytes went out.
struct FileChange {
  std::string path;
  std::uint32_t after = 0;
  std::int64_t newSize = 0;  // the file is cut to this size, or grows to it by appending
  bool done = false;
};
FileChange fileChange;

void ChangeFileOnProgress(std::uint32_t, std::uint32_t sent) {
  if (fileChange.done || sent < fileChange.after) return;
  fileChange.done = true;
  struct stat now {};
  if (stat(fileChange.path.c_str(), &now) != 0) return;
  if (fileChange.newSize < now.st_size) {
    EXPECT_EQ(truncate(fileChange.path.c_str(), fileChange.newSize), 0);
  } else {
    std::ofstream(fileChange.path, std::ios::binary | std::ios::app)
        << std::string(static_cast<std::size_t>(fileChange.newSize - now.st_size), 'G');
  }
}

TEST_F(FilePartUploadTest, AFileThatChangesSizeDuringAnAttemptSendsNoByteBeyondItsDeclaredLength) {
  // The file changes once the first MiB went out; libcurl has read at most a few MiB ahead by
  // then (the socket buffers), far less than the file holds.
  constexpr std::int64_t kSize = 24 << 20;
  constexpr std::int64_t kFraming = 2000;  // the multipart text around the file's bytes
  struct Case {
    const char* name;
    bool stream;
    std::int64_t newSize;
    std::uint32_t retryLimit;
    std::int32_t code;
    std::size_t requests;
  } cases[] = {
      {"file mode, grows: the declared bytes go out, the rest stays", false, kSize + (1 << 20), 0, 200, 1},
      {"stream mode, grows", true, kSize + (1 << 20), 0, 200, 1},
      {"file mode, shrinks: the attempt ends at once", false, 100000, 0, CURLE_PARTIAL_FILE, 1},
      {"stream mode, shrinks", true, 100000, 0, CURLE_PARTIAL_FILE, 1},
      {"file mode, shrinks: the retry measures the file again", false, 100000, 1, 200, 2},
      {"stream mode, shrinks, retried", true, 100000, 1, 200, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingUploadHost host;
    const std::string url = host.Url();
    const std::string path = files.WriteFile("changing.bin", SampleBytes(static_cast<std::size_t>(kSize)));
    fileChange = FileChange{path, 1 << 20, c.newSize, false};
    client.retryLimit = c.retryLimit;
    client.totalTimeoutMs = 30000;  // a stalled attempt would take this long
    Tarvo_UploadOptions options{};
    options.hostOverride = url.c_str();
    options.progressHook = ChangeFileOnProgress;
    if (c.stream) options.abortHook = NeverAbort;

    const auto start = std::chrono::steady_clock::now();
    const Tarvo_Status status = Send("changing.bin", path, &options);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_TRUE(fileChange.done);
    EXPECT_EQ(status.code, c.code) << status.message;
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    // The host records a broken request once it sees the connection end.
    for (int i = 0; i < 500 && host.Seen().size() < c.requests; ++i) usleep(10000);
    const std::vector<Received> seen = host.Seen();
    ASSERT_EQ(seen.size(), c.requests);
    for (const Received& request : seen) EXPECT_EQ(request.beyond, 0u);
    const auto first = static_cast<std::int64_t>(seen[0].declared);
    EXPECT_GT(first, kSize);
    EXPECT_LT(first, kSize + kFraming);
    if (c.newSize > kSize) {
      EXPECT_EQ(seen[0].body, seen[0].declared);
    } else {
      EXPECT_LT(seen[0].body, seen[0].declared);
      if (c.code == CURLE_PARTIAL_FILE) {
        EXPECT_STREQ(status.message, "the file ended before its declared length");
      }
    }
    if (c.requests == 2) {
      EXPECT_EQ(seen[1].body, seen[1].declared);
      EXPECT_GT(static_cast<std::int64_t>(seen[1].declared), c.newSize);
      EXPECT_LT(static_cast<std::int64_t>(seen[1].declared), c.newSize + kFraming);
    }
  }
}

TEST_F(FilePartUploadTest, FilesThatAreNotRegularFilesAreRefusedWithoutWaiting) {
  // A FIFO without a writer would hold a blocking open for ever; a device has no size and may
  // never end. Both are refused before a byte is read, in either mode.
  const std::string fifo = files.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    bool stream;
  } cases[] = {
      {"FIFO without a writer, file mode", fifo, false},
      {"FIFO without a writer, stream mode", fifo, true},
      {"/dev/zero, file mode", "/dev/zero", false},
      {"/dev/zero, stream mode", "/dev/zero", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tarvo_UploadOptions options{};
    options.hostOverride = serverUrl.c_str();
    if (c.stream) options.abortHook = NeverAbort;
    const auto start = std::chrono::steady_clock::now();
    const Tarvo_Status status = Send("odd.bin", c.path, &options);
    EXPECT_EQ(status.code, Tarvo_File_NotRegularCode);
    EXPECT_STREQ(status.message, "open file failed");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(IsOpenHere(c.path));
  }
  EXPECT_EQ(server->RequestCount(), 0u);
}

}  // namespace
