// The form's file part: how it is prepared for the upload, how each attempt adds it to its form
// starting again and declaring its length, the reader and the restart that libcurl calls for its bytes, and
// what an attempt that the reader stopped ends with. The form upload's attempt loop calls the
// Tarvo_FilePart_* steps in this order for each attempt: BeginAttempt, the transfer, EndAttempt.
#pragma once

#include <curl/curl.h>

#include <cstddef>

#include "base/status.h"
#include "upload/local_file.h"

// The part "file" of every attempt's form, and the local file behind it.
struct Tarvo_FilePart {
  Tarvo_File file;          // zeroed, with the abort hook fields set in stream mode, before Open
  const char* fileName;     // the part's file name
  const char* contentType;  // null: none of its own (libcurl guesses one from the file name)
};

// Prepares the file part under the file name given. Stream mode opens and measures the file here,
// for the whole upload; file mode only keeps the path, which every attempt opens for itself,
// takes the content type guessed from the path, and refuses a folder. Returns the open's or the
// stat's status, or 5 "open file failed" for a folder.
Tarvo_Status Tarvo_FilePart_Open(Tarvo_FilePart* filePart, const char* path, const char* fileName,
                                 bool stream);

// Before an attempt: adds the part to the attempt's form, starting again at the file's first byte
// and declaring the file's length as it is now (file mode opens the file here, for this attempt).
// A file that can't be opened or measured ends the upload as CURLE_READ_ERROR, a file that is not
// a regular one with its own code, a part that libcurl could not make whole as
// CURLE_OUT_OF_MEMORY "curl_mime error"; whatever the step opened is closed again before it
// returns a failure.
Tarvo_Status Tarvo_FilePart_BeginAttempt(curl_mime* form, Tarvo_FilePart* filePart);

// After the transfer of an attempt: closes what the attempt opened (file mode) and gives the
// attempt's status. A transfer that the reader stopped (CURLE_ABORTED_BY_CALLBACK) ends by the
// reason the reader left: 9987 for the caller's hook and 9986 for a failed read in stream mode,
// CURLE_PARTIAL_FILE (retried) for a file that ended before its declared length. Any other status
// is given back unchanged.
Tarvo_Status Tarvo_FilePart_EndAttempt(Tarvo_FilePart* filePart, Tarvo_Status performed);

// libcurl's read callback for the file part (both modes; file is the part's Tarvo_File): reads at
// the file's offset, never beyond its declared length, calls the abort hook after every
// successful read, and returns the count read or CURL_READFUNC_ABORT with the reason left in the
// file's abortReason.
std::size_t Tarvo_FilePart_Read(char* buffer, std::size_t size, std::size_t count, void* file);

// libcurl's seek callback for the file part: libcurl starts a part again through it whenever it
// sends the form again from its first byte (a request sent twice within one attempt, when a
// kept-alive connection turns out to be closed). Only the start (offset 0 from SEEK_SET) is
// offered: it gives CURL_SEEKFUNC_OK, anything else CURL_SEEKFUNC_CANTSEEK.
int Tarvo_FilePart_Seek(void* file, curl_off_t offset, int origin);
