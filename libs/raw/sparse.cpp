/*
 * Works out which bytes of a raw file must be read so that most of its sample data can be left
 * out. The buffer has the length of the whole file, but only the ranges in `have` count as read.
 * `plan` picks a planner from the first 16 bytes; the planner walks the structure and asks Want
 * for ranges before it relies on their contents. Gaps come back as ReadMore, and the caller is to
 * call again with a larger `have`, which repeats the walk from the start and gets further. The
 * rounds end in Complete or Refused.
 */
#include "raw/sparse.hpp"

#include <algorithm>
#include <cstring>
#include <expected>
#include <limits>
#include <unordered_set>

#include "meta/cr3.hpp"
#include "raw/probe.hpp"
#include "raw/vendor/crx.hpp"
#include "raw/vendor/vendor.hpp"
#include "tiff/image.hpp"
#include "tiff/tiff.hpp"

namespace raw::sparse {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Saturates instead of wrapping, so a huge offset in a damaged file stays huge and is later
// clipped to the file length.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// Does no bounds check: the caller must know that n bytes exist at `at`.
std::uint64_t read_be(Bytes b, std::uint64_t at, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[static_cast<std::size_t>(at) + i];
  return v;
}

// read_uint reads an n-byte unsigned value in the structure's order; the
// caller has checked the bounds.
std::uint64_t read_uint(tiff::ByteOrder order, Bytes b, std::uint64_t at, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) {
    int k = order == tiff::ByteOrder::Little ? n - 1 - i : i;
    v = (v << 8) | b[static_cast<std::size_t>(at) + k];
  }
  return v;
}

// Call it only when w.missing is not empty, since the optional is dereferenced unchecked.
Plan ask(const Want& w) { return ReadMore{*w.into_plan()}; }

// walk_tiff: the metadata ranges of a TIFF structure at `base`.
std::expected<Ranges, std::string> walk_tiff(Want& w, std::uint64_t base, Bytes s, std::optional<std::uint16_t> extra) {
  // Collects the places of metadata, which finish compares with the skipped data. Offsets in the
  // structure count from its own start, so base is added to each range for Want and meta.
  Ranges meta;
  const std::uint64_t len = s.size();
  // An unread header gives an empty result, not an error, so callers must look at w.missing before
  // they use it.
  if (!w.want(base, add(base, std::min<std::uint64_t>(16, len)))) return meta;
  auto sniffed = tiff::Tiff::sniff(s);
  if (!sniffed) return std::unexpected("not a TIFF");
  const tiff::ByteOrder order = sniffed->order;
  const bool big = sniffed->bigtiff;
  const std::uint64_t header = big ? 16 : 8;
  if (len < header) return std::unexpected("truncated TIFF header");
  const std::uint64_t first = big ? read_uint(order, s, 8, 8) : read_uint(order, s, 4, 4);
  meta.insert(base, add(base, header));
  // Widths of the entry count, an entry and an offset: 2, 12 and 4 bytes in classic TIFF, 8, 20
  // and 8 in BigTIFF.
  const std::uint64_t cw = big ? 8 : 2, ew = big ? 20 : 12, pw = big ? 8 : 4;

  std::vector<std::uint64_t> stack = {first};
  std::unordered_set<std::uint64_t> visited;
  while (!stack.empty()) {
    const std::uint64_t o = stack.back();
    stack.pop_back();
    // Offset 0 ends a chain. The visited set stops directories that point at each other and limits
    // the walk to 1024 of them.
    if (o == 0 || o >= len || visited.size() > 1023 || visited.count(o)) continue;
    visited.insert(o);
    // On a gap the walk goes on with the other directories, so that one round gathers as many
    // requests as it can.
    if (!w.want(add(base, o), add(add(base, o), cw))) continue;
    std::uint64_t n = o + cw <= len ? read_uint(order, s, o, static_cast<int>(cw)) : 0;
    // A count larger than the remaining bytes can hold is cut to the entries that fit.
    std::uint64_t room = len > o + cw ? (len - (o + cw)) / ew : 0;
    std::uint64_t f = std::min(n, room);
    if (f == 0) continue;
    std::uint64_t k = std::min<std::uint64_t>(f, 8192);
    std::uint64_t e = o + cw + k * ew;
    // The offset of the next directory follows the last entry, so it belongs to the range only
    // when no entry was cut off. Ten classic entries at 8 end at 130, or 134 with it.
    if (k == n) e = std::min(e + pw, len);
    if (!w.want(add(base, o), add(base, e))) continue;
    meta.insert(add(base, o), add(base, e));
    for (std::uint64_t i = 0; i < k; ++i) {
      const std::uint64_t p = o + cw + i * ew;
      if (p + 4 > len) continue;
      const std::uint16_t tag = static_cast<std::uint16_t>(read_uint(order, s, p, 2));
      const std::uint16_t type = static_cast<std::uint16_t>(read_uint(order, s, p + 2, 2));
      static constexpr std::uint8_t sizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
      // A type past the table or with size 0 has no known length, so its entry is passed over.
      if (type >= std::size(sizes) || sizes[type] == 0) continue;
      const std::uint64_t field = p + (big ? 12 : 8);
      if (p + 4 + (big ? 8 : 4) > len || field + pw > len) continue;
      const std::uint64_t count = read_uint(order, s, p + 4, big ? 8 : 4);
      const std::uint64_t esize = sizes[type];
      // Keeps count * esize from wrapping to a small length that would pass the later checks.
      if (count > kMax / esize) continue;
      const std::uint64_t dlen = count * esize;
      std::uint64_t dstart = field;
      // Values that fit in the offset field are stored there. Three 2-byte values take 6 bytes, so
      // they lie elsewhere in classic TIFF but inside the entry in BigTIFF.
      if (dlen > pw) {
        const std::uint64_t off = read_uint(order, s, field, static_cast<int>(pw));
        if (off > kMax - dlen || off + dlen > len) continue;
        dstart = off;
        // Noted for every tag, though only pointers and chunk arrays are requested now; finish
        // asks for the rest.
        meta.insert(add(base, off), add(add(base, off), dlen));
      }
      // Pointers lead to further directories: SubIFDs, Exif, GPS, Interoperability and the
      // caller's extra tag. The arrays hold offsets and sizes of strips and tiles, which the
      // planners need to place the sample data.
      const bool pointer = tag == 330 || tag == 34665 || tag == 34853 || tag == 40965 || (extra && tag == *extra);
      const bool array = tag == 273 || tag == 279 || tag == 324 || tag == 325;
      if (!pointer && !array) continue;
      const bool present = w.want(add(base, dstart), add(add(base, dstart), dlen));
      if (!present || !pointer || count == 0) continue;
      // SubIFDs may list several directories, of which up to 4096 are followed; the other tags
      // give one.
      const std::uint64_t pointers = tag == 330 ? std::min<std::uint64_t>(count, 4096) : 1;
      int width = 1;
      if (type == 3 || type == 8) width = 2;
      else if (type == 4 || type == 9 || type == 11 || type == 13) width = 4;
      else if (type == 5 || type == 10 || type == 12 || type >= 16) width = 8;
      for (std::uint64_t j = 0; j < pointers; ++j) {
        const std::uint64_t at = dstart + j * esize;
        if (at + static_cast<std::uint64_t>(width) > len) continue;
        stack.push_back(read_uint(order, s, at, width));
      }
    }
    // With entries cut off, the bytes after entry k are no directory offset, so the chain is not
    // followed.
    if (k == n) {
      const std::uint64_t at = o + cw + k * ew;
      if (at + pw <= len) stack.push_back(read_uint(order, s, at, static_cast<int>(pw)));
    }
  }
  return meta;
}

// finish: everything but the skipped sample data, minus what is read.
std::optional<Plan> finish(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& skipped, const Ranges& meta,
                           const Ranges& have, std::uint64_t len) {
  // Metadata within a skipped range would stay unread, so any overlap refuses the file. Ends are
  // exclusive: ranges that only touch do not overlap.
  for (const auto& [ss, se] : skipped) {
    if (ss >= se) continue;
    for (const auto& [ms, me] : meta.pairs())
      if (ss < me && ms < se) return Plan{Refused{"metadata inside sample data"}};
  }
  Ranges s;
  for (const auto& [a, b] : skipped) s.insert(a, b);
  Ranges whole;
  whole.insert(0, len);
  // With 1,000,000 bytes, 165536..900000 skipped and 0..1000 read, this leaves 1000..165536 and
  // 900000..1000000.
  Ranges needed = whole.minus(s).minus(have);
  if (!needed.empty()) return Plan{ReadMore{needed}};
  return std::nullopt;
}

// Runs once the needed ranges are in. Formats whose probe reads samples are refused because those
// samples may have been skipped.
Plan completion(Bytes data) {
  auto kind = probe(data);
  if (!kind) return Refused{"not a supported raw"};
  switch (*kind) {
    case RawFormat::Dng:
    case RawFormat::Cr2:
    case RawFormat::Cr3:
    case RawFormat::Arw:
    case RawFormat::Raf:
    case RawFormat::Rw2:
    case RawFormat::Srw:
    case RawFormat::CfaTiff:
    case RawFormat::KodakDcs:
      return Complete{};
    case RawFormat::Nef:
    case RawFormat::Nrw:
    case RawFormat::Orf:
    case RawFormat::Pef:
      return Refused{"its header probe reads samples"};
    default:
      return Refused{"not a supported raw"};
  }
}

Plan tiff_plan(Bytes data, Want& w) {
  const std::uint64_t len = data.size();
  if (!tiff::Tiff::sniff(data)) return Refused{"not a raw layout read in part"};
  auto meta = walk_tiff(w, 0, data, std::nullopt);
  if (!meta) return Refused{meta.error()};
  // Probing and parsing wait until the structures the walk asked for have been read.
  if (!w.missing.empty()) return ask(w);
  auto kind = probe(data);
  if (kind == RawFormat::Nef || kind == RawFormat::Nrw || kind == RawFormat::Orf || kind == RawFormat::Pef)
    return Refused{"its header probe reads samples"};
  auto parsed = tiff::Tiff::parse(data);
  if (!parsed) return Refused{"TIFF structure"};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> skipped;
  bool contributed = false;
  for (const tiff::Ifd* ifd : parsed->all_ifds()) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks;
    if (auto info = ifd->image()) {
      // Only colour filter array and linear raw images may be skipped; other images, such as
      // previews, are read whole.
      if (info->photometric != 32803 && info->photometric != 34892) continue;
      for (const auto& c : info->chunks(len)) chunks.emplace_back(c.offset, c.byte_count);
    } else {
      auto offsets = ifd->u64s(273), counts = ifd->u64s(279);
      if (!offsets || !counts || offsets->size() != counts->size()) continue;
      for (std::size_t i = 0; i < offsets->size(); ++i) chunks.emplace_back((*offsets)[i], (*counts)[i]);
    }
    std::uint64_t sum = 0;
    for (const auto& c : chunks) sum = add(sum, c.second);
    // Less than 256 KiB of samples is not worth skipping, so it is read with the rest.
    if (sum < 262144 || chunks.empty()) continue;
    contributed = true;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const auto [off, count] = chunks[i];
      const std::uint64_t end = std::min(len, add(off, count));
      // The first 64 KiB of the first chunk stay readable. A chunk at 100000 of 400000 bytes is
      // skipped from 165536 to 500000; a first chunk under 64 KiB gives an empty range, which
      // finish ignores.
      skipped.emplace_back(i == 0 ? add(off, 65536) : off, end);
    }
  }
  if (!contributed && len >= 4 && std::memcmp(data.data(), "IIU\0", 4) == 0 && !parsed->ifds.empty()) {
    // No IFD gave enough chunks here, so tag 280 is taken as the start of sample data that runs to
    // the end of the file.
    if (auto v = parsed->ifds[0].u64(280)) skipped.emplace_back(add(*v, 65536), len);
  }
  if (auto next = finish(skipped, *meta, *w.have, len)) return *next;
  return completion(data);
}

Plan raf_plan(Bytes data, Want& w) {
  const std::uint64_t len = data.size();
  if (!w.want(0, 160)) {
    if (auto p = w.into_plan()) return ReadMore{*p};
    return Refused{"RAF header"};
  }
  if (len < 108) return Refused{"RAF header"};
  const std::uint64_t coff = read_be(data, 100, 4), clen = read_be(data, 104, 4);
  // Both values have 32 bits, so their 64-bit sum cannot wrap.
  if (coff == 0 || clen == 0 || coff + clen > len) return Refused{"RAF raw container"};
  Bytes container = data.subspan(static_cast<std::size_t>(coff), static_cast<std::size_t>(clen));
  // Offsets in the container count from its start, hence the base coff. The extra tag lets the
  // walk reach the directory behind 0xF000.
  auto meta = walk_tiff(w, coff, container, 0xF000);
  if (!meta) return Refused{meta.error()};
  if (!w.missing.empty()) return ask(w);
  auto ifd = vendor::raf::raw_ifd(container);
  if (!ifd) return Refused{"RAF raw IFD"};
  auto soff = ifd->u64(0xF007), scount = ifd->u64(0xF008);
  if (!soff || !scount) return Refused{"RAF raw strip"};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> skipped;
  if (*scount >= 262144) {
    const std::uint64_t start = add(add(coff, *soff), 65536);
    // The strip is clipped to the container, so bytes after it are still read.
    const std::uint64_t end = std::min(add(coff, clen), add(add(coff, *soff), *scount));
    skipped.emplace_back(start, end);
  }
  if (auto next = finish(skipped, *meta, *w.have, len)) return *next;
  return Complete{};
}

Plan cr3_plan(Bytes data, Want& w) {
  const std::uint64_t len = data.size();
  std::uint64_t l = 0;
  for (int boxes = 0; boxes < 4096; ++boxes) {
    // 32 bytes cover the short and the long box header. Without them the next box cannot be
    // located, so the walk stops for this round.
    if (!w.want(l, add(l, 32))) break;
    if (l + 4 > len) break;
    std::uint64_t size = read_be(data, l, 4), header = 8;
    // Size 1 means that a 64-bit size follows the type; size 0 means the box runs to the end of
    // the file.
    if (size == 1) {
      if (l + 16 > len) break;
      size = read_be(data, l + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = len - l;
    }
    if (size > kMax - l) break;
    const std::uint64_t end = l + size;
    // A size below its own header would move the walk by too little or not at all.
    if (end > len || size < header) break;
    // Boxes other than mdat are wanted whole. The result can be ignored, as the next position
    // depends only on the header.
    if (l + 8 > len || std::memcmp(data.data() + l + 4, "mdat", 4) != 0) w.want(l, end);
    if (end + 8 > len) break;
    l = end;
  }
  if (!w.missing.empty()) return ask(w);
  auto cr3 = meta::cr3::parse_cr3(data);
  if (!cr3) return Refused{"CR3 structure"};
  const meta::cr3::Cr3Track* raw_track = nullptr;
  std::uint64_t best_area = 0;
  for (const auto& t : cr3->tracks) {
    const auto& s = t.sample;
    const bool inside = s && s->offset <= len && s->size <= len - s->offset;
    if (inside && (std::holds_alternative<meta::cr3::codec::Jpeg>(t.codec) || t.is_other("CTMD")))
      w.want(s->offset, s->offset + s->size);
    if (const auto* craw = std::get_if<meta::cr3::codec::Craw>(&t.codec)) {
      std::uint64_t area = std::uint64_t{craw->width} * craw->height;
      // The Craw track with the largest area is taken as the raw image; on a tie the first stays.
      if (area > best_area) {
        best_area = area;
        raw_track = &t;
      }
    }
  }
  if (raw_track && raw_track->sample && raw_track->sample->offset < len) {
    if (auto cmp = raw_track->compression(data)) {
      const std::uint64_t off = raw_track->sample->offset, size = raw_track->sample->size;
      // The sample header must be present before header_ranges can use it to name further ranges,
      // so this can take one more round. Those ranges count from the start of the sample.
      if (w.want(off, add(off, cmp->sample_header_size)) && size <= len - off) {
        Bytes sample = data.subspan(static_cast<std::size_t>(off), static_cast<std::size_t>(size));
        if (auto ranges = vendor::crx::header_ranges(sample, *cmp))
          for (const auto& [a, b] : *ranges) w.want(add(off, a), add(off, b));
      }
    }
  }
  if (!w.missing.empty()) return ask(w);
  // Unlike the other planners this one does not call finish, so mdat bytes that were not asked for
  // stay unread.
  return Complete{};
}

}  // namespace

void Ranges::insert(std::uint64_t start, std::uint64_t end) {
  if (start >= end) return;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  out.reserve(pairs_.size() + 1);
  std::size_t i = 0;
  while (i < pairs_.size() && pairs_[i].second < start) out.push_back(pairs_[i++]);
  std::uint64_t s = start, e = end;
  while (i < pairs_.size() && pairs_[i].first <= e) {
    s = std::min(s, pairs_[i].first);
    // A grown end may reach the next pair too, so the loop condition tests the new e.
    e = std::max(e, pairs_[i].second);
    ++i;
  }
  out.emplace_back(s, e);
  while (i < pairs_.size()) out.push_back(pairs_[i++]);
  pairs_ = std::move(out);
}

// The cursor marks how far each pair has been dealt with: 0..100 minus 20..30 and 50..60 gives
// 0..20, 30..50 and 60..100.
Ranges Ranges::minus(const Ranges& other) const {
  Ranges out;
  for (const auto& [a, b] : pairs_) {
    std::uint64_t cursor = a;
    for (const auto& [os, oe] : other.pairs_) {
      if (oe <= cursor) continue;
      if (os >= b) break;
      if (os > cursor) out.insert(cursor, os);
      cursor = std::max(cursor, oe);
    }
    if (cursor < b) out.insert(cursor, b);
  }
  return out;
}

std::uint64_t Ranges::total() const {
  std::uint64_t t = 0;
  for (const auto& [a, b] : pairs_) t = add(t, b - a);
  return t;
}

bool Ranges::covers(std::uint64_t start, std::uint64_t end) const {
  // Only the last pair that starts at or before start can hold the range. One pair is enough to
  // test because touching pairs are merged.
  auto it = std::upper_bound(pairs_.begin(), pairs_.end(), start,
                             [](std::uint64_t v, const std::pair<std::uint64_t, std::uint64_t>& p) { return v < p.first; });
  if (it == pairs_.begin()) return false;
  --it;
  return it->first <= start && end <= it->second;
}

// Returns true if the range is read, otherwise records its gaps in missing. The range is first
// clipped to the file, so one past the end also gives true, and callers must check bounds
// themselves.
bool Want::want(std::uint64_t start, std::uint64_t end) {
  end = std::min(end, file_len);
  if (start >= end) return true;
  if (have && have->covers(start, end)) return true;
  Ranges wanted;
  wanted.insert(start, end);
  Ranges gaps = have ? wanted.minus(*have) : wanted;
  for (const auto& [a, b] : gaps.pairs()) missing.insert(a, b);
  return false;
}

std::optional<Ranges> Want::into_plan() const {
  if (missing.empty()) return std::nullopt;
  return missing;
}

Plan plan(Bytes data, const Ranges& have) {
  Want w;
  w.have = &have;
  w.file_len = data.size();
  if (!w.want(0, 16)) {
    if (auto p = w.into_plan()) return ReadMore{*p};
    return Refused{"file too short"};
  }
  const std::size_t n = data.size();
  if (n >= 12 && std::memcmp(data.data() + 4, "ftypcrx ", 8) == 0) return cr3_plan(data, w);
  // The two texts share the M at byte 7, so together they need 15 bytes.
  if (n >= 15 && std::memcmp(data.data(), "FUJIFILM", 8) == 0 && std::memcmp(data.data() + 7, "MCCD-RAW", 8) == 0)
    return raf_plan(data, w);
  if (n >= 4 && (std::memcmp(data.data(), "MMOR", 4) == 0 || std::memcmp(data.data(), "IIRS", 4) == 0 ||
                 std::memcmp(data.data(), "IIRO", 4) == 0))
    return Refused{"an ORF header probe reads samples"};
  return tiff_plan(data, w);
}

Plan preview_plan(Bytes data, const Ranges& have) { return plan(data, have); }

}  // namespace raw::sparse
