// The form upload: the token, the object key, the caller's extra fields and the file as one
// multipart form, POSTed to one upload host after another until an attempt gives 200, fails with
// a code the retry table does not name, or the client's retryLimit is spent.
//
// The file part comes in one of two modes. In file mode every attempt opens the file by its
// path, measures it, sends it and closes it again. Stream mode (selected by an abort hook) opens
// the file once for the whole upload, and the hook sees every block. Both read through our own
// positioned reader: each attempt restarts it at the first byte (so a retry after a broken
// transfer still sends the whole file) and declares the file's size as it is at that moment. The
// reader never hands libcurl a byte beyond that declared length, and a file that ends before it
// ends the attempt at once with CURLE_PARTIAL_FILE, which the retry table names: the next attempt
// measures the file again. Only regular files are opened; a device, a pipe or a FIFO is refused
// before it is read.
#include "upload/form_upload.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <string_view>

#include "base/number.h"
#include "base/service_endpoints.h"
#include "http/http_client.h"
#include "region/upload_hosts.h"
#include "upload/upload_token.h"

namespace {

// What a null options pointer stands for. Never written: with its host fields zero, host
// selection leaves the cursor alone.
Tarvo_UploadOptions defaultOptions{};

// The failures after which the next attempt may succeed. Every code here is one that an attempt
// itself produced (a libcurl code, or the HTTP status of the answer); a local file's Windows error
// never gets this far (see base/status.h), so a Windows code of the same value is not retried.
constexpr std::int32_t kRetryableCodes[] = {
    // libcurl: the host could not be reached, or the connection or the transfer broke off.
    CURLE_COULDNT_RESOLVE_HOST,
    CURLE_COULDNT_CONNECT,
    CURLE_WEIRD_SERVER_REPLY,
    CURLE_PARTIAL_FILE,
    CURLE_UPLOAD_FAILED,
    CURLE_OPERATION_TIMEDOUT,
    CURLE_SSL_CONNECT_ERROR,
    CURLE_SEND_ERROR,
    CURLE_RECV_ERROR,
    CURLE_SSL_CERTPROBLEM,
    CURLE_SSL_CIPHER,
    CURLE_PEER_FAILED_VERIFICATION,
    CURLE_HTTP2_STREAM,
    CURLE_HTTP3,
    CURLE_QUIC_CONNECT_ERROR,
    // HTTP statuses.
    406, 429, 500, 502, 503, 504, 509,
    // The service's own statuses.
    571, 573, 599,
};

// The libcurl code for a form that could not be built whole (in practice: out of memory). The
// retry table does not name it, and nothing is sent.
constexpr std::int32_t kFormAddFailed = CURLE_OUT_OF_MEMORY;

constexpr const char* kPerformFailed = "curl_easy_perform error";

// The Tarvo_File behind a streamed part of the form, or null for any other part.
Tarvo_File* StreamOf(const curl_httppost* part) {
  if ((part->flags & CURL_HTTPPOST_CALLBACK) == 0) return nullptr;
  return static_cast<Tarvo_File*>(part->userp);
}

// Puts a streamed part back at its first byte, as a fresh send of the form needs it.
void Rewind(Tarvo_File* file) {
  file->offset = 0;
  file->abortReason = 0;
}

// Closes the files that an attempt opened for itself (file mode).
void CloseAttemptFiles(curl_httppost* form) {
  for (curl_httppost* part = form; part != nullptr; part = part->next) {
    Tarvo_File* file = StreamOf(part);
    if (file != nullptr && file->path != nullptr) Tarvo_File_Release(file);
  }
}

// Before each attempt every streamed part of the form starts again at its first byte and declares
// the file's size as it is now; a file-mode part opens its file here, for this attempt. A file
// that can't be opened ends the upload as libcurl ended it when it read the file by itself
// (CURLE_READ_ERROR), except a file that is not a regular one, which gets its own code.
Tarvo_Status PrepareStreams(curl_httppost* form, bool* anyStream) {
  *anyStream = false;
  for (curl_httppost* part = form; part != nullptr; part = part->next) {
    Tarvo_File* file = StreamOf(part);
    if (file == nullptr) continue;
    *anyStream = true;
    Tarvo_FileStat stat{};
    if (file->path != nullptr) {
      const Tarvo_Status opened = Tarvo_File_OpenForRead(file, file->path);
      if (opened.code == Tarvo_File_NotRegularCode) return opened;
      if (!Tarvo_Status_IsOk(opened)) return Tarvo_Status_Make(CURLE_READ_ERROR, kPerformFailed);
    } else if (Tarvo_File_HandleStat(file->handle, &stat) == 0) {
      file->length = stat.size;
    } else {
      return Tarvo_Status_Make(CURLE_READ_ERROR, kPerformFailed);
    }
    Rewind(file);
    part->contentlen = static_cast<curl_off_t>(file->length);
  }
  return Tarvo_Status_Ok();
}

// libcurl calls this before it sends a request, and within one attempt it may send the request
// more than once: when a kept-alive connection turns out to be closed before any answer, it
// connects again and sends the form again from its first byte, building the parts anew. Each
// streamed part must then start again too.
int RestartStreamsBeforeSending(void* form, char*, char*, int, int) {
  for (curl_httppost* part = static_cast<curl_httppost*>(form); part != nullptr; part = part->next) {
    if (Tarvo_File* file = StreamOf(part); file != nullptr) Rewind(file);
  }
  return CURL_PREREQFUNC_OK;
}

// An attempt that a streamed part stopped because its file ended early.
bool EndedShort(const curl_httppost* form) {
  for (const curl_httppost* part = form; part != nullptr; part = part->next) {
    const Tarvo_File* file = StreamOf(part);
    if (file != nullptr && file->abortReason == Tarvo_FileAbort_Short) return true;
  }
  return false;
}

// libcurl's guess of a file part's content type from the file name, as it makes it for a part
// that it reads by path; anything else is sent as application/octet-stream.
const char* ContentTypeOf(const char* path) {
  struct Guess {
    std::string_view extension;
    const char* type;
  };
  static constexpr Guess kGuesses[] = {
      {".gif", "image/gif"},  {".jpg", "image/jpeg"},    {".jpeg", "image/jpeg"},
      {".png", "image/png"},  {".svg", "image/svg+xml"}, {".txt", "text/plain"},
      {".htm", "text/html"},  {".html", "text/html"},    {".pdf", "application/pdf"},
      {".xml", "application/xml"},
  };
  const std::string_view name = path != nullptr ? path : "";
  for (const Guess& guess : kGuesses) {
    if (name.size() < guess.extension.size()) continue;
    const std::string_view tail = name.substr(name.size() - guess.extension.size());
    bool same = true;
    for (std::size_t i = 0; i < tail.size(); ++i) {
      const char c = tail[i] >= 'A' && tail[i] <= 'Z' ? static_cast<char>(tail[i] - 'A' + 'a') : tail[i];
      same = same && c == guess.extension[i];
    }
    if (same) return guess.type;
  }
  return "application/octet-stream";
}

// A string member of the reply, or null.
const char* ReplyText(const cJSON* reply, const char* name) {
  const cJSON* item = cJSON_GetObjectItem(reply, name);  // any letter case
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

std::size_t PartCount(const curl_httppost* form) {
  std::size_t count = 0;
  for (; form != nullptr; form = form->next) ++count;
  return count;
}

// "token", "key" when given, every extra field, "file".
std::size_t ExpectedParts(const char* key, const Tarvo_UploadOptions* options) {
  std::size_t count = key != nullptr ? 3 : 2;
  for (const Tarvo_FormParam* param = options->params; param != nullptr; param = param->next) ++count;
  return count;
}

bool IsFolder(const char* path) {
  if (path == nullptr) return false;
  const DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

int Tarvo_FormUpload_IsRetryable(std::int32_t code) {
  for (const std::int32_t retryable : kRetryableCodes) {
    if (retryable == code) return 1;
  }
  return 0;
}

Tarvo_UploadOptions* Tarvo_FormUpload_AddFields(curl_httppost** formFirst, curl_httppost** formLast,
                                                const char* token, const char* key,
                                                Tarvo_UploadOptions* options) {
  // libcurl copies every name and content, so the caller's texts may go away afterwards.
  (void)curl_formadd(formFirst, formLast, CURLFORM_COPYNAME, "token", CURLFORM_COPYCONTENTS, token,
                     CURLFORM_END);
  if (options == nullptr) options = &defaultOptions;
  if (key != nullptr) {
    (void)curl_formadd(formFirst, formLast, CURLFORM_COPYNAME, "key", CURLFORM_COPYCONTENTS, key,
                       CURLFORM_END);
  }
  for (const Tarvo_FormParam* param = options->params; param != nullptr; param = param->next) {
    (void)curl_formadd(formFirst, formLast, CURLFORM_COPYNAME, param->name, CURLFORM_COPYCONTENTS,
                       param->value, CURLFORM_END);
  }
  return options;
}

Tarvo_Status Tarvo_FormUpload_PostToHosts(Tarvo_HttpClient* client, const char* accessKey, const char* bucket,
                                          Tarvo_UploadReply* reply, curl_httppost* form,
                                          Tarvo_UploadOptions* options) {
  if (options == nullptr) options = &defaultOptions;
  // "Expect:" without a value: libcurl sends no expectation and doesn't wait for an interim answer.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");

  const char* const* hosts = nullptr;
  std::int32_t hostCount = 0;
  Tarvo_Status status = Tarvo_Upload_PickHosts(client, accessKey, bucket, options, &hosts, &hostCount);
  if (Tarvo_Status_IsOk(status)) {
    const char* const defaultHosts[1] = {Tarvo_Endpoints.upHost};
    auto count = static_cast<std::uint32_t>(hostCount);
    if (count == 0) {
      hosts = defaultHosts;
      count = 1;
    }
    for (std::uint64_t attempt = 0;; ++attempt) {
      CURL* handle = Tarvo_HttpClient_BeginRequest(client);
      status = Tarvo_HttpClient_ApplySettings(client);
      if (!Tarvo_Status_IsOk(status)) break;
      curl_easy_setopt(handle, CURLOPT_URL, hosts[attempt % count]);
      curl_easy_setopt(handle, CURLOPT_HTTPPOST, form);
      curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
      if (options->progressHook != nullptr) {
        curl_easy_setopt(handle, CURLOPT_PROGRESSFUNCTION, Tarvo_FormUpload_OnProgress);
        curl_easy_setopt(handle, CURLOPT_PROGRESSDATA, reinterpret_cast<void*>(options->progressHook));
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
      } else {
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
      }
      bool anyStream = false;
      status = PrepareStreams(form, &anyStream);
      if (!Tarvo_Status_IsOk(status)) {
        CloseAttemptFiles(form);
        break;
      }
      if (anyStream) {
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, Tarvo_FormUpload_ReadStream);
        curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, RestartStreamsBeforeSending);
        curl_easy_setopt(handle, CURLOPT_PREREQDATA, static_cast<void*>(form));
      }
      status = Tarvo_Http_Perform(handle, &client->replyBody, &client->replyJson, &client->replyHeaders);
      CloseAttemptFiles(form);
      if (status.code == CURLE_ABORTED_BY_CALLBACK && EndedShort(form)) {
        status = Tarvo_Status_Make(CURLE_PARTIAL_FILE, "the file ended before its declared length");
      }

      if (status.code == Tarvo_Code_Ok) {
        if (options->replyHook != nullptr) {
          status = options->replyHook(options->replyHookData, client->replyJson);
        } else if (reply != nullptr) {
          reply->hash = ReplyText(client->replyJson, "hash");
          reply->key = ReplyText(client->replyJson, "key");
          reply->persistentId = ReplyText(client->replyJson, "persistentId");
        }
        break;
      }
      if (!Tarvo_FormUpload_IsRetryable(status.code) || attempt + 1 > client->retryLimit) break;
    }
  }
  curl_formfree(form);
  curl_slist_free_all(headers);
  return status;
}

Tarvo_Status Tarvo_FormUpload_SendFile(Tarvo_HttpClient* client, Tarvo_UploadReply* reply, const char* token,
                                       const char* key, const char* path, Tarvo_UploadOptions* options) {
  char* accessKey = nullptr;
  char* bucket = nullptr;
  if (!Tarvo_UploadToken_Parse(token, &accessKey, &bucket)) {
    return Tarvo_Status_Make(Tarvo_Code_BadToken, "parse uptoken failed");
  }

  curl_httppost* formFirst = nullptr;
  curl_httppost* formLast = nullptr;
  options = Tarvo_FormUpload_AddFields(&formFirst, &formLast, token, key, options);
  const char* fileName = options->fileName != nullptr ? options->fileName : Tarvo_DefaultFileName;
  const bool stream = options->abortHook != nullptr;

  Tarvo_File file{};
  Tarvo_Status status = Tarvo_Status_Ok();
  CURLFORMcode added = CURL_FORMADD_OK;
  if (stream) {
    file.abortHookData = options->abortHookData;
    file.abortHook = options->abortHook;
    status = Tarvo_File_OpenForRead(&file, path);
    Tarvo_FileStat stat{};
    if (Tarvo_Status_IsOk(status)) status = Tarvo_File_GetStat(file.handle, &stat);
    if (Tarvo_Status_IsOk(status)) {
      // The whole 64-bit length, so files of 2 GiB and more are declared and sent whole.
      added = curl_formadd(&formFirst, &formLast, CURLFORM_COPYNAME, "file", CURLFORM_STREAM, &file,
                           CURLFORM_CONTENTLEN, static_cast<curl_off_t>(stat.size), CURLFORM_FILENAME,
                           fileName, CURLFORM_END);
    }
  } else if (IsFolder(path)) {
    // libcurl may open a folder as a file that reads as empty, and would then store an empty
    // object as a success; a folder is refused here as stream mode's open refuses it.
    status = Tarvo_Status_Make(static_cast<std::int32_t>(ERROR_ACCESS_DENIED), "open file failed");
  } else {
    // Each attempt opens the file by this path and declares its size then (see PrepareStreams).
    file.path = path;
    added = curl_formadd(&formFirst, &formLast, CURLFORM_COPYNAME, "file", CURLFORM_STREAM, &file,
                         CURLFORM_CONTENTLEN, static_cast<curl_off_t>(0), CURLFORM_FILENAME, fileName,
                         CURLFORM_CONTENTTYPE, ContentTypeOf(path), CURLFORM_END);
  }
  // A form that lacks a part must not go out: without its "key" the service would store the file
  // under another name and still answer 200, and without its file it would store nothing.
  if (Tarvo_Status_IsOk(status) &&
      (added != CURL_FORMADD_OK || PartCount(formFirst) != ExpectedParts(key, options))) {
    status = Tarvo_Status_Make(kFormAddFailed, "curl_formadd error");
  }

  if (Tarvo_Status_IsOk(status)) {
    status = Tarvo_FormUpload_PostToHosts(client, accessKey, bucket, reply, formFirst, options);
  } else {
    curl_formfree(formFirst);
  }

  if (stream) {
    Tarvo_File_Release(&file);  // a failed close does not change the result
    if (status.code == CURLE_ABORTED_BY_CALLBACK && file.abortReason == Tarvo_FileAbort_Hook) {
      status = Tarvo_Status_Make(Tarvo_Code_CallerAborted, "Upload progress has been aborted by caller");
    } else if (status.code == CURLE_ABORTED_BY_CALLBACK && file.abortReason == Tarvo_FileAbort_ReadFailed) {
      status = Tarvo_Status_Make(Tarvo_Code_ReadAborted,
                                 "Upload progress has been aborted by Tarvo_File_ReadAt()");
    }
  }
  std::free(accessKey);
  std::free(bucket);
  return status;
}

std::size_t Tarvo_FormUpload_ReadStream(char* buffer, std::size_t size, std::size_t count, void* stream) {
  auto* file = static_cast<Tarvo_File*>(stream);
  // Never more than the declared length: bytes beyond it (a file that grew during the transfer)
  // would run into whatever the connection carries next.
  const std::uint64_t left = file->offset < file->length ? file->length - file->offset : 0;
  auto wanted = static_cast<std::uint32_t>(size * count);
  if (wanted > left) wanted = static_cast<std::uint32_t>(left);
  const std::int32_t got = Tarvo_File_ReadAt(file->handle, buffer, wanted, file->offset);
  if (got < 0) {
    file->abortReason = Tarvo_FileAbort_ReadFailed;
    return CURL_READFUNC_ABORT;
  }
  // A file that ends before the declared length (it shrank during the transfer) would leave the
  // server waiting for the rest until the time limit: stop at once.
  if (got == 0 && left > 0) {
    file->abortReason = Tarvo_FileAbort_Short;
    return CURL_READFUNC_ABORT;
  }
  // The hook sees every successful read, the empty one at the end of the file included.
  if (file->abortHook != nullptr && file->abortHook(file->abortHookData, buffer, got) != 0) {
    file->abortReason = Tarvo_FileAbort_Hook;
    return CURL_READFUNC_ABORT;
  }
  file->offset += static_cast<std::uint64_t>(got);
  return static_cast<std::size_t>(got);
}

int Tarvo_FormUpload_OnProgress(void* progressHook, double /*downloadTotal*/, double /*downloadNow*/,
                                double uploadTotal, double uploadNow) {
  const auto hook = reinterpret_cast<Tarvo_ProgressHook>(progressHook);
  if (hook != nullptr) {
    hook(static_cast<std::uint32_t>(Tarvo_Number_TruncateToInt64(uploadTotal)),
         static_cast<std::uint32_t>(Tarvo_Number_TruncateToInt64(uploadNow)));
  }
  return 0;
}
