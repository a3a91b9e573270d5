// Develop settings JSON: writing, reading and hashing 10,000 records with
// masks, and the heap allocations each read makes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "develop/settings_json.hpp"
#include "develop/testing.hpp"
#include "json/json.hpp"

namespace {

// Goes up on each call of the operator new below and is never reset, so a benchmark reads it
// before and after its inner loop and adds up the differences; what set-up allocates stays out of
// the count.
std::atomic<std::size_t> g_allocations{0};

}  // namespace

// Counting replacements of the global allocation functions; g++ cannot see
// that they pair malloc with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken here for a lack of memory, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Must stay paired with the malloc in operator new: change one and the other has to follow. The
// standard array forms forward to these, so arrays are counted and freed here too.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using develop::settings::DevelopSettings;

constexpr int kRecords = 10000;

// Records with `masks` masks each (the sample record's thirteen shapes,
// repeated), varied by index.
const std::vector<DevelopSettings>& records(int masks) {
  // Built once per mask count and kept until the program ends. The returned reference stays good
  // when another count is added, since a std::map does not move its elements.
  static std::map<int, std::vector<DevelopSettings>> cache;
  auto& out = cache[masks];
  if (out.empty()) {
    out.reserve(kRecords);
    for (int i = 0; i < kRecords; ++i) {
      // Only 97 different sample records exist: record 97 starts from the same one as record 0,
      // and each comes up 103 or 104 times in the 10,000.
      DevelopSettings s = develop::testing::rich_settings(i % 97);
      std::vector<develop::settings::Mask> all;
      // Wraps around the sample's masks: with thirteen of them, m = 13 takes the first again and
      // 52 masks are four full rounds. The modulo needs a sample with at least one mask, except at
      // masks = 0, where the loop does not run.
      for (int m = 0; m < masks; ++m) all.push_back(s.masks[static_cast<std::size_t>(m) % s.masks.size()]);
      s.masks = std::move(all);
      out.push_back(std::move(s));
    }
  }
  return out;
}

const std::vector<std::string>& texts(int masks) {
  static std::map<int, std::vector<std::string>> cache;
  auto& out = cache[masks];
  // Text i is the JSON of record i. A first call here also fills the cache of records.
  if (out.empty())
    for (const DevelopSettings& s : records(masks)) out.push_back(json::to_text(s));
  return out;
}

// `bytes` is the size of one pass over the records, `allocations` the sum over all iterations:
// 60,000 allocations in 3 iterations give 60,000 / (3 × 10,000) = 2 per record.
void set_counters(benchmark::State& state, std::size_t bytes, std::size_t allocations) {
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["allocs_per_record"] =
      benchmark::Counter(static_cast<double>(allocations) / (static_cast<double>(state.iterations()) * kRecords));
}

// The JSON size is the byte count for the hash and value benchmarks too, so their rates can be
// compared. It is asked for after the timed loop, because a first call may have to build the
// texts.
std::size_t total_bytes(int masks) {
  std::size_t n = 0;
  for (const std::string& t : texts(masks)) n += t.size();
  return n;
}

void BM_WriteCompact(benchmark::State& state) {
  const int masks = static_cast<int>(state.range(0));
  const auto& in = records(masks);
  std::string buffer;
  std::size_t allocations = 0;
  for (auto _ : state) {
    std::size_t before = g_allocations.load();
    for (const DevelopSettings& s : in) {
      // One buffer serves all records: clearing it normally keeps its capacity, so once it has
      // held the longest record it need not grow again.
      buffer.clear();
      json::append_text(buffer, s);
      benchmark::DoNotOptimize(buffer.data());
    }
    allocations += g_allocations.load() - before;
  }
  set_counters(state, total_bytes(masks), allocations);
}

void BM_ReadText(benchmark::State& state) {
  const int masks = static_cast<int>(state.range(0));
  const auto& in = texts(masks);
  std::size_t allocations = 0;
  for (auto _ : state) {
    std::size_t before = g_allocations.load();
    for (const std::string& t : in) {
      auto s = json::from_text<DevelopSettings>(t);
      benchmark::DoNotOptimize(s);
    }
    allocations += g_allocations.load() - before;
  }
  set_counters(state, total_bytes(masks), allocations);
}

void BM_ReadValue(benchmark::State& state) {
  const int masks = static_cast<int>(state.range(0));
  std::vector<json::Value> in;
  // The value trees are made before the timing starts, so this row leaves out the parsing of text
  // that BM_ReadText includes.
  for (const DevelopSettings& s : records(masks)) in.push_back(s.to_json());
  std::size_t allocations = 0;
  for (auto _ : state) {
    std::size_t before = g_allocations.load();
    for (const json::Value& v : in) {
      auto s = DevelopSettings::from_json(v);
      benchmark::DoNotOptimize(s);
    }
    allocations += g_allocations.load() - before;
  }
  set_counters(state, total_bytes(masks), allocations);
}

void BM_Hash64(benchmark::State& state) {
  const int masks = static_cast<int>(state.range(0));
  const auto& in = records(masks);
  std::size_t allocations = 0;
  for (auto _ : state) {
    std::size_t before = g_allocations.load();
    for (const DevelopSettings& s : in) benchmark::DoNotOptimize(s.hash64());
    allocations += g_allocations.load() - before;
  }
  set_counters(state, total_bytes(masks), allocations);
}

void BM_HashOfBufferedText(benchmark::State& state) {
  const int masks = static_cast<int>(state.range(0));
  const auto& in = records(masks);
  std::size_t allocations = 0;
  for (auto _ : state) {
    std::size_t before = g_allocations.load();
    // Makes a whole string per record before hashing it; the row to hold against BM_Hash64 at 13
    // masks.
    for (const DevelopSettings& s : in) benchmark::DoNotOptimize(json::fnv1a64(json::to_text(s)));
    allocations += g_allocations.load() - before;
  }
  set_counters(state, total_bytes(masks), allocations);
}

// 0, 13 and 52 masks per record: time per record grows linearly with the
// size of the record.
BENCHMARK(BM_WriteCompact)->Arg(0)->Arg(13)->Arg(52)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadText)->Arg(0)->Arg(13)->Arg(52)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadValue)->Arg(13)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hash64)->Arg(0)->Arg(13)->Arg(52)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashOfBufferedText)->Arg(13)->Unit(benchmark::kMillisecond);

}  // namespace
