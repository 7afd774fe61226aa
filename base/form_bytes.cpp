// The form's pieces in one growing buffer, and the question about a text answered from the text's
// side: the text's distinct windows go into a small open-addressing table (linear probing, the
// slot of a window the high bits of its product with 2^64 / phi, which spreads windows that differ
// in any byte), with a bit filter in front of it keyed by more of the same bits; then each window
// of each piece is tested against the filter, and looked up in the table only when its bit is
// set. The table holds positions in the text, not the windows, so it is small enough for the
// stack and the cache; a hit is always a real one, since the windows themselves are compared.
#include "base/form_bytes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kWindow = Tarvo_FormBytes_RunBytes;
constexpr std::size_t kMaxWindows = Tarvo_FormBytes_MaxTextBytes - kWindow + 1;
constexpr unsigned kMinSlotBits = 4;
constexpr unsigned kMaxSlotBits = 12;  // 4096 slots: at most half full
constexpr unsigned kMaxFilterBits = 16;
constexpr std::uint64_t kGoldenMultiplier = 0x9E3779B97F4A7C15ull;
static_assert((std::size_t{1} << kMaxSlotBits) >= 2 * kMaxWindows);
static_assert(kMaxWindows < 0xFFFF, "a slot holds a position + 1 in 16 bits");

std::uint64_t WindowAt(const char* bytes) {
  std::uint64_t window = 0;
  std::memcpy(&window, bytes, sizeof window);
  return window;
}

// The distinct windows of one text.
struct TextWindows {
  const char* text;
  std::size_t count;  // windows in the text
  unsigned slotBits;
  unsigned filterBits;
  std::uint16_t slots[std::size_t{1} << kMaxSlotBits];  // 1 + where a distinct window first occurs; 0: empty
  std::uint64_t filter[(std::size_t{1} << kMaxFilterBits) / 64];  // one bit set per window's hash
  std::uint16_t first[kMaxWindows];  // for each position, where its window first occurs
  bool found[kMaxWindows];           // by first position: the window occurs in a piece

  std::size_t SlotOf(std::uint64_t hash) const { return static_cast<std::size_t>(hash >> (64 - slotBits)); }
  std::size_t BitOf(std::uint64_t hash) const { return static_cast<std::size_t>(hash >> (64 - filterBits)); }
  bool MayHold(std::uint64_t hash) const {
    const std::size_t bit = BitOf(hash);
    return ((filter[bit / 64] >> (bit % 64)) & 1u) != 0;
  }

  // Where window first occurs in the text; kMaxWindows when it does not. With add set, a window
  // that is not there yet is entered as occurring first at position at.
  std::size_t Find(std::uint64_t window, std::uint64_t hash, bool add, std::size_t at) {
    const std::size_t mask = (std::size_t{1} << slotBits) - 1;
    for (std::size_t i = SlotOf(hash);; i = (i + 1) & mask) {
      if (slots[i] == 0) {
        if (!add) return kMaxWindows;
        slots[i] = static_cast<std::uint16_t>(at + 1);
        return at;
      }
      if (WindowAt(text + slots[i] - 1) == window) return slots[i] - 1u;
    }
  }

  void Build(std::string_view t) {
    text = t.data();
    count = t.size() - kWindow + 1;
    slotBits = kMinSlotBits;
    while ((std::size_t{1} << slotBits) < 2 * count) ++slotBits;
    filterBits = std::min(kMaxFilterBits, slotBits + 5);
    std::memset(slots, 0, sizeof slots[0] << slotBits);
    std::memset(filter, 0, sizeof filter[0] * ((std::size_t{1} << filterBits) / 64));
    std::memset(found, 0, count);
    for (std::size_t at = 0; at < count; ++at) {
      const std::uint64_t window = WindowAt(text + at);
      const std::uint64_t hash = window * kGoldenMultiplier;
      const std::size_t bit = BitOf(hash);
      filter[bit / 64] |= std::uint64_t{1} << (bit % 64);
      first[at] = static_cast<std::uint16_t>(Find(window, hash, true, at));
    }
  }

  // Notes every window of the text that occurs in bytes.
  void Scan(const char* bytes, std::size_t length) {
    for (std::size_t at = 0; at + kWindow <= length; ++at) {
      const std::uint64_t window = WindowAt(bytes + at);
      const std::uint64_t hash = window * kGoldenMultiplier;
      if (!MayHold(hash)) continue;
      const std::size_t where = Find(window, hash, false, 0);
      if (where != kMaxWindows) found[where] = true;
    }
  }
};

// Room for count more bytes in the buffer.
bool MakeByteRoom(Tarvo_FormBytes* set, std::size_t count) {
  if (count <= set->capacity - set->length) return true;
  if (count > SIZE_MAX / 2 - set->length) return false;
  const std::size_t capacity = std::max(set->length + count, set->capacity * 2);
  auto* bytes = static_cast<char*>(std::realloc(set->bytes, capacity));
  if (bytes == nullptr) return false;
  set->bytes = bytes;
  set->capacity = capacity;
  return true;
}

// Room for one more piece of count bytes.
bool MakeRoom(Tarvo_FormBytes* set, std::size_t count) {
  if (set->pieceCount == set->pieceCapacity) {
    const std::size_t pieces = set->pieceCapacity == 0 ? 16 : set->pieceCapacity * 2;
    auto* ends = static_cast<std::size_t*>(std::realloc(set->ends, pieces * sizeof(std::size_t)));
    if (ends == nullptr) return false;
    set->ends = ends;
    set->pieceCapacity = pieces;
  }
  return MakeByteRoom(set, count);
}

}  // namespace

bool Tarvo_FormBytes_Reserve(Tarvo_FormBytes* set, std::size_t count) {
  return MakeByteRoom(set, count);
}

char* Tarvo_FormBytes_AddSpace(Tarvo_FormBytes* set, std::size_t count) {
  if (set->incomplete) return nullptr;
  if (!MakeRoom(set, count)) {
    set->incomplete = true;
    return nullptr;
  }
  char* piece = set->bytes + set->length;
  set->length += count;
  set->ends[set->pieceCount++] = set->length;
  return piece;
}

bool Tarvo_FormBytes_Add(Tarvo_FormBytes* set, std::string_view bytes) {
  if (set->incomplete) return false;
  if (bytes.size() < kWindow) return true;
  char* piece = Tarvo_FormBytes_AddSpace(set, bytes.size());
  if (piece == nullptr) return false;
  std::memcpy(piece, bytes.data(), bytes.size());
  return true;
}

void Tarvo_FormBytes_MarkIncomplete(Tarvo_FormBytes* set) {
  set->incomplete = true;
}

void Tarvo_FormBytes_MarkEchoes(const Tarvo_FormBytes* set, std::string_view text, bool* taken) {
  text = text.substr(0, Tarvo_FormBytes_MaxTextBytes);
  if (set == nullptr || text.size() < kWindow) return;
  if (set->incomplete) {
    std::fill(taken, taken + text.size(), true);
    return;
  }
  if (set->pieceCount == 0) return;
  TextWindows windows;
  windows.Build(text);
  std::size_t start = 0;
  for (std::size_t i = 0; i < set->pieceCount; ++i) {
    windows.Scan(set->bytes + start, set->ends[i] - start);
    start = set->ends[i];
  }
  for (std::size_t at = 0; at < windows.count; ++at) {
    if (windows.found[windows.first[at]]) std::fill(taken + at, taken + at + kWindow, true);
  }
}

void Tarvo_FormBytes_Clear(Tarvo_FormBytes* set) {
  set->length = 0;
  set->pieceCount = 0;
  set->incomplete = false;
}

void Tarvo_FormBytes_Release(Tarvo_FormBytes* set) {
  std::free(set->bytes);
  std::free(set->ends);
  *set = Tarvo_FormBytes{};
}
