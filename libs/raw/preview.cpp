/*
 * Finds the JPEG or JPEG XL picture carried inside a raw photo and hands back its bytes as a copy.
 * The container decides the route: one has its place read from a fixed header, CR3 goes by tracks
 * and then boxes, some formats are searched byte by byte, and the rest have their TIFF directories
 * gathered into one list of ranges. From that list the longest usable range wins, or the smallest
 * that still covers a wanted size. Ranges index the caller's bytes, so those must outlive the
 * search. Two further queries read tags that describe how the picture was rendered.
 */
#include "raw/preview.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <string>

#include "meta/cr3.hpp"
#include "raw/probe.hpp"
#include "raw/vendor/vendor.hpp"
#include "tiff/image.hpp"
#include "tiff/makernote.hpp"
#include "tiff/reader.hpp"

namespace raw::preview {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Reads without a bounds check, so the caller must have shown that at + 1 (for be32, at + 3) is
// inside the bytes.
std::uint32_t be16(Bytes b, std::size_t at) { return (std::uint32_t{b[at]} << 8) | b[at + 1]; }
std::uint32_t be32(Bytes b, std::size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }

bool is_jpeg(Bytes b) { return b.size() >= 2 && b[0] == 0xFF && b[1] == 0xD8; }

bool is_jxl(Bytes b) {
  static const std::uint8_t container[] = {0, 0, 0, 0x0C, 0x4A, 0x58, 0x4C, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
  return (b.size() >= 2 && b[0] == 0xFF && b[1] == 0x0A) ||
         (b.size() >= 12 && std::memcmp(b.data(), container, 12) == 0);
}

// Does not check the range: start + length must already lie within b, which is why candidates
// clamps what the tags claim.
Bytes slice(Bytes b, const Range& r) {
  return b.subspan(static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.length));
}

bool usable(Bytes c) { return jpeg_frame(c).has_value() || is_jxl(c); }

// Cuts off padding after the last end marker, searching from the back so that a thumbnail's own
// marker inside does not end the picture early. With FF D9 at 90 and 91 of 100 bytes, 92 are kept;
// with no marker, all are.
Bytes trimmed(Bytes jpeg) {
  for (std::size_t i = jpeg.size(); i >= 2; --i)
    if (jpeg[i - 2] == 0xFF && jpeg[i - 1] == 0xD9) return jpeg.first(i);
  return jpeg;
}

std::vector<std::uint8_t> copy(Bytes b) { return std::vector<std::uint8_t>(b.begin(), b.end()); }

std::string upper(std::string s) {
  // The cast matters: toupper is undefined for a negative char other than EOF.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::optional<tiff::makernote::MakerNote> maker_note(const tiff::Tiff& t, Bytes bytes) {
  const tiff::Ifd* exif = t.exif();
  if (!exif) return std::nullopt;
  const tiff::Entry* e = exif->get(37500);
  if (!e) return std::nullopt;
  // The parser gets the whole file and the note's offset, not a slice, since offsets within a
  // maker note may count from outside it.
  return tiff::makernote::parse_makernote(bytes, e->offset, e->count(), t.order);
}

// smallest_covering replaces the largest by the smallest candidate of its
// shape whose long side reaches min_size.
Range smallest_covering(Bytes bytes, const std::vector<Range>& list, Range largest, std::uint32_t min_size) {
  auto big = jpeg_frame(slice(bytes, largest));
  // A largest candidate that is JPEG XL has no JPEG frame to compare with, so it is kept.
  if (!big) return largest;
  const std::uint64_t W = big->width, H = big->height;
  std::optional<Range> best;
  std::uint32_t best_side = 0;
  for (const Range& r : list) {
    auto f = jpeg_frame(slice(bytes, r));
    if (!f || f->width == 0 || f->height == 0 || f->components != big->components) continue;
    // Shapes are compared by cross products, which needs no division, and may differ by one
    // percent. Against 6000x4000, 1620x1080 gives 6480000 twice and passes; 160x120 gives 640000
    // and 720000, and is skipped.
    std::uint64_t wh = std::uint64_t{f->width} * H, hw = std::uint64_t{f->height} * W;
    std::uint64_t diff = wh > hw ? wh - hw : hw - wh;
    if (diff > kMax / 100 || diff * 100 > wh) continue;
    std::uint32_t side = std::max(f->width, f->height);
    if (side < min_size) continue;
    // With sides 160, 1620 and 6000 in one shape and min_size 1024, 1620 is taken. Equal sides
    // keep the earlier one.
    if (!best || side < best_side) {
      best = r;
      best_side = side;
    }
  }
  return best ? *best : largest;
}

std::optional<std::vector<std::uint8_t>> cr3_preview(Bytes bytes) {
  if (auto cr3 = meta::cr3::parse_cr3(bytes)) {
    for (const auto& track : cr3->tracks) {
      if (!std::holds_alternative<meta::cr3::codec::Jpeg>(track.codec)) continue;
      // Comparing the size with what remains after the offset, rather than adding the two, cannot
      // wrap.
      if (const auto& s = track.sample;
          s && s->offset < bytes.size() && s->size <= bytes.size() - s->offset && s->size >= 4) {
        Bytes j = bytes.subspan(static_cast<std::size_t>(s->offset), static_cast<std::size_t>(s->size));
        if (is_jpeg(j) && jpeg_frame(j)) return copy(trimmed(j));
      }
      // Only the first JPEG track is tried; if its sample is unfit, the box search below takes
      // over.
      break;
    }
  }
  // Looks for the four type letters at every byte offset instead of walking the box tree; j stands
  // on the type, and the box's size is in the four bytes before it.
  auto find_box = [&](const char* type) -> std::optional<Range> {
    std::size_t j = 4;
    while (j + 4 <= bytes.size()) {
      if (std::memcmp(bytes.data() + j, type, 4) != 0) {
        ++j;
        continue;
      }
      std::uint64_t size = be32(bytes, j - 4);
      // At 24 the box ends exactly where its picture would start, so so small a box is passed
      // over.
      if (size < 24) size = 24;
      bool ok = false;
      Range r;
      if (j + 20 <= bytes.size()) {
        std::uint64_t len = be32(bytes, j + 16);
        // With the type at 104 and a size of 1024, the length is read at 120, the picture starts
        // at 124 and the box ends at 1124, leaving room for 1000 bytes.
        std::uint64_t start = j + 20, end = start + len, box_end = j - 4 + size;
        if (len >= 4 && end <= box_end && end <= bytes.size()) {
          r = {start, len};
          Bytes c = slice(bytes, r);
          ok = is_jpeg(c) && jpeg_frame(c).has_value();
        }
      }
      if (ok) return r;
      j += 4;
    }
    return std::nullopt;
  };
  auto prvw = find_box("PRVW");
  auto thmb = find_box("THMB");
  std::optional<Range> pick;
  if (prvw && thmb) {
    pick = thmb->length > prvw->length ? thmb : prvw;
  } else {
    pick = prvw ? prvw : thmb;
  }
  if (!pick) return std::nullopt;
  return copy(trimmed(slice(bytes, *pick)));
}

}  // namespace

// Walks the segments up to the first baseline, extended or progressive frame header and reads the
// size there, decoding nothing. Reaching the scan or the end marker first means no frame.
std::optional<JpegFrame> jpeg_frame(Bytes b) {
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  std::uint64_t o = 2;
  while (o + 4 <= b.size()) {
    if (b[o] != 0xFF) return std::nullopt;
    std::uint8_t m = b[o + 1];
    // A marker may be preceded by extra FF bytes; step over one and look again.
    if (m == 0xFF) {
      ++o;
      continue;
    }
    if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
      if (o + 9 >= b.size()) return std::nullopt;
      // The header stores height before width, hence the crossed offsets.
      return JpegFrame{be16(b, o + 7), be16(b, o + 5), b[o + 9]};
    }
    if (m == 0xC3 || (m >= 0xC5 && m <= 0xC7) || m == 0xCB || (m >= 0xCD && m <= 0xCF) || m == 0xD9 || m == 0xDA)
      return std::nullopt;
    // The length counts its own two bytes but not the marker's two, so a segment at 2 with length
    // 16 leads to 20. Even a zero length moves on.
    o += be16(b, o + 2) + 2;
  }
  return std::nullopt;
}

// Appends to out what one directory may hold as a picture: large undefined values, the JPEG offset
// and length pair, and a single-chunk image. Only the pair's offset is taken relative to base. The
// ranges may still be undecodable, so the caller has to test them.
void candidates(Bytes bytes, const tiff::Ifd& ifd, std::uint64_t base, std::vector<Range>& out) {
  const std::uint64_t len = bytes.size();
  for (const tiff::Entry& e : ifd.entries) {
    if (e.value.kind() != tiff::Value::Kind::Undefined || e.value.len() <= 1024 || e.offset >= len) continue;
    Range r{e.offset, std::min<std::uint64_t>(e.value.len(), len - e.offset)};
    if (r.length >= 2 && is_jpeg(slice(bytes, r))) out.push_back(r);
  }
  auto jif = ifd.u64(513), jil = ifd.u64(514);
  if (jif && jil) {
    std::uint64_t start = *jif > kMax - base ? kMax : *jif + base;
    if (start <= len) {
      // Sums stop at kMax instead of wrapping, then are cut to the file: in 1000 bytes, start 900
      // and length 300 give 900 and 100.
      std::uint64_t end = start > kMax - *jil ? kMax : start + *jil;
      out.push_back({start, std::min(len, end) - start});
    }
  }
  auto compression = ifd.u64(259);
  bool jpeg_like = compression == 6u || compression == 7u || compression == 34892u;
  // Photometric 1 or 2 is grey or RGB; a JPEG XL mosaic is not a preview.
  bool jxl_like = compression == 52546u && (ifd.u64(262) == 1u || ifd.u64(262) == 2u);
  if (jpeg_like || jxl_like) {
    auto info = ifd.image();
    if (!info) return;
    auto chunks = info->chunks(len);
    // Several strips or tiles are separate streams, so no one range would be a whole picture.
    if (chunks.size() != 1) return;
    auto c = tiff::image::chunk_bytes(bytes, chunks[0]);
    if (!c) return;
    if (jxl_like && !is_jxl(*c)) return;
    out.push_back({chunks[0].offset, c->size()});
  }
}

std::optional<std::vector<std::uint8_t>> preview_covering(Bytes bytes, bool cover, std::uint32_t min_size) {
  // The two comparisons share byte 7, the letter M, so together they cover 15 bytes.
  if (bytes.size() >= 15 && std::memcmp(bytes.data(), "FUJIFILM", 8) == 0 &&
      std::memcmp(bytes.data() + 7, "MCCD-RAW", 8) == 0) {
    auto h = vendor::raf::header(bytes);
    if (!h || !h->jpeg || h->jpeg->length < 4) return std::nullopt;
    Bytes j = bytes.subspan(static_cast<std::size_t>(h->jpeg->offset), static_cast<std::size_t>(h->jpeg->length));
    if (!is_jpeg(j) || !jpeg_frame(j)) return std::nullopt;
    return copy(trimmed(j));
  }
  auto kind = probe(bytes);
  if (kind == RawFormat::Cr3) return cr3_preview(bytes);
  if (kind == RawFormat::Crw || kind == RawFormat::Mrw || kind == RawFormat::X3f) return scan_for_jpeg(bytes);
  auto parsed = tiff::Tiff::parse(bytes);
  if (!parsed) return std::nullopt;
  const tiff::Tiff& t = *parsed;

  std::vector<Range> list;
  for (const tiff::Ifd* ifd : t.all_ifds()) candidates(bytes, *ifd, 0, list);
  if (auto m = maker_note(t, bytes)) {
    candidates(bytes, m->ifd, m->base, list);
    // In some maker notes this tag points to a further directory, counted from the note's base;
    // the test keeps the sum from wrapping.
    if (auto off = m->ifd.u64(0x0011); off && *off <= kMax - m->base) {
      auto sub = tiff::reader::parse_ifd_at(bytes, *off + m->base, m->order, m->base, false, tiff::Limits{});
      if (sub) candidates(bytes, sub->first, m->base, list);
    }
  }
  if (auto orf = vendor::orf::preview(bytes)) list.push_back({orf->offset, orf->length});

  std::optional<Range> best;
  for (const Range& r : list) {
    // Drops raw data too: lossless JPEG strips also carry compression 6 or 7, but jpeg_frame
    // refuses their frame type.
    if (!usable(slice(bytes, r))) continue;
    // On equal lengths the later range wins.
    if (!best || r.length >= best->length) best = r;
  }
  if (!best) {
    if (kind == RawFormat::Orf || kind == RawFormat::OtherTiff) return scan_for_jpeg(bytes);
    return std::nullopt;
  }
  Range chosen = cover ? smallest_covering(bytes, list, *best, min_size) : *best;
  Bytes c = slice(bytes, chosen);
  // JPEG XL has no FF D9 end marker, so trimming could cut it at chance bytes.
  if (is_jxl(c)) return copy(c);
  return copy(trimmed(c));
}

std::optional<std::vector<std::uint8_t>> embedded_preview(Bytes bytes) { return preview_covering(bytes, false, 0); }

std::optional<std::vector<std::uint8_t>> embedded_preview_covering(Bytes bytes, std::uint32_t min_size) {
  return preview_covering(bytes, true, min_size);
}

// Finds the longest complete three-component JPEG without knowing the container. k stands on the
// D8, and the byte before it is taken as the start untested, so a picture whose first byte is not
// FF is still found; that byte is set to FF in the copy.
std::optional<std::vector<std::uint8_t>> scan_for_jpeg(Bytes b) {
  const std::uint64_t n = b.size();
  if (n == 0) return std::nullopt;
  // A failed start moves on by one byte only, so the same data can be walked many times; the
  // budget of eight file lengths, at least 1 MiB, bounds the total.
  std::uint64_t budget = n > kMax / 8 ? kMax : 8 * n;
  budget = std::max<std::uint64_t>(budget, 1048576);
  std::optional<Range> best;
  std::uint64_t k = 1;
  while (k + 2 < n) {
    std::uint8_t next = b[k + 2];
    bool start = b[k] == 0xD8 && b[k + 1] == 0xFF &&
                 ((next >= 0xC0 && next <= 0xC4) || next == 0xDB || (next >= 0xE0 && next <= 0xEF) || next == 0xFE);
    if (!start) {
      ++k;
      continue;
    }
    const std::uint64_t begin = k - 1;
    std::uint64_t p = k + 1;
    int markers = 0;
    bool frame = false, ok = false;
    std::uint8_t components = 0;
    while (true) {
      if (++markers > 4096) break;
      if (p >= n || b[p] != 0xFF) break;
      while (p < n && b[p] == 0xFF) ++p;
      if (p >= n) break;
      std::uint8_t m = b[p++];
      // These markers stand alone, with no length to skip.
      if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) continue;
      if (m == 0xD9) {
        ok = frame;
        break;
      }
      if (m == 0xC3 || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) || (m >= 0xCD && m <= 0xCF)) break;
      if (p + 2 > n) break;
      std::uint64_t length = be16(b, static_cast<std::size_t>(p));
      if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
        // length, precision, Y, X, then the component count at p + 7
        if (frame || p + 7 >= n) break;
        if (be16(b, static_cast<std::size_t>(p + 3)) == 0 || be16(b, static_cast<std::size_t>(p + 5)) == 0) break;
        components = b[p + 7];
        frame = true;
      }
      // The length includes its own two bytes, so less than 2 is malformed.
      if (length < 2) break;
      p += length;
      if (m == 0xDA) {
        // Entropy-coded data up to the next marker.
        bool found = false;
        while (p + 1 < n) {
          if (b[p] != 0xFF) {
            ++p;
            continue;
          }
          std::uint8_t q = b[p + 1];
          // A stuffed zero or a restart marker belongs to the coded data.
          if (q == 0x00 || (q >= 0xD0 && q <= 0xD7)) {
            p += 2;
          } else if (q == 0xFF) {
            p += 1;
          } else {
            // p stays on the FF, so the outer loop reads this marker next and further scans of a
            // progressive picture are followed.
            found = true;
            break;
          }
        }
        if (!found) break;
      }
    }
    // A segment length may have carried p past the end of the file.
    const std::uint64_t end = ok ? p : std::min(p, n);
    const std::uint64_t span = end - begin;
    if (span >= budget) break;
    budget -= span;
    if (ok && components == 3) {
      if (!best || span > best->length) best = Range{begin, span};
      // Resumes after the whole picture; a rejected start advances by one byte instead, so a
      // picture nested in it can still be found.
      k = end;
    } else {
      ++k;
    }
  }
  if (!best) return std::nullopt;
  auto out = copy(slice(b, *best));
  out[0] = 0xFF;
  return out;
}

// Gives the preview's offset and length from the header alone, without comparing them with b, so
// the range may reach past the bytes given.
std::optional<std::pair<std::uint64_t, std::uint64_t>> bounded_preview(Bytes b) {
  if (b.size() <= 14 || std::memcmp(b.data(), "FUJIFILM", 8) != 0 || std::memcmp(b.data() + 7, "MCCD-RAW", 8) != 0)
    return std::nullopt;
  auto h = vendor::raf::header(b);
  if (!h || !h->jpeg) return std::nullopt;
  return std::make_pair(h->jpeg->offset, h->jpeg->length);
}

// The bytes must already begin at the preview, as read from bounded_preview's range; the offset is
// therefore ignored and only the length used.
std::optional<std::vector<std::uint8_t>> embedded_preview_from_range(Bytes bytes, std::uint64_t, std::uint64_t length) {
  if (length > bytes.size() || length < 4) return std::nullopt;
  Bytes j = bytes.first(static_cast<std::size_t>(length));
  if (!is_jpeg(j) || !jpeg_frame(j)) return std::nullopt;
  return copy(trimmed(j));
}

std::optional<PreviewColorSpace> embedded_preview_color_space(Bytes bytes) {
  auto parsed = tiff::Tiff::parse(bytes);
  if (!parsed) return std::nullopt;
  const tiff::Tiff& t = *parsed;
  const tiff::Ifd* exif = t.exif();
  if (!exif) return std::nullopt;
  if (upper(t.ifds[0].string(271).value_or("")).rfind("NIKON", 0) == 0) {
    if (auto m = maker_note(t, bytes)) {
      // The maker's own tag is asked first; other values fall through to the Exif tags.
      auto v = m->ifd.u64(0x001E);
      if (v == 1u) return PreviewColorSpace::Srgb;
      if (v == 2u) return PreviewColorSpace::AdobeRgb;
    }
  }
  // In a DNG, marked by this tag, the Exif colour space is not relied on and the answer stays
  // unknown.
  if (t.ifds[0].contains(50706)) return std::nullopt;
  auto cs = exif->u64(40961);
  if (cs == 1u) return PreviewColorSpace::Srgb;
  // 65535 only says uncalibrated; the interoperability index R03 is what identifies Adobe RGB.
  if (cs == 65535u && exif->interop) {
    auto index = exif->interop->bytes(1);
    if (index && index->size() >= 3 && std::memcmp(index->data(), "R03", 3) == 0) return PreviewColorSpace::AdobeRgb;
  }
  return std::nullopt;
}

// Three answers: false for off, true for a known setting, and nothing for another maker, a missing
// tag or an unlisted value such as 4.
std::optional<bool> embedded_preview_dynamic_range_optimized(Bytes bytes) {
  auto parsed = tiff::Tiff::parse(bytes);
  if (!parsed) return std::nullopt;
  std::string make = parsed->ifds[0].string(271).value_or("");
  auto b = make.find_first_not_of(" \t\r\n\f\v");
  make = b == std::string::npos ? std::string() : upper(make.substr(b));
  if (make.rfind("SONY", 0) != 0) return std::nullopt;
  auto m = maker_note(*parsed, bytes);
  if (!m) return std::nullopt;
  auto v = m->ifd.u64(0xB025);
  if (!v) return std::nullopt;
  if (*v == 0) return false;
  if ((*v >= 1 && *v <= 3) || (*v >= 8 && *v <= 12) || (*v >= 16 && *v <= 23)) return true;
  return std::nullopt;
}

}  // namespace raw::preview
