// Micro benchmarks of the hot leaf routines: SipHash-2-4 by input length, URL-safe Base64 both
// ways, the Robin Hood hash table's put and find at several table sizes, and what the debug
// output's scrub costs: an attempt's keeping of its form, its lines on success and on failure
// (each cold), and one text scrubbed.
//
// Built with -DTARVO_BUILD_BENCH=ON; run through bench/run-bench.sh or directly:
//   build-bench/bench/tarvo-micro-bench --benchmark_min_time=0.2
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/debug_line.h"
#include "base/form_bytes.h"
#include "base/hash_table.h"
#include "base/siphash.h"
#include "upload/local_file.h"
#include "upload/sent_form.h"

namespace {

std::vector<unsigned char> PatternBytes(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  std::uint32_t state = 0x9e3779b9u;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<unsigned char>(state >> 24);
  }
  return bytes;
}

// --- SipHash-2-4 ---------------------------------------------------------------------------------

void BM_SipHash24(benchmark::State& state) {
  const auto bytes = PatternBytes(static_cast<std::size_t>(state.range(0)));
  const auto length = static_cast<std::uint32_t>(bytes.size());
  std::uint64_t seedA = 0x0706050403020100ull;
  const std::uint64_t seedB = 0x0f0e0d0c0b0a0908ull;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Tarvo_SipHash24(bytes.data(), length, seedA, seedB));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// Cache keys are short texts (access keys, buckets, host URLs); the long sizes show the block rate.
BENCHMARK(BM_SipHash24)->Arg(0)->Arg(3)->Arg(8)->Arg(15)->Arg(16)->Arg(32)->Arg(64)->Arg(256)->Arg(4096);

// --- Base64 ---------------------------------------------------------------------------------------

void BM_Base64Encode(benchmark::State& state) {
  const auto bytes = PatternBytes(static_cast<std::size_t>(state.range(0)));
  const auto length = static_cast<std::uint32_t>(bytes.size());
  int error = 0;
  const std::uint32_t size = Tarvo_Base64_Encode(bytes.data(), length, nullptr, 0, &error);
  std::vector<char> out(size + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Tarvo_Base64_Encode(bytes.data(), length, out.data(), size, &error));
    benchmark::ClobberMemory();
  }
  if (error != 0) state.SkipWithError("encoder reported a short output");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536);

void BM_Base64Decode(benchmark::State& state) {
  const auto bytes = PatternBytes(static_cast<std::size_t>(state.range(0)));
  const auto length = static_cast<std::uint32_t>(bytes.size());
  int error = 0;
  const std::uint32_t textSize = Tarvo_Base64_Encode(bytes.data(), length, nullptr, 0, &error);
  std::vector<char> text(textSize);
  Tarvo_Base64_Encode(bytes.data(), length, text.data(), textSize, &error);
  const std::uint32_t bound = Tarvo_Base64_Decode(text.data(), textSize, nullptr, 0, &error);
  std::vector<unsigned char> out(bound);
  std::uint32_t written = 0;
  for (auto _ : state) {
    written = Tarvo_Base64_Decode(text.data(), textSize, out.data(), bound, &error);
    benchmark::DoNotOptimize(written);
    benchmark::ClobberMemory();
  }
  if (error != 0 || written != length) state.SkipWithError("decoder did not give the input back");
  // Rate in encoded characters read, the decoder's input.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * textSize);
}
BENCHMARK(BM_Base64Decode)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536);

// --- Hash table -----------------------------------------------------------------------------------

// A small element: a 64-bit key and a payload, hashed with SipHash over the key like the region
// cache hashes its texts.
struct Element {
  std::uint64_t key;
  std::uint64_t value;
};

std::uint64_t HashElement(const void* element, std::uint64_t seedA, std::uint64_t seedB) {
  const auto* e = static_cast<const Element*>(element);
  return Tarvo_SipHash24(&e->key, sizeof e->key, seedA, seedB);
}

std::int32_t CompareElements(const void* a, const void* b, void*) {
  const auto ka = static_cast<const Element*>(a)->key;
  const auto kb = static_cast<const Element*>(b)->key;
  return ka == kb ? 0 : (ka < kb ? -1 : 1);
}

Tarvo_HashTable* NewTable(std::uint32_t capacity = 16) {
  return Tarvo_HashTable_Create(nullptr, nullptr, sizeof(Element), capacity, 0x1234u, 0x5678u, HashElement,
                                CompareElements, nullptr, nullptr);
}

// Fills a fresh table of the given capacity with state.range(0) distinct keys.
void FillFreshTables(benchmark::State& state, std::uint32_t capacity) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    Tarvo_HashTable* table = NewTable(capacity);
    if (table == nullptr) {
      state.SkipWithError("out of memory");
      break;
    }
    for (std::uint64_t k = 0; k < n; ++k) {
      const Element e{k * 0x9e3779b97f4a7c15ull, k};
      benchmark::DoNotOptimize(Tarvo_HashTable_Put(table, &e));
    }
    if (table->entryCount != n) state.SkipWithError("entries lost");
    Tarvo_HashTable_Destroy(table);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// A growing table holding the keys 0 .. n-1 (spread by the golden-ratio step), for the benchmarks
// that work on a filled table.
Tarvo_HashTable* FilledTable(std::uint64_t n) {
  Tarvo_HashTable* table = NewTable();
  for (std::uint64_t k = 0; k < n; ++k) {
    const Element e{k * 0x9e3779b97f4a7c15ull, k};
    (void)Tarvo_HashTable_Put(table, &e);
  }
  return table;
}

// Fills a fresh table with n distinct keys, growing from 16 slots as the cache does.
void BM_HashTablePut(benchmark::State& state) { FillFreshTables(state, 16); }
BENCHMARK(BM_HashTablePut)->Arg(8)->Arg(64)->Arg(1024)->Arg(16384)->Arg(262144);

// The same fill into a table created large enough that it never grows: the difference to the
// growing fill above is the cost of the rebuilds.
void BM_HashTablePutPresized(benchmark::State& state) {
  FillFreshTables(state, static_cast<std::uint32_t>(state.range(0) * 2));
}
BENCHMARK(BM_HashTablePutPresized)->Arg(1024)->Arg(16384)->Arg(262144);

// Replaces existing keys: no growth after the first fill, the probe ends at a match.
void BM_HashTablePutReplace(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  Tarvo_HashTable* table = FilledTable(n);
  std::uint64_t k = 0;
  for (auto _ : state) {
    const Element e{k * 0x9e3779b97f4a7c15ull, k + 1};
    benchmark::DoNotOptimize(Tarvo_HashTable_Put(table, &e));
    if (++k == n) k = 0;
  }
  Tarvo_HashTable_Destroy(table);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_HashTablePutReplace)->Arg(8)->Arg(1024)->Arg(262144);

// Finds present keys (hit) or absent keys (miss: the probe runs to the next empty slot).
void HashTableFind(benchmark::State& state, bool hit) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  Tarvo_HashTable* table = FilledTable(n);
  std::uint64_t k = 0;
  std::uint64_t found = 0;
  for (auto _ : state) {
    const Element key{(hit ? k : k + n) * 0x9e3779b97f4a7c15ull, 0};
    void* element = Tarvo_HashTable_Find(table, &key);
    found += element != nullptr;
    benchmark::DoNotOptimize(element);
    if (++k == n) k = 0;
  }
  if (found != (hit ? static_cast<std::uint64_t>(state.iterations()) : 0u))
    state.SkipWithError("find gave a wrong answer");
  Tarvo_HashTable_Destroy(table);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
void BM_HashTableFindHit(benchmark::State& state) {
  HashTableFind(state, true);
}
void BM_HashTableFindMiss(benchmark::State& state) {
  HashTableFind(state, false);
}
BENCHMARK(BM_HashTableFindHit)->Arg(8)->Arg(64)->Arg(1024)->Arg(16384)->Arg(262144);
BENCHMARK(BM_HashTableFindMiss)->Arg(8)->Arg(64)->Arg(1024)->Arg(16384)->Arg(262144);

// --- The debug output's scrub --------------------------------------------------------------------

// What one upload attempt keeps for the scrub and what its lines cost, as a run meets them: every
// iteration gathers the attempt's form (the fields, and a photo's head and tail, 2 x 64 KiB, with
// two positioned reads of a file in the system's temporary folder) into a fresh set, writes the
// lines, and frees the set, so nothing is warm but what the allocator hands out again: the two
// 64 KiB blocks come from the heap, which reuses them from one iteration to the next, so the
// first touch of fresh memory that a new process pays once (about 33 page faults) is not in these
// figures; the photo job (bench_driver.py --photo) counts it.
struct ScrubForm {
  std::string token = "AK-0123456789abcdef:c2lnbmF0dXJlLWJ5dGVzLWhlcmU=:eyJzY29wZSI6InBob3RvcyJ9";
  std::string key = "photos/2024/holiday-photo.jpg";
  std::vector<unsigned char> file = PatternBytes(200 * 1024);
  std::string serviceText;  // 2048 bytes of a service's message that echoes nothing
  std::string echoText;     // 2048 bytes of a service's message: the file's first bytes quoted
  char path[64] = "/tmp/tarvo-micro-bench-XXXXXX";
  Tarvo_UploadOptions options{};
  Tarvo_FilePart filePart{};
  bool ready = false;

  ScrubForm() {
    while (serviceText.size() < Tarvo_DebugLine_MaxInputBytes)
      serviceText += "the service could not read the request body; ";
    serviceText.resize(Tarvo_DebugLine_MaxInputBytes);
    echoText = "bad start: " + std::string(reinterpret_cast<const char*>(file.data()), 2037);
    const int fd = mkstemp(path);
    if (fd < 0) return;
    ready = write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size());
    close(fd);
    ready = ready && Tarvo_FilePart_Open(&filePart, path, Tarvo_DefaultFileName, true).code == 200;
  }
  ~ScrubForm() {
    Tarvo_File_Release(&filePart.file);
    unlink(path);
  }
  ScrubForm(const ScrubForm&) = delete;
  ScrubForm& operator=(const ScrubForm&) = delete;

  void Keep(Tarvo_FormBytes* set) {
    const Tarvo_FormContent content{token.c_str(), key.c_str(), &options, &filePart};
    Tarvo_SentForm_Gather(&content, set);
  }
};

Tarvo_DebugRequest AttemptLine(std::int32_t code, const char* message) {
  Tarvo_DebugRequest request{};
  request.kind = Tarvo_DebugRequestKind::Upload;
  request.number = 1;
  request.of = 4;
  request.origin = "https://up-z0.example.com:443";
  request.code = code;
  request.message = message;
  request.transferError = "";
  request.sent = 205091;
  request.declared = 205091;
  request.elapsedMs = 41;
  return request;
}

// The attempt's keeping alone: what every attempt pays, whatever its lines.
void BM_ScrubKeepForm(benchmark::State& state) {
  ScrubForm form;
  if (!form.ready) state.SkipWithError("the photo file could not be written");
  for (auto _ : state) {
    Tarvo_FormBytes set{};
    form.Keep(&set);
    benchmark::DoNotOptimize(set.pieces);
    Tarvo_FormBytes_Release(&set);
  }
}
BENCHMARK(BM_ScrubKeepForm);

// The success path: the attempt keeps its form, then writes its line (code 200, "OK", the host)
// and the result line.
void BM_ScrubSuccessPath(benchmark::State& state) {
  ScrubForm form;
  if (!form.ready) state.SkipWithError("the photo file could not be written");
  const Tarvo_DebugRequest request = AttemptLine(200, "OK");
  Tarvo_DebugLine line;
  for (auto _ : state) {
    Tarvo_FormBytes set{};
    form.Keep(&set);
    const Tarvo_DebugSecrets secrets{form.token.c_str(), form.key.c_str(), &set};
    Tarvo_DebugLine_FormatRequest(request, secrets, &line);
    benchmark::DoNotOptimize(line.length);
    Tarvo_DebugLine_FormatResult(200, "OK", 1, secrets, &line);
    benchmark::DoNotOptimize(line.length);
    Tarvo_FormBytes_Release(&set);
  }
}
BENCHMARK(BM_ScrubSuccessPath);

// A failure: the attempt keeps its form, then writes one line whose message is a service's text
// of 2048 bytes; range(0) 0: a text that shares nothing with the form, 1: one that quotes the
// file's first 2037 bytes.
void BM_ScrubFailureLine(benchmark::State& state) {
  ScrubForm form;
  if (!form.ready) state.SkipWithError("the photo file could not be written");
  const std::string& text = state.range(0) == 0 ? form.serviceText : form.echoText;
  const Tarvo_DebugRequest request = AttemptLine(422, text.c_str());
  Tarvo_DebugLine line;
  for (auto _ : state) {
    Tarvo_FormBytes set{};
    form.Keep(&set);
    const Tarvo_DebugSecrets secrets{form.token.c_str(), form.key.c_str(), &set};
    Tarvo_DebugLine_FormatRequest(request, secrets, &line);
    benchmark::DoNotOptimize(line.length);
    Tarvo_FormBytes_Release(&set);
  }
}
BENCHMARK(BM_ScrubFailureLine)->Arg(0)->Arg(1);

// One text of the longest length looked at, scrubbed against a token, a key and a kept form whose
// memory is warm: the scrub's own cost, without the keeping.
void BM_DebugLineScrub(benchmark::State& state) {
  ScrubForm form;
  if (!form.ready) state.SkipWithError("the photo file could not be written");
  Tarvo_FormBytes set{};
  form.Keep(&set);
  const Tarvo_DebugSecrets secrets{form.token.c_str(), form.key.c_str(), &set};
  char out[Tarvo_DebugLine_MaxTextBytes + 1];
  for (auto _ : state) benchmark::DoNotOptimize(Tarvo_DebugLine_Scrub(form.serviceText, secrets, out, sizeof out));
  Tarvo_FormBytes_Release(&set);
}
BENCHMARK(BM_DebugLineScrub);

}  // namespace

BENCHMARK_MAIN();
