// The engine's command frame: 10,000 develop.set commands inside slider
// interactions, and 1,000 undo/redo pairs, on a 10,000-photo library.
#include <benchmark/benchmark.h>

#include <string>

#include "catalog/testing.hpp"
#include "engine/session.hpp"
#include "json/json.hpp"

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
