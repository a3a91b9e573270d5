/*
 * Checks the JPEG XL tile decoder against streams made on the spot by libjxl's own encoder, so the
 * expected samples can be worked out from the input. A test fills a JxlSpec, encode_jxl turns it
 * into bytes, and raw::jxl::decode_tile, or open followed by decode, returns a variant with
 * integer samples first and float samples second. ramp supplies patterns that can be recomputed
 * from the index, and error_of flattens a result to text so that refusals can be compared word for
 * word. The library test relies on jxl_at_start being set during static initialisation, before a
 * test body opens libjxl.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <jxl/encode.h>

#include <cmath>
#include <tuple>
#include <filesystem>
#include <fstream>

#include "base/testing.hpp"
#include "raw/jxl.hpp"
#include "raw/testing.hpp"
#include "raw/jxl_library.hpp"
#include "raw/tiffraw.hpp"

namespace {

// Whether libjxl was in the process before any test ran: it is opened on
// the first JPEG XL read or write, never loaded with the program.
const bool jxl_at_start = ::dlopen(raw::jxl_soname(), RTLD_LAZY | RTLD_NOLOAD) != nullptr;

// libjxl is opened on first use; a library that cannot be opened, or that
// lacks a function, is refused with why.
TEST(JxlLibrary, OpenedOnFirstUseOnly) {
  EXPECT_FALSE(jxl_at_start) << raw::jxl_soname() << " was loaded with the program";
  ASSERT_NE(raw::jxl_library(), nullptr);
  // RTLD_NOLOAD yields a handle only when the library is already resident, so this proves that
  // jxl_library() opened it. A successful call also adds a reference, which the dlclose below
  // gives back.
  void* handle = ::dlopen(raw::jxl_soname(), RTLD_LAZY | RTLD_NOLOAD);
  EXPECT_NE(handle, nullptr);
  if (handle) ::dlclose(handle);
  const auto absent = raw::load_jxl_library("libjxl-not-installed.so.0");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().starts_with("libjxl could not be loaded: libjxl-not-installed.so.0")) << absent.error();
  // zlib opens without trouble but exports no decoder functions, so this reaches the symbol lookup
  // rather than the failure to open tested above.
  const auto other = raw::load_jxl_library("libz.so.1");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "libjxl could not be loaded: libz.so.1 has no JxlDecoderCloseInput");
}

using raw::jxl::ColorEncoding;
using raw::jxl::TileGeometry;

// A JPEG XL stream written by libjxl's encoder for the tests.
struct JxlSpec {
  // The defaults describe a 16x16 grey tile of 16-bit integers; a test overrides just the fields
  // it is about.
  std::uint32_t w = 16, h = 16, channels = 1, bits = 16;
  bool is_float = false;  // 16-bit float stream
  bool lossless = true;
  std::uint32_t orientation = 1;
  JxlPrimaries primaries = JXL_PRIMARIES_SRGB;
  JxlTransferFunction transfer = JXL_TRANSFER_FUNCTION_LINEAR;
  // When not empty, the profile is written instead of primaries and transfer, which are then
  // ignored.
  std::vector<std::uint8_t> icc;
  std::vector<float> pixels;  // 0..1 (integer streams) or values (float)
};

// Mismatches are reported with EXPECT because ASSERT needs a function returning void; a failed
// step is recorded and the encoding carries on.
std::vector<std::uint8_t> encode_jxl(const JxlSpec& s) {
  JxlEncoder* enc = raw::jxl_functions().JxlEncoderCreate(nullptr);
  JxlBasicInfo info;
  raw::jxl_functions().JxlEncoderInitBasicInfo(&info);
  info.xsize = s.w;
  info.ysize = s.h;
  info.bits_per_sample = s.bits;
  // Sixteen bits with five exponent bits is half float; zero exponent bits declares integer
  // samples.
  info.exponent_bits_per_sample = s.is_float ? 5 : 0;
  info.num_color_channels = s.channels;
  // Lossless coding needs the original profile. Without it libjxl stores the image in its
  // perceptual space, which is what the lossy tests are after.
  info.uses_original_profile = s.lossless ? JXL_TRUE : JXL_FALSE;
  info.orientation = static_cast<JxlOrientation>(s.orientation);
  EXPECT_EQ(raw::jxl_functions().JxlEncoderSetBasicInfo(enc, &info), JXL_ENC_SUCCESS);
  if (s.icc.empty()) {
    JxlColorEncoding ce;
    // This call fills all fields of the encoding, white point and rendering intent included, so
    // the two overrides must come after it.
    raw::jxl_functions().JxlColorEncodingSetToLinearSRGB(&ce, s.channels == 1 ? JXL_TRUE : JXL_FALSE);
    ce.primaries = s.primaries;
    ce.transfer_function = s.transfer;
    EXPECT_EQ(raw::jxl_functions().JxlEncoderSetColorEncoding(enc, &ce), JXL_ENC_SUCCESS);
  } else {
    EXPECT_EQ(raw::jxl_functions().JxlEncoderSetICCProfile(enc, s.icc.data(), s.icc.size()), JXL_ENC_SUCCESS);
  }
  JxlEncoderFrameSettings* fs = raw::jxl_functions().JxlEncoderFrameSettingsCreate(enc, nullptr);
  if (s.lossless) {
    raw::jxl_functions().JxlEncoderSetFrameLossless(fs, JXL_TRUE);
  } else {
    raw::jxl_functions().JxlEncoderSetFrameDistance(fs, 0.5f);
  }
  // Pixels go in as floats whatever the depth of the stream. An integer n is therefore given as n
  // / (2^bits - 1), and libjxl scales it back to bits_per_sample.
  JxlPixelFormat fmt{s.channels, JXL_TYPE_FLOAT, JXL_NATIVE_ENDIAN, 0};
  // The size is in bytes: 256 grey samples are 1024 bytes.
  EXPECT_EQ(raw::jxl_functions().JxlEncoderAddImageFrame(fs, &fmt, s.pixels.data(), s.pixels.size() * sizeof(float)), JXL_ENC_SUCCESS);
  // The encoder has to know that no more frames follow before it can finish the stream in the loop
  // below.
  raw::jxl_functions().JxlEncoderCloseInput(enc);
  std::vector<std::uint8_t> out(1 << 16);
  std::uint8_t* next = out.data();
  std::size_t avail = out.size();
  JxlEncoderStatus st;
  // The buffer doubles until the encoder is done, 65536 to 131072 bytes and so on. The used count
  // is taken before the resize, since growing may move the storage and leave next pointing at the
  // old block.
  while ((st = raw::jxl_functions().JxlEncoderProcessOutput(enc, &next, &avail)) == JXL_ENC_NEED_MORE_OUTPUT) {
    std::size_t used = next - out.data();
    out.resize(out.size() * 2);
    next = out.data() + used;
    avail = out.size() - used;
  }
  EXPECT_EQ(st, JXL_ENC_SUCCESS);
  // next stands one past the last byte written, so this drops the spare room.
  out.resize(next - out.data());
  raw::jxl_functions().JxlEncoderDestroy(enc);
  return out;
}

// Sample i stands for the integer (i * 37) % (levels + 1), divided by levels to lie in 0..1. With
// levels 255, i = 7 gives 259 % 256 = 3, stored as 3/255. The tests repeat the integer formula to
// check what was decoded.
std::vector<float> ramp(std::size_t n, std::uint32_t levels) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>((i * 37) % (levels + 1)) / static_cast<float>(levels);
  return v;
}

std::string error_of(const std::vector<std::uint8_t>& stream, const TileGeometry& g, bool is_float) {
  auto r = raw::jxl::decode_tile(stream, g, is_float);
  return r ? "ok" : r.error().message();
}

TEST(JxlTiles, LosslessIntegerStreams) {
  // 16-bit grey, exact.
  JxlSpec grey;
  grey.pixels = ramp(256, 65535);
  // The geometry lists the tile width and height, the part of them inside the image, the samples
  // per pixel and the bits per sample.
  auto r = raw::jxl::decode_tile(encode_jxl(grey), {16, 16, 16, 16, 1, 16}, false);
  ASSERT_TRUE(r) << r.error().message();
  const auto& s = std::get<0>(*r);
  for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(s[i], (i * 37) % 65536) << i;

  // A 12-bit RGB stream in a 16-bit IFD is scaled by 4095.
  JxlSpec rgb;
  rgb.channels = 3;
  rgb.bits = 12;
  rgb.pixels = ramp(16 * 16 * 3, 4095);
  auto r12 = raw::jxl::decode_tile(encode_jxl(rgb), {16, 16, 16, 16, 3, 16}, false);
  ASSERT_TRUE(r12) << r12.error().message();
  // Sample values keep their 12-bit size: i = 111 gives 4107 % 4096 = 11 and has to come back as
  // 11, not spread over the 16-bit range.
  for (std::size_t i = 0; i < 768; ++i) ASSERT_EQ(std::get<0>(*r12)[i], (i * 37) % 4096) << i;

  // A right-edge tile whose stream is only the part inside the image.
  JxlSpec edge;
  edge.w = 10;
  edge.pixels = std::vector<float>(160, 1.0f);
  auto re = raw::jxl::decode_tile(encode_jxl(edge), {16, 16, 10, 16, 1, 16}, false);
  ASSERT_TRUE(re) << re.error().message();
  // Column 9 is the last one the stream covers. The row is still 16 samples long, so column 10 is
  // zero filling and the total stays 16 x 16 = 256.
  EXPECT_EQ(std::get<0>(*re)[9], 65535);
  EXPECT_EQ(std::get<0>(*re)[10], 0);
  EXPECT_EQ(std::get<0>(*re).size(), 256u);
}

TEST(JxlTiles, Refusals) {
  JxlSpec grey;
  grey.pixels = ramp(256, 255);
  auto stream = encode_jxl(grey);
  // The stream stays the same in these checks while the geometry changes, so each message can be
  // put down to the field that differs.
  EXPECT_EQ(error_of(stream, {16, 16, 16, 16, 2, 16}, false), "unsupported raw variant: JPEG XL with 2 samples per pixel");
  EXPECT_EQ(error_of(stream, {16, 16, 16, 16, 1, 32}, true), "unsupported raw variant: JPEG XL with 32-bit float samples");
  EXPECT_EQ(error_of(stream, {16, 16, 16, 16, 1, 7}, false), "unsupported raw variant: JPEG XL with 7-bit integer samples");
  // The literal is split after the escape because a hexadecimal escape takes in all hex digits
  // that follow, and would swallow the 16.
  EXPECT_EQ(error_of(stream, {32, 16, 20, 16, 1, 16}, false),
            "corrupt raw data: JPEG XL tile is 16\xC3\x97" "16, expected 32\xC3\x97" "16 (or 20\xC3\x97" "16 at the image edge)");
  EXPECT_EQ(error_of(stream, {16, 16, 16, 16, 3, 16}, false),
            "corrupt raw data: JPEG XL tile has 1 colour planes, the IFD 3 samples per pixel");
  EXPECT_EQ(error_of(stream, {16, 16, 16, 16, 1, 16}, true),
            "corrupt raw data: JPEG XL tile sample type 16-bit integer does not match the IFD");
  JxlSpec turned = grey;
  // The tile is square, so turning it leaves its size unchanged and the size check cannot be what
  // refuses it.
  turned.orientation = 6;
  EXPECT_EQ(error_of(encode_jxl(turned), {16, 16, 16, 16, 1, 16}, false),
            "corrupt raw data: JPEG XL tile with a non-identity orientation");
  std::vector<std::uint8_t> cut(stream.begin(), stream.begin() + 3);
  EXPECT_EQ(raw::jxl::decode_tile(cut, {16, 16, 16, 16, 1, 16}, false).error().kind(), raw::RawError::Kind::Corrupt);
  // A tile cut short inside its frame, which libjxl would pass over, is
  // refused as a decode of it is.
  JxlSpec noisy;
  // Noise compresses badly, which gives a stream long enough to be cut at several places within
  // its frame data.
  noisy.w = noisy.h = 256;
  noisy.pixels.resize(256 * 256);
  std::uint32_t x = 3;
  // A linear congruential step modulo 2^32, of which the top 8 bits are used. The fixed seed makes
  // the same tile on each run: 3 leads to 3310558080, whose top byte is 197, so the first sample
  // is 197/255.
  for (float& v : noisy.pixels) v = static_cast<float>((x = x * 1103515245u + 12345u) >> 24) / 255.0f;
  const auto whole = encode_jxl(noisy);
  // The whole stream has to decode first, so that the refusals below can come only from the
  // missing bytes.
  EXPECT_EQ(error_of(whole, {256, 256, 256, 256, 1, 16}, false), "ok");
  for (const std::size_t size : {whole.size() / 2, whole.size() * 9 / 10, whole.size() - 1})
    EXPECT_EQ(error_of({whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size)}, {256, 256, 256, 256, 1, 16}, false),
              "corrupt raw data: JPEG XL tile: invalid frame data") << size;
  std::vector<std::uint8_t> junk(64, 0x5A);
  EXPECT_EQ(raw::jxl::decode_tile(junk, {16, 16, 16, 16, 1, 16}, false).error().kind(), raw::RawError::Kind::Corrupt);
}

TEST(JxlTiles, FloatAndLossyStreams) {
  JxlSpec f;
  f.channels = 3;
  f.is_float = true;
  f.pixels = std::vector<float>(768);
  // The values run from -0.5 to 2.0 in steps of 0.25. Half float holds them exactly, which allows
  // the comparison for equality, and some lie outside 0..1 to show that floats are not clamped.
  for (std::size_t i = 0; i < 768; ++i) f.pixels[i] = static_cast<float>(i % 11) * 0.25f - 0.5f;
  auto rf = raw::jxl::decode_tile(encode_jxl(f), {16, 16, 16, 16, 3, 16}, true);
  ASSERT_TRUE(rf) << rf.error().message();
  EXPECT_EQ(std::get<1>(*rf), f.pixels);

  // Perceptual-space streams render as linear sRGB (kind 0) or are brought
  // back to their own primaries by the matrix (kind 1).
  for (JxlPrimaries primaries : {JXL_PRIMARIES_SRGB, JXL_PRIMARIES_P3}) {
    JxlSpec lossy;
    lossy.channels = 3;
    lossy.lossless = false;
    lossy.primaries = primaries;
    lossy.pixels = std::vector<float>(768);
    // A flat colour leaves lossy coding little to lose, so a tolerance of 3 % of full scale is
    // enough: 0.6 is expected as 39321, give or take 1966.
    for (std::size_t i = 0; i < 256; ++i) {
      lossy.pixels[3 * i] = 0.6f;
      lossy.pixels[3 * i + 1] = 0.3f;
      lossy.pixels[3 * i + 2] = 0.1f;
    }
    auto stream = encode_jxl(lossy);
    // Opening and decoding are separate here so that the chosen conversion can be looked at in
    // between; decode then takes the opened stream over by move.
    auto opened = raw::jxl::open(stream, {16, 16, 16, 16, 3, 16}, false);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(raw::jxl::conversion(**opened).kind, primaries == JXL_PRIMARIES_SRGB ? 0 : 1);
    auto r = raw::jxl::decode(std::move(*opened), {16, 16, 16, 16, 3, 16}, false);
    ASSERT_TRUE(r);
    const auto& s = std::get<0>(*r);
    EXPECT_NEAR(s[0], 0.6 * 65535, 0.03 * 65535);
    EXPECT_NEAR(s[1], 0.3 * 65535, 0.03 * 65535);
    EXPECT_NEAR(s[2], 0.1 * 65535, 0.03 * 65535);
  }
  JxlSpec gamma;
  gamma.channels = 3;
  gamma.lossless = false;
  gamma.transfer = JXL_TRANSFER_FUNCTION_SRGB;
  gamma.pixels = std::vector<float>(768, 0.5f);
  EXPECT_EQ(error_of(encode_jxl(gamma), {16, 16, 16, 16, 3, 16}, false),
            "unsupported raw variant: lossy JPEG XL tile with a declared encoding that is not linear RGB");
}

TEST(JxlTiles, IccProfiles) {
  auto path = base::testing::corpus_dir() / "icc" / "libvips-sRGB.icm";
  OV_SKIP_WITHOUT_CORPUS(path);
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<std::uint8_t> icc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  JxlSpec s;
  s.channels = 3;
  s.bits = 8;
  s.icc = icc;
  s.pixels = ramp(768, 255);
  auto r = raw::jxl::decode_tile(encode_jxl(s), {16, 16, 16, 16, 3, 8}, false);
  ASSERT_TRUE(r) << r.error().message();
  // 8-bit samples arrive in the same integer alternative as 16-bit ones, still in 0..255.
  for (std::size_t i = 0; i < 768; ++i) ASSERT_EQ(std::get<0>(*r)[i], (i * 37) % 256);
  // A profile with no enumerated equivalent (an L* transfer curve) stays an
  // ICC profile; the decoder reads profiles it can express as encodings.
  auto odd = base::testing::corpus_dir() / "icc" / "icc-profiles-free" / "LStar-RGB.icc";
  OV_SKIP_WITHOUT_CORPUS(odd);
  std::ifstream in2(odd, std::ios::binary);
  s.icc.assign((std::istreambuf_iterator<char>(in2)), std::istreambuf_iterator<char>());
  // The profile matters only to lossy streams, whose samples need a colour conversion on the way
  // out.
  s.lossless = false;
  EXPECT_EQ(error_of(encode_jxl(s), {16, 16, 16, 16, 3, 8}, false),
            "unsupported raw variant: lossy JPEG XL tile with an ICC profile instead of a colour encoding");
}

TEST(JxlTiles, IntegerSamplesRoundHalvesAwayFromZero) {
  // 2.5 giving 3 rules out rounding halves to even. Products outside the range are clamped, as
  // -0.5 to 0 and 1.1 x 65535 to 65535, and NaN becomes 0.
  const std::tuple<float, float, std::uint16_t> cases[] = {
      {0.5f, 1.0f, 1},      {1.5f, 1.0f, 2},        {2.5f, 1.0f, 3},     {2.49f, 1.0f, 2}, {-0.5f, 1.0f, 0},
      {1.0f, 65535.0f, 65535}, {1.1f, 65535.0f, 65535}, {NAN, 65535.0f, 0}};
  for (auto [value, scale, want] : cases) EXPECT_EQ(raw::jxl::integer_sample(value, scale), want) << value << " x " << scale;
}

TEST(JxlTiles, OutputChoice) {
  ColorEncoding e;
  auto err = [&](bool perceptual, ColorEncoding enc, std::size_t planes, float nits) {
    auto r = raw::jxl::output_for(perceptual, enc, planes, nits);
    return r ? "kind " + std::to_string(r->kind) : r.error().message();
  };
  // Without perceptual coding there is nothing to convert, so a single plane and a target of 10000
  // nits, both refused further down, are accepted.
  EXPECT_EQ(err(false, e, 1, 10000), "kind 2");
  EXPECT_EQ(err(true, e, 3, 255), "kind 0");
  EXPECT_EQ(err(true, e, 1, 255), "unsupported raw variant: lossy JPEG XL tile with a single colour plane");
  ColorEncoding icc = e;
  icc.icc = true;
  EXPECT_EQ(err(true, icc, 3, 255), "unsupported raw variant: lossy JPEG XL tile with an ICC profile instead of a colour encoding");
  ColorEncoding white = e;
  white.d65 = false;
  EXPECT_EQ(err(true, white, 3, 255), "unsupported raw variant: lossy JPEG XL tile with a white point other than D65");
  // The limit is inclusive: 255 nits passes above and 256 is refused.
  EXPECT_EQ(err(true, e, 3, 256), "unsupported raw variant: lossy JPEG XL tile with an intensity target above 255 nits");
  ColorEncoding custom = e;
  custom.primaries = ColorEncoding::Named::Custom;
  // The second primary has y = 0, and scaling a primary to unit luminance divides by y.
  custom.custom = {{0.7, 0.3}, {0.2, 0.0}, {0.1, 0.1}};
  EXPECT_EQ(err(true, custom, 3, 255), "unsupported raw variant: lossy JPEG XL tile with invalid primaries");
  // Three coinciding primaries span no gamut, and their matrix has no inverse.
  custom.custom = {{0.3, 0.3}, {0.3, 0.3}, {0.3, 0.3}};
  EXPECT_EQ(err(true, custom, 3, 255), "unsupported raw variant: lossy JPEG XL tile with degenerate primaries");
  // sRGB to XYZ: the familiar matrix.
  auto m = raw::jxl::rgb_to_xyz({{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}});
  EXPECT_NEAR(m[0], 0.4124, 1e-4);
  EXPECT_NEAR(m[4], 0.7152, 1e-4);
  EXPECT_NEAR(m[8], 0.9505, 1e-4);
  // The P3 conversion maps sRGB white to P3 white.
  ColorEncoding p3 = e;
  p3.primaries = ColorEncoding::Named::P3;
  auto c = raw::jxl::output_for(true, p3, 3, 255);
  ASSERT_TRUE(c);
  // A row that sums to 1 turns equal inputs of 1 into 1, so white stays neutral.
  for (int r = 0; r < 3; ++r) EXPECT_NEAR(c->matrix[r * 3] + c->matrix[r * 3 + 1] + c->matrix[r * 3 + 2], 1.0, 1e-5);
}

// JPEG XL tiles inside a TIFF image, through the strip and tile reader.
TEST(JxlTiles, ThroughTheTileReader) {
  raw::testing::Layout l;
  l.w = 24;
  l.h = 20;
  l.compression = 52546;
  l.tiles = true;
  l.tw = l.th = 16;
  std::vector<std::uint16_t> image(24 * 20);
  // The largest value is 479 x 101 = 48379, below 65536, so all pixels differ and a misplaced tile
  // would show.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint16_t>(i * 101);
  for (std::uint32_t ty = 0; ty < 2; ++ty)
    for (std::uint32_t tx = 0; tx < 2; ++tx) {
      JxlSpec s;
      s.w = tx == 0 ? 16 : 8;  // the right column holds only what lies inside
      // The bottom left tile stays 16 rows high although the image ends after 4 of them, so both
      // padded and trimmed tiles are covered.
      s.h = tx == 1 && ty == 1 ? 4 : 16;  // the corner tile: just the part inside
      for (std::uint32_t r = 0; r < s.h; ++r)
        for (std::uint32_t c = 0; c < s.w; ++c) {
          std::uint32_t y = ty * 16 + r, x = tx * 16 + c;
          // Rows from 20 on are filling, which the reader has to drop. A float has 24 significant
          // bits, enough for n / 65535 to come back as n.
          s.pixels.push_back(y < 20 ? image[y * 24 + x] / 65535.0f : 0.0f);
        }
      l.chunks.push_back(encode_jxl(s));
    }
  auto [file, info] = raw::testing::build(l);
  auto r = raw::tiffraw::read_image(file, info, false, raw::tiffraw::Packing::MsbFirst);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(std::get<0>(*r), image);
  auto probe = raw::tiffraw::read_image_in(true, file, info, false, raw::tiffraw::Packing::MsbFirst);
  EXPECT_TRUE(probe) << probe.error().message();
}

}  // namespace
