/*
 * Checks the CRX decoder mostly by coding known values with the test writer, decoding them and
 * comparing for equality. The tests climb from single bit codes through planes, QP maps and
 * wavelet lines to whole samples, so the first one to fail points at the lowest broken layer.
 * Refusals are provoked by editing a good sample or its parameters, and their messages are
 * compared in full, which makes both the wording and the order of the decoder's checks part of
 * what is tested.
 */
#include <gtest/gtest.h>

#include "raw/vendor/crx.hpp"
#include "raw/vendor/testing/canon.hpp"
#include "raw/vendor/testing/files.hpp"

namespace crx_test {

namespace crx = raw::vendor::crx;
namespace wavelet = raw::vendor::crx_wavelet;
namespace enc = raw::vendor::testing::crx;
using Buf = std::vector<std::uint8_t>;

// bits_of packs a string of '0' and '1' most significant bit first.
Buf bits_of(const std::string& s) {
  enc::BitWriter w;
  for (char c : s) w.put(c == '1' ? 1 : 0, 1);
  return w.done();
}

// Flattens both outcomes to a string, so that one comparison covers success ("ok") and the exact
// text of a failure, and tables can hold either.
template <class T>
std::string error_of(const std::expected<T, raw::RawError>& r) {
  return r ? "ok" : r.error().message();
}

// Fills n values between -spread and +spread from a fixed generator, so a failing case repeats
// exactly. The low eight bits of the state are dropped because they repeat after short periods in
// a generator of this kind. Spread 0 takes the remainder by 1 and gives a plane of zeros.
std::vector<std::int32_t> values(std::size_t n, std::uint32_t seed, std::int32_t spread) {
  std::vector<std::int32_t> v(n);
  std::uint32_t s = seed * 2654435761u + 1;
  for (auto& x : v) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<std::int32_t>((s >> 8) % static_cast<std::uint32_t>(2 * spread + 1)) - spread;
  }
  return v;
}

TEST(CrxBits, RiceRunsAndTheEndOfABand) {
  {
    // At k = 0 the value is just the count of zeros before the 1.
    const Buf bytes = bits_of("0001");
    crx::Bits b(bytes);
    EXPECT_EQ(b.rice(0).value(), 3u);
    EXPECT_EQ(error_of(b.finish()), "ok");
  }
  {
    // 41 zeros, a 1, then 21 raw bits whatever k is.
    const Buf bytes = bits_of(std::string(41, '0') + "1" + "100000000000000000001");
    crx::Bits b(bytes);
    EXPECT_EQ(b.rice(5).value(), (1u << 20) + 1);
    EXPECT_EQ(error_of(b.finish()), "ok");
  }
  {
    // One zero more than the accepted prefix above, so the two blocks pin the limit from both
    // sides.
    const Buf bytes = bits_of(std::string(42, '0') + "1111111111");
    crx::Bits b(bytes);
    EXPECT_EQ(error_of(b.rice(0)), "corrupt raw data: Canon CRX: Rice escape prefix exceeds 41 bits");
  }
  {
    // The parameter checks come before the data is looked at: take(25) on this short buffer
    // reports the parameter, and take(9) the missing bits.
    const Buf one = bits_of("1");
    crx::Bits b(one);
    EXPECT_EQ(error_of(b.rice(21)), "corrupt raw data: Canon CRX: Rice parameter exceeds sample precision");
    crx::Bits c(one);
    EXPECT_EQ(error_of(c.take(25)), "corrupt raw data: Canon CRX: invalid Rice parameter");
    EXPECT_EQ(error_of(c.take(9)), "corrupt raw data: Canon CRX: truncated entropy stream");
  }
  {
    // The window and the bit-by-bit reads agree at every offset.
    const Buf bytes = {0xA5, 0x3C, 0xF0, 0x0F, 0x96, 0x69, 0x12, 0x34, 0x56};
    // Steps of 5 bits reach each of the eight positions within a byte, since 5 and 8 share no
    // factor. The limit of 72 is the nine bytes of the buffer.
    for (std::uint32_t n = 1; n <= 24; ++n)
      for (std::uint64_t at = 0; at + n <= 72; at += 5) {
        crx::Bits fast(bytes);
        fast.position = at;
        // This reader's data ends with the byte that holds the last wanted bit, so it has few or
        // no bytes to spare, while the other sees the whole buffer. For n = 3 at 5 it gets a
        // single byte.
        crx::Bits slow(std::span<const std::uint8_t>(bytes).first(static_cast<std::size_t>((at + n + 7) / 8)));
        slow.position = at;
        EXPECT_EQ(fast.take(n).value(), slow.take(n).value()) << n << " at " << at;
      }
  }
  // `read` is the bit position at which finish is called. What may remain is less than a byte, and
  // it must be zero: a set bit and a whole unread byte are reported as different errors.
  const struct {
    std::string bits;
    std::uint64_t read;
    const char* result;
  } ends[] = {
      {"10100000", 3, "ok"},
      {"10100001", 3, "corrupt raw data: Canon CRX: nonzero entropy alignment bits"},
      {"1010000000000000", 3, "corrupt raw data: Canon CRX: unconsumed entropy data"},
      {"", 0, "ok"},
  };
  for (const auto& e : ends) {
    const Buf bytes = bits_of(e.bits);
    crx::Bits b(bytes);
    b.position = e.read;
    EXPECT_EQ(error_of(b.finish()), e.result) << e.bits;
  }

  // A run counts one sample before it reads a bit. In these rows each 1 lengthens the run and
  // raises the index, and a closing 0 lowers the index by one: 1111100 climbs from 0 to 5 and ends
  // at 4. The last row has one sample left, so it needs no bits at all and leaves the index alone.
  const struct {
    std::string bits;
    std::uint32_t index;
    std::size_t remaining;
    std::size_t length;
    std::uint32_t index_after;
  } runs[] = {
      {"110", 0, 10, 3, 1},       // 1 + 1 + 1, no remainder bits
      {"111", 0, 4, 4, 3},        // reaches the row's end: no closing 0
      {"1111100", 0, 20, 7, 4},   // 1+1+1+1+2, then a 0 and one remainder bit 0
      {"1111101", 0, 20, 8, 4},
      {"", 0, 1, 1, 0},
  };
  for (const auto& r : runs) {
    const Buf bytes = bits_of(r.bits);
    crx::Bits b(bytes);
    std::uint32_t index = r.index;
    EXPECT_EQ(crx::run(b, index, r.remaining).value(), r.length) << r.bits;
    EXPECT_EQ(index, r.index_after) << r.bits;
  }
  {
    // The first 0 closes the run at once. The eight bits after it, 01110000, are a remainder of
    // 112, more than the 50 samples left in the row.
    const Buf bytes = bits_of("001110000");
    crx::Bits b(bytes);
    std::uint32_t index = 24;  // T = 8: the remainder is 8 bits
    EXPECT_EQ(error_of(crx::run(b, index, 50)), "corrupt raw data: Canon CRX: run exceeds row");
  }
  // The rows sit on both sides of each threshold of e >> k. With k = 3, 47 gives 5 and raises k by
  // one, while 48 gives 6 and raises it by two; 3 is below half of 8 and lowers it, 4 is not. The
  // last two rows show that k stops at 20 even for the largest e.
  const struct {
    std::uint32_t k, e, next;
  } ks[] = {{0, 6, 2}, {0, 3, 1}, {0, 2, 0}, {3, 47, 4}, {3, 48, 5}, {3, 3, 2}, {3, 4, 3}, {20, 0xFFFFFFFF, 20}, {19, 0xFFFFFFFF, 20}};
  for (const auto& k : ks) EXPECT_EQ(crx::next_k(k.k, k.e), k.next) << k.k << " " << k.e;
}

// Runs the same values through the lossless coder and the detail band coder, each of which has to
// return them unchanged.
TEST(CrxPlanes, LosslessAndDetailBandsRoundTrip) {
  // The shapes include a single sample, one column and one row, where a sample lacks some or all
  // of its neighbours. Spread 0 gives a plane that is flat throughout, and 1 << 19 brings in large
  // values with long codes.
  const struct {
    std::size_t w, h;
    std::int32_t spread;
  } cases[] = {{1, 1, 5}, {1, 7, 100}, {9, 1, 3}, {17, 9, 0}, {33, 12, 2}, {40, 20, 4000}, {12, 5, 1 << 19}};
  for (const auto& c : cases) {
    auto v = values(c.w * c.h, static_cast<std::uint32_t>(c.w * 31 + c.h), c.spread);
    // Flat stretches bring in the run mode.
    for (std::size_t i = 0; i < v.size(); i += 7) std::fill_n(v.begin() + i, std::min<std::size_t>(3, v.size() - i), 0);
    auto lossless = crx::lossless_plane(enc::lossless_plane(v, c.w, c.h), c.w, c.h);
    ASSERT_TRUE(lossless) << lossless.error().message();
    EXPECT_EQ(*lossless, v) << c.w << "x" << c.h;
    auto band = crx::high_band(enc::high_band(v, c.w, c.h), c.w, c.h);
    ASSERT_TRUE(band) << band.error().message();
    EXPECT_EQ(*band, v) << c.w << "x" << c.h;
  }
  // A flat plane is a handful of bits.
  std::vector<std::int32_t> flat(64 * 8, 0);
  // 512 equal samples in at most 12 bytes: the plane must be coded as runs, since even one bit per
  // sample would take 64 bytes.
  EXPECT_LE(enc::lossless_plane(flat, 64, 8).size(), 12u);
  EXPECT_EQ(crx::lossless_plane(enc::lossless_plane(flat, 64, 8), 64, 8).value(), flat);

  // The data is empty in each of these calls, so the message shows which check comes first. 7072 x
  // 7072 is 50013184 samples and is refused by size; 7000 x 7000 is 49000000, passes that check
  // and fails on the missing data. A zero width is reported as a size error too.
  EXPECT_EQ(error_of(crx::lossless_plane({}, 7072, 7072)), "limit exceeded: CRX plane size");
  EXPECT_EQ(error_of(crx::lossless_plane({}, 7000, 7000)), "corrupt raw data: Canon CRX: truncated entropy stream");
  EXPECT_EQ(error_of(crx::lossless_plane({}, 0, 4)), "limit exceeded: CRX plane size");
  // A sample pushed past 21 bits names its place.
  std::vector<std::int32_t> big = {(1 << 20) - 1, 0};
  Buf coded = enc::lossless_plane(big, 2, 1);
  EXPECT_EQ(crx::lossless_plane(coded, 2, 1).value(), big);
  // Written code by code, because the decoded plane would hold a value outside the range. Signs
  // are folded into the symbol, so 2097150 stands for 1048575 and 2 for +1. The second symbol is
  // written with k = 2 because the large first one raises k from 0 by two. The sum, 1048576, is
  // one more than a signed 21-bit value can hold.
  enc::BitWriter w;
  w.put(0, 1);              // no run
  w.rice(2097150, 0);       // 2^20 - 1
  w.rice(2, 2);             // +1 on the prediction 2^20 - 1
  EXPECT_EQ(error_of(crx::lossless_plane(w.done(), 2, 1)),
            "corrupt raw data: Canon CRX prediction outside precision at row 0, column 1, k 2, symbol 2");
  // One whole unread byte, or a 1 after the last code.
  Buf extra = enc::lossless_plane(big, 2, 1);
  // The added byte is zero and is still refused: zeros are accepted as alignment only within the
  // last byte in use.
  extra.push_back(0);
  EXPECT_EQ(error_of(crx::lossless_plane(extra, 2, 1)), "corrupt raw data: Canon CRX: unconsumed entropy data");
  std::vector<std::int32_t> ones = {1, 1, 1};
  Buf tail = enc::lossless_plane(ones, 3, 1);
  // Sets the last bit of the last byte. This works because the three coded samples leave that bit
  // unused; if a code ended there, the edit would change a sample instead.
  tail.back() |= 1;
  EXPECT_EQ(error_of(crx::lossless_plane(tail, 3, 1)), "corrupt raw data: Canon CRX: nonzero entropy alignment bits");
  // After a run that stops early the next sample is predicted from above.
  {
    // In the second row the 5s end at the 2, which has 0 above it and 5 to its left. The two
    // predictions differ, so a reader that took the wrong neighbour would not return the 2.
    std::vector<std::int32_t> two_rows = {0, 0, 0, 0, 5, 5, 5, 2};
    EXPECT_EQ(crx::lossless_plane(enc::lossless_plane(two_rows, 4, 2), 4, 2).value(), two_rows);
  }
}

TEST(CrxQp, MapsStepsAndDequantisation) {
  raw::vendor::crx::Tile tile;
  tile.width = 6000;
  tile.height = 4000;
  const struct {
    std::uint64_t w, h;
    std::size_t mw, mh;
  } sizes[] = {{6000, 4000, 375, 1000}, {6002, 4000, 376, 1000}, {16, 5, 1, 2}};
  for (const auto& s : sizes) {
    std::vector<std::int32_t> map(s.mw * s.mh);
    // Values run from 131 to 168. Adding the row number keeps the pattern from depending on i * 7
    // alone.
    for (std::size_t i = 0; i < map.size(); ++i) map[i] = 131 + static_cast<std::int32_t>((i * 7 + i / s.mw) % 38);
    Buf sample = enc::qp_map(map, s.mw, s.mh);
    tile.width = s.w;
    tile.height = s.h;
    // The sample here is nothing but the map, so the range covers it from end to end.
    tile.qp = std::make_pair(std::uint64_t{0}, std::uint64_t{sample.size()});
    auto qp = crx::tile_qp(sample, tile);
    ASSERT_TRUE(qp) << qp.error().message();
    ASSERT_TRUE(*qp);
    EXPECT_EQ((*qp)->width, s.mw);
    EXPECT_EQ((*qp)->height, s.mh);
    EXPECT_EQ((*qp)->values, map);
  }
  // The first value is a raw 32-bit symbol through zig-zag.
  tile.width = 16;
  tile.height = 4;
  // A 16 x 4 tile has a single map value, so one 32-bit symbol is the whole map.
  auto first = [&](std::uint32_t symbol) {
    enc::BitWriter w;
    w.put(symbol, 32);
    Buf b = w.done();
    tile.qp = std::make_pair(std::uint64_t{0}, std::uint64_t{b.size()});
    return error_of(crx::tile_qp(b, tile));
  };
  // Even symbols are positive and odd ones negative: 268 is 134, while 261 is -(261 + 1) / 2 =
  // -131, which is refused as a QP value.
  EXPECT_EQ(first(268), "ok");
  EXPECT_EQ(first(261), "unsupported raw variant: Canon CRX adaptive QP value -131");
  {
    // 23 zeros then 8 bits whatever k; 24 zeros is refused.
    tile.width = 32;
    enc::BitWriter w;
    w.put(268, 32);
    w.put(0, 23);
    w.put(1, 1);
    w.put(4, 8);  // +2
    Buf b = w.done();
    tile.qp = std::make_pair(std::uint64_t{0}, std::uint64_t{b.size()});
    EXPECT_EQ(crx::tile_qp(b, tile).value()->values, (std::vector<std::int32_t>{134, 136}));
    enc::BitWriter z;
    z.put(268, 32);
    z.put(0, 24);
    z.put(1, 1);
    Buf bz = z.done();
    tile.qp = std::make_pair(std::uint64_t{0}, std::uint64_t{bz.size()});
    EXPECT_EQ(error_of(crx::tile_qp(bz, tile)), "corrupt raw data: Canon CRX: QP Rice escape prefix exceeds 23 bits");
    // The end lies one byte past the sample, so the range is refused before any code is read.
    tile.qp = std::make_pair(std::uint64_t{2}, std::uint64_t{bz.size() + 1});
    EXPECT_EQ(error_of(crx::tile_qp(bz, tile)), "corrupt raw data: Canon CRX: QP map outside sample");
    // A tile without a map is not an error: the call succeeds and holds no map.
    tile.qp.reset();
    EXPECT_FALSE(crx::tile_qp(bz, tile).value());
  }
  raw::vendor::crx::Subband band;
  // 4 and 44 are the ends of the range that validate_planes accepts. In these rows six more in q
  // doubles the step, 1 at 4 and 2 at 10. 45 is refused by step itself, so it does not lean on the
  // header check.
  const struct {
    std::uint8_t q;
    const char* step;
  } steps[] = {{4, "1"}, {24, "10"}, {44, "102"}, {10, "2"}, {45, "unsupported raw variant: Canon CRX quantization value 45"}};
  for (const auto& s : steps) {
    band.q_param = s.q;
    auto st = crx::step(band);
    EXPECT_EQ(st ? std::to_string(*st) : st.error().message(), s.step);
  }
  // q_param still holds the refused 45 from the loop above, so a step of 1 shows that an adaptive
  // band does not use it.
  band.adaptive = true;
  band.adaptive_base = 0;
  EXPECT_EQ(crx::step(band).value(), 1);
  band.adaptive_base = 0x80000000u;
  EXPECT_EQ(error_of(crx::step(band)), "corrupt raw data: Canon CRX: adaptive quantization step outside precision");
  // The multiplication is done in place, so the second call below starts from the results of the
  // first: 102 << 20 times 1024 no longer fits in 32 bits.
  std::vector<std::int32_t> v = {3, -4, 1 << 20};
  ASSERT_TRUE(crx::dequantise(v, 102));
  EXPECT_EQ(v, (std::vector<std::int32_t>{306, -408, 102 << 20}));
  EXPECT_EQ(error_of(crx::dequantise(v, 1 << 10)), "corrupt raw data: Canon CRX: dequantized coefficient overflow");
}

// Checks single lines against values worked out by hand, then the band geometry, then whole planes
// against the writer's forward transform. The hand-worked lines matter because an error shared by
// both transforms would cancel out in a round trip.
TEST(CrxWavelet, LinesAndPlanes) {
  std::vector<std::int32_t> out(8);
  ASSERT_TRUE(wavelet::inverse_line(std::vector<std::int32_t>{7}, {}, 1, false, false, out));
  EXPECT_EQ(out[0], 7);
  // N = 4 without neighbours: out[3] = D[1] + out[2].
  ASSERT_TRUE(wavelet::inverse_line(std::vector<std::int32_t>{10, 20}, std::vector<std::int32_t>{3, 5}, 4, false, false, out));
  EXPECT_EQ(std::vector<std::int32_t>(out.begin(), out.begin() + 4), (std::vector<std::int32_t>{8, 16, 18, 23}));
  // A left neighbour: the first detail value only enters out[0]; floor, not truncation.
  ASSERT_TRUE(wavelet::inverse_line(std::vector<std::int32_t>{-3, 0}, std::vector<std::int32_t>{-1, -1, 0}, 4, true, false, out));
  EXPECT_EQ(out[0], -3);
  // Now the sum is -2 - 1 + 2 = -1. Its quarter rounds down to -1 and gives -2; truncation towards
  // zero would leave -3.
  ASSERT_TRUE(wavelet::inverse_line(std::vector<std::int32_t>{-3, 0}, std::vector<std::int32_t>{-2, -1, 0}, 4, true, false, out));
  EXPECT_EQ(out[0], -2);
  // All details zero: lows at even places, floor averages between.
  ASSERT_TRUE(wavelet::inverse_line(std::vector<std::int32_t>{1, 4, 6}, std::vector<std::int32_t>{0, 0}, 5, false, false, out));
  EXPECT_EQ(std::vector<std::int32_t>(out.begin(), out.begin() + 5), (std::vector<std::int32_t>{1, 2, 4, 5, 6}));
  // Five samples need three low values, and two are given.
  EXPECT_EQ(error_of(wavelet::inverse_line(std::vector<std::int32_t>{1, 4}, std::vector<std::int32_t>{0, 0}, 5, false, false, out)),
            "corrupt raw data: invalid CRX wavelet subband geometry");
  // The first even place is 0x7FFFFFFF - floor((-8 - 8 + 2) / 4), which adds 4 to the largest
  // 32-bit value.
  EXPECT_EQ(error_of(wavelet::inverse_line(std::vector<std::int32_t>{0x7FFFFFFF, 0}, std::vector<std::int32_t>{-8, 0}, 4, false, false, out)),
            "corrupt raw data: CRX wavelet coefficient overflow");

  // Band geometry of a plane.
  auto g = crx::band_sizes(3000, 2000, false, false);
  EXPECT_EQ(g[0], (std::pair<std::size_t, std::size_t>{375, 250}));
  EXPECT_EQ(g[7], (std::pair<std::size_t, std::size_t>{1500, 1000}));
  EXPECT_EQ(g[4], (std::pair<std::size_t, std::size_t>{750, 500}));
  // A neighbour on either side widens the bands beyond half of the plane's 1000 columns. Heights
  // do not change: 8 rows still give 4.
  auto middle = crx::band_sizes(1000, 8, true, true);
  EXPECT_EQ(middle[7].first, 502u);  // high-pass width of level 1
  EXPECT_EQ(middle[8].first, 501u);  // low-pass width
  EXPECT_EQ(middle[9].first, 502u);
  EXPECT_EQ(middle[8].second, 4u);

  // The forward transform of the test writer is undone exactly, with and
  // without neighbours, at odd and even sizes.
  const struct {
    std::size_t w, h;
    bool left, right;
  } planes[] = {{8, 8, false, false}, {13, 7, false, false}, {12, 6, true, false}, {12, 6, false, true},
                {11, 9, true, true},  {1, 1, false, false},  {2, 3, true, true}};
  for (const auto& p : planes) {
    auto plane = values(p.w * p.h, static_cast<std::uint32_t>(p.w + 7 * p.h), 9000);
    auto bands = enc::forward(plane, p.w, p.h, 3, p.left, p.right);
    auto sizes = crx::band_sizes(p.w, p.h, p.left, p.right);
    // The writer works out its band sizes on its own. Comparing them with band_sizes catches a
    // disagreement here, where it is easier to place than in a failed decode.
    for (std::size_t b = 0; b < 10; ++b)
      EXPECT_EQ((std::pair{bands[b].width, bands[b].height}), sizes[b]) << p.w << "x" << p.h << " band " << b;
    auto back = wavelet::reconstruct(bands, p.w, p.h, 3, p.left, p.right);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, plane) << p.w << "x" << p.h;
  }
  auto bands = enc::forward(values(64, 1, 10), 8, 8, 3, false, false);
  // One value short of width times height for that band; the stored size no longer matches its
  // data.
  bands[4].values.pop_back();
  EXPECT_EQ(error_of(wavelet::reconstruct(bands, 8, 8, 3, false, false)), "corrupt raw data: invalid CRX wavelet subband geometry");
  EXPECT_EQ(error_of(wavelet::reconstruct(bands, 8, 8, 2, false, false)), "corrupt raw data: invalid CRX wavelet subband geometry");
}

// stream codes a 12-bit test mosaic.
std::vector<std::uint16_t> mosaic(std::size_t w, std::size_t h, std::uint32_t bits, std::uint32_t seed) {
  return raw::vendor::testing::pattern(w, h, bits, seed);
}

// Takes whole samples through validate, layout, decode and header_ranges. The sizes are chosen for
// their leftovers: 20 x 14 in tiles of 12 x 8 leaves edge tiles 8 wide and 6 high, and 60 in tiles
// of 24 gives widths 24, 24 and 12, where the middle tile has a neighbour on both sides.
TEST(CrxDecode, EveryLayoutGivesBackTheMosaic) {
  const struct {
    const char* name;
    enc::Options o;
  } cases[] = {
      {"lossless, one tile", {.width = 16, .height = 8, .tile_width = 16, .tile_height = 8}},
      {"lossless, 2 x 2 tiles with short edges", {.width = 20, .height = 14, .tile_width = 12, .tile_height = 8}},
      {"lossless, 16 bits", {.width = 10, .height = 6, .tile_width = 10, .tile_height = 6, .bits = 16}},
      {"wavelet, one tile", {.width = 24, .height = 16, .tile_width = 24, .tile_height = 16, .levels = 3}},
      {"wavelet, three tiles side by side",
       {.width = 60, .height = 14, .tile_width = 24, .tile_height = 14, .levels = 3}},
      {"wavelet, band padding", {.width = 26, .height = 10, .tile_width = 26, .tile_height = 10, .levels = 3, .band_padding = 5}},
      {"adaptive, one tile with a QP map",
       {.width = 36, .height = 10, .tile_width = 36, .tile_height = 10, .version = 0x200, .levels = 3}},
  };
  for (const auto& c : cases) {
    auto m = mosaic(c.o.width, c.o.height, c.o.bits, c.o.width);
    auto s = enc::encode(m, c.o);
    EXPECT_EQ(error_of(crx::validate(s.sample, s.params)), "ok") << c.name;
    auto tiles = crx::layout(s.sample, s.params);
    ASSERT_TRUE(tiles) << c.name << ": " << tiles.error().message();
    auto back = crx::decode(s.sample, s.params);
    ASSERT_TRUE(back) << c.name << ": " << back.error().message();
    EXPECT_EQ(*back, m) << c.name;
    auto ranges = crx::header_ranges(s.sample, s.params).value();
    // The header is the first range; a version 0x200 sample adds the QP map of its one tile.
    EXPECT_EQ(ranges.size(), c.o.version == 0x200 ? 2u : 1u) << c.name;
    EXPECT_EQ(ranges[0], (std::pair<std::uint64_t, std::uint64_t>{0, s.params.sample_header_size}));
  }
}

// skeleton is a lossless sample whose planes are one byte each: enough for
// the layout, which never reads band data.
Buf skeleton(const crx::Params& p) {
  Buf header, data;
  auto be16 = [&](std::uint32_t v) {
    header.push_back(static_cast<std::uint8_t>(v >> 8));
    header.push_back(static_cast<std::uint8_t>(v));
  };
  auto be32 = [&](std::uint32_t v) {
    be16(v >> 16);
    be16(v & 0xFFFF);
  };
  // Rounds up in both directions as layout does, so there are as many tile records as it will ask
  // for.
  const std::size_t tiles = ((p.width + p.tile_width - 1) / p.tile_width) * ((p.height + p.tile_height - 1) / p.tile_height);
  for (std::size_t i = 0; i < tiles; ++i) {
    // Tile record: marker, payload length, data size, index and two zero bytes. The size is 4
    // because the tile has four planes of one byte each.
    be16(0xFF01), be16(8), be32(4), be16(static_cast<std::uint32_t>(i)), be16(0);
    for (std::uint32_t pl = 0; pl < 4; ++pl) {
      // The plane's index goes into the top four bits, and bit 27 is the coding flag, without
      // which validate_planes would refuse the plane before the length check is reached.
      be16(0xFF02), be16(8), be32(1), be32(pl << 28 | 1u << 27);
      be16(0xFF03), be16(8), be32(1), be32(0);
      data.push_back(0);
    }
  }
  // Fills the header with zeros, which layout accepts after the last record. The records must fit
  // in sample_header_size, or this would cut them: a tile takes 108 bytes, so three tiles take 324
  // of the 1024 used below.
  header.resize(p.sample_header_size, 0);
  header.insert(header.end(), data.begin(), data.end());
  return header;
}

// Checks tile placement at a realistic size without real image data. Width 2048 does not divide
// 6000, so the third tile is 6000 - 4096 = 1904 wide.
TEST(CrxHeader, TilesOfALargeImage) {
  crx::Params p;
  p.version = 0x100;
  p.planes = 4;
  p.bits = 14;
  p.width = 6000;
  p.height = 4000;
  p.tile_height = 4000;
  p.sample_header_size = 1024;
  const struct {
    std::uint32_t tile_width;
    std::vector<std::uint64_t> xs, widths;
  } cases[] = {{3000, {0, 3000}, {3000, 3000}}, {2048, {0, 2048, 4096}, {2048, 2048, 1904}}};
  for (const auto& c : cases) {
    p.tile_width = c.tile_width;
    auto tiles = crx::layout(skeleton(p), p);
    ASSERT_TRUE(tiles) << tiles.error().message();
    std::vector<std::uint64_t> xs, widths;
    for (const auto& t : *tiles) xs.push_back(t.x), widths.push_back(t.width);
    EXPECT_EQ(xs, c.xs);
    EXPECT_EQ(widths, c.widths);
    // The planes are there, the pixels are not: refused before any
    // allocation.
    EXPECT_EQ(error_of(crx::validate(skeleton(p), p)), "corrupt raw data: Canon CRX: sample too short for the image");
  }
}

// Fixes the offset between decoded values and stored samples, half the range or 8192 at 14 bits,
// and what happens to results outside the range.
TEST(CrxDecode, Levels) {
  // Lossless: a value one below the range is refused; wavelet: clamped.
  enc::Options o{.width = 4, .height = 2, .tile_width = 4, .tile_height = 2, .bits = 14};
  std::vector<std::uint16_t> m(8, 0);
  auto s = enc::encode(m, o);
  EXPECT_EQ(crx::decode(s.sample, s.params).value(), m);
  std::vector<std::vector<std::uint8_t>> bands;
  for (int p = 0; p < 4; ++p) {
    // Plane 2 gets -8193, and -8193 + 8192 = -1 is below the range. The other planes stay valid,
    // so one bad sample is enough to refuse the image.
    std::vector<std::int32_t> v = {p == 2 ? -8193 : 0, 0};
    bands.push_back(enc::lossless_plane(v, 2, 1));
  }
  // Given a list of coded bands, the writer stores those in place of the ones it would make from
  // the mosaic. The list runs tile by tile, then plane by plane, then band by band.
  s = enc::encode(m, o, &bands);
  EXPECT_EQ(error_of(crx::decode(s.sample, s.params)),
            "corrupt raw data: Canon CRX: decoded sample outside its bit depth");
  // bits 14: a decoded 0 is 8192.
  bands.clear();
  for (int p = 0; p < 4; ++p) bands.push_back(enc::lossless_plane(std::vector<std::int32_t>{0, 0}, 2, 1));
  s = enc::encode(m, o, &bands);
  EXPECT_EQ(crx::decode(s.sample, s.params).value(), std::vector<std::uint16_t>(8, 8192));

  // A wavelet plane whose only non-zero band is band 0: a constant plane of
  // the band's value times the step; below zero it is clamped.
  enc::Options w{.width = 16, .height = 8, .tile_width = 16, .tile_height = 8, .levels = 3, .q = 24};
  // Each of the four colour planes is half the image each way, 8 x 4, and the band sizes are asked
  // for that plane, not for the image.
  auto sizes = crx::band_sizes(8, 4, false, false);
  bands.clear();
  for (int p = 0; p < 4; ++p)
    for (std::size_t b = 0; b < 10; ++b) {
      const std::size_t n = sizes[b].first * sizes[b].second;
      if (b == 0) {
        // Band 0 is coded like a lossless plane even inside a wavelet sample; the other nine use
        // the detail band coder.
        bands.push_back(enc::lossless_plane(std::vector<std::int32_t>(n, p == 3 ? -1000 : 12), sizes[b].first, sizes[b].second));
      } else {
        bands.push_back(enc::high_band(std::vector<std::int32_t>(n, 0), sizes[b].first, sizes[b].second));
      }
    }
  s = enc::encode(std::vector<std::uint16_t>(128, 0), w, &bands);
  auto out = crx::decode(s.sample, s.params);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ((*out)[0], 8192 + 120);
  // Index 17 is row 1, column 1 of the 16-wide mosaic, the place in each 2 x 2 cell that plane 3
  // fills.
  EXPECT_EQ((*out)[17], 0);  // plane 3, clamped
}

// Shows that a band coded one column wider than computed still decodes to the right image, and
// that a band which fits no width is reported with its tile, plane and band.
TEST(CrxDecode, BandWidthsAndPlaneErrors) {
  enc::Options o{.width = 32, .height = 8, .tile_width = 16, .tile_height = 8, .levels = 3};
  auto m = mosaic(32, 8, 14, 3);
  auto clean = enc::encode(m, o);
  ASSERT_EQ(crx::decode(clean.sample, clean.params).value(), m);
  // Re-code band 5 of every plane of the first tile at its width + 1 (the
  // extra column holds large values, so its own width leaves data over).
  std::vector<std::vector<std::uint8_t>> bands;
  const auto sizes = crx::band_sizes(8, 4, false, true);
  // Appends the coded bands of one 16-wide tile, four planes of ten bands each, to the shared
  // list. Calls must therefore follow tile order, and the list has to be cleared before it is
  // built again.
  auto tile_bands = [&](std::size_t tx, bool left, bool right) {
    for (std::size_t p = 0; p < 4; ++p) {
      std::vector<std::int32_t> plane(8 * 4);
      for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t c = 0; c < 8; ++c)
          plane[r * 8 + c] = static_cast<std::int32_t>(m[(2 * r + p / 2) * 32 + tx + 2 * c + p % 2]) - 8192;
      auto f = enc::forward(plane, 8, 4, 3, left, right);
      for (std::size_t b = 0; b < 10; ++b) {
        if (b == 0) {
          bands.push_back(enc::lossless_plane(f[b].values, f[b].width, f[b].height));
        } else if (b == 5 && tx == 0) {
          // Rebuilds the band row by row with 40000 as a fourth column. Read at the computed width
          // of 3, its rows would fall out of step with the data.
          std::vector<std::int32_t> wide;
          for (std::size_t r = 0; r < f[b].height; ++r) {
            wide.insert(wide.end(), f[b].values.begin() + static_cast<std::ptrdiff_t>(r * f[b].width),
                        f[b].values.begin() + static_cast<std::ptrdiff_t>((r + 1) * f[b].width));
            wide.push_back(40000);
          }
          bands.push_back(enc::high_band(wide, f[b].width + 1, f[b].height));
        } else {
          bands.push_back(enc::high_band(f[b].values, f[b].width, f[b].height));
        }
      }
    }
  };
  // Guards the setup: the comparison below means what it says only if the computed width really is
  // 3.
  ASSERT_EQ(sizes[5].first, 3u);
  tile_bands(0, false, true);
  tile_bands(16, true, false);
  auto wide = enc::encode(m, o, &bands);
  auto back = crx::decode(wide.sample, wide.params);
  ASSERT_TRUE(back) << back.error().message();
  // The mosaic comes back unchanged, so the extra column did not leak into the picture.
  EXPECT_EQ(*back, m);

  // A band that decodes at none of the widths; plane 3 of the second tile.
  bands.clear();
  tile_bands(0, false, true);
  tile_bands(16, true, false);
  // With ten bands to a plane and four planes to a tile, plane number 7 is plane 3 of the second
  // tile, and this is its band 8.
  bands[10 * 7 + 8] = Buf{0xFF, 0xFF, 0xFF};
  auto broken = enc::encode(m, o, &bands);
  EXPECT_EQ(error_of(crx::decode(broken.sample, broken.params)),
            "corrupt raw data: Canon CRX tile (16, 0), plane 3: corrupt raw data: Canon CRX band 8: unsupported geometry "
            "or corrupt entropy");
  // The header is intact, and validate does not decode bands, so the damage goes unnoticed here.
  EXPECT_EQ(error_of(crx::validate(broken.sample, broken.params)), "ok");
}

// patched applies byte edits to a coded sample's header.
crx::Params with(crx::Params p, auto edit) {
  edit(p);
  return p;
}

// Each row makes one kind of change to a good sample or its parameters and expects one exact
// message. Since the checks run in a fixed order, an edit has to leave the earlier ones satisfied
// to reach the one it is meant for.
TEST(CrxHeader, Refusals) {
  enc::Options o{.width = 16, .height = 8, .tile_width = 16, .tile_height = 8};
  auto m = mosaic(16, 8, 14, 9);
  const auto good = enc::encode(m, o);
  auto put16 = [](Buf& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
  };
  auto put32 = [](Buf& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  // Start of the last band record, plane 3, band 0. In each record the size is at + 4; in plane
  // and band records the flags word is at + 8.
  const std::size_t last_band = enc::band_record(o, 3, 0);
  const struct {
    const char* name;
    std::function<void(Buf&)> edit;
    const char* error;
  } cases[] = {
      {"spare zero bytes", [](Buf&) {}, "ok"},
      {"a non-zero spare byte", [&](Buf& b) { b[good.params.sample_header_size - 1] = 1; },
       "corrupt raw data: Canon CRX: unexpected bytes after tile headers"},
      {"ff11 in a version 0x100 header", [&](Buf& b) { put16(b, 0, 0xFF11); },
       "unsupported raw variant: Canon CRX ff11/ff12/ff13 marker family"},
      {"a wrong marker", [&](Buf& b) { put16(b, 0, 0xFF05); }, "corrupt raw data: Canon CRX: unexpected tile/plane/band marker"},
      {"a wrong length", [&](Buf& b) { put16(b, 2, 9); }, "unsupported raw variant: Canon CRX marker 0xff01 header length 9"},
      {"tile index", [&](Buf& b) { put16(b, 8, 1); }, "corrupt raw data: Canon CRX: tile index out of sequence"},
      {"plane index", [&](Buf& b) { b[enc::plane_record(o, 1) + 8] = 0x28; },
       "corrupt raw data: Canon CRX: plane index out of sequence"},
      {"a second band where a plane is expected", [&](Buf& b) { put16(b, enc::plane_record(o, 1), 0xFF03); },
       "corrupt raw data: Canon CRX: unexpected tile/plane/band marker"},
      {"plane coding flag", [&](Buf& b) { b[enc::plane_record(o, 2) + 8] = 0x20; },
       "unsupported raw variant: Canon CRX plane coding flags"},
      {"partial band", [&](Buf& b) { b[last_band + 8] |= 0x08; }, "unsupported raw variant: Canon CRX partial subband coding"},
      {"band padding larger than the band",
       [&](Buf& b) {
         std::uint32_t size = static_cast<std::uint32_t>(b[last_band + 4]) << 24 | b[last_band + 5] << 16 |
                              b[last_band + 6] << 8 | b[last_band + 7];
         // The low 19 bits, the padding, are set one above the band's size, and the shifted 4 goes
         // into the quantization field beside them.
         put32(b, last_band + 8, (size + 1) | 4u << 19);
       },
       "corrupt raw data: Canon CRX: invalid band padding"},
      {"tile one byte short of the sample", [&](Buf& b) { b.push_back(0); },
       "corrupt raw data: Canon CRX: tile sizes do not cover the sample"},
      {"tile past the sample", [&](Buf& b) { b.pop_back(); }, "corrupt raw data: Canon CRX: tile data outside sample"},
      {"band past the plane", [&](Buf& b) { put32(b, last_band + 4, 1u << 20); },
       "corrupt raw data: Canon CRX: band size exceeds plane"},
      {"bands short of the plane",
       [&](Buf& b) {
         // Adds one to a size field in place. It reads just the low two bytes, which is enough
         // while the sizes of this small sample stay below 65535.
         auto grow = [&](std::size_t at) {
           put32(b, at, (static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3]) + 1);
         };
         grow(4);  // the tile
         // The tile, its last plane and the sample all grow by one byte, so the outer sums still
         // agree and the band sum is the first to fail.
         grow(enc::plane_record(o, 3) + 4);
         b.push_back(0);
       },
       "corrupt raw data: Canon CRX: band sizes do not sum to plane size"},
      {"header cut inside a record", [&](Buf& b) { b.resize(20); }, "corrupt raw data: Canon CRX: truncated tile headers"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so edits do not add up.
    Buf sample = good.sample;
    c.edit(sample);
    EXPECT_EQ(error_of(crx::validate(sample, good.params)), c.error) << c.name;
  }
  // Padding equal to the band's size: accepted by the layout (the band then
  // holds no code at all).
  {
    // The boundary of the padding check: one byte more is refused in the table above.
    Buf sample = good.sample;
    std::uint32_t size = static_cast<std::uint32_t>(sample[last_band + 6]) << 8 | sample[last_band + 7];
    put32(sample, last_band + 8, size | 4u << 19);
    EXPECT_TRUE(crx::layout(sample, good.params));
  }
  // The sample stays untouched here, so each refusal comes from the changed parameters. In the
  // tile count row, 33000 / 32 rounds up to 1032, above the limit of 1024. In the last row, width
  // 32 asks for a second tile, and the reader finds spare zeros where its marker should be.
  const struct {
    const char* name;
    crx::Params p;
    const char* error;
  } params[] = {
      {"version", with(good.params, [](auto& p) { p.version = 0x300; }),
       "unsupported raw variant: Canon CRX version 0x300, encoding 0, 4 planes, 0 wavelet levels"},
      {"levels", with(good.params, [](auto& p) { p.levels = 2; }),
       "unsupported raw variant: Canon CRX version 0x100, encoding 0, 4 planes, 2 wavelet levels"},
      {"bits", with(good.params, [](auto& p) { p.bits = 18; }), "unsupported raw variant: Canon CRX 18-bit samples"},
      {"vertical tiles", with(good.params, [](auto& p) { p.levels = 3, p.tile_height = 4; }),
       "unsupported raw variant: Canon CRX C-RAW with vertical tiles"},
      {"version 0x200 lossless", with(good.params, [](auto& p) { p.version = 0x200; }),
       "unsupported raw variant: Canon CRX version 0x200 requires a single-tile 14-bit Bayer C-RAW image"},
      {"median header", with(good.params, [](auto& p) { p.extended_bits = 14; }),
       "unsupported raw variant: Canon CRX extended median-bit-depth header"},
      {"edge", with(good.params, [](auto& p) { p.width = 65538; }), "limit exceeded: CRX image edge"},
      {"size", with(good.params, [](auto& p) { p.width = 20000, p.height = 10001; }), "limit exceeded: CRX image size"},
      {"odd tile", with(good.params, [](auto& p) { p.tile_width = 15; }),
       "corrupt raw data: Canon CRX: invalid Bayer tile dimensions"},
      {"tile count", with(good.params, [](auto& p) { p.width = 33000, p.tile_width = 32, p.height = 2, p.tile_height = 2; }),
       "limit exceeded: CRX tile count"},
      {"header size", with(good.params, [](auto& p) { p.sample_header_size = 1048577; }), "limit exceeded: CRX header size"},
      {"more tiles than records", with(good.params, [](auto& p) { p.width = 32; }),
       "corrupt raw data: Canon CRX: unexpected tile/plane/band marker"},
  };
  for (const auto& c : params) EXPECT_EQ(error_of(crx::validate(good.sample, c.p)), c.error) << c.name;

  // Version 0x200: QP map checks run in validate.
  enc::Options v2{.width = 32, .height = 8, .tile_width = 32, .tile_height = 8, .version = 0x200, .levels = 3, .qp = 200};
  auto bad_qp = enc::encode(mosaic(32, 8, 14, 4), v2);
  EXPECT_EQ(error_of(crx::validate(bad_qp.sample, bad_qp.params)), "unsupported raw variant: Canon CRX adaptive QP value 200");
  v2.qp = 150;
  auto ok = enc::encode(mosaic(32, 8, 14, 4), v2);
  Buf flags = ok.sample;
  // Byte 10 of the sample is payload byte 6 of the tile record, after the four bytes of marker and
  // length. Layout requires 0x40 there in version 0x200.
  flags[10] = 0x41;
  EXPECT_EQ(error_of(crx::validate(flags, ok.params)), "unsupported raw variant: Canon CRX adaptive quantization tile header");
}

}  // namespace crx_test
