// The form's file part: how it is prepared for the upload, how each attempt adds it to its form
// starting again and declaring its length, the reader and the restart that libcurl calls for its bytes, and
// what an attempt that the reader stopped ends with. The form upload's attempt loop calls the
// Tarvo_FilePart_* steps in this order for each attempt: BeginAttempt, the transfer, EndAttempt.
#pragma once

#include <curl/curl.h>

#include <cstddef>

#include "base/status.h"
#include "upload/local_file.h"

// What an attempt whose form libcurl could not make whole ends with (in practice: out of memory):
// the retry table does not name it, and nothing is sent.
inline constexpr Tarvo_Status Tarvo_Form_Incomplete = {CURLE_OUT_OF_MEMORY, "curl_mime error"};

// The file is open in another program that shares it with no one (ERROR_SHARING_VIOLATION on
// the open), or another program has locked a part of it (ERROR_LOCK_VIOLATION on a read). Both
// end the upload at once, in either mode: another attempt would meet the same program.
inline constexpr Tarvo_Status Tarvo_FilePart_InUse = {
    Tarvo_Code_FileInUse, "the file is open in another program that does not share it"};
inline constexpr Tarvo_Status Tarvo_FilePart_Locked = {Tarvo_Code_FileLocked,
                                                       "another program has locked a part of the file"};

// The part "file" of every attempt's form, and the local file behind it.
struct Tarvo_FilePart {
  Tarvo_File file;          // zeroed, with the abort hook fields set in stream mode, before Open
  const char* fileName;     // the part's file name
  const char* contentType;  // null: none of its own (libcurl guesses one from the file name)
};

// Prepares the file part under the file name given. Stream mode opens and measures the file here,
// for the whole upload; file mode only keeps the path, which every attempt opens for itself,
// takes the content type guessed from the path, and refuses a folder. Returns the open's or the
// stat's status (Tarvo_FilePart_InUse for a file that another program does not share), or 5
// "open file failed" for a folder.
Tarvo_Status Tarvo_FilePart_Open(Tarvo_FilePart* filePart, const char* path, const char* fileName,
                                 bool stream);

// Before an attempt: clears the file's systemError, adds the part to the attempt's form,
// starting again at the file's first byte and declaring the file's length as it is now (file mode
// opens the file here, for this attempt). A file that can't be opened or measured ends the upload
// as CURLE_READ_ERROR, one that another program does not share as Tarvo_FilePart_InUse, a file
// that is not a regular one with its own code, each with the Windows error left in the file's
// systemError; a part that libcurl could not make whole ends it as Tarvo_Form_Incomplete.
// Whatever the step opened is closed again before it returns a failure.
Tarvo_Status Tarvo_FilePart_BeginAttempt(curl_mime* form, Tarvo_FilePart* filePart);

// After the transfer of an attempt: closes what the attempt opened (file mode) and gives the
// attempt's status. A transfer that the reader stopped (CURLE_ABORTED_BY_CALLBACK) ends by the
// reason the reader left: 9987 for the caller's hook; for a failed read Tarvo_FilePart_Locked
// when another program has locked the bytes (either mode), else 9986 in stream mode;
// CURLE_PARTIAL_FILE (retried) for a file that ended before its declared length. Any other status
// is given back unchanged.
Tarvo_Status Tarvo_FilePart_EndAttempt(Tarvo_FilePart* filePart, Tarvo_Status performed);

// libcurl's read callback for the file part (both modes; file is the part's Tarvo_File): reads at
// the file's offset, never beyond its declared length, calls the abort hook after every
// successful read, and returns the count read or CURL_READFUNC_ABORT with the reason left in the
// file's abortReason (and, for a failed read, the Windows error in its systemError). Every byte
// handed out is added to the file's handedOut, which BeginAttempt clears.
std::size_t Tarvo_FilePart_Read(char* buffer, std::size_t size, std::size_t count, void* file);

// libcurl's seek callback for the file part: libcurl starts a part again through it whenever it
// sends the form again from its first byte within one attempt: a request sent twice when a
// kept-alive connection turns out to be closed, and the form sent over the route's next hop when a
// proxy could not be reached (http/proxy_route.h). Only the start (offset 0 from SEEK_SET) is
// offered: it gives CURL_SEEKFUNC_OK, anything else CURL_SEEKFUNC_CANTSEEK.
int Tarvo_FilePart_Seek(void* file, curl_off_t offset, int origin);
