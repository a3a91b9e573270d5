// What the raw decoders and the raw development really take, the heap
// counted (the counting allocator is linked in): a raw of every maker's
// decoder and of the DNG codings, decoded and then developed every way the
// program develops (by rows with AHD, PPG and bilinear, the whole mosaic,
// binned), each reserves before it allocates what it then holds (beside
// the libraries' small state) and reserves no more than it holds by much;
// a development that cannot fit the budget is refused with the size.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/buffers.hpp"
#include "base/heap_meter.hpp"
#include "base/ledger.hpp"
#include "raw/binned.hpp"
#include "raw/dev_testing.hpp"
#include "raw/develop.hpp"
#include "raw/dngwrite.hpp"
#include "raw/probe.hpp"
#include "raw/vendor/testing/canon.hpp"
#include "raw/vendor/testing/files.hpp"
#include "raw/vendor/testing/samples.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// kSlack: what work may take beyond its reservation (the libraries' state,
// the decoders' small tables, the pool's own).
constexpr std::uint64_t kSlack = 6 * kMiB;

// The fixtures' size, a quarter of a small camera's.
constexpr std::size_t kWidth = 2048, kHeight = 1032;  // whole groups of six rows (RAF)

struct Cost {
  std::uint64_t heap = 0;
  std::uint64_t reserved = 0;
};

// measure: what `work` took on the heap and in the ledger at once, from
// the kept pixel buffers given back.
Cost measure(const std::function<void()>& work) {
  base::buffers::release();
  const std::uint64_t before = base::heap_meter::now();
  const std::uint64_t held = base::ledger::ledger().reserved;
  base::heap_meter::reset_peak();
  base::ledger::reset_peak();
  work();
  Cost c;
  c.heap = base::heap_meter::peak() - std::min(base::heap_meter::peak(), before);
  c.reserved = base::ledger::ledger().peak - held;
  return c;
}

struct BudgetScope {
  explicit BudgetScope(std::uint64_t bytes) { base::ledger::set_budget(bytes); }
  ~BudgetScope() { base::ledger::set_budget(0); }
};

// fixtures: a raw of every maker's decoder and of the codings the writers
// make, of kWidth x kHeight (made once).
std::vector<std::pair<std::string, Bytes>> make_fixtures() {
  const std::size_t w = kWidth, h = kHeight;
  std::vector<std::pair<std::string, Bytes>> out;
  namespace files = raw::vendor::testing;
  for (auto& s : files::one_raw_per_decoder(w, h)) out.emplace_back(s.maker, std::move(s.bytes));
  const auto s14 = files::pattern(w, h, 14, 3);
  {
    files::arw::Options o;
    o.width = w;
    o.height = h;
    o.compression = 7;
    o.tile_w = o.tile_h = 256;
    o.chunks = files::arw::quad_tiles(s14, w, h, 256, 256, 14);
    o.black = std::vector<std::uint16_t>{512, 512, 512, 512};
    o.white = 16383;
    out.emplace_back("arw lossless tiles", files::arw::file(o));
  }
  for (bool xtrans : {false, true}) {
    files::raf::Options o;
    o.width = w;
    o.height = h;
    o.bits = 14;
    o.mode = 2;
    auto coded = files::raf::compress(s14, w, h, 14, xtrans, {});
    if (!coded) continue;  // not whole groups of six rows
    o.strip = coded->block;
    if (xtrans) o.records = {{0x131, files::raf::xtrans_record()}};
    out.emplace_back(xtrans ? "raf compressed x-trans" : "raf compressed", files::raf::file(o));
  }
  {
    files::crx::Options c;
    c.width = static_cast<std::uint32_t>(w);
    c.height = static_cast<std::uint32_t>(h);
    c.tile_width = c.width / 2;
    c.tile_height = c.height;
    c.levels = 3;
    files::cr3::Options o;
    o.stream = files::crx::encode(s14, c);
    out.emplace_back("cr3 wavelet tiles", files::cr3::file(o));
  }
  const raw::RawImage img = raw::testing::noisy_dng_raw(w, h, 7);
  const std::pair<const char*, raw::dngwrite::Compression> dngs[] = {
      {"dng uncompressed", raw::dngwrite::Compression::Uncompressed},
      {"dng lossless jpeg", raw::dngwrite::Compression::LosslessJpeg},
      {"dng deflate", raw::dngwrite::Compression::Deflate}};
  for (const auto& [name, compression] : dngs) {
    raw::dngwrite::DngOptions o;
    o.compression = compression;
    out.emplace_back(name, *raw::dngwrite::write_dng(img, o));
  }
  return out;
}

// check: the work held what it reserved, beside the slack, and reserved
// not much more (a normal photo must fit the budget; at this size the
// threads' own buffers, some of them kept by each thread from an earlier
// run, weigh as much as the picture).
const std::vector<std::pair<std::string, Bytes>>& fixtures() {
  static const auto made = make_fixtures();
  return made;
}

void check(const std::string& what, const Cost& c) {
  SCOPED_TRACE(what);
  EXPECT_LE(c.heap, c.reserved + kSlack) << "took " << c.heap << ", reserved " << c.reserved;
  EXPECT_LE(c.reserved, 2 * c.heap + kSlack) << "took " << c.heap << ", reserved " << c.reserved;
}

// The developments the program runs, each on a fresh decode.
struct Development {
  const char* name;
  std::function<bool(raw::RawImage&)> run;
};
const Development kDevelopments[] = {
    {"bilinear", [](raw::RawImage& r) { return r.develop(0).has_value(); }},
    {"PPG", [](raw::RawImage& r) { return r.develop(1).has_value(); }},
    {"AHD", [](raw::RawImage& r) { return r.develop(2).has_value(); }},
    {"AHD releasing", [](raw::RawImage& r) { return r.develop_releasing(2).has_value(); }},
    {"binned by 2", [](raw::RawImage& r) { return r.develop_binned_masked(2, 0.99f).has_value(); }},
    {"binned by 4", [](raw::RawImage& r) { return r.develop_binned_masked(4, 0.99f).has_value(); }},
    {"normalised", [](raw::RawImage& r) { return r.normalized().has_value(); }},
};

// What the checks below compare stands on the general allocator being
// counted (in every build, the sanitizers' too), not only the pixel buffers.
TEST(RawPeaks, TheGeneralAllocatorIsCounted) {
  base::heap_meter::reset_peak();
  const std::uint64_t before = base::heap_meter::now();
  std::vector<std::uint8_t> block(3 * kMiB, 1);
  asm volatile("" : : "r"(block.data()) : "memory");
  EXPECT_GE(base::heap_meter::peak() - before, 3 * kMiB);
}

TEST(RawPeaks, EveryDecoderAndDevelopmentReservesWhatItHolds) {
  const BudgetScope budget(std::uint64_t{1} << 31);
  for (const auto& [name, bytes] : fixtures()) {
    std::expected<raw::RawImage, raw::RawError> img = std::unexpected(raw::RawError::not_raw());
    check(name + " decode", measure([&] { img = raw::decode(bytes); }));
    ASSERT_TRUE(img) << name << ": " << img.error().message();
    ASSERT_TRUE(img->hold) << name;
    // The developments are the same code after every decoder: a Bayer
    // mosaic's and an X-Trans one's.
    if (name != "dng lossless jpeg" && name != "raf compressed x-trans") continue;
    for (const Development& d : kDevelopments) {
      img = raw::decode(bytes);
      check(name + " " + d.name, measure([&] { EXPECT_TRUE(d.run(*img)); }));
    }
    img = std::unexpected(raw::RawError::not_raw());
    EXPECT_EQ(base::ledger::ledger().reserved, 0u);
  }
}

// Under a budget that holds the decode but not a developed picture of the
// full size, every full development is refused with the size before it
// allocates; binning and normalising still fit.
TEST(RawPeaks, ADevelopmentThatCannotFitIsRefusedBeforeItAllocates) {
  const BudgetScope budget(20 * kMiB);
  for (const auto& [name, bytes] : fixtures()) {
    SCOPED_TRACE(name);
    auto img = raw::decode(bytes);
    ASSERT_TRUE(img) << img.error().message();
    if (name != "dng lossless jpeg" && name != "raf compressed x-trans") continue;
    for (const Development& d : kDevelopments) {
      SCOPED_TRACE(d.name);
      const std::string_view n = d.name;
      const bool fits = n == "binned by 2" || n == "binned by 4" || n == "normalised";
      raw::RawImage again = *raw::decode(bytes);
      const Cost c = measure([&] { EXPECT_EQ(d.run(again), fits); });
      if (!fits) {
        EXPECT_LT(c.heap, kMiB);
      }
    }
    auto refused = img->develop(2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "limit exceeded: image too large: 2048\u00d71032");
  }
}

}  // namespace
