// Stage timing, in its own test program: the switch is read once per
// process, so the variable is set before anything renders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "pipeline/render.hpp"

namespace {

using develop::settings::DevelopSettings;
using raster::Image;
using raster::Rgb;
namespace pl = pipeline;

// Reduces each timing line to its label by cutting at the first colon, as the times vary from run
// to run. Leading spaces are kept because the indent is part of the label, and a line without a
// colon is kept whole.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line.substr(0, line.find(':')));
  return out;
}

bool has(const std::vector<std::string>& lines, const std::string& label) {
  return std::find(lines.begin(), lines.end(), label) != lines.end();
}

TEST(RenderTiming, CachedFinishOnlyChange) {
  ::setenv("OMBREVALIS_PROFILE", "", 1);
  // Stops the test early if timing is off, since the captured text would hold no labels to look
  // for.
  ASSERT_TRUE(pl::profiling());
  const auto src = std::make_shared<const Image<Rgb>>(Image<Rgb>::from_fn(96, 64, [](std::uint64_t x, std::uint64_t y) {
    return Rgb{0.01f * static_cast<float>(x % 40), 0.2f, 0.005f * static_cast<float>(y)};
  }));
  DevelopSettings d;
  d.effects.clarity = 30;
  d.detail.nr_luminance = 25;
  pl::RenderRequest r;
  r.width = 96;
  r.height = 64;
  // Both cached renders must share this cache and src, or the second would repeat the work it is
  // meant to skip.
  pl::StageCache cache;
  testing::internal::CaptureStderr();
  pl::render_cached(src, pl::SourceInfo{}, d, r, cache);
  const auto first = lines_of(testing::internal::GetCapturedStderr());
  for (const char* label : {"    geometry", "  sample", "    nr luminance", "  wb/spots/nr", "    log_l", "    clarity",
                            "    masks", "  prepare", "  finish", "  histogram"}) {
    EXPECT_TRUE(has(first, label)) << label;
  }
  // Only the exposure changes: no geometry, noise reduction or plane work.
  d.light.exposure = 0.7;
  testing::internal::CaptureStderr();
  pl::render_cached(src, pl::SourceInfo{}, d, r, cache);
  const auto second = lines_of(testing::internal::GetCapturedStderr());
  // Stage lines are printed even when their result is reused; the deeper-indented lines for the
  // work inside them disappear.
  for (const char* label : {"  sample", "  wb/spots/nr", "  prepare", "  finish", "  histogram"}) {
    EXPECT_TRUE(has(second, label)) << label;
  }
  for (const char* label : {"    geometry", "    nr luminance", "    log_l", "    clarity"}) {
    EXPECT_FALSE(has(second, label)) << label;
  }
  // Line form: two spaces, label, colon, milliseconds with one decimal.
  testing::internal::CaptureStderr();
  pl::render(*src, pl::SourceInfo{}, d, r);
  const std::string text = testing::internal::GetCapturedStderr();
  const auto pos = text.find("  finish: ");
  ASSERT_NE(pos, std::string::npos);
  // The searched text is 10 characters long, so rest runs from the number to the end of its line.
  // The shortest form, "0.0 ms", has 6 characters and its point at index 6 - 5 = 1.
  const std::string rest = text.substr(pos + 10, text.find('\n', pos) - pos - 10);
  ASSERT_GE(rest.size(), 6u);
  EXPECT_EQ(rest.substr(rest.size() - 3), " ms");
  EXPECT_EQ(rest[rest.size() - 5], '.');
}

}  // namespace
