/*
 * Builds small Photoshop documents field by field and checks what the reader makes of them. A test
 * changes the fields it cares about in a valid default, serialises the document, and compares
 * pixels, metadata or the exact error text. The serialiser works out the section lengths, so the
 * sections stay consistent whatever their content. The row decoder, the resource parser and the
 * header reader are also called directly where their behaviour differs from a full decode or is
 * easier to see alone. The writing side is not exercised here.
 */
#include "codecs/psd.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "codecs/testing.hpp"

namespace {

using codecs::testing::bytes;
using codecs::testing::concat;
using Bytes = std::vector<std::uint8_t>;

Bytes be(std::uint64_t v, int n) {
  Bytes out;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

// By default a version 1 RGB document of 2 x 1 pixels with 8-bit samples. The data starts empty,
// so a test must supply six bytes before it decodes.
struct Doc {
  int version = 1;
  std::uint16_t channels = 3;
  std::uint32_t width = 2, height = 1;
  std::uint16_t depth = 8, mode = 3;
  Bytes colour, resources;
  std::optional<std::int16_t> layer_count;  // none: an empty layer section
  std::uint16_t compression = 0;
  Bytes data;

  Bytes bytes() const {
    // Version 2 widens the layer section length and the layer info length inside it to 8 bytes;
    // the other section lengths stay at 4.
    const int l = version == 1 ? 4 : 8;
    Bytes layers;
    if (layer_count) layers = concat({be(2, l), be(static_cast<std::uint16_t>(*layer_count), 2)});
    return concat({codecs::testing::bytes("8BPS"), be(version, 2), Bytes(6, 0), be(channels, 2), be(height, 4),
                   be(width, 4), be(depth, 2), be(mode, 2), be(colour.size(), 4), colour, be(resources.size(), 4),
                   resources, be(layers.size(), l), layers, be(compression, 2), data});
  }
};

// An odd body gets a padding byte that the length does not count.
Bytes resource(std::uint16_t id, const Bytes& body) {
  Bytes out = concat({bytes("8BIM"), be(id, 2), Bytes{0, 0}, be(body.size(), 4), body});
  if (body.size() % 2) out.push_back(0);
  return out;
}

// Throws on a refusal, so the running test fails with the decoder's message instead of reading an
// empty result.
codecs::Decoded ok(const Doc& d) {
  auto r = codecs::psd::decode(d.bytes(), {});
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

TEST(Psd, RawRgbAndVersions) {
  Doc d;
  // Each plane holds two pixels, so the first pixel is (255, 0, 0) and the second (0, 128, 64).
  d.data = {255, 0, 0, 128, 0, 64};  // R plane, G plane, B plane
  for (int version : {1, 2}) {
    d.version = version;
    auto r = ok(d);
    EXPECT_EQ(r.to_srgb8().pixels[0], (raster::Rgba8{255, 0, 0, 255})) << version;
    EXPECT_EQ(r.to_srgb8().pixels[1], (raster::Rgba8{0, 128, 64, 255}));
  }
}

TEST(Psd, RunLengthRowsAndTheirTable) {
  Doc d;
  d.version = 2;
  d.width = 4;
  d.channels = 1;
  d.mode = 1;
  d.compression = 1;
  // Version 2 row counts are 4 bytes; a run of four 200s.
  d.data = concat({be(2, 4), Bytes{0xFD, 200}});
  EXPECT_EQ(ok(d).to_srgb8().pixels[3][0], 200);
  d.version = 1;
  d.data = concat({be(3, 2), Bytes{0x01, 10, 20}});  // a literal: two bytes, the rest stays zero
  auto r = ok(d);
  EXPECT_EQ(r.to_srgb8().pixels[1][0], 20);
  EXPECT_EQ(r.to_srgb8().pixels[2][0], 0);

  // A row of 100 bytes needs at least one two-byte packet, but the table gives it a single byte.
  d.width = 100;
  d.data = concat({be(1, 2), Bytes{0x00}});
  EXPECT_EQ(codecs::psd::decode(d.bytes(), {}).error().message(), "malformed Psd data: RLE row too short for its width");
  Bytes row(100, 0);
  // 0x7F announces 128 literal bytes, but only one follows. It is cut to that one, which fits, so
  // the call succeeds.
  EXPECT_EQ(codecs::psd::unpackbits(Bytes{0x7F, 1}, std::span(row).first(100)).has_value(), true);
  Bytes small(4);
  // 0x05 copies six bytes into a row of four.
  EXPECT_EQ(codecs::psd::unpackbits(Bytes{0x05, 1, 2, 3, 4, 5, 6}, small).error().message(),
            "malformed Psd data: RLE row overruns its width");
  // 0xFB is -5, a run of six, which also passes the end of the four-byte row.
  EXPECT_EQ(codecs::psd::unpackbits(Bytes{0xFB, 9}, small).error().message(),
            "malformed Psd data: RLE row overruns its width");
}

TEST(Psd, Transparency) {
  Doc d;
  d.channels = 4;
  d.width = 1;
  d.data = {10, 20, 30, 128};
  // The sign alone turns the fourth channel into alpha. With a count of 1, or with no count, the
  // same data decodes as opaque.
  d.layer_count = -1;
  auto r = ok(d);
  EXPECT_TRUE(r.has_alpha);
  EXPECT_NEAR(r.alpha->pixels[0], 128 / 255.0f, 1e-6f);
  d.layer_count = 1;
  EXPECT_FALSE(ok(d).has_alpha);
  d.layer_count.reset();
  EXPECT_FALSE(ok(d).has_alpha);

  Doc indexed;
  indexed.mode = 2;
  indexed.channels = 2;
  indexed.width = 1;
  // The flag and a second channel are both present, yet an indexed document must stay opaque. The
  // 50 in the data is never read.
  indexed.layer_count = -1;
  indexed.colour.assign(768, 0);
  indexed.colour[7] = 255;          // red of index 7
  indexed.colour[512 + 7] = 100;    // blue of index 7
  indexed.data = {7, 50};
  r = ok(indexed);
  EXPECT_FALSE(r.has_alpha);
  EXPECT_EQ(r.to_srgb8().pixels[0], (raster::Rgba8{255, 0, 100, 255}));
  // One byte short of the three 256-byte tables.
  indexed.colour.resize(767);
  EXPECT_EQ(codecs::psd::decode(indexed.bytes(), {}).error().message(), "malformed Psd data: bad indexed palette");
}

TEST(Psd, CmykIsInverted) {
  Doc d;
  d.mode = 4;
  d.channels = 4;
  d.width = 1;
  // Stored 255 means no ink, so four full values give white.
  d.data = {255, 255, 255, 255};
  EXPECT_EQ(ok(d).to_srgb8().pixels[0], (raster::Rgba8{255, 255, 255, 255}));
  d.depth = 16;
  // Two bytes a sample: cyan is stored as 0, which is full ink, and the other three inks are
  // absent.
  d.data = {0, 0, 255, 255, 255, 255, 255, 255};  // full cyan
  EXPECT_EQ(ok(d).to_srgb8().pixels[0], (raster::Rgba8{0, 255, 255, 255}));
}

TEST(Psd, Resources) {
  const Bytes exif = codecs::testing::exif_block(6);
  Doc d;
  d.width = 1;
  d.data = {1, 2, 3};
  // The EXIF block carries the optional prefix and the XMP block ends in three zero bytes. The
  // result must contain neither.
  d.resources = concat({resource(0x0422, concat({bytes(std::string_view("Exif\0\0", 6)), exif})),
                        resource(0x0424, concat({bytes("<x/>"), Bytes(3, 0)}))});
  auto r = ok(d);
  EXPECT_EQ(r.exif, exif);
  EXPECT_EQ(r.xmp, bytes("<x/>"));
  EXPECT_EQ(r.orientation, 6);
  EXPECT_EQ(codecs::psd::header(d.bytes())->orientation, 6);
  // The same EXIF block without the prefix must give the same bytes.
  d.resources = resource(0x0422, exif);
  EXPECT_EQ(ok(d).exif, exif);
  // A block that runs past the section stops the parse quietly.
  const auto partial = codecs::psd::resources(concat({resource(0x0424, bytes("<a/>")), bytes("8BIM\x04\x0F"), Bytes{0, 0, 0, 0, 0, 99}}));
  EXPECT_EQ(partial.xmp, "<a/>");
  // The second block claims 99 bytes and none follow. It is left out, while the block before it is
  // kept.
  EXPECT_FALSE(partial.icc);
}

TEST(Psd, Refusals) {
  struct Case {
    std::function<void(Doc&)> change;
    std::string message;
  } cases[] = {
      {[](Doc& d) { d.depth = 1; d.mode = 3; }, "Psd decoding is not supported: 1-bit bitmap PSD"},
      {[](Doc& d) { d.depth = 4; }, "malformed Psd data: bad depth"},
      {[](Doc& d) { d.mode = 9; }, "Psd decoding is not supported: Lab PSD"},
      {[](Doc& d) { d.mode = 5; }, "malformed Psd data: unknown colour mode"},
      {[](Doc& d) { d.mode = 0; }, "malformed Psd data: unknown colour mode"},
      {[](Doc& d) { d.channels = 2; }, "malformed Psd data: too few channels"},
      {[](Doc& d) { d.channels = 57; }, "malformed Psd data: bad channel count"},
      {[](Doc& d) { d.compression = 2; }, "Psd decoding is not supported: ZIP-compressed merged image data"},
      {[](Doc& d) { d.data.pop_back(); }, "malformed Psd data: truncated"},
      {[](Doc& d) { d.width = 0; }, "malformed Psd data: zero dimension"},
  };
  for (const auto& c : cases) {
    Doc d;
    d.data = {1, 2, 3, 4, 5, 6};
    // Six bytes fill the default document exactly, so each case fails through its own change.
    // Removing one byte is enough for truncation.
    c.change(d);
    EXPECT_EQ(codecs::psd::decode(d.bytes(), {}).error().message(), c.message);
  }
  EXPECT_EQ(codecs::psd::decode(bytes("8BPX\0\x01"), {}).error().message(), "malformed Psd data: bad signature");
  // The explicit length keeps the zero byte, at which a plain literal would end. Six bytes are
  // enough to judge the version.
  EXPECT_EQ(codecs::psd::decode(bytes(std::string_view("8BPS\0\x03", 6)), {}).error().message(),
            "malformed Psd data: bad version");
  EXPECT_EQ(codecs::psd::decode(bytes(std::string_view("8BPS\0\x01\0\0\0", 9)), {}).error().message(),
            "malformed Psd data: truncated");
}

TEST(Psd, HeaderChecksEveryChannel) {
  // A fourth channel the decoder never reads is cut short.
  Doc d;
  d.channels = 4;
  // Four channels of two pixels need eight bytes. The decoder reads only the first six, for red,
  // green and blue, while the header reader wants all eight.
  d.data = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_TRUE(codecs::psd::decode(d.bytes(), {}));
  EXPECT_EQ(codecs::psd::header(d.bytes()).error().message(), "malformed Psd data: truncated");
  d.data.push_back(8);
  auto h = codecs::psd::header(d.bytes());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->width, 2u);
}

}  // namespace
