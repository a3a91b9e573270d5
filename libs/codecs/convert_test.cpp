/*
 * Feeds small hand-made pictures and metadata through finish and checks the linear pixels, the
 * chosen colour space and its origin code, the alpha plane, the orientation and the size that come
 * back in the Decoded. A test usually builds its samples with buf, passes them to finish and
 * unwraps the result with ok; the ToWorking and ToSrgb8 tests fill a Decoded by hand instead and
 * check its conversion to the working space or to 8-bit sRGB. The larger tests hold no stored
 * pictures: they compute the same picture a second, plainer way and demand equal floats, so a
 * change to the order of float operations in one path can fail them. Their samples come from fixed
 * arithmetic, so a failure repeats from run to run.
 */
#include "codecs/convert.hpp"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <cmath>

#include "codecs/icc.hpp"
#include "raster/resample.hpp"
#include "codecs/testing.hpp"

namespace {

using codecs::convert::Buf;
using codecs::convert::ColorModel;
using codecs::convert::finish;
using codecs::convert::Meta;
using codecs::space::NamedSpace;
using codecs::space::Trc;
using Format = codecs::sniff::Format;

// T picks the alternative of the sample variant, so it must be std::uint8_t, std::uint16_t or
// float. The number of samples is not compared with w, h and the model, which lets Validation hand
// over a buffer that is too short. bit_depth stays at its default of 8 whatever T is, and
// premultiplied stays false unless the caller sets it afterwards.
template <class T>
Buf buf(std::vector<T> samples, std::uint64_t w, std::uint64_t h, ColorModel model, std::uint8_t alpha = 0) {
  Buf b;
  b.samples = raster::Pixels<T>(samples.begin(), samples.end());
  b.width = w;
  b.height = h;
  b.model = model;
  b.alpha = alpha;
  return b;
}

// Throws the error's message instead of dereferencing an empty expected, so an unexpected refusal
// ends the test with its reason. The result is taken by value so that the Decoded can be moved out
// of it.
codecs::Decoded ok(std::expected<codecs::Decoded, codecs::Error> r) {
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

// curved_profile: an ICC matrix profile whose three channels have
// different gammas (1.8, 2.2, 2.6), so a mix-up of channels shows.
std::vector<std::uint8_t> curved_profile() {
  cmsToneCurve* curves[3] = {cmsBuildGamma(nullptr, 1.8), cmsBuildGamma(nullptr, 2.2), cmsBuildGamma(nullptr, 2.6)};
  // Chromaticities x and y with a luminance of 1, for red, green and blue. They are the sRGB
  // primaries, but the white point is D50 and the curves are plain gammas, so the profile must not
  // be recognised as sRGB.
  cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
  cmsHPROFILE p = cmsCreateRGBProfile(cmsD50_xyY(), &primaries, curves);
  cmsUInt32Number bytes = 0;
  // With a null buffer the call just reports the size; the second call fills a vector of that
  // size.
  cmsSaveProfileToMem(p, nullptr, &bytes);
  std::vector<std::uint8_t> icc(bytes);
  cmsSaveProfileToMem(p, icc.data(), &bytes);
  cmsCloseProfile(p);
  // The profile holds its own copies of the curves, so these three remain the caller's to free.
  for (auto* c : curves) cmsFreeToneCurve(c);
  return icc;
}

TEST(Finish, Validation) {
  // A picture 0 wide and 10 high needs no samples and gets none, so comparing counts alone would
  // accept it; it must still be refused, and with this same message.
  auto e = finish(Format::Png, buf<std::uint8_t>({}, 0, 10, ColorModel::Rgb), {}, 0, 10, {});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "malformed Png data: sample buffer too short");
  // Two RGB pixels need 6 samples and 5 are given.
  e = finish(Format::Tiff, buf<std::uint8_t>({1, 2, 3, 4, 5}, 2, 1, ColorModel::Rgb), {}, 2, 1, {});
  EXPECT_EQ(e.error().message(), "malformed Tiff data: sample buffer too short");
}

TEST(Finish, UntaggedSamples) {
  // 8-bit RGB without anything: the sRGB curve, origin 0.
  auto d = ok(finish(Format::Png, buf<std::uint8_t>({255, 128, 0}, 1, 1, ColorModel::Rgb), {}, 1, 1, {}));
  EXPECT_EQ(d.space.named, NamedSpace::Srgb);
  EXPECT_EQ(d.space.origin, 0);
  // Compared exactly: whatever table or vector code finish uses for 8-bit samples must give the
  // float that the curve itself gives for 128/255.
  EXPECT_EQ(d.pixels.pixels[0][1], Trc::srgb().to_linear(128.0f / 255.0f));
  EXPECT_FALSE(d.float_samples);

  // EXIF marking Adobe RGB: the 563/256 gamma and origin 1.
  Meta adobe;
  adobe.exif = codecs::testing::exif_block(1, true);
  d = ok(finish(Format::Jpeg, buf<std::uint8_t>({128, 128, 128}, 1, 1, ColorModel::Rgb), adobe, 1, 1, {}));
  EXPECT_EQ(d.space.named, NamedSpace::AdobeRgb);
  EXPECT_EQ(d.space.origin, 1);
  EXPECT_EQ(d.pixels.pixels[0][0], std::pow(128.0f / 255.0f, 2.19921875f));

  // Floats count as linear; non-finite values become 0.
  d = ok(finish(Format::Tiff, buf<float>({0.25f, NAN, INFINITY, -2.0f, 3.5f, 1.0f}, 2, 1, ColorModel::Rgb), {}, 2, 1, {}));
  // Of the two pixels, NAN and INFINITY turn into 0, while the finite values outside 0..1, here -2
  // and 3.5, come through unclamped.
  EXPECT_TRUE(d.float_samples);
  EXPECT_EQ(d.pixels.pixels[0], (raster::Rgb{0.25f, 0.0f, 0.0f}));
  EXPECT_EQ(d.pixels.pixels[1], (raster::Rgb{-2.0f, 3.5f, 1.0f}));
  EXPECT_EQ((*d.space.trc)[0], Trc::linear());

  // 16-bit grey through the green curve, replicated.
  d = ok(finish(Format::Png, buf<std::uint16_t>({32768}, 1, 1, ColorModel::Gray), {}, 1, 1, {}));
  EXPECT_TRUE(d.gray);
  EXPECT_EQ(d.pixels.pixels[0][0], d.pixels.pixels[0][2]);
  // A 16-bit sample is divided by 65535, not 65536, so that the largest sample maps to exactly 1.
  EXPECT_EQ(d.pixels.pixels[0][0], Trc::srgb().to_linear(32768.0f / 65535.0f));
}

// 8-bit RGB rows of any length (the vector code takes eight pixels at a
// time) give each pixel what it gives alone, with a different curve per
// channel.
TEST(Finish, RowsOf8BitSamplesMatchSinglePixels) {
  const std::vector<std::uint8_t> icc = curved_profile();
  // With groups of eight, 7 is all remainder, 8 is one full group, 9 leaves one pixel over, and 37
  // is four groups and five pixels.
  for (const std::uint64_t w : {7u, 8u, 9u, 37u}) {
    std::vector<std::uint8_t> samples(w * 2 * 3);
    // The cast keeps the low byte, so the values wrap round 0..255 and neighbouring samples
    // differ. A pixel or channel taken from the wrong place therefore shows up in the comparison.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(i * 37 + i / 3);
    Meta m;
    m.icc = icc;
    const auto d = ok(finish(Format::Png, buf<std::uint8_t>(samples, w, 2, ColorModel::Rgb), m, w, 2, {}));
    // If the profile were rejected, finish would fall back to sRGB with one curve for all
    // channels, and the comparison below would still pass without having tested separate curves.
    ASSERT_NE(d.space.named, NamedSpace::Srgb);
    for (std::size_t i = 0; i < w * 2; ++i) {
      // The three samples of pixel i, counted across both rows. As a 1x1 picture it is too short
      // for a group of eight, so it serves as the reference.
      const std::vector<std::uint8_t> one(samples.begin() + 3 * i, samples.begin() + 3 * i + 3);
      const auto alone = ok(finish(Format::Png, buf<std::uint8_t>(one, 1, 1, ColorModel::Rgb), m, 1, 1, {}));
      EXPECT_EQ(d.pixels.pixels[i], alone.pixels.pixels[0]) << w << " " << i;
    }
  }
}

TEST(Finish, UnusableProfilesFallBackToSrgb) {
  cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
  // (a grey profile on an RGB image, and a truncated profile)
  std::vector<std::uint8_t> gray;
  {
    cmsHPROFILE p = cmsCreateGrayProfile(cmsD50_xyY(), curve);
    cmsUInt32Number n = 0;
    cmsSaveProfileToMem(p, nullptr, &n);
    gray.resize(n);
    cmsSaveProfileToMem(p, gray.data(), &n);
    cmsCloseProfile(p);
  }
  cmsFreeToneCurve(curve);
  auto truncated = codecs::icc::write_named(NamedSpace::DisplayP3);
  truncated.resize(300);
  for (const auto& profile : {gray, truncated}) {
    Meta m;
    m.icc = profile;
    auto d = ok(finish(Format::Png, buf<std::uint8_t>({10, 20, 30}, 1, 1, ColorModel::Rgb), m, 1, 1, {}));
    EXPECT_EQ(d.space.named, NamedSpace::Srgb);
    EXPECT_EQ(d.space.origin, 4);
    // The profile's bytes stay in the record unchanged even though they had no part in the colour
    // conversion.
    EXPECT_EQ(d.icc, profile);
  }
}

TEST(Finish, MatrixProfileOnGrey) {
  Meta m;
  m.icc = codecs::icc::write_matrix_trc(color::RgbSpace::DISPLAY_P3, Trc::gamma(1.8f));
  // An RGB matrix profile is accepted for grey samples, unlike a grey profile for RGB samples,
  // which is unusable. The sample 100 becomes (100/255)^1.8, about 0.185.
  auto d = ok(finish(Format::Png, buf<std::uint8_t>({100}, 1, 1, ColorModel::Gray), m, 1, 1, {}));
  EXPECT_EQ(d.space.origin, 2);
  EXPECT_EQ(d.space.named, NamedSpace::DisplayP3);
  // The exponent has been written into a profile and read back, so the result is compared with a
  // tolerance rather than exactly.
  EXPECT_NEAR(d.pixels.pixels[0][0], std::pow(100.0f / 255.0f, 1.8f), 1e-4f);
  EXPECT_EQ((*d.space.trc)[0], (*d.space.trc)[1]);
}

TEST(Finish, ProfileBeatsDeclaredSpaceAndLinearBeatsAll) {
  Meta m;
  m.icc = codecs::icc::write_named(NamedSpace::ProPhoto);
  m.declared_space = codecs::space::SourceSpace::from_named(NamedSpace::DisplayP3, 1);
  auto d = ok(finish(Format::Png, buf<std::uint8_t>({1, 2, 3}, 1, 1, ColorModel::Rgb), m, 1, 1, {}));
  EXPECT_EQ(d.space.named, NamedSpace::ProPhoto);
  // The profile and the declared space are still set, so all three sources now compete. 7 is not
  // one of the Origin codes; getting it back shows that the decoder's space is passed on as given.
  m.linear_space = codecs::space::SourceSpace::from_named(NamedSpace::Rec2020, 7);
  d = ok(finish(Format::Png, buf<std::uint8_t>({255, 0, 51}, 1, 1, ColorModel::Rgb), m, 1, 1, {}));
  EXPECT_EQ(d.space.origin, 7);
  // The samples are only normalised, 51/255 = 0.2; a transfer curve would have changed that value.
  EXPECT_EQ(d.pixels.pixels[0], (raster::Rgb{1.0f, 0.0f, 0.2f}));
}

TEST(Finish, SimpleCmyk) {
  // Here 255 is full ink. The first pixel is pure cyan, which removes red and leaves green and
  // blue at 1; the second is pure black ink, which brings all three to 0.
  auto d = ok(finish(Format::Jpeg, buf<std::uint8_t>({255, 0, 0, 0, 0, 0, 0, 255}, 2, 1, ColorModel::Cmyk), {}, 2, 1, {}));
  EXPECT_TRUE(d.cmyk);
  EXPECT_EQ(d.space.origin, 5);
  EXPECT_EQ(d.pixels.pixels[0], (raster::Rgb{0.0f, 1.0f, 1.0f}));
  EXPECT_EQ(d.pixels.pixels[1], (raster::Rgb{0.0f, 0.0f, 0.0f}));
}

TEST(Finish, AlphaPremultipliedOrientationAndBox) {
  Meta m;
  // Naming a linear space keeps curves out of the way, so the colour values below change through
  // the division by alpha alone.
  m.linear_space = codecs::space::SourceSpace::from_named(NamedSpace::Srgb, 1);
  // EXIF orientations run from 1 to 8; a value outside that range must come out as 1, upright.
  m.orientation = 9;
  // Pixel 0 is 0.25 premultiplied by alpha 0.5, so it comes back as 0.25/0.5 = 0.5. Pixel 1 has
  // alpha 0, where no division is possible, and keeps its stored 0.3.
  Buf b = buf<float>({0.25f, 0.25f, 0.25f, 0.5f, 0.3f, 0.3f, 0.3f, 0.0f}, 2, 1, ColorModel::Rgb, 1);
  b.premultiplied = true;
  auto d = ok(finish(Format::Tiff, std::move(b), m, 2, 1, {}));
  EXPECT_EQ(d.pixels.pixels[0][0], 0.5f);
  EXPECT_EQ(d.pixels.pixels[1][0], 0.3f);
  EXPECT_EQ(d.orientation, 1);
  ASSERT_TRUE(d.alpha);
  EXPECT_EQ(d.alpha->pixels[0], 0.5f);

  Meta exif6;
  exif6.exif = codecs::testing::exif_block(6);
  EXPECT_EQ(ok(finish(Format::Jpeg, buf<std::uint8_t>({0, 0, 0}, 1, 1, ColorModel::Rgb), exif6, 1, 1, {})).orientation, 6);
  // An orientation given by the decoder wins over the one in the EXIF block: 1 replaces 6, though
  // 1 is also the default.
  exif6.orientation = 1;
  EXPECT_EQ(ok(finish(Format::Jpeg, buf<std::uint8_t>({0, 0, 0}, 1, 1, ColorModel::Rgb), exif6, 1, 1, {})).orientation, 1);

  // The box limits the longer side and keeps the proportions: 4000x3000 in a box of 1000 is
  // divided by 4 and gives 1000x750. A box of 8000 is larger than the picture, which is not
  // enlarged to fill it.
  struct Case {
    std::uint32_t box;
    std::uint32_t w, h;
  } cases[] = {{1000, 1000, 750}, {3000, 3000, 2250}, {8000, 4000, 3000}};
  for (const auto& c : cases) {
    codecs::DecodeOptions o;
    o.max_size = std::pair{c.box, c.box};
    auto big = ok(finish(Format::Tiff, buf<std::uint8_t>(std::vector<std::uint8_t>(4000 * 3000, 7), 4000, 3000, ColorModel::Gray), {}, 4000, 3000, o));
    EXPECT_EQ(big.width, c.w);
    EXPECT_EQ(big.height, c.h);
    EXPECT_EQ(big.source_width, 4000u);
  }
}

TEST(ToWorking, CopiesRec2020AndFlattensAlpha) {
  codecs::Decoded d;
  // Rec.2020 is the working space itself, so opaque pixels must come through unchanged, values
  // below 0 and above 1 included.
  d.space = codecs::space::SourceSpace::from_named(NamedSpace::Rec2020, 3);
  d.pixels = raster::Image<raster::Rgb>{{{0.1f, 2.5f, -0.3f}, {0.0f, 0.0f, 0.0f}}, 2, 1};
  d.alpha = raster::Image<float>{{1.0f, 0.5f}, 2, 1};
  const auto w = codecs::to_working(d);
  EXPECT_EQ(w.pixels[0], (raster::Rgb{0.1f, 2.5f, -0.3f}));
  // Alpha is flattened over white: black at alpha 0.5 gives 0 * 0.5 + 1 * 0.5 = 0.5.
  EXPECT_EQ(w.pixels[1], (raster::Rgb{0.5f, 0.5f, 0.5f}));
  d.alpha = raster::Image<float>{{0.0f}, 1, 1};  // another size: ignored
  EXPECT_EQ(codecs::to_working(d).pixels[1], (raster::Rgb{0.0f, 0.0f, 0.0f}));
  d.space = codecs::space::SourceSpace::from_named(NamedSpace::Srgb, 0);
  // The mismatched 1x1 alpha plane is still attached and still ignored, so the expected green is
  // the plain matrix row with no white mixed in.
  const auto m = color::RgbSpace::SRGB.to_space(color::RgbSpace::REC2020).to_f32();
  EXPECT_NEAR(codecs::to_working(d).pixels[0][1], m[1][0] * 0.1f + m[1][1] * 2.5f + m[1][2] * -0.3f, 1e-6f);
}

// The working-space product is the plain one, bit for bit, for every pixel
// of rows of any length (the vector code takes eight at a time).
TEST(ToWorking, EqualsThePlainProduct) {
  const auto m = color::RgbSpace::SRGB.to_space(color::RgbSpace::REC2020).to_f32();
  for (const std::uint64_t w : {1u, 7u, 8u, 9u, 37u}) {
    codecs::Decoded d;
    d.space = codecs::space::SourceSpace::from_named(NamedSpace::Srgb, 0);
    std::uint32_t n = static_cast<std::uint32_t>(w);
    d.pixels = raster::Image<raster::Rgb>::from_fn(w, 3, [&](std::uint64_t, std::uint64_t) {
      raster::Rgb p;
      for (float& v : p) {
        n = n * 1664525u + 1013904223u;
        // n >> 8 is below 2^24, so dividing by 2^23 gives 0 up to just under 2, and the values run
        // from -0.25 to just under 1.75. Negative and over-bright colours are therefore part of
        // the comparison, and a clamp would be noticed.
        v = static_cast<float>(n >> 8) / 8388608.0f - 0.25f;
      }
      return p;
    });
    const auto copy = codecs::to_working(d);
    // Passes a temporary copy, which to_working may take over, while d stays intact for the
    // expected values below.
    const auto moved = codecs::to_working(codecs::Decoded(d));
    for (std::size_t i = 0; i < d.pixels.pixels.size(); ++i) {
      const raster::Rgb& p = d.pixels.pixels[i];
      // The terms are added left to right, in the order times_row documents. Grouping them
      // differently could change the last bit and break the exact comparison.
      const raster::Rgb want{m[0][0] * p[0] + m[0][1] * p[1] + m[0][2] * p[2],
                             m[1][0] * p[0] + m[1][1] * p[1] + m[1][2] * p[2],
                             m[2][0] * p[0] + m[2][1] * p[1] + m[2][2] * p[2]};
      EXPECT_EQ(copy.pixels[i], want) << w << " " << i;
      EXPECT_EQ(moved.pixels[i], want) << w << " " << i;
    }
  }
}

// Turning a record given up in place gives exactly the copying result:
// both spaces, with and without alpha, on a picture large enough to be
// split over threads.
TEST(ToWorking, InPlaceMatchesTheCopy) {
  for (const NamedSpace named : {NamedSpace::Rec2020, NamedSpace::Srgb}) {
    for (const bool with_alpha : {false, true}) {
      codecs::Decoded d;
      d.space = codecs::space::SourceSpace::from_named(named, named == NamedSpace::Srgb ? 0 : 3);
      // Red runs from 0 to just under 1, green from -0.5 to about 1.49 and blue is fixed at 1.7,
      // so values out of range take part as well.
      d.pixels = raster::Image<raster::Rgb>::from_fn(700, 300, [](std::uint64_t x, std::uint64_t y) {
        return raster::Rgb{static_cast<float>(x) / 700.0f, static_cast<float>(y) / 150.0f - 0.5f, 1.7f};
      });
      // The alpha pattern repeats over 13 columns and runs from 0 to 1.2, so both conversions must
      // also agree on alpha above 1.
      if (with_alpha)
        d.alpha = raster::Image<float>::from_fn(700, 300, [](std::uint64_t x, std::uint64_t) { return (x % 13) / 10.0f; });
      const auto copied = codecs::to_working(d);
      // into_working consumes d, so the copying result has to be taken first.
      const auto turned = std::move(d).into_working();
      // The sizes are asserted before the pixels because std::equal with three iterators reads as
      // many elements from the second range as the first one holds.
      ASSERT_EQ(turned.width, copied.width);
      ASSERT_EQ(turned.height, copied.height);
      EXPECT_TRUE(std::equal(turned.pixels.begin(), turned.pixels.end(), copied.pixels.begin()))
          << (named == NamedSpace::Srgb ? "sRGB" : "Rec. 2020") << (with_alpha ? " with alpha" : "");
    }
  }
}

// Asking for the working space at once gives exactly what the two steps
// give (the record's space, then to_working), and the same 8-bit sRGB; it
// is taken only where nothing after the linearization mixes pixels or
// alpha: every kind of colour path and size, rows of any alignment, and a
// picture large enough to be written around the caches.
TEST(Finish, WorkingAtOnceEqualsTheTwoSteps) {
  const std::vector<std::uint8_t> icc = curved_profile();

  enum class Path { Untagged, AdobeExif, DeclaredP3, DeclaredRec2020, IccMatrix };
  // at_once is false where a later step or the kind of picture rules the shortcut out: 40x30 is
  // reduced to a 10x10 box, one case has alpha, one is grey, and Rec.2020 needs no matrix at all.
  // The 9x2 picture also has a box, but it already fits in 100x100, so nothing is reduced and the
  // shortcut is taken.
  struct Case {
    Path path;
    std::uint64_t w, h;
    ColorModel model;
    std::uint8_t alpha;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> box;
    bool at_once;  // whether the working space is taken at once
  } cases[] = {
      {Path::Untagged, 1, 1, ColorModel::Rgb, 0, {}, true},
      {Path::Untagged, 5, 3, ColorModel::Rgb, 0, {}, true},
      {Path::Untagged, 333, 7, ColorModel::Rgb, 0, {}, true},
      {Path::Untagged, 2400, 2400, ColorModel::Rgb, 0, {}, true},
      {Path::AdobeExif, 37, 4, ColorModel::Rgb, 0, {}, true},
      {Path::DeclaredP3, 9, 2, ColorModel::Rgb, 0, std::pair<std::uint32_t, std::uint32_t>{100, 100}, true},
      {Path::IccMatrix, 38, 3, ColorModel::Rgb, 0, {}, true},
      {Path::DeclaredRec2020, 8, 2, ColorModel::Rgb, 0, {}, false},
      {Path::Untagged, 40, 30, ColorModel::Rgb, 0, std::pair<std::uint32_t, std::uint32_t>{10, 10}, false},
      {Path::Untagged, 6, 2, ColorModel::Rgb, 1, {}, false},
      {Path::Untagged, 6, 2, ColorModel::Gray, 0, {}, false},
  };
  for (const auto& c : cases) {
    const std::uint64_t spp = (c.model == ColorModel::Gray ? 1 : 3) + c.alpha;
    std::vector<std::uint8_t> samples(c.w * c.h * spp);
    std::uint32_t n = static_cast<std::uint32_t>(c.w * 7 + c.h);
    for (auto& v : samples) {
      n = n * 1664525u + 1013904223u;
      // Takes the top byte, because the low bits of such a generator repeat after short periods.
      v = static_cast<std::uint8_t>(n >> 24);
    }
    Meta m;
    if (c.path == Path::AdobeExif) m.exif = codecs::testing::exif_block(1, true);
    if (c.path == Path::DeclaredP3) m.declared_space = codecs::space::SourceSpace::from_named(NamedSpace::DisplayP3, 1);
    if (c.path == Path::DeclaredRec2020)
      m.declared_space = codecs::space::SourceSpace::from_named(NamedSpace::Rec2020, 1);
    if (c.path == Path::IccMatrix) m.icc = icc;
    codecs::DecodeOptions two_steps, at_once;
    two_steps.max_size = at_once.max_size = c.box;
    at_once.working = true;
    const auto a = ok(finish(Format::Jpeg, buf<std::uint8_t>(samples, c.w, c.h, c.model, c.alpha), m, c.w, c.h, two_steps));
    auto b = ok(finish(Format::Jpeg, buf<std::uint8_t>(samples, c.w, c.h, c.model, c.alpha), m, c.w, c.h, at_once));
    const std::string what = std::to_string(static_cast<int>(c.path)) + " " + std::to_string(c.w) + "x" + std::to_string(c.h);
    EXPECT_FALSE(a.in_working) << what;
    EXPECT_EQ(b.in_working, c.at_once) << what;
    // The record goes on naming the file's own space even when its pixels are already in the
    // working space, so in_working has to be consulted before the pixels are interpreted.
    EXPECT_EQ(b.space, a.space) << what;
    EXPECT_EQ(b.to_srgb8().pixels, a.to_srgb8().pixels) << what;
    const auto want = codecs::to_working(a);
    const auto copied = codecs::to_working(b);
    // b is given up here, so to_srgb8 and the copying to_working must have run before this line.
    const auto turned = std::move(b).into_working();
    ASSERT_EQ(turned.pixels.size(), want.pixels.size()) << what;
    EXPECT_TRUE(std::equal(want.pixels.begin(), want.pixels.end(), turned.pixels.begin())) << what;
    EXPECT_TRUE(std::equal(want.pixels.begin(), want.pixels.end(), copied.pixels.begin())) << what;
  }
}

// A picture reduced to the size box as it is linearized, its alpha beside
// it, gives the very pixels and alpha of the whole picture linearized and
// then reduced: 8- and 16-bit samples, grey and RGB, straight and
// premultiplied alpha, through the sRGB curve and a profile's curves, by
// either kernel of the reduction.
TEST(Finish, ReducedAsLinearizedEqualsReducedAfter) {
  const std::vector<std::uint8_t> icc = curved_profile();
  struct Case {
    bool sixteen;
    ColorModel model;
    std::uint8_t alpha;
    bool premultiplied;
    bool profile;
    std::uint64_t w, h;
    std::uint32_t box;
  } cases[] = {
      {false, ColorModel::Rgb, 1, false, false, 301, 203, 100},
      {false, ColorModel::Gray, 1, false, false, 301, 203, 250},
      {true, ColorModel::Rgb, 0, false, false, 301, 203, 100},
      {true, ColorModel::Gray, 0, false, true, 203, 301, 250},
      {true, ColorModel::Rgb, 1, false, true, 1000, 700, 120},
      {true, ColorModel::Gray, 1, false, false, 64, 48, 40},
      {false, ColorModel::Rgb, 1, true, false, 301, 203, 100},
      {true, ColorModel::Rgb, 1, true, false, 301, 203, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.sixteen ? " 16-bit" : " 8-bit") +
                 (c.model == ColorModel::Gray ? " grey" : " RGB") + (c.alpha ? " alpha" : "") +
                 (c.premultiplied ? " premultiplied" : "") + (c.profile ? " profile" : ""));
    const std::uint64_t spp = (c.model == ColorModel::Gray ? 1 : 3) + c.alpha;
    std::uint32_t n = static_cast<std::uint32_t>(c.w * 7 + c.h);
    auto next = [&] {
      n = n * 1664525u + 1013904223u;
      return n >> 16;
    };
    // finish takes the Buf over, so the whole and the reduced run need one each. Resetting n first
    // makes both calls produce identical samples.
    auto make = [&] {
      n = static_cast<std::uint32_t>(c.w * 7 + c.h);
      Buf b = c.sixteen ? buf<std::uint16_t>(std::vector<std::uint16_t>(c.w * c.h * spp), c.w, c.h, c.model, c.alpha)
                        : buf<std::uint8_t>(std::vector<std::uint8_t>(c.w * c.h * spp), c.w, c.h, c.model, c.alpha);
      std::visit(
          [&](auto& v) {
            // A 16-bit sample takes the upper 16 bits of n; an 8-bit sample drops 8 more and keeps
            // the top byte.
            for (auto& x : v) x = static_cast<std::remove_reference_t<decltype(x)>>(c.sixteen ? next() : next() >> 8);
          },
          b.samples);
      b.premultiplied = c.premultiplied;
      return b;
    };
    Meta m;
    if (c.profile) m.icc = icc;
    codecs::DecodeOptions reduced;
    reduced.max_size = std::pair{c.box, c.box};
    const auto whole = ok(finish(Format::Png, make(), m, c.w, c.h, {}));
    const auto got = ok(finish(Format::Png, make(), m, c.w, c.h, reduced));
    // The side that must shrink more decides. 301x203 in a box of 100 gives 3.01 and the box
    // kernel; in a box of 250 it gives 1.204 and Mitchell. This choice has to match the one finish
    // makes, or the exact comparison below fails.
    const double r = std::max(static_cast<double>(c.w) / c.box, static_cast<double>(c.h) / c.box);
    const auto kernel = r < 2.0 ? raster::resample::Kernel::Mitchell : raster::resample::Kernel::Box;
    // The reference reduces pixels that are already linear and already divided by alpha. Colour
    // and alpha are reduced separately, so the colour is not weighted by alpha, and the one-pass
    // reduction must keep to the same order.
    const auto want = raster::resample::fit(whole.pixels, c.box, c.box, kernel);
    ASSERT_TRUE(want);
    EXPECT_EQ(got.space, whole.space);
    EXPECT_EQ(got.pixels, *want);
    ASSERT_EQ(got.alpha.has_value(), c.alpha == 1);
    if (c.alpha) {
      const auto want_alpha = raster::resample::fit(*whole.alpha, c.box, c.box, kernel);
      ASSERT_TRUE(want_alpha);
      EXPECT_EQ(*got.alpha, *want_alpha);
    }
  }
}

TEST(ToSrgb8, TableAndClamping) {
  codecs::Decoded d;
  d.space = codecs::space::SourceSpace::from_named(NamedSpace::Srgb, 0);
  d.pixels = raster::Image<raster::Rgb>{{{0.5f, -1.0f, 7.0f}}, 1, 1};
  auto px = d.to_srgb8().pixels[0];
  // Linear 0.5 encodes to about 0.7354, and 0.7354 * 255 = 187.5 rounds to 188. The values -1 and
  // 7 are clamped to 0 and 255, and without an alpha plane the pixel is opaque.
  EXPECT_EQ(px, (raster::Rgba8{188, 0, 255, 255}));
  d.alpha = raster::Image<float>{{0.5f}, 1, 1};
  // 0.5 * 255 = 127.5 rounds up to 128.
  EXPECT_EQ(d.to_srgb8().pixels[0][3], 128);
  d.alpha = raster::Image<float>{{-3.0f}, 1, 1};
  EXPECT_EQ(d.to_srgb8().pixels[0][3], 0);
  d.alpha.reset();
  d.space = codecs::space::SourceSpace::from_named(NamedSpace::Rec2020, 0);
  // Pure Rec.2020 green lies outside sRGB: after the matrix, red and blue are negative and green
  // is above 1, so the clamp gives 0, 255, 0.
  d.pixels = raster::Image<raster::Rgb>{{{0.0f, 1.0f, 0.0f}}, 1, 1};
  EXPECT_EQ(d.to_srgb8().pixels[0], (raster::Rgba8{0, 255, 0, 255}));
}

}  // namespace
