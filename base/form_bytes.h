// The bytes a request's form carried, as the debug output's scrub looks for them: the set of every
// run of Tarvo_FormBytes_RunBytes bytes (a "window") that occurs in the pieces added. A window is
// exactly one 64-bit value, so the set holds the windows themselves, not digests of them: a hit
// is never a false one. The set is one open-addressing table of 64-bit slots, grown by doubling
// at three quarters load; emptied for each attempt, it keeps its memory for the next.
//
// A set that could not take a piece whole (out of memory, or a piece that could not be read)
// answers "held" for every window from then on, so that a text that might hold the missing bytes
// is taken out rather than shown.
//
// Cost: 11 to 21 bytes of table per distinct window (8 bytes a slot, filled to between three
// eighths and three quarters); the head and tail of a file (2 x 64 KiB) and a form's fields give
// at most about 130 Ki windows: a table of 2^18 slots, 2 MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr std::size_t Tarvo_FormBytes_RunBytes = 8;

struct Tarvo_FormBytes {
  std::uint64_t* slots;  // null until the first window; a zero slot is empty
  std::uint32_t slotCount;
  std::uint32_t count;  // windows held in the slots
  bool holdsZero;       // the window of eight zero bytes, which has no slot
  bool incomplete;      // a piece went missing: every window counts as held
};

// Adds every window of bytes (nothing for a piece shorter than a window). False, and the set
// incomplete, when memory ran out.
bool Tarvo_FormBytes_Add(Tarvo_FormBytes* set, std::string_view bytes);
// Makes the set incomplete: a piece of the form could not be added.
void Tarvo_FormBytes_MarkIncomplete(Tarvo_FormBytes* set);
// Whether the window at window[0..7] is in the set (always, when the set is incomplete).
bool Tarvo_FormBytes_Holds(const Tarvo_FormBytes* set, const char* window);
// Empties the set for the next form; its memory stays.
void Tarvo_FormBytes_Clear(Tarvo_FormBytes* set);
// Frees the memory; the set is then empty.
void Tarvo_FormBytes_Release(Tarvo_FormBytes* set);
