// What the debug output says about each request and about the upload's result (the lines of
// base/debug_line.h), collected where the requests run.
//
// A Tarvo_TransferLog is attached to a client (its transferLog field); without one, nothing of
// this runs. With one, the client's request preparation hands libcurl the log's error buffer and
// starts its clock (Tarvo_TransferLog_BeginRequest), and the region query and the upload's attempt
// loop each write one line per request (Tarvo_TransferLog_Request, with the client's log and easy
// handle); the launcher writes the result line (Tarvo_TransferLog_Result). The log knows no
// client: the client includes this header, never the other way round. A line costs a URL parse,
// one read of libcurl's transfer figures and one call of the debug output.
//
// Lifetime: the log outlives every request on the client it is attached to, and the client itself
// (libcurl keeps the error buffer's address until the handle is reset or cleaned up).
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

#include "base/debug_line.h"
#include "base/status.h"

struct Tarvo_TransferLog {
  // Where each line goes (UTF-8, without its line feed); null: the debug output
  // (base/debug_output.h).
  void (*writeLine)(void* context, const char* line, std::size_t length);
  void* writeContext;
  // Texts that no line may carry (borrowed: they outlive the log's use).
  Tarvo_DebugSecrets secrets;
  // The route of the request in progress, as its line shows it: reset to null (read "direct") by
  // the request's preparation; whatever chooses a route for the request sets it afterwards.
  const char* route;
  // Upload attempt lines written so far: the attempts that the result line names.
  std::uint32_t uploadAttempts;
  // libcurl's error text of the request in progress (CURLOPT_ERRORBUFFER).
  char transferError[CURL_ERROR_SIZE];
  // When the request in progress was prepared (a steady clock, in milliseconds).
  std::uint64_t startedMs;
  // The Windows error of the local file that kept the request in progress from starting, or that
  // stopped it (a failed read); 0: none.
  std::int32_t fileError;
  // The form's bytes that left in the request in progress, over every hop of its route and every
  // resend of libcurl's on a hop (libcurl's own figure counts only the last send), and the
  // form's length as libcurl declared it then (-1: not known). Reset by the request's
  // preparation, filled by the route (http/proxy_route.h).
  std::int64_t formSent;
  std::int64_t formDeclared;
  // What the last upload attempt sent in its form (filled by the upload for each attempt), which
  // no line may carry either: it stays until the result line is written.
  Tarvo_FormBytes formBytes;
};

// Frees what the log holds (the form's bytes); the log stays usable.
void Tarvo_TransferLog_Release(Tarvo_TransferLog* log);

// Part of every request's preparation on a client with a log: clears the error text, hands its
// buffer to libcurl, resets the route and starts the clock.
void Tarvo_TransferLog_BeginRequest(Tarvo_TransferLog* log, CURL* handle);

// Notes the Windows error with which the request in progress could not open, measure or read its
// local file; 0 notes none (nothing when log is null).
void Tarvo_TransferLog_NoteFileError(Tarvo_TransferLog* log, std::int32_t windowsError);

// Writes the line of the request that just ended on handle (nothing when log is null): number of
// of, the origin of url (http/url_origin.h), the route, the status, libcurl's error text, the body
// bytes that left of those declared (formSent, and formDeclared where libcurl no longer knows the
// length) and the time since the preparation.
void Tarvo_TransferLog_Request(Tarvo_TransferLog* log, CURL* handle, Tarvo_DebugRequestKind kind,
                               std::uint32_t number, std::uint32_t of, const char* url, Tarvo_Status status);

// Writes the result line: the status whose code the host window receives, and the upload attempts
// made.
void Tarvo_TransferLog_Result(Tarvo_TransferLog* log, Tarvo_Status status);
