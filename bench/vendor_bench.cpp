// Camera raw decoding at camera size: a synthetic 24-megapixel file of each
// compressed kind the camera decoders read (Sony curve-compressed, lossless
// tiles and ARW6; Fujifilm compressed Bayer and X-Trans; Panasonic deltas
// and raw format 8; Canon CR3 lossless and wavelet-coded; Nikon compressed),
// decoded on one thread and on all cores.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/parallel.hpp"
#include "raw/vendor/nef.hpp"
#include "raw/vendor/testing/canon.hpp"
#include "raw/vendor/testing/files.hpp"
#include "raw/vendor/testing/makers.hpp"
#include "raw/vendor/vendor.hpp"

namespace {

namespace files = raw::vendor::testing;

// 6000 × 4000 makes 24,000,000 pixels. The ARW6 tile sizes in make are written out for exactly
// this size and have to change with it.
constexpr std::size_t kWidth = 6000, kHeight = 4000;

// The order is relied on twice: names in BM_DecodeCameraRaw is indexed by these values, and kinds
// walks from ArwCurve to NefCompressed. A new kind goes between those two, with its name at the
// same position.
enum Kind { ArwCurve, ArwQuad, Arw6, RafBayer, RafXtrans, Rw2Delta, Rw2Format8, Cr3Lossless, Cr3Wavelet, NefCompressed };

std::vector<std::uint8_t> make(Kind kind) {
  const std::size_t w = kWidth, h = kHeight;
  switch (kind) {
    case ArwCurve: {
      files::arw::Options o;
      o.width = w, o.height = h, o.compression = 32767;
      o.chunks = {*files::arw::curve_strip(files::arw::curve_values(w, h, 1), w, h)};
      return files::arw::file(o);
    }
    case ArwQuad: {
      files::arw::Options o;
      o.width = w, o.height = h, o.compression = 7, o.tile_w = o.tile_h = 512;
      // Neither side is a multiple of 512: 11 × 512 = 5632 leaves 368 columns and 7 × 512 = 3584
      // leaves 416 rows, so the last column and row of tiles are only partly filled by the
      // picture.
      o.chunks = files::arw::quad_tiles(files::pattern(w, h, 14, 2), w, h, 512, 512, 14);
      return files::arw::file(o);
    }
    case Arw6: {
      std::vector<files::arw6::Tile> tiles;
      const std::size_t widths[4] = {1504, 1504, 1504, 1488};
      // x grows by the width of the tile just added, so it has to advance before c does. The tiles
      // of a row start at 0, 1504, 3008 and 4512, and 4512 + 1488 = 6000 closes it.
      for (std::size_t r = 0, y = 0; r < 4; ++r, y += 1000)
        for (std::size_t c = 0, x = 0; c < 4; x += widths[c], ++c)
          tiles.push_back({x, y, widths[c], 1000, static_cast<std::uint32_t>((r * 4 + c) % 6)});
      files::arw::Options o;
      o.width = w, o.height = h, o.compression = 32766;
      o.chunks = {*files::arw6::strip(files::arw6::mosaic(w, h, 3), w, h, tiles)};
      return files::arw::file(o);
    }
    case RafBayer:
    case RafXtrans: {
      const bool xtrans = kind == RafXtrans;
      // Line groups of six rows: 4002 rows.
      const std::size_t rows = h + 2;
      files::raf::Options o;
      o.width = w, o.height = rows, o.bits = 14, o.mode = 2;
      o.strip = files::raf::compress(files::pattern(w, rows, 14, 4), w, rows, 14, xtrans, {})->block;
      if (xtrans) o.records = {{0x131, files::raf::xtrans_record()}};
      return files::raf::file(o);
    }
    case Rw2Delta: {
      files::rw2::Options o;
      o.width = w, o.height = h, o.raw_format = 4, o.bits = 12;
      o.data = *files::rw2::delta14_blocks(files::rw2::walk(w * h, 300, 5), true);
      return files::rw2::file(o);
    }
    case Rw2Format8: {
      files::rw2::Options o;
      o.width = w, o.height = h, o.raw_format = 8, o.bits = 14;
      const auto m = files::pattern(w, h, 14, 6);
      const std::vector<std::size_t> strips(8, w / 8);
      auto f8 = files::rw2::format8(m, w, h, strips, 0);
      o.data = f8.data;
      o.extra = f8.tags;
      // The tags depend on where the data starts in the file, which is known only once a file with
      // tags has been laid out. The first pass therefore uses offset 0, the file's size less its
      // data gives the real offset, and the second pass supplies new tags for the data already
      // stored.
      f8 = files::rw2::format8(m, w, h, strips, static_cast<std::uint32_t>(files::rw2::file(o).size() - o.data.size()));
      o.extra = f8.tags;
      return files::rw2::file(o);
    }
    case Cr3Lossless:
    case Cr3Wavelet: {
      files::crx::Options c;
      c.width = static_cast<std::uint32_t>(w), c.height = static_cast<std::uint32_t>(h);
      c.tile_width = static_cast<std::uint32_t>(w / 2);
      // Lossless gets four tiles of 3000 × 2000, the wavelet kind two of 3000 × 4000.
      c.tile_height = static_cast<std::uint32_t>(kind == Cr3Lossless ? h / 2 : h);
      c.levels = kind == Cr3Lossless ? 0 : 3;
      files::cr3::Options o;
      o.stream = files::crx::encode(files::pattern(w, h, 14, 7), c);
      return files::cr3::file(o);
    }
    case NefCompressed: {
      const auto table = files::nef::linearization(0x46, 0x30, {0, 0, 0, 0}, {}, 0, tiff::ByteOrder::Big);
      const auto m = files::pattern(w, h, 14, 8);
      files::nef::Options o;
      o.width = w, o.height = h, o.bits = 14, o.compression = 34713;
      o.strip = files::code_differences(std::vector<std::int32_t>(m.begin(), m.end()), w, h,
                                        raw::vendor::nefc::tree(false, 14))
                    ->bytes;
      o.note = {{0x96, tiff::Value::undefined(table)}};
      return files::nef::file(o);
    }
  }
  return {};
}

// Builds each file on first request and keeps it until the program ends, so repeated runs of a
// benchmark and its two thread settings decode the same bytes. The reference stays valid as other
// kinds are added, because a map does not move its elements. There is no lock for a first request
// made from several threads.
const std::vector<std::uint8_t>& file(Kind kind) {
  static std::map<Kind, std::vector<std::uint8_t>> cache;
  auto it = cache.find(kind);
  if (it == cache.end()) it = cache.emplace(kind, make(kind)).first;
  return it->second;
}

void BM_DecodeCameraRaw(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  static const char* const names[] = {"ARW curve", "ARW lossless tiles", "ARW6", "RAF compressed Bayer",
                                      "RAF compressed X-Trans", "RW2 deltas", "RW2 format 8",
                                      "CR3 lossless", "CR3 wavelet (C-RAW)", "NEF compressed"};
  state.SetLabel(names[kind]);
  const auto& bytes = file(kind);
  // Set only after the file is built, so the limit does not slow the encoding. It lasts to the end
  // of the function, which lets thread_count below report the number the decode ran with.
  std::optional<base::ThreadLimit> one;
  if (state.range(1) == 1) one.emplace(1);
  for (auto _ : state) {
    // Starting from an error means a kind without a case below is reported instead of being timed
    // as a decode.
    std::expected<raw::RawImage, raw::RawError> img = std::unexpected(raw::RawError::not_raw());
    switch (kind) {
      case ArwCurve:
      case ArwQuad:
      case Arw6: img = raw::vendor::arw::decode(bytes, false); break;
      case RafBayer:
      case RafXtrans: img = raw::vendor::raf::decode(bytes, false); break;
      case Rw2Delta:
      case Rw2Format8: img = raw::vendor::rw2::decode(bytes, false); break;
      case Cr3Lossless:
      case Cr3Wavelet: img = raw::vendor::cr3::decode(bytes, false); break;
      case NefCompressed: img = raw::vendor::nef::decode(bytes, false); break;
    }
    if (!img) state.SkipWithError(img.error().message().c_str());
    benchmark::DoNotOptimize(img);
  }
  state.counters["threads"] = static_cast<double>(base::thread_count());
  state.counters["MB"] = static_cast<double>(bytes.size()) / 1e6;
  // Items are pixels, so the rate reads as pixels per second. The two extra rows of the RAF files,
  // 12,000 pixels, are not counted.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kWidth * kHeight));
}

void kinds(benchmark::internal::Benchmark* b) {
  b->ArgNames({"kind", "one_thread"});
  for (int k = ArwCurve; k <= NefCompressed; ++k)
    for (int one : {1, 0}) b->Args({k, one});
}
// Wall-clock time is what counts here: the processor time of the calling thread would leave out
// work done on other threads.
BENCHMARK(BM_DecodeCameraRaw)->Apply(kinds)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
