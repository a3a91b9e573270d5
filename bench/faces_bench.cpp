// The face library's hot paths, one thread each: letterboxing a
// 24-megapixel RGB picture into the detector's 640 × 640 input (area
// averaging plus the planar copy; aim: at most 1.0× OpenCV's INTER_AREA
// `cv::resize` plus its copy into the padded input, timed alternately with
// it when OpenCV is installed, medians compared); decoding and suppressing 4,000 detector
// candidates (aim: at most 0.5 ms); one alignment to 112 × 112 (aim: at
// most 50 µs); ranking one 512-dimensional face against 100,000 references
// (aim: at most 25 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#if __has_include(<opencv2/imgproc.hpp>)
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#define OV_OPENCV_PEER 1
#endif

#include "faces/align/align.hpp"
#include "faces/matching/matching.hpp"
#include "faces/yunet/detector.hpp"
#include "pairs.hpp"
#include "simd_form.hpp"

namespace {

std::vector<std::uint8_t> picture(std::size_t w, std::size_t h) {
  std::vector<std::uint8_t> p(w * h * 3);
  std::uint32_t x = 1;
  for (auto& b : p) b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
  return p;
}

void BM_Letterbox24Megapixels(benchmark::State& state) {
  const std::size_t w = 6000, h = 4000;
  const auto p = picture(w, h);
  for (auto _ : state) {
    auto box = faces::yunet::letterbox(p, w, h, 640);
    benchmark::DoNotOptimize(box.values.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.size()));
}
BENCHMARK(BM_Letterbox24Megapixels)->Unit(benchmark::kMillisecond);

#if defined(OV_OPENCV_PEER)
using bench::median;
using bench::seconds;

// The same letterbox beside OpenCV's, one thread each, A B A B: the peer
// is `cv::resize` with INTER_AREA to the same resized size, its result
// copied into the top-left corner of a zeroed 640 × 640 picture and that
// made into the network's blue, green and red float planes
// (`cv::dnn::blobFromImage`, as OpenCV's own face detector feeds its
// network). Counters: the medians and ours over the peer's.
void BM_Letterbox24MegapixelsBesideOpenCV(benchmark::State& state) {
  cv::setNumThreads(1);
  const std::size_t w = 6000, h = 4000;
  auto p = picture(w, h);
  const cv::Mat source(static_cast<int>(h), static_cast<int>(w), CV_8UC3, p.data());
  const auto probe = faces::yunet::letterbox(p, w, h, 640);
  const cv::Size resized(static_cast<int>(probe.width), static_cast<int>(probe.height));
  std::vector<double> ours, peer;
  for (auto _ : state) {
    ours.push_back(seconds([&] {
      auto box = faces::yunet::letterbox(p, w, h, 640);
      benchmark::DoNotOptimize(box.values.data());
    }));
    peer.push_back(seconds([&] {
      cv::Mat small, padded(640, 640, CV_8UC3, cv::Scalar::all(0));
      cv::resize(source, small, resized, 0, 0, cv::INTER_AREA);
      small.copyTo(padded(cv::Rect(0, 0, resized.width, resized.height)));
      cv::Mat blob = cv::dnn::blobFromImage(padded, 1.0, cv::Size(), cv::Scalar(), true, false, CV_32F);
      benchmark::DoNotOptimize(blob.data);
    }));
  }
  const double a = median(ours), b = median(peer);
  state.counters["ours_ms"] = a * 1e3;
  state.counters["opencv_ms"] = b * 1e3;
  state.counters["ratio"] = a / b;
  state.SetLabel(a / b <= 1.0 ? "within 1.0x OpenCV" : "SLOWER than OpenCV");
}
BENCHMARK(BM_Letterbox24MegapixelsBesideOpenCV)->Unit(benchmark::kMillisecond)->Iterations(21);
#endif

void BM_DecodeAndSuppress4000(benchmark::State& state) {
  // N = 640: 4,000 candidates passing the threshold, clustered on 40 faces
  // (100 anchors each) so that most are suppressed, as in a photo.
  const std::size_t N = 640;
  std::vector<std::vector<float>> store;
  faces::yunet::Heads heads;
  heads.side = N;
  const std::size_t strides[3] = {8, 16, 32}, per[4] = {1, 1, 4, 10};
  store.reserve(12);
  for (std::size_t s = 0; s < 3; ++s) {
    const std::size_t G = N / strides[s];
    for (std::size_t h = 0; h < 4; ++h) {
      std::vector<float> v(per[h] * G * G, h < 2 ? 1.0f : 0.5f);
      if (h == 0 && s == 0)
        for (std::size_t j = 0; j < v.size(); ++j) {
          const std::size_t r = j / G, c = j % G, face = (r / 10) * 8 + c / 10;
          v[j] = face < 40 ? 0.5f + 0.5f * static_cast<float>((j * 7919) % 1000) / 1000.0f : 0.0f;
        }
      if (h == 0 && s > 0) std::fill(v.begin(), v.end(), 0.0f);
      if (h == 2)
        for (std::size_t j = 0; j < G * G; ++j) {
          // Every anchor of a 10 × 10 block points at the block's centre.
          const float r = static_cast<float>(j / G % 10), c = static_cast<float>(j % G % 10);
          v[4 * j] = 4.5f - c;
          v[4 * j + 1] = 4.5f - r;
          v[4 * j + 2] = v[4 * j + 3] = std::log(8.0f);
        }
      store.push_back(std::move(v));
      heads.values[s][h] = store.back();
    }
  }
  state.counters["candidates"] = static_cast<double>(faces::yunet::decode(heads, 1.0f, N, N, 0.6f)->size());
  for (auto _ : state) {
    auto c = faces::yunet::decode(heads, 1.0f, N, N, 0.6f);
    std::stable_sort(c->begin(), c->end(), [](const auto& a, const auto& b) { return a.score > b.score; });
    c->resize(std::min<std::size_t>(c->size(), 4000));
    auto kept = faces::yunet::suppress(*c, 10'000, 0.3f);
    benchmark::DoNotOptimize(kept.data());
  }
  state.SetLabel(bench::form_label("aim: at most 0.5 ms"));
}
BENCHMARK(BM_DecodeAndSuppress4000)->Unit(benchmark::kMicrosecond);

// One alignment of a face about as large as the template (one sample per
// pixel), and of a face 2.5 times larger (3 × 3 samples per pixel).
void BM_AlignTo112(benchmark::State& state) {
  const std::size_t w = 1000, h = 800;
  const auto p = picture(w, h);
  const float k = static_cast<float>(state.range(0)) / 10.0f;
  std::array<faces::align::Point, 5> lm{};
  for (std::size_t i = 0; i < 5; ++i)
    lm[i] = {300 + faces::align::kTemplate[i].x * k, 200 + faces::align::kTemplate[i].y * k};
  for (auto _ : state) {
    auto face = faces::align::align_to_template({p, w, h}, lm, 112, 112);
    benchmark::DoNotOptimize(face->data());
  }
  state.SetLabel(bench::form_label(state.range(0) == 10 ? "aim: at most 50 us" : "no bound"));
}
BENCHMARK(BM_AlignTo112)->Arg(10)->Arg(25)->Unit(benchmark::kMicrosecond);

void BM_Rank100000References(benchmark::State& state) {
  const std::size_t dim = 512, count = 100'000;
  std::mt19937 rng(3);
  std::normal_distribution<float> d(0.0f, 0.044f);
  std::vector<float> q(dim), refs(dim * count);
  for (float& v : q) v = d(rng);
  for (float& v : refs) v = d(rng);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < 2000; ++i) names.push_back("Person " + std::to_string(i));
  std::vector<faces::matching::Reference> list;
  for (std::size_t i = 0; i < count; ++i)
    list.push_back({names[i % names.size()], std::span<const float>(refs).subspan(i * dim, dim)});
  std::vector<double> times;
  for (auto _ : state) {
    times.push_back(bench::seconds([&] {
      auto r = faces::matching::rank(q, list);
      benchmark::DoNotOptimize(r.data());
    }));
  }
  const double ms = bench::median(times) * 1e3;
  state.counters["median_ms"] = ms;
  state.SetLabel(bench::form_label(ms <= 25 ? "within 25 ms" : "OVER 25 ms"));
}
BENCHMARK(BM_Rank100000References)->Unit(benchmark::kMillisecond);

}  // namespace
