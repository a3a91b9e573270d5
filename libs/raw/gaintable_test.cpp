/*
 * Checks the gain table map's parser, writer and placement arithmetic against tag bytes built by
 * hand. A small byte builder appends fields in either byte order, the tests feed its output to the
 * parser, and accepted maps are written back and compared with the same bytes or parsed again. The
 * malformed inputs are mostly valid tags with one thing changed, so a refusal points at a single
 * rule. The last test sends a map through a whole DNG write and decode, once per tag form.
 */
#include "raw/gaintable.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "raw/dev_testing.hpp"
#include "raw/dngwrite.hpp"
#include "raw/probe.hpp"

namespace raw::gaintable {
namespace {

// Tag bytes in either form and byte order.
struct Tag {
  // Must be set before the first append: bytes already in b are not reordered.
  bool big = false;
  std::vector<std::uint8_t> b;
  Tag& u32(std::uint32_t v) {
    // The value 0x01020304 becomes 01 02 03 04 when big and 04 03 02 01 otherwise.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (big ? 24 - 8 * i : 8 * i)));
    return *this;
  }
  Tag& f32(float v) { return u32(std::bit_cast<std::uint32_t>(v)); }
  Tag& f64(double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    const auto hi = static_cast<std::uint32_t>(bits >> 32), lo = static_cast<std::uint32_t>(bits);
    // The two halves swap as well as the bytes within them; swapping only inside each u32 would
    // give a mixed order that is neither endianness.
    return big ? u32(hi).u32(lo) : u32(lo).u32(hi);
  }
  Tag& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Tag& u16(std::uint16_t v) {
    if (big) {
      b.push_back(static_cast<std::uint8_t>(v >> 8));
      b.push_back(static_cast<std::uint8_t>(v));
    } else {
      b.push_back(static_cast<std::uint8_t>(v));
      b.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return *this;
  }
  Tag& header(std::uint32_t v, std::uint32_t h, std::uint32_t n, double sv = 0.5, double sh = 0.5) {
    // Points v and h, spacing v and h, origin v (0) and h (0.25), then points n. With the five
    // weights this makes 4 + 4 + 32 + 4 + 20 = 64 bytes, and callers append the rest.
    u32(v).u32(h).f64(sv).f64(sh).f64(0.0).f64(0.25).u32(n);
    for (float w : {0.25f, 0.5f, 0.25f, 0.0f, 0.0f}) f32(w);
    return *this;
  }
};

TEST(GainTableMap, FirstFormLengthAndByteOrders) {
  Tag t;
  t.header(2, 3, 2);
  // 2 x 3 x 2 points need 12 gains, running from 1.0 to 1 + 0.5 * 11 = 6.5.
  for (int i = 0; i < 12; ++i) t.f32(1.0f + 0.5f * static_cast<float>(i));
  const auto m = GainTableMap::parse(t.b, false, false);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->points_v, 2u);
  EXPECT_EQ(m->points_h, 3u);
  EXPECT_EQ(m->points_n, 2u);
  EXPECT_EQ(m->origin_h, 0.25);
  EXPECT_EQ(m->input_weights[1], 0.5f);
  EXPECT_EQ(m->gamma, 1.0f);
  EXPECT_EQ(m->gains[11], 6.5f);
  // The length has to match exactly: one byte too many is refused just like one too few.
  auto longer = t.b;
  longer.push_back(0);
  EXPECT_FALSE(GainTableMap::parse(longer, false, false));
  EXPECT_FALSE(GainTableMap::parse(std::span(t.b).first(t.b.size() - 1), false, false));
  // Written back in either order it reads the same.
  for (auto order : {tiff::ByteOrder::Little, tiff::ByteOrder::Big}) {
    const auto [second, bytes] = m->to_bytes(order);
    EXPECT_FALSE(second);
    // The input was built little-endian, so only that order can be compared byte for byte.
    if (order == tiff::ByteOrder::Little) {
      EXPECT_EQ(bytes, t.b);
    }
    EXPECT_EQ(GainTableMap::parse(bytes, order == tiff::ByteOrder::Big, false), m);
  }
  // A big-endian value handed over as little-endian is retried; the other
  // way round is not.
  Tag be{true, {}};
  be.header(1, 2, 1).f32(1.0f).f32(2.0f);
  EXPECT_TRUE(GainTableMap::parse(be.b, false, false));
  EXPECT_FALSE(GainTableMap::parse_in(be.b, false, false));
  EXPECT_FALSE(GainTableMap::parse(std::span(t.b), true, false));
}

TEST(GainTableMap, Limits) {
  // A 1 x 1 grid needs no spacing.
  Tag one;
  // The three appended values are the n = 3 gains of the single grid point.
  one.header(1, 1, 3, 0.0, 0.0).f32(1).f32(2).f32(3);
  EXPECT_TRUE(GainTableMap::parse(one.b, false, false));
  Tag zero_spacing;
  zero_spacing.header(2, 1, 1, 0.0, 0.0).f32(1).f32(2);
  EXPECT_FALSE(GainTableMap::parse(zero_spacing.b, false, false));
  Tag too_many;
  too_many.header(65, 64, 1);
  // Zero bytes stand in for all 65 * 64 = 4160 gains, so the length is right and the refusal comes
  // from the grid size.
  too_many.b.resize(too_many.b.size() + 65 * 64 * 4);
  EXPECT_FALSE(GainTableMap::parse(too_many.b, false, false));
  Tag negative;
  negative.header(1, 1, 1).f32(-1.0f);
  EXPECT_FALSE(GainTableMap::parse(negative.b, false, false));
  Tag neg_zero;
  // Negative zero has its sign bit set but does not compare below zero, so a check on the sign bit
  // would wrongly refuse it.
  neg_zero.header(1, 1, 1).f32(-0.0f);
  EXPECT_TRUE(GainTableMap::parse(neg_zero.b, false, false));
  Tag nan_weight;
  // Spelled out field by field because header() writes fixed weights; the NaN is the first weight.
  nan_weight.u32(1).u32(1).f64(0).f64(0).f64(0).f64(0).u32(1).f32(std::nanf("")).f32(0).f32(0).f32(0).f32(0).f32(1);
  EXPECT_FALSE(GainTableMap::parse(nan_weight.b, false, false));
}

// Extends the 64-byte header to 80 bytes with gain type, gamma and the gain range. The grid is 1 x
// 2 x 1, so the caller must append exactly two gains in the width of the type.
Tag second_form(std::uint32_t type, float gamma, float lo, float hi) {
  Tag t;
  t.header(1, 2, 1).u32(type).f32(gamma).f32(lo).f32(hi);
  return t;
}

TEST(GainTableMap, SecondForm) {
  auto eight = second_form(0, 2.2f, 0.5f, 2.0f);
  // Integer gains scale over the range: 0 gives the minimum 0.5 and 255 gives the maximum 2.0.
  eight.u8(0).u8(255);
  const auto m = GainTableMap::parse(eight.b, false, true);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->gains, (std::vector<float>{0.5f, 2.0f}));
  EXPECT_EQ(m->gamma, 2.2f);
  // Written back with 32-bit float gains, GainMin 0 and GainMax 1.
  const auto [second, bytes] = m->to_bytes(tiff::ByteOrder::Little);
  EXPECT_TRUE(second);
  auto expect = second_form(3, 2.2f, 0.0f, 1.0f);
  expect.f32(0.5f).f32(2.0f);
  EXPECT_EQ(bytes, expect.b);
  EXPECT_EQ(GainTableMap::parse(bytes, false, true), m);

  auto sixteen = second_form(1, 1.0f, 0.5f, 2.0f);
  // For 16-bit gains 65535 is the top code, so the result equals the 8-bit case.
  sixteen.u16(0).u16(65535);
  const auto m16 = GainTableMap::parse(sixteen.b, false, true);
  ASSERT_TRUE(m16);
  EXPECT_EQ(m16->gains, (std::vector<float>{0.5f, 2.0f}));
  EXPECT_FALSE(m16->to_bytes(tiff::ByteOrder::Little).first);  // gamma 1: the first form

  // Both ends of the accepted gamma range are inclusive.
  for (float g : {0.25f, 4.0f}) {
    auto t = second_form(3, g, 0, 1);
    t.f32(1).f32(1);
    EXPECT_TRUE(GainTableMap::parse(t.b, false, true)) << g;
  }
  // Values just outside either end fail, and so does NaN, which a plain pair of "below" and
  // "above" tests would let through.
  for (float g : {0.24f, 4.01f, std::nanf("")}) {
    auto t = second_form(3, g, 0, 1);
    t.f32(1).f32(1);
    EXPECT_FALSE(GainTableMap::parse(t.b, false, true)) << g;
  }
  auto type4 = second_form(4, 1, 0, 1);
  type4.f32(1).f32(1);
  EXPECT_FALSE(GainTableMap::parse(type4.b, false, true));
  // Half floats: 1.0 and 2.0 read; a negative or infinite one drops the map.
  auto half = second_form(2, 1, 0, 1);
  half.u16(0x3C00).u16(0x4000);
  EXPECT_EQ(GainTableMap::parse(half.b, false, true)->gains, (std::vector<float>{1.0f, 2.0f}));
  // As half floats 0xBC00 is -1.0 and 0x7C00 is +infinity. The first gain stays valid, so one bad
  // gain is enough to lose the map.
  for (std::uint16_t bad : {std::uint16_t{0xBC00}, std::uint16_t{0x7C00}}) {
    auto h = second_form(2, 1, 0, 1);
    h.u16(0x3C00).u16(bad);
    EXPECT_FALSE(GainTableMap::parse(h.b, false, true));
  }
  // One byte short of the 80-byte fixed part, so the cut falls inside the last range field, before
  // any gain.
  EXPECT_FALSE(GainTableMap::parse(std::span(eight.b).first(79), false, true));
}

TEST(GainTableMap, Placement) {
  const SourcePlacement id;
  EXPECT_EQ(id.active(0.2, 0.7), std::make_pair(0.2, 0.7));
  // Entries 0 to 3 keep the axes and mirror u, both, then v; entries 4 to 7 swap the axes first.
  // For example, 5 turns (0.2, 0.7) into (v, 1 - u) = (0.7, 0.8).
  const std::pair<double, double> want[8] = {{0.2, 0.7}, {0.8, 0.7}, {0.8, 0.3}, {0.2, 0.3},
                                             {0.7, 0.2}, {0.7, 0.8}, {0.3, 0.8}, {0.3, 0.2}};
  for (std::uint8_t o = 0; o < 8; ++o) {
    SourcePlacement p;
    p.orientation = o;
    const auto [u, v] = p.active(0.2, 0.7);
    // Mirroring computes 1 - x, which rounds in double precision, hence a tolerance instead of
    // equality.
    EXPECT_NEAR(u, want[o].first, 1e-15) << int(o);
    EXPECT_NEAR(v, want[o].second, 1e-15) << int(o);
  }
  // Offset plus scale times position: 0.1 + 2.0 * 0.25 = 0.6 and -0.5 + 0.5 * 0.5 = -0.25. Results
  // outside 0 to 1 are not clamped.
  SourcePlacement s{{0.1, -0.5}, {2.0, 0.5}, 0};
  EXPECT_EQ(s.active(0.25, 0.5), std::make_pair(0.6, -0.25));
}

TEST(GainTableMap, TravelsThroughADng) {
  RawImage img = testing::mosaic16(8, 8, Cfa::bayer_static("RGGB"), std::vector<std::uint16_t>(64, 1000));
  img.color.color_matrix1 = Mat3::IDENTITY;
  // Gamma 1 is written in the first form and 2.2 needs the second, so both go through the file.
  for (float gamma : {1.0f, 2.2f}) {
    GainTableMap m;
    m.points_v = 2;
    m.points_h = 2;
    m.points_n = 2;
    m.spacing_v = m.spacing_h = 1.0;
    m.input_weights = {0.25f, 0.5f, 0.25f, 0, 0};
    m.gamma = gamma;
    // 2 x 2 x 2 points, all different, so a swapped axis or a lost value would show in the
    // comparison.
    m.gains = {1, 1.5f, 2, 2.5f, 3, 3.5f, 4, 4.5f};
    img.color.look.gain_table = m;
    const auto bytes = dngwrite::write_dng(img, {});
    ASSERT_TRUE(bytes);
    const auto back = decode(*bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->color.look.gain_table, m);
  }
}

}  // namespace
}  // namespace raw::gaintable
