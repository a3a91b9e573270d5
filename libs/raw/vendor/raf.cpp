/*
 * Turns the bytes of a RAF file into a RawImage. The header yields byte ranges for the preview
 * JPEG and the raw section plus a list of tagged records; the raw section is then read as a TIFF
 * of its own, whose inner IFD gives size, bit depth and strip position. Samples come either from
 * the compressed-block decoder or from row-wise unpacking here. Crop, black level, multipliers and
 * lens opcodes are filled in afterwards, because black level and lens tables depend on the crop
 * and the white level on the samples.
 */
#include "raw/vendor/raf.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/parallel.hpp"
#include "meta/extract.hpp"
#include "raw/internal/bound.hpp"
#include "raw/internal/reserve.hpp"
#include "raw/unpack.hpp"
#include "raw/vendor/estimates.hpp"
#include "tiff/reader.hpp"

namespace raw::vendor::raf {

namespace {

// Overflow checks divide this limit by one factor before the other is multiplied in, so the test
// itself can't wrap.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Does no bounds check: the caller must know that at + 4 bytes exist.
std::uint32_t be32(Bytes b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
std::uint16_t be16(Bytes b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }

// A zero offset or length means the section is absent. One that starts inside the file but runs
// past its end is shortened: offset 150 and length 100 in 200 bytes give 50 bytes.
std::optional<ByteRange> section(Bytes b, std::uint32_t offset, std::uint32_t length) {
  if (offset == 0 || length == 0 || offset >= b.size()) return std::nullopt;
  return ByteRange{offset, std::min<std::uint64_t>(length, b.size() - offset)};
}

// The range must come from section() on the same bytes, which keeps it within bounds.
Bytes view(Bytes b, const ByteRange& r) {
  return b.subspan(static_cast<std::size_t>(r.offset), static_cast<std::size_t>(r.length));
}

// lossy_utf8: the bytes as UTF-8, each ill-formed sequence replaced by
// U+FFFD.
std::string lossy_utf8(Bytes b) {
  return base::utf8_replacing_invalid(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace

// The size test comes first because the big-endian fields read below end at byte 107. A missing
// section leaves its optional empty; only a short file or a wrong signature fails.
std::optional<Header> header(Bytes b) {
  if (b.size() < 108 || std::memcmp(b.data(), "FUJIFILMCCD-RAW", 15) != 0) return std::nullopt;
  Header h;
  h.jpeg = section(b, be32(b, 84), be32(b, 88));
  h.raw_data = section(b, be32(b, 100), be32(b, 104));
  if (auto cfa = section(b, be32(b, 92), be32(b, 96))) {
    Bytes s = view(b, *cfa);
    if (s.size() >= 4) {
      // The declared count is only an upper bound, since the walk also ends where the section
      // does.
      const std::uint64_t count = std::min<std::uint64_t>(be32(s, 0), 4096);
      std::size_t at = 4;
      for (std::uint64_t i = 0; i < count; ++i) {
        if (at + 4 > s.size()) break;
        const std::uint16_t tag = be16(s, at), size = be16(s, at + 2);
        // The test above guarantees at + 4 <= s.size(), so this subtraction can't wrap. A record
        // that overruns the section ends the walk, and the records before it are kept.
        if (size > s.size() - at - 4) break;
        h.records.push_back(Record{tag, s.subspan(at + 4, size)});
        at += 4 + size;
      }
    }
  }
  return h;
}

// Two steps: the first IFD's 0xF000 entry holds the offset of the IFD that describes the strip.
// Both that offset and the strip offset in it count from the start of raw_data, not of the file.
std::expected<tiff::Ifd, RawError> raw_ifd(Bytes raw_data) {
  auto t = tiff::Tiff::parse(raw_data);
  if (!t) return std::unexpected(RawError::unsupported("RAF without a raw IFD (older FinePix layout)"));
  auto off = t->ifds.empty() ? std::nullopt : t->ifds[0].u64(0xF000);
  if (!off) return std::unexpected(RawError::unsupported("RAF without a raw IFD"));
  auto r = tiff::reader::parse_ifd_at(raw_data, *off, tiff::ByteOrder::Little, 0, false, tiff::Limits{});
  if (!r) return std::unexpected(RawError::from_tiff(r.error()));
  return std::move(r->first);
}

std::string camera_name(Bytes bytes) {
  if (bytes.size() < 60) return {};
  Bytes name = bytes.subspan(28, 32);
  // Without a NUL the search ends at name.end() and the whole 32 bytes are used.
  const auto nul = std::find(name.begin(), name.end(), 0);
  std::string s = lossy_utf8(name.first(static_cast<std::size_t>(nul - name.begin())));
  const char* ws = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

Cfa cfa(const std::vector<Record>& records) {
  for (const Record& r : records) {
    if (r.tag != 0x131) continue;
    // A malformed first 0x131 record ends the search, so a valid one after it is not used. Only
    // colour indices 0 to 2 are accepted.
    if (r.data.size() != 36 || std::any_of(r.data.begin(), r.data.end(), [](std::uint8_t v) { return v > 2; }))
      break;
    Cfa c;
    c.width = c.height = 6;
    c.pattern.assign(r.data.rbegin(), r.data.rend());
    return c;
  }
  return Cfa::bayer_static("RGGB");
}

namespace {

const Record* first_record(const std::vector<Record>& records, std::uint16_t tag) {
  for (const Record& r : records)
    if (r.tag == tag) return &r;
  return nullptr;
}

// unpack_row turns one row of a plain strip into samples.
void unpack_row(Bytes row, std::uint32_t container_bits, bool word_reversed, std::uint16_t* out, std::size_t width) {
  // The row must hold (width * container_bits + 7) / 8 bytes. Two little-endian bytes make a
  // sample here, and word_reversed plays no part.
  if (container_bits == 16) {
    for (std::size_t x = 0; x < width; ++x) out[x] = static_cast<std::uint16_t>(row[2 * x] | row[2 * x + 1] << 8);
  } else if (container_bits == 12 && !word_reversed) {
    // The condition amounts to x < width. For an odd width the last sample has only two bytes:
    // width 3 takes 5 bytes, and p[2] must not be read for it.
    for (std::size_t x = 0; x + 1 < width + 1; x += 2) {
      const std::uint8_t* p = row.data() + 3 * (x / 2);
      // Bytes BC FA DE give 0xABC, from the first byte and the low half of the second, then 0xDEF.
      out[x] = static_cast<std::uint16_t>(p[0] | (p[1] & 0xF) << 8);
      if (x + 1 < width) out[x + 1] = static_cast<std::uint16_t>(p[1] >> 4 | p[2] << 4);
    }
  } else {
    auto words = unpack::unpack_words32_msb(row, false);
    unpack::unpack_msb(words, container_bits, std::span<std::uint16_t>(out, width));
  }
}

}  // namespace

// Checks run from container to strip, and sizes are validated before anything is allocated. With
// info_only the same geometry checks run but the samples stay empty.
std::expected<RawImage, RawError> decode(Bytes bytes, bool info_only) {
  auto h = header(bytes);
  if (!h) return std::unexpected(RawError::not_raw());
  if (!h->raw_data) return std::unexpected(RawError::corrupt("RAF without raw data"));
  const Bytes data = view(bytes, *h->raw_data);
  auto ifd = raw_ifd(data);
  if (!ifd) return std::unexpected(ifd.error());
  const std::uint64_t width = ifd->u64(0xF001).value_or(0), height = ifd->u64(0xF002).value_or(0);
  std::uint64_t bits = ifd->u64(0xF003).value_or(0);
  // Keeps the later casts to 32 bits from wrapping a huge value into the valid range; it is
  // reported as 0 bits.
  if (bits >= (std::uint64_t{1} << 32)) bits = 0;
  const std::uint64_t strip_offset = ifd->u64(0xF007).value_or(0), strip_count = ifd->u64(0xF008).value_or(0);
  if (width == 0 || height == 0 || bits < 8 || bits > 16)
    return std::unexpected(RawError::corrupt("RAF raw IFD: " + std::to_string(width) + "x" + std::to_string(height) +
                                             ", " + std::to_string(bits) + " bits"));
  // Width is known to be non-zero here, so the division is defined, and the product is formed only
  // once it can't overflow.
  if (height > kMax / width || width * height > kImageLimit) return std::unexpected(RawError::limit("image too large"));
  if (strip_offset > kMax - strip_count) return std::unexpected(RawError::corrupt("RAF strip size overflow"));
  if (strip_offset + strip_count > data.size()) return std::unexpected(RawError::corrupt("RAF strip outside file"));
  const Bytes strip = data.subspan(static_cast<std::size_t>(strip_offset), static_cast<std::size_t>(strip_count));
  const std::size_t w = static_cast<std::size_t>(width), hgt = static_cast<std::size_t>(height);

  RawImage img;
  img.format = RawFormat::Raf;
  img.width = w;
  img.height = hgt;
  img.bits_per_sample = static_cast<std::uint32_t>(bits);
  img.cfa = cfa(h->records);
  // The header check guarantees just 108 bytes, so a file that ends before this four-byte field
  // counts as uncompressed.
  const std::uint32_t mode = bytes.size() >= 112 ? be32(bytes, 108) : 0;
  raw::Samples<std::uint16_t> samples;
  if (mode == 2 || mode == 3) {
    // The block decoder is told only whether the mosaic is X-Trans, not its phase, so any other
    // 6x6 layout has to be refused here.
    if (img.cfa->width == 6 && *img.cfa != Cfa::xtrans())
      return std::unexpected(RawError::unsupported("Fujifilm compressed RAF with an unknown X-Trans layout"));
    // Byte 2 of the stream is 1 in mode 2 and 0 in mode 3.
    if (strip.size() <= 2 || strip[2] != (mode == 2 ? 1 : 0))
      return std::unexpected(RawError::corrupt("RAF container and stream compression modes disagree"));
    auto s = rafc::decode(strip, w, hgt, static_cast<std::uint32_t>(bits), img.cfa->width == 6, info_only);
    if (!s) return std::unexpected(s.error());
    samples = std::move(*s);
  } else if (mode != 0) {
    return std::unexpected(RawError::unsupported("Fujifilm RAF compression mode " + std::to_string(mode)));
  } else {
    // Two bytes per sample mean 16-bit words, otherwise samples are packed at their own depth. For
    // 6x6 at 14 bits, 72 bytes select 16; with 62 bytes c is 14, a row takes 11 bytes and 66 would
    // be needed.
    const std::uint32_t c = strip_count / 2 >= width * height ? 16 : static_cast<std::uint32_t>(bits);
    if (width > kMax / c) return std::unexpected(RawError::limit("RAF row too large"));
    const std::uint64_t row_bytes = (width * c + 7) / 8;
    std::uint64_t stride = row_bytes;
    if (auto v = ifd->u64(0xF005); v && *v != 0) {
      // Below 2^62 the multiplication by 4 can't overflow. The entry counts 32-bit words, and a
      // stride shorter than the row is raised to the row's size.
      if (*v >= (std::uint64_t{1} << 62)) return std::unexpected(RawError::limit("RAF stride too large"));
      stride = std::max(row_bytes, 4 * *v);
    }
    if (height - 1 > 0 && stride > (kMax - row_bytes) / (height - 1))
      return std::unexpected(RawError::limit("RAF strip too large"));
    // The last row needs no padding: four rows of 28 bytes at stride 32 need 3 * 32 + 28 = 124
    // bytes.
    const std::uint64_t needed = stride * (height - 1) + row_bytes;
    if (strip_count < needed)
      return std::unexpected(RawError::unsupported("Fujifilm RAF packing (" + std::to_string(strip_count) +
                                                   " bytes for " + std::to_string(width) + "x" +
                                                   std::to_string(height) + " " + std::to_string(bits) + "-bit)"));
    if (!info_only) {
      if (auto ok = internal::hold_decode(w, hgt, 2 * std::uint64_t{w} * hgt); !ok) return std::unexpected(ok.error());
      samples = raw::zeroed_samples<std::uint16_t>(w * hgt);
      // The entry matters for 12-bit packing only; other packed depths take the word-reversed
      // path.
      const bool reversed = c != 12 || ifd->u64(0xF006).value_or(0) != 0;
      internal::PieceStops stops(std::uint64_t{w} * hgt);
      // Each piece writes only its own rows of samples, so the pieces need no lock between them.
      base::parallel_for(hgt, 16, [&](std::size_t b, std::size_t e) {
        auto bound = stops.bound();
        for (std::size_t y = b; y < e; ++y) {
          if (stops.stopped(bound)) return;
          unpack_row(strip.subspan(static_cast<std::size_t>(y * stride), static_cast<std::size_t>(row_bytes)), c,
                     reversed, samples.data() + y * w, w);
        }
      });
      // A stopped piece leaves its remaining rows at zero, so this must be asked before the
      // samples are used.
      if (auto e = stops.error()) return std::unexpected(*e);
    }
  }

  Rect crop{0, 0, w, hgt};
  if (const Record* o = first_record(h->records, 0x110); o && o->data.size() >= 4) {
    // Both records store the vertical value first. Clamping the origin to the frame keeps the
    // subtractions below from wrapping: origin (2, 4) and size (4000, 6000) in a 12x6 frame give
    // an 8x4 crop at x 4, y 2.
    const std::size_t top = std::min<std::size_t>(be16(o->data, 0), hgt), left = std::min<std::size_t>(be16(o->data, 2), w);
    const Record* s = first_record(h->records, 0x111);
    if (s && s->data.size() >= 4 && be16(s->data, 0) != 0 && be16(s->data, 2) != 0) {
      const Rect c{left, top, std::min<std::size_t>(w - left, be16(s->data, 2)),
                   std::min<std::size_t>(hgt - top, be16(s->data, 0))};
      // An origin on the far edge leaves nothing, and then the full frame stays.
      if (c.width != 0 && c.height != 0) crop = c;
    }
  }
  img.active_area = crop;
  // Relative to the active area, hence the zero origin.
  img.default_crop = {0, 0, crop.width, crop.height};

  if (auto v = ifd->f64s(0xF00A)) {
    const std::size_t cells = img.cfa->pattern.size();
    const bool varied = std::any_of(v->begin(), v->end(), [&](double x) { return !(x == (*v)[0]); });
    if (v->size() == cells && varied) {
      BlackLevel b;
      b.repeat_width = img.cfa->width;
      b.repeat_height = img.cfa->height;
      b.pattern.clear();
      // The list is phased to the sensor's corner, the pattern to the crop's. With crop.x = 1,
      // {1000, 1010, 1020, 1030} becomes {1010, 1000, 1030, 1020}.
      for (std::size_t y = 0; y < b.repeat_height; ++y)
        for (std::size_t x = 0; x < b.repeat_width; ++x)
          b.pattern.push_back(static_cast<float>(
              (*v)[((y + crop.y) % b.repeat_height) * b.repeat_width + (x + crop.x) % b.repeat_width]));
      img.black_level = b;
    } else {
      // Equal values, or a list that doesn't match the CFA's cell count, reduce to the first
      // value.
      img.black_level = BlackLevel::uniform(v->empty() ? 0.0f : static_cast<float>((*v)[0]));
    }
  } else {
    img.black_level = BlackLevel::uniform(0.0f);
  }
  // The list is ordered green, red, blue and is scaled to green: {302, 604, 453} gives 2, 1, 1.5.
  // A zero would make a multiplier infinite or zero, so then none are set.
  if (auto v = ifd->f64s(0xF00E); v && v->size() >= 3 && (*v)[0] > 0 && (*v)[1] > 0 && (*v)[2] > 0)
    img.as_shot_multipliers = std::array<float, 3>{static_cast<float>((*v)[1] / (*v)[0]), 1.0f,
                                                   static_cast<float>((*v)[2] / (*v)[0])};
  // Has to run before samples is moved into img.data.
  img.white_level = {white_from_data(samples, static_cast<std::uint32_t>(bits))};
  if (h->jpeg) img.metadata = meta::extract(view(bytes, *h->jpeg));
  // Must follow the extraction above, which replaces the whole metadata, so that the size is that
  // of the crop.
  img.metadata.width = static_cast<std::uint32_t>(crop.width);
  img.metadata.height = static_cast<std::uint32_t>(crop.height);
  img.orientation = img.metadata.orientation.value_or(0);
  img.opcodes.list3 = raf_lens::corrections(camera_name(bytes), *ifd, crop);
  img.data = std::move(samples);
  if (auto ok = img.check(!info_only); !ok) return std::unexpected(ok.error());
  return img;
}

}  // namespace raw::vendor::raf
