// WebP, GIF and BMP.
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <webp/encode.h>

#include <cstring>

#include "codecs/codecs.hpp"
#include "codecs/icc.hpp"
#include "codecs/other.hpp"
#include "codecs/testing.hpp"
#include "codecs/webp.hpp"

namespace {

using codecs::testing::bytes;
using codecs::testing::concat;
using Bytes = std::vector<std::uint8_t>;
using Format = codecs::sniff::Format;

// Low byte first, the order of both RIFF sizes and BMP fields.
Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}
Bytes le16(std::uint16_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }

// ---- WebP

Bytes riff_chunk(std::string_view fourcc, const Bytes& data) {
  // The size field leaves out the padding byte: 5 bytes of data are written with size 5 but take 6
  // bytes.
  Bytes out = concat({bytes(fourcc), le32(static_cast<std::uint32_t>(data.size())), data});
  if (data.size() % 2) out.push_back(0);
  return out;
}

Bytes riff(const std::vector<Bytes>& chunks) {
  Bytes body = bytes("WEBP");
  for (const auto& c : chunks) body.insert(body.end(), c.begin(), c.end());
  // The RIFF size counts "WEBP" and the chunks, not the 8 bytes in front of them.
  return concat({bytes("RIFF"), le32(static_cast<std::uint32_t>(body.size())), body});
}

// image_chunk: the VP8 or VP8L chunk of a freshly encoded 4 x 3 picture.
Bytes image_chunk(bool alpha) {
  std::vector<std::uint8_t> rgba(4 * 3 * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = 200;
    rgba[i + 1] = static_cast<std::uint8_t>(i);
    rgba[i + 2] = 30;
    rgba[i + 3] = alpha ? 100 : 255;
  }
  std::uint8_t* out = nullptr;
  // The picture with alpha is encoded losslessly so that its alpha of 100 comes back exactly; the
  // opaque one goes through the lossy encoder. 16 is the row stride, 4 pixels of 4 bytes.
  const std::size_t n = alpha ? WebPEncodeLosslessRGBA(rgba.data(), 4, 3, 16, &out)
                              : WebPEncodeRGBA(rgba.data(), 4, 3, 16, 90, &out);
  // Copied before WebPFree, since the encoder's buffer belongs to the library.
  Bytes file(out, out + n);
  WebPFree(out);
  return Bytes(file.begin() + 12, file.end());  // after "RIFF", size, "WEBP"
}

Bytes vp8x(std::uint8_t flags) {
  // The flags byte and three reserved bytes, then the canvas width and height less one in 24 bits
  // each: 3 and 2 stand for 4 x 3.
  return riff_chunk("VP8X", concat({Bytes{flags, 0, 0, 0}, Bytes{3, 0, 0}, Bytes{2, 0, 0}}));
}

TEST(WebP, HeaderScan) {
  EXPECT_EQ(codecs::webp::header(riff({vp8x(0x20), riff_chunk("ICCP", Bytes(5, 1))})).error().message(),
            "malformed WebP data: no image data");
  Bytes truncated = riff({image_chunk(true)});
  // The chunk still states its full size, so its data now runs past the end of the file.
  truncated.resize(truncated.size() - 3);
  EXPECT_EQ(codecs::webp::header(truncated).error().message(), "malformed WebP data: truncated image data");
  // An odd-sized chunk is followed by a padding byte before the image.
  const Bytes padded = riff({vp8x(0x08), riff_chunk("EXIF", codecs::testing::exif_block(5)), image_chunk(false)});
  auto h = codecs::webp::header(padded);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->width, 4u);
  EXPECT_EQ(h->orientation, 5);
}

TEST(WebP, DecodeWithMetadata) {
  const Bytes exif = codecs::testing::exif_block(6);
  const Bytes icc = codecs::icc::write_named(codecs::space::NamedSpace::DisplayP3);
  for (bool prefixed : {false, true}) {
    // EXIF data may or may not start with the "Exif" prefix; both forms must give the same exif
    // bytes and orientation below.
    const Bytes exif_chunk = prefixed ? concat({bytes(std::string_view("Exif\0\0", 6)), exif}) : exif;
    // The flags announce, in order, a profile, alpha, EXIF and XMP.
    const Bytes file = riff({vp8x(0x20 | 0x10 | 0x08 | 0x04), riff_chunk("ICCP", icc), image_chunk(true),
                             riff_chunk("EXIF", exif_chunk), riff_chunk("XMP ", concat({bytes("<a\xFF>"), Bytes(3, 0)}))});
    auto d = codecs::decode(file, {});
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_TRUE(d->has_alpha);
    EXPECT_NEAR(d->alpha->pixels[0], 100.0f / 255.0f, 1e-6f);
    EXPECT_EQ(d->exif, exif);
    EXPECT_EQ(d->orientation, 6);
    // The byte 0xFF is not valid UTF-8 and comes back as the replacement character, while the
    // three zero bytes at the end are dropped.
    EXPECT_EQ(d->xmp, bytes("<a\xEF\xBF\xBD>"));
    EXPECT_EQ(d->space.named, codecs::space::NamedSpace::DisplayP3);
    EXPECT_EQ(codecs::read_header(file)->orientation, 6);
  }
  auto lossy = codecs::decode(riff({image_chunk(false)}), {});
  ASSERT_TRUE(lossy);
  EXPECT_FALSE(lossy->has_alpha);
  // An unreadable profile leaves the picture untagged.
  auto bad_icc = codecs::decode(riff({vp8x(0x20), riff_chunk("ICCP", bytes("junk")), image_chunk(false)}), {});
  ASSERT_TRUE(bad_icc);
  EXPECT_EQ(bad_icc->space.origin, 4);
  // The container is sound but the image data is not, so the error must be Malformed.
  EXPECT_EQ(codecs::decode(riff({riff_chunk("VP8 ", Bytes(20, 7))}), {}).error().kind(),
            codecs::Error::Kind::Malformed);
}

// ---- GIF

struct GifSink {
  Bytes out;
};
// giflib's write callback, which must return the number of bytes taken; fewer would count as a
// failed write.
int gif_write(GifFileType* g, const GifByteType* data, int n) {
  auto* s = static_cast<GifSink*>(g->UserData);
  s->out.insert(s->out.end(), data, data + n);
  return n;
}

// gif: a GIF of the given screen with 2 x 2 frames at (1, 1); the first
// frame's index 1 is transparent; optionally an ICC profile extension.
Bytes gif(int screen_w, int screen_h, int frames, const Bytes& icc = {}) {
  // Filled through gif_write. The file's last bytes are written on closing, so out is complete
  // only after EGifCloseFile.
  GifSink sink;
  int error = 0;
  GifFileType* g = EGifOpen(&sink, gif_write, &error);
  GifColorType colours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  EGifSetGifVersion(g, true);
  EGifPutScreenDesc(g, screen_w, screen_h, 2, 0, map);
  if (!icc.empty()) {
    EGifPutExtensionLeader(g, APPLICATION_EXT_FUNC_CODE);
    EGifPutExtensionBlock(g, 11, "ICCRGBG1012");
    // A sub-block's length is one byte, so the profile is cut into pieces of at most 255: 600
    // bytes would go as 255, 255 and 90.
    for (std::size_t at = 0; at < icc.size(); at += 255)
      EGifPutExtensionBlock(g, static_cast<int>(std::min<std::size_t>(255, icc.size() - at)), icc.data() + at);
    EGifPutExtensionTrailer(g);
  }
  for (int f = 0; f < frames; ++f) {
    // The packed byte 1 sets the transparency flag, the next two are a zero delay, and the last is
    // the index.
    const GifByteType gce[4] = {1, 0, 0, 1};  // transparent index 1
    EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, gce);
    EGifPutImageDesc(g, 1, 1, 2, 2, false, nullptr);
    // The frames differ in their first pixel, red in the first and blue in later ones, so a test
    // can tell which frame was decoded.
    GifPixelType row0[2] = {static_cast<GifPixelType>(f == 0 ? 0 : 2), 1};
    GifPixelType row1[2] = {2, 3};
    EGifPutLine(g, row0, 2);
    EGifPutLine(g, row1, 2);
  }
  EGifCloseFile(g, &error);
  GifFreeMapObject(map);
  return sink.out;
}

// The picture is the first frame where it lies on the logical screen: the
// rest of the screen, which would stay transparent, is left out (a file
// may claim a screen of gigapixels for a frame of one pixel).
TEST(Gif, FirstFrameCutFromTheScreen) {
  const Bytes icc = codecs::icc::write_named(codecs::space::NamedSpace::AdobeRgb);
  // The frames lie at (1, 1) on a screen of 4 x 3, so a result of 2 x 2 shows that the screen's
  // size was not used.
  const Bytes file = gif(4, 3, 2, icc);
  auto d = codecs::decode(file, {});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->format, Format::Gif);
  EXPECT_EQ(d->width, 2u);
  EXPECT_EQ(d->height, 2u);
  EXPECT_EQ(d->source_width, 2u);
  ASSERT_TRUE(d->has_alpha);
  const auto px = d->to_srgb8();
  EXPECT_EQ(px.pixels[0], (raster::Rgba8{255, 0, 0, 255}));      // first frame's red
  // Only alpha is compared, as the colour under a transparent pixel is of no interest here.
  EXPECT_EQ(px.pixels[1][3], 0);                                 // transparent index
  EXPECT_EQ(px.pixels[3], (raster::Rgba8{255, 255, 255, 255}));
  // Equality shows that the profile's sub-blocks were joined without their length bytes.
  EXPECT_EQ(d->icc, icc);
  auto h = codecs::read_header(file);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->width, 2u);
  EXPECT_EQ(h->height, 2u);
  EXPECT_EQ(h->format, Format::Gif);
}

TEST(Gif, ScreenSizeCheckedFirst) {
  // The frame itself is only 2 x 2, so the refusal can come only from the screen's 2.5 thousand
  // million pixels.
  EXPECT_EQ(codecs::decode(gif(50000, 50000, 1), {}).error().message(), "image too large: 50000\u00d750000");
  EXPECT_EQ(codecs::other::decode(gif(4, 3, 1), Format::Png, {}).error().message(),
            "Png decoding is not supported: not handled by this decoder");
  Bytes cut = gif(4, 3, 1);
  // The header takes 13 bytes and the four colours 12, so 30 bytes end inside the first frame's
  // graphics extension.
  cut.resize(30);
  EXPECT_EQ(codecs::decode(cut, {}).error().format(), Format::Gif);
}

// ---- BMP

Bytes bmp(std::uint32_t header, std::int32_t w, std::int32_t h, std::uint16_t bpp, std::uint32_t compression,
          const Bytes& extra, const Bytes& pixels) {
  // Builds the 40-byte header fields, then pads with zeros or cuts to the length asked. extra,
  // meaning masks or a palette, goes between the header and the pixels, and the pixel offset
  // counts it.
  Bytes info = concat({le32(header), le32(static_cast<std::uint32_t>(w)), le32(static_cast<std::uint32_t>(h)), le16(1),
                       le16(bpp), le32(compression), le32(static_cast<std::uint32_t>(pixels.size())), le32(2835),
                       le32(2835), le32(0), le32(0)});
  info.resize(header, 0);
  const Bytes head = concat({info, extra});
  const auto offset = static_cast<std::uint32_t>(14 + head.size());
  return concat({bytes("BM"), le32(offset + static_cast<std::uint32_t>(pixels.size())), le32(0), le32(offset), head,
                 pixels});
}

TEST(Bmp, Layouts) {
  // 24-bit, bottom-up, rows padded to four bytes.
  auto d = codecs::decode(bmp(40, 1, 2, 24, 0, {}, {1, 2, 3, 0, 10, 20, 30, 0}), {});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_FALSE(d->has_alpha);
  // The first stored row is the bottom one, so the top pixel comes from the second row, 10, 20,
  // 30, read as blue, green, red.
  EXPECT_EQ(d->to_srgb8().pixels[0], (raster::Rgba8{30, 20, 10, 255}));
  EXPECT_EQ(d->to_srgb8().pixels[1], (raster::Rgba8{3, 2, 1, 255}));

  // 32-bit with an alpha mask (version 4 header), top-down.
  const Bytes masks = concat({le32(0x00FF0000), le32(0x0000FF00), le32(0x000000FF), le32(0xFF000000)});
  d = codecs::decode(
      [&] {
        Bytes b = bmp(108, 1, -1, 32, 3, {}, {5, 6, 7, 128});
        // The masks belong inside this longer header, at byte 54 of the file, so they are written
        // over its zero padding rather than passed as extra.
        std::copy(masks.begin(), masks.end(), b.begin() + 14 + 40);
        return b;
      }(),
      {});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->has_alpha);
  EXPECT_EQ(d->to_srgb8().pixels[0], (raster::Rgba8{7, 6, 5, 128}));

  // 16-bit 5-6-5 bit fields after a 40-byte header.
  d = codecs::decode(bmp(40, 1, 1, 16, 3, concat({le32(0xF800), le32(0x07E0), le32(0x001F)}), {0x1F, 0xF8, 0, 0}), {});
  ASSERT_TRUE(d) << d.error().message();
  // The pixel is 0xF81F: red 31 and blue 31 of 31 scale to 255, and green is 0.
  EXPECT_EQ(d->to_srgb8().pixels[0], (raster::Rgba8{255, 0, 255, 255}));

  // 8-bit palette and its run-length form.
  const Bytes palette = concat({Bytes{0, 0, 255, 0}, Bytes{255, 0, 0, 0}});
  // Palette entries are stored blue first, so index 0 is red and index 1 is blue. The fourth pixel
  // byte pads the row.
  d = codecs::decode(bmp(40, 3, 1, 8, 0, palette, {1, 0, 1, 0}), {});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->to_srgb8().pixels[0], (raster::Rgba8{0, 0, 255, 255}));
  EXPECT_EQ(d->to_srgb8().pixels[1], (raster::Rgba8{255, 0, 0, 255}));
  // 2, 1 draws two pixels of index 1, and 0, 1 ends the picture, so the third pixel is never drawn
  // and keeps the first palette colour, red.
  d = codecs::decode(bmp(40, 3, 1, 8, 1, palette, {2, 1, 0, 1, 0, 0, 0, 1}), {});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->to_srgb8().pixels[1], (raster::Rgba8{0, 0, 255, 255}));
  EXPECT_EQ(d->to_srgb8().pixels[2], (raster::Rgba8{255, 0, 0, 255}));

  // 1-bit.
  d = codecs::decode(bmp(40, 3, 1, 1, 0, palette, {0b01000000, 0, 0, 0}), {});
  ASSERT_TRUE(d);
  // The first pixel is the byte's highest bit, so the set bit is pixel 1, which has index 1, blue.
  EXPECT_EQ(d->to_srgb8().pixels[1], (raster::Rgba8{0, 0, 255, 255}));
}

TEST(Bmp, Refusals) {
  // Two rows of 2 pixels need 8 bytes each once padded, 16 in all, and the file has 3.
  EXPECT_EQ(codecs::decode(bmp(40, 2, 2, 24, 0, {}, {1, 2, 3}), {}).error().message(),
            "malformed Bmp data: truncated image data");
  EXPECT_EQ(codecs::decode(bmp(40, 0, 2, 24, 0, {}, {}), {}).error().message(), "malformed Bmp data: zero dimension");
  // This refusal comes before the pixel data is looked at, so the file can leave it empty.
  EXPECT_EQ(codecs::decode(bmp(40, 2, 2, 24, 4, {}, {}), {}).error().message(),
            "Bmp decoding is not supported: BMP with embedded JPEG or PNG data");
  // With no pixel data at all, the size message shows that the pixel limit is tested before the
  // missing rows.
  EXPECT_EQ(codecs::decode(bmp(40, 60000, 60000, 24, 0, {}, {}), {}).error().message(),
            "image too large: 60000\u00d760000");
}

}  // namespace
