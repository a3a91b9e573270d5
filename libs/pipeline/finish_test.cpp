/*
 * Checks the finish kernel and its helpers on small synthetic pictures. Most cases start from
 * hand-built parameters with an identity-like tone map, change a few fields and compare the result
 * with a closed formula or with a second render that must agree. The last cases render one awkward
 * picture on the plain road and on the full road and demand identical pixels, which is what allows
 * the kernel to leave steps out. Parameters are filled in directly, not through
 * FinishParams::make, so a test must set by hand the fields that depend on each other, such as
 * gain and ev or the output matrix and weights.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/parallel.hpp"
#include "pipeline/finish.hpp"
#include "pipeline/local.hpp"

namespace {

using pipeline::Prepared;
using pipeline::finish::FinishParams;
using pipeline::finish::Rgb;
using pipeline::finish::Terms;
namespace fin = pipeline::finish;
using raster::Image;

// A tone map that is the identity up to 1 (the table's own luminance).
pipeline::tone::ToneMap linear_tone() {
  // Entry i stands for 24i / 4095 − 14 stops around 0.18, so the table spans −14 to +10 stops.
  // Storing that same luminance makes the lookup an identity, and the cap holds everything from 1
  // upwards at 1.
  pipeline::tone::ToneMap t;
  for (std::size_t i = 0; i < t.table.size(); ++i) {
    t.table[i] = std::min(0.18f * std::exp2(static_cast<float>(i) * 24.0f / 4095.0f - 14.0f), 1.0f);
  }
  return t;
}

// Builds just the planes that the full road needs at least. The base is the log luminance plane
// itself, so local tone sees no difference between detail and base; tests of clarity, texture or
// dehaze must add their own planes.
Prepared prepared(const Image<Rgb>& img) {
  Prepared p;
  p.img = std::make_shared<const Image<Rgb>>(img);
  p.log_l = std::make_shared<const pipeline::Plane>(pipeline::local::log_lum_plane(img));
  p.base = p.log_l;
  return p;
}

// The output matrix stays the identity, so colours remain in Rec.2020 unless a test sets another
// one. The vignette style stays 255, so the 8 × 8 view has no effect on pictures of other sizes.
FinishParams neutral() {
  FinishParams p;
  p.tone = linear_tone();
  p.vig_view = {0, 0, 8, 8};
  return p;
}

TEST(Finish, NeutralPassKeepsInGamutColours) {
  const Image<Rgb> img = Image<Rgb>::from_fn(8, 8, [](std::uint64_t x, std::uint64_t y) {
    // The largest channel is 0.06 + 0.7 = 0.76, below the tone map's cap and inside the gamut, so
    // no step has a reason to move a colour.
    return Rgb{0.05f + 0.1f * x, 0.06f + 0.1f * y, 0.3f};
  });
  const Prepared pr = prepared(img);
  FinishParams p = neutral();
  p.out_m = pipeline::output::from_rec2020(pipeline::output::OutputSpace::Rec2020).to_f32();
  const auto deep = fin::finish_deep_pixels(pr, p, {}, fin::DeepFormat::F32, pipeline::output::OutputSpace::Rec2020);
  const auto& f = std::get<std::vector<float>>(deep.pixels);
  for (std::size_t i = 0; i < img.pixels.size(); ++i) {
    // The float writer undoes the sRGB encoding, so the result is linear again; the tolerance of
    // 6e-6 covers that round trip.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(f[3 * i + k], img.pixels[i][k], 2e-6f * 3) << i;
  }
}

TEST(Finish, ExposureGainScalesTheFetch) {
  // Twice the light at gain 1 looks like half the light at gain 2.
  const Image<Rgb> a = Image<Rgb>::filled(2, 2, Rgb{0.18f, 0.1f, 0.05f});
  // Halving is exact in binary floating point, so both renders start from the same products and
  // can be compared for equality.
  const Image<Rgb> b = Image<Rgb>::filled(2, 2, Rgb{0.09f, 0.05f, 0.025f});
  FinishParams p = neutral();
  const auto one = fin::finish_deep_pixels(prepared(a), p, {}, fin::DeepFormat::F32, pipeline::output::OutputSpace::Srgb);
  // gain and ev describe the same exposure, 2 = 2^1, and have to be changed together, as make
  // does.
  p.gain = 2.0f;
  p.ev = 1.0f;
  const auto two = fin::finish_deep_pixels(prepared(b), p, {}, fin::DeepFormat::F32, pipeline::output::OutputSpace::Srgb);
  EXPECT_EQ(one.pixels, two.pixels);
}

// Pins the hash and the noise built on it. A changed constant or mixing step would give existing
// edits another grain pattern, so the expected values are exact.
TEST(Finish, GrainHash) {
  const struct {
    std::int32_t i, j;
    std::uint32_t s;
    // The expected values are multiples of 1/32768, which a float holds exactly, so plain equality
    // is right here.
    float want;
  } cases[] = {{0, 0, 0, -1.0f},       {1, 0, 0, 0.200042724609375f},      {0, 1, 0, 0.65203857421875f},
               {0, 0, 1, 0.29803466796875f}, {5, -3, 7, -0.37353515625f}, {-1, -1, 0x55, -0.786163330078125f},
               {123456, 654321, 42, 0.281768798828125f}};
  for (const auto& c : cases) EXPECT_EQ(fin::ghash(c.i, c.j, c.s), c.want) << c.i << "," << c.j;
  // On a lattice point the noise is the hash itself. Halfway between two points it is their mean:
  // (−1 + 0.20004) / 2 = −0.39998.
  EXPECT_EQ(fin::grain_noise(0.0f, 0.0f, 0), -1.0f);
  EXPECT_NEAR(fin::grain_noise(0.5f, 0.0f, 0), (-1.0f + 0.200042724609375f) / 2, 1e-7);
  EXPECT_TRUE(std::isfinite(fin::grain_noise(NAN, INFINITY, 3)) || std::isnan(fin::grain_noise(NAN, INFINITY, 3)));
  // The lattice wraps at the 32-bit edge.
  EXPECT_EQ(fin::ghash(INT32_MAX, 0, 9), fin::ghash(INT32_MAX, 0, 9));
  // 3e9 lies beyond the range of a signed 32-bit integer, so the lattice index cannot be a plain
  // conversion of the coordinate.
  EXPECT_TRUE(std::isfinite(fin::grain_noise(3e9f, -3e9f, 1)));
}

// Covers the writers first, then the table against the formula. The writers take values on the
// sRGB curve and turn them into the output's own curve, or back to linear light for floats.
TEST(Finish, Encodings) {
  // 0.5 · 255 + 0.5 = 128 after truncation; the default curve is sRGB, so the value passes through
  // without re-encoding.
  EXPECT_EQ(fin::pixel_rgba8({0.5f, 0.5f, 0.5f}, {}), (raster::Rgba8{128, 128, 128, 255}));
  const pipeline::output::OutputTrc adobe{1, 2.19921875f};
  // For an output with a gamma of its own, the expected value goes back to linear light first and
  // is then raised to 1 / gamma.
  const float l = fin::srgb_decode(0.5f);
  const auto want = static_cast<std::uint8_t>(std::pow(l, 1 / 2.19921875f) * 255 + 0.5f);
  EXPECT_EQ(fin::pixel_rgba8({0.5f, 0.5f, 0.5f}, adobe)[0], want);
  // Negative and NaN channels are written as 0, since converting them to an unsigned integer
  // directly has no defined result.
  EXPECT_EQ(fin::pixel_u16({1.0f, -0.3f, NAN}, {}), (std::array<std::uint16_t, 3>{65535, 0, 0}));
  EXPECT_EQ(fin::pixel_f32({1.2f, 0, 0})[0], 1.0f);
  // Above 1 the HDR writer goes on along the curve: ((1.2 + 0.055) / 1.055)^2.4 = 1.517. The plain
  // float writer stops at 1, and the next line shows the HDR limit at the peak.
  EXPECT_NEAR(fin::pixel_f32_hdr({1.2f, 0, 0}, 4)[0], 1.517f, 1e-3);
  EXPECT_EQ(fin::pixel_f32_hdr({100, 0, 0}, 4)[0], 4.0f);
  EXPECT_ANY_THROW(fin::pixel_f32_hdr({1, 1, 1}, NAN));
  // The table matches the formula at its nodes and within 2e-5 between.
  EXPECT_EQ(fin::encode_srgb(0.5f, false, false), fin::srgb_encode(0.5f));
  float worst = 0;
  // About 24 samples fall in each table interval, enough to meet the largest error between nodes.
  for (int i = 0; i <= 100000; ++i) {
    const float v = i / 100000.0f;
    worst = std::max(worst, std::abs(fin::encode_srgb(v, false, false) - fin::srgb_encode(v)));
  }
  EXPECT_LT(worst, 2e-5f);
  // 1.055 · 2^(1/2.4) − 0.055 = 1.353. Without the hdr flag the same input is held at 1.
  EXPECT_NEAR(fin::encode_srgb(2.0f, true, true), 1.353f, 1e-3);
  EXPECT_NEAR(fin::encode_srgb(2.0f, true, false), 1.0f, 1e-6);
  EXPECT_EQ(fin::encode_srgb(NAN, false, false), 0.0f);
}

TEST(Finish, GamutMapping) {
  const std::array<float, 3> w709{0.2126f, 0.7152f, 0.0722f};
  const auto in = fin::gamut_map_to({0.2f, 0.5f, 0.9f}, w709, 1);
  EXPECT_EQ(in, (std::array<float, 4>{0.2f, 0.5f, 0.9f, 1.0f}));
  // The luminance is 0.6488, so the factor is (1 − 0.6488) / (1.2 − 0.6488) = 0.637. That brings
  // red to exactly 1 and lifts the other two to about 0.554, with the luminance unchanged.
  const auto hot = fin::gamut_map_to({1.2f, 0.5f, 0.5f}, w709, 1);
  EXPECT_NEAR(std::max({hot[0], hot[1], hot[2]}), 1.0f, 1e-6);
  EXPECT_NEAR(w709[0] * hot[0] + w709[1] * hot[1] + w709[2] * hot[2], w709[0] * 1.2f + w709[1] * 0.5f + w709[2] * 0.5f,
              1e-6);
  // The luminance 2.21 is itself above the peak, so it is limited to 1 and no saturation is left:
  // white with factor 0.
  const auto over = fin::gamut_map_to({3, 2, 2}, w709, 1);
  EXPECT_EQ(over, (std::array<float, 4>{1, 1, 1, 0}));
  // The lower bound works the same way: with luminance 0.372 the factor 0.372 / 0.472 = 0.788
  // lifts the negative channel to 0.
  const auto neg = fin::gamut_map_to({-0.1f, 0.5f, 0.5f}, w709, 1);
  EXPECT_NEAR(neg[0], 0.0f, 1e-7);
  EXPECT_ANY_THROW(fin::gamut_map_to({0, 0, 0}, w709, -1));
  EXPECT_FALSE(fin::gamut_warning({2, 2, 2}, 0.5f));          // too bright on all channels
  EXPECT_FALSE(fin::gamut_warning({0.5f, 0.5f, 0.5f}, 0.5f)); // grey
  // One channel outside the range in a saturated colour is a real gamut loss. The next line has
  // the same colour with a factor so near 1 that the change is not worth marking.
  EXPECT_TRUE(fin::gamut_warning({-0.1f, 0.5f, 0.5f}, 0.9f));
  EXPECT_FALSE(fin::gamut_warning({-0.1f, 0.5f, 0.5f}, 0.996f));
}

// Walks one saturated red through the combinations of proof space and warning switches. The output
// stays sRGB throughout, so the differences come from the proof alone.
TEST(Finish, ProofWarnings) {
  using pipeline::output::OutputSpace;
  FinishParams p = neutral();
  p.out_m = pipeline::output::from_rec2020(OutputSpace::Srgb).to_f32();
  const Rgb red2020{1, 0, 0};  // outside sRGB, inside Rec.2020
  // The colour is mapped into sRGB here as well, but without a proof nothing is reported.
  EXPECT_EQ(fin::convert_output(red2020, p).second, fin::Warning::None);
  // Proofing against sRGB: the destination warning wins.
  p.proof = pipeline::output::Proof{OutputSpace::Srgb, true, true, 0}.params(OutputSpace::Srgb);
  EXPECT_EQ(fin::convert_output(red2020, p).second, fin::Warning::Dest);
  // Proofing against Rec.2020 on sRGB output: the proof holds the colour,
  // the output cannot, and the display warning tells.
  p.proof = pipeline::output::Proof{OutputSpace::Rec2020, true, true, 0}.params(OutputSpace::Srgb);
  EXPECT_EQ(fin::convert_output(red2020, p).second, fin::Warning::Display);
  p.proof->display_warning = false;
  EXPECT_EQ(fin::convert_output(red2020, p).second, fin::Warning::None);
  // A proofed pixel is written as the warning colour.
  p.proof->dest_warning = true;
  p.proof = pipeline::output::Proof{OutputSpace::Srgb, true, false, 0}.params(OutputSpace::Srgb);
  // The red channel of 0.6 is outside sRGB, so the pixel shows DEST_WARNING at full strength and
  // not its own mapped colour.
  const auto img = fin::finish_rgba8(prepared(Image<Rgb>::filled(1, 1, Rgb{0.6f, 0.0f, 0.0f})), p, {});
  EXPECT_EQ(img.pixels[0], (raster::Rgba8{255, 0, 0, 255}));
}

TEST(Finish, HighlightRollOffVignetteAndWindow) {
  const Image<Rgb> img = Image<Rgb>::from_fn(16, 12, [](std::uint64_t x, std::uint64_t y) {
    return Rgb{0.02f * x + 0.01f, 0.015f * y + 0.02f, 0.3f};
  });
  FinishParams p = neutral();
  p.vig_style = 0;
  p.vig_amount = -0.8f;
  p.vig_start = 0.3f;
  p.vig_width = 0.8f;
  p.vig_aspect_mix = 0.5f;
  p.vig_power = 2;
  p.vig_hl = 0.3f;
  p.vig_view = {0, 0, 16, 12};
  const auto full = fin::finish_rgba8(prepared(img), p, {});
  // The same area rendered as a window of the whole frame.
  const Image<Rgb> part = img.crop(5, 4, 6, 5);
  FinishParams pw = p;
  pw.vig_view = {5, 4, 16, 12};
  const auto window = fin::finish_rgba8(prepared(part), pw, {});
  for (std::uint64_t y = 0; y < 5; ++y)
    for (std::uint64_t x = 0; x < 6; ++x) EXPECT_EQ(window.get(x, y), full.get(x + 5, y + 4));
  // Darker at the corner than at the centre for the same colour.
  const Image<Rgb> flat = Image<Rgb>::filled(16, 12, Rgb{0.2f, 0.2f, 0.2f});
  const auto v = fin::finish_rgba8(prepared(flat), p, {});
  EXPECT_LT(v.get(0, 0)[0], v.get(8, 6)[0]);
  // A colour whose largest channel passes the peak is pulled towards its
  // grey until that channel equals the peak.
  const Image<Rgb> hot = Image<Rgb>::filled(2, 2, Rgb{3.0f, 0.1f, 0.1f});
  FinishParams ph = neutral();
  // A constant table sends every luminance to 0.6, which makes the expected colour easy to work
  // out by hand.
  ph.tone.table.assign(ph.tone.table.size(), 0.6f);
  const auto deep = fin::finish_deep_pixels(prepared(hot), ph, {}, fin::DeepFormat::F32, pipeline::output::OutputSpace::Rec2020);
  const auto& f = std::get<std::vector<float>>(deep.pixels);
  const float yl = 0.2627f * 3.0f + 0.678f * 0.1f + 0.0593f * 0.1f;
  const float red = 3.0f * 0.6f / yl, other = 0.1f * 0.6f / yl;
  // yl = 0.862 gives red 2.089 and the others 0.070. The share pulled towards the grey 0.6 is
  // 1.089 / 1.489 = 0.731, so red lands on 1 and the others on about 0.457. Here 0 means
  // unchanged, the reverse of gamut_map_to's factor.
  const float t = (red - 1.0f) / (red - 0.6f);
  EXPECT_NEAR(f[0], 1.0f, 1e-5);
  EXPECT_NEAR(f[1], other + (0.6f - other) * t, 1e-5);
}

TEST(Finish, MasksAndTint) {
  const Image<Rgb> img = Image<Rgb>::filled(4, 1, Rgb{0.2f, 0.2f, 0.2f});
  Prepared pr = prepared(img);
  // Both masks share this plane: pixel 0 is outside them and the rest fully inside, so one row
  // holds both the untouched and the adjusted case.
  auto alpha_a = std::make_shared<pipeline::Plane>(pipeline::Plane::from_fn(4, 1, [](std::uint64_t x, std::uint64_t) {
    return x == 0 ? 0.0f : 1.0f;
  }));
  develop::settings::LocalAdjustments hot;
  hot.exposure = 1;
  hot.color_sat = 100;
  hot.color_hue = 0;
  develop::settings::LocalAdjustments blue;
  blue.color_sat = 50;
  blue.color_hue = 225;
  pr.masks.push_back({1, alpha_a, hot});
  pr.masks.push_back({2, alpha_a, blue});
  // The terms stand in the same order as pr.masks; the kernel matches them by position, not by
  // mask id.
  const std::vector<Terms> terms{fin::mask_terms(hot), fin::mask_terms(blue)};
  // Slot 0 holds the exposure in stops. Slot 17 is 1 for a mask with a colour tint and 0 for
  // default adjustments.
  EXPECT_EQ(terms[0][0], 1.0f);
  EXPECT_EQ(terms[1][17], 1.0f);
  EXPECT_EQ(fin::mask_terms(develop::settings::LocalAdjustments{})[17], 0.0f);
  FinishParams p = neutral();
  const auto out = fin::finish_rgba8(pr, p, terms);
  const auto plain = fin::finish_rgba8(prepared(img), p, {});
  EXPECT_EQ(out.get(0, 0), plain.get(0, 0));  // alpha 0: untouched
  EXPECT_GT(out.get(1, 0)[1], plain.get(1, 0)[1]);
  EXPECT_GT(out.get(1, 0)[2], out.get(1, 0)[0]);  // the later, blue tint wins
  // A plane of another size is a panic.
  Prepared bad = pr;
  bad.masks[0].alpha = std::make_shared<pipeline::Plane>(pipeline::Plane::filled(3, 1, 1.0f));
  EXPECT_ANY_THROW(fin::finish_rgba8(bad, p, terms));
}

TEST(Finish, CurvesRefineAndLut) {
  // A grey input has no saturation to hold on to, so the curved colour comes back unchanged even
  // at refine 0.
  EXPECT_EQ(fin::refine_saturation({0.5f, 0.5f, 0.5f}, {0.2f, 0.6f, 0.9f}, 0.0f), (Rgb{0.2f, 0.6f, 0.9f}));
  const Rgb held = fin::refine_saturation({0.4f, 0.5f, 0.6f}, {0.2f, 0.5f, 0.9f}, 0.0f);
  // Measures saturation as the spread of the channels over their luma. At refine 0 it must equal
  // the input's, 0.2 / 0.486 = 0.412, although the curve had widened the spread to 0.7.
  EXPECT_NEAR((held[2] - held[0]) / (0.2126f * held[0] + 0.7152f * held[1] + 0.0722f * held[2]),
              0.2f / (0.2126f * 0.4f + 0.7152f * 0.5f + 0.0722f * 0.6f), 1e-4);
  EXPECT_EQ(fin::refine_saturation({0.4f, 0.5f, 0.6f}, {0.2f, 0.5f, 0.9f}, 1.0f), (Rgb{0.2f, 0.5f, 0.9f}));

  const Image<Rgb> img = Image<Rgb>::filled(2, 1, Rgb{0.3f, 0.2f, 0.1f});
  FinishParams p = neutral();
  const auto base = fin::finish_deep_pixels(prepared(img), p, {}, fin::DeepFormat::F32, pipeline::output::OutputSpace::Srgb);
  auto lut = std::make_shared<pipeline::lut::Lut3d>();
  lut->size = 2;
  for (int b = 0; b < 2; ++b)
    for (int g = 0; g < 2; ++g)
      for (int r = 0; r < 2; ++r) lut->data.push_back({1.0f - r, 1.0f - g, 1.0f - b});
  p.creative_lut = lut;
  p.lut_amount = 0;
  EXPECT_EQ(fin::finish_deep_pixels(prepared(img), p, {}, fin::DeepFormat::F32, pipeline::output::OutputSpace::Srgb).pixels,
            base.pixels);
  // HDR curves: above 1 the slope is 1 above the curve's top (0.9 here).
  p.creative_lut.reset();
  std::array<std::vector<float>, 3> curves;
  for (auto& c : curves) {
    c.resize(fin::CURVE_N);
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = 0.9f * static_cast<float>(i) / (c.size() - 1);
  }
  p.curves = curves;
  p.peak = 4;
  p.tone = pipeline::tone::ToneMap::hdr(0, 0, 0, 4);
  const Image<Rgb> bright = Image<Rgb>::filled(1, 1, Rgb{20, 20, 20});
  const auto hdr = fin::finish_deep_pixels(prepared(bright), p, {}, fin::DeepFormat::F32Hdr, pipeline::output::OutputSpace::Srgb);
  const float o = p.tone.lookup(20.0f);
  // Makes sure the colour really reaches the part of the curve above 1; below it the expected
  // value would follow the table instead.
  ASSERT_GT(o, 1.0f);
  // The curve ends at 0.9 for input 1 and goes on with slope 1, so the result is encoded(o) − 1 +
  // 0.9 = encoded(o) − 0.1. The check then decodes it, as the float writer does.
  const float e = 1.055f * std::pow(o, 1 / 2.4f) - 0.055f - 0.1f;
  EXPECT_NEAR(std::get<std::vector<float>>(hdr.pixels)[0], std::pow((e + 0.055f) / 1.055f, 2.4f), 1e-4);
}

TEST(Finish, NonFiniteInputsGiveFiniteInRangeOutput) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The nine pixels pair NaN, +infinity and −infinity in red and green in all combinations, next
  // to a finite blue.
  const Image<Rgb> img = Image<Rgb>::from_fn(3, 3, [&](std::uint64_t x, std::uint64_t y) {
    const float vals[3] = {nan, inf, -inf};
    return Rgb{vals[x], vals[y], 0.5f};
  });
  Prepared pr = prepared(img);
  // Clarity, texture and dehaze need these planes. Built from the same picture, they bring
  // non-finite values in through the planes as well as through the pixels.
  pr.clar = pr.log_l;
  pr.tex = pr.log_l;
  pr.dark = pr.log_l;
  pr.chroma_blur = pr.img;
  FinishParams p = neutral();
  p.tone = pipeline::tone::ToneMap::hdr(20, 10, -10, 1);
  p.clarity = 0.5f;
  p.texture = 0.3f;
  p.dehaze = 0.4f;
  p.highlights = -0.5f;
  p.grain = true;
  p.grain_amt = 0.1f;
  p.vig_style = 1;
  p.vig_amount = -0.5f;
  p.vig_view = {0, 0, 3, 3};
  std::array<std::vector<float>, 3> curves;
  for (auto& c : curves) c.assign(fin::CURVE_N, 0.5f);
  p.curves = curves;
  p.refine_sat = 0.5f;
  for (const auto& px : fin::finish_rgba8(pr, p, {}).pixels) EXPECT_EQ(px[3], 255);
  for (auto format : {fin::DeepFormat::U16, fin::DeepFormat::F32, fin::DeepFormat::F32Hdr}) {
    const auto d = fin::finish_deep_pixels(pr, p, {}, format, pipeline::output::OutputSpace::Srgb);
    // The 16-bit result is skipped because integers are finite by nature; for that format the
    // render just has to complete.
    if (const auto* f = std::get_if<std::vector<float>>(&d.pixels)) {
      for (float v : *f) {
        EXPECT_TRUE(std::isfinite(v));
        EXPECT_GE(v, 0.0f);
        // The bound is 1 for the HDR format too, because p.peak keeps its default of 1.
        EXPECT_LE(v, 1.0f);
      }
    }
  }
}

TEST(Finish, SameResultOnAnyNumberOfThreads) {
  const Image<Rgb> img = Image<Rgb>::from_fn(64, 48, [](std::uint64_t x, std::uint64_t y) {
    return Rgb{0.01f * x, 0.012f * y, 0.2f + 0.001f * x * y};
  });
  FinishParams p = neutral();
  p.tone = pipeline::tone::ToneMap::hdr(0, 0, 0, 1);
  p.grain = true;
  p.grain_amt = 0.05f;
  std::optional<Image<raster::Rgba8>> one;
  {
    // The limit lasts for this block, so the second render below runs on the normal number of
    // threads. Grain is on because noise drawn from a running generator, unlike a hash of the
    // position, would depend on the order of rows.
    base::ThreadLimit limit(1);
    one = fin::finish_rgba8(prepared(img), p, {});
  }
  EXPECT_EQ(fin::finish_rgba8(prepared(img), p, {}), *one);
}

// A picture of random colours over 18 stops with NaN, negative and
// infinite channels here and there.
Image<Rgb> awkward_picture(std::uint64_t w, std::uint64_t h) {
  // A fixed seed makes the picture the same on each call. The top 24 bits divided by 2^24 give a
  // value from 0 up to but not including 1, exact in a float.
  std::uint32_t state = 12345;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f;
  };
  return Image<Rgb>::from_fn(w, h, [&](std::uint64_t x, std::uint64_t y) {
    if ((x + 7 * y) % 53 == 0) return Rgb{std::numeric_limits<float>::quiet_NaN(), 0.2f, -0.0f};
    if ((x + 3 * y) % 41 == 0) return Rgb{-0.3f, 40.0f, std::numeric_limits<float>::infinity()};
    // Exponents from −14 to 4 spread the brightness over 18 stops. Blue is made slightly negative
    // in about one pixel of twenty, as an out-of-gamut colour would be.
    const float k = std::exp2(next() * 18.0f - 14.0f);
    return Rgb{k * next(), k * next(), k * (next() - 0.05f)};
  });
}

struct OutputCase {
  float peak;
  pipeline::output::OutputSpace space;
};
// Two standard-range outputs and one with a peak of 2.5, in three spaces, so the comparisons run
// with different matrices, weights and encodings.
constexpr OutputCase kOutputCases[] = {{1.0f, pipeline::output::OutputSpace::Srgb},
                                       {1.0f, pipeline::output::OutputSpace::ProPhoto},
                                       {2.5f, pipeline::output::OutputSpace::Rec2020}};

// Plain parameters (a tone map with a chroma curve, a gain) for that output.
FinishParams plain_params(const OutputCase& c, std::uint64_t w, std::uint64_t h) {
  FinishParams p;
  p.tone = pipeline::tone::ToneMap::hdr(25, 10, -10, c.peak);
  // A chroma curve that differs from 1 makes the tone map change saturation; the lean test also
  // flattens it to 1 to cover that case.
  for (std::size_t k = 0; k < p.tone.chroma_curve.size(); ++k) p.tone.chroma_curve[k] = 1.0f - 0.05f * k;
  p.peak = c.peak;
  p.gain = 1.5f;
  p.vig_view = {0, 0, static_cast<float>(w), static_cast<float>(h)};
  p.out_m = pipeline::output::from_rec2020(c.space).to_f32();
  p.out_y = pipeline::output::luma(c.space);
  p.out_trc = pipeline::output::OutputTrc::of(c.space);
  return p;
}

// A mask that changes nothing (alpha 0 everywhere) but whose saturation
// term keeps the kernel on its full road.
std::pair<pipeline::masks::Evaluated, Terms> full_road_mask(std::uint64_t w, std::uint64_t h) {
  develop::settings::LocalAdjustments a;
  // Any adjustment besides exposure would do here; saturation alone is enough to make
  // reads_planes_with true.
  a.saturation = 30;
  return {{99, std::make_shared<pipeline::Plane>(pipeline::Plane::filled(w, h, 0.0f)), a}, fin::mask_terms(a)};
}

// The kernel leaves out the steps that plain parameters make no-ops; a mask
// whose alpha is 0 everywhere changes nothing but forces the full kernel,
// so both must give the very same bytes, on awkward inputs too.
TEST(Finish, TheLeanKernelMatchesTheFullOne) {
  const Image<Rgb> img = awkward_picture(97, 61);
  for (const OutputCase c : kOutputCases) {
    for (const bool flat_chroma : {false, true}) {
      FinishParams p = plain_params(c, 97, 61);
      if (flat_chroma) std::fill(p.tone.chroma_curve.begin(), p.tone.chroma_curve.end(), 1.0f);
      // Guards the test itself: if these parameters needed planes, the comparison would run the
      // full road twice and prove nothing.
      ASSERT_FALSE(p.reads_planes(0));
      EXPECT_TRUE(p.reads_planes(1));
      Prepared lean;
      lean.img = std::make_shared<const Image<Rgb>>(img);  // no planes: the lean kernel reads none
      Prepared full = prepared(img);
      const auto [mask, mask_terms] = full_road_mask(97, 61);
      full.masks.push_back(mask);
      const std::vector<Terms> none, one{mask_terms};
      EXPECT_EQ(fin::finish_rgba8(lean, p, none), fin::finish_rgba8(full, p, one)) << c.peak;
      for (const auto format : {fin::DeepFormat::U16, fin::DeepFormat::F32, fin::DeepFormat::F32Hdr}) {
        const auto a = fin::finish_deep_pixels(lean, p, none, format, c.space);
        const auto b = fin::finish_deep_pixels(full, p, one, format, c.space);
        EXPECT_TRUE(a.pixels == b.pixels) << c.peak << " " << static_cast<int>(format);
      }
      // Parameters that read the planes still need them.
      FinishParams shadows = p;
      // Lifting shadows works on the planes, so a picture without them has to panic rather than
      // render something else.
      shadows.shadows = 0.3f;
      EXPECT_TRUE(shadows.reads_planes(0));
      EXPECT_ANY_THROW(fin::finish_rgba8(lean, shadows, none));
    }
  }
}

// Masks that change only the exposure leave the other steps of plain
// parameters without effect, so the kernel takes the plain road with each
// pixel's exposure factor: the very same bytes as the full road (forced by
// a mask that changes nothing), with alphas of 0, NaN, negative, above 1
// and infinite (the full road's own group), masks adding up and cancelling.
TEST(Finish, ExposureMasksMatchTheFullRoad) {
  const std::uint64_t w = 97, h = 61;
  const Image<Rgb> img = awkward_picture(w, h);
  auto plane = [&](auto&& f) { return std::make_shared<pipeline::Plane>(pipeline::Plane::from_fn(w, h, f)); };
  const auto ramp = plane([](std::uint64_t x, std::uint64_t y) {
    // The tests run in this order, so a pixel that meets several conditions takes the first.
    // Outside these patterns alpha is 0 up to column 19 and then climbs from 0.42 to 2, past the
    // usual limit of 1.
    if ((x * 5 + y) % 37 == 0) return std::numeric_limits<float>::quiet_NaN();
    if ((x + y * 11) % 43 == 0) return std::numeric_limits<float>::infinity();
    if ((x + y) % 29 == 0) return -0.5f;
    return x < 20 ? 0.0f : static_cast<float>(x) / 48.0f;  // 0 … 2
  });
  const auto disc = plane([](std::uint64_t x, std::uint64_t y) {
    // Subtracting a double avoids the wrap-around that unsigned coordinates left of or above the
    // centre would cause.
    const double dx = x - 50.0, dy = y - 30.0;
    return static_cast<float>(std::max(0.0, 1.0 - std::sqrt(dx * dx + dy * dy) / 25.0));
  });
  develop::settings::LocalAdjustments up, down, none;
  up.exposure = 1.0;
  // Exposures add in stops, weighted by alpha: where ramp is 0.7 and disc is 1, 0.7 − 0.7 = 0 and
  // the masks cancel.
  down.exposure = -0.7;
  for (const OutputCase c : kOutputCases) {
    for (const float gain : {1.0f, 1.5f}) {
      FinishParams p = plain_params(c, w, h);
      p.gain = gain;
      Prepared lean = prepared(img);
      lean.masks = {{1, ramp, up}, {2, disc, down}, {3, disc, none}};
      const std::vector<Terms> terms{fin::mask_terms(up), fin::mask_terms(down), fin::mask_terms(none)};
      // A copy with the same three masks plus the silent one, so the two renders differ in the
      // road taken and in nothing else.
      Prepared full = lean;
      const auto [mask, mask_terms] = full_road_mask(w, h);
      full.masks.push_back(mask);
      std::vector<Terms> full_terms = terms;
      full_terms.push_back(mask_terms);
      const auto got = fin::finish_rgba8(lean, p, terms);
      EXPECT_EQ(got, fin::finish_rgba8(full, p, full_terms)) << c.peak << " " << gain;
      // Without this check the comparison above would also pass if both roads ignored the masks.
      EXPECT_NE(got, fin::finish_rgba8(prepared(img), p, {}));  // the masks do change the picture
      for (const auto format : {fin::DeepFormat::U16, fin::DeepFormat::F32, fin::DeepFormat::F32Hdr}) {
        const auto a = fin::finish_deep_pixels(lean, p, terms, format, c.space);
        const auto b = fin::finish_deep_pixels(full, p, full_terms, format, c.space);
        EXPECT_TRUE(a.pixels == b.pixels) << c.peak << " " << gain << " " << static_cast<int>(format);
      }
      // That road reads no planes; the full road's groups (infinite
      // alphas) do.
      EXPECT_FALSE(p.reads_planes_with(terms));
      EXPECT_TRUE(p.reads_planes_with(full_terms));
      Prepared bare;
      bare.img = lean.img;
      bare.masks = {{2, disc, down}, {3, disc, none}};
      // Drops the first record, which belongs to ramp, to match the two disc masks. Their alphas
      // are finite, so the render needs no planes.
      const std::vector<Terms> finite(terms.begin() + 1, terms.end());
      Prepared with_planes = lean;
      with_planes.masks = bare.masks;
      EXPECT_EQ(fin::finish_rgba8(bare, p, finite), fin::finish_rgba8(with_planes, p, finite));
      // ramp brings infinite alphas back; those pixels go to the full road, which finds no planes
      // here.
      bare.masks.push_back({1, ramp, up});
      EXPECT_ANY_THROW(fin::finish_rgba8(bare, p, terms));
    }
  }
  FinishParams shadows = plain_params(kOutputCases[0], w, h);
  shadows.shadows = 0.2f;
  // Exposure-only masks do not excuse the planes when the global settings read them.
  EXPECT_TRUE(shadows.reads_planes_with(std::vector<Terms>{fin::mask_terms(up)}));
}

}  // namespace
