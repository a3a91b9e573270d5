// The face service's per-frame and per-command costs, one thread:
// - one photo's scan (detection at 640 × 640, five faces aligned and
//   embedded; the render excluded), with the face tests' networks: a
//   YuNet-shaped detector of 1 × 1 heads and a small convolution-and-Gemm
//   embedder to 128 values (the real YuNet and SFace files cannot be
//   fetched here); when OpenCV is installed, timed alternately with its dnn
//   module running the same two ONNX files on one thread (aim: at most
//   1.25× it; medians compared);
// - an idle `faces.pump` over 100,000 searched photos (aim: at most 20 µs);
// - rebuilding the work list for 100,000 photos (aim: at most 30 ms);
// - `faces.suggest` on one photo against 10,000 named 512-value faces
//   (aim: at most 5 ms);
// - `faces.unnamed` over 1,500 faces of 128 values, with 1,000 named faces
//   to suggest from (aim: at most 15 ms); its pair scores and its ranking
//   against the named faces run on the shared pool. Beside it, the session
//   read of it that stays in the People view's frame.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "catalog/testing.hpp"
#include "engine/cmd/face_detect/face_detect.hpp"
#include "engine/cmd/face_models/face_models.hpp"
#include "engine/cmd/face_recognize/face_recognize.hpp"
#include "engine/faces_worker/faces_worker.hpp"
#include "engine/session/session.hpp"
#include "faces/known.hpp"
#include "faces/manifest/manifest.hpp"
#include "faces/runtime/embedder.hpp"
#include "faces/testing/embedder_net.hpp"
#include "faces/testing/yunet_net.hpp"
#include "faces/yunet/detector.hpp"
#include "json/json.hpp"
#include "pairs.hpp"
#include "simd_form.hpp"

#if __has_include(<opencv2/dnn.hpp>)
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#define OV_OPENCV_PEER 1
#include <algorithm>
#include <chrono>
#include "faces/align/align.hpp"
#endif

namespace {

namespace fs = std::filesystem;
using catalog::model::PhotoId;

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

faces::manifest::ModelManifest embedder_manifest(std::uint32_t dim) {
  auto m = faces::known::sface();
  m.id = "bench-net";
  m.sha256.reset();
  m.size_bytes.reset();
  m.output.v = faces::manifest::Embedding{dim};
  return m;
}

// models: a face-model folder holding the embedder of `dim` values, chosen
// and switched on.
fs::path models(std::uint32_t dim) {
  const fs::path folder = fs::temp_directory_path() / ("ov-faces-bench-" + std::to_string(::getpid()) + "-" + std::to_string(dim));
  fs::create_directories(folder / "bench-net");
  write(folder / "bench-net/model.onnx", faces::testing::embedder_net(dim));
  write(folder / "bench-net/face-model.json", faces::manifest::to_text(embedder_manifest(dim)));
  (void)engine::cmd::face_models::write_settings(folder, {true, "bench-net"});
  return folder;
}

std::vector<float> unit(std::mt19937& rng, std::size_t n) {
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  double sum = 0;
  for (float& x : v) {
    x = d(rng);
    sum += static_cast<double>(x) * x;
  }
  const auto k = static_cast<float>(1.0 / std::sqrt(sum));
  for (float& x : v) x *= k;
  return v;
}

json::Value params(std::string_view text) { return *json::parse(text); }

// bound_label: the median of `times` as a counter, and the row's label
// against its bound (the vector form first).
void bound_label(benchmark::State& state, const std::vector<double>& times, double bound_ms) {
  const double ms = bench::median(times) * 1e3;
  state.counters["median_ms"] = ms;
  const std::string bound = std::to_string(static_cast<int>(bound_ms)) + " ms";
  state.SetLabel(bench::form_label(ms <= bound_ms ? "within " + bound : "OVER " + bound));
}

// ---- one photo's scan

void BM_ScanOnePhoto(benchmark::State& state) {
  faces::testing::NetSpec spec;
  spec.side = 640;
  spec.heads[0].cls_w = {0, 1.0f / 255, 0};
  spec.heads[0].box = {0, 0, std::log(8.0f), std::log(8.0f)};
  spec.heads[0].kps = {-1.5f, -1.0f, 1.5f, -1.0f, 0, 0, -1.2f, 1.5f, 1.2f, 1.5f};
  auto detector = faces::yunet::Detector::create(faces::testing::yunet_net(spec));
  const fs::path folder = models(128);
  auto embedder = faces::runtime::Embedder::load(folder / "bench-net/model.onnx", embedder_manifest(128));
  if (!detector || !embedder) {
    state.SkipWithError("the test networks could not be loaded");
    return;
  }
  // Five green anchors, far apart: five faces of 64 pixels.
  engine::cmd::face_detect::Rgb rgb{std::vector<std::uint8_t>(640 * 640 * 3, 40), 640, 640};
  for (const auto& [x, y] : {std::pair{96, 96}, {320, 96}, {544, 96}, {200, 400}, {440, 400}})
    rgb.pixels[(static_cast<std::size_t>(y) * 640 + static_cast<std::size_t>(x)) * 3 + 1] = 255;
  engine::faces_worker::Prepared job;
  job.detector = std::make_shared<const faces::yunet::Detector>(std::move(*detector));
  job.search = true;
  std::size_t faces = 0;
  for (auto _ : state) {
    auto done = engine::faces_worker::process_picture(job, rgb, *embedder);
    faces = done.faces.size();
    benchmark::DoNotOptimize(done.faces.data());
  }
  state.counters["faces"] = static_cast<double>(faces);
  fs::remove_all(folder);
}
BENCHMARK(BM_ScanOnePhoto)->Unit(benchmark::kMillisecond);

#if defined(OV_OPENCV_PEER)
using bench::median;
using bench::seconds;

// transposed_embedder: the face tests' embedder with its Gemm weights
// stored transposed (transB = 1), the same network; OpenCV 4.6 refuses the
// untransposed form's bias.
std::string transposed_embedder(std::int64_t dim) {
  namespace t = faces::testing;
  constexpr std::int64_t kChannels = 4, kCells = 7 * 7, K = kChannels * kCells;
  t::Proto g;
  g.msg(1, t::node("Conv", {"x", "w", "b"}, {"c"}, {t::attr_ints("kernel_shape", {16, 16}), t::attr_ints("strides", {16, 16})}));
  g.msg(5, t::weight_f32("w", {kChannels, 3, 16, 16}, t::wave(static_cast<std::size_t>(kChannels * 3 * 256), 0.0f)));
  g.msg(5, t::weight_f32("b", {kChannels}, t::wave(static_cast<std::size_t>(kChannels), 1.0f)));
  g.msg(1, t::node("Flatten", {"c"}, {"f"}));
  g.msg(1, t::node("Gemm", {"f", "B", "C"}, {"y"}, {t::attr_int("transB", 1)}));
  const auto B = t::wave(static_cast<std::size_t>(K * dim), 2.0f);
  std::vector<float> Bt(B.size());
  for (std::int64_t k = 0; k < K; ++k)
    for (std::int64_t j = 0; j < dim; ++j) Bt[static_cast<std::size_t>(j * K + k)] = B[static_cast<std::size_t>(k * dim + j)];
  g.msg(5, t::weight_f32("B", {dim, K}, Bt));
  g.msg(5, t::weight_f32("C", {dim}, t::wave(static_cast<std::size_t>(dim), 3.0f)));
  g.msg(11, t::value_info("x", 1, {1, 3, 112, 112}));
  g.msg(12, t::value_info("y", 1, {1, dim}));
  return t::model(g);
}

// The same scan beside OpenCV's dnn module on one thread, A B A B. The peer
// reads the same two ONNX files; per photo it makes the detector's input
// with `cv::dnn::blobFromImage` (blue, green, red planes), runs it, decodes
// and thins the heads with the same code as ours, and for each face at
// score ≥ 0.6 warps the photo onto the template with `cv::warpAffine`
// (bilinear, the similarity fitted by ours), makes the embedder's input
// with `blobFromImage` (the manifest's mean and deviation) and runs it,
// then scales the vector to unit length. Counters: both medians and ours
// over the peer's.
void BM_ScanOnePhotoBesideOpenCV(benchmark::State& state) {
  cv::setNumThreads(1);
  faces::testing::NetSpec spec;
  spec.side = 640;
  spec.heads[0].cls_w = {0, 1.0f / 255, 0};
  spec.heads[0].box = {0, 0, std::log(8.0f), std::log(8.0f)};
  spec.heads[0].kps = {-1.5f, -1.0f, 1.5f, -1.0f, 0, 0, -1.2f, 1.5f, 1.2f, 1.5f};
  const std::string detector_bytes = faces::testing::yunet_net(spec);
  auto detector = faces::yunet::Detector::create(detector_bytes);
  const fs::path folder = models(128);
  const std::string embedder_bytes = transposed_embedder(128);
  write(folder / "bench-net/model.onnx", embedder_bytes);
  const auto manifest = embedder_manifest(128);
  auto embedder = faces::runtime::Embedder::load(folder / "bench-net/model.onnx", manifest);
  if (!detector || !embedder) {
    state.SkipWithError("the test networks could not be loaded");
    return;
  }
  cv::dnn::Net cv_detector, cv_embedder;
  try {
    cv_detector = cv::dnn::readNetFromONNX(detector_bytes.data(), detector_bytes.size());
    cv_embedder = cv::dnn::readNetFromONNX(embedder_bytes.data(), embedder_bytes.size());
  } catch (const cv::Exception& e) {
    state.SkipWithError(("OpenCV could not read the networks: " + std::string(e.what())).c_str());
    return;
  }
  for (cv::dnn::Net* n : {&cv_detector, &cv_embedder}) {
    n->setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    n->setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  }
  std::vector<cv::String> heads;
  for (const int stride : {8, 16, 32})
    for (const char* h : {"cls", "obj", "bbox", "kps"}) heads.push_back(std::string(h) + "_" + std::to_string(stride));

  engine::cmd::face_detect::Rgb rgb{std::vector<std::uint8_t>(640 * 640 * 3, 40), 640, 640};
  for (const auto& [x, y] : {std::pair{96, 96}, {320, 96}, {544, 96}, {200, 400}, {440, 400}})
    rgb.pixels[(static_cast<std::size_t>(y) * 640 + static_cast<std::size_t>(x)) * 3 + 1] = 255;
  const cv::Mat photo(640, 640, CV_8UC3, rgb.pixels.data());
  engine::faces_worker::Prepared job;
  job.detector = std::make_shared<const faces::yunet::Detector>(std::move(*detector));
  job.search = true;
  const auto& in = manifest.input;
  const bool bgr = in.colour == faces::manifest::Colour::bgr;
  const std::size_t ew = embedder->width(), eh = embedder->height();

  const auto peer_scan = [&] {
    cv::Mat blob = cv::dnn::blobFromImage(photo, 1.0, cv::Size(), cv::Scalar(), true, false, CV_32F);
    cv_detector.setInput(blob);
    std::vector<cv::Mat> outs;
    cv_detector.forward(outs, heads);
    faces::yunet::Heads h;
    h.side = 640;
    for (std::size_t k = 0; k < outs.size(); ++k)
      h.values[k / 4][k % 4] = std::span<const float>(outs[k].ptr<float>(), outs[k].total());
    auto found = faces::yunet::decode(h, 1.0f, 640, 640, 0.5f);
    std::size_t vectors = 0;
    if (!found) return vectors;
    std::stable_sort(found->begin(), found->end(), [](const auto& a, const auto& b) { return a.score > b.score; });
    for (const auto& f : faces::yunet::suppress(*found, 200, 0.3f)) {
      if (!(f.score >= 0.6f)) continue;
      std::array<faces::align::Point, 5> points, target;
      for (std::size_t k = 0; k < 5; ++k) {
        points[k] = {f.landmarks[k].x * 640, f.landmarks[k].y * 640};
        target[k] = {faces::align::kTemplate[k].x * static_cast<float>(ew) / 112,
                     faces::align::kTemplate[k].y * static_cast<float>(eh) / 112};
      }
      const auto t = faces::align::fit_similarity(points, target);
      if (!t) continue;
      const cv::Mat m = (cv::Mat_<double>(2, 3) << t->a, -t->b, t->tx, t->b, t->a, t->ty);
      cv::Mat face;
      cv::warpAffine(photo, face, m, cv::Size(static_cast<int>(ew), static_cast<int>(eh)), cv::INTER_LINEAR,
                     cv::BORDER_REPLICATE);
      cv::Mat input = cv::dnn::blobFromImage(face, 1.0 / in.std[0], cv::Size(), cv::Scalar(in.mean[0], in.mean[1], in.mean[2]),
                                             bgr, false, CV_32F);
      cv_embedder.setInput(input);
      cv::Mat v = cv_embedder.forward().clone();
      cv::normalize(v, v);
      benchmark::DoNotOptimize(v.data);
      ++vectors;
    }
    return vectors;
  };
  std::size_t ours_faces = 0, peer_faces = 0;
  std::vector<double> ours, peer;
  for (auto _ : state) {
    ours.push_back(seconds([&] {
      auto done = engine::faces_worker::process_picture(job, rgb, *embedder);
      ours_faces = done.faces.size();
      benchmark::DoNotOptimize(done.faces.data());
    }));
    peer.push_back(seconds([&] { peer_faces = peer_scan(); }));
  }
  const double a = median(ours), b = median(peer);
  state.counters["faces"] = static_cast<double>(ours_faces);
  state.counters["opencv_faces"] = static_cast<double>(peer_faces);
  state.counters["ours_ms"] = a * 1e3;
  state.counters["opencv_ms"] = b * 1e3;
  state.counters["ratio"] = a / b;
  state.SetLabel(a / b <= 1.25 ? "within 1.25x OpenCV dnn" : "SLOWER than 1.25x OpenCV dnn");
  fs::remove_all(folder);
}
BENCHMARK(BM_ScanOnePhotoBesideOpenCV)->Unit(benchmark::kMillisecond)->Iterations(31);
#endif

// ---- 100,000 photos: the idle pump and the work list

struct Library {
  fs::path folder = models(8);
  engine::Session s;
  Library() {
    s.with_fs();
    s.face_model_dir = folder.string();
    for (std::uint64_t i = 1; i <= 100'000; ++i) {
      catalog::testing::must(s.catalog, catalog::ops::AddPhoto{catalog::testing::photo(i, "/Photos/" + std::to_string(i) + ".jpg")});
    }
  }
  ~Library() { fs::remove_all(folder); }
};

void BM_IdlePump100000Photos(benchmark::State& state) {
  Library lib;
  auto& s = lib.s;
  // Every photo searched: the first call walks the catalog once, the
  // others find nothing to do.
  for (std::uint64_t i = 1; i <= 100'000; ++i) s.faces.scanned.photos.insert(i);
  const json::Value p = params(R"({"pace":"normal"})");
  auto first = s.execute("faces.pump", p);
  if (!first || !first->find("active")->as_bool()) {
    state.SkipWithError("the pump is not active");
    return;
  }
  for (auto _ : state) {
    auto r = s.execute("faces.pump", p);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_IdlePump100000Photos)->Unit(benchmark::kMicrosecond);

void BM_WorkList100000Photos(benchmark::State& state) {
  Library lib;
  std::size_t listed = 0;
  for (auto _ : state) {
    auto ids = engine::cmd::face_recognize::imp::pending(lib.s, {}, true);
    listed = ids.size();
    benchmark::DoNotOptimize(ids.data());
  }
  state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_WorkList100000Photos)->Unit(benchmark::kMillisecond);

// ---- reads

// Named: `named` faces of 500 people (one per photo), then `unnamed` faces,
// every one with a vector of `dim` values.
struct Named {
  fs::path folder;
  engine::Session s;
  bool ready = false;
  Named(std::uint32_t dim, std::uint64_t named, std::uint64_t unnamed) : folder(models(dim)) {
    s.with_fs();
    s.face_model_dir = folder.string();
    const geom::Rect rect{0.2, 0.2, 0.4, 0.5};
    for (std::uint64_t i = 1; i <= named + unnamed; ++i) {
      auto photo = catalog::testing::photo(i, "/Photos/" + std::to_string(i) + ".jpg");
      photo.meta.regions.push_back({rect, meta::region::Face{},
                                    i <= named ? std::optional<std::string>("Person " + std::to_string(i % 500)) : std::nullopt,
                                    std::nullopt});
      catalog::testing::must(s.catalog, catalog::ops::AddPhoto{std::move(photo)});
    }
    if (!engine::cmd::face_recognize::imp::current_with(s, "faces.suggest", true)) return;
    std::mt19937 rng(7);
    for (std::uint64_t i = 1; i <= named + unnamed; ++i) s.faces.index.insert_with_view(PhotoId{i}, rect, unit(rng, dim), rect);
    ready = true;
  }
  ~Named() { fs::remove_all(folder); }
};

void BM_Suggest10000NamedFaces(benchmark::State& state) {
  Named n(512, 10'000, 1);
  if (!n.ready) {
    state.SkipWithError("the recognition model could not be loaded");
    return;
  }
  const json::Value p = params(R"({"ids":[10001],"budgetMs":0})");
  std::vector<double> times;
  for (auto _ : state) {
    times.push_back(bench::seconds([&] {
      auto r = n.s.execute("faces.suggest", p);
      benchmark::DoNotOptimize(r);
    }));
  }
  bound_label(state, times, 5);
}
BENCHMARK(BM_Suggest10000NamedFaces)->Unit(benchmark::kMillisecond);

void BM_Unnamed1500Faces(benchmark::State& state) {
  // SFace's 128 values; 1,000 named faces to suggest from.
  Named n(128, 1'000, 1'500);
  if (!n.ready) {
    state.SkipWithError("the recognition model could not be loaded");
    return;
  }
  const json::Value p = params("{}");
  std::uint64_t total = 0;
  std::vector<double> times;
  for (auto _ : state) {
    times.push_back(bench::seconds([&] {
      auto r = n.s.execute("faces.unnamed", p);
      if (r) total = r->find("total")->unsigned_integer().value_or(0);
      benchmark::DoNotOptimize(r);
    }));
  }
  state.counters["faces"] = static_cast<double>(total);
  bound_label(state, times, 15);
}
BENCHMARK(BM_Unnamed1500Faces)->Unit(benchmark::kMillisecond);

// The part of the People view's list the frame does (the session read);
// the arranging runs on a thread of its own.
void BM_UnnamedReading1500Faces(benchmark::State& state) {
  Named n(128, 1'000, 1'500);
  if (!n.ready) {
    state.SkipWithError("the recognition model could not be loaded");
    return;
  }
  const json::Value p = params("{}");
  std::uint64_t faces = 0;
  for (auto _ : state) {
    auto in = engine::cmd::face_recognize::imp::unnamed_input(n.s, p);
    faces = in.faces.size();
    benchmark::DoNotOptimize(in);
  }
  state.counters["faces"] = static_cast<double>(faces);
}
BENCHMARK(BM_UnnamedReading1500Faces)->Unit(benchmark::kMicrosecond);

}  // namespace
