/*
 * Builds small CR3 files byte by byte and checks what the meta::cr3 functions read from them. The
 * helpers nest: cmp1 and iad1 fill a craw_entry, stbl adds the sample's offset and size, trak
 * wraps the stbl, and sample_file joins three tracks with the metadata boxes. Sample offsets count
 * from the start of the file, so the mdat is laid out before the moov that points into it. The
 * later tests change single bytes or sizes to show what is refused and what only loses a part.
 */
#include "meta/cr3.hpp"

#include <gtest/gtest.h>

#include "meta/testing.hpp"

namespace {

using namespace meta::testing;
using meta::cr3::Cr3Compression;
using meta::cr3::Cr3ImageArea;

const Buf kCanon{0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0, 0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};
const Buf kXmp{0xbe, 0x7a, 0xcf, 0xcb, 0x97, 0xa9, 0x42, 0xe8, 0x9c, 0x71, 0x99, 0x94, 0x91, 0xe3, 0xaf, 0xac};

Buf ftyp(std::string_view brand = "crx ") { return box("ftyp", cat({bytes(brand), Buf{0, 0, 0, 1}, bytes("crx isom")})); }

// cmp1 is a compression header: 52 bytes (header size 48) or longer.
Buf cmp1(std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th, std::uint8_t bits,
         std::uint8_t planes_cfa, std::size_t size = 52) {
  // Big-endian fields: header size at byte 2 (the total less 4), image size at 8 and 12, tile size
  // at 16 and 20, bits at 24, planes_cfa at 25, sample header size at 28. The tests below
  // overwrite bytes by offset, so moving a field here breaks them.
  Buf b;
  be16(b, 0);
  be16(b, static_cast<std::uint32_t>(size - 4));
  be16(b, 0x100);
  be16(b, 0);
  be32(b, w);
  be32(b, h);
  be32(b, tw);
  be32(b, th);
  b.push_back(bits);
  b.push_back(planes_cfa);
  b.push_back(0x31);
  b.push_back(7);
  be32(b, 24);  // sample header size
  b.resize(size, 0);
  return b;
}

// The values start at byte 16, four to a rectangle: the crop first, the active area last. The
// closing resize cuts as well as pads, so size 48 keeps all 16 values, 40 keeps 12 and 20 keeps 2.
Buf iad1(bool long_form, std::size_t size) {
  Buf b;
  be32(b, 0);
  be16(b, 6000);
  be16(b, 4000);
  be16(b, 0);
  be16(b, long_form ? 2 : 0);
  b.resize(16, 0);
  for (std::uint32_t v : {10u, 20u, 5989u, 3999u, 0u, 0u, 5999u, 3999u, 1u, 2u, 3u, 4u, 154u, 96u, 6143u, 4191u}) be16(b, v);
  b.resize(size, 0);
  return b;
}

// craw_entry is a CRAW sample entry with the given child boxes.
Buf craw_entry(std::uint16_t w, std::uint16_t h, const Buf& children) {
  Buf p(24, 0);
  be16(p, w);
  be16(p, h);
  p.resize(82, 0);
  return box("CRAW", cat({p, children}));
}

// One chunk with one sample. An absent offset or size leaves out the whole stco or stsz box, which
// is not the same as a box holding zero.
Buf stbl(const Buf& entry, std::optional<std::uint32_t> offset, std::optional<std::uint32_t> size) {
  Buf stsd{0, 0, 0, 0};
  be32(stsd, 1);
  stsd = cat({stsd, entry});
  Buf content = box("stsd", stsd);
  if (offset) {
    Buf stco{0, 0, 0, 0};
    be32(stco, 1);
    be32(stco, *offset);
    content = cat({content, box("stco", stco)});
  }
  if (size) {
    Buf stsz{0, 0, 0, 0};
    be32(stsz, *size);
    be32(stsz, 1);
    content = cat({content, box("stsz", stsz)});
  }
  return box("stbl", content);
}

Buf trak(const Buf& stbl_box, int depth = 2) {
  Buf inner = stbl_box;
  // Wraps from the inside out: depth 2 gives trak, mdia, minf, stbl. Greater depths go on
  // alternating the two names.
  for (int k = 0; k < depth; ++k) inner = box(k % 2 == 0 ? "minf" : "mdia", inner);
  return box("trak", inner);
}

tiff::writer::IfdBuilder ifd_with(std::uint16_t tag, const std::string& text) {
  tiff::writer::IfdBuilder b;
  b.set(tag, tiff::Value::ascii(text));
  return b;
}

// ctmd_sample: one record of type 8 with entries tagged 34665, 1, 37500.
Buf ctmd_sample() {
  Buf entries;
  for (std::uint32_t tag : {34665u, 1u, 37500u}) {
    le32(entries, 12);
    le32(entries, tag);
    le32(entries, tag);
  }
  Buf rec;
  // The record length counts its own 12-byte header: 12 + 3 * 12 = 48.
  le32(rec, static_cast<std::uint32_t>(12 + entries.size()));
  le16(rec, 8);
  rec.resize(12, 0);
  return cat({rec, entries});
}

// sample_file builds a CR3 whose samples sit in an mdat right after ftyp.
Buf sample_file() {
  const Buf head = ftyp();
  const Buf raw_sample(100, 0xAB);
  const Buf jpeg_sample{0xFF, 0xD8, 0xFF, 0xD9};
  const Buf ctmd = ctmd_sample();
  const Buf mdat = box("mdat", cat({raw_sample, jpeg_sample, ctmd}));
  // First payload byte of the mdat, past its 8-byte header. The samples follow one another from
  // here: 100 raw bytes, 4 JPEG bytes at base + 100, the timed record at base + 104.
  const std::uint32_t base = static_cast<std::uint32_t>(head.size() + 8);
  tiff::writer::IfdBuilder cmt1 = ifd_with(271, "Canon");
  cmt1.set(272, tiff::Value::ascii("Canon EOS R5"));
  cmt1.set(330, tiff::Value::longs({8}));
  tiff::writer::IfdBuilder cmt2 = ifd_with(42036, "RF24-70mm F2.8 L IS USM");
  cmt2.set(37500, tiff::Value::undefined({1, 2, 3}));
  tiff::writer::IfdBuilder cmt4;
  cmt4.set(1, tiff::Value::ascii("N"));
  // CMT2 is big-endian and CMT3 is no TIFF at all. The parser is still expected to report all four
  // blocks, so finding them must not depend on their content.
  const Buf canon = uuid_box(kCanon, cat({box("CMT1", tiff_block(cmt1)), box("CMT2", tiff_block(cmt2, tiff::ByteOrder::Big)),
                                         box("CMT3", bytes("not a tiff")), box("CMT4", tiff_block(cmt4)),
                                         box("THMB", bytes("thumbnail"))}));
  const Buf raw_children = cat({box("CMP1", cmp1(6000, 4000, 3000, 4000, 14, 0x10)),
                                box("CDI1", cat({Buf{0, 0, 0, 0}, box("IAD1", iad1(true, 48))}))});
  const Buf moov = box("moov", cat({canon, trak(stbl(craw_entry(6000, 4000, raw_children), base, 100)),
                                    trak(stbl(craw_entry(1620, 1080, box("JPEG", {})), base + 100, 4)),
                                    trak(stbl(box("CTMD", Buf(8, 0)), base + 104, static_cast<std::uint32_t>(ctmd.size())))}));
  return cat({head, mdat, moov, uuid_box(kXmp, bytes("<x:xmpmeta/>"))});
}

TEST(Cr3, ParsesTracksAndMetadataBoxes) {
  const Buf f = sample_file();
  auto cr3 = meta::cr3::parse_cr3(f);
  ASSERT_TRUE(cr3);
  ASSERT_EQ(cr3->tracks.size(), 3u);
  const auto& raw = cr3->tracks[0];
  const auto* craw = std::get_if<meta::cr3::codec::Craw>(&raw.codec);
  ASSERT_TRUE(craw);
  EXPECT_EQ(craw->width, 6000);
  EXPECT_EQ(craw->height, 4000);
  ASSERT_TRUE(raw.sample);
  EXPECT_EQ(raw.sample->size, 100u);
  EXPECT_EQ(f[raw.sample->offset], 0xAB);
  auto comp = raw.compression(f);
  ASSERT_TRUE(comp);
  EXPECT_EQ(comp->tile_width, 3000u);
  EXPECT_EQ(comp->bits, 14);
  EXPECT_EQ(comp->planes, 1);
  // Byte 0x31 of cmp1 holds two numbers: the high nibble 3 is the encoding, the low nibble 1 the
  // levels.
  EXPECT_EQ(comp->encoding, 3);
  EXPECT_EQ(comp->levels, 1);
  EXPECT_EQ(comp->flags, 7);
  EXPECT_EQ(comp->sample_header_size, 24u);
  EXPECT_FALSE(comp->extended_bits);
  auto area = raw.image_area(f);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->crop, (meta::cr3::Rect16{10, 20, 5989, 3999}));
  EXPECT_EQ(area->active_area, (meta::cr3::Rect16{154, 96, 6143, 4191}));

  EXPECT_TRUE(std::holds_alternative<meta::cr3::codec::Jpeg>(cr3->tracks[1].codec));
  EXPECT_FALSE(cr3->tracks[1].compression(f));
  EXPECT_TRUE(cr3->tracks[2].is_other("CTMD"));

  for (int k = 0; k < 4; ++k) EXPECT_TRUE(cr3->cmt[k]) << k;
  ASSERT_TRUE(cr3->thumbnail);
  EXPECT_EQ(cr3->thumbnail->size, 9u);
  ASSERT_TRUE(cr3->xmp);
  auto x = cr3->xmp->in(f);
  ASSERT_TRUE(x);
  EXPECT_EQ(std::string(x->begin(), x->end()), "<x:xmpmeta/>");

  auto timed = cr3->timed_exif(f);
  // ctmd_sample wrote three entries; the one tagged 1 is left out.
  ASSERT_EQ(timed.size(), 2u);
  EXPECT_EQ(timed[0].tag, 34665u);
  EXPECT_EQ(timed[1].tag, 37500u);
  EXPECT_EQ(timed[0].record, 8);
  EXPECT_EQ(timed[0].data.size, 4u);
}

TEST(Cr3, MergedExif) {
  const Buf f = sample_file();
  auto cr3 = meta::cr3::parse_cr3(f).value();
  // CMT1 becomes the first directory, CMT2 the EXIF directory and CMT4 the GPS directory of one
  // TIFF block.
  auto merged = meta::cr3::merged_exif(cr3, f);
  ASSERT_TRUE(merged);
  auto t = tiff::Tiff::parse(*merged).value();
  EXPECT_EQ(t.ifds[0].string(272), "Canon EOS R5");
  EXPECT_FALSE(t.ifds[0].contains(330));
  ASSERT_TRUE(t.exif());
  EXPECT_EQ(t.exif()->string(42036), "RF24-70mm F2.8 L IS USM");
  EXPECT_FALSE(t.exif()->contains(37500));
  ASSERT_TRUE(t.gps());
  EXPECT_EQ(t.gps()->string(1), "N");

  // Without CMT2 there is no EXIF directory; without CMT1 nothing at all.
  cr3.cmt[1].reset();
  auto t2 = tiff::Tiff::parse(meta::cr3::merged_exif(cr3, f).value()).value();
  EXPECT_FALSE(t2.exif());
  EXPECT_TRUE(t2.gps());
  cr3.cmt[0].reset();
  EXPECT_FALSE(meta::cr3::merged_exif(cr3, f));
}

TEST(Cr3, RefusesOtherFiles) {
  EXPECT_FALSE(meta::cr3::parse_cr3(ftyp("isom")));
  EXPECT_FALSE(meta::cr3::parse_cr3(bytes("\0\0\0\x10" "ftypcrx")));
  EXPECT_TRUE(meta::cr3::parse_cr3(ftyp()));
  // Every prefix of a real structure parses without harm.
  const Buf f = sample_file();
  for (std::size_t n = 0; n <= f.size(); ++n) {
    Buf cut(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(n));
    if (auto c = meta::cr3::parse_cr3(cut)) {
      (void)c->timed_exif(cut);
      (void)meta::cr3::merged_exif(*c, cut);
      for (const auto& t : c->tracks) {
        (void)t.compression(cut);
        (void)t.image_area(cut);
        if (t.sample) {
          // A cut must either take the sample away or leave it whole, so that a kept range never
          // points past the end.
          EXPECT_LE(t.sample->offset + t.sample->size, cut.size());
        }
      }
    }
  }
}

TEST(Cr3, BoxListing) {
  std::uint32_t budget = 100;
  // A zero size runs to the end; a size below the header stops the listing.
  Buf data = cat({box("free", bytes("ab")), Buf{0, 0, 0, 0}, bytes("mdatxyz")});
  auto list = meta::cr3::boxes(data, 0, data.size(), budget);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].end, data.size());
  Buf bad = cat({box("free", {}), Buf{0, 0, 0, 4}, bytes("free")});
  EXPECT_EQ(meta::cr3::boxes(bad, 0, bad.size(), budget).size(), 1u);
  // A 64-bit size.
  Buf large{0, 0, 0, 1};
  // A 32-bit size of 1 puts the real size in the 8 bytes after the type: 16 bytes of header and 2
  // of payload make 18.
  large = cat({large, bytes("wide"), Buf{0, 0, 0, 0, 0, 0, 0, 18}, bytes("hi")});
  auto wide = meta::cr3::boxes(large, 0, large.size(), budget);
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(wide[0].start, 16u);
  // The budget bounds the work.
  Buf many;
  for (int k = 0; k < 10; ++k) many = cat({many, box("free", {})});
  // boxes takes the budget by reference and uses one unit per box listed, so calls share it: once
  // it is 0, a later call lists nothing.
  std::uint32_t small = 3;
  EXPECT_EQ(meta::cr3::boxes(many, 0, many.size(), small).size(), 3u);
  EXPECT_EQ(small, 0u);
  EXPECT_TRUE(meta::cr3::boxes(many, 0, many.size(), small).empty());
}

TEST(Cr3, TrackRules) {
  auto tracks_of = [](const Buf& trak_box) {
    Buf f = cat({ftyp(), box("moov", trak_box), Buf(64, 0)});
    return meta::cr3::parse_cr3(f).value().tracks;
  };
  const Buf entry = craw_entry(10, 10, {});
  // stbl found 12 containers deep, not 13.
  EXPECT_EQ(tracks_of(trak(stbl(entry, 0, 4), 12)).size(), 1u);
  EXPECT_EQ(tracks_of(trak(stbl(entry, 0, 4), 13)).size(), 0u);
  // No stsz: no sample; a sample past the end: no sample.
  EXPECT_FALSE(tracks_of(trak(stbl(entry, 0, std::nullopt))).at(0).sample);
  EXPECT_FALSE(tracks_of(trak(stbl(entry, 0, 1 << 20))).at(0).sample);
  // A short stsz drops the track.
  Buf s = stbl(entry, 0, 4);
  // The stsz payload stops at 10 bytes, inside the sample count at bytes 8 to 11. A cut box costs
  // the whole track, while a missing one costs only the sample.
  Buf short_stsz = cat({box("stsd", cat({Buf{0, 0, 0, 0, 0, 0, 0, 1}, entry})), box("stsz", Buf(10, 0))});
  EXPECT_TRUE(tracks_of(box("trak", box("mdia", box("minf", box("stbl", short_stsz))))).empty());
  // A CRAW entry without CMP1 or JPEG is a raw track without compression.
  auto plain = tracks_of(trak(stbl(entry, 0, 4)));
  const auto* c = std::get_if<meta::cr3::codec::Craw>(&plain.at(0).codec);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->compression);
  // HEVC and short CRAW entries.
  EXPECT_TRUE(tracks_of(trak(stbl(craw_entry(1, 1, box("HEVC", {})), 0, 4))).at(0).is_other("HEVC"));
  // 20 bytes end before the 82 that precede the child boxes, so the entry is reported under its
  // own box name.
  EXPECT_TRUE(tracks_of(trak(stbl(box("CRAW", Buf(20, 0)), 0, 4))).at(0).is_other("CRAW"));
}

TEST(Cr3, CompressionAndImageAreaRules) {
  EXPECT_TRUE(Cr3Compression::parse(cmp1(100, 100, 50, 50, 14, 0x10)));
  Buf h47 = cmp1(100, 100, 50, 50, 14, 0x10);
  h47[3] = 47;
  EXPECT_FALSE(Cr3Compression::parse(h47));
  // A tile may be neither empty nor wider than the image: widths 0 and 150 against 100 both fail.
  EXPECT_FALSE(Cr3Compression::parse(cmp1(100, 100, 0, 50, 14, 0x10)));
  EXPECT_FALSE(Cr3Compression::parse(cmp1(100, 100, 150, 50, 14, 0x10)));
  EXPECT_FALSE(Cr3Compression::parse(cmp1(100, 100, 50, 50, 17, 0x10)));
  // The high nibble is the plane count: 0x25 asks for 2 planes, 0x45 for 4 with a low nibble of 5,
  // and both fail. 0x13, 1 plane with low nibble 3, passes.
  EXPECT_FALSE(Cr3Compression::parse(cmp1(100, 100, 50, 50, 14, 0x25)));
  EXPECT_TRUE(Cr3Compression::parse(cmp1(100, 100, 50, 50, 14, 0x45)) == std::nullopt);
  EXPECT_TRUE(Cr3Compression::parse(cmp1(100, 100, 50, 50, 14, 0x13)));
  // Extended header with its bit depth.
  Buf ext = cmp1(100, 100, 50, 50, 14, 0x10, 96);
  ext[2] = 0;
  ext[3] = 92;
  ext[32] = 0x80;
  ext[55] = 40;  // u32 at 52
  ext[56] = 0x40;
  // Byte 84 carries the extended bit depth, apart from the 14 at byte 24. A 0 here makes the whole
  // header invalid.
  ext[84] = 12;
  auto c = Cr3Compression::parse(ext);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->extended_bits, 12);
  ext[84] = 0;
  EXPECT_FALSE(Cr3Compression::parse(ext));

  // At 40 bytes the long form has lost its last rectangle and is refused. The short form accepts
  // the same length and leaves rect3 and the active area empty.
  EXPECT_FALSE(Cr3ImageArea::parse(iad1(true, 40)));
  auto shortform = Cr3ImageArea::parse(iad1(false, 40));
  ASSERT_TRUE(shortform);
  EXPECT_FALSE(shortform->rect3);
  EXPECT_FALSE(shortform->active_area);
  EXPECT_FALSE(Cr3ImageArea::parse(iad1(false, 20)));
}

}  // namespace
