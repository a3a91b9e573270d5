// The encoder front, JPEG export, and the PNG, TIFF, WebP and PSD writers.
#include "codecs/encode.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstring>

#include "base/testing.hpp"
#include "codecs/codecs.hpp"
#include "codecs/icc.hpp"
#include "codecs/jpeg.hpp"
#include "meta/extract.hpp"
#include "meta/xmp.hpp"
#include "codecs/psd.hpp"
#include "codecs/testing.hpp"

namespace {

using codecs::encode::EncodeImage;
using codecs::encode::EncodeMeta;
using Bytes = std::vector<std::uint8_t>;

// find: an iterator to the first occurrence of needle in b.
Bytes::const_iterator find(const Bytes& b, const Bytes& needle) {
  // Yields b.end() when the needle is missing, so a caller must assert before it dereferences. On
  // a hit it points at the needle's first byte: after a four-letter chunk type the chunk data
  // start at +4.
  return std::search(b.begin(), b.end(), needle.begin(), needle.end());
}

// Passes a span and not a copy, so the vector must outlive the use of the result. A temporary
// vector is fine when the encoder call sits in the same full expression. T chooses the sample
// type: bytes, 16-bit or float.
template <class T>
EncodeImage image(const std::vector<T>& s, std::uint32_t w, std::uint32_t h, std::uint8_t c) {
  return EncodeImage{std::span<const T>(s), w, h, c};
}

// Values wrap at 256: sample 19 is 247 and sample 20 is 260 - 256 = 4. As 13 is odd, no value
// returns within 256 samples, so shifted or swapped samples show up in a comparison.
Bytes ramp(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13);
  return b;
}

// Folds success and failure into one string, so a single EXPECT_EQ covers both and prints the
// error text when a call that should succeed does not.
std::string message(const std::expected<Bytes, codecs::Error>& r) { return r ? "ok" : r.error().message(); }

TEST(EncodeFront, Validation) {
  // A 2 x 2 image with four channels needs 16 samples: 15 is refused, while 17 passes because a
  // surplus is allowed.
  const Bytes fifteen(15), seventeen = ramp(17);
  EXPECT_EQ(message(codecs::encode::encode_jpeg(image(fifteen, 2, 2, 4), 90, 0, {})),
            "encode error: sample buffer too short: 15 < 16");
  EXPECT_EQ(message(codecs::encode::encode_jpeg(image(seventeen, 2, 2, 4), 90, 0, {})), "ok");
  // Large enough for 2 x 2 x 5 = 20 samples, so the length cannot be what is refused and the
  // channel count has to be.
  const Bytes big(100);
  EXPECT_EQ(message(codecs::encode::encode_jpeg(image(big, 2, 2, 5), 90, 0, {})), "encode error: unsupported channel count 5");
  EXPECT_EQ(message(codecs::encode::encode_jpeg(image(big, 0, 10, 3), 90, 0, {})), "encode error: zero dimension");
  // Exactly 2 x 2 x 3 samples, which leaves the sample type as the only thing to refuse.
  const std::vector<std::uint16_t> wide(12);
  EXPECT_EQ(message(codecs::encode::encode_jpeg(image(wide, 2, 2, 3), 90, 0, {})), "encode error: JPEG needs 8-bit samples");
  // Serves both sides of the limit: exactly enough for a width of 65536, and three bytes more than
  // 65535 needs. JPEG stores each dimension in 16 bits.
  const Bytes row(65536 * 3);
  EXPECT_EQ(message(codecs::encode::encode_jpeg(image(row, 65536, 1, 3), 90, 0, {})),
            "encode error: JPEG dimensions are limited to 65535");
  EXPECT_EQ(message(codecs::encode::encode_jpeg(image(row, 65535, 1, 3), 90, 0, {})), "ok");
  const raster::Image<raster::Rgba8> rgba = raster::Image<raster::Rgba8>::filled(3, 2, {1, 2, 3, 4});
  const EncodeImage borrowed = EncodeImage::rgba8(rgba);
  // The length counts samples, not pixels: 3 x 2 x 4 = 24.
  EXPECT_EQ(borrowed.length(), 24u);
  EXPECT_EQ(borrowed.channels, 4);
}

TEST(EncodeJpeg, BackEndsAndGreyAlpha) {
  // Two channels are grey and alpha. JPEG has no place for the alpha, so at each chroma setting
  // the file must hold one component.
  const Bytes ga = ramp(40 * 30 * 2);
  for (std::uint8_t chroma : {0, 1, 2}) {
    auto f = codecs::encode::encode_jpeg(image(ga, 40, 30, 2), 90, chroma, {});
    ASSERT_TRUE(f);
    const auto m = codecs::jpeg::parse_markers(*f);
    EXPECT_EQ(m->components, 1) << int{chroma};
  }
  const Bytes rgb = ramp(48 * 16 * 3);
  auto f = codecs::encode::encode_jpeg(image(rgb, 48, 16, 3), 90, 1, {});
  ASSERT_TRUE(f);
  // 4:2:2: luma sampled 2 x 1 against chroma.
  const auto at = find(*f, Bytes{0xFF, 0xC0});
  ASSERT_NE(at, f->end());
  // Counted from the 0xFF of the frame header: marker 2 bytes, length 2, precision 1, height 2,
  // width 2, component count 1, first component id 1, then its sampling byte at 11. The high
  // nibble is horizontal, the low one vertical.
  EXPECT_EQ(*(at + 11), 0x21);
  EXPECT_TRUE(codecs::decode(*f, {}));
  // Quality 0 and 255 behave as 1 and 100 on both back ends.
  for (std::uint8_t chroma : {0, 1})
    EXPECT_EQ(codecs::encode::encode_jpeg(image(rgb, 48, 16, 3), 0, chroma, {}),
              codecs::encode::encode_jpeg(image(rgb, 48, 16, 3), 1, chroma, {}));
}

TEST(EncodeJpeg, MetadataSegments) {
  // The sizes sit on either side of the limit. A segment's 16-bit length counts its own two bytes,
  // leaving 65533 for the payload; the EXIF prefix takes 6 of those (65527 remain) and the XMP
  // prefix 29 (65504 remain).
  const Bytes exif_ok(65527, 1), exif_big(65528, 1), xmp_ok(65504, 'x'), xmp_big(65505, 'x');
  // An ICC segment spends 14 bytes on its header, so 65533 - 14 = 65519 profile bytes fit in one
  // and the next byte opens a second.
  const Bytes icc_one(65519, 3), icc_two(65520, 3);
  EncodeMeta m;
  // EncodeMeta holds spans, so the vectors above have to stay alive and unchanged for as long as m
  // is used.
  m.exif = std::span<const std::uint8_t>(exif_ok);
  EXPECT_TRUE(codecs::encode::jpeg_app_segments(m));
  m.exif = std::span<const std::uint8_t>(exif_big);
  EXPECT_EQ(codecs::encode::jpeg_app_segments(m).error().message(),
            "encode error: EXIF larger than one APP1 segment (64 KiB)");
  // The same refusal has to come through the full encoder, not just from the segment builder.
  EXPECT_EQ(message(codecs::encode::encode_jpeg(image(ramp(3), 1, 1, 3), 90, 1, m)),
            "encode error: EXIF larger than one APP1 segment (64 KiB)");
  // Clears the oversized EXIF, which would otherwise still fail the XMP checks below.
  m = {};
  m.xmp = std::span<const std::uint8_t>(xmp_ok);
  EXPECT_TRUE(codecs::encode::jpeg_app_segments(m));
  // A run of x characters is no XMP packet with properties to move out, so one byte too many is an
  // error here, unlike the real packet below.
  m.xmp = std::span<const std::uint8_t>(xmp_big);
  EXPECT_EQ(codecs::encode::jpeg_app_segments(m).error().message(),
            "encode error: XMP larger than one APP1 segment, and not one that can be split");
  // A packet larger than a segment goes as extended XMP, on both back ends:
  // the file reads back whole.
  meta::Metadata big;
  // More than two full payloads (2 x 65533 = 131066), so the caption cannot travel in fewer than
  // three chunks.
  big.caption = std::string(150000, 'c');
  big.title = "t";
  const std::string packet = meta::xmp::write_xmp(big, std::nullopt);
  m = {};
  // The span points into packet's own memory, so the string must outlive each use of m.
  m.xmp = std::span(reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size());
  auto split = codecs::encode::jpeg_app_segments(m);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->size(), 5u);  // JFIF, the standard packet and three chunks
  for (const auto& [marker, payload] : *split) EXPECT_LE(payload.size(), 65533u);
  for (std::uint8_t chroma : {0, 1}) {
    auto f = codecs::encode::encode_jpeg(image(ramp(3), 1, 1, 3), 90, chroma, m);
    ASSERT_TRUE(f) << f.error().message();
    const auto read = meta::extract(*f);
    EXPECT_EQ(read.caption, big.caption) << int{chroma};
    EXPECT_EQ(read.title, "t");
  }
  m = {};
  m.icc = std::span<const std::uint8_t>(icc_one);
  auto segs = codecs::encode::jpeg_app_segments(m);
  // One JFIF segment and one ICC segment. Bytes 12 and 13 follow the 12-byte identifier and hold
  // the chunk number, counted from 1, and the number of chunks.
  ASSERT_EQ(segs->size(), 2u);
  EXPECT_EQ((*segs)[1].second[12], 1);
  EXPECT_EQ((*segs)[1].second[13], 1);
  m.icc = std::span<const std::uint8_t>(icc_two);
  segs = codecs::encode::jpeg_app_segments(m);
  ASSERT_EQ(segs->size(), 3u);
  EXPECT_EQ((*segs)[2].second[12], 2);
  EXPECT_EQ((*segs)[2].second[13], 2);
  // The second chunk repeats the 14-byte header and carries the single byte left over: 65520 -
  // 65519 = 1.
  EXPECT_EQ((*segs)[2].second.size(), 14u + 1);
  // Resolution in APP0.
  m = {};
  m.ppi = 300;
  // 300 is 0x012C, written high byte first for both axes; the 1 before it sets the unit to dots
  // per inch.
  EXPECT_EQ(codecs::encode::jpeg_app_segments(m)->front().second,
            (Bytes{'J', 'F', 'I', 'F', 0, 1, 2, 1, 0x01, 0x2C, 0x01, 0x2C, 0, 0}));
  m.ppi = 0;
  // A resolution of 0 counts as not known: unit 0 and a density of 1 by 1, which states only
  // square pixels.
  EXPECT_EQ(codecs::encode::jpeg_app_segments(m)->front().second, (Bytes{'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0}));
  // The whole file carries them back in APP0, EXIF, XMP, ICC order.
  const Bytes exif = codecs::testing::exif_block(6);
  const Bytes icc = codecs::icc::write_named(codecs::space::NamedSpace::DisplayP3);
  const Bytes xmp = codecs::testing::bytes("<x:xmpmeta/>");
  EncodeMeta all;
  all.icc = std::span<const std::uint8_t>(icc);
  all.exif = std::span<const std::uint8_t>(exif);
  all.xmp = std::span<const std::uint8_t>(xmp);
  for (std::uint8_t chroma : {0, 1}) {
    auto f = codecs::encode::encode_jpeg(image(ramp(30), 5, 2, 3), 90, chroma, all);
    ASSERT_TRUE(f);
    auto d = codecs::decode(*f, {});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->exif, exif);
    EXPECT_EQ(d->icc, icc);
    EXPECT_EQ(d->xmp, xmp);
    EXPECT_EQ(d->orientation, 6);
    // The decoder has to recognise the profile as Display P3, beyond returning its bytes
    // unchanged.
    EXPECT_EQ(d->space.named, codecs::space::NamedSpace::DisplayP3);
  }
}

TEST(EncodePng, RoundTripsAndChunks) {
  // Six samples, two RGB pixels. 0x1234 has two different bytes, so a file with swapped bytes
  // would read back as 0x3412 and fail the pixel check below.
  const std::vector<std::uint16_t> s16{0x1234, 0, 65535, 300, 40000, 7};
  const Bytes exif = codecs::testing::exif_block(3);
  const Bytes xmp = codecs::testing::bytes("<x/>");
  const Bytes icc = codecs::icc::write_named(codecs::space::NamedSpace::AdobeRgb);
  EncodeMeta m;
  m.exif = std::span<const std::uint8_t>(exif);
  m.xmp = std::span<const std::uint8_t>(xmp);
  m.icc = std::span<const std::uint8_t>(icc);
  m.ppi = 300;
  auto f = codecs::encode::encode_png(image(s16, 2, 1, 3), m);
  ASSERT_TRUE(f) << f.error().message();
  // Samples are stored high byte first.
  const auto idat = find(*f, Bytes{'I', 'D', 'A', 'T'});
  ASSERT_NE(idat, f->end());
  auto d = codecs::decode(*f, {});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->bit_depth, 16);
  EXPECT_EQ(d->exif, exif);
  EXPECT_EQ(d->xmp, xmp);
  EXPECT_EQ(d->icc, icc);
  EXPECT_EQ(d->orientation, 3);
  // Decoded pixels are linear, so the expected value goes through the Adobe RGB curve, whose gamma
  // is 563 / 256 = 2.19921875.
  EXPECT_NEAR(d->pixels.pixels[0][0], codecs::space::Trc::gamma(2.19921875f).to_linear(0x1234 / 65535.0f), 1e-6f);
  const auto phys = find(*f, Bytes{'p', 'H', 'Y', 's'});
  ASSERT_NE(phys, f->end());
  // The chunk stores pixels per metre, high byte first, right after its four-letter type. 300 ppi
  // is 300 / 0.0254 = 11811.02, rounded to 11811.
  const std::uint32_t ppm = std::uint32_t{*(phys + 4)} << 24 | std::uint32_t{*(phys + 5)} << 16 |
                            std::uint32_t{*(phys + 6)} << 8 | *(phys + 7);
  EXPECT_EQ(ppm, static_cast<std::uint32_t>(std::round(300 / 0.0254)));
  EXPECT_EQ(message(codecs::encode::encode_png(image(std::vector<float>(3), 1, 1, 3), {})),
            "encode error: PNG needs 8- or 16-bit samples");
  // The outside tools are optional: where one is not installed its checks are skipped and the test
  // still passes.
  if (base::testing::has_tool("pngcheck")) {
    base::testing::TempDir dir;
    base::testing::write_file(dir / "a.png", *f);
    const std::string check = base::testing::run("pngcheck -v '" + (dir / "a.png").string() + "' 2>&1");
    EXPECT_NE(check.find("No errors detected"), std::string::npos) << check;
    for (const char* chunk : {"iCCP", "eXIf", "iTXt", "pHYs"}) EXPECT_NE(check.find(chunk), std::string::npos) << chunk;
  }
  // Grey and alpha, 8-bit.
  auto ga = codecs::decode(*codecs::encode::encode_png(image(Bytes{10, 128}, 1, 1, 2), {}), {});
  ASSERT_TRUE(ga);
  EXPECT_TRUE(ga->gray);
  EXPECT_NEAR(ga->alpha->pixels[0], 128 / 255.0f, 1e-6f);
}

// LibpngRead: the samples libpng reads from a file (16-bit ones high byte
// first, as stored), or an empty list when it fails.
struct LibpngRead {
  Bytes samples;
  std::uint32_t width = 0, height = 0;
  int depth = 0, channels = 0;
};
// The read position for read_memory; at is the offset of the next unread byte. libpng keeps just a
// pointer to it, so it must live until reading is over.
struct MemoryReader {
  const Bytes* file;
  std::size_t at;
};
void read_memory(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
  // png_error does not return: it jumps back to the setjmp in libpng_read_into, so the copy below
  // is not reached on a short file.
  if (r->at + n > r->file->size()) png_error(png, "read past the end");
  std::memcpy(out, r->file->data() + r->at, n);
  r->at += n;
}
// (only plain values in the frame that the error jump returns to)
bool libpng_read_into(const Bytes* file, LibpngRead* out, png_bytep* rows_table) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  MemoryReader reader{file, 0};
  // Has to come before the first call that can fail. It gives 0 when set and nonzero when libpng
  // jumps back, and then the read structures are freed here, since the normal end is skipped.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &reader, read_memory);
  png_read_info(png, info);
  out->width = png_get_image_width(png, info);
  out->height = png_get_image_height(png, info);
  out->depth = png_get_bit_depth(png, info);
  out->channels = png_get_channels(png, info);
  const std::size_t row = png_get_rowbytes(png, info);
  // Sized once, before the row pointers are taken; a later resize could move the memory and leave
  // them dangling.
  out->samples.resize(row * out->height);
  // The table needs room for one pointer per row of the file; libpng_read allocates it from the
  // height it is given.
  for (std::uint32_t y = 0; y < out->height; ++y) rows_table[y] = out->samples.data() + y * row;
  png_read_image(png, rows_table);
  // Reads on to the end of the file, so damage after the image data also counts as a failure.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}
LibpngRead libpng_read(const Bytes& file, std::uint32_t height) {
  LibpngRead out;
  // The table lives here because a jump out of libpng would skip the destructors of objects in the
  // frames it leaves.
  std::vector<png_bytep> rows(height);
  // After a failure the samples are emptied, but the size fields may already be filled in, so only
  // the samples tell whether the read worked.
  if (!libpng_read_into(&file, &out, rows.data())) out.samples.clear();
  return out;
}

// Rows of the image data are compressed in parallel blocks joined into one
// zlib stream: the file reads back exactly with libpng, with Python's zlib
// (which checks the combined Adler-32) and with vips where they are
// installed, for images of one block and of many.
TEST(EncodePng, BlocksReadBackExactly) {
  struct Case {
    std::uint32_t w, h;
    std::uint8_t channels;
    bool wide;
  } cases[] = {{1, 1, 3, false}, {700, 400, 3, false}, {333, 257, 4, true}, {1500, 200, 1, false}};
  for (const auto& c : cases) {
    const std::size_t n = std::size_t{c.w} * c.h * c.channels;
    // Seeded with the width, so each run makes the same image.
    std::uint32_t noise = c.w;
    // A gradient with 0 to 7 of noise on top, so the data compress but not to almost nothing.
    // Column 10, row 2, channel 1 gives 30 + 4 = 34 plus noise. Each call advances the noise, so
    // call it exactly once per sample, in order.
    auto sample = [&](std::size_t i) {
      noise = noise * 1664525u + 1013904223u;
      const std::size_t x = (i / c.channels) % c.w, y = i / (std::size_t{c.channels} * c.w);
      return static_cast<std::uint32_t>(x * 3 + y * (i % c.channels + 1) + (noise >> 29));
    };
    Bytes stored;  // the samples as the file stores them
    std::expected<Bytes, codecs::Error> f;
    if (c.wide) {
      std::vector<std::uint16_t> s(n);
      for (std::size_t i = 0; i < n; ++i) {
        // The factor spreads the small values over both bytes, and the cast keeps the low 16 bits.
        // The high byte is then stored first, as PNG does.
        s[i] = static_cast<std::uint16_t>(sample(i) * 97);
        stored.push_back(static_cast<std::uint8_t>(s[i] >> 8));
        stored.push_back(static_cast<std::uint8_t>(s[i]));
      }
      f = codecs::encode::encode_png(image(s, c.w, c.h, c.channels), {});
    } else {
      Bytes s(n);
      for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::uint8_t>(sample(i));
      stored = s;
      f = codecs::encode::encode_png(image(s, c.w, c.h, c.channels), {});
    }
    ASSERT_TRUE(f) << f.error().message();
    const std::string name = std::to_string(c.w) + "x" + std::to_string(c.h);
    std::size_t idats = 0;
    // The - 1 drops the literal's closing zero byte, and ++it steps past a hit so that it is not
    // found again.
    for (auto it = f->begin(); (it = std::search(it, f->end(), std::begin("IDAT"), std::end("IDAT") - 1)) != f->end();
         ++it)
      ++idats;
    // More than one IDAT is expected exactly when the sample bytes exceed 2^18 = 262144. 1500 x
    // 200 grey has 300000 and must be split; 1 x 1 RGB has 3 and must not.
    EXPECT_EQ(idats > 1, n * (c.wide ? 2 : 1) > (std::size_t{1} << 18)) << name;
    const LibpngRead back = libpng_read(*f, c.h);
    EXPECT_EQ(back.width, c.w);
    EXPECT_EQ(back.channels, c.channels);
    EXPECT_EQ(back.depth, c.wide ? 16 : 8);
    EXPECT_TRUE(back.samples == stored) << name;

    base::testing::TempDir dir;
    const auto png = dir / "a.png";
    base::testing::write_file(png, *f);
    if (base::testing::has_tool("python3")) {
      // Skips the 8-byte signature, then walks the chunks, each 12 bytes (length, type, CRC) plus
      // its data, and joins the IDAT data before unpacking them as one stream.
      const std::string script =
          "import zlib,sys\n"
          "d=open(sys.argv[1],'rb').read();i=8;z=b''\n"
          "while i<len(d):\n"
          " n=int.from_bytes(d[i:i+4],'big');t=d[i+4:i+8]\n"
          " if t==b'IDAT': z+=d[i+8:i+8+n]\n"
          " i+=12+n\n"
          "print(len(zlib.decompress(z)))\n";
      base::testing::write_file(dir / "check.py", script);
      const std::string out =
          base::testing::run("python3 '" + (dir / "check.py").string() + "' '" + png.string() + "' 2>&1");
      // Each row carries one filter byte ahead of its samples. For 700 x 400 RGB that is 400 x
      // (2100 + 1) = 840400 bytes.
      EXPECT_EQ(out, std::to_string(std::size_t{c.h} * (n / c.h * (c.wide ? 2 : 1) + 1)) + "\n") << name;
    }
    if (base::testing::has_tool("vips")) {
      const auto raw = dir / "a.raw";
      ASSERT_EQ(std::system(("vips rawsave '" + png.string() + "' '" + raw.string() + "'").c_str()), 0);
      Bytes got = codecs::testing::bytes(base::testing::read_file(raw));
      // Swapping each pair gives the high-byte-first order of stored on a little-endian machine.
      if (c.wide)  // vips writes its 16-bit samples in the machine's order
        for (std::size_t i = 0; i + 1 < got.size(); i += 2) std::swap(got[i], got[i + 1]);
      EXPECT_TRUE(got == stored) << name << " vips";
    }
    if (base::testing::has_tool("pngcheck")) {
      const std::string check = base::testing::run("pngcheck '" + png.string() + "' 2>&1");
      EXPECT_NE(check.find("OK"), std::string::npos) << check;
    }
  }
}

TEST(EncodePng, HdrPq) {
  // 2 x 2 RGB pixels need 12 floats, so 11 is one short.
  EXPECT_EQ(message(codecs::encode::encode_png_pq(2, 2, std::vector<float>(11), {})),
            "encode error: HDR PNG: sample buffer too short");
  // 1.0 is diffuse white, 203 cd/m2. 50.0 would be 10150, above the 10000 where PQ ends; the rest
  // covers NaN, negative and infinite input, which must not make the encoder fail.
  const std::vector<float> px{1.0f, 50.0f, NAN, -1.0f, INFINITY, 0.0f};
  auto f = codecs::encode::encode_png_pq(2, 1, px, {});
  ASSERT_TRUE(f);
  // Samples: PQ of 203 cd/m2, 65535 (clamped at 10000), then zeros.
  const auto d = codecs::decode(*f, {});
  ASSERT_TRUE(d);
  // Beside cICP, a profile of the PQ curve for readers that do not know
  // cICP (the reader here among them): diffuse white shows white and a mid
  // grey mid grey, not their PQ codes as sRGB.
  EXPECT_NE(find(*f, Bytes{'i', 'C', 'C', 'P'}), f->end());
  // Shows that the decoder took its curve from the embedded profile.
  EXPECT_EQ(d->space.origin, codecs::convert::kIccCurves);
  const std::vector<float> greys{1.0f, 1.0f, 1.0f, 0.18f, 0.18f, 0.18f};
  auto g = codecs::encode::encode_png_pq(2, 1, greys, {});
  ASSERT_TRUE(g);
  const auto shown = codecs::decode(*g, {})->to_srgb8();
  EXPECT_NEAR(shown.pixels[0][1], 255, 1);
  // Linear 0.18 is about 0.461 in sRGB, and 0.461 x 255 is about 118.
  EXPECT_NEAR(shown.pixels[1][1], 118, 2);
  EXPECT_NEAR(codecs::encode::pq_nits(codecs::encode::pq(203.0f)), 203.0f, 0.05f);
  const auto cicp = find(*f, Bytes{'c', 'I', 'C', 'P'});
  ASSERT_NE(cicp, f->end());
  // In order: BT.2020 primaries, the PQ transfer curve, no matrix because the samples are RGB, and
  // full range.
  EXPECT_EQ(Bytes(cicp + 4, cicp + 8), (Bytes{9, 16, 0, 1}));

  const auto clli = find(*f, Bytes{'c', 'L', 'L', 'I'});
  ASSERT_NE(clli, f->end());
  const std::uint32_t max_cll = std::uint32_t{*(clli + 4)} << 24 | std::uint32_t{*(clli + 5)} << 16 |
                                std::uint32_t{*(clli + 6)} << 8 | *(clli + 7);
  // The level is stored in units of 0.0001 cd/m2, so the clamped peak of 10000 becomes 100000000,
  // which still fits in 32 bits.
  EXPECT_EQ(max_cll, 10000u * 10000u);
  EXPECT_NEAR(codecs::encode::pq(203.0f), 0.5807f, 1e-3f);
  EXPECT_EQ(codecs::encode::pq(20000.0f), 1.0f);
  // Light levels: black is 1 and 1; one pixel at 2.0 among black gives MaxCLL 406.
  EXPECT_EQ(codecs::encode::light_levels(std::vector<float>(30, 0.0f), 10).max_cll, 1u);
  EXPECT_EQ(codecs::encode::light_levels(std::vector<float>(30, 0.0f), 10).max_fall, 1u);
  std::vector<float> one(30, 0.0f);
  // The green sample of the second pixel. MaxCLL takes the largest single channel without
  // weighting: 2.0 x 203 = 406.
  one[4] = 2.0f;
  EXPECT_EQ(codecs::encode::light_levels(one, 10).max_cll, 406u);
}

TEST(EncodeTiff, LayoutsAndTags) {
  using codecs::encode::TiffCompression;
  // Names match with their exact case, and an unknown one gives nullopt.
  EXPECT_EQ(codecs::encode::parse_tiff_compression("Deflate"), TiffCompression::Deflate);
  EXPECT_EQ(codecs::encode::parse_tiff_compression("deflate"), std::nullopt);
  // Two pixels of grey and alpha: a dark opaque one and a mid grey that is fully transparent.
  const std::vector<std::uint16_t> ga{100, 65535, 30000, 0};
  const Bytes exif = codecs::testing::exif_block(6);
  const Bytes icc = codecs::icc::write_named(codecs::space::NamedSpace::ProPhoto);
  EncodeMeta m;
  m.exif = std::span<const std::uint8_t>(exif);
  m.icc = std::span<const std::uint8_t>(icc);
  for (auto c : {TiffCompression::None, TiffCompression::Lzw, TiffCompression::Deflate, TiffCompression::PackBits}) {
    auto f = codecs::encode::encode_tiff(image(ga, 2, 1, 2), c, m);
    ASSERT_TRUE(f) << f.error().message();
    auto d = codecs::decode(*f, {});
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_FALSE(d->gray);  // written as RGBA
    EXPECT_TRUE(d->has_alpha);
    // The grey value is repeated in the colour channels, so red and blue must agree exactly.
    EXPECT_EQ(d->pixels.pixels[0][0], d->pixels.pixels[0][2]);
    EXPECT_EQ(d->alpha->pixels[1], 0.0f);
    EXPECT_EQ(d->icc, icc);
    // The decoder hands back no EXIF block for a TIFF, even though one was given to the encoder.
    EXPECT_FALSE(d->exif);
  }
  // The round trips above have run by now; only the tag checks below need the tool.
  if (!base::testing::has_tool("tiffinfo")) return;
  base::testing::TempDir dir;
  struct Case {
    bool is_float;
    std::string predictor;
  } cases[] = {{false, "Predictor: horizontal differencing"}, {true, "Predictor: none"}};
  for (const auto& c : cases) {
    // Twelve samples suit 2 x 2 RGB in both types. Integer samples must be written with horizontal
    // differencing and float samples without it.
    const std::vector<float> f32(12, 0.5f);
    const Bytes u8 = ramp(12);
    auto f = c.is_float ? codecs::encode::encode_tiff(image(f32, 2, 2, 3), TiffCompression::Deflate, m)
                        : codecs::encode::encode_tiff(image(u8, 2, 2, 3), TiffCompression::Deflate, m);
    ASSERT_TRUE(f);
    base::testing::write_file(dir / "a.tif", *f);
    const std::string info = base::testing::run("tiffinfo '" + (dir / "a.tif").string() + "' 2>&1");
    EXPECT_NE(info.find("Compression Scheme: AdobeDeflate"), std::string::npos) << info;
    EXPECT_NE(info.find("ICC Profile: <present>, " + std::to_string(icc.size()) + " bytes"), std::string::npos) << info;
    if (!c.is_float) {
      EXPECT_NE(info.find("Predictor: horizontal differencing 2 (0x2)"), std::string::npos) << info;
    } else {
      EXPECT_EQ(info.find("Predictor: horizontal"), std::string::npos) << info;
    }
  }
}

// The caller's EXIF lands in an EXIF directory of the written TIFF, with
// make and model in the image directory, as exiftool reads them; a big-endian
// block and one without an EXIF directory go through as well.
TEST(EncodeTiff, WritesCallersExif) {
  using codecs::encode::TiffCompression;
  // Builds an EXIF block, itself a small TIFF, in either byte order. Make and model sit in the
  // first directory and the camera settings in a child directory, which is left out when with_exif
  // is false.
  auto block = [](bool little, bool with_exif) {
    tiff::writer::IfdBuilder ifd0, exif;
    ifd0.set(271, tiff::Value::ascii("Acme"));
    ifd0.set(272, tiff::Value::ascii("Snap 9"));
    exif.set(0x829A, tiff::Value::rationals({{1, 250}}));
    exif.set(0x829D, tiff::Value::rationals({{28, 10}}));
    exif.set(0x8827, tiff::Value::shorts({400}));
    exif.set(0x9000, tiff::Value::undefined({'0', '2', '3', '2'}));
    exif.set(0x9003, tiff::Value::ascii("2024:05:06 07:08:09"));
    exif.set(0x927C, tiff::Value::undefined({1, 2, 3, 4, 5, 6, 7, 8}));
    if (with_exif) ifd0.set_child(0x8769, exif);
    return codecs::testing::tiff_file({ifd0}, little);
  };
  const Bytes u8 = ramp(12);
  if (!base::testing::has_tool("exiftool")) GTEST_SKIP() << "no exiftool";
  base::testing::TempDir dir;
  // Both byte orders have to give the same values, so numbers must be converted and not copied as
  // raw bytes.
  for (bool little : {true, false}) {
    const Bytes exif = block(little, true);
    EncodeMeta m;
    m.exif = std::span<const std::uint8_t>(exif);
    auto f = codecs::encode::encode_tiff(image(u8, 2, 2, 3), TiffCompression::Lzw, m);
    ASSERT_TRUE(f) << f.error().message();
    auto d = codecs::decode(*f, {});
    ASSERT_TRUE(d) << d.error().message();
    base::testing::write_file(dir / "e.tif", *f);
    // The group prefixes make a tag that landed in the wrong directory go missing from the output,
    // and -j prints JSON, which the quoted strings below match.
    const std::string out = base::testing::run(
        "exiftool -j -IFD0:Make -IFD0:Model -ExifIFD:ExposureTime -ExifIFD:FNumber -ExifIFD:ISO "
        "-ExifIFD:ExifVersion -ExifIFD:DateTimeOriginal '" + (dir / "e.tif").string() + "' 2>&1");
    // 28/10 must read as 2.8; the comma after it keeps a longer number such as 2.85 from matching.
    for (std::string want : {"\"Make\": \"Acme\"", "\"Model\": \"Snap 9\"", "\"ExposureTime\": \"1/250\"",
                             "\"FNumber\": 2.8,", "\"ISO\": 400", "\"ExifVersion\": \"0232\"",
                             "\"DateTimeOriginal\": \"2024:05:06 07:08:09\""})
      EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  // A valid block without camera settings, and three bytes that are no TIFF at all. Neither may
  // make the encoder fail or leave a file that cannot be read.
  for (const Bytes& exif : {block(true, false), Bytes{1, 2, 3}}) {
    EncodeMeta m;
    m.exif = std::span<const std::uint8_t>(exif);
    auto f = codecs::encode::encode_tiff(image(u8, 2, 2, 3), TiffCompression::None, m);
    ASSERT_TRUE(f) << f.error().message();
    base::testing::write_file(dir / "n.tif", *f);
    const std::string out = base::testing::run("exiftool -j -ExifIFD:all '" + (dir / "n.tif").string() + "' 2>&1");
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
    EXPECT_EQ(out.find("ExposureTime"), std::string::npos) << out;
    ASSERT_TRUE(codecs::decode(*f, {}));
  }
  auto plain = codecs::encode::encode_tiff(image(u8, 2, 2, 3), TiffCompression::None, {});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(codecs::decode(*plain, {}));
}

TEST(EncodeWebp, LosslessRoundTrip) {
  const Bytes rgba = ramp(6 * 4 * 4);
  const Bytes exif = codecs::testing::exif_block(8);
  const Bytes xmp = codecs::testing::bytes("<x/>");
  // With an sRGB profile the way back through to_srgb8 changes no values, so the samples can be
  // compared exactly.
  const Bytes icc = codecs::icc::write_named(codecs::space::NamedSpace::Srgb);
  EncodeMeta m;
  m.exif = std::span<const std::uint8_t>(exif);
  m.xmp = std::span<const std::uint8_t>(xmp);
  m.icc = std::span<const std::uint8_t>(icc);
  auto f = codecs::encode::encode_webp_lossless(image(rgba, 6, 4, 4), m);
  ASSERT_TRUE(f) << f.error().message();
  auto d = codecs::decode(*f, {});
  ASSERT_TRUE(d) << d.error().message();
  const auto back = d->to_srgb8();
  for (std::size_t i = 0; i < 24; ++i)
    for (int c = 0; c < 4; ++c) ASSERT_EQ(back.pixels[i][c], rgba[4 * i + c]) << i;
  // The pixels above matched in stored order although the orientation is 8: decode reports the
  // orientation and does not turn the image.
  EXPECT_EQ(d->orientation, 8);
  EXPECT_EQ(d->xmp, xmp);
  EXPECT_EQ(d->icc, icc);
  EXPECT_EQ(message(codecs::encode::encode_webp_lossless(image(std::vector<std::uint16_t>(3), 1, 1, 3), {})),
            "encode error: WebP needs 8-bit samples");
  if (base::testing::has_tool("webpinfo")) {
    base::testing::TempDir dir;
    base::testing::write_file(dir / "a.webp", *f);
    const std::string info = base::testing::run("webpinfo '" + (dir / "a.webp").string() + "' 2>&1");
    EXPECT_NE(info.find("No error detected"), std::string::npos) << info;
    // The space after XMP belongs to the four-character chunk name.
    for (const char* chunk : {"Chunk ICCP", "Chunk EXIF", "Chunk XMP "}) EXPECT_NE(info.find(chunk), std::string::npos) << info;
  }
}

TEST(EncodePsd, Layout) {
  using codecs::psd::packbits;
  // A header byte n up to 127 announces n + 1 literal bytes; one from 129 up repeats the next byte
  // 257 - n times. So 0x03 means four literals and 0xFE three repeats.
  EXPECT_EQ(packbits(Bytes{1, 2, 3, 4}), (Bytes{0x03, 1, 2, 3, 4}));
  EXPECT_EQ(packbits(Bytes{7, 7, 7}), (Bytes{0xFE, 7}));
  EXPECT_EQ(packbits(Bytes{5, 5, 6}), (Bytes{0xFF, 5, 0x00, 6}));
  // A run holds at most 128 bytes, so 200 is split: 0x81 gives 257 - 129 = 128 and 0xB9 gives 257
  // - 185 = 72.
  EXPECT_EQ(packbits(Bytes(200, 9)), (Bytes{0x81, 9, 0xB9, 9}));
  EXPECT_EQ(message(codecs::psd::encode(image(Bytes(30001 * 3), 30001, 1, 3), {})),
            "encode error: 30001 \u00d7 1 is larger than a PSD can hold (30000 px a side): use TIFF");
  EXPECT_EQ(message(codecs::psd::encode(image(std::vector<float>(3), 1, 1, 3), {})),
            "encode error: 32-bit float PSD is not supported: use TIFF");
  EncodeMeta m;
  m.ppi = 300;
  // An odd length, to exercise the padding of resource blocks.
  const Bytes odd_exif{1, 2, 3};
  m.exif = std::span<const std::uint8_t>(odd_exif);
  const Bytes rgba = ramp(4 * 3 * 4);
  auto f = codecs::psd::encode(image(rgba, 4, 3, 4), m);
  ASSERT_TRUE(f);
  // The low byte of the 16-bit channel count, after the signature (4), version (2) and six
  // reserved bytes.
  EXPECT_EQ((*f)[13], 3);  // three channels, alpha not written
  // 300 as 16.16 fixed point is 0x012C0000, followed by two unit fields of 1; the same eight bytes
  // serve the horizontal and the vertical resolution.
  const Bytes resolution{0x01, 0x2C, 0, 0, 0, 1, 0, 1, 0x01, 0x2C, 0, 0, 0, 1, 0, 1};
  EXPECT_NE(std::search(f->begin(), f->end(), resolution.begin(), resolution.end()), f->end());
  // Signature, resource id 0x0422, an empty name padded to two bytes, the length 3, the data, and
  // a zero that brings the data to an even size. The stored length leaves out the padding.
  const Bytes exif_block{'8', 'B', 'I', 'M', 0x04, 0x22, 0, 0, 0, 0, 0, 3, 1, 2, 3, 0};
  EXPECT_NE(std::search(f->begin(), f->end(), exif_block.begin(), exif_block.end()), f->end());
  auto d = codecs::decode(*f, {});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_FALSE(d->has_alpha);
  const auto back = d->to_srgb8();
  for (std::size_t i = 0; i < 12; ++i)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(back.pixels[i][c], rgba[4 * i + c]);
  // 16-bit grey: raw planes of exactly w x h x 2 bytes.
  const std::vector<std::uint16_t> g16(6, 0xABCD);
  auto g = codecs::psd::encode(image(g16, 3, 2, 1), {});
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)[25], 1);  // greyscale mode
  // The header, three empty sections of just a 4-byte length each, the 2-byte compression field
  // and 3 x 2 x 2 = 12 bytes of samples.
  EXPECT_EQ(g->size(), 26u + 4 + 4 + 4 + 2 + 12);
  // The low byte of the compression field, directly before the 12 sample bytes.
  EXPECT_EQ((*g)[g->size() - 13], 0);  // compression 0
  auto gd = codecs::decode(*g, {});
  ASSERT_TRUE(gd);
  EXPECT_TRUE(gd->gray);
  EXPECT_EQ(gd->bit_depth, 16);
}

}  // namespace
