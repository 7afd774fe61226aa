// What an upload attempt's form carries, kept for the debug output's scrub (base/form_bytes.h):
// the fields' names and values, the file name and the part of the file that a service or a proxy
// can plausibly quote back, its first and its last Tarvo_SentForm_EchoBytes. Those are read once
// at the attempt's start with positioned reads of the file the attempt has just opened and
// measured, so a file of any size costs the same: two reads of 64 KiB at most, into the set's own
// buffer, whatever the transfer does after. Nothing is indexed here: a line pays for the lookup
// only when it has a text to look up.
#pragma once

#include <cstdint>

#include "base/form_bytes.h"
#include "upload/form_upload.h"

inline constexpr std::uint32_t Tarvo_SentForm_EchoBytes = 64 * 1024;

// Empties set and fills it from content, whose file part has begun the attempt (its file open and
// measured). A file of up to twice the echo length is kept whole, as one piece; a longer one as
// its head and its tail, two pieces, so no window spans the gap between them. A part that can't
// be read or kept leaves the set incomplete (every window counts).
void Tarvo_SentForm_Gather(const Tarvo_FormContent* content, Tarvo_FormBytes* set);
