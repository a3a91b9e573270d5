/*
 * Checks loading, describing, histogram sampling and conversion for the monitor against a profile
 * built in memory by p3_gamma, with ramp supplying the pictures. The profile's gamma 2.2 curves
 * differ from the sRGB curve, so a conversion that did nothing would show up as unchanged pixels.
 * Files for the loading cases live in a temporary folder.
 */
#include "engine/media/display.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/log.hpp"
#include "base/testing.hpp"
#include "codecs/icc.hpp"
#include "json/json.hpp"

namespace {

using engine::display::Display;
using codecs::space::Trc;

std::vector<std::uint8_t> p3_gamma() {
  return codecs::icc::write_matrix_trc(color::RgbSpace::DISPLAY_P3, Trc::gamma(2.2f));
}

// Each channel grows at its own rate. At 30 x 20 the largest red is 203 and nothing wraps; from x
// = 37 on, x * 7 passes 255 and the cast wraps.
raster::Image<raster::Rgba8> ramp(std::uint64_t w, std::uint64_t h) {
  return raster::Image<raster::Rgba8>::from_fn(w, h, [](std::uint64_t x, std::uint64_t y) {
    return raster::Rgba8{static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 3),
                         static_cast<std::uint8_t>(x + y), 255};
  });
}

TEST(MonitorDisplay, LoadingLimitsAndErrors) {
  base::testing::TempDir dir("ov-display");
  const auto good = dir / "p3.icc";
  base::testing::write_file(good, p3_gamma());
  // White space around the path is dropped, also in what is reported.
  const auto d = Display::load("  " + good.string() + " \n");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->path(), good.string());
  EXPECT_EQ(d->space().id, d->profile().hash());

  const auto missing = (dir / "none.icc").string();
  const auto gone = Display::load(missing);
  ASSERT_FALSE(gone);
  // rfind from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(gone.error().rfind(missing + ": ", 0), 0u) << gone.error();

  // Exactly 32 MiB is read and judged by the profile reader; one byte more
  // is refused before reading.
  const auto big = dir / "big.icc";
  // The comma expression first creates an empty file, since resize_file needs one that exists, and
  // then yields its path. The added bytes read as zeros, which is no valid profile, so loading
  // fails even at the permitted size.
  std::filesystem::resize_file((base::testing::write_file(big, ""), big), engine::display::MAX_PROFILE_BYTES);
  const auto at_limit = Display::load(big.string());
  ASSERT_FALSE(at_limit);
  EXPECT_NE(at_limit.error(), big.string() + ": too large for an ICC profile");
  EXPECT_EQ(at_limit.error().rfind(big.string() + ": ", 0), 0u);
  std::filesystem::resize_file(big, engine::display::MAX_PROFILE_BYTES + 1);
  EXPECT_EQ(Display::load(big.string()).error(), big.string() + ": too large for an ICC profile");

  // A directory is not a regular file; the error carries the system's wording after the path.
  EXPECT_EQ(Display::load(dir.path().string()).error(), dir.path().string() + ": Is a directory");
  const auto junk = dir / "junk.icc";
  base::testing::write_file(junk, "not a profile at all");
  const auto bad = Display::load(junk.string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind(junk.string() + ": ", 0), 0u);
  EXPECT_EQ(Display::from_bytes("screen", std::vector<std::uint8_t>{1, 2}).error().rfind("screen: ", 0), 0u);

  const auto none = Display::load_opt(" \t");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  const auto some = Display::load_opt(good.string());
  ASSERT_TRUE(some);
  ASSERT_NE(*some, nullptr);
  // A path that is given but cannot be read stays an error and does not turn into the null display
  // of a blank path.
  EXPECT_FALSE(Display::load_opt(missing));
}

TEST(MonitorDisplay, Describe) {
  const auto d = Display::from_bytes("screen", p3_gamma());
  ASSERT_TRUE(d) << d.error();
  const json::Value v = d->describe();
  const std::string text = json::to_text(v);
  // The text has its keys in alphabetical order, not in the order describe sets them: path is set
  // first but comes third, and blue leads the primaries.
  EXPECT_EQ(text.rfind(R"({"description":"Display P3","kind":"matrix","path":"screen","primaries":{"blue":[)", 0), 0u)
      << text;
  EXPECT_EQ(v.find("path")->as_string(), "screen");
  // The primaries come back as the space's chromaticities (4 decimals).
  const auto* p = v.find("primaries");
  ASSERT_NE(p, nullptr);
  const struct {
    const char* name;
    double x, y;
  } want[] = {{"red", 0.68, 0.32}, {"green", 0.265, 0.69}, {"blue", 0.15, 0.06}};
  for (const auto& w : want) {
    const auto* xy = p->find(w.name);
    ASSERT_NE(xy, nullptr) << w.name;
    // The fallback of -1 makes an entry that is not a number fail. The tolerance leaves room for
    // the four-decimal rounding and the profile's fixed-point numbers.
    EXPECT_NEAR((*xy)[0].number().value_or(-1), w.x, 2e-4) << w.name;
    EXPECT_NEAR((*xy)[1].number().value_or(-1), w.y, 2e-4) << w.name;
  }
}

TEST(MonitorDisplay, HistogramSamplingStep) {
  EXPECT_EQ(engine::display::histogram_step(1000, 1000), 1u);
  // One pixel over a million already needs step 2.
  EXPECT_EQ(engine::display::histogram_step(1000001, 1), 2u);
  EXPECT_EQ(engine::display::histogram_step(6000, 4000), 5u);
  EXPECT_EQ(engine::display::histogram_step(0, 0), 1u);
  // Exactly 2 x 2 million pixels, so rounding up must not go on to 3.
  EXPECT_EQ(engine::display::histogram_step(4000, 1000), 2u);
}

TEST(MonitorDisplay, FinishRenderAndPresent) {
  const auto d = Display::from_bytes("screen", p3_gamma());
  ASSERT_TRUE(d);
  auto image = ramp(30, 20);
  // Kept because finish_render overwrites its input; the second run below starts from the same
  // pixels.
  const auto rendered = image;
  auto kept = engine::display::finish_render(image, d->profile(), true);
  ASSERT_TRUE(kept.srgb);
  ASSERT_TRUE(kept.histogram);
  EXPECT_EQ(*kept.histogram, raster::histogram::Histogram::of_srgb8(*kept.srgb));
  EXPECT_NE(image, rendered);  // corrected for the gamma 2.2 curves
  auto again = rendered;
  const auto plain = engine::display::finish_render(again, d->profile(), false);
  EXPECT_FALSE(plain.srgb);
  ASSERT_TRUE(plain.histogram);
  EXPECT_EQ(*plain.histogram, *kept.histogram);  // step 1: the whole image
  // The corrected picture must not depend on whether the sRGB copy was asked for.
  EXPECT_EQ(again, image);

  // present converts once, and nothing without a picture.
  std::optional<raster::Image<raster::Rgba8>> shown = ramp(8, 8);
  std::optional<std::uint64_t> marker;
  engine::display::present(shown, marker, *d);
  ASSERT_TRUE(marker);
  EXPECT_EQ(*marker, d->profile().hash());
  const auto once = *shown;
  EXPECT_NE(once, ramp(8, 8));
  // With the marker set, this call must leave the pixels alone; a second conversion would apply
  // the monitor's curves twice.
  engine::display::present(shown, marker, *d);
  EXPECT_EQ(*shown, once);
  std::optional<raster::Image<raster::Rgba8>> empty;
  std::optional<std::uint64_t> no_marker;
  engine::display::present(empty, no_marker, *d);
  EXPECT_FALSE(no_marker);
}

}  // namespace
