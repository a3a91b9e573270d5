/*
 * Checks the transforms on small images whose sample values encode their own index, so an expected
 * list shows directly where each pixel came from. The tables pair an input with a hand-computed
 * result and name the failing case in the message. Rotations and mirrors come first, then the
 * rounding and rejection of clean apertures, then the size tracking shared by odd_crop and
 * displayed_size.
 */
#include "heif/orient.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using heif::Clap;
using heif::Imir;
using heif::Irot;
using heif::Transform;
using heif::orient::Image;
using heif::orient::Rect;

// Must equal the text crop_rect puts in its error, as the aperture test compares the whole
// message.
constexpr const char* kImpossible = "clap selects an impossible rectangle";

// Copies into a std::vector so that results compare with, and print like, the literal lists of the
// tests.
std::vector<std::uint16_t> plain(const heif::Samples& s) { return {s.begin(), s.end()}; }

// Whole sizes over a denominator of 1; the offsets take their own denominators, so half pixels
// such as -3 / 2 and a zero denominator can be written.
Clap clap(std::uint32_t w, std::uint32_t h, std::int32_t ox = 0, std::uint32_t oxd = 1, std::int32_t oy = 0,
          std::uint32_t oyd = 1) {
  return Clap{w, 1, h, 1, ox, oxd, oy, oyd};
}

// image: one sample per pixel, value = its index, so positions can be read.
Image image(std::uint64_t w, std::uint64_t h) {
  Image im{{}, w, h, 1};
  for (std::uint64_t i = 0; i < w * h; ++i) im.samples.push_back(static_cast<std::uint16_t>(i));
  return im;
}

TEST(Orient, RotationsAndMirrors) {
  // Rows (A, B) and (C, D) with A..D = 0..3.
  struct Case {
    Transform t;
    std::vector<std::uint16_t> want;
  };
  const Case cases[] = {
      {Irot{0}, {0, 1, 2, 3}}, {Irot{1}, {1, 3, 0, 2}}, {Irot{2}, {3, 2, 1, 0}},
      {Irot{3}, {2, 0, 3, 1}}, {Imir{0}, {2, 3, 0, 1}}, {Imir{1}, {1, 0, 3, 2}},
  };
  for (const Case& c : cases) {
    auto out = heif::orient::apply(image(2, 2), {c.t});
    ASSERT_TRUE(out);
    // The variant index tells rotations from mirrors in a failure message.
    EXPECT_EQ(plain(out->samples), c.want) << c.t.index();
  }
  // A 3 x 2 image turned by 90 degrees is 2 x 3; with three samples per pixel
  // every pixel moves whole.
  Image rgb{{}, 3, 2, 3};
  for (std::uint16_t i = 0; i < 6; ++i) rgb.samples.insert(rgb.samples.end(), {i, static_cast<std::uint16_t>(i + 100), 7});
  auto turned = heif::orient::apply(rgb, {Irot{1}});
  ASSERT_TRUE(turned);
  EXPECT_EQ(turned->width, 2u);
  EXPECT_EQ(turned->height, 3u);
  // The right column, pixels 2 and 5, becomes the top row, each with its three samples still
  // together.
  EXPECT_EQ(std::vector<std::uint16_t>(turned->samples.begin(), turned->samples.begin() + 6),
            (std::vector<std::uint16_t>{2, 102, 7, 5, 105, 7}));
  // Order matters: rotate then mirror differs from mirror then rotate.
  auto a = heif::orient::apply(image(3, 2), {Irot{1}, Imir{1}});
  auto b = heif::orient::apply(image(3, 2), {Imir{1}, Irot{1}});
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->samples, b->samples);
  // Rows (0, 1, 2), (3, 4, 5) turn into (2, 5), (1, 4), (0, 3), and the mirror then reverses each
  // row.
  EXPECT_EQ(plain(a->samples), (std::vector<std::uint16_t>{5, 2, 4, 1, 3, 0}));
}

// Half turns and mirrors (done in place) of odd and even sizes, single
// rows and columns, with three samples per pixel: every pixel lands where
// the plain mapping puts it, whole.
TEST(Orient, HalfTurnsAndMirrorsInPlaceOfAnySize) {
  for (const auto& [w, h] : {std::pair<std::uint64_t, std::uint64_t>{3, 3}, {4, 3}, {3, 4}, {1, 5}, {5, 1}, {1, 1}}) {
    Image rgb{{}, w, h, 3};
    // The largest image has 12 pixels, so offsets of 100 and 200 keep the three channels' values
    // apart and a mixed-up channel shows.
    for (std::uint16_t i = 0; i < w * h; ++i)
      rgb.samples.insert(rgb.samples.end(), {i, static_cast<std::uint16_t>(i + 100), static_cast<std::uint16_t>(i + 200)});
    for (const Transform& t : {Transform{Irot{2}}, Transform{Imir{0}}, Transform{Imir{1}}}) {
      auto out = heif::orient::apply(rgb, {t});
      ASSERT_TRUE(out);
      ASSERT_EQ(out->width, w);
      ASSERT_EQ(out->height, h);
      for (std::uint64_t r = 0; r < h; ++r)
        for (std::uint64_t c = 0; c < w; ++c) {
          // The source position is worked out from the mapping alone, independent of the swapping
          // that apply does.
          std::uint64_t sr = r, sc = c;
          if (std::holds_alternative<Irot>(t)) {
            sr = h - 1 - r;
            sc = w - 1 - c;
          } else if (std::get<Imir>(t).axis == 0) {
            sr = h - 1 - r;
          } else {
            sc = w - 1 - c;
          }
          const auto from = static_cast<std::uint16_t>(sr * w + sc);
          const std::vector<std::uint16_t> want{from, static_cast<std::uint16_t>(from + 100),
                                                static_cast<std::uint16_t>(from + 200)};
          const std::vector<std::uint16_t> got(out->samples.begin() + static_cast<std::ptrdiff_t>((r * w + c) * 3),
                                               out->samples.begin() + static_cast<std::ptrdiff_t>((r * w + c) * 3 + 3));
          EXPECT_EQ(got, want) << w << "x" << h << " " << t.index() << " at " << r << "," << c;
        }
    }
  }
}

TEST(Orient, CleanAperture) {
  struct Case {
    const char* name;
    std::uint64_t w, h;
    Clap c;
    // nullopt means that crop_rect must refuse the aperture.
    std::optional<Rect> want;
  };
  // The offset -3 / 2 doubles to -3, so x = floor((10 - 3) / 2) = 3. Past the right edge, x = (4 +
  // 6) / 2 = 5 and 5 + 6 exceeds 10. Past the top, y = floor((4 - 6 + 1) / 2) = -1; truncation
  // would give 0 and wrongly accept it.
  const Case cases[] = {
      {"half pixel: left moves left, top moves down", 101, 81, clap(100, 80), Rect{0, 1, 100, 80}},
      {"negative offset", 20, 10, clap(10, 10, -3, 2), Rect{3, 0, 10, 10}},
      {"positive offset", 20, 10, clap(10, 10, 3, 2), Rect{6, 0, 10, 10}},
      {"fractional sizes round down", 10, 10, Clap{19, 2, 9, 1, 0, 1, 0, 1}, Rect{0, 1, 9, 9}},
      {"whole image", 7, 5, clap(7, 5), Rect{0, 0, 7, 5}},
      {"wider than the image", 10, 10, clap(11, 10), std::nullopt},
      {"zero width denominator", 10, 10, Clap{5, 0, 5, 1, 0, 1, 0, 1}, std::nullopt},
      {"zero offset denominator", 10, 10, clap(5, 5, 0, 0), std::nullopt},
      {"denominator above numerator", 10, 10, Clap{1, 2, 5, 1, 0, 1, 0, 1}, std::nullopt},
      {"offset past the right edge", 10, 10, clap(6, 6, 3, 1), std::nullopt},
      {"offset past the top edge", 10, 10, clap(6, 6, 0, 1, -3, 1), std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = heif::orient::crop_rect(c.w, c.h, c.c);
    if (c.want) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, *c.want) << c.name;
    } else {
      // Must stop the test on a success, because the next lines read the error.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), kImpossible) << c.name;
      EXPECT_EQ(r.error().kind(), heif::Error::Kind::Malformed);
    }
  }
  // Applied: the 2 x 2 block at (1, 1) of a 4 x 4 image.
  auto out = heif::orient::apply(image(4, 4), {clap(2, 2)});
  ASSERT_TRUE(out);
  // x = 2 / 2 = 1 and y = floor((2 + 1) / 2) = 1, so rows 1 and 2 give 5, 6 and 9, 10.
  EXPECT_EQ(plain(out->samples), (std::vector<std::uint16_t>{5, 6, 9, 10}));
  EXPECT_FALSE(heif::orient::apply(image(4, 4), {clap(5, 2)}));
}

TEST(Orient, OddCropAndDisplayedSize) {
  struct Case {
    const char* name;
    std::uint64_t w, h;
    std::vector<Transform> t;
    bool odd;
    std::pair<std::uint64_t, std::uint64_t> size;
  };
  // In the last two cases the first clap leaves 24 x 20 and the rotation makes it 20 x 24. A
  // height of 19 then starts at y = (24 - 19 + 1) / 2 = 3, which is odd, and a height of 21 at y =
  // 2. Both are possible only because the size was swapped.
  const Case cases[] = {
      {"x = 3", 16, 16, {clap(10, 16, 0, 1)}, true, {10, 16}},
      {"x = 2, y = 4", 16, 16, {clap(12, 8, 0, 1, 0, 1)}, false, {12, 8}},
      {"y = 3", 16, 16, {clap(16, 11)}, true, {16, 11}},
      {"rotation swaps the size", 40, 20, {Irot{1}}, false, {20, 40}},
      {"half turn keeps it", 40, 20, {Irot{2}, Imir{0}}, false, {40, 20}},
      // A clap after the rotation is checked against the rotated, cropped size.
      {"clap, rotation, odd clap", 40, 20, {clap(24, 20), Irot{1}, clap(20, 19)}, true, {20, 19}},
      {"clap, rotation, taller clap", 40, 20, {clap(24, 20), Irot{1}, clap(20, 21)}, false, {20, 21}},
  };
  for (const Case& c : cases) {
    auto odd = heif::orient::odd_crop(c.w, c.h, c.t);
    ASSERT_TRUE(odd) << c.name;
    EXPECT_EQ(*odd, c.odd) << c.name;
    auto size = heif::orient::displayed_size(c.w, c.h, c.t);
    ASSERT_TRUE(size) << c.name;
    EXPECT_EQ(*size, c.size) << c.name;
  }
  // The second clap is impossible for the rotated size (20 wide), not the coded one.
  EXPECT_FALSE(heif::orient::odd_crop(40, 20, {Irot{1}, clap(30, 10)}));
  EXPECT_FALSE(heif::orient::displayed_size(40, 20, {Irot{1}, clap(30, 10)}));
}

}  // namespace
