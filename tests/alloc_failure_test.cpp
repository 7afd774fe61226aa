// Allocation failure, each allocation failed in turn: the text buffer, the joins, the error log,
// the host lists and region records, the hash table, the upload token parse, and over loopback
// the region cache's resolve and whole form uploads in file and stream mode, where every
// allocation of the run (ours, libcurl's, cJSON's) fails in turn.
//
// This program replaces the C library's malloc, calloc, realloc and free with thin wrappers over
// glibc's own (__libc_malloc and friends). Inside a probe scope, on the thread that opened it,
// the wrappers count the allocation calls, fail the Nth one, and remember every block handed out
// so that a block still held when the scope ends is a leak. Each scenario runs with N = 1, 2, 3...
// until a run makes fewer than N allocations, which is the run where nothing failed; every run
// must either succeed completely or report what the contract says for a failure, and must leave
// nothing allocated.
//
// Interposing malloc conflicts with AddressSanitizer's own allocator, so under ASan the wrappers
// are left out and the tests skip; the normal build runs them.
#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/hash_table.h"
#include "base/service_endpoints.h"
#include "base/siphash.h"
#include "base/text_buffer.h"
#include "base/text_join.h"
#include "http/http_client.h"
#include "http/http_post.h"
#include "http/transfer_log.h"
#include "region/region_cache.h"
#include "region/region_info.h"
#include "standins/storage/storage_server.h"
#include "tests/support/storage_standin.h"
#include "tests/support/temp_dir.h"
#include "upload/form_upload.h"
#include "upload/upload_token.h"

#if defined(__SANITIZE_ADDRESS__)
#define TARVO_ALLOC_PROBE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define TARVO_ALLOC_PROBE 0
#endif
#endif
#ifndef TARVO_ALLOC_PROBE
#define TARVO_ALLOC_PROBE 1
#endif

namespace {

// The probe's state. Plain globals: the wrappers must not allocate. Only the thread that armed
// the probe counts and fails its calls and records its blocks; a block may be freed on any
// thread (libcurl hands some to its resolver thread), so the table of held blocks is guarded by
// a spin lock, which allocates nothing.
constexpr std::size_t kMaxHeld = 4096;
struct ProbeState {
  std::atomic<bool> armed{false};  // counting and recording on `thread`
  bool failing = false;            // the Nth call fails
  bool suspended = false;          // inside pthread_create on the probe thread
  pthread_t thread{};
  long calls = 0;
  long failAt = 0;
  long failures = 0;
  void* held[kMaxHeld] = {};
  long heldCall[kMaxHeld] = {};  // the allocation call that made each held block
  std::size_t heldCount = 0;
  bool heldOverflow = false;
};
ProbeState probe;
std::atomic_flag heldLock = ATOMIC_FLAG_INIT;

struct HeldGuard {
  HeldGuard() {
    while (heldLock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~HeldGuard() { heldLock.clear(std::memory_order_release); }
  HeldGuard(const HeldGuard&) = delete;
  HeldGuard& operator=(const HeldGuard&) = delete;
};

bool OnProbeThread() {
  return probe.armed.load(std::memory_order_relaxed) && !probe.suspended &&
         pthread_equal(pthread_self(), probe.thread) != 0;
}

// True when this allocation call is the one to fail.
[[maybe_unused]] bool TakeAllocationCall() {
  if (!OnProbeThread()) return false;
  ++probe.calls;
  if (probe.failing && probe.calls == probe.failAt) {
    ++probe.failures;
    return true;
  }
  return false;
}

// Under the lock.
void AddHeld(void* block, long call) {
  if (probe.heldCount == kMaxHeld) {
    probe.heldOverflow = true;
    return;
  }
  probe.heldCall[probe.heldCount] = call;
  probe.held[probe.heldCount++] = block;
}

// Under the lock. Returns the call that made the block, or 0 when it was not held.
long RemoveHeld(void* block) {
  for (std::size_t i = 0; i < probe.heldCount; ++i) {
    if (probe.held[i] == block) {
      const long call = probe.heldCall[i];
      --probe.heldCount;
      probe.held[i] = probe.held[probe.heldCount];
      probe.heldCall[i] = probe.heldCall[probe.heldCount];
      return call;
    }
  }
  return 0;
}

[[maybe_unused]] void Remember(void* block) {
  if (block == nullptr || !OnProbeThread() || !probe.failing) return;
  HeldGuard guard;
  AddHeld(block, probe.calls);
}

[[maybe_unused]] void Forget(void* block) {
  if (block == nullptr || !probe.armed.load(std::memory_order_relaxed)) return;
  HeldGuard guard;
  RemoveHeld(block);
}

}  // namespace

#if TARVO_ALLOC_PROBE
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);

void* malloc(std::size_t size) {
  if (TakeAllocationCall()) return nullptr;
  void* block = __libc_malloc(size);
  Remember(block);
  return block;
}

void* calloc(std::size_t count, std::size_t size) {
  if (TakeAllocationCall()) return nullptr;
  void* block = __libc_calloc(count, size);
  Remember(block);
  return block;
}

void* realloc(void* block, std::size_t size) {
  if (block == nullptr) return malloc(size);
  if (TakeAllocationCall()) return nullptr;  // the old block stays as it was
  void* moved = __libc_realloc(block, size);
  if ((moved != nullptr || size == 0) && probe.armed.load(std::memory_order_relaxed)) {
    HeldGuard guard;
    const long heldSince = RemoveHeld(block);
    // A block that was held stays held under its new address, even once failing has stopped;
    // a new one is recorded like any allocation of the probe thread.
    if (moved != nullptr && heldSince != 0) {
      AddHeld(moved, heldSince);
    } else if (moved != nullptr && OnProbeThread() && probe.failing) {
      AddHeld(moved, probe.calls);
    }
  }
  return moved;
}

void free(void* block) {
  Forget(block);
  __libc_free(block);
}

// glibc keeps a finished thread's stack and its TLS vector for the next thread it creates, so
// what pthread_create allocates (libcurl starts a resolver thread when an address can't be taken
// literally) belongs to that cache, not to the code under test: neither counted nor recorded.
using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
PthreadCreate realPthreadCreate = reinterpret_cast<PthreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  const bool onProbeThread = OnProbeThread();
  if (onProbeThread) probe.suspended = true;
  if (realPthreadCreate == nullptr) {
    realPthreadCreate = reinterpret_cast<PthreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));
  }
  const int result = realPthreadCreate(thread, attr, start, arg);
  if (onProbeThread) probe.suspended = false;
  return result;
}
}  // extern "C"
#endif

namespace {

// One run of a scenario: arms the probe to fail allocation call failAt of this thread.
// StopFailing ends the injection and the recording of new blocks (the scenario then checks its
// results with gtest, which allocates); blocks recorded before stay tracked until freed.
class FailingRun {
 public:
  explicit FailingRun(long failAt) {
    probe.calls = 0;
    probe.failAt = failAt;
    probe.failures = 0;
    probe.heldCount = 0;
    probe.heldOverflow = false;
    probe.thread = pthread_self();
    probe.failing = true;
    probe.suspended = false;
    probe.armed = true;
  }
  ~FailingRun() { probe.armed = false; }
  FailingRun(const FailingRun&) = delete;
  FailingRun& operator=(const FailingRun&) = delete;

  void StopFailing() { probe.failing = false; }
  long Calls() const { return probe.calls; }
  long FailuresSoFar() const { return probe.failures; }
  bool Failed() const { return probe.failures > 0; }
  std::size_t HeldBlocks() const { return probe.heldCount; }
  // The allocation calls that made the blocks still held, for the failure message.
  std::string HeldCalls() const {
    std::string calls;
    for (std::size_t i = 0; i < probe.heldCount; ++i) calls += " #" + std::to_string(probe.heldCall[i]);
    return calls;
  }
  bool Overflowed() const { return probe.heldOverflow; }
};

// Runs scenario with allocation call 1, 2, 3... failing, until a run where no call failed.
// scenario(run) performs the operations, calls run.StopFailing(), checks and releases its
// results. Returns the number of allocation calls of the complete run.
template <typename Scenario>
long FailEachAllocationInTurn(Scenario scenario) {
  for (long n = 1; n < 100000; ++n) {
    FailingRun run(n);
    scenario(run);
    run.StopFailing();
    EXPECT_FALSE(run.Overflowed());
    EXPECT_EQ(run.HeldBlocks(), 0u) << "blocks leaked when allocation call " << n
                                    << " failed; they came from calls" << run.HeldCalls();
    if (!run.Failed()) {
      EXPECT_GE(n, 2) << "the scenario allocates nothing: no failure was ever injected";
      return n - 1;
    }
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "first failure above was with allocation call " << n << " failing";
      return -1;
    }
  }
  ADD_FAILURE() << "the scenario never ran to completion";
  return -1;
}

class AllocFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if !TARVO_ALLOC_PROBE
    GTEST_SKIP() << "malloc interposition is left out under AddressSanitizer";
#endif
    Tarvo_Format_InstallDirectives();
  }
};

TEST_F(AllocFailureTest, ProbeSeesAndFailsTheCallsOfItsOwnThread) {
  // The harness itself: without this, every other test here could pass vacuously.
  FailingRun run(2);
  void* first = std::malloc(8);
  void* second = std::malloc(8);
  void* third = std::calloc(2, 8);
  run.StopFailing();
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(run.Calls(), 3);
  EXPECT_EQ(run.HeldBlocks(), 2u);
  std::free(first);
  std::free(third);
  EXPECT_EQ(run.HeldBlocks(), 0u);
}

// Each step of the buffer scenario appends as one operation: all of its bytes or none.
struct BufferStep {
  const char* name;
  std::string addition;  // what the step appends when it succeeds
  // The result that the step reports: bytes appended, or for Terminate 1 when it gave begin.
  std::size_t (*apply)(Tarvo_TextBuffer* buffer);
};

const std::string kLong(3000, 'L');

const BufferStep kBufferSteps[] = {
    {"Append", "0123456789",
     [](Tarvo_TextBuffer* b) { return Tarvo_TextBuffer_Append(b, "0123456789", 10); }},
    {"AppendByte", "x",
     [](Tarvo_TextBuffer* b) {
       const std::size_t before = Tarvo_TextBuffer_Length(b);
       Tarvo_TextBuffer_AppendByte(b, 'x');
       return Tarvo_TextBuffer_Length(b) - before;
     }},
    {"AppendUnsigned", "18446744073709551615",
     [](Tarvo_TextBuffer* b) {
       const std::size_t before = Tarvo_TextBuffer_Length(b);
       Tarvo_TextBuffer_AppendUnsigned(b, UINT64_MAX);
       return Tarvo_TextBuffer_Length(b) - before;
     }},
    {"AppendSigned", "-9223372036854775808",
     [](Tarvo_TextBuffer* b) {
       const std::size_t before = Tarvo_TextBuffer_Length(b);
       Tarvo_TextBuffer_AppendSigned(b, INT64_MIN);
       return Tarvo_TextBuffer_Length(b) - before;
     }},
    {"AppendBase64", "YW55IGNhcm5hbCBwbGVhcw==",
     [](Tarvo_TextBuffer* b) {
       const std::size_t before = Tarvo_TextBuffer_Length(b);
       Tarvo_TextBuffer_AppendBase64(b, "any carnal pleas", 16);
       return Tarvo_TextBuffer_Length(b) - before;
     }},
    {"Append long", kLong,
     [](Tarvo_TextBuffer* b) { return Tarvo_TextBuffer_Append(b, kLong.data(), kLong.size()); }},
    {"Terminate", "",
     [](Tarvo_TextBuffer* b) { return std::size_t{Tarvo_TextBuffer_Terminate(b) != nullptr}; }},
};
constexpr std::size_t kStepCount = sizeof kBufferSteps / sizeof kBufferSteps[0];

TEST_F(AllocFailureTest, TextBufferAppendsAllOrNothingAndKeepsItsBlock) {
  // Terminate runs on a full buffer (capacity 4, then after each growth) only by chance, so a
  // second pass starts from a buffer filled exactly to its limit.
  for (const std::size_t fill : {std::size_t{0}, std::size_t{4}}) {
    SCOPED_TRACE(fill);
    const long calls = FailEachAllocationInTurn([&](FailingRun& run) {
      Tarvo_TextBuffer buffer;
      const bool created = Tarvo_TextBuffer_Create(&buffer, 4);
      if (!created) {
        run.StopFailing();
        EXPECT_TRUE(run.Failed());
        EXPECT_EQ(buffer.begin, nullptr);
        EXPECT_EQ(buffer.end, nullptr);
        EXPECT_EQ(buffer.limit, nullptr);
        return;
      }
      if (fill > 0) (void)Tarvo_TextBuffer_Append(&buffer, "abcd", fill);
      // Recorded while failing, checked afterwards (gtest allocates).
      struct Outcome {
        std::size_t reported, lengthBefore, lengthAfter, capacityBefore, capacityAfter;
        bool failedInside, terminated;
      } outcomes[kStepCount];
      for (std::size_t i = 0; i < kStepCount; ++i) {
        Outcome& o = outcomes[i];
        o.lengthBefore = Tarvo_TextBuffer_Length(&buffer);
        o.capacityBefore = Tarvo_TextBuffer_Capacity(&buffer);
        const long failuresBefore = run.FailuresSoFar();
        o.reported = kBufferSteps[i].apply(&buffer);
        o.failedInside = run.FailuresSoFar() != failuresBefore;
        o.lengthAfter = Tarvo_TextBuffer_Length(&buffer);
        o.capacityAfter = Tarvo_TextBuffer_Capacity(&buffer);
        o.terminated = o.reported == 1 && buffer.end < buffer.limit && *buffer.end == '\0';
      }
      run.StopFailing();

      std::string expected(std::string("abcd").substr(0, fill));
      for (std::size_t i = 0; i < kStepCount; ++i) {
        const BufferStep& step = kBufferSteps[i];
        const Outcome& o = outcomes[i];
        SCOPED_TRACE(step.name);
        const bool isTerminate = step.addition.empty();
        const bool succeeded = isTerminate ? o.reported == 1 : o.reported == step.addition.size();
        if (succeeded) {
          expected += step.addition;
          EXPECT_EQ(o.lengthAfter, o.lengthBefore + step.addition.size());
          if (isTerminate) {
            EXPECT_TRUE(o.terminated);
          }
        } else {
          // Only a failed allocation may make an append fail, and then nothing changes.
          EXPECT_TRUE(o.failedInside);
          EXPECT_EQ(o.reported, 0u);
          EXPECT_EQ(o.lengthAfter, o.lengthBefore);
          EXPECT_EQ(o.capacityAfter, o.capacityBefore);
        }
        // Growth only ever doubles.
        std::size_t capacity = o.capacityBefore;
        while (capacity < o.capacityAfter) capacity *= 2;
        EXPECT_EQ(capacity, o.capacityAfter);
        EXPECT_LE(o.lengthAfter, o.capacityAfter);
      }
      EXPECT_EQ(std::string(buffer.begin, Tarvo_TextBuffer_Length(&buffer)), expected);
      Tarvo_TextBuffer_Release(&buffer);
    });
    EXPECT_GE(calls, 3);  // the block and at least two growths
  }
}

TEST_F(AllocFailureTest, JoinsGiveTheWholeTextOrNull) {
  const long calls = FailEachAllocationInTurn([](FailingRun& run) {
    char* pair = Tarvo_Text_Join("https://", "up.example.com");
    char* list =
        Tarvo_Text_JoinList("http://127.0.0.1:1", "/v4/query?ak=", "AK", "&bucket=", "photos", nullptr);
    char* empty = Tarvo_Text_Join("", "");
    run.StopFailing();
    const int nulls = (pair == nullptr) + (list == nullptr) + (empty == nullptr);
    EXPECT_EQ(nulls, run.Failed() ? 1 : 0);
    if (pair != nullptr) {
      EXPECT_STREQ(pair, "https://up.example.com");
    }
    if (list != nullptr) {
      EXPECT_STREQ(list, "http://127.0.0.1:1/v4/query?ak=AK&bucket=photos");
    }
    if (empty != nullptr) {
      EXPECT_STREQ(empty, "");
    }
    std::free(pair);
    std::free(list);
    std::free(empty);
  });
  EXPECT_EQ(calls, 3);
}

TEST_F(AllocFailureTest, ErrorLogWritesOneLineOrNothingAndKeepsNothing) {
  // A long argument makes the line's buffer grow past its first 512 bytes.
  const std::string longText(2000, 'v');
  // The capture allocates, so each run starts it before the probe is armed.
  for (long n = 1;; ++n) {
    ::testing::internal::CaptureStderr();
    long calls;
    bool failed;
    std::size_t held;
    {
      FailingRun run(n);
      Tarvo_ErrorLog_Write("upload of %s failed: %E", longText.c_str(),
                           Tarvo_Status{599, "no uc hosts available"});
      run.StopFailing();
      calls = run.Calls();
      failed = run.Failed();
      held = run.HeldBlocks();
    }
    const std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(held, 0u) << "allocation call " << n;
    const std::string whole = "[ERROR] upload of " + longText + " failed: E599 no uc hosts available\n";
    if (!failed) {
      EXPECT_EQ(line, whole);
      EXPECT_GE(calls, 2);
      break;
    }
    // The log has no failure result: whatever it writes is still one line at its level.
    if (!line.empty()) {
      EXPECT_EQ(line.rfind("[ERROR] ", 0), 0u) << "allocation call " << n;
      EXPECT_EQ(line.back(), '\n');
      EXPECT_EQ(line.find('\n'), line.size() - 1);
    }
    if (HasFailure()) break;
  }
}

// The services of a region answer's first "hosts" item, as the region fetch builds them.
constexpr const char* kRegionAnswerItem = R"({
  "region": "z0", "ttl": 86400,
  "up": {"acc_domains": ["upload-acc.example.com"], "domains": ["upload.example.com", "http://127.0.0.1:9"],
         "old": ["upload-old.example.com"]},
  "io": {"domains": ["io.example.com"]},
  "io_src": {"domains": []},
  "uc": {"domains": ["uc.example.com"]},
  "rs": {"domains": ["rs.example.com"]},
  "rsf": {"old": ["rsf.example.com"]},
  "api": {"domains": ["api.example.com"]}
})";

TEST_F(AllocFailureTest, RegionRecordAndHostListsAreWholeOrAbsent) {
  cJSON* item = cJSON_Parse(kRegionAnswerItem);
  ASSERT_NE(item, nullptr);
  static constexpr const char* kServices[7] = {"up", "io", "io_src", "uc", "rs", "rsf", "api"};
  const std::vector<std::vector<std::string>> expected = {
      {"https://upload-acc.example.com", "https://upload.example.com", "http://127.0.0.1:9",
       "https://upload-old.example.com"},
      {"https://io.example.com"},
      {},
      {"https://uc.example.com"},
      {"https://rs.example.com"},
      {"https://rsf.example.com"},
      {"https://api.example.com"}};

  const long calls = FailEachAllocationInTurn([&](FailingRun& run) {
    Tarvo_RegionInfo* region = Tarvo_RegionInfo_New("z0", 86400);
    if (region == nullptr) {
      run.StopFailing();
      EXPECT_TRUE(run.Failed());
      return;
    }
    Tarvo_HostList** fields[7] = {&region->up, &region->io,  &region->ioSrc, &region->uc,
                                  &region->rs, &region->rsf, &region->api};
    for (int i = 0; i < 7; ++i)
      *fields[i] = Tarvo_HostList_FromJson(cJSON_GetObjectItem(item, kServices[i]), 1);
    run.StopFailing();

    EXPECT_STREQ(region->regionId, "z0");
    int missing = 0;
    for (int i = 0; i < 7; ++i) {
      const Tarvo_HostList* list = *fields[i];
      if (list == nullptr) {
        ++missing;
        continue;
      }
      SCOPED_TRACE(kServices[i]);
      const std::uint32_t count = list->accCount + list->domainCount + list->oldCount;
      ASSERT_EQ(count, expected[i].size());
      for (std::uint32_t k = 0; k < count; ++k) EXPECT_EQ(expected[i][k], list->urls[k]);
    }
    // One failed allocation costs at most the one list it happened in.
    EXPECT_EQ(missing, run.Failed() ? 1 : 0);
    Tarvo_RegionInfo_Free(region);
  });
  EXPECT_GE(calls, 2 + 7 * 2 + 6);  // record, id, each list's record and array, each URL
  cJSON_Delete(item);
}

// Hash table elements that own a heap text, released by the table's element hook.
struct NamedValue {
  char* name;
  std::uint64_t value;
};

std::uint64_t HashName(const void* element, std::uint64_t seedA, std::uint64_t seedB) {
  const char* name = static_cast<const NamedValue*>(element)->name;
  return Tarvo_SipHash24(name, static_cast<std::uint32_t>(std::strlen(name)), seedA, seedB);
}

std::int32_t CompareNames(const void* a, const void* b, void*) {
  return std::strcmp(static_cast<const NamedValue*>(a)->name, static_cast<const NamedValue*>(b)->name);
}

void FreeName(void* element) {
  auto* e = static_cast<NamedValue*>(element);
  std::free(e->name);
  e->name = nullptr;
}

TEST_F(AllocFailureTest, HashTableOverMallocKeepsItsEntriesWhenGrowthFails) {
  // Null hooks: the table allocates with malloc, as the region cache's does. 40 entries grow it
  // from 16 slots to 32 and 64 (thresholds 9, 19 and 38).
  constexpr int kEntries = 40;
  const long calls = FailEachAllocationInTurn([&](FailingRun& run) {
    Tarvo_HashTable* table = Tarvo_HashTable_Create(nullptr, nullptr, sizeof(NamedValue), 16, 11, 22,
                                                    HashName, CompareNames, FreeName, nullptr);
    if (table == nullptr) {
      run.StopFailing();
      EXPECT_TRUE(run.Failed());
      return;
    }
    struct PutOutcome {
      bool named, stored, outOfMemory, failedInside;
      std::uint32_t countBefore, countAfter, slotsBefore, slotsAfter;
    } outcomes[kEntries];
    char names[kEntries][16];
    for (int i = 0; i < kEntries; ++i) {
      std::snprintf(names[i], sizeof names[i], "bucket-%d", i);
      PutOutcome& o = outcomes[i];
      const long failuresBefore = run.FailuresSoFar();
      NamedValue element{strdup(names[i]), static_cast<std::uint64_t>(i)};
      o.named = element.name != nullptr;
      o.countBefore = table->entryCount;
      o.slotsBefore = table->slotCount;
      o.stored = false;
      o.outOfMemory = false;
      if (o.named) {
        void* replaced = Tarvo_HashTable_Put(table, &element);
        o.outOfMemory = table->outOfMemory != 0;
        o.stored = replaced == nullptr && !o.outOfMemory;
        if (!o.stored) std::free(element.name);  // not taken: still ours
      }
      o.failedInside = run.FailuresSoFar() != failuresBefore;
      o.countAfter = table->entryCount;
      o.slotsAfter = table->slotCount;
    }
    run.StopFailing();

    std::uint32_t stored = 0;
    for (int i = 0; i < kEntries; ++i) {
      const PutOutcome& o = outcomes[i];
      SCOPED_TRACE(names[i]);
      if (!o.named) {
        EXPECT_TRUE(o.failedInside);
      } else if (o.stored) {
        ++stored;
        EXPECT_EQ(o.countAfter, o.countBefore + 1);
      } else {
        // The only failure a put reports: growth failed, nothing stored, nothing changed.
        EXPECT_TRUE(o.failedInside);
        EXPECT_TRUE(o.outOfMemory);
        EXPECT_EQ(o.countAfter, o.countBefore);
        EXPECT_EQ(o.slotsAfter, o.slotsBefore);
      }
      NamedValue key{names[i], 0};
      const auto* found = static_cast<const NamedValue*>(Tarvo_HashTable_Find(table, &key));
      if (o.stored) {
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->value, static_cast<std::uint64_t>(i));
      } else {
        EXPECT_EQ(found, nullptr);
      }
    }
    EXPECT_EQ(table->entryCount, stored);
    EXPECT_LT(table->entryCount, table->slotCount);
    Tarvo_HashTable_Destroy(table);  // frees every stored name through FreeName
  });
  EXPECT_GE(calls, 2 + kEntries + 2 * 2);  // record, slots, names, two growths
}

TEST_F(AllocFailureTest, UploadTokenParseGivesBothTextsOrNothing) {
  // {"scope":"photos:cat.jpg","deadline":1700000000}
  const char* token = "AK:c2lnbmF0dXJl:eyJzY29wZSI6InBob3RvczpjYXQuanBnIiwiZGVhZGxpbmUiOjE3MDAwMDAwMDB9";
  const long calls = FailEachAllocationInTurn([&](FailingRun& run) {
    char* unwritten = reinterpret_cast<char*>(&run);
    char* accessKey = unwritten;
    char* bucket = unwritten;
    const int accepted = Tarvo_UploadToken_Parse(token, &accessKey, &bucket);
    run.StopFailing();
    if (accepted == 1) {
      EXPECT_STREQ(accessKey, "AK");
      EXPECT_STREQ(bucket, "photos");
      std::free(accessKey);
      std::free(bucket);
    } else {
      EXPECT_EQ(accepted, 0);
      EXPECT_TRUE(run.Failed());
      EXPECT_EQ(accessKey, unwritten);
      EXPECT_EQ(bucket, unwritten);
    }
  });
  EXPECT_GE(calls, 4);  // decoded policy, the JSON tree, bucket, access key
}

// --- Over loopback: every allocation of a whole request, libcurl's and cJSON's included ----------

// The storage stand-in serves on its own threads; the probe counts and fails only the allocations
// of the test's thread, which is where the client, libcurl and cJSON run.
class AllocFailureOverLoopbackTest : public AllocFailureTest {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
  static void TearDownTestSuite() { curl_global_cleanup(); }

  void SetUp() override {
    AllocFailureTest::SetUp();
    if (IsSkipped()) return;
    standin_ = std::make_unique<RunningStandin>();
    url_ = standin_->Url();
    ucHosts_[0] = url_.c_str();
    saved_ = Tarvo_Endpoints;
    Tarvo_Endpoints.ucHosts = ucHosts_;
    Tarvo_Endpoints.ucHostCount = 1;
    Tarvo_Endpoints.upHost = url_.c_str();
  }
  void TearDown() override {
    if (standin_ != nullptr) Tarvo_Endpoints = saved_;
  }

  // A client with the launcher's run settings; false when it could not be made.
  static bool MakeClient(Tarvo_HttpClient* client) {
    if (!Tarvo_HttpClient_Create(client)) return false;
    client->regionLookup = 1;
    client->regionHttps = 1;
    client->totalTimeoutMs = 100000;
    client->retryLimit = 3;
    return true;
  }

  std::unique_ptr<RunningStandin> standin_;
  std::string url_;
  const char* ucHosts_[1] = {};
  Tarvo_ServiceEndpoints saved_{};
};

TEST_F(AllocFailureOverLoopbackTest, ARequestWhoseRouteCanNotBeKeptSendsNothing) {
  // Without its routing state a client can't know which proxies the settings name, so the
  // request must not go out at all (never straight to the host around them).
  const std::string query = url_ + "/v4/query?ak=AK&bucket=photos";
  {  // once unarmed, so that whatever libcurl sets up for good on its first use is not counted
    Tarvo_HttpClient client;
    ASSERT_TRUE(MakeClient(&client));
    cJSON* reply = nullptr;
    ASSERT_EQ(Tarvo_HttpClient_Post(&client, query.c_str(), &reply).code, 200);
    Tarvo_HttpClient_Dispose(&client);
  }
  int withoutRouter = 0;
  FailEachAllocationInTurn([&](FailingRun& run) {
    Tarvo_HttpClient client;
    if (!MakeClient(&client)) {
      run.StopFailing();
      return;
    }
    const std::size_t requestsBefore = standin_->server.RequestCount();
    cJSON* reply = nullptr;
    const Tarvo_Status status = Tarvo_HttpClient_Post(&client, query.c_str(), &reply);
    run.StopFailing();
    if (client.proxyRouter == nullptr) {
      ++withoutRouter;
      EXPECT_EQ(status.code, CURLE_OUT_OF_MEMORY);
      EXPECT_EQ(standin_->server.RequestCount(), requestsBefore);
    }
    Tarvo_HttpClient_Dispose(&client);
  });
  EXPECT_GT(withoutRouter, 0);  // some run failed the routing state's allocation
}

TEST_F(AllocFailureOverLoopbackTest, RegionResolveGivesTheRegionOrAnErrorAndKeepsNothing) {
  // Once unarmed, so that whatever libcurl sets up for good on its first use is not counted.
  {
    Tarvo_HttpClient client;
    ASSERT_TRUE(MakeClient(&client));
    Tarvo_RegionInfo* region = nullptr;
    ASSERT_EQ(Tarvo_RegionCache_Resolve(&client, "AK", "photos", &region).code, 200);
    Tarvo_HttpClient_Dispose(&client);
  }
  std::set<int> failureCodes;
  const long calls = FailEachAllocationInTurn([&](FailingRun& run) {
    Tarvo_HttpClient client;
    if (!MakeClient(&client)) {
      run.StopFailing();
      EXPECT_TRUE(run.Failed());
      return;
    }
    Tarvo_RegionInfo* const kUnwritten = reinterpret_cast<Tarvo_RegionInfo*>(&client);
    Tarvo_RegionInfo* region = kUnwritten;
    const Tarvo_Status first = Tarvo_RegionCache_Resolve(&client, "AK", "photos", &region);
    // A second resolve is answered from the cache, when there is one, without a request.
    const std::size_t requestsBefore = standin_->server.RequestCount();
    Tarvo_RegionInfo* again = kUnwritten;
    Tarvo_Status second{0, nullptr};
    if (first.code == 200 && client.regionCache != nullptr) {
      second = Tarvo_RegionCache_Resolve(&client, "AK", "photos", &again);
    }
    const std::size_t requestsAfter = standin_->server.RequestCount();
    run.StopFailing();

    if (first.code == 200) {
      ASSERT_NE(region, kUnwritten);
      ASSERT_NE(region, nullptr);
      if (region->up != nullptr) {
        ASSERT_EQ(region->up->accCount + region->up->domainCount + region->up->oldCount, 1u);
        EXPECT_STREQ(region->up->urls[0], url_.c_str());
      } else {
        EXPECT_TRUE(run.Failed());  // the one list whose build ran out of memory
      }
      if (client.regionCache != nullptr) {
        // From the cache without a request; or, when the entry's copies of the access key or
        // bucket could not be made (or the entry not stored), it matches nothing and the region
        // is fetched again.
        EXPECT_EQ(second.code, 200);
        ASSERT_NE(again, kUnwritten);
        ASSERT_NE(again, nullptr);
        if (again == region) {
          EXPECT_EQ(requestsAfter, requestsBefore);
        } else {
          EXPECT_TRUE(run.Failed());
          EXPECT_GT(requestsAfter, requestsBefore);
        }
      }
    } else {
      EXPECT_TRUE(run.Failed());
      EXPECT_EQ(region, kUnwritten);
      failureCodes.insert(first.code);
    }
    Tarvo_HttpClient_Dispose(&client);
  });
  EXPECT_GE(calls, 20);
  std::string codes;
  for (int code : failureCodes) codes += " " + std::to_string(code);
  RecordProperty("failure_codes", codes);
  std::printf("resolve: %ld allocation calls in a complete run; codes seen on failure:%s\n", calls,
              codes.c_str());
}

// One form upload of a small file per run, each under its own key, in file mode (libcurl reads
// the file) or stream mode (our read callback does). A run that reports 200 must have stored
// exactly the file's bytes, and its reply must carry the hash the stand-in computed.
void UploadEachAllocationFailingInTurn(RunningStandin& standin, bool streamMode,
                                       bool (*makeClient)(Tarvo_HttpClient*)) {
  TempDir dir;
  std::string bytes(96 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 7);
  const std::string path = dir.WriteFile("upload.bin", bytes);
  const std::string token = standin::MintToken("AK", "standin-secret", "photos");
  auto neverAbort = [](void*, const void*, std::int32_t) -> std::int32_t { return 0; };

  auto upload = [&](const char* key, Tarvo_HttpClient* client, Tarvo_UploadReply* reply) {
    Tarvo_UploadOptions options{};
    if (streamMode) options.abortHook = neverAbort;
    return Tarvo_FormUpload_SendFile(client, reply, token.c_str(), key, path.c_str(), &options);
  };
  // Once unarmed: libcurl's lasting set-up, and the hash of a correct upload.
  std::string expectedHash;
  {
    Tarvo_HttpClient client;
    ASSERT_TRUE(makeClient(&client));
    Tarvo_UploadReply reply{};
    ASSERT_EQ(upload("warm-up", &client, &reply).code, 200);
    ASSERT_NE(reply.hash, nullptr);
    expectedHash = reply.hash;
    Tarvo_HttpClient_Dispose(&client);
  }
  std::set<int> failureCodes;
  long runNumber = 0;
  const long calls = FailEachAllocationInTurn([&](FailingRun& run) {
    char key[32];
    std::snprintf(key, sizeof key, "k%ld", ++runNumber);
    Tarvo_HttpClient client;
    if (!makeClient(&client)) {
      run.StopFailing();
      EXPECT_TRUE(run.Failed());
      return;
    }
    Tarvo_UploadReply reply{};
    const Tarvo_Status status = upload(key, &client, &reply);
    run.StopFailing();

    std::ifstream stored(standin.server.StoredPath("photos", key), std::ios::binary);
    const std::string storedBytes((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
    if (status.code == 200) {
      // Success only when the object is really there, whole.
      EXPECT_TRUE(stored.is_open()) << key;
      EXPECT_EQ(storedBytes.size(), bytes.size()) << key;
      EXPECT_TRUE(storedBytes == bytes) << key;
      if (reply.hash != nullptr) {
        EXPECT_EQ(expectedHash, reply.hash);
      } else {
        EXPECT_TRUE(run.Failed());  // the reply could not be parsed, so nothing to read from it
      }
    } else {
      EXPECT_TRUE(run.Failed()) << "code " << status.code << " without a failed allocation";
      EXPECT_EQ(reply.hash, nullptr);
      failureCodes.insert(status.code);
    }
    Tarvo_HttpClient_Dispose(&client);
  });
  EXPECT_GE(calls, 50);
  std::string codes;
  for (int code : failureCodes) codes += " " + std::to_string(code);
  std::printf("%s mode upload: %ld allocation calls in a complete run; codes seen on failure:%s\n",
              streamMode ? "stream" : "file", calls, codes.c_str());
}

// The debug lines of one run, kept without allocating (the probe would count and fail that).
struct KeptLines {
  char text[8][512];
  std::size_t count;
};

// The region query's line is written after its request: errno is left holding a Windows file
// error there, as an earlier call may leave it, before the upload's form is built.
void KeepLineLeavingErrno(void* context, const char* line, std::size_t length) {
  auto* kept = static_cast<KeptLines*>(context);
  if (kept->count < std::size(kept->text)) {
    const std::size_t n = std::min(length, sizeof kept->text[0] - 1);
    std::memcpy(kept->text[kept->count], line, n);
    kept->text[kept->count][n] = '\0';
    ++kept->count;
  }
  errno = 2;  // ERROR_FILE_NOT_FOUND
}

TEST_F(AllocFailureOverLoopbackTest, AFormThatRunsOutOfMemoryNamesNoFileError) {
  TempDir dir;
  const std::string path = dir.WriteFile("upload.bin", std::string(4096, 'f'));
  const std::string token = standin::MintToken("AK", "standin-secret", "photos");
  static KeptLines kept;
  {  // once unarmed, so that whatever libcurl sets up for good on its first use is not counted
    Tarvo_HttpClient client;
    ASSERT_TRUE(MakeClient(&client));
    ASSERT_EQ(
        Tarvo_FormUpload_SendFile(&client, nullptr, token.c_str(), "warm-up", path.c_str(), nullptr).code,
        200);
    Tarvo_HttpClient_Dispose(&client);
  }
  int formFailures = 0;
  long runNumber = 0;
  FailEachAllocationInTurn([&](FailingRun& run) {
    char key[32];
    std::snprintf(key, sizeof key, "f%ld", ++runNumber);
    kept.count = 0;
    Tarvo_HttpClient client;
    if (!MakeClient(&client)) {
      run.StopFailing();
      return;
    }
    Tarvo_TransferLog log{};
    log.writeLine = KeepLineLeavingErrno;
    log.writeContext = &kept;
    client.transferLog = &log;
    const Tarvo_Status status =
        Tarvo_FormUpload_SendFile(&client, nullptr, token.c_str(), key, path.c_str(), nullptr);
    run.StopFailing();
    Tarvo_HttpClient_Dispose(&client);
    Tarvo_TransferLog_Release(&log);
    for (std::size_t i = 0; i < kept.count; ++i) {
      const std::string line = kept.text[i];
      if (line.find(" upload attempt ") == std::string::npos) continue;
      EXPECT_EQ(line.find("file_error"), std::string::npos) << line;
      if (status.code == CURLE_OUT_OF_MEMORY &&
          line.find(" message=\"curl_mime error\"") != std::string::npos) {
        ++formFailures;
      }
    }
  });
  // Some of the runs failed while the form was built, after the region query's line.
  EXPECT_GT(formFailures, 0);
}

TEST_F(AllocFailureOverLoopbackTest, FileModeUploadSucceedsWholeOrFailsWithACodeAndKeepsNothing) {
  UploadEachAllocationFailingInTurn(*standin_, false, MakeClient);
}

TEST_F(AllocFailureOverLoopbackTest, StreamModeUploadSucceedsWholeOrFailsWithACodeAndKeepsNothing) {
  UploadEachAllocationFailingInTurn(*standin_, true, MakeClient);
}

}  // namespace
