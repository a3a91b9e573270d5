#include "codecs/tiff_codec.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "base/counting_new.hpp"
#include "base/testing.hpp"
#include "codecs/testing.hpp"

namespace {

using codecs::space::Trc;
using codecs::testing::bytes;
using tiff::Value;
using tiff::writer::IfdBuilder;
using Bytes = std::vector<std::uint8_t>;

// image: a one-strip uncompressed TIFF.
struct Spec {
  std::uint32_t width = 1, height = 1;
  std::vector<std::uint16_t> bits{8};
  std::uint16_t photometric = 1;
  std::uint16_t spp = 1;
  std::uint16_t format = 1;
  std::uint16_t planar = 1;
  std::uint16_t compression = 1;
  Bytes data;
};

IfdBuilder ifd(const Spec& s) {
  IfdBuilder b;
  b.set(256, Value::longs({s.width}));
  b.set(257, Value::longs({s.height}));
  b.set(258, Value::shorts(s.bits));
  b.set(259, Value::shorts({s.compression}));
  b.set(262, Value::shorts({s.photometric}));
  b.set(277, Value::shorts({s.spp}));
  b.set(284, Value::shorts({s.planar}));
  b.set(339, Value::shorts(std::vector<std::uint16_t>(s.spp, s.format)));
  if (s.planar == 2 && s.spp > 1) {
    // One strip per plane.
    std::vector<Bytes> planes;
    const std::size_t n = s.data.size() / s.spp;
    for (std::size_t p = 0; p < s.spp; ++p) planes.emplace_back(s.data.begin() + p * n, s.data.begin() + (p + 1) * n);
    b.set_image(tiff::writer::StripData{s.height, planes});
  } else {
    b.set_image(tiff::writer::StripData{s.height, {s.data}});
  }
  return b;
}

Bytes file(const IfdBuilder& b) { return codecs::testing::tiff_file({b}, true); }

// jpeg_ycbcr: the Spec of a w x h JPEG-compressed YCbCr image (its data
// left to the caller).
Spec jpeg_ycbcr(std::uint32_t w, std::uint32_t h) {
  Spec y;
  y.width = w;
  y.height = h;
  y.bits = {8, 8, 8};
  y.photometric = 6;
  y.spp = 3;
  y.compression = 7;
  return y;
}

codecs::Decoded decode(const Bytes& f) {
  auto d = codecs::tiff_codec::decode(f, {});
  if (!d) throw std::runtime_error(d.error().message());
  return std::move(*d);
}

float srgb16(std::uint32_t v) { return Trc::srgb().to_linear(static_cast<float>(v) / 65535.0f); }
float srgb8(std::uint32_t v) { return Trc::srgb().to_linear(static_cast<float>(v) / 255.0f); }

template <class T>
Bytes raw_of(std::initializer_list<T> values) {
  Bytes out(values.size() * sizeof(T));
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

TEST(TiffUnpack, SubByteSamples) {
  // width 10, 1 bit: two bytes per row, the last six bits padding.
  auto one = codecs::tiff_codec::unpack(Bytes{0b10110000, 0b01111111, 0xFF, 0x00}, 10, 2, 1, 1, true);
  ASSERT_TRUE(one);
  EXPECT_EQ(std::vector<std::uint8_t>(one->begin(), one->begin() + 10),
            (std::vector<std::uint8_t>{255, 0, 255, 255, 0, 0, 0, 0, 0, 255}));
  EXPECT_EQ((*one)[10], 255);
  EXPECT_EQ((*one)[19], 0);
  auto four = codecs::tiff_codec::unpack(Bytes{0x1F}, 1, 1, 2, 4, true);
  EXPECT_EQ((*four)[0], 17);
  EXPECT_EQ((*four)[1], 255);
  auto two = codecs::tiff_codec::unpack(Bytes{0b01100000}, 2, 1, 1, 2, true);
  EXPECT_EQ((*two)[0], 85);
  EXPECT_EQ((*two)[1], 170);
  auto index = codecs::tiff_codec::unpack(Bytes{0x3F}, 2, 1, 1, 4, false);
  EXPECT_EQ((*index)[1], 15);
  EXPECT_EQ(codecs::tiff_codec::unpack(Bytes{0}, 2, 1, 1, 3, true).error().message(),
            "Tiff decoding is not supported: TIFF samples of 3, 5, 6 or 7 bits");
  EXPECT_EQ(codecs::tiff_codec::unpack(Bytes{0}, 10, 2, 1, 1, true).error().message(),
            "malformed Tiff data: sample buffer too short");
}

TEST(TiffUnpack, PlanesAndChannels) {
  codecs::convert::Raw planar = raster::Pixels<std::uint8_t>{1, 2, 3, 4, 5, 6};
  auto chunky = std::get<raster::Pixels<std::uint8_t>>(codecs::tiff_codec::interleave(planar, 2, 3));
  EXPECT_EQ(std::vector<std::uint8_t>(chunky.begin(), chunky.end()), (std::vector<std::uint8_t>{1, 3, 5, 2, 4, 6}));
  codecs::convert::Raw five = raster::Pixels<std::uint16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  auto kept = std::get<raster::Pixels<std::uint16_t>>(codecs::tiff_codec::select_channels(five, 2, 5, 4));
  EXPECT_EQ(std::vector<std::uint16_t>(kept.begin(), kept.end()), (std::vector<std::uint16_t>{1, 2, 3, 4, 6, 7, 8, 9}));
  codecs::convert::Raw short_list = raster::Pixels<float>{1, 2};
  EXPECT_EQ(std::get<raster::Pixels<float>>(codecs::tiff_codec::interleave(short_list, 2, 3)).size(), 2u);
}

TEST(TiffDecode, SampleTypes) {
  struct Case {
    std::uint16_t bits, format;
    Bytes data;
    float want;
  } cases[] = {
      {32, 1, raw_of<std::uint32_t>({0x12345678}), srgb16(0x1234)},
      {64, 1, raw_of<std::uint64_t>({0xFFFF000000000000ull}), srgb16(65535)},
      {16, 2, raw_of<std::int16_t>({-5}), 0.0f},
      {16, 2, raw_of<std::int16_t>({32767}), srgb16(65534)},
      {8, 2, raw_of<std::int8_t>({127}), srgb8(254)},
      {32, 2, raw_of<std::int32_t>({1 << 30}), srgb16(32768)},
      {32, 3, raw_of<float>({0.25f}), 0.25f},
      {64, 3, raw_of<double>({0.125}), 0.125f},
      {16, 3, raw_of<std::uint16_t>({0x3C00}), 1.0f},  // half-precision 1.0
  };
  for (const auto& c : cases) {
    Spec s;
    s.bits = {c.bits};
    s.format = c.format;
    s.data = c.data;
    const auto d = decode(file(ifd(s)));
    EXPECT_FLOAT_EQ(d.pixels.pixels[0][0], c.want) << c.bits << "/" << c.format;
    EXPECT_EQ(d.float_samples, c.format == 3);
  }
}

TEST(TiffDecode, LayoutsPlanarAndAlpha) {
  Spec rgb;
  rgb.width = 2;
  rgb.bits = {8, 8, 8};
  rgb.photometric = 2;
  rgb.spp = 3;
  rgb.planar = 2;
  rgb.data = {10, 20, 30, 40, 50, 60};
  auto d = decode(file(ifd(rgb)));
  EXPECT_EQ(d.pixels.pixels[0], (raster::Rgb{srgb8(10), srgb8(30), srgb8(50)}));
  EXPECT_EQ(d.pixels.pixels[1], (raster::Rgb{srgb8(20), srgb8(40), srgb8(60)}));

  Spec sub = rgb;
  sub.bits = {4, 4, 4};
  sub.data = {0x12, 0x34, 0x56};
  EXPECT_EQ(codecs::tiff_codec::decode(file(ifd(sub)), {}).error().message(),
            "Tiff decoding is not supported: planar TIFF with samples narrower than a byte");
  Spec grey4;
  grey4.width = 2;
  grey4.bits = {4};
  grey4.planar = 2;
  grey4.data = {0x0F};
  EXPECT_EQ(decode(file(ifd(grey4))).pixels.pixels[1][0], 1.0f);
  Spec three;
  three.bits = {3};
  three.data = {0};
  EXPECT_EQ(codecs::tiff_codec::decode(file(ifd(three)), {}).error().message(),
            "Tiff decoding is not supported: TIFF samples of 3, 5, 6 or 7 bits");

  for (std::uint16_t extra : {0, 1, 2}) {
    Spec rgba;
    rgba.bits = {8, 8, 8, 8};
    rgba.photometric = 2;
    rgba.spp = 4;
    rgba.data = {100, 100, 100, 128};
    auto b = ifd(rgba);
    b.set(338, Value::shorts({extra}));
    auto a = decode(file(b));
    EXPECT_TRUE(a.has_alpha);
    EXPECT_FLOAT_EQ(a.pixels.pixels[0][0], extra == 1 ? srgb8(100) / (128.0f / 255.0f) : srgb8(100)) << extra;
  }

  Spec cmyk;
  cmyk.bits = {8, 8, 8, 8};
  cmyk.photometric = 5;
  cmyk.spp = 4;
  cmyk.data = {255, 0, 0, 0};
  d = decode(file(ifd(cmyk)));
  EXPECT_TRUE(d.cmyk);
  EXPECT_EQ(d.pixels.pixels[0], (raster::Rgb{0.0f, 1.0f, 1.0f}));

  Spec white_is_zero;
  white_is_zero.photometric = 0;
  white_is_zero.data = {0};
  EXPECT_EQ(decode(file(ifd(white_is_zero))).pixels.pixels[0][0], 1.0f);
}

TEST(TiffDecode, Palettes) {
  std::vector<std::uint16_t> map(768);
  for (std::size_t i = 0; i < map.size(); ++i) map[i] = static_cast<std::uint16_t>(i * 80);
  Spec p;
  p.photometric = 3;
  p.data = {255};
  auto b = ifd(p);
  b.set(320, Value::shorts(map));
  auto d = decode(file(b));
  EXPECT_EQ(d.pixels.pixels[0], (raster::Rgb{srgb16(255 * 80), srgb16(511 * 80), srgb16(767 * 80)}));
  EXPECT_EQ(d.bit_depth, 8);
  // libtiff does not read a ColorMap of the wrong length, and then treats
  // the palette image as grey.
  map.pop_back();
  b.set(320, Value::shorts(map));
  d = decode(file(b));
  EXPECT_TRUE(d.gray);
  EXPECT_EQ(d.pixels.pixels[0][0], 1.0f);

  std::vector<std::uint16_t> small(48);
  for (std::size_t i = 0; i < small.size(); ++i) small[i] = static_cast<std::uint16_t>(i * 1000);
  Spec p4;
  p4.bits = {4};
  p4.photometric = 3;
  p4.data = {0x10};
  auto b4 = ifd(p4);
  b4.set(320, Value::shorts(small));
  d = decode(file(b4));
  EXPECT_EQ(d.pixels.pixels[0], (raster::Rgb{srgb16(1000), srgb16(17000), srgb16(33000)}));
  EXPECT_EQ(d.bit_depth, 4);
}

TEST(TiffDecode, MetadataAndOrientation) {
  Spec s;
  s.data = {7};
  auto b = ifd(s);
  b.set(700, Value::byte({'<', 'x', 0xFF, '>', 0, 0, 0}));
  b.set(274, Value::shorts({9}));
  const auto f = file(b);
  auto d = decode(f);
  EXPECT_EQ(d.xmp, bytes("<x\xEF\xBF\xBD>"));
  EXPECT_EQ(d.orientation, 1);
  EXPECT_EQ(codecs::tiff_codec::header(f)->orientation, 1);
  b.set(274, Value::shorts({6}));
  EXPECT_EQ(decode(file(b)).orientation, 6);
  EXPECT_EQ(codecs::tiff_codec::header(file(b))->orientation, 6);
}

TEST(TiffDecode, JpegYCbCrAndRefusals) {
  Bytes rgb(16 * 16 * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i % 3 == 0 ? 200 : 40);
  Spec y = jpeg_ycbcr(16, 16);
  y.data = codecs::testing::jpeg(rgb, 16, 16, 3);
  auto b = ifd(y);
  b.set(530, Value::shorts({1, 1}));
  auto d = codecs::tiff_codec::decode(file(b), {});
  ASSERT_TRUE(d) << d.error().message();
  const auto px = d->to_srgb8().pixels[100];
  EXPECT_NEAR(px[0], 200, 6);
  EXPECT_NEAR(px[1], 40, 6);
  b.set(259, Value::shorts({5}));
  EXPECT_EQ(codecs::tiff_codec::decode(file(b), {}).error().message(),
            "Tiff decoding is not supported: uncompressed YCbCr TIFF");
  EXPECT_EQ(codecs::tiff_codec::header(file(b)).error().message(),
            "Tiff decoding is not supported: uncompressed YCbCr TIFF");
  Spec lab;
  lab.photometric = 8;
  lab.data = {0};
  EXPECT_EQ(codecs::tiff_codec::decode(file(ifd(lab)), {}).error().message(),
            "Tiff decoding is not supported: CIE L*a*b* TIFF");
}

// A tile that claims four million rows of a two-row image decodes its two
// rows in a tile buffer of that size.
TEST(TiffDecode, ATileLongerThanTheImageStaysSmall) {
  Spec g;
  g.width = 4;
  g.height = 2;
  auto b = ifd(g);
  Bytes rows(2 * 16, 0);
  rows[0] = 10;
  rows[16] = 200;
  b.set_image(tiff::writer::TileData{16, 4194320, {rows}});
  const Bytes f = file(b);
  std::expected<codecs::Decoded, codecs::Error> d;
  EXPECT_LT(base::testing::peak_bytes_during([&] { d = codecs::tiff_codec::decode(f, {}); }), std::size_t{1} << 20);
  ASSERT_TRUE(d) << d.error().message();
  const auto px = d->to_srgb8().pixels;
  ASSERT_EQ(px.size(), 8u);
  EXPECT_EQ(px[0][0], 10);
  EXPECT_EQ(px[4][0], 200);
}

// A tile's rows are read whole, however far past the image they reach: a
// tile far wider than its image (the inputs kept from fuzzing, and tiles
// made here) is refused by the header reader and the decoder before a
// buffer is sized from it. Tiles of a common size on a small image, tiles
// a little wider than a larger one, and subsampled YCbCr tiles (whose
// stored size is smaller than their decoded one) still decode.
// Strips of a few bytes that claim a large picture are refused by what
// their coding can give at the most (PackBits 64 bytes a byte, a JPEG strip
// a bit for each 8 x 8 block, LZW codes of nine bits at least, a row of a
// fax a bit at least) before anything is unpacked; strips as full as their
// coding allows decode.
TEST(TiffDecode, StripsTooSmallForTheirPictureAreRefusedUnread) {
  // packbits_runs: `pixels` grey values of 7 in runs of 128 (two bytes each).
  auto packbits_runs = [](std::uint64_t pixels) {
    Bytes out;
    for (std::uint64_t left = pixels; left > 0;) {
      const std::uint64_t run = std::min<std::uint64_t>(left, 128);
      out.push_back(static_cast<std::uint8_t>(257 - run));
      out.push_back(7);
      left -= run;
    }
    return out;
  };
  auto one_strip = [](std::uint32_t w, std::uint32_t h, std::uint16_t spp, std::uint16_t compression, Bytes data) {
    Spec sp;
    sp.width = w;
    sp.height = h;
    sp.spp = spp;
    sp.bits = std::vector<std::uint16_t>(spp, 8);
    sp.photometric = spp == 3 ? 2 : 1;
    sp.compression = compression;
    sp.data = std::move(data);
    return file(ifd(sp));
  };
  // fax: a bilevel strip (white is 0) coded with CCITT Group 3 or 4.
  auto fax = [](std::uint32_t w, std::uint32_t h, std::uint16_t compression, Bytes data) {
    Spec sp;
    sp.width = w;
    sp.height = h;
    sp.bits = {1};
    sp.photometric = 0;
    sp.compression = compression;
    sp.data = std::move(data);
    return file(ifd(sp));
  };
  // A white page in Group 4: each row the one bit of a row like the one
  // above it, then the end of the page; `cut` short to that many bytes.
  auto white_page = [](std::uint32_t rows, std::size_t cut = SIZE_MAX) {
    Bytes out((rows + 7) / 8, 0xff);
    for (std::uint8_t b : {0x00, 0x10, 0x01}) out.push_back(b);
    out.resize(std::min(out.size(), cut));
    return out;
  };
  const Bytes small_jpeg = codecs::testing::jpeg(Bytes(16 * 16 * 3, 90), 16, 16, 3);
  const struct {
    const char* name;
    Bytes file;
    std::string error;  // empty: decodes
  } cases[] = {
      {"PackBits, 100 bytes for 8000 x 8000 RGB", one_strip(8000, 8000, 3, 32773, Bytes(100, 0x81)),
       "malformed Tiff data: 100 bytes of image data cannot hold 8000\u00d78000 pixels"},
      {"PackBits, runs of 128 for 8000 x 2 grey", one_strip(8000, 2, 1, 32773, packbits_runs(16000)), ""},
      {"JPEG, a 16 x 16 frame's strip for 16000 x 16000", one_strip(16000, 16000, 3, 7, small_jpeg),
       "malformed Tiff data: " + std::to_string(small_jpeg.size()) + " bytes of image data cannot hold 16000\u00d716000 pixels"},
      {"LZW, 40 bytes for 8000 x 8000 grey", one_strip(8000, 8000, 1, 5, Bytes(40, 0x80)),
       "malformed Tiff data: 40 bytes of image data cannot hold 8000\u00d78000 pixels"},
      {"CCITT Group 4, 200 bytes of a white page for 16000 x 16000", fax(16000, 16000, 4, white_page(16000, 200)),
       "malformed Tiff data: 200 bytes of image data cannot hold 16000\u00d716000 pixels"},
      {"CCITT Group 4, 300 bytes of noise for 16000 x 16000", fax(16000, 16000, 4, Bytes(300, 0x5a)),
       "malformed Tiff data: 300 bytes of image data cannot hold 16000\u00d716000 pixels"},
      {"CCITT Group 4, a whole white page of 3000 x 3000", fax(3000, 3000, 4, white_page(3000)), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto h = codecs::tiff_codec::header(c.file);
    if (c.error.empty()) {
      ASSERT_TRUE(h) << h.error().message();
      auto d = codecs::tiff_codec::decode(c.file, {});
      EXPECT_TRUE(d) << d.error().message();
      continue;
    }
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), c.error);
    const std::size_t held = base::testing::peak_bytes_during([&] {
      auto d = codecs::tiff_codec::decode(c.file, {});
      EXPECT_FALSE(d);
      if (!d) {
        EXPECT_EQ(d.error().message(), c.error);
      }
    });
    EXPECT_LT(held, std::size_t{1} << 20);
  }
}

TEST(TiffDecode, ATileFarWiderThanTheImageIsRefusedUnread) {
  const std::string refused = "malformed Tiff data: tile far wider than the image";
  struct Case {
    std::string name;
    Bytes file;
    bool decodes;
    std::optional<std::uint8_t> right_edge;  // the grey value of the image's last column
  };
  std::vector<Case> cases;
  for (const char* name :
       {"tile-wider-than-the-image", "tile-wider-than-the-image-many-samples", "tile-wider-than-the-image-128-mib"}) {
    const std::string s = base::testing::read_file(base::testing::source_dir() / "testdata/fuzz/imagetiff" / name);
    ASSERT_FALSE(s.empty()) << name;
    cases.push_back({name, Bytes(s.begin(), s.end()), false, std::nullopt});
  }
  // 8-bit grey, w x h, in one tile of tw x th whose rows hold their column.
  auto grey = [](std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th) {
    Spec g;
    g.width = w;
    g.height = h;
    auto b = ifd(g);
    Bytes tile(std::min<std::uint64_t>(std::uint64_t{tw} * th, 1u << 20));
    for (std::size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<std::uint8_t>(i % tw);
    b.set_image(tiff::writer::TileData{tw, th, {tile}});
    return file(b);
  };
  cases.push_back({"4 x 2 in a 256 x 256 tile", grey(4, 2, 256, 256), true, 3});
  cases.push_back({"600 x 16 in a 1024 x 16 tile", grey(600, 16, 1024, 16), true, static_cast<std::uint8_t>(599)});
  cases.push_back({"4 x 16 in a 2^21 x 16 tile", grey(4, 16, 1u << 21, 16), false, std::nullopt});
  {
    auto b = ifd(jpeg_ycbcr(12, 10));
    codecs::testing::JpegOptions o;
    o.subsample = true;
    b.set_image(tiff::writer::TileData{16, 16, {codecs::testing::jpeg(Bytes(16 * 16 * 3, 128), 16, 16, 3, o)}});
    b.set(530, Value::shorts({2, 2}));
    cases.push_back({"12 x 10 JPEG YCbCr 4:2:0 in a 16 x 16 tile", file(b), true, std::nullopt});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto h = codecs::tiff_codec::header(c.file);
    std::expected<codecs::Decoded, codecs::Error> d = std::unexpected(codecs::Error::unrecognised());
    EXPECT_LT(base::testing::peak_bytes_during([&] { d = codecs::tiff_codec::decode(c.file, {}); }),
              std::size_t{1} << 20);
    if (!c.decodes) {
      EXPECT_EQ(h ? std::string("read") : h.error().message(), refused);
      EXPECT_EQ(d ? std::string("decoded") : d.error().message(), refused);
      continue;
    }
    ASSERT_TRUE(h) << h.error().message();
    ASSERT_TRUE(d) << d.error().message();
    const auto px = d->to_srgb8();
    EXPECT_EQ(px.width, h->width);
    ASSERT_EQ(px.height, h->height);
    if (!c.right_edge) continue;
    EXPECT_EQ(px.pixels[px.width - 1][0], *c.right_edge);
    EXPECT_EQ(px.pixels.back()[0], *c.right_edge);
  }
}

TEST(TiffHeader, Checks) {
  Spec s;
  s.data = {1};
  auto b = ifd(s);
  b.set(259, Value::shorts({3}));
  EXPECT_EQ(codecs::tiff_codec::header(file(b)).error().message(), "Tiff decoding is not supported: compression method");
  b.entries.erase(259);
  EXPECT_TRUE(codecs::tiff_codec::header(file(b)));

  // Offsets are checked against the file's end, zero-length chunks excepted.
  IfdBuilder raw = ifd(s);
  raw.image.reset();
  raw.set(278, Value::longs({1}));
  raw.set(279, Value::longs({1}));
  raw.set(273, Value::longs({0}));
  const std::size_t length = file(raw).size();  // the same with any offset value
  raw.set(273, Value::longs({static_cast<std::uint32_t>(length)}));
  ASSERT_EQ(file(raw).size(), length);
  EXPECT_EQ(codecs::tiff_codec::header(file(raw)).error().message(),
            "malformed Tiff data: truncated: image data past the end of the file");
  // (libtiff replaces a byte count of 0 by an estimate from the image size,
  // so a zero count is no way around the check.)
  raw.set(279, Value::longs({0}));
  EXPECT_FALSE(codecs::tiff_codec::header(file(raw)));

  Spec big;
  big.width = 40000;
  big.height = 30000;
  big.data = {0};
  EXPECT_EQ(codecs::tiff_codec::header(file(ifd(big))).error().message(), "image too large: 40000\u00d730000");
  EXPECT_EQ(codecs::tiff_codec::decode(file(ifd(big)), {}).error().message(), "image too large: 40000\u00d730000");
}

}  // namespace
