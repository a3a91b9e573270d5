// The merge on real photos: brackets made from two phone photos, decoded to
// linear RGB, scaled by ¼, 1 and 4, written as 16-bit TIFFs with their
// exposure times and loaded back as merge frames.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "base/testing.hpp"
#include "codecs/codecs.hpp"
#include "merge/hdr.hpp"
#include "raster/resample.hpp"
#include "merge/testing.hpp"

namespace {

namespace mt = merge::testing;
using merge::frame::Frame;

std::optional<raster::Image<raster::Rgb>> corpus_photo(const char* name, std::uint32_t size) {
  const auto path = base::testing::corpus_dir() / "jpeg" / name;
  if (!std::filesystem::exists(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  codecs::DecodeOptions o;
  o.max_size = std::pair{size, size};
  auto d = codecs::decode(bytes, o);
  if (!d) return std::nullopt;
  auto fit = raster::resample::fit(d->pixels, size, size, raster::resample::Kernel::Box);
  if (!fit) return std::nullopt;
  return std::move(*fit);
}

// window cuts w × h pixels of the image seen through h (pixel p of the
// window shows the image at h(p + offset)).
raster::Image<raster::Rgb> window(const raster::Image<raster::Rgb>& img, const geom::homography::Homography& h,
                                  std::uint64_t w, std::uint64_t ht) {
  const auto all = mt::moved(img, h);
  return raster::Image<raster::Rgb>::from_fn(w, ht, [&](std::uint64_t x, std::uint64_t y) { return all.get(x, y); });
}

Frame load_bracket_frame(const raster::Image<raster::Rgb>& img, float k, double seconds) {
  meta::Metadata m;
  m.exposure_time = seconds;
  m.iso = 100;
  m.f_number = 1.0;
  const auto bytes = mt::tiff16(mt::scaled(img, k, 1.0f), m);
  auto f = merge::frame::load_frame_with(bytes, std::nullopt, false, {});
  EXPECT_TRUE(f) << f.error().message();
  return std::move(*f);
}

std::vector<Frame> corpus_bracket(const std::array<raster::Image<raster::Rgb>, 3>& imgs) {
  std::vector<Frame> out;
  out.push_back(load_bracket_frame(imgs[0], 0.25f, 1.0 / 400));
  out.push_back(load_bracket_frame(imgs[1], 1.0f, 1.0 / 100));
  out.push_back(load_bracket_frame(imgs[2], 4.0f, 1.0 / 25));
  return out;
}

// mean_error averages |merged − truth| ÷ truth of green over the pixels
// whose truth `keep` accepts.
template <class F>
double mean_error(const raster::Image<raster::Rgb>& merged, const raster::Image<raster::Rgb>& truth, F&& keep) {
  double sum = 0.0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < truth.pixels.size(); ++i) {
    const float m = merge::align::channel_max(truth.pixels[i]);
    if (!keep(m, i) || truth.pixels[i][1] < 0.004f) continue;
    sum += std::fabs(merged.pixels[i][1] - truth.pixels[i][1]) / truth.pixels[i][1];
    ++n;
  }
  EXPECT_GT(n, 100u);
  return n == 0 ? 0.0 : sum / static_cast<double>(n);
}

TEST(MergeCorpus, StaticBracketsMergeToTheScene) {
  for (const char* name : {"exifr/IMG_20180725_163423.jpg", "exif-samples/hdr_iphone_hdr_NO.jpg"}) {
    const auto photo = corpus_photo(name, 640);
    if (!photo) GTEST_SKIP() << "no corpus";
    auto r = merge::hdr::merge_hdr(corpus_bracket({*photo, *photo, *photo}), {}, {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->reference, 1u);
    EXPECT_NEAR(r->ev[0], -2.0, 0.02) << name;
    EXPECT_NEAR(r->ev[2], 2.0, 0.02) << name;
    ASSERT_TRUE(r->ev_exif);
    EXPECT_NEAR((*r->ev_exif)[0], -2.0, 0.02);
    EXPECT_NEAR((*r->ev_exif)[2], 2.0, 0.02);
    EXPECT_LT(mean_error(r->image, *photo, [](float m, std::size_t) { return m * 4.0f < 0.99f; }), 0.005) << name;
    EXPECT_LT(mean_error(r->image, *photo, [](float m, std::size_t) { return m * 4.0f >= 1.0f && m < 0.99f; }),
              0.02)
        << name;
  }
}

TEST(MergeCorpus, MovedBracketsAlignAndGhostsAreKeptOut) {
  const auto photo = corpus_photo("exifr/IMG_20180725_163423.jpg", 800);
  if (!photo) GTEST_SKIP() << "no corpus";
  const std::uint64_t w = 640;
  const std::uint64_t h = 480;
  const double ox = 60;
  const double oy = 50;
  const auto ref = window(*photo, mt::shift(ox, oy), w, h);
  const auto dark = window(*photo, mt::shift(ox + 37.25, oy - 12.5), w, h);
  const auto turned = window(*photo, mt::shift(ox, oy).mul(mt::rotation(0.8, w / 2.0, h / 2.0)), w, h);
  merge::hdr::HdrOptions o;
  o.align = true;
  auto r = merge::hdr::merge_hdr(corpus_bracket({dark, ref, turned}), o, {});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->reference, 1u);
  EXPECT_EQ(r->alignments[0].model, "translation");
  EXPECT_NEAR(r->alignments[0].homography.m[2], -37.25, 0.1);
  EXPECT_NEAR(r->alignments[0].homography.m[5], 12.5, 0.1);
  EXPECT_EQ(r->alignments[2].model, "similarity");
  const double degrees = std::atan2(r->alignments[2].homography.m[3], r->alignments[2].homography.m[0]) * 180.0 /
                         3.14159265358979323846;
  EXPECT_NEAR(degrees, -0.8, 0.02);

  // A ghost: a patch of the bright frame shows another part of the photo.
  const std::uint64_t px = 270;
  const std::uint64_t py = 190;
  const std::uint64_t side = 100;
  auto ghosted = mt::scaled(ref, 4.0f, 1.0f);
  const auto other = mt::scaled(window(*photo, mt::shift(ox + 90, oy + 200), w, h), 4.0f, 1.0f);
  for (std::uint64_t y = py; y < py + side; ++y) {
    for (std::uint64_t x = px; x < px + side; ++x) ghosted.pixels[y * w + x] = other.pixels[y * w + x];
  }
  std::vector<Frame> frames = corpus_bracket({ref, ref, ref});
  frames[2].image = ghosted;
  frames[2].clip_level = merge::frame::clip_estimate(ghosted);
  merge::hdr::HdrOptions dg;
  dg.deghost = merge::hdr::Deghost::medium;
  auto g = merge::hdr::merge_hdr(std::move(frames), dg, {});
  ASSERT_TRUE(g);
  const raster::Image<raster::Rgb> reference = corpus_bracket({ref, ref, ref})[1].image;
  auto inside = [&](std::size_t i) {
    const std::uint64_t x = i % w;
    const std::uint64_t y = i / w;
    return x >= px + 10 && x < px + side - 10 && y >= py + 10 && y < py + side - 10;
  };
  EXPECT_LT(mean_error(g->image, reference, [&](float m, std::size_t i) { return inside(i) && m < 0.76f; }), 0.01);
  double cover = 0.0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < g->overlay.pixels.size(); ++i) {
    if (!inside(i)) continue;
    cover += g->overlay.pixels[i];
    ++n;
  }
  EXPECT_GT(cover / static_cast<double>(n), 0.9);
  EXPECT_EQ(g->overlay.pixels[20 * w + 20], 0.0f);
}

}  // namespace
