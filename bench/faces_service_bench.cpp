// The face service's per-frame and per-command costs, one thread:
// - one photo's scan (detection at 640 × 640, five faces aligned and
//   embedded; the render excluded), with the face tests' networks: a
//   YuNet-shaped detector of 1 × 1 heads and a small convolution-and-Gemm
//   embedder to 128 values (the real YuNet and SFace files cannot be
//   fetched here, and OpenCV's dnn module, the peer this row is held to at
//   1.25×, is not installed, so the row runs alone);
// - an idle `faces.pump` over 100,000 searched photos (aim: at most 20 µs);
// - rebuilding the work list for 100,000 photos (aim: at most 30 ms);
// - `faces.suggest` on one photo against 10,000 named 512-value faces
//   (aim: at most 5 ms);
// - `faces.unnamed` over 1,500 faces of 128 values, with 1,000 named faces
//   to suggest from (aim: at most 15 ms).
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
  for (auto _ : state) {
    auto r = n.s.execute("faces.suggest", p);
    benchmark::DoNotOptimize(r);
  }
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
  for (auto _ : state) {
    auto r = n.s.execute("faces.unnamed", p);
    if (r) total = r->find("total")->unsigned_integer().value_or(0);
    benchmark::DoNotOptimize(r);
  }
  state.counters["faces"] = static_cast<double>(total);
}
BENCHMARK(BM_Unnamed1500Faces)->Unit(benchmark::kMillisecond);

}  // namespace
