// The lines of the debug output that support reads when an upload fails: one per request (each
// region query host asked, each upload attempt) and one for the result. Pure functions: they
// format into a fixed buffer, allocate nothing and can't fail; where the lines go is
// base/debug_output.h, and what fills them in is http/transfer_log.h.
//
//   tarvo-upload: region query 1/3 host=https://uc.example.com:443 route="direct" code=200
//                 message="OK" curl="" sent=0/0 elapsed=41ms
//   tarvo-upload: upload attempt 1/4 host=https://up.example.com:443 route="direct" code=60
//                 message="curl_easy_perform error" curl="SSL certificate problem: ..."
//                 sent=0/unknown elapsed=12ms
//   tarvo-upload: result window=60 code=60 message="curl_easy_perform error" attempts=4
//
// (each is one line). No line may carry a secret or a byte the program sent, whatever failed: the
// texts that come from outside (the service's "error" text, libcurl's error text, a route, a host)
// pass through Tarvo_DebugLine_Scrub first, which takes out every run of the token and of the
// object key however long, every run of 8 bytes or more of the form as the attempt sent it
// (base/form_bytes.h), every URL's user name, password, path and query, and anything that a
// viewer would show as a line break or could not show at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/form_bytes.h"

// The most bytes of one line, its NUL included: room for every field at its longest.
inline constexpr std::size_t Tarvo_DebugLine_MaxBytes = 1280;
// The most bytes that one free text (a message, libcurl's text, a route) takes in a line; a
// longer one is cut and ends in "...".
inline constexpr std::size_t Tarvo_DebugLine_MaxTextBytes = 240;
// The most bytes of a free text that are looked at; the rest is never shown.
inline constexpr std::size_t Tarvo_DebugLine_MaxInputBytes = 2048;
static_assert(Tarvo_DebugLine_MaxInputBytes <= Tarvo_FormBytes_MaxTextBytes);
// Every run of this many bytes or more that also occurs in a secret or in the form is taken out
// whole, however long; a secret shorter than that is taken out where it occurs whole, and one
// shorter than Tarvo_DebugLine_MinSecretBytes is not looked for.
inline constexpr std::size_t Tarvo_DebugLine_SecretRunBytes = Tarvo_FormBytes_RunBytes;
inline constexpr std::size_t Tarvo_DebugLine_MinSecretBytes = 4;
// What stands where a secret or a URL's user name and password were.
inline constexpr std::string_view Tarvo_DebugLine_Redacted = "[redacted]";

struct Tarvo_DebugLine {
  char text[Tarvo_DebugLine_MaxBytes];  // NUL-terminated, without a line feed
  std::size_t length;
};

// Texts that no line may carry, borrowed; null stands for none. The token is the upload token
// as given (so every part of it: access key, signature, policy), the key the object key, form
// what the last upload attempt sent in its form.
struct Tarvo_DebugSecrets {
  const char* token;
  const char* key;
  const Tarvo_FormBytes* form;
};

enum class Tarvo_DebugRequestKind { Region, Upload };

// One request as support sees it.
struct Tarvo_DebugRequest {
  Tarvo_DebugRequestKind kind;
  std::uint32_t number;  // 1 for the first of its kind
  std::uint32_t of;      // the most requests of its kind (configuration hosts, or retries + 1)
  const char* origin;    // the host as scheme://name:port, nothing else; null: unknown
  const char* route;     // how the request went out; null reads "direct"
  std::int32_t code;     // the outcome's Tarvo_Status
  const char* message;
  const char* transferError;  // libcurl's error text for the transfer; null or "" when none
  std::int64_t sent;          // body bytes sent
  std::int64_t declared;      // body bytes declared; negative: unknown
  std::uint64_t elapsedMs;
  // The Windows error of a local file that kept the request from starting (" file_error=N" at the
  // line's end); 0: none.
  std::int32_t fileError;
};

// The line of one request.
void Tarvo_DebugLine_FormatRequest(const Tarvo_DebugRequest& request, const Tarvo_DebugSecrets& secrets,
                                   Tarvo_DebugLine* out);
// The result line: the code the host window receives (0 for 200, else the code), the status and
// the upload attempts made.
void Tarvo_DebugLine_FormatResult(std::int32_t code, const char* message, std::uint32_t attempts,
                                  const Tarvo_DebugSecrets& secrets, Tarvo_DebugLine* out);

// A free text made safe for a line, written to out (capacity bytes, NUL included; at most
// Tarvo_DebugLine_MaxTextBytes of text); returns the length written. In order:
//   1. only the first Tarvo_DebugLine_MaxInputBytes bytes are read;
//   2. every run that also occurs in a secret or in the form (see Tarvo_DebugLine_SecretRunBytes)
//      becomes Tarvo_DebugLine_Redacted, runs that touch or overlap one mark;
//   3. what a viewer would break a line on or not show becomes a blank: C0 controls and DEL, C1
//      controls (U+0080 to U+009F), U+2028 and U+2029; double quotes become single ones, bytes
//      that are no UTF-8 U+FFFD;
//   4. in each word (a run without blanks) that holds "://", what follows the URL's host and port
//      (path, query, fragment) is dropped and a user name and password become
//      Tarvo_DebugLine_Redacted; in any other word, what precedes its last "@" becomes
//      Tarvo_DebugLine_Redacted and what follows a "?" is dropped;
//   5. a text still longer than the limit is cut at a character's start and ends in "...".
std::size_t Tarvo_DebugLine_Scrub(std::string_view text, const Tarvo_DebugSecrets& secrets, char* out,
                                  std::size_t capacity);
