// Catalog at library scale: building, copying and querying 100,000 photos,
// applying 10,000 operations, and writing and reading the snapshot object.
#include <benchmark/benchmark.h>

#include <string>

#include "catalog/catalog.hpp"
#include "catalog/json_forms.hpp"

namespace {

using catalog::Catalog;
using catalog::Op;
using catalog::model::AlbumId;
using catalog::model::PhotoId;
namespace ops = catalog::ops;
namespace model = catalog::model;

// Photo ids are taken to run from 1 to kPhotos: the plain album and the id arithmetic in the
// benchmarks below count on it.
constexpr std::uint64_t kPhotos = 100000;

// Takes the next id from c but does not add the photo, so the caller still has to apply an
// AddPhoto with the result.
model::Photo make_photo(Catalog& c, std::uint64_t i) {
  const PhotoId id = c.alloc_photo_id();
  const std::string name = "IMG_" + std::to_string(i) + ".JPG";
  model::Photo p = model::Photo::create(id, model::FileSource{"/Photos/" + std::to_string(i % 97) + "/" + name}, name,
                                        "JPG", 6000, 4000, "2026-01-20T10:00:00");
  p.rating = static_cast<std::uint8_t>(i % 6);
  // 1 + i % 9 stays a single digit, so the literal 0 before it always gives a two-digit day: i =
  // 10 gives 2024-02-02. With only nine different capture times, a sort by date meets long runs of
  // equal keys.
  p.captured = "2024-02-0" + std::to_string(1 + i % 9) + "T10:00:00";
  p.meta.camera = "Canon EOS R5";
  p.meta.keywords = {"Travel|Italy", "Sea"};
  p.develop = model::default_settings();  // shared, as most imported photos are
  return p;
}

Catalog build() {
  Catalog c;
  for (std::uint64_t i = 0; i < kPhotos; ++i)
    if (!c.apply(ops::AddPhoto{make_photo(c, i)})) std::abort();
  model::Album plain;
  plain.id = AlbumId{1};
  plain.name = "Every tenth";
  // Ids 1, 11, 21 up to 99991, which is 10,000 photos.
  for (std::uint64_t i = 1; i <= kPhotos; i += 10) plain.photos.push_back(PhotoId{i});
  model::Album smart;
  smart.id = AlbumId{2};
  smart.name = "Good";
  catalog::query::Filter good;
  good.rating = 3;
  catalog::rules::RuleSet set;
  // The value 1 is the id given to the plain album above, so the smart album depends on membership
  // of another album as well as on the rating.
  set.rules.push_back(catalog::rules::Rule{catalog::rules::FieldRule{"album", "is", json::Value(1)}});
  set.match = catalog::rules::Match::Any;
  good.rule_set = set;
  smart.smart = good;
  // The plain album goes in first, since the smart album's rule refers to it.
  if (!c.apply(ops::AddAlbum{plain}) || !c.apply(ops::AddAlbum{smart})) std::abort();
  return c;
}

// Built once, on the first call, and shared by the benchmarks that follow. It is const, so a
// benchmark that changes photos works on its own copy.
const Catalog& library() {
  static const Catalog c = build();
  return c;
}

void BM_Build(benchmark::State& state) {
  // The temporary catalog is destroyed within the iteration, so the time covers teardown as well
  // as building.
  for (auto _ : state) benchmark::DoNotOptimize(build());
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond);

void BM_Copy(benchmark::State& state) {
  const Catalog& c = library();
  for (auto _ : state) {
    Catalog copy = c;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_Copy)->Unit(benchmark::kMillisecond);

void BM_LookUp(benchmark::State& state) {
  const Catalog& c = library();
  std::uint64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.photo(PhotoId{1 + i % kPhotos}));
    // 7919 shares no factor with 100,000, so the look-ups jump about the library and reach every
    // id before one repeats. After 13 steps i is 102947, which gives id 2948.
    i += 7919;
  }
}
BENCHMARK(BM_LookUp);

void BM_SmartAlbumCount(benchmark::State& state) {
  const Catalog& c = library();
  for (auto _ : state) benchmark::DoNotOptimize(c.album_count(AlbumId{2}));
}
BENCHMARK(BM_SmartAlbumCount)->Unit(benchmark::kMillisecond);

void BM_FilterText(benchmark::State& state) {
  const Catalog& c = library();
  catalog::query::Filter f;
  f.text = "img_4 kw:travel";
  for (auto _ : state) {
    std::size_t n = 0;
    // Calls the filter on each photo directly, so no sorting or building of a view is timed.
    for (const auto& [id, p] : c.photos()) n += f.matches(*p, c) ? 1 : 0;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_FilterText)->Unit(benchmark::kMillisecond);

// 10,000 operations on a copy of the library: ratings, flags and batches of
// develop changes with history steps, as the engine commits them.
void BM_Apply10k(benchmark::State& state) {
  const model::Settings edited = [] {
    develop::settings::DevelopSettings s;
    s.light.exposure = 0.5;
    return model::make_settings(s);
  }();
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration starts from the unedited library. The copy is made with the clock stopped,
    // but its destruction at the end of the loop body is timed.
    Catalog c = library();
    state.ResumeTiming();
    for (std::uint64_t i = 0; i < 10000; ++i) {
      // The 10,000 ids are all different, so no photo is edited twice in one iteration.
      const PhotoId id{1 + (i * 7919) % kPhotos};
      Op op;
      switch (i % 3) {
        // Only multiples of 3 arrive here, so the rating set is 0 or 3.
        case 0: op = ops::SetRating{id, static_cast<std::uint8_t>(i % 6)}; break;
        case 1: op = ops::SetFlag{id, model::Flag::Pick}; break;
        default:
          op = ops::Batch{{Op(ops::SetDevelop{id, edited, "Exposure", "2026-01-21T08:00:00"}),
                           Op(ops::PushHistory{id, model::HistoryStep{"Exposure", edited}})}};
      }
      if (!c.apply(std::move(op))) std::abort();
    }
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_Apply10k)->Unit(benchmark::kMillisecond);

void BM_WriteSnapshot(benchmark::State& state) {
  const Catalog& c = library();
  // Kept outside the loop because the text is gone after each iteration; the last size stands for
  // all of them in the throughput.
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = c.to_snapshot();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_WriteSnapshot)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadSnapshot(benchmark::State& state) {
  const std::string text = library().to_snapshot();
  for (auto _ : state) {
    auto c = catalog::catalog_from_text(text);
    if (!c) std::abort();
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_ReadSnapshot)->Unit(benchmark::kMillisecond)->Iterations(3);

// The snapshot text parsed into a JSON value tree on one core (bytes per
// second of catalog text).
void BM_ParseSnapshotValue(benchmark::State& state) {
  const std::string text = library().to_snapshot();
  for (auto _ : state) {
    auto v = json::parse(text);
    if (!v) std::abort();
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_ParseSnapshotValue)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same value tree written back as text.
void BM_WriteSnapshotValue(benchmark::State& state) {
  const std::string text = library().to_snapshot();
  const json::Value v = json::parse(text).value();
  for (auto _ : state) benchmark::DoNotOptimize(json::to_text(v));
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_WriteSnapshotValue)->Unit(benchmark::kMillisecond)->Iterations(3);

// A view sorted by capture date asked for again: unchanged (edits = 0) or
// after one photo's rating changed (edits = 1), brought up to date from the
// changed photos instead of sorted anew.
void BM_SortedViewAgain(benchmark::State& state) {
  Catalog c = library();
  const catalog::query::Filter all;
  const catalog::query::Sort by_date{catalog::query::SortKey::CaptureDate, false, catalog::dates::GroupBy::Auto, 7};
  std::vector<PhotoId> view = c.query(all, by_date);
  // The state number must belong to the same catalog state as the view, because requery is given
  // both as its starting point.
  std::uint64_t at = c.state();
  std::uint64_t k = 0;
  for (auto _ : state) {
    if (state.range(0) != 0) {
      state.PauseTiming();
      const PhotoId id{1 + (k++ * 7919) % kPhotos};
      // k has already been advanced here: the first edit gives photo 1 the rating 1. The photo's
      // index has the parity of the old k and its first rating that of the index, while the new
      // rating has the parity of k + 1, so the edit really changes the value.
      if (!c.apply(ops::SetRating{id, static_cast<std::uint8_t>(k % 6)})) std::abort();
      state.ResumeTiming();
    }
    auto again = c.requery(view, at, all, by_date);
    if (!again) std::abort();
    view = std::move(*again);
    // Moves on together with the view; a stale number would make the next requery start from an
    // earlier state than the view shows.
    at = c.state();
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_SortedViewAgain)->ArgName("edits")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
