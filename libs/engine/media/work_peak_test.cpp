// What the work after an import reserves in the memory budget before it
// starts, measured on the heap (this program counts every allocation:
// base_heap_meter): an export's decode, render and encoding, a merge's
// frames, a DNG conversion's written DNG, a preview build at full size;
// each waits for room beside other work, or is refused as too large, and
// a cancel ends a wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/heap_meter.hpp"
#include "base/ledger.hpp"
#include "base/ledger_testing.hpp"
#include "base/testing.hpp"
#include "catalog/testing.hpp"
#include "codecs/encode.hpp"
#include "engine/cmd/preview/convert.hpp"
#include "engine/cmd/preview/previews.hpp"
#include "engine/exporting/run.hpp"
#include "engine/merge/merge.hpp"
#include "engine/session/session.hpp"
#include "engine/session/testing.hpp"
#include "merge/testing.hpp"
#include "raw/dev_testing.hpp"
#include "raw/dngwrite.hpp"

namespace work_peak_test {

namespace ledger = base::ledger;
using engine::testing::j;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

using WorkBudget = base::ledger::testing::BudgetScope;
using Held = base::ledger::testing::OtherWork;
using base::ledger::testing::settles;

// noisy_png: an 8-bit RGB PNG of noise, w x h, written to `path`.
void noisy_png(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> samples(std::size_t{w} * h * 3);
  std::mt19937 random(3);
  for (auto& v : samples) v = static_cast<std::uint8_t>(random());
  codecs::encode::EncodeImage image;
  image.samples = std::span<const std::uint8_t>(samples);
  image.width = w;
  image.height = h;
  image.channels = 3;
  auto bytes = codecs::encode::encode_png(image, {});
  ASSERT_TRUE(bytes);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// A session on disk files: one photo a path, its size given.
engine::Session files_session(const std::vector<std::filesystem::path>& paths, std::uint32_t w, std::uint32_t h,
                              catalog::model::MediaKind kind = catalog::model::MediaKind::Image) {
  engine::Session s;
  s.with_fs();
  std::uint64_t id = 1;
  for (const auto& path : paths) {
    auto p = catalog::testing::photo(id++, path.string());
    p.width = w;
    p.height = h;
    p.file_size = std::filesystem::file_size(path);
    p.kind = kind;
    if (kind == catalog::model::MediaKind::Raw) {
      p.format = "DNG";
      p.develop = catalog::model::make_settings(p.camera_defaults());
    }
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
  }
  return s;
}

// one_noisy_photo: a session on one noisy PNG of w x h, written into `dir`.
engine::Session one_noisy_photo(const base::testing::TempDir& dir, std::uint32_t w, std::uint32_t h) {
  const auto path = dir.path() / "IMG_1.png";
  noisy_png(path, w, h);
  return files_session({path}, w, h);
}

// The room of a piece of work is taken before it starts, whole: beside
// other work that leaves less room it waits (the heap never holds it beside
// the other work past the budget), then completes; in a budget below its
// room it is refused with `refusal`; alone, its room holds what it takes.
#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer the pool's threads hold more beside the work
// than in the program (measured up to 14.5 MiB past an HDR merge's room with
// fifteen threads on a busy machine; under 8 MiB without it).
constexpr std::uint64_t kRoomSlack = 24 * kMiB;
#else
constexpr std::uint64_t kRoomSlack = 8 * kMiB;
#endif

void takes_its_room_first(const char* what, std::uint64_t room, const std::function<std::string()>& work,
                          const std::string& refusal) {
  SCOPED_TRACE(what);
  ASSERT_GT(room, 16 * kMiB);
  // Alone.
  {
    const WorkBudget budget(room + room / 2);
    ledger::reset_peak();
    base::heap_meter::reset_peak();
    const std::uint64_t before = base::heap_meter::now();
    EXPECT_EQ(work(), "");
    EXPECT_LE(base::heap_meter::peak() - before, room + kRoomSlack) << "its room " << room;
    EXPECT_GE(ledger::ledger().peak, room);
    EXPECT_EQ(ledger::ledger().reserved, 0u);
  }
  // Beside other work that leaves half its room.
  {
    const std::uint64_t budget_bytes = room + room / 2;
    const WorkBudget budget(budget_bytes);
    base::heap_meter::reset_peak();
    const std::uint64_t before = base::heap_meter::now();
    Held other(budget_bytes - room / 2);
    const std::uint64_t waits = ledger::ledger().waits;
    std::atomic<bool> done{false};
    std::string outcome;
    std::thread t([&] {
      outcome = work();
      done = true;
    });
    EXPECT_TRUE(settles([&] { return ledger::ledger().waits > waits || done.load(); }));
    EXPECT_FALSE(done.load()) << "it did not wait for room";
    other.let_go();
    t.join();
    EXPECT_EQ(outcome, "");
    EXPECT_LE(base::heap_meter::peak() - before, budget_bytes + kRoomSlack);
    EXPECT_EQ(ledger::ledger().reserved, 0u);
  }
  // A budget its room does not fit.
  {
    const WorkBudget budget(room - 1);
    EXPECT_EQ(work(), refusal);
    EXPECT_EQ(ledger::ledger().reserved, 0u);
  }
}

// An export at full size takes the room of its decode, its render and its
// encoding before it reads the photo.
TEST(WorkPeaks, AnExportTakesItsRoomFirst) {
  ASSERT_TRUE(base::heap_meter::counts_malloc());
  base::testing::TempDir dir;
  engine::Session s = one_noisy_photo(dir, 3000, 2000);
  const auto options = engine::exports::ExportOptions::from_json(j(R"({"format":"jpeg","quality":90})"));
  auto probe = engine::exports::prepare_batch(s, {catalog::model::PhotoId{1}}, options);
  ASSERT_TRUE(probe) << probe.error();
  const std::uint64_t room = (*probe)[0].cover_bytes;
  takes_its_room_first("a JPEG export", room, [&] {
    auto prepared = engine::exports::prepare_batch(s, {catalog::model::PhotoId{1}}, options);
    if (!prepared) return prepared.error();
    auto e = std::move((*prepared)[0]).run();
    if (!e) return e.error();
    return e->width == 3000 && e->height == 2000 ? std::string() : std::string("another size");
  }, "IMG_1.jpg: image too large: 3000\u00d72000");
}

// An export at full size in every format and depth holds no more than the
// room it reserved (its encoder's own pictures among it: libaom's and
// libjxl's frames, the 16- and 32-bit samples).
TEST(WorkPeaks, AnExportInEveryFormatHoldsItsRoom) {
  ASSERT_TRUE(base::heap_meter::counts_malloc());
  base::testing::TempDir dir;
  engine::Session s = one_noisy_photo(dir, 2400, 1600);
  const char* const formats[] = {
      R"({"format":"jpeg","quality":90})",       R"({"format":"png"})",
      R"({"format":"png","bitDepth":16})",       R"({"format":"tiff"})",
      R"({"format":"tiff","bitDepth":16})",      R"({"format":"tiff","bitDepth":32})",
      R"({"format":"psd","bitDepth":16})",       R"({"format":"webp","quality":90})",
      R"({"format":"avif","quality":80})",       R"({"format":"avif","quality":80,"bitDepth":10})",
      R"({"format":"jxl","quality":90})",        R"({"format":"jxl","jxlLossless":true})",
      R"({"format":"rendereddng"})",             R"({"format":"jpeg","quality":90,"watermark":{"text":"V"}})",
  };
  const WorkBudget budget(std::uint64_t{4} << 30);
  for (const char* json_options : formats) {
    SCOPED_TRACE(json_options);
    const auto options = engine::exports::ExportOptions::from_json(j(json_options));
    auto prepared = engine::exports::prepare_batch(s, {catalog::model::PhotoId{1}}, options);
    ASSERT_TRUE(prepared) << prepared.error();
    const std::uint64_t room = (*prepared)[0].cover_bytes;
    base::heap_meter::reset_peak();
    const std::uint64_t before = base::heap_meter::now();
    auto e = std::move((*prepared)[0]).run();
    ASSERT_TRUE(e) << e.error();
    const std::uint64_t held = base::heap_meter::peak() - before;
    EXPECT_LE(held, room + 8 * kMiB) << "held " << held / kMiB << " MiB, its room " << room / kMiB << " MiB";
  }
}

// A full merge takes the room of its frames and of its work before it
// reads them (the frames are read on the pool, inside that room).
TEST(WorkPeaks, AMergeTakesItsRoomFirst) {
  ASSERT_TRUE(base::heap_meter::counts_malloc());
  base::testing::TempDir dir;
  engine::merge::MergeJob job;
  job.options = *engine::merge::parse("merge.hdr", j("{}"));
  job.read_file = engine::merge::plain_read();
  job.auto_settings = false;
  std::uint64_t id = 1;
  for (const auto& [gain, seconds] : std::vector<std::pair<float, double>>{{0.25f, 0.0025}, {1.0f, 0.01}, {4.0f, 0.04}}) {
    const auto path = dir.path() / ("IMG_" + std::to_string(id) + ".dng");
    const auto bytes = ::merge::testing::bayer_dng(1200, 800, gain, seconds);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    job.sources.push_back({catalog::model::PhotoId{id++}, path.string(), 1200 * 800 * 12, 1200, 800});
  }
  const auto go_on = [](float, std::string_view) { return true; };
  takes_its_room_first("an HDR merge", engine::merge::MergeJob::cover_bytes(job), [&] {
    auto out = engine::merge::MergeJob::run(job, go_on);
    return out ? std::string() : out.error();
  }, "IMG_1.dng: image too large: 1200\u00d7800");
}

// A DNG conversion reserves the DNG it writes beside the raw, and the raw
// read back from it: what it holds is what it reserved.
TEST(WorkPeaks, ADngConversionReservesTheDngItWrites) {
  ASSERT_TRUE(base::heap_meter::counts_malloc());
  base::testing::TempDir dir;
  const auto path = dir.path() / "IMG_1.dng";
  // Noise: its DNG's lossless tiles do not shrink.
  const auto bytes = raw::dngwrite::write_dng(raw::testing::noisy_dng_raw(4000, 3000, 7), {});
  ASSERT_TRUE(bytes);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  ledger::reset_peak();
  base::heap_meter::reset_peak();
  const std::uint64_t before = base::heap_meter::now();
  auto written = engine::cmd::convert::write_dng_with(nullptr, path.string(), {}, nullptr);
  ASSERT_TRUE(written) << written.error();
  EXPECT_LE(base::heap_meter::peak() - before, ledger::ledger().peak + 8 * kMiB);
  EXPECT_EQ(ledger::ledger().reserved, 0u);
}

// A preview build at full size takes each photo's room before it decodes
// it: beside other work it waits, and a cancel ends that wait: the build
// ends without a preview made.
TEST(WorkPeaks, AFullSizePreviewBuildWaitsAndACancelEndsTheWait) {
  base::testing::TempDir dir;
  std::vector<std::filesystem::path> paths;
  for (int k = 1; k <= 3; ++k) {
    paths.push_back(dir.path() / ("IMG_" + std::to_string(k) + ".png"));
    noisy_png(paths.back(), 2000, 1500);
  }
  engine::Session s = files_session(paths, 2000, 1500);
  std::vector<std::vector<engine::media::RenderJob>> lists;
  for (std::uint64_t id = 1; id <= 3; ++id)
    lists.push_back(engine::cmd::previews::jobs_for(s, catalog::model::PhotoId{id}, {true, 2048}));
  ASSERT_GT(lists[0].front().cover_bytes, std::uint64_t{2000} * 1500 * 12);
  const WorkBudget budget(lists[0].front().cover_bytes * 2);
  Held other(lists[0].front().cover_bytes * 2 - kMiB);
  engine::cmd::previews::PreviewBuild build;
  build.total = lists.size();
  const std::uint64_t waits = ledger::ledger().waits;
  std::atomic<bool> ended{false};
  std::thread t([&] {
    engine::cmd::previews::run_all(std::move(lists), build, s.activity.start("previews", "Building previews",
                                                                             engine::activity::CancelMode::shared(build.cancel)),
                                   2);
    ended = true;
  });
  EXPECT_TRUE(settles([&] { return ledger::ledger().waits > waits; }));
  EXPECT_FALSE(ended.load());
  build.cancel->store(true);
  ledger::wake();
  EXPECT_TRUE(settles([&] { return ended.load(); })) << "the cancelled build still waits";
  if (!ended) other.let_go();
  t.join();
  EXPECT_EQ(build.done.load(), 0u);
  EXPECT_EQ(s.media.preview_cache()->mem_usage().first, 0u) << "a cancelled preview was kept";
}

}  // namespace work_peak_test
