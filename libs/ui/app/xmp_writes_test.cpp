#include "ui/app/xmp_writes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing.hpp"
#include "codecs/encode.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"

namespace ui::xmp_writes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kPhotos = 20;  // more than are written at once

json::Value xj(std::string_view text) { return *json::parse(text); }

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Card: kPhotos small PNGs in a folder, and a library folder beside it.
struct Card {
  base::testing::TempDir dir{"ov-xmp-writes"};
  fs::path library() const { return dir / "library"; }
  fs::path photo(int i) const { return dir / "card" / ("IMG_" + std::to_string(i) + ".png"); }
  fs::path sidecar(int i) const { return dir / "card" / ("IMG_" + std::to_string(i) + ".xmp"); }
  Card() {
    fs::create_directories(dir / "card");
    for (int i = 0; i < kPhotos; ++i) {
      const auto image = raster::Image<raster::Rgba8>::filled(8, 6, raster::Rgba8{static_cast<std::uint8_t>(i), 9, 9, 255});
      auto png = codecs::encode::encode_png(codecs::encode::EncodeImage::rgba8(image), codecs::encode::EncodeMeta{});
      base::testing::write_file(photo(i), std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
    }
  }
  // rated: how many sidecars hold `rating`.
  int rated(int rating) const {
    int n = 0;
    const std::string r = std::to_string(rating);
    for (int i = 0; i < kPhotos; ++i) {
      if (!fs::exists(sidecar(i))) continue;
      const std::string text = read(sidecar(i));
      if (text.find("xmp:Rating=\"" + r + "\"") != std::string::npos ||
          text.find("<xmp:Rating>" + r + "<") != std::string::npos)
        ++n;
    }
    return n;
  }
};

// opened: an app on the card's library, writing sidecars through the queue.
std::unique_ptr<OmbrevalisApp> opened(const Card& card) {
  auto app = std::make_unique<OmbrevalisApp>();
  install(*app);
  app->session.with_fs();
  EXPECT_TRUE(app->session.open_library(card.library(), false));
  return app;
}

bool job_listed(const OmbrevalisApp& app) {
  for (const auto& t : app.session.activity.list())
    if (t.kind == "xmp") return true;
  return false;
}

// run_out: frames until the job has written everything.
void run_out(OmbrevalisApp& app, gui::Context& ctx) {
  for (int i = 0; i < 2000 && (waiting(app) > 0 || job_listed(app)); ++i) {
    step(app, ctx);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(waiting(app), 0u);
  EXPECT_FALSE(job_listed(app));
}

// added: the card's photos `from` … `to - 1` added to the library in place,
// with automatic XMP writing turned on; their ids.
json::Array added(OmbrevalisApp& app, const Card& card, int from, int to) {
  json::Array paths;
  for (int i = from; i < to; ++i) paths.emplace_back(card.photo(i).string());
  auto r = app.session.execute("library.import", json::Value(json::Object{{"mode", json::Value("add")},
                                                                          {"paths", json::Value(paths)}}));
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_TRUE(app.session.execute("library.xmpPreferences", xj(R"({"autoWrite": true})")));
  if (!r) return {};
  return r->find("imported")->as_array();
}

// writes_nothing: from now on the sidecars are written nowhere, as when the
// program is killed after the library took a change, before its sidecars.
void writes_nothing(OmbrevalisApp& app) {
  app.session.sidecar_writer = [](engine::Session&, const std::vector<catalog::model::PhotoId>&) {
    return std::vector<std::string>{};
  };
}

// rate: the photos given the rating by the command.
void rate(OmbrevalisApp& app, const json::Array& ids, std::uint64_t rating) {
  ASSERT_TRUE(app.session.execute("photo.rate", json::Value(json::Object{{"ids", json::Value(ids)},
                                                                         {"rating", json::Value(rating)}})));
}

// killed: the app ends here; nothing more is written (the queue is dropped
// unwritten).
void killed(OmbrevalisApp& app) {
  app.session.finish_sidecar_writes = nullptr;
  app.session.sidecar_writer = nullptr;
  app.xmp_writes.reset();
}

TEST(XmpWrites, WaitingWritesAreRecordedAndTakenUpByTheNextStart) {
  Card card;
  gui::Context ctx;
  json::Array ids;
  {
    auto app = opened(card);
    ids = added(*app, card, 0, kPhotos);
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kPhotos));
    rate(*app, ids, 4);
    // Answered with the writes waiting, and those recorded in the folder.
    EXPECT_EQ(waiting(*app), static_cast<std::size_t>(kPhotos));
    EXPECT_EQ(card.rated(4), 0);
    auto due = json::parse(read(card.library() / kDueFile));
    ASSERT_TRUE(due) << read(card.library() / kDueFile);
    EXPECT_EQ(json::to_text(*due->find("photos")), json::to_text(json::Value(ids)));
    killed(*app);
  }
  EXPECT_EQ(card.rated(4), 0);
  ASSERT_TRUE(fs::exists(card.library() / kDueFile));
  {
    // The next start takes them up as the same job, and removes the record
    // once all are written.
    auto app = opened(card);
    step(*app, ctx);
    ASSERT_TRUE(job_listed(*app));
    EXPECT_EQ(app->session.activity.list().at(0).label, "Writing XMP sidecars");
    run_out(*app, ctx);
    EXPECT_EQ(card.rated(4), kPhotos);
    EXPECT_FALSE(fs::exists(card.library() / kDueFile));
    // A job that ends in the same session leaves no record either.
    rate(*app, ids, 2);
    EXPECT_TRUE(fs::exists(card.library() / kDueFile));
    run_out(*app, ctx);
    EXPECT_EQ(card.rated(2), kPhotos);
    EXPECT_FALSE(fs::exists(card.library() / kDueFile));
  }
  {
    // Nothing recorded: a start writes nothing.
    auto app = opened(card);
    step(*app, ctx);
    EXPECT_FALSE(job_listed(*app));
  }
}

// A command's own writes (a few photos, written inside it) are recorded
// before its changes are written: a kill before they are written leaves
// them to the next start. A record a kill damaged makes the next start
// compare every sidecar with the library once, writing only those that
// differ.
TEST(XmpWrites, AFewPhotosWrittenAtOnceAreRecordedAndADamagedRecordChecksAll) {
  Card card;
  gui::Context ctx;
  json::Array ids;
  {
    auto app = opened(card);
    ids = added(*app, card, 0, kPhotos);
    rate(*app, json::Array(ids.begin(), ids.begin() + 5), 2);
    EXPECT_EQ(card.rated(2), 5);
    EXPECT_FALSE(fs::exists(card.library() / kDueFile));
    // Killed after the library took the next rating, before its sidecars.
    writes_nothing(*app);
    rate(*app, json::Array(ids.begin(), ids.begin() + 3), 3);
    ASSERT_TRUE(fs::exists(card.library() / kDueFile));
    EXPECT_EQ(card.rated(3), 0);
    killed(*app);
  }
  {
    auto app = opened(card);
    step(*app, ctx);
    run_out(*app, ctx);
    EXPECT_EQ(card.rated(3), 3);
    EXPECT_EQ(card.rated(2), 2);
    EXPECT_FALSE(fs::exists(card.library() / kDueFile));
    // Once more, and the record cut short.
    writes_nothing(*app);
    rate(*app, json::Array(ids.begin(), ids.begin() + 3), 4);
    killed(*app);
  }
  const std::string due = read(card.library() / kDueFile);
  base::testing::write_file(card.library() / kDueFile, due.substr(0, due.size() / 2));
  const auto untouched = fs::last_write_time(card.sidecar(4));
  std::this_thread::sleep_for(10ms);
  {
    auto app = opened(card);
    step(*app, ctx);
    EXPECT_TRUE(job_listed(*app));
    run_out(*app, ctx);
    EXPECT_EQ(card.rated(4), 3);
    EXPECT_EQ(card.rated(2), 2);
    EXPECT_EQ(fs::last_write_time(card.sidecar(4)), untouched) << "a sidecar that agrees stays as it is";
    for (int i = 5; i < kPhotos; ++i) EXPECT_FALSE(fs::exists(card.sidecar(i))) << "none made where there was none";
    EXPECT_FALSE(fs::exists(card.library() / kDueFile));
  }
}

// An import that moves photos saves the library itself before it removes
// the originals, and then writes the sidecars of every change that save
// wrote (here a rating the library had not written yet); those are
// recorded before that save, so that a kill after it leaves them to the
// next start.
TEST(XmpWrites, AMovingImportRecordsTheSidecarsItWritesBeforeItSaves) {
  Card card;
  gui::Context ctx;
  const fs::path dest = card.dir / "moved";
  {
    auto app = opened(card);
    ASSERT_EQ(added(*app, card, kPhotos - 1, kPhotos).size(), 1u);
    const auto rated = app->session.catalog.photos().begin()->first;
    ASSERT_TRUE(app->session.commit("Rate", catalog::ops::SetRating{rated, 4}));
    // Killed after the library took the photos, before the sidecars.
    writes_nothing(*app);
    json::Array paths;
    for (int i = 0; i < 3; ++i) paths.emplace_back(card.photo(i).string());
    auto moved = app->session.execute(
        "library.import", json::Value(json::Object{{"mode", json::Value("move")},
                                                   {"destination", json::Value(dest.string())},
                                                   {"organize", json::Value("flat")},
                                                   {"paths", json::Value(paths)}}));
    ASSERT_TRUE(moved) << moved.error().message();
    ASSERT_FALSE(fs::exists(card.photo(0))) << "moved";
    ASSERT_TRUE(fs::exists(card.library() / kDueFile));
    EXPECT_EQ(json::to_text(*json::parse(read(card.library() / kDueFile))->find("photos")),
              json::to_text(json::Value(json::Array{json::Value(rated.value)})));
    killed(*app);
  }
  EXPECT_EQ(card.rated(4), 0);
  auto app = opened(card);
  step(*app, ctx);
  run_out(*app, ctx);
  EXPECT_EQ(card.rated(4), 1);
  EXPECT_FALSE(fs::exists(card.library() / kDueFile));
}

TEST(XmpWrites, AFewPhotosAreWrittenAtOnceWithoutARecord) {
  Card card;
  auto app = opened(card);
  rate(*app, added(*app, card, 0, 3), 5);
  EXPECT_EQ(waiting(*app), 0u);
  EXPECT_EQ(card.rated(5), 3);
  EXPECT_FALSE(fs::exists(card.library() / kDueFile));
}

}  // namespace
}  // namespace ui::xmp_writes
