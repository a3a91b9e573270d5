// With OMBREVALIS_PROFILE set, a raw load prints one timing line; the
// switch is read once per process, so this file is a test program of its
// own and sets it before anything runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "engine/media/files.hpp"
#include "preview/jpeg.hpp"
#include "raw/dev_testing.hpp"
#include "raw/dngwrite.hpp"

namespace profile_line_test {
namespace {

const bool kProfiling = (::setenv("OMBREVALIS_PROFILE", "1", 1), true);

raw::RawImage mosaic(std::size_t w, std::size_t h) { return raw::testing::noisy_dng_raw(w, h, 5); }

TEST(ProfileLine, OneLinePerRawLoadWithSixStages) {
  ASSERT_TRUE(kProfiling);
  auto dng = raw::dngwrite::write_dng(mosaic(120, 80), {});
  ASSERT_TRUE(dng);
  for (std::uint64_t size : {std::uint64_t{30}, std::uint64_t{1000}}) {
    ::testing::internal::CaptureStderr();
    auto loaded = engine::files::load_bytes(*dng, size);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded) << loaded.error();
    const std::string dims = std::to_string(loaded->image->width) + "\u00d7" + std::to_string(loaded->image->height);
    const std::regex line("\\[profile\\] raw source " + dims + " \\(max " + std::to_string(size) +
                          ", ms after decode\\): develop [0-9]+\\.[0-9], transform [0-9]+\\.[0-9], highlights "
                          "[0-9]+\\.[0-9], colour [0-9]+\\.[0-9], fit [0-9]+\\.[0-9], orient [0-9]+\\.[0-9]\n");
    EXPECT_TRUE(std::regex_match(err, line)) << err;
  }

  // An ordinary image prints none.
  preview::jpeg::Rgba8Image img;
  img.width = 8, img.height = 8;
  img.pixels = raster::Pixels<raster::Rgba8>(64, raster::Rgba8{10, 20, 30, 255});
  const std::string jpeg = *preview::jpeg::encode(img);
  ::testing::internal::CaptureStderr();
  auto plain = engine::files::load_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size()), 100);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(plain) << plain.error();
}

}  // namespace
}  // namespace profile_line_test
