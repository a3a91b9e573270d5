/*
 * Checks the ARW6 strip decoder from the outside in: whole strips made by the testing encoder,
 * then a strip inside an ARW file, then the tile table, the tile header and the single steps of
 * the tile decode. Several tests encode a mosaic, change or cut a few bytes and compare the exact
 * error text. Expected pixels are the mosaic passed through the decoder's own curve table, so that
 * table is first checked against fixed numbers.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "raw/vendor/arw.hpp"
#include "raw/vendor/arw6.hpp"
#include "raw/vendor/testing/files.hpp"

namespace arw6_test {

namespace arw6 = raw::vendor::arw6;
namespace enc = raw::vendor::testing::arw6;

// decode returns values that have already passed through the curve, so the expected image is the
// mosaic looked up in the same table. Each mosaic value is used as an index and is not
// range-checked here.
std::vector<std::uint16_t> through_curve(const std::vector<std::uint16_t>& m) {
  const auto& curve = raw::vendor::arw6_curve::table();
  std::vector<std::uint16_t> out(m.size());
  for (std::size_t i = 0; i < m.size(); ++i) out[i] = curve[m[i]];
  return out;
}

std::string error_of(std::span<const std::uint8_t> strip, std::uint64_t w, std::uint64_t h, bool info = false) {
  auto r = arw6::decode(strip, w, h, info);
  return r ? "ok" : r.error().message();
}

TEST(Arw6Curve, WorkedConstants) {
  const auto& t = raw::vendor::arw6_curve::table();
  const std::pair<int, int> points[] = {{0, 0},       {128, 128},   {1408, 1408}, {1422, 1422}, {1500, 1503},
                                        {1532, 1536}, {2000, 2338}, {2048, 2457}, {3000, 7979}, {3500, 16227},
                                        {4000, 33910}, {4095, 39077}};
  for (auto [x, v] : points) EXPECT_EQ(t[static_cast<std::size_t>(x)], v) << x;
  EXPECT_NE(t[1423], 1423);
  EXPECT_TRUE(std::is_sorted(t.begin(), t.end()));
}

TEST(Arw6, StripsDecodeToTheMosaic) {
  struct Case {
    const char* name;
    std::size_t w, h;
    std::vector<enc::Tile> tiles;
  };
  // A tile is x, y, width, height and shift, and the tiles of a case cover its image without gap
  // or overlap: in the second case columns 0 to 47 and 48 to 95 make up the 96.
  const Case cases[] = {
      {"one tile, shift 0", 64, 40, {{0, 0, 64, 40, 0}}},
      {"two tiles side by side, shifts 1 and 5", 96, 36, {{0, 0, 48, 36, 1}, {48, 0, 48, 36, 5}}},
      {"four tiles, shifts 2 to 4 and a tall first half", 64, 48,
       {{0, 0, 32, 24, 2}, {32, 0, 32, 24, 3}, {0, 24, 32, 24, 4}, {32, 24, 32, 24, 5}}},
      {"a short tile: only the first half has rows", 16, 14, {{0, 0, 16, 14, 5}}},
  };
  for (const Case& c : cases) {
    auto m = enc::mosaic(c.w, c.h, 5);
    auto strip = enc::strip(m, c.w, c.h, c.tiles);
    ASSERT_TRUE(strip) << c.name;
    auto got = arw6::decode(*strip, c.w, c.h, false);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, through_curve(m)) << c.name;
    auto info = arw6::decode(*strip, c.w, c.h, true);
    ASSERT_TRUE(info) << c.name;
    EXPECT_TRUE(info->empty());
  }
}

// Here the strip goes through the full ARW decoder, which also converts the levels. The file's
// 14-bit black of 512 comes out as 1024 and its white as 32766, twice 16383, with or without the
// white tag. The 32766 set as compression is a TIFF tag value and has nothing to do with that
// level.
TEST(Arw6, ArwFilesCarryTheStrip) {
  auto m = enc::mosaic(64, 40, 7);
  raw::vendor::testing::arw::Options o;
  o.width = 64;
  o.height = 40;
  o.compression = 32766;
  o.bits = 14;
  o.white = 16383;
  o.black = std::vector<std::uint16_t>{512, 512, 512, 512};
  o.chunks = {*enc::strip(m, 64, 40, {{0, 0, 64, 40, 1}})};
  auto img = raw::vendor::arw::decode(raw::vendor::testing::arw::file(o), false);
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(std::get<raw::Samples<std::uint16_t>>(img->data), through_curve(m));
  EXPECT_EQ(img->bits_per_sample, 16u);
  EXPECT_EQ(img->white_level, std::vector<float>{32766});
  EXPECT_EQ(img->black_level.pattern, (std::vector<float>{1024, 1024, 1024, 1024}));
  o.white.reset();
  EXPECT_EQ(raw::vendor::arw::decode(raw::vendor::testing::arw::file(o), true)->white_level, std::vector<float>{32766});
}

// table builds a tile table of rows (offset, x, y, w, h) for a strip of
// `length` bytes.
std::vector<std::uint8_t> table(std::uint32_t count, const std::vector<std::array<std::uint64_t, 5>>& rows,
                                std::size_t length) {
  // The buffer grows to hold the given rows even when length is smaller, so table(0, {}, 4) is 8
  // bytes long. The count need not match the rows, which lets a test claim 17 tiles and supply
  // none.
  std::vector<std::uint8_t> s(std::max<std::size_t>(length, 8 + 24 * rows.size()), 0);
  std::memcpy(s.data(), &count, 4);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    std::memcpy(s.data() + 8 + 24 * k, &rows[k][0], 8);
    for (int f = 1; f < 5; ++f) {
      const auto v = static_cast<std::uint32_t>(rows[k][static_cast<std::size_t>(f)]);
      // Field f lands at byte 4 + 4f of its row, so x, y, w and h sit at 8, 12, 16 and 20, right
      // after the 8-byte offset.
      std::memcpy(s.data() + 8 + 24 * k + 4 + 4 * static_cast<std::size_t>(f), &v, 4);
    }
  }
  return s;
}

TEST(Arw6, TileTableChecks) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> strip;
    std::uint64_t w, h;
    const char* want;
  };
  const std::uint64_t w = 32, h = 8;
  // One row ends at byte 8 + 24 = 32 and two rows at 56, hence the first offsets of 32 and 56. The
  // 17-tile strip is only 8 bytes long, yet the count is reported and not the truncation, so the
  // count is checked first. In the overlap case the second tile starts at column 14 while the
  // first runs to column 15. The two cases that pass the table show it by failing at the next
  // stage, the picture header.
  const std::vector<Case> cases = {
      {"three bytes", std::vector<std::uint8_t>(3, 1), w, h, "corrupt raw data: ARW6: truncated tile table"},
      {"one tile, 20 bytes", table(1, {}, 20), w, h, "corrupt raw data: ARW6: truncated tile table"},
      {"no tiles", table(0, {}, 4), w, h, "unsupported raw variant: ARW6 tile count outside 1..=16"},
      {"17 tiles", table(17, {}, 4), w, h, "unsupported raw variant: ARW6 tile count outside 1..=16"},
      {"second row missing", table(2, {{35, 0, 0, 16, 8}}, 40), w, h, "corrupt raw data: ARW6: truncated tile table"},
      {"offset past the strip", table(1, {{400, 0, 0, 32, 8}}, 100), w, h,
       "corrupt raw data: ARW6: tile offset outside the strip"},
      {"equal offsets", table(2, {{56, 0, 0, 16, 8}, {56, 16, 0, 16, 8}}, 100), w, h,
       "corrupt raw data: ARW6: tile offsets do not increase"},
      {"falling offset before bad geometry", table(2, {{60, 0, 0, 16, 8}, {56, 3, 0, 24, 8}}, 100), w, h,
       "corrupt raw data: ARW6: tile offsets do not increase"},
      {"width 24", table(1, {{32, 0, 0, 24, 8}}, 100), w, h, "unsupported raw variant: ARW6 tile geometry"},
      {"odd x", table(1, {{32, 1, 0, 16, 8}}, 100), w, h, "unsupported raw variant: ARW6 tile geometry"},
      {"outside the image", table(1, {{32, 16, 0, 32, 8}}, 100), w, h, "corrupt raw data: ARW6: tile outside the image"},
      {"too large", table(1, {{32, 0, 0, 65536, 32768}}, 100), 65536, 32768, "limit exceeded: ARW6 tile too large"},
      {"overlap", table(2, {{56, 0, 0, 16, 8}, {60, 14, 0, 16, 8}}, 100), w, h,
       "corrupt raw data: ARW6: tiles overlap"},
      {"not covering", table(1, {{32, 0, 0, 16, 8}}, 100), w, h, "corrupt raw data: ARW6: tiles do not cover the image"},
      {"touching tiles pass the table", table(2, {{56, 0, 0, 16, 8}, {60, 16, 0, 16, 8}}, 100), w, h,
       "corrupt raw data: ARW6: tile shorter than its picture header"},
      {"a whole-image tile passes the table", table(1, {{32, 0, 0, 32, 8}}, 40), w, h,
       "corrupt raw data: ARW6: tile shorter than its picture header"},
      {"far more samples than the strip can code", table(1, {{32, 0, 0, 4096, 4096}}, 100), 4096, 4096,
       "corrupt raw data: ARW6: strip too short for the image"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.strip, c.w, c.h), c.want) << c.name;
}

TEST(Arw6, TileHeaderChecks) {
  auto m = enc::mosaic(32, 16, 2);
  auto strip = *enc::strip(m, 32, 16, {{0, 0, 32, 16, 0}});
  std::vector<std::uint8_t> tile(strip.begin() + 32, strip.end());
  EXPECT_TRUE(arw6::parse_tile_header(tile, 32, 16));
  EXPECT_EQ(arw6::parse_tile_header(std::span(tile).first(15), 32, 16).error().message(),
            "corrupt raw data: ARW6: tile shorter than its picture header");
  EXPECT_EQ(arw6::parse_tile_header(std::span(tile).first(40), 32, 16).error().message(),
            "corrupt raw data: ARW6: truncated group table");
  // The tile was made for 16 rows and stores VS 8. Asked for 8 rows, the parser refuses that same
  // value, so the header has to agree with the size given in the tile table.
  EXPECT_EQ(arw6::parse_tile_header(tile, 32, 8).error().message(),
            "unsupported raw variant: ARW6 picture header variant (HS 32, VS 8, BBD 16, NC 3, NW 3, NP 0b1000000000)");
  auto count = tile;
  count[48] = 2;
  EXPECT_EQ(arw6::parse_tile_header(count, 32, 16).error().message(), "unsupported raw variant: ARW6 group stream count");
  auto big = tile;
  big[49] = 0x7F;  // stream 0 far longer than the tile
  EXPECT_EQ(arw6::parse_tile_header(big, 32, 16).error().message(), "corrupt raw data: ARW6: stream outside the tile");
  // Stream 0 starts at byte 128 of the tile. Its first two bytes give the index size, the same
  // field that is zeroed in stream 12 further down.
  auto sizes = tile;
  sizes[128 + 1] = 0xFF;  // stream 0's header claims more index units than it has
  EXPECT_EQ(arw6::parse_tile_header(sizes, 32, 16).error().message(),
            "corrupt raw data: ARW6: stream header sizes exceed the stream");
  // The last stream may end exactly at the end of the tile.
  auto header = *arw6::parse_tile_header(tile, 32, 16);
  // start and size count units of 16 bytes, so this is the end of the last stream in bytes.
  EXPECT_EQ(16 * (header.streams.back().start + header.streams.back().size), tile.size());
  EXPECT_EQ(arw6::parse_tile_header(std::span(tile).first(tile.size() - 16), 32, 16).error().message(),
            "corrupt raw data: ARW6: stream outside the tile");

  // Damage in a tile: the info-only pass sees a broken index table too.
  auto damaged = strip;
  const auto& s12 = header.streams[12];
  damaged[32 + 16 * s12.start + 0] = 0;  // index size 0: too small for the TUs
  damaged[32 + 16 * s12.start + 1] = 0;
  EXPECT_NE(error_of(damaged, 32, 16, true), "ok");
}

TEST(Arw6, FirstFailingTileInTableOrderWins) {
  auto m = enc::mosaic(64, 16, 3);
  std::vector<enc::Tile> tiles = {{0, 0, 16, 16, 0}, {16, 0, 16, 16, 1}, {32, 0, 16, 16, 2}, {48, 0, 16, 16, 3}};
  auto strip = *enc::strip(m, 64, 16, tiles);
  auto offset = [&](std::size_t k) {
    std::uint64_t v;
    std::memcpy(&v, strip.data() + 8 + 24 * k, 8);
    return v;
  };
  auto damaged = strip;
  // Byte 9 is the low byte of HS: 16 is 0x10, and flipping the lowest bit gives 17, the number the
  // message must show.
  damaged[offset(1) + 9] ^= 0x01;  // tile 1: HS 16 becomes another width
  damaged[offset(3) + 48] = 9;     // tile 3: a group count
  EXPECT_EQ(error_of(damaged, 64, 16), "unsupported raw variant: ARW6 picture header variant (HS 17, VS 8, BBD 16, "
                                       "NC 3, NW 3, NP 0b1000000000)");
}

TEST(Arw6, HalvesAndRows) {
  EXPECT_EQ(arw6::tu_count(7, 5), 1u);
  EXPECT_EQ(arw6::tu_count(2000, 0), 126u);
  const auto p = arw6::phases(0);
  // A height of 2000 gives 126 TUs, and at two halves each the last two are 250 and 251. Half 250
  // keeps six rows, 1994 to 1999, as end_row is one past the last; half 251 has none and must come
  // back as an empty range.
  auto last = arw6::half_layout(250, 0, 2000, p);
  EXPECT_EQ(last.first_row, 1994u);
  EXPECT_EQ(last.end_row, 2000u);
  auto empty = arw6::half_layout(251, 0, 2000, p);
  EXPECT_EQ(empty.first_row, empty.end_row);
  // With phase 1 an odd row r goes to the low band as row (r - 1) / 2 and an even one to the high
  // band as r / 2. So 3 and 5 become low rows 1 and 2, and 4 and 6 become high rows 2 and 3.
  auto [low, high] = arw6::split(std::vector<std::uint64_t>{3, 4, 5, 6}, 1);
  EXPECT_EQ(low, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(high, (std::vector<std::uint64_t>{2, 3}));
  auto [l0, h0] = arw6::split(std::vector<std::uint64_t>{0}, 1);
  EXPECT_TRUE(l0.empty());
  EXPECT_EQ(h0, (std::vector<std::uint64_t>{0}));
  const std::uint32_t table[6][3] = {{0, 1, 1}, {1, 1, 1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  for (std::uint32_t s = 0; s < 6; ++s) {
    auto ph = arw6::phases(s);
    EXPECT_EQ((std::array<std::uint32_t, 3>{ph.p1, ph.p2, ph.p3}),
              (std::array<std::uint32_t, 3>{table[s][0], table[s][1], table[s][2]}));
  }
  // An index table of 5-byte entries for 4 TUs needs 20 bytes.
  std::vector<std::uint8_t> tile(64, 0);
  arw6::StreamRef ref{0, 3, 1, 1, 0, 0};
  EXPECT_EQ(arw6::stream_halves(tile, ref, 4).error().message(),
            "corrupt raw data: ARW6: index table too small for the tile's TUs");
}

TEST(Arw6, DequantiseAndFill) {
  // A row is m, q and the expected value. q 0 leaves m alone, m 0 stays 0, and the sign only
  // mirrors the result. The steps are uneven: with q 2, m of 1, 2 and 3 gives 5, 10 and 13, so a
  // plain shift would not pass.
  const std::int32_t cases[][3] = {{1, 1, 2}, {2, 1, 5}, {3, 1, 6}, {-3, 1, -6}, {1, 2, 5},
                                   {2, 2, 10}, {3, 2, 13}, {0, 5, 0}, {9, 0, 9}};
  for (auto [m, q, want] : cases) EXPECT_EQ(arw6::dequantise(m, static_cast<std::uint32_t>(q)), want) << m << " " << q;
  // 2^30 times 4 is 2^32, too large for 32 bits, so the result stops at 2147483647. The negative
  // limit is -2147483647 and not one lower, which keeps the two signs symmetric.
  EXPECT_EQ(arw6::dequantise(1 << 30, 2), 2147483647);
  EXPECT_EQ(arw6::dequantise(-(1 << 30), 2), -2147483647);

  raw::llvc::Plane a = raw::llvc::Plane::zeros(2, 2), b = a, c = a;
  const std::vector<std::uint64_t> low = {1}, high = {0};
  arw6::Lines lines = {{1, 2, 3}, {4}};
  // Lines are handed out in band order, one per listed row: a needs the first, b the second and c
  // the third. Only two exist, so the call fails.
  EXPECT_EQ(arw6::fill({arw6::BandRows{&a, &low, 0}, arw6::BandRows{&b, &high, 1}, arw6::BandRows{&c, &high, 0}}, lines)
                .error()
                .message(),
            "corrupt raw data: ARW6: half holds fewer lines than rows");
  lines.push_back({5, 6});
  lines.push_back({7, 8});  // left over: ignored
  ASSERT_TRUE(arw6::fill({arw6::BandRows{&a, &low, 0}, arw6::BandRows{&b, &high, 1}, arw6::BandRows{&c, &high, 0}}, lines));
  // Line {1, 2, 3} goes to row 1 of a, which is two wide, so the 3 is dropped. Line {4} goes to
  // row 0 of b with q 1, where 4 becomes 9 and the absent second value stays 0. c has q 0 and
  // takes 5 and 6 as they are.
  EXPECT_EQ(a.samples, (std::vector<std::int32_t>{0, 0, 1, 2}));
  EXPECT_EQ(b.samples, (std::vector<std::int32_t>{9, 0, 0, 0}));
  EXPECT_EQ(c.samples, (std::vector<std::int32_t>{5, 6, 0, 0}));
  const std::vector<std::uint64_t> outside = {2};
  EXPECT_EQ(arw6::fill({arw6::BandRows{&a, &outside, 0}, arw6::BandRows{&b, &high, 1}, arw6::BandRows{&c, &high, 0}}, lines)
                .error()
                .message(),
            "corrupt raw data: ARW6: band row outside its band");
}

TEST(Arw6, MosaicReconstruction) {
  using raw::llvc::Plane;
  const auto& curve = raw::vendor::arw6_curve::table();
  auto planes = [](std::int32_t c0, std::int32_t e) {
    arw6::TilePlanes p{Plane::zeros(2, 2), Plane::zeros(2, 2), Plane::zeros(2, 2), Plane::zeros(2, 2)};
    std::fill(p.c0.samples.begin(), p.c0.samples.end(), c0);
    std::fill(p.residual.samples.begin(), p.residual.samples.end(), e);
    return p;
  };
  EXPECT_EQ(*arw6::reconstruct(planes(0, 0)), std::vector<std::uint16_t>(16, 0));
  EXPECT_EQ(*arw6::reconstruct(planes(100, 0)), std::vector<std::uint16_t>(16, 100));
  auto eight = *arw6::reconstruct(planes(0, 8));
  // The output is 4 wide, so indexes 0, 1, 4 and 5 are the top-left 2 x 2 block. A residual of 8
  // spreads as 2, 0, 4 and 2 before the curve.
  EXPECT_EQ((std::vector<std::uint16_t>{eight[0], eight[1], eight[4], eight[5]}),
            (std::vector<std::uint16_t>{curve[2], curve[0], curve[4], curve[2]}));
  auto bad = planes(0, 0);
  bad.c2 = Plane::zeros(2, 1);
  EXPECT_EQ(arw6::reconstruct(bad).error().message(), "corrupt raw data: ARW6: plane size mismatch");
}

}  // namespace arw6_test
