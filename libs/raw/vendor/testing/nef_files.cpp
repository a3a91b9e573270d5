// NEF files and the Huffman difference coding of the Nikon and Pentax
// compressed raws.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "raw/vendor/nef.hpp"
#include "raw/vendor/testing/files.hpp"
#include "raw/vendor/testing/makers.hpp"

namespace raw::vendor::testing {

using tiff::Value;
using tiff::writer::IfdBuilder;

void MsbWriter::put(std::uint32_t value, std::uint32_t n) {
  for (std::uint32_t i = n; i-- > 0;) {
    if (bits % 8 == 0) bytes.push_back(0);
    if ((std::uint64_t{value} >> i) & 1) bytes.back() |= static_cast<std::uint8_t>(0x80 >> (bits % 8));
    ++bits;
  }
}

bool put_difference(MsbWriter& w, const Codes& codes, std::int32_t diff) {
  std::uint32_t s = 0;
  for (std::uint32_t a = static_cast<std::uint32_t>(std::abs(diff)); a; a >>= 1) ++s;
  if (s >= codes.size() || codes[s].second == 0) return false;
  w.put(codes[s].first >> (12 - codes[s].second), codes[s].second);
  if (s > 0) w.put(static_cast<std::uint32_t>(diff >= 0 ? diff : diff + (1 << s) - 1), s);
  return true;
}

std::optional<DiffCoded> code_differences(std::span<const std::int32_t> values, std::size_t width, std::size_t height,
                                          const Codes& codes, std::array<std::int32_t, 4> seeds, std::size_t split,
                                          std::uint32_t fixed_bits) {
  MsbWriter w;
  DiffCoded out;
  out.values.resize(values.size());
  std::array<std::array<std::int32_t, 2>, 2> vertical = {{{seeds[0], seeds[1]}, {seeds[2], seeds[3]}}};
  std::vector<nefc::FixedWord> fixed;
  const std::uint32_t word = fixed_bits == 14 ? 10 : 8;
  if (split != 0) fixed = nefc::fixed_word_table(fixed_bits);
  for (std::size_t y = 0; y < height; ++y) {
    std::array<std::int32_t, 2> horizontal{0, 0};
    for (std::size_t x = 0; x < width; ++x) {
      std::int32_t& slot = x < 2 ? vertical[y % 2][x] : horizontal[x % 2];
      const std::int32_t target = values[y * width + x];
      std::int32_t diff = target - slot;
      if (split != 0 && y >= split) {
        std::size_t best = 0;
        std::int64_t best_gap = -1;
        for (std::size_t i = 0; i < fixed.size(); ++i) {
          if (!fixed[i].valid) continue;
          const std::int64_t gap = std::abs(std::int64_t{fixed[i].difference} - diff);
          if (best_gap < 0 || gap < best_gap) best = i, best_gap = gap;
        }
        w.put(static_cast<std::uint32_t>(best), word);
        diff = fixed[best].difference;
      } else if (!put_difference(w, codes, diff)) {
        return std::nullopt;
      }
      slot += diff;
      if (x < 2) horizontal[x] = slot;
      out.values[y * width + x] = slot;
    }
  }
  out.bytes = w.bytes;
  return out;
}

namespace nef {

std::vector<std::uint8_t> packed_msb(std::span<const std::uint16_t> s, std::size_t width, std::size_t height,
                                     std::uint32_t bits, std::size_t row_align) {
  std::vector<std::uint8_t> out;
  for (std::size_t y = 0; y < height; ++y) {
    MsbWriter w;
    for (std::size_t x = 0; x < width; ++x) w.put(s[y * width + x], bits);
    while (w.bytes.size() % row_align) w.bytes.push_back(0);
    out.insert(out.end(), w.bytes.begin(), w.bytes.end());
  }
  return out;
}

std::vector<std::uint8_t> reverse32(std::vector<std::uint8_t> b) {
  for (std::size_t i = 0; i + 4 <= b.size(); i += 4) std::reverse(b.begin() + static_cast<std::ptrdiff_t>(i), b.begin() + static_cast<std::ptrdiff_t>(i + 4));
  return b;
}

std::vector<std::uint8_t> linearization(std::uint8_t v0, std::uint8_t v1, std::array<std::uint16_t, 4> seeds,
                                        const std::vector<std::uint16_t>& points, std::uint16_t split,
                                        tiff::ByteOrder order) {
  std::vector<std::uint8_t> b{v0, v1};
  for (std::uint16_t s : seeds) tiff::put_u16(order, b, s);
  if (v0 == 0x46) return b;
  tiff::put_u16(order, b, static_cast<std::uint16_t>(points.size()));
  for (std::uint16_t p : points) tiff::put_u16(order, b, p);
  if (split != 0 || v1 != 0x10) {
    std::vector<std::uint8_t> s;
    tiff::put_u16(order, s, split);
    if (b.size() < 564) {
      b.resize(562, 0);
      b.insert(b.end(), s.begin(), s.end());
    } else if (split != 0) {
      std::copy(s.begin(), s.end(), b.begin() + 562);
    }
  }
  return b;
}

namespace {

void put_i32(std::vector<std::uint8_t>& b, std::int32_t v, tiff::ByteOrder order) {
  tiff::put_u32(order, b, static_cast<std::uint32_t>(v));
}

void put_rational(std::vector<std::uint8_t>& b, double v, tiff::ByteOrder order) {
  put_i32(b, static_cast<std::int32_t>(std::lround(v * 1e6)), order);
  put_i32(b, 1000000, order);
}

}  // namespace

std::vector<std::uint8_t> distortion_record(double k1, double k2, double k3, double scale, tiff::ByteOrder order,
                                            std::pair<std::int32_t, std::int32_t> radius) {
  std::vector<std::uint8_t> b{'0', '1', '0', '0', 1, 0, 0, 0};
  put_i32(b, radius.first, order);
  put_i32(b, radius.second, order);
  put_i32(b, 4, order);
  put_rational(b, k3, order);
  put_rational(b, k2, order);
  put_rational(b, k1, order);
  b.resize(64, 0);
  put_rational(b, scale, order);
  return b;
}

std::vector<std::uint8_t> centre_record(double dx, double dy, tiff::ByteOrder order) {
  std::vector<std::uint8_t> b{'0', '1', '0', '0'};
  put_rational(b, dx, order);
  put_rational(b, dy, order);
  return b;
}

std::vector<std::uint8_t> lens_block(const std::vector<std::uint8_t>& distortion,
                                     const std::optional<std::vector<std::uint8_t>>& centre, tiff::ByteOrder order) {
  IfdBuilder info;
  info.set(5, Value::undefined(distortion));
  if (centre) info.set(8, Value::undefined(*centre));
  tiff::writer::TiffWriter tw;
  tw.order = order;
  auto tiff = tw.write({info}).value();
  std::vector<std::uint8_t> b{'N', 'i', 'k', 'o', 'n', 0, 2, 0, 0, 0};
  b.insert(b.end(), tiff.begin(), tiff.end());
  return b;
}

std::vector<std::uint8_t> file(const Options& o) {
  IfdBuilder raw;
  raw.set(254, Value::longs({0}));
  raw.set(256, Value::longs({static_cast<std::uint32_t>(o.width)}));
  raw.set(257, Value::longs({static_cast<std::uint32_t>(o.height)}));
  raw.set(258, Value::shorts(std::vector<std::uint16_t>(o.samples_per_pixel, o.bits)));
  raw.set(259, Value::shorts({o.compression}));
  raw.set(262, Value::shorts({32803}));
  raw.set(273, Value::longs({8}));
  raw.set(277, Value::shorts({o.samples_per_pixel}));
  raw.set(278, Value::longs({o.rows_per_strip ? o.rows_per_strip : static_cast<std::uint32_t>(o.height)}));
  raw.set(279, Value::longs({static_cast<std::uint32_t>(o.strip.size())}));
  raw.set(284, Value::shorts({1}));
  if (o.cfa) {
    raw.set(33421, Value::shorts({2, 2}));
    raw.set(33422, Value::byte(*o.cfa));
  }
  if (o.lens_block) raw.set(51157, Value::undefined(*o.lens_block));

  IfdBuilder ifd0;
  ifd0.set(271, Value::ascii("NIKON CORPORATION"));
  ifd0.set(272, Value::ascii(o.model));
  ifd0.set(274, Value::shorts({o.orientation}));
  IfdBuilder exif;
  exif.set(33434, Value::rationals({{1, 250}}));
  if (o.maker_note) {
    Node node;
    node.entries = o.note;
    if (node.entries.empty()) node.entries.emplace_back(1, Value::undefined({'0', '2', '1', '0'}));
    std::vector<std::uint8_t> header{'N', 'i', 'k', 'o', 'n', 0, 2, 0x10, 0, 0};
    std::vector<std::uint8_t> tiff_header{static_cast<std::uint8_t>(o.note_order == tiff::ByteOrder::Little ? 'I' : 'M'), 0};
    tiff_header[1] = tiff_header[0];
    tiff::put_u16(o.note_order, tiff_header, 42);
    tiff::put_u32(o.note_order, tiff_header, 8);
    auto blob = ifd_blob(tiff_header, o.note_order, node, 0);
    header.insert(header.end(), blob.begin(), blob.end());
    exif.set(37500, Value::undefined(header));
  }
  ifd0.set_child(34665, exif);
  if (o.other_cfa) {
    IfdBuilder other = raw;
    other.set(256, Value::longs({(*o.other_cfa)[0]}));
    other.set(257, Value::longs({(*o.other_cfa)[1]}));
    other.set(258, Value::shorts({8}));
    ifd0.sub_ifds.push_back(other);
  }
  ifd0.sub_ifds.push_back(raw);
  return write_tiff(o.order, 42, {ifd0}, o.strip);
}

}  // namespace nef

}  // namespace raw::vendor::testing
