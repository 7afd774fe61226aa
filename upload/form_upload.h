// The form upload: one local file sent as a multipart form POST, to one upload host after another
// under the retry table, with the outcome as one Tarvo_Status.
#pragma once

#include <cstddef>
#include <cstdint>

#include <curl/curl.h>

#include "base/status.h"
#include "upload/local_file.h"

struct cJSON;
struct Tarvo_HttpClient;

// Receives a successful reply (a tree owned by the client, or null); its status is the result.
using Tarvo_ReplyHook = Tarvo_Status (*)(void* data, cJSON* reply);
// total: the current attempt's request body size as libcurl counts it (0 while unknown);
// sent: its bytes sent so far. Both are the low 32 bits of libcurl's values.
using Tarvo_ProgressHook = void (*)(std::uint32_t total, std::uint32_t sent);

// One extra form field; a singly linked list owned by the caller.
struct Tarvo_FormParam {
  const char* name;
  const char* value;
  Tarvo_FormParam* next;
};

// Per-upload options, owned by the caller. A null options pointer stands for an all-zero record.
struct Tarvo_UploadOptions {
  Tarvo_FormParam* params;  // sent after "key", in list order
  std::uint32_t reserved[3];
  const char* fileName;  // null: "TARVO-C-SDK-UP-FILE"
  void* replyHookData;
  Tarvo_ReplyHook replyHook;
  void* abortHookData;
  Tarvo_AbortHook abortHook;  // set: stream the file through our own reader
  const char* hostOverride;
  const char* const* hostArray;  // picked round-robin, one host per upload
  std::int32_t hostCount;
  std::int32_t hostCursor;  // changed only by atomic fetch-and-add
  const char* const* hostArray2;  // used whole, in order
  std::uint32_t hostCount2;
  Tarvo_ProgressHook progressHook;
};

// Texts point into the client's replyJson; the caller does not free them.
struct Tarvo_UploadReply {
  const char* hash;
  const char* key;
  const char* persistentId;
};

inline constexpr const char* Tarvo_DefaultFileName = "TARVO-C-SDK-UP-FILE";

Tarvo_Status Tarvo_FormUpload_SendFile(Tarvo_HttpClient* client, Tarvo_UploadReply* reply, const char* token,
                                       const char* key, const char* path, Tarvo_UploadOptions* options);
// Adds "token", "key" (when key is not null) and the extra fields; returns the options in use.
Tarvo_UploadOptions* Tarvo_FormUpload_AddFields(curl_httppost** formFirst, curl_httppost** formLast,
                                                const char* token, const char* key,
                                                Tarvo_UploadOptions* options);
// Runs the attempts; consumes the form.
Tarvo_Status Tarvo_FormUpload_PostToHosts(Tarvo_HttpClient* client, const char* accessKey, const char* bucket,
                                          Tarvo_UploadReply* reply, curl_httppost* form,
                                          Tarvo_UploadOptions* options);
std::size_t Tarvo_FormUpload_ReadStream(char* buffer, std::size_t size, std::size_t count, void* file);
int Tarvo_FormUpload_OnProgress(void* progressHook, double downloadTotal, double downloadNow,
                                double uploadTotal, double uploadNow);
int Tarvo_FormUpload_IsRetryable(std::int32_t code);
