#include "faces/align/align.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace align_test {
namespace {

using namespace faces::align;

struct Photo {
  std::size_t width, height;
  Bytes bytes;
  Picture picture() const { return {bytes, width, height}; }
};

// A picture with a different value in every pixel and channel.
Photo pattern(std::size_t w, std::size_t h) {
  Photo p{w, h, Bytes(w * h * 3)};
  for (std::size_t i = 0; i < p.bytes.size(); ++i) p.bytes[i] = static_cast<std::uint8_t>((i * 37 + (i / 3 / w) * 11) % 256);
  return p;
}

std::array<Point, 5> scaled_template(float sx, float sy) {
  std::array<Point, 5> t{};
  for (std::size_t i = 0; i < 5; ++i) t[i] = {kTemplate[i].x * sx, kTemplate[i].y * sy};
  return t;
}

// The warp in double precision, as the reference the program's must match.
Bytes reference_warp(const Photo& p, const Similarity& t, std::size_t w, std::size_t h) {
  const double a = t.a, b = t.b, tx = t.tx, ty = t.ty, d = a * a + b * b;
  const int m = std::clamp(static_cast<int>(std::ceil(1.0 / std::sqrt(d))), 1, 4);
  Bytes out(w * h * 3);
  const auto px = [&](long x, long y, int c) {
    x = std::clamp(x, 0L, static_cast<long>(p.width) - 1);
    y = std::clamp(y, 0L, static_cast<long>(p.height) - 1);
    return static_cast<double>(p.bytes[3 * (static_cast<std::size_t>(y) * p.width + static_cast<std::size_t>(x)) + c]);
  };
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        double s = 0;
        for (int i = 0; i < m; ++i)
          for (int j = 0; j < m; ++j) {
            const double X = x + (j + 0.5) / m - 0.5 - tx, Y = y + (i + 0.5) / m - 0.5 - ty;
            const double u = (a * X + b * Y) / d, v = (a * Y - b * X) / d;
            const long x0 = static_cast<long>(std::floor(u)), y0 = static_cast<long>(std::floor(v));
            const double fx = u - x0, fy = v - y0;
            s += ((1 - fx) * px(x0, y0, c) + fx * px(x0 + 1, y0, c)) * (1 - fy) +
                 ((1 - fx) * px(x0, y0 + 1, c) + fx * px(x0 + 1, y0 + 1, c)) * fy;
          }
        out[3 * (y * w + x) + c] = static_cast<std::uint8_t>(std::clamp(std::round(s / (m * m)), 0.0, 255.0));
      }
  return out;
}

int max_difference(const Bytes& a, const Bytes& b) {
  EXPECT_EQ(a.size(), b.size());
  int d = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) d = std::max(d, std::abs(int(a[i]) - int(b[i])));
  return d;
}

TEST(FaceAlign, FitSimilarity) {
  const auto t = scaled_template(1, 1);
  const auto id = fit_similarity(t, t);
  ASSERT_TRUE(id);
  EXPECT_NEAR(id->a, 1, 1e-6);
  EXPECT_NEAR(id->b, 0, 1e-6);
  EXPECT_NEAR(id->tx, 0, 1e-4);
  EXPECT_NEAR(id->ty, 0, 1e-4);
  const std::array<Point, 5> same{{{3, 4}, {3, 4}, {3, 4}, {3, 4}, {3, 4}}};
  EXPECT_FALSE(fit_similarity(same, t));
  EXPECT_FALSE(fit_similarity(std::span(t).first(4), t));
  const std::array<Point, 6> six{};
  EXPECT_FALSE(fit_similarity(six, t));
  EXPECT_FALSE(fit_similarity(std::span(t).first(1), std::span(t).first(1)));
  // The template turned by 90° about its centre (56, 56).
  std::array<Point, 5> turned{};
  for (std::size_t i = 0; i < 5; ++i) turned[i] = {56 - (t[i].y - 56), 56 + (t[i].x - 56)};
  const auto r = fit_similarity(turned, t);
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->a, 0, 1e-5);
  EXPECT_NEAR(std::fabs(r->b), 1, 1e-5);
}

TEST(FaceAlign, AlignToTemplate) {
  const Photo photo = pattern(150, 130);
  const auto t = scaled_template(1, 1);
  const auto copy = align_to_template(photo.picture(), t, 112, 112);
  ASSERT_TRUE(copy);
  for (std::size_t y = 0; y < 112; ++y)
    for (std::size_t x = 0; x < 112 * 3; ++x) ASSERT_EQ((*copy)[y * 336 + x], photo.bytes[y * 450 + x]) << y << " " << x;
  // Turned by 90°: the aligned face is the upright picture.
  std::array<Point, 5> turned{};
  for (std::size_t i = 0; i < 5; ++i) turned[i] = {56 - (t[i].y - 56), 56 + (t[i].x - 56)};
  const Photo square = pattern(112, 112);
  const auto upright = align_to_template(square.picture(), turned, 112, 112);
  ASSERT_TRUE(upright);
  const auto fit = fit_similarity(turned, t);
  EXPECT_LE(max_difference(*upright, reference_warp(square, *fit, 112, 112)), 1);
  // Scale 0.02 passes, 0.005 does not.
  const Photo big = pattern(64, 64);
  EXPECT_TRUE(align_to_template(big.picture(), scaled_template(50, 50), 112, 112));
  EXPECT_FALSE(align_to_template(big.picture(), scaled_template(200, 200), 112, 112));
  EXPECT_FALSE(align_to_template(big.picture(), std::span(t).first(4), 112, 112));
}

TEST(FaceAlign, WarpMatchesTheReferenceAndRefusesBadSizes) {
  const Photo photo = pattern(97, 83);
  struct Case {
    Similarity t;
    int samples;
  };
  const Case cases[] = {
      {{1, 0, 0, 0}, 1},      {{0.4f, 0, 3, 2}, 3},      {{0.1f, 0, 1, 1}, 4},
      {{0.5f, 0.5f, -5, 7}, 2}, {{2.5f, -1, -60, 40}, 1}, {{0.3f, 0.2f, 50, -10}, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(supersampling(c.t), c.samples) << c.t.a;
    const auto out = warp(photo.picture(), c.t, 40, 30);
    ASSERT_TRUE(out);
    EXPECT_LE(max_difference(*out, reference_warp(photo, c.t, 40, 30)), 1) << c.t.a << " " << c.t.b;
  }
  EXPECT_FALSE(warp(photo.picture(), {1, 0, 0, 0}, 0, 112));
  EXPECT_FALSE(warp(photo.picture(), {1, 0, 0, 0}, 5000, 112));
  EXPECT_TRUE(warp(photo.picture(), {1, 0, 0, 0}, 4096, 1));
  EXPECT_FALSE(warp(photo.picture(), {NAN, 0, 0, 0}, 10, 10));
  EXPECT_FALSE(warp(photo.picture(), {0, 0, 0, 0}, 10, 10));
  EXPECT_FALSE(warp(Picture{std::span(photo.bytes).first(photo.bytes.size() - 1), 97, 83}, {1, 0, 0, 0}, 10, 10));
  EXPECT_FALSE(warp(Picture{{}, 0, 0}, {1, 0, 0, 0}, 10, 10));
}

TEST(FaceAlign, CropBox) {
  const Photo photo = pattern(200, 100);
  EXPECT_FALSE(crop_box(photo.picture(), 112, 112, 100, 100, 101, 101, 1.5f));
  EXPECT_FALSE(crop_box(photo.picture(), 112, 112, 0, 0, NAN, 60, 1.5f));
  const auto crop = crop_box(photo.picture(), 112, 112, 0, 0, 100, 60, 1.5f);
  ASSERT_TRUE(crop);
  // A 150-pixel square centred on (50, 30): scale 112 / 150.
  const float r = 112.0f / 150.0f;
  const Similarity t{r, 0, 56 - r * 50, 56 - r * 30};
  EXPECT_LE(max_difference(*crop, reference_warp(photo, t, 112, 112)), 1);
  // Its top rows lie above the picture: each repeats the first row.
  for (std::size_t y = 1; y < 20; ++y)
    for (std::size_t i = 0; i < 112 * 3; ++i) ASSERT_EQ((*crop)[y * 336 + i], (*crop)[i]) << y << " " << i;
}

}  // namespace
}  // namespace align_test
