#include "meta/cr3.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "meta/internal/bytes.hpp"
#include "tiff/tiff.hpp"
#include "tiff/writer.hpp"

namespace meta::cr3 {

namespace {

using internal::be16;
using internal::be32;
using internal::be64;
using internal::fits;

constexpr std::uint32_t kBoxBudget = 4096;
constexpr std::uint32_t kTimedBudget = 4096;
constexpr int kMaxTrackDepth = 12;

constexpr std::array<std::uint8_t, 16> kCanonUuid = {0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                                                     0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};
constexpr std::array<std::uint8_t, 16> kXmpUuid = {0xbe, 0x7a, 0xcf, 0xcb, 0x97, 0xa9, 0x42, 0xe8,
                                                   0x9c, 0x71, 0x99, 0x94, 0x91, 0xe3, 0xaf, 0xac};

Range payload_of(const BoxRef& b) { return Range{b.start, b.end - b.start}; }

Rect16 rect_at(Bytes b, std::uint64_t at) {
  return Rect16{be16(b, at).value_or(0), be16(b, at + 2).value_or(0), be16(b, at + 4).value_or(0),
                be16(b, at + 6).value_or(0)};
}

// describe_entry reads the first sample entry of a track.
Codec describe_entry(Bytes file, const BoxRef& entry, std::uint32_t& budget) {
  const std::string code(entry.kind.begin(), entry.kind.end());
  if (code != "CRAW") return codec::Other{code};
  if (entry.end - entry.start < 28) return codec::Other{"CRAW"};
  codec::Craw craw;
  craw.width = be16(file, entry.start + 24).value_or(0);
  craw.height = be16(file, entry.start + 26).value_or(0);
  bool jpeg = false, hevc = false;
  for (const BoxRef& child : boxes(file, entry.start + 82, entry.end, budget)) {
    if (child.is("CMP1")) {
      craw.compression = payload_of(child);
    } else if (child.is("CDI1")) {
      for (const BoxRef& c : boxes(file, child.start + 4, child.end, budget)) {
        if (c.is("IAD1")) craw.image_area = payload_of(c);
      }
    } else if (child.is("JPEG")) {
      jpeg = true;
      hevc = false;
    } else if (child.is("HEVC")) {
      hevc = true;
      jpeg = false;
    }
  }
  if (craw.compression) return craw;
  if (jpeg) return codec::Jpeg{};
  if (hevc) return codec::Other{"HEVC"};
  return craw;
}

std::optional<Cr3Track> read_track(Bytes file, const BoxRef& trak, std::uint32_t& budget) {
  // Find the sample table below mdia / minf containers.
  std::optional<BoxRef> stbl;
  std::vector<std::tuple<std::uint64_t, std::uint64_t, int>> stack{{trak.start, trak.end, 0}};
  while (!stack.empty()) {
    const auto [start, end, depth] = stack.back();
    stack.pop_back();
    if (depth > kMaxTrackDepth) continue;
    for (const BoxRef& child : boxes(file, start, end, budget)) {
      if (child.is("mdia") || child.is("minf")) {
        stack.emplace_back(child.start, child.end, depth + 1);
      } else if (child.is("stbl")) {
        stbl = child;
      }
    }
  }
  if (!stbl) return std::nullopt;
  // Chunk offset and sample size, each with a flag telling it is known.
  std::uint64_t chunk_offset = 0, sample_size = 0;
  bool has_offset = false, has_size = false;
  std::optional<Codec> codec;
  for (const BoxRef& b : boxes(file, stbl->start, stbl->end, budget)) {
    const std::uint64_t len = b.end - b.start;
    if (b.is("co64") || b.is("stco")) {
      const bool wide = b.is("co64");
      if (len < 8) return std::nullopt;
      has_offset = false;
      if (be32(file, b.start + 4).value_or(0) != 0 && len >= (wide ? 16u : 12u)) {
        chunk_offset = wide ? be64(file, b.start + 8).value_or(0) : be32(file, b.start + 8).value_or(0);
        has_offset = true;
      }
    } else if (b.is("stsd")) {
      if (len < 8) return std::nullopt;
      codec.reset();
      if (be32(file, b.start + 4).value_or(0) != 0) {
        auto entries = boxes(file, b.start + 8, b.end, budget);
        if (!entries.empty()) codec = describe_entry(file, entries.front(), budget);
      }
    } else if (b.is("stsz")) {
      if (len < 12) return std::nullopt;
      has_size = false;
      const std::uint32_t size = be32(file, b.start + 4).value_or(0);
      const std::uint32_t count = be32(file, b.start + 8).value_or(0);
      if (size != 0) {
        has_size = count != 0;
        sample_size = size;
      } else if (count != 0 && len >= 16) {
        has_size = true;
        sample_size = be32(file, b.start + 12).value_or(0);
      }
    }
  }
  if (!codec) return std::nullopt;
  Cr3Track track;
  track.codec = std::move(*codec);
  if (has_offset && has_size && fits(chunk_offset, sample_size, file.size())) {
    track.sample = Sample{chunk_offset, sample_size};
  }
  return track;
}

}  // namespace

std::optional<Bytes> Range::in(Bytes file) const {
  if (!fits(offset, size, file.size())) return std::nullopt;
  return file.subspan(offset, size);
}

bool BoxRef::is(const char (&type)[5]) const { return std::memcmp(kind.data(), type, 4) == 0; }

std::vector<BoxRef> boxes(Bytes data, std::uint64_t start, std::uint64_t end, std::uint32_t& budget) {
  std::vector<BoxRef> out;
  end = std::min<std::uint64_t>(end, data.size());
  std::uint64_t pos = start;
  while (pos <= end && end - pos >= 8 && budget > 0) {
    --budget;
    const std::uint32_t size32 = be32(data, pos).value_or(0);
    BoxRef box;
    std::memcpy(box.kind.data(), data.data() + pos + 4, 4);
    std::uint64_t header = 8;
    std::uint64_t size = size32;
    if (size32 == 0) {
      size = end - pos;
    } else if (size32 == 1) {
      if (!fits(pos, 16, end)) break;
      size = be64(data, pos + 8).value_or(0);
      header = 16;
    }
    if (size < header || !fits(pos, size, end)) break;
    const std::uint64_t box_end = pos + size;
    std::uint64_t payload = pos + header;
    if (box.is("uuid")) {
      if (!fits(payload, 16, box_end)) break;
      std::array<std::uint8_t, 16> id{};
      std::memcpy(id.data(), data.data() + payload, 16);
      box.uuid = id;
      payload += 16;
    }
    box.start = payload;
    box.end = box_end;
    out.push_back(box);
    pos = box_end;
  }
  return out;
}

std::optional<Cr3Compression> Cr3Compression::parse(Bytes p) {
  if (p.size() < 4) return std::nullopt;
  const std::uint16_t header_size = be16(p, 2).value_or(0);
  if (header_size < 48 || static_cast<std::uint64_t>(header_size) + 4 > p.size()) return std::nullopt;
  Cr3Compression c;
  c.version = *be16(p, 4);
  c.width = *be32(p, 8);
  c.height = *be32(p, 12);
  c.tile_width = *be32(p, 16);
  c.tile_height = *be32(p, 20);
  if (!c.width || !c.height || !c.tile_width || !c.tile_height) return std::nullopt;
  if (c.tile_width > c.width || c.tile_height > c.height) return std::nullopt;
  c.bits = p[24];
  c.planes = p[25] >> 4;
  c.cfa_layout = p[25] & 0x0F;
  c.encoding = p[26] >> 4;
  c.levels = p[26] & 0x0F;
  c.flags = p[27];
  c.sample_header_size = *be32(p, 28);
  if (c.bits < 1 || c.bits > 16) return std::nullopt;
  if (c.planes < 1 || c.planes > 4) return std::nullopt;
  if (c.planes > 1 && c.cfa_layout >= 4) return std::nullopt;
  if (c.sample_header_size == 0) return std::nullopt;
  if (p[32] & 0x80) {
    if (p.size() < 56) return std::nullopt;
    const std::uint32_t ext = *be32(p, 52);
    if (ext < 32 || !fits(52, ext, p.size())) return std::nullopt;
    if (p[56] & 0x40) {
      if (ext <= 32) return std::nullopt;
      const std::uint8_t bits = p[84];
      if (bits < 1 || bits > 16) return std::nullopt;
      c.extended_bits = bits;
    }
  }
  return c;
}

std::optional<Cr3ImageArea> Cr3ImageArea::parse(Bytes p) {
  if (p.size() < 8) return std::nullopt;
  Cr3ImageArea a;
  a.width = *be16(p, 4);
  a.height = *be16(p, 6);
  if (!a.width || !a.height || p.size() < 32) return std::nullopt;
  a.crop = rect_at(p, 16);
  a.rect2 = rect_at(p, 24);
  if (be16(p, 10) == 2) {
    if (p.size() < 48) return std::nullopt;
    a.rect3 = rect_at(p, 32);
    a.active_area = rect_at(p, 40);
  }
  return a;
}

bool Cr3Track::is_other(std::string_view code) const {
  const auto* o = std::get_if<codec::Other>(&codec);
  return o && o->code == code;
}

std::optional<Cr3Compression> Cr3Track::compression(Bytes file) const {
  const auto* c = std::get_if<codec::Craw>(&codec);
  if (!c || !c->compression) return std::nullopt;
  auto bytes = c->compression->in(file);
  if (!bytes) return std::nullopt;
  return Cr3Compression::parse(*bytes);
}

std::optional<Cr3ImageArea> Cr3Track::image_area(Bytes file) const {
  const auto* c = std::get_if<codec::Craw>(&codec);
  if (!c || !c->image_area) return std::nullopt;
  auto bytes = c->image_area->in(file);
  if (!bytes) return std::nullopt;
  return Cr3ImageArea::parse(*bytes);
}

std::optional<Cr3> parse_cr3(Bytes file) {
  if (file.size() < 12 || !internal::has_at(file, 4, "ftypcrx ")) return std::nullopt;
  Cr3 cr3;
  std::uint32_t budget = kBoxBudget;
  for (const BoxRef& top : boxes(file, 0, file.size(), budget)) {
    if (top.is("moov")) {
      for (const BoxRef& child : boxes(file, top.start, top.end, budget)) {
        if (child.is("trak")) {
          if (auto t = read_track(file, child, budget)) cr3.tracks.push_back(std::move(*t));
        } else if (child.is("uuid") && child.uuid == kCanonUuid) {
          for (const BoxRef& b : boxes(file, child.start, child.end, budget)) {
            static const char* const names[4] = {"CMT1", "CMT2", "CMT3", "CMT4"};
            for (int k = 0; k < 4; ++k) {
              if (std::memcmp(b.kind.data(), names[k], 4) == 0) cr3.cmt[k] = payload_of(b);
            }
            if (b.is("THMB")) cr3.thumbnail = payload_of(b);
          }
        }
      }
    } else if (top.is("uuid") && top.uuid == kXmpUuid) {
      cr3.xmp = payload_of(top);
    }
  }
  return cr3;
}

std::vector<Cr3TimedExif> Cr3::timed_exif(Bytes file) const {
  std::vector<Cr3TimedExif> out;
  std::uint32_t budget = kTimedBudget;
  for (const Cr3Track& track : tracks) {
    if (!track.is_other("CTMD") || !track.sample) continue;
    if (!fits(track.sample->offset, track.sample->size, file.size())) continue;
    const Bytes sample = file.subspan(track.sample->offset, track.sample->size);
    std::uint64_t pos = 0;
    while (true) {
      if (budget == 0) return out;
      const auto size = internal::le32(sample, pos);
      const auto type = internal::le16(sample, pos + 4);
      if (!size || !type || *size < 12 || !fits(pos, *size, sample.size())) break;
      --budget;
      const std::uint64_t rec_end = pos + *size;
      if (*type == 7 || *type == 8 || *type == 9) {
        std::uint64_t e = pos + 12;
        while (true) {
          if (budget == 0) return out;
          const auto esize = internal::le32(sample, e);
          const auto tag = internal::le32(sample, e + 4);
          if (!esize || !tag || *esize < 8 || !fits(e, *esize, rec_end)) break;
          --budget;
          if (*tag == 34665 || *tag == 37500) {
            out.push_back(Cr3TimedExif{Range{track.sample->offset + e + 8, *esize - 8}, *tag, *type});
          }
          e += *esize;
        }
        if (budget == 0) return out;
        --budget;
      }
      pos = rec_end;
    }
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> merged_exif(const Cr3& cr3, Bytes file) {
  static constexpr std::uint16_t kSkipped[] = {273, 279, 330, 513, 514, 34665, 34853, 37500, 40965};
  auto first_ifd = [&](int k) -> std::optional<tiff::Tiff> {
    if (!cr3.cmt[k]) return std::nullopt;
    auto bytes = cr3.cmt[k]->in(file);
    if (!bytes) return std::nullopt;
    auto t = tiff::Tiff::parse(*bytes);
    if (!t || t->ifds.empty()) return std::nullopt;
    return std::move(*t);
  };
  auto builder_of = [](const tiff::Ifd& ifd) {
    tiff::writer::IfdBuilder b;
    for (const tiff::Entry& e : ifd.entries) {
      if (std::find(std::begin(kSkipped), std::end(kSkipped), e.tag) != std::end(kSkipped)) continue;
      b.set(e.tag, e.value);
    }
    return b;
  };
  auto cmt1 = first_ifd(0);
  if (!cmt1) return std::nullopt;
  tiff::writer::IfdBuilder root = builder_of(cmt1->ifds[0]);
  if (auto cmt2 = first_ifd(1)) root.set_child(34665, builder_of(cmt2->ifds[0]));
  if (auto cmt4 = first_ifd(3)) root.set_child(34853, builder_of(cmt4->ifds[0]));
  tiff::writer::TiffWriter w;
  w.order = cmt1->order;
  w.bigtiff = false;
  auto out = w.write({root});
  if (!out) return std::nullopt;
  return std::move(*out);
}

}  // namespace meta::cr3
