#include <gtest/gtest.h>

#include <random>

#include "raw/llvc.hpp"
#include "raw/vendor/testing/files.hpp"

namespace llvc_test {

using namespace raw::llvc;
namespace enc = raw::vendor::testing::arw6;

std::vector<std::uint8_t> pack(const std::vector<std::uint8_t>& bits) {
  std::vector<std::uint8_t> out((bits.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) out[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  return out;
}

std::vector<std::uint8_t> bits_of(const char* s) {
  std::vector<std::uint8_t> b;
  for (; *s; ++s)
    if (*s == '0' || *s == '1') b.push_back(static_cast<std::uint8_t>(*s - '0'));
  return b;
}

// Lines of every shape: zero runs inside and at the end, single groups,
// widths that are not multiples of four, large magnitudes, sign changes.
TEST(LlvcLines, EncodedLinesDecodeBack) {
  std::mt19937 rng(11);
  std::vector<std::vector<std::int32_t>> lines = {
      {0, 0, 0, 0}, {5}, {0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {-1, 1, -1, 1, 0, 0, 0, 0}, {8388607, -8388607, 0, 1, 2}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 7}};
  for (int n : {5, 64, 200, 768}) {
    std::vector<std::int32_t> l(static_cast<std::size_t>(n));
    for (auto& v : l) {
      const int kind = static_cast<int>(rng() % 6);
      v = kind < 2 ? 0 : static_cast<std::int32_t>(rng() % (1u << (rng() % 20))) * (rng() % 2 ? 1 : -1);
    }
    for (int z = n / 3; z < n / 3 + n / 4; ++z) l[static_cast<std::size_t>(z)] = 0;  // a long zero run
    lines.push_back(l);
  }
  // All lines one after another in one half.
  std::vector<std::uint8_t> bits;
  for (const auto& l : lines) enc::encode_line(l, bits);
  auto bytes = pack(bits);
  HalfReader r(bytes);
  for (const auto& l : lines) {
    auto got = vld_decode_line(r, bits.size(), l.size());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, l);
  }
  EXPECT_EQ(r.consumed(), bits.size());
}

TEST(LlvcLines, CodesAtTheirEdges) {
  // Four zeros: one bit.
  auto one = pack(bits_of("0"));
  HalfReader r(one);
  EXPECT_EQ(*vld_decode_line(r, 1, 4), (std::vector<std::int32_t>(4, 0)));
  EXPECT_EQ(r.consumed(), 1u);
  // Two groups: normal 0 (zero state), then a run with one group left reads
  // no count bits.
  auto two = pack(bits_of("00"));
  HalfReader r2(two);
  EXPECT_EQ(*vld_decode_line(r2, 2, 8), (std::vector<std::int32_t>(8, 0)));
  // n = 5 decodes two groups and keeps five values: DPT up to 1, magnitudes
  // 1 0 0 0, then DPT code 0, magnitudes 1 1 0 0 with signs (+), then (-, +).
  auto five = pack(bits_of("10 1 1000 0 0 1100 1 0"));
  HalfReader r5(five);
  EXPECT_EQ(*vld_decode_line(r5, 64, 5), (std::vector<std::int32_t>{1, 0, 0, 0, -1}));
  // Decreasing from DPT 3 with 1 1 0 0 ends at DPT 0 with no terminating bit.
  auto dec = pack(bits_of("10 001 011 000 000 000 11 00 0"));
  HalfReader rd(dec);
  EXPECT_EQ(*vld_decode_line(rd, 22, 8), (std::vector<std::int32_t>{3, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(rd.consumed(), 22u);
  // One bit short of the line.
  HalfReader rs(dec);
  EXPECT_EQ(vld_decode_line(rs, 21, 8).error().message(), "corrupt raw data: ARW6 VLD: past the end of its half");
  // 25 zeros where a DPT code is read; z = 24 gives DPT 25.
  std::vector<std::uint8_t> z25 = pack(bits_of("10 0000000000 0000000000 00000"));
  HalfReader rz2(z25);
  EXPECT_EQ(vld_decode_line(rz2, 64, 4).error().message(), "corrupt raw data: ARW6 VLD: DPT code exceeds MAX_DPT");
  std::vector<std::uint8_t> z24 = pack(bits_of("10 0000000000 0000000000 0000 1"));
  HalfReader rz3(z24);
  EXPECT_EQ(vld_decode_line(rz3, 64, 4).error().message(), "corrupt raw data: ARW6 VLD: DPT exceeds MAX_DPT");
  // Bytes past the data read as zero bits within the limit.
  std::vector<std::uint8_t> empty;
  HalfReader re(empty);
  EXPECT_EQ(*vld_decode_line(re, 8, 4), (std::vector<std::int32_t>(4, 0)));
}

TEST(LlvcWavelet, OneLineInverse) {
  std::vector<std::int32_t> out(1);
  inverse_1d(std::vector<std::int32_t>{7}, {}, 0, out);
  EXPECT_EQ(out[0], 7);
  inverse_1d({}, std::vector<std::int32_t>{-3}, 1, out);
  EXPECT_EQ(out[0], -3);
  std::vector<std::int32_t> two(2);
  inverse_1d(std::vector<std::int32_t>{10}, std::vector<std::int32_t>{4}, 0, two);
  EXPECT_EQ(two[0], 10 - (4 + 4 + 2) / 4);
  inverse_1d(std::vector<std::int32_t>{10}, std::vector<std::int32_t>{4}, 1, two);
  EXPECT_EQ(two[0], 4 + 8);  // high[0] + e[0], e[0] = 10 - 2
  // Forward then inverse gives the line back, both phases, odd and even
  // lengths, values near the 32-bit limits saturating instead of wrapping.
  std::mt19937 rng(3);
  for (std::uint32_t p : {0u, 1u})
    for (std::size_t n : {1u, 2u, 7u, 8u, 33u}) {
      std::vector<std::int32_t> x(n);
      for (auto& v : x) v = static_cast<std::int32_t>(rng() % 20000) - 10000;
      auto [lo, hi] = enc::forward_1d(x, p);
      EXPECT_EQ(lo.size(), (n + 1 - p) / 2);
      std::vector<std::int32_t> back(n);
      inverse_1d(lo, hi, p, back);
      EXPECT_EQ(back, x) << n << " " << p;
    }
  std::vector<std::int32_t> sat(2);
  inverse_1d(std::vector<std::int32_t>{2147483647}, std::vector<std::int32_t>{2147483647}, 1, sat);
  EXPECT_EQ(sat[0], 2147483647);
}

TEST(LlvcWavelet, BandShapes) {
  auto tall = lines(Plane::zeros(8, 5), Plane::zeros(8, 4), 0, true);
  ASSERT_TRUE(tall);
  EXPECT_EQ(tall->width, 8u);
  EXPECT_EQ(tall->height, 9u);
  EXPECT_EQ(lines(Plane::zeros(8, 5), Plane::zeros(8, 4), 1, true).error().message(),
            "corrupt raw data: ARW6 wavelet: band sizes do not match");
  EXPECT_EQ(lines(Plane::zeros(8, 1), Plane::zeros(8, 1), 2, true).error().message(),
            "corrupt raw data: ARW6 wavelet: band sizes do not match");
  EXPECT_EQ(lines(Plane::zeros(4, 1), Plane::zeros(3, 1), 0, true).error().message(),
            "corrupt raw data: ARW6 wavelet: band sizes do not match");
  Plane bad = Plane::zeros(4, 2);
  bad.samples.pop_back();
  EXPECT_EQ(lines(bad, Plane::zeros(4, 2), 2, true).error().message(),
            "corrupt raw data: ARW6 wavelet: plane size mismatch");
  EXPECT_TRUE(lines(Plane::zeros(0, 3), Plane::zeros(0, 3), 2, true));  // no lines: no phase check
  auto level = inverse_53_2d(Plane::zeros(2, 3), Plane::zeros(2, 2), Plane::zeros(2, 3), Plane::zeros(2, 2), 0);
  ASSERT_TRUE(level);
  EXPECT_EQ(level->width, 4u);
  EXPECT_EQ(level->height, 5u);
}

}  // namespace llvc_test
