#include "meta/container.hpp"

#include <gtest/gtest.h>

#include "meta/testing.hpp"

namespace {

using namespace meta::testing;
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

TEST(Container, TruncationsNeverCrash) {
  const Buf iptc = dataset(2, 5, "Title");
  const std::vector<Buf> files = {
      jpeg({exif_app1(tiff_a()), xmp_app1("<x/>"), iptc_app13(resource(0x0404, iptc))}),
      png({png_chunk("eXIf", tiff_a()), png_xmp("<a/>")}),
      webp({riff_chunk("EXIF", tiff_a()), riff_chunk("XMP ", bytes("<odd/>"))}),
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
