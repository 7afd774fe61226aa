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
// The part is a libcurl form part made with CURLFORM_STREAM: its userp is our Tarvo_File, and
// libcurl hands that to the reader. libcurl turns the form into its MIME parts anew for every
// request it sends, so what the part declares may change from one attempt to the next. Every
// attempt declares the part's length, so every form goes out with a Content-Length, an empty
// file's too.
#include "upload/file_part.h"

#include <cstdint>

#include "upload/content_type.h"

namespace {

constexpr const char* kPerformFailed = "curl_easy_perform error";

// The Tarvo_File behind a file part of the form, or null for any other part. A file part is a
// streamed part, or the empty buffer part that an empty file declares (see DeclareLength); only
// CURLFORM_STREAM sets a part's userp.
Tarvo_File* StreamOf(const curl_httppost* part) {
  if ((part->flags & (CURL_HTTPPOST_CALLBACK | CURL_HTTPPOST_BUFFER)) == 0) return nullptr;
  return static_cast<Tarvo_File*>(part->userp);
}

// Declares a file part's length for the next request. libcurl takes a streamed part's length of
// 0 for "unknown" and would send the whole form chunked, without a Content-Length, which a
// service or a proxy that needs the length refuses. An empty file therefore goes out as an empty
// buffer part, whose length libcurl knows, under the same name, file name and content type; a
// file with bytes as the streamed part again. libcurl frees neither the buffer nor the contents
// of either kind of part. The reader is not asked for an empty part, so in stream mode the abort
// hook of an empty file is not called: libcurl asks for no read past a known length, the empty
// one at the end of a file with bytes included.
void DeclareLength(curl_httppost* part, std::uint64_t length) {
  static char noBytes[] = "";
  if (length == 0) {
    part->flags = (part->flags & ~static_cast<long>(CURL_HTTPPOST_CALLBACK)) | CURL_HTTPPOST_BUFFER;
    part->buffer = noBytes;
    part->bufferlength = 0;
  } else {
    part->flags = (part->flags & ~static_cast<long>(CURL_HTTPPOST_BUFFER)) | CURL_HTTPPOST_CALLBACK;
    part->contentlen = static_cast<curl_off_t>(length);
  }
}

// Puts a file part back at its first byte, as a fresh send of the form needs it.
void Rewind(Tarvo_File* file) {
  file->offset = 0;
  file->abortReason = 0;
}

// Closes the files that an attempt opened for itself (file mode).
void CloseAttemptFiles(curl_httppost* form) {
  for (curl_httppost* part = form; part != nullptr; part = part->next) {
    Tarvo_File* file = StreamOf(part);
    if (file != nullptr && file->path != nullptr) Tarvo_File_Release(file);
  }
}

// Every file part starts again at its first byte and declares the file's size as it is now; a
// file-mode part opens its file here, for this attempt. A file that can't be opened ends the
// upload as libcurl ended it when it read the file by itself (CURLE_READ_ERROR), except a file
// that is not a regular one, which gets its own code.
Tarvo_Status PrepareStreams(curl_httppost* form, bool* anyStream) {
  *anyStream = false;
  for (curl_httppost* part = form; part != nullptr; part = part->next) {
    Tarvo_File* file = StreamOf(part);
    if (file == nullptr) continue;
    *anyStream = true;
    Tarvo_FileStat stat{};
    if (file->path != nullptr) {
      const Tarvo_Status opened = Tarvo_File_OpenForRead(file, file->path);
      if (opened.code == Tarvo_File_NotRegularCode) return opened;
      if (!Tarvo_Status_IsOk(opened)) return Tarvo_Status_Make(CURLE_READ_ERROR, kPerformFailed);
    } else if (Tarvo_File_HandleStat(file->handle, &stat) == 0) {
      file->length = stat.size;
    } else {
      return Tarvo_Status_Make(CURLE_READ_ERROR, kPerformFailed);
    }
    Rewind(file);
    DeclareLength(part, file->length);
  }
  return Tarvo_Status_Ok();
}

// libcurl calls this before it sends a request, and within one attempt it may send the request
// more than once: when a kept-alive connection turns out to be closed before any answer, it
// connects again and sends the form again from its first byte, building the parts anew. Each
// file part must then start again too.
int RestartStreamsBeforeSending(void* form, char*, char*, int, int) {
  for (curl_httppost* part = static_cast<curl_httppost*>(form); part != nullptr; part = part->next) {
    if (Tarvo_File* file = StreamOf(part); file != nullptr) Rewind(file);
  }
  return CURL_PREREQFUNC_OK;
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

Tarvo_Status Tarvo_FilePart_Add(curl_httppost** formFirst, curl_httppost** formLast, Tarvo_File* file,
                                const char* path, const char* fileName, bool stream) {
  if (stream) {
    Tarvo_Status status = Tarvo_File_OpenForRead(file, path);
    Tarvo_FileStat stat{};
    if (Tarvo_Status_IsOk(status)) status = Tarvo_File_GetStat(file->handle, &stat);
    if (!Tarvo_Status_IsOk(status)) return status;
    // The whole 64-bit length, so files of 2 GiB and more are declared and sent whole.
    (void)curl_formadd(formFirst, formLast, CURLFORM_COPYNAME, "file", CURLFORM_STREAM, file,
                       CURLFORM_CONTENTLEN, static_cast<curl_off_t>(stat.size), CURLFORM_FILENAME, fileName,
                       CURLFORM_END);
    return Tarvo_Status_Ok();
  }
  if (Tarvo_File_IsFolder(path)) {
    // libcurl may open a folder as a file that reads as empty, and would then store an empty
    // object as a success; a folder is refused here as stream mode's open refuses it.
    return Tarvo_Status_Make(static_cast<std::int32_t>(ERROR_ACCESS_DENIED), "open file failed");
  }
  // Each attempt opens the file by this path and declares its size then (see PrepareStreams).
  file->path = path;
  (void)curl_formadd(formFirst, formLast, CURLFORM_COPYNAME, "file", CURLFORM_STREAM, file,
                     CURLFORM_CONTENTLEN, static_cast<curl_off_t>(0), CURLFORM_FILENAME, fileName,
                     CURLFORM_CONTENTTYPE, Tarvo_ContentType_Guess(path), CURLFORM_END);
  return Tarvo_Status_Ok();
}

Tarvo_Status Tarvo_FilePart_BeginAttempt(CURL* handle, curl_httppost* form) {
  bool anyStream = false;
  const Tarvo_Status status = PrepareStreams(form, &anyStream);
  if (!Tarvo_Status_IsOk(status)) {
    CloseAttemptFiles(form);
    return status;
  }
  if (anyStream) {
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, Tarvo_FormUpload_ReadStream);
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, RestartStreamsBeforeSending);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, static_cast<void*>(form));
  }
  return status;
}

Tarvo_Status Tarvo_FilePart_EndAttempt(curl_httppost* form, Tarvo_Status performed) {
  CloseAttemptFiles(form);
  if (performed.code != CURLE_ABORTED_BY_CALLBACK) return performed;
  for (const curl_httppost* part = form; part != nullptr; part = part->next) {
    const Tarvo_File* file = StreamOf(part);
    if (file == nullptr) continue;
    for (const AbortOutcome& outcome : kAbortOutcomes) {
      if (outcome.reason != file->abortReason) continue;
      if (outcome.streamModeOnly && file->path != nullptr) continue;
      return Tarvo_Status_Make(outcome.code, outcome.message);
    }
  }
  return performed;
}

std::size_t Tarvo_FormUpload_ReadStream(char* buffer, std::size_t size, std::size_t count, void* stream) {
  auto* file = static_cast<Tarvo_File*>(stream);
  // Never more than the declared length: bytes beyond it (a file that grew during the transfer)
  // would run into whatever the connection carries next.
  const std::uint64_t left = file->offset < file->length ? file->length - file->offset : 0;
  auto wanted = static_cast<std::uint32_t>(size * count);
  if (wanted > left) wanted = static_cast<std::uint32_t>(left);
  const std::int32_t got = Tarvo_File_ReadAt(file->handle, buffer, wanted, file->offset);
  if (got < 0) {
    file->abortReason = Tarvo_FileAbort_ReadFailed;
    return CURL_READFUNC_ABORT;
  }
  // A file that ends before the declared length (it shrank during the transfer) would leave the
  // server waiting for the rest until the time limit: stop at once.
  if (got == 0 && left > 0) {
    file->abortReason = Tarvo_FileAbort_Short;
    return CURL_READFUNC_ABORT;
  }
  // The hook sees every successful read, the empty one at the end of the file included.
  if (file->abortHook != nullptr && file->abortHook(file->abortHookData, buffer, got) != 0) {
    file->abortReason = Tarvo_FileAbort_Hook;
    return CURL_READFUNC_ABORT;
  }
  file->offset += static_cast<std::uint64_t>(got);
  return static_cast<std::size_t>(got);
}
