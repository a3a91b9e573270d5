/*
 * Tests the histogram counters, hdr_bin, clipping and the JSON form against worked-out numbers.
 * Most cases use images of one colour or a single pixel, so the expected bin is known and the bin
 * sums can be compared with total. The larger images exist to make the sampling step exceed 1.
 */
#include "raster/histogram.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "json/json.hpp"

namespace {

using raster::Image;
using raster::Rgb;
using raster::Rgba8;
using raster::histogram::Histogram;

// The 64-bit start value makes accumulate add in 64 bits, although the bins are 32-bit.
std::uint64_t sum(const raster::histogram::Bins& bins) {
  return std::accumulate(bins.begin(), bins.end(), std::uint64_t{0});
}

TEST(Histogram, Srgb8SamplingSteps) {
  struct Case {
    std::uint64_t w, h;
    std::uint32_t total;
  };
  // One column beyond a million pixels already moves the step from 1 to 2: 1001 x 1000 counts 501
  // x 500 = 250,500. At 6000 x 4000 the root is about 4.9, so step 5 counts 1200 x 800.
  const Case cases[] = {{1000, 1000, 1'000'000}, {1001, 1000, 250'500}, {2000, 2000, 1'000'000},
                        {2001, 2000, 444'889},   {6000, 4000, 960'000}, {3, 1, 3}};
  for (const Case& c : cases) {
    const auto img = Image<Rgba8>::filled(c.w, c.h, Rgba8{10, 20, 30, 0});
    const Histogram h = Histogram::of_srgb8(img);
    EXPECT_EQ(h.total, c.total) << c.w << "x" << c.h;
    EXPECT_EQ(h.r[10], c.total);
    EXPECT_EQ(sum(h.luma), c.total);
    EXPECT_FALSE(h.hdr.has_value());
  }
  // With width 0 nothing is sampled, and clipping must return zeros instead of dividing by a zero
  // total.
  const Histogram none = Histogram::of_srgb8(Image<Rgba8>{{}, 0, 5});
  EXPECT_EQ(none, Histogram::empty(std::nullopt));
  EXPECT_EQ(none.clipping(), (std::pair{0.0f, 0.0f}));
}

TEST(Histogram, Srgb8SamplesAGrid) {
  // Step 2 on 1001 x 1000: only even columns of even rows are counted.
  auto img = Image<Rgba8>::from_fn(1001, 1000, [](auto x, auto y) {
    // Off-grid pixels hold 7, so a single sample taken from an odd row or column would show up in
    // bin 7.
    return Rgba8{std::uint8_t(x % 2 == 0 && y % 2 == 0 ? 200 : 7), 0, 0, 255};
  });
  const Histogram h = Histogram::of_srgb8(img);
  EXPECT_EQ(h.r[200], 250'500u);
  EXPECT_EQ(h.r[7], 0u);
}

TEST(Histogram, Srgb8LumaBins) {
  // The shift truncates: pure red is 54 * 255 = 13,770, and divided by 256 that is 53.8, hence bin
  // 53.
  const std::pair<Rgba8, std::size_t> cases[] = {{{255, 255, 255, 0}, 255}, {{255, 0, 0, 0}, 53},
                                                 {{0, 255, 0, 0}, 182},     {{0, 0, 255, 0}, 18},
                                                 {{128, 128, 128, 0}, 128}, {{0, 0, 0, 255}, 0}};
  for (auto [p, bin] : cases) {
    const Histogram h = Histogram::of_srgb8(Image<Rgba8>{{p}, 1, 1});
    EXPECT_EQ(h.luma[bin], 1u) << int(p[0]) << "," << int(p[1]) << "," << int(p[2]);
    EXPECT_EQ(h.r[p[0]] + h.g[p[1]] + h.b[p[2]], 3u);
  }
}

TEST(Histogram, HdrBins) {
  const float inf = std::numeric_limits<float>::infinity();
  // The cases sit on the boundaries at 5 stops: 0.0031308 is the last value on the linear part of
  // the curve, 1.0 ends the lower half at 127, 1.0001 opens the upper half at 128, and 32 = 2^5
  // reaches 255, where everything brighter stays.
  const std::pair<float, std::size_t> cases[] = {
      {0.0f, 0},      {-1.0f, 0},   {std::nanf(""), 0}, {0.0031308f, 5}, {0.18f, 59}, {0.5f, 93},
      {1.0f, 127},    {1.0001f, 128}, {2.0f, 153},      {4.0f, 179},     {8.0f, 204}, {16.0f, 230},
      {32.0f, 255},   {1000.0f, 255}, {inf, 255},
  };
  for (auto [v, bin] : cases) {
    EXPECT_EQ(raster::histogram::hdr_bin(v, 5.0f), bin) << v;
    const Rgb p{v, v, v};
    const Histogram h = Histogram::of_hdr(std::span(&p, 1), 5.0f);
    EXPECT_EQ(h.r[bin] + h.g[bin] + h.b[bin], 3u) << v;
  }
  // Luma uses the Rec. 709 weights: pure red 1.0 is 0.2126.
  const Rgb red{1, 0, 0};
  // All three weights matter to luma, so a pure red pixel must land far below bin 127, where its
  // red channel goes.
  EXPECT_EQ(Histogram::of_hdr(std::span(&red, 1), 5.0f).luma[raster::histogram::hdr_bin(0.2126f, 5.0f)], 1u);
}

TEST(Histogram, HdrStopsFallBackButAreReportedAsGiven) {
  for (float stops : {0.0f, std::nanf(""), std::numeric_limits<float>::infinity()}) {
    const Rgb p{1.001f, 1.0f, 0.5f};
    const Histogram h = Histogram::of_hdr(std::span(&p, 1), stops);
    // log2(1.001) is about 0.0014, more than the 0.001 stops used as fallback, so the value
    // saturates in the last bin. Values up to 1.0 do not depend on stops, which keeps green at
    // 127.
    EXPECT_EQ(h.r[255], 1u) << stops;
    EXPECT_EQ(h.g[127], 1u);
    ASSERT_TRUE(h.hdr.has_value());
    EXPECT_EQ(h.hdr->from, 128u);
    // NaN never equals itself, so that case needs its own test.
    EXPECT_TRUE(h.hdr->stops == stops || (std::isnan(stops) && std::isnan(h.hdr->stops)));
  }
}

TEST(Histogram, HdrSamplingSteps) {
  // The step is an integer quotient: 1,999,999 pixels give step 1 and are all counted, 2,000,000
  // give step 2 and half are. An empty list counts nothing.
  const std::pair<std::size_t, std::uint32_t> cases[] = {
      {2'000'000, 1'000'000}, {1'999'999, 1'999'999}, {2'500'000, 1'250'000}, {0, 0}};
  for (auto [n, total] : cases) {
    const std::vector<Rgb> pixels(n, Rgb{0.5f, 0.5f, 0.5f});
    const Histogram h = Histogram::of_hdr(pixels, 5.0f);
    EXPECT_EQ(h.total, total) << n;
    EXPECT_EQ(sum(h.r), total);
    EXPECT_EQ(sum(h.luma), total);
  }
}

TEST(Histogram, Clipping) {
  Histogram h = Histogram::empty(std::nullopt);
  h.total = 100;
  h.r[255] = 10;
  h.g[255] = 4;
  h.b[255] = 9;
  h.g[0] = 25;
  h.luma[0] = 90;  // luma is not consulted
  // Shadows come from green, 25 of 100, and highlights from red, 10 of 100; each end picks its own
  // largest channel.
  EXPECT_EQ(h.clipping(), (std::pair{0.25f, 0.1f}));
}

TEST(Histogram, JsonForm) {
  const Histogram sdr = Histogram::of_srgb8(Image<Rgba8>{{Rgba8{255, 0, 0, 9}, Rgba8{0, 0, 0, 0}}, 2, 1});
  const std::string text = json::to_text(sdr);
  // The black pixel supplies the 1 in red bin 0. Neither pixel has luma 255, so the last luma
  // count before total is 0.
  EXPECT_TRUE(text.starts_with("{\"r\":[1,0,0,")) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with(",0],\"total\":2}")) << text.substr(text.size() - 40);
  auto value = json::parse(text);
  ASSERT_TRUE(value.has_value());
  std::vector<std::string> keys;
  for (const auto& m : value->as_object()) keys.push_back(m.key);
  // The expected keys are in alphabetical order, unlike the text, which starts with r. The absence
  // of hdr shows that an empty optional is left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "g", "luma", "r", "total"}));
  EXPECT_EQ(value->as_object().find("luma")->as_array().size(), 256u);
  EXPECT_EQ(json::from_text<Histogram>(text), sdr);

  const Rgb p{2, 0.5f, 0};
  const Histogram hdr = Histogram::of_hdr(std::span(&p, 1), 5.0f);
  const std::string hdr_text = json::to_text(hdr);
  EXPECT_TRUE(hdr_text.ends_with(",\"total\":1,\"hdr\":{\"from\":128,\"stops\":5.0}}")) << hdr_text;
  EXPECT_EQ(json::from_text<Histogram>(hdr_text), hdr);
}

}  // namespace
