// The form upload: the token, the object key, the caller's extra fields and the file as one
// multipart form, POSTed to one upload host after another until an attempt gives 200, fails with
// a code the retry table does not name, or the client's retryLimit is spent.
//
// This file holds the upload's steps and the attempt loop. Each attempt prepares the client's
// request, lets the file part start again (upload/file_part.h), runs the transfer, and turns its
// outcome into the attempt's status: a 200 counts only when the whole form went out. The retry
// table (upload/retry_table.h) decides whether another attempt follows.
#include "upload/form_upload.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "base/number.h"
#include "base/service_endpoints.h"
#include "http/http_client.h"
#include "http/proxy_route.h"
#include "http/transfer_log.h"
#include "region/upload_hosts.h"
#include "upload/file_part.h"
#include "upload/retry_table.h"
#include "upload/upload_token.h"

namespace {

// What a null options pointer stands for. Never written: with its host fields zero, host
// selection leaves the cursor alone.
Tarvo_UploadOptions defaultOptions{};

// The libcurl code for a form that could not be built whole (in practice: out of memory). The
// retry table does not name it, and nothing is sent.
constexpr std::int32_t kFormAddFailed = CURLE_OUT_OF_MEMORY;

// An answer of 200 that came before libcurl had sent the whole form stored nothing whole: the host
// read part of the body (or none of it), answered and closed the connection, and libcurl stopped
// sending without an error. Such an attempt failed as a broken send, which the retry table names.
// Every form declares its length (see upload/file_part.h), so libcurl knows what it owed.
Tarvo_Status CheckWholeFormSent(CURL* handle, Tarvo_Status answered) {
  curl_off_t sent = 0;
  curl_off_t declared = -1;  // unknown
  (void)curl_easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &sent);
  (void)curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &declared);
  if (declared >= 0 && sent < declared) {
    return Tarvo_Status_Make(CURLE_SEND_ERROR, "the answer came before the whole form was sent");
  }
  return answered;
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

}  // namespace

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
      const char* url = hosts[attempt % count];
      curl_easy_setopt(handle, CURLOPT_URL, url);
      curl_easy_setopt(handle, CURLOPT_HTTPPOST, form);
      curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
      if (options->progressHook != nullptr) {
        curl_easy_setopt(handle, CURLOPT_PROGRESSFUNCTION, Tarvo_FormUpload_OnProgress);
        curl_easy_setopt(handle, CURLOPT_PROGRESSDATA, reinterpret_cast<void*>(options->progressHook));
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
      } else {
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
      }
      status = Tarvo_FilePart_BeginAttempt(handle, form);
      const bool began = Tarvo_Status_IsOk(status);
      if (began) {
        status = Tarvo_HttpClient_PerformRouted(client, url);
        status = Tarvo_FilePart_EndAttempt(form, status);
        if (status.code == Tarvo_Code_Ok) status = CheckWholeFormSent(handle, status);
      } else {
        Tarvo_TransferLog_NoteFileError(client, errno);  // the file layer leaves its error there
      }
      Tarvo_TransferLog_Request(client, Tarvo_DebugRequestKind::Upload,
                                static_cast<std::uint32_t>(attempt + 1), client->retryLimit + 1,
                                url, status);
      if (!began) break;  // the file can't be read: no attempt can send it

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
  if (stream) {
    file.abortHookData = options->abortHookData;
    file.abortHook = options->abortHook;
  }
  Tarvo_Status status = Tarvo_FilePart_Add(&formFirst, &formLast, &file, path, fileName, stream);
  // A form that lacks a part must not go out: without its "key" the service would store the file
  // under another name and still answer 200, and without its file it would store nothing.
  if (Tarvo_Status_IsOk(status) && PartCount(formFirst) != ExpectedParts(key, options)) {
    status = Tarvo_Status_Make(kFormAddFailed, "curl_formadd error");
  }

  if (Tarvo_Status_IsOk(status)) {
    status = Tarvo_FormUpload_PostToHosts(client, accessKey, bucket, reply, formFirst, options);
  } else {
    curl_formfree(formFirst);
  }

  if (stream) Tarvo_File_Release(&file);  // a failed close does not change the result
  std::free(accessKey);
  std::free(bucket);
  return status;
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
