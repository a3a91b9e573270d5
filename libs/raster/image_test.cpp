/*
 * Tests par_rows and the Image operations built on it, together with cropping, byte conversion,
 * sampling and element access. Many images come from numbered, whose pixel values spell out their
 * own coordinates, so a wrong offset is visible in the result. Failures are expected as
 * base::Panic, caught by EXPECT_THROW or turned into text by panic_text; from_bytes is the
 * exception and reports a bad size as nullopt.
 */
#include "raster/image.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using raster::Image;
using raster::Rgb;
using raster::Rgba8;

// An image whose pixel (x, y) holds x + 100 * y.
Image<float> numbered(std::uint64_t w, std::uint64_t h) {
  return Image<float>::from_fn(w, h, [](std::uint64_t x, std::uint64_t y) { return float(x + 100 * y); });
}

// Returns the panic's message so that a test can compare it whole; the marker text makes a missing
// panic fail that comparison. Exceptions of other types pass through.
std::string panic_text(const auto& f) {
  try {
    f();
  } catch (const base::Panic& p) {
    return p.what();
  }
  return "<no panic>";
}

TEST(ParRows, PiecesCoverTheListOnceWithAnyThreadCount) {
  struct Case {
    std::size_t len, row_length;
    std::vector<std::size_t> sizes;
  };
  // The sizes are the expected piece lengths in index order: 10 elements by 4 leave a short last
  // piece of 2. An empty list or a row length of 0 expects no calls.
  const Case cases[] = {
      {10, 4, {4, 4, 2}}, {12, 4, {4, 4, 4}}, {3, 10, {3}}, {0, 4, {}}, {10, 0, {}},
  };
  for (std::size_t threads : {1u, 2u, 8u}) {
    base::ThreadLimit limit(threads);
    for (const Case& c : cases) {
      std::vector<int> list(c.len, 0);
      std::mutex m;
      std::vector<std::pair<std::uint64_t, std::size_t>> seen;
      raster::par_rows(list, c.row_length, [&](std::uint64_t i, std::span<int> piece) {
        for (int& v : piece) v++;
        // par_rows may in general call the function from several threads, so the shared vector is
        // filled under a lock and sorted before it is compared.
        std::lock_guard lock(m);
        seen.emplace_back(i, piece.size());
        // Piece i must be a view into the list itself, starting at i * row_length, not a copy.
        EXPECT_EQ(piece.data(), list.data() + i * c.row_length);
      });
      std::sort(seen.begin(), seen.end());
      ASSERT_EQ(seen.size(), c.sizes.size()) << c.len << " / " << c.row_length;
      for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].first, i);
        EXPECT_EQ(seen[i].second, c.sizes[i]);
      }
      // A count of exactly 1 shows that no element was skipped or visited twice; with row length 0
      // the list stays untouched.
      for (int v : list) EXPECT_EQ(v, c.row_length == 0 ? 0 : 1);
    }
  }
}

// Small lists are not worth waking the pool for: up to kSerialLength
// elements, every piece runs on the calling thread, in order.
TEST(ParRows, SmallListsRunOnTheCallingThreadInOrder) {
  base::ThreadLimit limit(8);
  // The length sits exactly on the limit, which still counts as small. One more element would
  // allow par_rows to split the work.
  std::vector<int> list(raster::kSerialLength);
  const auto caller = std::this_thread::get_id();
  // Neither order nor elsewhere is guarded by a lock, which is correct only while all pieces run
  // on the calling thread.
  std::vector<std::uint64_t> order;
  bool elsewhere = false;
  raster::par_rows(list, 1000, [&](std::uint64_t i, std::span<int>) {
    elsewhere |= std::this_thread::get_id() != caller;
    order.push_back(i);
  });
  EXPECT_FALSE(elsewhere);
  // Rounds up: 262,144 elements make 262 full pieces and one of 144, so 263 calls.
  ASSERT_EQ(order.size(), (raster::kSerialLength + 999) / 1000);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
}

TEST(ParRows, APieceFailureReachesTheCaller) {
  std::vector<int> list(1000);
  EXPECT_THROW(raster::par_rows(list, 10,
                                [](std::uint64_t i, std::span<int>) {
                                  if (i == 57) base::panic("row failed");
                                }),
               base::Panic);
}

TEST(Image, FromFnRunsRowByRowOnTheCallingThread) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  const auto caller = std::this_thread::get_id();
  auto img = Image<int>::from_fn(3, 2, [&](std::uint64_t x, std::uint64_t y) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    calls.emplace_back(x, y);
    return int(x + 10 * y);
  });
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> order = {{0, 0}, {1, 0}, {2, 0},
                                                                      {0, 1}, {1, 1}, {2, 1}};
  EXPECT_EQ(calls, order);
  EXPECT_EQ(img.pixels, (raster::Pixels<int>{0, 1, 2, 10, 11, 12}));

  int count = 0;
  // A zero in either dimension means f is never called, yet both numbers are kept.
  auto a = Image<int>::from_fn(0, 5, [&](auto, auto) { return ++count; });
  auto b = Image<int>::from_fn(5, 0, [&](auto, auto) { return ++count; });
  EXPECT_EQ(count, 0);
  EXPECT_EQ((std::pair{a.width, a.height}), (std::pair<std::uint64_t, std::uint64_t>{0, 5}));
  EXPECT_EQ((std::pair{b.width, b.height}), (std::pair<std::uint64_t, std::uint64_t>{5, 0}));
  EXPECT_TRUE(a.pixels.empty());
  // Both pixel lists are empty, but equality also compares width and height, so 0 x 5 differs from
  // 5 x 0.
  EXPECT_NE(a, b);
}

TEST(Image, MapZipMapAndMapInPlace) {
  Image<Rgb> rgb = Image<Rgb>::from_fn(5, 3, [](auto x, auto y) { return Rgb{float(x), float(y), 1.0f}; });
  Image<float> sum = rgb.map([](const Rgb& p) { return p[0] + p[1] + p[2]; });
  EXPECT_EQ(sum.width, 5u);
  EXPECT_EQ(sum.height, 3u);
  // Pixel (4, 2) holds 4, 2 and 1, which add up to 7; doubling it in place below gives 14.
  EXPECT_EQ(sum.get(4, 2), 7.0f);

  auto zipped = sum.zip_map(rgb, [](float s, const Rgb& p) { return s - p[2]; });
  EXPECT_EQ(zipped.get(3, 1), 4.0f);

  sum.map_in_place([](float v) { return v * 2; });
  EXPECT_EQ(sum.get(4, 2), 14.0f);

  int calls = 0;
  Image<float> empty{{}, 0, 4};
  // The count is captured by reference without a lock, which works because an empty image must
  // produce no calls at all.
  auto mapped = empty.map([&](float v) { ++calls; return v; });
  empty.map_in_place([&](float v) { ++calls; return v; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(mapped, empty);
  Image<float> none{{}, 0, 0};
  EXPECT_EQ(none.zip_map(none, [](float a, float b) { return a + b; }), none);
}

TEST(Image, FilledAndFailingMaps) {
  const auto img = Image<Rgb>::filled(70, 33, Rgb{1, 2, 3});
  EXPECT_EQ(img.pixels.size(), 70u * 33u);
  for (const Rgb& p : img.pixels) ASSERT_EQ(p, (Rgb{1, 2, 3}));
  // Width 0 reaches par_rows as a row length of 0, which returns at once.
  EXPECT_EQ(Image<int>::filled(0, 3, 5), (Image<int>{{}, 0, 3}));
  // The panic is raised inside the row function, so it has to travel through par_rows to reach the
  // caller of map.
  EXPECT_THROW((void)img.map([](const Rgb& p) {
    if (p[0] == 1) base::panic("pixel failed");
    return p[0];
  }),
               base::Panic);
}

TEST(Image, ZipMapOfDifferentShapesPanics) {
  auto a = numbered(3, 2);
  auto b = numbered(2, 3);
  // Both images have 6 pixels, so comparing list lengths would not catch this; the shapes
  // themselves must match.
  EXPECT_EQ(panic_text([&] { (void)a.zip_map(b, [](float x, float y) { return x + y; }); }),
            "zip_map: size mismatch: left (3, 2), right (2, 3)");
}

TEST(Image, ResultsDoNotDependOnTheThreadCount) {
  auto img = Image<Rgb>::from_fn(301, 97, [](auto x, auto y) { return Rgb{std::sin(float(x * y)), float(x), 0.5f}; });
  auto run = [&] {
    auto m = img.map([](const Rgb& p) { return p[0] * 0.3f + p[1] * p[2]; });
    return m.zip_map(img, [](float a, const Rgb& p) { return a / (p[1] + 1.0f); });
  };
  Image<float> one;
  {
    base::ThreadLimit limit(1);
    one = run();
  }
  // The comparison is exact, without tolerance: each result pixel is computed from its own inputs
  // alone, so no order of summation can alter it.
  EXPECT_EQ(run(), one);
}

TEST(Image, CropsClipToTheImage) {
  struct Case {
    std::uint64_t x, y, w, h, out_w, out_h;
    raster::Pixels<float> pixels;
  };
  // Clipping treats each axis separately: x = 12 on a width of 10 leaves 0 x 1, and y = 1 on a
  // height of 1 leaves 3 x 0. The surviving dimension is part of the expected value.
  const Case cases[] = {
      {8, 0, 10, 1, 2, 1, {8, 9}}, {12, 0, 3, 1, 0, 1, {}}, {0, 1, 3, 3, 3, 0, {}},
      {0, 0, 0, 1, 0, 1, {}},      {2, 0, 3, 1, 3, 1, {2, 3, 4}},
  };
  const auto row = numbered(10, 1);
  for (const Case& c : cases) {
    const Image<float> want{c.pixels, c.out_w, c.out_h};
    EXPECT_EQ(row.crop(c.x, c.y, c.w, c.h), want) << c.x << "," << c.y << "," << c.w << "," << c.h;
    EXPECT_EQ(Image<float>(row).into_crop(c.x, c.y, c.w, c.h), want);
  }
  const auto grid = numbered(4, 3);
  const Image<float> inner{{101, 102, 201, 202}, 2, 2};
  EXPECT_EQ(grid.crop(1, 1, 2, 2), inner);
  auto moved = grid;
  // Remembers the buffer's address before the move, to show below that into_crop shifts rows
  // within the same storage instead of allocating.
  const float* storage = moved.pixels.data();
  auto cropped = std::move(moved).into_crop(1, 1, 2, 2);
  EXPECT_EQ(cropped, inner);
  EXPECT_EQ(cropped.pixels.data(), storage);
  // Cropping to the full size makes source and destination of each row coincide, the case in which
  // into_crop skips the move.
  EXPECT_EQ(Image<float>(grid).into_crop(0, 0, 4, 3), grid);
}

TEST(Image, BytesRoundTrip) {
  const std::vector<std::uint8_t> eight = {1, 2, 3, 4, 5, 6, 7, 8};
  auto img = Image<Rgba8>::from_bytes(2, 1, eight);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->pixels, (raster::Pixels<Rgba8>{{1, 2, 3, 4}, {5, 6, 7, 8}}));
  EXPECT_EQ(img->as_bytes(), eight);
  // The byte count must match exactly; one byte too few is refused, and so is one too many below.
  EXPECT_FALSE(Image<Rgba8>::from_bytes(2, 1, std::span(eight).first(7)).has_value());
  const std::vector<std::uint8_t> nine(9);
  EXPECT_FALSE(Image<Rgba8>::from_bytes(2, 1, nine).has_value());
  // 2^40 x 2^40 does not fit 64 bits. from_bytes answers with nullopt, whereas from_fn panics for
  // the same size.
  const std::uint64_t huge = std::uint64_t{1} << 40;
  EXPECT_FALSE(Image<Rgba8>::from_bytes(huge, huge, eight).has_value());
  auto empty = Image<Rgba8>::from_bytes(0, 0, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, (Image<Rgba8>{{}, 0, 0}));
}

TEST(Image, BilinearSamplingClampsToTheEdge) {
  const Rgb a{1, 2, 3};
  const Rgb b{5, 10, -3};
  const Image<Rgb> img{{a, b}, 2, 1};
  const float inf = std::numeric_limits<float>::infinity();
  // Written with the same arithmetic as sample_bilinear, so the results can be compared exactly.
  const Rgb mid{(b[0] - a[0]) * 0.5f + a[0], (b[1] - a[1]) * 0.5f + a[1], (b[2] - a[2]) * 0.5f + a[2]};
  // Pixel centres are at 0.5 and 1.5, so x = 1.0 is halfway between them. At 0.25 both neighbours
  // clamp to the first pixel, and far or infinite coordinates end on the nearest border pixel.
  const std::pair<float, Rgb> cases[] = {{0.5f, a},   {1.5f, b},  {1.0f, mid}, {0.25f, a},
                                         {-100.f, a}, {100.f, b}, {inf, b}};
  for (auto [x, want] : cases) EXPECT_EQ(img.sample_bilinear(x, 0.5f), want) << x;
  // The NaN coordinate reads from index 0 but leaves a NaN blend factor, which spreads to all
  // three channels.
  for (float v : img.sample_bilinear(std::nanf(""), 0.5f)) EXPECT_TRUE(std::isnan(v));
  const Image<Rgb> none{{}, 0, 0};
  EXPECT_THROW((void)none.sample_bilinear(0.5f, 0.5f), base::Panic);
}

TEST(Image, AccessorsCheckTheirIndex) {
  auto img = numbered(4, 3);
  EXPECT_EQ(img.get_clamped(-5, -5), 0.0f);
  EXPECT_EQ(img.get_clamped(4 + 3, 0), 3.0f);
  // Each axis clamps separately: y = 99 becomes the last row, 2, while x stays 1, giving 201.
  EXPECT_EQ(img.get_clamped(1, 99), 201.0f);
  img.get_mut(2, 1) = -1.0f;
  EXPECT_EQ(img.get(2, 1), -1.0f);
  EXPECT_EQ(img.row(2)[3], 203.0f);
  // get tests only the element index: (5, 0) is element 5, pixel (1, 1).
  EXPECT_EQ(img.get(5, 0), 101.0f);
  // Both this and the next call compute element 12, the first one past a list of 12.
  EXPECT_THROW((void)img.get(0, 3), base::Panic);
  EXPECT_THROW((void)img.get_mut(12, 0), base::Panic);
  EXPECT_THROW((void)img.row(3), base::Panic);
  // Here y * width overflows 64 bits; without the overflow test it would wrap to element 0 and be
  // accepted.
  EXPECT_THROW((void)img.get(0, std::uint64_t{1} << 63), base::Panic);
  // An empty image has no border pixel to clamp to, so even (0, 0) panics.
  EXPECT_THROW((void)Image<float>({}, 0, 3).get_clamped(0, 0), base::Panic);
  // The size is checked before anything is reserved or f is called.
  EXPECT_THROW((void)Image<float>::from_fn(std::uint64_t{1} << 40, std::uint64_t{1} << 40,
                                           [](auto, auto) { return 0.0f; }),
               base::Panic);
}

}  // namespace
