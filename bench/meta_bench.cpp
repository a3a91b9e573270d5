// Metadata throughput: extracting the metadata of 1,000 camera JPEGs (EXIF,
// IPTC and XMP blocks), writing 1,000 XMP sidecar packets, and merging 1,000
// packets into existing sidecars written by another application.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "meta/exif.hpp"
#include "meta/extract.hpp"
#include "meta/testing.hpp"
#include "meta/xmp.hpp"
#include "meta/xmp_merge.hpp"

namespace {

using namespace meta::testing;

// Builds the same record for a given k on every call, so runs compare like with like. The moduli
// make some fields repeat across records (8 models, 50 third keywords) while caption and title
// stay unique.
meta::Metadata record(int k) {
  meta::Metadata m;
  m.make = "Canon";
  m.model = "EOS R" + std::to_string(k % 8);
  m.lens_model = "RF24-70mm F2.8 L IS USM";
  m.captured = meta::datetime::DateTime::parse_iso("2024-03-15T14:30:05");
  // Dereferences the parse result, so the literal above must stay a valid ISO time. Seconds cycle
  // through 0 to 59.
  m.captured->second = static_cast<std::uint8_t>(k % 60);
  m.exposure_time = 1.0 / (60 + k % 4000);
  m.f_number = 2.8 + (k % 10) * 0.1;
  m.focal_mm = 24 + k % 46;
  // Full stops of ISO: the shift runs from 0 to 6, giving 100 to 6400.
  m.iso = static_cast<std::uint32_t>(100 << (k % 7));
  m.exposure_bias = -1.0 / 3;
  m.orientation = static_cast<std::uint8_t>(k % 8);
  m.gps = meta::Gps{48.8584 + k * 1e-4, 2.2945 - k * 1e-4, 35.0};
  m.creator = "Ann";
  m.copyright = "(c) 2024 Ann";
  m.caption = "Frame " + std::to_string(k);
  m.title = "Title " + std::to_string(k);
  m.rating = static_cast<std::int8_t>(k % 6);
  m.label = "Green";
  m.keywords = {"travel", "paris", "k" + std::to_string(k % 50)};
  m.hierarchical_keywords = {"Places|France|Paris"};
  m.flash = meta::Flash{16, false};
  return m;
}

// Encodes the files once, on the first call, and hands out the same static vector afterwards.
const std::vector<Buf>& jpegs() {
  static const std::vector<Buf> files = [] {
    std::vector<Buf> out;
    out.reserve(1000);
    for (int k = 0; k < 1000; ++k) {
      const meta::Metadata m = record(k);
      // Keywords take one dataset each, so 2:25 appears twice. Title comes from the record; the
      // date and time are fixed text.
      const Buf iptc = cat({dataset(2, 5, *m.title), dataset(2, 25, "travel"), dataset(2, 25, "paris"),
                            dataset(2, 55, "20240315"), dataset(2, 60, "143005+0100")});
      out.push_back(jpeg({exif_app1(meta::exif::write_exif(m)), xmp_app1(meta::xmp::write_xmp(m, std::nullopt)),
                          iptc_app13(resource(0x0404, iptc))}));
    }
    return out;
  }();
  return files;
}

// Fetches the files before the loop, so encoding them stays out of the measured time.
void BM_Extract1000Jpegs(benchmark::State& state) {
  const auto& files = jpegs();
  for (auto _ : state) {
    for (const Buf& f : files) benchmark::DoNotOptimize(meta::extract(f));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(files.size()));
}
BENCHMARK(BM_Extract1000Jpegs)->Unit(benchmark::kMillisecond);

void BM_Write1000Packets(benchmark::State& state) {
  std::vector<meta::Metadata> records;
  for (int k = 0; k < 1000; ++k) records.push_back(record(k));
  // A 2 KB value makes the extra properties a real share of the packet being written.
  const std::string settings(2048, 'x');
  for (auto _ : state) {
    for (const auto& m : records) {
      // DoNotOptimize keeps the otherwise unused packet from being optimised away.
      benchmark::DoNotOptimize(meta::xmp::write_xmp_zv(m, {{"settings", settings}, {"flag", "pick"}}));
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Write1000Packets)->Unit(benchmark::kMillisecond);

void BM_Merge1000Sidecars(benchmark::State& state) {
  std::vector<std::string> existing, fresh;
  for (int k = 0; k < 1000; ++k) {
    meta::Metadata m = record(k);
    existing.push_back(meta::xmp::write_xmp(m, std::nullopt));
    // The rating differs between the two sides for every k, so each merge meets a changed value: k
    // = 5 has 5 in the existing sidecar and 0 in the fresh packet.
    m.rating = static_cast<std::int8_t>((k + 1) % 6);
    fresh.push_back(meta::xmp::write_xmp_zv(m, {{"settings", "{}"}, {"flag", "none"}}));
  }
  for (auto _ : state) {
    // Both vectors are filled in step, so index k pairs two packets of the same record.
    for (std::size_t k = 0; k < existing.size(); ++k) {
      benchmark::DoNotOptimize(meta::xmp_merge::merge_xmp(existing[k], fresh[k], meta::xmp_merge::sidecar_rules()));
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Merge1000Sidecars)->Unit(benchmark::kMillisecond);

}  // namespace
