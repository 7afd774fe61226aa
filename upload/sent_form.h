// What an upload attempt's form carries, gathered for the debug output's scrub (base/form_bytes.h):
// the fields' names and values, the file name and the part of the file that a service or a proxy
// can plausibly quote back, its first and its last Tarvo_SentForm_EchoBytes. Those are read once
// at the attempt's start with positioned reads of the file the attempt has just opened and
// measured, so a file of any size costs the same: two reads of 64 KiB at most, whatever the
// transfer does after.
#pragma once

#include <cstdint>

#include "base/form_bytes.h"
#include "upload/form_upload.h"

inline constexpr std::uint32_t Tarvo_SentForm_EchoBytes = 64 * 1024;

// Empties set and fills it from content, whose file part has begun the attempt (its file open and
// measured). A part that can't be read or held leaves the set incomplete (every window counts).
void Tarvo_SentForm_Gather(const Tarvo_FormContent* content, Tarvo_FormBytes* set);
