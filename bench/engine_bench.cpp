// The engine's command frame: 10,000 develop.set commands inside slider
// interactions, and 1,000 undo/redo pairs, on a 10,000-photo library; the
// library commands on 100,000 photos; auto-stacking 100,000 photos; one
// durable rating on disk; paste, sync and a preset on 1,000 photos; the
// colour under the pointer of a 24-megapixel photo; a cached camera
// profile from 8 threads; keyword suggestions per keystroke; 20,000
// keywords in one request; four 64 KiB texts on 2,000 photos of a library
// on disk, with another connection's library.state answered between frames;
// what a one-letter title on those 2,000 photos writes and holds;
// photo.allMetadata over the corpus JPEGs; 1,000 camera JPEGs added in
// place against `cat` reading them; browsing a folder of 10,000 photos the
// catalog already holds; finding 1,000 missing photos in 100,000 files;
// tagging 10,000 photos from a tracklog of 1,000,000 points, against
// `exiftool -geotag` doing the same; the window's frame at a touch of a
// 100,000-photo library's files.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.hpp"
#include "catalog/store.hpp"
#include "catalog/testing.hpp"
#include "engine/presets/camera_profiles.hpp"
#include "engine/media/media.hpp"
#include "engine/session/session.hpp"
#include "engine/store/lacking.hpp"
#include "engine/store/store.hpp"
#include "json/json.hpp"
#include "engine/importing/sources.hpp"
#include "jpeg_copies.hpp"
#include "keyworded_photos.hpp"
#include "linear_source.hpp"
#include "pairs.hpp"
#include "touch_library.hpp"
#include "raster/resample.hpp"

namespace {

constexpr std::uint64_t kPhotos = 10'000;

// library_of: photos taken a minute apart, imported in batches of 500.
engine::Session library_of(std::uint64_t photos) {
  engine::Session s;
  const std::int64_t start = 1'700'000'000;
  for (std::uint64_t i = 1; i <= photos; ++i) {
    auto p = catalog::testing::photo(i);
    p.captured = catalog::dates::civil(start + static_cast<std::int64_t>(i) * 60);
    p.imported = catalog::dates::civil(start + 86'400 * 30 + static_cast<std::int64_t>(i / 500) * 3600);
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{std::move(p)});
  }
  s.selection = engine::view::Selection::single(catalog::model::PhotoId{1});
  return s;
}

json::Value set_exposure(double ev) {
  json::Object o;
  o.insert_or_assign("control", "light.exposure");
  o.insert_or_assign("value", ev);
  return json::Value(std::move(o));
}

// 10,000 develop.set commands: 100 drags of 100 steps each.
void BM_DevelopSetInInteractions(benchmark::State& state) {
  auto s = library_of(kPhotos);
  const json::Value none = json::Value::object();
  std::vector<json::Value> steps;
  for (int i = 0; i < 100; ++i) steps.push_back(set_exposure(i * 0.01));
  for (auto _ : state) {
    for (int drag = 0; drag < 100; ++drag) {
      if (!s.execute("develop.beginInteraction", none)) state.SkipWithError("begin failed");
      for (const auto& step : steps) {
        if (!s.execute("develop.set", step)) state.SkipWithError("set failed");
      }
      if (!s.execute("develop.endInteraction", none)) state.SkipWithError("end failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_DevelopSetInInteractions)->Unit(benchmark::kMillisecond);

// 1,000 undo steps followed by 1,000 redo steps of rating changes spread
// over the library (each step brings its photo into view).
void BM_UndoRedo1000(benchmark::State& state) {
  auto s = library_of(kPhotos);
  for (std::uint64_t i = 0; i < 1000; ++i) {
    catalog::model::PhotoId p{1 + (i * 7919) % kPhotos};
    if (!s.commit("Set Rating", catalog::ops::SetRating{p, static_cast<std::uint8_t>(1 + i % 5)})) {
      state.SkipWithError("commit failed");
    }
  }
  s.queued_ops.clear();
  const json::Value none = json::Value::object();
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      if (!s.execute("edit.undo", none)) state.SkipWithError("undo failed");
    }
    for (int i = 0; i < 1000; ++i) {
      if (!s.execute("edit.redo", none)) state.SkipWithError("redo failed");
    }
    state.PauseTiming();
    s.queued_ops.clear();
    s.journal.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_UndoRedo1000)->Unit(benchmark::kMillisecond);

}  // namespace

// ---- library commands on 100,000 photos (goal: each step for 10,000
// photos within one 60 Hz frame, 16.7 ms, and linear in the photo count)

namespace {

constexpr std::uint64_t kLibrary = 100'000;

// big_library: photos in 1,000 folders of 100, one album (id 1).
engine::Session big_library() {
  engine::Session s;
  for (std::uint64_t i = 1; i <= kLibrary; ++i) {
    auto p = catalog::testing::photo(i, "/Photos/" + std::to_string(i / 100) + "/IMG_" + std::to_string(i) + ".JPG");
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{std::move(p)});
  }
  catalog::testing::must(s.catalog, catalog::ops::AddAlbum{catalog::testing::album(1, "Trip")});
  s.selection = engine::view::Selection::single(catalog::model::PhotoId{1});
  return s;
}

json::Value ids_from(std::uint64_t first, std::uint64_t count) {
  json::Array ids;
  for (std::uint64_t i = first; i < first + count; ++i) ids.emplace_back(i);
  json::Object o;
  o.insert_or_assign("ids", json::Value(std::move(ids)));
  return json::Value(std::move(o));
}

void must_run(engine::Session& s, std::string_view id, const json::Value& params, benchmark::State& state) {
  if (auto r = s.execute(id, params); !r) state.SkipWithError(r.error().message().c_str());
}

void BM_SelectAllAndRate(benchmark::State& state) {
  auto s = big_library();
  const auto none = json::Value::object();
  json::Object rate;
  rate.insert_or_assign("rating", 3.0);
  const json::Value rate_params(std::move(rate));
  for (auto _ : state) {
    must_run(s, "library.selectAll", none, state);
    must_run(s, "photo.rate", rate_params, state);
  }
  state.counters["photos"] = static_cast<double>(kLibrary);
}
BENCHMARK(BM_SelectAllAndRate)->Unit(benchmark::kMillisecond);

void BM_AddTenThousandToAnAlbum(benchmark::State& state) {
  auto s = big_library();
  auto params = ids_from(1, 10'000);
  params["id"] = std::uint64_t{1};
  for (auto _ : state) {
    must_run(s, "album.addPhotos", params, state);
    state.PauseTiming();
    (void)s.undo_step();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AddTenThousandToAnAlbum)->Unit(benchmark::kMillisecond);

void BM_DeleteTenThousandWithTheSelection(benchmark::State& state) {
  auto s = big_library();
  const auto params = ids_from(40'001, 10'000);
  for (auto _ : state) {
    state.PauseTiming();
    s.selection = engine::view::Selection::single(catalog::model::PhotoId{45'000});
    (void)s.visible();
    state.ResumeTiming();
    must_run(s, "photo.delete", params, state);
    state.PauseTiming();
    (void)s.undo_step();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DeleteTenThousandWithTheSelection)->Unit(benchmark::kMillisecond);

void BM_FolderTree(benchmark::State& state) {
  auto s = big_library();
  const auto none = json::Value::object();
  for (auto _ : state) must_run(s, "library.folders", none, state);
}
BENCHMARK(BM_FolderTree)->Unit(benchmark::kMillisecond);

// 100 undo steps then 100 redo steps of ratings spread over 100,000
// photos, each bringing its photo into view (goal: at most 2 ms a step).
void BM_UndoRedoStepAtOneHundredThousand(benchmark::State& state) {
  auto s = big_library();
  (void)s.visible();
  for (std::uint64_t i = 0; i < 100; ++i) {
    catalog::model::PhotoId p{1 + (i * 7919) % kLibrary};
    if (!s.commit("Set Rating", catalog::ops::SetRating{p, static_cast<std::uint8_t>(1 + i % 5)})) {
      state.SkipWithError("commit failed");
    }
  }
  s.queued_ops.clear();
  const json::Value none = json::Value::object();
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) must_run(s, "edit.undo", none, state);
    for (int i = 0; i < 100; ++i) must_run(s, "edit.redo", none, state);
    state.PauseTiming();
    s.queued_ops.clear();
    state.ResumeTiming();
  }
  // seconds per step: the inverse of the item rate
  state.counters["per_step"] = benchmark::Counter(static_cast<double>(state.iterations()) * 200,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_UndoRedoStepAtOneHundredThousand)->Unit(benchmark::kMillisecond);

// stack.auto over the whole view of 100,000 photos taken in bursts of five
// shots 2 s apart, ten minutes between bursts (goal: within 50 ms).
void BM_AutoStack(benchmark::State& state) {
  engine::Session s;
  const std::int64_t start = 1'700'000'000;
  for (std::uint64_t i = 0; i < kLibrary; ++i) {
    auto p = catalog::testing::photo(i + 1);
    p.captured = catalog::dates::civil(start + static_cast<std::int64_t>(i / 5) * 600 + static_cast<std::int64_t>(i % 5) * 2);
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{std::move(p)});
  }
  const auto none = json::Value::object();
  for (auto _ : state) {
    state.PauseTiming();
    s.selection = engine::view::Selection::single(catalog::model::PhotoId{1});
    (void)s.visible();
    state.ResumeTiming();
    must_run(s, "stack.auto", none, state);
    state.PauseTiming();
    if (s.catalog.stacks().size() != kLibrary / 5) state.SkipWithError("wrong number of stacks");
    (void)s.undo_step();
    state.ResumeTiming();
  }
  state.counters["photos"] = static_cast<double>(kLibrary);
}
BENCHMARK(BM_AutoStack)->Unit(benchmark::kMillisecond);

// One rating on a library on disk, durably written before the command
// returns (goal: at most 0.3 ms; SQLite's durable one-row commit here: 0.26).
void BM_DurableRateOnDisk(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("ombrevalis-bench-" + std::to_string(::getpid()));
  engine::Session s;
  if (!s.open_library(dir, true)) {
    state.SkipWithError("cannot open a library");
    return;
  }
  auto first = s.catalog.photos().begin()->first;
  json::Object o;
  json::Array ids;
  ids.emplace_back(first.value);
  o.insert_or_assign("ids", json::Value(std::move(ids)));
  double rating = 0;
  for (auto _ : state) {
    o.insert_or_assign("rating", rating);
    rating = rating >= 5 ? 0 : rating + 1;
    must_run(s, "photo.rate", json::Value(o), state);
  }
  (void)s.close_library();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_DurableRateOnDisk)->Unit(benchmark::kMicrosecond);

// rss_kb: the process's resident memory, after handing freed memory back.
std::uint64_t rss_kb() {
  ::malloc_trim(0);
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Five photo.setMeta requests with every text at its limit (the four long
// texts at 64 KiB, the eight others at 1,000 characters, 20 keywords of
// 1,000), each different, on the 24 photos of the demo library on disk,
// each written to the journal as the frame loop writes it. Counters: the
// resident memory they add (MB), the texts of one request on all photos
// (MB) and their ratio. Bound: the memory added stays under 2 × one
// request's texts: a long text of one change is held once for all its
// photos, its operation and its undo step. On the shared machine: 8.7 MB
// for 6.6 MB of texts (1.3 ×); with one copy per photo, as before, 37.6 MB
// (5.7 ×).
void BM_FiveRequestsOfTextsAtTheirLimits(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("ombrevalis-bench-limits-" + std::to_string(::getpid()));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  double added = 0, texts = 0;
  for (auto _ : state) {
    engine::Session s;
    if (!s.open_library(dir, true)) {
      state.SkipWithError("cannot open a library");
      return;
    }
    must_run(s, "library.selectAll", json::Value::object(), state);
    const std::size_t photos = s.catalog.photos().size();
    const std::uint64_t before = rss_kb();
    std::size_t one = 0;
    for (int request = 0; request < 5; ++request) {
      const char mark = static_cast<char>('a' + request);
      json::Object o;
      one = 0;
      for (const char* key : {"caption", "altText", "extendedDescription", "usageTerms"}) {
        o.insert_or_assign(key, std::string(65536, mark));
        one += 65536;
      }
      for (const char* key : {"title", "copyright", "copyrightUrl", "creator", "location", "city", "state", "country"}) {
        o.insert_or_assign(key, std::string(1000, mark));
        one += 1000;
      }
      json::Array keywords;
      for (int k = 0; k < 20; ++k) {
        keywords.emplace_back(std::string(996, mark) + std::to_string(1000 + k));
        one += 1000;
      }
      o.insert_or_assign("keywords", json::Value(std::move(keywords)));
      must_run(s, "photo.setMeta", json::Value(std::move(o)), state);
      if (auto w = s.persist(); !w) state.SkipWithError(w.error().message().c_str());
    }
    const std::uint64_t after = rss_kb();
    added = static_cast<double>(after > before ? after - before : 0) / 1024.0;
    texts = static_cast<double>(one * photos) / (1024.0 * 1024.0);
    (void)s.close_library();
    std::filesystem::remove_all(dir, ec);
  }
  state.counters["added_mb"] = added;
  state.counters["request_texts_mb"] = texts;
  state.counters["ratio"] = texts > 0 ? added / texts : 0;
}
BENCHMARK(BM_FiveRequestsOfTextsAtTheirLimits)->Iterations(1)->Unit(benchmark::kMillisecond);

// OtherConnection: another client asking library.state every 20 ms while
// the frames run; its requests wait, as the window's do, for the frame
// under way to end and are answered between frames (serve). waited: from
// each request's sending to its answer (ms).
class OtherConnection {
 public:
  using Clock = std::chrono::steady_clock;
  OtherConnection()
      : asker_([this] {
          while (!stop_) {
            {
              std::lock_guard lock(mutex_);
              asked_.push_back(Clock::now());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~OtherConnection() { finish(); }
  void serve(engine::Session& s) {
    std::vector<Clock::time_point> now;
    {
      std::lock_guard lock(mutex_);
      now.swap(asked_);
    }
    for (const auto sent : now) {
      auto r = s.execute("library.state", json::Value::object());
      benchmark::DoNotOptimize(r);
      waited_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
  }
  void finish() {
    stop_ = true;
    if (asker_.joinable()) asker_.join();
  }
  // percentile: of the waits served, 0 when none was.
  double percentile(double p) const {
    if (waited_.empty()) return 0;
    std::vector<double> sorted = waited_;
    std::sort(sorted.begin(), sorted.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(at, sorted.size() - 1)];
  }
  std::size_t served() const { return waited_.size(); }

 private:
  std::mutex mutex_;
  std::vector<Clock::time_point> asked_;
  std::vector<double> waited_;
  std::atomic<bool> stop_{false};
  std::thread asker_;
};

// photo.setMeta with four 64 KiB texts on 2,000 photos of a library on
// disk, then a one-word title change on one of them, each with the frame's
// journal work after it (persist), then frames until the journal is quiet,
// then undoing both; meanwhile another connection asks library.state every
// 20 ms, answered between frames. Counters: each request's frame (ms; the
// first's command alone too), the longest frame after them (ms), the frame
// of undoing the long texts (ms), what the log and the snapshot hold (MB),
// and the other connection's waits for its answers from the first request
// to the undo (median, p99 and longest, ms; how many). Aim: no frame over
// 500 ms.
void BM_LongTextsOnTwoThousandPhotos(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("ombrevalis-bench-long-" + std::to_string(::getpid()));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  double first = 0, command = 0, second = 0, longest = 0, log_mb = 0, snap_mb = 0, undo = 0;
  double other_median = 0, other_p99 = 0, other_longest = 0, other_served = 0;
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::time_point a) { return std::chrono::duration<double, std::milli>(Clock::now() - a).count(); };
  for (auto _ : state) {
    {
      engine::Session s;
      if (!s.open_library(dir, true)) {
        state.SkipWithError("cannot open a library");
        return;
      }
      catalog::ops::Batch batch;
      for (std::uint64_t i = 1; i <= 2000; ++i) batch.ops.emplace_back(catalog::ops::AddPhoto{catalog::testing::photo(10'000 + i)});
      if (auto c = s.commit("Add", catalog::Op(std::move(batch))); !c) state.SkipWithError(c.error().message().c_str());
      (void)s.persist();
      (void)s.close_library();
    }
    engine::Session s;
    if (!s.open_library(dir, false)) {
      state.SkipWithError("cannot open the library again");
      return;
    }
    must_run(s, "library.selectAll", json::Value::object(), state);
    json::Object o;
    for (const char* key : {"caption", "altText", "extendedDescription", "usageTerms"})
      o.insert_or_assign(key, std::string(65536, 'c'));
    OtherConnection other;
    other.serve(s);
    auto t = Clock::now();
    must_run(s, "photo.setMeta", json::Value(std::move(o)), state);
    command = ms(t);
    (void)s.persist();
    first = ms(t);
    other.serve(s);
    t = Clock::now();
    must_run(s, "photo.setMeta", json::parse(R"({"ids":[10001],"title":"Dunes"})").value(), state);
    (void)s.persist();
    second = ms(t);
    other.serve(s);
    longest = 0;
    // Frames until the records are in the log and a snapshot has folded
    // them (60 s at most).
    const auto size_mb = [&](const char* name) {
      return static_cast<double>(std::filesystem::file_size(dir / name, ec)) / (1 << 20);
    };
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
      t = Clock::now();
      (void)s.persist();
      longest = std::max(longest, ms(t));
      other.serve(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
      log_mb = std::max(log_mb, size_mb("catalog.log"));
      if (size_mb("catalog.snap") > 100 && size_mb("catalog.log") < 1) break;
    }
    snap_mb = size_mb("catalog.snap");
    // Undo of the title, then of the long texts on every photo.
    must_run(s, "edit.undo", json::Value::object(), state);
    (void)s.persist();
    other.serve(s);
    t = Clock::now();
    must_run(s, "edit.undo", json::Value::object(), state);
    (void)s.persist();
    undo = ms(t);
    other.serve(s);
    other.finish();
    other_median = other.percentile(0.5);
    other_p99 = other.percentile(0.99);
    other_longest = other.percentile(1.0);
    other_served = static_cast<double>(other.served());
    (void)s.close_library();
    std::filesystem::remove_all(dir, ec);
  }
  state.counters["first_ms"] = first;
  state.counters["first_command_ms"] = command;
  state.counters["title_ms"] = second;
  state.counters["undo_ms"] = undo;
  state.counters["longest_frame_ms"] = longest;
  state.counters["log_mb"] = log_mb;
  state.counters["snapshot_mb"] = snap_mb;
  state.counters["other_state_median_ms"] = other_median;
  state.counters["other_state_p99_ms"] = other_p99;
  state.counters["other_state_longest_ms"] = other_longest;
  state.counters["other_state_requests"] = other_served;
}
BENCHMARK(BM_LongTextsOnTwoThousandPhotos)->Iterations(1)->Unit(benchmark::kMillisecond);

// proc_value: a number of /proc/self/status ("VmHWM:", kB) or
// /proc/self/io ("wchar:", bytes); 0 when it is not there.
std::uint64_t proc_value(const char* file, std::string_view key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  }
  return 0;
}

// A one-letter title on all 2,000 photos of a library on disk whose photos
// each hold four 64 KiB texts, with the frames after it until its records
// are in the log and a new snapshot has folded them. /0: the texts set on
// all photos by one earlier request (one text shared in memory), folded
// into the snapshot first; /1: each photo's own texts, read from the
// library's snapshot at its opening. A metadata change is logged
// as setMeta records, each carrying the photo's whole metadata, so the
// title costs the texts again in the log, and the snapshot, which holds
// the texts, is written again when it folds the log. Counters: bytes the
// process wrote (write calls, MB) from the request to the new snapshot,
// the largest log seen (MB), the new snapshot (MB), resident memory before
// the request and its peak from there (MB), the request's frame (ms) and
// the whole run until the new snapshot (ms).
void BM_TitleOnTwoThousandPhotosWithLongTexts(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("ombrevalis-bench-title-" + std::to_string(::getpid()));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  const bool own_texts = state.range(0) == 1;
  double written = 0, log_mb = 0, snap_mb = 0, rss_before = 0, rss_peak = 0, frame = 0, until_snapshot = 0;
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::time_point a) { return std::chrono::duration<double, std::milli>(Clock::now() - a).count(); };
  const auto size_mb = [&](const char* name) {
    return static_cast<double>(std::filesystem::file_size(dir / name, ec)) / (1 << 20);
  };
  const auto inode = [&](const char* name) {
    struct stat st {};
    return ::stat((dir / name).c_str(), &st) == 0 ? st.st_ino : 0;
  };
  // folded: frames until the log is nearly empty and, when `old` is given,
  // the snapshot is another file than `old` (120 s at most).
  const auto folded = [&](engine::Session& s, ino_t old) {
    const auto until = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < until) {
      (void)s.persist();
      log_mb = std::max(log_mb, size_mb("catalog.log"));
      if (size_mb("catalog.log") < 1 && inode("catalog.snap") != old) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    return false;
  };
  for (auto _ : state) {
    {
      engine::Session s;
      if (!s.open_library(dir, true)) {
        state.SkipWithError("cannot open a library");
        return;
      }
      catalog::ops::Batch batch;
      for (std::uint64_t i = 1; i <= 2000; ++i) {
        auto photo = catalog::testing::photo(10'000 + i);
        if (own_texts) {
          const std::string mark = std::to_string(i);
          auto text = [&](char c) { return mark + std::string(65536 - mark.size(), c); };
          photo.meta.caption = text('c');
          photo.meta.alt_text = text('a');
          photo.meta.extended_description = text('e');
          photo.meta.usage_terms = text('u');
        }
        batch.ops.emplace_back(catalog::ops::AddPhoto{std::move(photo)});
      }
      if (auto c = s.commit("Add", catalog::Op(std::move(batch))); !c) state.SkipWithError(c.error().message().c_str());
      (void)s.persist();
      (void)s.close_library();
    }
    engine::Session s;
    if (!s.open_library(dir, false)) {
      state.SkipWithError("cannot open the library again");
      return;
    }
    must_run(s, "library.selectAll", json::Value::object(), state);
    if (!own_texts) {
      json::Object o;
      for (const char* key : {"caption", "altText", "extendedDescription", "usageTerms"})
        o.insert_or_assign(key, std::string(65536, key[0]));
      const ino_t first = inode("catalog.snap");
      must_run(s, "photo.setMeta", json::Value(std::move(o)), state);
      if (!folded(s, first)) state.SkipWithError("the long texts were not folded into a snapshot");
    }
    const ino_t before = inode("catalog.snap");
    log_mb = 0;
    rss_before = static_cast<double>(rss_kb()) / 1024.0;
    {
      // Resident memory's high-water mark starts again from here.
      std::ofstream clear("/proc/self/clear_refs");
      clear << "5";
    }
    const std::uint64_t wrote = proc_value("/proc/self/io", "wchar:");
    auto t = Clock::now();
    must_run(s, "photo.setMeta", json::parse(R"({"title":"D"})").value(), state);
    (void)s.persist();
    frame = ms(t);
    if (!folded(s, before)) state.SkipWithError("the title was not folded into a snapshot");
    until_snapshot = ms(t);
    written = static_cast<double>(proc_value("/proc/self/io", "wchar:") - wrote) / (1 << 20);
    rss_peak = static_cast<double>(proc_value("/proc/self/status", "VmHWM:")) / 1024.0;
    snap_mb = size_mb("catalog.snap");
    (void)s.close_library();
    std::filesystem::remove_all(dir, ec);
  }
  state.counters["written_mb"] = written;
  state.counters["log_mb"] = log_mb;
  state.counters["snapshot_mb"] = snap_mb;
  state.counters["rss_before_mb"] = rss_before;
  state.counters["rss_peak_mb"] = rss_peak;
  state.counters["frame_ms"] = frame;
  state.counters["until_snapshot_ms"] = until_snapshot;
}
BENCHMARK(BM_TitleOnTwoThousandPhotosWithLongTexts)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// photo.setMeta {"addKeywords": [20,000 new keywords]} on 24 photos, in
// memory (aim: well under a second; each keyword is one look in the
// photo's list).
void BM_TwentyThousandKeywordsInOneRequest(benchmark::State& state) {
  json::Array keywords;
  for (int k = 0; k < 20000; ++k) keywords.emplace_back("Topic " + std::to_string(k % 40) + "|Keyword " + std::to_string(k));
  json::Value params = ids_from(1, 24);
  params["addKeywords"] = json::Value(std::move(keywords));
  for (auto _ : state) {
    state.PauseTiming();
    engine::Session s = library_of(24);
    state.ResumeTiming();
    must_run(s, "photo.setMeta", params, state);
  }
}
BENCHMARK(BM_TwentyThousandKeywordsInOneRequest)->Unit(benchmark::kMillisecond);

// ---- develop commands on many photos, sampling the photo, camera profiles

// develop.paste, develop.sync and preset.apply on 1,000 selected photos.
void BM_PasteSyncPresetOnAThousand(benchmark::State& state) {
  auto s = library_of(1'000);
  for (std::uint64_t i = 1; i <= 1'000; ++i) s.selection.ids.push_back(catalog::model::PhotoId{i});
  must_run(s, "develop.set", set_exposure(0.7), state);
  must_run(s, "develop.copy", json::Value::object(), state);
  const std::string preset = s.presets.front().id;
  json::Object apply;
  apply.insert_or_assign("id", preset);
  const json::Value apply_params(std::move(apply));
  const json::Value none = json::Value::object();
  const char* which[] = {"develop.paste", "develop.sync", "preset.apply"};
  const char* id = which[state.range(0)];
  for (auto _ : state) must_run(s, id, state.range(0) == 2 ? apply_params : none, state);
  state.SetLabel(id);
  state.SetItemsProcessed(state.iterations() * 1'000);
}
BENCHMARK(BM_PasteSyncPresetOnAThousand)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// develop.targeted and pointColor.pick on a 24-megapixel photo whose source
// is cached (a drag sends one per frame). The loader gives a smaller level
// at the long edge asked for, as the file loaders decode it.
void BM_SampleUnderThePointer(benchmark::State& state) {
  auto s = library_of(1);
  auto source = bench_linear::source();
  s.media.file_loader = std::make_shared<const engine::media::FileLoader>(
      [source](const std::string&, std::uint64_t size) -> std::expected<engine::media::LoadedFile, std::string> {
        if (size >= std::max(source->width, source->height)) return engine::media::LoadedFile{source, {}};
        auto level = raster::resample::fit(*source, size, size, raster::resample::Kernel::Triangle);
        if (!level) return std::unexpected(std::string("can't scale"));
        return engine::media::LoadedFile{std::make_shared<const raster::Image<raster::Rgb>>(std::move(*level)), {}};
      });
  json::Object p;
  p.insert_or_assign("x", 0.4);
  p.insert_or_assign("y", 0.6);
  p.insert_or_assign("delta", 1.0);
  p.insert_or_assign("target", state.range(0) == 0 ? "curve" : "sat");
  const json::Value targeted(std::move(p));
  must_run(s, "develop.targeted", targeted, state);  // decodes once
  for (auto _ : state) must_run(s, "develop.targeted", targeted, state);
  state.SetLabel(state.range(0) == 0 ? "curve" : "colour");
}
BENCHMARK(BM_SampleUnderThePointer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A cached camera-profile lookup from 8 render threads.
void BM_CameraProfileLookup(benchmark::State& state) {
  (void)engine::camera_profiles::get("X-T4");
  for (auto _ : state) benchmark::DoNotOptimize(engine::camera_profiles::get("X-T4"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CameraProfileLookup)->Threads(8)->Unit(benchmark::kNanosecond);
// keyword.suggest with a typed prefix, per keystroke: 100,000 photos using
// 5,000 keywords (aim: 16 ms).
void BM_KeywordSuggestPrefix(benchmark::State& state) {
  static engine::Session s = [] {
    engine::Session lib;
    for (std::uint64_t i = 1; i <= 100'000; ++i) {
      auto p = catalog::testing::photo(i);
      for (std::uint64_t k = 0; k < 4; ++k) {
        const std::uint64_t n = (i * 7 + k * 1237) % 5'000;
        p.meta.keywords.push_back("Topic " + std::to_string(n % 50) + "|Keyword " + std::to_string(n));
      }
      catalog::testing::must(lib.catalog, catalog::ops::AddPhoto{std::move(p)});
    }
    return lib;
  }();
  const json::Value params = json::parse(R"({"prefix":"keyword 12","ids":[1]})").value();
  for (auto _ : state) must_run(s, "keyword.suggest", params, state);
}
BENCHMARK(BM_KeywordSuggestPrefix)->Unit(benchmark::kMillisecond);

// photo.allMetadata over the corpus JPEGs (aim: faster than 2,000 files a
// second).
void BM_AllMetadataCorpusJpegs(benchmark::State& state) {
  engine::Session s;
  std::uint64_t id = 0;
  std::error_code ec;
  const auto root = base::testing::corpus_dir() / "jpeg";
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto ext = it->path().extension().string();
    if (!it->is_regular_file() || (ext != ".jpg" && ext != ".JPG" && ext != ".jpeg")) continue;
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{catalog::testing::photo(++id, it->path().string())});
  }
  if (id == 0) {
    state.SkipWithError("no corpus JPEGs (OMBREVALIS_CORPUS_DIR)");
    return;
  }
  for (auto _ : state) {
    for (std::uint64_t i = 1; i <= id; ++i) {
      json::Object o;
      o.insert_or_assign("id", i);
      auto r = s.execute("photo.allMetadata", json::Value(std::move(o)));
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * id));
}
BENCHMARK(BM_AllMetadataCorpusJpegs)->Unit(benchmark::kMillisecond);

// bytes_read: the bytes this process has read through read() and its kin.
std::uint64_t bytes_read() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

double seconds_of(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// 1,000 copies of a 12-MP camera JPEG added in place with the real prober
// (warm cache), against `cat` reading the same files. Goals: a throughput
// of at least 80% of cat's (cat_vs_ours ≥ 0.8) and every byte read once
// (read_per_byte ≈ 1).
void BM_AddJpegsInPlace(benchmark::State& state) {
  base::testing::TempDir t("ov-bench-add");
  const auto folder = t / "card";
  if (!bench::jpeg_copies(folder, 1000)) {
    state.SkipWithError("the corpus JPEG is missing");
    return;
  }
  std::uint64_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) total += e.file_size();
  const std::string cat = "cat '" + folder.string() + "'/* > /dev/null";
  if (std::system(cat.c_str()) != 0) {
    state.SkipWithError("cat failed");
    return;
  }
  for (auto _ : state) {
    engine::Session s;
    s.with_fs();
    json::Array paths;
    paths.emplace_back(folder.string());
    json::Object params;
    params.insert_or_assign("paths", json::Value(std::move(paths)));
    const json::Value p(std::move(params));
    const std::uint64_t before = bytes_read();
    engine::Result r;
    const double ours = seconds_of([&] { r = s.execute("library.import", p); });
    const std::uint64_t read = bytes_read() - before;
    if (!r || r->find("imported")->as_array().size() != 1000) {
      state.SkipWithError("the import did not add every file");
      return;
    }
    const double theirs = seconds_of([&] { (void)std::system(cat.c_str()); });
    state.SetIterationTime(ours);
    state.counters["ours_ms"] = ours * 1000;
    state.counters["cat_ms"] = theirs * 1000;
    state.counters["cat_vs_ours"] = ours > 0 ? theirs / ours : 0;
    state.counters["read_per_byte"] = static_cast<double>(read) / static_cast<double>(total);
  }
}
BENCHMARK(BM_AddJpegsInPlace)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// library.browse of a folder of 10,000 photos that the catalog already
// holds (goal: within 200 ms, no file probed again).
void BM_BrowseKnownFolder(benchmark::State& state) {
  base::testing::TempDir t("ov-bench-browse");
  const auto folder = t / "Shoot";
  std::filesystem::create_directories(folder);
  for (int i = 0; i < 10'000; ++i) {
    base::testing::write_file(folder / ("IMG_" + std::to_string(i) + ".JPG"), "photo " + std::to_string(i));
  }
  auto probes = std::make_shared<std::atomic<std::uint64_t>>(0);
  engine::Session s;
  s.prober = std::make_shared<const engine::media::Prober>([probes](const std::string& path) -> engine::media::ProbeResult {
    probes->fetch_add(1);
    auto p = engine::media::placeholder_probe(path);
    p.width = 10;
    p.height = 10;
    std::error_code ec;
    p.file_size = std::filesystem::file_size(path, ec);
    return p;
  });
  json::Object o;
  o.insert_or_assign("path", folder.string());
  const json::Value params(std::move(o));
  auto first = s.execute("library.browse", params);
  if (!first || first->find("new")->unsigned_integer() != 10'000u) {
    state.SkipWithError("the first browse did not add the folder");
    return;
  }
  probes->store(0);
  for (auto _ : state) {
    auto r = s.execute("library.browse", params);
    benchmark::DoNotOptimize(r);
  }
  state.counters["probes"] = static_cast<double>(probes->load());
}
BENCHMARK(BM_BrowseKnownFolder)->Unit(benchmark::kMillisecond);

}  // namespace

// ---- missing files and tracklogs

namespace {

// library.findMissing of 1,000 missing photos in a folder of 100,000
// files (100 folders of 1,000), found by name and size; the walk alone is
// BM_FindWalkWithFind, `find` over the same folder (goal: at most 1.5×).
const std::filesystem::path& hundred_thousand_files() {
  static const std::filesystem::path dir = [] {
    const auto root = std::filesystem::temp_directory_path() / ("ombrevalis-bench-files-" + std::to_string(::getpid()));
    for (int f = 0; f < 100; ++f) {
      const auto folder = root / ("day" + std::to_string(f));
      std::filesystem::create_directories(folder);
      for (int i = 0; i < 1000; ++i) {
        std::ofstream(folder / ("IMG_" + std::to_string(f * 1000 + i) + ".JPG"), std::ios::binary)
            << "photo " << f * 1000 + i;
      }
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                      ("ombrevalis-bench-files-" + std::to_string(::getpid())),
                                  ec);
    });
    return root;
  }();
  return dir;
}

void BM_FindMissingThousandInHundredThousand(benchmark::State& state) {
  const auto& root = hundred_thousand_files();
  engine::Session s;
  for (std::uint64_t i = 1; i <= 1'000; ++i) {
    const std::uint64_t n = (i * 97) % 100'000;
    const std::string name = "IMG_" + std::to_string(n) + ".JPG";
    auto p = catalog::testing::photo(i, "/Volumes/Gone/" + name);
    p.file_size = std::filesystem::file_size(root / ("day" + std::to_string(n / 1000)) / name);
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{std::move(p)});
  }
  json::Object o;
  o.insert_or_assign("folder", root.string());
  const json::Value params(std::move(o));
  for (auto _ : state) {
    auto r = s.execute("library.findMissing", params);
    state.PauseTiming();
    const auto* found = r ? r->find("found") : nullptr;
    if (!found || !found->if_array() || found->if_array()->size() != 1'000) state.SkipWithError("not all found");
    (void)s.undo_step();
    s.queued_ops.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_FindMissingThousandInHundredThousand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindWalkWithFind(benchmark::State& state) {
  const std::string command = "find '" + hundred_thousand_files().string() + "' -type f > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_FindWalkWithFind)->Unit(benchmark::kMillisecond)->UseRealTime();

// The benchmark track: 1,000,000 points, one a second from 1,700,000,000.
constexpr std::int64_t kTrackStart = 1'700'000'000;
const std::string& million_point_gpx() {
  static const std::string gpx = [] {
    std::string g = R"(<?xml version="1.0"?><gpx version="1.1" creator="bench"><trk><trkseg>)";
    g.reserve(90'000'000);
    for (std::int64_t i = 0; i < 1'000'000; ++i) {
      const double lat = 45.0 + static_cast<double>(i) * 1e-6, lon = 7.0 + static_cast<double>(i % 1000) * 1e-5;
      g += "<trkpt lat=\"" + std::to_string(lat) + "\" lon=\"" + std::to_string(lon) + "\"><time>" +
           catalog::dates::civil(kTrackStart + i) + "Z</time></trkpt>\n";
    }
    g += "</trkseg></trk></gpx>\n";
    return g;
  }();
  return gpx;
}

// The capture time of benchmark photo i (1-based), inside the track.
std::int64_t tracked_photo_time(std::uint64_t i) { return kTrackStart + static_cast<std::int64_t>(i) * 97 + 13; }

// photo.autoTagTracklog (a dry run) of 10,000 photos on a track of
// 1,000,000 points, one a second (goal: at least 100× faster than
// `exiftool -geotag` tagging the same photos, BM_TracklogExiftool).
void BM_TracklogTenThousandOnAMillionPoints(benchmark::State& state) {
  const std::string& gpx = million_point_gpx();
  engine::Session s;
  json::Array ids;
  for (std::uint64_t i = 1; i <= 10'000; ++i) {
    auto p = catalog::testing::photo(i);
    p.captured = catalog::dates::civil(tracked_photo_time(i));
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{std::move(p)});
    ids.emplace_back(i);
    s.selection.ids.push_back(catalog::model::PhotoId{i});
  }
  s.selection.active = catalog::model::PhotoId{1};
  json::Object o;
  o.insert_or_assign("gpx", gpx);
  o.insert_or_assign("ids", json::Value(std::move(ids)));
  o.insert_or_assign("dryRun", true);
  const json::Value params(std::move(o));
  for (auto _ : state) {
    auto r = s.execute("photo.autoTagTracklog", params);
    const auto* tagged = r ? r->find("tagged") : nullptr;
    if (!tagged || tagged->if_u64() == nullptr || *tagged->if_u64() != 10'000) {
      std::string why = r ? json::to_text(*r).substr(0, 300) : r.error().message();
      state.SkipWithError(why.c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_TracklogTenThousandOnAMillionPoints)->Unit(benchmark::kMillisecond);

// The same work done by `exiftool -geotag` (photos as XMP sidecars holding
// their capture time, the track from a file). Tagging 10,000 files on the
// million-point track would take many minutes, so exiftool runs twice on
// the full track, with 10 and with 110 photos: the difference is the cost
// of 100 photos, and its time for the 10,000 is the first run plus 99.9
// times that difference (`exiftool_10000_s`, to hold against 100 times
// BM_TracklogTenThousandOnAMillionPoints). Skipped without exiftool.
void BM_TracklogExiftool(benchmark::State& state) {
  if (!base::testing::has_tool("exiftool")) {
    state.SkipWithError("no exiftool");
    return;
  }
  base::testing::TempDir dir;
  const auto track = dir / "track.gpx";
  std::ofstream(track, std::ios::binary) << million_point_gpx();
  auto photos = [&](std::uint64_t first, std::uint64_t n) {
    std::string files;
    for (std::uint64_t i = first; i < first + n; ++i) {
      const auto file = dir / (std::to_string(i) + ".xmp");
      std::ofstream(file, std::ios::binary)
          << R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
          << R"(<rdf:Description rdf:about="" xmlns:exif="http://ns.adobe.com/exif/1.0/" exif:DateTimeOriginal=")"
          << catalog::dates::civil(tracked_photo_time(i)) << R"("/></rdf:RDF></x:xmpmeta>)";
      files += " '" + file.string() + "'";
    }
    return files;
  };
  const std::string few = photos(1, 10), more = photos(1001, 110);
  const auto geotag = [&](const std::string& files) {
    const std::string command = "exiftool -q -q -overwrite_original -geotag '" + track.string() +
                                "' '-geotime<${DateTimeOriginal}Z'" + files + " > /dev/null 2>&1";
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("exiftool failed");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double with_few = 0, with_more = 0;
  for (auto _ : state) {
    with_few = geotag(few);
    with_more = geotag(more);
  }
  const double per_photo = std::max(0.0, with_more - with_few) / 100.0;
  state.counters["exiftool_10_s"] = with_few;
  state.counters["exiftool_110_s"] = with_more;
  state.counters["exiftool_10000_s"] = with_few + per_photo * 9'990.0;
}
BENCHMARK(BM_TracklogExiftool)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The window's frames at a touch of the library's files (an older log put
// over catalog.log, as a sync tool or a restored backup does) on a library
// of 100,000 photos on disk (touch_library.hpp), in a session with a
// window: the frame's check and write (check_library_files,
// persist_if_dirty) that find the touch and keep the session's catalog
// beside the files, every frame after it until that copy is whole and
// named, and, in a round of its own, an edit made in the frame right after
// the touch (kept in memory, while the copy is being taken and written).
// Counters, medians of OMBREVALIS_BENCH_PAIRS rounds of each (3): an idle
// frame before the touch, the frame that finds it, the longest frame from
// the touch to the named copy, the edit's frame (those three also in the
// processor time of the frame's thread, "_cpu_": what a busy machine's
// other work does not lengthen), and the time from the touch to the copy.
// Alternate it with the same benchmark built from other code to compare.
void BM_FrameAtATouchOfOneHundredThousand(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("ombrevalis-bench-touch-" + std::to_string(::getpid()));
  const fs::path made = root / "made", work = root / "work";
  std::error_code ec;
  fs::remove_all(root, ec);
  if (const std::string error = bench::make_touch_library(made); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const char* pairs_env = std::getenv("OMBREVALIS_BENCH_PAIRS");
  const int pairs = pairs_env ? std::max(1, std::atoi(pairs_env)) : 3;
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  // Each frame on the clock and in this thread's processor time (which a
  // busy machine's other work does not lengthen).
  struct Round {
    double idle = 0, found = 0, found_cpu = 0, longest = 0, longest_cpu = 0, edit = 0, edit_cpu = 0, named = 0;
    void frame(double& wall, double& cpu, const std::function<void()>& f) {
      const auto a = Clock::now();
      const double c = bench::thread_cpu_s();
      f();
      wall = std::chrono::duration<double, std::milli>(Clock::now() - a).count();
      cpu = (bench::thread_cpu_s() - c) * 1000.0;
      longest = std::max(longest, wall);
      longest_cpu = std::max(longest_cpu, cpu);
    }
  };
  // round: a session on a fresh copy of the library, touched; with `edit`,
  // a photo is rated in the frame after the one that found the touch.
  const auto round = [&](bool edit) -> std::optional<Round> {
    fs::remove_all(work, ec);
    fs::copy(made, work, fs::copy_options::recursive);
    engine::Session s;
    s.wake_window = [] {};
    if (!s.open_library(work, false)) return std::nullopt;
    s.check_library_files(true);
    std::string older;
    {
      std::ifstream in(work / "catalog.log", std::ios::binary);
      older.assign(std::istreambuf_iterator<char>(in), {});
    }
    must_run(s, "photo.rate", json::parse(R"({"id":1,"rating":4})").value(), state);
    s.persist_if_dirty();
    Round r;
    double wall = 0, cpu = 0;
    for (int i = 0; i < 20; ++i) {
      r.frame(wall, cpu, [&] {
        s.check_library_files(true);
        s.persist_if_dirty();
      });
      r.idle = std::max(r.idle, wall);
    }
    r.longest = r.longest_cpu = 0;
    std::ofstream(work / "catalog.log.sync", std::ios::binary) << older;
    fs::rename(work / "catalog.log.sync", work / "catalog.log");
    const auto t0 = Clock::now();
    r.frame(r.found, r.found_cpu, [&] {
      s.check_library_files(true);
      s.persist_if_dirty();
    });
    if (edit) {
      r.frame(r.edit, r.edit_cpu, [&] {
        (void)s.execute("photo.rate", json::parse(R"({"id":2,"rating":5})").value());
        s.persist_if_dirty();
      });
    }
    const auto* lib = engine::library::folder_library(s);
    while (lib && !lib->session_copy && Clock::now() - t0 < std::chrono::seconds(60)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      r.frame(wall, cpu, [&] {
        s.check_library_files();
        s.persist_if_dirty();
      });
    }
    r.named = ms(Clock::now() - t0);
    if (!s.library_replaced() || !lib || !lib->session_copy) state.SkipWithError("the touch was not found");
    return r;
  };
  std::vector<Round> idle_rounds, edit_rounds;
  for (auto _ : state) {
    for (int i = 0; i < pairs; ++i) {
      for (const bool edit : {i % 2 == 1, i % 2 == 0}) {
        const auto r = round(edit);
        if (!r) {
          state.SkipWithError("cannot open the library");
          return;
        }
        (edit ? edit_rounds : idle_rounds).push_back(*r);
      }
    }
  }
  const std::pair<const char*, double Round::*> idle_counters[] = {
      {"idle_frame_ms", &Round::idle},         {"frame_ms", &Round::found},
      {"frame_cpu_ms", &Round::found_cpu},     {"longest_frame_ms", &Round::longest},
      {"longest_frame_cpu_ms", &Round::longest_cpu}, {"copy_named_ms", &Round::named}};
  for (const auto& [name, field] : idle_counters) state.counters[name] = bench::median_of(idle_rounds, field);
  const std::pair<const char*, double Round::*> edit_counters[] = {
      {"edit_frame_ms", &Round::edit},         {"edit_frame_cpu_ms", &Round::edit_cpu},
      {"edit_longest_frame_ms", &Round::longest}, {"edit_copy_named_ms", &Round::named}};
  for (const auto& [name, field] : edit_counters) state.counters[name] = bench::median_of(edit_rounds, field);
  fs::remove_all(root, ec);
}
BENCHMARK(BM_FrameAtATouchOfOneHundredThousand)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The program's own opening of a library on disk (Session::open_library,
// as the window and the control channel open one), the program's own log
// and copy of the snapshot beside it in a settings folder of its own:
// 100,000 photos (1,000,000 with OMBREVALIS_BENCH_MILLION set) made once,
// their snapshot holding them all. /first:0: an ordinary opening (the own
// copy is the snapshot's); /first:1: the first opening without the own
// copy (a new settings folder). The time is until open_library returns
// (the library answers). Counters: what the library's stores read (a
// mapped file counted whole) and what read() calls brought in, each per
// byte of catalog.snap; the peak resident size the opening reached above
// what the process held before it (MiB); the snapshot's size. Alternate it
// with the same benchmark built from other code to compare.
void BM_LibraryOpening(benchmark::State& state) {
  namespace fs = std::filesystem;
  const auto photos = static_cast<std::uint64_t>(state.range(0));
  const bool first = state.range(1) != 0;
  const fs::path root = fs::temp_directory_path() / ("ombrevalis-bench-opening-" + std::to_string(::getpid()));
  const fs::path dir = root / std::to_string(photos), own = root / "own";
  engine::library::set_own_logs_folder(own);
  std::error_code ec;
  if (!fs::exists(dir / "catalog.snap")) {
    engine::Session s;
    if (!s.open_library(dir, false)) {
      state.SkipWithError("cannot make the library");
      return;
    }
    bench::file_keyworded_photos(s.catalog, photos);
    if (!s.compact_library() || !s.close_library()) {
      state.SkipWithError("cannot write the library");
      return;
    }
  }
  const double snap = static_cast<double>(fs::file_size(dir / "catalog.snap"));
  using Clock = std::chrono::steady_clock;
  double store_read = 0, rchar = 0, peak = 0;
  for (auto _ : state) {
    if (first) {
      for (const auto& e : fs::directory_iterator(own, ec)) {
        if (e.path().filename().string().find(".snap") != std::string::npos) fs::remove(e.path(), ec);
      }
    }
    const double before = static_cast<double>(rss_kb());
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t read0 = catalog::store::FsStore::bytes_read();
    const std::uint64_t rchar0 = proc_value("/proc/self/io", "rchar:");
    engine::Session s;
    const auto t = Clock::now();
    const bool opened = s.open_library(dir, false).has_value();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t).count());
    store_read = static_cast<double>(catalog::store::FsStore::bytes_read() - read0) / snap;
    rchar = static_cast<double>(proc_value("/proc/self/io", "rchar:") - rchar0) / snap;
    peak = (static_cast<double>(proc_value("/proc/self/status", "VmHWM:")) - before) / 1024.0;
    if (!opened || s.catalog.photos().size() != photos) state.SkipWithError("the library did not open whole");
  }
  state.counters["store_read_per_snap_byte"] = store_read;
  state.counters["read_calls_per_snap_byte"] = rchar;
  state.counters["peak_MiB"] = peak;
  state.counters["snapshot_MB"] = snap / 1e6;
  engine::library::set_own_logs_folder(std::nullopt);
  if (first) fs::remove_all(root, ec);  // the last row of this size
}
void opening_sizes(benchmark::internal::Benchmark* b) {
  for (const std::int64_t photos : {100'000, 1'000'000}) {
    if (photos > 100'000 && !std::getenv("OMBREVALIS_BENCH_MILLION")) continue;
    for (const std::int64_t first : {0, 1}) b->Args({photos, first});
  }
}
BENCHMARK(BM_LibraryOpening)->ArgNames({"photos", "first"})->Apply(opening_sizes)->UseManualTime()
    ->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
