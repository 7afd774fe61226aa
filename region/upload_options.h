// The per-upload options and their hook types. The form upload (upload/) reads the whole record;
// upload host selection (region/) reads and advances its host fields. The record sits here, in
// the lower of the two layers, so that both include it and neither includes the other.
#pragma once

#include <cstdint>

#include "base/status.h"

struct cJSON;

// Receives a successful reply (a tree owned by the client, or null); its status is the result.
using Tarvo_ReplyHook = Tarvo_Status (*)(void* data, cJSON* reply);
// total: the current attempt's request body size as libcurl counts it (0 while unknown);
// sent: its bytes sent so far. Both are the low 32 bits of libcurl's values.
using Tarvo_ProgressHook = void (*)(std::uint32_t total, std::uint32_t sent);

// One extra form field; a singly linked list owned by the caller.
struct Tarvo_FormParam {
  const char* name;
  const char* value;
  Tarvo_FormParam* next;
};

// Called after each block read with the block; a non-zero result stops the upload.
using Tarvo_AbortHook = std::int32_t (*)(void* data, const void* bytes, std::int32_t count);

// Per-upload options, owned by the caller. A null options pointer stands for an all-zero record.
struct Tarvo_UploadOptions {
  Tarvo_FormParam* params;  // sent after "key", in list order
  std::uint32_t reserved[3];
  const char* fileName;  // null: "TARVO-C-SDK-UP-FILE"
  void* replyHookData;
  Tarvo_ReplyHook replyHook;
  void* abortHookData;
  Tarvo_AbortHook abortHook;  // set: stream the file through our own reader
  const char* hostOverride;
  const char* const* hostArray;  // picked round-robin, one host per upload
  std::int32_t hostCount;
  std::int32_t hostCursor;  // changed only by atomic fetch-and-add
  const char* const* hostArray2;  // used whole, in order
  std::uint32_t hostCount2;
  Tarvo_ProgressHook progressHook;
};
