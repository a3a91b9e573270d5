#include "raw/opcodes.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "raw/raw.hpp"

namespace raw::opcodes {

namespace {

constexpr std::size_t kMaxOpcodes = 4096;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put_f32(std::vector<std::uint8_t>& out, float v) { put32(out, std::bit_cast<std::uint32_t>(v)); }
void put_f64(std::vector<std::uint8_t>& out, double v) {
  auto bits = std::bit_cast<std::uint64_t>(v);
  put32(out, static_cast<std::uint32_t>(bits >> 32));
  put32(out, static_cast<std::uint32_t>(bits));
}

// Reads n f64 values into an array; false when one fails.
template <std::size_t N>
bool read_f64s(Rd& rd, std::array<double, N>& out) {
  for (double& v : out) {
    auto x = rd.f64();
    if (!x) return false;
    v = *x;
  }
  return true;
}

// The per-row and per-column opcodes share one layout.
template <class T>
std::optional<Opcode> parse_values(Rd& rd) {
  auto area = rd.area();
  auto count = rd.u32();
  if (!area || !count || *count > rd.remaining() / 4) return std::nullopt;
  T op;
  op.area = *area;
  for (std::uint32_t i = 0; i < *count; ++i) op.values.push_back(*rd.f32());
  return op;
}

std::optional<Opcode> parse_warp_rectilinear(Rd& rd) {
  auto n = rd.u32();
  if (!n || *n < 1 || *n > 4) return std::nullopt;
  WarpRectilinear op;
  for (std::uint32_t i = 0; i < *n; ++i) {
    std::array<double, 6> plane{};
    if (!read_f64s(rd, plane)) return std::nullopt;
    op.planes.push_back(plane);
  }
  auto cx = rd.f64();
  auto cy = rd.f64();
  if (!cx || !cy) return std::nullopt;
  op.cx = *cx;
  op.cy = *cy;
  return op;
}

std::optional<Opcode> parse_warp_fisheye(Rd& rd) {
  auto n = rd.u32();
  if (!n || *n < 1 || *n > 4) return std::nullopt;
  WarpFisheye op;
  for (std::uint32_t i = 0; i < *n; ++i) {
    std::array<double, 4> plane{};
    if (!read_f64s(rd, plane)) return std::nullopt;
    op.planes.push_back(plane);
  }
  auto cx = rd.f64();
  auto cy = rd.f64();
  if (!cx || !cy) return std::nullopt;
  op.cx = *cx;
  op.cy = *cy;
  return op;
}

std::optional<Opcode> parse_warp_rectilinear2(Rd& rd, std::uint32_t flags, std::size_t n_bytes) {
  auto n = rd.u32();
  if (!n || *n < 1 || *n > 4) return std::nullopt;
  if (n_bytes != std::size_t{*n} * 152 + 24) return std::nullopt;
  WarpRectilinear2 op;
  for (std::uint32_t i = 0; i < *n; ++i) {
    std::array<double, 19> plane{};
    if (!read_f64s(rd, plane)) return std::nullopt;
    for (double v : plane)
      if (std::fabs(v) > 1e9) return std::nullopt;
    const double rmin = plane[17];
    const double rmax = plane[18];
    if (!(rmin >= 0.0 && rmin < rmax && rmax <= 1.0)) return std::nullopt;
    op.planes.push_back(plane);
  }
  auto cx = rd.f64();
  auto cy = rd.f64();
  auto recip = rd.u32();
  if (!cx || !cy || !recip) return std::nullopt;
  if (std::fabs(*cx) > 4.0 || std::fabs(*cy) > 4.0) return std::nullopt;
  op.cx = *cx;
  op.cy = *cy;
  op.reciprocal = *recip != 0;
  op.optional = (flags & 1u) != 0;
  return op;
}

std::optional<Opcode> parse_vignette(Rd& rd) {
  std::array<double, 7> v{};
  if (!read_f64s(rd, v)) return std::nullopt;
  FixVignetteRadial op;
  std::copy(v.begin(), v.begin() + 5, op.k.begin());
  op.cx = v[5];
  op.cy = v[6];
  return op;
}

std::optional<Opcode> parse_bad_constant(Rd& rd) {
  auto c = rd.u32();
  auto phase = rd.u32();
  if (!c || !phase) return std::nullopt;
  return FixBadPixelsConstant{*c, *phase};
}

std::optional<Opcode> parse_bad_list(Rd& rd) {
  auto phase = rd.u32();
  auto p = rd.u32();
  auto q = rd.u32();
  if (!phase || !p || !q) return std::nullopt;
  const std::uint64_t need = std::uint64_t{*p} * 8 + std::uint64_t{*q} * 16;
  if (need > rd.remaining()) return std::nullopt;
  FixBadPixelsList op;
  op.bayer_phase = *phase;
  for (std::uint32_t i = 0; i < *p; ++i) op.points.push_back({*rd.u32(), *rd.u32()});
  for (std::uint32_t i = 0; i < *q; ++i) op.rects.push_back({*rd.u32(), *rd.u32(), *rd.u32(), *rd.u32()});
  return op;
}

std::optional<Opcode> parse_trim(Rd& rd) {
  auto t = rd.u32();
  auto l = rd.u32();
  auto b = rd.u32();
  auto r = rd.u32();
  if (!t || !l || !b || !r) return std::nullopt;
  return TrimBounds{*t, *l, *b, *r};
}

std::optional<Opcode> parse_map_table(Rd& rd) {
  auto area = rd.area();
  auto n = rd.u32();
  if (!area || !n || *n < 1 || *n > 65536 || *n > rd.remaining() / 2) return std::nullopt;
  MapTable op;
  op.area = *area;
  for (std::uint32_t i = 0; i < *n; ++i) op.table.push_back(*rd.u16());
  return op;
}

std::optional<Opcode> parse_map_polynomial(Rd& rd) {
  auto area = rd.area();
  auto degree = rd.u32();
  if (!area || !degree || *degree > 8) return std::nullopt;
  MapPolynomial op;
  op.area = *area;
  for (std::uint32_t i = 0; i <= *degree; ++i) {
    auto c = rd.f64();
    if (!c) return std::nullopt;
    op.coefficients.push_back(*c);
  }
  return op;
}

std::optional<Opcode> parse_gain_map(Rd& rd) {
  GainMap op;
  auto area = rd.area();
  auto pv = rd.u32();
  auto ph = rd.u32();
  auto sv = rd.f64();
  auto sh = rd.f64();
  auto ov = rd.f64();
  auto oh = rd.f64();
  auto m = rd.u32();
  if (!area || !pv || !ph || !sv || !sh || !ov || !oh || !m) return std::nullopt;
  std::uint64_t count = 0;
  if (__builtin_mul_overflow(std::uint64_t{*pv}, std::uint64_t{*ph}, &count) ||
      __builtin_mul_overflow(count, std::uint64_t{*m}, &count) || count == 0 || count > rd.remaining() / 4)
    return std::nullopt;
  op.area = *area;
  op.points_v = *pv;
  op.points_h = *ph;
  op.spacing_v = *sv;
  op.spacing_h = *sh;
  op.origin_v = *ov;
  op.origin_h = *oh;
  op.map_planes = *m;
  op.gains.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) op.gains.push_back(*rd.f32());
  return op;
}

template <class T>
struct Tag {};

// Parameter bytes of one opcode in the tag layout.
std::vector<std::uint8_t> params_of(const Opcode& op) {
  std::vector<std::uint8_t> out;
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, WarpRectilinear> || std::is_same_v<T, WarpFisheye>) {
          put32(out, static_cast<std::uint32_t>(o.planes.size()));
          for (const auto& plane : o.planes)
            for (double v : plane) put_f64(out, v);
          put_f64(out, o.cx);
          put_f64(out, o.cy);
        } else if constexpr (std::is_same_v<T, WarpRectilinear2>) {
          put32(out, static_cast<std::uint32_t>(o.planes.size()));
          for (const auto& plane : o.planes)
            for (double v : plane) put_f64(out, v);
          put_f64(out, o.cx);
          put_f64(out, o.cy);
          put32(out, o.reciprocal ? 1u : 0u);
        } else if constexpr (std::is_same_v<T, FixVignetteRadial>) {
          for (double v : o.k) put_f64(out, v);
          put_f64(out, o.cx);
          put_f64(out, o.cy);
        } else if constexpr (std::is_same_v<T, FixBadPixelsConstant>) {
          put32(out, o.constant);
          put32(out, o.bayer_phase);
        } else if constexpr (std::is_same_v<T, FixBadPixelsList>) {
          put32(out, o.bayer_phase);
          put32(out, static_cast<std::uint32_t>(o.points.size()));
          put32(out, static_cast<std::uint32_t>(o.rects.size()));
          for (const auto& p : o.points)
            for (std::uint32_t v : p) put32(out, v);
          for (const auto& r : o.rects)
            for (std::uint32_t v : r) put32(out, v);
        } else if constexpr (std::is_same_v<T, TrimBounds>) {
          put32(out, o.top);
          put32(out, o.left);
          put32(out, o.bottom);
          put32(out, o.right);
        } else if constexpr (std::is_same_v<T, MapTable>) {
          put_area(out, o.area);
          put32(out, static_cast<std::uint32_t>(o.table.size()));
          for (std::uint16_t v : o.table) put16(out, v);
        } else if constexpr (std::is_same_v<T, MapPolynomial>) {
          put_area(out, o.area);
          put32(out, o.coefficients.empty() ? 0u : static_cast<std::uint32_t>(o.coefficients.size() - 1));
          for (double v : o.coefficients) put_f64(out, v);
        } else if constexpr (std::is_same_v<T, GainMap>) {
          put_area(out, o.area);
          put32(out, o.points_v);
          put32(out, o.points_h);
          put_f64(out, o.spacing_v);
          put_f64(out, o.spacing_h);
          put_f64(out, o.origin_v);
          put_f64(out, o.origin_h);
          put32(out, o.map_planes);
          for (float g : o.gains) put_f32(out, g);
        } else if constexpr (std::is_same_v<T, Unparsed>) {
          out = o.bytes;
        } else {
          put_area(out, o.area);
          put32(out, static_cast<std::uint32_t>(o.values.size()));
          for (float v : o.values) put_f32(out, v);
        }
      },
      op);
  return out;
}

// Largest distance from (cx, cy) to the corners of a w x h frame whose
// pixels run from 0 to w - 1; at least 1e-9.
double corner_radius(double cx, double cy, double w, double h) {
  double r = 0.0;
  for (double px : {0.0, w - 1.0})
    for (double py : {0.0, h - 1.0}) r = std::max(r, std::hypot(px - cx, py - cy));
  return std::max(r, 1e-9);
}

}  // namespace

std::uint32_t opcode_id(const Opcode& op) {
  static constexpr std::uint32_t ids[] = {1, 2, 14, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  if (const auto* u = std::get_if<Unparsed>(&op)) return u->id;
  return ids[op.index()];
}

std::optional<std::uint16_t> Rd::u16() {
  if (remaining() < 2) return std::nullopt;
  const std::uint8_t* p = bytes_.data() + pos_;
  pos_ += 2;
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::optional<std::uint32_t> Rd::u32() {
  if (remaining() < 4) return std::nullopt;
  const std::uint32_t v = be32(bytes_.data() + pos_);
  pos_ += 4;
  return v;
}

std::optional<float> Rd::f32() {
  auto bits = u32();
  if (!bits) return std::nullopt;
  return std::bit_cast<float>(*bits);
}

std::optional<double> Rd::f64() {
  if (remaining() < 8) return std::nullopt;
  const std::uint64_t hi = be32(bytes_.data() + pos_);
  const std::uint64_t lo = be32(bytes_.data() + pos_ + 4);
  const double v = std::bit_cast<double>((hi << 32) | lo);
  if (!std::isfinite(v)) return std::nullopt;
  pos_ += 8;
  return v;
}

std::optional<Area> Rd::area() {
  if (remaining() < 32) return std::nullopt;
  Area a;
  a.top = *u32();
  a.left = *u32();
  a.bottom = *u32();
  a.right = *u32();
  a.plane = *u32();
  a.planes = *u32();
  a.row_pitch = std::max(*u32(), 1u);
  a.col_pitch = std::max(*u32(), 1u);
  return a;
}

std::optional<Opcode> parse_one(std::uint32_t id, std::uint32_t flags, std::span<const std::uint8_t> params) {
  Rd rd(params);
  switch (id) {
    case 1: return parse_warp_rectilinear(rd);
    case 2: return parse_warp_fisheye(rd);
    case 3: return parse_vignette(rd);
    case 4: return parse_bad_constant(rd);
    case 5: return parse_bad_list(rd);
    case 6: return parse_trim(rd);
    case 7: return parse_map_table(rd);
    case 8: return parse_map_polynomial(rd);
    case 9: return parse_gain_map(rd);
    case 10: return parse_values<DeltaPerRow>(rd);
    case 11: return parse_values<DeltaPerColumn>(rd);
    case 12: return parse_values<ScalePerRow>(rd);
    case 13: return parse_values<ScalePerColumn>(rd);
    case 14: return parse_warp_rectilinear2(rd, flags, params.size());
    default: return std::nullopt;
  }
}

std::vector<Opcode> parse_list(std::span<const std::uint8_t> bytes) {
  std::vector<Opcode> out;
  if (bytes.size() < 4) return out;
  const std::uint32_t count = be32(bytes.data());
  std::size_t pos = 4;
  for (std::uint32_t i = 0; i < count && i < kMaxOpcodes; ++i) {
    if (bytes.size() - pos < 16) break;
    const std::uint32_t id = be32(bytes.data() + pos);
    const std::uint32_t flags = be32(bytes.data() + pos + 8);
    const std::uint32_t n = be32(bytes.data() + pos + 12);
    pos += 16;
    if (bytes.size() - pos < n) break;
    const auto params = bytes.subspan(pos, n);
    std::optional<Opcode> op;
    if (id >= 1 && id <= 14) op = parse_one(id, flags, params);
    if (op) {
      out.push_back(std::move(*op));
    } else {
      out.push_back(Unparsed{id, flags, std::vector<std::uint8_t>(params.begin(), params.end())});
    }
    pos += n;
  }
  return out;
}

void put_area(std::vector<std::uint8_t>& out, const Area& a) {
  for (std::uint32_t v : {a.top, a.left, a.bottom, a.right, a.plane, a.planes, a.row_pitch, a.col_pitch})
    put32(out, v);
}

std::vector<std::uint8_t> write_list(const std::vector<Opcode>& list) {
  std::vector<std::uint8_t> out;
  put32(out, static_cast<std::uint32_t>(list.size()));
  for (const Opcode& op : list) {
    const std::uint32_t id = opcode_id(op);
    std::uint32_t flags = 0;
    if (const auto* w2 = std::get_if<WarpRectilinear2>(&op)) flags = w2->optional ? 1u : 0u;
    if (const auto* u = std::get_if<Unparsed>(&op)) flags = u->flags;
    const std::vector<std::uint8_t> params = params_of(op);
    put32(out, id);
    out.push_back(1);
    out.push_back(id == 14 ? 6 : 3);
    out.push_back(0);
    out.push_back(0);
    put32(out, flags);
    put32(out, static_cast<std::uint32_t>(params.size()));
    out.insert(out.end(), params.begin(), params.end());
  }
  return out;
}

std::optional<Opcode> cropped(const Opcode& op, std::size_t full_width, std::size_t full_height, const Rect& rect) {
  const bool lens = std::holds_alternative<WarpRectilinear>(op) || std::holds_alternative<WarpRectilinear2>(op) ||
                    std::holds_alternative<FixVignetteRadial>(op);
  if (!lens) return std::nullopt;
  std::size_t right = 0;
  std::size_t bottom = 0;
  if (__builtin_add_overflow(rect.x, rect.width, &right) || right > full_width ||
      __builtin_add_overflow(rect.y, rect.height, &bottom) || bottom > full_height)
    return std::nullopt;
  if (full_width < 2 || full_height < 2 || rect.width < 2 || rect.height < 2) return std::nullopt;

  const double W = static_cast<double>(full_width);
  const double H = static_cast<double>(full_height);
  const double w = static_cast<double>(rect.width);
  const double h = static_cast<double>(rect.height);
  const double x = static_cast<double>(rect.x);
  const double y = static_cast<double>(rect.y);
  const double cx = std::visit([](const auto& o) -> double {
    if constexpr (requires { o.cx; }) return o.cx;
    else return 0.0;
  }, op);
  const double cy = std::visit([](const auto& o) -> double {
    if constexpr (requires { o.cy; }) return o.cy;
    else return 0.0;
  }, op);

  const double old_px = cx * (W - 1.0);
  const double old_py = cy * (H - 1.0);
  const double new_px = old_px - x;
  const double new_py = old_py - y;
  const double ncx = new_px / (w - 1.0);
  const double ncy = new_py / (h - 1.0);
  const double r_old = corner_radius(old_px, old_py, W, H);
  const double r_new = corner_radius(new_px, new_py, w, h);
  const double s = r_new / r_old;
  if (!std::isfinite(ncx) || !std::isfinite(ncy) || !std::isfinite(s) || !(s > 0.0)) return std::nullopt;

  if (const auto* o = std::get_if<WarpRectilinear>(&op)) {
    WarpRectilinear out = *o;
    const double s2 = s * s;
    for (auto& p : out.planes) {
      p[1] *= s2;
      p[2] *= s2 * s2;
      p[3] *= s2 * s2 * s2;
      p[4] *= s;
      p[5] *= s;
    }
    out.cx = ncx;
    out.cy = ncy;
    return out;
  }
  if (const auto* o = std::get_if<WarpRectilinear2>(&op)) {
    WarpRectilinear2 out = *o;
    for (auto& p : out.planes) {
      double f = 1.0;
      for (int i = 0; i <= 14; ++i) {
        p[i] *= f;
        f *= s;
      }
      p[15] *= s;
      p[16] *= s;
      p[17] /= s;
      p[18] /= s;
    }
    out.cx = ncx;
    out.cy = ncy;
    return out;
  }
  FixVignetteRadial out = std::get<FixVignetteRadial>(op);
  double f = s * s;
  for (double& k : out.k) {
    k *= f;
    f *= s * s;
  }
  out.cx = ncx;
  out.cy = ncy;
  return out;
}

std::vector<const Opcode*> applied_ops(const std::vector<Opcode>& list) {
  std::vector<const Opcode*> out;
  bool after_optional = false;
  for (const Opcode& op : list) {
    if (const auto* w2 = std::get_if<WarpRectilinear2>(&op)) {
      out.push_back(&op);
      after_optional = w2->optional;
    } else if (std::holds_alternative<WarpRectilinear>(op) || std::holds_alternative<WarpFisheye>(op)) {
      if (!after_optional) out.push_back(&op);
      after_optional = false;
    } else {
      out.push_back(&op);
      after_optional = false;
    }
  }
  return out;
}

std::vector<Opcode> merged_lens_opcodes(const std::vector<Opcode>& list3, std::size_t full_width,
                                        std::size_t full_height, const Rect& rect) {
  std::vector<Opcode> out;
  for (const Opcode* op : applied_ops(list3)) {
    if (!std::holds_alternative<WarpRectilinear>(*op) && !std::holds_alternative<WarpRectilinear2>(*op) &&
        !std::holds_alternative<FixVignetteRadial>(*op))
      continue;
    auto c = cropped(*op, full_width, full_height, rect);
    if (!c) continue;
    if (auto* w2 = std::get_if<WarpRectilinear2>(&*c)) w2->optional = false;
    out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace raw::opcodes
