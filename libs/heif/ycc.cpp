#include "heif/ycc.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "base/parallel.hpp"

namespace heif::ycc {
namespace {

std::uint32_t chroma_w(std::uint32_t w, std::uint8_t format) {
  if (format == 0) return 0;
  return format == 3 ? w : (w + 1) / 2;
}
std::uint32_t chroma_h(std::uint32_t h, std::uint8_t format) {
  if (format == 0) return 0;
  return format == 1 ? (h + 1) / 2 : h;
}

bool picture_row(const std::vector<std::uint16_t>& plane, std::size_t stride, std::uint32_t row, std::size_t count,
                 std::span<std::uint16_t> out) {
  const std::size_t start = std::size_t{row} * stride;
  if (start > plane.size() || plane.size() - start < count || out.size() < count) return false;
  std::memcpy(out.data(), plane.data() + start, count * sizeof(std::uint16_t));
  return true;
}

std::uint16_t quantize(float v) {
  v = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
  v = v * 65535.0f + 0.5f;
  v = v > 65535.0f ? 65535.0f : v;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

Planes Planes::single(const std::vector<Picture>& one) {
  const Picture& p = one.front();
  return Planes{&one, 1, 1, p.width, p.height, p.chroma_format, p.bit_depth};
}

std::optional<Planes> Planes::mosaic(const std::vector<Picture>& tiles, std::uint32_t rows, std::uint32_t columns,
                                     std::uint32_t width, std::uint32_t height) {
  if (rows == 0 || columns == 0 || tiles.size() != std::size_t{rows} * columns) return std::nullopt;
  const Picture& t = tiles.front();
  for (const Picture& p : tiles)
    if (p.width != t.width || p.height != t.height || p.chroma_format != t.chroma_format ||
        p.bit_depth != t.bit_depth)
      return std::nullopt;
  if (std::uint64_t{t.width} * columns < width || std::uint64_t{t.height} * rows < height) return std::nullopt;
  return Planes{&tiles, rows, columns, width, height, t.chroma_format, t.bit_depth};
}

std::uint32_t Planes::chroma_width() const { return chroma_w(width, chroma_format); }
std::uint32_t Planes::chroma_height() const { return chroma_h(height, chroma_format); }

bool Planes::luma_row(std::uint32_t y, std::span<std::uint16_t> out) const {
  if (y >= height || out.size() < width) return false;
  const Picture& first = pictures->front();
  const std::uint32_t tw = first.width, th = first.height;
  const std::uint32_t tile_row = y / th;
  for (std::uint32_t c = 0; c < columns && std::uint64_t{c} * tw < width; ++c) {
    const Picture& p = (*pictures)[std::size_t{tile_row} * columns + c];
    const std::uint32_t n = std::min<std::uint32_t>(tw, width - c * tw);
    if (!picture_row(p.luma, p.luma_stride, y % th, n, out.subspan(std::size_t{c} * tw, n))) return false;
  }
  return true;
}

bool Planes::chroma_row(int plane, std::uint32_t cy, std::span<std::uint16_t> out) const {
  const std::uint32_t cw = chroma_width();
  if (cy >= chroma_height() || out.size() < cw) return false;
  const Picture& first = pictures->front();
  const std::uint32_t tcw = chroma_w(first.width, chroma_format), tch = chroma_h(first.height, chroma_format);
  if (tcw == 0 || tch == 0) return false;
  const std::uint32_t tile_row = cy / tch;
  for (std::uint32_t c = 0; c < columns && std::uint64_t{c} * tcw < cw; ++c) {
    const Picture& p = (*pictures)[std::size_t{tile_row} * columns + c];
    const std::uint32_t n = std::min<std::uint32_t>(tcw, cw - c * tcw);
    const auto& source = plane == 0 ? p.cb : p.cr;
    if (!picture_row(source, p.chroma_stride, cy % tch, n, out.subspan(std::size_t{c} * tcw, n))) return false;
  }
  return true;
}

bool chroma_at(const Planes& planes, int p, std::uint32_t y, std::uint32_t width, bool odd_crop,
               std::vector<std::uint16_t>& row, std::vector<std::uint16_t>& row2, std::span<std::uint16_t> out) {
  const std::uint8_t f = planes.chroma_format;
  const unsigned v = f == 1 ? 1 : 0, h = (f == 1 || f == 2) ? 1 : 0;
  const std::uint32_t cw = planes.chroma_width(), ch = planes.chroma_height();
  const std::uint32_t cy = y >> v;
  row.resize(cw);
  if (cw == 0 || !planes.chroma_row(p, cy, row)) return false;
  if (!odd_crop || f == 3) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t i = x >> h;
      if (i >= row.size()) return false;
      out[x] = row[i];
    }
    return true;
  }
  std::uint32_t cy2 = cy;
  if (f == 1) {
    if (y % 2 == 1) {
      if (ch == 0) return false;
      cy2 = std::min(cy + 1, ch - 1);
    } else {
      cy2 = cy > 0 ? cy - 1 : 0;
    }
  }
  row2.resize(cw);
  if (!planes.chroma_row(p, cy2, row2)) return false;
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::uint32_t i = x >> 1;
    const std::uint32_t j = x % 2 == 1 ? std::min(i + 1, cw - 1) : (x < 2 ? 0 : i - 1);
    if (i >= row.size() || j >= row.size()) return false;
    if (f == 2) {
      out[x] = static_cast<std::uint16_t>((3u * row[i] + row[j] + 2) >> 2);
    } else {
      out[x] = static_cast<std::uint16_t>((9u * row[i] + 3u * row[j] + 3u * row2[i] + row2[j] + 8) >> 4);
    }
  }
  return true;
}

std::optional<std::vector<std::uint16_t>> to_rgb16(const Planes& planes, std::uint16_t matrix, bool full_range,
                                                   bool alpha, bool odd_crop, std::uint8_t turns) {
  const std::uint32_t width = planes.width, height = planes.height;
  const unsigned depth = planes.bit_depth;
  if (width == 0 || height == 0 || depth < 8 || depth > 16) return std::nullopt;
  const std::uint64_t n = alpha ? 4 : 3;
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(std::uint64_t{width} * height, n, &total)) return std::nullopt;
  std::vector<std::uint16_t> out(total, 0);
  if (!rgb16_rows(planes, matrix, full_range, alpha, odd_crop, turns, 0, height, out)) return std::nullopt;
  return out;
}

bool rgb16_rows(const Planes& planes, std::uint16_t matrix, bool full_range, bool alpha, bool odd_crop,
                std::uint8_t turns, std::uint32_t first_row, std::uint32_t end_row, std::span<std::uint16_t> out) {
  const std::uint32_t width = planes.width, height = planes.height;
  const unsigned depth = planes.bit_depth;
  if (width == 0 || height == 0 || depth < 8 || depth > 16) return false;
  if (out.size() != std::uint64_t{width} * height * (alpha ? 4 : 3)) return false;
  end_row = std::min(end_row, height);
  const float s = static_cast<float>(1u << (depth - 8));
  const float max = static_cast<float>((1u << depth) - 1);
  const float yo = full_range ? 0.0f : 16.0f * s;
  const float ys = full_range ? 1.0f / max : 1.0f / (219.0f * s);
  const float co = static_cast<float>(1u << (depth - 1));
  const float cs = full_range ? 1.0f / max : 1.0f / (224.0f * s);
  enum class Mode { Identity, YCgCo, Matrix } mode = Mode::Matrix;
  float kb = 0.114f, kr = 0.299f;
  switch (matrix) {
    case 0: mode = Mode::Identity; break;
    case 1: kb = 0.0722f; kr = 0.2126f; break;
    case 4: kb = 0.11f; kr = 0.30f; break;
    case 7: kb = 0.087f; kr = 0.212f; break;
    case 8: mode = Mode::YCgCo; break;
    case 9:
    case 10: kb = 0.0593f; kr = 0.2627f; break;
    default: break;
  }
  const float kg = 1.0f - kr - kb;
  const float a = 2.0f * (1.0f - kr), b = 2.0f * kb * (1.0f - kb) / kg, c = 2.0f * kr * (1.0f - kr) / kg,
              d = 2.0f * (1.0f - kb);
  const std::uint64_t n = alpha ? 4 : 3;
  const bool mono = planes.chroma_format == 0;
  std::atomic<bool> failed{false};
  base::parallel_for(end_row > first_row ? end_row - first_row : 0, 4, [&](std::size_t begin, std::size_t end) {
    std::vector<std::uint16_t> luma(width), cb(width), cr(width), s1, s2;
    for (std::size_t yy = first_row + begin; yy < first_row + end && !failed.load(std::memory_order_relaxed); ++yy) {
      const auto y = static_cast<std::uint32_t>(yy);
      if (!planes.luma_row(y, luma) ||
          (!mono && (!chroma_at(planes, 0, y, width, odd_crop, s1, s2, cb) ||
                     !chroma_at(planes, 1, y, width, odd_crop, s1, s2, cr)))) {
        failed.store(true);
        return;
      }
      // Where pixel (x, y) goes: along the row, or turned as orient::apply
      // turns an image (a step of `step` pixels from `first`).
      std::int64_t first = static_cast<std::int64_t>(yy) * width, step = 1;
      const auto w = static_cast<std::int64_t>(width), h = static_cast<std::int64_t>(height);
      const auto y64 = static_cast<std::int64_t>(yy);
      switch (turns % 4) {
        case 1: first = (w - 1) * h + y64; step = -h; break;
        case 2: first = (h - 1 - y64) * w + (w - 1); step = -1; break;
        case 3: first = h - 1 - y64; step = h; break;
        default: break;
      }
      for (std::uint32_t x = 0; x < width; ++x) {
        std::uint16_t* o = out.data() + static_cast<std::uint64_t>(first + step * x) * n;
        const float Y = luma[x];
        float R, G, B;
        if (mono) {
          R = G = B = (Y - yo) * ys;
        } else if (mode == Mode::Identity) {
          G = (Y - yo) * ys;
          B = (static_cast<float>(cb[x]) - yo) * ys;
          R = (static_cast<float>(cr[x]) - yo) * ys;
        } else if (mode == Mode::YCgCo) {
          const float y1 = (Y - yo) * ys, g1 = (static_cast<float>(cb[x]) - co) * cs,
                      o1 = (static_cast<float>(cr[x]) - co) * cs, t = y1 - g1;
          G = y1 + g1;
          R = t + o1;
          B = t - o1;
        } else {
          const float y1 = (Y - yo) * ys, u = (static_cast<float>(cb[x]) - co) * cs,
                      v = (static_cast<float>(cr[x]) - co) * cs;
          R = y1 + a * v;
          G = y1 - b * u - c * v;
          B = y1 + d * u;
        }
        o[0] = quantize(R);
        o[1] = quantize(G);
        o[2] = quantize(B);
        if (alpha) o[3] = 65535;
      }
    }
  });
  return !failed.load();
}

bool put_alpha(const Planes& alpha, std::span<std::uint16_t> rgba) {
  const std::uint32_t w = alpha.width, h = alpha.height;
  const unsigned depth = alpha.bit_depth;
  const float m = depth == 0 ? 1.0f : static_cast<float>((std::uint32_t{1} << std::min(depth, 16u)) - 1);
  std::vector<std::uint16_t> row(w);
  for (std::uint32_t y = 0; y < h; ++y) {
    if (rgba.size() < (std::uint64_t{y} + 1) * w * 4) break;
    if (!alpha.luma_row(y, row)) return false;
    for (std::uint32_t x = 0; x < w; ++x) {
      float v = std::min(1.0f, static_cast<float>(row[x]) / m) * 65535.0f + 0.5f;
      v = v < 0.0f ? 0.0f : (v > 65535.0f ? 65535.0f : v);
      rgba[(std::size_t{y} * w + x) * 4 + 3] = static_cast<std::uint16_t>(v);
    }
  }
  return true;
}

}  // namespace heif::ycc
