/*
 * Checks spot rendering, source ranking and read windows on small synthetic images whose right
 * answer can be worked out by hand. Most tests build a spot with spot_at in pixel units, render it
 * with apply through a default frame and compare pixels with the input. The scale passed on is the
 * image's long edge, which spot_at assumes when it normalises the radius.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "pipeline/spots.hpp"

namespace {

using develop::settings::DevelopSettings;
using develop::settings::Spot;
using develop::settings::SpotMode;
using pipeline::geometry::Frame;
using raster::Image;
using raster::Rgb;
namespace sp = pipeline::spots;

Frame frame_of(std::uint64_t w, std::uint64_t h) {
  // Default settings and no lens data: the tests count on normalised coordinates mapping to pixels
  // by width and height alone.
  return Frame::with_lens(w, h, DevelopSettings{}, true, std::nullopt);
}

// A spot at pixel (px, py) of a w-wide image (scale = w), radius r pixels.
Spot spot_at(SpotMode mode, double px, double py, double r, std::uint64_t w, std::uint64_t h) {
  Spot s;
  s.mode = mode;
  s.points = {{px / static_cast<double>(w), py / static_cast<double>(h)}};
  // The inverse of radius_px: 10 pixels in a 100-pixel image is stored as 0.1, and scale 100 turns
  // it back into 10. Zero feather and full opacity give a hard-edged disc unless a test changes
  // them.
  s.size = r / static_cast<double>(std::max(w, h));
  s.feather = 0;
  s.opacity = 100;
  return s;
}

// A dark left and a bright right part, so a pixel's value tells which side it was copied from.
Image<Rgb> two_halves(std::uint64_t w, std::uint64_t h, std::uint64_t split) {
  return Image<Rgb>::from_fn(w, h, [=](std::uint64_t x, std::uint64_t) {
    return x >= split ? Rgb{0.9f, 0.9f, 0.9f} : Rgb{0.2f, 0.2f, 0.2f};
  });
}

Image<Rgb> gradient(std::uint64_t w, std::uint64_t h) {
  return Image<Rgb>::from_fn(w, h, [](std::uint64_t x, std::uint64_t y) {
    // A linear ramp: a fixed shift changes each channel by a constant, 0.3 in red for 30 columns.
    // The channels differ, so mixing them up would show.
    const float v = 0.01f * static_cast<float>(x) + 0.002f * static_cast<float>(y);
    return Rgb{v, 0.5f * v, 0.25f + v};
  });
}

TEST(Spots, Radius) {
  struct Case {
    double size, scale, r;
  };
  // In order: the floor of one pixel, the cap of size 2, NaN counting as 0, a plain 0.05 × 100, a
  // product of 0.1 raised to 1, and a negative size.
  for (const Case& c : {Case{0, 100, 1}, Case{3, 100, 200}, Case{NAN, 100, 1}, Case{0.05, 100, 5},
                        Case{0.001, 100, 1}, Case{-1, 100, 1}}) {
    EXPECT_DOUBLE_EQ(sp::radius_px(c.size, c.scale), c.r) << c.size;
  }
}

TEST(Spots, HardCloneAndOpacity) {
  const std::uint64_t W = 100, H = 60;
  const Frame f = frame_of(W, H);
  struct Case {
    double opacity;
    float inside;
  };
  // The offset of 0.4 is 40 pixels, so the disc around x = 30 reads the bright side. Opacity 150
  // acts as 100, and 50 gives 0.2 + 0.5 × 0.7 = 0.55.
  for (const Case& c : {Case{100, 0.9f}, Case{150, 0.9f}, Case{50, 0.55f}, Case{0, 0.2f}}) {
    Image<Rgb> img = two_halves(W, H, 60);
    Spot s = spot_at(SpotMode::Clone, 30, 30, 10, W, H);
    s.opacity = c.opacity;
    s.source_offset = geom::Point{0.4, 0.0};
    sp::apply(img, {s}, f, 100.0);
    for (std::uint64_t y = 0; y < H; ++y) {
      for (std::uint64_t x = 0; x < W; ++x) {
        const double d = std::hypot(static_cast<double>(x) + 0.5 - 30, static_cast<double>(y) + 0.5 - 30);
        const float want = d < 10 ? c.inside : (x >= 60 ? 0.9f : 0.2f);
        ASSERT_NEAR(img.pixels[y * W + x][0], want, 1e-6f) << x << "," << y << " opacity " << c.opacity;
      }
    }
  }
}

TEST(Spots, FeatherFallsOffSmoothly) {
  const std::uint64_t W = 100, H = 60;
  Image<Rgb> img = two_halves(W, H, 60);
  // The half-pixel centre puts the middle of pixel 30 exactly on the spot, so column x has
  // distance x - 30. Feather 100 leaves a full-weight core of 2 pixels: column 32 is still fully
  // cloned, column 35 has t = 0.375 and a weight of about 0.68, and column 40 has none.
  Spot s = spot_at(SpotMode::Clone, 30.5, 30.5, 10, W, H);
  s.feather = 100;
  s.source_offset = geom::Point{0.4, 0.0};
  sp::apply(img, {s}, frame_of(W, H), 100.0);
  const auto at = [&](std::uint64_t x) { return img.pixels[30 * W + x][0]; };
  EXPECT_NEAR(at(30), 0.9f, 1e-6f);  // centre
  EXPECT_NEAR(at(32), 0.9f, 1e-6f);  // within 0.2 r
  EXPECT_GT(at(35), 0.2f);           // falling off
  EXPECT_LT(at(35), 0.9f);
  EXPECT_GT(at(35), at(37));
  EXPECT_NEAR(at(40), 0.2f, 1e-6f);  // at r
}

TEST(Spots, CloneCopiesTheOffsetPixel) {
  const std::uint64_t W = 80, H = 50;
  const Image<Rgb> src = gradient(W, H);
  Image<Rgb> img = src;
  Spot s = spot_at(SpotMode::Clone, 20, 25, 6, W, H);
  // A shift of exactly 10 pixels lands on pixel centres, so bilinear sampling returns stored
  // values and the copy can be compared directly.
  s.source_offset = geom::Point{10.0 / 80.0, 0.0};
  sp::apply(img, {s}, frame_of(W, H), 80.0);
  // The loop spans the bounding box of the disc, so its corners also check that pixels outside the
  // radius stay as they were.
  for (std::uint64_t y = 19; y < 31; ++y) {
    for (std::uint64_t x = 14; x < 26; ++x) {
      const double d = std::hypot(static_cast<double>(x) + 0.5 - 20, static_cast<double>(y) + 0.5 - 25);
      const Rgb want = d < 6 ? src.pixels[y * W + x + 10] : src.pixels[y * W + x];
      for (int k = 0; k < 3; ++k) ASSERT_NEAR(img.pixels[y * W + x][k], want[k], 1e-6f);
    }
  }
}

TEST(Spots, HealAdaptsToTheSurroundings) {
  const std::uint64_t W = 120, H = 80;
  // Uniform: unchanged.
  const Image<Rgb> flat = Image<Rgb>::filled(W, H, Rgb{0.3f, 0.4f, 0.5f});
  // On a uniform image source and original agree, so the healing correction is zero.
  Image<Rgb> a = flat;
  Spot s = spot_at(SpotMode::Heal, 60, 40, 8, W, H);
  s.feather = 50;
  s.source_offset = geom::Point{0.25, 0.0};
  sp::apply(a, {s}, frame_of(W, H), 120.0);
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    for (int k = 0; k < 3; ++k) ASSERT_NEAR(a.pixels[i][k], flat.pixels[i][k], 1e-5f);
  }
  // A gradient is reproduced away from the border; remove equals heal.
  const Image<Rgb> g = gradient(W, H);
  // The source is 30 columns to the right, so original minus source is constant, -0.3 in red. The
  // masked average returns that constant, and adding it to the source restores the ramp.
  Image<Rgb> healed = g, removed = g;
  sp::apply(healed, {s}, frame_of(W, H), 120.0);
  Spot r = s;
  r.mode = SpotMode::Remove;
  sp::apply(removed, {r}, frame_of(W, H), 120.0);
  EXPECT_EQ(healed, removed);
  for (std::uint64_t y = 32; y < 48; ++y) {
    for (std::uint64_t x = 52; x < 68; ++x) {
      for (int k = 0; k < 3; ++k) ASSERT_NEAR(healed.pixels[y * W + x][k], g.pixels[y * W + x][k], 0.01f);
    }
  }
  // A plain clone of the same source would not.
  Image<Rgb> cloned = g;
  Spot c = s;
  c.mode = SpotMode::Clone;
  sp::apply(cloned, {c}, frame_of(W, H), 120.0);
  // Without the correction the 0.3 step stays in the picture.
  EXPECT_GT(std::abs(cloned.pixels[40 * W + 60][0] - g.pixels[40 * W + 60][0]), 0.2f);
}

TEST(Spots, NeverNegativeAndOverlapsChain) {
  const std::uint64_t W = 100, H = 60;
  Image<Rgb> img = Image<Rgb>::from_fn(W, H, [](std::uint64_t x, std::uint64_t) {
    return x >= 60 ? Rgb{-0.5f, 0.9f, 0.9f} : Rgb{0.2f, 0.2f, 0.2f};
  });
  // Spot a copies red -0.5 from the right part, and the blend must clamp it to 0.
  Spot a = spot_at(SpotMode::Clone, 30, 30, 8, W, H);
  a.source_offset = geom::Point{0.4, 0.0};
  Spot b = spot_at(SpotMode::Clone, 10, 30, 4, W, H);
  b.source_offset = geom::Point{0.2, 0.0};  // reads spot a's result
  sp::apply(img, {a, b}, frame_of(W, H), 100.0);
  for (std::uint64_t y = 20; y < 40; ++y) {
    for (std::uint64_t x = 0; x < 40; ++x) {
      for (float v : img.pixels[y * W + x]) ASSERT_GE(v, 0.0f);
    }
  }
  EXPECT_NEAR(img.pixels[30 * W + 30][1], 0.9f, 1e-6f);
  // Spot b reads 20 pixels to the right, at a's centre. The 0.9 appears only if a was rendered
  // first; the untouched image would give 0.2.
  EXPECT_NEAR(img.pixels[30 * W + 10][1], 0.9f, 1e-6f);
  EXPECT_EQ(img.pixels[30 * W + 10][0], 0.0f);
}

TEST(Spots, AutomaticSourceFallback) {
  // A 24 × 24 picture: the spot's own ring fits, every candidate's leaves,
  // so the source is (2.5 r, 0).
  const std::uint64_t W = 24, H = 24;
  const Image<Rgb> g = gradient(W, H);
  Image<Rgb> img = g;
  // With r = 4 the spot's ring reaches 6.4 pixels from the centre and stays inside. The nearest
  // candidates are 9.6 pixels away: straight to the right that means 12 + 9.6 + 6.4 = 28, beyond
  // the 24 columns.
  Spot s = spot_at(SpotMode::Clone, 12, 12, 4, W, H);
  sp::apply(img, {s}, frame_of(W, H), 24.0);
  EXPECT_TRUE(sp::ranked_sources(g, 12, 12, 4).empty());
  const Rgb want = g.sample_bilinear(12.5f + 10.0f, 12.5f);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(img.pixels[12 * W + 12][k], want[k], 1e-6f);
  // Near the border its own ring leaves the image: no candidate, and
  // pick_source gives nothing.
  EXPECT_FALSE(sp::ring_stats(g, 2, 12, 1.05f * 4, 1.6f * 4).has_value());
  const Image<Rgb> big = gradient(512, 512);
  // The ring would start at 5 - 6.4, left of the image. pick_source then reports nothing, whereas
  // rendering falls back to a fixed offset.
  Spot edge = spot_at(SpotMode::Heal, 5, 256, 4, 512, 512);
  EXPECT_FALSE(sp::pick_source(big, pipeline::SourceInfo{}, DevelopSettings{}, edge, std::nullopt).has_value());
  Spot none = edge;
  // A spot without points has no centre to search from.
  none.points.clear();
  EXPECT_FALSE(sp::pick_source(big, pipeline::SourceInfo{}, DevelopSettings{}, none, std::nullopt).has_value());
}

TEST(Spots, RingStats) {
  const Image<Rgb> g = gradient(64, 64);
  const auto ring = sp::ring_stats(g, 32, 32, 4, 8);
  ASSERT_TRUE(ring.has_value());
  ASSERT_EQ(ring->size(), 72u);
  // Angle 0, radii 4, 6, 8 come first.
  for (int i = 0; i < 3; ++i) {
    const Rgb want = g.sample_bilinear(32.0f + 4.0f + 2.0f * static_cast<float>(i), 32.0f);
    EXPECT_EQ((*ring)[static_cast<std::size_t>(i)], want);
  }
  // At angle 0 the innermost sample falls at 60 + 4 = 64, and the width itself is already outside.
  EXPECT_FALSE(sp::ring_stats(g, 60, 32, 4, 8).has_value());
}

TEST(Spots, PickSourceRanksAndAvoids) {
  // A textured 512 × 512 source (its own proxy): a spot in a plain area.
  const std::uint64_t N = 512;
  const Image<Rgb> src = Image<Rgb>::from_fn(N, N, [](std::uint64_t x, std::uint64_t y) {
    // The right half carries a repeating pattern and the left is flat in red and green. The slight
    // blue slope down the image makes vertical offsets match a little less well.
    const float t = (x < 256) ? 0.3f : 0.3f + 0.2f * static_cast<float>(((x * 31) ^ (y * 17)) % 7) / 7.0f;
    return Rgb{t, t, t + 0.1f * static_cast<float>(y) / 512.0f};
  });
  const Spot s = spot_at(SpotMode::Heal, 200, 256, 10, N, N);
  const auto ranked = sp::ranked_sources(src, 200.0f, 256.0f, 10.0f);
  ASSERT_GE(ranked.size(), 2u);
  const auto best = sp::pick_source(src, pipeline::SourceInfo{}, DevelopSettings{}, s, std::nullopt);
  ASSERT_TRUE(best.has_value());
  // The proxy equals the source: offsets are the ranked pixels over 512.
  const auto near = [](double a, double b) { return std::abs(a - b) < 1e-5; };
  const auto& r0 = ranked.front();
  EXPECT_TRUE(near(best->x, r0.first / 512.0) && near(best->y, r0.second / 512.0));
  const auto other = sp::pick_source(src, pipeline::SourceInfo{}, DevelopSettings{}, s, *best);
  ASSERT_TRUE(other.has_value());
  // Repeats the rule of pick_source: the first ranked candidate more than one radius (10 pixels)
  // from the avoided offset.
  std::pair<float, float> want{};
  for (const auto& c : ranked) {
    if (std::hypot(c.first - r0.first, c.second - r0.second) > 10.0) {
      want = c;
      break;
    }
  }
  EXPECT_TRUE(near(other->x, want.first / 512.0) && near(other->y, want.second / 512.0));
  // Sources land in the plain left half (their rings match the spot's).
  EXPECT_LT(200.0 + best->x * 512.0, 256.0);
}

TEST(Spots, FillCompletesFromTheSurroundings) {
  const std::uint64_t W = 90, H = 70;
  Image<Rgb> img = Image<Rgb>::filled(W, H, Rgb{0.4f, 0.3f, 0.2f});
  for (std::uint64_t y = 30; y < 40; ++y) {
    // The blob's farthest pixel centres are about 6.4 pixels from (45, 35), inside the radius of
    // 9. The hole therefore covers the whole blob, and only the plain colour is left to fill from.
    for (std::uint64_t x = 40; x < 50; ++x) img.pixels[y * W + x] = Rgb{5, 0, 0};  // a blob to remove
  }
  Spot s = spot_at(SpotMode::Fill, 45, 35, 9, W, H);
  s.feather = 0;
  sp::apply(img, {s}, frame_of(W, H), 90.0);
  for (const Rgb& p : img.pixels) {
    EXPECT_NEAR(p[0], 0.4f, 1e-4f);
    EXPECT_NEAR(p[1], 0.3f, 1e-4f);
  }
}

TEST(Spots, ReadWindow) {
  const std::uint64_t W = 1024, H = 800;
  const Frame f = frame_of(W, H);
  // Left, top, width and height: columns 100 to 300 and rows 100 to 250.
  const pipeline::PixelWindow win{100, 100, 200, 150};
  DevelopSettings d;
  EXPECT_EQ(sp::window_for_reads_checked(d, f, W, H, win, 1024.0), win);
  // One spot inside (r = 16) with a stored offset of +307.2 px: the
  // footprint grown by 2r and its source.
  Spot s = spot_at(SpotMode::Heal, 200, 150, 16, W, H);
  s.source_offset = geom::Point{0.3, 0.0};
  d.spots = {s};
  const auto got = sp::window_for_reads_checked(d, f, W, H, win, 1024.0);
  ASSERT_TRUE(got.has_value());
  // The footprint spans columns 168 to 232 and its source 475.2 to 539.2. The right edge rounds up
  // to 540, giving a width of 440, while the rows 118 to 182 were already inside.
  EXPECT_EQ(*got, (pipeline::PixelWindow{100, 100, 440, 150}));
  // A spot far outside the window changes nothing.
  Spot far = spot_at(SpotMode::Heal, 900, 700, 16, W, H);
  // The footprint does not meet the window, so its source is never considered.
  far.source_offset = geom::Point{-0.1, 0.0};
  d.spots = {far};
  EXPECT_EQ(sp::window_for_reads_checked(d, f, W, H, win, 1024.0), win);
  // An automatic source reaches 4.2 r further.
  d.spots = {spot_at(SpotMode::Heal, 200, 150, 16, W, H)};
  // 2 r + 4.2 r is 99.2 pixels around (200, 150). Columns 100.8 to 299.2 already fit, and rows
  // 50.8 to 249.2 round outwards to 50 and 250.
  EXPECT_EQ(*sp::window_for_reads_checked(d, f, W, H, win, 1024.0), (pipeline::PixelWindow{100, 50, 200, 200}));
  // Too large a window: none.
  const Frame huge = frame_of(20000, 100);
  Spot wide = spot_at(SpotMode::Heal, 100, 50, 10, 20000, 100);
  // The source lies 18000 pixels to the right, so covering both areas would take far more than the
  // 8192 allowed on a side.
  wide.source_offset = geom::Point{0.9, 0.0};
  d.spots = {wide};
  EXPECT_FALSE(sp::window_for_reads_checked(d, huge, 20000, 100, {90, 40, 20, 20}, 20000.0).has_value());
}

}  // namespace
