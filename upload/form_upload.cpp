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

#include <cstdint>
#include <cstdlib>

#include "base/service_endpoints.h"
#include "http/http_client.h"
#include "http/proxy_route.h"
#include "http/transfer_log.h"
#include "region/upload_hosts.h"
#include "upload/retry_table.h"
#include "upload/sent_form.h"
#include "upload/upload_token.h"

namespace {

// What a null options pointer stands for. Never written: with its host fields zero, host
// selection leaves the cursor alone.
Tarvo_UploadOptions defaultOptions{};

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

// One field of the form, with a copy of its name and contents.
bool AddField(curl_mime* form, const char* name, const char* value) {
  curl_mimepart* part = curl_mime_addpart(form);
  return part != nullptr && curl_mime_name(part, name) == CURLE_OK &&
         curl_mime_data(part, value, CURL_ZERO_TERMINATED) == CURLE_OK;
}

// Whether every extra field has a name and a value; libcurl would send a field without them as a
// part without a name, or an empty one.
bool FieldsComplete(const Tarvo_UploadOptions* options) {
  for (const Tarvo_FormParam* param = options->params; param != nullptr; param = param->next) {
    if (param->name == nullptr || param->value == nullptr) return false;
  }
  return true;
}

// Makes the attempt's form on the handle: the fields, then the file part started again at its
// first byte. On failure nothing is left made or open (file mode). The file part's systemError
// starts the attempt at 0, so a form that fails before its file part names no file error.
Tarvo_Status BeginForm(CURL* handle, const Tarvo_FormContent* content, curl_mime** outForm) {
  content->filePart->file.systemError = 0;
  curl_mime* form = curl_mime_init(handle);
  Tarvo_Status status = form != nullptr
                            ? Tarvo_FormUpload_AddFields(form, content->token, content->key, content->options)
                            : Tarvo_Form_Incomplete;
  if (Tarvo_Status_IsOk(status)) status = Tarvo_FilePart_BeginAttempt(form, content->filePart);
  if (!Tarvo_Status_IsOk(status)) {
    curl_mime_free(form);
    return status;
  }
  curl_easy_setopt(handle, CURLOPT_MIMEPOST, form);
  *outForm = form;
  return status;
}

// After the transfer: the file part's outcome (upload/file_part.h), and the form freed.
Tarvo_Status EndForm(CURL* handle, curl_mime* form, Tarvo_FilePart* filePart, Tarvo_Status performed) {
  const Tarvo_Status status = Tarvo_FilePart_EndAttempt(filePart, performed);
  curl_easy_setopt(handle, CURLOPT_MIMEPOST, static_cast<curl_mime*>(nullptr));
  curl_mime_free(form);
  return status;
}

}  // namespace

Tarvo_Status Tarvo_FormUpload_AddFields(curl_mime* form, const char* token, const char* key,
                                        const Tarvo_UploadOptions* options) {
  // A form that lacks a part must not go out: without its "key" the service would store the file
  // under another name and still answer 200.
  bool whole = AddField(form, "token", token);
  if (whole && key != nullptr) whole = AddField(form, "key", key);
  for (const Tarvo_FormParam* param = options->params; whole && param != nullptr; param = param->next) {
    whole = AddField(form, param->name, param->value);
  }
  return whole ? Tarvo_Status_Ok() : Tarvo_Form_Incomplete;
}

Tarvo_Status Tarvo_FormUpload_PostToHosts(Tarvo_HttpClient* client, const char* accessKey, const char* bucket,
                                          Tarvo_UploadReply* reply, const Tarvo_FormContent* content,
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
      curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
      if (options->progressHook != nullptr) {
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, Tarvo_FormUpload_OnProgress);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, reinterpret_cast<void*>(options->progressHook));
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
      } else {
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
      }
      curl_mime* form = nullptr;
      status = BeginForm(handle, content, &form);
      const bool began = Tarvo_Status_IsOk(status);
      if (began) {
        // What this form carries, for the lines that may quote it back (the result line too).
        if (client->transferLog != nullptr) Tarvo_SentForm_Gather(content, &client->transferLog->formBytes);
        // The reader's count is the route's witness that the form began to leave.
        status = Tarvo_HttpClient_PerformRouted(client, url, client->totalTimeoutMs,
                                                &content->filePart->file.handedOut);
        status = EndForm(handle, form, content->filePart, status);
        if (status.code == Tarvo_Code_Ok) status = CheckWholeFormSent(handle, status);
      }
      // The Windows error that stopped the file part in this attempt, if one did.
      Tarvo_TransferLog_NoteFileError(client->transferLog, content->filePart->file.systemError);
      Tarvo_TransferLog_Request(client->transferLog, client->curlHandle, Tarvo_DebugRequestKind::Upload,
                                static_cast<std::uint32_t>(attempt + 1), client->retryLimit + 1, url, status);
      // The form could not be made (no memory) or the file part could not start (the file can't
      // be opened or measured): no attempt can send it.
      if (!began) break;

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

  if (options == nullptr) options = &defaultOptions;
  const char* fileName = options->fileName != nullptr ? options->fileName : Tarvo_DefaultFileName;
  const bool stream = options->abortHook != nullptr;

  Tarvo_FilePart filePart{};
  if (stream) {
    filePart.file.abortHookData = options->abortHookData;
    filePart.file.abortHook = options->abortHook;
  }
  // A form that lacks a part must not go out: nothing is sent, not even the region query.
  Tarvo_Status status = FieldsComplete(options) ? Tarvo_FilePart_Open(&filePart, path, fileName, stream)
                                                : Tarvo_Form_Incomplete;
  if (Tarvo_Status_IsOk(status)) {
    const Tarvo_FormContent content{token, key, options, &filePart};
    status = Tarvo_FormUpload_PostToHosts(client, accessKey, bucket, reply, &content, options);
  }

  if (stream) Tarvo_File_Release(&filePart.file);  // a failed close does not change the result
  std::free(accessKey);
  std::free(bucket);
  return status;
}

int Tarvo_FormUpload_OnProgress(void* progressHook, curl_off_t /*downloadTotal*/, curl_off_t /*downloadNow*/,
                                curl_off_t uploadTotal, curl_off_t uploadNow) {
  const auto hook = reinterpret_cast<Tarvo_ProgressHook>(progressHook);
  if (hook != nullptr) hook(static_cast<std::uint32_t>(uploadTotal), static_cast<std::uint32_t>(uploadNow));
  return 0;
}
