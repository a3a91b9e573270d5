// CR3 files around a CRX sample: ftyp, the Canon metadata boxes, the raw
// track (CRAW entry with CMP1 and CDI1/IAD1), optional JPEG, second raw and
// timed-metadata tracks, and the media data.
#include <string_view>

#include "meta/testing.hpp"
#include "raw/vendor/testing/canon.hpp"

namespace raw::vendor::testing::cr3 {

namespace {

using meta::testing::Buf;
using meta::testing::box;
using meta::testing::cat;

const Buf kCanon{0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0, 0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};

// Width and height land at payload bytes 24 and 26, and children begin at byte 82. The JPEG track
// uses this too, so it differs from a raw one just by its child box.
Buf craw_entry(std::uint16_t w, std::uint16_t h, const Buf& children) {
  Buf p(24, 0);
  meta::testing::be16(p, w);
  meta::testing::be16(p, h);
  p.resize(82, 0);
  return box("CRAW", cat({p, children}));
}

// Describes a track of exactly one sample. stco holds an absolute file position, so the caller
// must know where the media data lies first. stsz gives a shared size and a count of 1, so no
// per-sample table follows.
Buf trak(const Buf& entry, std::uint32_t offset, std::uint32_t size) {
  Buf stsd{0, 0, 0, 0};
  meta::testing::be32(stsd, 1);
  stsd = cat({stsd, entry});
  Buf stco{0, 0, 0, 0};
  meta::testing::be32(stco, 1);
  meta::testing::be32(stco, offset);
  Buf stsz{0, 0, 0, 0};
  meta::testing::be32(stsz, size);
  meta::testing::be32(stsz, 1);
  const Buf stbl = box("stbl", cat({box("stsd", stsd), box("stco", stco), box("stsz", stsz)}));
  return box("trak", box("mdia", box("minf", stbl)));
}

// Writes each rectangle twice as left, top, right, bottom, starting at byte 16: 32 bytes with the
// crop alone, 48 with an active area.
Buf iad1(std::uint16_t w, std::uint16_t h, const Rect16& crop, const std::optional<Rect16>& active) {
  Buf b;
  meta::testing::be32(b, 0);
  meta::testing::be16(b, w);
  meta::testing::be16(b, h);
  meta::testing::be16(b, 0);
  meta::testing::be16(b, active ? 2 : 0);
  b.resize(16, 0);
  auto rect = [&](const Rect16& r) {
    for (std::uint16_t v : {r.left, r.top, r.right, r.bottom}) meta::testing::be16(b, v);
  };
  rect(crop);
  rect(crop);
  if (active) {
    rect(*active);
    rect(*active);
  }
  return b;
}

// Both size fields count their own headers: a 100-byte note gives an entry of 108 bytes inside a
// record of 120. The fields are little-endian, unlike the boxes around them.
Buf ctmd_sample(const Buf& note) {
  Buf entry;
  meta::testing::le32(entry, static_cast<std::uint32_t>(8 + note.size()));
  meta::testing::le32(entry, 37500);
  entry = cat({entry, note});
  Buf rec;
  meta::testing::le32(rec, static_cast<std::uint32_t>(12 + entry.size()));
  meta::testing::le16(rec, 8);
  rec.resize(12, 0);
  return cat({rec, entry});
}

}  // namespace

// Builds the box body without the box header. The two halves of a packed byte must each stay below
// 16: 4 planes with layout 1 give 0x41.
std::vector<std::uint8_t> cmp1(const raw::vendor::crx::Params& p, bool median_flag) {
  Buf b;
  meta::testing::be16(b, 0);
  meta::testing::be16(b, 0);  // header size, set below
  meta::testing::be16(b, p.version);
  meta::testing::be16(b, 0);
  meta::testing::be32(b, p.width);
  meta::testing::be32(b, p.height);
  meta::testing::be32(b, p.tile_width);
  meta::testing::be32(b, p.tile_height);
  b.push_back(p.bits);
  b.push_back(static_cast<std::uint8_t>(p.planes << 4 | p.cfa_layout));
  b.push_back(static_cast<std::uint8_t>(p.encoding << 4 | p.levels));
  b.push_back(p.flags);
  meta::testing::be32(b, p.sample_header_size);
  b.resize(52, 0);
  if (median_flag) {
    b[32] = 0x80;
    b.resize(52);
    // Length of the extension from here to byte 88, counting these four bytes.
    meta::testing::be32(b, 36);
    b.resize(88, 0);
    b[56] = 0x40;
    b[84] = 14;
  }
  // The size leaves out the first four bytes and can be filled in only once the length is settled:
  // 48 for the 52-byte body, 84 for the 88-byte one.
  b[2] = static_cast<std::uint8_t>((b.size() - 4) >> 8);
  b[3] = static_cast<std::uint8_t>(b.size() - 4);
  return b;
}

std::vector<std::uint16_t> colour_data(std::uint16_t version, std::array<std::uint16_t, 4> wb,
                                       std::array<std::uint16_t, 4> black, std::uint16_t white) {
  // Word positions for versions not matched below; 34 and 48 keep this white balance position and
  // move the other two.
  std::size_t at_wb = 105, at_black = 383, at_white = 661;
  if (version >= 16 && version <= 19) at_wb = 71, at_black = 329, at_white = 797;
  if (version == 32 || version == 33) at_wb = 85, at_black = 343, at_white = 811;
  if (version == 34 || version == 48) at_black = 363, at_white = 641;
  std::vector<std::uint16_t> v(820, 0);
  v[0] = version;
  for (std::size_t i = 0; i < 4; ++i) {
    v[at_wb + i] = wb[i];
    v[at_black + i] = black[i];
  }
  v[at_white] = white;
  return v;
}

std::vector<std::uint8_t> file(const Options& o) {
  // encode() leaves the colour layout at 0, so the wanted one is set on a copy of its parameters.
  raw::vendor::crx::Params p = o.stream.params;
  p.cfa_layout = o.cfa;
  const Buf head = box("ftyp", cat({meta::testing::bytes("crx "), Buf{0, 0, 0, 1}, meta::testing::bytes("crx isom")}));
  const Buf jpeg{0xFF, 0xD8, 0xFF, 0xD9};
  const Buf ctmd = o.timed_note ? ctmd_sample(meta::testing::tiff_block(*o.timed_note)) : Buf{};
  // mdat goes before moov, so sample offsets don't depend on moov's size. Its parts lie back to
  // back: the raw sample at base, the JPEG at base + size, the timed metadata 4 bytes later.
  const Buf mdat = box("mdat", cat({o.stream.sample, jpeg, ctmd}));
  // Skips ftyp and the 8-byte header of mdat: 24 + 8 = 32.
  const std::uint32_t base = static_cast<std::uint32_t>(head.size() + 8);
  const std::uint32_t size = static_cast<std::uint32_t>(o.stream.sample.size());

  Buf canon;
  if (o.cmt1) canon = cat({canon, box("CMT1", meta::testing::tiff_block(*o.cmt1))});
  if (o.cmt3) canon = cat({canon, box("CMT3", meta::testing::tiff_block(*o.cmt3))});
  Buf children = box("CMP1", cmp1(p, o.median_flag));
  // Without a crop there is no CDI1 box, and area_size and area_active are ignored.
  if (o.area_crop) {
    const auto sz = o.area_size.value_or(std::array<std::uint16_t, 2>{static_cast<std::uint16_t>(p.width),
                                                                       static_cast<std::uint16_t>(p.height)});
    children = cat({children, box("CDI1", cat({Buf{0, 0, 0, 0}, box("IAD1", iad1(sz[0], sz[1], *o.area_crop, o.area_active))}))});
  }
  const auto declared = o.declared.value_or(
      std::array<std::uint16_t, 2>{static_cast<std::uint16_t>(p.width), static_cast<std::uint16_t>(p.height)});
  Buf tracks;
  const Buf raw = trak(craw_entry(declared[0], declared[1], children), base, size);
  Buf second;
  if (o.second_raw) {
    // A raw track whose sample is the JPEG: picked only when it is larger.
    second = trak(craw_entry((*o.second_raw)[0], (*o.second_raw)[1], box("CMP1", cmp1(p, false))), base + size, 4);
  }
  tracks = o.second_raw_first ? cat({second, raw}) : cat({raw, second});
  if (o.jpeg_track) tracks = cat({tracks, trak(craw_entry((*o.jpeg_track)[0], (*o.jpeg_track)[1], box("JPEG", {})), base + size, 4)});
  if (o.timed_note)
    tracks = cat({tracks, trak(box("CTMD", Buf(8, 0)), base + size + 4, static_cast<std::uint32_t>(ctmd.size()))});
  Buf moov_content = tracks;
  if (!canon.empty()) moov_content = cat({meta::testing::uuid_box(kCanon, canon), tracks});
  return cat({head, mdat, box("moov", moov_content)});
}

}  // namespace raw::vendor::testing::cr3
