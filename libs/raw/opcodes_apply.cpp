// Application of the sample-by-sample DNG opcodes to a flat f32 buffer, and
// the entry decoders of the profile gain table.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "raw/opcodes.hpp"
#include "raw/raw.hpp"

namespace raw::opcodes {

namespace {

// The rows, columns and samples an area reaches in a buffer; empty when any
// of the three ranges is.
struct Walk {
  // The ranges are half-open, and walk_of keeps both steps at 1 or more, so loops over them end.
  std::size_t row_begin, row_end, row_step;
  std::size_t col_begin, col_end, col_step;
  std::size_t s_begin, s_end;
  bool empty() const { return row_begin >= row_end || col_begin >= col_end || s_begin >= s_end; }
};

// Clips the far edges to the buffer but takes the near ones as given. An area that starts outside
// the buffer therefore gets begin >= end, which empty() catches.
Walk walk_of(const Area& a, std::size_t width, std::size_t height, std::size_t spp) {
  Walk w{};
  w.row_begin = a.top;
  w.row_end = std::min<std::size_t>(a.bottom, height);
  w.row_step = std::max<std::uint32_t>(a.row_pitch, 1);
  w.col_begin = a.left;
  w.col_end = std::min<std::size_t>(a.right, width);
  w.col_step = std::max<std::uint32_t>(a.col_pitch, 1);
  w.s_begin = a.plane;
  // plane is widened before the addition so that the sum isn't cut to 32 bits. planes 0 counts as
  // 1: plane 1, planes 0 and spp 3 give the single sample 1.
  w.s_end = std::min<std::size_t>(std::size_t{a.plane} + std::max<std::uint32_t>(a.planes, 1), spp);
  return w;
}

// for_area calls f(row, column, sample, value) for every sample of the walk.
template <class F>
void for_area(const Area& area, std::span<float> buf, std::size_t width, std::size_t height, std::size_t spp, F&& f) {
  const Walk w = walk_of(area, width, height, spp);
  if (w.empty()) return;
  for (std::size_t r = w.row_begin; r < w.row_end; r += w.row_step) {
    for (std::size_t c = w.col_begin; c < w.col_end; c += w.col_step) {
      // Samples of a pixel lie side by side: with width 4 and spp 3, row 1, column 2 starts at (1
      // * 4 + 2) * 3 = 18.
      float* px = buf.data() + (r * width + c) * spp;
      for (std::size_t s = w.s_begin; s < w.s_end; ++s) f(r, c, s, px[s]);
    }
  }
}

// Multiplies each pixel by 1 + k[0] e + k[1] e^2 + ... + k[4] e^5, where e is its squared distance
// from the centre divided by that of the farthest image corner. The samples of one pixel share one
// gain.
void apply_vignette(const FixVignetteRadial& op, std::span<float> buf, std::size_t width, std::size_t height,
                    std::size_t spp) {
  if (width == 0 || height == 0 || spp == 0) return;
  const double W = static_cast<double>(width);
  const double H = static_cast<double>(height);
  const double xc = op.cx * W;
  const double yc = op.cy * H;
  double r = 0.0;
  for (double px : {0.0, W})
    for (double py : {0.0, H}) r = std::max(r, std::hypot(px - xc, py - yc));
  // A positive floor, so that r2 is not zero when it divides below.
  r = std::max(r, 1e-9);
  const double r2 = r * r;
  for (std::size_t row = 0; row < height; ++row) {
    // Distances run to the middle of a pixel, hence the 0.5. In 11 columns with cx 0.5 the centre
    // is at 5.5, which is the middle of column 5.
    const double dy = static_cast<double>(row) + 0.5 - yc;
    const double dy2 = dy * dy;
    float* line = buf.data() + row * width * spp;
    for (std::size_t col = 0; col < width; ++col) {
      const double dx = static_cast<double>(col) + 0.5 - xc;
      const double e = (dx * dx + dy2) / r2;
      // Horner's scheme from the highest coefficient down. The last step after the loop adds the
      // constant 1, so with k all zero the gain is 1.
      double g = op.k[4];
      for (int i = 3; i >= 0; --i) g = g * e + op.k[static_cast<std::size_t>(i)];
      g = g * e + 1.0;
      const float gain = static_cast<float>(g);
      for (std::size_t s = 0; s < spp; ++s) line[col * spp + s] *= gain;
    }
  }
}

// Looks a sample up by its value in 16-bit units, then scales the entry back to fs. With three
// entries and fs 1, a sample of 0.6 becomes 39321, lies past the last entry and takes that one.
void apply_map_table(const MapTable& op, std::span<float> buf, std::size_t width, std::size_t height, float fs,
                     std::size_t spp) {
  // An empty table has no entry to use, and size() - 1 would wrap.
  if (op.table.empty()) return;
  const float last = static_cast<float>(op.table.size() - 1);
  for_area(op.area, buf, width, height, spp, [&](std::size_t, std::size_t, std::size_t, float& v) {
    const float x = std::round((v / fs) * 65535.0f);
    std::size_t index = 0;
    // Index 0 serves zero, negative values and NaN, which fails the comparison. The upper limit is
    // tested before the cast because converting a float that doesn't fit the integer type is
    // undefined.
    if (x > 0.0f) index = x >= last ? op.table.size() - 1 : static_cast<std::size_t>(x);
    v = (static_cast<float>(op.table[index]) / 65535.0f) * fs;
  });
}

// Evaluates the polynomial on v / fs and scales the result back, so the coefficients mean the same
// at any full scale. The single coefficient 0.1 at fs 65535 sets samples to about 6553.5.
void apply_polynomial(const MapPolynomial& op, std::span<float> buf, std::size_t width, std::size_t height, float fs,
                      std::size_t spp) {
  for_area(op.area, buf, width, height, spp, [&](std::size_t, std::size_t, std::size_t, float& v) {
    // No coefficients means the zero polynomial. It must be handled before back(), which is
    // undefined on an empty vector.
    if (op.coefficients.empty()) {
      v = 0.0f;
      return;
    }
    const double x = static_cast<double>(v / fs);
    double y = op.coefficients.back();
    // The test comes before the decrement, so i runs from size - 2 down to 0, and a single
    // coefficient skips the loop.
    for (std::size_t i = op.coefficients.size() - 1; i-- > 0;) y = y * x + op.coefficients[i];
    v = static_cast<float>(y) * fs;
  });
}

// Multiplies samples by a gain interpolated between the four grid points around them. The gains
// are stored by grid row, then grid column, then map plane, with the planes of one point side by
// side.
void apply_gain_map(const GainMap& op, std::span<float> buf, std::size_t width, std::size_t height,
                    std::size_t spp) {
  const std::size_t V = op.points_v;
  const std::size_t H = op.points_h;
  const std::size_t M = op.map_planes;
  if (V == 0 || H == 0 || M == 0) return;
  std::uint64_t need = 0;
  // A map with too few gains, or a size that overflows, leaves the buffer unchanged. This is what
  // lets g() index without a check of its own.
  if (__builtin_mul_overflow(std::uint64_t{V} * H, std::uint64_t{M}, &need) || op.gains.size() < need) return;
  auto grid = [&](double pos, double origin, double spacing, std::size_t n) {
    if (!(spacing > 0.0)) return 0.0;
    const double p = (pos - origin) / spacing;
    const double hi = static_cast<double>(n - 1);
    if (!(p > 0.0)) return 0.0;  // also NaN
    return p > hi ? hi : p;
  };
  auto g = [&](std::size_t i, std::size_t j, std::size_t m) { return op.gains[(i * H + j) * M + m]; };
  const Walk w = walk_of(op.area, width, height, spp);
  if (w.empty()) return;
  for (std::size_t r = w.row_begin; r < w.row_end; r += w.row_step) {
    // Positions count from the pixel's edge, without the half pixel of apply_vignette. With height
    // 4, origin 0, spacing 0.5 and two grid rows, rows 0 to 3 lie at 0, 0.5, 1 and 1.5, the last
    // clamped to 1.
    const double v = grid(static_cast<double>(r) / static_cast<double>(height), op.origin_v, op.spacing_v, V);
    const auto i0 = static_cast<std::size_t>(std::floor(v));
    // On the last grid row i0 is V - 1; the limit keeps the second index inside the grid, and fv
    // is 0 there.
    const std::size_t i1 = std::min(i0 + 1, V - 1);
    const auto fv = static_cast<float>(v - static_cast<double>(i0));
    for (std::size_t c = w.col_begin; c < w.col_end; c += w.col_step) {
      const double u = grid(static_cast<double>(c) / static_cast<double>(width), op.origin_h, op.spacing_h, H);
      const auto j0 = static_cast<std::size_t>(std::floor(u));
      const std::size_t j1 = std::min(j0 + 1, H - 1);
      const auto fu = static_cast<float>(u - static_cast<double>(j0));
      float* px = buf.data() + (r * width + c) * spp;
      for (std::size_t s = w.s_begin; s < w.s_end; ++s) {
        // Map planes count from the area's first sample, and samples beyond the last map plane
        // reuse it. s starts at op.area.plane, so the subtraction can't wrap.
        const std::size_t m = std::min(s - op.area.plane, M - 1);
        const float top = g(i0, j0, m) + (g(i0, j1, m) - g(i0, j0, m)) * fu;
        const float bottom = g(i1, j0, m) + (g(i1, j1, m) - g(i1, j0, m)) * fu;
        px[s] *= top + (bottom - top) * fv;
      }
    }
  }
}

// One body for the four opcodes that add or multiply by row or by column. A value is picked by the
// step within the area: with top 1 and row pitch 2, rows 1, 3 and 5 take values 0, 1 and 2. Steps
// past the last value stay unchanged.
template <bool PerRow, bool Delta>
void apply_values(const Area& area, const std::vector<float>& values, std::span<float> buf, std::size_t width,
                  std::size_t height, float fs, std::size_t spp) {
  // These limits must match those in walk_of, or the index would fall out of step with the walk; a
  // pitch of 0 would also divide by zero.
  const std::size_t row_pitch = std::max<std::uint32_t>(area.row_pitch, 1);
  const std::size_t col_pitch = std::max<std::uint32_t>(area.col_pitch, 1);
  for_area(area, buf, width, height, spp, [&](std::size_t r, std::size_t c, std::size_t, float& v) {
    const std::size_t index = PerRow ? (r - area.top) / row_pitch : (c - area.left) / col_pitch;
    if (index >= values.size()) return;
    if constexpr (Delta) {
      // Deltas are fractions of full scale and need fs, while factors work in any unit.
      v = v + values[index] * fs;
    } else {
      v = v * values[index];
    }
  });
}

// Collects the positions of matching samples first and mends them afterwards, so that fix_pixels
// knows the bad ones before it takes an average.
void fix_constant(const FixBadPixelsConstant& op, std::span<float> buf, std::size_t width, std::size_t height,
                  float fs, std::size_t spp, const Cfa* cfa) {
  if (spp != 1) return;
  // The constant is given in 16-bit units. The comparison below is exact, so a sample matches only
  // if it equals this rounded float.
  const auto t = static_cast<float>(static_cast<double>(op.constant) / 65535.0 * static_cast<double>(fs));
  std::vector<std::array<std::uint32_t, 2>> bad;
  for (std::size_t r = 0; r < height && bad.size() < kMaxBadPixels; ++r) {
    for (std::size_t c = 0; c < width && bad.size() < kMaxBadPixels; ++c) {
      if (buf[r * width + c] == t) bad.push_back({static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(r)});
    }
  }
  fix_pixels(buf, width, height, spp, cfa, bad);
}

// Points come as row, column and are swapped to the column, row order of fix_pixels. Rectangles
// are top, left, bottom, right with the last two exclusive. Points and rectangles share one limit
// of kMaxBadPixels, points first.
void fix_list(const FixBadPixelsList& op, std::span<float> buf, std::size_t width, std::size_t height,
              std::size_t spp, const Cfa* cfa) {
  std::vector<std::array<std::uint32_t, 2>> bad;
  for (const auto& p : op.points) {
    if (bad.size() >= kMaxBadPixels) break;
    if (p[0] < height && p[1] < width) bad.push_back({p[1], p[0]});
  }
  for (const auto& rect : op.rects) {
    const std::size_t bottom = std::min<std::size_t>(rect[2], height);
    const std::size_t right = std::min<std::size_t>(rect[3], width);
    for (std::size_t r = rect[0]; r < bottom && bad.size() < kMaxBadPixels; ++r) {
      for (std::size_t c = rect[1]; c < right && bad.size() < kMaxBadPixels; ++c)
        bad.push_back({static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(r)});
    }
  }
  fix_pixels(buf, width, height, spp, cfa, bad);
}

std::uint16_t load16(const std::uint8_t* p, bool big_endian) {
  return big_endian ? static_cast<std::uint16_t>((p[0] << 8) | p[1]) : static_cast<std::uint16_t>((p[1] << 8) | p[0]);
}

std::uint32_t load32(const std::uint8_t* p, bool big_endian) {
  // Bytes are widened before the shift, because a plain p[0] << 24 would be an int and could reach
  // its sign bit.
  if (big_endian) return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

}  // namespace

// Replaces each listed pixel, given as column, row, by the mean of up to eight neighbours that are
// not listed. Listed pixels are never read, even once mended, so neither the order of the list nor
// duplicates change the result.
void fix_pixels(std::span<float> buf, std::size_t width, std::size_t height, std::size_t spp, const Cfa* cfa,
                const std::vector<std::array<std::uint32_t, 2>>& positions) {
  if (positions.empty() || width == 0 || height == 0) return;
  std::unordered_set<std::uint64_t> set;
  set.reserve(positions.size());
  // Both parts of a position are 32 bits, so row in the high half and column in the low half give
  // each position its own key.
  auto key = [](std::uint64_t c, std::uint64_t r) { return (r << 32) | c; };
  for (const auto& p : positions) set.insert(key(p[0], p[1]));
  std::int64_t d = 1;
  // With a CFA the neighbours are a whole pattern away: 2 for a 2 x 2 mosaic, which lands on the
  // same colour. Without one they are adjacent.
  if (cfa) d = static_cast<std::int64_t>(std::max<std::size_t>({cfa->width, cfa->height, 1}));
  const std::int64_t offsets[8][2] = {{-d, 0}, {d, 0}, {0, -d}, {0, d}, {-d, -d}, {d, d}, {-d, d}, {d, -d}};
  // Signed sizes go with the signed coordinates below, where a neighbour left of or above the
  // image is negative instead of wrapping.
  const auto w = static_cast<std::int64_t>(width);
  const auto h = static_cast<std::int64_t>(height);
  for (const auto& p : positions) {
    const std::int64_t c = p[0];
    const std::int64_t r = p[1];
    if (c >= w || r >= h) continue;
    for (std::size_t s = 0; s < spp; ++s) {
      float sum = 0.0f;
      int n = 0;
      for (const auto& o : offsets) {
        const std::int64_t x = c + o[0];
        const std::int64_t y = r + o[1];
        if (x < 0 || y < 0 || x >= w || y >= h) continue;
        if (set.contains(key(static_cast<std::uint64_t>(x), static_cast<std::uint64_t>(y)))) continue;
        sum += buf[(static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * spp + s];
        ++n;
      }
      // With no usable neighbour the pixel keeps its value, and nothing is divided by zero.
      if (n > 0) buf[(static_cast<std::size_t>(r) * width + static_cast<std::size_t>(c)) * spp + s] = sum / static_cast<float>(n);
    }
  }
}

// Picks the function by the opcode's type and changes buf in place. If width * height * spp
// overflows or exceeds the buffer, nothing happens; the functions it calls rely on that check for
// their indexing.
void apply_one(const Opcode& op, std::span<float> buf, std::size_t width, std::size_t height, float fs,
               std::size_t spp, const Cfa* cfa) {
  std::uint64_t need = 0;
  if (__builtin_mul_overflow(std::uint64_t{width} * height, std::uint64_t{spp}, &need) || buf.size() < need) return;
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, FixVignetteRadial>) {
          apply_vignette(o, buf, width, height, spp);
        } else if constexpr (std::is_same_v<T, FixBadPixelsConstant>) {
          fix_constant(o, buf, width, height, fs, spp, cfa);
        } else if constexpr (std::is_same_v<T, FixBadPixelsList>) {
          fix_list(o, buf, width, height, spp, cfa);
        } else if constexpr (std::is_same_v<T, MapTable>) {
          apply_map_table(o, buf, width, height, fs, spp);
        } else if constexpr (std::is_same_v<T, MapPolynomial>) {
          apply_polynomial(o, buf, width, height, fs, spp);
        } else if constexpr (std::is_same_v<T, GainMap>) {
          apply_gain_map(o, buf, width, height, spp);
        } else if constexpr (std::is_same_v<T, DeltaPerRow>) {
          apply_values<true, true>(o.area, o.values, buf, width, height, fs, spp);
        } else if constexpr (std::is_same_v<T, DeltaPerColumn>) {
          apply_values<false, true>(o.area, o.values, buf, width, height, fs, spp);
        } else if constexpr (std::is_same_v<T, ScalePerRow>) {
          apply_values<true, false>(o.area, o.values, buf, width, height, fs, spp);
        } else if constexpr (std::is_same_v<T, ScalePerColumn>) {
          apply_values<false, false>(o.area, o.values, buf, width, height, fs, spp);
        }
        // Warps, TrimBounds and Unparsed opcodes do nothing here.
      },
      op);
}

// Opcodes run in list order, each on the result of the one before, so reordering a list can change
// the outcome.
void apply_list(const std::vector<Opcode>& list, std::span<float> samples, std::size_t width, std::size_t height,
                float full_scale, std::size_t spp, const Cfa* cfa) {
  for (const Opcode& op : list) apply_one(op, samples, width, height, full_scale, spp, cfa);
}

// Rearranges the bits of a 16-bit float into a 32-bit one. The wider format holds every finite
// half exactly, so nothing is rounded.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = (std::uint32_t{h} & 0x8000u) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1Fu;
  std::uint32_t mant = h & 0x3FFu;
  std::uint32_t bits = 0;
  if (exp == 0x1F) {
    // An exponent of all ones stays all ones: infinity with a zero mantissa, NaN otherwise.
    bits = sign | 0x7F800000u | (mant << 13);
  } else if (exp != 0) {
    // 112 is the difference of the exponent biases, 127 - 15, and 13 that of the mantissa widths,
    // 23 - 10. 0x3C00 has exponent 15, which becomes 127: the value 1.0.
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  } else if (mant == 0) {
    bits = sign;
  } else {
    // Subnormal half: normalise into a normal float.
    std::uint32_t e = 113;
    // Shifts until the leading one reaches bit 10, where it becomes the implicit bit. mant isn't
    // zero here, so this ends. 0x0001 takes ten shifts, e falls from 113 to 103, and the value is
    // 2^(103 - 127) = 2^-24.
    while ((mant & 0x400u) == 0) {
      mant <<= 1;
      --e;
    }
    bits = sign | (e << 23) | ((mant & 0x3FFu) << 13);
  }
  return std::bit_cast<float>(bits);
}

// Maps 0 to 255 linearly onto lo to hi.
std::vector<float> decode_gain_u8(std::span<const std::uint8_t> bytes, float lo, float hi) {
  std::vector<float> out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) out.push_back(lo + (hi - lo) * (static_cast<float>(b) / 255.0f));
  return out;
}

// Maps 0 to 65535 linearly onto lo to hi; an odd byte at the end is dropped.
std::vector<float> decode_gain_u16(std::span<const std::uint8_t> bytes, bool big_endian, float lo, float hi) {
  std::vector<float> out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 2 <= bytes.size(); i += 2)
    out.push_back((hi - lo) * (static_cast<float>(load16(bytes.data() + i, big_endian)) / 65535.0f) + lo);
  return out;
}

std::vector<float> decode_gain_f16(std::span<const std::uint8_t> bytes, bool big_endian) {
  std::vector<float> out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 2 <= bytes.size(); i += 2) out.push_back(half_to_float(load16(bytes.data() + i, big_endian)));
  return out;
}

// Reads the bits as they are, so NaN and infinity come through; up to three bytes left over at the
// end are dropped.
std::vector<float> decode_gain_f32(std::span<const std::uint8_t> bytes, bool big_endian) {
  std::vector<float> out;
  out.reserve(bytes.size() / 4);
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4)
    out.push_back(std::bit_cast<float>(load32(bytes.data() + i, big_endian)));
  return out;
}

}  // namespace raw::opcodes
