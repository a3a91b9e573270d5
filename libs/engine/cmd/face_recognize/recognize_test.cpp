// Face scanning and indexing with the test models: the scan's sizing, one
// job's detection, alignment and embedding, the chosen model's state and
// faces.index.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fork_server_testing.hpp"
#include "base/parallel.hpp"
#include "base/pool.hpp"
#include "base/simd.hpp"
#include "base/testing.hpp"
#include "base/testing_disk.hpp"
#include "catalog/testing.hpp"
#include "codecs/encode.hpp"
#include "engine/cmd/face_models/face_models.hpp"
#include "engine/cmd/face_recognize/face_recognize.hpp"
#include "engine/faces_worker/faces_worker.hpp"
#include "engine/session/testing.hpp"
#include "faces/known.hpp"
#include "faces/runtime/embedder.hpp"
#include "faces/testing/embedder_net.hpp"
#include "faces/testing/pinned.hpp"
#include "faces/testing/yunet_net.hpp"
#include "json/json.hpp"
#include "meta/region.hpp"

namespace engine {
namespace recognize_test {

using engine::testing::j;
using engine::testing::P;
namespace fs = std::filesystem;
namespace fw = faces_worker;
namespace imp = cmd::face_recognize::imp;

// Stride-8 anchors: pure green scores 1, pure red 0.3 (a score of 0.548);
// boxes 16 pixels square around the anchor in a 64 × 64 input.
std::string test_detector() { return faces::testing::green_dot_detector(); }

faces::manifest::ModelManifest embedder_manifest() { return faces::testing::embedder_manifest(); }

// picture: 64 × 64 black RGB with green pixels (faces of score 1) and red
// ones (score 0.548).
cmd::face_detect::Rgb picture(const std::vector<std::pair<int, int>>& green, const std::vector<std::pair<int, int>>& red) {
  cmd::face_detect::Rgb p{std::vector<std::uint8_t>(64 * 64 * 3, 0), 64, 64};
  for (auto [x, y] : green) p.pixels[(y * 64 + x) * 3 + 1] = 255;
  for (auto [x, y] : red) p.pixels[(y * 64 + x) * 3] = 255;
  return p;
}

void write_png(const fs::path& path, const cmd::face_detect::Rgb& p) {
  codecs::encode::EncodeImage image{std::span<const std::uint8_t>(p.pixels), 64, 64, 3};
  base::testing::write_file(path, *codecs::encode::encode_png(image, {}));
}

struct Models {
  base::testing::TempDir dir{"face-recognize"};
  fs::path folder = dir / "models";
  Models() {
    const fs::path d = folder / "yunet-2023mar";
    fs::create_directories(d);
    base::testing::write_file(d / "model.onnx", test_detector());
    base::testing::write_file(d / "face-model.json",
                              faces::manifest::to_text(faces::testing::pinned_to(faces::known::yunet(), test_detector())));
    const fs::path e = folder / "test-net";
    fs::create_directories(e);
    base::testing::write_file(e / "model.onnx", faces::testing::embedder_net());
    base::testing::write_file(e / "face-model.json", faces::manifest::to_text(embedder_manifest()));
  }
  faces::runtime::Embedder embedder() const {
    auto e = faces::runtime::Embedder::load(folder / "test-net/model.onnx", embedder_manifest());
    EXPECT_TRUE(e) << e.error().display();
    return std::move(*e);
  }
  // recognising: the session keeps its face models here, with the test
  // network chosen and switched on, and has loaded it.
  bool recognising(Session& s) const {
    s.with_fs();
    s.face_model_dir = folder.string();
    return cmd::face_models::write_settings(folder, {true, "test-net"}).has_value() &&
           imp::current_with(s, "faces.suggest", true).has_value();
  }
  cmd::face_detect::Detector detector() const {
    auto d = faces::yunet::Detector::create(test_detector());
    EXPECT_TRUE(d) << d.error().display();
    return std::make_shared<const faces::yunet::Detector>(std::move(*d));
  }
};

TEST(FaceScan, Sizing) {
  struct Cap {
    std::optional<std::string> value;
    std::optional<std::uint64_t> cap;
  };
  const Cap caps[] = {{" 6 ", 6},        {"+6", 6},           {"-6", std::nullopt}, {"6a", std::nullopt},
                      {"", std::nullopt}, {"+", std::nullopt}, {"0", 0},             {std::nullopt, std::nullopt},
                      {"99999999999999999999", std::nullopt}};
  for (const Cap& c : caps) EXPECT_EQ(fw::cap_from(c.value), c.cap) << c.value.value_or("(unset)");
  constexpr std::uint64_t GiB = 1ull << 30;
  EXPECT_EQ(fw::memory_term(4 * GiB, std::nullopt), 11u);
  EXPECT_EQ(fw::memory_term(GiB / 8, std::nullopt), 1u);
  EXPECT_EQ(fw::max_workers(8, 4 * GiB, std::nullopt), 6u);
  const fw::Pace paces[] = {fw::Pace::Pause, fw::Pace::Light, fw::Pace::Normal, fw::Pace::Full};
  const std::uint64_t targets[] = {0, 1, 4, 6}, pools[] = {2, 2, 4, 6};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(fw::target_workers(paces[i], 8, 4 * GiB, std::nullopt), targets[i]) << i;
    EXPECT_EQ(fw::pool_threads(paces[i], 8, std::nullopt), pools[i]) << i;
  }
  EXPECT_EQ(fw::max_workers(64, 64 * GiB, std::nullopt), 24u);
  EXPECT_EQ(fw::pool_threads(fw::Pace::Full, 64, std::nullopt), 32u);
  EXPECT_EQ(fw::max_workers(8, 4 * GiB, 0), 1u);  // 0 counts as 1
  EXPECT_EQ(fw::pool_threads(fw::Pace::Full, 64, 0), 1u);
}

TEST(FaceScan, OneJob) {
  Models m;
  const auto embedder = m.embedder();
  // Two green faces (boxes [8, 24]² and [32, 48]² of 64) and one red.
  const auto rgb = picture({{16, 16}, {40, 40}}, {{16, 48}});
  fw::Prepared job;
  job.key = "k";
  job.generation = 7;
  job.photo = P(3);
  job.detector = m.detector();
  job.search = true;
  job.faces = {geom::Rect{0.125, 0.125, 0.375, 0.375}, geom::Rect{0.55, 0.5, 0.8, 0.75},
               geom::Rect{0.8, 0.05, 0.95, 0.2}};
  const fw::Done d = fw::process_picture(job, rgb, embedder);
  EXPECT_EQ(d.key, "k");
  EXPECT_EQ(d.generation, 7u);
  ASSERT_EQ(d.faces.size(), 5u);  // three known, two new (the red one scores under 0.6)
  // A match (overlap 1, then 0.6 of the second box) gives its box as view;
  // no match keeps the rectangle and embeds a crop around it.
  EXPECT_EQ(d.faces[0].view.x0, 0.125);
  EXPECT_EQ(d.faces[1].view.x0, 0.5);
  EXPECT_EQ(d.faces[2].view.x0, 0.8);
  for (const auto& f : d.faces) {
    ASSERT_TRUE(f.vector);
    EXPECT_EQ(f.vector->size(), 8u);
  }
  ASSERT_TRUE(d.found);
  ASSERT_EQ(d.found->size(), 2u);
  EXPECT_EQ((*d.found)[1].x0, 0.5);
  EXPECT_EQ(*d.faces[3].vector, *d.faces[0].vector);  // the same face aligned the same way
  // The same photo twice: the same vectors.
  const fw::Done again = fw::process_picture(job, rgb, embedder);
  for (std::size_t i = 0; i < d.faces.size(); ++i) EXPECT_EQ(*again.faces[i].vector, *d.faces[i].vector);
  // Not searching: no new faces and no list of them.
  job.search = false;
  const fw::Done known = fw::process_picture(job, rgb, embedder);
  EXPECT_EQ(known.faces.size(), 3u);
  EXPECT_FALSE(known.found);
  // Overlap: IoU in 32 bits.
  EXPECT_FLOAT_EQ(fw::overlap(geom::Rect{0, 0, 1, 1}, {0, 0, 0.5f, 1}), 0.5f);
  EXPECT_EQ(fw::overlap(geom::Rect{0, 0, 0, 0}, {0, 0, 0, 0}), 0.0f);
}

TEST(FaceScan, APreviewOfAThousandPixelsReplacesTheRender) {
  struct Case {
    std::uint64_t side;
    bool used;
  };
  for (const Case c : {Case{1000, true}, Case{999, false}}) {
    fw::Prepared job;
    job.preview = fw::Preview{"/x.raw", std::make_shared<const media::PreviewLoader>(
                                            [&](const std::string&, std::uint64_t bound) {
                                              EXPECT_EQ(bound, 2048u);
                                              return std::optional(raster::Image<raster::Rgba8>::filled(c.side, 10, {1, 2, 3, 4}));
                                            })};
    const auto p = fw::picture_of(job);
    EXPECT_EQ(p.has_value(), c.used) << c.side;  // without a render job, no picture but the preview
    if (p) {
      EXPECT_EQ(p->pixels[0] + p->pixels[1] * 10 + p->pixels[2] * 100, 321);
    }
  }
}

TEST(FaceRecognition, ChosenModelAndIndexing) {
  Models m;
  Session s;
  s.with_fs();
  // No folder, nothing chosen, not installed, a detector chosen.
  EXPECT_EQ(imp::current_with(s, "faces.index", true).error().message(),
            "invalid parameters for `faces.index`: this build has nowhere to keep face models");
  s.face_model_dir = m.folder.string();
  EXPECT_EQ(engine::testing::result_text(s.execute("faces.index", j("{}"))),
            "error: invalid parameters for `faces.index`: no recognition model is chosen: add one in Settings > Faces and press Use");
  ASSERT_TRUE(cmd::face_models::write_settings(m.folder, {true, "gone"}));
  EXPECT_EQ(imp::current_with(s, "faces.suggest", true).error().message(),
            "invalid parameters for `faces.suggest`: the chosen recognition model is not installed");
  ASSERT_TRUE(cmd::face_models::write_settings(m.folder, {true, "yunet-2023mar"}));
  // A model that cannot be loaded is the model's failure, not the parameters'.
  EXPECT_TRUE(imp::current_with(s, "faces.index", true).error().message().starts_with("the model could not be loaded: "));
  ASSERT_TRUE(cmd::face_models::write_settings(m.folder, {true, "test-net"}));
  const auto model = imp::current_with(s, "faces.index", true);
  ASSERT_TRUE(model) << model.error().message();
  EXPECT_EQ(s.faces.index.key, "test-net@unknown");
  EXPECT_EQ(s.faces.index.dim, 8u);
  auto with_sha = embedder_manifest();
  with_sha.sha256 = std::string(64, 'a');
  EXPECT_EQ(imp::model_key(with_sha), "test-net@" + std::string(64, 'a'));
  // Within a second without force: the same model, even with the settings gone.
  fs::rename(m.folder / "settings.json", m.folder / "settings.old");
  EXPECT_EQ(*imp::current_with(s, "faces.pump", false), *model);
  fs::rename(m.folder / "settings.old", m.folder / "settings.json");
  EXPECT_EQ(*imp::current_with(s, "faces.index", true), *model);  // same key: not loaded again

  // Photos: 1 and 2 with a face region each (2 named), 3 without; 4 is deleted.
  const auto rgb = picture({{16, 16}}, {});
  for (std::uint64_t i = 1; i <= 4; ++i) {
    const fs::path file = m.dir / ("p" + std::to_string(i) + ".png");
    write_png(file, rgb);
    auto photo = catalog::testing::photo(i, file.string());
    photo.format = "PNG";
    photo.file_size = fs::file_size(file);
    photo.deleted = i == 4;
    if (i != 3) photo.meta.regions.push_back({geom::Rect{0.125, 0.125, 0.375, 0.375}, meta::region::Face{},
                                              i == 2 ? std::optional<std::string>("Ann") : std::nullopt, std::nullopt});
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{photo});
  }
  EXPECT_EQ(imp::pending(s, {}, false), (std::vector<PhotoId>{P(2), P(1)}));
  EXPECT_EQ(imp::pending(s, {P(1), P(9)}, false), (std::vector<PhotoId>{P(1), P(2)}));
  EXPECT_EQ(imp::pending(s, {}, true), (std::vector<PhotoId>{P(2), P(1), P(3)}));
  const auto none = s.execute("faces.index", j(R"({"budgetMs":0})"));
  ASSERT_TRUE(none);
  EXPECT_EQ(json::to_text(*none->find("photosDone")) + json::to_text(*none->find("pendingPhotos")), "02");
  const auto one = s.execute("faces.index", j(R"({"budgetMs":1,"ids":[1,"x",-1]})"));
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_GE(one->find("photosDone")->unsigned_integer(), 1u);
  const auto all = s.execute("faces.index", j(R"({"budgetMs":900000})"));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->find("pendingPhotos")->unsigned_integer(), 0u);
  EXPECT_EQ(all->find("indexedFaces")->unsigned_integer(), 2u);
  EXPECT_EQ(json::to_text(*all->find("model")), "\"test-net@unknown\"");
  EXPECT_TRUE(imp::pending(s, {}, false).empty());
  // Searching photo 3 stores its face as a region; a stale result does nothing.
  auto job = imp::prepare(s, P(3), true);
  ASSERT_TRUE(job);
  EXPECT_TRUE(job->search);
  const fw::Done done = fw::process(std::move(*job), **model);
  fw::Done stale = done;
  stale.generation += 1;
  EXPECT_EQ(imp::ingest(s, stale), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(imp::ingest(s, done), (std::pair<std::uint64_t, std::uint64_t>{1, 0}));
  ASSERT_EQ(s.catalog.photo(P(3))->meta.regions.size(), 1u);
  EXPECT_EQ(s.catalog.photo(P(3))->meta.regions[0].description, "Detected by YuNet 2023mar");
  EXPECT_TRUE(s.faces.scanned.photos.contains(3));
  // A vector of the wrong length fails the face for good.
  fw::Done wrong{P(1), s.faces.generation, s.faces.index.key, false, std::nullopt,
                 {{geom::Rect{0.5, 0.5, 0.6, 0.6}, std::vector<float>(3, 0.5f), geom::Rect{}}}, std::nullopt};
  EXPECT_EQ(imp::ingest(s, wrong), (std::pair<std::uint64_t, std::uint64_t>{0, 1}));
  EXPECT_FALSE(s.faces.index.needs(P(1), geom::Rect{0.5, 0.5, 0.6, 0.6}));

  // The unnamed faces (1 and 3, the same picture as Ann's) carry her name;
  // her page lists them as look-alikes.
  const auto unnamed = s.execute("faces.unnamed", j(R"({"limit":0})"));
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->find("total")->unsigned_integer(), 2u);
  ASSERT_EQ(unnamed->find("faces")->as_array().size(), 1u);
  EXPECT_TRUE(unnamed->find("ordered")->as_bool());
  EXPECT_TRUE(unnamed->find("ready")->as_bool());
  const auto& listed = unnamed->find("faces")->as_array()[0];
  EXPECT_EQ(json::to_text(*listed.find("suggestion")->find("name")), "\"Ann\"");
  const auto page = s.execute("faces.person", j(R"({"name":"  ANN "})"));
  ASSERT_TRUE(page);
  EXPECT_EQ(json::to_text(*page->find("name")), "\"Ann\"");
  EXPECT_EQ(page->find("total")->unsigned_integer(), 1u);
  EXPECT_EQ(page->find("more")->as_array().size(), 2u);
  EXPECT_TRUE(page->find("ready")->as_bool());
  EXPECT_EQ(s.execute("faces.person", j(R"({"name":"  "})")).error().message(),
            "invalid parameters for `faces.person`: missing `name`");
  ASSERT_TRUE(s.execute("faces.nameFaces", j(R"({"name":"ann","faces":[{"photo":1,"index":0},{"photo":3,"index":0}]})")));
  const auto named = s.execute("faces.person", j(R"({"name":"Ann","more":0})"));
  EXPECT_EQ(named->find("total")->unsigned_integer(), 3u);
  EXPECT_TRUE(named->find("more")->as_array().empty());
  // Suggestions for photo 1's face before it was named: Ann, alone.
  ASSERT_TRUE(s.execute("faces.setName", j(R"({"id":1,"index":0,"name":null})")));
  const auto sug = s.execute("faces.suggest", j(R"({"ids":[1,99],"budgetMs":0})"));
  ASSERT_TRUE(sug) << sug.error().message();
  EXPECT_EQ(json::to_text(*sug->find("threshold")), "0.550000011920929");  // the manifest's matchCosine
  EXPECT_EQ(json::to_text(*sug->find("margin")), "0.05999999865889549");
  EXPECT_EQ(sug->find("galleryFaces")->unsigned_integer(), 2u);
  ASSERT_EQ(sug->find("photos")->as_array().size(), 1u);
  const auto& face1 = sug->find("photos")->as_array()[0].find("faces")->as_array()[0];
  EXPECT_EQ(json::to_text(*face1.find("suggestion")->find("name")), "\"Ann\"");
  EXPECT_EQ(json::to_text(*face1.find("suggestion")->find("runnerUp")), "null");
  EXPECT_EQ(face1.find("candidates")->as_array().size(), 1u);
  // Recognition off: listed in photo order, not ready.
  ASSERT_TRUE(cmd::face_models::write_settings(m.folder, {false, "test-net"}));
  s.faces.settings_read_at.reset();
  ASSERT_TRUE(s.execute("faces.setName", j(R"({"id":3,"index":0,"name":null})")));
  const auto off = s.execute("faces.unnamed", j("{}"));
  EXPECT_FALSE(off->find("ready")->as_bool());
  EXPECT_EQ(json::to_text(*off->find("faces")->as_array()[0].find("suggestion")), "null");
}

// png_photo: photo `i`, a PNG of `rgb` written in the models' folder.
catalog::model::Photo png_photo(const Models& m, std::uint64_t i, const cmd::face_detect::Rgb& rgb) {
  const fs::path file = m.dir / ("p" + std::to_string(i) + ".png");
  write_png(file, rgb);
  auto photo = catalog::testing::photo(i, file.string());
  photo.format = "PNG";
  photo.file_size = fs::file_size(file);
  return photo;
}

// add_pictures: photos first to first + count - 1, each a PNG of `rgb` in
// the models' folder.
void add_pictures(Session& s, const Models& m, std::uint64_t count, const cmd::face_detect::Rgb& rgb,
                  std::uint64_t first = 1) {
  for (std::uint64_t i = first; i < first + count; ++i)
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{png_photo(m, i, rgb)});
}

TEST(FaceRecognition, BackgroundPump) {
  Models m;
  Session s;
  s.with_fs();
  EXPECT_EQ(engine::testing::result_text(s.execute("faces.pump", j("{}"))), R"({"active":false})");
  s.face_model_dir = m.folder.string();
  EXPECT_EQ(engine::testing::result_text(s.execute("faces.pump", j(R"({"pace":"full"})"))), R"({"active":false})");
  ASSERT_TRUE(s.execute("faces.models.select", j(R"({"id":"test-net"})")));
  ASSERT_TRUE(s.execute("faces.enable", j(R"({"enabled":true})")));
  add_pictures(s, m, 6, picture({{16, 16}, {40, 40}}, {}));
  // Paused: nothing handed out.
  const auto paused = s.execute("faces.pump", j(R"({"pace":"pause"})"));
  ASSERT_TRUE(paused);
  EXPECT_TRUE(paused->find("active")->as_bool());
  EXPECT_EQ(paused->find("inFlight")->unsigned_integer(), 0u);
  EXPECT_EQ(paused->find("pendingPhotos")->unsigned_integer(), 6u);
  // Light: at most target + 2 in flight; every photo searched in the end.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::uint64_t left = 6;
  while (left > 0 && std::chrono::steady_clock::now() < until) {
    const auto r = s.execute("faces.pump", j(R"({"pace":"light"})"));
    ASSERT_TRUE(r);
    EXPECT_LE(r->find("inFlight")->unsigned_integer(), 3u);
    left = *r->find("pendingPhotos")->unsigned_integer();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(s.faces.scanned.photos.size(), 6u);
  EXPECT_EQ(s.faces.index.entries.size(), 12u);
  EXPECT_EQ(s.catalog.photo(P(6))->meta.regions.size(), 2u);
  EXPECT_TRUE(s.activity.list().empty());

  // Results of an earlier library are dropped.
  auto job = imp::prepare(s, P(1), false);
  EXPECT_FALSE(job);  // nothing left to do for photo 1
  auto meta = s.catalog.photo(P(1))->meta;
  meta.regions.push_back({geom::Rect{0.6, 0.6, 0.9, 0.9}, meta::region::Face{}, std::nullopt, std::nullopt});
  ASSERT_TRUE(s.apply_system(catalog::Op(catalog::ops::SetMeta{P(1), meta})));
  job = imp::prepare(s, P(1), false);
  ASSERT_TRUE(job);
  ASSERT_TRUE(s.faces.worker->send(std::move(*job), s.faces.model->second));
  s.faces.in_flight.insert(1);
  s.faces.library_changed();
  std::vector<fw::Done> back;
  const auto taken_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (back.empty() && std::chrono::steady_clock::now() < taken_by) {
    back = s.faces.worker->take();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(imp::ingest(s, back[0]), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

// pump_until_idle: faces.pump at `pace` until nothing waits or runs (at
// most a minute); the last answer.
json::Value pump_until_idle(Session& s, std::string_view pace = "full") {
  const json::Value params(json::Object{{"pace", json::Value(std::string(pace))}});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  json::Value last;
  do {
    auto r = s.execute("faces.pump", params);
    EXPECT_TRUE(r);
    if (!r) break;
    last = std::move(*r);
    const json::Value* left = last.find("pendingPhotos");
    if (left && left->unsigned_integer() == 0u && s.faces.in_flight.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < until);
  return last;
}

// A search that ran answers with its list of new faces, also an empty one;
// one that could not run has none, and says why.
TEST(FaceScan, ASearchThatRanSaysSoAlsoWithoutFaces) {
  Models m;
  const auto embedder = m.embedder();
  struct Case {
    const char* what;
    cmd::face_detect::Rgb rgb;
    bool detector;
    bool search;
    std::optional<std::size_t> found;
  };
  const Case cases[] = {
      {"nobody", picture({}, {}), true, true, 0},
      {"two faces", picture({{16, 16}, {40, 40}}, {}), true, true, 2},
      {"no detector", picture({{16, 16}}, {}), false, true, std::nullopt},
      {"not searching", picture({{16, 16}}, {}), true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    fw::Prepared job;
    job.detector = c.detector ? m.detector() : nullptr;
    job.search = c.search;
    const fw::Done d = fw::process_picture(job, c.rgb, embedder);
    ASSERT_EQ(d.found.has_value(), c.found.has_value()) << c.what;
    if (c.found) {
      EXPECT_EQ(d.found->size(), *c.found) << c.what;
    }
    EXPECT_FALSE(d.error) << c.what;
  }
  fw::Prepared unrendered;
  unrendered.detector = m.detector();
  unrendered.search = true;
  const fw::Done d = fw::process(std::move(unrendered), embedder);
  EXPECT_FALSE(d.found);
  EXPECT_EQ(d.error, "no picture");
}

// Photos without faces are searched once: the scan counts them searched
// and lists them no more.
TEST(FaceRecognition, PhotosWithoutFacesAreSearchedOnce) {
  Models m;
  Session s;
  ASSERT_TRUE(m.recognising(s));
  ASSERT_TRUE(s.execute("faces.enable", j(R"({"enabled":true})")));
  add_pictures(s, m, 3, picture({}, {}));
  add_pictures(s, m, 1, picture({{16, 16}}, {}), 4);
  const auto done = pump_until_idle(s);
  EXPECT_EQ(done.find("searchedPhotos")->unsigned_integer(), 4u);
  EXPECT_TRUE(s.faces.failed_photos.empty());
  EXPECT_TRUE(imp::pending(s, {}, true).empty());
  EXPECT_EQ(s.catalog.photo(P(4))->meta.regions.size(), 1u);
  EXPECT_TRUE(s.catalog.photo(P(1))->meta.regions.empty());
}

// A photo whose picture cannot be had is tried again in the scan's next
// passes, kSearchTries times in all, then given up on until a face model
// changes; one that can be had by then is searched.
TEST(FaceRecognition, AFailedSearchIsTriedAgainAFewTimes) {
  Models m;
  Session s;
  ASSERT_TRUE(m.recognising(s));
  add_pictures(s, m, 2, picture({{16, 16}}, {}));
  const fs::path first = m.dir / "p1.png", second = m.dir / "p2.png";
  const std::string good = base::testing::read_file(first);
  base::testing::write_file(first, "not a picture");
  base::testing::write_file(second, "not a picture");
  const auto search = [&](PhotoId id) {
    auto job = imp::prepare(s, id, true);
    if (!job) return false;
    EXPECT_TRUE(job->search);
    imp::ingest(s, fw::process(std::move(*job), *s.faces.model->second));
    return true;
  };
  for (std::uint32_t k = 1; k < faces_index::FacesState::kSearchTries; ++k) {
    ASSERT_TRUE(search(P(1))) << k;
    ASSERT_TRUE(search(P(2))) << k;
    EXPECT_FALSE(s.faces.pending_built_for);  // the next pass lists them again
  }
  EXPECT_EQ(imp::pending(s, {}, true), (std::vector<PhotoId>{P(1), P(2)}));
  base::testing::write_file(first, good);
  s.media.forget(P(1));
  ASSERT_TRUE(search(P(1)));
  ASSERT_TRUE(search(P(2)));
  EXPECT_TRUE(s.faces.scanned.photos.contains(1));
  EXPECT_EQ(s.catalog.photo(P(1))->meta.regions.size(), 1u);
  EXPECT_TRUE(s.faces.failed_photos.contains(2));
  EXPECT_FALSE(search(P(2)));
  EXPECT_TRUE(imp::pending(s, {}, true).empty());
  // A picture that could not be made is not tried again for another model,
  // only once its file has changed.
  s.faces.models_changed();
  EXPECT_TRUE(imp::pending(s, {}, true).empty());
  base::testing::write_file(second, "not a picture either");
  EXPECT_EQ(imp::pending(s, {}, true), (std::vector<PhotoId>{P(2)}));
}

// Recognition on before a detector is there: the scan searches nothing;
// once one is installed from its file it searches every photo, and a
// detector removed during a scan and installed again has it search the
// photos it could not.
TEST(FaceRecognition, InstallingADetectorStartsTheScan) {
  Models m;
  fs::remove_all(m.folder / "yunet-2023mar");
  Session s;
  ASSERT_TRUE(m.recognising(s));
  ASSERT_TRUE(s.execute("faces.enable", j(R"({"enabled":true})")));
  const auto dots = [] {
    cmd::face_detect::Rgb p = picture({}, {});
    p.pixels[(24 * 64 + 24) * 3] = 255;
    return p;
  }();
  add_pictures(s, m, 4, dots);
  EXPECT_EQ(pump_until_idle(s).find("searchedPhotos")->unsigned_integer(), 0u);
  const fs::path file = m.dir / "finder.onnx";
  base::testing::write_file(file, faces::testing::red_dot_detector());
  const json::Value install(json::Object{{"path", json::Value(file.string())}, {"acknowledged", json::Value(true)}});
  const auto installed = s.execute("faces.models.install", install);
  ASSERT_TRUE(installed) << installed.error().message();
  const std::string id = installed->find("installed")->find("id")->as_string();
  EXPECT_EQ(pump_until_idle(s).find("searchedPhotos")->unsigned_integer(), 4u);
  for (std::uint64_t i = 1; i <= 4; ++i) EXPECT_EQ(s.catalog.photo(P(i))->meta.regions.size(), 1u) << i;

  add_pictures(s, m, 8, dots, 5);
  const auto started = s.execute("faces.pump", j(R"({"pace":"light"})"));
  ASSERT_TRUE(started);
  EXPECT_GT(started->find("pendingPhotos")->unsigned_integer(), 3u);
  ASSERT_TRUE(s.execute("faces.models.remove", json::Value(json::Object{{"id", json::Value(id)}})));
  const std::uint64_t searched = *pump_until_idle(s).find("searchedPhotos")->unsigned_integer();
  EXPECT_LT(searched, 12u);
  ASSERT_TRUE(s.execute("faces.models.install", install));
  EXPECT_EQ(pump_until_idle(s).find("searchedPhotos")->unsigned_integer(), 12u);
}

// A library on disk for the scan: photos added through the journal, so a
// session opened on it again has them.
struct OnDisk {
  Models m;
  fs::path library = m.dir / "L";
  std::unique_ptr<Session> s = std::make_unique<Session>();
  OnDisk() { open(); }
  void open() {
    s = std::make_unique<Session>();
    s->with_fs();
    ASSERT_TRUE(s->open_library(library, false));
    s->face_model_dir = m.folder.string();
    ASSERT_TRUE(cmd::face_models::write_settings(m.folder, {true, "test-net"}));
  }
  void reopen() {
    ASSERT_TRUE(s->close_library());
    s.reset();
    open();
  }
  void add(std::uint64_t first, std::uint64_t count, const cmd::face_detect::Rgb& rgb) {
    for (std::uint64_t i = first; i < first + count; ++i)
      ASSERT_TRUE(s->apply_system(catalog::Op(catalog::ops::AddPhoto{png_photo(m, i, rgb)})));
    s->persist_if_dirty();
  }
  // ids: the photo ids a searched list on disk holds, after its header.
  std::set<std::uint64_t> ids(const std::string& name, std::size_t header = 20) const {
    std::set<std::uint64_t> out;
    const std::string b = fs::exists(library / name) ? base::testing::read_file(library / name) : std::string();
    for (std::size_t at = header; at + 8 <= b.size(); at += 8) {
      std::uint64_t v = 0;
      for (int k = 7; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(k)]);
      out.insert(v);
    }
    return out;
  }
};

// Each detector searches every photo once, with a list of its own: with
// another detector installed the photos are searched again (the scan says
// so, and YuNet's list is kept as it was); with YuNet chosen again nothing
// is searched twice for it.
TEST(FaceRecognition, EachDetectorSearchesEveryPhotoOnce) {
  OnDisk d;
  Session& s = *d.s;
  d.add(1, 3, picture({}, {}));
  auto last = pump_until_idle(s);
  EXPECT_EQ(last.find("searchedPhotos")->unsigned_integer(), 3u);
  EXPECT_FALSE(last.find("searchingAgain"));
  ASSERT_TRUE(s.faces.scanned.save());
  const std::set<std::uint64_t> all{1, 2, 3};
  EXPECT_EQ(d.ids("face-scanned.bin"), all);

  // Another detector, installed from its file as a user adds one.
  const fs::path file = d.m.dir / "finder.onnx";
  base::testing::write_file(file, faces::testing::red_dot_detector());
  const auto installed = s.execute("faces.models.install", json::Value(json::Object{{"path", json::Value(file.string())},
                                                                                   {"acknowledged", json::Value(true)}}));
  ASSERT_TRUE(installed) << installed.error().message();
  const std::string id = installed->find("installed")->find("id")->as_string();
  const auto first = s.execute("faces.pump", j(R"({"pace":"full"})"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->find("pendingPhotos")->unsigned_integer(), 3u) << json::to_text(*first);
  EXPECT_TRUE(first->find("searchingAgain") && first->find("searchingAgain")->as_bool()) << json::to_text(*first);
  ASSERT_EQ(s.activity.list().size(), 1u);
  EXPECT_EQ(s.activity.list()[0].label, "Searching for faces again");
  last = pump_until_idle(s);
  EXPECT_EQ(last.find("searchedPhotos")->unsigned_integer(), 3u);
  EXPECT_FALSE(last.find("searchingAgain"));
  ASSERT_TRUE(s.faces.scanned.save());
  EXPECT_EQ(d.ids("face-scanned-" + id + ".bin", faces_index::Scanned::header_for(id).size()), all);
  EXPECT_EQ(d.ids("face-scanned.bin"), all);  // YuNet's, kept aside
  EXPECT_TRUE(base::testing::read_file(d.library / ("face-scanned-" + id + ".bin")).starts_with(faces_index::Scanned::header_for(id)));

  // YuNet chosen again: its list as it was, nothing searched again.
  ASSERT_TRUE(cmd::face_models::write_settings(d.m.folder, {true, "test-net"}));
  s.faces.models_changed();
  const auto back = s.execute("faces.pump", j(R"({"pace":"full"})"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->find("pendingPhotos")->unsigned_integer(), 0u) << json::to_text(*back);
  EXPECT_EQ(back->find("inFlight")->unsigned_integer(), 0u);
  EXPECT_EQ(s.faces.scanned.detector, "yunet-2023mar");
  EXPECT_EQ(back->find("searchedPhotos")->unsigned_integer(), 3u);
  EXPECT_FALSE(back->find("searchingAgain"));
  // And after a restart too.
  d.reopen();
  const auto reopened = pump_until_idle(*d.s);
  EXPECT_EQ(reopened.find("searchedPhotos")->unsigned_integer(), 3u);
  EXPECT_EQ(d.s->faces.scanned.detector, "yunet-2023mar");
}

// regions_of: a photo's face regions as "name|description@x0" (the name or
// "-", the description or "-"), in their order.
std::vector<std::string> regions_of(const Session& s, std::uint64_t id) {
  std::vector<std::string> out;
  for (const auto& r : s.catalog.photo(P(id))->meta.regions)
    out.push_back(r.name.value_or("-") + "|" + r.description.value_or("-") + "@" +
                  std::to_string(static_cast<int>(std::lround(r.rect.x0 * 64))));
  return out;
}

// Another detector on photos that have faces searches every photo once:
// the faces YuNet found give way to the new detector's, the faces named or
// moved by hand stay, and no face is added over one kept; YuNet chosen
// again searches the photos whose faces are the other's and those it had
// not reached. The test's YuNet finds green (and yellow) dots, the other
// detector red (and yellow) ones.
TEST(FaceRecognition, ADetectorChangeSearchesPhotosWithFaces) {
  OnDisk d;
  Session* s = d.s.get();
  // 1: a green and a red dot; 2: a green dot, named; 3: a yellow dot, moved.
  d.add(1, 1, picture({{16, 16}}, {{48, 48}}));
  d.add(2, 1, picture({{16, 16}}, {}));
  d.add(3, 1, picture({{16, 16}}, {{16, 16}}));
  auto last = pump_until_idle(*s);
  ASSERT_EQ(last.find("searchedPhotos")->unsigned_integer(), 3u) << json::to_text(last);
  const std::string yunet = "Detected by YuNet 2023mar";
  EXPECT_EQ(regions_of(*s, 1), (std::vector<std::string>{"-|" + yunet + "@8"}));
  ASSERT_TRUE(s->execute("faces.setName", j(R"({"id":2,"index":0,"name":"Ann"})")));
  ASSERT_TRUE(s->execute("photo.setRegion", j(R"({"id":3,"index":0,"rect":{"x0":0.15,"y0":0.15,"x1":0.4,"y1":0.4}})")));
  EXPECT_EQ(regions_of(*s, 3), (std::vector<std::string>{"-|-@10"}));  // moved: the user's now
  d.reopen();
  s = d.s.get();

  // The other detector, from its file: every photo searched for it, those
  // with faces too.
  const fs::path file = d.m.dir / "finder.onnx";
  base::testing::write_file(file, faces::testing::red_dot_detector());
  const auto installed = s->execute(
      "faces.models.install",
      json::Value(json::Object{{"path", json::Value(file.string())}, {"acknowledged", json::Value(true)}}));
  ASSERT_TRUE(installed) << installed.error().message();
  const std::string id = installed->find("installed")->find("id")->as_string();
  const std::string other = "Detected by " + installed->find("installed")->find("name")->as_string();
  const auto first = s->execute("faces.pump", j(R"({"pace":"full"})"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->find("pendingPhotos")->unsigned_integer(), 3u) << json::to_text(*first);
  // A photo added meanwhile, which YuNet never saw.
  d.add(4, 1, picture({{16, 16}}, {{48, 48}}));
  last = pump_until_idle(*s);
  EXPECT_EQ(last.find("searchedPhotos")->unsigned_integer(), 4u) << json::to_text(last);
  EXPECT_EQ(regions_of(*s, 1), (std::vector<std::string>{"-|" + other + "@40"}));
  EXPECT_EQ(regions_of(*s, 2), (std::vector<std::string>{"Ann|-@8"}));
  EXPECT_EQ(regions_of(*s, 3), (std::vector<std::string>{"-|-@10"}));
  EXPECT_EQ(regions_of(*s, 4), (std::vector<std::string>{"-|" + other + "@40"}));
  ASSERT_TRUE(s->faces.scanned.save());
  const std::set<std::uint64_t> all{1, 2, 3, 4};
  EXPECT_EQ(d.ids("face-scanned-" + id + ".bin", faces_index::Scanned::header_for(id).size()), all);
  // Each face found has its vector, the named one kept its own.
  EXPECT_TRUE(s->faces.index.get(P(1), s->catalog.photo(P(1))->meta.regions[0].rect));
  EXPECT_EQ(s->faces.index.faces_of(P(1)).size(), 1u);
  EXPECT_TRUE(s->faces.index.get(P(2), s->catalog.photo(P(2))->meta.regions[0].rect));

  // YuNet chosen again, after a restart: it searches photo 1, whose face
  // is the other's now, and photo 4, which it never saw; the named and the
  // moved face are left as they are.
  d.reopen();
  s = d.s.get();
  const auto chosen = s->execute("faces.models.select", j(R"({"id":"yunet-2023mar"})"));
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_EQ(engine::testing::result_text(chosen), R"({"detector":"yunet-2023mar"})");
  const auto back = s->execute("faces.pump", j(R"({"pace":"full"})"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->find("pendingPhotos")->unsigned_integer(), 2u) << json::to_text(*back);
  last = pump_until_idle(*s);
  EXPECT_EQ(last.find("searchedPhotos")->unsigned_integer(), 4u);
  for (const std::uint64_t id : {1, 4}) EXPECT_EQ(regions_of(*s, id), (std::vector<std::string>{"-|" + yunet + "@8"}));
  EXPECT_EQ(regions_of(*s, 2), (std::vector<std::string>{"Ann|-@8"}));
  EXPECT_EQ(regions_of(*s, 3), (std::vector<std::string>{"-|-@10"}));
  d.reopen();
  EXPECT_EQ(d.ids("face-scanned.bin"), all);
}

// A face the user removed stays removed: through a restart, another
// detector and Detect Faces no detector puts a face back where one was
// removed; a removal undone gives the face back to the detectors.
TEST(FaceRecognition, AFaceRemovedStaysRemoved) {
  OnDisk d;
  Session* s = d.s.get();
  // Yellow dots, which both detectors find: 1 and 2 with one face, 3 with two.
  d.add(1, 2, picture({{16, 16}}, {{16, 16}}));
  d.add(3, 1, picture({{16, 16}, {48, 48}}, {{16, 16}, {48, 48}}));
  pump_until_idle(*s);
  for (std::uint64_t i = 1; i <= 2; ++i) ASSERT_EQ(s->catalog.photo(P(i))->meta.regions.size(), 1u) << i;
  ASSERT_EQ(s->catalog.photo(P(3))->meta.regions.size(), 2u);
  ASSERT_TRUE(s->execute("photo.removeRegion", j(R"({"id":1,"index":0})")));
  ASSERT_TRUE(s->execute("photo.removeRegion", j(R"({"id":2,"index":0})")));
  ASSERT_TRUE(s->execute("photo.removeRegion", j(R"({"id":3,"index":0})")));
  ASSERT_TRUE(s->execute("edit.undo", j("{}")));  // photo 3's face back
  d.reopen();
  s = d.s.get();
  EXPECT_EQ(pump_until_idle(*s).find("searchedPhotos")->unsigned_integer(), 3u);
  EXPECT_TRUE(s->catalog.photo(P(1))->meta.regions.empty());

  const fs::path file = d.m.dir / "finder.onnx";
  base::testing::write_file(file, faces::testing::red_dot_detector());
  ASSERT_TRUE(s->execute("faces.models.install", json::Value(json::Object{{"path", json::Value(file.string())},
                                                                         {"acknowledged", json::Value(true)}})));
  const auto last = pump_until_idle(*s);
  EXPECT_EQ(last.find("searchedPhotos")->unsigned_integer(), 3u) << json::to_text(last);
  EXPECT_TRUE(s->catalog.photo(P(1))->meta.regions.empty());
  EXPECT_TRUE(s->catalog.photo(P(2))->meta.regions.empty());
  // Photo 3 searched again: both its faces are the new detector's.
  const std::string other = "Detected by " + cmd::face_detect::detector_name(*s);
  EXPECT_EQ(regions_of(*s, 3), (std::vector<std::string>{"-|" + other + "@8", "-|" + other + "@40"}));
  EXPECT_TRUE(s->faces.index.faces_of(P(1)).empty());
  // Detect Faces asked for by the user puts none back either.
  const auto detected = s->execute("faces.detect", j(R"({"ids":[1,2]})"));
  ASSERT_TRUE(detected) << detected.error().message();
  EXPECT_EQ(detected->find("photos")->as_array()[0].find("faces")->as_array().size(), 1u);
  EXPECT_TRUE(s->catalog.photo(P(1))->meta.regions.empty());
  EXPECT_TRUE(s->catalog.photo(P(2))->meta.regions.empty());
}

// install_red_finder: the other detector, installed from its file as a user
// adds one; the description its faces get.
std::string install_red_finder(OnDisk& d) {
  const fs::path file = d.m.dir / "finder.onnx";
  base::testing::write_file(file, faces::testing::red_dot_detector());
  const auto installed = d.s->execute(
      "faces.models.install",
      json::Value(json::Object{{"path", json::Value(file.string())}, {"acknowledged", json::Value(true)}}));
  EXPECT_TRUE(installed) << installed.error().message();
  return "Detected by " + cmd::face_detect::detector_name(*d.s);
}

// A face removed on a disk with little room left, at every size of it (no
// room, then a page more at a time, with the library's log ending at four
// places in its last page: a caption of another length before), and the
// program ended right after as a kill ends it: the removal is whole (the
// face gone, and no detector puts it back) or absent (the face there: the
// removal was refused or not saved, and its answer said so); an answered
// removal is never lost.
TEST(FaceRecognition, AFaceRemovedOnAFullDiskIsKeptWholeOrNotAtAll) {
  // The children, forked before this test starts a thread: the library,
  // the models' folder, the disk, the room to leave and the length of the
  // caption that moves the end of the log.
  base::testing::ForkServer children([](const std::string& request, int fd) {
    const std::vector<std::string> part = base::testing::lines(request);
    Session s;
    s.with_fs();
    if (part.size() != 5 || !s.open_library(part[0], false)) ::_exit(2);
    s.face_model_dir = part[1];
    const json::Value title(json::Object{{"ids", json::Value(json::Array{json::Value(1)})},
                                         {"caption", json::Value(std::string(std::stoul(part[4]), 't'))}});
    if (!s.execute("photo.setMeta", title)) ::_exit(3);
    base::testing::fill_leaving(part[2], std::stoul(part[3]));
    const auto removed = s.execute("photo.removeRegion", j(R"({"id":1,"index":0})"));
    const std::string said = removed ? "removed" : removed.error().message();
    if (::write(fd, said.data(), said.size()) != static_cast<ssize_t>(said.size())) ::_exit(4);
    ::_exit(0);
  });
  base::testing::SmallDisk disk(8u << 20);
  if (!disk.mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
  int n = 0;
  std::set<std::string> answers;
  for (const std::size_t pages : {0, 1, 2, 3})
    for (const std::size_t caption : {1, 1300, 2700, 4000}) {
      SCOPED_TRACE(std::to_string(pages) + " pages of room, a caption of " + std::to_string(caption));
      disk.make_room();
      OnDisk d;
      d.library = disk.dir / ("L" + std::to_string(n++));
      d.open();
      // A yellow dot, which both detectors find.
      d.add(1, 1, picture({{16, 16}}, {{16, 16}}));
      pump_until_idle(*d.s);
      ASSERT_EQ(d.s->catalog.photo(P(1))->meta.regions.size(), 1u);
      ASSERT_TRUE(d.s->close_library());
      d.s.reset();
      const auto child = children.start(d.library.string() + "\n" + d.m.folder.string() + "\n" + disk.dir.path().string() +
                                        "\n" + std::to_string(pages * 4096) + "\n" + std::to_string(caption));
      const auto [said, status] = children.finish(child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      answers.insert(said == "removed" ? said : said.substr(0, said.find(':')));
      disk.make_room();
      d.open();
      const bool gone = d.s->catalog.photo(P(1))->meta.regions.empty();
      if (said == "removed") EXPECT_TRUE(gone) << "an answered removal was lost";
      else EXPECT_FALSE(gone) << "refused, yet removed: " << said;
      // Neither another detector nor Detect Faces puts a removed face back.
      const std::string other = install_red_finder(d);
      pump_until_idle(*d.s);
      ASSERT_TRUE(d.s->execute("faces.detect", j(R"({"ids":[1]})")));
      if (gone) EXPECT_EQ(regions_of(*d.s, 1), std::vector<std::string>{});
      else EXPECT_EQ(regions_of(*d.s, 1), (std::vector<std::string>{"-|" + other + "@8"}));
      ASSERT_TRUE(d.s->close_library());
    }
  // The room sizes reach both ends: a removal refused, and one kept.
  EXPECT_TRUE(answers.contains("removed")) << ::testing::PrintToString(answers);
  EXPECT_GE(answers.size(), 2u) << ::testing::PrintToString(answers);
}

// The unnamed faces of a photo are the detector's in use: YuNet, then
// another detector, then YuNet again, whichever way it comes back (chosen
// again, the other removed, chosen while the program was closed), gives the
// photos YuNet's faces again: those the other found (a face where YuNet had
// none) and those where the other found none in YuNet's place, while the
// named face, the removed one and the photos the other left as they were
// stay. The test's YuNet finds green (and yellow) dots, the other red (and
// yellow) ones.
TEST(FaceRecognition, GoingBackToADetectorGivesItsFacesBack) {
  enum class Back { select, remove, closed };
  for (const Back back : {Back::select, Back::remove, Back::closed}) {
    SCOPED_TRACE(static_cast<int>(back));
    OnDisk d;
    // 1: green and red; 2: green only; 3: green, named; 4: yellow, its face
    // removed; 5: nothing.
    d.add(1, 1, picture({{16, 16}}, {{48, 48}}));
    d.add(2, 1, picture({{16, 16}}, {}));
    d.add(3, 1, picture({{16, 16}}, {}));
    d.add(4, 1, picture({{16, 16}}, {{16, 16}}));
    d.add(5, 1, picture({}, {}));
    ASSERT_EQ(pump_until_idle(*d.s).find("searchedPhotos")->unsigned_integer(), 5u);
    ASSERT_TRUE(d.s->execute("faces.setName", j(R"({"id":3,"index":0,"name":"Ann"})")));
    ASSERT_TRUE(d.s->execute("photo.removeRegion", j(R"({"id":4,"index":0})")));
    const std::string yunet = "-|Detected by YuNet 2023mar@8";
    const std::vector<std::vector<std::string>> yunets{{yunet}, {yunet}, {"Ann|-@8"}, {}, {}};
    const std::string other = "-|" + install_red_finder(d) + "@40";
    const std::string other_id = cmd::face_models::chosen_detector(d.m.folder).value_or("");
    ASSERT_EQ(pump_until_idle(*d.s).find("searchedPhotos")->unsigned_integer(), 5u);
    ASSERT_EQ(regions_of(*d.s, 1), std::vector<std::string>{other});
    ASSERT_EQ(regions_of(*d.s, 2), std::vector<std::string>{});

    if (back == Back::select) {
      ASSERT_TRUE(d.s->execute("faces.models.select", j(R"({"id":"yunet-2023mar"})")));
    } else if (back == Back::remove) {
      ASSERT_TRUE(d.s->execute("faces.models.remove", json::Value(json::Object{{"id", other_id}})));
    } else {
      ASSERT_TRUE(d.s->close_library());
      ASSERT_TRUE(cmd::face_models::write_settings(d.m.folder, {true, "test-net"}));
      d.reopen();
    }
    const auto first = d.s->execute("faces.pump", j(R"({"pace":"full"})"));
    ASSERT_TRUE(first);

    EXPECT_EQ(first->find("pendingPhotos")->unsigned_integer(), 2u) << json::to_text(*first);
    EXPECT_EQ(pump_until_idle(*d.s).find("searchedPhotos")->unsigned_integer(), 5u);
    for (std::uint64_t i = 1; i <= 5; ++i) EXPECT_EQ(regions_of(*d.s, i), yunets[i - 1]) << i;
    // Nothing more to search for it, after a restart too.
    d.reopen();
    const auto again = d.s->execute("faces.pump", j(R"({"pace":"full"})"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->find("pendingPhotos")->unsigned_integer(), 0u) << json::to_text(*again);
    // And the other detector, chosen again, searches the photos whose
    // faces are YuNet's again.
    if (back == Back::select) {
      ASSERT_TRUE(d.s->execute("faces.models.select", json::Value(json::Object{{"id", other_id}})));
      const auto there = d.s->execute("faces.pump", j(R"({"pace":"full"})"));
      ASSERT_TRUE(there);
      EXPECT_EQ(there->find("pendingPhotos")->unsigned_integer(), 2u) << json::to_text(*there);
      pump_until_idle(*d.s);
      EXPECT_EQ(regions_of(*d.s, 1), std::vector<std::string>{other});
      EXPECT_EQ(regions_of(*d.s, 2), std::vector<std::string>{});
    }
  }
}

// A program ended (killed, the power gone) just after another detector
// took every unnamed face YuNet found off a photo and found none of its
// own: the photo is not left on YuNet's list with its faces gone, so that
// YuNet chosen again finds them again. By the scan and by Detect Faces;
// the session that searched ends as a kill ends it, its catalog written,
// nothing closed.
TEST(FaceRecognition, FacesAnotherDetectorTookOffComeBackAfterAKill) {
  // The children, forked before this test starts a thread: the library,
  // the models' folder and the road.
  base::testing::ForkServer children([](const std::string& request, int) {
    const std::size_t a = request.find('\n'), b = request.rfind('\n');
    Session s;
    s.with_fs();
    if (!s.open_library(request.substr(0, a), false)) ::_exit(2);
    s.face_model_dir = request.substr(a + 1, b - a - 1);
    if (request.substr(b + 1) == "detect") {
      if (!s.execute("faces.detect", j(R"({"ids":[2]})"))) ::_exit(3);
    } else {
      const json::Value params(json::Object{{"pace", json::Value("full")}});
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (;;) {
        auto r = s.execute("faces.pump", params);
        if (!r) ::_exit(3);
        if (r->find("pendingPhotos")->unsigned_integer() == 0u && s.faces.in_flight.empty()) break;
        if (std::chrono::steady_clock::now() > until) ::_exit(4);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    const auto* photo = s.catalog.photo(P(2));
    if (photo == nullptr || !photo->meta.regions.empty()) ::_exit(5);
    if (!s.persist()) ::_exit(6);
    ::_exit(0);
  });
  for (const std::string road : {"scan", "detect"}) {
    SCOPED_TRACE(road);
    OnDisk d;
    // 1: a red dot, which only the other finds; 2: a green one, which only
    // YuNet finds.
    d.add(1, 1, picture({}, {{48, 48}}));
    d.add(2, 1, picture({{16, 16}}, {}));
    ASSERT_EQ(pump_until_idle(*d.s).find("searchedPhotos")->unsigned_integer(), 2u);
    const std::vector<std::string> yunet{"-|Detected by YuNet 2023mar@8"};
    ASSERT_EQ(regions_of(*d.s, 2), yunet);
    (void)install_red_finder(d);
    ASSERT_TRUE(d.s->close_library());
    d.s.reset();
    const auto child = children.start(d.library.string() + "\n" + d.m.folder.string() + "\n" + road);
    ::close(child.fd);
    const int status = children.wait(child.pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // YuNet chosen again (as the settings are written while the program
    // is closed).
    d.open();
    pump_until_idle(*d.s);
    EXPECT_EQ(regions_of(*d.s, 2), yunet);
  }
}

// Detect Faces that would take YuNet's faces off a photo while YuNet's list
// cannot be written (a folder where it is written whole first): the photo
// is left as it was, its entry saying why; once the list can be written,
// the photo leaves it, then its faces go.
TEST(FaceRecognition, DetectFacesLeavesAPhotoWhoseOtherListCannotBeWritten) {
  OnDisk d;
  d.add(1, 1, picture({{16, 16}}, {}));
  ASSERT_EQ(pump_until_idle(*d.s).find("searchedPhotos")->unsigned_integer(), 1u);
  const std::vector<std::string> yunet{"-|Detected by YuNet 2023mar@8"};
  ASSERT_EQ(regions_of(*d.s, 1), yunet);
  (void)install_red_finder(d);
  ASSERT_TRUE(d.s->faces.save_searched(true));
  fs::create_directories(d.library / "face-scanned.part");
  d.s->selection = view::Selection::single(P(1));
  const auto refused = d.s->execute("faces.detect", j(R"({"ids":[1]})"));
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(json::to_text(*refused->find("photos")),
            R"([{"error":"could not save the list of searched photos: )" + std::error_code(EISDIR, std::generic_category()).message() +
                R"(","id":1}])");
  EXPECT_FALSE(refused->find("applied")->as_bool());
  EXPECT_EQ(regions_of(*d.s, 1), yunet);
  EXPECT_EQ(d.ids("face-scanned.bin"), std::set<std::uint64_t>{1});
  fs::remove(d.library / "face-scanned.part");
  const auto stored = d.s->execute("faces.detect", j(R"({"ids":[1]})"));
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE(stored->find("applied")->as_bool());
  EXPECT_EQ(regions_of(*d.s, 1), std::vector<std::string>{});
  EXPECT_EQ(d.ids("face-scanned.bin"), std::set<std::uint64_t>{});
}

// Two files of one name, the second the first with a weight changed, are
// two detectors: each has a name of its own (in the listing and in the
// faces it finds) and searches every photo once, those the other found
// faces in too.
TEST(FaceRecognition, TwoDetectorFilesOfOneNameAreTwoDetectors) {
  OnDisk d;
  d.add(1, 3, picture({}, {{48, 48}}));
  d.add(4, 1, picture({}, {}));
  faces::testing::NetSpec spec;
  spec.side = 64;
  spec.heads[0].cls_w = {0, 0, 1};
  spec.heads[0].box = {0, 0, std::log(2.0f), std::log(2.0f)};
  spec.heads[0].kps = {-0.5f, -0.25f, 0.5f, -0.25f, 0, 0, -0.4f, 0.5f, 0.4f, 0.5f};
  std::vector<std::string> names;
  for (int version = 0; version < 2; ++version) {
    SCOPED_TRACE(version);
    // The same file name in two folders, as a newer download is saved.
    const fs::path file = d.m.dir / ("v" + std::to_string(version)) / "detector.onnx";
    fs::create_directories(file.parent_path());
    spec.heads[0].kps[9] = 0.5f + 0.1f * static_cast<float>(version);
    base::testing::write_file(file, faces::testing::yunet_net(spec));
    const auto installed = d.s->execute(
        "faces.models.install",
        json::Value(json::Object{{"path", json::Value(file.string())}, {"acknowledged", json::Value(true)}}));
    ASSERT_TRUE(installed) << installed.error().message();
    names.push_back(installed->find("installed")->find("name")->as_string());
    const auto first = d.s->execute("faces.pump", j(R"({"pace":"full"})"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->find("pendingPhotos")->unsigned_integer(), 4u) << json::to_text(*first);
    EXPECT_EQ(pump_until_idle(*d.s).find("searchedPhotos")->unsigned_integer(), 4u);
    for (std::uint64_t i = 1; i <= 3; ++i)
      EXPECT_EQ(regions_of(*d.s, i), (std::vector<std::string>{"-|Detected by " + names.back() + "@40"})) << i;
  }
  EXPECT_NE(names[0], names[1]);
  std::vector<std::string> listed;
  const auto list = d.s->execute("faces.models.list", j("{}"));
  ASSERT_TRUE(list) << list.error().message();
  for (const auto& m : list->find("models")->as_array())
    if (m.find("id")->as_string().starts_with("custom-")) listed.push_back(m.find("name")->as_string());
  std::sort(listed.begin(), listed.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(listed, names);
}

// A virtual copy begins as its photo is: a face removed from the photo is
// not put on the copy by the scan, made before or after another detector.
TEST(FaceRecognition, AVirtualCopyKeepsTheFacesRemovedFromItsPhoto) {
  OnDisk d;
  Session& s = *d.s;
  // Yellow dots, which both detectors find: 1 with one face, 2 with two.
  d.add(1, 1, picture({{16, 16}}, {{16, 16}}));
  d.add(2, 1, picture({{16, 16}, {48, 48}}, {{16, 16}, {48, 48}}));
  pump_until_idle(s);
  ASSERT_EQ(s.catalog.photo(P(2))->meta.regions.size(), 2u);
  ASSERT_TRUE(s.execute("photo.removeRegion", j(R"({"id":1,"index":0})")));
  ASSERT_TRUE(s.execute("photo.removeRegion", j(R"({"id":2,"index":0})")));
  s.selection = view::Selection::single(P(1));
  const auto copies = s.execute("photo.virtualCopy", j(R"({"ids":[1,2]})"));
  ASSERT_TRUE(copies) << copies.error().message();
  ASSERT_EQ(copies->find("ids")->as_array().size(), 2u);
  const std::uint64_t one = *copies->find("ids")->as_array()[0].if_u64();
  const std::uint64_t two = *copies->find("ids")->as_array()[1].if_u64();
  pump_until_idle(s);
  const std::string yunet = "Detected by YuNet 2023mar";
  EXPECT_EQ(regions_of(s, one), std::vector<std::string>{});
  EXPECT_EQ(regions_of(s, two), (std::vector<std::string>{"-|" + yunet + "@40"}));
  d.reopen();
  const std::string other = install_red_finder(d);
  pump_until_idle(*d.s);
  for (const std::uint64_t id : {std::uint64_t{1}, one}) EXPECT_EQ(regions_of(*d.s, id), std::vector<std::string>{}) << id;
  for (const std::uint64_t id : {std::uint64_t{2}, two})
    EXPECT_EQ(regions_of(*d.s, id), (std::vector<std::string>{"-|" + other + "@40"})) << id;
}

// A face box the user moved off a place (a detector's box on a poster
// dragged onto the face beside it) leaves no face there: the next detector
// puts none back where it was, while one moved a little keeps its place.
TEST(FaceRecognition, AFaceMovedAwayIsNotFoundAgainWhereItWas) {
  OnDisk d;
  Session& s = *d.s;
  d.add(1, 2, picture({{16, 16}}, {{16, 16}}));
  pump_until_idle(s);
  ASSERT_TRUE(s.execute("photo.setRegion", j(R"({"id":1,"index":0,"rect":{"x0":0.6,"y0":0.6,"x1":0.85,"y1":0.85}})")));
  ASSERT_TRUE(s.execute("photo.setRegion", j(R"({"id":2,"index":0,"rect":{"x0":0.15,"y0":0.15,"x1":0.4,"y1":0.4}})")));
  install_red_finder(d);
  pump_until_idle(s);
  EXPECT_EQ(regions_of(s, 1), (std::vector<std::string>{"-|-@38"}));
  EXPECT_EQ(regions_of(s, 2), (std::vector<std::string>{"-|-@10"}));
  // Moved back by an undo: the face is the detectors' again.
  ASSERT_TRUE(s.execute("edit.undo", j("{}")));
  ASSERT_TRUE(s.execute("edit.undo", j("{}")));
  const auto detected = s.execute("faces.detect", j(R"({"ids":[1]})"));
  ASSERT_TRUE(detected) << detected.error().message();
  EXPECT_EQ(regions_of(s, 1), (std::vector<std::string>{"-|Detected by " + cmd::face_detect::detector_name(s) + "@8"}));
}

// The scan replaced a photo's faces between a change of the user's and its
// undo or redo: the step brings back what the user changed (a removed
// face, a name), never the faces of the detector used before, which the
// detector in use would not search for again.
TEST(FaceRecognition, AnUndoAfterTheScanKeepsTheFacesOfTheDetectorInUse) {
  OnDisk d;
  Session& s = *d.s;
  // Yellow dots, which both detectors find.
  d.add(1, 1, picture({{16, 16}, {48, 48}}, {{16, 16}, {48, 48}}));
  d.add(2, 1, picture({{16, 16}}, {{16, 16}}));
  d.add(3, 1, picture({{16, 16}, {48, 48}}, {{16, 16}, {48, 48}}));
  pump_until_idle(s);
  const std::string yunet = "Detected by YuNet 2023mar";
  ASSERT_EQ(regions_of(s, 1), (std::vector<std::string>{"-|" + yunet + "@8", "-|" + yunet + "@40"}));
  ASSERT_TRUE(s.execute("photo.removeRegion", j(R"({"id":1,"index":0})")));
  ASSERT_TRUE(s.execute("faces.setName", j(R"({"id":2,"index":0,"name":"Ann"})")));
  // Removed and put back: the step waits to be done again.
  ASSERT_TRUE(s.execute("photo.removeRegion", j(R"({"id":3,"index":0})")));
  ASSERT_TRUE(s.execute("edit.undo", j("{}")));
  const std::string other = install_red_finder(d);
  pump_until_idle(s);
  const std::vector<std::string> one{"-|" + other + "@40"}, both{"-|" + other + "@8", "-|" + other + "@40"};
  ASSERT_EQ(regions_of(s, 1), one);
  ASSERT_EQ(regions_of(s, 3), both);
  struct Step {
    const char* command;
    std::vector<std::string> photos[3];
  };
  const Step steps[] = {
      {"edit.redo", {one, {"Ann|-@8"}, one}},
      {"edit.undo", {one, {"Ann|-@8"}, both}},
      {"edit.undo", {one, {"-|" + other + "@8"}, both}},
      {"edit.undo", {both, {"-|" + other + "@8"}, both}},
      {"edit.redo", {one, {"-|" + other + "@8"}, both}},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(s.execute(step.command, j("{}"))) << step.command;
    const auto last = pump_until_idle(s);
    EXPECT_EQ(last.find("searchedPhotos")->unsigned_integer(), 3u) << json::to_text(last);
    for (std::uint64_t i = 1; i <= 3; ++i) EXPECT_EQ(regions_of(s, i), step.photos[i - 1]) << step.command << ", " << i;
  }
}

// The program ended after a photo's faces reached the catalog and before
// the list of searched photos was saved: the next scan counts the photo
// searched (and never searches it).
TEST(FaceRecognition, APhotoWhoseFacesWereStoredIsCountedSearched) {
  OnDisk d;
  d.add(1, 2, picture({}, {}));
  Session& s = *d.s;
  auto meta = s.catalog.photo(P(2))->meta;
  meta.regions.push_back({geom::Rect{0.2, 0.2, 0.4, 0.4}, meta::region::Face{}, std::nullopt,
                          std::string("Detected by YuNet 2023mar")});
  ASSERT_TRUE(s.apply_system(catalog::Op(catalog::ops::SetMeta{P(2), meta})));
  s.persist_if_dirty();
  EXPECT_TRUE(d.ids("face-scanned.bin").empty());
  const auto done = pump_until_idle(s);
  EXPECT_EQ(done.find("searchedPhotos")->unsigned_integer(), 2u) << json::to_text(done);
  EXPECT_EQ(done.find("pendingPhotos")->unsigned_integer(), 0u);
  d.reopen();
  EXPECT_EQ(d.ids("face-scanned.bin"), (std::set<std::uint64_t>{1, 2}));
  EXPECT_EQ(pump_until_idle(*d.s).find("searchedPhotos")->unsigned_integer(), 2u);
}

// A photo whose picture cannot be made is tried a few times, then kept as
// unreadable with its file's identity: the People view's count says so,
// and neither this session nor the next tries it again until the file
// changes.
TEST(FaceRecognition, AnUnreadablePhotoIsTriedAgainOnlyOnceItsFileChanged) {
  OnDisk d;
  d.add(1, 2, picture({{16, 16}}, {}));
  const fs::path broken = d.m.dir / "p2.png";
  const std::string good = base::testing::read_file(broken);
  base::testing::write_file(broken, "not a picture");
  auto last = pump_until_idle(*d.s);
  EXPECT_EQ(last.find("searchedPhotos")->unsigned_integer(), 1u);
  EXPECT_EQ(last.find("unreadablePhotos")->unsigned_integer(), 1u) << json::to_text(last);
  EXPECT_TRUE(d.s->faces.unreadable.photos.contains(2));
  d.reopen();
  last = pump_until_idle(*d.s);
  EXPECT_EQ(last.find("unreadablePhotos")->unsigned_integer(), 1u) << json::to_text(last);
  EXPECT_TRUE(imp::pending(*d.s, {}, true).empty());
  EXPECT_FALSE(d.s->faces.worker && d.s->faces.search_tries.contains(2));
  // Another file in its place: tried, searched, no longer counted.
  base::testing::write_file(broken, good);
  d.s->media.forget(P(2));
  d.s->faces.pending_built_for.reset();
  last = pump_until_idle(*d.s);
  EXPECT_EQ(last.find("searchedPhotos")->unsigned_integer(), 2u);
  EXPECT_FALSE(last.find("unreadablePhotos")) << json::to_text(last);
  EXPECT_EQ(d.s->catalog.photo(P(2))->meta.regions.size(), 1u);
}

// Pinned: the test network chosen, its manifest pinned to its bytes.
struct Pinned {
  Models m;
  fs::path dir = m.folder / "test-net";
  std::string bytes = faces::testing::embedder_net();
  Session s;
  Pinned() {
    base::testing::write_file(dir / "face-model.json",
                              faces::manifest::to_text(faces::testing::pinned_to(embedder_manifest(), bytes)));
  }
};

// A pinned recognition model is the file its manifest names: another
// network put in its place is refused when it is loaded, with the reason;
// the model installed again is used again.
TEST(FaceRecognition, APinnedRecognitionModelIsTheFileItsManifestNames) {
  Pinned p;
  auto& [m, dir, bytes, s] = p;
  ASSERT_TRUE(m.recognising(s));
  base::testing::write_file(dir / "model.onnx", faces::testing::embedder_net(8, true));
  const std::string changed = "the installed SFace file has changed since it was installed: install it again";
  const auto r = s.execute("faces.index", j("{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), changed);
  EXPECT_FALSE(s.faces.model);
  EXPECT_FALSE(s.execute("faces.pump", j("{}"))->find("active")->as_bool());
  base::testing::write_file(dir / "model.onnx", bytes);
  EXPECT_TRUE(s.execute("faces.index", j("{}")));
}

// pumped_until: the pump's answer once `done` holds of it, each pump as if
// its retryIn had passed.
json::Value pumped_until(Session& s, const std::function<bool(const json::Value&)>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  json::Value r;
  do {
    s.faces.retry_after.reset();
    r = *s.execute("faces.pump", j("{}"));
  } while (!done(r) && std::chrono::steady_clock::now() < until);
  return r;
}

// In the window a recognition model is loaded on a thread of its own: the
// pump answers at once that it is loading (and when to ask again) until the
// load has ended, the model's file read and checked once; a file put in
// A model file that changes stops the scan, saying why: the detector's
// mid-scan (the photos left wait for it, the scan's entry and the list of
// models say so) and while the program was closed; the recognition
// model's too. Installed again, the scan goes on.
TEST(FaceRecognition, AModelFileThatChangesStopsTheScanSayingWhy) {
  OnDisk d;
  const fs::path detector = d.m.folder / "yunet-2023mar" / "model.onnx";
  const std::string good = base::testing::read_file(detector);
  std::string changed = good;
  changed.back() = static_cast<char>(changed.back() ^ 0x40);
  const auto change = [&](const fs::path& file, const std::string& bytes) {
    const auto before = fs::last_write_time(file);
    base::testing::write_file(file, bytes);
    fs::last_write_time(file, before);
  };
  const std::string why = "the installed YuNet file has changed since it was installed: install it again";
  const auto problem = [&](Session& s, std::string_view id) {
    const auto listed = s.execute("faces.models.list", j("{}"));
    for (const auto& m : listed->find("models")->as_array())
      if (m.find("id")->as_string() == id) return json::to_text(*m.find("problem"));
    return std::string("none");
  };
  const auto stopped = [](const json::Value& a) {
    return a.find("inFlight")->unsigned_integer() == 0u && a.find("error") != nullptr;
  };
  d.add(1, 8, picture({{16, 16}}, {}));
  Session* s = d.s.get();
  // Two photos searched, then the file changes.
  while (s->faces.scanned.photos.size() < 2) {
    ASSERT_TRUE(s->execute("faces.pump", j(R"({"pace":"light"})")));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  json::Value r;
  change(detector, changed);
  r = pumped_until(*s, stopped);
  EXPECT_TRUE(r.find("active")->as_bool());
  EXPECT_EQ(r.find("error")->as_string(), why);
  const std::uint64_t searched = *r.find("searchedPhotos")->unsigned_integer();
  EXPECT_LT(searched, 8u);
  EXPECT_EQ(r.find("pendingPhotos")->unsigned_integer(), 8u - searched) << json::to_text(r);
  ASSERT_EQ(s->activity.list().size(), 1u);
  EXPECT_EQ(s->activity.list()[0].detail, why);
  EXPECT_EQ(problem(*s, "yunet-2023mar"), json::to_text(json::Value(why)));
  EXPECT_EQ(problem(*s, "test-net"), "null");
  // Installed again: every photo searched.
  change(detector, good);
  r = pump_until_idle(*s);
  EXPECT_EQ(r.find("searchedPhotos")->unsigned_integer(), 8u) << json::to_text(r);
  EXPECT_FALSE(r.find("error"));
  EXPECT_EQ(problem(*s, "yunet-2023mar"), "null");

  // Changed while the program was closed: the next start says so, counting
  // the photos it cannot search.
  d.reopen();
  change(detector, changed);
  d.add(9, 2, picture({{16, 16}}, {}));
  s = d.s.get();
  r = pumped_until(*s, stopped);
  EXPECT_EQ(r.find("error")->as_string(), why);
  EXPECT_EQ(r.find("pendingPhotos")->unsigned_integer(), 2u) << json::to_text(r);
  EXPECT_EQ(problem(*s, "yunet-2023mar"), json::to_text(json::Value(why)));
  change(detector, good);

  // The recognition model's file, pinned by its manifest, changed: the
  // scan is off, saying why, as is the list.
  const fs::path net = d.m.folder / "test-net" / "model.onnx";
  const std::string bytes = base::testing::read_file(net);
  base::testing::write_file(d.m.folder / "test-net" / "face-model.json",
                            faces::manifest::to_text(faces::testing::pinned_to(embedder_manifest(), bytes)));
  s->faces.models_changed();
  EXPECT_EQ(pump_until_idle(*s).find("searchedPhotos")->unsigned_integer(), 10u);
  std::string other = bytes;
  other.back() = static_cast<char>(other.back() ^ 0x40);
  change(net, other);
  r = pumped_until(*s, [](const json::Value& a) { return a.find("error") != nullptr; });
  EXPECT_FALSE(r.find("active")->as_bool());
  EXPECT_EQ(r.find("error")->as_string(),
            "the installed SFace file has changed since it was installed: install it again");
  EXPECT_EQ(problem(*s, "test-net"),
            "\"the installed SFace file has changed since it was installed: install it again\"");
}

// its place meanwhile is loaded anew.
TEST(FaceRecognition, InTheWindowTheModelIsLoadedAside) {
  Pinned p;
  auto& [m, dir, bytes, s] = p;
  ASSERT_TRUE(m.recognising(s));
  s.in_desktop_app = true;
  const auto now = std::chrono::steady_clock::now();
  s.faces.clock = [now] { return now; };
  const auto pump_until = [&](auto done) { return pumped_until(s, done); };
  // Another file in the model's place, 40 MB to read and check: the pump
  // does not wait for it.
  base::testing::write_file(dir / "model.onnx", std::string(40u << 20, '\x08'));
  s.faces.model_checked_at.reset();  // (looked at again a second later)
  const auto first = s.execute("faces.pump", j("{}"));
  EXPECT_EQ(engine::testing::result_text(first), R"({"active":false,"loading":true,"retryIn":0.1})");
  ASSERT_TRUE(s.faces.loading);
  const json::Value refused = pump_until([](const json::Value& r) { return !r.find("loading"); });
  const std::string changed = R"({"active":false,"error":"the installed SFace file has changed since it was installed: install it again","retryIn":3.0})";
  EXPECT_EQ(engine::testing::result_text(refused), changed);
  EXPECT_FALSE(s.faces.loading);
  EXPECT_FALSE(s.faces.model);
  // Refused once: the same file is not read again.
  s.faces.retry_after.reset();
  EXPECT_EQ(engine::testing::result_text(s.execute("faces.pump", j("{}"))), changed);
  EXPECT_FALSE(s.faces.loading);
  const auto index = s.execute("faces.index", j("{}"));
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().message(), "the installed SFace file has changed since it was installed: install it again");
  // Its own file again: loaded, then the scan is on.
  base::testing::write_file(dir / "model.onnx", bytes);
  const json::Value on = pump_until([](const json::Value& r) { return r.find("active")->as_bool(); });
  EXPECT_TRUE(on.find("active")->as_bool());
  ASSERT_TRUE(s.faces.model);
  EXPECT_FALSE(s.faces.loading);
}

// In the window the detector too is loaded aside: the pump answers that it
// is loading until the load has ended, never reading or checking the file
// on its own thread; a file put in the detector's place is refused once
// loaded, and not read again until it changes.
TEST(FaceRecognition, InTheWindowTheDetectorIsLoadedAside) {
  Models m;
  Session s;
  ASSERT_TRUE(m.recognising(s));
  s.in_desktop_app = true;
  const auto now = std::chrono::steady_clock::now();
  s.faces.clock = [now] { return now; };
  const fs::path model = m.folder / "yunet-2023mar/model.onnx";
  const auto not_loading = [](const json::Value& r) { return !r.find("loading"); };
  const std::uint64_t before = cmd::face_detect::loads().count;
  // Another file in its place, 7 MiB to read and check.
  base::testing::write_file(model, std::string(7u << 20, '\x08'));
  EXPECT_EQ(engine::testing::result_text(s.execute("faces.pump", j("{}"))),
            R"({"active":false,"loading":true,"retryIn":0.1})");
  EXPECT_TRUE(pumped_until(s, not_loading).find("active")->as_bool());
  EXPECT_EQ(cmd::face_detect::loads().count, before + 1);
  EXPECT_NE(cmd::face_detect::loads().last_on, std::this_thread::get_id());
  // Refused, and not read again.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(pumped_until(s, not_loading).find("loading"));
  const auto refused = cmd::face_detect::detector(s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().into_error("faces.detect").message(),
            "the installed YuNet file has changed since it was installed: install it again");
  EXPECT_EQ(cmd::face_detect::loads().count, before + 1);
  // Its own file again: loaded aside, then used.
  base::testing::write_file(model, test_detector());
  EXPECT_TRUE(pumped_until(s, not_loading).find("active")->as_bool());
  EXPECT_EQ(cmd::face_detect::loads().count, before + 2);
  EXPECT_NE(cmd::face_detect::loads().last_on, std::this_thread::get_id());
  EXPECT_TRUE(cmd::face_detect::detector(s));
  EXPECT_EQ(cmd::face_detect::loads().count, before + 2);
}

// A face region removed, moved or replaced by a new detection takes its
// vector out of the index, as does a vector stored for no region; the
// other faces keep theirs.
TEST(FaceRecognition, RemovedFacesTakeTheirVectorsAlong) {
  Models m;
  Session s;
  ASSERT_TRUE(m.recognising(s));
  const geom::Rect a{0.1, 0.1, 0.3, 0.3}, b{0.5, 0.5, 0.7, 0.7}, c{0.2, 0.6, 0.4, 0.8};
  for (std::uint64_t i = 1; i <= 3; ++i) {
    auto photo = catalog::testing::photo(i, "/p" + std::to_string(i) + ".png");
    for (const geom::Rect& r : {a, b})
      photo.meta.regions.push_back({r, meta::region::Face{}, std::nullopt, std::string("Detected by YuNet 2023mar")});
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{photo});
    for (const geom::Rect& r : {a, b}) s.faces.index.insert_with_view(P(i), r, std::vector<float>(8, 0.5f), r);
  }
  s.faces.index.insert_with_view(P(3), c, std::vector<float>(8, 0.5f), c);  // no region of its own
  imp::match_regions(s);
  EXPECT_EQ(s.faces.index.entries.size(), 6u);
  const auto set_meta = [&](std::uint64_t id, const std::function<void(catalog::model::Meta&)>& change) {
    auto meta = s.catalog.photo(P(id))->meta;
    change(meta);
    ASSERT_TRUE(s.apply_system(catalog::Op(catalog::ops::SetMeta{P(id), meta})));
  };
  set_meta(1, [](auto& meta) { meta.regions.erase(meta.regions.begin()); });
  set_meta(2, [&](auto& meta) { meta.regions[1].rect = c; });
  s.faces.index.insert_with_view(P(2), c, std::vector<float>(8, 0.25f), c);
  // A new detection on photo 3 finds one face elsewhere: both old ones go.
  meta::Region found{geom::Rect{0.6, 0.1, 0.8, 0.3}, meta::region::Face{}, std::nullopt, std::nullopt};
  set_meta(3, [&](auto& meta) { meta.regions = cmd::face_detect::replace_detected(meta.regions, {}); meta.regions.push_back(found); });
  imp::match_regions(s);
  EXPECT_FALSE(s.faces.index.get(P(1), a));
  EXPECT_TRUE(s.faces.index.get(P(1), b));
  EXPECT_TRUE(s.faces.index.get(P(2), a));
  EXPECT_FALSE(s.faces.index.get(P(2), b));
  EXPECT_TRUE(s.faces.index.get(P(2), c));
  EXPECT_TRUE(s.faces.index.faces_of(P(3)).empty());
  EXPECT_EQ(s.faces.index.entries.size(), 3u);
  // A photo removed from the library takes its faces along; the pump
  // matches the index against the regions by itself.
  ASSERT_TRUE(s.apply_system(catalog::Op(catalog::ops::RemovePhoto{P(2)})));
  ASSERT_TRUE(s.execute("faces.pump", j(R"({"pace":"pause"})")));
  EXPECT_EQ(s.faces.index.photos(), (std::vector<PhotoId>{P(1)}));
}

// A photo searched by Detect Faces is searched: once its faces are removed
// the background scan does not search it again.
TEST(FaceRecognition, APhotoSearchedByDetectFacesIsNotSearchedAgain) {
  Models m;
  Session s;
  s.with_fs();
  s.face_model_dir = m.folder.string();
  ASSERT_TRUE(s.execute("faces.models.select", j(R"({"id":"test-net"})")));
  ASSERT_TRUE(s.execute("faces.enable", j(R"({"enabled":true})")));
  add_pictures(s, m, 2, picture({{16, 16}}, {}));
  s.selection.ids = {P(1)};
  s.selection.active = P(1);
  const auto detected = s.execute("faces.detect", j(R"({"ids":[1]})"));
  ASSERT_TRUE(detected) << detected.error().message();
  ASSERT_EQ(s.catalog.photo(P(1))->meta.regions.size(), 1u);
  auto meta = s.catalog.photo(P(1))->meta;
  meta.regions.clear();
  ASSERT_TRUE(s.apply_system(catalog::Op(catalog::ops::SetMeta{P(1), meta})));
  EXPECT_TRUE(s.faces.scanned.photos.contains(1));
  EXPECT_EQ(imp::pending(s, {}, true), (std::vector<PhotoId>{P(2)}));
  EXPECT_FALSE(imp::prepare(s, P(1), true));
  // The scan runs to its end: photo 2 gets its face, photo 1 stays empty.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::uint64_t left = 1;
  while ((left > 0 || !s.faces.in_flight.empty()) && std::chrono::steady_clock::now() < until) {
    const auto r = s.execute("faces.pump", j(R"({"pace":"full"})"));
    ASSERT_TRUE(r);
    left = *r->find("pendingPhotos")->unsigned_integer();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(s.catalog.photo(P(2))->meta.regions.size(), 1u);
  EXPECT_TRUE(s.catalog.photo(P(1))->meta.regions.empty());
  // Detecting without applying searches nothing for the set.
  s.faces.scanned.photos.erase(1);
  ASSERT_TRUE(s.execute("faces.detect", j(R"({"ids":[1],"apply":false})")));
  EXPECT_FALSE(s.faces.scanned.photos.contains(1));
}

// The index files are saved at most every three whole seconds, by the
// face state's clock.
// The faces the commands embed on their own thread (faces.index,
// faces.suggest, faces.evaluate) are not those of a photo a background job
// holds: its file is read once, by that job; the photo is counted left.
TEST(FaceRecognition, APhotoInTheScansHandsIsNotReadAgainByACommand) {
  Models m;
  Session s;
  ASSERT_TRUE(m.recognising(s));
  add_pictures(s, m, 2, picture({{16, 16}}, {}));
  for (const std::uint64_t id : {1, 2}) {
    auto meta = s.catalog.photo(P(id))->meta;
    meta.regions.push_back({geom::Rect{0.2, 0.2, 0.4, 0.4}, meta::region::Face{}, std::nullopt, std::nullopt});
    ASSERT_TRUE(s.apply_system(catalog::Op(catalog::ops::SetMeta{P(id), meta})));
  }
  std::atomic<int> reads{0};
  const auto inner = s.media.file_loader;
  s.media.file_loader = std::make_shared<const media::FileLoader>([&, inner](const std::string& path, std::uint64_t size) {
    ++reads;
    return (*inner)(path, size);
  });
  // Photo 1's job is with the workers.
  s.faces.in_flight.insert(1);
  for (const char* command : {"faces.index", "faces.suggest", "faces.evaluate"}) {
    SCOPED_TRACE(command);
    reads = 0;
    const auto r = s.execute(command, j(R"({"budgetMs":60000})"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(reads.load(), std::string_view(command) == "faces.index" ? 1 : 0);
    if (std::string_view(command) == "faces.suggest") {
      EXPECT_EQ(json::to_text(*r->find("pendingPhotos")), "[1]");
    } else {
      EXPECT_EQ(r->find("pendingPhotos")->unsigned_integer(), 1u);
    }
  }
  EXPECT_TRUE(s.faces.index.get(P(2), geom::Rect{0.2, 0.2, 0.4, 0.4}));
  EXPECT_FALSE(s.faces.index.get(P(1), geom::Rect{0.2, 0.2, 0.4, 0.4}));
}

TEST(FaceRecognition, PumpSavesAtMostEveryThreeSeconds) {
  Models m;
  Session s;
  s.with_fs();
  auto now = faces_index::Clock::time_point{} + std::chrono::hours(1);
  s.faces.clock = [&] { return now; };
  s.face_model_dir = m.folder.string();
  ASSERT_TRUE(cmd::face_models::write_settings(m.folder, {true, "test-net"}));
  const auto pump = [&] {
    const auto r = s.execute("faces.pump", j("{}"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->find("active")->as_bool());
  };
  const auto add = [&](std::uint64_t photo) {
    // A face of a photo of the library (the index keeps no other).
    auto record = catalog::testing::photo(photo, "/p" + std::to_string(photo) + ".png");
    record.meta.regions.push_back({geom::Rect{0, 0, 0.5, 0.5}, meta::region::Face{}, std::nullopt, std::nullopt});
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{record});
    s.faces.index.insert_with_view(P(photo), geom::Rect{0, 0, 0.5, 0.5}, std::vector<float>(8, 0.25f),
                                   geom::Rect{0, 0, 0.5, 0.5});
  };
  pump();
  EXPECT_FALSE(s.faces.last_save);  // nothing to save yet
  add(1);
  pump();
  EXPECT_TRUE(s.faces.index.unsaved.empty());  // the first save is due at once
  const auto first = now;
  EXPECT_EQ(s.faces.last_save, first);
  struct Step {
    std::chrono::milliseconds after;
    bool saved;
  };
  for (const Step step : {Step{std::chrono::milliseconds(1000), false}, Step{std::chrono::milliseconds(2900), false},
                          Step{std::chrono::milliseconds(3000), true}}) {
    now = first + step.after;
    add(2 + static_cast<std::uint64_t>(step.after.count()));
    pump();
    EXPECT_EQ(s.faces.index.unsaved.empty(), step.saved) << step.after.count();
  }
  EXPECT_EQ(s.faces.last_save, first + std::chrono::seconds(3));
  // Without a chosen model the calls of the next three seconds do not ask
  // for it again: a model chosen meanwhile is only found afterwards.
  ASSERT_TRUE(cmd::face_models::write_settings(m.folder, {true, "gone"}));
  s.faces.model.reset();
  now += std::chrono::seconds(2);
  // (Each answer says when the model is asked for again, and why not yet.)
  const std::string gone = R"({"active":false,"error":"the chosen recognition model is not installed","retryIn":)";
  EXPECT_EQ(engine::testing::result_text(s.execute("faces.pump", j("{}"))), gone + "3.0}");
  ASSERT_TRUE(cmd::face_models::write_settings(m.folder, {true, "test-net"}));
  now += std::chrono::seconds(1);
  EXPECT_EQ(engine::testing::result_text(s.execute("faces.pump", j("{}"))), gone + "2.0}");
  now += std::chrono::seconds(2);
  pump();
}

// Jobs run on the scan pool of their pace: one pool per pace, kept, sized
// by the machine; a job gives the same result there as on its own thread.
TEST(FaceScan, ScanPools) {
  const auto cap = fw::cap_from_env();
  const std::uint64_t cpus = base::processors();
  for (const fw::Pace pace : {fw::Pace::Light, fw::Pace::Normal, fw::Pace::Full}) {
    base::TaskPool* pool = fw::scan_pool(pace);
    ASSERT_TRUE(pool);
    EXPECT_EQ(fw::scan_pool(pace), pool);
    EXPECT_EQ(pool->concurrency(), std::min<std::size_t>(fw::pool_threads(pace, cpus, cap), base::thread_count()));
    EXPECT_EQ(pool->run([] { return base::thread_count(); }), pool->concurrency());
  }
  EXPECT_EQ(fw::scan_pool(fw::Pace::Pause), fw::scan_pool(fw::Pace::Light));
  EXPECT_NE(fw::scan_pool(fw::Pace::Normal), fw::scan_pool(fw::Pace::Full));

  Models m;
  const auto embedder = m.embedder();
  const auto rgb = picture({{16, 16}, {40, 40}}, {});
  fw::Prepared job;
  job.detector = m.detector();
  job.search = true;
  job.faces = {geom::Rect{0.8, 0.05, 0.95, 0.2}};
  job.preview = fw::Preview{"/x.png", std::make_shared<const media::PreviewLoader>([&](const std::string&, std::uint64_t) {
                              auto image = raster::Image<raster::Rgba8>::from_fn(1024, 1024, [&](std::uint64_t x, std::uint64_t y) {
                                const std::size_t k = ((y / 16) * 64 + x / 16) * 3;
                                return raster::Rgba8{rgb.pixels[k], rgb.pixels[k + 1], rgb.pixels[k + 2], 255};
                              });
                              return std::optional(std::move(image));
                            })};
  const fw::Done here = fw::process(job, embedder);
  const fw::Done pooled = fw::process_in_background(job, embedder, fw::Pace::Full);
  ASSERT_EQ(here.faces.size(), 3u);
  ASSERT_EQ(pooled.faces.size(), here.faces.size());
  for (std::size_t i = 0; i < here.faces.size(); ++i) EXPECT_EQ(pooled.faces[i].vector, here.faces[i].vector) << i;
}

// The unnamed faces follow the look-alike chain: from each face the most
// similar one not yet placed, the earlier of equals first.
TEST(FaceRecognition, UnnamedFacesFollowTheChain) {
  Models m;
  Session s;
  ASSERT_TRUE(m.recognising(s));
  const geom::Rect rect{0.1, 0.1, 0.4, 0.4};
  const auto axis = [](std::size_t k) {
    std::vector<float> v(8, 0.0f);
    v[k] = 1.0f;
    return v;
  };
  // Photo 1 like 3, 4 and 6; 2 like 5; photo 7 has no vector.
  const std::vector<std::vector<float>> vectors{axis(0), axis(1), axis(0), axis(0), axis(1), axis(0)};
  for (std::uint64_t i = 1; i <= 7; ++i) {
    auto photo = catalog::testing::photo(i, "/p" + std::to_string(i) + ".png");
    photo.meta.regions.push_back({rect, meta::region::Face{}, std::nullopt, std::nullopt});
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{photo});
    if (i <= vectors.size()) s.faces.index.insert_with_view(P(i), rect, vectors[i - 1], rect);
  }
  const auto r = s.execute("faces.unnamed", j("{}"));
  ASSERT_TRUE(r);
  std::vector<std::uint64_t> order;
  for (const auto& f : r->find("faces")->as_array()) order.push_back(*f.find("photo")->unsigned_integer());
  EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 3, 4, 6, 2, 5, 7}));
  EXPECT_TRUE(r->find("ordered")->as_bool());
  // The reading holds all the arranging needs: the answer made from it is
  // the command's, whatever the session does meanwhile.
  const imp::UnnamedInput input = imp::unnamed_input(s, j("{}"));
  catalog::testing::must(s.catalog, catalog::ops::AddPhoto{catalog::testing::photo(8, "/p8.png")});
  s.faces.index.insert_with_view(P(7), rect, axis(1), rect);
  s.faces.library_faces.clear();
  EXPECT_EQ(engine::testing::result_text(imp::unnamed_answer(input)), engine::testing::result_text(*r));

  // 41 faces of few distinct values (many equal scores, some infinite),
  // against the rule applied one face at a time.
  Session big;
  big.with_fs();
  big.face_model_dir = m.folder.string();
  ASSERT_TRUE(imp::current_with(big, "faces.unnamed", true));
  const float values[] = {0.0f, 1.0f, -1.0f, 2.0f, 1e30f};
  std::vector<std::vector<float>> many;
  for (std::uint64_t i = 1; i <= 41; ++i) {
    std::vector<float> v(8);
    for (std::size_t k = 0; k < 8; ++k) v[k] = values[(i * 7 + k * k * 3 + i * k) % (i % 9 == 0 ? 5 : 4)];
    many.push_back(v);
    auto photo = catalog::testing::photo(i, "/q" + std::to_string(i) + ".png");
    photo.meta.regions.push_back({rect, meta::region::Face{}, std::nullopt, std::nullopt});
    catalog::testing::must(big.catalog, catalog::ops::AddPhoto{photo});
    big.faces.index.insert_with_view(P(i), rect, v, rect);
  }
  std::vector<std::uint64_t> expected{1}, rest;
  for (std::uint64_t i = 2; i <= 41; ++i) rest.push_back(i);
  while (!rest.empty()) {
    const auto& cur = many[expected.back() - 1];
    std::size_t best = 0;
    float best_score = 0;
    for (std::size_t k = 0; k < rest.size(); ++k) {
      float dot = -0.0f;
      for (std::size_t d = 0; d < 8; ++d) dot = dot + cur[d] * many[rest[k] - 1][d];
      const float c = std::isfinite(dot) ? dot : -1.0f;
      if (k == 0 || c > best_score) best = k, best_score = c;
    }
    expected.push_back(rest[best]);
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(best));
  }
  // In every vector form the processor offers.
  for (const base::simd::Form form : base::simd::offered()) {
    const base::simd::Use use(form);
    const auto chained = big.execute("faces.unnamed", j("{}"));
    ASSERT_TRUE(chained) << base::simd::name(form);
    std::vector<std::uint64_t> got;
    for (const auto& f : chained->find("faces")->as_array()) got.push_back(*f.find("photo")->unsigned_integer());
    EXPECT_EQ(got, expected) << base::simd::name(form);
  }
}

// Walked: what the commands once read by walking every photo and looking
// each face up in the index: the named faces with a vector (name, vector),
// the unnamed faces (photo, region) and the work lists.
struct Walked {
  std::vector<std::pair<std::string, const float*>> gallery;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> unnamed;
  std::vector<PhotoId> pending, pending_first, searching;
  bool operator==(const Walked&) const = default;
};

void PrintTo(const Walked& w, std::ostream* os) {
  const auto ids = [&](const std::vector<PhotoId>& v) {
    for (const PhotoId id : v) *os << ' ' << id.value;
    *os << ';';
  };
  *os << "gallery:";
  for (const auto& [name, vector] : w.gallery) *os << ' ' << name;
  *os << "; unnamed:";
  for (const auto& [photo, region] : w.unnamed) *os << ' ' << photo << '/' << region;
  *os << "; pending:";
  ids(w.pending);
  ids(w.pending_first);
  ids(w.searching);
}

Walked walked(const Session& s, const std::vector<PhotoId>& first) {
  Walked w;
  const auto& index = s.faces.index;
  const auto list = [&](bool search, const std::vector<PhotoId>& front) {
    std::vector<std::pair<int, std::uint64_t>> listed;
    for (const auto& [id, photo] : s.catalog.photos()) {
      if (photo->deleted || photo->local) continue;
      bool lacking = false, named = false;
      for (const auto& r : photo->meta.regions) {
        if (!std::holds_alternative<meta::region::Face>(r.kind)) continue;
        named = named || r.name.has_value();
        lacking = lacking || (index.get(id, r.rect) == nullptr && index.needs(id, r.rect));
      }
      // Every photo not yet searched is searched, with faces or without.
      const bool unsearched = !s.faces.scanned.photos.contains(id.value) && !s.faces.failed_photos.contains(id.value);
      int cls = lacking ? 2 : search && unsearched ? 3 : -1;
      if (cls < 0) continue;
      if (std::find(front.begin(), front.end(), id) != front.end()) cls = 0;
      else if (named && lacking) cls = 1;
      listed.emplace_back(cls, id.value);
    }
    std::sort(listed.begin(), listed.end());
    std::vector<PhotoId> out;
    for (const auto& [cls, id] : listed) out.push_back(P(id));
    return out;
  };
  for (const auto& [id, photo] : s.catalog.photos()) {
    if (photo->deleted || photo->local) continue;
    for (std::size_t i = 0; i < photo->meta.regions.size(); ++i) {
      const auto& r = photo->meta.regions[i];
      if (!std::holds_alternative<meta::region::Face>(r.kind)) continue;
      if (!r.name) w.unnamed.emplace_back(id.value, i);
      else if (const auto* e = index.get(id, r.rect)) w.gallery.emplace_back(*r.name, e->vector->data());
    }
  }
  w.pending = list(false, {});
  w.pending_first = list(false, first);
  w.searching = list(true, first);
  return w;
}

Walked kept(Session& s, const std::vector<PhotoId>& first) {
  Walked w;
  const auto& faces = imp::library_faces(s);
  for (const auto& ref : faces.gallery()) w.gallery.emplace_back(std::string(ref.name), ref.vector.data());
  for (const auto& f : faces.unnamed()) w.unnamed.emplace_back(f.photo.value, f.face->region);
  w.pending = imp::pending(s, {}, false);
  w.pending_first = imp::pending(s, first, false);
  w.searching = imp::pending(s, first, true);
  return w;
}

// The library's faces are kept, not read again per command: after each
// change of the catalog or the index they are what a walk of every photo
// finds, and faces.suggest and faces.unnamed answer as they do with the
// faces read afresh.
TEST(FaceRecognition, KeptFacesFollowEveryChange) {
  Models m;
  Session s;
  ASSERT_TRUE(m.recognising(s));
  const auto rect_of = [](std::uint64_t i, std::size_t k) {
    const double x = 0.05 + 0.3 * static_cast<double>(k) + 0.001 * static_cast<double>(i % 7);
    return geom::Rect{x, 0.2, x + 0.2, 0.5};
  };
  std::uint32_t seed = 1;
  const auto vector = [&] {
    std::vector<float> v(8);
    for (float& x : v) x = static_cast<float>((seed = seed * 1664525u + 1013904223u) >> 8) / 16777216.0f - 0.5f;
    return v;
  };
  // 30 photos of up to three faces, some named (names sharing a text, or
  // only their letter case), a pet's region among them; 5 without faces,
  // 9 deleted and 13 Local.
  const std::optional<std::string> names[] = {std::nullopt, "Ann", std::nullopt, "ann", "Bo", std::nullopt, "Zoë"};
  for (std::uint64_t i = 1; i <= 30; ++i) {
    auto photo = catalog::testing::photo(i, "/lib/" + std::to_string(i) + ".jpg");
    photo.deleted = i == 9;
    photo.local = i == 13;
    if (i % 5 != 0) {
      for (std::size_t k = 0; k < 1 + i % 3; ++k) {
        if (k == 1 && i % 4 == 0) photo.meta.regions.push_back({rect_of(i, 2), meta::region::Pet{}, std::nullopt, std::nullopt});
        photo.meta.regions.push_back({rect_of(i, k), meta::region::Face{}, names[(i + k) % 7], std::nullopt});
      }
    }
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{photo});
  }
  const auto set_meta = [&](std::uint64_t id, const std::function<void(catalog::model::Meta&)>& change) {
    auto meta = s.catalog.photo(P(id))->meta;
    change(meta);
    ASSERT_TRUE(s.apply_system(catalog::Op(catalog::ops::SetMeta{P(id), meta})));
  };
  const auto embed = [&](std::uint64_t id) {
    for (const auto& r : s.catalog.photo(P(id))->meta.regions)
      if (std::holds_alternative<meta::region::Face>(r.kind)) s.faces.index.insert_with_view(P(id), r.rect, vector(), r.rect);
  };
  struct Change {
    std::string what;
    std::function<void()> make;
  };
  const Change changes[] = {
      {"nothing embedded", [] {}},
      {"most photos embedded", [&] { for (std::uint64_t i = 1; i <= 24; ++i) embed(i); }},
      {"a face fails", [&] { s.faces.index.mark_failed(P(26), rect_of(26, 0)); }},
      {"a face named", [&] { ASSERT_TRUE(s.execute("faces.setName", j(R"({"id":3,"index":0,"name":"Bo"})"))); }},
      {"a name cleared", [&] { ASSERT_TRUE(s.execute("faces.setName", j(R"({"id":2,"index":0})"))); }},
      {"a face moved", [&] { set_meta(7, [&](auto& meta) { meta.regions[0].rect = rect_of(8, 2); }); }},
      {"a region removed", [&] { set_meta(4, [&](auto& meta) { meta.regions.erase(meta.regions.begin()); }); }},
      {"a photo deleted", [&] { ASSERT_TRUE(s.apply_system(catalog::Op(catalog::ops::SetDeleted{P(11), true}))); }},
      {"a photo restored", [&] { ASSERT_TRUE(s.apply_system(catalog::Op(catalog::ops::SetDeleted{P(9), false}))); }},
      {"a photo made Local", [&] { ASSERT_TRUE(s.apply_system(catalog::Op(catalog::ops::SetLocal{P(12), true}))); }},
      {"a photo added", [&] {
         auto photo = catalog::testing::photo(31, "/lib/31.jpg");
         photo.meta.regions.push_back({rect_of(31, 0), meta::region::Face{}, std::string("Ann"), std::nullopt});
         catalog::testing::must(s.catalog, catalog::ops::AddPhoto{photo});
         embed(31);
       }},
      {"a face embedded again", [&] { s.faces.index.insert_with_view(P(1), rect_of(1, 0), vector(), rect_of(1, 1)); }},
      {"the rest embedded", [&] { for (std::uint64_t i = 25; i <= 30; ++i) embed(i); }},
      {"the index reset", [&] { s.faces.index.reset(s.faces.index.key, 8, std::nullopt); embed(2); embed(6); }},
  };
  const std::vector<PhotoId> targets{P(27), P(3), P(6), P(9)};
  const json::Value suggest = j(R"({"ids":[27,3,6,9],"budgetMs":0,"threshold":-1,"margin":0})");
  for (const Change& c : changes) {
    c.make();
    EXPECT_EQ(kept(s, targets), walked(s, targets)) << c.what;
    const std::string kept_suggest = engine::testing::result_text(s.execute("faces.suggest", suggest));
    const std::string kept_unnamed = engine::testing::result_text(s.execute("faces.unnamed", j("{}")));
    s.faces.library_faces.clear();
    EXPECT_EQ(kept_suggest, engine::testing::result_text(s.execute("faces.suggest", suggest))) << c.what;
    EXPECT_EQ(kept_unnamed, engine::testing::result_text(s.execute("faces.unnamed", j("{}")))) << c.what;
  }
  // The suggestions were real ones: a named gallery, suggestions made.
  const auto last = s.execute("faces.suggest", suggest);
  ASSERT_TRUE(last);
  EXPECT_GT(*last->find("galleryFaces")->unsigned_integer(), 0u);
}

TEST(FaceRecognition, CaptureTimes) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> secs;
  };
  const Case cases[] = {{"1970-01-01 00:00:00", 0},
                        {"2023-05-14T10:22:33", 1684059753},
                        {"2023:05:14 10:22:33", 1684059753},
                        {"2023-13-01 00:00:00", std::nullopt},
                        {"2023-02-31 00:00:0", std::nullopt},
                        {"2023-02-31 00:00:00", 1677801600},
                        {"2023-03-03 00:00:00", 1677801600},
                        {"20x3-01-01 00:00:00", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(imp::capture_secs(c.text), c.secs) << c.text;
}

TEST(FaceRecognition, Evaluation) {
  Models m;
  Session s;
  s.with_fs();
  s.face_model_dir = m.folder.string();
  ASSERT_TRUE(cmd::face_models::write_settings(m.folder, {true, "test-net"}));
  // Ann on three photos (two shot 5 s apart), Bo on one; the same picture
  // everywhere, so every face looks alike.
  const auto rgb = picture({{16, 16}}, {});
  const char* names[] = {"Ann", "ann", "ANN", "Bo"};
  const char* times[] = {"2024-01-01 10:00:00", "2024-01-01 10:00:05", "2024-02-01 10:00:00", "2024-03-01 10:00:00"};
  for (std::uint64_t i = 1; i <= 4; ++i) {
    const fs::path file = m.dir / ("p" + std::to_string(i) + ".png");
    write_png(file, rgb);
    auto photo = catalog::testing::photo(i, file.string());
    photo.format = "PNG";
    photo.file_size = fs::file_size(file);
    photo.captured = std::string(times[i - 1]);
    photo.meta.regions.push_back({geom::Rect{0.125, 0.125, 0.375, 0.375}, meta::region::Face{}, std::string(names[i - 1]), std::nullopt});
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{photo});
  }
  const auto before = s.execute("faces.evaluate", j("{}"));
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_EQ(before->find("namedFaces")->unsigned_integer(), 0u);
  EXPECT_EQ(before->find("pendingPhotos")->unsigned_integer(), 4u);
  EXPECT_EQ(json::to_text(*before->find("top1")), "null");
  EXPECT_EQ(before->find("sweep")->as_array().size(), 13u);
  EXPECT_EQ(json::to_text(*before->find("sweep")->as_array()[0].find("threshold")), "0.20000000298023224");
  const auto r = s.execute("faces.evaluate", j(R"({"budgetMs":600000,"thresholds":[0.5,"x",null,0.6]})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->find("namedFaces")->unsigned_integer(), 4u);
  // Ann 1 and 2 see only Ann 3 (and Bo); Ann 3 sees both; Bo has nobody.
  EXPECT_EQ(r->find("queries")->unsigned_integer(), 3u);
  EXPECT_EQ(r->find("unmatchable")->unsigned_integer(), 1u);
  const auto& sweep = r->find("sweep")->as_array();
  ASSERT_EQ(sweep.size(), 2u);
  EXPECT_EQ(json::to_text(*sweep[1].find("threshold")), "0.6000000238418579");
  EXPECT_EQ(json::to_text(*r->find("margin")), "0.05999999865889549");
}

TEST(FaceScan, ClosingAtPauseDropsWaitingJobs) {
  Models m;
  auto worker = fw::Worker::start(2);
  ASSERT_TRUE(worker);
  worker->limit().set(fw::Pace::Pause, 0);
  auto model = std::make_shared<const faces::runtime::Embedder>(m.embedder());
  fw::Prepared job;
  job.faces = {geom::Rect{0, 0, 1, 1}};
  ASSERT_TRUE(worker->send(job, model));
  ASSERT_TRUE(worker->send(job, model));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  worker.reset();  // returns: the waiting jobs are dropped
  SUCCEED();
}

}  // namespace recognize_test
}  // namespace engine
