// Catalog questions at library scale (100,000 photos), each asked of a copy
// of the library that keeps no answers: the text search of the view's
// filter, a smart album of five rules that nests another smart
// album, queries sorted by every kind of key, people, the keyword tree and
// the capture-date tree; and the catalog's kept answers at 10,000, 100,000
// and (with OMBREVALIS_BENCH_MILLION set) 1,000,000 photos: the first query
// of a view, the same query again, and again after a one-photo edit; and
// the first query "rating at least 3 and keyword K" scanned in parts on the
// pool against the scan on one thread, alternately; and the views a user
// opens with one click, read off the kept capture-date order against a
// fresh sort, alternately.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "base/parallel.hpp"
#include "catalog/catalog.hpp"
#include "catalog/json_forms.hpp"
#include "pairs.hpp"

namespace {

using catalog::Catalog;
using catalog::model::AlbumId;
using catalog::model::PhotoId;
namespace ops = catalog::ops;
namespace model = catalog::model;
namespace query = catalog::query;

constexpr std::uint64_t kPhotos = 100000;

const char* const kCities[] = {"Paris", "Rome", "Lisbon", "Oslo", "Kyoto", "Lima", "Cairo"};
const char* const kKeywords[] = {"Travel|Europe|France", "Travel|Asia", "Animals|Dogs", "Animals|Cats", "Beach",
                                 "Family",              "Sunset",      "Food",         "Architecture"};
const char* const kPeople[] = {"Ann", "Bob", "Cy", "Dee", "Eve"};

// next: a small deterministic generator (SplitMix64), so every run builds
// the same library.
std::uint64_t next(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

std::string two(std::uint64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

model::Photo make_photo(Catalog& c, std::uint64_t& rng) {
  const PhotoId id = c.alloc_photo_id();
  const std::uint64_t r = next(rng);
  const std::string name = "IMG_" + std::to_string(r % 100000) + (r % 7 == 0 ? ".CR3" : ".JPG");
  model::Photo p = model::Photo::create(id, model::FileSource{"/Photos/" + std::to_string(2015 + r % 10) + "/" + name},
                                        name, r % 7 == 0 ? "CR3" : "JPG", 6000, 4000, "2026-01-20T10:00:00");
  p.kind = r % 7 == 0 ? model::MediaKind::Raw : model::MediaKind::Image;
  p.rating = static_cast<std::uint8_t>(r % 6);
  p.flag = static_cast<model::Flag>((r >> 8) % 3);
  if ((r >> 10) % 4 == 0) p.label = static_cast<model::ColorLabel>((r >> 12) % 5);
  p.captured = std::to_string(2015 + (r >> 16) % 10) + "-" + two(1 + (r >> 20) % 12) + "-" + two(1 + (r >> 24) % 28) +
               "T" + two((r >> 28) % 24) + ":" + two((r >> 33) % 60) + ":00";
  p.file_size = 1000000 + (r >> 40) % 30000000;
  auto& m = p.meta;
  m.camera = (r >> 3) % 2 ? "Canon EOS R5" : "Nikon Z 8";
  m.lens = (r >> 4) % 2 ? "RF 24-70mm F2.8" : "Z 50mm f/1.8";
  m.aperture = (r >> 5) % 2 ? 2.8f : 1.8f;
  m.iso = static_cast<std::uint32_t>(100u << ((r >> 6) % 6));
  m.focal_mm = static_cast<float>(24 + (r >> 7) % 50);
  m.shutter = "1/" + std::to_string(60 << ((r >> 9) % 5));
  m.city = kCities[(r >> 36) % 7];
  m.title = "Day " + std::to_string((r >> 44) % 300) + " in " + m.city;
  m.caption = (r >> 45) % 3 == 0 ? "Evening walk by the water" : "";
  for (int k = 0; k < 3; ++k) m.keywords.push_back(kKeywords[(r >> (48 + 4 * k)) % 9]);
  if ((r >> 60) % 2 == 0)
    m.regions.push_back(
        meta::Region{{0.2, 0.2, 0.4, 0.5}, meta::RegionKind{meta::region::Face{}}, std::string(kPeople[(r >> 61) % 5]), {}});
  p.develop = model::default_settings();
  return p;
}

Catalog build(std::uint64_t photos = kPhotos) {
  Catalog c;
  std::uint64_t rng = 42;
  for (std::uint64_t i = 0; i < photos; ++i)
    if (!c.apply(ops::AddPhoto{make_photo(c, rng)})) std::abort();
  // Smart album 1: picked or highly rated photos. Smart album 2: five
  // rules, one of them testing album 1, one a group.
  model::Album good;
  good.id = AlbumId{1};
  good.name = "Good";
  good.smart = query::Filter{};
  good.smart->rule_set = *json::from_text<catalog::rules::RuleSet>(
      R"({"match":"any","rules":[{"field":"rating","op":"gte","value":4},{"field":"flag","op":"is","value":"pick"}]})");
  model::Album trips;
  trips.id = AlbumId{2};
  trips.name = "Good trips";
  trips.smart = query::Filter{};
  trips.smart->rule_set = *json::from_text<catalog::rules::RuleSet>(
      R"({"match":"all","rules":[{"field":"album","op":"is","value":1},)"
      R"({"field":"keywords","op":"contains","value":"travel"},)"
      R"({"field":"captureDate","op":"between","value":["2017","2023-06"]},)"
      R"({"field":"aperture","op":"lte","value":"f/2.8"},)"
      R"({"group":{"match":"any","rules":[{"field":"city","op":"is","value":"paris"},{"field":"iso","op":"gte","value":800}]}}]})");
  if (!c.apply(ops::AddAlbum{good}) || !c.apply(ops::AddAlbum{trips})) std::abort();
  return c;
}

const Catalog& library() {
  static const Catalog c = build();
  return c;
}

// fresh_query: the query asked of a copy of the library, which keeps no
// answers: a whole query (filter and sort) every time; the copy is made and
// dropped outside the timing.
std::vector<PhotoId> fresh_query(benchmark::State& state, const Catalog& c, const query::Filter& f,
                                 const query::Sort& s) {
  state.PauseTiming();
  auto copy = std::make_unique<Catalog>(c);
  state.ResumeTiming();
  auto ids = copy->query(f, s);
  state.PauseTiming();
  copy.reset();
  state.ResumeTiming();
  return ids;
}

// A library of each size, built once and changed by the edit benchmark.
Catalog& library_of(std::uint64_t photos) {
  static std::map<std::uint64_t, std::unique_ptr<Catalog>> made;
  auto& slot = made[photos];
  if (!slot) slot = std::make_unique<Catalog>(build(photos));
  return *slot;
}

// The views of the kept-answer benchmarks: all photos by each of four sorts
// (newest first), and the text search.
std::pair<query::Filter, query::Sort> view(std::int64_t which) {
  query::Filter f;
  if (which == 4) {
    f.text = "paris kw:travel f:2.8";
    return {f, query::Sort{}};
  }
  constexpr query::SortKey keys[] = {query::SortKey::CaptureDate, query::SortKey::FileName, query::SortKey::Rating,
                                     query::SortKey::Random};
  return {f, query::Sort{keys[which], false, catalog::dates::GroupBy::Auto, 7}};
}

// KeptQuery: how 0 is a view's first query (a copy of the library, which
// keeps no answers), 1 the same query asked again of an unchanged library,
// 2 asked again after one photo's rating changed.
void BM_KeptQuery(benchmark::State& state) {
  const auto photos = static_cast<std::uint64_t>(state.range(0));
  const auto [filter, sort] = view(state.range(1));
  const auto how = state.range(2);
  Catalog& c = library_of(photos);
  state.SetLabel(state.range(1) == 4 ? std::string("text search") : query::to_string(sort.key));
  std::size_t n = c.query(filter, sort).size();
  std::uint64_t k = 0;
  for (auto _ : state) {
    if (how == 0) {
      n = fresh_query(state, c, filter, sort).size();
      continue;
    }
    if (how == 2) {
      state.PauseTiming();
      const PhotoId id{1 + (k++ * 7919) % photos};
      if (!c.apply(ops::SetRating{id, static_cast<std::uint8_t>((c.photo(id)->rating + 1) % 6)})) std::abort();
      state.ResumeTiming();
    }
    auto ids = c.query(filter, sort);
    n = ids.size();
    benchmark::DoNotOptimize(ids);
  }
  state.counters["matches"] = static_cast<double>(n);
}
void kept_query_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"photos", "view", "how"});
  std::vector<std::int64_t> sizes = {10'000, 100'000};
  if (std::getenv("OMBREVALIS_BENCH_MILLION") != nullptr) sizes.push_back(1'000'000);
  for (const auto photos : sizes)
    for (std::int64_t v = 0; v <= 4; ++v)
      for (std::int64_t how = 0; how <= 2; ++how) b->Args({photos, v, how});
}
BENCHMARK(BM_KeptQuery)->Apply(kept_query_args)->Unit(benchmark::kMillisecond);

void BM_TextSearch(benchmark::State& state) {
  const Catalog& c = library();
  query::Filter f;
  f.text = "paris kw:travel f:2.8";
  std::size_t n = 0;
  for (auto _ : state) {
    auto ids = fresh_query(state, c, f, query::Sort{});
    n = ids.size();
    benchmark::DoNotOptimize(ids);
  }
  state.counters["matches"] = static_cast<double>(n);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPhotos));
}
BENCHMARK(BM_TextSearch)->Unit(benchmark::kMillisecond);

// A smart album of five rules (one testing another smart album) over the
// whole library, as the sidebar's album count does.
void BM_NestedSmartAlbum(benchmark::State& state) {
  const Catalog& c = library();
  std::uint64_t n = 0;
  for (auto _ : state) {
    n = c.album_count(AlbumId{2});
    benchmark::DoNotOptimize(n);
  }
  state.counters["matches"] = static_cast<double>(n);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPhotos));
}
BENCHMARK(BM_NestedSmartAlbum)->Unit(benchmark::kMillisecond);

void BM_QuerySorted(benchmark::State& state) {
  const Catalog& c = library();
  const auto key = static_cast<query::SortKey>(state.range(0));
  state.SetLabel(query::to_string(key));
  for (auto _ : state) {
    auto ids = fresh_query(state, c, query::Filter{}, query::Sort{key, false, catalog::dates::GroupBy::Auto, 7});
    benchmark::DoNotOptimize(ids);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPhotos));
}
BENCHMARK(BM_QuerySorted)
    ->Arg(static_cast<int>(query::SortKey::CaptureDate))
    ->Arg(static_cast<int>(query::SortKey::FileName))
    ->Arg(static_cast<int>(query::SortKey::Rating))
    ->Arg(static_cast<int>(query::SortKey::Random))
    ->Unit(benchmark::kMillisecond);

void BM_FilteredQuery(benchmark::State& state) {
  const Catalog& c = library();
  query::Filter f;
  f.rating = 3;
  f.camera = "canon eos r5";
  f.date_from = "2018";
  f.date_to = "2022-06";
  f.keyword = "animals";
  for (auto _ : state) {
    auto ids = fresh_query(state, c, f, query::Sort{query::SortKey::FileName, true, catalog::dates::GroupBy::Auto, 0});
    benchmark::DoNotOptimize(ids);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPhotos));
}
BENCHMARK(BM_FilteredQuery)->Unit(benchmark::kMillisecond);

void BM_People(benchmark::State& state) {
  const Catalog& c = library();
  for (auto _ : state) benchmark::DoNotOptimize(c.people());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPhotos));
}
BENCHMARK(BM_People)->Unit(benchmark::kMillisecond);

void BM_KeywordTree(benchmark::State& state) {
  const Catalog& c = library();
  for (auto _ : state) benchmark::DoNotOptimize(c.keyword_tree());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPhotos));
}
BENCHMARK(BM_KeywordTree)->Unit(benchmark::kMillisecond);

void BM_DateGroups(benchmark::State& state) {
  const Catalog& c = library();
  for (auto _ : state) benchmark::DoNotOptimize(c.date_groups());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPhotos));
}
BENCHMARK(BM_DateGroups)->Unit(benchmark::kMillisecond);

// FirstRatedKeyword: the first query of the view "rating at least 3 and
// keyword Animals", newest first, asked of a copy of the library that keeps
// no answers, scanned in parts on the pool and on one thread, alternately
// in each iteration. The iteration's time is the pool's; the counters give
// the medians and their ratio.
void BM_FirstRatedKeyword(benchmark::State& state) {
  const auto photos = static_cast<std::uint64_t>(state.range(0));
  const Catalog& c = library_of(photos);
  query::Filter f;
  f.rating = 3;
  f.keyword = "Animals";
  const query::Sort newest{query::SortKey::CaptureDate, false, catalog::dates::GroupBy::Auto, 0};
  std::vector<double> pool, one;
  std::size_t n = 0;
  for (auto _ : state) {
    auto copy = std::make_unique<Catalog>(c);
    const double t = bench::seconds([&] { n = copy->query(f, newest).size(); });
    copy = std::make_unique<Catalog>(c);
    {
      base::ThreadLimit limit(1);
      one.push_back(bench::seconds([&] { benchmark::DoNotOptimize(copy->query(f, newest)); }));
    }
    copy.reset();
    pool.push_back(t);
    state.SetIterationTime(t);
  }
  state.counters["matches"] = static_cast<double>(n);
  state.counters["pool_ms"] = bench::median(pool) * 1e3;
  state.counters["one_thread_ms"] = bench::median(one) * 1e3;
  state.counters["pool_per_one"] = bench::median(pool) / bench::median(one);
}
void first_query_sizes(benchmark::internal::Benchmark* b) {
  b->ArgName("photos")->Arg(100'000);
  if (std::getenv("OMBREVALIS_BENCH_MILLION") != nullptr) b->Arg(1'000'000);
}
BENCHMARK(BM_FirstRatedKeyword)->Apply(first_query_sizes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

// The one-click views of a library of `photos`: the benchmark library with
// a plain album of 10,000 of its photos (album 3) added; made once.
const Catalog& views_library(std::uint64_t photos) {
  static std::map<std::uint64_t, std::unique_ptr<Catalog>> made;
  auto& slot = made[photos];
  if (!slot) {
    slot = std::make_unique<Catalog>(library_of(photos));
    model::Album trip;
    trip.id = AlbumId{3};
    trip.name = "Trip";
    for (std::uint64_t id = 1; id <= photos && trip.photos.size() < 10'000; id += photos / 10'000)
      trip.photos.push_back(PhotoId{id});
    if (!slot->apply(ops::AddAlbum{trip})) std::abort();
  }
  return *slot;
}

// OneClickView: a view a user opens with one click (0 all photos, 1 a plain
// album of 10,000 photos, 2 a smart album of rating at least 4 or pick, 3 a
// folder, 4 rating at least 3), newest first (order 0) or oldest first (1),
// asked of a catalog that keeps no answers: first as the library's first
// query once opened (a catalog made from its records, which keeps no date
// order yet: the query makes it), then as a change of view (the order kept
// from an earlier query), each alternated with the same query sorting its
// photos afresh (the code before the kept date order); the first query
// also beside the same one making the whole date order before it reads
// even a few photos off it (whole_first_ms: the code before a small view
// sorted its own photos). The iteration's time is the first query's; the
// counters give the medians (ms) and the ratios.
void BM_OneClickView(benchmark::State& state) {
  const auto photos = static_cast<std::uint64_t>(state.range(0));
  const Catalog& c = views_library(photos);
  query::Filter f;
  switch (state.range(1)) {
    case 1: f.album = AlbumId{3}; break;
    case 2: f.album = AlbumId{1}; break;
    case 3: f.folder = "/Photos/2019"; break;
    case 4: f.rating = 3; break;
    default: break;
  }
  const char* const names[] = {"all photos", "plain album", "smart album", "folder", "rating at least 3"};
  const bool oldest = state.range(2) != 0;
  state.SetLabel(std::string(names[state.range(1)]) + (oldest ? ", oldest first" : ", newest first"));
  const query::Sort sort{query::SortKey::CaptureDate, oldest, catalog::dates::GroupBy::Auto, 0};
  // A catalog as the library's open leaves it: made from the records.
  const auto opened = [&] { return std::make_unique<Catalog>(catalog::CatalogData(c.data())); };
  // A catalog keeping the date order (its answers are not copied).
  const Catalog ordered = [&] {
    Catalog k(c);
    benchmark::DoNotOptimize(k.query(query::Filter{}, sort));
    return k;
  }();
  std::vector<double> first, again, first_sorted, again_sorted, first_whole;
  std::size_t n = 0;
  std::int64_t i = 0;
  for (auto _ : state) {
    const auto ours = [&] {
      auto fresh = opened();
      first.push_back(bench::seconds([&] { n = fresh->query(f, sort).size(); }));
      fresh.reset();
      auto copy = std::make_unique<Catalog>(ordered);
      again.push_back(bench::seconds([&] { benchmark::DoNotOptimize(copy->query(f, sort)); }));
    };
    const auto before = [&] {
      const bool was = Catalog::use_date_order(false);
      auto fresh = opened();
      first_sorted.push_back(bench::seconds([&] { benchmark::DoNotOptimize(fresh->query(f, sort)); }));
      fresh.reset();
      auto copy = std::make_unique<Catalog>(ordered);
      again_sorted.push_back(bench::seconds([&] { benchmark::DoNotOptimize(copy->query(f, sort)); }));
      Catalog::use_date_order(was);
    };
    const auto whole = [&] {
      const bool was = Catalog::sort_few_alone(false);
      auto fresh = opened();
      first_whole.push_back(bench::seconds([&] { benchmark::DoNotOptimize(fresh->query(f, sort)); }));
      Catalog::sort_few_alone(was);
    };
    if (i % 2 == 0) whole();
    bench::alternately(i, ours, before);
    if (i++ % 2 == 1) whole();
    state.SetIterationTime(first.back());
  }
  state.counters["matches"] = static_cast<double>(n);
  state.counters["first_ms"] = bench::median(first) * 1e3;
  state.counters["view_ms"] = bench::median(again) * 1e3;
  state.counters["sorted_first_ms"] = bench::median(first_sorted) * 1e3;
  state.counters["sorted_view_ms"] = bench::median(again_sorted) * 1e3;
  state.counters["whole_first_ms"] = bench::median(first_whole) * 1e3;
  state.counters["first_per_whole"] = bench::median(first) / bench::median(first_whole);
  state.counters["first_ratio"] = bench::median(first) / bench::median(first_sorted);
  state.counters["view_ratio"] = bench::median(again) / bench::median(again_sorted);
}
void one_click_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"photos", "view", "oldest"});
  std::vector<std::int64_t> sizes = {100'000};
  if (std::getenv("OMBREVALIS_BENCH_MILLION") != nullptr) sizes.push_back(1'000'000);
  for (const auto photos : sizes)
    for (std::int64_t v = 0; v <= 4; ++v)
      for (std::int64_t oldest = 0; oldest <= 1; ++oldest) b->Args({photos, v, oldest});
}
BENCHMARK(BM_OneClickView)->Apply(one_click_args)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
