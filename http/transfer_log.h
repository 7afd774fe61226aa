// What the debug output says about each request and about the upload's result (the lines of
// base/debug_line.h), collected where the requests run.
//
// A Tarvo_TransferLog is attached to a client (its transferLog field); without one, nothing of
// this runs. With one, the client's request preparation hands libcurl the log's error buffer and
// starts its clock (Tarvo_TransferLog_BeginRequest), and the region query and the upload's attempt
// loop each write one line per request (Tarvo_TransferLog_Request); the launcher writes the result
// line (Tarvo_TransferLog_Result). A line costs a URL parse, two reads of libcurl's transfer
// figures and one call of the debug output.
//
// Lifetime: the log outlives every request on the client it is attached to, and the client itself
// (libcurl keeps the error buffer's address until the handle is reset or cleaned up).
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

#include "base/debug_line.h"
#include "base/status.h"

struct Tarvo_HttpClient;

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
};

// Part of every request's preparation on a client with a log: clears the error text, hands its
// buffer to libcurl, resets the route and starts the clock.
void Tarvo_TransferLog_BeginRequest(Tarvo_TransferLog* log, CURL* handle);

// Notes the Windows error with which the request in progress could not open, measure or read its
// local file; 0 notes none (nothing when the client has no log).
void Tarvo_TransferLog_NoteFileError(Tarvo_HttpClient* client, std::int32_t windowsError);

// Writes the line of the request that just ended on the client (nothing when the client has no
// log): number of of, the host of url (scheme, name and port only), the route, the status,
// libcurl's error text, the body bytes sent of those declared and the time since the preparation.
void Tarvo_TransferLog_Request(Tarvo_HttpClient* client, Tarvo_DebugRequestKind kind, std::uint32_t number,
                               std::uint32_t of, const char* url, Tarvo_Status status);

// Writes the result line: the status whose code the host window receives, and the upload attempts
// made.
void Tarvo_TransferLog_Result(Tarvo_TransferLog* log, Tarvo_Status status);

// The host of url as scheme://name:port (the scheme's default port when the URL names none, https
// for a URL without a scheme, as requests take it), written to out; "" when url is not a URL that
// libcurl can read. Nothing else of the URL: no user name or password, path, query or fragment.
void Tarvo_TransferLog_Origin(const char* url, char* out, std::size_t capacity);
