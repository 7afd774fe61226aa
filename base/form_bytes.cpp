// The form's pieces, each in a block of its own, and the question about a text answered from the
// text's side. The text's distinct windows go into a small open-addressing table (linear probing,
// the slot of a window the high bits of its product with 2^64 / phi, which spreads windows that
// differ in any byte) with a bit filter in front of it keyed by more of the same bits, and every
// two bytes that stand next to each other in the text get a bit in a map of 65536. A piece is
// then read at every seventh position only: where its two bytes there are in the map, the seven
// windows of the piece that hold them are looked up. The table holds positions in the text, not
// the windows, so it is small enough for the stack and the cache; a hit is always a real one,
// since the windows themselves are compared.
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
constexpr std::size_t kPairs = 65536;  // values of two bytes
constexpr std::size_t kStride =
    kWindow - 1;  // a window holds the two bytes at one of every kStride positions
static_assert((std::size_t{1} << kMaxSlotBits) >= 2 * kMaxWindows);
static_assert(kMaxWindows < 0xFFFF, "a slot holds a position + 1 in 16 bits");

std::uint64_t WindowAt(const char* bytes) {
  std::uint64_t window = 0;
  std::memcpy(&window, bytes, sizeof window);
  return window;
}

// The two bytes at bytes[0..1] as one number.
std::size_t PairAt(const char* bytes) {
  std::uint16_t pair = 0;
  std::memcpy(&pair, bytes, sizeof pair);
  return pair;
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
  std::uint64_t pairs[kPairs / 64];  // one bit per two bytes that occur next to each other in the text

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
    std::memset(pairs, 0, sizeof pairs);
    for (std::size_t at = 0; at + 1 < t.size(); ++at) {
      const std::size_t pair = PairAt(text + at);
      pairs[pair / 64] |= std::uint64_t{1} << (pair % 64);
    }
    for (std::size_t at = 0; at < count; ++at) {
      const std::uint64_t window = WindowAt(text + at);
      const std::uint64_t hash = window * kGoldenMultiplier;
      const std::size_t bit = BitOf(hash);
      filter[bit / 64] |= std::uint64_t{1} << (bit % 64);
      first[at] = static_cast<std::uint16_t>(Find(window, hash, true, at));
    }
  }

  // Notes every window of the text that occurs in bytes. Any 8 bytes hold the two bytes at one
  // of every kStride positions, so the scan tests only those positions against the text's pairs;
  // where a pair is one of the text's, the windows that hold it there are looked up. The tests are
  // independent of each other, so the processor runs several at once.
  void Scan(const char* bytes, std::size_t length) {
    if (length < kWindow) return;
    for (std::size_t at = 0; at + 2 <= length; at += kStride) {
      const std::size_t pair = PairAt(bytes + at);
      if (((pairs[pair / 64] >> (pair % 64)) & 1u) == 0) continue;
      const std::size_t last = std::min(at, length - kWindow);
      for (std::size_t start = at >= kWindow - 2 ? at - (kWindow - 2) : 0; start <= last; ++start) {
        const std::uint64_t window = WindowAt(bytes + start);
        const std::uint64_t hash = window * kGoldenMultiplier;
        if (!MayHold(hash)) continue;
        const std::size_t where = Find(window, hash, false, 0);
        if (where != kMaxWindows) found[where] = true;
      }
    }
  }
};

}  // namespace

char* Tarvo_FormBytes_AddSpace(Tarvo_FormBytes* set, std::size_t count) {
  if (set->incomplete) return nullptr;
  if (set->pieceCount == set->pieceCapacity) {
    const std::size_t capacity = set->pieceCapacity == 0 ? 8 : set->pieceCapacity * 2;
    auto* pieces =
        static_cast<Tarvo_FormPiece*>(std::realloc(set->pieces, capacity * sizeof(Tarvo_FormPiece)));
    if (pieces == nullptr) {
      set->incomplete = true;
      return nullptr;
    }
    std::fill(pieces + set->pieceCapacity, pieces + capacity, Tarvo_FormPiece{});
    set->pieces = pieces;
    set->pieceCapacity = capacity;
  }
  Tarvo_FormPiece& piece = set->pieces[set->pieceCount];
  if (piece.capacity < count) {
    // The block kept from an earlier form is too small: a new one (the old bytes are not copied).
    std::free(piece.bytes);
    piece = Tarvo_FormPiece{};
    piece.bytes = static_cast<char*>(std::malloc(count));
    if (piece.bytes == nullptr) {
      set->incomplete = true;
      return nullptr;
    }
    piece.capacity = count;
  }
  piece.length = count;
  ++set->pieceCount;
  return piece.bytes;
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
  for (std::size_t i = 0; i < set->pieceCount; ++i) windows.Scan(set->pieces[i].bytes, set->pieces[i].length);
  for (std::size_t at = 0; at < windows.count; ++at) {
    if (windows.found[windows.first[at]]) std::fill(taken + at, taken + at + kWindow, true);
  }
}

void Tarvo_FormBytes_Clear(Tarvo_FormBytes* set) {
  set->pieceCount = 0;
  set->incomplete = false;
}

void Tarvo_FormBytes_Release(Tarvo_FormBytes* set) {
  for (std::size_t i = 0; i < set->pieceCapacity; ++i) std::free(set->pieces[i].bytes);
  std::free(set->pieces);
  *set = Tarvo_FormBytes{};
}
