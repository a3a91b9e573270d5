#include "raw/gaintable.hpp"

#include <bit>
#include <cmath>

#include "raw/opcodes.hpp"

namespace raw::gaintable {

namespace {

constexpr std::uint64_t kMaxPoints = 4096;
constexpr std::uint64_t kMaxEntries = std::uint64_t{1} << 22;

struct Cursor {
  std::span<const std::uint8_t> b;
  bool big;
  std::uint32_t u32(std::size_t at) const {
    const std::uint8_t* p = b.data() + at;
    return big ? (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3]
               : (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
  }
  float f32(std::size_t at) const { return std::bit_cast<float>(u32(at)); }
  double f64(std::size_t at) const {
    const std::uint64_t a = u32(at), c = u32(at + 4);
    return std::bit_cast<double>(big ? (a << 32) | c : (c << 32) | a);
  }
};

void put32(std::vector<std::uint8_t>& out, tiff::ByteOrder order, std::uint32_t v) { tiff::put_u32(order, out, v); }
void put_f32(std::vector<std::uint8_t>& out, tiff::ByteOrder order, float v) {
  tiff::put_u32(order, out, std::bit_cast<std::uint32_t>(v));
}
void put_f64(std::vector<std::uint8_t>& out, tiff::ByteOrder order, double v) {
  tiff::put_u64(order, out, std::bit_cast<std::uint64_t>(v));
}

}  // namespace

std::optional<GainTableMap> GainTableMap::parse_in(std::span<const std::uint8_t> bytes, bool big_endian,
                                                   bool second_form) {
  const std::size_t header = second_form ? 80 : 64;
  if (bytes.size() < header) return std::nullopt;
  const Cursor c{bytes, big_endian};
  GainTableMap m;
  m.points_v = c.u32(0);
  m.points_h = c.u32(4);
  m.spacing_v = c.f64(8);
  m.spacing_h = c.f64(16);
  m.origin_v = c.f64(24);
  m.origin_h = c.f64(32);
  m.points_n = c.u32(40);
  for (std::size_t i = 0; i < 5; ++i) m.input_weights[i] = c.f32(44 + 4 * i);

  const std::uint64_t grid = std::uint64_t{m.points_v} * m.points_h;
  if (grid < 1 || grid > kMaxPoints) return std::nullopt;
  const std::uint64_t entries = grid * m.points_n;
  if (entries < 1 || entries > kMaxEntries) return std::nullopt;
  if (!std::isfinite(m.spacing_v) || (m.points_v != 1 && !(m.spacing_v > 0.0))) return std::nullopt;
  if (!std::isfinite(m.spacing_h) || (m.points_h != 1 && !(m.spacing_h > 0.0))) return std::nullopt;
  if (!std::isfinite(m.origin_v) || !std::isfinite(m.origin_h)) return std::nullopt;
  for (float w : m.input_weights)
    if (!std::isfinite(w)) return std::nullopt;

  std::uint32_t type = 3;
  float lo = 0.0f, hi = 1.0f;
  m.gamma = 1.0f;
  if (second_form) {
    type = c.u32(64);
    m.gamma = c.f32(68);
    lo = c.f32(72);
    hi = c.f32(76);
    if (!(m.gamma >= 0.25f && m.gamma <= 4.0f) || type > 3) return std::nullopt;
  }
  static constexpr std::size_t kEntrySize[4] = {1, 2, 2, 4};
  if (bytes.size() != header + kEntrySize[type] * entries) return std::nullopt;
  const auto data = bytes.subspan(header);
  switch (type) {
    case 0: m.gains = opcodes::decode_gain_u8(data, lo, hi); break;
    case 1: m.gains = opcodes::decode_gain_u16(data, big_endian, lo, hi); break;
    case 2: m.gains = opcodes::decode_gain_f16(data, big_endian); break;
    default: m.gains = opcodes::decode_gain_f32(data, big_endian); break;
  }
  for (float g : m.gains)
    if (!std::isfinite(g) || g < 0.0f) return std::nullopt;
  return m;
}

std::optional<GainTableMap> GainTableMap::parse(std::span<const std::uint8_t> bytes, bool big_endian,
                                                bool second_form) {
  if (auto m = parse_in(bytes, big_endian, second_form)) return m;
  if (!big_endian) return parse_in(bytes, true, second_form);
  return std::nullopt;
}

std::pair<bool, std::vector<std::uint8_t>> GainTableMap::to_bytes(tiff::ByteOrder order) const {
  std::vector<std::uint8_t> out;
  out.reserve(80 + gains.size() * 4);
  put32(out, order, points_v);
  put32(out, order, points_h);
  put_f64(out, order, spacing_v);
  put_f64(out, order, spacing_h);
  put_f64(out, order, origin_v);
  put_f64(out, order, origin_h);
  put32(out, order, points_n);
  for (float w : input_weights) put_f32(out, order, w);
  const bool second = gamma != 1.0f;
  if (second) {
    put32(out, order, 3);
    put_f32(out, order, gamma);
    put_f32(out, order, 0.0f);
    put_f32(out, order, 1.0f);
  }
  for (float g : gains) put_f32(out, order, g);
  return {second, std::move(out)};
}

std::pair<double, double> SourcePlacement::active(double x, double y) const {
  double u = x, v = y;
  switch (orientation) {
    case 1: u = 1.0 - x; v = y; break;
    case 2: u = 1.0 - x; v = 1.0 - y; break;
    case 3: u = x; v = 1.0 - y; break;
    case 4: u = y; v = x; break;
    case 5: u = y; v = 1.0 - x; break;
    case 6: u = 1.0 - y; v = 1.0 - x; break;
    case 7: u = 1.0 - y; v = x; break;
    default: break;
  }
  return {offset[0] + scale[0] * u, offset[1] + scale[1] * v};
}

}  // namespace raw::gaintable
