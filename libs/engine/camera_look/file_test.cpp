// The camera look and the embedded preview through real files: an
// Olympus raw written with a JPEG the "camera" rendered from the raw itself
// (a known matrix and tone curve), saved to disk, read back and handed to
// the preview readers, the proxy builder, the look fit and the file loader.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "codecs/encode.hpp"
#include "codecs/testing.hpp"
#include "color/space.hpp"
#include "engine/camera_look/camera_preview.hpp"
#include "engine/files/regular.hpp"
#include "engine/media/files.hpp"
#include "raster/resample.hpp"
#include "raw/color.hpp"
#include "raw/probe.hpp"
#include "raw/vendor/testing/files.hpp"

namespace camera_preview_file_test {
namespace {

namespace cpv = engine::camera_preview;
namespace files = engine::files;
namespace orf = raw::vendor::testing::orf;
using Image = raster::Image<raster::Rgb>;

constexpr std::size_t kWidth = 768;
constexpr std::size_t kHeight = 512;

// A 12-bit RGGB mosaic of smooth, moderately coloured gradients.
std::vector<std::uint16_t> scene_mosaic() {
  std::vector<std::uint16_t> s(kWidth * kHeight);
  for (std::size_t y = 0; y < kHeight; ++y)
    for (std::size_t x = 0; x < kWidth; ++x) {
      const double fx = static_cast<double>(x) / kWidth, fy = static_cast<double>(y) / kHeight;
      const double t = 9.0 * fx + 7.0 * fy;
      const double base = 0.03 + 0.55 * (0.6 * fx + 0.4 * fy);
      const int c = (y % 2) + (x % 2);  // 0 red, 1 green, 2 blue
      const double phase = c == 0 ? 0.0 : c == 1 ? 2.1 : 4.2;
      const double v = base * (1.0 + 0.3 * std::sin(t + phase));
      s[y * kWidth + x] = static_cast<std::uint16_t>(std::lround(64.0 + v * (4095.0 - 64.0)));
    }
  s[0] = 4095;  // one clipped site fixes the white level at the full 12 bits
  return s;
}

std::vector<std::uint8_t> orf_file(std::optional<std::vector<std::uint8_t>> preview, std::uint16_t orientation) {
  orf::Options o;
  o.width = kWidth;
  o.height = kHeight;
  o.layout = orf::Layout::Words16;
  o.exif_cfa = "RGGB";
  o.orientation = orientation;
  o.preview = std::move(preview);
  return orf::file(o, scene_mosaic());
}

color::Mat3 camera_matrix() {
  color::Mat3 M;
  const double m[3][3] = {{1.15, -0.1, -0.05}, {-0.05, 1.1, -0.05}, {0.0, -0.1, 1.1}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) M[r][c] = m[r][c];
  return M;
}

// A camera tone curve: a soft shoulder below 1.
pipeline::tone::CameraTone camera_tone() {
  pipeline::tone::CameraTone::Knots k{};
  for (int i = 0; i < 32; ++i) {
    const float x = std::exp2(static_cast<float>(i) * 12.0f / 31.0f - 12.0f) * 4.0f;
    k[static_cast<std::size_t>(i)] = {x, 0.95f * x / (x + 0.25f)};
  }
  return *pipeline::tone::CameraTone::make(k);
}

// The camera's JPEG of a decoded raw: developed, through the raw's camera
// transform, the camera matrix and tone, as 8-bit sRGB (grey when asked).
std::vector<std::uint8_t> camera_jpeg(const raw::RawImage& raw, bool grey) {
  const auto white = raw::color::as_shot_white_xy(raw);
  const auto t = raw::color::camera_transform(raw, white);
  auto developed = raw.develop(0);
  EXPECT_TRUE(developed);
  if (!developed) return {};
  const auto tm = pipeline::tone::ToneMap::camera(camera_tone(), 0, 0, 0);
  const color::Mat3 to_srgb = color::RgbSpace::REC2020.to_space(color::RgbSpace::SRGB);
  const color::Mat3 M = camera_matrix().mul(t.matrix);
  const float g = std::exp2(static_cast<float>(t.baseline_exposure));
  Image shown = std::move(*developed);
  for (auto& p : shown.pixels) {
    const auto w = M.apply({g * t.wb[0] * p[0], g * t.wb[1] * p[1], g * t.wb[2] * p[2]});
    auto d = cpv::displayed({w[0], w[1], w[2]}, tm);
    if (grey) d = {cpv::luma(d), cpv::luma(d), cpv::luma(d)};
    const auto s = to_srgb.apply({d[0], d[1], d[2]});
    p = {static_cast<float>(s[0]), static_cast<float>(s[1]), static_cast<float>(s[2])};
  }
  const auto rgba = raster::to_srgb8(shown);
  auto jpeg = codecs::encode::encode_jpeg(codecs::encode::EncodeImage::rgba8(rgba), 95, 0, {});
  EXPECT_TRUE(jpeg);
  return jpeg ? std::move(*jpeg) : std::vector<std::uint8_t>{};
}

// A raw file with its camera JPEG, written to disk and read back.
struct RawWithPreview {
  std::vector<std::uint8_t> bytes;
  raw::RawImage raw;
};

RawWithPreview saved(const std::string& name, bool grey, std::uint16_t orientation = 1) {
  auto plain = raw::decode(orf_file(std::nullopt, orientation));
  EXPECT_TRUE(plain) << (plain ? "" : plain.error().message());
  if (!plain) return {};
  const auto file = orf_file(camera_jpeg(*plain, grey), orientation);
  const auto path = std::filesystem::path(::testing::TempDir()) / name;
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  auto bytes = engine::regular::read_photo(path.string());
  std::filesystem::remove(path);
  EXPECT_TRUE(bytes);
  if (!bytes) return {};
  auto decoded = raw::decode(*bytes);
  EXPECT_TRUE(decoded);
  if (!decoded) return {};
  return {std::move(*bytes), std::move(*decoded)};
}

// rms_shown: how far a proxy shown through a matrix and tone map lies
// from the preview proxy (usable pixels only).
double rms_shown(const cpv::Proxies& px, const color::Mat3& matrix, const pipeline::tone::ToneMap& tm) {
  double e = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < px.raw.pixels.size(); ++i) {
    const auto& a = px.raw.pixels[i];
    if (px.clipped[i] || !std::isfinite(a[0] + a[1] + a[2])) continue;
    const auto m = matrix.apply({a[0], a[1], a[2]});
    const auto d = cpv::displayed({m[0], m[1], m[2]}, tm);
    for (int c = 0; c < 3; ++c) e += (d[c] - px.preview.pixels[i][c]) * (d[c] - px.preview.pixels[i][c]);
    n += 3;
  }
  return n ? std::sqrt(e / static_cast<double>(n)) : 1.0;
}

double rms_shown(const cpv::Proxies& px, const cpv::CameraLook& look) {
  return rms_shown(px, look.matrix, pipeline::tone::ToneMap::camera(look.tone, 0, 0, 0));
}

TEST(CameraLookFile, ProxiesOfARawAndItsEmbeddedPreview) {
  const RawWithPreview f = saved("look-proxies.orf", false);
  ASSERT_FALSE(f.bytes.empty());
  ASSERT_EQ(raw::probe(f.bytes), raw::RawFormat::Orf);
  const auto white = raw::color::as_shot_white_xy(f.raw);
  const auto t = raw::color::camera_transform(f.raw, white);
  ASSERT_TRUE(t.no_matrix);  // no colour matrices: the look is fitted

  auto px = cpv::proxies(f.raw, f.bytes, t, 96);
  ASSERT_TRUE(px);
  EXPECT_EQ(px->raw.width, 96u);
  EXPECT_EQ(px->raw.height, 64u);
  EXPECT_EQ(px->preview.width, px->raw.width);
  EXPECT_EQ(px->preview.height, px->raw.height);
  ASSERT_EQ(px->clipped.size(), px->raw.pixels.size());
  // Only the one clipped site is marked, in the first proxy pixel.
  EXPECT_TRUE(px->clipped[0]);
  EXPECT_EQ(std::count(px->clipped.begin(), px->clipped.end(), true), 1);
  // Both show the same picture, aligned.
  auto pairs = cpv::collect_pairs(px->raw, px->preview, false, 0.005f, 3.0f);
  ASSERT_TRUE(pairs);
  EXPECT_GT(cpv::rank_correlation_ties(pairs->mid), 0.99);
  // The known rendering takes the raw proxy to the preview proxy.
  const cpv::CameraLook known{std::nullopt, camera_matrix(), camera_tone()};
  EXPECT_LT(rms_shown(*px, known), 0.005);
  // The default rendering does not: the comparison tells them apart.
  EXPECT_GT(rms_shown(*px, cpv::ColourModel::identity().matrix, pipeline::tone::ToneMap::make(0, 0, 0)), 0.02);

  // Without the preview there is nothing to compare with.
  const auto bare = orf_file(std::nullopt, 1);
  EXPECT_FALSE(cpv::proxies(f.raw, bare, t, 96));
  // A preview of another shape does not frame the raw.
  auto square = orf_file(camera_jpeg(f.raw, false), 1);
  {
    raster::Image<raster::Rgba8> sq = raster::Image<raster::Rgba8>::filled(300, 300, {90, 120, 150, 255});
    auto j = codecs::encode::encode_jpeg(codecs::encode::EncodeImage::rgba8(sq), 90, 0, {});
    ASSERT_TRUE(j);
    square = orf_file(std::move(*j), 1);
  }
  EXPECT_FALSE(cpv::proxies(f.raw, square, t, 96));
}

TEST(CameraLookFile, StartingColourFitsTheEmbeddedPreview) {
  RawWithPreview f = saved("look-fit.orf", false);
  ASSERT_FALSE(f.bytes.empty());
  const auto start = cpv::starting_colour_with(f.raw, f.bytes, f.bytes);
  ASSERT_TRUE(start.look);
  auto px = cpv::proxies(f.raw, f.bytes, start.transform, 96);
  ASSERT_TRUE(px);
  // The fitted look reproduces the camera's rendering about as well as the
  // rendering that made it (8-bit JPEG steps, demosaic against binning).
  EXPECT_LT(rms_shown(*px, *start.look), 0.008);
  // Its tone lies near the camera's through the mid-tones.
  for (float x : {0.1f, 0.18f, 0.3f}) EXPECT_NEAR(start.look->tone.apply(x), camera_tone().apply(x), 0.006) << x;

  // The file loader develops the raw with that look: the loaded source
  // carries its tone curve, and shown through it matches the preview.
  auto loaded = files::load_bytes_now(f.bytes, nullptr, 96, std::nullopt);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(loaded->info.camera_tone);
  ASSERT_EQ(loaded->info.camera_tone->knots.size(), 32u);
  EXPECT_EQ(loaded->info.camera_tone->knots[10].second, start.look->tone.knots()[10].second);
  ASSERT_EQ(loaded->image.width, px->preview.width);
  ASSERT_EQ(loaded->image.height, px->preview.height);
  const auto tm = pipeline::tone::ToneMap::camera(start.look->tone, 0, 0, 0);
  double e = 0;
  for (std::size_t i = 1; i < loaded->image.pixels.size(); ++i) {
    const auto& a = loaded->image.pixels[i];
    const auto d = cpv::displayed({a[0], a[1], a[2]}, tm);
    for (int c = 0; c < 3; ++c) e += (d[c] - px->preview.pixels[i][c]) * (d[c] - px->preview.pixels[i][c]);
  }
  EXPECT_LT(std::sqrt(e / (3.0 * static_cast<double>(loaded->image.pixels.size() - 1))), 0.008);
}

TEST(CameraLookFile, BlackAndWhitePreviewGivesAToneOnlyLook) {
  RawWithPreview f = saved("look-grey.orf", true);
  ASSERT_FALSE(f.bytes.empty());
  const auto start = cpv::starting_colour_with(f.raw, f.bytes, f.bytes);
  ASSERT_TRUE(start.look);
  EXPECT_FALSE(start.look->hue_sat);
  for (float x : {0.1f, 0.18f, 0.3f}) EXPECT_NEAR(start.look->tone.apply(x), camera_tone().apply(x), 0.006) << x;
}

// The preview readers of the media layer on the same files.
TEST(EmbeddedPreviewFile, ReadersFitAndTurnThePreview) {
  const RawWithPreview f = saved("preview-turned.orf", false, 6);
  ASSERT_FALSE(f.bytes.empty());
  EXPECT_EQ(f.raw.orientation, 5);

  auto decoded = files::decode_raw_preview(f.bytes, 4096, std::nullopt);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, kWidth);
  EXPECT_EQ(decoded->height, kHeight);

  // The render source: fitted with halves away from zero, then turned by
  // the raw's orientation (the preview has none of its own).
  auto source = files::load_embedded_preview(f.bytes, 100);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->image.width, 67u);
  EXPECT_EQ(source->image.height, 100u);
  EXPECT_FALSE(source->info.raw);
  EXPECT_EQ(source->info.wb_temperature, 6500.0);
  auto big = files::load_embedded_preview(f.bytes, 8000);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->image.width, kHeight);
  EXPECT_EQ(big->image.height, kWidth);

  auto thumb = files::embedded_preview_srgb(f.bytes, 200);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->width, 133u);
  EXPECT_EQ(thumb->height, 200u);

  // The same raw without its preview: no preview, and the loader still
  // develops the raw itself.
  const auto bare = orf_file(std::nullopt, 6);
  EXPECT_FALSE(files::load_embedded_preview(bare, 100));
  EXPECT_FALSE(files::embedded_preview_srgb(bare, 100));
  auto loaded = files::load_bytes_now(bare, nullptr, 90, std::nullopt);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->info.raw);
  EXPECT_EQ(loaded->image.width, 60u);
  EXPECT_EQ(loaded->image.height, 90u);
}

// A raw this program cannot develop stands in with its embedded preview,
// turned by the preview's own orientation over the raw's.
TEST(EmbeddedPreviewFile, RefusedRawShowsItsPreview) {
  raster::Image<raster::Rgba8> img = raster::Image<raster::Rgba8>::filled(600, 400, {200, 120, 60, 255});
  const auto exif = codecs::testing::exif_block(6);
  codecs::encode::EncodeMeta meta;
  meta.exif = std::span<const std::uint8_t>(exif);
  auto jpeg = codecs::encode::encode_jpeg(codecs::encode::EncodeImage::rgba8(img), 90, 0, meta);
  ASSERT_TRUE(jpeg);
  // Half the samples the size calls for: no layout of uncompressed data
  // fits, so the decoder takes the file for a compressed one.
  const auto mosaic = scene_mosaic();
  const std::span<const std::uint16_t> half(mosaic.data(), mosaic.size() / 2);
  orf::Options o;
  o.width = kWidth;
  o.height = kHeight;
  o.layout = orf::Layout::Words16;
  o.preview = *jpeg;
  const auto file = orf::file(o, half);
  auto refused = raw::decode(file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(files::preview_reason(file, refused.error()).reason, "Olympus compressed ORF");

  auto loaded = files::load_bytes_now(file, nullptr, 300, std::nullopt);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(loaded->info.raw);
  EXPECT_EQ(loaded->image.width, 200u);
  EXPECT_EQ(loaded->image.height, 300u);
  const auto& p = loaded->image.pixels[150 * 200 + 100];
  EXPECT_GT(p[0], p[1]);
  EXPECT_GT(p[1], p[2]);

  o.preview.reset();
  auto bare = files::load_bytes_now(orf::file(o, half), nullptr, 300, std::nullopt);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "unsupported raw (Olympus compressed ORF) without an embedded preview");
}

}  // namespace
}  // namespace camera_preview_file_test
