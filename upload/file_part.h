// The form's file part: how it is added to the form, how each attempt starts it again and
// declares its length, the reader that feeds libcurl its bytes, and what an attempt that the
// reader stopped ends with. The form upload's attempt loop calls the Tarvo_FilePart_* steps in
// this order for each attempt: BeginAttempt, the transfer, EndAttempt.
#pragma once

#include <cstddef>

#include <curl/curl.h>

#include "base/status.h"
#include "upload/local_file.h"

// Adds the part "file" that file (a zeroed record, with the abort hook fields set in stream mode)
// stands behind, under the file name given. Stream mode opens and measures the file here, for the
// whole upload; file mode only keeps the path, which every attempt opens for itself, and refuses
// a folder. Returns the open's or the stat's status, or 5 "open file failed" for a folder; the
// form is then left without a file part. The result of curl_formadd is not looked at: a part it
// could not add is missing from the form, which the caller checks.
Tarvo_Status Tarvo_FilePart_Add(curl_httppost** formFirst, curl_httppost** formLast, Tarvo_File* file,
                                const char* path, const char* fileName, bool stream);

// Before an attempt: every file part of the form starts again at its first byte and declares the
// file's length as it is now, and the reader is installed on the handle. A file that can't be
// opened ends the upload as CURLE_READ_ERROR, a file that is not a regular one with its own code;
// whatever the step opened is closed again before it returns a failure.
Tarvo_Status Tarvo_FilePart_BeginAttempt(CURL* handle, curl_httppost* form);

// After the transfer of an attempt: closes what the attempt opened (file mode) and gives the
// attempt's status. A transfer that the reader stopped (CURLE_ABORTED_BY_CALLBACK) ends by the
// reason the reader left: 9987 for the caller's hook and 9986 for a failed read in stream mode,
// CURLE_PARTIAL_FILE (retried) for a file that ended before its declared length. Any other status
// is given back unchanged.
Tarvo_Status Tarvo_FilePart_EndAttempt(curl_httppost* form, Tarvo_Status performed);

// libcurl's read callback for a file part: reads at the part's offset, never beyond its declared
// length, calls the abort hook after every successful read, and returns the count read or
// CURL_READFUNC_ABORT with the reason left in the file's abortReason.
std::size_t Tarvo_FormUpload_ReadStream(char* buffer, std::size_t size, std::size_t count, void* file);
