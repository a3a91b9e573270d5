// Nikon's lens distortion record (three Z bodies) as one DNG
// WarpRectilinear opcode.
#include <cmath>
#include <cstring>

#include "raw/vendor/nef.hpp"

namespace raw::vendor::nef_lens {

namespace {

// The caller must make sure that four bytes exist at `at`, as there is no bounds check here.
std::int32_t i32(std::span<const std::uint8_t> b, std::size_t at, tiff::ByteOrder order) {
  std::uint32_t v = order == tiff::ByteOrder::Big
                        ? std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3]
                        : std::uint32_t{b[at + 3]} << 24 | std::uint32_t{b[at + 2]} << 16 | std::uint32_t{b[at + 1]} << 8 | b[at];
  return static_cast<std::int32_t>(v);
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::optional<double> rational(std::span<const std::uint8_t> r, std::size_t at, tiff::ByteOrder order) {
  if (at + 8 > r.size()) return std::nullopt;
  const std::int32_t num = i32(r, at, order), den = i32(r, at + 4, order);
  if (den <= 0) return std::nullopt;
  const double v = static_cast<double>(num) / static_cast<double>(den);
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<std::pair<tiff::Ifd, tiff::ByteOrder>> nef_info(const tiff::Ifd& raw) {
  auto b = raw.bytes(51157);
  // The length test comes before memcmp so that a short block is never read past its end. 18 bytes
  // are the 10 skipped below plus the 8-byte header of a TIFF.
  if (!b || b->size() <= 5 || std::memcmp(b->data(), "Nikon", 5) != 0 || b->size() < 18) return std::nullopt;
  auto t = tiff::Tiff::parse(b->subspan(10));
  if (!t || t->ifds.empty()) return std::nullopt;
  return std::make_pair(t->ifds[0], t->order);
}

std::optional<DistortionInfo> distortion_info(std::span<const std::uint8_t> r, tiff::ByteOrder order) {
  if (r.size() < 5 || std::memcmp(r.data(), "0100", 4) != 0 || r[4] == 0 || r.size() < 20) return std::nullopt;
  auto radius = rational(r, 8, order);
  if (!radius || std::abs(*radius - 21.6) > 0.05) return std::nullopt;
  if (i32(r, 16, order) != 4) return std::nullopt;
  // The coefficients are stored highest power first. rational checks its own bounds, so a record
  // shorter than 72 bytes ends here through the scale at 64.
  auto k3 = rational(r, 20, order), k2 = rational(r, 28, order), k1 = rational(r, 36, order),
       scale = rational(r, 64, order);
  if (!k3 || !k2 || !k1 || !scale) return std::nullopt;
  // The negated form also refuses NaN. The bound on the scale keeps 1 + scale between 0.5 and 1.5,
  // so distortion can divide by it.
  if (!(std::abs(*k3) < 1 && std::abs(*k2) < 1 && std::abs(*k1) < 1 && std::abs(*scale) < 0.5)) return std::nullopt;
  return DistortionInfo{*k3, *k2, *k1, *scale};
}

std::optional<std::array<double, 2>> centre_offset(std::span<const std::uint8_t> r, tiff::ByteOrder order) {
  if (r.size() < 20 || std::memcmp(r.data(), "0100", 4) != 0) return std::nullopt;
  auto dx = rational(r, 4, order), dy = rational(r, 12, order);
  if (!dx || !dy) return std::nullopt;
  return std::array<double, 2>{*dx, *dy};
}

std::optional<opcodes::Opcode> distortion(std::string_view model, const tiff::Ifd& raw, const Rect& area,
                                          const Rect& crop) {
  model = trim(model);
  if (model != "NIKON Z 8" && model != "NIKON Z f" && model != "NIKON Z 6_2") return std::nullopt;
  const std::size_t W = area.width, H = area.height;
  // Clamping the origin first keeps W - x0 and H - y0 from wrapping below zero in unsigned
  // arithmetic.
  const std::size_t x0 = std::min(crop.x, W), y0 = std::min(crop.y, H);
  const std::size_t w = std::min(W - x0, crop.width), h = std::min(H - y0, crop.height);
  if (W < 2 || H < 2 || w < 2 || h < 2) return std::nullopt;
  const double wd = static_cast<double>(w), hd = static_cast<double>(h);
  // A 270x180 crop of a 301-pixel width has the right ratio but fails here, since 270 is below
  // 285.95.
  if (std::abs(wd / hd - 1.5) > 0.005 || wd < 0.95 * static_cast<double>(W)) return std::nullopt;
  auto info = nef_info(raw);
  if (!info) return std::nullopt;
  auto rec = info->first.bytes(5);
  if (!rec) return std::nullopt;
  auto d = distortion_info(*rec, info->second);
  if (!d) return std::nullopt;
  std::array<double, 2> offset{0, 0};
  // The centre record is optional: if it is missing or unreadable, the offset stays zero.
  if (auto c = info->first.bytes(8))
    if (auto o = centre_offset(*c, info->second)) offset = *o;
  if (std::abs(offset[0]) > 0.05 * (wd - 1) || std::abs(offset[1]) > 0.05 * (hd - 1)) return std::nullopt;
  const double r_half = 0.5 * std::hypot(wd - 1, hd - 1);
  const double cx = (wd - 1) / 2 + static_cast<double>(x0) + offset[0];
  const double cy = (hd - 1) / 2 + static_cast<double>(y0) + offset[1];
  const double fw = static_cast<double>(W) - 1, fh = static_cast<double>(H) - 1;
  // R is the distance from the optical centre to the farthest corner of the area, in half
  // diagonals of the crop. It is 1 for a centred full crop; a centre 10 pixels off in 301x201
  // gives 188.7 / 180.3, about 1.047.
  const double R = std::hypot(std::max(cx, fw - cx), std::max(cy, fh - cy)) / r_half;
  const double s = 1 + d->scale_offset;
  double previous = -1;
  // The mapping must rise strictly over the whole radius, or two radii would share one source
  // point. Starting from -1 lets f(0) = 0 pass. With k1 = -0.6 alone the curve peaks near t =
  // 0.745 and is refused.
  for (int i = 0; i <= 256; ++i) {
    const double t = i * R / 256, t2 = t * t;
    const double f = t * (1 + d->k1 * t2 + d->k2 * t2 * t2 + d->k3 * t2 * t2 * t2) / s;
    if (!std::isfinite(f) || !(f > previous)) return std::nullopt;
    previous = f;
  }
  const double R2 = R * R;
  opcodes::WarpRectilinear op;
  // The polynomial is in units of the crop's half diagonal, while DNG puts radius 1 at the
  // farthest corner. Substituting t = R * u and dividing by R multiplies k1, k2 and k3 by R^2, R^4
  // and R^6. The last two terms are the tangential ones.
  op.planes.push_back({1 / s, d->k1 * R2 / s, d->k2 * R2 * R2 / s, d->k3 * R2 * R2 * R2 / s, 0, 0});
  op.cx = cx / fw;
  op.cy = cy / fh;
  return opcodes::Opcode(std::move(op));
}

}  // namespace raw::vendor::nef_lens
