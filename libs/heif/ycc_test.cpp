#include "heif/ycc.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "heif/orient.hpp"

namespace {

using heif::ycc::Picture;
using heif::ycc::Planes;

// flat: a w x h picture with one luma and one chroma value everywhere.
Picture flat(std::uint32_t w, std::uint32_t h, std::uint8_t format, std::uint8_t depth, std::uint16_t y,
             std::uint16_t cb, std::uint16_t cr) {
  Picture p;
  p.width = w;
  p.height = h;
  p.chroma_format = format;
  p.bit_depth = depth;
  p.luma_stride = w;
  p.luma.assign(std::size_t{w} * h, y);
  if (format != 0) {
    const std::uint32_t cw = format == 3 ? w : (w + 1) / 2, ch = format == 1 ? (h + 1) / 2 : h;
    p.chroma_stride = cw;
    p.cb.assign(std::size_t{cw} * ch, cb);
    p.cr.assign(std::size_t{cw} * ch, cr);
  }
  return p;
}

std::vector<std::uint16_t> convert(const Picture& p, std::uint16_t matrix, bool full, bool alpha = false,
                                   bool odd = false) {
  const std::vector<Picture> one{p};
  auto out = heif::ycc::to_rgb16(Planes::single(one), matrix, full, alpha, odd);
  return out ? std::vector<std::uint16_t>(out->begin(), out->end()) : std::vector<std::uint16_t>{};
}

TEST(Ycc, FlatColours) {
  struct Case {
    const char* name;
    std::uint8_t depth;
    std::uint16_t matrix;
    bool full;
    std::uint16_t y, cb, cr;
    std::array<std::uint16_t, 3> want;
  };
  const Case cases[] = {
      {"8-bit limited BT.601 black", 8, 6, false, 16, 128, 128, {0, 0, 0}},
      {"8-bit limited BT.601 white", 8, 6, false, 235, 128, 128, {65535, 65535, 65535}},
      {"8-bit limited below black clips", 8, 6, false, 4, 128, 128, {0, 0, 0}},
      {"8-bit full BT.709 white", 8, 1, true, 255, 128, 128, {65535, 65535, 65535}},
      {"8-bit full BT.709 grey", 8, 1, true, 128, 128, 128, {32896, 32896, 32896}},
      {"10-bit limited black", 10, 9, false, 64, 512, 512, {0, 0, 0}},
      {"10-bit limited white", 10, 9, false, 940, 512, 512, {65535, 65535, 65535}},
      // Identity in limited range: all three planes with the luma offset and scale.
      {"identity limited", 8, 0, false, 235, 16, 126, {32917, 65535, 0}},
      {"identity full", 8, 0, true, 255, 0, 51, {13107, 65535, 0}},
      // YCgCo: Y 128 Cg 128 Co 128 (full) is grey; Co + 64 adds 64/255 to R and removes it from B.
      {"YCgCo", 8, 8, true, 128, 128, 192, {49344, 32896, 16448}},
  };
  for (const Case& c : cases) {
    const auto rgb = convert(flat(4, 2, 1, c.depth, c.y, c.cb, c.cr), c.matrix, c.full);
    ASSERT_EQ(rgb.size(), 24u) << c.name;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(rgb[k], c.want[k], 1) << c.name << " channel " << k;
    for (std::size_t i = 3; i < rgb.size(); ++i) EXPECT_EQ(rgb[i], rgb[i % 3]) << c.name;
  }
}

TEST(Ycc, MatrixCoefficients) {
  // Cr at its top value on grey: R = y + a v, B = y, G = y - c v, with the
  // Kr of each code point.
  struct Case {
    std::uint16_t matrix;
    float kb, kr;
  };
  const Case cases[] = {{1, 0.0722f, 0.2126f}, {2, 0.114f, 0.299f}, {4, 0.11f, 0.30f}, {5, 0.114f, 0.299f},
                        {6, 0.114f, 0.299f},   {7, 0.087f, 0.212f}, {9, 0.0593f, 0.2627f}, {10, 0.0593f, 0.2627f},
                        {14, 0.114f, 0.299f}};
  for (const Case& c : cases) {
    const auto rgb = convert(flat(2, 2, 3, 8, 64, 128, 160), c.matrix, true);
    ASSERT_FALSE(rgb.empty());
    const float y = 64.0f / 255.0f, v = 32.0f / 255.0f, kg = 1.0f - c.kr - c.kb;
    const float r = y + 2.0f * (1.0f - c.kr) * v, g = y - 2.0f * c.kr * (1.0f - c.kr) / kg * v;
    EXPECT_NEAR(rgb[0], r * 65535.0f, 1.0f) << c.matrix;
    EXPECT_NEAR(rgb[1], g * 65535.0f, 1.0f) << c.matrix;
    EXPECT_NEAR(rgb[2], y * 65535.0f, 1.0f) << c.matrix;
  }
}

TEST(Ycc, ChromaPlacement) {
  // 4:2:0, width 5: chroma rows of 3; pixel 4 takes chroma sample 2.
  Picture p = flat(5, 2, 1, 8, 128, 128, 128);
  p.cb = {10, 20, 30};
  p.cr = {40, 50, 60};
  const std::vector<Picture> one{p};
  const Planes planes = Planes::single(one);
  EXPECT_EQ(planes.chroma_width(), 3u);
  std::vector<std::uint16_t> s1, s2, out(5);
  ASSERT_TRUE(heif::ycc::chroma_at(planes, 0, 1, 5, false, s1, s2, out));
  EXPECT_EQ(out, (std::vector<std::uint16_t>{10, 10, 20, 20, 30}));
  // Interpolated (odd crop): pixel 0 of row 0 clamps every neighbour to the corner.
  ASSERT_TRUE(heif::ycc::chroma_at(planes, 1, 0, 5, true, s1, s2, out));
  EXPECT_EQ(out[0], 40);
  EXPECT_EQ(out[1], (9 * 40 + 3 * 50 + 3 * 40 + 50 + 8) >> 4);
  EXPECT_EQ(out[2], (9 * 50 + 3 * 40 + 3 * 50 + 40 + 8) >> 4);
  EXPECT_EQ(out[4], (9 * 60 + 3 * 50 + 3 * 60 + 50 + 8) >> 4);
  // 4:2:2 interpolates along the row only.
  Picture q = flat(4, 1, 2, 8, 128, 0, 0);
  q.cb = {100, 200};
  const std::vector<Picture> two{q};
  ASSERT_TRUE(heif::ycc::chroma_at(Planes::single(two), 0, 0, 4, true, s1, s2, out));
  EXPECT_EQ(std::vector<std::uint16_t>(out.begin(), out.begin() + 4),
            (std::vector<std::uint16_t>{100, (300 + 200 + 2) >> 2, (600 + 100 + 2) >> 2, 200}));
  // A chroma row too short fails.
  Picture broken = p;
  broken.cb.resize(2);
  const std::vector<Picture> bad{broken};
  EXPECT_FALSE(heif::ycc::chroma_at(Planes::single(bad), 0, 0, 5, false, s1, s2, out));
  EXPECT_FALSE(heif::ycc::to_rgb16(Planes::single(bad), 6, true, false, false));
}

TEST(Ycc, MonochromeAlphaAndDepths) {
  const auto grey = convert(flat(3, 1, 0, 8, 235, 0, 0), 6, false);
  EXPECT_EQ(grey, (std::vector<std::uint16_t>(9, 65535)));
  const auto rgba = convert(flat(3, 1, 1, 8, 235, 128, 128), 6, false, true);
  ASSERT_EQ(rgba.size(), 12u);
  EXPECT_EQ(rgba[3], 65535);
  // Alpha: 8-bit 255, 0 and 128.
  Picture a = flat(3, 1, 0, 8, 0, 0, 0);
  a.luma = {255, 0, 128};
  const std::vector<Picture> alpha{a};
  std::vector<std::uint16_t> samples = rgba;
  ASSERT_TRUE(heif::ycc::put_alpha(Planes::single(alpha), samples));
  EXPECT_EQ(samples[3], 65535);
  EXPECT_EQ(samples[7], 0);
  EXPECT_EQ(samples[11], 32896);
  // Bit depths outside 8..16 fail.
  EXPECT_TRUE(convert(flat(2, 2, 1, 7, 0, 0, 0), 6, true).empty());
  EXPECT_TRUE(convert(flat(2, 2, 1, 17, 0, 0, 0), 6, true).empty());
  EXPECT_EQ(convert(flat(2, 2, 1, 16, 65535, 32768, 32768), 6, true)[0], 65535);
}

TEST(Ycc, Mosaic) {
  // Four 2 x 2 tiles, cropped to 3 x 3 by the grid's output size.
  std::vector<Picture> tiles;
  for (std::uint16_t k = 0; k < 4; ++k) tiles.push_back(flat(2, 2, 1, 8, static_cast<std::uint16_t>(50 * k + 16), 128, 128));
  auto m = Planes::mosaic(tiles, 2, 2, 3, 3);
  ASSERT_TRUE(m);
  auto rgb = heif::ycc::to_rgb16(*m, 6, false, false, false);
  ASSERT_TRUE(rgb);
  ASSERT_EQ(rgb->size(), 27u);
  auto at = [&](int x, int y) { return (*rgb)[static_cast<std::size_t>(y * 3 + x) * 3]; };
  EXPECT_EQ(at(0, 0), 0);
  EXPECT_EQ(at(2, 0), at(2, 1));
  EXPECT_NEAR(at(2, 0), 50.0 / 219 * 65535, 1);
  EXPECT_NEAR(at(0, 2), 100.0 / 219 * 65535, 1);
  EXPECT_NEAR(at(2, 2), 150.0 / 219 * 65535, 1);
  // Tiles that do not cover the output, a wrong count or mixed sizes: none.
  EXPECT_FALSE(Planes::mosaic(tiles, 2, 2, 5, 3));
  EXPECT_FALSE(Planes::mosaic(tiles, 1, 2, 3, 2));
  tiles[3] = flat(2, 3, 1, 8, 0, 0, 0);
  EXPECT_FALSE(Planes::mosaic(tiles, 2, 2, 3, 3));
}

}  // namespace

namespace {

// Samples laid out turned by the conversion are those of the conversion
// turned afterwards (orient::apply), for every angle, on odd sizes with
// 4:2:0 chroma that varies from sample to sample.
TEST(Ycc, TurnedLayoutEqualsTurningAfterwards) {
  for (const auto& [w, h] : {std::pair<std::uint32_t, std::uint32_t>{7, 5}, {5, 7}, {1, 3}, {4, 4}}) {
    Picture p = flat(w, h, 1, 8, 0, 0, 0);
    for (std::size_t i = 0; i < p.luma.size(); ++i) p.luma[i] = static_cast<std::uint16_t>(16 + i * 7 % 219);
    for (std::size_t i = 0; i < p.cb.size(); ++i) {
      p.cb[i] = static_cast<std::uint16_t>(16 + i * 29 % 224);
      p.cr[i] = static_cast<std::uint16_t>(240 - i * 13 % 224);
    }
    const std::vector<Picture> one{p};
    const auto plain = heif::ycc::to_rgb16(Planes::single(one), 6, false, false, false);
    ASSERT_TRUE(plain);
    for (std::uint8_t turns = 0; turns < 4; ++turns) {
      const auto turned = heif::ycc::to_rgb16(Planes::single(one), 6, false, false, false, turns);
      ASSERT_TRUE(turned);
      auto after = heif::orient::apply(heif::orient::Image{*plain, w, h, 3}, {heif::Irot{turns}});
      ASSERT_TRUE(after);
      EXPECT_EQ(*turned, after->samples) << w << "x" << h << " turns " << int{turns};
    }
  }
}

// view_of: a picture's planes as the decoder holds them (one byte a
// sample at 8 bits, two above), kept in `store`.
heif::ycc::View view_of(const Picture& p, std::vector<std::vector<std::uint8_t>>& store) {
  heif::ycc::View v;
  v.width = p.width;
  v.height = p.height;
  v.chroma_format = p.chroma_format;
  v.bit_depth = p.bit_depth;
  const std::size_t bytes = p.bit_depth > 8 ? 2 : 1;
  const std::vector<std::uint16_t>* planes[3] = {&p.luma, &p.cb, &p.cr};
  store.assign(3, {});
  for (int k = 0; k < (p.chroma_format ? 3 : 1); ++k) {
    const std::size_t stride = k == 0 ? p.luma_stride : p.chroma_stride;
    const std::size_t rows = planes[k]->size() / stride;
    store[k].resize(planes[k]->size() * bytes + 5 * rows);  // rows padded, as the decoder pads them
    const std::size_t padded = stride * bytes + 5;
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t x = 0; x < stride; ++x) {
        const std::uint16_t s = (*planes[k])[r * stride + x];
        if (bytes == 2) std::memcpy(&store[k][r * padded + x * 2], &s, 2);
        else store[k][r * padded + x] = static_cast<std::uint8_t>(s);
      }
    v.plane[k] = store[k].data();
    v.stride[k] = padded;
    v.plane_width[k] = static_cast<std::uint32_t>(stride);
    v.plane_height[k] = static_cast<std::uint32_t>(rows);
  }
  return v;
}

// Tiles converted one by one straight from the decoder's planes give the
// samples of the whole mosaic converted at once, in every chroma format
// and depth, cropped by the picture's size and turned.
TEST(Ycc, TilesFromTheDecoderEqualTheMosaic) {
  struct Case {
    std::uint8_t format, depth;
    std::uint16_t matrix;
  };
  const Case cases[] = {{1, 8, 6}, {2, 10, 9}, {3, 12, 1}, {0, 8, 2}, {1, 10, 8}, {3, 8, 0}};
  for (const Case& c : cases) {
    std::vector<Picture> tiles;
    std::uint32_t seed = 7;
    for (int k = 0; k < 4; ++k) {
      Picture p = flat(6, 4, c.format, c.depth, 0, 0, 0);
      for (auto* plane : {&p.luma, &p.cb, &p.cr})
        for (auto& v : *plane) {
          seed = seed * 1664525u + 1013904223u;
          v = static_cast<std::uint16_t>((seed >> 8) % (1u << c.depth));
        }
      tiles.push_back(p);
    }
    for (const auto& [w, h] : {std::pair<std::uint32_t, std::uint32_t>{12, 8}, {11, 7}, {7, 5}}) {
      auto planes = Planes::mosaic(tiles, 2, 2, w, h);
      ASSERT_TRUE(planes);
      for (std::uint8_t turns = 0; turns < 4; ++turns) {
        const auto whole = heif::ycc::to_rgb16(*planes, c.matrix, false, false, false, turns);
        ASSERT_TRUE(whole);
        heif::Samples out(whole->size(), 0);
        for (std::size_t k = 0; k < 4; ++k) {
          std::vector<std::vector<std::uint8_t>> store;
          const auto v = view_of(tiles[k], store);
          EXPECT_TRUE(heif::ycc::view_rgb16(v, static_cast<std::uint32_t>(k % 2 * 6), static_cast<std::uint32_t>(k / 2 * 4),
                                            w, h, c.matrix, false, turns, out));
        }
        EXPECT_EQ(out, *whole) << "format " << int(c.format) << ", " << int(c.depth) << " bits, " << w << "x" << h
                               << ", turned " << int(turns);
      }
    }
  }
  // An odd side where chroma is subsampled spans two tiles' chroma: refused.
  std::vector<std::vector<std::uint8_t>> store;
  const auto odd = view_of(flat(5, 4, 1, 8, 0, 0, 0), store);
  std::vector<std::uint16_t> out(10 * 4 * 3);
  EXPECT_FALSE(heif::ycc::view_rgb16(odd, 0, 0, 10, 4, 6, false, 0, out));
}

}  // namespace
