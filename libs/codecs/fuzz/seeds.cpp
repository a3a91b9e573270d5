/*
 * Builds the named starting inputs of each fuzz target, with encoders and writers where they can
 * make the file and by joining or patching bytes where they cannot. seeds picks the set for a
 * kind; for Canvas it hands over to canvas_seeds, whose files mostly claim far larger pictures
 * than their data holds, and which ends with the camera raws. write_seeds_from_env stores the same
 * list on disk, so the names must also work as file names. The replay test mixes each name into
 * its random state, so renaming a seed changes its mutations.
 */
#include "codecs/fuzz/seeds.hpp"

#include <gif_lib.h>
#include <webp/encode.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "codecs/encode.hpp"
#include "codecs/icc.hpp"
#include "codecs/testing.hpp"
#include "heif/testing.hpp"
#include "raw/vendor/testing/samples.hpp"
#include "tiff/writer.hpp"

namespace codecs::fuzz {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::bytes;
using testing::concat;

// Samples are packed without row padding. The step of 37 is odd, so the bytes pass through all 256
// values before repeating: 0, 37, 74 and so on to 222, then 259 wraps to 3.
Bytes gradient(unsigned w, unsigned h, int c) {
  Bytes s(std::size_t{w} * h * c);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 37);
  return s;
}

// The low byte comes first: 8000 is 0x1F40 and becomes 40 1F 00 00.
Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// giflib calls this for each piece of output. UserData is the pointer given to EGifOpen, and
// returning n reports the whole piece as written; a smaller number would count as a write error.
int gif_write(GifFileType* g, const GifByteType* data, int n) {
  auto* out = static_cast<Bytes*>(g->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

// Makes a 5 x 4 screen with a 3 x 4 frame placed one pixel from the left, so the frame does not
// cover the screen. giflib keeps the address of out, which must stay in place until the file is
// closed.
Bytes gif(bool interlace) {
  Bytes out;
  int error = 0;
  GifFileType* g = EGifOpen(&out, gif_write, &error);
  GifColorType colours[2] = {{255, 0, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(2, colours);
  // The version has to be set before the screen descriptor, which writes the file's signature; the
  // extension below belongs to the later GIF version.
  EGifSetGifVersion(g, true);
  EGifPutScreenDesc(g, 5, 4, 1, 0, map);
  const GifByteType gce[4] = {1, 0, 0, 1};
  // A graphic control extension applies to the image that follows it, so it goes before the image
  // descriptor.
  EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, gce);
  EGifPutImageDesc(g, 1, 0, 3, 4, interlace, nullptr);
  for (int r = 0; r < 4; ++r) {
    GifPixelType row[3] = {0, 1, static_cast<GifPixelType>(r & 1)};
    EGifPutLine(g, row, 3);
  }
  // Closing writes the trailer, so out is a complete file only after this call.
  EGifCloseFile(g, &error);
  GifFreeMapObject(map);
  return out;
}

// Joins a 14-byte file header, a 40-byte info header for a 3 x 2 picture, extra (the palette or
// the colour masks) and the pixels. For rgb24.bmp that puts the pixels at offset 54 in a file of
// 78 bytes, each row of 9 bytes being padded to 12. Only the low byte of bpp is stored.
// canvas_seeds patches the width at offset 18 and the height at 22, so the header layout must not
// move.
Bytes bmp(std::uint16_t bpp, std::uint32_t compression, const Bytes& extra, const Bytes& pixels) {
  Bytes info = concat({le32(40), le32(3), le32(2), Bytes{1, 0}, Bytes{static_cast<std::uint8_t>(bpp), 0},
                       le32(compression), le32(static_cast<std::uint32_t>(pixels.size())), le32(0), le32(0), le32(0),
                       le32(0)});
  const auto offset = static_cast<std::uint32_t>(14 + info.size() + extra.size());
  return concat({bytes("BM"), le32(offset + static_cast<std::uint32_t>(pixels.size())), le32(0), le32(offset), info,
                 extra, pixels});
}

// Writes the low n bytes of v, the most significant first, and drops anything above them:
// be(0x0422, 2) gives 04 22.
Bytes be(std::uint64_t v, int n) {
  Bytes out;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

// Assembles a 3 x 2 picture section by section. The version sets the width of some length fields:
// the layer lengths take 4 bytes in version 1 and 8 in version 2, and the packed row lengths 2 and
// 4.
Bytes psd(int version, std::uint16_t mode, std::uint16_t channels, std::uint16_t depth, bool rle) {
  const int l = version == 1 ? 4 : 8;
  const std::uint32_t w = 3, h = 2;
  Bytes data;
  if (rle) {
    // The stored lengths of all rows of all channels come before the first row's data. At depth 8
    // a row is 3 samples and a packet header, so each length is 4.
    for (std::uint32_t r = 0; r < channels * h; ++r) data = concat({data, be(3 * depth / 8 + 1, version == 1 ? 2 : 4)});
    for (std::uint32_t r = 0; r < channels * h; ++r) {
      // A literal PackBits packet starts with its byte count less one: 2 announces the 3 bytes
      // that follow.
      data.push_back(static_cast<std::uint8_t>(3 * depth / 8 - 1));
      for (std::uint32_t k = 0; k < 3 * depth / 8; ++k) data.push_back(static_cast<std::uint8_t>(r * 17 + k));
    }
  } else {
    // Unpacked data is every channel in full: 3 x 2 x 4 channels x 16 bits is 48 bytes for
    // cmyk16.psb.
    data = Bytes(std::size_t{w} * h * channels * depth / 8, 0x55);
  }
  const Bytes exif = testing::exif_block(6);
  // The two zero bytes are an empty resource name padded to even length.
  const Bytes res = concat({bytes("8BIM"), be(0x0422, 2), Bytes{0, 0}, be(exif.size(), 4), exif});
  // Indexed colour, mode 2, needs a palette of 256 x 3 bytes; in the other modes used here the
  // section is empty but its length is still written.
  const Bytes colour = mode == 2 ? Bytes(768, 9) : Bytes{};
  // The inner length counts just the two bytes after it, while the section length also counts the
  // inner length field, giving 6 in version 1 and 10 in version 2.
  const Bytes layers = concat({be(2, l), be(0xFFFF, 2)});
  return concat({bytes("8BPS"), be(version, 2), Bytes(6, 0), be(channels, 2), be(h, 4), be(w, 4), be(depth, 2),
                 be(mode, 2), be(colour.size(), 4), colour, be(res.size(), 4), res, be(layers.size(), l), layers,
                 be(rle ? 1 : 0, 2), data});
}

Bytes webp(bool lossless) {
  Bytes rgba = gradient(6, 5, 4);
  std::uint8_t* out = nullptr;
  // Both encoders get the same buffer with a stride of 24, which is 6 x 4 bytes. The RGB one reads
  // 18 bytes of each row and skips the other 6, so it stays inside the buffer.
  const std::size_t n = lossless ? WebPEncodeLosslessRGBA(rgba.data(), 6, 5, 24, &out)
                                 : WebPEncodeRGB(rgba.data(), 6, 5, 24, 80, &out);
  Bytes file(out, out + n);
  // libwebp allocated the output, so it is copied out first and then released with the library's
  // own function.
  WebPFree(out);
  return file;
}

// Turns each pair of digits into one byte, so "ffd8" gives FF D8. A single digit left at the end
// is dropped, and a pair that does not start with a hex digit makes std::stoi throw.
Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// cfa_dng: a DNG of one w x h mosaic of 16-bit samples in one strip or
// tile of the given compression and stored bytes (its byte count claims
// them all).
Bytes cfa_dng(std::uint32_t w, std::uint32_t h, std::uint16_t compression, Bytes data, bool tiled) {
  using tiff::Value;
  tiff::writer::IfdBuilder b;
  b.set(254, Value::longs({0})).set(256, Value::longs({w})).set(257, Value::longs({h}));
  b.set(258, Value::shorts({16})).set(259, Value::shorts({compression})).set(262, Value::shorts({32803}));
  b.set(277, Value::shorts({1})).set(50706, Value::byte({1, 4, 0, 0}));
  b.set(33421, Value::shorts({2, 2})).set(33422, Value::byte({0, 1, 1, 2})).set(50717, Value::longs({65535}));
  // The tile or strip is as large as the mosaic, so one block of data stands for the whole picture
  // and the compression alone decides how it is read.
  if (tiled) b.set_image(tiff::writer::TileData{w, h, {std::move(data)}});
  else b.set_image(tiff::writer::StripData{h, {std::move(data)}});
  return *tiff::writer::TiffWriter{}.write({b});
}

// raw_canvas_seeds: small camera raws that claim large mosaics, and one
// small raw of every maker's decoder for the mutations to enlarge.
void raw_canvas_seeds(std::vector<std::pair<std::string, Bytes>>& out) {
  // An uncompressed 8000 x 8000 mosaic cut short at the fewest bytes the
  // reader takes for it (one for 2048 samples; the rest would develop
  // black), and a small one cut short.
  out.emplace_back("dng-8000sq-cut-short.dng", cfa_dng(8000, 8000, 1, Bytes(31250, 0x40), false));
  // These are 65,536 samples, for which one byte per 2048 would be 32. The 64 given are twice
  // that, yet far below the 131,072 of a full mosaic.
  out.emplace_back("dng-256sq-cut-short.dng", cfa_dng(256, 256, 1, Bytes(64, 0x40), false));
  // One lossless JPEG tile of 8000 x 8000 in a few bytes.
  out.emplace_back("dng-8000sq-ljpeg-tile.dng", cfa_dng(8000, 8000, 7, hex("ffd8ffc3000b10"), true));
  // One JPEG XL tile of 8000 x 8000: a 16 x 16 picture and the fewest
  // bytes after it that the reader takes for the mosaic.
  {
    testing::JxlSpec grey;
    grey.width = grey.height = 16;
    grey.colour = 1;
    grey.encoding = "linear";
    Bytes tile = testing::jxl(grey);
    // 31250 is 8000 x 8000 / 2048. Resizing appends zeros after the encoded picture, whose own
    // bytes stay as they are as long as it is shorter than that.
    tile.resize(31250, 0);
    out.emplace_back("dng-8000sq-jxl-tile.dng", cfa_dng(8000, 8000, 52546, std::move(tile), true));
  }
  // Maker and extension together must tell the raws apart, because the names become file names.
  for (auto& r : raw::vendor::testing::one_raw_per_decoder(64, 48))
    out.emplace_back(r.maker + "-64x48." + r.extension, std::move(r.bytes));
}

// canvas_seeds: small files that claim large pictures, of every reader.
void canvas_seeds(std::vector<std::pair<std::string, Bytes>>& out) {
  // A GIF's 8000 x 8000 screen holding one 1 x 1 frame (43 bytes).
  out.emplace_back("screen-8000sq-one-pixel-frame.gif",
                   hex("474946383961401f401f800000000000ffffff21f90400010000002c00000000010001000002024401003b"));
  // An 8000 x 8000 PNG of one-bit samples, all zero (8 KB of deflate).
  {
    // One-bit samples pack eight to a byte, so a row of 8000 takes 1000 bytes and the picture
    // 8,000,000 before compression.
    const std::vector<std::vector<std::uint8_t>> rows(8000, std::vector<std::uint8_t>(1000, 0));
    out.emplace_back("grey1-8000sq.png", concat({testing::png_signature(), testing::png_ihdr(8000, 8000, 1, 0),
                                                 testing::png_idat(rows), testing::png_chunk("IEND", {})}));
  }
  // A 1 x 1 PNG whose data inflates to 16 MiB.
  out.emplace_back("idat-16mib-for-one-pixel.png",
                   concat({testing::png_signature(), testing::png_ihdr(1, 1, 8, 2),
                           testing::png_chunk("IDAT", testing::zlib(Bytes(std::size_t{16} << 20, 0))),
                           testing::png_chunk("IEND", {})}));
  // A JPEG whose frame claims 8000 x 8000 for the data of 16 x 16.
  {
    Bytes j = testing::jpeg(gradient(16, 16, 3), 16, 16, 3);
    // Searches for the first baseline (C0) or progressive (C2) frame marker, starting after the
    // two-byte start marker. The bound keeps the last patched byte, i + 8, inside the file.
    for (std::size_t i = 2; i + 8 < j.size(); ++i)
      if (j[i] == 0xFF && (j[i + 1] == 0xC0 || j[i + 1] == 0xC2)) {
        // After the marker come two length bytes and the precision, then height and width, high
        // byte first. 0x1F40 is 8000; the scan data is left untouched.
        j[i + 5] = 0x1F, j[i + 6] = 0x40, j[i + 7] = 0x1F, j[i + 8] = 0x40;
        break;
      }
    out.emplace_back("frame-8000sq-data-16sq.jpg", std::move(j));
  }
  // A lossless WebP whose header claims 8000 x 8000 for a 6 x 5 picture.
  {
    Bytes w = webp(true);
    // The search starts after the 12 bytes of RIFF header. From the chunk name it is 4 bytes of
    // name, 4 of size and 1 of signature to the packed dimensions at i + 9.
    for (std::size_t i = 12; i + 13 < w.size(); ++i)
      if (std::memcmp(w.data() + i, "VP8L", 4) == 0) {
        // Width less one fills bits 0 to 13 and height less one bits 14 to 27, hence 7999 twice.
        // The top four bits hold the alpha flag and the version and are kept from the original,
        // since a changed version would make the header invalid.
        const std::uint32_t bits = (7999u) | (7999u << 14) | (std::uint32_t{w[i + 12]} & 0xF0u) << 24;
        w[i + 9] = static_cast<std::uint8_t>(bits), w[i + 10] = static_cast<std::uint8_t>(bits >> 8);
        w[i + 11] = static_cast<std::uint8_t>(bits >> 16), w[i + 12] = static_cast<std::uint8_t>(bits >> 24);
        break;
      }
    out.emplace_back("lossless-8000sq-header.webp", std::move(w));
  }
  // A run-length BMP of 8000 x 8000 in a few bytes.
  {
    // The pixel data is just the end-of-bitmap code, so no pixel is stored for the size written
    // below. With two palette entries the file is 64 bytes.
    Bytes b = bmp(8, 1, Bytes(8, 0x40), {0, 1});
    const Bytes side = le32(8000);
    std::copy(side.begin(), side.end(), b.begin() + 18);
    std::copy(side.begin(), side.end(), b.begin() + 22);
    out.emplace_back("rle8-8000sq.bmp", std::move(b));
  }
  // HEIF: a grid claiming 8000 x 8000 over four small tiles, and a
  // picture whose size property claims it.
  {
    namespace ht = ::heif::testing;
    ht::FileSpec grid;
    ht::ItemSpec g;
    g.id = 1;
    g.type = "grid";
    g.data = ht::grid_description(2, 2, 8000, 8000);
    // The size property repeats the grid's own 8000 x 8000, so the two agree and only the tiles
    // fall short of the claim.
    g.properties = {ht::ispe(8000, 8000)};
    grid.items.push_back(g);
    for (std::uint32_t k = 0; k < 4; ++k) {
      grid.items.push_back(ht::image(2 + k, ht::tile(static_cast<int>(k))));
      // Each reference runs from the grid, item 1, to one tile, items 2 to 5. Their order decides
      // which tile goes where, left to right and top to bottom.
      grid.references.push_back({"dimg", 1, {2 + k}});
    }
    out.emplace_back("grid-8000sq-four-tiles.heic", ht::file(grid));
    ht::FileSpec one;
    ht::ItemSpec item = ht::image(1, ht::quad());
    // Replaces the properties: the decoder configuration still comes from the real picture, and
    // only the size is false.
    item.properties = {ht::hvcc(ht::quad()), ht::ispe(8000, 8000)};
    one.items.push_back(item);
    out.emplace_back("picture-8000sq-size-property.heic", ht::file(one));
  }
  // JPEG XL pictures that fit the canvas budget and do not.
  for (std::uint32_t side : {512u, 2048u}) {
    testing::JxlSpec flat;
    flat.width = flat.height = side;
    out.emplace_back("flat-" + std::to_string(side) + "sq.jxl", testing::jxl(flat));
  }
  raw_canvas_seeds(out);
}

}  // namespace

// Returns the seeds of one kind in a fixed order. SeedsDecode in the replay test holds every kind
// except Icc and Canvas to non-empty files of at most 16384 bytes that decode without error, so a
// new seed there must meet this too.
std::vector<std::pair<std::string, Bytes>> seeds(Kind kind) {
  std::vector<std::pair<std::string, Bytes>> out;
  switch (kind) {
    case Kind::Jpeg: {
      testing::JpegOptions o;
      out.emplace_back("rgb.jpg", testing::jpeg(gradient(16, 8, 3), 16, 8, 3, o));
      // The options carry over from the first seed, so this one differs by its progressive scans
      // and the Exif segment alone.
      o.progressive = true;
      // The explicit length keeps the two zero bytes; built from the bare literal, the view would
      // end after "Exif".
      o.segments.push_back({0xE1, concat({bytes(std::string_view("Exif\0\0", 6)), testing::exif_block(6)})});
      out.emplace_back("progressive.jpg", testing::jpeg(gradient(16, 8, 3), 16, 8, 3, o));
      testing::JpegOptions cmyk;
      cmyk.adobe = true;
      // The 14 bytes are the name with its zero, then chunk number 1 of 1, so the profile must fit
      // a single segment.
      cmyk.segments.push_back({0xE2, concat({bytes(std::string_view("ICC_PROFILE\0\x01\x01", 14)),
                                             icc::write_named(space::NamedSpace::Srgb)})});
      out.emplace_back("cmyk.jpg", testing::jpeg(gradient(8, 8, 4), 8, 8, 4, cmyk));
      // Neither 9 nor 7 is a multiple of 8, so the blocks at the right and bottom edges are only
      // partly picture.
      out.emplace_back("grey.jpg", testing::jpeg(gradient(9, 7, 1), 9, 7, 1));
      break;
    }
    case Kind::Png: {
      const Bytes sig = testing::png_signature();
      const Bytes end = testing::png_chunk("IEND", {});
      // gAMA stores the gamma times 100,000, so 45455 stands for 1/2.2.
      out.emplace_back("rgb.png", concat({sig, testing::png_ihdr(2, 2, 8, 2), testing::png_chunk("gAMA", be(45455, 4)),
                                          testing::png_idat({{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}}), end}));
      // At four bits a row of three pixels takes two bytes with half a byte unused: 01 10 is the
      // indexes 0, 1, 1. tRNS has one byte for two palette entries, so entry 0 is transparent and
      // entry 1 stays opaque.
      out.emplace_back("palette.png",
                       concat({sig, testing::png_ihdr(3, 2, 4, 3), testing::png_chunk("PLTE", {1, 2, 3, 4, 5, 6}),
                               testing::png_chunk("tRNS", {0}), testing::png_idat({{0x01, 0x10}, {0x11, 0x00}}), end}));
      // Two pixels of grey and alpha at two bytes a sample make the 8 bytes of the row.
      out.emplace_back("grey16.png", concat({sig, testing::png_ihdr(2, 1, 16, 4),
                                             testing::png_chunk("eXIf", testing::exif_block(3)),
                                             testing::png_idat({{1, 2, 3, 4, 5, 6, 7, 8}}), end}));
      break;
    }
    case Kind::Tiff: {
      tiff::writer::IfdBuilder rgb;
      rgb.set(256, tiff::Value::longs({3}));
      rgb.set(257, tiff::Value::longs({2}));
      rgb.set(258, tiff::Value::shorts({8, 8, 8}));
      rgb.set(262, tiff::Value::shorts({2}));
      rgb.set(277, tiff::Value::shorts({3}));
      rgb.set(274, tiff::Value::shorts({6}));
      // One row per strip, so the two rows of 3 x 3 bytes are separate strips.
      rgb.set_image(tiff::writer::StripData{1, {gradient(3, 1, 3), gradient(3, 1, 3)}});
      out.emplace_back("rgb.tif", testing::tiff_file({rgb}, true));
      tiff::writer::IfdBuilder pal;
      pal.set(256, tiff::Value::longs({4}));
      pal.set(257, tiff::Value::longs({2}));
      pal.set(258, tiff::Value::shorts({4}));
      pal.set(262, tiff::Value::shorts({3}));
      // A four-bit palette has 16 entries for each of three colours, all reds first, then greens,
      // then blues. The largest value, 47 x 1000, still fits 16 bits.
      std::vector<std::uint16_t> map(48);
      for (std::size_t i = 0; i < map.size(); ++i) map[i] = static_cast<std::uint16_t>(i * 1000);
      pal.set(320, tiff::Value::shorts(map));
      // A 16 x 16 tile of four-bit samples is 128 bytes although the picture is 4 x 2, so the
      // reader has to crop it.
      pal.set_image(tiff::writer::TileData{16, 16, {Bytes(128, 0x12)}});
      out.emplace_back("palette.tif", testing::tiff_file({pal}, false));
      tiff::writer::IfdBuilder flt;
      flt.set(256, tiff::Value::longs({2}));
      flt.set(257, tiff::Value::longs({1}));
      flt.set(258, tiff::Value::shorts({32, 32}));
      flt.set(262, tiff::Value::shorts({1}));
      flt.set(277, tiff::Value::shorts({2}));
      flt.set(284, tiff::Value::shorts({2}));
      flt.set(338, tiff::Value::shorts({1}));
      flt.set(339, tiff::Value::shorts({3, 3}));
      // Tag 284 is 2, so each channel has its own strip: two 4-byte floats make 8 bytes. Repeating
      // one byte gives about 0.747 in the first channel and 0.186 in the second.
      flt.set_image(tiff::writer::StripData{1, {Bytes(8, 0x3F), Bytes(8, 0x3E)}});
      out.emplace_back("float.tif", testing::tiff_file({flt}, true));
      break;
    }
    case Kind::WebP:
      out.emplace_back("lossless.webp", webp(true));
      out.emplace_back("lossy.webp", webp(false));
      break;
    case Kind::GifBmp:
      out.emplace_back("plain.gif", gif(false));
      out.emplace_back("interlaced.gif", gif(true));
      out.emplace_back("rgb24.bmp", bmp(24, 0, {}, gradient(12, 2, 1)));
      // The stream mixes a run, an end of line, a move, a literal stretch padded to even length
      // and the end code, so mutations start from each form.
      out.emplace_back("rle8.bmp", bmp(8, 1, Bytes(8, 0x40), {2, 1, 0, 0, 0, 2, 1, 0, 0, 3, 0, 1, 2, 0, 0, 1}));
      // Compression 3 means that colour masks follow the header, here 5, 6 and 5 bits. Rows of 3 x
      // 2 bytes are padded to 8, hence 16 in all.
      out.emplace_back("fields16.bmp", bmp(16, 3, concat({le32(0xF800), le32(0x07E0), le32(0x001F)}), Bytes(16, 0xA5)));
      break;
    case Kind::Psd:
      // Together the four cover both versions, packed and raw data, and depths of 8, 16 and 32
      // bits.
      out.emplace_back("rgb.psd", psd(1, 3, 4, 8, true));
      out.emplace_back("cmyk16.psb", psd(2, 4, 4, 16, false));
      out.emplace_back("indexed.psd", psd(1, 2, 1, 8, true));
      out.emplace_back("grey32.psd", psd(1, 1, 1, 32, false));
      break;
    case Kind::Icc:
      for (auto n : {space::NamedSpace::Srgb, space::NamedSpace::AdobeRgb, space::NamedSpace::ProPhoto})
        out.emplace_back("named" + std::to_string(static_cast<int>(n)) + ".icc", icc::write_named(n));
      out.emplace_back("table.icc", icc::write_matrix_trc(color::RgbSpace::DISPLAY_P3, space::Trc::table({0, 900, 65535})));
      break;
    case Kind::Heif: {
      namespace ht = ::heif::testing;
      // The clap numbers are pairs of numerator and denominator: width 30, height 16, then offsets
      // 0 and -8 of the crop's centre from the picture's.
      out.emplace_back("single.heic", ht::single(ht::quad(), {ht::clap({30, 1, 16, 1, 0, 1, -8, 1}), ht::irot(1),
                                                             ht::imir(0), ht::nclx(9, 16, 9, false)}));
      out.emplace_back("pq10.heic", ht::single(ht::pq10(), {ht::nclx(9, 16, 9, false)}));
      ht::FileSpec grid;
      ht::ItemSpec g;
      g.id = 1;
      g.type = "grid";
      g.data = ht::grid_description(2, 2, 120, 100);
      g.properties = {ht::ispe(120, 100), ht::colr_icc(icc::write_named(space::NamedSpace::Srgb))};
      grid.items.push_back(g);
      for (std::uint32_t k = 0; k < 4; ++k) {
        grid.items.push_back(ht::image(2 + k, ht::tile(static_cast<int>(k))));
        grid.references.push_back({"dimg", 1, {2 + k}});
      }
      out.emplace_back("grid.heic", ht::file(grid));
      ht::FileSpec alpha;
      ht::add_picture(alpha, 1, ht::quad());
      ht::add_picture(alpha, 2, ht::alpha(), {ht::auxc("urn:mpeg:mpegB:cicp:systems:auxiliary:alpha")});
      // Auxiliary, thumbnail and Exif references run from the extra item to the picture it serves,
      // the reverse of a grid's references to its tiles.
      alpha.references.push_back({"auxl", 2, {1}});
      ht::add_picture(alpha, 3, ht::tile(1));
      alpha.references.push_back({"thmb", 3, {1}});
      ht::ItemSpec exif;
      exif.id = 4;
      exif.type = "Exif";
      // An Exif item starts with a four-byte offset to its TIFF header; zero means that the header
      // follows at once.
      exif.data = concat({Bytes{0, 0, 0, 0}, testing::exif_block(6)});
      alpha.items.push_back(exif);
      alpha.references.push_back({"cdsc", 4, {1}});
      out.emplace_back("alpha.heic", ht::file(alpha));
      break;
    }
    case Kind::Jxl: {
      testing::JxlSpec plain;
      out.emplace_back("plain.jxl", testing::jxl(plain));
      testing::JxlSpec grey;
      grey.colour = 1;
      grey.alpha = true;
      grey.orientation = 6;
      grey.width = 5;
      grey.height = 3;
      out.emplace_back("grey.jxl", testing::jxl(grey));
      testing::JxlSpec boxes;
      boxes.encoding = "pq";
      boxes.xml = bytes("<x:xmpmeta/>");
      // The Exif box of a JPEG XL file has the same four-byte offset in front of the TIFF header.
      boxes.exif_box = concat({Bytes{0, 0, 0, 0}, testing::exif_block(3)});
      out.emplace_back("boxes.jxl", testing::jxl(boxes));
      testing::JxlSpec xyb;
      xyb.xyb = true;
      xyb.width = xyb.height = 16;
      out.emplace_back("xyb.jxl", testing::jxl(xyb));
      testing::JxlSpec profile;
      profile.encoding = "icc";
      out.emplace_back("icc.jxl", testing::jxl(profile));
      break;
    }
    case Kind::Avif: {
      testing::AvifSpec turned;
      turned.width = 6;
      turned.height = 4;
      turned.clap = std::array<std::int32_t, 4>{4, 3, 1, -1};
      turned.irot = 3;
      turned.imir = 1;
      turned.icc = icc::write_named(space::NamedSpace::DisplayP3);
      turned.exif = testing::exif_block(6);
      turned.xmp = bytes("<x:xmpmeta/>");
      out.emplace_back("transforms.avif", testing::avif(turned));
      testing::AvifSpec grey;
      grey.depth = 12;
      grey.gray = true;
      grey.alpha = true;
      out.emplace_back("grey12alpha.avif", testing::avif(grey));
      testing::AvifSpec pq;
      pq.depth = 10;
      pq.primaries = 9;
      pq.transfer = 16;
      out.emplace_back("pq10.avif", testing::avif(pq));
      const Bytes rgb = gradient(16, 8, 3);
      // The image only views rgb, which therefore has to outlive the call. If encoding fails, the
      // set simply lacks this seed.
      if (auto lossy = encode::encode_avif(encode::EncodeImage{std::span<const std::uint8_t>(rgb), 16, 8, 3}, 60, 10, {}))
        out.emplace_back("lossy.avif", std::move(*lossy));
      break;
    }
    case Kind::Canvas:
      canvas_seeds(out);
      break;
  }
  return out;
}

// Returns 0 when the variable is unset or empty, so that fuzzing goes on as usual. Otherwise it
// creates the directory, writes every seed there, replacing files of the same name, and ends the
// process, so no fuzzing starts in that run.
int write_seeds_from_env(Kind kind) {
  const char* dir = std::getenv("OV_FUZZ_WRITE_SEEDS");
  if (!dir || !*dir) return 0;
  std::filesystem::create_directories(dir);
  for (const auto& [name, bytes] : seeds(kind))
    std::ofstream(std::filesystem::path(dir) / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  std::exit(0);
}

}  // namespace codecs::fuzz
