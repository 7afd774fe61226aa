// The form upload: one local file sent as a multipart form POST, to one upload host after another
// under the retry table (upload/retry_table.h), with the outcome as one Tarvo_Status. The file
// part and its reader are upload/file_part.h. The form is libcurl's MIME form (curl_mime).
#pragma once

#include <curl/curl.h>

#include "base/status.h"
#include "region/upload_options.h"
#include "upload/file_part.h"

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
// What every attempt's form is made of. libcurl starts a form again within one transfer (through
// the parts' seek callbacks), but a form handed to the handle again after the handle was reset
// goes out from where the last transfer left its parts; so each attempt makes its own form from
// this and frees it after the transfer.
struct Tarvo_FormContent {
  const char* token;
  const char* key;                     // null: no "key" field
  const Tarvo_UploadOptions* options;  // not null; its params are the extra fields
  Tarvo_FilePart* filePart;
};

// Adds "token", "key" (when key is not null) and the extra fields of options (not null, each
// with a name and a value) to form; CURLE_OUT_OF_MEMORY "curl_mime error" when libcurl could not
// add one whole. The form must then not be sent.
Tarvo_Status Tarvo_FormUpload_AddFields(curl_mime* form, const char* token, const char* key,
                                        const Tarvo_UploadOptions* options);
// Runs the attempts, each with a form made from content.
Tarvo_Status Tarvo_FormUpload_PostToHosts(Tarvo_HttpClient* client, const char* accessKey, const char* bucket,
                                          Tarvo_UploadReply* reply, const Tarvo_FormContent* content,
                                          Tarvo_UploadOptions* options);
// libcurl's progress callback (CURLOPT_XFERINFOFUNCTION): hands the upload's total and count, each
// cut to its low 32 bits, to the progress hook; returns 0, so progress never stops a transfer.
int Tarvo_FormUpload_OnProgress(void* progressHook, curl_off_t downloadTotal, curl_off_t downloadNow,
                                curl_off_t uploadTotal, curl_off_t uploadNow);
