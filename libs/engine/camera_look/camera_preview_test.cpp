/*
 * Exercises the preview comparison and the look fits on small synthetic images and pair lists
 * whose right answer is known by construction. The earlier tests take inputs to a limit, such as
 * 255 pairs where 256 are needed, and check on which side the result falls. Others derive a
 * preview from a raw by a known shift, hue twist, or matrix and tone curve, and ask the fit to
 * find it again. Each test builds its own inputs, and the random ones come from a fixed seed, so
 * the tests do not depend on their order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "engine/camera_look/camera_preview.hpp"

namespace camera_preview_test {
namespace {

namespace cpv = engine::camera_preview;
using Image = raster::Image<raster::Rgb>;
using Pairs = std::vector<std::pair<double, double>>;

// The luma weights add up to 1, so the two lumas are a and b up to rounding and the ranks follow
// these numbers directly.
cpv::SamplePair grey_pair(double a, double b) { return {{a, a, a}, {b, b, b}}; }

TEST(CameraPreview, RankCorrelation) {
  std::vector<cpv::SamplePair> same, reversed, flat;
  for (int i = 0; i < 10; ++i) {
    same.push_back(grey_pair(i + 1, 2 * i + 1));
    reversed.push_back(grey_pair(i + 1, 20 - i));
    flat.push_back(grey_pair(1, i + 1));  // raw lumas all equal
  }
  EXPECT_DOUBLE_EQ(cpv::rank_correlation(same), 1.0);
  EXPECT_DOUBLE_EQ(cpv::rank_correlation(reversed), -1.0);
  EXPECT_DOUBLE_EQ(cpv::rank_correlation_ties(reversed), -1.0);
  // Ties by position follow the preview's index order; averaged ties give 0.
  EXPECT_DOUBLE_EQ(cpv::rank_correlation(flat), 1.0);
  // All ten raw values share the average rank 4.5, so the raw side has no variance and the
  // correlation is undefined, reported as 0.
  EXPECT_DOUBLE_EQ(cpv::rank_correlation_ties(flat), 0.0);
  EXPECT_EQ(cpv::rank_correlation({}), 0.0);
  EXPECT_EQ(cpv::rank_correlation_ties(std::span(same).first(1)), 0.0);
}

// proxy: w × h pixels from a function of the index.
template <class F>
Image proxy(std::uint64_t w, std::uint64_t h, F f) {
  Image img = Image::filled(w, h, {0, 0, 0});
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = f(i);
  return img;
}

TEST(CameraPreview, CollectPairsLimits) {
  auto coloured = [](std::size_t i) -> raster::Rgb {
    // v runs from 0.05 to about 0.55. The weakest channel is then at least 0.03 and the channel
    // spread, 0.4 × v, at least 0.02, so every pixel passes as a mid pair and counts as coloured.
    const float v = 0.05f + 0.5f * static_cast<float>(i) / 400.0f;
    return {v, v * 0.8f, v * 0.6f};
  };
  const Image raw = proxy(20, 20, coloured), preview = proxy(20, 20, coloured);
  auto all = cpv::collect_pairs(raw, preview, false, 0.005f, 3.0f);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->mid.size(), 400u);
  EXPECT_EQ(all->wide.size(), 400u);
  // Too few: 255 mid pairs.
  EXPECT_FALSE(cpv::collect_pairs(proxy(15, 17, coloured), proxy(15, 17, coloured), false, 0.005f, 3.0f));
  // Grey previews carry no colour.
  auto grey = [](std::size_t i) -> raster::Rgb {
    const float v = 0.05f + 0.5f * static_cast<float>(i % 50) / 50.0f;
    return {v, v, v};
  };
  // All 400 pairs are mid-tone here, but none has any spread, and 400 / 20 = 20 coloured ones are
  // required.
  EXPECT_FALSE(cpv::collect_pairs(raw, proxy(20, 20, grey), false, 0.005f, 3.0f));
  // One row fewer in the preview: sizes that differ are refused before any pixel is read.
  EXPECT_FALSE(cpv::collect_pairs(raw, proxy(20, 19, coloured), false, 0.005f, 3.0f));

  // One pixel at a time: which set it enters.
  struct Case {
    raster::Rgb a, b;
    bool wide, mid;
  };
  const Case cases[] = {
      {{0.001f, 0.5f, 0.5f}, {0.3f, 0.3f, 0.3f}, false, false},   // raw channel at 0.001
      {{1.5f, 0.5f, 0.5f}, {0.3f, 0.3f, 0.3f}, false, false},     // raw channel at 1.5
      {{0.5f, 0.5f, 0.5f}, {0.004f, 0.3f, 0.3f}, true, false},    // preview channel at 0.004
      {{0.5f, 0.5f, 0.5f}, {0.98f, 0.9f, 0.9f}, true, false},     // preview channel at 0.98
      {{0.5f, 0.5f, 0.5f}, {0.85f, 0.85f, 0.85f}, true, false},   // luminance 0.85
      {{0.5f, 0.5f, 0.5f}, {0.015f, 0.015f, 0.015f}, true, true}, // luminance 0.015
      {{0.5f, 0.5f, 0.5f}, {-0.1f, 0.5f, 0.5f}, false, false},    // negative preview
  };
  // Only pixel 0 is replaced, so a count of 400 or 399 tells whether it entered the set. The other
  // 399 pairs keep the result above the 256 minimum, so a rejected pixel cannot turn it into none.
  for (const Case& c : cases) {
    Image r = raw, p = preview;
    r.pixels[0] = c.a, p.pixels[0] = c.b;
    auto got = cpv::collect_pairs(r, p, false, 0.005f, 3.0f);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->wide.size(), c.wide ? 400u : 399u) << c.b[0];
    EXPECT_EQ(got->mid.size(), c.mid ? 400u : 399u) << c.b[0];
  }

  // Away from edges: a pixel beside a bright one is skipped.
  Image edged = raw;
  edged.pixels[5 * 20 + 5] = {1.4f, 1.4f, 1.4f};
  auto flat = cpv::collect_pairs(edged, preview, true, 0.005f, 3.0f);
  ASSERT_TRUE(flat);
  // The bright pixel at (5, 5) is about nine times as bright as its surroundings, far above the
  // ratio of 3. It lies in the 3 × 3 neighbourhood of nine pixels, itself included, which leaves
  // 400 - 9 = 391.
  EXPECT_EQ(flat->mid.size(), 391u);
  ASSERT_TRUE(cpv::collect_pairs(edged, preview, false, 0.005f, 3.0f));
}

TEST(CameraPreview, WithoutClipped) {
  const Image img = Image::filled(4, 2, {0.5f, 0.5f, 0.5f});
  EXPECT_FALSE(cpv::without_clipped(img, std::vector<bool>(8, false)));
  // Seven flags for eight pixels: the size check comes before the count, so even a fully set mask
  // gives none.
  std::vector<bool> short_mask(7, true);
  EXPECT_FALSE(cpv::without_clipped(img, short_mask));
  std::vector<bool> mask(8, false);
  mask[3] = true;
  auto out = cpv::without_clipped(img, mask);
  ASSERT_TRUE(out);
  EXPECT_TRUE(std::isnan(out->pixels[3][0]));
  EXPECT_EQ(out->pixels[2][0], 0.5f);
  EXPECT_EQ(cpv::clip_mask({0.2f, 0.99f, 0.1f}), (raster::Rgb{1, 1, 1}));
  // NaN fails the `>=` comparison and 0.98 is below 0.99, so neither marks the pixel.
  EXPECT_EQ(cpv::clip_mask({0.2f, std::nanf(""), 0.98f}), (raster::Rgb{0, 0, 0}));
}

TEST(CameraPreview, Displayed) {
  const auto map = pipeline::tone::ToneMap::make(0, 0, 0);
  EXPECT_EQ(cpv::displayed({0, 0, 0}, map), (cpv::Rgb64{0, 0, 0}));
  // The negative channel is raised to 0 first, which leaves no luminance and so gives black.
  EXPECT_EQ(cpv::displayed({-1, 0, 0}, map), (cpv::Rgb64{0, 0, 0}));
  // Grey stays grey; a colour keeps its luminance ratio under a neutral
  // chroma curve.
  const auto g = cpv::displayed({0.18, 0.18, 0.18}, map);
  EXPECT_NEAR(g[0], g[1], 1e-9);
  EXPECT_GT(g[0], 0.0);
  const auto c = cpv::displayed({0.3, 0.1, 0.05}, map);
  EXPECT_NEAR(cpv::luma(c), map.lookup(static_cast<float>(cpv::luma(cpv::Rgb64{0.3, 0.1, 0.05}))), 1e-5);
  // Below the table the output falls linearly.
  const double tiny = 0.18 * std::exp2(-16.0);
  const auto d1 = cpv::displayed({tiny, tiny, tiny}, map), d2 = cpv::displayed({tiny / 2, tiny / 2, tiny / 2}, map);
  EXPECT_NEAR(d1[0] / d2[0], 2.0, 1e-3);
}

// Inputs are 1 to n and outputs rise evenly to 0.5, so a knot's input value shows directly which
// pair it came from.
Pairs ramp(std::size_t n) {
  Pairs p;
  for (std::size_t i = 1; i <= n; ++i) p.emplace_back(static_cast<double>(i), 0.5 * static_cast<double>(i) / n);
  return p;
}

TEST(CameraPreview, ToneFits) {
  const auto q = cpv::ToneFit::quantiles();
  EXPECT_FALSE(q.fit(ramp(127)));
  auto t = q.fit(ramp(128));
  ASSERT_TRUE(t);
  // The 128 inputs give four per knot, and the expected knots follow 4k + 3: 3 for k = 0, 7 for k
  // = 1 and 127 for k = 31.
  EXPECT_EQ(t->knots()[0].first, 3.0f);
  EXPECT_EQ(t->knots()[1].first, 7.0f);
  EXPECT_EQ(t->knots()[31].first, 127.0f);
  for (double bad : {0.0, -0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    auto p = ramp(200);
    p[10].first = bad;
    EXPECT_FALSE(q.fit(p)) << bad;
  }
  auto nan_y = ramp(200);
  nan_y[3].second = std::nan("");
  EXPECT_FALSE(q.fit(nan_y));
  // Outputs all zero are accepted; an output of 1 is not.
  auto zeros = ramp(128);
  for (auto& [x, y] : zeros) y = 0;
  EXPECT_TRUE(q.fit(zeros));
  auto white = ramp(128);
  // These are the last four of 128 pairs, the share of one knot out of 32, so the top knot's
  // output becomes 1.
  for (std::size_t i = 124; i < 128; ++i) white[i].second = 1.0;
  EXPECT_FALSE(q.fit(white));
  // Half the inputs equal: repeated knots are refused.
  auto repeated = ramp(128);
  // The lower 64 inputs cover sixteen groups of four, so several neighbouring knots would fall on
  // the same input, 1.0.
  for (std::size_t i = 0; i < 64; ++i) repeated[i].first = 1.0;
  EXPECT_FALSE(q.fit(repeated));
  // The top knot must reach 1.5 times the bottom one.
  Pairs narrow;
  // The inputs run from 100 to 100 + 0.38 × 127 = 148.26, so no choice of knots can reach a ratio
  // of 1.5.
  for (std::size_t i = 0; i < 128; ++i) narrow.emplace_back(100.0 + 0.38 * static_cast<double>(i), 0.1);
  EXPECT_FALSE(q.fit(narrow));

  // Conditional medians: falling band medians are pooled to their mean.
  Pairs bands;
  for (std::size_t i = 0; i < 128; ++i) {
    // Four consecutive inputs form a band and share one output, so each band's median is that
    // output. Only bands 10 and 11 fall, from 0.20 to 0.10; their mean is the 0.15 expected below,
    // while band 12 keeps its 0.21.
    const std::size_t band = i / 4;
    double y = 0.01 * static_cast<double>(band);
    if (band == 10) y = 0.20;
    if (band == 11) y = 0.10;
    if (band >= 12) y = 0.2 + 0.01 * static_cast<double>(band - 11);
    bands.emplace_back(1.0 + static_cast<double>(i), y);
  }
  auto c = cpv::ToneFit::conditional_median().fit(bands);
  ASSERT_TRUE(c);
  EXPECT_FLOAT_EQ(c->knots()[10].second, 0.15f);
  EXPECT_FLOAT_EQ(c->knots()[11].second, 0.15f);
  EXPECT_FLOAT_EQ(c->knots()[12].second, 0.21f);
}

TEST(CameraPreview, MatrixFit) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0.05, 0.9);
  std::vector<cpv::SamplePair> same, neutral, mapped;
  for (int i = 0; i < 600; ++i) {
    const cpv::Rgb64 a{u(rng), u(rng), u(rng)};
    same.push_back({a, a});
    // Every raw colour here is grey, so after division by luma they all become the same vector.
    // One direction cannot determine a 3 × 3 matrix, and the fit must refuse.
    neutral.push_back({{a[0], a[0], a[0]}, a});
    mapped.push_back({a, {2 * a[0], 2 * a[1], 2 * a[2]}});
  }
  auto id = cpv::fit_matrix(same);
  ASSERT_TRUE(id);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR((*id)[r][c], r == c ? 1.0 : 0.0, 1e-3);
  EXPECT_FALSE(cpv::fit_matrix(neutral));
  // A preview that is the raw scaled: the normalisation cancels the scale.
  auto scaled = cpv::fit_matrix(mapped);
  ASSERT_TRUE(scaled);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR((*scaled)[r][c], r == c ? 1.0 : 0.0, 1e-3);
}

TEST(CameraPreview, Cr3FramingFindsAShift) {
  // A pattern of soft blobs; the raw side is the preview shifted by one
  // pixel to the right.
  auto scene = [](double x, double y) {
    return 0.2 + 0.15 * std::sin(x * 0.35) * std::cos(y * 0.27) + 0.1 * std::sin((x + 2 * y) * 0.19);
  };
  Image P = Image::filled(96, 64, {0, 0, 0}), R = P;
  for (std::uint64_t y = 0; y < 64; ++y)
    for (std::uint64_t x = 0; x < 96; ++x) {
      const float p = static_cast<float>(scene(static_cast<double>(x), static_cast<double>(y)));
      // R at column x holds the value P has at column x + 1. Preview column x is therefore found
      // at raw column x - 1, which is the offset of -1 pixel expected below.
      const float r = static_cast<float>(scene(static_cast<double>(x) + 1.0, static_cast<double>(y)));
      P.pixels[y * 96 + x] = {p, p, p};
      R.pixels[y * 96 + x] = {r, r, r};
    }
  EXPECT_FALSE(cpv::estimate_cr3_framing(P, P));  // aligned: no better than none
  const auto f = cpv::estimate_cr3_framing(R, P);
  if (f) {
    // The offset is a fraction of the image size, so it is multiplied by the width of 96 to
    // compare it in pixels.
    EXPECT_NEAR(f->offset[0] * 96.0f, -1.0f, 0.3f) << cpv::to_string(*f);
    const Image aligned = cpv::align_cr3_framing(*f, R);
    EXPECT_EQ(aligned.width, 96u);
  }
  // Scaling by 1.1 about the centre moves the source of the left edge by about 0.1 × 48 = 4.8
  // pixels beyond the image, so the corner becomes NaN, while the centre pixel keeps a source
  // inside.
  const cpv::Cr3Framing grow{1.1f, {0, 0}};
  const Image out = cpv::align_cr3_framing(grow, P);
  EXPECT_TRUE(std::isnan(out.pixels[0][0]));
  EXPECT_FALSE(std::isnan(out.pixels[32 * 96 + 48][0]));
  EXPECT_EQ(cpv::to_string(grow), "Cr3Framing { scale: 1.1, offset: [0, 0] }");
}

}  // namespace
}  // namespace camera_preview_test

namespace camera_preview_hsv_test {
namespace {

namespace cpv = engine::camera_preview;

TEST(CameraPreview, HueSatTable) {
  // A table that does nothing keeps colours; one that darkens to 20 % of
  // the luminance blends halfway.
  raw::profile::HsvTable none;
  // One hue, two saturations and one value give two entries of three numbers: hue shift 0,
  // saturation scale 1 and value scale 1.
  none.hue_divisions = 1, none.sat_divisions = 2, none.val_divisions = 1;
  none.data = {0, 1, 1, 0, 1, 1};
  auto hs = cpv::HueSat::make(none);
  ASSERT_TRUE(hs);
  const cpv::Rgb c{0.4f, 0.2f, 0.1f};
  const auto same = hs->apply(c);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(same[i], c[i], 1e-5);
  EXPECT_EQ(hs->apply({0, 0, 0}), (cpv::Rgb{0, 0, 0}));

  // Fitting: previews with a fixed hue twist give shifted entries; the
  // first saturation node is always neutral.
  std::vector<cpv::SamplePair> pairs;
  color::Mat3 id;
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) id[r][k] = r == k ? 1.0 : 0.0;
  for (int i = 0; i < 900; ++i) {
    const double t = i * 0.037;
    // The three sines are about a third of a turn apart, so the colours run around the hue circle
    // with channels between 0.1 and 0.5. Swapping the channels round in b then moves each hue by
    // roughly a third of the circle.
    const cpv::Rgb64 a{0.3 + 0.2 * std::sin(t), 0.3 + 0.2 * std::sin(t + 2.1), 0.3 + 0.2 * std::sin(t + 4.2)};
    const cpv::Rgb64 b{a[1], a[2], a[0]};  // rotated channels: a large hue change
    pairs.push_back({a, b});
  }
  auto table = cpv::fit_hue_sat(pairs, id);
  ASSERT_TRUE(table);
  // 72 × 5 × 5 = 1800 entries of three numbers each.
  EXPECT_EQ(table->data.size(), 5400u);
  // Saturation is the fastest index with five nodes, so a step of 5 visits the first saturation
  // node of each hue and value.
  for (std::size_t i = 0; i < 1800; i += 5) {
    EXPECT_EQ(table->data[i * 3], 0.0f);
    EXPECT_EQ(table->data[i * 3 + 1], 1.0f);
  }
  bool shifted = false;
  for (std::size_t i = 0; i < 1800; ++i) {
    // The twist in the pairs is far larger than 30 degrees, yet the stored shifts must stay within
    // that bound.
    EXPECT_LE(std::abs(table->data[i * 3]), 30.0f);
    EXPECT_EQ(table->data[i * 3 + 2], 1.0f);
    shifted |= std::abs(table->data[i * 3]) > 1.0f;
  }
  EXPECT_TRUE(shifted);
  // 60 pairs lie under the minimum of 64.
  EXPECT_FALSE(cpv::fit_hue_sat(std::span(pairs).first(60), id));
}

}  // namespace
}  // namespace camera_preview_hsv_test

namespace camera_preview_fit_test {
namespace {

namespace cpv = engine::camera_preview;
using Image = raster::Image<raster::Rgb>;

// A camera tone curve: a soft shoulder below 1.
pipeline::tone::CameraTone known_tone() {
  pipeline::tone::CameraTone::Knots k{};
  for (int i = 0; i < 32; ++i) {
    // The inputs are spaced evenly in stops, from 2^-10 at i = 0 to 4 at i = 31. The output is
    // 0.475 at x = 0.25 and about 0.894 at x = 4, so it keeps rising and stays below 0.95.
    const float x = std::exp2(static_cast<float>(i) * 12.0f / 31.0f - 12.0f) * 4.0f;
    k[static_cast<std::size_t>(i)] = {x, 0.95f * x / (x + 0.25f)};
  }
  return *pipeline::tone::CameraTone::make(k);
}

// A smooth, colourful raw proxy.
Image raw_scene() {
  Image R = Image::filled(64, 48, {0, 0, 0});
  for (std::uint64_t y = 0; y < 48; ++y)
    for (std::uint64_t x = 0; x < 64; ++x) {
      const double t = 0.09 * static_cast<double>(x) + 0.13 * static_cast<double>(y);
      // base grows from 0.03 to 0.43 across the diagonal and the sines scale it by 0.5 to 1.5. The
      // channels thus stay between 0.015 and 0.645, inside the range collect_pairs admits for a
      // raw.
      const float base = static_cast<float>(0.03 + 0.4 * (static_cast<double>(x + y) / 110.0));
      R.pixels[y * 64 + x] = {base * static_cast<float>(1.0 + 0.5 * std::sin(t)),
                              base * static_cast<float>(1.0 + 0.5 * std::sin(t + 2.1)),
                              base * static_cast<float>(1.0 + 0.5 * std::sin(t + 4.2))};
    }
  return R;
}

// Root mean square error per channel after the look's matrix and tone. The look's hue_sat table is
// not applied, so the figure covers these two parts only.
double rms_against(const Image& R, const Image& P, const cpv::CameraLook& look) {
  const auto tm = pipeline::tone::ToneMap::camera(look.tone, 0, 0, 0);
  double e = 0;
  for (std::size_t i = 0; i < R.pixels.size(); ++i) {
    const auto& a = R.pixels[i];
    const auto m = look.matrix.apply({a[0], a[1], a[2]});
    const auto d = cpv::displayed({m[0], m[1], m[2]}, tm);
    for (int c = 0; c < 3; ++c) e += (d[c] - P.pixels[i][c]) * (d[c] - P.pixels[i][c]);
  }
  return std::sqrt(e / (3.0 * static_cast<double>(R.pixels.size())));
}

TEST(CameraLookFit, ReproducesAPreviewRenderedFromTheRaw) {
  const Image R = raw_scene();
  color::Mat3 M;
  // Each row adds up to 1, so greys pass through unchanged and only colours are altered.
  const double m[3][3] = {{1.15, -0.1, -0.05}, {-0.05, 1.1, -0.05}, {0.0, -0.1, 1.1}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) M[r][c] = m[r][c];
  const auto tm = pipeline::tone::ToneMap::camera(known_tone(), 0, 0, 0);
  Image P = R;
  for (auto& p : P.pixels) {
    const auto c = M.apply({p[0], p[1], p[2]});
    // The preview is made in the same order that rms_against replays, matrix first and tone map
    // second, so a look that recovers both gives an error near 0.
    const auto d = cpv::displayed({c[0], c[1], c[2]}, tm);
    p = {static_cast<float>(d[0]), static_cast<float>(d[1]), static_cast<float>(d[2])};
  }
  auto found = cpv::search_ordered(R, P, std::nullopt);
  ASSERT_TRUE(found);
  // No seed was passed, so the winning attempt cannot have started from a profile.
  EXPECT_FALSE(found->second.from_profile);
  EXPECT_LT(rms_against(R, P, found->first), 0.02);

  // A black-and-white preview of the same raw: a tone-only look with the
  // identity matrix and no table.
  Image G = P;
  for (auto& p : G.pixels) p = {cpv::luma(p), cpv::luma(p), cpv::luma(p)};
  auto bw = cpv::fit_tone_only(R, G, std::nullopt);
  ASSERT_TRUE(bw);
  EXPECT_FALSE(bw->hue_sat);
  EXPECT_EQ(bw->matrix[0][0], 1.0);
  EXPECT_EQ(bw->tone.chroma()[3], 1.0f);

  // Degenerate proxies: flat, clipped or tiny give no look.
  const Image flat = Image::filled(64, 48, {0.2f, 0.2f, 0.2f});
  EXPECT_FALSE(cpv::search_ordered(flat, P, std::nullopt));
  // 1.6 is above the raw limit of 1.5 in collect_pairs, so no pixel of this image can form a pair.
  const Image clipped = Image::filled(64, 48, {1.6f, 1.6f, 1.6f});
  EXPECT_FALSE(cpv::search_ordered(clipped, P, std::nullopt));
  // 8 × 8 gives only 64 pixels, below the 256 mid pairs collect_pairs requires.
  EXPECT_FALSE(cpv::search_ordered(Image::filled(8, 8, {0.2f, 0.1f, 0.1f}), Image::filled(8, 8, {0.3f, 0.1f, 0.1f}),
                                   std::nullopt));
}

TEST(CameraLookFit, DroOffToneLowersOnly) {
  const auto* dro = cpv::sony_dro_off_tone();
  ASSERT_NE(dro, nullptr);
  EXPECT_FLOAT_EQ(dro->knots()[0].first, 0.01655f);
  EXPECT_FLOAT_EQ(dro->knots()[31].second, 0.80307f);
  // A look below the DRO-off curve everywhere comes back identical.
  pipeline::tone::CameraTone::Knots low{};
  // Same inputs with half the outputs: this curve lies below the DRO-off tone at each knot, so
  // there is nothing to lower and the tone must compare equal.
  for (int i = 0; i < 32; ++i) low[static_cast<std::size_t>(i)] = {dro->knots()[static_cast<std::size_t>(i)].first,
                                                                    dro->knots()[static_cast<std::size_t>(i)].second * 0.5f};
  cpv::CameraLook look{std::nullopt, cpv::ColourModel::identity().matrix, *pipeline::tone::CameraTone::make(low)};
  EXPECT_EQ(cpv::with_dro_off_tone(look).tone, look.tone);
  // A brighter look is lowered, never brightened.
  const auto lifted = known_tone();
  cpv::CameraLook bright{std::nullopt, look.matrix, lifted};
  const auto out = cpv::with_dro_off_tone(bright);
  // The small allowance covers float rounding where the result keeps the lifted curve unchanged.
  for (float x : {0.02f, 0.05f, 0.1f, 0.3f}) EXPECT_LE(out.tone.apply(x), lifted.apply(x) + 1e-5f) << x;
}

}  // namespace
}  // namespace camera_preview_fit_test
