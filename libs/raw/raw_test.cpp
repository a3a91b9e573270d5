/*
 * Pins down the validation order of RawImage::check, the CFA and rectangle arithmetic, the error
 * texts and the hand-over to RawInfo. Two helpers carry the check cases: one builds an image that
 * covers its whole area, the other flattens the result to "ok" or the error text, so each case
 * compares one string.
 */
#include <gtest/gtest.h>

#include "raw/raw.hpp"

namespace {

using raw::Cfa;
using raw::RawError;
using raw::RawImage;
using raw::Rect;

// The sample count is separate from the dimensions so that a case can make them disagree. The
// sample values don't matter, as check looks only at their number.
RawImage image(std::size_t w, std::size_t h, std::size_t spp, std::size_t samples) {
  RawImage img;
  img.width = w;
  img.height = h;
  img.samples_per_pixel = spp;
  img.data = raw::Samples<std::uint16_t>(samples);
  img.active_area = {0, 0, w, h};
  img.default_crop = {0, 0, w, h};
  return img;
}

std::string check(const RawImage& img, bool with_data = true) {
  auto r = img.check(with_data);
  return r ? "ok" : r.error().message();
}

TEST(RawImageCheck, RulesInOrder) {
  EXPECT_EQ(check(image(4000, 3000, 1, 12000000)), "ok");
  EXPECT_EQ(check(image(4000, 3000, 1, 11999999)), "corrupt raw data: data length mismatch");
  EXPECT_EQ(check(image(4000, 3000, 1, 0), false), "ok");
  // 32 samples match 4 x 4 x 2, so only the samples per pixel can fail here.
  EXPECT_EQ(check(image(4, 4, 2, 32)), "unsupported raw variant: 2 samples per pixel");
  for (auto [w, h, spp] : {std::tuple<std::size_t, std::size_t, std::size_t>{4, 4, 0}, {4, 4, 5}, {0, 4, 1}, {4, 0, 1}})
    EXPECT_EQ(check(image(w, h, spp, 0)), "corrupt raw data: bad dimensions");

  RawImage cfa = image(4, 4, 1, 16);
  cfa.cfa = Cfa{{0, 1, 1, 3}, 2, 2};
  EXPECT_EQ(check(cfa), "unsupported raw variant: CFA pattern RGG?");
  // The pattern has the 17 entries its size calls for and valid colours, so the limit of 16
  // columns alone rejects it.
  cfa.cfa = Cfa{std::vector<std::uint8_t>(17, 1), 17, 1};
  EXPECT_EQ(check(cfa), "unsupported raw variant: CFA pattern GGGGGGGGGGGGGGGGG");
  cfa.cfa = Cfa{{0, 1, 1}, 2, 2};
  EXPECT_EQ(check(cfa), "unsupported raw variant: CFA pattern RGG");

  RawImage area = image(4005, 2, 1, 8010);
  area.active_area = {10, 0, 4000, 2};
  EXPECT_EQ(check(area), "corrupt raw data: active area outside image");
  // 5 + 4000 ends exactly at the width of 4005, which is still inside.
  area.active_area = {5, 0, 4000, 2};
  EXPECT_EQ(check(area), "ok");
  area.active_area = {4004, 0, 1, 2};
  EXPECT_EQ(check(area), "ok");
  area.active_area = {0, 0, 0, 2};
  EXPECT_EQ(check(area), "corrupt raw data: active area outside image");
}

TEST(RawModel, CfaOperations) {
  EXPECT_EQ(Cfa::bayer_static("GRBG").pattern, (std::vector<std::uint8_t>{1, 0, 2, 1}));
  for (const char* bad : {"rggb", "RGG", "RGGBR", "RGGX"}) EXPECT_EQ(Cfa::bayer_static(bad).name(), "RGGB") << bad;
  Cfa rggb = Cfa::bayer_static("RGGB");
  EXPECT_EQ(rggb.shifted(1, 0).name(), "GRBG");
  EXPECT_EQ(rggb.shifted(1, 1).name(), "BGGR");
  EXPECT_EQ(rggb.shifted(2, 2).name(), "RGGB");
  EXPECT_TRUE(rggb.is_bayer());
  EXPECT_FALSE(Cfa::xtrans().is_bayer());
  // Two reds and one green: the size is right but the colour counts are not.
  EXPECT_FALSE((Cfa{{0, 1, 0, 2}, 2, 2}.is_bayer()));
  EXPECT_EQ(Cfa::xtrans().name().substr(0, 12), "GGRGGBGGBGGR");
  // Column 7 and row 6 wrap to column 1 of row 0, the second G of "GGRGGB".
  EXPECT_EQ(Cfa::xtrans().color_at(7, 6), 1);
}

TEST(RawModel, RectsErrorsAndInfo) {
  EXPECT_EQ((Rect{100, 50, 500, 500}.clipped(300, 200)), (Rect{100, 50, 200, 150}));
  EXPECT_EQ((Rect{400, 0, 10, 10}.clipped(300, 200)), (Rect{300, 0, 0, 10}));
  EXPECT_EQ(RawError::limit("image too large").message(), "limit exceeded: image too large");
  EXPECT_EQ(RawError::from_tiff(tiff::TiffError::missing_tag(256)).message(), "missing required tag 256");
  EXPECT_EQ(RawError::not_raw().message(), "not a recognised raw file");
  EXPECT_EQ(raw::format_name(raw::RawFormat::OtherTiff), std::string("OtherTiff"));
  EXPECT_EQ(raw::orientation_from_exif(6), 5);
  EXPECT_EQ(raw::orientation_from_exif(9), 0);

  RawImage img = image(2, 2, 1, 4);
  img.metadata.make = "Maker";
  img.white_level = {4095};
  raw::RawInfo copy = img.info();
  EXPECT_EQ(copy.metadata.make, "Maker");
  raw::RawInfo moved = std::move(img).into_info();
  EXPECT_EQ(moved.width, 2u);
  // Reading img after the move is well defined, because into_info assigns it fresh, empty samples.
  EXPECT_EQ(raw::sample_count(img.data), 0u);
}

}  // namespace
