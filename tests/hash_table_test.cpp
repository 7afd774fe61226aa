// The Robin Hood hash table: slot geometry, placement and displacement, wrap-around, growth,
// replacement, destruction and allocation failure. A fixed hash hook (the element's "home"
// field) makes every placement exact.
#include "base/hash_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "base/siphash.h"

namespace {

// Each test drives a table through the fixture's Make, Put and Find, then checks the raw slot
// bytes through ReadSlot, so a wrong layout shows even where lookups still succeed. The hooks
// handed to the table report through globals: compare calls, freed ids, allocations made and
// blocks held. SetUp resets those globals before each test, and TearDown destroys the table and
// checks that no counted block is left. A test that destroys its table itself must therefore set
// the fixture's pointer to null afterwards.
struct Element {
  std::uint64_t hash;  // what the hash hook returns
  std::uint32_t id;    // the key, for the compare hook
  std::uint32_t payload;
};

std::uint64_t FixedHash(const void* element, std::uint64_t, std::uint64_t) {
  return static_cast<const Element*>(element)->hash;
}

int compareCalls = 0;
// Counts its calls so that a test can tell a probe that stopped at an empty slot from one that
// compared and found no match.
std::int32_t CompareIds(const void* a, const void* b, void*) {
  ++compareCalls;
  const auto x = static_cast<const Element*>(a)->id;
  const auto y = static_cast<const Element*>(b)->id;
  return x == y ? 0 : (x < y ? -1 : 1);
}

std::vector<std::uint32_t> freedIds;
void RecordFree(void* element) {
  freedIds.push_back(static_cast<Element*>(element)->id);
}

// A counting allocator over malloc: allocations fail once failAfter successful ones were made
// (negative: never), and the blocks still held are counted.
int allocationsMade = 0;
int failAfter = -1;
int blocksHeld = 0;
void* CountingAlloc(std::size_t size) {
  // Only successes are counted, so once the limit is reached every further request fails until
  // failAfter is changed.
  if (failAfter >= 0 && allocationsMade >= failAfter) return nullptr;
  ++allocationsMade;
  ++blocksHeld;
  return std::malloc(size);
}
void CountingRelease(void* block) {
  // A null release is legal for free and must not lower the count, or a leaked block could be
  // hidden.
  if (block != nullptr) --blocksHeld;
  std::free(block);
}

struct Slot {
  std::uint64_t storedHash;
  std::uint32_t distance;
  Element element;
};

// Decodes a slot straight from the table's memory. Distance 0 marks an empty slot and 1 an element
// in its home slot; each step further adds one.
Slot ReadSlot(const Tarvo_HashTable* table, std::uint32_t index) {
  const unsigned char* bytes = table->slots + static_cast<std::size_t>(index) * table->slotSize;
  std::uint64_t header = 0;
  // The header is stored lowest byte first, so it is gathered from byte 7 down. Bytes 05 00 00 00
  // 00 00 01 00 give 0x0001000000000005: stored hash 5 in the low 48 bits, distance 1 in the top
  // 16.
  for (int i = 7; i >= 0; --i) header = (header << 8) | bytes[i];
  Slot slot{header & 0xffffffffffffull, static_cast<std::uint32_t>(header >> 48), {}};
  // Copied rather than cast: slot sizes are only multiples of four, while Element has a 64-bit
  // field.
  std::memcpy(&slot.element, bytes + 8, sizeof(Element));
  return slot;
}

class HashTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    compareCalls = 0;
    freedIds.clear();
    allocationsMade = 0;
    failAfter = -1;
    blocksHeld = 0;
  }
  void TearDown() override {
    // Tests may leave this null, after a failed Make or their own Destroy; Destroy accepts that.
    Tarvo_HashTable_Destroy(table);
    EXPECT_EQ(blocksHeld, 0);
  }

  // Overwrites the fixture's pointer without destroying the table it held, so a loop must destroy
  // the old one first. The seeds 1 and 2 have no effect, since FixedHash ignores them.
  Tarvo_HashTable* Make(std::uint32_t capacity, Tarvo_CompareHook compare = CompareIds,
                        Tarvo_ElementFreeHook freeHook = nullptr) {
    table = Tarvo_HashTable_Create(CountingAlloc, CountingRelease, sizeof(Element), capacity, 1, 2, FixedHash,
                                   compare, freeHook, nullptr);
    return table;
  }

  // Null means that no element was replaced. That covers a new element and also a put refused
  // because growth failed, so tests of failure look at outOfMemory and entryCount as well.
  void* Put(std::uint64_t hash, std::uint32_t id, std::uint32_t payload = 0) {
    const Element element{hash, id, payload};
    return Tarvo_HashTable_Put(table, &element);
  }

  // The key goes through the same hash hook as stored elements, so the caller must give the hash
  // used in the put. The payload plays no part in the match.
  const Element* Find(std::uint64_t hash, std::uint32_t id) {
    const Element key{hash, id, 0};
    return static_cast<const Element*>(Tarvo_HashTable_Find(table, &key));
  }

  Tarvo_HashTable* table = nullptr;
};

TEST_F(HashTableTest, CapacityGivesAPowerOfTwoSlotCountAndSixtyPercentThreshold) {
  struct Case {
    std::uint32_t capacity, slotCount, threshold;
  };
  // Capacity is raised to a power of two of at least 16, and the threshold is 60 percent of the
  // slots rounded down: 17 gives 32 slots, and 32 * 60 / 100 = 19.2 gives 19.
  const Case cases[] = {{0, 16, 9}, {16, 16, 9}, {17, 32, 19}, {33, 64, 38}, {100, 128, 76}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    ASSERT_NE(Make(c.capacity), nullptr);
    EXPECT_EQ(table->slotCount, c.slotCount);
    EXPECT_EQ(table->indexMask, c.slotCount - 1);
    EXPECT_EQ(table->growThreshold, c.threshold);
    EXPECT_EQ(table->loadPercent, 60);
    EXPECT_EQ(table->growShift, 1);
    EXPECT_EQ(table->entryCount, 0u);
    EXPECT_EQ(table->slotSize, 24u);  // 16-byte element + 8-byte header
    // Both scratch slots lie in the same block as the record, directly after it, so a table takes
    // two allocations: this block and the slot array.
    EXPECT_EQ(table->swapArea, reinterpret_cast<unsigned char*>(table) + sizeof(Tarvo_HashTable));
    EXPECT_EQ(table->carryArea, table->swapArea + table->slotSize);
    for (std::uint32_t i = 0; i < table->slotCount; ++i) EXPECT_EQ(ReadSlot(table, i).distance, 0u);
    Tarvo_HashTable_Destroy(table);
    table = nullptr;
  }
}

TEST_F(HashTableTest, SlotSizeIsTheElementPlusHeaderRaisedToAMultipleOfFour) {
  // Pairs of element size and expected slot size. For 5 bytes, 5 + 8 = 13 is raised to 16; for 44,
  // 52 is a multiple of four already.
  const std::uint32_t sizes[][2] = {{0, 8}, {1, 12}, {4, 12}, {5, 16}, {9, 20}, {44, 52}, {48, 56}};
  for (const auto& s : sizes) {
    Tarvo_HashTable* t =
        Tarvo_HashTable_Create(nullptr, nullptr, s[0], 0, 0, 0, FixedHash, nullptr, nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->slotSize, s[1]) << "element size " << s[0];
    Tarvo_HashTable_Destroy(t);
  }
}

TEST_F(HashTableTest, RobinHoodPlacementOfTheWorkedExample) {
  ASSERT_NE(Make(16), nullptr);
  // Homes 5, 5, 6, 5 in that order.
  EXPECT_EQ(Put(5, 1), nullptr);
  EXPECT_EQ(Put(5, 2), nullptr);
  EXPECT_EQ(Put(6, 3), nullptr);
  EXPECT_EQ(Put(5, 4), nullptr);
  EXPECT_EQ(table->entryCount, 4u);
  // Id 2 ties with id 1 at slot 5 and moves on to 6. Id 3, at home in 6, meets distance 2 with its
  // own 1 and goes to 7 with distance 2. Id 4 reaches slot 7 with distance 3, which beats 2, so it
  // takes the slot and id 3 is carried to 8 with distance 3.
  const std::uint32_t expected[][3] = {{5, 1, 1}, {6, 2, 2}, {7, 4, 3}, {8, 3, 3}};  // slot, id, distance
  for (const auto& e : expected) {
    const Slot slot = ReadSlot(table, e[0]);
    EXPECT_EQ(slot.element.id, e[1]) << "slot " << e[0];
    EXPECT_EQ(slot.distance, e[2]) << "slot " << e[0];
  }
  EXPECT_EQ(ReadSlot(table, 4).distance, 0u);
  EXPECT_EQ(ReadSlot(table, 9).distance, 0u);
  for (std::uint32_t id = 1; id <= 4; ++id) {
    const Element* found = Find(id == 3 ? 6 : 5, id);
    ASSERT_NE(found, nullptr) << id;
    EXPECT_EQ(found->id, id);
  }
  EXPECT_EQ(Find(5, 99), nullptr);  // same home, no such key: the probe ends at slot 9
}

TEST_F(HashTableTest, ProbesWrapFromTheLastSlotToSlotZero) {
  ASSERT_NE(Make(16), nullptr);
  EXPECT_EQ(Put(15, 1), nullptr);
  EXPECT_EQ(Put(15, 2), nullptr);
  EXPECT_EQ(ReadSlot(table, 15).element.id, 1u);
  // The second step from home 15 is (15 + 1) & 15 = 0. The distance goes on counting across the
  // wrap, and the stored hash stays 15.
  EXPECT_EQ(ReadSlot(table, 0).element.id, 2u);
  EXPECT_EQ(ReadSlot(table, 0).distance, 2u);
  EXPECT_EQ(ReadSlot(table, 0).storedHash, 15u);
  // An element whose home is slot 0 is pushed on to slot 1.
  EXPECT_EQ(Put(0, 3), nullptr);
  EXPECT_EQ(ReadSlot(table, 1).element.id, 3u);
  // Id 2 holds slot 0 with distance 2 against the newcomer's 1, so it is not displaced.
  EXPECT_EQ(ReadSlot(table, 1).distance, 2u);
  ASSERT_NE(Find(15, 2), nullptr);
  EXPECT_EQ(Find(15, 2)->id, 2u);
}

TEST_F(HashTableTest, FindOnAnEmptyTableComparesNothing) {
  ASSERT_NE(Make(0), nullptr);
  EXPECT_EQ(Find(3, 1), nullptr);
  EXPECT_EQ(compareCalls, 0);
}

TEST_F(HashTableTest, OnlyTheLowFortyEightBitsOfTheHashAreStoredAndCompared) {
  ASSERT_NE(Make(16, nullptr), nullptr);  // no compare hook: equal stored hashes are the same key
  EXPECT_EQ(Put(0x0001'0000'0000'0007ull, 1, 10), nullptr);
  // Both hashes have 7 in their low 48 bits and differ only above them, so this put replaces id 1
  // although the ids differ.
  auto* replaced = static_cast<Element*>(Put(0xffff'0000'0000'0007ull, 2, 20));
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(replaced->id, 1u);
  EXPECT_EQ(table->entryCount, 1u);
  EXPECT_EQ(ReadSlot(table, 7).storedHash, 7u);
}

TEST_F(HashTableTest, ReplacingPutHandsBackTheOldBytesAndKeepsTheCount) {
  ASSERT_NE(Make(16), nullptr);
  EXPECT_EQ(Put(5, 1, 100), nullptr);
  EXPECT_EQ(Put(5, 2, 200), nullptr);
  void* result = Put(5, 2, 201);
  // The old bytes are handed back in the table's own scratch slot, not in a block of the caller's,
  // so they must not be freed and are gone once the table is destroyed.
  ASSERT_EQ(result, table->swapArea);
  const auto* old = static_cast<const Element*>(result);
  EXPECT_EQ(old->id, 2u);
  EXPECT_EQ(old->payload, 200u);
  EXPECT_EQ(table->entryCount, 2u);
  const Slot slot = ReadSlot(table, 6);
  EXPECT_EQ(slot.element.payload, 201u);
  // The new bytes go into the slot the old ones held: home 5, slot 6, hence still distance 2.
  EXPECT_EQ(slot.distance, 2u);
  // Same hash, different key: a new element, not a replacement.
  EXPECT_EQ(Put(5, 3, 300), nullptr);
  EXPECT_EQ(table->entryCount, 3u);
}

// With 16 slots the threshold is 9: the tenth put grows to 32 slots first.
TEST_F(HashTableTest, PutAtTheThresholdDoublesTheTableEvenWhenItOnlyReplaces) {
  for (bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "replacing put" : "new put");
    ASSERT_NE(Make(16), nullptr);
    for (std::uint32_t id = 0; id < 8; ++id) EXPECT_EQ(Put(id * 3, id), nullptr);
    EXPECT_NE(Put(7 * 3, 7, 1), nullptr);  // a replacing put with 8 entries
    EXPECT_EQ(table->slotCount, 16u) << "8 entries: no growth";
    // The check comes before the insertion and sees 8 entries, below 9, so the ninth element still
    // fits without growth.
    EXPECT_EQ(Put(8 * 3, 8), nullptr);
    EXPECT_EQ(table->entryCount, 9u);
    EXPECT_EQ(table->slotCount, 16u);

    // With 9 entries the table grows before it looks for the key, so even overwriting id 0 doubles
    // it. Only the entry count and the result tell the two cases apart.
    void* result = replacing ? Put(0, 0, 5) : Put(40, 9);
    EXPECT_EQ(table->slotCount, 32u);
    EXPECT_EQ(table->indexMask, 31u);
    EXPECT_EQ(table->growThreshold, 19u);
    EXPECT_EQ(table->outOfMemory, 0);
    EXPECT_EQ(table->entryCount, replacing ? 9u : 10u);
    EXPECT_EQ(result != nullptr, replacing);
    // Every element sits in its new home (the hashes 0, 3, .., 24 and 40 don't collide in 32 slots).
    for (std::uint32_t id = 0; id <= 8; ++id) {
      const Slot slot = ReadSlot(table, id * 3);
      EXPECT_EQ(slot.element.id, id);
      EXPECT_EQ(slot.distance, 1u);
    }
    if (!replacing) {
      EXPECT_EQ(ReadSlot(table, 40 & 31).element.id, 9u);
    }
    Tarvo_HashTable_Destroy(table);
    table = nullptr;
  }
}

// Hashes 4 and 20 share home 4 in 16 slots and part in 32: growth re-places every element from
// its stored hash, in the old index order.
TEST_F(HashTableTest, GrowthRePlacesCollidingElementsFromTheirStoredHashes) {
  ASSERT_NE(Make(16), nullptr);
  // Even ids and id 9 get hash 4, the other odd ids 20. Both give 4 under mask 15, but 4 and 20
  // under mask 31.
  auto hashOf = [](std::uint32_t id) -> std::uint64_t { return (id % 2 == 0 || id == 9) ? 4 : 20; };
  for (std::uint32_t id = 0; id < 9; ++id) EXPECT_EQ(Put(hashOf(id), id), nullptr);
  for (std::uint32_t id = 0; id < 9; ++id) {
    EXPECT_EQ(ReadSlot(table, 4 + id).element.id, id) << "equal distances never exchange";
    EXPECT_EQ(ReadSlot(table, 4 + id).distance, id + 1);
  }
  EXPECT_EQ(Put(hashOf(9), 9), nullptr);
  // Must hold before the rows below are read: slots 20 to 23 lie outside a 16-slot array.
  ASSERT_EQ(table->slotCount, 32u);
  // Ids 0 to 8 are moved in slot order, which here is id order, so each group keeps its order. Id
  // 9 is put only after the growth and lands behind the even ids, at distance 6.
  const std::uint32_t expected[][3] = {{4, 0, 1}, {5, 2, 2},  {6, 4, 3},  {7, 6, 4},  {8, 8, 5},
                                       {9, 9, 6}, {20, 1, 1}, {21, 3, 2}, {22, 5, 3}, {23, 7, 4}};
  for (const auto& e : expected) {
    const Slot slot = ReadSlot(table, e[0]);
    EXPECT_EQ(slot.element.id, e[1]) << "slot " << e[0];
    EXPECT_EQ(slot.distance, e[2]) << "slot " << e[0];
  }
  for (std::uint32_t id = 0; id < 10; ++id) EXPECT_NE(Find(hashOf(id), id), nullptr) << id;
}

TEST_F(HashTableTest, ManyElementsUnderARealHashStayFindable) {
  table = Tarvo_HashTable_Create(
      CountingAlloc, CountingRelease, sizeof(Element), 0, 0x1234, 0x5678,
      [](const void* e, std::uint64_t a, std::uint64_t b) {
        const std::uint32_t id = static_cast<const Element*>(e)->id;
        return Tarvo_SipHash24(&id, sizeof(id), a, b);
      },
      CompareIds, nullptr, nullptr);
  ASSERT_NE(table, nullptr);
  for (std::uint32_t id = 0; id < 2000; ++id) {
    // The hash field stays 0 because this test's hook hashes the id with the table's two seeds
    // instead.
    const Element element{0, id, id * 7};
    ASSERT_EQ(Tarvo_HashTable_Put(table, &element), nullptr);
  }
  EXPECT_EQ(table->entryCount, 2000u);
  // 2048 slots have a threshold of 1228, too low for 2000 entries; 4096 allow 2457. Starting from
  // 16 slots, that takes eight doublings.
  EXPECT_EQ(table->slotCount, 4096u);
  EXPECT_LE(table->entryCount, table->growThreshold);
  for (std::uint32_t id = 0; id < 2000; ++id) {
    const Element key{0, id, 0};
    const auto* found = static_cast<const Element*>(Tarvo_HashTable_Find(table, &key));
    ASSERT_NE(found, nullptr) << id;
    EXPECT_EQ(found->payload, id * 7);
  }
  const Element missing{0, 5000, 0};
  EXPECT_EQ(Tarvo_HashTable_Find(table, &missing), nullptr);
}

TEST_F(HashTableTest, DestroyFreesEveryStoredElementOnceAndIgnoresNull) {
  Tarvo_HashTable_Destroy(nullptr);
  ASSERT_NE(Make(16, CompareIds, RecordFree), nullptr);
  for (std::uint32_t id = 1; id <= 12; ++id) EXPECT_EQ(Put(id % 5, id), nullptr);  // grows once
  // The replaced bytes of id 2 go back to the caller, so the free hook must later see that id
  // once, for the new element, and 13 puts lead to 12 frees.
  EXPECT_NE(Put(2, 2, 9), nullptr);                                                // a replacement
  EXPECT_TRUE(freedIds.empty()) << "puts never call the free hook";
  Tarvo_HashTable_Destroy(table);
  table = nullptr;
  // A multiset keeps duplicates, so an element freed twice would show as a count of 2.
  std::multiset<std::uint32_t> freed(freedIds.begin(), freedIds.end());
  EXPECT_EQ(freed.size(), 12u);
  for (std::uint32_t id = 1; id <= 12; ++id) EXPECT_EQ(freed.count(id), 1u) << id;
}

TEST_F(HashTableTest, CreateLeavesNothingAllocatedWhenAnAllocationFails) {
  for (int fail : {0, 1}) {
    allocationsMade = 0;
    failAfter = fail;
    EXPECT_EQ(Make(16), nullptr) << "failing allocation " << fail;
    // With one allocation allowed, Create already holds a block when the second request fails and
    // has to release it.
    EXPECT_EQ(blocksHeld, 0);
  }
}

TEST_F(HashTableTest, FailedGrowthSetsOutOfMemoryAndKeepsTheTableUsable) {
  ASSERT_NE(Make(16), nullptr);
  for (std::uint32_t id = 0; id < 9; ++id) EXPECT_EQ(Put(id, id, id), nullptr);
  // The record and the slot array are the two allocations so far; growth needs two more.
  for (int allowed : {0, 1}) {
    // Counted from the allocations made so far, so the rounds fail the first and then the second
    // allocation of the growth.
    failAfter = allocationsMade + allowed;
    // Null looks the same as a successful new put; the flag, the unchanged count and the failed
    // lookup show that nothing was stored.
    EXPECT_EQ(Put(20, 20), nullptr);
    EXPECT_EQ(table->outOfMemory, 1);
    EXPECT_EQ(table->slotCount, 16u);
    EXPECT_EQ(table->entryCount, 9u);
    EXPECT_EQ(Find(20, 20), nullptr);
    EXPECT_EQ(blocksHeld, 2) << "a failed growth keeps nothing";
  }
  for (std::uint32_t id = 0; id < 9; ++id) {
    ASSERT_NE(Find(id, id), nullptr);
    EXPECT_EQ(Find(id, id)->payload, id);
  }
  failAfter = -1;
  // The count is still at the threshold, so this put tries the growth again; success clears the
  // flag.
  EXPECT_EQ(Put(20, 20), nullptr);
  EXPECT_EQ(table->outOfMemory, 0);
  EXPECT_EQ(table->slotCount, 32u);
  EXPECT_EQ(table->entryCount, 10u);
  EXPECT_NE(Find(20, 20), nullptr);
}

TEST_F(HashTableTest, RebuildRefusesACapacityTooSmallForTheEntries) {
  ASSERT_NE(Make(64), nullptr);
  for (std::uint32_t id = 0; id < 20; ++id) EXPECT_EQ(Put(id, id), nullptr);
  // 16 slots have a threshold of 9, below the 20 entries, so the call returns false and leaves the
  // table as it was. Capacity 40 gives 64 slots with a threshold of 38, which is enough.
  EXPECT_FALSE(Tarvo_HashTable_Rebuild(table, 16));
  EXPECT_EQ(table->slotCount, 64u);
  EXPECT_TRUE(Tarvo_HashTable_Rebuild(table, 40));
  EXPECT_EQ(table->slotCount, 64u);
  EXPECT_EQ(table->entryCount, 20u);
  for (std::uint32_t id = 0; id < 20; ++id) EXPECT_NE(Find(id, id), nullptr);
}

#ifndef NDEBUG
TEST_F(HashTableTest, DebugBuildsAbortOnABrokenInvariantAfterAPut) {
  // In this style the child process runs the test again from its start instead of continuing from
  // a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_NE(Make(16), nullptr);
  EXPECT_EQ(Put(3, 1), nullptr);
  // 5 stays below the threshold of 9, so the put does not grow the table first and the wrong count
  // reaches the check after it.
  table->entryCount = 5;  // no longer the number of occupied slots
  EXPECT_DEATH(Put(4, 2), "invariant broken: entryCount");
  // The put ran only in the child process; here the true count is restored before TearDown
  // destroys the table.
  table->entryCount = 1;
}
#endif

}  // namespace
