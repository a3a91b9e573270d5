/*
 * Builds tiny PNG files in memory, chunk by chunk, and passes them to header or decode, so every
 * input byte under test is visible in the source. Refusals pins the exact text of header's errors,
 * while the decode tests pin sample values, the colour space chosen, the metadata returned and the
 * limits. Colour and metadata cases share rgb8, which places the chunks under test between IHDR
 * and the image data, where a decoder must have seen them before the pixels.
 */
#include "codecs/png_codec.hpp"

#include <gtest/gtest.h>

#include "codecs/icc.hpp"
#include "codecs/testing.hpp"

namespace {

using codecs::space::NamedSpace;
using codecs::space::Trc;
using codecs::testing::bytes;
using codecs::testing::concat;
using codecs::testing::png_chunk;
using codecs::testing::png_idat;
using codecs::testing::png_ihdr;
using codecs::testing::png_signature;
using Bytes = std::vector<std::uint8_t>;

const Bytes kEnd = png_chunk("IEND", {});

// The single RGB pixel (10, 128, 250) comes last, after the given chunks in their listed order.
// With an empty list the image data starts right behind IHDR, at byte 8 + 25 = 33, which the
// Errors test relies on.
Bytes rgb8(std::initializer_list<Bytes> chunks) {
  Bytes out = concat({png_signature(), png_ihdr(1, 1, 8, 2)});
  for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
  Bytes tail = concat({png_idat({{10, 128, 250}}), kEnd});
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// PNG integers go most significant byte first, so the shift falls from 24 to 0: 45455 becomes 00
// 00 B1 8F.
Bytes be32s(std::initializer_list<std::uint32_t> v) {
  Bytes out;
  for (std::uint32_t x : v)
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
  return out;
}

// Each case is built to fail one check, and the message is compared whole, so rewording an error
// breaks this test. The two cuts of ihdr mark a boundary: signature (8), length and type (8) and
// data (13) end at byte 29, so 28 bytes are a truncated IHDR, while 29 pass that check without the
// CRC and fail later for want of image data. The palette case puts PLTE after the image data,
// which counts as having none.
TEST(PngHeader, Refusals) {
  const Bytes ihdr = concat({png_signature(), png_ihdr(4, 4, 8, 2)});
  struct Case {
    Bytes file;
    std::string message;
  } cases[] = {
      {bytes("\x89PNX\r\n\x1a\n"), "malformed Png data: bad signature"},
      {concat({png_signature(), png_chunk("IHDX", Bytes(13))}), "malformed Png data: missing IHDR"},
      {Bytes(ihdr.begin(), ihdr.begin() + 28), "malformed Png data: truncated IHDR"},
      {Bytes(ihdr.begin(), ihdr.begin() + 29), "malformed Png data: no image data"},
      {concat({png_signature(), png_ihdr(1u << 31, 4, 8, 2)}), "malformed Png data: dimensions out of range"},
      {concat({png_signature(), png_ihdr(0, 4, 8, 2)}), "malformed Png data: zero dimension"},
      {concat({png_signature(), png_ihdr(40000, 30000, 8, 2)}), "image too large: 40000\u00d730000"},
      {concat({png_signature(), png_ihdr(4, 4, 4, 2)}), "malformed Png data: invalid IHDR"},
      {concat({png_signature(), png_ihdr(4, 4, 8, 5)}), "malformed Png data: invalid IHDR"},
      {concat({png_signature(), png_ihdr(4, 4, 8, 2, 2)}), "malformed Png data: invalid IHDR"},
      {concat({png_signature(), png_ihdr(1, 1, 8, 3), png_idat({{0}}), png_chunk("PLTE", {1, 2, 3}), kEnd}),
       "malformed Png data: indexed image without a palette"},
      {concat({ihdr, png_idat({{1, 2, 3}})}), "malformed Png data: truncated image data"},
      {concat({ihdr, png_chunk("tEXt", bytes("a\0b"))}), "malformed Png data: no image data"},
      {concat({ihdr, Bytes{0, 0, 1, 0}, bytes("tEXt")}), "malformed Png data: truncated"},
  };
  for (const auto& c : cases) {
    auto h = codecs::png_codec::header(c.file);
    ASSERT_FALSE(h) << c.message;
    EXPECT_EQ(h.error().message(), c.message);
  }
  // Image data split by a text chunk is accepted. The rows are also far too short for a 4x4 RGB
  // image, which needs 12 bytes a row, so acceptance shows that header doesn't measure the pixel
  // data.
  const Bytes ok = concat({ihdr, png_idat({{1, 2, 3}}), png_chunk("tEXt", bytes("k\0v")), png_idat({{4}}), kEnd});
  EXPECT_TRUE(codecs::png_codec::header(ok));
  // The explicit length 6 keeps the two NULs of the prefix, since a string_view made from the bare
  // literal would stop at the first. The orientation has to be found behind that prefix.
  const Bytes exif = concat({ihdr, png_chunk("eXIf", concat({bytes(std::string_view("Exif\0\0", 6)),
                                                             codecs::testing::exif_block(8)})),
                             png_idat({{0}}), kEnd});
  EXPECT_EQ(codecs::png_codec::header(exif)->orientation, 8);
}

// bit_depth reports the depth stored in the file, even where samples were expanded. Packed samples
// are read from the high bits down: 0b10100000 gives 1, 0, 1, and 0x01 at 4 bits gives palette
// index 0 (red, alpha 0), then index 1 (blue, alpha 128).
TEST(PngDecode, SampleLayouts) {
  // 1-bit grey: 8-bit samples, depth 1.
  auto d = codecs::png_codec::decode(
      concat({png_signature(), png_ihdr(3, 1, 1, 0), png_idat({{0b10100000}}), kEnd}), {});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->gray);
  EXPECT_EQ(d->bit_depth, 1);
  EXPECT_EQ(d->pixels.pixels[0][0], 1.0f);
  EXPECT_EQ(d->pixels.pixels[1][0], 0.0f);

  // 4-bit palette with tRNS: RGB with alpha, depth 4.
  d = codecs::png_codec::decode(concat({png_signature(), png_ihdr(2, 1, 4, 3),
                                        png_chunk("PLTE", {255, 0, 0, 0, 0, 255}), png_chunk("tRNS", {0, 128}),
                                        png_idat({{0x01}}), kEnd}),
                                {});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->has_alpha);
  EXPECT_EQ(d->bit_depth, 4);
  EXPECT_EQ(d->alpha->pixels[0], 0.0f);
  EXPECT_EQ(d->to_srgb8().pixels[1], (raster::Rgba8{0, 0, 255, 128}));

  // 16-bit RGBA in native order.
  d = codecs::png_codec::decode(concat({png_signature(), png_ihdr(1, 1, 16, 6),
                                        png_idat({{0x12, 0x34, 0, 0, 0xFF, 0xFF, 0x80, 0x00}}), kEnd}),
                                {});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bit_depth, 16);
  // The bytes 0x12 0x34 must read as 0x1234 = 4660; swapped bytes would give 0x3412. Colour goes
  // through the sRGB curve to linear light, whereas alpha is only scaled.
  EXPECT_EQ(d->pixels.pixels[0][0], Trc::srgb().to_linear(0x1234 / 65535.0f));
  EXPECT_EQ(d->alpha->pixels[0], 0x8000 / 65535.0f);
}

TEST(PngDecode, ColourChunks) {
  // Failure throws because ASSERT macros return void and can't be used in a lambda that returns a
  // value; the exception still fails the test.
  auto space_of = [](Bytes file) {
    auto d = codecs::png_codec::decode(file, {});
    if (!d) throw std::runtime_error(d.error().message());
    return d->space;
  };
  // gAMA holds the encoding exponent times 100000, so 100000 is linear and 45455 gives a decoding
  // gamma of 1 / 0.45455, about 2.2. The primaries stay sRGB when only gAMA is present.
  auto s = space_of(rgb8({png_chunk("gAMA", be32s({100000}))}));
  EXPECT_EQ(s.named, NamedSpace::Srgb);
  EXPECT_EQ((*s.trc)[0], Trc::linear());
  s = space_of(rgb8({png_chunk("gAMA", be32s({45455}))}));
  EXPECT_EQ((*s.trc)[1], Trc::gamma(1.0f / (45455 / 100000.0f)));
  // cHRM lists x and y of white, red, green and blue, times 100000. Both sets share white (0.3127,
  // 0.3290) and blue, so red and green decide between sRGB and Display P3. Without gAMA the curve
  // falls back to sRGB.
  s = space_of(rgb8({png_chunk("cHRM", be32s({31270, 32900, 64000, 33000, 30000, 0, 15000, 6000}))}));
  EXPECT_EQ(s.named, NamedSpace::Srgb);
  s = space_of(rgb8({png_chunk("cHRM", be32s({31270, 32900, 68000, 32000, 26500, 69000, 15000, 6000}))}));
  EXPECT_EQ(s.named, NamedSpace::DisplayP3);
  EXPECT_EQ((*s.trc)[0], Trc::srgb());
  // cICP names BT.2020 primaries (9) and linear transfer (8). The gAMA beside it asks for about
  // 2.2, so a linear result proves that cICP wins.
  s = space_of(rgb8({png_chunk("cICP", {9, 8, 0, 1}), png_chunk("gAMA", be32s({45455}))}));
  EXPECT_EQ(s.named, NamedSpace::Rec2020);
  EXPECT_EQ((*s.trc)[0], Trc::linear());
  s = space_of(rgb8({png_chunk("sRGB", {0})}));
  EXPECT_EQ(s.origin, 1);
  s = space_of(rgb8({}));
  EXPECT_EQ(s.origin, 0);
}

TEST(PngDecode, Metadata) {
  const Bytes packet = bytes("<x:xmpmeta>hello</x:xmpmeta>");
  const Bytes compressed = codecs::testing::zlib(packet);
  // The 22 bytes are the 17-character keyword and its NUL, compression flag 1, method 0, and two
  // NULs for the empty language and translated keyword. The packet must come back inflated.
  auto d = codecs::png_codec::decode(
      rgb8({png_chunk("iTXt", concat({bytes(std::string_view("XML:com.adobe.xmp\0\x01\0\0\0", 22)), compressed}))}), {});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->xmp, packet);
  d = codecs::png_codec::decode(rgb8({png_chunk("tEXt", concat({bytes(std::string_view("XML:com.adobe.xmp\0", 18)), packet}))}), {});
  EXPECT_EQ(d->xmp, packet);
  const Bytes exif = codecs::testing::exif_block(6);
  // The returned block must lack the six-byte prefix that the chunk carried.
  d = codecs::png_codec::decode(rgb8({png_chunk("eXIf", concat({bytes(std::string_view("Exif\0\0", 6)), exif}))}), {});
  EXPECT_EQ(d->exif, exif);
  EXPECT_EQ(d->orientation, 6);
  const Bytes profile = codecs::icc::write_named(NamedSpace::AdobeRgb);
  // The five bytes are the profile name, its NUL and compression method 0; the deflated profile
  // follows.
  d = codecs::png_codec::decode(
      rgb8({png_chunk("iCCP", concat({bytes(std::string_view("icc\0\0", 5)), codecs::testing::zlib(profile)}))}), {});
  EXPECT_EQ(d->icc, profile);
  EXPECT_EQ(d->space.named, NamedSpace::AdobeRgb);
  EXPECT_EQ(d->space.origin, 2);
}

TEST(PngDecode, AnimatedPngGivesItsDefaultImage) {
  // The second frame holds the value 10 in fdAT, so getting 200 shows that the IDAT image was
  // used. The fcTL bodies have their proper 26 bytes but are all zero, so this also requires that
  // their contents don't cause a refusal.
  const Bytes file = concat({png_signature(), png_ihdr(1, 1, 8, 0), png_chunk("acTL", be32s({2, 0})),
                             png_chunk("fcTL", Bytes(26, 0)), png_idat({{200}}), png_chunk("fcTL", Bytes(26, 0)),
                             png_chunk("fdAT", concat({be32s({2}), codecs::testing::zlib({0, 10})})), kEnd});
  EXPECT_TRUE(codecs::png_codec::header(file));
  auto d = codecs::png_codec::decode(file, {});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->pixels.pixels[0][0], Trc::srgb().to_linear(200.0f / 255.0f));
}

TEST(PngDecode, Errors) {
  Bytes broken = rgb8({});
  // Offset 12 into the IDAT chunk skips length and type (8) and lands on the fifth byte of the
  // zlib stream, past its two-byte header.
  broken[8 + 25 + 12] ^= 0xFF;  // inside the compressed image data
  auto d = codecs::png_codec::decode(broken, {});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), codecs::Error::Kind::Malformed);
  codecs::DecodeOptions small;
  // One less than the 4 x 4 = 16 pixels of the image, so the caller's limit is tested right at its
  // edge.
  small.max_pixels = 15;
  EXPECT_EQ(codecs::png_codec::decode(concat({png_signature(), png_ihdr(4, 4, 8, 0), png_idat({{0, 0, 0, 0}}), kEnd}),
                                      small)
                .error()
                .message(),
            "image too large: 4\u00d74");
}

}  // namespace
