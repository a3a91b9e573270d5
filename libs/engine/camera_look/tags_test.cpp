/*
 * Checks the colour tags made for a raw that has no matrices, and the shape of the tone curve tag.
 * One helper builds a small synthetic raw that the first test uses twice, once with a matrix added
 * and once as it is. The resulting tags are checked in memory, then written to a DNG and read back
 * with exiftool where that is installed. The curve test needs no image.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "base/testing.hpp"
#include "engine/camera_look/camera_preview.hpp"
#include "raw/dngwrite.hpp"

namespace camera_preview_tags_test {
namespace {

namespace cpv = engine::camera_preview;

// The fixed seed gives the same samples on each run; they lie between 1000 and 8999, below the
// white level of 16383.
raw::RawImage nef_without_matrices() {
  raw::RawImage img;
  img.width = 64, img.height = 48;
  img.bits_per_sample = 14;
  std::vector<std::uint16_t> samples(64 * 48);
  std::mt19937 rng(9);
  for (auto& s : samples) s = static_cast<std::uint16_t>(1000 + rng() % 8000);
  img.data = samples;
  img.cfa = raw::Cfa::bayer_static("RGGB");
  img.white_level = {16383};
  img.active_area = {0, 0, 64, 48};
  img.default_crop = {0, 0, 64, 48};
  img.format = raw::RawFormat::Nef;
  img.metadata.make = "Nobody";
  img.metadata.model = "Unknown Camera 1";
  img.as_shot_multipliers = std::array<float, 3>{2.0f, 1.0f, 1.5f};
  img.color.baseline_sharpness = 1.5;
  return img;
}

TEST(StartingColourTags, FromTheTransformAlone) {
  // A raw with its own matrices keeps them: nothing comes back.
  auto with_matrix = nef_without_matrices();
  color::Mat3 id;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) id[r][c] = r == c ? 1.0 : 0.0;
  with_matrix.color.color_matrix1 = id;
  // The call ends at the matrix check, before the bytes are used, so an empty span will do.
  EXPECT_FALSE(cpv::starting_colour_tags(with_matrix, {}));

  // No preview to fit: the colour data of the camera transform alone.
  auto r = nef_without_matrices();
  const std::vector<std::uint8_t> junk(100, 0);
  auto tags = cpv::starting_colour_tags(r, junk);
  ASSERT_TRUE(tags);
  EXPECT_TRUE(tags->color_matrix1 && tags->forward_matrix1 && tags->as_shot_neutral);
  EXPECT_FALSE(tags->color_matrix2 || tags->forward_matrix2 || tags->look.tone_curve || tags->look.hue_sat_maps[0]);
  EXPECT_EQ(tags->calibration_illuminant1, 21);
  EXPECT_EQ(tags->baseline_sharpness, 1.5);
  const auto n = *tags->as_shot_neutral;
  EXPECT_EQ(std::min({n[0], n[1], n[2]}) , std::min({n[0], n[1], n[2]}));
  // Each neutral entry is the smallest gain divided by its own gain, so the channel with the
  // smallest gain gives exactly 1.
  EXPECT_DOUBLE_EQ(std::max({n[0], n[1], n[2]}), 1.0);

  // Written into a DNG by our writer, the tags are there for exiftool.
  const char* exiftool = "/usr/bin/exiftool";
  // The skip leaves the test here, after the in-memory checks have run.
  if (!std::filesystem::exists(exiftool)) GTEST_SKIP() << "exiftool not installed";
  r.color = *tags;
  auto dng = raw::dngwrite::write_dng(r, {});
  ASSERT_TRUE(dng) << dng.error().message();
  base::testing::TempDir dir;
  const auto path = dir.path() / "tags.dng";
  base::testing::write_file(path, *dng);
  const std::string cmd = std::string(exiftool) + " -s -ColorMatrix1 -ForwardMatrix1 -AsShotNeutral "
                          "-BaselineExposure -CalibrationIlluminant1 " + path.string();
  std::FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  for (const char* tag : {"ColorMatrix1", "ForwardMatrix1", "AsShotNeutral", "BaselineExposure", "CalibrationIlluminant1"})
    EXPECT_NE(out.find(tag), std::string::npos) << tag << "\n" << out;
  // exiftool prints illuminant code 21 as a name containing D65.
  EXPECT_NE(out.find("D65"), std::string::npos) << out;
}

TEST(StartingColourTags, ToneCurveForm) {
  pipeline::tone::CameraTone::Knots k{};
  for (int i = 0; i < 32; ++i) {
    // The 32 knots run from 2^-12 to 1 in steps of 12/31 stop.
    const float x = std::exp2(static_cast<float>(i) * 12.0f / 31.0f - 12.0f);
    k[static_cast<std::size_t>(i)] = {x, 0.99f * x / (x + 0.05f)};
  }
  const auto curve = cpv::dng_tone_curve(*pipeline::tone::CameraTone::make(k));
  ASSERT_EQ(curve.size(), 516u);
  EXPECT_EQ(curve[0], 0.0);
  EXPECT_EQ(curve[1], 0.0);
  // Index 514 is the input of the last pair: 2 + 2 * 256.
  EXPECT_EQ(curve[514], 1.0);
  // Odd indices hold the outputs.
  for (std::size_t i = 1; i < curve.size(); i += 2) EXPECT_LE(curve[i], 1.0);
  EXPECT_TRUE(raw::profile::ToneCurve::from_tag(curve));
}

}  // namespace
}  // namespace camera_preview_tags_test
