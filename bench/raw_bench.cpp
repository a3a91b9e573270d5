// DNG decoding and writing at camera size: a 24-megapixel Bayer mosaic in
// 256 x 256 lossless JPEG (and deflate) tiles or uncompressed, coded and
// decoded on the pool.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "base/buffers.hpp"
#include "base/parallel.hpp"
#include "raw/dngwrite.hpp"
#include "raw/probe.hpp"

namespace {

raw::RawImage mosaic() {
  const std::size_t w = 6000, h = 4000;
  raw::RawImage img;
  img.width = w;
  img.height = h;
  img.bits_per_sample = 14;
  raw::Samples<std::uint16_t> s(w * h);
  std::uint32_t noise = 12345;
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      noise = noise * 1664525u + 1013904223u;
      std::uint32_t base = static_cast<std::uint32_t>((x * 5 + y * 3) % 12000) + ((x & 1) ^ (y & 1)) * 1500;
      s[y * w + x] = static_cast<std::uint16_t>(std::min<std::uint32_t>(16383, base + (noise >> 26)));
    }
  img.data = std::move(s);
  img.cfa = raw::Cfa::bayer_static("RGGB");
  img.black_level = raw::BlackLevel::uniform(512);
  img.white_level = {16383};
  img.active_area = {0, 0, w, h};
  img.default_crop = img.active_area;
  img.metadata.make = "Maker";
  img.metadata.model = "Model";
  return img;
}

const raw::RawImage& image() {
  static const raw::RawImage img = mosaic();
  return img;
}

void BM_WriteDng(benchmark::State& state) {
  base::ThreadLimit limit(static_cast<std::size_t>(state.range(1)));
  raw::dngwrite::DngOptions opt;
  opt.compression = static_cast<raw::dngwrite::Compression>(state.range(0));
  std::size_t bytes = 0;
  const raw::RawImage& img = image();  // built before the timing
  for (auto _ : state) {
    auto out = raw::dngwrite::write_dng(img, opt);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["threads"] = static_cast<double>(base::thread_count());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(image().width * image().height));
}
// Each coding on 1 thread, on 8 (the scaling the program is held to) and on
// every thread of the machine.
void coding_and_threads(benchmark::internal::Benchmark* b) {
  const auto hw = static_cast<std::int64_t>(std::max(1u, std::thread::hardware_concurrency()));
  for (std::int64_t c : {1, 2}) {
    b->Args({c, 1});
    if (hw > 8) b->Args({c, 8});
    if (hw > 1) b->Args({c, hw});
  }
}
BENCHMARK(BM_WriteDng)
    ->ArgNames({"compression", "threads"})
    ->Apply(coding_and_threads)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_DecodeDng(benchmark::State& state) {
  raw::dngwrite::DngOptions opt;
  opt.compression = static_cast<raw::dngwrite::Compression>(state.range(0));
  const auto file = *raw::dngwrite::write_dng(image(), opt);
  for (auto _ : state) {
    auto img = raw::decode(file);
    benchmark::DoNotOptimize(img);
  }
  state.counters["threads"] = static_cast<double>(base::thread_count());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(image().width * image().height));
}
BENCHMARK(BM_DecodeDng)->Arg(1)->Arg(2)->ArgName("compression")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeDngOneThread(benchmark::State& state) {
  raw::dngwrite::DngOptions opt;
  const auto file = *raw::dngwrite::write_dng(image(), opt);
  base::ThreadLimit one(1);
  for (auto _ : state) {
    auto img = raw::decode(file);
    benchmark::DoNotOptimize(img);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(image().width * image().height));
}
BENCHMARK(BM_DecodeDngOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

// copy_seconds is the best time of copying `bytes` bytes from one buffer
// into another, both in place beforehand, on the calling thread.
double copy_seconds(std::size_t bytes) {
  std::vector<std::uint8_t> from(bytes, 1), to(bytes, 0);
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Whole decodes (samples, clip points and lifting) by coding and thread
// count, with the sample buffers kept for reuse as the program keeps them.
// "vs_copy" is the decode's time over the time of copying the file's bytes
// and then the image's samples once on one core: an uncompressed file
// decoded at memory speed comes close to 1.
void BM_DecodeDngThreads(benchmark::State& state) {
  raw::dngwrite::DngOptions opt;
  opt.compression = static_cast<raw::dngwrite::Compression>(state.range(0));
  const auto file = *raw::dngwrite::write_dng(image(), opt);
  const std::size_t samples = image().width * image().height * sizeof(std::uint16_t);
  const double copy = copy_seconds(file.size()) + copy_seconds(samples);
  base::buffers::set_limit(std::uint64_t{1} << 30);
  base::ThreadLimit limit(static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    auto img = raw::decode(file);
    benchmark::DoNotOptimize(img);
  }
  base::buffers::set_limit(0);
  state.counters["threads"] = static_cast<double>(base::thread_count());
  state.counters["vs_copy"] = benchmark::Counter(static_cast<double>(state.iterations()) * copy,
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(image().width * image().height));
}
// Uncompressed and lossless JPEG on 1 thread and on every thread.
void unpack_codings(benchmark::internal::Benchmark* b) {
  const auto hw = static_cast<std::int64_t>(std::max(1u, std::thread::hardware_concurrency()));
  for (std::int64_t c : {0, 1}) {
    b->Args({c, 1});
    if (hw > 1) b->Args({c, hw});
  }
}
BENCHMARK(BM_DecodeDngThreads)
    ->ArgNames({"compression", "threads"})
    ->Apply(unpack_codings)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
