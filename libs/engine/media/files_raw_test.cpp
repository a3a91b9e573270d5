#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "base/testing.hpp"
#include "engine/media/files.hpp"
#include "pipeline/local_tone.hpp"
#include "pipeline/masks.hpp"
#include "preview/jpeg.hpp"
#include "raw/opcodes.hpp"
#include "raw/testing.hpp"
#include "tiff/writer.hpp"

namespace files_raw_test {
namespace {

namespace files = engine::files;
namespace op = raw::opcodes;

raw::RawInfo info_of(std::size_t w, std::size_t h, std::vector<op::Opcode> list3) {
  raw::RawInfo info;
  info.width = w, info.height = h;
  info.default_crop = raw::Rect{0, 0, w, h};
  info.opcodes.list3 = std::move(list3);
  return info;
}

op::WarpRectilinear warp(double k0, double cx = 0.5, double cy = 0.5) {
  op::WarpRectilinear w;
  w.planes = {{k0, 0.1, 0, 0, 0, 0}};
  w.cx = cx, w.cy = cy;
  return w;
}

op::WarpRectilinear2 warp2(double k0) {
  op::WarpRectilinear2 w;
  w.planes = {{}, {}};
  w.planes[0][0] = k0;
  w.planes[1][0] = k0 + 1;
  w.reciprocal = true;
  return w;
}

TEST(LensFacts, FormsGeometryAndLimits) {
  // Too narrow, or nothing applied: no lens.
  EXPECT_FALSE(files::embedded_lens(info_of(1, 100, {warp(1)})));
  EXPECT_FALSE(files::embedded_lens(info_of(100, 100, {})));

  // A centred warp on an uncropped image: centre (0.5, 0.5), radius the
  // half diagonal over the longer side.
  auto one = files::embedded_lens(info_of(600, 400, {warp(1), warp(2)}));
  ASSERT_TRUE(one && one->warp);
  EXPECT_FALSE(one->has_stages());
  EXPECT_EQ(one->warp->planes[0][0], 1.0);  // the first warp only
  EXPECT_EQ(one->warp->planes[2], one->warp->planes[0]);  // one plane serves all three
  EXPECT_NEAR(one->warp->center.x, 0.5, 1e-12);
  EXPECT_NEAR(one->warp->center.y, 0.5, 1e-12);
  EXPECT_NEAR(one->warp->radius, 0.5 * std::hypot(599.0, 399.0) / 600.0, 1e-12);

  // A WarpRectilinear beside a WarpRectilinear2: both become stages, the
  // first in the nineteen-value form.
  auto staged = files::embedded_lens(info_of(600, 400, {warp(3), warp2(5)}));
  ASSERT_TRUE(staged);
  EXPECT_FALSE(staged->warp);
  ASSERT_TRUE(staged->stages[0] && staged->stages[1]);
  EXPECT_FALSE(staged->stages[2]);
  const auto& p = staged->stages[0]->planes[0];
  EXPECT_EQ(p[0], 3.0);
  EXPECT_EQ(p[2], 0.1);
  EXPECT_EQ(p[18], 1'000'000.0);
  EXPECT_FALSE(staged->stages[0]->reciprocal);
  EXPECT_TRUE(staged->stages[1]->reciprocal);
  EXPECT_EQ(staged->stages[1]->planes[1][0], 6.0);  // green takes plane 1
  EXPECT_EQ(staged->stages[1]->planes[2][0], 6.0);  // blue the last of two

  // More than three stages: the rest are dropped.
  auto many = files::embedded_lens(info_of(600, 400, {warp2(1), warp2(2), warp2(3), warp2(4)}));
  ASSERT_TRUE(many && many->stages[2]);
  EXPECT_EQ(many->stages[2]->planes[0][0], 3.0);

  // A vignette on a cropped image: the centre in crop coordinates.
  op::FixVignetteRadial v;
  v.k = {0.1, 0.2, 0.3, 0.4, 0.5};
  v.cx = 0.0, v.cy = 0.0;
  auto info = info_of(101, 101, {v});
  info.default_crop = raw::Rect{10, 20, 50, 50};
  auto vig = files::embedded_lens(info);
  ASSERT_TRUE(vig && vig->vignette);
  EXPECT_EQ(vig->vignette->k, v.k);
  EXPECT_NEAR(vig->vignette->center.x, (0.5 - 10) / 50, 1e-12);
  EXPECT_NEAR(vig->vignette->center.y, (0.5 - 20) / 50, 1e-12);
  EXPECT_NEAR(vig->vignette->radius, std::hypot(100.0, 100.0) / 50, 1e-12);
}

TEST(LensFacts, MattesOnlyFromDngs) {
  raw::RawInfo info = info_of(100, 100, {});
  info.format = raw::RawFormat::Nef;
  EXPECT_EQ(files::dng_mattes({}, info), nullptr);
  info.format = raw::RawFormat::Dng;
  const std::vector<std::uint8_t> junk(64, 7);
  EXPECT_EQ(files::dng_mattes(junk, info), nullptr);
}

// A DNG-like file: IFD0 is a JPEG preview (with an EXIF orientation in
// IFD0), the raw samples lie in a sub-IFD of `strips` strips.
std::vector<std::uint8_t> dng_with_preview(const std::string& jpeg, std::size_t strips, std::size_t strip_bytes,
                                           std::uint16_t orientation) {
  using tiff::Value;
  tiff::writer::IfdBuilder ifd0;
  ifd0.set(254, Value::longs({1})).set(256, Value::longs({64})).set(257, Value::longs({32}));
  ifd0.set(259, Value::shorts({7})).set(262, Value::shorts({6}));
  if (orientation != 0) ifd0.set(274, Value::shorts({orientation}));
  ifd0.set(50706, Value::byte({1, 4, 0, 0}));
  ifd0.set_image(tiff::writer::StripData{32, {std::vector<std::uint8_t>(jpeg.begin(), jpeg.end())}});
  raw::testing::Layout l;
  l.w = static_cast<std::uint32_t>(strip_bytes / 2);
  l.h = static_cast<std::uint32_t>(strips);
  l.rps = 1;
  for (std::size_t i = 0; i < strips; ++i) l.chunks.emplace_back(strip_bytes, static_cast<std::uint8_t>(i));
  ifd0.sub_ifds.push_back(l.builder());
  return *tiff::writer::TiffWriter{}.write({ifd0});
}

std::string red_jpeg(std::uint32_t w, std::uint32_t h) {
  preview::jpeg::Rgba8Image img;
  img.width = w, img.height = h;
  img.pixels = raster::Pixels<raster::Rgba8>(std::size_t{w} * h, raster::Rgba8{200, 30, 30, 255});
  return *preview::jpeg::encode(img);
}

TEST(PreviewWindow, PlannedReadsAndTheirLimits) {
  base::testing::TempDir dir;
  const std::string jpeg = red_jpeg(64, 32);

  // A large raw: the preview is found reading a small part of the file.
  const auto big = dng_with_preview(jpeg, 8, 200'000, 0);
  const auto path = (dir.path() / "big.dng").string();
  base::testing::write_file(path, big);
  auto w = files::preview_window(path, 16);
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE(*w);
  EXPECT_EQ((*w)->preview_bytes, std::vector<std::uint8_t>(jpeg.begin(), jpeg.end()));
  EXPECT_EQ((*w)->header.size(), 65'536u);
  EXPECT_FALSE((*w)->adobe_rgb);
  auto thumb = (*files::fs_preview_loader())(path, 16);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->width, 16u);
  EXPECT_EQ(thumb->height, 8u);
  EXPECT_GT(thumb->pixels[0][0], 150);

  // The same file with an orientation that lies beyond the header kept
  // for the caller: no window, and the hook reads the whole file and
  // turns the preview by it (6: turned right).
  const auto turned = dng_with_preview(jpeg, 8, 200'000, 6);
  base::testing::write_file(path, turned);
  auto unplaced = files::preview_window(path, 16);
  ASSERT_TRUE(unplaced) << unplaced.error();
  EXPECT_FALSE(*unplaced);
  thumb = (*files::fs_preview_loader())(path, 16);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->width, 8u);
  EXPECT_EQ(thumb->height, 16u);

  // A file smaller than the first read is planned from that read alone.
  const auto small = dng_with_preview(jpeg, 1, 1000, 0);
  const auto small_path = (dir.path() / "small.dng").string();
  base::testing::write_file(small_path, small);
  auto whole = files::preview_window(small_path, 16);
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->header.size(), small.size());

  // Errors name the path.
  const auto missing = (dir.path() / "gone.dng").string();
  auto err = files::preview_window(missing, 16);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), missing + ": No such file or directory");
  EXPECT_FALSE((*files::fs_preview_loader())(missing, 16));
}

TEST(PreviewWindow, FujifilmHeaderRoute) {
  base::testing::TempDir dir;
  const std::string jpeg = red_jpeg(48, 32);
  auto put32 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  std::vector<std::uint8_t> raf(10'000, 0);
  std::memcpy(raf.data(), "FUJIFILMCCD-RAW", 15);
  put32(raf, 84, 10'000);
  put32(raf, 88, static_cast<std::uint32_t>(jpeg.size()));
  raf.insert(raf.end(), jpeg.begin(), jpeg.end());
  raf.resize(raf.size() + 50'000, 0);  // the raw data after the preview
  const auto path = (dir.path() / "a.raf").string();
  base::testing::write_file(path, raf);
  auto w = files::preview_window(path, 16);
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE(*w);
  EXPECT_EQ((*w)->header.size(), 10'000 + jpeg.size());  // read up to the preview's end
  EXPECT_EQ((*w)->preview_bytes, std::vector<std::uint8_t>(jpeg.begin(), jpeg.end()));

  // The header places the preview beyond the end of a truncated file: no
  // bounded preview, the planned route refuses, no error.
  raf.resize(10'100);
  base::testing::write_file(path, raf);
  auto cut = files::preview_window(path, 16);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_FALSE(*cut);
}

TEST(PreviewWindow, ReadPrefix) {
  base::testing::TempDir dir;
  const auto path = (dir.path() / "f.bin").string();
  base::testing::write_file(path, std::string("abcdef"));
  std::FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  auto three = files::read_prefix_at(f, path, 3);
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  auto again = files::read_prefix_at(f, path, 6);  // starts from the beginning again
  ASSERT_TRUE(again);
  EXPECT_EQ(again->front(), 'a');
  auto longer = files::read_prefix_at(f, path, 7);
  ASSERT_FALSE(longer);
  EXPECT_TRUE(longer.error().starts_with(path + ": ")) << longer.error();
  std::fclose(f);
}

}  // namespace
}  // namespace files_raw_test
