// HEIF and JPEG XL decoding through the codec entry points.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <regex>
#include <sstream>

#include "base/referee_outputs.hpp"
#include "base/testing.hpp"
#include "codecs/codecs.hpp"
#include "codecs/convert.hpp"
#include "codecs/encode.hpp"
#include "codecs/internal/hdr.hpp"
#include "codecs/jxl_encode.hpp"
#include "codecs/testing.hpp"
#include "heif/heif.hpp"
#include "heif/testing.hpp"

namespace {

namespace ht = heif::testing;
using codecs::DecodeOptions;
using codecs::sniff::Format;
using Bytes = std::vector<std::uint8_t>;

// The box bounds both sides and the picture keeps its proportions: 64 x 48 in a 20 x 20 box
// becomes 20 x 15.
codecs::DecodeOptions boxed(std::uint32_t w, std::uint32_t h) {
  DecodeOptions o;
  o.max_size = std::pair{w, h};
  return o;
}

// One pixel in the working space, rows stored one after another. The whole picture is converted on
// each call, and the pixel is returned by value because the converted picture is a temporary.
raster::Rgb working(const codecs::Decoded& d, std::uint32_t x, std::uint32_t y) {
  return d.to_working().pixels[std::size_t{y} * d.width + x];
}

// ---- HEIF ----

TEST(HeifCodec, HeaderAndDecode) {
  // A clean aperture of the top half, then a quarter turn: 16 x 32 shown.
  const Bytes f = ht::single(ht::quad(), {ht::clap({32, 1, 16, 1, 0, 1, -8, 1}), ht::irot(1)});
  // The header must already report the shown size: 32 x 16 after the crop, 16 x 32 after the turn.
  auto h = codecs::read_header(f);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(*h, (codecs::Header{16, 32, 1, Format::Heif}));
  auto d = codecs::decode(f, {});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->width, 16u);
  EXPECT_EQ(d->height, 32u);
  EXPECT_EQ(d->source_width, 16u);
  // The turn is in the pixels, so the orientation is 1 and nobody applies it twice.
  EXPECT_EQ(d->orientation, 1);
  EXPECT_EQ(d->format, Format::Heif);
  EXPECT_EQ(d->bit_depth, 8);
  EXPECT_FALSE(d->float_samples);
  // The file signals no colour, hence the assumed sRGB.
  EXPECT_EQ(d->space.origin, codecs::convert::kAssumedSrgb);
  // The top right quadrant is now at the top left.
  const auto s = d->to_srgb8();
  EXPECT_NEAR(s.pixels[1 * 16 + 1][1], 180, 8);
  // Signalled colour: a declared space.
  auto p3 = codecs::decode(ht::single(ht::quad(), {ht::nclx(12, 13, 6, true)}), {});
  ASSERT_TRUE(p3);
  EXPECT_EQ(p3->space.origin, codecs::convert::kSignalled);
  // Primaries 12 with transfer 13 are the standard code points for Display P3 with the sRGB curve.
  EXPECT_EQ(p3->space.named, codecs::space::NamedSpace::DisplayP3);
}

TEST(HeifCodec, Errors) {
  ht::FileSpec sequence;
  sequence.items.push_back(ht::image(1, ht::quad()));
  // Without the meta box there is no still image left in the file.
  sequence.with_meta = false;
  ht::Stream broken = ht::quad();
  // A four-byte length of 2, then just the two header bytes of a unit with no body.
  broken.data = {0, 0, 0, 2, 0x26, 0x01};
  struct Case {
    const char* name;
    Bytes file;
    std::string text;
  };
  // The last case asks for a clean aperture 33 pixels wide from a picture of 32.
  const Case cases[] = {
      {"image sequence", ht::file(sequence),
       "Heif decoding is not supported: this file holds an image sequence; only HEIF still images can be opened"},
      {"no picture", ht::single(broken), "malformed Heif data: the HEVC stream holds no picture"},
      {"impossible clap", ht::single(ht::quad(), {ht::clap({33, 1, 8, 1, 0, 1, 0, 1})}),
       "malformed Heif data: clap selects an impossible rectangle"},
  };
  for (const Case& c : cases) {
    auto d = codecs::decode(c.file, {});
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().message(), c.text) << c.name;
    // The header may read well although the pixels are broken, since it needs no decoding. When it
    // does fail, its message must be the one decode gives.
    auto h = codecs::read_header(c.file);
    if (!h) {
      EXPECT_EQ(h.error().message(), c.text) << c.name;
    }
  }
  EXPECT_FALSE(codecs::read_header(ht::file(sequence)));
  DecodeOptions small;
  // The picture has 32 x 32 = 1024 pixels, just over this limit.
  small.max_pixels = 1000;
  auto limited = codecs::decode(ht::single(ht::quad()), small);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind(), codecs::Error::Kind::TooLarge);
  EXPECT_EQ(limited.error().message(), "image too large: 32\u00d732");
}

TEST(HeifCodec, ThumbnailsForSmallPictures) {
  // The primary is 64 x 48 (a grid cropping the blue tile's picture); a
  // thumbnail cropped to 32 x 24 has its aspect ratio, a 32 x 32 one has
  // not.
  auto make = [](std::vector<Bytes> thumb_props) {
    // Item 1 is the primary and item 2 its thumbnail, with different pictures in them, so the
    // colour of the result tells which one was decoded.
    ht::FileSpec spec;
    ht::Stream primary = ht::tile(2);
    primary.width = 64;
    primary.height = 48;
    ht::add_picture(spec, 1, primary);
    ht::add_picture(spec, 2, ht::quad(), std::move(thumb_props));
    // The reference runs from the thumbnail (2) to the image it stands for (1).
    spec.references.push_back({"thmb", 2, {1}});
    return ht::file(spec);
  };
  // Height 24 with the centre moved up by 4 keeps rows 0 to 23 of 32, which gives the 4:3 shape of
  // the primary.
  const Bytes matching = make({ht::clap({32, 1, 24, 1, 0, 1, -4, 1})});
  auto d = codecs::decode(matching, boxed(20, 20));
  ASSERT_TRUE(d) << d.error().message();
  // The source size is the primary's, also when the pixels come from the thumbnail.
  EXPECT_EQ(d->source_width, 64u);
  EXPECT_EQ(d->source_height, 48u);
  EXPECT_EQ(d->width, 20u);
  EXPECT_EQ(d->height, 15u);
  EXPECT_LT(d->to_srgb8().pixels[7 * 20 + 10][2], 128);  // the thumbnail, not the blue primary
  // Otherwise the whole image is decoded.
  auto full = codecs::decode(make({}), boxed(20, 20));
  ASSERT_TRUE(full) << full.error().message();
  // The uncropped thumbnail is square, ratio 1 against 1.333, and is passed over. The output size
  // is the same as before, so the blue value below is what proves the full decode.
  EXPECT_EQ(full->width, 20u);
  EXPECT_EQ(full->height, 15u);
  EXPECT_NEAR(full->to_srgb8().pixels[7 * 20 + 10][2], 255, 8);  // the blue tile
  // A box as large as the image needs no thumbnail.
  auto big = codecs::decode(matching, boxed(5000, 5000));
  ASSERT_TRUE(big);
  // A box larger than the picture doesn't enlarge it.
  EXPECT_EQ(big->width, 64u);
}

TEST(HeifCodec, PqAndHlgArriveLinear) {
  // The library's own decode gives the untouched signal as 16-bit samples; the linear results are
  // checked against it.
  auto signal = heif::decode(ht::single(ht::pq10(), {ht::nclx(9, 16, 6, true)}), {});
  ASSERT_TRUE(signal);
  auto pq = codecs::decode(ht::single(ht::pq10(), {ht::nclx(9, 16, 6, true)}), {});
  ASSERT_TRUE(pq) << pq.error().message();
  EXPECT_EQ(pq->bit_depth, 10);
  EXPECT_FALSE(pq->float_samples);
  EXPECT_EQ(pq->space.named, codecs::space::NamedSpace::Rec2020);
  EXPECT_EQ(pq->space.origin, codecs::convert::kSignalled);
  // The left half is near the top code value (10000 cd/m^2, 49 times the
  // reference white); every sample is the PQ curve of the signal.
  for (std::uint32_t x : {4u, 28u}) {
    // Row 16, column x of a picture 32 wide, three samples to a pixel.
    const std::uint16_t* s = signal->pixels.data() + (16 * 32 + x) * 3;
    const raster::Rgb v = working(*pq, x, 16);
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(v[k], codecs::internal::pq_linear(s[k] / 65535.0f), 1e-3f * v[k] + 1e-5f) << x << " " << k;
  }
  // 30 times the reference white is about 6090 cd/m^2, so the highlight hasn't been clipped to 1
  // or to the HLG range.
  EXPECT_GT(working(*pq, 4, 16)[1], 30.0f);
  // The same coded picture with transfer 18 (HLG) in place of 16 (PQ). Just the meaning of the
  // samples changes, so signal can be used again.
  auto hlg = codecs::decode(ht::single(ht::pq10(), {ht::nclx(9, 18, 6, true)}), {});
  ASSERT_TRUE(hlg);
  const std::uint16_t* s = signal->pixels.data() + (16 * 32 + 4) * 3;
  // HLG needs the three channels together, because its system gamma depends on their luminance.
  const auto want = codecs::internal::hlg_linear({s[0] / 65535.0f, s[1] / 65535.0f, s[2] / 65535.0f});
  EXPECT_NEAR(working(*hlg, 4, 16)[1], want[1], 1e-3f * want[1]);
  // Makes sure the expected value itself lies well above white; otherwise a clipped result could
  // pass.
  EXPECT_GT(want[1], 4.0f);
}

TEST(HeifCodec, HdrCurvesInvertTheEncoders) {
  // PQ: the PNG and AVIF encoders' curve; HLG: the AVIF encoder's signal
  // with its inverse system gamma.
  for (float v : {0.0f, 0.01f, 0.18f, 1.0f, 4.0f, 40.0f}) {
    // pq takes cd/m^2 and pq_linear gives multiples of the 203 cd/m^2 white, so v must come back.
    EXPECT_NEAR(codecs::internal::pq_linear(codecs::encode::pq(v * 203.0f)), v, 1e-3f * v + 1e-5f) << v;
    // HLG values are relative to a 1000 cd/m^2 peak: white is 203 / 1000 = 0.203. The unequal
    // channels show whether the gain keeps their ratios.
    const std::array<float, 3> e{v * 0.203f, v * 0.203f * 0.5f, v * 0.203f * 0.25f};
    const float ys = std::min(0.2627f * e[0] + 0.678f * e[1] + 0.0593f * e[2], 1.0f);
    // Luminance at or above the peak can't make the round trip. For v = 40 it would be 8.12 x
    // 0.6165, about 5; for v = 4 it is about 0.5 and is tested.
    if (ys >= 1.0f) continue;
    // The exponent is (1 - 1.2) / 1.2 = -1/6, the inverse of a system gamma of 1.2. Zero luminance
    // would give an infinite power, so its gain is 0.
    const float gain = ys > 0.0f ? std::pow(ys, -0.1666667f) : 0.0f;
    const auto back = codecs::internal::hlg_linear(codecs::encode::hlg_signal(e, gain));
    EXPECT_NEAR(back[0], v, 2e-3f * v + 1e-5f) << v;
    EXPECT_NEAR(back[2], v * 0.25f, 2e-3f * v + 1e-5f) << v;
  }
}

// ---- JPEG XL ----

codecs::testing::JxlSpec grey_spec(const std::string& encoding, float value) {
  // One sample for each of the 16 pixels of the default picture.
  codecs::testing::JxlSpec s;
  s.colour = 1;
  s.encoding = encoding;
  s.samples.assign(16, value);
  return s;
}

TEST(JxlCodec, Truncated) {
  codecs::testing::JxlSpec spec;
  spec.container = true;
  const Bytes whole = codecs::testing::jxl(spec);
  // Sixteen bytes cover the container's 12-byte signature box and little more, so the codestream's
  // header is out of reach. Both entry points must say so in the same words.
  const Bytes head(whole.begin(), whole.begin() + 16);
  const std::string text = "malformed Jxl data: reader ended before parsing image header";
  EXPECT_EQ(codecs::decode(head, {}).error().message(), text);
  EXPECT_EQ(codecs::read_header(head).error().message(), text);
}

TEST(JxlCodec, HeaderWithoutDecoding) {
  // A 40000 x 40000 codestream that holds nothing but its header.
  std::vector<std::uint8_t> b{0xFF, 0x0A};
  // n counts the bits written after the two signature bytes. Bits fill a byte from the lowest
  // upwards, and a new byte starts whenever n is a multiple of 8.
  int n = 0;
  auto put = [&](std::uint32_t v, int bits) {
    for (int i = 0; i < bits; ++i, ++n) {
      if (n % 8 == 0) b.push_back(0);
      if ((v >> i) & 1) b.back() |= static_cast<std::uint8_t>(1 << (n % 8));
    }
  };
  put(0, 1);      // not small
  put(2, 2);      // 18-bit height
  // Sizes are stored minus one, so 39999 means 40000. The square ratio that follows replaces a
  // width field.
  put(39999, 18);
  put(1, 3);      // square
  put(1, 1);      // default metadata
  put(0, 32);
  auto d = codecs::decode(b, {});
  ASSERT_FALSE(d);
  // The size must be refused from the header alone: there is no pixel data, so an attempt to
  // decode would give a different error.
  EXPECT_EQ(d.error().kind(), codecs::Error::Kind::TooLarge);
  EXPECT_EQ(d.error().message(), "image too large: 40000\u00d740000");
  EXPECT_EQ(codecs::read_header(b).error().message(), "image too large: 40000\u00d740000");
  // A real file cut after its header: the header reads, the decode fails.
  codecs::testing::JxlSpec spec;
  spec.width = 300;
  spec.height = 200;
  spec.samples.resize(300 * 200 * 3);
  for (std::size_t i = 0; i < spec.samples.size(); ++i) spec.samples[i] = static_cast<float>(i % 97) / 97.0f;
  Bytes cut = codecs::testing::jxl(spec);
  // Half the file still holds the header but not all of the pixel data.
  cut.resize(cut.size() / 2);
  EXPECT_EQ(codecs::read_header(cut), (codecs::Header{300, 200, 1, Format::Jxl}));
  EXPECT_FALSE(codecs::decode(cut, {}));
}

TEST(JxlCodec, OrientationIsApplied) {
  codecs::testing::JxlSpec spec;
  spec.width = 100;
  spec.height = 50;
  // Orientation 6 swaps the sides, so 100 x 50 stored is shown as 50 x 100. The decoded picture
  // reports orientation 1, because the turn has been carried out.
  spec.orientation = 6;
  spec.samples.assign(100 * 50 * 3, 0.0f);
  spec.samples[0] = 1.0f;  // the stored top left pixel is red
  const Bytes f = codecs::testing::jxl(spec);
  EXPECT_EQ(codecs::read_header(f), (codecs::Header{50, 100, 1, Format::Jxl}));
  auto d = codecs::decode(f, {});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->width, 50u);
  EXPECT_EQ(d->height, 100u);
  EXPECT_EQ(d->orientation, 1);
  // Turned 90 degrees clockwise, it is now the top right pixel.
  EXPECT_NEAR(d->to_srgb8().pixels[49][0], 255, 1);
  EXPECT_NEAR(d->to_srgb8().pixels[0][0], 0, 1);
}

TEST(JxlCodec, Channels) {
  codecs::testing::JxlSpec ga;
  ga.colour = 1;
  ga.alpha = true;
  // Two interleaved samples for each of 16 pixels: grey, then alpha.
  ga.samples.assign(16 * 2, 0.25f);
  auto d = codecs::decode(codecs::testing::jxl(ga), {});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->gray);
  EXPECT_TRUE(d->has_alpha);
  EXPECT_NEAR(d->alpha->pixels[5], 0.25f, 1e-3f);
  // The default spec is the plain case: three colours, 16-bit integers, no alpha.
  auto rgb = codecs::decode(codecs::testing::jxl({}), {});
  ASSERT_TRUE(rgb);
  EXPECT_FALSE(rgb->gray);
  EXPECT_FALSE(rgb->has_alpha);
  EXPECT_EQ(rgb->bit_depth, 16);
  EXPECT_FALSE(rgb->float_samples);
  codecs::testing::JxlSpec f;
  f.float_samples = true;
  auto fl = codecs::decode(codecs::testing::jxl(f), {});
  ASSERT_TRUE(fl);
  EXPECT_TRUE(fl->float_samples);
  EXPECT_EQ(fl->bit_depth, 32);
}

TEST(JxlCodec, StoredEncodingsAreLinearised) {
  // Grey 0.5 under each transfer function of a file stored in its own
  // encoding; libjxl hands these samples over as stored.
  const float hlg_scene = 0.5f * 0.5f / 3.0f;
  struct Case {
    std::string encoding;
    float value;
    float want;
  };
  // The expected values are the curves worked out by hand: the gamma case is 0.5^2.2 = 0.21764 and
  // the dci case 0.5^2.6 = 0.16494. The PQ case stores reference white and must return 1.
  const Case cases[] = {
      {"srgb", 0.5f, 0.21404f},
      {"linear", 0.5f, 0.5f},
      {"709", 0.5f, 0.25958f},
      {"gamma", 0.5f, 0.21764f},
      {"dci", 0.5f, 0.16494f},
      {"pq", codecs::encode::pq(203.0f), 1.0f},
      {"hlg", 0.5f, hlg_scene * std::pow(hlg_scene, 0.2f) / 0.203f},
  };
  for (const Case& c : cases) {
    auto d = codecs::decode(codecs::testing::jxl(grey_spec(c.encoding, c.value)), {});
    ASSERT_TRUE(d) << c.encoding << ": " << d.error().message();
    EXPECT_EQ(d->space.named, codecs::space::NamedSpace::Rec2020) << c.encoding;
    EXPECT_EQ(d->space.origin, codecs::convert::kSignalled) << c.encoding;
    EXPECT_NEAR(working(*d, 1, 1)[1], c.want, 2e-3f * c.want + 1e-4f) << c.encoding;
  }
  // Display P3 red, linear, is Rec. 2020's P3 red.
  codecs::testing::JxlSpec p3;
  p3.encoding = "p3";
  p3.samples.assign(16 * 3, 0.0f);
  // Only the red sample of each pixel is set.
  for (std::size_t i = 0; i < 16; ++i) p3.samples[i * 3] = 1.0f;
  auto d = codecs::decode(codecs::testing::jxl(p3), {});
  ASSERT_TRUE(d);
  const color::Mat3 m = color::RgbSpace::DISPLAY_P3.to_space(color::RgbSpace::REC2020);
  // A unit red picks out column 0 of the matrix, so the pixel must equal that column.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(working(*d, 2, 2)[k], m[k][0], 1e-4) << k;
  // A profile: the samples go through it.
  codecs::testing::JxlSpec icc;
  icc.encoding = "icc";
  auto managed = codecs::decode(codecs::testing::jxl(icc), {});
  ASSERT_TRUE(managed) << managed.error().message();
  ASSERT_TRUE(managed->icc);
  // The colour comes from the embedded profile and not from signalled code points.
  EXPECT_NE(managed->space.origin, codecs::convert::kSignalled);
  // ICC stores a gamma in steps of 1/256, so 2.2 becomes 563/256 = 2.1992; the exact fraction is
  // used here.
  EXPECT_NEAR(working(*managed, 0, 0)[1], std::pow(0.5f, 563.0f / 256.0f), 2e-3f);
}

TEST(JxlCodec, XybRendering) {
  codecs::testing::JxlSpec red;
  red.xyb = true;
  red.width = red.height = 16;
  red.samples.assign(16 * 16 * 3, 0.0f);
  for (std::size_t i = 0; i < 256; ++i) red.samples[i * 3] = 1.0f;
  auto d = codecs::decode(codecs::testing::jxl(red), {});
  ASSERT_TRUE(d) << d.error().message();
  const raster::Rgb v = working(*d, 8, 8);
  // Linear sRGB red expressed in Rec. 2020. XYB coding is lossy, hence the wide margin.
  EXPECT_NEAR(v[0], 0.6274f, 0.02f);
  EXPECT_NEAR(v[1], 0.0691f, 0.02f);
  EXPECT_NEAR(v[2], 0.0164f, 0.02f);
  // The program's own HDR files, lossy (XYB) and lossless: 1.0 comes back.
  const std::vector<float> one(8 * 8 * 3, 1.0f);
  // White at 1.0 has to survive both ways of coding; a wrong luminance scale in either encoder or
  // decoder would shift it.
  for (bool lossless : {false, true}) {
    codecs::jxl_encode::JxlOptions o;
    o.colour = 3;
    o.lossless = lossless;
    auto f = codecs::jxl_encode::encode_jxl(codecs::encode::EncodeImage{std::span<const float>(one), 8, 8, 3}, o, {});
    ASSERT_TRUE(f);
    auto h = codecs::decode(*f, {});
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_NEAR(working(*h, 4, 4)[1], 1.0f, 0.03f) << lossless;
  }
}

TEST(JxlCodec, MetadataBoxes) {
  codecs::testing::JxlSpec spec;
  // The explicit length of 14 keeps the two trailing NUL bytes, which a plain C string would lose.
  // They must be gone from the decoded XMP.
  spec.xml = codecs::testing::bytes(std::string_view("<x:xmpmeta/>\0\0", 14));
  const Bytes tiff = codecs::testing::exif_block(3);
  // The box starts with a four-byte offset to the TIFF data. Here it is 6, the length of the
  // "Exif" prefix and its two NULs, so the result must begin right at the TIFF header.
  spec.exif_box = codecs::testing::concat({{0, 0, 0, 6}, codecs::testing::bytes(std::string_view("Exif\0\0", 6)), tiff});
  auto d = codecs::decode(codecs::testing::jxl(spec), {});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->xmp, codecs::testing::bytes("<x:xmpmeta/>"));
  EXPECT_EQ(d->exif, tiff);
  EXPECT_EQ(d->orientation, 1);  // the EXIF orientation is not applied again
}

// ---- corpus headers ----

TEST(HeifCorpus, HeadersAgreeWithHeifInfo) {
  const auto files = codecs::testing::corpus_files("heif");
  if (files.empty()) GTEST_SKIP() << "no corpus";
  if (!base::testing::has_tool("heif-info")) GTEST_SKIP() << "no heif-info";
  // Captures the width and height of the item marked as primary; other images in the listing don't
  // match.
  const std::regex primary(R"(image: (\d+)x(\d+) \(id=\d+\), primary)");
  // heif-info's listings are kept in the build folder for the next run.
  const std::string version = base::testing::run("heif-info --help 2>&1 | head -n 2");
  std::vector<base::testing::RefereeRun> listings;
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    // The run is stored in the vector as it is made, so it can still be kept after the loop.
    const std::string info =
        listings.emplace_back("heif-info", version, "heif-info '" + path.string() + "' 2>/dev/null",
                              std::vector<std::filesystem::path>{path})
            .output();
    std::smatch m;
    // Sizes are compared as shown, with the file's transforms applied, which is why the
    // orientation must be 1.
    auto h = codecs::read_header(codecs::testing::read(path));
    if (!std::regex_search(info, m, primary)) {
      // heif-info cannot open it (items of kinds it does not know): refused.
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().kind(), codecs::Error::Kind::Unsupported);
      continue;
    }
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(std::to_string(h->width), m[1].str());
    EXPECT_EQ(std::to_string(h->height), m[2].str());
    EXPECT_EQ(h->orientation, 1);
  }
  // Listings are kept after a run without failures; after a failed one they are not carried over
  // to the next.
  if (!HasFailure())
    for (auto& l : listings) l.keep();
}

TEST(JxlCorpus, HeadersAgreeWithJxlinfo) {
  const auto files = codecs::testing::corpus_files("jxl");
  if (files.empty()) GTEST_SKIP() << "no corpus";
  if (!base::testing::has_tool("jxlinfo")) GTEST_SKIP() << "no jxlinfo";
  const std::regex size(R"(Intrinsic dimensions: (\d+)x(\d+))"), orientation(R"(Orientation: (\d))");
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    const std::string info = base::testing::run("jxlinfo -v '" + path.string() + "' 2>&1");
    std::smatch ms, mo;
    auto h = codecs::read_header(codecs::testing::read(path));
    // When either line is missing from jxlinfo's output, the file counts as unreadable and our
    // header must fail too.
    if (!std::regex_search(info, ms, size) || !std::regex_search(info, mo, orientation)) {
      ASSERT_FALSE(h);
      continue;
    }
    ASSERT_TRUE(h) << h.error().message();
    // Inside this loop ht is the height and hides the namespace alias of the same name.
    std::string w = ms[1].str(), ht = ms[2].str();
    // Orientations 5 to 8 exchange the axes. jxlinfo's size is swapped for them before the
    // comparison, since read_header gives the size as shown.
    if (std::stoi(mo[1].str()) >= 5) std::swap(w, ht);
    EXPECT_EQ(std::to_string(h->width), w);
    EXPECT_EQ(std::to_string(h->height), ht);
  }
}

}  // namespace
