/*
 * Turns decoded YCbCr planes into interleaved full-range 16-bit RGB or RGBA, one luma row at a
 * time. For each row, Planes gathers the samples across the tiles, chroma_at stretches the chroma
 * to luma width, and YccToRgb writes the pixels at positions given by turned_start, so a rotation
 * needs no second buffer. to_rgb16 allocates the output and leaves the work to rgb16_rows, which
 * spreads rows over threads. view_rgb16 does the same for one tile read straight from the
 * decoder's memory. Alpha is first written as opaque, and put_alpha replaces it afterwards.
 */
#include "heif/ycc.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/parallel.hpp"

namespace heif::ycc {
namespace {

// Halves round up, so a 4:2:0 or 4:2:2 picture 5 pixels wide has 3 chroma columns. Monochrome
// gives 0, which later makes every chroma row request fail.
std::uint32_t chroma_w(std::uint32_t w, std::uint8_t format) {
  if (format == 0) return 0;
  return format == 3 ? w : (w + 1) / 2;
}
// Only 4:2:0 halves the height; 4:2:2 keeps a chroma row for each luma row.
std::uint32_t chroma_h(std::uint32_t h, std::uint8_t format) {
  if (format == 0) return 0;
  return format == 1 ? (h + 1) / 2 : h;
}

// Copies count samples of one row; stride is in samples, not bytes.
bool picture_row(const std::vector<std::uint16_t>& plane, std::size_t stride, std::uint32_t row, std::size_t count,
                 std::span<std::uint16_t> out) {
  const std::size_t start = std::size_t{row} * stride;
  // The start is compared first so that the subtraction after it cannot wrap.
  if (start > plane.size() || plane.size() - start < count || out.size() < count) return false;
  std::memcpy(out.data(), plane.data() + start, count * sizeof(std::uint16_t));
  return true;
}

// Clamps to 0..1, then scales and rounds to nearest by adding a half before the cast truncates:
// 0.5 becomes 32768. The second clamp holds 1.0, which reaches 65535.5, to 65535.
std::uint16_t quantize(float v) {
  v = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
  v = v * 65535.0f + 0.5f;
  v = v > 65535.0f ? 65535.0f : v;
  return static_cast<std::uint16_t>(v);
}

// YccToRgb: the conversion of one decoded sample triple to full-range RGB
// (and alpha 65535) by the CICP matrix code point and range.
class YccToRgb {
 public:
  // Needs a depth of 8 to 16, which the callers check; below 8 the first shift count would wrap.
  YccToRgb(unsigned depth, std::uint16_t matrix, bool full_range, bool mono, bool alpha)
      : mono_(mono), alpha_(alpha), n_(alpha ? 4 : 3) {
    // Scales the 8-bit limited-range constants to the depth. At 10 bits s is 4, so black is 64,
    // the luma span 876, the chroma centre 512 and the chroma span 896.
    const float s = static_cast<float>(1u << (depth - 8));
    const float max = static_cast<float>((1u << depth) - 1);
    yo_ = full_range ? 0.0f : 16.0f * s;
    ys_ = full_range ? 1.0f / max : 1.0f / (219.0f * s);
    co_ = static_cast<float>(1u << (depth - 1));
    cs_ = full_range ? 1.0f / max : 1.0f / (224.0f * s);
    // The BT.601 weights stand for every matrix code point not listed below, including 2,
    // unspecified.
    float kb = 0.114f, kr = 0.299f;
    switch (matrix) {
      case 0: mode_ = Mode::Identity; break;
      case 1: kb = 0.0722f; kr = 0.2126f; break;
      case 4: kb = 0.11f; kr = 0.30f; break;
      case 7: kb = 0.087f; kr = 0.212f; break;
      case 8: mode_ = Mode::YCgCo; break;
      case 9:
      case 10: kb = 0.0593f; kr = 0.2627f; break;
      default: break;
    }
    // The three weights sum to 1, and the factors follow from them. For BT.601, kg is 0.587 and
    // a_, b_, c_ and d_ come to about 1.402, 0.344, 0.714 and 1.772.
    const float kg = 1.0f - kr - kb;
    a_ = 2.0f * (1.0f - kr);
    b_ = 2.0f * kb * (1.0f - kb) / kg;
    c_ = 2.0f * kr * (1.0f - kr) / kg;
    d_ = 2.0f * (1.0f - kb);
  }

  // row converts `count` pixels, pixel x written at out + (first + step x) * spp.
  void row(const std::uint16_t* luma, const std::uint16_t* cb, const std::uint16_t* cr, std::uint32_t count,
           std::uint16_t* out, std::int64_t first, std::int64_t step) const {
    for (std::uint32_t x = 0; x < count; ++x) {
      // The step may be negative, so the position is worked out signed and cast only once it is a
      // valid index.
      std::uint16_t* o = out + static_cast<std::uint64_t>(first + step * x) * n_;
      const float Y = luma[x];
      float R, G, B;
      // Tested first because a monochrome picture has no chroma; cb and cr are not read here.
      if (mono_) {
        R = G = B = (Y - yo_) * ys_;
      } else if (mode_ == Mode::Identity) {
        // The planes hold G, B and R themselves, so all three use the luma offset and scale and
        // none is centred.
        G = (Y - yo_) * ys_;
        B = (static_cast<float>(cb[x]) - yo_) * ys_;
        R = (static_cast<float>(cr[x]) - yo_) * ys_;
      } else if (mode_ == Mode::YCgCo) {
        // Here cb carries Cg and cr carries Co; t is the part that red and blue share.
        const float y1 = (Y - yo_) * ys_, g1 = (static_cast<float>(cb[x]) - co_) * cs_,
                    o1 = (static_cast<float>(cr[x]) - co_) * cs_, t = y1 - g1;
        G = y1 + g1;
        R = t + o1;
        B = t - o1;
      } else {
        const float y1 = (Y - yo_) * ys_, u = (static_cast<float>(cb[x]) - co_) * cs_,
                    v = (static_cast<float>(cr[x]) - co_) * cs_;
        // Chroma at its centre makes u and v zero, which leaves R, G and B equal to the luma.
        // Results outside 0..1 are possible and are clamped by quantize.
        R = y1 + a_ * v;
        G = y1 - b_ * u - c_ * v;
        B = y1 + d_ * u;
      }
      o[0] = quantize(R);
      o[1] = quantize(G);
      o[2] = quantize(B);
      if (alpha_) o[3] = 65535;
    }
  }

 private:
  enum class Mode { Identity, YCgCo, Matrix };
  Mode mode_ = Mode::Matrix;
  bool mono_, alpha_;
  std::uint64_t n_;
  // The offsets are in sample codes; the scales bring luma to 0..1 and chroma to about -0.5..0.5.
  float yo_ = 0, ys_ = 0, co_ = 0, cs_ = 0, a_ = 0, b_ = 0, c_ = 0, d_ = 0;
};

// turned_start: where pixel (0, y) of a width x height picture goes, and
// the step from one pixel of its row to the next, laid out turned as
// orient::apply turns an image by `turns` quarter turns.
std::pair<std::int64_t, std::int64_t> turned_start(std::uint32_t width, std::uint32_t height, std::uint64_t y,
                                                   std::uint8_t turns) {
  const auto w = static_cast<std::int64_t>(width), h = static_cast<std::int64_t>(height);
  const auto y64 = static_cast<std::int64_t>(y);
  // With one or three turns the output is height pixels wide, so neighbours in a source row land h
  // apart. For a 3 x 2 picture, row 0 goes to 4, 2, 0 with one turn, 5, 4, 3 with two and 1, 3, 5
  // with three. Each source pixel has a place of its own, which lets rows be written in any order.
  switch (turns % 4) {
    case 1: return {(w - 1) * h + y64, -h};
    case 2: return {(h - 1 - y64) * w + (w - 1), -1};
    case 3: return {h - 1 - y64, h};
    default: return {y64 * w, 1};
  }
}

}  // namespace

// Needs at least one picture, and keeps a pointer to the vector, which must outlive the result.
Planes Planes::single(const std::vector<Picture>& one) {
  const Picture& p = one.front();
  return Planes{&one, 1, 1, p.width, p.height, p.chroma_format, p.bit_depth};
}

std::optional<Planes> Planes::mosaic(const std::vector<Picture>& tiles, std::uint32_t rows, std::uint32_t columns,
                                     std::uint32_t width, std::uint32_t height) {
  // Refusing zero rows or columns also ensures that front has a tile to return.
  if (rows == 0 || columns == 0 || tiles.size() != std::size_t{rows} * columns) return std::nullopt;
  const Picture& t = tiles.front();
  for (const Picture& p : tiles)
    if (p.width != t.width || p.height != t.height || p.chroma_format != t.chroma_format ||
        p.bit_depth != t.bit_depth)
      return std::nullopt;
  // The tiles may reach past the canvas, and the row readers cut off the excess. The products are
  // 64-bit so that large grids cannot wrap and seem too small.
  if (std::uint64_t{t.width} * columns < width || std::uint64_t{t.height} * rows < height) return std::nullopt;
  // Holds the address of the caller's tiles, not a copy.
  return Planes{&tiles, rows, columns, width, height, t.chroma_format, t.bit_depth};
}

std::uint32_t Planes::chroma_width() const { return chroma_w(width, chroma_format); }
std::uint32_t Planes::chroma_height() const { return chroma_h(height, chroma_format); }

// Joins one canvas row from the tiles it crosses. On failure, out may already hold the samples of
// the tiles to the left.
bool Planes::luma_row(std::uint32_t y, std::span<std::uint16_t> out) const {
  if (y >= height || out.size() < width) return false;
  const Picture& first = pictures->front();
  const std::uint32_t tw = first.width, th = first.height;
  const std::uint32_t tile_row = y / th;
  for (std::uint32_t c = 0; c < columns && std::uint64_t{c} * tw < width; ++c) {
    const Picture& p = (*pictures)[std::size_t{tile_row} * columns + c];
    // The last tile gives only what the canvas still needs: with tiles 512 wide and a width of
    // 1400, the third gives 376 samples.
    const std::uint32_t n = std::min<std::uint32_t>(tw, width - c * tw);
    if (!picture_row(p.luma, p.luma_stride, y % th, n, out.subspan(std::size_t{c} * tw, n))) return false;
  }
  return true;
}

bool Planes::chroma_row(int plane, std::uint32_t cy, std::span<std::uint16_t> out) const {
  const std::uint32_t cw = chroma_width();
  // A monochrome picture has a chroma height of 0, so every row is refused here.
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

// Fills out with one chroma sample per luma pixel. The caller's out must hold width samples, as
// its size is not checked; row and row2 are scratch space resized here, so the same two can serve
// for row after row.
bool chroma_at(const Planes& planes, int p, std::uint32_t y, std::uint32_t width, bool odd_crop,
               std::vector<std::uint16_t>& row, std::vector<std::uint16_t>& row2, std::span<std::uint16_t> out) {
  const std::uint8_t f = planes.chroma_format;
  const unsigned v = f == 1 ? 1 : 0, h = (f == 1 || f == 2) ? 1 : 0;
  const std::uint32_t cw = planes.chroma_width(), ch = planes.chroma_height();
  const std::uint32_t cy = y >> v;
  row.resize(cw);
  if (cw == 0 || !planes.chroma_row(p, cy, row)) return false;
  // Without an odd crop, or at 4:4:4, each chroma sample is simply repeated over the pixels it
  // covers.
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
    // Picks the second nearest chroma row, the one below for odd y and the one above for even y,
    // held inside the picture. Row 5 blends chroma rows 2 and 3, and row 4 blends 2 and 1.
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
    // The same choice across: x = 5 takes 2 and 3, x = 4 takes 2 and 1. The x < 2 test keeps i - 1
    // from wrapping at x = 0.
    const std::uint32_t j = x % 2 == 1 ? std::min(i + 1, cw - 1) : (x < 2 ? 0 : i - 1);
    if (i >= row.size() || j >= row.size()) return false;
    if (f == 2) {
      // 4:2:2 has full vertical resolution, so only the horizontal neighbour is blended, at 3 to
      // 1.
      out[x] = static_cast<std::uint16_t>((3u * row[i] + row[j] + 2) >> 2);
    } else {
      // The weights 9, 3, 3 and 1 are 3 to 1 applied in both directions. They sum to 16, and the 8
      // rounds: 100, 104, 108 and 112 give 1656 >> 4 = 103.
      out[x] = static_cast<std::uint16_t>((9u * row[i] + 3u * row[j] + 3u * row2[i] + row2[j] + 8) >> 4);
    }
  }
  return true;
}

std::optional<Samples> to_rgb16(const Planes& planes, std::uint16_t matrix, bool full_range,
                                                   bool alpha, bool odd_crop, std::uint8_t turns) {
  const std::uint32_t width = planes.width, height = planes.height;
  const unsigned depth = planes.bit_depth;
  if (width == 0 || height == 0 || depth < 8 || depth > 16) return std::nullopt;
  const std::uint64_t n = alpha ? 4 : 3;
  std::uint64_t total = 0;
  // Width times height always fits 64 bits, but the factor for the channels may not.
  if (__builtin_mul_overflow(std::uint64_t{width} * height, n, &total)) return std::nullopt;
  Samples out(total, 0);
  if (!rgb16_rows(planes, matrix, full_range, alpha, odd_crop, turns, 0, height, out)) return std::nullopt;
  return out;
}

bool rgb16_rows(const Planes& planes, std::uint16_t matrix, bool full_range, bool alpha, bool odd_crop,
                std::uint8_t turns, std::uint32_t first_row, std::uint32_t end_row, std::span<std::uint16_t> out) {
  const std::uint32_t width = planes.width, height = planes.height;
  const unsigned depth = planes.bit_depth;
  if (width == 0 || height == 0 || depth < 8 || depth > 16) return false;
  // The buffer must cover the whole picture even for a few rows, because a turned row is scattered
  // across all of it.
  if (out.size() != std::uint64_t{width} * height * (alpha ? 4 : 3)) return false;
  end_row = std::min(end_row, height);
  const bool mono = planes.chroma_format == 0;
  const YccToRgb convert(depth, matrix, full_range, mono, alpha);
  std::atomic<bool> failed{false};
  base::parallel_for(end_row > first_row ? end_row - first_row : 0, 4, [&](std::size_t begin, std::size_t end) {
    // These buffers belong to one call of the lambda, so threads share no scratch space.
    std::vector<std::uint16_t> luma(width), cb(width), cr(width), s1, s2;
    // The relaxed load only serves to stop early after another thread's failure; the result is
    // taken from the flag once the loop is over.
    for (std::size_t yy = first_row + begin; yy < first_row + end && !failed.load(std::memory_order_relaxed); ++yy) {
      const auto y = static_cast<std::uint32_t>(yy);
      if (!planes.luma_row(y, luma) ||
          (!mono && (!chroma_at(planes, 0, y, width, odd_crop, s1, s2, cb) ||
                     !chroma_at(planes, 1, y, width, odd_crop, s1, s2, cr)))) {
        failed.store(true);
        return;
      }
      const auto [first, step] = turned_start(width, height, yy, turns);
      // Rows write to separate pixels, so threads can share out without locks.
      convert.row(luma.data(), cb.data(), cr.data(), width, out.data(), first, step);
    }
  });
  return !failed.load();
}

bool view_rgb16(const View& tile, std::uint32_t x0, std::uint32_t y0, std::uint32_t width, std::uint32_t height,
                std::uint16_t matrix, bool full_range, std::uint8_t turns, std::span<std::uint16_t> out) {
  const std::uint8_t f = tile.chroma_format;
  const unsigned depth = tile.bit_depth;
  if (width == 0 || height == 0 || depth < 8 || depth > 16 || f > 3) return false;
  if (out.size() != std::uint64_t{width} * height * 3) return false;
  // Nothing is written, yet this counts as success. It also comes before the subtractions below,
  // which would wrap for such a tile.
  if (x0 >= width || y0 >= height) return true;  // wholly outside the picture
  const unsigned h = (f == 1 || f == 2) ? 1 : 0, v = f == 1 ? 1 : 0;
  if ((h && tile.width % 2 == 1) || (v && tile.height % 2 == 1)) return false;
  const std::uint32_t count = std::min(tile.width, width - x0), rows = std::min(tile.height, height - y0);
  const bool wide = depth > 8;
  const int planes = f == 0 ? 1 : 3;
  for (int p = 0; p < planes; ++p) {
    // Chroma sizes round up, so 5 visible pixels of a subsampled row need 3 samples.
    const std::uint32_t need_w = p == 0 ? count : (count + h) >> h, need_h = p == 0 ? rows : (rows + v) >> v;
    // The stride is in bytes, so samples of more than 8 bits need twice the room.
    if (tile.plane[p] == nullptr || tile.plane_width[p] < need_w || tile.plane_height[p] < need_h ||
        tile.stride[p] < std::size_t{need_w} * (wide ? 2 : 1))
      return false;
  }
  // One plane's row as 16-bit samples, each chroma sample repeated over
  // the pixels it covers.
  auto samples = [&](int p, std::uint32_t r, unsigned shift, std::vector<std::uint16_t>& row) {
    const std::uint8_t* at = tile.plane[p] + std::size_t{r} * tile.stride[p];
    for (std::uint32_t x = 0; x < count; ++x) {
      const std::uint32_t i = x >> shift;
      if (wide) {
        std::uint16_t s;
        // Copied bytewise, as the decoder's row need not be aligned for 16-bit access.
        std::memcpy(&s, at + std::size_t{i} * 2, 2);
        row[x] = s;
      } else {
        row[x] = at[i];
      }
    }
  };
  const YccToRgb convert(depth, matrix, full_range, f == 0, false);
  std::vector<std::uint16_t> luma(count), cb(count), cr(count);
  for (std::uint32_t r = 0; r < rows; ++r) {
    samples(0, r, 0, luma);
    if (f != 0) {
      samples(1, r >> v, h, cb);
      samples(2, r >> v, h, cr);
    }
    auto [first, step] = turned_start(width, height, std::uint64_t{y0} + r, turns);
    // Moves x0 pixels along the source row, which the step expresses for any turn: in the 3 x 2
    // picture turned once, x0 = 1 moves the start from 4 to 2.
    first += step * x0;
    convert.row(luma.data(), cb.data(), cr.data(), count, out.data(), first, step);
  }
  return true;
}

// Expects rgba unturned, with rows as wide as the alpha picture, and touches only every fourth
// sample.
bool put_alpha(const Planes& alpha, std::span<std::uint16_t> rgba) {
  const std::uint32_t w = alpha.width, h = alpha.height;
  const unsigned depth = alpha.bit_depth;
  // The largest code of the depth; depth 0 gets 1 so that the division below is never by zero.
  const float m = depth == 0 ? 1.0f : static_cast<float>((std::uint32_t{1} << std::min(depth, 16u)) - 1);
  std::vector<std::uint16_t> row(w);
  for (std::uint32_t y = 0; y < h; ++y) {
    // A buffer too short for the next row ends the work with success, and the rows already written
    // keep their alpha.
    if (rgba.size() < (std::uint64_t{y} + 1) * w * 4) break;
    if (!alpha.luma_row(y, row)) return false;
    for (std::uint32_t x = 0; x < w; ++x) {
      // Codes above the maximum count as opaque, and no limited-range offset is taken off. At 10
      // bits, 1023 gives 65535 and 512 gives 32800.
      float v = std::min(1.0f, static_cast<float>(row[x]) / m) * 65535.0f + 0.5f;
      v = v < 0.0f ? 0.0f : (v > 65535.0f ? 65535.0f : v);
      rgba[(std::size_t{y} * w + x) * 4 + 3] = static_cast<std::uint16_t>(v);
    }
  }
  return true;
}

}  // namespace heif::ycc
