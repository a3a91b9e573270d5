#include <gtest/gtest.h>

#include "pipeline/airlight.hpp"
#include "pipeline/local.hpp"

namespace {

using develop::settings::DevelopSettings;
using pipeline::SourceInfo;
using pipeline::geometry::Frame;
using raster::Image;
using raster::Rgb;
namespace loc = pipeline::local;

Image<Rgb> hazy(std::uint64_t w, std::uint64_t h) {
  return Image<Rgb>::from_fn(w, h, [](std::uint64_t x, std::uint64_t y) {
    const float v = 0.1f + 0.01f * static_cast<float>((x * 7 + y * 3) % 50);
    return Rgb{v, v + 0.05f, v + 0.1f};
  });
}

Frame frame_with_left(const Image<Rgb>& src, double x0) {
  DevelopSettings d;
  d.crop.geometry.rect.x0 = x0;
  return Frame::with_lens(src.width, src.height, d, true, std::nullopt);
}

TEST(Airlight, ContentHash) {
  const Image<Rgb> a = hazy(64, 48);
  Image<Rgb> b = a;
  EXPECT_EQ(loc::content_hash(a), loc::content_hash(b));
  // A pixel outside the 512 sampled ones does not enter the hash; a sampled
  // one does.
  std::vector<bool> sampled(a.pixels.size());
  for (std::uint64_t i = 0; i < 512; ++i) sampled[((i * 0x9e3779b1ull) ^ i) % a.pixels.size()] = true;
  std::size_t free_index = 0, used_index = 0;
  for (std::size_t i = 0; i < sampled.size(); ++i) (sampled[i] ? used_index : free_index) = i;
  b.pixels[free_index] = Rgb{9, 9, 9};
  EXPECT_EQ(loc::content_hash(a), loc::content_hash(b));
  b.pixels[used_index] = Rgb{9, 9, 9};
  EXPECT_NE(loc::content_hash(a), loc::content_hash(b));
  EXPECT_NE(loc::content_hash(hazy(48, 64)), loc::content_hash(a));
  EXPECT_NE(loc::content_hash(Image<Rgb>{}), 0u);
}

TEST(Airlight, ProxyCacheHoldsFour) {
  const Image<Rgb> src = hazy(96, 64);
  const SourceInfo info;
  const DevelopSettings d;
  std::vector<Frame> frames;
  for (int i = 0; i < 5; ++i) frames.push_back(frame_with_left(src, 0.01 * i));
  std::vector<float> first;
  for (const Frame& f : frames) first.push_back(loc::frame_airlight(src, info, d, f, 48, 32));
  EXPECT_FALSE(loc::proxy_cached(src, frames[0], 48, 32));
  for (int i = 1; i < 5; ++i) EXPECT_TRUE(loc::proxy_cached(src, frames[i], 48, 32)) << i;
  EXPECT_FALSE(loc::proxy_cached(src, frames[1], 48, 33));
  // Re-rendering the first frame makes a new proxy (pushing out the
  // second) and measures the same airlight.
  EXPECT_EQ(loc::frame_airlight(src, info, d, frames[0], 48, 32), first[0]);
  EXPECT_TRUE(loc::proxy_cached(src, frames[0], 48, 32));
  EXPECT_FALSE(loc::proxy_cached(src, frames[1], 48, 32));
  // An equal copy of the source is another source.
  const Image<Rgb> copy = src;
  EXPECT_FALSE(loc::proxy_cached(copy, frames[0], 48, 32));
  EXPECT_EQ(loc::frame_airlight(copy, info, d, frames[0], 48, 32), first[0]);
  EXPECT_TRUE(loc::proxy_cached(copy, frames[0], 48, 32));
}

TEST(Airlight, MatchesThePreparedEstimate) {
  // The airlight of a frame at the proxy size equals airlight_of over the
  // blurred dark channel of that size: a constant picture gives its dark
  // value.
  const Image<Rgb> flat = Image<Rgb>::filled(40, 30, Rgb{0.3f, 0.4f, 0.5f});
  const Frame f = frame_with_left(flat, 0.0);
  EXPECT_NEAR(loc::frame_airlight(flat, SourceInfo{}, DevelopSettings{}, f, 20, 15), 0.3f, 1e-5f);
  const Image<Rgb> dark = Image<Rgb>::filled(40, 30, Rgb{0.01f, 0.4f, 0.5f});
  EXPECT_EQ(loc::frame_airlight(dark, SourceInfo{}, DevelopSettings{}, f, 0, 0), 0.05f);
}

}  // namespace
