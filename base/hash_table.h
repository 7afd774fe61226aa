// Tarvo_HashTable: open addressing with Robin Hood displacement over one flat array of
// fixed-size slots. The layout of a slot and the probing rules are drawn in hash_table.cpp.
//
// Lifetime: an element pointer from Find points into the slot array and is valid until the next
// put, rebuild or destroy (a put may move elements or grow the array). The swapArea handed back by
// a replacing put is valid until the next put.
#pragma once

#include <cstddef>
#include <cstdint>

using Tarvo_AllocHook = void* (*)(std::size_t size);
using Tarvo_ReleaseHook = void (*)(void* block);
using Tarvo_HashHook = std::uint64_t (*)(const void* element, std::uint64_t seedA, std::uint64_t seedB);
using Tarvo_CompareHook = std::int32_t (*)(const void* a, const void* b, void* hookData);
using Tarvo_ElementFreeHook = void (*)(void* element);

struct Tarvo_HashTable {
  Tarvo_AllocHook allocHook;
  Tarvo_ReleaseHook releaseHook;
  std::uint32_t elementSize;
  std::uint64_t hashSeedA;
  std::uint64_t hashSeedB;
  Tarvo_HashHook hashHook;
  Tarvo_CompareHook compareHook;          // null: equal stored hashes are enough
  Tarvo_ElementFreeHook elementFreeHook;  // null: elements own nothing
  void* hookData;
  std::uint32_t slotSize;
  std::uint32_t slotCount;
  std::uint32_t entryCount;
  std::uint32_t indexMask;
  std::uint32_t growThreshold;
  std::uint8_t loadPercent;
  std::uint8_t growShift;
  std::uint8_t outOfMemory;
  unsigned char* slots;
  unsigned char* swapArea;
  unsigned char* carryArea;
};

[[nodiscard]] Tarvo_HashTable* Tarvo_HashTable_Create(Tarvo_AllocHook allocHook, Tarvo_ReleaseHook releaseHook,
                                                      std::uint32_t elementSize, std::uint32_t capacity,
                                                      std::uint64_t hashSeedA, std::uint64_t hashSeedB,
                                                      Tarvo_HashHook hashHook, Tarvo_CompareHook compareHook,
                                                      Tarvo_ElementFreeHook elementFreeHook, void* hookData);
void* Tarvo_HashTable_Find(Tarvo_HashTable* table, const void* key);
// Copies element in. Returns null when added (or when growth failed: outOfMemory is then set),
// or swapArea holding the bytes of the element it replaced.
void* Tarvo_HashTable_Put(Tarvo_HashTable* table, const void* element);
bool Tarvo_HashTable_Rebuild(Tarvo_HashTable* table, std::uint32_t capacity);
void Tarvo_HashTable_Destroy(Tarvo_HashTable* table);  // null is ignored
