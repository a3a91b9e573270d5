/*
 * Checks the preview codec on JPEGs built in memory, mostly of one flat colour, so that a pixel
 * can be compared with a known value within a small tolerance. Most files come from the codecs'
 * test encoder and go through decode; the last test makes the full trip through encode.
 */
#include "preview/jpeg.hpp"

#include <gtest/gtest.h>

#include "codecs/testing.hpp"

namespace {

std::string text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

std::vector<std::uint8_t> flat(unsigned w, unsigned h, int components, std::initializer_list<std::uint8_t> value) {
  std::vector<std::uint8_t> s;
  // The length of value sets the channels per pixel.
  for (unsigned i = 0; i < w * h; ++i) s.insert(s.end(), value);
  (void)components;
  return s;
}

TEST(PreviewJpeg, DamagedFilesStillGivePictures) {
  auto file = codecs::testing::jpeg(flat(64, 64, 3, {200, 100, 50}), 64, 64, 3);
  file.erase(file.end() - 10, file.end());  // the end of the scan and the end-of-image marker
  const auto bytes = text(file);
  // The two functions disagree on purpose: complete needs the end marker, while decode accepts
  // what it can still read.
  EXPECT_FALSE(preview::jpeg::complete(bytes));
  auto image = preview::jpeg::decode(bytes);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 64u);
  EXPECT_NEAR(image->pixels[0][0], 200, 3);
  EXPECT_EQ(image->pixels[0][3], 255);
}

TEST(PreviewJpeg, CmykFilesAreConverted) {
  codecs::testing::JpegOptions adobe;
  adobe.adobe = true;
  const auto image = preview::jpeg::decode(text(codecs::testing::jpeg(flat(16, 16, 4, {0, 255, 255, 0}), 16, 16, 4, adobe)));
  ASSERT_TRUE(image);
  EXPECT_GE(image->pixels[0][0], 250);  // magenta and yellow ink: red
  EXPECT_LE(image->pixels[0][1], 5);
  EXPECT_LE(image->pixels[0][2], 5);
}

TEST(PreviewJpeg, BoxDecodesSmaller) {
  const auto bytes = text(codecs::testing::jpeg(flat(800, 600, 1, {90}), 800, 600, 1));
  EXPECT_TRUE(preview::jpeg::complete(bytes));
  const auto image = preview::jpeg::decode(bytes, std::pair{100u, 100u});
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 100u);
  // The width decides: 800 to 100 is 1/8, and 600 / 8 = 75 fits the box.
  EXPECT_EQ(image->height, 75u);
  EXPECT_FALSE(preview::jpeg::decode("not a jpeg"));
}

TEST(PreviewJpeg, CacheImagesComeBack) {
  preview::jpeg::Rgba8Image img = preview::jpeg::Rgba8Image::filled(32, 16, {10, 120, 240, 255});
  const auto bytes = preview::jpeg::encode(img);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(preview::jpeg::complete(*bytes));
  const auto back = preview::jpeg::decode(*bytes);
  ASSERT_TRUE(back);
  // Pixel 100 is row 3, column 4 of the 32-wide image.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(back->pixels[100][c], img.pixels[100][c], 3) << c;
}

}  // namespace
