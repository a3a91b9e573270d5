/*
 * Turns raw DNG tag values into profile tables and curves, or refuses them as a whole. Each reader
 * checks sizes first and then values, and gives an object back only when every check has passed,
 * so a caller never sees a half-filled one.
 */
#include "raw/profile.hpp"

#include <algorithm>
#include <cmath>

namespace raw::profile {

std::optional<HsvTable> HsvTable::from_tags(std::span<const std::uint64_t> dims, std::span<const double> data,
                                            std::uint64_t encoding) {
  if (dims.size() != 3) return std::nullopt;
  // Capping each factor at 4096 first keeps the product at or below 2^36, so the multiplication
  // below cannot overflow 64 bits.
  for (std::uint64_t d : dims)
    if (d > 4096) return std::nullopt;
  if (dims[0] < 1 || dims[1] < 2 || dims[2] < 1) return std::nullopt;
  std::uint64_t entries = dims[0] * dims[1] * dims[2];
  if (entries > 1048576 || data.size() != 3 * entries) return std::nullopt;
  HsvTable t;
  t.hue_divisions = static_cast<std::uint32_t>(dims[0]);
  t.sat_divisions = static_cast<std::uint32_t>(dims[1]);
  t.val_divisions = static_cast<std::uint32_t>(dims[2]);
  t.data.resize(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    double v = data[i];
    if (!std::isfinite(v)) return std::nullopt;
    // Index 0 of each triple is a hue shift, which may be negative; the other two are scales.
    if (i % 3 != 0) v = std::max(v, 0.0);
    t.data[i] = static_cast<float>(v);
  }
  // With one value division nothing is looked up along the value axis, so its encoding is dropped.
  t.srgb_value = t.val_divisions > 1 && encoding == 1;
  return t;
}

std::optional<ToneCurve> ToneCurve::from_tag(std::span<const double> values) {
  if (values.size() % 2 != 0 || values.size() < 4 || values.size() > 131072) return std::nullopt;
  ToneCurve c;
  c.points.reserve(values.size() / 2);
  for (std::size_t i = 0; i < values.size(); i += 2) {
    double x = values[i], y = values[i + 1];
    if (!std::isfinite(x) || !std::isfinite(y) || x < 0 || x > 1 || y < 0 || y > 1) return std::nullopt;
    if (i > 0 && !(x > values[i - 2])) return std::nullopt;
    c.points.emplace_back(static_cast<float>(x), static_cast<float>(y));
  }
  return c;
}

}  // namespace raw::profile
