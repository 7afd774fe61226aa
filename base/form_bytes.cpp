// The form's windows in one open-addressing table with linear probing. The slot of a window is
// the high bits of its product with 2^64 / phi (Fibonacci hashing), which spreads windows that
// differ in any byte. What fills the table is the program's own form, so nobody outside chooses
// where its windows fall; the texts that are looked up only read it.
#include "base/form_bytes.h"

#include <bit>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::uint32_t kFirstSlotCount = 1024;  // a power of two
constexpr std::uint64_t kGoldenMultiplier = 0x9E3779B97F4A7C15ull;

std::uint64_t WindowAt(const char* bytes) {
  std::uint64_t window = 0;
  std::memcpy(&window, bytes, sizeof window);
  return window;
}

std::uint32_t SlotOf(std::uint64_t window, std::uint32_t slotCount) {
  // slotCount is 2^k: the top k bits of the product.
  return static_cast<std::uint32_t>((window * kGoldenMultiplier) >> (64 - std::countr_zero(slotCount)));
}

// Puts a non-zero window into slots that have room for it.
void Place(std::uint64_t* slots, std::uint32_t slotCount, std::uint64_t window, std::uint32_t* count) {
  for (std::uint32_t i = SlotOf(window, slotCount);; i = (i + 1) & (slotCount - 1)) {
    if (slots[i] == window) return;
    if (slots[i] == 0) {
      slots[i] = window;
      ++*count;
      return;
    }
  }
}

// Room for one more window at no more than three quarters load.
bool MakeRoom(Tarvo_FormBytes* set) {
  if (set->slots != nullptr && (std::uint64_t{set->count} + 1) * 4 <= std::uint64_t{set->slotCount} * 3)
    return true;
  const std::uint32_t slotCount = set->slots == nullptr ? kFirstSlotCount : set->slotCount * 2;
  if (slotCount == 0) return false;  // beyond 2^31 slots
  auto* slots = static_cast<std::uint64_t*>(std::calloc(slotCount, sizeof(std::uint64_t)));
  if (slots == nullptr) return false;
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < set->slotCount; ++i) {
    if (set->slots[i] != 0) Place(slots, slotCount, set->slots[i], &count);
  }
  std::free(set->slots);
  set->slots = slots;
  set->slotCount = slotCount;
  set->count = count;
  return true;
}

}  // namespace

bool Tarvo_FormBytes_Add(Tarvo_FormBytes* set, std::string_view bytes) {
  if (set->incomplete) return false;
  for (std::size_t at = 0; at + Tarvo_FormBytes_RunBytes <= bytes.size(); ++at) {
    const std::uint64_t window = WindowAt(bytes.data() + at);
    if (window == 0) {
      set->holdsZero = true;
      continue;
    }
    if (!MakeRoom(set)) {
      set->incomplete = true;
      return false;
    }
    Place(set->slots, set->slotCount, window, &set->count);
  }
  return true;
}

void Tarvo_FormBytes_MarkIncomplete(Tarvo_FormBytes* set) {
  set->incomplete = true;
}

bool Tarvo_FormBytes_Holds(const Tarvo_FormBytes* set, const char* window) {
  if (set->incomplete) return true;
  const std::uint64_t value = WindowAt(window);
  if (value == 0) return set->holdsZero;
  if (set->slots == nullptr) return false;
  for (std::uint32_t i = SlotOf(value, set->slotCount);; i = (i + 1) & (set->slotCount - 1)) {
    if (set->slots[i] == value) return true;
    if (set->slots[i] == 0) return false;
  }
}

void Tarvo_FormBytes_Clear(Tarvo_FormBytes* set) {
  if (set->slots != nullptr) std::memset(set->slots, 0, sizeof(std::uint64_t) * set->slotCount);
  set->count = 0;
  set->holdsZero = false;
  set->incomplete = false;
}

void Tarvo_FormBytes_Release(Tarvo_FormBytes* set) {
  std::free(set->slots);
  *set = Tarvo_FormBytes{};
}
