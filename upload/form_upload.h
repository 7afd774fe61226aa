// The form upload: one local file sent as a multipart form POST, to one upload host after another
// under the retry table (upload/retry_table.h), with the outcome as one Tarvo_Status. The file
// part and its reader are upload/file_part.h.
#pragma once

#include <curl/curl.h>

#include "base/status.h"
#include "region/upload_options.h"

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
// libcurl's progress callback: hands the upload's total and count, each truncated to a 64-bit
// integer and cut to its low 32 bits, to the progress hook; returns 0, so progress never stops a
// transfer.
int Tarvo_FormUpload_OnProgress(void* progressHook, double downloadTotal, double downloadNow,
                                double uploadTotal, double uploadNow);
