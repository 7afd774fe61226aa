// The bytes a request's form carried, as the debug output's scrub looks for them: the pieces of the
// form (a field's name or value, the file's head or tail), each kept as a copy, and one question
// about a text: which of its bytes lie in a run of Tarvo_FormBytes_RunBytes bytes (a "window")
// that also occurs in a piece. No window spans two pieces.
//
// Keeping the pieces costs their copy and nothing else: no index of the form is ever built, and
// each piece has a block of its own, reused by the next form of the same shape. (The file's 64 KiB
// blocks stay below the size for which glibc maps every block fresh from the system; memory the
// process has not touched before still costs a page fault per 4 KiB on its first use, about 33
// for the 2 x 64 KiB of a photo.) A text that is asked about is indexed instead (at most
// Tarvo_FormBytes_MaxTextBytes, so at most 2041 windows, in tables of some KiB on the stack that
// stay in the cache), and the pieces are read once against them, at every seventh byte. A form of
// 2 x 64 KiB costs a few hundredths of a millisecond per text asked about, and nothing while no
// text is.
//
// A set that could not keep a piece (out of memory, or a piece that could not be read) takes
// every window for one of the form's, so that a text that might hold the missing bytes is taken
// out rather than shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr std::size_t Tarvo_FormBytes_RunBytes = 8;
// The longest text that Tarvo_FormBytes_MarkEchoes looks at.
inline constexpr std::size_t Tarvo_FormBytes_MaxTextBytes = 2048;

// One piece: a block of its own, kept for the next form when the set is cleared.
struct Tarvo_FormPiece {
  char* bytes;
  std::size_t length;
  std::size_t capacity;
};

struct Tarvo_FormBytes {
  Tarvo_FormPiece* pieces;    // null until the first piece
  std::size_t pieceCount;     // pieces of the present form
  std::size_t pieceCapacity;  // pieces whose blocks are kept (from this form or an earlier one)
  bool incomplete;            // a piece went missing: every window counts as the form's
};

// Keeps a copy of bytes as a piece (nothing for a piece shorter than a window). False, and the set
// incomplete, when memory ran out.
bool Tarvo_FormBytes_Add(Tarvo_FormBytes* set, std::string_view bytes);
// Room for a piece of count bytes, which the caller fills before the set is asked about; null,
// and the set incomplete, when memory ran out (or the set already is).
char* Tarvo_FormBytes_AddSpace(Tarvo_FormBytes* set, std::size_t count);
// Makes the set incomplete: a piece of the form could not be kept.
void Tarvo_FormBytes_MarkIncomplete(Tarvo_FormBytes* set);
// Sets taken[i] for every byte text[i] that lies in a window of text that occurs in a piece (for
// every byte of a text of a window or more, when the set is incomplete); leaves the others as they
// are. Reads at most the first Tarvo_FormBytes_MaxTextBytes bytes of text; a null set marks
// nothing.
void Tarvo_FormBytes_MarkEchoes(const Tarvo_FormBytes* set, std::string_view text, bool* taken);
// Empties the set for the next form; its memory stays.
void Tarvo_FormBytes_Clear(Tarvo_FormBytes* set);
// Frees the memory; the set is then empty.
void Tarvo_FormBytes_Release(Tarvo_FormBytes* set);
