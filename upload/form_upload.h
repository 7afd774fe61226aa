// The form upload: one local file sent as a multipart form POST, to one upload host after another
// under the retry table, with the outcome as one Tarvo_Status.
#pragma once

#include <cstddef>
#include <cstdint>

#include <curl/curl.h>

#include "base/status.h"
#include "region/upload_options.h"
#include "upload/local_file.h"

struct Tarvo_HttpClient;

// Texts point into the client's replyJson; the caller does not free them. Lifetime: valid until
// the next request on the same client or its disposal.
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
