/*
 * Decodes a PEF, a TIFF with a maker note, into a RawImage. decode reads the layout from the first
 * IFD, picks a storage by compression number, then derives levels, active area, CFA and white
 * balance. For compression 65535, table turns a maker-note tag into a Huffman lookup, and
 * run_huffman passes each difference from a DiffReader to Predictors to get a sample. Order
 * matters after that: the border search needs the white level and mean black, and the area found
 * sets the crop and the phase of the black pattern.
 */
#include "raw/vendor/pef.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "meta/exif.hpp"
#include "raw/internal/bound.hpp"
#include "raw/internal/reserve.hpp"
#include "raw/tiffraw.hpp"
#include "raw/vendor/estimates.hpp"
#include "tiff/makernote.hpp"

namespace raw::vendor::pef {

// Each code owns all 12-bit cells that begin with it, so next needs a single lookup. Code 0x400 of
// length 2 has shift 10 and fills cells 0x400 to 0x7FF; cells no code covers keep length 0.
std::expected<Huffman, RawError> Huffman::create(std::span<const std::pair<std::uint16_t, std::uint8_t>> entries) {
  Huffman h;
  std::array<bool, 4096> filled{};
  for (std::size_t category = 0; category < entries.size(); ++category) {
    const auto [code, length] = entries[category];
    if (length == 0) continue;
    // Length 0 is skipped before this test, so unused entries past index 16 pass. A length above
    // 12 would make the shift below wrap.
    if (category >= 17 || length > 12)
      return std::unexpected(RawError::unsupported("PEF Huffman code of length " + std::to_string(length)));
    const std::size_t shift = 12 - length;
    const std::size_t first = ((code & 0xFFFu) >> shift) << shift;
    for (std::size_t i = first; i < first + (std::size_t{1} << shift); ++i) {
      if (filled[i]) continue;
      filled[i] = true;
      h.cells[i] = Cell{static_cast<std::uint8_t>(category), length};
    }
  }
  return h;
}

// Tops the buffer up to at least 57 bits, more than the 32 that take may ask for. With 12 bits
// held, the next byte is shifted left by 44. position counts on past the end of data, which lets
// consumed exceed the input size.
void DiffReader::refill(std::uint32_t need) {
  if (held >= need) return;
  while (held <= 56) {
    const std::uint64_t b = position < data.size() ? data[position] : 0;
    buffer |= b << (56 - held);
    held += 8;
    ++position;
  }
}

std::uint32_t DiffReader::take(std::uint32_t n) {
  // Without this, n of 0 would shift a 64-bit value by 64, which is undefined.
  if (n == 0) return 0;
  refill(n);
  const std::uint32_t v = static_cast<std::uint32_t>(buffer >> (64 - n));
  buffer <<= n;
  held -= n;
  return v;
}

std::optional<std::int32_t> DiffReader::next(const Huffman& table) {
  // The lookup needs 12 bits even for a shorter code; only the code's own length is then dropped.
  refill(12);
  const Huffman::Cell cell = table.cells[buffer >> 52];
  if (cell.length == 0) return std::nullopt;
  buffer <<= cell.length;
  held -= cell.length;
  const std::uint32_t s = cell.category;
  if (s == 0) return 0;
  if (s > 16) return std::nullopt;
  const std::uint32_t v = take(s);
  // A leading 0 among the s bits marks a negative difference. With s = 2, the values 2 and 3 stand
  // for themselves, while 0 and 1 become -3 and -2.
  return v >= (1u << (s - 1)) ? static_cast<std::int32_t>(v) : static_cast<std::int32_t>(v) - ((1 << s) - 1);
}

std::optional<std::int32_t> Predictors::apply(std::size_t row, std::size_t column, std::int32_t diff) {
  // Columns 0 and 1 predict from the row two above, the same colour in a 2 x 2 pattern; later
  // columns predict from the sample two to the left.
  std::int32_t& slot = column < 2 ? vertical[row % 2][column] : horizontal[column % 2];
  // Summed in 64 bits, since signed 32-bit overflow is undefined; slot changes only when the sum
  // fits.
  const std::int64_t v = std::int64_t{slot} + diff;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  slot = static_cast<std::int32_t>(v);
  if (column < 2) horizontal[column] = slot;
  return slot;
}

std::expected<Huffman, RawError> table(Bytes tag, bool big_endian) {
  if (tag.size() < 2) return std::unexpected(RawError::corrupt("PEF Huffman table too short"));
  auto u16 = [&](std::size_t at) {
    return big_endian ? static_cast<std::uint16_t>(tag[at] << 8 | tag[at + 1])
                      : static_cast<std::uint16_t>(tag[at] | tag[at + 1] << 8);
  };
  // The tag holds d in two bytes, 12 bytes skipped here, n two-byte codes and n one-byte lengths,
  // hence 3 * n + 14. A d of at most 5 caps n at 17, matching the categories 0 to 16 that create
  // accepts.
  const std::size_t d = u16(0), n = d + 12;
  if (d > 5 || tag.size() < 3 * n + 14)
    return std::unexpected(RawError::corrupt("PEF Huffman table: " + std::to_string(n) + " symbols in " +
                                             std::to_string(tag.size()) + " bytes"));
  std::vector<std::pair<std::uint16_t, std::uint8_t>> entries;
  for (std::size_t i = 0; i < n; ++i)
    entries.emplace_back(static_cast<std::uint16_t>(u16(14 + 2 * i) & 0xFFF), tag[14 + 2 * n + i]);
  return Huffman::create(entries);
}

namespace {

// run_huffman decodes the stream; without an output it only checks it.
std::expected<void, RawError> run_huffman(Bytes stream, const Huffman& table, std::size_t width, std::size_t height,
                                          std::uint32_t bits, std::span<std::uint16_t> out) {
  const std::int32_t max = static_cast<std::int32_t>((std::uint32_t{1} << std::min<std::uint32_t>(bits, 16)) - 1);
  DiffReader r(stream);
  Predictors p;
  const std::uint64_t end = 8 * static_cast<std::uint64_t>(stream.size());
  auto ended = [&](std::size_t y) {
    return RawError::corrupt("PEF: data ends at row " + std::to_string(y) + " of " + std::to_string(height));
  };
  internal::RowBound bound(std::uint64_t{width} * height);
  for (std::size_t y = 0; y < height; ++y) {
    if (auto stop = bound.stop()) return std::unexpected(*stop);
    p.start_row();
    for (std::size_t x = 0; x < width; ++x) {
      // Past its end the stream reads as zero bits, which may well be a
      // code: a row of millions of samples is not decoded from nothing.
      if (x % 4096 == 4095 && r.consumed() > end) return std::unexpected(ended(y));
      auto d = r.next(table);
      if (!d) return std::unexpected(RawError::corrupt("PEF: invalid Huffman code at row " + std::to_string(y)));
      auto v = p.apply(y, x, *d);
      if (!v) return std::unexpected(RawError::corrupt("PEF: predictor out of range at row " + std::to_string(y)));
      // Only the stored sample is clamped. The predictor keeps the raw sum, because the following
      // differences are relative to it.
      if (!out.empty()) out[y * width + x] = static_cast<std::uint16_t>(std::clamp(*v, 0, max));
    }
    if (r.consumed() > end) return std::unexpected(ended(y));
  }
  return {};
}

}  // namespace

std::expected<raw::Samples<std::uint16_t>, RawError> decode_huffman(Bytes stream, const Huffman& table,
                                                                  std::size_t width, std::size_t height,
                                                                  std::uint32_t bits) {
  // Every sample takes a code of at least the shortest length: a stream too
  // short for that fails, found before the samples are made.
  std::uint64_t shortest = 12;
  // Starting from 12 keeps the divisor nonzero for a table without codes. With a shortest code of
  // 2 bits, 100 bytes hold at most 400 samples; a larger image goes to the dry run, which finds
  // the error to report.
  for (const auto& c : table.cells)
    if (c.length != 0) shortest = std::min<std::uint64_t>(shortest, c.length);
  if (8 * static_cast<std::uint64_t>(stream.size()) / shortest < static_cast<std::uint64_t>(width) * height)
    if (auto dry = run_huffman(stream, table, width, height, bits, {}); !dry) return std::unexpected(dry.error());
  if (auto ok = internal::hold_decode(width, height, 2 * std::uint64_t{width} * height); !ok)
    return std::unexpected(ok.error());
  auto out = raw::zeroed_samples<std::uint16_t>(width * height);
  if (auto ok = run_huffman(stream, table, width, height, bits, out); !ok) return std::unexpected(ok.error());
  return out;
}

Rect dark_trimmed(std::span<const std::uint16_t> s, std::size_t width, std::size_t height, std::optional<float> black,
                  float white) {
  const Rect whole{0, 0, width, height};
  // From 256 up, the steps sx and sy are at least 1, so the loops below advance, and cutting 64
  // lines on both sides still leaves 128.
  if (width < 256 || height < 256) return whole;
  const std::size_t sx = width / 256, sy = height / 256;
  auto at = [&](std::size_t y, std::size_t x) -> double {
    const std::size_t i = y * width + x;
    return i < s.size() ? s[i] : 0.0;
  };
  auto column = [&](std::size_t x) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t y = 0; y < height; y += sy, ++n) sum += at(y, x);
    return sum / static_cast<double>(n);
  };
  auto row = [&](std::size_t y) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t x = 0; x < width; x += sx, ++n) sum += at(y, x);
    return sum / static_cast<double>(n);
  };
  const std::size_t step = width / 64;
  double reference = 0;
  for (std::size_t x = width / 4; x < 3 * width / 4; x += step) reference += column(x);
  reference /= 32;
  const double b = black ? *black : 0.0;
  // With a known black the threshold is 1/256 of the range but at least 16: white 4095 and black
  // 16 give 15.9, so 16 is used. Otherwise it is 5% of the reference level.
  const double threshold = black ? std::max((white - b) / 256, 16.0) : 0.05 * reference;
  // Written as a negation so that a NaN also ends here with the whole image.
  if (!(threshold < reference - b)) return whole;
  const double range = white - b;

  struct Trim {
    std::size_t start, length;
  };
  auto scan = [&](std::size_t n, auto mean) -> Trim {
    auto level = [&](std::size_t i) { return mean(i) - b; };
    // Returns how many lines to cut from one side; index turns a distance from that side into a
    // line number. Saturated lines are stepped over first, then dark ones counted. If no dark line
    // follows, nothing is cut, not even the saturated ones.
    auto edge = [&](auto index) -> std::size_t {
      std::size_t i = 0;
      while (i < 64 && level(index(i)) >= 0.98 * range) ++i;
      if (i >= 64) return 0;
      const double first = level(index(i));
      // A faint offset in the border, under 1% of the range, raises the threshold, so a border
      // slightly above black still counts as dark.
      const double base = first > 0 && first < 0.01 * range ? first : 0.0;
      std::size_t j = 0;
      while (i + j < 64 && level(index(i + j)) < threshold + base) ++j;
      if (j == 0) return 0;
      return i + j >= 64 ? 64 : i + j;
    };
    const std::size_t start = edge([](std::size_t i) { return i; });
    const std::size_t trimmed = edge([&](std::size_t k) { return n - 1 - k; });
    // Start is rounded up and length down to even numbers, which keeps the phase of a 2 x 2 CFA.
    // For n = 400 with three dark lines at the start only, start is 4 and length 396.
    const std::size_t even = (start + 1) & ~std::size_t{1};
    return Trim{even, (n - trimmed - even) & ~std::size_t{1}};
  };
  const Trim cols = scan(width, column), rows = scan(height, row);
  return Rect{cols.start, rows.start, cols.length, rows.length};
}

std::expected<RawImage, RawError> decode(Bytes bytes, bool info_only) {
  auto parsed = tiff::Tiff::parse(bytes);
  if (!parsed) return std::unexpected(RawError::from_tiff(parsed.error()));
  const tiff::Tiff& t = *parsed;
  const tiff::Ifd& ifd0 = t.ifds[0];
  auto info = ifd0.image();
  if (!info) return std::unexpected(RawError::from_tiff(info.error()));
  const std::size_t w = info->width, h = info->height;
  if (w == 0 || h == 0 || static_cast<std::uint64_t>(w) * h > kImageLimit)
    return std::unexpected(RawError::limit("image too large"));
  const std::uint32_t bits = info->bits_per_sample.empty() ? 1 : info->bits_per_sample[0];
  std::optional<tiff::makernote::MakerNote> note;
  if (const tiff::Ifd* exif = t.exif())
    if (const tiff::Entry* e = exif->get(37500)) note = tiff::makernote::parse_makernote(bytes, e->offset, e->count(), t.order);

  std::optional<Rect> stored;
  if (note) {
    // The origin is compared with w and h before it is subtracted, as the unsigned difference
    // would wrap otherwise. For w = 24, an x of 1 allows a width of up to 23.
    auto o = note->ifd.u64s(0x38), s = note->ifd.u64s(0x39);
    if (o && s && o->size() == 2 && s->size() == 2 && (*s)[0] != 0 && (*s)[1] != 0 && (*o)[0] <= w &&
        (*s)[0] <= w - (*o)[0] && (*o)[1] <= h && (*s)[1] <= h - (*o)[1])
      stored = Rect{static_cast<std::size_t>((*o)[0]), static_cast<std::size_t>((*o)[1]),
                    static_cast<std::size_t>((*s)[0]), static_cast<std::size_t>((*s)[1])};
  }
  // Samples can be skipped only if the area is stored; otherwise dark_trimmed must measure it,
  // even for an info-only call.
  const bool check_only = info_only && stored.has_value();
  const bool big = t.order == tiff::ByteOrder::Big;
  const auto chunks = info->chunks(bytes.size());

  RawData data = raw::Samples<std::uint16_t>{};
  std::optional<StoredData> cut;
  switch (info->compression) {
    case 1: {
      std::uint64_t total = 0;
      for (std::uint64_t c : info->byte_counts) total = total > ~0ull - c ? ~0ull : total + c;
      // The byte total decides the packing, not bits: 24 x 6 samples in 288 bytes are 16-bit
      // words, in 216 bytes packed rows.
      const auto packing =
          total / 2 >= static_cast<std::uint64_t>(w) * h ? tiffraw::Packing::Word16 : tiffraw::Packing::MsbFirst;
      cut = tiffraw::cut_short(bytes, *info, packing);
      auto r = tiffraw::read_image_in(check_only, bytes, *info, big, packing);
      if (!r) return std::unexpected(r.error());
      data = std::move(*r);
      break;
    }
    case 32773: {
      // 32773 is TIFF's number for PackBits, but the data is accepted only if every chunk has
      // exactly the size of uncompressed packed rows. With 24 samples of 12 bits a row takes 36
      // bytes, so 3 rows must have 108.
      bool ok = bits >= 1 && bits <= 16 && info->samples_per_pixel == 1 && info->planar_configuration == 1 &&
                info->offsets.size() == info->byte_counts.size();
      for (std::size_t i = 0; ok && i < chunks.size(); ++i)
        ok = i < info->byte_counts.size() &&
             info->byte_counts[i] == static_cast<std::uint64_t>(chunks[i].height) * ((chunks[i].width * bits + 7) / 8);
      if (!ok) return std::unexpected(RawError::unsupported("PEF compression 32773"));
      tiff::image::ImageInfo plain = *info;
      plain.compression = 1;
      cut = tiffraw::cut_short(bytes, plain, tiffraw::Packing::MsbFirst);
      auto r = tiffraw::read_image_in(check_only, bytes, plain, big, tiffraw::Packing::MsbFirst);
      if (!r) return std::unexpected(r.error());
      data = std::move(*r);
      break;
    }
    case 65535: {
      if (!note) return std::unexpected(RawError::corrupt("compressed PEF without maker note"));
      const tiff::Entry* tag = note->ifd.get(0x220);
      if (!tag) return std::unexpected(RawError::unsupported("compressed PEF without a Huffman table"));
      auto tb = note->ifd.bytes(0x220);
      std::vector<std::uint8_t> raw_tag;
      // If the tag can't be had as bytes, its values are written out in the maker note's order,
      // the same order table reads them in.
      if (!tb) {
        std::vector<std::uint8_t> enc;
        for (std::uint64_t v : tag->value.to_u64_vec()) tiff::put_u16(note->order, enc, static_cast<std::uint16_t>(v));
        raw_tag = std::move(enc);
      }
      auto huffman = table(tb ? *tb : Bytes(raw_tag), note->order == tiff::ByteOrder::Big);
      if (!huffman) return std::unexpected(huffman.error());
      if (chunks.empty()) return std::unexpected(RawError::corrupt("PEF without image data"));
      std::uint64_t total = 0;
      for (const auto& c : chunks) total = total > ~0ull - c.byte_count ? ~0ull : total + c.byte_count;
      total = std::max(total, chunks[0].byte_count);
      const std::uint64_t start = chunks[0].offset;
      if (start > bytes.size()) return std::unexpected(RawError::corrupt("PEF data outside file"));
      // The chunks are read as one run from the first offset, as long as the sum of their counts
      // but cut at the end of the file.
      const Bytes stream = bytes.subspan(static_cast<std::size_t>(start),
                                         static_cast<std::size_t>(std::min<std::uint64_t>(total, bytes.size() - start)));
      if (!check_only) {
        auto s = decode_huffman(stream, *huffman, w, h, bits);
        if (!s) return std::unexpected(s.error());
        data = std::move(*s);
      }
      break;
    }
    default:
      return std::unexpected(RawError::unsupported("PEF compression " + std::to_string(info->compression)));
  }
  auto* samples_ptr = std::get_if<raw::Samples<std::uint16_t>>(&data);
  if (!samples_ptr) return std::unexpected(RawError::unsupported("float PEF"));
  raw::Samples<std::uint16_t> samples = std::move(*samples_ptr);

  RawImage img;
  img.format = RawFormat::Pef;
  img.cut_short = cut;
  img.width = w;
  img.height = h;
  img.bits_per_sample = bits;
  const float white = white_from_data(samples, bits);
  img.white_level = {white};
  std::optional<std::array<double, 4>> black4;
  if (note)
    if (auto v = note->ifd.f64s(0x200); v && v->size() == 4) black4 = std::array<double, 4>{(*v)[0], (*v)[1], (*v)[2], (*v)[3]};
  std::optional<float> known;
  if (black4) known = static_cast<float>(((*black4)[0] + (*black4)[1] + (*black4)[2] + (*black4)[3]) * 0.25);
  img.active_area = stored ? *stored : dark_trimmed(samples, w, h, known, white);
  img.default_crop = {0, 0, img.active_area.width, img.active_area.height};

  img.cfa = Cfa::bayer_static("BGGR");
  auto dims = ifd0.u64s(33421);
  auto pat = ifd0.bytes(33422);
  // The values index the three-entry colour array below, so a pattern with anything above 2 is
  // passed over for the EXIF one or the default.
  if (dims && *dims == std::vector<std::uint64_t>{2, 2} && pat && pat->size() == 4 &&
      std::all_of(pat->begin(), pat->end(), [](std::uint8_t v) { return v <= 2; })) {
    img.cfa = Cfa{{(*pat)[0], (*pat)[1], (*pat)[2], (*pat)[3]}, 2, 2};
  } else if (auto exif_cfa = cfa_from_exif(t)) {
    img.cfa = *exif_cfa;
  }
  if (black4) {
    // Red, the mean of the two greens, and blue. The pattern is shifted because the black levels
    // repeat from the corner of the active area: BGGR seen from x = 1 reads green, blue, red,
    // green.
    const double colour[3] = {(*black4)[0], ((*black4)[1] + (*black4)[2]) / 2, (*black4)[3]};
    const Cfa shifted = img.cfa->shifted(img.active_area.x, img.active_area.y);
    BlackLevel b;
    b.repeat_width = b.repeat_height = 2;
    b.pattern.clear();
    for (std::uint8_t c : shifted.pattern) b.pattern.push_back(static_cast<float>(colour[c]));
    img.black_level = b;
  } else if (img.active_area.x < 4) {
    img.black_level = BlackLevel::uniform(0.0f);
  } else {
    img.black_level = black_from_columns(samples, w, 0, img.active_area.x - 1, 0, h, img.active_area);
  }
  if (note)
    if (auto v = note->ifd.f64s(0x201); v && v->size() == 4 && std::all_of(v->begin(), v->end(), [](double x) { return x > 0; })) {
      // Scales to green = 1: 400, 200, 200, 300 give 2, 1 and 1.5. Requiring values above 0 rules
      // out a division by zero.
      const double m = ((*v)[1] + (*v)[2]) / 2;
      img.as_shot_multipliers =
          std::array<float, 3>{static_cast<float>((*v)[0] / m), 1.0f, static_cast<float>((*v)[3] / m)};
    }
  // TIFF counts orientations from 1, the image from 0; other values leave the default.
  if (auto o = ifd0.u16(274); o && *o >= 1 && *o <= 8) img.orientation = static_cast<std::uint8_t>(*o - 1);
  img.metadata = meta::exif::from_tiff(t);
  img.data = std::move(samples);
  if (auto ok = img.check(!info_only); !ok) return std::unexpected(ok.error());
  return img;
}

}  // namespace raw::vendor::pef
