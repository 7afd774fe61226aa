// Local file access for the file part of an upload, in both modes: open for reading at chosen
// positions, learn the size, read a block at an offset, close. On failure each operation leaves the Windows
// error code in errno (and, where it returns a status, as the status code); on success it sets errno to 0.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "platform/win_api.h"
#include "region/upload_options.h"  // Tarvo_AbortHook

// The reason codes of Tarvo_File::abortReason.
inline constexpr std::int32_t Tarvo_FileAbort_Hook = 1;        // the abort hook stopped the transfer
inline constexpr std::int32_t Tarvo_FileAbort_ReadFailed = 2;  // a read failed
inline constexpr std::int32_t Tarvo_FileAbort_Short = 3;       // the file ended before `length` bytes

// The Windows error code (and status code) of an open that refuses a file which is not a regular
// disk file: a device, a pipe or FIFO, a socket. Such a file has no size to declare and may never
// end, or never deliver a byte.
inline constexpr std::int32_t Tarvo_File_NotRegularCode = 50;  // ERROR_NOT_SUPPORTED

// The message of every open that fails.
inline constexpr const char* Tarvo_File_OpenFailedMessage = "open file failed";

// How the file is shared while it is open: other programs may read it, write it (a program that
// already holds it open for writing does not keep it from being read) and rename or delete it
// (the open handle still reads the bytes it opened).
inline constexpr DWORD Tarvo_File_ShareMode = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct Tarvo_File {
  HANDLE handle;
  std::uint64_t offset;      // position of the next read
  std::int32_t abortReason;  // 0 none, else one of Tarvo_FileAbort_*
  void* abortHookData;
  Tarvo_AbortHook abortHook;
  // The bytes the current transfer declared for this file: reads never go past them, and a file
  // that ends before them stops the transfer. Set to the file's size by the open.
  std::uint64_t length;
  // Not null: the path that every attempt of an upload opens for itself (and closes after it).
  const char* path;
  // The Windows error of the open, measure or read that stopped the file part last; 0 when none
  // did. Kept by the file part (upload/file_part.h), which clears it as each attempt begins.
  std::int32_t systemError;
  // The bytes the file part's reader has handed libcurl in the current attempt, every resend of
  // the form included: the route's witness that the form began to leave (http/hop_outcome.h).
  std::uint64_t handedOut;
};

struct Tarvo_FileStat {
  std::uint64_t size;
  std::int64_t lastAccessTime;  // seconds since 1970-01-01 00:00 UTC
  std::int64_t lastWriteTime;
  std::int64_t creationTime;
};

// Opens a regular file (anything else is refused with Tarvo_File_NotRegularCode) without waiting
// for a writer, shared as Tarvo_File_ShareMode, and measures it: offset 0, abortReason 0, length its size.
// The hooks and path keep what the caller set. The path is UTF-8 (on Windows a path that is not valid UTF-8
// is taken as ANSI bytes, as the launcher hands it over when it cannot convert it); on Windows a path of
// MAX_PATH units or more opens in the \\?\ form (long_path.h).
Tarvo_Status Tarvo_File_OpenForRead(Tarvo_File* file, const char* path);
// True when path names a folder, found by the name Tarvo_File_OpenForRead would open it by (so a
// folder beyond ASCII or of MAX_PATH units or more is seen too); false for anything else,
// a path that does not exist, or null.
[[nodiscard]] bool Tarvo_File_IsFolder(const char* path);
Tarvo_Status Tarvo_File_GetStat(HANDLE handle, Tarvo_FileStat* outStat);
int Tarvo_File_HandleStat(HANDLE handle, Tarvo_FileStat* outStat);
// The count read, 0 at the end of the file, or -1 on failure.
std::int32_t Tarvo_File_ReadAt(HANDLE handle, void* buffer, std::uint32_t count, std::uint64_t offset);
void Tarvo_File_Release(Tarvo_File* file);
