// AVIF reading: bit depths and layouts, the clean aperture, rotation and
// mirror, HDR transfer functions, profiles and metadata, and refusals, on
// small lossless files written for each case.
#include <gtest/gtest.h>

#include <avif/avif.h>
#include <dlfcn.h>

#include <cmath>
#include <memory>
#include <utility>

#include "codecs/avif.hpp"
#include "codecs/codecs.hpp"
#include "codecs/convert.hpp"
#include "codecs/encode.hpp"
#include "codecs/icc.hpp"
#include "codecs/internal/avif_library.hpp"
#include "codecs/internal/hdr.hpp"
#include "codecs/testing.hpp"

namespace {

// Whether libavif was in the process before any test ran: it is opened on
// the first AVIF read or write, never loaded with the program.
const bool avif_at_start = ::dlopen(codecs::internal::avif_soname(), RTLD_LAZY | RTLD_NOLOAD) != nullptr;

using codecs::testing::AvifSpec;
using codecs::testing::Shown;

// widened: a coded sample on the 16-bit scale (libavif's float conversion
// may be one 16-bit step off it).
std::uint16_t widened(const AvifSpec& spec, std::uint16_t v) {
  // At depth 8 the divisor is 255 and the factor exactly 257, so 128 becomes 32896; at depth 10
  // the divisor is 1023, the factor is no whole number and the result is rounded, so 512 becomes
  // 32800.
  return static_cast<std::uint16_t>(std::lround(v * 65535.0 / ((1u << spec.depth) - 1)));
}

// Compares the state kept in avif_at_start, taken during static initialisation, with the state
// after avif_library() has run. RTLD_NOLOAD makes dlopen report a library only if it is already in
// the process, so the probes themselves load nothing.
TEST(AvifLibrary, OpenedOnFirstUseOnly) {
  EXPECT_FALSE(avif_at_start) << codecs::internal::avif_soname() << " was loaded with the program";
  ASSERT_NE(codecs::internal::avif_library(), nullptr);
  void* handle = ::dlopen(codecs::internal::avif_soname(), RTLD_LAZY | RTLD_NOLOAD);
  EXPECT_NE(handle, nullptr);
  // A dlopen that succeeds takes a reference even with RTLD_NOLOAD, so it is given back here.
  if (handle) ::dlclose(handle);
  // A write and a read through it.
  AvifSpec spec;
  spec.width = 8;
  spec.height = 4;
  auto d = codecs::decode(codecs::testing::avif(spec), {});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->width, 8u);
}

// Checks the samples twice removed from the file: first through avif::signal, value by value
// against the pattern the file was written from, then through the public decode and read_header,
// for the description only.
TEST(AvifRead, DepthsGreyAndAlpha) {
  struct Case {
    std::uint32_t depth;
    bool gray, alpha;
  };
  // Between them the cases take each depth, grey and RGB, with and without alpha, but not every
  // combination.
  for (const Case c : {Case{8, false, false}, Case{10, false, true}, Case{12, false, false}, Case{8, true, false},
                       Case{12, true, true}}) {
    SCOPED_TRACE(std::to_string(c.depth) + (c.gray ? " grey" : " rgb") + (c.alpha ? " alpha" : ""));
    AvifSpec spec;
    spec.width = 5;
    spec.height = 3;
    spec.depth = c.depth;
    spec.gray = c.gray;
    spec.alpha = c.alpha;
    const auto file = codecs::testing::avif(spec);
    auto s = codecs::avif::signal(file, {});
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->width, 5u);
    EXPECT_EQ(s->height, 3u);
    EXPECT_EQ(s->gray, c.gray);
    EXPECT_EQ(s->alpha, c.alpha);
    EXPECT_EQ(s->bit_depth, c.depth);
    // Grey files are compared with channel 0 of the pattern alone, RGB files with channels 0 to 2.
    const std::vector<int> channels = c.gray ? std::vector<int>{0} : std::vector<int>{0, 1, 2};
    // Samples per pixel: 2 for grey with alpha, 4 for RGB with alpha. The 5 x 3 picture has 15
    // pixels, so the 12-bit grey case with alpha must hold 30 samples, interleaved and without row
    // padding.
    const std::size_t spp = channels.size() + (c.alpha ? 1 : 0);
    ASSERT_EQ(s->samples.size(), 15 * spp);
    for (std::uint32_t y = 0; y < 3; ++y)
      for (std::uint32_t x = 0; x < 5; ++x) {
        const std::uint16_t* px = &s->samples[(y * 5 + x) * spp];
        for (std::size_t k = 0; k < channels.size(); ++k) {
          // One step of tolerance on the 16-bit scale, for the float conversion that widened
          // mentions.
          ASSERT_NEAR(px[k], widened(spec, codecs::testing::avif_sample(spec, x, y, channels[k])), 1) << x << "," << y;
        }
        if (c.alpha) {
          // Channel 3 of the pattern is alpha. It is stored last in the pixel, at index 1 after
          // grey and at index 3 after RGB, hence spp - 1.
          ASSERT_NEAR(px[spp - 1], widened(spec, codecs::testing::avif_sample(spec, x, y, 3)), 1);
        }
      }
    auto d = codecs::decode(file, {});
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->format, codecs::sniff::Format::Avif);
    EXPECT_EQ(d->bit_depth, c.depth);
    EXPECT_EQ(d->gray, c.gray);
    EXPECT_EQ(d->has_alpha, c.alpha);
    EXPECT_EQ(d->space.origin, codecs::convert::kSignalled);  // sRGB by its CICP code points
    EXPECT_EQ(codecs::read_header(file), (codecs::Header{5, 3, 1, codecs::sniff::Format::Avif}));
  }
}

// Each case names, through Shown, which coded sample has to appear at each place of the displayed
// picture, so one loop can check crops, turns and mirrors alike. The signal reader and the header
// reader must agree on the displayed size.
TEST(AvifRead, CleanApertureRotationAndMirrorAsHeif) {
  const auto coded = Shown::coded(4, 2);
  struct Case {
    const char* name;
    // Width, height, then the horizontal and vertical offsets of the crop's centre from the
    // picture's centre. The expected rectangles fit offsets counted in halves: 3 x 1 in a 4 x 2
    // picture leaves margins of 0.5 and 0.5, and offsets of -1 and 1 move the corner to (0, 1).
    std::optional<std::array<std::int32_t, 4>> clap;
    std::optional<std::uint8_t> irot, imir;
    Shown want;
  };
  // Where a case has several properties, the expectation applies them in the order crop, turn,
  // mirror. The order matters: a turn followed by a mirror differs from the same two swapped, and
  // a crop after the turn would cut other samples.
  const Case cases[] = {
      {"irot 1", std::nullopt, 1, std::nullopt, coded.turned(1)},
      {"irot 2", std::nullopt, 2, std::nullopt, coded.turned(2)},
      {"irot 3", std::nullopt, 3, std::nullopt, coded.turned(3)},
      {"imir 0", std::nullopt, std::nullopt, 0, coded.mirrored(0)},
      {"imir 1", std::nullopt, std::nullopt, 1, coded.mirrored(1)},
      {"irot 1 imir 1", std::nullopt, 1, 1, coded.turned(1).mirrored(1)},
      {"centred clap", std::array<std::int32_t, 4>{2, 2, 0, 0}, std::nullopt, std::nullopt, coded.cropped(1, 0, 2, 2)},
      {"clap off centre, then irot 1", std::array<std::int32_t, 4>{3, 1, -1, 1}, 1, std::nullopt,
       coded.cropped(0, 1, 3, 1).turned(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AvifSpec spec;
    spec.clap = c.clap;
    spec.irot = c.irot;
    spec.imir = c.imir;
    const auto file = codecs::testing::avif(spec);
    auto s = codecs::avif::signal(file, {});
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_EQ(s->width, c.want.width);
    ASSERT_EQ(s->height, c.want.height);
    for (std::uint32_t y = 0; y < c.want.height; ++y)
      for (std::uint32_t x = 0; x < c.want.width; ++x) {
        // at leads from a displayed position back to the coded one, and the pattern is then read
        // at the coded position.
        const auto [sx, sy] = c.want.at(x, y);
        for (int k = 0; k < 3; ++k)
          ASSERT_EQ(s->samples[(y * c.want.width + x) * 3 + k], widened(spec, codecs::testing::avif_sample(spec, sx, sy, k)))
              << x << "," << y;
      }
    auto h = codecs::read_header(file);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->width, c.want.width);
    EXPECT_EQ(h->height, c.want.height);
    // The turn is already in the reported width and height, so the orientation has to stay 1;
    // anything else would make a caller turn the picture a second time.
    EXPECT_EQ(h->orientation, 1);
  }
  AvifSpec impossible;
  // A crop 8 wide cannot lie inside a picture 4 wide.
  impossible.clap = std::array<std::int32_t, 4>{8, 2, 0, 0};
  EXPECT_EQ(codecs::decode(codecs::testing::avif(impossible), {}).error().message(),
            "malformed Avif data: clap selects an impossible rectangle");
}

TEST(AvifRead, HdrTransfersArriveLinear) {
  for (const std::uint16_t transfer : {16, 18}) {
    SCOPED_TRACE(transfer);
    AvifSpec spec;
    spec.depth = 10;
    spec.primaries = 9;
    spec.transfer = transfer;
    auto d = codecs::decode(codecs::testing::avif(spec), {});
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->space.named, codecs::space::NamedSpace::Rec2020);
    EXPECT_EQ(d->space.origin, codecs::convert::kSignalled);
    EXPECT_FALSE(d->float_samples);
    const auto working = d->to_working();
    for (std::uint32_t y = 0; y < spec.height; ++y)
      for (std::uint32_t x = 0; x < spec.width; ++x) {
        std::array<float, 3> signal{};
        for (int k = 0; k < 3; ++k) signal[k] = widened(spec, codecs::testing::avif_sample(spec, x, y, k)) / 65535.0f;
        // hlg_linear takes the three channels together, while pq_linear takes one at a time, so
        // for transfer 16 the HLG result is overwritten channel by channel.
        std::array<float, 3> want = codecs::internal::hlg_linear(signal);
        if (transfer == 16)
          for (int k = 0; k < 3; ++k) want[k] = codecs::internal::pq_linear(signal[k]);
        // The tolerance is a thousandth of the value plus a small constant; without the constant
        // an expected 0 would allow no difference at all.
        for (int k = 0; k < 3; ++k)
          ASSERT_NEAR(working.pixels[y * spec.width + x][k], want[k], 1e-3f * want[k] + 1e-6f) << x << "," << y;
      }
  }
  // What the HDR export writes comes back with its highlights above 1.
  std::vector<float> px(16 * 8 * 3, 4.0f);
  for (const std::uint8_t transfer : {0, 1}) {
    auto file = codecs::encode::encode_avif_hdr(16, 8, px, 90, 8, {}, transfer);
    ASSERT_TRUE(file) << file.error().message();
    auto d = codecs::decode(*file, {});
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->bit_depth, 10);
    // Pixel 40 is column 8 of row 2 in the 16-wide picture, away from the edges. The picture is
    // flat, so any pixel would do; 0.2 allows 5 percent of loss in coding.
    EXPECT_NEAR(d->to_working().pixels[40][1], 4.0f, 0.2f) << int{transfer};
  }
}

// The profile, EXIF and XMP must come back byte for byte, and an embedded profile takes the place
// of the signalled colour: the origin is kIccCurves here, not kSignalled. The EXIF block carries
// orientation 6, which is kept in the bytes but not reported.
TEST(AvifRead, ProfileAndMetadata) {
  AvifSpec spec;
  spec.icc = codecs::icc::write_named(codecs::space::NamedSpace::DisplayP3);
  spec.exif = codecs::testing::exif_block(6);
  spec.xmp = codecs::testing::bytes("<x:xmpmeta/>");
  auto d = codecs::decode(codecs::testing::avif(spec), {});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->icc, spec.icc);
  EXPECT_EQ(d->space.origin, codecs::convert::kIccCurves);
  EXPECT_EQ(d->exif, spec.exif);
  EXPECT_EQ(d->xmp, spec.xmp);
  EXPECT_EQ(d->orientation, 1);  // the picture's own rotation rules, as in HEIF
}

// The reversible YCgCo codings are undone exactly: every RGB triple of a
// small grid comes back from its lifting steps, and a corpus file coded so
// (which libavif converts to nothing) decodes.
TEST(AvifRead, ReversibleYcgco) {
  struct Case {
    int matrix;
    std::uint32_t depth;  // of the coded planes
    std::uint32_t rgb_bits;
  };
  const codecs::internal::AvifLibrary* lib = codecs::internal::avif_library();
  ASSERT_NE(lib, nullptr);
  // The coded planes are deeper than the RGB they hold: by two bits for matrix 16 and by one for
  // matrix 17.
  for (const Case c : {Case{16, 10, 8}, Case{17, 9, 8}, Case{16, 12, 10}}) {
    const std::uint32_t top = (1u << c.rgb_bits) - 1;
    // Both ends, their neighbours and two values between; for 8 bits these are 0, 1, 85, 127, 254
    // and 255. Red follows x / 6, green x % 6 and blue y, so 36 x 6 pixels hold all 216 triples.
    const std::uint32_t steps[] = {0, 1, top / 3, top / 2, top - 1, top};
    const std::uint32_t w = 6 * 6, h = 6;
    // The image is created by the opened library, so the same library's destroy function has to
    // free it.
    std::unique_ptr<avifImage, void (*)(avifImage*)> im(lib->image_create(w, h, c.depth, AVIF_PIXEL_FORMAT_YUV444),
                                                        lib->image_destroy);
    ASSERT_EQ(lib->image_allocate_planes(im.get(), AVIF_PLANES_YUV), AVIF_RESULT_OK);
    im->matrixCoefficients = static_cast<avifMatrixCoefficients>(c.matrix);
    im->yuvRange = AVIF_RANGE_FULL;
    std::vector<std::uint16_t> want;
    const auto at = [&](int plane, std::uint32_t x, std::uint32_t y) -> std::uint16_t& {
      // yuvRowBytes counts bytes, so the row offset is added to the byte pointer before the cast
      // to 16-bit samples; adding it after the cast would step twice as far.
      return reinterpret_cast<std::uint16_t*>(im->yuvPlanes[plane] + std::size_t{y} * im->yuvRowBytes[plane])[x];
    };
    // The colour differences can be negative, so they are stored with half the range added: 512
    // for 10-bit planes.
    const int middle = 1 << (c.depth - 1);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const int r = static_cast<int>(steps[x / 6]), g = static_cast<int>(steps[x % 6]), b = static_cast<int>(steps[y]);
        // The forward lifting steps. For 8-bit red (255, 0, 0): co = 255, t = 127, cg = -127, luma
        // = 127 - 64 = 63. Running them backwards gives t = 127, g = 0, b = 0, r = 255 again,
        // because each step drops the same half bit both ways.
        const int co = r - b, t = b + (co >> 1), cg = g - t, luma = t + (cg >> 1);
        at(0, x, y) = static_cast<std::uint16_t>(luma);
        at(1, x, y) = static_cast<std::uint16_t>(cg + middle);
        at(2, x, y) = static_cast<std::uint16_t>(co + middle);
        for (int v : {r, g, b}) want.push_back(static_cast<std::uint16_t>(std::lround(v * 65535.0 / top)));
      }
    }
    std::uint8_t depth = 0;
    auto rgb = codecs::avif::ycgco_r_rgb(*im, depth);
    ASSERT_TRUE(rgb) << rgb.error().message();
    // The depth handed back is that of the RGB values, not that of the coded planes.
    EXPECT_EQ(depth, c.rgb_bits);
    EXPECT_EQ(std::vector<std::uint16_t>(rgb->begin(), rgb->end()), want) << c.matrix << " " << c.depth;
  }
  for (const auto& file : codecs::testing::corpus_files("avif")) {
    // One file of the corpus is of interest; where it is absent, the loop checks nothing and the
    // test still passes.
    if (file.filename() != "kimg-ycgco-re.avif") continue;
    const auto decoded = codecs::decode(codecs::testing::read(file), {});
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->width, 300u);
    EXPECT_EQ(decoded->height, 200u);
  }
}

TEST(AvifRead, Refusals) {
  const auto good = codecs::testing::avif({});
  codecs::DecodeOptions small;
  // The default file is 4 x 2, so its 8 pixels are one more than allowed.
  small.max_pixels = 7;
  EXPECT_EQ(codecs::decode(good, small).error(), codecs::Error::too_large(4, 2));
  const std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  const auto d = codecs::decode(cut, {});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), codecs::Error::Kind::Malformed);
  EXPECT_EQ(d.error().format(), codecs::sniff::Format::Avif);
  EXPECT_TRUE(d.error().message().starts_with("malformed Avif data: ")) << d.error().message();
  // A file type box and nothing else.
  std::string empty("\0\0\0\x18" "ftypavif\0\0\0\0mif1avif", 24);
  EXPECT_EQ(codecs::decode(codecs::testing::bytes(empty), {}).error().kind(), codecs::Error::Kind::Malformed);
}

}  // namespace
