#include "meta/container.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "meta/extract.hpp"
#include "meta/testing.hpp"

namespace {

using namespace meta::testing;

void be32_at(Buf& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
using meta::container::embedded;

Buf tiff_a() {
  tiff::writer::IfdBuilder b;
  b.set(271, tiff::Value::ascii("A"));
  return tiff_block(b);
}
Buf tiff_b() {
  tiff::writer::IfdBuilder b;
  b.set(271, tiff::Value::ascii("B"));
  return tiff_block(b);
}

TEST(Container, JpegFirstBlocksWin) {
  const Buf iptc = dataset(2, 5, "Title");
  const Buf f = jpeg({segment(0xE0, bytes("JFIF\0")), exif_app1(tiff_a()), xmp_app1("<x1/>"), exif_app1(tiff_b()),
                      xmp_app1("<x2/>"), iptc_app13(cat({resource(0x0425, Buf(3, 1)), resource(0x0404, iptc)}))});
  auto e = embedded(f);
  EXPECT_EQ(e.exif, tiff_a());
  EXPECT_EQ(e.xmp, "<x1/>");
  EXPECT_EQ(e.iptc, iptc);
}

TEST(Container, JpegScanStops) {
  // Blocks after the start of scan are never seen.
  Buf f = jpeg({});
  Buf late = exif_app1(tiff_a());
  f.insert(f.end() - 2, late.begin(), late.end());
  EXPECT_FALSE(embedded(f).exif);
  // A length of 0 or 1 ends the scan; what came before stays.
  for (std::uint8_t bad : {0, 1}) {
    Buf g = cat({Buf{0xFF, 0xD8}, xmp_app1("<x/>"), Buf{0xFF, 0xE2, 0, bad}, exif_app1(tiff_a())});
    auto e = embedded(g);
    EXPECT_EQ(e.xmp, "<x/>");
    EXPECT_FALSE(e.exif);
  }
  // A last segment claiming more than remains gives the truncated payload.
  Buf h = cat({Buf{0xFF, 0xD8}, segment(0xE1, cat({bytes(std::string_view("Exif\0\0", 6)), bytes("II*")}))});
  h[5] += 100;
  EXPECT_EQ(embedded(h).exif, bytes("II*"));
  // Fill bytes and markers without a length are passed over.
  Buf fill = cat({Buf{0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0x01, 0xFF, 0xD0}, xmp_app1("<y/>"), Buf{0xFF, 0xD9}});
  EXPECT_EQ(embedded(fill).xmp, "<y/>");
}

TEST(Container, JpegExifHeaderOnly) {
  // An APP1 of exactly "Exif\0" is an empty EXIF block, never a read past it.
  const Buf f = cat({Buf{0xFF, 0xD8}, segment(0xE1, bytes(std::string_view("Exif\0", 5))), Buf{0xFF, 0xD9}});
  auto e = embedded(f);
  ASSERT_TRUE(e.exif);
  EXPECT_TRUE(e.exif->empty());
  const Buf g = cat({Buf{0xFF, 0xD8}, segment(0xE1, bytes(std::string_view("Exif\0\0", 6))), Buf{0xFF, 0xD9}});
  EXPECT_EQ(embedded(g).exif, Buf{});
}

TEST(Container, JpegExtendedXmpOnlyAndPhotoshopResources) {
  const Buf ext = segment(0xE1, cat({bytes(std::string_view("http://ns.adobe.com/xmp/extension/\0", 35)), Buf(40, 'a')}));
  EXPECT_FALSE(embedded(jpeg({ext})).xmp);
  // An odd-sized resource is padded; the second resource is the IPTC one.
  const Buf iptc = dataset(2, 25, "kw");
  auto e = embedded(jpeg({iptc_app13(cat({resource(0x03ED, Buf(5, 9)), resource(0x0404, iptc)}))}));
  EXPECT_EQ(e.iptc, iptc);
  // A resource with a name.
  Buf named = bytes("8BIM");
  named.insert(named.end(), {0x04, 0x04, 3, 'a', 'b', 'c'});
  be32(named, static_cast<std::uint32_t>(iptc.size()));
  named.insert(named.end(), iptc.begin(), iptc.end());
  EXPECT_EQ(embedded(jpeg({iptc_app13(named)})).iptc, iptc);
  // A resource whose data runs past the segment ends the walk.
  Buf liar = resource(0x0404, iptc);
  liar[11] = 200;
  EXPECT_FALSE(embedded(jpeg({iptc_app13(cat({liar, Buf(20, 0)}))})).iptc);
}

// A Photoshop document: its EXIF, XMP and IPTC resources, the first of
// each, behind the header and the colour-mode data; a resources section
// longer than the file is read as far as it goes.
TEST(Container, PsdResources) {
  auto psd = [](const Buf& section) {
    Buf f = bytes("8BPS");
    f.insert(f.end(), {0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 1, 0, 8, 0, 3});
    be32(f, 2);  // colour-mode data
    f.insert(f.end(), {7, 7});
    be32(f, static_cast<std::uint32_t>(section.size()));
    f.insert(f.end(), section.begin(), section.end());
    return f;
  };
  const Buf iptc = dataset(2, 90, "Lisbon");
  const Buf section = cat({resource(0x03ED, Buf(5, 9)), resource(0x0422, cat({bytes(std::string_view("Exif\0\0", 6)), tiff_a()})),
                           resource(0x0424, bytes(std::string_view("<x/>\0", 5))), resource(0x0404, iptc),
                           resource(0x0424, bytes("<second/>")), resource(0x0422, tiff_b())});
  auto e = embedded(psd(section));
  EXPECT_EQ(e.exif, tiff_a());
  EXPECT_EQ(e.xmp, "<x/>");
  EXPECT_EQ(e.iptc, iptc);
  Buf cut = psd(section);
  cut.resize(cut.size() - 30);
  EXPECT_EQ(embedded(cut).exif, tiff_a());
  EXPECT_EQ(meta::extract(psd(section)).city, "Lisbon");
  EXPECT_EQ(embedded(Buf(bytes("8BPS"))), meta::container::Embedded{});
}

// A JPEG's extended XMP, in chunks in any order after the main packet that
// names it, is put together; one chunk missing, or another GUID, gives none.
TEST(Container, JpegExtendedXmpNamedByTheMainPacket) {
  const std::string guid = "0123456789ABCDEF0123456789ABCDEF";
  const std::string main = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                           "<rdf:Description xmlns:xmpNote='http://ns.adobe.com/xmp/note/' xmpNote:HasExtendedXMP='" +
                           guid + "'/></rdf:RDF></x:xmpmeta>";
  const std::string ext = "<x:xmpmeta>" + std::string(100, 'e') + "</x:xmpmeta>";
  auto chunk = [&](const std::string& id, std::size_t at, std::size_t n) {
    Buf p = bytes(std::string_view("http://ns.adobe.com/xmp/extension/\0", 35));
    p.insert(p.end(), id.begin(), id.end());
    be32(p, static_cast<std::uint32_t>(ext.size()));
    be32(p, static_cast<std::uint32_t>(at));
    p.insert(p.end(), ext.begin() + static_cast<std::ptrdiff_t>(at), ext.begin() + static_cast<std::ptrdiff_t>(at + n));
    return segment(0xE1, p);
  };
  EXPECT_EQ(embedded(jpeg({xmp_app1(main), chunk(guid, 60, ext.size() - 60), chunk(guid, 0, 60)})).xmp_extended, ext);
  EXPECT_FALSE(embedded(jpeg({xmp_app1(main), chunk(guid, 0, 60)})).xmp_extended);
  const std::string other = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
  EXPECT_FALSE(embedded(jpeg({xmp_app1(main), chunk(other, 0, ext.size())})).xmp_extended);
}

TEST(Container, PngChunks) {
  const Buf f = png({png_chunk("eXIf", tiff_a()), png_xmp("<a/>"), png_chunk("eXIf", cat({bytes(std::string_view("Exif\0\0", 6)), tiff_b()})),
                     png_xmp("<b/>"), png_xmp("<c/>", 1)});
  auto e = embedded(f);
  EXPECT_EQ(e.exif, tiff_b());
  EXPECT_EQ(e.xmp, "<b/>");
  EXPECT_FALSE(e.iptc);
  EXPECT_FALSE(embedded(png({png_xmp("<c/>", 1)})).xmp);
  // Missing NUL after the language tag gives nothing.
  Buf broken = bytes(std::string_view("XML:com.adobe.xmp\0\0\0en-no-nul", 30));
  EXPECT_FALSE(embedded(png({png_chunk("iTXt", broken)})).xmp);
  // Short files give nothing.
  Buf tiny = bytes("\x89PNG\r\n\x1a\n0123456789a");
  EXPECT_EQ(embedded(tiny), meta::container::Embedded{});
}

TEST(Container, WebpChunks) {
  const Buf f = webp({riff_chunk("EXIF", cat({bytes(std::string_view("Exif\0\0", 6)), tiff_a()})), riff_chunk("XMP ", bytes("<odd/>")),
                      riff_chunk("ICCP", Buf(3, 0)), riff_chunk("XMP ", bytes("<even/>"))});
  auto e = embedded(f);
  EXPECT_EQ(e.exif, tiff_a());
  EXPECT_EQ(e.xmp, "<even/>");
  EXPECT_EQ(embedded(bytes("RIFF\0\0\0\0WEBPVP8 ")), meta::container::Embedded{});
}

TEST(Container, TiffAndRaf) {
  tiff::writer::IfdBuilder b;
  b.set(271, tiff::Value::ascii("Make"));
  b.set(700, tiff::Value::byte(bytes("<xmp/>")));
  const Buf iptc = cat({dataset(2, 5, "T"), Buf{0, 0}});  // padded to whole LONGs
  for (auto order : {tiff::ByteOrder::Little, tiff::ByteOrder::Big}) {
    std::vector<std::uint32_t> longs;
    for (std::size_t k = 0; k < iptc.size(); k += 4) {
      std::uint32_t v = 0;
      for (int j = 0; j < 4; ++j) {
        const std::uint32_t byte = iptc[k + j];
        v |= order == tiff::ByteOrder::Big ? byte << (24 - 8 * j) : byte << (8 * j);
      }
      longs.push_back(v);
    }
    b.set(33723, tiff::Value::longs(longs));
    const Buf f = tiff_block(b, order);
    auto e = embedded(f);
    EXPECT_EQ(e.exif, f);
    EXPECT_EQ(e.xmp, "<xmp/>");
    EXPECT_EQ(e.iptc, iptc);
  }
  // RAF: the JPEG preview is scanned.
  const Buf preview = jpeg({xmp_app1("<raf/>")});
  Buf raf = bytes("FUJIFILMCCD-RAW 0201FF383501");
  raf.resize(84, 0);
  be32(raf, 100);
  be32(raf, static_cast<std::uint32_t>(preview.size()));
  raf.resize(100, 0);
  raf = cat({raf, preview});
  EXPECT_EQ(embedded(raf).xmp, "<raf/>");
  // A zero offset, or a short RAF, gives nothing even when a TIFF follows.
  Buf zero = raf;
  std::fill(zero.begin() + 84, zero.begin() + 88, 0);
  EXPECT_EQ(embedded(zero), meta::container::Embedded{});
  Buf short_raf = cat({bytes("FUJIFILMCCD-RAW"), tiff_a()});
  EXPECT_EQ(embedded(short_raf), meta::container::Embedded{});
  // Nothing recognised.
  EXPECT_EQ(embedded(bytes("just some text, not an image")), meta::container::Embedded{});
  EXPECT_EQ(embedded(Buf{}), meta::container::Embedded{});
}

// A JPEG XL container: the signature box, "ftyp", a stand-in codestream box
// and the boxes given.
Buf jxl(std::initializer_list<Buf> boxes) {
  Buf f = cat({Buf{0, 0, 0, 12}, bytes("JXL \r\n"), Buf{0x87, 0x0A},
               box("ftyp", cat({bytes("jxl "), Buf{0, 0, 0, 0}, bytes("jxl ")})), box("jxlc", Buf{0xFF, 0x0A, 1, 2, 3})});
  for (const Buf& b : boxes) f = cat({f, b});
  return f;
}

// exif_box: the TIFF block after a four-byte offset (here 2 bytes of padding).
Buf exif_box(const Buf& tiff) { return box("Exif", cat({Buf{0, 0, 0, 2, 0xAA, 0xBB}, tiff})); }

Buf brob(std::string_view inner, const Buf& payload) {
  std::size_t size = BrotliEncoderMaxCompressedSize(payload.size());
  Buf packed(size);
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, payload.size(),
                                    payload.data(), &size, packed.data()));
  packed.resize(size);
  return box("brob", cat({bytes(inner), packed}));
}

TEST(Container, JxlBoxesAnywhere) {
  // Boxes after the codestream are read; the first of each kind wins.
  auto e = embedded(jxl({exif_box(tiff_a()), box("xml ", bytes(std::string_view("<x1/>\0\0", 7))),
                         exif_box(tiff_b()), box("xml ", bytes("<x2/>"))}));
  EXPECT_EQ(e.exif, tiff_a());
  EXPECT_EQ(e.xmp, "<x1/>");
  EXPECT_FALSE(e.iptc);
  // Brotli-compressed boxes, and a last box whose size 0 runs to the end.
  Buf last = brob("xml ", bytes("<packed/>"));
  std::fill(last.begin(), last.begin() + 4, 0);
  e = embedded(jxl({box("jumb", Buf(9, 1)), brob("Exif", cat({Buf{0, 0, 0, 0}, tiff_b()})), last}));
  EXPECT_EQ(e.exif, tiff_b());
  EXPECT_EQ(e.xmp, "<packed/>");
  // A 64-bit box size.
  Buf large = cat({Buf{0, 0, 0, 1}, bytes("Exif"), Buf{0, 0, 0, 0, 0, 0, 0, 0}, Buf{0, 0, 0, 0}, tiff_a()});
  large[15] = static_cast<std::uint8_t>(large.size());
  EXPECT_EQ(embedded(jxl({large})).exif, tiff_a());
  // A damaged Brotli stream, an offset past the box and a size past the file
  // give nothing, and the walk keeps what came before.
  Buf bad = brob("Exif", cat({Buf{0, 0, 0, 0}, tiff_a()}));
  bad.resize(bad.size() - 3);
  be32_at(bad, 0, static_cast<std::uint32_t>(bad.size()));
  EXPECT_EQ(embedded(jxl({bad, box("xml ", bytes("<after/>"))})).exif, std::nullopt);
  EXPECT_EQ(embedded(jxl({bad, box("xml ", bytes("<after/>"))})).xmp, "<after/>");
  EXPECT_FALSE(embedded(jxl({box("Exif", Buf{0, 0, 1, 0, 1, 2})})).exif);
  Buf past = box("xml ", bytes("<p/>"));
  past[3] = 200;
  EXPECT_EQ(embedded(jxl({box("xml ", bytes("<a/>")), past})).xmp, "<a/>");
  EXPECT_EQ(embedded(jxl({past})), meta::container::Embedded{});
  // A bare codestream has no boxes.
  EXPECT_EQ(embedded(Buf{0xFF, 0x0A, 0, 0, 0, 0}), meta::container::Embedded{});
}

// A file written by the JPEG XL tools, its date added by exiftool, which puts
// the Exif box after the codestream.
TEST(Container, JxlCaptureDateAfterTheCodestream) {
  if (!base::testing::has_tool("cjxl") || !base::testing::has_tool("exiftool"))
    GTEST_SKIP() << "cjxl or exiftool is not installed";
  base::testing::TempDir tmp("meta-jxl");
  const auto png_path = tmp.path() / "grey.pgm";
  write_file(png_path, cat({bytes("P5 4 4 255\n"), Buf(16, 128)}));
  const auto path = tmp.path() / "a.jxl";
  const std::string cmd = "cjxl --container=1 -d 1 '" + png_path.string() + "' '" + path.string() +
                          "' >/dev/null 2>&1 && exiftool -q -overwrite_original "
                          "-DateTimeOriginal='2021:04:05 06:07:08' '" + path.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const Buf f = read_file(path);
  const std::string text(f.begin(), f.end());
  ASSERT_LT(text.find("jxlc"), text.find("Exif"));
  const auto m = meta::extract(f);
  ASSERT_TRUE(m.captured);
  EXPECT_EQ(m.captured->to_iso(), "2021-04-05T06:07:08");
}

TEST(Container, TruncationsNeverCrash) {
  const Buf iptc = dataset(2, 5, "Title");
  const std::vector<Buf> files = {
      jpeg({exif_app1(tiff_a()), xmp_app1("<x/>"), iptc_app13(resource(0x0404, iptc))}),
      png({png_chunk("eXIf", tiff_a()), png_xmp("<a/>")}),
      webp({riff_chunk("EXIF", tiff_a()), riff_chunk("XMP ", bytes("<odd/>"))}),
      jxl({brob("Exif", cat({Buf{0, 0, 0, 0}, tiff_a()})), box("xml ", bytes("<j/>"))}),
  };
  for (const Buf& f : files) {
    for (std::size_t n = 0; n <= f.size(); ++n) {
      Buf cut(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(n));
      auto e = embedded(cut);
      if (e.exif) {
        EXPECT_LE(e.exif->size(), cut.size());
      }
    }
  }
}

}  // namespace
