/*
 * Checks frame loading, exposure and clip estimates, orientation and error texts against small
 * pictures built in memory. The clip estimate is tested twice, on hand-made pictures with known
 * counts and on pseudo-random ones against a plain reference function. The loading tests write
 * JPEG or DNG bytes, pass them to load_frame_with and compare size, metadata, lens corrections and
 * pixels with what the same bytes should give.
 */
#include "merge/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "merge/testing.hpp"
#include "raster/resample.hpp"
#include "raw/binned.hpp"
#include "raw/develop.hpp"
#include "raw/dngwrite.hpp"
#include "raw/probe.hpp"

namespace {

using merge::MergeError;
using merge::frame::Frame;

// The first case is exact: 0.01 × 200 ÷ 16 = 0.125, hence -3 stops. The next four have no usable
// time and so no exposure, whatever the other values. The last two show the fallbacks: ISO 100 for
// a zero or missing ISO, and no aperture term for a missing or zero f-number.
TEST(MergeFrame, ExposureFromMetadata) {
  struct Case {
    std::optional<double> t;
    std::optional<std::uint32_t> iso;
    std::optional<double> f;
    std::optional<double> want;
  };
  const Case cases[] = {
      {0.01, 200, 4.0, -3.0},
      {std::nullopt, 200, 4.0, std::nullopt},
      {0.0, 200, 4.0, std::nullopt},
      {-1.0, 200, 4.0, std::nullopt},
      {INFINITY, 200, 4.0, std::nullopt},
      {1.0 / 60, 0, std::nullopt, std::log2(1.0 / 60 * 100)},
      {1.0 / 60, std::nullopt, 0.0, std::log2(1.0 / 60 * 100)},
  };
  for (const Case& c : cases) {
    meta::Metadata m;
    m.exposure_time = c.t;
    m.iso = c.iso;
    m.f_number = c.f;
    const auto e = merge::frame::exposure_of(m);
    // Asserted rather than expected, so that the comparison below never reads an empty want.
    ASSERT_EQ(e.has_value(), c.want.has_value());
    if (e) {
      EXPECT_NEAR(*e, *c.want, 1e-12);
    }
  }
}

raster::Image<raster::Rgb> clip_case(std::size_t pixels, float top, std::size_t at, std::size_t near) {
  auto img = raster::Image<raster::Rgb>::filled(pixels, 1, raster::Rgb{0.3f, 0.2f, 0.1f});
  img.pixels[0] = {top, 0, 0};
  for (std::size_t i = 1; i < at; ++i) img.pixels[i] = {0.797f, 0, 0};
  for (std::size_t i = 0; i < near; ++i) img.pixels[at + i] = {0.78f, 0, 0};
  return img;
}

// In turn: 50 top pixels against 10 pass as clipped; 3 are fewer than the four required; 50
// against 100 are not dense enough; 50 of 1000000 miss the share of one in 10000, which is 100; a
// peak of 1.3 is capped at 1 and gives 0.995 without counting; a black picture has no peak.
TEST(MergeFrame, ClipEstimate) {
  EXPECT_FLOAT_EQ(merge::frame::clip_estimate(clip_case(100000, 0.8f, 50, 10)), 0.995f * 0.8f);
  EXPECT_EQ(merge::frame::clip_estimate(clip_case(100000, 0.8f, 3, 10)), 1.0f);
  EXPECT_EQ(merge::frame::clip_estimate(clip_case(100000, 0.8f, 50, 100)), 1.0f);
  EXPECT_EQ(merge::frame::clip_estimate(clip_case(1000000, 0.8f, 50, 10)), 1.0f);
  EXPECT_EQ(merge::frame::clip_estimate(clip_case(1000, 1.3f, 1, 0)), 0.995f);
  EXPECT_EQ(merge::frame::clip_estimate(raster::Image<raster::Rgb>::filled(10, 10, raster::Rgb{0, 0, 0})), 1.0f);
}

// The estimate pixel by pixel, each pixel's largest channel taken first
// (NaN channels passed over): the reference of the estimate's passes,
// which test the channels eight values or a pixel at a time.
float clip_estimate_plain(const raster::Image<raster::Rgb>& image) {
  auto largest = [](const raster::Rgb& p) {
    // Starts as NaN so that a pixel without a single usable channel stays NaN, and then fails all
    // the comparisons below instead of counting as 0.
    float m = std::numeric_limits<float>::quiet_NaN();
    for (float v : p) {
      if (std::isnan(v)) continue;
      if (std::isnan(m) || v > m) m = v;
    }
    return m;
  };
  float m = 0.0f;
  for (const auto& p : image.pixels)
    if (largest(p) > m) m = largest(p);
  if (!(m > 0.0f)) return 1.0f;
  // The thresholds use the same float expressions as clip_estimate, which is what allows the
  // comparison test to demand exact equality.
  const float c = std::min(m, 1.0f), candidate = 0.995f * c;
  if (m >= 1.0f) return candidate;
  std::uint64_t n_at = 0, n_near = 0;
  for (const auto& p : image.pixels) {
    const float v = largest(p);
    if (v >= candidate) ++n_at;
    if (v >= 0.97f * c && v < 0.99f * c) ++n_near;
  }
  const double at = static_cast<double>(n_at);
  if (n_at >= 4 && at > static_cast<double>(image.pixels.size()) * 0.0001 &&
      at / 0.005 > 4.0 * static_cast<double>(n_near) / 0.02)
    return candidate;
  return 1.0f;
}

TEST(MergeFrame, ClipEstimateMatchesThePixelByPixelOne) {
  // A fixed seed makes the rounds repeatable, so a failing round can be run again. The top 24 bits
  // divided by 2^24 fit a float exactly and give values from 0 up to but not including 1.
  std::uint32_t seed = 7;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / 16777216.0f;
  };
  std::size_t clipped = 0;
  for (int round = 0; round < 200; ++round) {
    // Every third round may reach about 200000 pixels, which spans up to four pieces of 65536 and
    // so tests the joining of their results; the others stay within one piece. Odd lengths also
    // reach the tail of the vector loop.
    const std::size_t n = 1 + static_cast<std::size_t>(next() * (round % 3 == 0 ? 200000.0f : 3000.0f));
    // Every fifth round has a top of 1.2, to reach the branch for peaks of 1 and above.
    const float top = round % 5 == 0 ? 1.2f : 0.5f + 0.49f * next();
    // Pixels near the top in a share that moves the decision both ways.
    const float share = next() * 0.02f;
    raster::Image<raster::Rgb> img = raster::Image<raster::Rgb>::filled(n, 1, raster::Rgb{0, 0, 0});
    for (auto& p : img.pixels) {
      for (float& v : p) {
        const float r = next();
        // A fraction `share` of the values falls in the top hundredth, twice that fraction between
        // 0.96 and 0.995 of the top, and the rest anywhere below it. About one value in a hundred
        // then turns NaN and as many change sign.
        v = r < share ? top * (0.99f + 0.01f * next()) : r < 3 * share ? top * (0.96f + 0.035f * next()) : top * next();
        if (next() < 0.01f) v = std::numeric_limits<float>::quiet_NaN();
        if (next() < 0.01f) v = -v;
      }
    }
    // Single NaN values seldom fill a whole pixel, so one is planted here.
    if (round % 7 == 0) img.pixels[n / 2] = {std::nanf(""), std::nanf(""), std::nanf("")};
    const float want = clip_estimate_plain(img);
    clipped += want < 1.0f;
    ASSERT_EQ(merge::frame::clip_estimate(img), want) << "round " << round << ", " << n << " pixels";
  }
  // Both outcomes have to occur often enough among the 200 rounds; otherwise an estimate that
  // returned the same answer each time could go unnoticed.
  EXPECT_GT(clipped, 20u);
  EXPECT_LT(clipped, 180u);
}

// Read and Write errors put a prefix before their text, while an Incompatible one shows its text
// alone.
TEST(MergeFrame, ErrorTexts) {
  EXPECT_EQ(MergeError::too_few(1, 2).message(), "1 photo(s) selected; at least 2 are needed");
  EXPECT_EQ(MergeError::incompatible("HDR merge needs photos of the same size").message(),
            "HDR merge needs photos of the same size");
  EXPECT_EQ(MergeError::read("empty image").message(), "could not read a photo: empty image");
  EXPECT_EQ(MergeError::cancelled().message(), "cancelled");
  EXPECT_EQ(MergeError::write("empty image").message(), "could not write the result: empty image");
}

// The decoder's own message has to come through inside the Read error, behind the prefix that
// message() adds.
TEST(MergeFrame, UnknownBytesFailToRead) {
  const std::vector<std::uint8_t> junk(64, 0x42);
  auto f = merge::frame::load_frame_with(junk, std::nullopt, false, {});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), MergeError::Kind::Read);
  EXPECT_EQ(f.error().message(), "could not read a photo: unrecognised image format");
}

// EXIF 6 is 5 when counted from zero, in the metadata written here as well as in the loaded frame.
TEST(MergeFrame, OrdinaryImageKeepsOrTurnsItsOrientation) {
  meta::Metadata m;
  m.exposure_time = 0.01;
  m.iso = 200;
  m.f_number = 4.0;
  m.orientation = 5;  // EXIF 6
  const auto bytes = merge::testing::jpeg8(merge::testing::scene(120, 80), m);
  ASSERT_FALSE(bytes.empty());

  // The limit of 1200 exceeds the 120 pixel side, so nothing is reduced and this image can serve
  // below as the unturned reference for the upright load.
  auto kept = merge::frame::load_frame_with(bytes, 1200, false, {});
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->orientation, 5);
  EXPECT_EQ(kept->image.width, 120u);
  EXPECT_FALSE(kept->from_raw);
  EXPECT_EQ(kept->baseline_exposure, 0.0);
  ASSERT_TRUE(kept->exposure);
  EXPECT_NEAR(*kept->exposure, -3.0, 1e-6);
  ASSERT_NE(kept->frame_color.rgb(), nullptr);

  auto turned = merge::frame::load_frame_with(bytes, std::nullopt, true, {});
  ASSERT_TRUE(turned);
  EXPECT_EQ(turned->orientation, 0);
  EXPECT_EQ(turned->image.width, 80u);
  EXPECT_EQ(turned->image.height, 120u);
  EXPECT_EQ(turned->image, kept->image.oriented(geom::Orientation::Rotate90));

  // Halving the long side from 120 to 60 takes the other from 80 to 40, so the proportions are
  // kept.
  auto small = merge::frame::load_frame_with(bytes, 60, false, {});
  ASSERT_TRUE(small);
  EXPECT_EQ(small->image.width, 60u);
  EXPECT_EQ(small->image.height, 40u);
}

// cfa_dng writes a small Bayer DNG whose opcode list 3 holds a
// WarpRectilinear, a FixVignetteRadial and a GainMap.
std::vector<std::uint8_t> cfa_dng(std::uint8_t orientation) {
  raw::RawImage img;
  const std::size_t w = 64;
  const std::size_t h = 48;
  raw::Samples<std::uint16_t> data(w * h);
  // The samples run from 200 to at most 3199, which stays under the white level of 4095.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint16_t>(200 + (i * 37) % 3000);
  img.data = std::move(data);
  img.width = w;
  img.height = h;
  img.cfa = raw::Cfa::bayer_static("RGGB");
  img.white_level = {4095.0f};
  img.active_area = {0, 0, w, h};
  img.default_crop = {0, 0, w, h};
  img.orientation = orientation;
  img.color.color_matrix1 = raw::Mat3::IDENTITY;
  img.color.calibration_illuminant1 = 21;
  img.color.baseline_exposure = 0.25;
  img.metadata.make = "Test";
  img.metadata.model = "Bayer";
  raw::opcodes::WarpRectilinear w1;
  w1.planes.push_back({1, 0, 0, 0, 0, 0});
  raw::opcodes::FixVignetteRadial v;
  v.k = {0.1, 0, 0, 0, 0};
  raw::opcodes::GainMap g;
  g.area = {0, 0, static_cast<std::uint32_t>(h), static_cast<std::uint32_t>(w), 0, 1, 1, 1};
  g.gains = {1.0f};
  // The order matters to the tests, which expect the warp first and the vignette second among the
  // corrections held back.
  img.opcodes.list3 = {w1, v, g};
  raw::dngwrite::DngOptions opt;
  opt.compression = raw::dngwrite::Compression::Uncompressed;
  auto bytes = raw::dngwrite::write_dng(img, opt);
  EXPECT_TRUE(bytes) << bytes.error().message();
  // After a failed write the test is already marked as failed; the empty result lets the caller's
  // load fail instead of reading a missing value.
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

TEST(MergeFrame, RawKeepsItsLensCorrectionsAside) {
  const auto bytes = cfa_dng(0);
  auto f = merge::frame::load_frame_with(bytes, std::nullopt, true, {});
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_TRUE(f->from_raw);
  EXPECT_EQ(f->image.width, 64u);
  ASSERT_NE(f->frame_color.raw(), nullptr);
  EXPECT_DOUBLE_EQ(f->baseline_exposure, 0.25);
  // Two of the three opcodes are held back; the GainMap is not a lens correction and stays with
  // the raw.
  ASSERT_EQ(f->lens_ops.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<raw::opcodes::WarpRectilinear>(f->lens_ops[0]));
  EXPECT_TRUE(std::holds_alternative<raw::opcodes::FixVignetteRadial>(f->lens_ops[1]));
  for (const raster::Rgb& p : f->image.pixels) {
    for (float c : p) EXPECT_GE(c, 0.0f);
  }

  // A colour hook's colour data replaces the raw's, baseline exposure too.
  raw::ColorData hooked;
  hooked.color_matrix1 = raw::Mat3::IDENTITY;
  hooked.baseline_exposure = -0.5;
  // The hook returns a copy of hooked, so the original remains for the comparison. The limit of 32
  // halves the 64 by 48 picture to 32 by 24.
  auto with_hook = merge::frame::load_frame_with(
      bytes, 32, false, [&hooked](raw::RawImage&, std::span<const std::uint8_t>) { return hooked; });
  ASSERT_TRUE(with_hook);
  EXPECT_DOUBLE_EQ(with_hook->baseline_exposure, -0.5);
  EXPECT_EQ(*with_hook->frame_color.raw(), hooked);
  EXPECT_EQ(with_hook->image.width, 32u);
  EXPECT_EQ(with_hook->image.height, 24u);

  // Turning a raw upright drops the corrections; an upright one keeps them.
  auto turned = merge::frame::load_frame_with(cfa_dng(5), std::nullopt, true, {});
  ASSERT_TRUE(turned);
  EXPECT_EQ(turned->orientation, 0);
  EXPECT_EQ(turned->image.width, 48u);
  EXPECT_TRUE(turned->lens_ops.empty());
  auto kept = merge::frame::load_frame_with(cfa_dng(5), std::nullopt, false, {});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->orientation, 5);
  EXPECT_EQ(kept->lens_ops.size(), 2u);
}

// After the first call the orientation is 0, so the second must leave the picture alone; another
// half turn would bring back the starting image and fail the comparison.
TEST(MergeFrame, OrientOnceAndCloneDeeply) {
  Frame f;
  f.image = merge::testing::scene(30, 20);
  f.orientation = 2;
  f.lens_ops.push_back(raw::opcodes::FixVignetteRadial{});
  const auto upright = f.image.oriented(geom::Orientation::Rotate180);
  f.orient();
  EXPECT_EQ(f.image, upright);
  EXPECT_EQ(f.orientation, 0);
  EXPECT_TRUE(f.lens_ops.empty());
  f.orient();
  EXPECT_EQ(f.image, upright);

  raw::ColorData cd;
  cd.baseline_exposure = 0.7;
  const auto c = merge::frame::FrameColor::from_raw(cd);
  const auto copy = c.clone();
  ASSERT_NE(copy.raw(), nullptr);
  // Different addresses with equal contents show that the clone owns its own record.
  EXPECT_NE(copy.raw(), c.raw());
  EXPECT_EQ(*copy.raw(), cd);
}

}  // namespace

namespace {

// A raw loaded at a working size is binned from its mosaic (the block
// means, never a whole-size picture) when its mosaic allows it, by the
// largest block that keeps the working size; one whose opcode list 3
// must still run is developed whole and reduced. Its full size is the
// photo's either way.
TEST(MergeFrame, AReducedRawIsBinnedFromItsMosaicAtTheWorkingSize) {
  struct Case {
    std::optional<std::uint64_t> max_size;
    bool gain_map;
    std::size_t factor;  // 0: developed whole
    std::uint64_t width, height;
  };
  // The factor is the long side over the limit, rounded down: 256 over 64 is 4 and needs no
  // further reduction, 256 over 100 is 2 and leaves 128 by 96 to shrink to 100 by 75, and 256 over
  // 40 is 6 and leaves about 42 by 32. A gain map rules out binning, and without a limit there is
  // nothing to bin for.
  for (const Case& c : std::vector<Case>{{64, false, 4, 64, 48},
                                         {100, false, 2, 100, 75},
                                         {40, false, 6, 40, 30},
                                         {64, true, 0, 64, 48},
                                         {std::nullopt, false, 0, 256, 192}}) {
    SCOPED_TRACE(testing::Message() << c.max_size.value_or(0) << (c.gain_map ? " with a gain map" : ""));
    const auto bytes = merge::testing::bayer_dng(256, 192, 1.5f, 0.01, c.gain_map);
    auto f = merge::frame::load_frame_with(bytes, c.max_size, false, {});
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->image.width, c.width);
    EXPECT_EQ(f->image.height, c.height);
    EXPECT_EQ(f->full_size(), (std::pair<std::uint64_t, std::uint64_t>{256, 192}));

    // Decodes the same bytes again and repeats the loader's steps by hand, with the same bin
    // factor or development quality and the same box reduction, so the pixels can be compared
    // exactly.
    auto raw = raw::decode(bytes);
    ASSERT_TRUE(raw);
    raster::Image<raster::Rgb> expected;
    if (c.factor) {
      auto binned = raw->develop_binned(c.factor, 0.99f);
      ASSERT_TRUE(binned && *binned);
      expected = std::move(**binned);
    } else {
      auto whole = raw->develop(c.max_size && *c.max_size < 1201 ? 0 : 2);
      ASSERT_TRUE(whole);
      expected = std::move(*whole);
    }
    if (c.max_size && std::max(expected.width, expected.height) > *c.max_size)
      expected = *raster::resample::fit(expected, *c.max_size, *c.max_size, raster::resample::Kernel::Box);
    EXPECT_EQ(f->image, expected);
    // The loader takes the level before its last reduction and this line after it, so the check
    // suits only pictures whose level the reduction leaves unchanged.
    EXPECT_EQ(f->clip_level, merge::frame::clip_estimate(expected));
  }
}

}  // namespace
