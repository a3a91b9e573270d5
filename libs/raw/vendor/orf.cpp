/*
 * Turns the bytes of an ORF file into a RawImage, or finds the byte range of its preview. decode
 * parses the TIFF, lets read_samples choose a layout from the strip sizes, then takes crop, black
 * level and white balance from the maker note, with fallbacks. The order matters: the crop is
 * settled before the colour pattern and the black level, which depend on it, and the samples are
 * moved into the image after the last step that reads them. The packed layouts are unpacked in
 * parallel, with every row written by one task, so the sample buffer needs no lock.
 */
#include "raw/vendor/orf.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <string>

#include "base/parallel.hpp"
#include "meta/exif.hpp"
#include "raw/internal/bound.hpp"
#include "raw/internal/reserve.hpp"
#include "raw/tiffraw.hpp"
#include "raw/vendor/estimates.hpp"
#include "raw/vendor/vendor.hpp"
#include "tiff/reader.hpp"

namespace raw::vendor::orf {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Sticks at the maximum instead of wrapping, so absurd strip sizes add up to a huge total and not
// to a small, plausible one.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

RawError compressed() { return RawError::unsupported("Olympus compressed ORF"); }

// read12 reads `count` 12-bit values, most significant bit first, from the
// bytes; bytes past the end read as 0.
void read12(Bytes bytes, std::uint16_t* out, std::size_t count) {
  // Bytes enter at the bottom of acc and samples leave from the top of the have valid bits: AB CD
  // EF gives 0xABC, then 0xDEF. Old bits above those are cut off by the mask.
  std::uint32_t acc = 0;
  unsigned have = 0;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count; ++i) {
    while (have < 12) {
      acc = (acc << 8) | (pos < bytes.size() ? bytes[pos] : 0u);
      ++pos;
      have += 8;
    }
    out[i] = static_cast<std::uint16_t>((acc >> (have - 12)) & 0xFFF);
    have -= 12;
  }
}

// decode_ten_row unpacks one row of 16-byte blocks of ten 12-bit samples.
std::expected<void, RawError> decode_ten_row(Bytes row, std::uint16_t* out, std::size_t width) {
  if (width % 10 != 0 || row.size() != (width / 10) * 16)
    return std::unexpected(RawError::corrupt("ORF 12-bit block row has the wrong size"));
  // Ten samples take 15 bytes, and the last byte of each block is not read.
  for (std::size_t b = 0; b < width / 10; ++b) {
    const std::uint8_t* p = row.data() + 16 * b;
    for (std::size_t k = 0; k < 5; ++k) {
      const std::uint8_t* t = p + 3 * k;
      // Two samples share three bytes, low bits first: 21 43 65 gives 0x321 and 0x654.
      out[10 * b + 2 * k] = static_cast<std::uint16_t>(t[0] | (t[1] & 0x0F) << 8);
      out[10 * b + 2 * k + 1] = static_cast<std::uint16_t>((t[1] >> 4) | t[2] << 4);
    }
  }
  return {};
}

// Reads 16-bit words and works out their depth from the values, as the samples may sit in the
// upper 12 bits of each word.
std::expected<Samples, RawError> words16(Bytes bytes, const tiff::image::ImageInfo& info, tiff::ByteOrder order,
                                         std::uint64_t pixels) {
  auto data = tiffraw::read_image(bytes, info, order == tiff::ByteOrder::Big, tiffraw::Packing::Word16);
  if (!data) return std::unexpected(data.error());
  auto* s = std::get_if<raw::Samples<std::uint16_t>>(&*data);
  if (!s) return std::unexpected(RawError::unsupported("float ORF"));
  Samples out;
  out.data = std::move(*s);
  auto& v = out.data;
  std::uint64_t low = 0;
  for (std::size_t i = 0; i < v.size(); i += 7)
    if (v[i] & 0xF) ++low;
  // One sample in 7 is probed, so this allows low bits in about 1% of the probes: 700 pixels make
  // 100 probes, of which one may have them. Below 700 pixels a single one rules out the shift.
  if (low * 700 <= pixels) {
    base::parallel_for(v.size(), 1 << 16, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) v[i] = static_cast<std::uint16_t>(v[i] >> 4);
    });
    out.bits = 12;
    return out;
  }
  std::uint16_t top = 0;
  for (std::size_t i = 0; i < v.size(); i += 31) top = std::max(top, v[i]);
  // The depth is the smallest of 12, 14 and 16 bits that holds the largest value probed; a peak of
  // 5000 gives 14.
  out.bits = v.empty() || top < 4096 ? 12 : top < 16384 ? 14 : 16;
  return out;
}

std::expected<Samples, RawError> blocks_of_ten(Bytes bytes, const tiff::image::Chunk& chunk, std::uint64_t total,
                                               std::size_t width, std::size_t height, bool skip) {
  auto data = tiff::image::chunk_bytes(bytes, chunk);
  if (!data) return std::unexpected(RawError::corrupt("ORF strip outside file"));
  const std::uint64_t stride = (width / 10) * 16;
  // A strip cut off by the end of the file yields fewer bytes than it claims and is refused here.
  // The test comes before the skip, so an information-only read refuses the same files.
  if (data->size() != total || total / stride != height)
    return std::unexpected(RawError::corrupt("ORF strip shorter than its rows"));
  Samples out;
  if (skip) return out;
  if (auto ok = internal::hold_decode(width, height, 2 * std::uint64_t{width} * height); !ok)
    return std::unexpected(ok.error());
  out.data = raw::zeroed_samples<std::uint16_t>(width * height);
  std::atomic<bool> failed{false};
  std::mutex lock;
  std::optional<RawError> error;
  internal::PieceStops stops(std::uint64_t{width} * height);
  base::parallel_for(height, 16, [&](std::size_t b, std::size_t e) {
    auto bound = stops.bound();
    // The flag merely ends other tasks early, so relaxed order is enough; the error itself is
    // written under the lock and read after the loop.
    for (std::size_t y = b; y < e && !failed.load(std::memory_order_relaxed); ++y) {
      if (stops.stopped(bound)) return;
      auto ok = decode_ten_row(data->subspan(y * stride, stride), out.data.data() + y * width, width);
      if (!ok) {
        std::lock_guard g(lock);
        if (!error) error = ok.error();
        failed = true;
      }
    }
  });
  if (auto e = stops.error()) return std::unexpected(*e);
  if (error) return std::unexpected(*error);
  return out;
}

std::expected<Samples, RawError> words32(Bytes bytes, const tiff::image::Chunk& chunk, std::size_t width,
                                         std::size_t height, bool skip) {
  auto data = tiff::image::chunk_bytes(bytes, chunk);
  if (!data) return std::unexpected(RawError::corrupt("ORF strip outside file"));
  // The strip's byte count is only a claim: a file that holds fewer bytes
  // than its rows need would make an image of mostly invented samples (and
  // a few hundred bytes could ask for a gigabyte of them).
  if (2 * static_cast<std::uint64_t>(data->size()) < 3 * static_cast<std::uint64_t>(width) * height)
    return std::unexpected(RawError::corrupt("ORF strip shorter than its rows"));
  Samples out;
  if (skip) return out;
  // Every row is read in full (read12 gives 0 past a row's bytes), so the
  // samples need no clearing first.
  if (auto ok = internal::hold_decode(width, height, 2 * std::uint64_t{width} * height); !ok)
    return std::unexpected(ok.error());
  out.data = raw::Samples<std::uint16_t>(width * height);
  // Rows are evenly spaced, and a stride above 1.5 bytes a pixel leaves padding at the end of each
  // row. Word order is undone row by row, since words are counted from the row's start.
  const std::size_t len = data->size() / height;
  internal::PieceStops stops(std::uint64_t{width} * height);
  base::parallel_for(height, 16, [&](std::size_t b, std::size_t e) {
    auto bound = stops.bound();
    for (std::size_t y = b; y < e; ++y) {
      if (stops.stopped(bound)) return;
      auto row = unpack_row_le32_msb(data->subspan(y * len, len));
      read12(row, out.data.data() + y * width, width);
    }
  });
  if (auto e = stops.error()) return std::unexpected(*e);
  return out;
}

// interlaced_rows builds the file offset of every stored row (and the end of
// the last strip) of the two-field layout; none when the strips do not form it.
std::optional<std::vector<std::uint64_t>> interlaced_rows(const tiff::image::ImageInfo& info, std::uint64_t file_len) {
  const std::uint64_t w = info.width, h = info.height;
  const auto& offs = info.offsets;
  const auto& counts = info.byte_counts;
  // The even width makes a row a whole number of bytes, 3 * w / 2. The height must be odd, so that
  // the first field has one row more than the second. The caller has made sure that both lists
  // have the same length.
  if (offs.size() < 2 || h < 3 || h % 2 == 0 || w % 2 != 0) return std::nullopt;
  const std::uint64_t row = 3 * w / 2;
  std::uint64_t sum = 0;
  for (std::uint64_t c : counts) {
    if (c > kMax - sum) return std::nullopt;
    sum += c;
  }
  // For 8x5 pixels a row is 12 bytes and the strips must add up to exactly 60. The division guards
  // the product against overflow.
  if (h > kMax / row || sum != h * row) return std::nullopt;
  std::vector<std::uint64_t> table;
  std::uint64_t prev_end = 0;
  int gaps = 0;
  for (std::size_t i = 0; i < offs.size(); ++i) {
    const std::uint64_t off = offs[i], count = counts[i];
    if (count == 0 || off > kMax - count || off + count > file_len || count % row != 0) return std::nullopt;
    if (i > 0) {
      if (off < prev_end) return std::nullopt;
      // The strips must ascend and touch, except for one gap exactly between the fields: after h /
      // 2 + 1 rows, which is 3 of 5.
      if (off > prev_end) {
        if (table.size() != h / 2 + 1) return std::nullopt;
        ++gaps;
      }
    }
    for (std::uint64_t k = 0; k < count / row; ++k) table.push_back(off + k * row);
    prev_end = off + count;
  }
  if (gaps != 1 || table.size() != h || prev_end > kMax - row || prev_end + row > file_len) return std::nullopt;
  table.push_back(prev_end);
  return table;
}

std::expected<Samples, RawError> interlaced(Bytes bytes, const std::vector<std::uint64_t>& table, std::size_t width,
                                            std::size_t height, bool skip) {
  Samples out;
  // Set before the skip, because decode uses the flag to choose the white balance in
  // information-only mode too.
  out.interlaced = true;
  if (skip) return out;
  if (auto ok = internal::hold_decode(width, height, 2 * std::uint64_t{width} * height); !ok)
    return std::unexpected(ok.error());
  out.data = raw::zeroed_samples<std::uint16_t>(width * height);
  const std::uint64_t row = 3 * static_cast<std::uint64_t>(width) / 2;
  // The second field starts after the larger first one. With 5 rows second is 3, so image rows 0
  // to 4 come from table entries 0, 3, 1, 4, 2.
  const std::size_t second = height - height / 2;
  internal::PieceStops stops(std::uint64_t{width} * height);
  base::parallel_for(height, 16, [&](std::size_t b, std::size_t e) {
    auto bound = stops.bound();
    for (std::size_t y = b; y < e; ++y) {
      if (stops.stopped(bound)) return;
      const std::uint64_t at = table[y % 2 == 0 ? y / 2 : second + y / 2];
      // A row that does not lie within the file is passed over and stays zero, which is why the
      // buffer is cleared first.
      if (at > kMax - row || at + row > bytes.size()) continue;
      read12(bytes.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(row)),
             out.data.data() + y * width, width);
    }
  });
  if (auto e = stops.error()) return std::unexpected(*e);
  return out;
}

}  // namespace

std::vector<std::uint8_t> unpack_row_le32_msb(Bytes row) {
  // The length is rounded up to whole words. Bytes missing from the last word count as zeros and
  // come out first, since they are its high bytes.
  std::vector<std::uint8_t> out((row.size() + 3) / 4 * 4, 0);
  for (std::size_t g = 0; g < row.size(); g += 4) {
    std::uint8_t word[4] = {0, 0, 0, 0};
    for (std::size_t k = 0; k < 4 && g + k < row.size(); ++k) word[k] = row[g + k];
    for (std::size_t k = 0; k < 4; ++k) out[g + k] = word[3 - k];
  }
  return out;
}

std::expected<Samples, RawError> read_samples(Bytes bytes, const tiff::image::ImageInfo& info, tiff::ByteOrder order,
                                              bool skip) {
  const auto chunks = info.chunks(bytes.size());
  std::uint64_t total = 0;
  for (const auto& c : chunks) total = sat_add(total, c.byte_count);
  const std::uint64_t n = chunks.size();
  const std::uint64_t w = info.width, h = info.height;
  const std::uint64_t pixels = w * h;
  // Totals up to this bound can be multiplied by 8, 10 or 16 below without overflow.
  const bool big_total = total > kMax / 16;
  // Two bytes a pixel or more means 16-bit words. They are read even when skip is set, because
  // their depth is known just from the values.
  if (!big_total && total >= 2 * pixels) return words16(bytes, info, order, pixels);
  // This test must come before the next one: 1.6 bytes a pixel is 12.8 bits, which also falls in
  // the range of 12 to below 13 bits accepted there.
  if (n == 1 && w % 10 == 0 && !big_total && 10 * total == 16 * pixels)
    return blocks_of_ten(bytes, chunks[0], total, info.width, info.height, skip);
  if (n == 1 && !big_total && 12 * pixels <= 8 * total && 8 * total < 13 * pixels)
    return words32(bytes, chunks[0], info.width, info.height, skip);
  const bool twelve = !info.bits_per_sample.empty() && info.bits_per_sample[0] == 12;
  if (twelve && info.samples_per_pixel == 1 && info.planar_configuration != 2 &&
      info.offsets.size() == info.byte_counts.size()) {
    if (auto table = interlaced_rows(info, bytes.size()))
      return interlaced(bytes, *table, info.width, info.height, skip);
  }
  // Compression is not detected as such; whatever matches none of the layouts above ends here.
  return std::unexpected(compressed());
}

std::optional<tiff::makernote::MakerNote> maker_note(Bytes bytes, const tiff::Tiff& tiff) {
  const tiff::Ifd* exif = tiff.exif();
  if (!exif) return std::nullopt;
  const tiff::Entry* note = exif->get(37500);
  if (!note) return std::nullopt;
  return tiff::makernote::parse_makernote(bytes, note->offset, note->count(), tiff.order);
}

std::optional<tiff::Ifd> sub_ifd(Bytes bytes, const tiff::makernote::MakerNote& note, std::uint16_t tag) {
  const tiff::Entry* e = note.ifd.get(tag);
  if (!e) return std::nullopt;
  std::uint64_t at;
  const auto kind = e->value.kind();
  if (kind == tiff::Value::Kind::Byte || kind == tiff::Value::Kind::Undefined) {
    at = e->offset;
  } else {
    auto off = e->value.get_u64(0);
    // Checked by subtraction, so that adding the base cannot wrap to a low offset.
    if (!off || *off > kMax - note.base) return std::nullopt;
    at = note.base + *off;
  }
  tiff::Limits limits;
  limits.max_ifds = 4;
  limits.max_depth = 1;
  limits.max_entries = 8192;
  // Just the one directory is wanted, so its children are not followed. It is read with the byte
  // order and base of the note, not those of the file.
  limits.follow_children = false;
  auto r = tiff::reader::parse_ifd_at(bytes, at, note.order, note.base, false, limits);
  if (!r) return std::nullopt;
  return std::move(r->first);
}

namespace {

// guess_cfa tells RGGB from GRBG by which diagonal holds the two greens.
Cfa guess_cfa(std::span<const std::uint16_t> s, std::size_t width, const Rect& area) {
  // Starts on even coordinates and looks at one 32x32 tile in every 128 pixels each way. An area
  // of 160x64 holds 5 by 2 whole tiles, which gives two probes, at columns 0 and 128.
  const std::size_t x0 = area.x + (area.x & 1), y0 = area.y + (area.y & 1);
  const std::size_t x1 = std::min(area.x + area.width, width), y1 = area.y + area.height;
  auto starts = [](std::size_t a, std::size_t b) { return b <= a ? 0 : ((b - a) / 32 + 3) / 4; };
  const std::size_t rows = starts(y0, y1), cols = starts(x0, x1);
  std::int64_t t0 = 0, t1 = 0;
  for (std::size_t br = 0; br < rows; ++br) {
    for (std::size_t bc = 0; bc < cols; ++bc) {
      const std::size_t r0 = y0 + 128 * br, c0 = x0 + 128 * bc;
      std::int64_t sum[2][2] = {{0, 0}, {0, 0}};
      for (std::size_t r = r0; r < r0 + 32; ++r) {
        const std::size_t at = r * width + c0;
        if (at + 32 > s.size()) break;
        for (std::size_t k = 0; k < 32; ++k) sum[r & 1][(c0 + k) & 1] += s[at + k];
      }
      // t0 compares the two sites of the main diagonal, t1 those of the other. Greens are alike,
      // so the smaller total marks their diagonal. Where the other two colours average 900 and
      // 300, a tile adds 256 * 600 = 153600 to their total. A tie, or an area without a whole
      // tile, gives RGGB.
      t0 += std::abs(sum[0][0] - sum[1][1]);
      t1 += std::abs(sum[0][1] - sum[1][0]);
    }
  }
  return Cfa::bayer_static(t0 < t1 ? "GRBG" : "RGGB");
}

}  // namespace

std::expected<RawImage, RawError> decode(Bytes bytes, bool info_only) {
  auto parsed = tiff::Tiff::parse(bytes);
  if (!parsed) return std::unexpected(RawError::from_tiff(parsed.error()));
  const tiff::Tiff& t = *parsed;
  const tiff::Ifd& ifd0 = t.ifds[0];
  auto info = ifd0.image();
  if (!info) return std::unexpected(RawError::from_tiff(info.error()));
  const std::uint64_t pixels = static_cast<std::uint64_t>(info->width) * info->height;
  if (pixels == 0 || pixels > kImageLimit) return std::unexpected(RawError::limit("image too large"));
  const auto exif_cfa = cfa_from_exif(t);
  if (info->compression != 1)
    return std::unexpected(RawError::unsupported("ORF compression " + std::to_string(info->compression)));
  // The samples can be skipped just when EXIF names the colour pattern; otherwise guess_cfa needs
  // them.
  auto samples = read_samples(bytes, *info, t.order, info_only && exif_cfa.has_value());
  if (!samples) return std::unexpected(samples.error());

  RawImage img;
  img.format = RawFormat::Orf;
  img.width = info->width;
  img.height = info->height;
  img.bits_per_sample = samples->bits;

  const auto note = maker_note(bytes, t);
  std::optional<tiff::Ifd> processing;
  if (note) processing = sub_ifd(bytes, *note, 0x2040);

  img.active_area = {0, 0, img.width, img.height};
  if (processing) {
    auto l = processing->u64(0x0612), tp = processing->u64(0x0613), w = processing->u64(0x0614),
         h = processing->u64(0x0615);
    // Offsets are tested first, so the subtractions cannot wrap. A crop that leaves the image is
    // dropped whole, not trimmed: offset 5 and width 16 in a 20-pixel row fail, as 16 > 15.
    if (l && tp && w && h && *w != 0 && *h != 0 && *l <= img.width && *w <= img.width - *l && *tp <= img.height &&
        *h <= img.height - *tp)
      img.active_area = {static_cast<std::size_t>(*l), static_cast<std::size_t>(*tp), static_cast<std::size_t>(*w),
                         static_cast<std::size_t>(*h)};
  }
  img.default_crop = {0, 0, img.active_area.width, img.active_area.height};

  img.cfa = exif_cfa ? *exif_cfa : guess_cfa(samples->data, img.width, img.active_area);

  img.black_level = BlackLevel::uniform(0.0f);
  if (processing) {
    auto v = processing->f64s(0x0600);
    if (v && v->size() == 4) {
      // The two middle values are averaged into one green level. The pattern is then built from
      // the crop's corner, so an odd offset changes which colour comes first.
      const double colour_black[3] = {(*v)[0], ((*v)[1] + (*v)[2]) / 2, (*v)[3]};
      const Cfa shifted = img.cfa->shifted(img.active_area.x, img.active_area.y);
      BlackLevel b;
      b.repeat_width = b.repeat_height = 2;
      b.pattern.clear();
      for (std::uint8_t c : shifted.pattern) b.pattern.push_back(static_cast<float>(colour_black[c]));
      img.black_level = b;
    }
  } else if (note) {
    auto v = note->ifd.f64s(0x1012);
    auto sig = note->ifd.u64(0x102C);
    if (v && v->size() == 4 && sig && *sig < (std::uint64_t{1} << 32) && *sig >= 8 && *sig <= img.bits_per_sample) {
      // Scales the mean from its own depth to the image's: 64 at 10 bits becomes 64 * 4 = 256 at
      // 12 bits. A result of a quarter of the range or more is ignored, leaving black at 0.
      const double x = std::ldexp(((*v)[0] + (*v)[1] + (*v)[2] + (*v)[3]) / 4,
                                  static_cast<int>(img.bits_per_sample - *sig));
      if (x >= 0 && x < std::ldexp(1.0, static_cast<int>(img.bits_per_sample)) / 4)
        img.black_level = BlackLevel::uniform(static_cast<float>(x));
    }
  }

  if (processing) {
    auto v = processing->f64s(0x0100);
    if (v && v->size() >= 2 && (*v)[0] > 0 && (*v)[1] > 0)
      img.as_shot_multipliers = std::array<float, 3>{static_cast<float>((*v)[0] * 0.00390625), 1.0f,
                                                     static_cast<float>((*v)[1] * 0.00390625)};
  }
  // With a processing IFD present the main note's balance is used just for interlaced files.
  if (!img.as_shot_multipliers && note && (!processing || samples->interlaced)) {
    auto r = note->ifd.f64(0x1017), b = note->ifd.f64(0x1018);
    // Bounds are exclusive and allow multipliers between 0.1 and 10; one bad value rejects both.
    auto ok = [](std::optional<double> x) { return x && *x > 25.6 && *x < 2560; };
    if (ok(r) && ok(b))
      img.as_shot_multipliers =
          std::array<float, 3>{static_cast<float>(*r * 0.00390625), 1.0f, static_cast<float>(*b * 0.00390625)};
  }

  // Must run before the samples are moved into the image below.
  img.white_level = {white_from_data(samples->data, img.bits_per_sample)};
  img.metadata = meta::exif::from_tiff(t);
  img.orientation = 0;
  // Tag values 2 to 8 are stored as 1 to 7; anything else, or no tag, means 0.
  if (auto o = ifd0.u16(274); o && *o >= 2 && *o <= 8) img.orientation = static_cast<std::uint8_t>(*o - 1);
  // Skipped samples leave the image's data untouched, but samples read for the pattern guess are
  // kept even in information-only mode.
  if (!samples->data.empty() || !info_only) img.data = std::move(samples->data);
  if (auto ok = img.check(!info_only); !ok) return std::unexpected(ok.error());
  return img;
}

std::optional<ByteRange> preview(Bytes bytes) {
  auto t = tiff::Tiff::parse(bytes);
  if (!t) return std::nullopt;
  auto note = maker_note(bytes, *t);
  if (!note) return std::nullopt;
  auto settings = sub_ifd(bytes, *note, 0x2020);
  if (!settings) return std::nullopt;
  auto start = settings->u64(0x0101), length = settings->u64(0x0102);
  if (!start || !length) return std::nullopt;
  // Both sums are checked for overflow before they are formed. A start beyond the file gives no
  // preview, while a length that runs past the end is cut to what the file holds.
  if (*start > kMax - note->base) return std::nullopt;
  const std::uint64_t s = note->base + *start;
  if (*length > kMax - s) return std::nullopt;
  if (s > bytes.size()) return std::nullopt;
  return ByteRange{s, std::min<std::uint64_t>(s + *length, bytes.size()) - s};
}

}  // namespace raw::vendor::orf
