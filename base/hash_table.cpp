// Tarvo_HashTable: open addressing with Robin Hood displacement.
//
// One record block and one slot array:
//
//   record block:  [ Tarvo_HashTable ][ swapArea: one slot ][ carryArea: one slot ]
//   slots:         [ slot 0 ][ slot 1 ] ... [ slot slotCount-1 ]
//
//   slot:  [ header: 8 bytes, little-endian 64-bit word ][ element: elementSize bytes ][ pad ]
//   header bits 0..47:  storedHash, the low 48 bits of the element's hash
//   header bits 48..63: distance, 0 = empty slot, 1 = in its home slot, k = k - 1 slots after it
//
// slotSize is elementSize + 8 raised to a multiple of 4. slotCount is a power of two (at least
// 16), so the home slot is (hash AND indexMask) and the step from the last slot back to slot 0 is
// the same mask. Elements are stored by value and moved by byte copies.
//
// Robin Hood rule: a put carries its element forward from the home slot; at each occupied slot
// whose resident sits nearer to its own home than the carried element sits to its home (smaller
// distance), the two change places and the put goes on carrying the former resident. Equal
// distances do not exchange. Example in a 16-slot table, homes 5, 5, 6, 5 put in that order:
//
//   put A (home 5): slot 5 empty                           -> A at 5, distance 1
//   put B (home 5): slot 5 holds A (1, not < 1), go on      -> B at 6, distance 2
//   put C (home 6): slot 6 holds B (2 >= 1), slot 7 empty    -> C at 7, distance 2
//   put D (home 5): slot 5 A (1 >= 1); slot 6 B (2 >= 2, equal: no exchange);
//                   slot 7 C (2 < 3): D takes slot 7 with distance 3, C is carried on;
//                   slot 8 empty                            -> C at 8, distance 3
//
// Invariant (checked after every put in debug builds): entryCount equals the number of occupied
// slots; each occupied slot's distance is 1 + its offset from the home slot (wrapping); along the
// array a slot's distance is at most the previous slot's distance + 1 (an empty slot counts as
// 0); and at least one slot is empty, since entryCount never exceeds growThreshold (60 percent
// of slotCount), so every probe ends.
//
// Cost: find and put allocate nothing; a put at the threshold first doubles the array (one new
// array, every element moved once, no hook called).
#include "base/hash_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::uint32_t kHeaderSize = 8;
constexpr std::uint32_t kMinSlotCount = 16;
constexpr std::uint8_t kLoadPercent = 60;
constexpr std::uint8_t kGrowShift = 1;
constexpr std::uint64_t kHashMask = (std::uint64_t{1} << 48) - 1;

void* DefaultAlloc(std::size_t size) {
  return std::malloc(size);
}
void DefaultRelease(void* block) {
  std::free(block);
}

std::uint64_t LoadHeader(const unsigned char* slot) {
  std::uint64_t word = 0;
  for (int i = 7; i >= 0; --i) word = (word << 8) | slot[i];
  return word;
}

void StoreHeader(unsigned char* slot, std::uint64_t word) {
  for (int i = 0; i < 8; ++i) slot[i] = static_cast<unsigned char>(word >> (8 * i));
}

std::uint64_t StoredHash(std::uint64_t header) {
  return header & kHashMask;
}
std::uint32_t Distance(std::uint64_t header) {
  return static_cast<std::uint32_t>(header >> 48);
}
std::uint64_t MakeHeader(std::uint64_t storedHash, std::uint32_t distance) {
  return (storedHash & kHashMask) | (static_cast<std::uint64_t>(distance & 0xffffu) << 48);
}

unsigned char* SlotAt(const Tarvo_HashTable* table, std::uint32_t index) {
  return table->slots + static_cast<std::size_t>(index) * table->slotSize;
}

// The slot count for a capacity: 16, doubled until it holds capacity. 0 when it would not fit
// in 32 bits.
std::uint32_t SlotCountFor(std::uint32_t capacity) {
  std::uint64_t count = kMinSlotCount;
  while (count < capacity) count <<= 1;
  return count > 0x80000000ull ? 0 : static_cast<std::uint32_t>(count);
}

// Exchanges two whole slots through scratch.
void SwapSlots(unsigned char* a, unsigned char* b, unsigned char* scratch, std::uint32_t slotSize) {
  std::memcpy(scratch, a, slotSize);
  std::memcpy(a, b, slotSize);
  std::memcpy(b, scratch, slotSize);
}

// Carries the slot in the table's carryArea (header with distance 1 at index, its home, or
// further on) forward under the Robin Hood rule until it settles in an empty slot, and returns
// null. With matchKeys set, a resident with the carried element's key stops the walk first and
// that slot is returned; by the Robin Hood order such a resident is met before any exchange, so
// nothing has moved then.
unsigned char* CarryForward(Tarvo_HashTable* table, std::uint32_t index, bool matchKeys) {
  unsigned char* carry = table->carryArea;
  for (;;) {
    unsigned char* slot = SlotAt(table, index);
    const std::uint64_t resident = LoadHeader(slot);
    const std::uint64_t carried = LoadHeader(carry);
    if (Distance(resident) == 0) {
      std::memcpy(slot, carry, table->slotSize);
      return nullptr;
    }
    if (matchKeys && StoredHash(resident) == StoredHash(carried) &&
        (table->compareHook == nullptr ||
         table->compareHook(carry + kHeaderSize, slot + kHeaderSize, table->hookData) == 0)) {
      return slot;
    }
    if (Distance(resident) < Distance(carried)) SwapSlots(slot, carry, table->swapArea, table->slotSize);
    index = (index + 1) & table->indexMask;
    const std::uint64_t next = LoadHeader(carry);
    StoreHeader(carry, MakeHeader(StoredHash(next), Distance(next) + 1));
  }
}

#ifndef NDEBUG
[[noreturn]] void InvariantFailed(const char* what) {
  std::fprintf(stderr, "Tarvo_HashTable invariant broken: %s\n", what);
  std::abort();
}

void CheckInvariants(const Tarvo_HashTable* table) {
  std::uint32_t occupied = 0;
  std::uint32_t previousDistance = Distance(LoadHeader(SlotAt(table, table->indexMask)));
  for (std::uint32_t i = 0; i < table->slotCount; ++i) {
    const std::uint64_t header = LoadHeader(SlotAt(table, i));
    const std::uint32_t distance = Distance(header);
    if (distance != 0) {
      ++occupied;
      const std::uint32_t home = static_cast<std::uint32_t>(StoredHash(header)) & table->indexMask;
      if (distance != 1 + ((i - home) & table->indexMask))
        InvariantFailed("distance is not 1 + offset from home");
    }
    if (distance > previousDistance + 1) InvariantFailed("Robin Hood ordering");
    previousDistance = distance;
  }
  if (occupied != table->entryCount) InvariantFailed("entryCount differs from the occupied slots");
  if (occupied >= table->slotCount) InvariantFailed("no empty slot");
}
#endif

}  // namespace

Tarvo_HashTable* Tarvo_HashTable_Create(Tarvo_AllocHook allocHook, Tarvo_ReleaseHook releaseHook,
                                        std::uint32_t elementSize, std::uint32_t capacity,
                                        std::uint64_t hashSeedA, std::uint64_t hashSeedB,
                                        Tarvo_HashHook hashHook, Tarvo_CompareHook compareHook,
                                        Tarvo_ElementFreeHook elementFreeHook, void* hookData) {
  if (allocHook == nullptr) allocHook = DefaultAlloc;
  if (releaseHook == nullptr) releaseHook = DefaultRelease;
  const std::uint32_t slotCount = SlotCountFor(capacity);
  const std::uint64_t rawSlotSize = std::uint64_t{elementSize} + kHeaderSize;
  const std::uint64_t slotSize64 = (rawSlotSize + 3) & ~std::uint64_t{3};
  if (slotCount == 0 || hashHook == nullptr || slotSize64 > 0xffffffffull) return nullptr;
  const auto slotSize = static_cast<std::uint32_t>(slotSize64);
  const std::uint64_t arrayBytes = slotSize64 * slotCount;
  if (arrayBytes > SIZE_MAX) return nullptr;

  auto* block = static_cast<unsigned char*>(allocHook(sizeof(Tarvo_HashTable) + 2 * std::size_t{slotSize}));
  if (block == nullptr) return nullptr;
  auto* table = reinterpret_cast<Tarvo_HashTable*>(block);
  std::memset(table, 0, sizeof(Tarvo_HashTable));
  table->allocHook = allocHook;
  table->releaseHook = releaseHook;
  table->elementSize = elementSize;
  table->hashSeedA = hashSeedA;
  table->hashSeedB = hashSeedB;
  table->hashHook = hashHook;
  table->compareHook = compareHook;
  table->elementFreeHook = elementFreeHook;
  table->hookData = hookData;
  table->slotSize = slotSize;
  table->slotCount = slotCount;
  table->indexMask = slotCount - 1;
  table->swapArea = block + sizeof(Tarvo_HashTable);
  table->carryArea = table->swapArea + slotSize;

  table->slots = static_cast<unsigned char*>(allocHook(static_cast<std::size_t>(arrayBytes)));
  if (table->slots == nullptr) {
    releaseHook(block);
    return nullptr;
  }
  std::memset(table->slots, 0, static_cast<std::size_t>(arrayBytes));
  table->loadPercent = kLoadPercent;
  table->growShift = kGrowShift;
  table->growThreshold = static_cast<std::uint32_t>(std::uint64_t{slotCount} * kLoadPercent / 100);
  return table;
}

void* Tarvo_HashTable_Find(Tarvo_HashTable* table, const void* key) {
  const std::uint64_t hash = table->hashHook(key, table->hashSeedA, table->hashSeedB) & kHashMask;
  std::uint32_t index = static_cast<std::uint32_t>(hash) & table->indexMask;
  for (;;) {
    unsigned char* slot = SlotAt(table, index);
    const std::uint64_t header = LoadHeader(slot);
    if (Distance(header) == 0) return nullptr;
    if (StoredHash(header) == hash && (table->compareHook == nullptr ||
                                       table->compareHook(key, slot + kHeaderSize, table->hookData) == 0)) {
      return slot + kHeaderSize;
    }
    index = (index + 1) & table->indexMask;
  }
}

void* Tarvo_HashTable_Put(Tarvo_HashTable* table, const void* element) {
  table->outOfMemory = 0;
  if (table->entryCount >= table->growThreshold) {
    const bool fits = table->slotCount <= (0x80000000u >> table->growShift);
    if (!fits || !Tarvo_HashTable_Rebuild(table, table->slotCount << table->growShift)) {
      table->outOfMemory = 1;
      return nullptr;
    }
  }

  const std::uint64_t hash = table->hashHook(element, table->hashSeedA, table->hashSeedB) & kHashMask;
  unsigned char* carry = table->carryArea;
  StoreHeader(carry, MakeHeader(hash, 1));
  std::memcpy(carry + kHeaderSize, element, table->elementSize);

  void* result = nullptr;
  unsigned char* match = CarryForward(table, static_cast<std::uint32_t>(hash) & table->indexMask, true);
  if (match == nullptr) {
    ++table->entryCount;
  } else {
    // Replacement: the old element's bytes go to swapArea for the caller; the header stays.
    std::memcpy(table->swapArea, match + kHeaderSize, table->elementSize);
    std::memcpy(match + kHeaderSize, carry + kHeaderSize, table->elementSize);
    result = table->swapArea;
  }
#ifndef NDEBUG
  CheckInvariants(table);
#endif
  return result;
}

bool Tarvo_HashTable_Rebuild(Tarvo_HashTable* table, std::uint32_t capacity) {
  Tarvo_HashTable* fresh = Tarvo_HashTable_Create(
      table->allocHook, table->releaseHook, table->elementSize, capacity, table->hashSeedA, table->hashSeedB,
      table->hashHook, table->compareHook, table->elementFreeHook, table->hookData);
  if (fresh == nullptr) return false;
  // Every element must fit under the new threshold, or a probe could run forever.
  if (table->entryCount > fresh->growThreshold) {
    fresh->releaseHook(fresh->slots);
    fresh->releaseHook(fresh);
    return false;
  }

  for (std::uint32_t i = 0; i < table->slotCount; ++i) {
    const unsigned char* old = SlotAt(table, i);
    const std::uint64_t oldHeader = LoadHeader(old);
    if (Distance(oldHeader) == 0) continue;
    std::memcpy(fresh->carryArea, old, fresh->slotSize);
    StoreHeader(fresh->carryArea, MakeHeader(StoredHash(oldHeader), 1));
    // Stored keys are distinct, so no key is looked for.
    CarryForward(fresh, static_cast<std::uint32_t>(StoredHash(oldHeader)) & fresh->indexMask, false);
  }

  table->releaseHook(table->slots);
  table->slots = fresh->slots;
  table->slotCount = fresh->slotCount;
  table->indexMask = fresh->indexMask;
  table->growThreshold = fresh->growThreshold;
  fresh->releaseHook(fresh);
  return true;
}

void Tarvo_HashTable_Destroy(Tarvo_HashTable* table) {
  if (table == nullptr) return;
  if (table->elementFreeHook != nullptr) {
    for (std::uint32_t i = 0; i < table->slotCount; ++i) {
      unsigned char* slot = SlotAt(table, i);
      if (Distance(LoadHeader(slot)) != 0) table->elementFreeHook(slot + kHeaderSize);
    }
  }
  Tarvo_ReleaseHook release = table->releaseHook;
  release(table->slots);
  release(table);
}
