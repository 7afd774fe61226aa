// The file part comes in one of two modes. In file mode every attempt opens the file by its
// path, measures it, sends it and closes it again. Stream mode (selected by an abort hook) opens
// the file once for the whole upload, and the hook sees every block. Both read through our own
// positioned reader: each attempt restarts it at the first byte (so a retry after a broken
// transfer still sends the whole file) and declares the file's size as it is at that moment. The
// reader never hands libcurl a byte beyond that declared length, and a file that ends before it
// ends the attempt at once with CURLE_PARTIAL_FILE, which the retry table names: the next attempt
// measures the file again. Only regular files are opened; a device, a pipe or a FIFO is refused
// before it is read.
//
// The part is a libcurl MIME part whose contents come from callbacks (curl_mime_data_cb): the
// reader, and the seek callback through which libcurl starts the part again when it sends the
// form again within one attempt. Every attempt adds the part to its own form with the size
// measured then, so what the part declares follows the file from one attempt to the next, and
// every form goes out with a Content-Length, an empty file's too (a size of 0 is a known size).
// libcurl asks the reader for no byte beyond the size the part declares: the reader of an empty
// file is never called, and that of a file with bytes is never asked for the empty read past its
// end, so in stream mode the abort hook sees only reads that carry bytes.
#include "upload/file_part.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>  // SEEK_SET

#include "upload/content_type.h"

namespace {

// What an attempt whose file can't be opened or measured ends with: what the upload ended with
// when libcurl read the file by itself, CURLE_READ_ERROR with the text of every failed transfer.
constexpr Tarvo_Status kUnreadable = {CURLE_READ_ERROR, "curl_easy_perform error"};

// The Windows errors that mean another program holds the file, and what they end the upload with.
struct HeldElsewhere {
  std::int32_t windowsError;
  Tarvo_Status status;
};
constexpr HeldElsewhere kHeldElsewhere[] = {
    {static_cast<std::int32_t>(ERROR_SHARING_VIOLATION), Tarvo_FilePart_InUse},
    {static_cast<std::int32_t>(ERROR_LOCK_VIOLATION), Tarvo_FilePart_Locked},
};

// The status of a file that another program holds, by the Windows error; null for any other.
const Tarvo_Status* HeldElsewhereStatus(std::int32_t windowsError) {
  for (const HeldElsewhere& held : kHeldElsewhere) {
    if (held.windowsError == windowsError) return &held.status;
  }
  return nullptr;
}

// Puts the file back at its first byte, as a fresh send of the form needs it.
void Rewind(Tarvo_File* file) {
  file->offset = 0;
  file->abortReason = 0;
}

// Closes the file that an attempt opened for itself (file mode).
void CloseAttemptFile(Tarvo_File* file) {
  if (file->path != nullptr) Tarvo_File_Release(file);
}

// Opens (file mode) or measures (stream mode) the file for an attempt. A file that can't be
// opened ends the upload as libcurl ended it when it read the file by itself (CURLE_READ_ERROR),
// except a file that is not a regular one and one that another program holds, which get their
// own codes. The Windows error stays in the file's systemError.
Tarvo_Status MeasureForAttempt(Tarvo_File* file) {
  Tarvo_Status status = Tarvo_Status_Ok();
  if (file->path != nullptr) {
    status = Tarvo_File_OpenForRead(file, file->path);
  } else {
    Tarvo_FileStat stat{};
    status = Tarvo_File_GetStat(file->handle, &stat);
    if (Tarvo_Status_IsOk(status)) file->length = stat.size;
  }
  if (Tarvo_Status_IsOk(status)) return status;
  file->systemError = status.code;
  if (status.code == Tarvo_File_NotRegularCode) return status;
  if (const Tarvo_Status* held = HeldElsewhereStatus(status.code); held != nullptr) return *held;
  return kUnreadable;
}

// What a transfer that the reader stopped ends with, by the reason the reader left. A failed read
// in file mode keeps libcurl's own code for the abort.
struct AbortOutcome {
  std::int32_t reason;
  bool streamModeOnly;
  std::int32_t code;
  const char* message;
};
constexpr AbortOutcome kAbortOutcomes[] = {
    {Tarvo_FileAbort_Hook, true, Tarvo_Code_CallerAborted, "Upload progress has been aborted by caller"},
    {Tarvo_FileAbort_ReadFailed, true, Tarvo_Code_ReadAborted,
     "Upload progress has been aborted by Tarvo_File_ReadAt()"},
    {Tarvo_FileAbort_Short, false, CURLE_PARTIAL_FILE, "the file ended before its declared length"},
};

}  // namespace

Tarvo_Status Tarvo_FilePart_Open(Tarvo_FilePart* filePart, const char* path, const char* fileName,
                                 bool stream) {
  Tarvo_File* file = &filePart->file;
  filePart->fileName = fileName;
  if (stream) {
    Tarvo_Status status = Tarvo_File_OpenForRead(file, path);
    Tarvo_FileStat stat{};
    if (Tarvo_Status_IsOk(status)) status = Tarvo_File_GetStat(file->handle, &stat);
    if (const Tarvo_Status* held = HeldElsewhereStatus(status.code); held != nullptr) return *held;
    return status;  // no content type of its own: libcurl guesses one from the file name, if any
  }
  if (Tarvo_File_IsFolder(path)) {
    // A folder is refused here, before any request goes out, with the code stream mode's open
    // gives it; each attempt's open would refuse it too, but only after the region query.
    return Tarvo_Status_Make(static_cast<std::int32_t>(ERROR_ACCESS_DENIED), Tarvo_File_OpenFailedMessage);
  }
  // Each attempt opens the file by this path and declares its size then (see BeginAttempt).
  file->path = path;
  filePart->contentType = Tarvo_ContentType_Guess(path);
  return Tarvo_Status_Ok();
}

Tarvo_Status Tarvo_FilePart_BeginAttempt(curl_mime* form, Tarvo_FilePart* filePart) {
  Tarvo_File* file = &filePart->file;
  file->systemError = 0;
  file->handedOut = 0;
  const Tarvo_Status status = MeasureForAttempt(file);
  if (!Tarvo_Status_IsOk(status)) {
    CloseAttemptFile(file);
    return status;
  }
  Rewind(file);
  // The whole 64-bit length, so files of 2 GiB and more are declared and sent whole.
  curl_mimepart* part = curl_mime_addpart(form);
  if (part == nullptr || curl_mime_name(part, "file") != CURLE_OK ||
      curl_mime_filename(part, filePart->fileName) != CURLE_OK ||
      (filePart->contentType != nullptr && curl_mime_type(part, filePart->contentType) != CURLE_OK) ||
      curl_mime_data_cb(part, static_cast<curl_off_t>(file->length), Tarvo_FilePart_Read, Tarvo_FilePart_Seek,
                        nullptr, file) != CURLE_OK) {
    CloseAttemptFile(file);
    return Tarvo_Form_Incomplete;
  }
  return status;
}

Tarvo_Status Tarvo_FilePart_EndAttempt(Tarvo_FilePart* filePart, Tarvo_Status performed) {
  Tarvo_File* file = &filePart->file;
  CloseAttemptFile(file);
  if (performed.code != CURLE_ABORTED_BY_CALLBACK) return performed;
  if (file->abortReason == Tarvo_FileAbort_ReadFailed) {
    if (const Tarvo_Status* held = HeldElsewhereStatus(file->systemError); held != nullptr) return *held;
  }
  for (const AbortOutcome& outcome : kAbortOutcomes) {
    if (outcome.reason != file->abortReason) continue;
    if (outcome.streamModeOnly && file->path != nullptr) continue;
    return Tarvo_Status_Make(outcome.code, outcome.message);
  }
  return performed;
}

int Tarvo_FilePart_Seek(void* file, curl_off_t offset, int origin) {
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  Rewind(static_cast<Tarvo_File*>(file));
  return CURL_SEEKFUNC_OK;
}

std::size_t Tarvo_FilePart_Read(char* buffer, std::size_t size, std::size_t count, void* part) {
  auto* file = static_cast<Tarvo_File*>(part);
  // Never more than the declared length: bytes beyond it (a file that grew during the transfer)
  // would run into whatever the connection carries next.
  const std::uint64_t left = file->offset < file->length ? file->length - file->offset : 0;
  auto wanted = static_cast<std::uint32_t>(size * count);
  if (wanted > left) wanted = static_cast<std::uint32_t>(left);
  const std::int32_t got = Tarvo_File_ReadAt(file->handle, buffer, wanted, file->offset);
  if (got < 0) {
    file->systemError = errno;  // where the file layer leaves a failed read's Windows error
    file->abortReason = Tarvo_FileAbort_ReadFailed;
    return CURL_READFUNC_ABORT;
  }
  // A file that ends before the declared length (it shrank during the transfer) would leave the
  // server waiting for the rest until the time limit: stop at once.
  if (got == 0 && left > 0) {
    file->abortReason = Tarvo_FileAbort_Short;
    return CURL_READFUNC_ABORT;
  }
  // The hook sees every successful read. An empty one reaches it only when the reader is called
  // at the declared end, which libcurl does not do (see the top of the file).
  if (file->abortHook != nullptr && file->abortHook(file->abortHookData, buffer, got) != 0) {
    file->abortReason = Tarvo_FileAbort_Hook;
    return CURL_READFUNC_ABORT;
  }
  file->offset += static_cast<std::uint64_t>(got);
  file->handedOut += static_cast<std::uint64_t>(got);
  return static_cast<std::size_t>(got);
}
