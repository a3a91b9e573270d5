/*
 * Checks the eight image orientations by giving pixels recognisable values and comparing where
 * they land. One test compares each orientation with a hand-written coordinate table; the others
 * rely on identities such as a flip applied twice, or on small literal images. The consuming form,
 * into_oriented, is held to the same result as the copying form, oriented, and for Normal must
 * also hand back the same pixel storage. Sources are mostly non-square, so mixed-up width and
 * height show.
 */
#include <gtest/gtest.h>

#include "raster/image.hpp"

namespace {

using geom::Orientation;
using raster::Image;
using Coord = std::array<std::uint64_t, 2>;

// A W x H image whose pixels hold their own coordinates.
Image<Coord> coords(std::uint64_t w, std::uint64_t h) {
  return Image<Coord>::from_fn(w, h, [](std::uint64_t x, std::uint64_t y) { return Coord{x, y}; });
}

TEST(ImageOrientation, MapsEveryPixelAsTheTableSays) {
  // Constant initialisers let the table's lambdas use W and H without capturing them; a capturing
  // lambda would not convert to the plain function pointer in Case.
  const std::uint64_t W = 4, H = 3;
  struct Case {
    Orientation o;
    bool swaps;
    // Maps an output position to the source position it is read from. For Rotate90, output (0, 0)
    // reads {0, 3 - 1 - 0} = (0, 2), the bottom-left source pixel.
    Coord (*source)(std::uint64_t x, std::uint64_t y);
  };
  const Case cases[] = {
      {Orientation::Normal, false, [](auto x, auto y) { return Coord{x, y}; }},
      {Orientation::FlipH, false, [](auto x, auto y) { return Coord{W - 1 - x, y}; }},
      {Orientation::Rotate180, false, [](auto x, auto y) { return Coord{W - 1 - x, H - 1 - y}; }},
      {Orientation::FlipV, false, [](auto x, auto y) { return Coord{x, H - 1 - y}; }},
      {Orientation::Transpose, true, [](auto x, auto y) { return Coord{y, x}; }},
      {Orientation::Rotate90, true, [](auto x, auto y) { return Coord{y, H - 1 - x}; }},
      {Orientation::Transverse, true, [](auto x, auto y) { return Coord{W - 1 - y, H - 1 - x}; }},
      {Orientation::Rotate270, true, [](auto x, auto y) { return Coord{W - 1 - y, x}; }},
  };
  const auto src = coords(W, H);
  for (const Case& c : cases) {
    SCOPED_TRACE(geom::to_string(c.o));
    const auto out = src.oriented(c.o);
    // A fatal check, because the loops below take their bounds from out and the table only holds
    // for the right size.
    ASSERT_EQ(out.width, c.swaps ? H : W);
    ASSERT_EQ(out.height, c.swaps ? W : H);
    for (std::uint64_t y = 0; y < out.height; ++y) {
      for (std::uint64_t x = 0; x < out.width; ++x) EXPECT_EQ(out.get(x, y), c.source(x, y)) << x << "," << y;
    }
    // Runs on a temporary copy, so src stays intact for the remaining cases.
    EXPECT_EQ(Image<Coord>(src).into_oriented(c.o), out);
  }
  EXPECT_EQ(src, coords(W, H));  // the source is never changed
}

TEST(ImageOrientation, SingleRowTurns) {
  const Image<char> row{{'a', 'b', 'c'}, 3, 1};
  EXPECT_EQ(row.oriented(Orientation::Rotate90), (Image<char>{{'a', 'b', 'c'}, 1, 3}));
  EXPECT_EQ(row.oriented(Orientation::Rotate270), (Image<char>{{'c', 'b', 'a'}, 1, 3}));
  EXPECT_EQ(row.rotate_cw(), row.oriented(Orientation::Rotate90));
}

template <class T>
void check_involutions(const Image<T>& img) {
  auto twice = [&](Orientation a, Orientation b) { return img.oriented(a).oriented(b); };
  // Rotate90 and Rotate270 are left out because they undo each other, not themselves; they are
  // paired below.
  for (Orientation o : {Orientation::Transpose, Orientation::Transverse, Orientation::Rotate180,
                        Orientation::FlipH, Orientation::FlipV}) {
    EXPECT_EQ(twice(o, o), img) << geom::to_string(o);
  }
  EXPECT_EQ(twice(Orientation::Rotate90, Orientation::Rotate270), img);
  EXPECT_EQ(twice(Orientation::FlipH, Orientation::FlipV), img.oriented(Orientation::Rotate180));
  auto four_flips = img.oriented(Orientation::FlipH)
                        .oriented(Orientation::FlipV)
                        .oriented(Orientation::FlipH)
                        .oriented(Orientation::FlipV);
  EXPECT_EQ(four_flips, img);
  EXPECT_EQ(img.rotate_cw().rotate_cw().rotate_cw().rotate_cw(), img);
  EXPECT_EQ(img.rotate_cw().rotate_cw(), img.oriented(Orientation::Rotate180));
}

TEST(ImageOrientation, InvolutionsForEveryPixelType) {
  check_involutions(Image<raster::Rgba8>::from_fn(5, 3, [](auto x, auto y) {
    return raster::Rgba8{std::uint8_t(x), std::uint8_t(y), std::uint8_t(x * y), 255};
  }));
  check_involutions(Image<raster::Rgb>::from_fn(2, 7, [](auto x, auto y) {
    return raster::Rgb{float(x), float(y), 0.5f};
  }));
  check_involutions(Image<float>::from_fn(6, 6, [](auto x, auto y) { return float(x * 10 + y); }));
  // With width 3, x + 3 * y numbers the pixels 0 to 11 without repeats, so any misplaced pixel
  // changes the comparison.
  check_involutions(Image<std::uint8_t>::from_fn(3, 4, [](auto x, auto y) { return std::uint8_t(x + 3 * y); }));
}

TEST(ImageOrientation, TinyAndEmptyImages) {
  const Image<float> one{{4.0f}, 1, 1};
  // No pixels, yet the sides still matter: 0 x 5 must become 5 x 0 when the orientation swaps
  // them.
  const Image<float> tall{{}, 0, 5};
  for (Orientation o : geom::kAllOrientations) {
    EXPECT_EQ(one.oriented(o), one);
    const auto out = tall.oriented(o);
    EXPECT_TRUE(out.pixels.empty());
    const bool swaps = geom::orientation_swaps_dims(o);
    EXPECT_EQ(out.width, swaps ? 5u : 0u) << geom::to_string(o);
    EXPECT_EQ(out.height, swaps ? 0u : 5u);
  }
}

TEST(ImageOrientation, IntoOrientedNormalKeepsTheBuffer) {
  auto img = coords(3, 2);
  // Taken before the move, since the address is what shows that the storage was passed on and not
  // reallocated.
  const Coord* data = img.pixels.data();
  auto same = std::move(img).into_oriented(Orientation::Normal);
  EXPECT_EQ(same.pixels.data(), data);
  EXPECT_EQ(same, coords(3, 2));
}

}  // namespace
