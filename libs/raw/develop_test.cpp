/*
 * Checks that developing a raw gives the same pixels whichever way it runs: band by band or from a
 * whole normalised mosaic, on one thread or several, keeping the stored samples or giving them up
 * on the way. Those comparisons are exact, with the plain whole-plane demosaic or an ordinary
 * development as the reference. The last part builds a synthetic scene, writes it as a DNG,
 * decodes it and develops it, and there the colours are compared within bounds derived from the
 * added noise.
 */
#include "raw/develop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <random>

#include "base/parallel.hpp"
#include "raw/color.hpp"
#include "raw/dev_testing.hpp"
#include "raw/dngwrite.hpp"
#include "raw/probe.hpp"

namespace raw {
namespace {

using testing::mosaic16;

// A repeatable ramp in steps of 37 that stays below 60000, under the white level of 65535 that
// mosaic16 sets. 320 samples end at 11803 without wrapping; with 2500 the ramp wraps at index
// 1622, where 60014 becomes 14.
std::vector<std::uint16_t> ramp16(std::size_t n) {
  std::vector<std::uint16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint16_t>((i * 37) % 60000);
  return v;
}

TEST(Develop, ChainOfNormaliseDemosaicListThreeAndCrop) {
  RawImage img = mosaic16(20, 16, Cfa::bayer_static("GRBG"), ramp16(320));
  // The active area starts on an odd row, so the pattern seen from its corner is BGGR and no
  // longer GRBG. The default crop counts from the active area's corner, not from that of the
  // stored image.
  img.active_area = Rect{2, 1, 16, 14};
  img.default_crop = Rect{3, 2, 10, 9};
  // Fourteen factors, one for each row of the active area. Doubling is exact in binary floating
  // point, so the expected image can be compared with EXPECT_EQ.
  img.opcodes.list3 = {opcodes::ScalePerRow{{0, 0, 100, 100, 0, 3, 1, 1}, std::vector<float>(14, 2.0f)}};
  for (std::uint8_t q : {0, 1, 2}) {
    const auto out = img.develop(q);
    ASSERT_TRUE(out) << out.error().message();
    auto full = demosaic::demosaic(*img.normalized(), q);
    for (auto& p : full.pixels)
      for (float& c : p) c *= 2.0f;
    EXPECT_EQ(*out, full.crop(3, 2, 10, 9)) << int(q);
  }
}

TEST(Develop, BandsGiveWholePlaneResultsAtAnyThreadCount) {
  // Larger than one band and one AHD tile, an active area off the corner,
  // a 2 x 2 black pattern with column and row deltas.
  const std::size_t w = 301, h = 283;
  std::vector<std::uint16_t> s(w * h);
  // Samples run from 600 to 15599, above the highest black (512.5 plus a column delta of 1.5) and
  // below white at 16000, so none reaches either end of the range.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(600 + (i * 7919 + (i / w) * 131) % 15000);
  RawImage img = mosaic16(w, h, Cfa::bayer_static("GBRG"), s);
  img.active_area = Rect{3, 5, 290, 270};
  img.default_crop = Rect{0, 0, 290, 270};
  img.white_level = {16000.0f};
  img.black_level.pattern = {510.0f, 512.5f, 508.0f, 511.0f};
  img.black_level.repeat_width = 2;
  img.black_level.repeat_height = 2;
  img.black_level.column_deltas.assign(290, 0.0f);
  img.black_level.row_deltas.assign(270, 0.0f);
  // The deltas repeat every 7 columns and every 5 rows, out of step with the 2 x 2 pattern, so a
  // band that took its black levels from the wrong row or column would give different values.
  // There is one delta per column and row of the active area.
  for (std::size_t i = 0; i < 290; ++i) img.black_level.column_deltas[i] = static_cast<float>(i % 7) * 0.25f;
  for (std::size_t i = 0; i < 270; ++i) img.black_level.row_deltas[i] = static_cast<float>(i % 5) * -0.5f;
  for (std::uint8_t q : {0, 1, 2}) {
    // The reference is demosaiced from the whole normalised mosaic. The default crop covers the
    // full active area, so develop crops nothing and the two images can be compared directly.
    const auto plane = demosaic::demosaic(*img.normalized(), q);
    for (std::size_t threads : {1u, 3u, 8u}) {
      base::ThreadLimit limit(threads);
      const auto out = img.develop(q);
      ASSERT_TRUE(out);
      EXPECT_EQ(*out, plane) << int(q) << " on " << threads;
    }
  }
  // X-Trans, whose bands read four rows above and below.
  img.cfa = Cfa::xtrans();
  // The area's corner at (3, 5) falls inside the 6 x 6 pattern, not on its origin, so the shift of
  // the pattern is checked as well.
  const auto plane = demosaic::demosaic(*img.normalized(), 2);
  for (std::size_t threads : {1u, 3u, 8u}) {
    base::ThreadLimit limit(threads);
    const auto out = img.develop(2);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, plane) << "X-Trans on " << threads;
  }
}

TEST(Develop, ReleasingDevelopmentGivesTheSamePixels) {
  // A row takes 2100 x 2 = 4200 bytes, more than a page of 4096, so passed rows free real pages
  // during the run.
  const std::size_t w = 2100, h = 530;  // rows of whole pages, several rows of AHD tiles
  std::vector<std::uint16_t> s(w * h);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(600 + (i * 7919 + (i / w) * 131) % 15000);
  RawImage img = mosaic16(w, h, Cfa::bayer_static("RGGB"), s);
  img.active_area = Rect{2, 3, 2090, 520};
  img.white_level = {16000.0f};
  for (std::uint8_t q : {0, 2}) {
    const auto kept = img.develop(q);
    ASSERT_TRUE(kept);
    for (std::size_t threads : {1u, 4u}) {
      base::ThreadLimit limit(threads);
      // Each round needs its own copy, because develop_releasing gives up the stored samples and
      // img has to serve the next round.
      RawImage copy = img;
      const auto out = copy.develop_releasing(q);
      ASSERT_TRUE(out);
      EXPECT_EQ(*out, *kept) << int(q) << " on " << threads;
      EXPECT_EQ(sample_count(copy.data), 0u);
    }
  }
}

// AHD from a row source says which rows it has passed, and never reads
// above them afterwards.
TEST(Develop, AhdTellsTheRowsItHasPassed) {
  const std::size_t w = 300, h = 400;
  std::vector<float> plane(w * h);
  for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f;
  const Cfa cfa = Cfa::bayer_static("GRBG");
  for (std::size_t threads : {1u, 4u}) {
    base::ThreadLimit limit(threads);
    std::mutex mutex;
    std::vector<std::size_t> told;
    // fill and span read this from several threads without taking the mutex, so it is atomic. The
    // mutex guards only told, whose order is checked below.
    std::atomic<std::size_t> below{0};
    std::atomic<bool> read_passed{false};
    demosaic::RowSource source;
    source.cfa = &cfa;
    source.width = w;
    source.height = h;
    source.fill = [&](std::size_t y0, std::size_t y1, float* out) {
      if (y0 < below.load()) read_passed = true;
      std::copy(plane.begin() + y0 * w, plane.begin() + y1 * w, out);
    };
    source.span = [&](std::size_t y, std::size_t x0, std::size_t x1, float* out) {
      if (y < below.load()) read_passed = true;
      std::copy(plane.begin() + y * w + x0, plane.begin() + y * w + x1, out);
    };
    source.done_below = [&](std::size_t y) {
      std::lock_guard lock(mutex);
      told.push_back(y);
      below = y;
    };
    const auto out = demosaic::demosaic_rows(source, demosaic::Algorithm::Ahd);
    EXPECT_FALSE(read_passed) << threads;
    // A second run without the callback has to give the same picture, so reporting passed rows
    // must not influence the result. below goes back to 0 because this run starts reading from the
    // top again.
    source.done_below = nullptr;
    below = 0;
    EXPECT_EQ(out, demosaic::demosaic_rows(source, demosaic::Algorithm::Ahd));
    ASSERT_FALSE(told.empty());
    // The reported rows may never go backwards, even when tiles finish on different threads, and
    // the last report has to cover the whole height.
    EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
    EXPECT_EQ(told.back(), h);
    if (threads == 1) {
      // On one thread there is one report per row of tiles, the last, partial one included. With
      // more threads the number is left open.
      EXPECT_EQ(told.size(), (h + demosaic::ahd::kTile - 1) / demosaic::ahd::kTile);
    }
  }
}

TEST(Develop, DevelopCrop) {
  RawImage img = mosaic16(50, 50, Cfa::bayer_static("RGGB"), ramp16(2500));
  // An empty crop means the whole image.
  img.default_crop = Rect{0, 0, 0, 0};
  EXPECT_EQ(img.develop_crop(50, 50), (Rect{0, 0, 50, 50}));
  EXPECT_EQ(img.develop(0)->width, 50u);
  img.default_crop = Rect{10, 10, 100, 100};
  EXPECT_EQ(img.develop_crop(50, 50), (Rect{10, 10, 40, 40}));
  // This crop starts at column 60 of a 50-wide image. Clipping leaves nothing of it, so the whole
  // image is used, whereas the crop before it was only cut down to 40 x 40.
  img.default_crop = Rect{60, 0, 5, 5};
  EXPECT_EQ(img.develop_crop(50, 50), (Rect{0, 0, 50, 50}));
  img.default_crop = Rect{0, 0, 50, 50};
  const auto whole = img.develop(2);
  EXPECT_EQ(whole->width, 50u);
  EXPECT_EQ(whole->height, 50u);
}

TEST(Develop, InfoOnlyImageFailsInNormalisation) {
  // The raw claims 8 x 8 pixels but stores no samples, so develop has to return an error and not
  // read them.
  RawImage img = mosaic16(8, 8, Cfa::bayer_static("RGGB"), {});
  EXPECT_EQ(img.develop(2).error(), RawError::corrupt("data length mismatch"));
}

// ---- end to end: a DNG written by our writer develops back to the scene

// The scene: 6 x 4 patches of 12 x 12 pixels, each one camera-RGB colour.
raster::Rgb patch_colour(std::size_t px, std::size_t py) {
  // Tied to as_shot_neutral in scene_raw, {0.5, 1.0, 0.7}: changing one without the other breaks
  // the grey checks at the end.
  if (px == 0 && py == 0) return {0.3f, 0.6f, 0.42f};  // 0.6 x the as-shot neutral: grey
  // Over the 6 x 4 patches the channels stay between 0.05 and 0.85, which leaves room for the
  // noise at both ends. Patch (5, 3), for example, is {0.8, 0.7, 0.1}.
  const float r = 0.05f + 0.15f * static_cast<float>(px);
  const float g = 0.1f + 0.2f * static_cast<float>(py);
  const float b = 0.85f - 0.12f * static_cast<float>(px) - 0.05f * static_cast<float>(py);
  return {r, g, b};
}

constexpr std::size_t kPatch = 12;
constexpr std::size_t kMargin = 2;  // masked border around the active area

// Builds the 76 x 52 raw of the scene: 72 x 48 active pixels inside the masked border, whose
// samples stay at 500, just under the black level of 512.
RawImage scene_raw(const Cfa& cfa) {
  const std::size_t aw = 6 * kPatch, ah = 4 * kPatch;
  const std::size_t w = aw + 2 * kMargin, h = ah + 2 * kMargin;
  const float black = 512.0f, white = 15000.0f;
  std::vector<std::uint16_t> s(w * h, 500);
  // Sensor noise of +-24 units keeps the flat patches from looking like
  // clipped channels to the saturation analysis.
  std::mt19937 rng(5);
  // The fixed seed makes each run draw the same noise, so the bounds in the test do not fail at
  // random.
  std::uniform_int_distribution<int> noise(-24, 24);
  for (std::size_t y = 0; y < ah; ++y) {
    for (std::size_t x = 0; x < aw; ++x) {
      const raster::Rgb c = patch_colour(x / kPatch, y / kPatch);
      const std::size_t sx = x + kMargin, sy = y + kMargin;
      // The colour is looked up at the position in the stored image, border included, because the
      // pattern is anchored at that corner.
      const float v = c[cfa.color_at(sx, sy)];
      // A value of 0.3 becomes 512 + 0.3 x 14488, rounded to 4858, plus up to 24 units of noise
      // either way.
      s[sy * w + sx] = static_cast<std::uint16_t>(std::lround(black + v * (white - black)) + noise(rng));
    }
  }
  RawImage img = mosaic16(w, h, cfa, s);
  img.bits_per_sample = 14;
  img.black_level = BlackLevel::uniform(black);
  img.white_level = {white};
  img.active_area = Rect{kMargin, kMargin, aw, ah};
  img.default_crop = Rect{0, 0, aw, ah};
  img.metadata.make = "Kessimbra";
  img.metadata.model = "Test Scene";
  auto& col = img.color;
  col.color_matrix1 = Mat3{{{{0.798227, -0.156522, -0.024001}, {-0.479014, 1.37953, 0.412187}, {-0.067815, 0.178094, 0.795854}}}};
  col.color_matrix2 = Mat3{{{{0.536462, -0.020759, -0.074508}, {-0.493492, 1.22724, 0.222071}, {-0.136505, 0.242956, 0.547031}}}};
  col.calibration_illuminant1 = 17;
  col.calibration_illuminant2 = 21;
  col.as_shot_neutral = std::array<double, 3>{0.5, 1.0, 0.7};
  return img;
}

TEST(Develop, DngFromASyntheticSceneDevelopsToItsColours) {
  for (const char* phase : {"RGGB", "GBRG"}) {
    const Cfa cfa = Cfa::bayer_static(phase);
    const RawImage img = scene_raw(cfa);
    for (auto compression : {dngwrite::Compression::LosslessJpeg, dngwrite::Compression::Deflate}) {
      dngwrite::DngOptions opt;
      opt.compression = compression;
      // Neither the frame nor the active area is a multiple of 32 in either direction, so partly
      // filled tiles at the right and bottom edges are covered too.
      opt.tile_size = 32;
      const auto bytes = dngwrite::write_dng(img, opt);
      ASSERT_TRUE(bytes) << bytes.error().message();
      const auto back = decode(*bytes);
      ASSERT_TRUE(back) << back.error().message();
      for (std::uint8_t q : {0, 1, 2}) {
        const auto rgb = back->develop(q);
        ASSERT_TRUE(rgb) << rgb.error().message();
        ASSERT_EQ(rgb->width, 6 * kPatch);
        ASSERT_EQ(rgb->height, 4 * kPatch);
        // Inside each patch, away from its edges, the developed pixels are
        // the scene colour within the noise, and their mean within the
        // noise's standard error.
        double worst = 0, worst_mean = 0;
        for (std::size_t py = 0; py < 4; ++py)
          for (std::size_t px = 0; px < 6; ++px)
            for (int c = 0; c < 3; ++c) {
              const double want = patch_colour(px, py)[c];
              double sum = 0;
              int n = 0;
              // Leaving out 3 pixels on each side of a 12-pixel patch keeps 6 x 6 = 36 pixels, so
              // n ends at 36.
              for (std::size_t y = py * kPatch + 3; y < (py + 1) * kPatch - 3; ++y)
                for (std::size_t x = px * kPatch + 3; x < (px + 1) * kPatch - 3; ++x) {
                  const double v = rgb->get(x, y)[c];
                  worst = std::max(worst, std::fabs(v - want));
                  sum += v;
                  ++n;
                }
              worst_mean = std::max(worst_mean, std::fabs(sum / n - want));
            }
        EXPECT_LT(worst, 5e-3) << phase << " q" << int(q);  // the noise is 1.7e-3 at most
        // Noise spread evenly over +-24 units has a standard deviation of about 14, or 9.8e-4 of
        // the 14488 range. The 36 pixels hold 9 red samples, so a red mean strays by about 3.3e-4,
        // well inside the bound.
        EXPECT_LT(worst_mean, 1.5e-3) << phase << " q" << int(q);
        // Colour: white-balanced for the as-shot white and transformed, the
        // grey patch is grey in the working space.
        const auto t = color::camera_transform(*back, color::as_shot_white_xy(*back));
        // The exact patch colour is tried first, without noise: gains in proportion to 1 / 0.5, 1
        // / 1 and 1 / 0.7 turn 0.3, 0.6 and 0.42 into three equal values, hence the tight
        // tolerance of 1e-6.
        const ::color::Vec3 grey{0.3 * t.wb[0], 0.6 * t.wb[1], 0.42 * t.wb[2]};
        const auto out = t.matrix.apply(grey);
        EXPECT_NEAR(out[0], out[1], 1e-6);
        EXPECT_NEAR(out[2], out[1], 1e-6);
        ::color::Vec3 mean{0, 0, 0};
        // The same check on developed pixels, averaged over the 36 inner pixels of patch (0, 0).
        // Noise and interpolation remain in the mean, so only the channel ratios are compared,
        // within 5e-3.
        for (std::size_t y = 3; y < kPatch - 3; ++y)
          for (std::size_t x = 3; x < kPatch - 3; ++x)
            for (int c = 0; c < 3; ++c) mean[c] += rgb->get(x, y)[c] * t.wb[c] / 36.0;
        const auto dev = t.matrix.apply(mean);
        EXPECT_NEAR(dev[0] / dev[1], 1.0, 5e-3);
        EXPECT_NEAR(dev[2] / dev[1], 1.0, 5e-3);
      }
    }
  }
}

}  // namespace
}  // namespace raw
