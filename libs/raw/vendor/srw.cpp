/*
 * Decodes Samsung raw files that store their samples uncompressed, either as 16-bit words or
 * packed at 12 bits. decode finds the raw IFD, checks the stored size, unpacks the samples and
 * then takes the active area, levels and white balance from the maker note, whose values keyed
 * unscrambles. Where the note gives no usable value, fallbacks step in: white is estimated from
 * the samples and black from dark borders by masked_black. The order is fixed: the black estimate
 * needs the white level, both need the active area, and the samples are moved into the image after
 * that.
 */
#include "raw/vendor/srw.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "base/parallel.hpp"
#include "meta/exif.hpp"
#include "raw/internal/bound.hpp"
#include "raw/internal/reserve.hpp"
#include "raw/unpack.hpp"
#include "raw/vendor/estimates.hpp"
#include "tiff/image.hpp"
#include "tiff/reader.hpp"

namespace raw::vendor::srw {

namespace {

// Saturates to 64 bits first and then keeps the low 32, because casting an out-of-range double
// directly is undefined. A value such as 4294967295 thereby becomes -1 instead of being clamped,
// which suits the modular arithmetic in keyed; NaN becomes 0.
std::int32_t as_i32(double v) {
  std::int64_t x;
  if (std::isnan(v)) {
    x = 0;
  } else if (v >= 9223372036854775807.0) {
    x = std::numeric_limits<std::int64_t>::max();
  } else if (v <= -9223372036854775808.0) {
    x = std::numeric_limits<std::int64_t>::min();
  } else {
    x = static_cast<std::int64_t>(v);
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(x)));
}

}  // namespace

// Adds or subtracts a repeating key of 11 numbers from tag 0xA020; the sign to use depends on the
// tag. Returns nullopt when the key doesn't have 11 entries or the tag is absent.
std::optional<std::vector<std::int64_t>> keyed(const tiff::Ifd& note, std::uint16_t tag, int sign) {
  auto key = note.u64s(0xA020);
  if (!key || key->size() != 11) return std::nullopt;
  auto v = note.f64s(tag);
  if (!v) return std::nullopt;
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < v->size(); ++i) {
    // The twelfth value uses key 0 again. Sums are taken unsigned so that they wrap modulo 2^32,
    // then read as signed: 5 less a key of 7 gives -2.
    const std::uint32_t k = static_cast<std::uint32_t>((*key)[i % 11]);
    const std::uint32_t sum = sign > 0 ? static_cast<std::uint32_t>(as_i32((*v)[i])) + k
                                       : static_cast<std::uint32_t>(as_i32((*v)[i])) - k;
    out.push_back(static_cast<std::int32_t>(sum));
  }
  return out;
}

// Packed data doesn't say which bit order it uses, so some rows are unpacked both ways and the
// order with the smaller differences wins; a tie means MSB. Assumes an even width, which decode
// has checked.
bool lsb_is_smoother(Bytes strip, std::size_t w, std::size_t h) {
  const std::size_t start = h / 5, end = 4 * h / 5;
  // Spreads about 64 rows over the middle three fifths: for 3200 rows, every 30th from 640 to
  // 2559. The minimum of 1 keeps small images from dividing by zero.
  const std::size_t step = std::max<std::size_t>(1, 3 * h / 320);
  const std::size_t rows = end > start ? (end - start + step - 1) / step : 0;
  const std::size_t row_bytes = w / 2 * 3;
  std::uint64_t msb = 0, lsb = 0;
  std::vector<std::uint16_t> a(w), b(w);
  for (std::size_t k = 0; k < rows; ++k) {
    const std::size_t y = start + k * step;
    if (y * row_bytes + row_bytes > strip.size()) break;
    const Bytes row = strip.subspan(y * row_bytes, row_bytes);
    unpack::unpack_msb(row, 12, a);
    unpack::unpack_lsb(row, 12, b);
    for (std::size_t x = 0; x + 2 < w; ++x) {
      // Compares samples two apart, which have the same colour in a 2x2 pattern.
      msb += static_cast<std::uint64_t>(std::abs(a[x] - a[x + 2]));
      lsb += static_cast<std::uint64_t>(std::abs(b[x] - b[x + 2]));
    }
  }
  return lsb < msb;
}

// Estimates black from the borders around the active area: it looks for runs of at least four dark
// columns or rows on each side and measures the first side that has one, in the order right, left,
// bottom, top. With no samples or no such run the level is 0.
BlackLevel masked_black(std::span<const std::uint16_t> s, std::size_t w, std::size_t h, const Rect& a, float white) {
  if (s.empty()) return BlackLevel::uniform(0.0f);
  // A column or row is dark when its mean is below 1.5 % of white, about 61 for a white level of
  // 4095.
  const double threshold = static_cast<double>(white) * 0.015;
  auto dark_column = [&](std::size_t x) {
    // Number of rows visited in steps of 7, rounded up. For an area of height 0 the mean is 0 / 0,
    // and the NaN counts as dark.
    const std::size_t count = (a.height + 6) / 7;
    double sum = 0;
    for (std::size_t y = a.y; y < a.y + a.height; y += 7)
      if (y * w + x < s.size()) sum += s[y * w + x];
    const double mean = sum / static_cast<double>(count);
    return std::isnan(mean) || mean < threshold;
  };
  auto dark_row = [&](std::size_t y) {
    const std::size_t count = (a.width + 6) / 7;
    double sum = 0;
    for (std::size_t x = a.x; x < a.x + a.width; x += 7)
      if (y * w + x < s.size()) sum += s[y * w + x];
    const double mean = sum / static_cast<double>(count);
    return std::isnan(mean) || mean < threshold;
  };
  struct Run {
    std::size_t start = 0, length = 0;
  };
  auto longest = [](std::size_t from, std::size_t to, auto dark) {
    Run best, cur;
    for (std::size_t i = from; i < to; ++i) {
      if (dark(i)) {
        if (cur.length == 0) cur.start = i;
        ++cur.length;
        // The strict comparison keeps the earlier of two equally long runs.
        if (cur.length > best.length) best = cur;
      } else {
        cur.length = 0;
      }
    }
    return best;
  };
  // The outermost two columns are left out on each side, and likewise the rows below. The min
  // keeps w - 2 from wrapping in a very narrow image.
  const Run right = a.x + a.width < w - std::min<std::size_t>(w, 2) ? longest(a.x + a.width, w - 2, dark_column) : Run{};
  const Run left = a.x >= 3 ? longest(2, a.x, dark_column) : Run{};
  const Run bottom = a.y + a.height < h - std::min<std::size_t>(h, 2) ? longest(a.y + a.height, h - 2, dark_row) : Run{};
  const Run top = a.y >= 3 ? longest(2, a.y, dark_row) : Run{};
  if (right.length >= 4)
    return black_from_columns(s, w, right.start, right.start + right.length, a.y, a.y + a.height, a);
  if (left.length >= 4) return black_from_columns(s, w, left.start, left.start + left.length, a.y, a.y + a.height, a);
  if (bottom.length >= 4)
    return black_from_columns(s, w, a.x, a.x + a.width, bottom.start, bottom.start + bottom.length, a);
  if (top.length >= 4) return black_from_columns(s, w, a.x, a.x + a.width, top.start, top.start + top.length, a);
  return BlackLevel::uniform(0.0f);
}

// Centres the picture size from Exif in the active area, but just when it fills one side
// completely: 6000 x 3376 in 6000 x 4000 starts at row 312. A size smaller on both sides, larger
// on either or zero leaves the area whole.
Rect picture_crop(const tiff::Tiff& t, std::size_t aw, std::size_t ah) {
  const Rect whole{0, 0, aw, ah};
  const tiff::Ifd* exif = t.exif();
  if (!exif) return whole;
  auto px = exif->u32(40962), py = exif->u32(40963);
  if (!px || !py || *py > ah || *px > aw || *px == 0 || *py == 0 || (*px < aw && *py < ah)) return whole;
  return Rect{(aw - *px) / 2, (ah - *py) / 2, *px, *py};
}

// With info_only the sample array stays empty, and white and black then come from the note or from
// fixed defaults.
std::expected<RawImage, RawError> decode(Bytes bytes, bool info_only) {
  auto parsed = tiff::Tiff::parse(bytes);
  if (!parsed) return std::unexpected(RawError::from_tiff(parsed.error()));
  const tiff::Tiff& t = *parsed;
  if (t.ifds.empty()) return std::unexpected(RawError::corrupt("SRW without IFDs"));
  const tiff::Ifd* raw = nullptr;
  // The first IFD with a compression of 32769 to 32773 and a width tag is taken as the raw image.
  for (const tiff::Ifd* ifd : t.all_ifds()) {
    auto c = ifd->u16(259);
    if (c && *c >= 32769 && *c <= 32773 && ifd->contains(256)) {
      raw = ifd;
      break;
    }
  }
  if (!raw) return std::unexpected(RawError::unsupported("Samsung raw image not found"));
  auto info = raw->image();
  if (!info) return std::unexpected(RawError::from_tiff(info.error()));
  const std::size_t w = info->width, h = info->height;
  const std::uint64_t n = static_cast<std::uint64_t>(w) * h;
  if (n == 0 || n - 1 > kImageLimit - 1) return std::unexpected(RawError::limit("image too large"));
  const auto chunks = info->chunks(bytes.size());
  std::uint64_t stored = 0;
  // Saturating sum, so that huge byte counts can't wrap round to a plausible total.
  for (std::uint64_t c : info->byte_counts) stored = stored > ~0ull - c ? ~0ull : stored + c;
  const std::uint16_t compression = info->compression;
  // The compression number alone isn't enough; the stored size must match exactly. For 6000 x 4000
  // samples that means 48000000 bytes as words or 36000000 packed. Any other size is refused as
  // compressed data.
  const bool words = compression == 32769 && stored / 2 == n && stored % 2 == 0;
  const bool packed = compression == 32770 && w % 2 == 0 && stored == 12 * n / 8;
  if (chunks.size() != 1 || !(words || packed)) {
    char text[160];
    std::snprintf(text, sizeof text, "Samsung compressed raw (compression %u, %.2f stored bits per sample)",
                  static_cast<unsigned>(compression), 8.0 * static_cast<double>(stored) / static_cast<double>(n));
    return std::unexpected(RawError::unsupported(text));
  }
  raw::Samples<std::uint16_t> samples;
  if (!info_only) {
    auto strip = tiff::image::chunk_bytes(bytes, chunks[0]);
    if (!strip) return std::unexpected(RawError::corrupt("SRW strip outside file"));
    // A strip cut by the end of the file would leave black rows: refused.
    if (strip->size() < stored)
      return std::unexpected(RawError::corrupt("SRW strip truncated (" + std::to_string(strip->size()) + " of " +
                                               std::to_string(stored) + " bytes)"));
    // The samples, and every third row the white level is estimated from.
    if (auto ok = internal::hold_decode(w, h, 2 * n + internal::rows_copy(w, (h + 2) / 3)); !ok)
      return std::unexpected(ok.error());
    samples.assign(static_cast<std::size_t>(n), 0);
    if (words) {
      const std::size_t m = std::min<std::size_t>(strip->size() / 2, static_cast<std::size_t>(n));
      internal::RowBound bound(n);
      for (std::size_t i = 0; i < m; ++i) {
        // Asks once per row whether the decode has to end.
        if (i % w == 0)
          if (auto stop = bound.stop()) return std::unexpected(*stop);
        samples[i] = static_cast<std::uint16_t>((*strip)[2 * i] | (*strip)[2 * i + 1] << 8);
      }
    } else {
      // Decided once for the whole strip before the rows are shared out, so all pieces use the
      // same bit order.
      const bool lsb = lsb_is_smoother(*strip, w, h);
      const std::size_t row_bytes = w / 2 * 3;
      internal::PieceStops stops(n);
      // Each row writes its own w samples, so the pieces share no output. A return inside ends
      // just that piece; the error is therefore collected after all have finished.
      base::parallel_for(h, 16, [&](std::size_t b, std::size_t e) {
        auto bound = stops.bound();
        for (std::size_t y = b; y < e; ++y) {
          if (stops.stopped(bound)) return;
          const std::size_t from = y * row_bytes;
          if (from >= strip->size()) continue;
          const Bytes row = strip->subspan(from, std::min(row_bytes, strip->size() - from));
          std::span<std::uint16_t> out(samples.data() + y * w, w);
          if (lsb) {
            unpack::unpack_lsb(row, 12, out);
          } else {
            unpack::unpack_msb(row, 12, out);
          }
        }
      });
      if (auto e = stops.error()) return std::unexpected(*e);
    }
  }

  // A maker note that can't be parsed isn't an error: note stays empty and the fallbacks below
  // apply.
  std::optional<tiff::Ifd> note;
  if (const tiff::Ifd* exif = t.exif())
    if (const tiff::Entry* e = exif->get(37500)) {
      tiff::Limits limits;
      limits.max_ifds = 4;
      limits.max_depth = 1;
      limits.max_entries = 8192;
      limits.follow_children = false;
      if (auto r = tiff::reader::parse_ifd_at(bytes, e->offset, t.order, e->offset, false, limits)) note = std::move(r->first);
    }

  RawImage img;
  img.format = RawFormat::Srw;
  img.width = w;
  img.height = h;
  img.active_area = {0, 0, w, h};
  if (note)
    if (auto v = note->u64s(0xA010); v && v->size() == 8) {
      // The last four of the eight values are left, top, right and bottom, the latter two
      // exclusive: 16, 8, 5616, 3720 gives 5600 x 3712 at (16, 8). Edges that don't fit leave the
      // whole sensor active.
      const std::uint64_t l = (*v)[4], tp = (*v)[5], r = (*v)[6], b = (*v)[7];
      if (b <= h && l < r && tp < b && r <= w)
        img.active_area = {static_cast<std::size_t>(l), static_cast<std::size_t>(tp), static_cast<std::size_t>(r - l),
                           static_cast<std::size_t>(b - tp)};
    }
  auto dims = raw->u64s(33421);
  auto pat = raw->bytes(33422);
  // Colours are limited to 0, 1 and 2 because they index the three black levels further down.
  if (!dims || *dims != std::vector<std::uint64_t>{2, 2} || !pat || pat->size() != 4 ||
      !std::all_of(pat->begin(), pat->end(), [](std::uint8_t v) { return v <= 2; }))
    return std::unexpected(RawError::unsupported("Samsung raw without a 2x2 CFAPattern"));
  img.cfa = Cfa{{(*pat)[0], (*pat)[1], (*pat)[2], (*pat)[3]}, 2, 2};

  // Values 4 to 11 of the list must agree after unkeying. Each was combined with its own key
  // entry, so agreement also speaks for the key.
  std::optional<std::int64_t> note_white;
  if (note)
    if (auto v = keyed(*note, 0xA048, +1); v && v->size() == 12 &&
                                           std::all_of(v->begin() + 4, v->end(), [&](std::int64_t x) { return x == (*v)[4]; }) &&
                                           (*v)[4] >= 255 && (*v)[4] <= 65535)
      note_white = (*v)[4];
  std::uint32_t bits;
  if (note_white) {
    // The white level sets the bit depth: 4095 needs 12 bits, 16383 needs 14.
    bits = static_cast<std::uint32_t>(std::bit_width(static_cast<std::uint64_t>(*note_white)));
  } else {
    bits = std::clamp<std::uint32_t>(info->bits_per_sample.empty() ? 8 : info->bits_per_sample[0], 8, 16);
  }
  img.bits_per_sample = bits;
  float white;
  if (samples.empty()) {
    white = note_white ? static_cast<float>(*note_white) : 4095.0f;
  } else {
    std::vector<std::uint16_t> thinned;
    const Rect& a = img.active_area;
    // Every third row is enough for the estimate and keeps the copy small; the memory reserved
    // above allows for exactly these rows.
    for (std::size_t y = a.y; y < a.y + a.height; y += 3)
      thinned.insert(thinned.end(), samples.begin() + static_cast<std::ptrdiff_t>(y * w + a.x),
                     samples.begin() + static_cast<std::ptrdiff_t>(y * w + a.x + a.width));
    const float m = white_from_data(thinned, bits);
    // The lower of the two wins, since samples may clip below the noted level. A NaN estimate is
    // ignored when the note has a value.
    white = note_white ? (std::isnan(m) ? static_cast<float>(*note_white) : std::min(static_cast<float>(*note_white), m)) : m;
  }
  img.white_level = {white};

  std::optional<std::vector<std::int64_t>> black;
  // Four zeros don't count as a black level; the border estimate is used instead.
  if (note)
    if (auto v = keyed(*note, 0xA028, -1); v && v->size() == 4 &&
                                           std::all_of(v->begin(), v->end(), [](std::int64_t x) { return x >= 0 && x <= 65535; }) &&
                                           std::any_of(v->begin(), v->end(), [](std::int64_t x) { return x > 0; }))
      black = v;
  if (black) {
    // The two greens share their mean, truncated: 128 and 131 give 129.
    const std::int64_t colour[3] = {(*black)[0], ((*black)[1] + (*black)[2]) / 2, (*black)[3]};
    // The black pattern starts at the corner of the active area, not of the sensor, so the colours
    // are shifted first; an odd left edge swaps the columns.
    const Cfa shifted = img.cfa->shifted(img.active_area.x, img.active_area.y);
    BlackLevel b;
    b.repeat_width = b.repeat_height = 2;
    b.pattern.clear();
    for (std::uint8_t c : shifted.pattern) b.pattern.push_back(static_cast<float>(colour[c]));
    img.black_level = b;
  } else {
    img.black_level = masked_black(samples, w, h, img.active_area, white);
  }
  if (note)
    if (auto v = keyed(*note, 0xA021, -1); v && v->size() == 4 && std::all_of(v->begin(), v->end(), [](std::int64_t x) { return x > 0; })) {
      // Values are red, two greens and blue: 1024, 512, 512, 768 gives 2, 1, 1.5. All are above
      // zero, so g is too.
      const double g = static_cast<double>((*v)[1] + (*v)[2]) * 0.5;
      img.as_shot_multipliers = std::array<float, 3>{static_cast<float>(static_cast<double>((*v)[0]) / g), 1.0f,
                                                     static_cast<float>(static_cast<double>((*v)[3]) / g)};
    }
  // Relative to the active area, not to the sensor.
  img.default_crop = picture_crop(t, img.active_area.width, img.active_area.height);
  // Tag values 1 to 8 are stored as 0 to 7; others leave the default.
  if (auto o = t.ifds[0].u16(274); o && *o >= 1 && *o <= 8) img.orientation = static_cast<std::uint8_t>(*o - 1);
  img.metadata = meta::exif::from_tiff(t);
  // Set after from_tiff, whose result would otherwise overwrite the crop's size.
  img.metadata.width = static_cast<std::uint32_t>(img.default_crop.width);
  img.metadata.height = static_cast<std::uint32_t>(img.default_crop.height);
  // Moved this late because the white and black estimates above still read the samples.
  img.data = std::move(samples);
  if (auto ok = img.check(!info_only); !ok) return std::unexpected(ok.error());
  return img;
}

}  // namespace raw::vendor::srw
