#include "ui/app/jobs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <sys/stat.h>

#include "base/testing.hpp"
#include "catalog/store.hpp"
#include "codecs/encode.hpp"
#include "engine/cmd/face_detect/testing.hpp"
#include "engine/faces_index/faces_index.hpp"
#include "engine/sidecars/testing.hpp"
#include "engine/store/lacking.hpp"
#include "engine/store/store.hpp"
#include "faces/known.hpp"
#include "faces/manifest/manifest.hpp"
#include "faces/testing/pinned.hpp"
#include "faces/testing/yunet_net.hpp"
#include "json/json.hpp"
#include "raw/dngwrite.hpp"
#include "ui/app/app.hpp"
#include "ui/app/tasks.hpp"
#include "ui/dialogs/import/run.hpp"

namespace ui::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using catalog::model::MediaKind;
using catalog::model::PhotoId;

json::Value xj(std::string_view text) { return *json::parse(text); }

// raw_file: a small Bayer raw (an uncompressed DNG standing in for a
// camera's raw file).
std::string raw_file() {
  raw::RawImage img;
  img.width = 64;
  img.height = 48;
  img.bits_per_sample = 14;
  std::vector<std::uint16_t> samples(img.width * img.height);
  std::mt19937 rng(9);
  for (auto& s : samples) s = static_cast<std::uint16_t>(rng() % 16384);
  img.data = samples;
  img.cfa = raw::Cfa::bayer_static("RGGB");
  img.black_level.pattern = {512};
  img.white_level = {15000};
  img.active_area = {0, 0, img.width, img.height};
  img.default_crop = {0, 0, img.width, img.height};
  img.metadata.make = "Canon";
  img.metadata.model = "Canon EOS R5";
  raw::dngwrite::DngOptions o;
  o.compression = raw::dngwrite::Compression::Uncompressed;
  auto bytes = raw::dngwrite::write_dng(img, o);
  return {bytes->begin(), bytes->end()};
}

struct Files {
  base::testing::TempDir dir{"ov-jobs"};
  OmbrevalisApp app;
  gui::Context ctx;
  // imported: a small PNG of `colour` made at `name` and imported by the
  // library from disk; its photo id.
  std::uint64_t imported(const std::string& name, raster::Rgba8 colour) {
    return imported(name, raster::Image<raster::Rgba8>::filled(40, 30, colour));
  }
  std::uint64_t imported(const std::string& name, const raster::Image<raster::Rgba8>& image) {
    auto png = codecs::encode::encode_png(codecs::encode::EncodeImage::rgba8(image), codecs::encode::EncodeMeta{});
    if (!png) return 0;
    base::testing::write_file(dir / name, std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
    app.session.with_fs();
    auto added = app.session.execute("library.import",
                                     xj(R"({"mode": "add", "paths": [")" + (dir / name).string() + R"("]})"));
    if (!added) return 0;
    return *added->find("imported")->as_array()[0].if_u64();
  }
  // merge_reply: what a control request waiting for the merge started by
  // `params` is answered once its job ends (null when none started).
  json::Value merge_reply(const std::string& params) {
    auto started = app.run_typed("merge.hdr", xj(params));
    EXPECT_TRUE(started) << started.error().message;
    if (!started || !app.started_job) return {};
    auto [tx, rx] = channel<json::Value>();
    app.job_replies.emplace_back(*app.started_job, tx);
    EXPECT_TRUE(tasks::wait_for(app, ctx, "Merging photos", 60s));
    json::Value reply;
    EXPECT_EQ(rx.recv_now(reply), Recv::value);
    return reply;
  }
  void add(std::uint64_t id, const std::string& name, MediaKind kind, std::string_view bytes) {
    base::testing::write_file(dir / name, bytes);
    auto p = engine::sidecar_testing::photo_at(id, dir / name, kind);
    engine::sidecar_testing::add(app.session, std::move(p));
  }
};

// expect_one_job: the command just run started one cancellable job of
// `kind`, listed as `label`, that a control request can wait for.
void expect_one_job(const OmbrevalisApp& app, std::string_view kind, std::string_view label) {
  ASSERT_TRUE(app.started_job);
  const auto jobs = app.session.activity.list();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].kind, kind);
  EXPECT_EQ(jobs[0].label, label);
  EXPECT_TRUE(jobs[0].cancellable);
}

TEST(Jobs, ConversionToDngRunsOnItsThreadAndRelinksAtTheEnd) {
  Files f;
  const std::string raw = raw_file();
  f.add(1, "IMG_1.CR3", MediaKind::Raw, raw);
  f.add(2, "IMG_2.CR3", MediaKind::Raw, raw);
  f.add(3, "IMG_3.JPG", MediaKind::Image, "jpeg");
  f.app.session.selection = engine::view::Selection::single(PhotoId{1});  // the command needs a selection
  auto started = f.app.run_typed("photo.convertToDng", xj(R"({"ids": [1, 2, 3]})"));
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(json::to_text(*started), R"({"background":true,"total":2})");
  expect_one_job(f.app, "convert", "Converting to DNG");
  // A control request waits for the end.
  auto [tx, rx] = channel<json::Value>();
  f.app.job_replies.emplace_back(*f.app.started_job, tx);

  ASSERT_TRUE(tasks::wait_for(f.app, f.ctx, "Converting to DNG", 60s));
  for (std::uint64_t id : {1, 2}) {
    const auto* p = f.app.session.catalog.photo(PhotoId{id});
    const std::string* path = catalog::model::file_path(p->source);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, (f.dir / ("IMG_" + std::to_string(id) + ".dng")).string());
    EXPECT_TRUE(fs::exists(*path));
  }
  EXPECT_EQ(f.app.session.undo.size(), 1u) << "one undo step";
  ASSERT_TRUE(f.app.state.toast);
  EXPECT_EQ(f.app.state.toast->text, "Converted 2 photos to DNG · 1 not converted: not a raw photo");
  EXPECT_TRUE(f.app.session.activity.list().empty());
  json::Value reply;
  ASSERT_EQ(rx.recv_now(reply), Recv::value);
  EXPECT_EQ(reply.find("result")->find("converted")->as_array().size(), 2u) << json::to_text(reply);
}

// Save Metadata to File writes its sidecars on a job's thread, however
// few (a large sidecar is read and merged there, never in a frame); the
// sidecars written before a stop from its card are the library's all the
// same, and the toast counts them.
TEST(Jobs, SidecarsAreWrittenOnAJobsThread) {
  Files f;
  auto library = std::make_unique<engine::library::MemoryLibrary>(f.dir.path());
  f.app.session.library = std::move(library);
  constexpr std::uint64_t kPhotos = 200;
  for (std::uint64_t id = 1; id <= kPhotos; ++id) f.add(id, "IMG_" + std::to_string(id) + ".JPG", MediaKind::Image, "x");
  auto sidecars = [&] {
    std::uint64_t n = 0;
    for (std::uint64_t id = 1; id <= kPhotos; ++id) n += fs::exists(f.dir / ("IMG_" + std::to_string(id) + ".xmp"));
    return n;
  };

  f.app.session.selection.ids = {PhotoId{1}, PhotoId{2}};
  auto started = f.app.run_typed("photo.saveMetadataToFile", json::Value::object());
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(json::to_text(*started), R"({"background":true,"total":2})");
  expect_one_job(f.app, "read", "Save Metadata to File");
  auto [tx, rx] = channel<json::Value>();
  f.app.job_replies.emplace_back(*f.app.started_job, tx);
  ASSERT_TRUE(tasks::wait_for(f.app, f.ctx, "Save Metadata to File", 60s));
  EXPECT_EQ(sidecars(), 2u);
  EXPECT_EQ(f.app.state.toast->text, "Saved metadata to 2 files");
  json::Value reply;
  ASSERT_EQ(rx.recv_now(reply), Recv::value);
  EXPECT_EQ(reply.find("result")->find("written")->as_array().size(), 2u) << json::to_text(reply);
  EXPECT_EQ(f.app.session.sidecars_written.size(), 2u);

  // The others, stopped from the activity list as they start.
  f.app.session.selection.ids.clear();
  for (std::uint64_t id = 3; id <= kPhotos; ++id) f.app.session.selection.ids.push_back(PhotoId{id});
  ASSERT_TRUE(f.app.run_typed("photo.saveMetadataToFile", json::Value::object()));
  ASSERT_TRUE(f.app.session.activity.cancel(f.app.session.activity.list().at(0).id));
  ASSERT_TRUE(tasks::wait_for(f.app, f.ctx, "Save Metadata to File", 60s));
  const std::uint64_t written = sidecars() - 2;
  const std::string toast = f.app.state.toast->text;
  if (written == 0) {
    EXPECT_EQ(toast, "Save Metadata to File · cancelled");  // stopped before it began
  } else if (written == 1) {
    EXPECT_EQ(toast, "Saved metadata to 1 file · cancelled");
  } else if (written < kPhotos - 2) {
    EXPECT_EQ(toast, "Saved metadata to " + std::to_string(written) + " files · cancelled");
  } else {
    EXPECT_EQ(toast, "Saved metadata to " + std::to_string(written) + " files");
  }
  EXPECT_EQ(f.app.session.sidecars_written.size(), written + 2) << "each sidecar written is the library's";
}

TEST(Jobs, EditCopiesAreRenderedOnTheirThreadAndThenOpened) {
  Files f;
  const std::uint64_t original = f.imported("IMG_7.png", raster::Rgba8{200, 120, 40, 255});
  ASSERT_NE(original, 0u);
  f.app.session.selection = engine::view::Selection::single(PhotoId{original});
  std::vector<std::string> opened;
  f.app.services.open_with = [&](const std::string& file, const std::string&) -> Outcome {
    opened.push_back(file);
    return {};
  };
  auto started = f.app.run_typed("photo.editInExternal", xj(R"({"app": "Editor"})"));
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(json::to_text(*started), R"({"background":true,"total":1})");
  EXPECT_EQ(f.app.session.activity.list().at(0).label, "Making edit copies");
  EXPECT_TRUE(opened.empty()) << "the editor opens once the copy is in";
  ASSERT_TRUE(tasks::wait_for(f.app, f.ctx, "Making edit copies", 60s));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], (f.dir / "IMG_7-Edit.tif").string());
  EXPECT_TRUE(fs::exists(opened[0]));
  ASSERT_TRUE(f.app.session.selection.active);
  const auto* copy = f.app.session.catalog.photo(*f.app.session.selection.active);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*catalog::model::file_path(copy->source), opened[0]);
  EXPECT_EQ(f.app.state.externalEdits.size(), 1u);
}

TEST(Jobs, AMergeRunsOnItsThreadAndItsFailureIsTheAnswer) {
  Files f;
  f.add(1, "IMG_1.dng", MediaKind::Raw, "not a raw");
  f.add(2, "IMG_2.dng", MediaKind::Raw, "not a raw");
  f.app.session.selection = engine::view::Selection::single(PhotoId{1});
  auto started = f.app.run_typed("merge.hdr", xj(R"({"ids": [1, 2]})"));
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(json::to_text(*started), R"({"background":true,"total":100})");
  expect_one_job(f.app, "merge", "Merging photos");
  auto [tx, rx] = channel<json::Value>();
  f.app.job_replies.emplace_back(*f.app.started_job, tx);

  ASSERT_TRUE(tasks::wait_for(f.app, f.ctx, "Merging photos", 60s));
  EXPECT_TRUE(f.app.session.activity.list().empty());
  json::Value reply;
  ASSERT_EQ(rx.recv_now(reply), Recv::value);
  const json::Value* error = reply.find("error");
  ASSERT_TRUE(error && error->is_string()) << json::to_text(reply);
  ASSERT_TRUE(f.app.state.toast);
  EXPECT_EQ(f.app.state.toast->text, error->as_string());
  EXPECT_EQ(f.app.session.catalog.photos().size(), 2u) << "nothing was filed";
}

// A merge refused once its photos are read is answered over the control
// channel in the interface language, as its toast and the dialog say it,
// in every language; a preview's as its merge's.
TEST(Jobs, AMergesRefusalIsAnsweredInTheLanguage) {
  Files f;
  const std::uint64_t a = f.imported("IMG_1.png", raster::Image<raster::Rgba8>::filled(40, 30, {90, 90, 90, 255}));
  const std::uint64_t b = f.imported("IMG_2.png", raster::Image<raster::Rgba8>::filled(30, 40, {180, 180, 180, 255}));
  ASSERT_TRUE(a && b);
  const std::string ids = std::to_string(a) + ", " + std::to_string(b);
  for (const i18n::Locale language : i18n::ALL_LOCALES) {
    i18n::set_language(language);
    for (const char* preview : {"false", "true"}) {
      const json::Value reply = f.merge_reply(R"({"ids": [)" + ids + R"(], "preview": )" + preview + "}");
      const json::Value* error = reply.find("error");
      ASSERT_TRUE(error && error->is_string()) << json::to_text(reply);
      EXPECT_EQ(error->as_string(), i18n::tr(language, "HDR merge needs photos of the same size"))
          << i18n::tag(language) << (preview[0] == 't' ? ", preview" : "");
    }
  }
  i18n::set_language(i18n::Locale::En);
}

// A merge's preview asked for by command runs as a job too: the frames go
// on while it merges, and the request is answered with its info and the
// PNG written where it asked (or with the command's error).
// soft_ramp: one exposure of a soft ramp; two of them a stop apart are a
// bracket whose exposures an HDR merge measures from the pixels both show
// well exposed.
raster::Image<raster::Rgba8> soft_ramp(float gain) {
  return raster::Image<raster::Rgba8>::from_fn(40, 30, [gain](std::uint64_t x, std::uint64_t) {
    const float v = (0.06f + 0.3f * static_cast<float>(x) / 40.0f) * gain;
    const auto e = static_cast<std::uint8_t>(std::lround(255.0f * std::pow(std::min(v, 1.0f), 1.0f / 2.2f)));
    return raster::Rgba8{e, e, e, 255};
  });
}

// A merge's warning is answered over the control channel in the window's
// language, as its toast and the dialog say it: a black photo among a
// bracket, in German and in Japanese, filed and previewed.
TEST(Jobs, AMergesWarningIsAnsweredInTheLanguage) {
  Files f;
  const std::uint64_t a = f.imported("IMG_1.png", soft_ramp(1.0f));
  const std::uint64_t b = f.imported("IMG_2.png", raster::Image<raster::Rgba8>::filled(40, 30, {0, 0, 0, 255}));
  const std::uint64_t c = f.imported("IMG_3.png", soft_ramp(2.0f));
  ASSERT_TRUE(a && b && c);
  const std::string ids = std::to_string(a) + ", " + std::to_string(b) + ", " + std::to_string(c);
  const std::pair<i18n::Locale, std::string> wanted[] = {{i18n::Locale::En, "2 of 3 photos: IMG_2.png is black"},
                                                         {i18n::Locale::De, "2 von 3 Fotos: IMG_2.png ist schwarz"},
                                                         {i18n::Locale::Ja, "2/3枚：IMG_2.png は真っ黒です"}};
  for (const auto& [language, want] : wanted) {
    i18n::set_language(language);
    for (const char* preview : {"true", "false"}) {
      const json::Value reply = f.merge_reply(R"({"ids": [)" + ids + R"(], "autoSettings": false, "preview": )" + preview + "}");
      const json::Value* result = reply.find("result");
      ASSERT_TRUE(result) << json::to_text(reply);
      ASSERT_NE(result->find("warning"), nullptr) << json::to_text(*result);
      EXPECT_EQ(result->find("warning")->as_string(), want) << i18n::tag(language) << ", preview " << preview;
      EXPECT_EQ(json::to_text(*result->find("black")), "[" + std::to_string(b) + "]");
    }
  }
  i18n::set_language(i18n::Locale::En);
}

TEST(Jobs, AMergePreviewByCommandRunsAsAJob) {
  Files f;
  const std::uint64_t a = f.imported("IMG_1.png", soft_ramp(1.0f));
  const std::uint64_t b = f.imported("IMG_2.png", soft_ramp(2.0f));
  ASSERT_TRUE(a && b);
  const std::string ids = std::to_string(a) + ", " + std::to_string(b);
  const std::string png = (f.dir / "preview.png").string();
  auto answer = [&](const std::string& params) -> json::Value {
    auto started = f.app.run_typed("merge.hdr", xj(params));
    if (!started) return json::Value(started.error().message);
    EXPECT_EQ(json::to_text(*started), R"({"background":true,"total":100})");
    expect_one_job(f.app, "merge", "Merging photos");
    auto [tx, rx] = channel<json::Value>();
    f.app.job_replies.emplace_back(*f.app.started_job, tx);
    EXPECT_TRUE(tasks::wait_for(f.app, f.ctx, "Merging photos", 60s));
    json::Value reply;
    EXPECT_EQ(rx.recv_now(reply), Recv::value);
    return reply;
  };
  const json::Value done = answer(R"({"ids": [)" + ids + R"(], "align": false, "preview": true, "previewPath": ")" + png + R"("})");
  const json::Value* result = done.find("result");
  ASSERT_TRUE(result) << json::to_text(done);
  EXPECT_EQ(result->find("previewPath")->as_string(), png);
  EXPECT_EQ(result->find("previewSize")->as_array().size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(png));
  EXPECT_EQ(f.app.session.catalog.photos().size(), 2u) << "a preview files nothing";

  // A path that would overwrite a photo's original is refused once the
  // merge has run, and the original is left as it was.
  const std::string original = (f.dir / "IMG_1.png").string();
  const std::string before = base::testing::read_file(original);
  const json::Value refused = answer(R"({"ids": [)" + ids + R"(], "align": false, "preview": true, "previewPath": ")" +
                                     original + R"("})");
  ASSERT_TRUE(refused.find("error")) << json::to_text(refused);
  EXPECT_TRUE(refused.find("error")->as_string().starts_with("invalid parameters for `merge.hdr`: "))
      << json::to_text(refused);
  EXPECT_EQ(base::testing::read_file(original), before);
}

// A merge by command whose automatic settings cannot read the merged photo
// (the loader refuses the DNG, as the memory budget refuses an 8000 x 8000
// one) is filed without them: the answer names the step and why, and the
// window's toast says so beside the merge it added, and stays.
TEST(Jobs, AMergeFiledWithoutItsAutomaticSettingsSaysSo) {
  Files f;
  const std::uint64_t a = f.imported("IMG_1.png", soft_ramp(1.0f));
  const std::uint64_t b = f.imported("IMG_2.png", soft_ramp(2.0f));
  ASSERT_TRUE(a && b);
  const std::string refusal = "limit exceeded: image too large: 8000\u00d78000";
  const engine::media::SharedFileLoader files = f.app.session.media.file_loader;
  f.app.session.media.file_loader = std::make_shared<const engine::media::FileLoader>(
      [files, refusal](const std::string& path,
                       std::uint64_t size) -> std::expected<engine::media::LoadedFile, std::string> {
        if (path.ends_with(".dng")) return std::unexpected(refusal);
        return (*files)(path, size);
      });
  const json::Value reply =
      f.merge_reply(R"({"ids": [)" + std::to_string(a) + ", " + std::to_string(b) + R"(], "align": false})");
  const json::Value* result = reply.find("result");
  ASSERT_TRUE(result) << json::to_text(reply);
  EXPECT_EQ(result->find("autoSettingsError")->as_string(), refusal);
  EXPECT_EQ(f.app.session.catalog.photos().size(), 3u);
  ASSERT_TRUE(f.app.state.toast);
  EXPECT_EQ(f.app.state.toast->text, "HDR merge added \u00b7 Auto Settings were not applied: " + refusal);
  EXPECT_EQ(f.app.state.toast->kind, state::ToastKind::warning);
}

// A job that files photos and lands while the user culls on (a merge, an
// edit copy) adds what it made and leaves the active photo and the
// selection where the user went; a user who waited for it sees what it
// made selected, as the command does when run in one call.
TEST(Jobs, AJobThatLandsWhileTheUserCullsLeavesThemWhereTheyAre) {
  for (const bool culls : {true, false}) {
    SCOPED_TRACE(culls ? "culling on" : "waiting");
    Files f;
    const std::uint64_t a = f.imported("IMG_1.png", soft_ramp(1.0f));
    const std::uint64_t b = f.imported("IMG_2.png", soft_ramp(2.0f));
    const std::uint64_t other = f.imported("IMG_3.png", raster::Rgba8{90, 90, 90, 255});
    ASSERT_TRUE(a && b && other);
    f.app.services.open_with = [](const std::string&, const std::string&) -> Outcome { return {}; };
    const auto select = [&](std::vector<std::uint64_t> ids) {
      json::Array list;
      for (auto id : ids) list.emplace_back(id);
      ASSERT_TRUE(f.app.run_typed("library.select", json::Value(json::Object{{"ids", json::Value(list)}})));
    };
    struct Job {
      std::string_view id, params, label;
    };
    const std::string sources = std::to_string(a) + ", " + std::to_string(b);
    const std::string merge = R"({"ids": [)" + sources + R"(], "align": false})";
    const Job jobs[] = {{"merge.hdr", merge, "Merging photos"},
                        {"photo.editInExternal", R"({"app": "Editor"})", "Making edit copies"}};
    for (const Job& job : jobs) {
      SCOPED_TRACE(job.id);
      select(job.id == "merge.hdr" ? std::vector<std::uint64_t>{a, b} : std::vector<std::uint64_t>{a});
      const std::size_t photos = f.app.session.catalog.photos().size();
      std::vector<PhotoId> known;
      for (const auto& [id, photo] : f.app.session.catalog.photos()) known.push_back(id);
      auto started = f.app.run_typed(job.id, xj(job.params));
      ASSERT_TRUE(started) << started.error().message;
      // The next photo, rated as the user goes, before the job lands.
      if (culls) {
        select({other});
        ASSERT_TRUE(f.app.run_typed("photo.rate", xj(R"({"rating": 3})")));
      }
      ASSERT_TRUE(tasks::wait_for(f.app, f.ctx, job.label, 60s));
      EXPECT_EQ(f.app.session.catalog.photos().size(), photos + 1) << "it filed its photo";
      const auto active = f.app.session.active();
      ASSERT_TRUE(active);
      if (culls) {
        EXPECT_EQ(*active, PhotoId{other});
        EXPECT_EQ(f.app.session.selection.ids, std::vector<PhotoId>{PhotoId{other}});
      } else {
        EXPECT_EQ(std::ranges::count(known, *active), 0) << "what it made is shown";
      }
    }
    EXPECT_EQ(f.app.state.externalEdits.size(), 1u);
  }
}

TEST(Jobs, APreviewBuildWaitedForIsAnsweredWhenItEnds) {
  Files f;
  const std::uint64_t id = f.imported("IMG_8.png", raster::Rgba8{30, 160, 90, 255});
  ASSERT_NE(id, 0u);

  f.app.started_job.reset();
  auto started = f.app.run_typed("library.buildPreviews", xj(R"({"wait": true, "ids": [)" + std::to_string(id) + "]}"));
  ASSERT_TRUE(started) << started.error().message;
  json::Value answer = *started;
  if (f.app.started_job) {
    // Still building: the request waits, the frames go on.
    EXPECT_EQ(f.app.waited_previews.size(), 1u);
    auto [tx, rx] = channel<json::Value>();
    f.app.job_replies.emplace_back(*f.app.started_job, tx);
    json::Value reply;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (rx.recv_now(reply) != Recv::value && std::chrono::steady_clock::now() < give_up) {
      step(f.app, f.ctx);
      std::this_thread::yield();
    }
    ASSERT_TRUE(reply.find("result")) << json::to_text(reply);
    answer = *reply.find("result");
  }
  EXPECT_TRUE(f.app.waited_previews.empty());
  EXPECT_EQ(json::to_text(*answer.find("done")), "1") << json::to_text(answer);
  EXPECT_EQ(json::to_text(*answer.find("running")), "false");
  EXPECT_TRUE(f.app.session.activity.list().empty());
}

// import_frames: frames of the running import until it ends.
bool import_frames(OmbrevalisApp& app, gui::Context& ctx) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (app.import_task && std::chrono::steady_clock::now() < until) {
    dialogs::import::tick(app, ctx);
    std::this_thread::sleep_for(1ms);
  }
  return !app.import_task;
}

// An import asked for by command runs as the import window's does, and its
// answer is the one the engine gives for the same files in one go: many
// batches, and a file the folder's listing could not read, as failed.
TEST(Jobs, AnImportByCommandRunsAsAJobAndAnswersAsTheCommand) {
  Files f;
  const fs::path card = f.dir / "card";
  fs::create_directories(card);
  const std::size_t count = 2 * engine::import::batch_size() + 3;
  for (std::size_t i = 0; i < count; ++i) {
    const auto image = raster::Image<raster::Rgba8>::filled(8, 6, raster::Rgba8{static_cast<std::uint8_t>(i), 90, 40, 255});
    auto png = codecs::encode::encode_png(codecs::encode::EncodeImage::rgba8(image), codecs::encode::EncodeMeta{});
    ASSERT_TRUE(png);
    base::testing::write_file(card / ("IMG_" + std::to_string(100 + i) + ".png"),
                              std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
  }
  ASSERT_EQ(::mkfifo((card / "pipe.png").c_str(), 0600), 0);
  const json::Value params = xj(R"({"mode": "add", "albumName": "Card", "paths": [")" + card.string() + R"("]})");

  OmbrevalisApp twin;
  twin.session.with_fs();
  const auto expected = twin.session.execute("library.import", params);
  ASSERT_TRUE(expected) << expected.error().message();
  ASSERT_EQ(expected->find("failed")->as_array().size(), 1u) << json::to_text(*expected);

  f.app.session.with_fs();
  auto started = f.app.run_typed("library.import", params);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(json::to_text(*started), R"({"background":true,"total":0})");
  expect_one_job(f.app, "import", "Importing");
  EXPECT_FALSE(f.app.session.activity.running_cancellable().empty()) << "quitting asks first";
  auto [tx, rx] = channel<json::Value>();
  f.app.job_replies.emplace_back(*f.app.started_job, tx);
  EXPECT_EQ(json::to_text(f.app.run_typed("library.import", params).error().message), R"("an import is running")");

  ASSERT_TRUE(import_frames(f.app, f.ctx));
  json::Value reply;
  ASSERT_EQ(rx.recv_now(reply), Recv::value);
  ASSERT_TRUE(reply.find("result")) << json::to_text(reply);
  EXPECT_EQ(json::to_text(*reply.find("result")), json::to_text(*expected));
  EXPECT_EQ(f.app.session.undo.size(), 1u) << "one undo step";
  EXPECT_EQ(f.app.session.selection.active, twin.session.selection.active);
  EXPECT_TRUE(f.app.session.activity.list().empty());
  ASSERT_TRUE(f.app.state.toast);
  EXPECT_EQ(f.app.state.toast->text, "Imported " + std::to_string(count) + " photos · 1 not readable");
  // The command journal has it as the engine's own run enters it.
  ASSERT_FALSE(f.app.session.journal.empty());
  EXPECT_EQ(f.app.session.journal.back().id, "library.import");
  EXPECT_EQ(json::to_text(f.app.session.journal.back().params), json::to_text(twin.session.journal.back().params));

  // Stopped from the activity list, it answers what it added, and says so.
  fs::create_directories(f.dir / "more");
  ASSERT_TRUE(f.app.run_typed("library.import", xj(R"({"paths": [")" + (f.dir / "more").string() + R"("]})")));
  f.app.job_replies.emplace_back(*f.app.started_job, tx);
  ASSERT_TRUE(f.app.session.activity.cancel(f.app.session.activity.list().at(0).id));
  ASSERT_TRUE(import_frames(f.app, f.ctx));
  ASSERT_EQ(rx.recv_now(reply), Recv::value);
  EXPECT_EQ(json::to_text(*reply.find("result")->find("cancelled")), "true") << json::to_text(reply);
}

// Writes: what a library's catalog store was asked to write while
// watched, and on which thread. Appends made off the window's thread
// while `held` wait until released, or until a limit long past any run
// (noted as waited out: the window waited for them; nothing is held
// after it).
struct Writes {
  std::mutex mutex;
  std::condition_variable released;
  std::optional<std::thread::id> window;
  bool held = false;
  bool waited_out = false;
  std::vector<std::pair<std::string, std::thread::id>> seen;

  void note(std::string_view what, std::string_view name) {
    std::unique_lock lock(mutex);
    if (!window) return;
    seen.emplace_back(std::string(what) + " " + std::string(name), std::this_thread::get_id());
    if (what != "append" || std::this_thread::get_id() == *window) return;
    if (released.wait_for(lock, 30s, [&] { return !held; })) return;
    waited_out = true;
    held = false;
  }
  void watch(bool hold) {
    std::lock_guard lock(mutex);
    window = std::this_thread::get_id();
    held = hold;
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      window.reset();
      held = false;
    }
    released.notify_all();
  }
  // written: what was written while watched, on the calling (window's)
  // thread or off it.
  std::vector<std::string> written(bool on_window) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [what, thread] : seen)
      if ((thread == std::this_thread::get_id()) == on_window) out.push_back(what);
    return out;
  }
};

// WatchedStore: a catalog store that tells `writes` of every write.
class WatchedStore final : public catalog::store::Store {
 public:
  WatchedStore(std::unique_ptr<catalog::store::Store> inner, std::shared_ptr<Writes> writes)
      : inner_(std::move(inner)), writes_(std::move(writes)) {}

  catalog::IoResult<std::optional<std::string>> read(std::string_view name) const override { return inner_->read(name); }
  catalog::IoResult<std::optional<catalog::store::FileText>> read_text(std::string_view name) const override {
    return inner_->read_text(name);
  }
  catalog::IoResult<> write_atomic(std::string_view name, std::string_view bytes) override {
    writes_->note("write", name);
    return inner_->write_atomic(name, bytes);
  }
  catalog::IoResult<std::uint64_t> write_atomic_with(std::string_view name, const catalog::ContentFn& content) override {
    writes_->note("write", name);
    return inner_->write_atomic_with(name, content);
  }
  catalog::IoResult<> append(std::string_view name, std::string_view bytes) override {
    writes_->note("append", name);
    return inner_->append(name, bytes);
  }
  catalog::IoResult<> truncate(std::string_view name, std::uint64_t length) override {
    writes_->note("truncate", name);
    return inner_->truncate(name, length);
  }
  void guard(std::string_view name) override { inner_->guard(name); }
  catalog::IoResult<> check_unchanged(std::string_view name) const override { return inner_->check_unchanged(name); }
  catalog::IoResult<> glance(std::string_view name) const override { return inner_->glance(name); }
  void forget(std::string_view name) override { inner_->forget(name); }
  catalog::IoResult<std::optional<std::string>> peek(std::string_view name, std::uint64_t limit) const override {
    return inner_->peek(name, limit);
  }
  std::optional<FolderId> folder_id() const override { return inner_->folder_id(); }
  std::optional<std::uint64_t> size_of(std::string_view name) const override { return inner_->size_of(name); }
  std::string describe() const override { return inner_->describe(); }
  std::unique_ptr<catalog::store::Store> background_writer() const override {
    auto writer = inner_->background_writer();
    return writer ? std::make_unique<WatchedStore>(std::move(writer), writes_) : nullptr;
  }

 private:
  std::unique_ptr<catalog::store::Store> inner_;
  std::shared_ptr<Writes> writes_;
};

// with_red_dot_detector: the session of `f` on the file system, with the
// released detector's name and manifest over a detector that finds a face
// on every red dot.
void with_red_dot_detector(Files& f) {
  const fs::path models = f.dir / "models" / "yunet-2023mar";
  fs::create_directories(models);
  const std::string detector = faces::testing::red_dot_detector();
  base::testing::write_file(models / "model.onnx", detector);
  base::testing::write_file(models / "face-model.json",
                            faces::manifest::to_text(faces::testing::pinned_to(faces::known::yunet(), detector)));
  f.app.session.face_model_dir = (f.dir / "models").string();
  f.app.session.with_fs();
}

// Detect Faces from the window stores each photo's faces as it comes, and
// no frame writes them or waits for the disk's sync of them: while the
// first record's write is held on its thread, the run goes on to its end,
// the window's thread having written nothing to the catalog. Once let go,
// the library's files hold every photo's faces, and the list of searched
// photos holds every photo (saved with no face scan running).
TEST(Jobs, DetectFacesWritesThePhotosRecordsOffTheWindowsThread) {
  Files f;
  namespace detect_testing = engine::cmd::face_detect::testing;
  with_red_dot_detector(f);
  auto writes = std::make_shared<Writes>();
  auto stores = engine::library::LibraryStores::create(f.dir / "library");
  ASSERT_TRUE(stores);
  stores->catalog_store = std::make_unique<WatchedStore>(std::move(stores->catalog_store), writes);
  ASSERT_TRUE(f.app.session.open_stores(std::move(*stores), false, std::nullopt));
  const std::vector<std::vector<std::pair<int, int>>> faces = {{{16, 16}}, {{16, 16}, {40, 40}}, {{40, 16}, {16, 40}, {40, 40}},
                                                               {{40, 40}}};
  json::Array paths;
  for (std::size_t k = 0; k < faces.size(); ++k) {
    const fs::path file = f.dir / ("face_" + std::to_string(k) + ".png");
    detect_testing::paint(file, faces[k]);
    paths.emplace_back(file.string());
  }
  auto added = f.app.session.execute("library.import", json::Value(json::Object{{"mode", "add"}, {"paths", json::Value(paths)}}));
  ASSERT_TRUE(added) << added.error().message();
  const json::Array& ids = added->find("imported")->as_array();
  ASSERT_EQ(ids.size(), faces.size());
  f.app.session.selection.ids.clear();
  for (const auto& id : ids) f.app.session.selection.ids.push_back(PhotoId{*id.if_u64()});

  writes->watch(true);
  // Let go whatever happens: a held write would keep the library open.
  struct LetGo {
    Writes& writes;
    ~LetGo() { writes.release(); }
  } let_go{*writes};
  auto started = f.app.run_typed("faces.detect", json::Value(json::Object{{"ids", json::Value(ids)}}));
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(json::to_text(*started), R"({"background":true,"total":4})");
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (f.app.detecting && std::chrono::steady_clock::now() < give_up) {
    step(f.app, f.ctx);
    std::this_thread::sleep_for(1ms);
  }
  const bool ended = !f.app.detecting;
  const std::vector<std::string> on_window = writes->written(true), off_window = writes->written(false);
  writes->release();
  EXPECT_TRUE(ended) << "the run did not end while its first record was being written";
  EXPECT_TRUE(on_window.empty()) << "written on the window's thread: " << ::testing::PrintToString(on_window);
  EXPECT_GE(std::count(off_window.begin(), off_window.end(), "append catalog.log"), 1)
      << "the records are written on a thread of their own: " << ::testing::PrintToString(off_window);
  {
    std::lock_guard lock(writes->mutex);
    EXPECT_FALSE(writes->waited_out) << "a frame waited for the record's write";
  }
  ASSERT_TRUE(ended);
  ASSERT_TRUE(f.app.state.toast);
  EXPECT_EQ(f.app.state.toast->text, "Found 7 faces in 4 photos");

  // Let go: what waited behind the first record follows it, and the files
  // hold what the session holds.
  auto* library = engine::library::folder_library(f.app.session);
  ASSERT_TRUE(library);
  ASSERT_TRUE(library->settle(f.app.session));
  ASSERT_TRUE(f.app.session.persist());
  ASSERT_TRUE(library->settle(f.app.session));
  const auto on_disk = engine::library::files_catalog(library->folder(), library->journal.library());
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(engine::library::values_differing(*on_disk, f.app.session.catalog), 0u);
  std::set<std::uint64_t> expected;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const std::uint64_t id = *ids[k].if_u64();
    expected.insert(id);
    const auto* photo = on_disk->photo(PhotoId{id});
    ASSERT_TRUE(photo) << id;
    EXPECT_EQ(photo->meta.regions.size(), faces[k].size()) << id;
  }
  const std::string scanned = base::testing::read_file(library->folder() / std::string(engine::faces_index::kScannedFile));
  const std::string_view header = engine::faces_index::Scanned::header();
  ASSERT_TRUE(scanned.starts_with(header));
  ASSERT_EQ((scanned.size() - header.size()) % 8, 0u);
  std::set<std::uint64_t> marked;
  for (std::size_t at = header.size(); at < scanned.size(); at += 8) {
    std::uint64_t id = 0;
    for (std::size_t b = 0; b < 8; ++b) id |= std::uint64_t(static_cast<unsigned char>(scanned[at + b])) << (8 * b);
    marked.insert(id);
  }
  EXPECT_EQ(marked, expected);
}

// Detect Faces cancelled from its card answers that it was cancelled, with
// the photos it searched, as its toast says.
TEST(Jobs, ACancelledDetectFacesSaysSoInItsAnswer) {
  Files f;
  namespace detect_testing = engine::cmd::face_detect::testing;
  with_red_dot_detector(f);
  ASSERT_TRUE(f.app.session.open_library(f.dir / "library", false));
  json::Array paths;
  for (int k = 0; k < 12; ++k) {
    const fs::path file = f.dir / ("face_" + std::to_string(k) + ".png");
    detect_testing::paint(file, {{16 + 2 * k, 16}});
    paths.emplace_back(file.string());
  }
  auto added = f.app.session.execute("library.import", json::Value(json::Object{{"mode", "add"}, {"paths", json::Value(paths)}}));
  ASSERT_TRUE(added) << added.error().message();
  const json::Array ids = added->find("imported")->as_array();
  ASSERT_TRUE(f.app.run_typed("faces.detect", json::Value(json::Object{{"ids", json::Value(ids)}})));
  auto [tx, rx] = channel<json::Value>();
  f.app.job_replies.emplace_back(*f.app.started_job, tx);
  ASSERT_TRUE(f.app.session.activity.cancel(f.app.session.activity.list().at(0).id));
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (f.app.detecting && std::chrono::steady_clock::now() < give_up) {
    step(f.app, f.ctx);
    std::this_thread::sleep_for(1ms);
  }
  json::Value reply;
  ASSERT_EQ(rx.recv_now(reply), Recv::value);
  const json::Value* result = reply.find("result");
  ASSERT_TRUE(result) << json::to_text(reply);
  const json::Value* cancelled = result->find("cancelled");
  ASSERT_TRUE(cancelled) << json::to_text(reply);
  EXPECT_EQ(json::to_text(*cancelled), "true");
  EXPECT_LT(result->find("photos")->as_array().size(), ids.size());
  ASSERT_TRUE(f.app.state.toast);
  EXPECT_TRUE(f.app.state.toast->text.ends_with(" · cancelled")) << f.app.state.toast->text;
}

// The user rates a photo, or undoes, while Detect Faces runs, after its
// last change was stored and before the run ends (the photos still searched
// change nothing): the scan's steps are not merged over it, so that one undo
// takes back the rating alone, or the scan's first photo alone (never the
// import before it).
TEST(Jobs, AnEditOrUndoWhileDetectFacesEndsIsNotMergedIntoIt) {
  for (const bool undoes : {false, true}) {
    SCOPED_TRACE(undoes ? "an undo" : "a rating");
    Files f;
    namespace detect_testing = engine::cmd::face_detect::testing;
    with_red_dot_detector(f);
    ASSERT_TRUE(f.app.session.open_library(f.dir / "library", false));
    json::Array ids;
    for (int k = 0; k < 2; ++k) {
      const fs::path file = f.dir / ("face_" + std::to_string(k) + ".png");
      detect_testing::paint(file, {{16 + 24 * k, 16}});
      auto added = f.app.session.execute(
          "library.import",
          json::Value(json::Object{{"mode", "add"}, {"paths", json::Value(json::Array{json::Value(file.string())})}}));
      ASSERT_TRUE(added) << added.error().message();
      ids.push_back(added->find("imported")->as_array()[0]);
    }
    // Photos whose files are gone after them (a drive taken out): they are
    // searched, change nothing, and the run goes on past the last change.
    for (int k = 0; k < 4; ++k) {
      const std::string name = "gone_" + std::to_string(k) + ".png";
      const std::uint64_t id = f.imported(name, raster::Rgba8{0, static_cast<std::uint8_t>(40 * k), 90, 255});
      ASSERT_NE(id, 0u);
      fs::remove(f.dir / name);
      ids.emplace_back(id);
    }
    const PhotoId first{*ids[0].if_u64()};
    const int rating = f.app.session.catalog.photo(first)->rating;
    const std::size_t photos = f.app.session.catalog.photos().size();
    const std::size_t before = f.app.session.undo.size();
    auto started = f.app.run_typed("faces.detect", json::Value(json::Object{{"ids", json::Value(ids)}}));
    ASSERT_TRUE(started) << started.error().message;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (f.app.detecting && f.app.session.undo.size() < before + 2 && std::chrono::steady_clock::now() < give_up) {
      step(f.app, f.ctx);
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(f.app.session.undo.size(), before + 2) << "both photos with a face stored";
    ASSERT_TRUE(f.app.detecting) << "the run ended with the last photo with a face";
    if (undoes) {
      ASSERT_TRUE(f.app.session.execute("edit.undo", xj("{}")));
    } else {
      ASSERT_TRUE(f.app.session.execute("photo.rate", xj(R"({"id": )" + std::to_string(first.value) + R"(, "rating": 5})")));
    }
    while (f.app.detecting && std::chrono::steady_clock::now() < give_up) {
      step(f.app, f.ctx);
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(f.app.detecting);
    EXPECT_EQ(f.app.session.undo.size(), before + (undoes ? 1 : 3)) << "steps merged over the user's";
    ASSERT_TRUE(f.app.session.execute("edit.undo", xj("{}")));
    EXPECT_EQ(f.app.session.catalog.photos().size(), photos) << "the import was taken back";
    EXPECT_EQ(f.app.session.catalog.photo(first)->rating, rating);
    EXPECT_EQ(f.app.session.catalog.photo(first)->meta.regions.size(), undoes ? 0u : 1u);
  }
}

TEST(Jobs, EndToastsInTheirLanguage) {
  using i18n::Locale;
  const json::Value converted = xj(R"({"converted": [{"id": 1}, {"id": 2}], "skipped": []})");
  EXPECT_EQ(converted_toast(Locale::De, converted, false), "2 Fotos in DNG konvertiert");
  EXPECT_EQ(converted_toast(Locale::En, xj(R"({"converted": [{"id": 1}], "skipped": [[2, "a virtual copy"]]})"), true),
            "Converted 1 photo to DNG · 1 not converted: a virtual copy · cancelled");
  const json::Value saved = xj(R"({"written": ["/a.xmp", "/b.xmp"], "failed": [{"id": 3, "error": "read-only"}]})");
  EXPECT_EQ(metadata_toast(Locale::De, saved, false), "Metadaten in 2 Dateien gespeichert · 1 fehlgeschlagen: read-only");
  EXPECT_EQ(metadata_toast(Locale::Ja, saved, true),
            "2個のファイルにメタデータを保存しました・1件失敗：read-only・キャンセルしました");
  // A read says what it read, and why a photo was not, in the window's words.
  EXPECT_EQ(read_toast(Locale::De, xj(R"({"read": [{"id": 1, "from": "/a.xmp"}], "failed": [{"id": 3, "error":
            "no XMP sidecar: the XMP inside the file itself is read back only from raw and DNG files"}]})")),
            "Metadaten aus 1 Datei gelesen · 1 fehlgeschlagen: keine XMP-Filialdatei: das XMP in der Datei selbst wird nur "
            "aus Raw- und DNG-Dateien zurückgelesen");
  EXPECT_EQ(read_toast(Locale::En, xj(R"({"read": [{"id": 1}, {"id": 2}], "failed": []})")), "Read metadata from 2 files");
  EXPECT_EQ(read_toast(Locale::De, xj(R"({"read": [], "failed": [{"id": 3, "error": "no XMP sidecar or embedded XMP"}]})")),
            "1 fehlgeschlagen: keine XMP-Filialdatei und kein eingebettetes XMP");
  // The engine's reason for a skipped photo in the window's words.
  EXPECT_EQ(converted_toast(Locale::De, xj(R"({"converted": [], "skipped": [[2, "not a file"]]})"), false),
            "0 Fotos in DNG konvertiert · 1 nicht konvertiert: keine Datei");
  // Each clause takes the plural form of its own count.
  const json::Value two_skipped = xj(R"({"converted": [{"id": 1}], "skipped": [[2, "Фото"], [3, "Фото"]]})");
  EXPECT_EQ(converted_toast(Locale::Fr, two_skipped, false), "1 photo convertie en DNG · 2 non converties : Фото");
  EXPECT_EQ(converted_toast(Locale::Ru, two_skipped, false).substr(converted_toast(Locale::Ru, two_skipped, false).find(" · ")),
            " · 2 фото не преобразованы: Фото");
  const json::Value failed3 = xj(R"({"written": [], "failed": [{"id": 1, "error": "x"}, {"id": 2, "error": "y"},
                                                               {"id": 3, "error": "z"}]})");
  EXPECT_TRUE(metadata_toast(Locale::Uk, failed3, false).ends_with(" · 3 помилки: x")) << metadata_toast(Locale::Uk, failed3, false);
  EXPECT_TRUE(metadata_toast(Locale::PtBr, failed3, false).ends_with(" · 3 falharam: x")) << metadata_toast(Locale::PtBr, failed3, false);
  // Detect Faces stopped by another library: why, not "cancelled".
  const json::Value stopped = xj(R"({"photos": [{"id": 1, "faces": [{}, {}]}, {"id": 2, "faces": []}],
                                      "stopped": "another library was opened"})");
  EXPECT_EQ(detected_toast(stopped, true), "Found 2 faces in 1 photo · stopped: another library was opened");
  i18n::set_language(Locale::De);
  EXPECT_EQ(detected_toast(stopped, true), "2 Gesichter gefunden in 1 Foto · angehalten: Eine andere Bibliothek wurde geöffnet");
  // Stopped by another detector chosen meanwhile: the photo searched with
  // the one before is not stored, and the toast says why.
  const json::Value changed = xj(R"({"photos": [{"id": 1, "faces": [{}, {}]},
                                               {"id": 2, "error": "another face detector was chosen meanwhile"}],
                                     "stopped": "another face detector was chosen meanwhile"})");
  EXPECT_EQ(detected_toast(changed, true),
            "2 Gesichter gefunden in 1 Foto · angehalten: Inzwischen wurde ein anderer Gesichtsdetektor gewählt");
  i18n::set_language(Locale::En);
  EXPECT_EQ(detected_toast(changed, true), "Found 2 faces in 1 photo · stopped: another face detector was chosen meanwhile");
  // Photos whose faces were found but could not be stored: how many, why.
  const json::Value unstored = xj(R"({"photos": [{"id": 1, "faces": [{}]},
      {"id": 2, "error": "could not save the list of searched photos: No space left on device"},
      {"id": 3, "error": "could not save the list of searched photos: No space left on device"}]})");
  EXPECT_EQ(detected_toast(unstored, false),
            "Found 1 face in 1 photo · 2 not stored: could not save the list of searched photos: No space left on device");
  i18n::set_language(Locale::De);
  EXPECT_EQ(detected_toast(unstored, false),
            "1 Gesicht gefunden in 1 Foto · 2 nicht gespeichert: die Liste der durchsuchten Fotos konnte nicht "
            "gespeichert werden: Auf dem Gerät ist kein Speicherplatz mehr verfügbar");
  i18n::set_language(Locale::En);
}

}  // namespace
}  // namespace ui::jobs
