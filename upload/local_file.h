// Local file access for streamed uploads: open for reading at chosen positions, learn the size,
// read a block at an offset, close. On failure each operation leaves the Windows error code in
// errno (and, where it returns a status, as the status code); on success it sets errno to 0.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "platform/win_api.h"
#include "region/upload_options.h"  // Tarvo_AbortHook

struct Tarvo_File {
  HANDLE handle;
  std::uint64_t offset;      // position of the next read
  std::int32_t abortReason;  // 0 none, 1 the abort hook stopped the transfer, 2 a read failed
  void* abortHookData;
  Tarvo_AbortHook abortHook;
};

struct Tarvo_FileStat {
  std::uint64_t size;
  std::int64_t lastAccessTime;  // seconds since 1970-01-01 00:00 UTC
  std::int64_t lastWriteTime;
  std::int64_t creationTime;
};

Tarvo_Status Tarvo_File_OpenForRead(Tarvo_File* file, const char* path);
Tarvo_Status Tarvo_File_GetStat(HANDLE handle, Tarvo_FileStat* outStat);
int Tarvo_File_HandleStat(HANDLE handle, Tarvo_FileStat* outStat);
// The count read, 0 at the end of the file, or -1 on failure.
std::int32_t Tarvo_File_ReadAt(HANDLE handle, void* buffer, std::uint32_t count, std::uint64_t offset);
void Tarvo_File_Release(Tarvo_File* file);
