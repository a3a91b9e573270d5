// JSON layer throughput: parsing and writing a large document, and reading,
// writing and hashing many small records through their descriptors; and the
// pair that compares the generic value tree with the record codecs on the
// same catalog text (10,000 varied photos, a snapshot's catalog object):
// CatalogText/value against CatalogText/records, reading and writing.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "catalog/json_forms.hpp"
#include "json/json.hpp"

namespace {

// Two Item values own everything beneath them (strokes, then points), so parsing and writing one
// goes through numbers, a string, an enum, an optional and nested arrays.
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

// The descriptor is a function-local static, built on the first call and returned by reference
// from then on, so a timed loop doesn't rebuild it for each record. The overloads differ only in
// their tag argument.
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
// The field names given here are the keys of the text that items_text() produces, so adding or
// renaming one changes the bytes that every rate below is counted in.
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

// Each value comes from the index alone, so every run measures the same data. Item 1, for example,
// gets mode b, exposure 0.01, contrast -0.5, highlights 0.5 and edge 1.
std::vector<Item> make_items(int n) {
  std::vector<Item> items(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) {
    Item& it = items[static_cast<std::size_t>(k)];
    it.id = static_cast<std::uint32_t>(k);
    // The modulus must stay equal to the number of Mode enumerators, since the cast itself checks
    // nothing.
    it.mode = static_cast<Mode>(k % 3);
    it.exposure = k * 0.01;
    it.contrast = -k * 0.5;
    // The + 1 keeps item 0 from dividing by zero. Many of the quotients, such as 1/3 for k = 2,
    // have no short decimal form, so the number code meets long digits as well as short ones.
    it.highlights = 1.0 / (k + 1);
    // Odd items hold an edge and even ones none, so both cases of the optional field are met
    // equally often.
    it.edge = k % 2 ? std::optional<double>(k) : std::nullopt;
    Stroke s;
    // Both steps are powers of two, so the coordinates are exact: x runs from 0 to 0.9375 and y
    // from 1 down to 0.53125. With two strokes of 16 points, 10,000 items hold 320,000 points,
    // which make up most of the text.
    for (int p = 0; p < 16; ++p) s.points.push_back({p * 0.0625, 1.0 - p * 0.03125});
    it.strokes = {s, s};
  }
  return items;
}

const std::vector<Item>& items() {
  static const std::vector<Item> v = make_items(10000);
  return v;
}

// The first call also builds items(). The text is then shared by the benchmarks as input and as
// the byte count for their rates.
const std::string& items_text() {
  static const std::string s = json::to_text(items());
  return s;
}

void BM_ParseValue(benchmark::State& state) {
  const std::string& text = items_text();
  // The parsed result is a temporary that dies at the end of each iteration, so freeing the tree
  // is part of the measured time.
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseValue)->Unit(benchmark::kMillisecond);

void BM_WriteValue(benchmark::State& state) {
  // Parsed before the loop, so only the writing is timed.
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

// Reads records out of a tree that is already parsed. No text is handled in the loop, so no byte
// rate is set and only the time is reported.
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
    // XOR folds all the hashes into one value that DoNotOptimize can hold on to, so no hash can be
    // dropped as unused.
    for (const Item& it : items()) h ^= json::hash64(it);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * items_text().size()));
}
BENCHMARK(BM_HashRecords)->Unit(benchmark::kMillisecond);

// The catalog object of 10,000 photos with varied metadata; one photo in
// five has develop settings of its own, the rest share the default record.
const catalog::CatalogData& catalog_data() {
  static const catalog::CatalogData d = [] {
    catalog::CatalogData out;
    const char* cameras[] = {"X-T5", "Canon EOS R5", "NIKON Z 8", "ILCE-7RM5"};
    // Ids start at 1, and next_photo below must stay one past the last of them; change the two
    // together.
    for (std::uint64_t id = 1; id <= 10000; ++id) {
      const std::string name = "IMG_" + std::to_string(id) + (id % 7 == 0 ? ".CR3" : ".JPG");
      auto p = catalog::model::Photo::create(catalog::model::PhotoId{id},
                                             catalog::model::FileSource{"/Pictures/" + std::to_string(2015 + id % 10) +
                                                                        "/" + name},
                                             name, id % 7 == 0 ? "CR3" : "JPG", 6000, 4000, "2024-05-01T10:00:00");
      // The day stays within 10 to 29, so it always has two digits and is a valid April date.
      p.captured = "2024-04-" + std::to_string(10 + id % 20) + "T18:22:10";
      p.file_size = 8'400'000 + id * 37;
      p.rating = static_cast<std::uint8_t>(id % 6);
      p.meta.camera = cameras[id % 4];
      p.meta.lens = "XF 23mm F1.4 R LM WR";
      // The shift of 0 to 4 gives 100, 200, 400, 800 or 1600.
      p.meta.iso = static_cast<std::uint32_t>(100 << (id % 5));
      p.meta.title = id % 3 == 0 ? "Day " + std::to_string(id % 300) : "";
      p.meta.keywords = {"Travel|Italy", id % 2 ? "Dusk" : "Family"};
      // This gives 2,000 photos a settings object each. Photo 115, for example, gets exposure 0.15
      // and contrast 35.
      if (id % 5 == 0) {
        develop::settings::DevelopSettings s;
        s.light.exposure = 0.01 * static_cast<double>(id % 100);
        s.light.contrast = static_cast<double>(id % 40);
        p.develop = catalog::model::make_settings(std::move(s));
      }
      out.photos.emplace(p.id, std::make_shared<catalog::model::Photo>(std::move(p)));
    }
    out.next_photo = 10001;
    return out;
  }();
  return d;
}

const std::string& catalog_text() {
  static const std::string s = json::to_text(catalog_data());
  return s;
}

// CatalogText: the catalog text read (op 0) or written (op 1) as a value
// tree (form 0) or through the record codecs (form 1), in bytes of text
// per second.
void BM_CatalogText(benchmark::State& state) {
  // Fetched ahead of the loops in all four cases: this builds the catalog and its text before
  // timing starts, including for the records writer, which uses the text only for its size.
  const std::string& text = catalog_text();
  const bool write = state.range(0) == 1;
  const bool records = state.range(1) == 1;
  state.SetLabel(std::string(write ? "write " : "read ") + (records ? "records" : "value"));
  if (!write && !records) {
    for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
  } else if (!write) {
    for (auto _ : state) benchmark::DoNotOptimize(json::from_text<catalog::CatalogData>(text));
  } else if (!records) {
    const json::Value v = json::parse(text).value();
    for (auto _ : state) benchmark::DoNotOptimize(json::to_text(v));
  } else {
    for (auto _ : state) benchmark::DoNotOptimize(json::to_text(catalog_data()));
  }
  // All four cases count the same text size, so their rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// The order of the arguments must match range(0) and range(1) above: {1, 0} runs the case labelled
// "write value".
BENCHMARK(BM_CatalogText)
    ->ArgNames({"write", "records"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
