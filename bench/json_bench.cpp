// JSON layer throughput: parsing and writing a large document, and reading,
// writing and hashing many small records through their descriptors.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "json/json.hpp"

namespace {

struct Point {
  double x = 0, y = 0;
};
struct Stroke {
  std::vector<Point> points;
  double size = 0.03;
  bool erase = false;
};
enum class Mode : std::uint8_t { a, b, c };
struct Item {
  std::uint32_t id = 0;
  std::string name = "Item";
  Mode mode = Mode::a;
  double exposure = 0, contrast = 0, highlights = 0, shadows = 0, whites = 0, blacks = 0;
  std::optional<double> edge;
  std::vector<Stroke> strokes;
};

const json::Record<Point>& json_describe(json::tag<Point>) {
  static const auto r = json::Record<Point>("Point").field("x", &Point::x).field("y", &Point::y);
  return r;
}
const json::Record<Stroke>& json_describe(json::tag<Stroke>) {
  static const auto r = json::Record<Stroke>("Stroke")
                            .defaults()
                            .field("points", &Stroke::points)
                            .field("size", &Stroke::size)
                            .field("erase", &Stroke::erase);
  return r;
}
const json::Enum<Mode>& json_describe(json::tag<Mode>) {
  static const auto e = json::Enum<Mode>("Mode").value(Mode::a, "a").value(Mode::b, "b").value(Mode::c, "c");
  return e;
}
const json::Record<Item>& json_describe(json::tag<Item>) {
  static const auto r = json::Record<Item>("Item")
                            .defaults()
                            .null_reads_default()
                            .field("id", &Item::id)
                            .field("name", &Item::name)
                            .field("mode", &Item::mode)
                            .field("exposure", &Item::exposure)
                            .field("contrast", &Item::contrast)
                            .field("highlights", &Item::highlights)
                            .field("shadows", &Item::shadows)
                            .field("whites", &Item::whites)
                            .field("blacks", &Item::blacks)
                            .field("edge", &Item::edge, json::skip_if_none)
                            .field("strokes", &Item::strokes);
  return r;
}

std::vector<Item> make_items(int n) {
  std::vector<Item> items(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) {
    Item& it = items[static_cast<std::size_t>(k)];
    it.id = static_cast<std::uint32_t>(k);
    it.mode = static_cast<Mode>(k % 3);
    it.exposure = k * 0.01;
    it.contrast = -k * 0.5;
    it.highlights = 1.0 / (k + 1);
    it.edge = k % 2 ? std::optional<double>(k) : std::nullopt;
    Stroke s;
    for (int p = 0; p < 16; ++p) s.points.push_back({p * 0.0625, 1.0 - p * 0.03125});
    it.strokes = {s, s};
  }
  return items;
}

const std::vector<Item>& items() {
  static const std::vector<Item> v = make_items(10000);
  return v;
}

const std::string& items_text() {
  static const std::string s = json::to_text(items());
  return s;
}

void BM_ParseValue(benchmark::State& state) {
  const std::string& text = items_text();
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseValue)->Unit(benchmark::kMillisecond);

void BM_WriteValue(benchmark::State& state) {
  const json::Value v = json::parse(items_text()).value();
  for (auto _ : state) benchmark::DoNotOptimize(json::to_text(v));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * items_text().size()));
}
BENCHMARK(BM_WriteValue)->Unit(benchmark::kMillisecond);

void BM_ReadRecordsFromText(benchmark::State& state) {
  const std::string& text = items_text();
  for (auto _ : state) benchmark::DoNotOptimize(json::from_text<std::vector<Item>>(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadRecordsFromText)->Unit(benchmark::kMillisecond);

void BM_ReadRecordsFromValue(benchmark::State& state) {
  const json::Value v = json::parse(items_text()).value();
  for (auto _ : state) benchmark::DoNotOptimize(json::from_value<std::vector<Item>>(v));
}
BENCHMARK(BM_ReadRecordsFromValue)->Unit(benchmark::kMillisecond);

void BM_WriteRecordsText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::to_text(items()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * items_text().size()));
}
BENCHMARK(BM_WriteRecordsText)->Unit(benchmark::kMillisecond);

void BM_WriteRecordsValue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::to_value(items()));
}
BENCHMARK(BM_WriteRecordsValue)->Unit(benchmark::kMillisecond);

void BM_HashRecords(benchmark::State& state) {
  for (auto _ : state) {
    std::uint64_t h = 0;
    for (const Item& it : items()) h ^= json::hash64(it);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * items_text().size()));
}
BENCHMARK(BM_HashRecords)->Unit(benchmark::kMillisecond);

}  // namespace
