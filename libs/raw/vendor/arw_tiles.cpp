// Sony's tiled raws: lossless JPEG tiles whose four-component frames carry
// 2x2 mosaic blocks, and linear YCbCr tiles converted to RGB.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>

#include "base/parallel.hpp"
#include "raw/internal/reserve.hpp"
#include "raw/ljpeg.hpp"
#include "raw/tiffraw.hpp"
#include "raw/vendor/arw.hpp"

namespace raw::vendor::arw {

namespace {

// Bounds a tile's area before it is tripled, so that the product cannot wrap round to a small
// sample count.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// tile_area: the pixels of all tiles (they may reach past the image).
std::uint64_t tile_area(const std::vector<tiff::image::Chunk>& chunks) {
  std::uint64_t area = 0;
  // The sum stops at the 64-bit maximum instead of wrapping, and the width is widened first so
  // that the product is formed in 64 bits.
  for (const auto& c : chunks) area = base::ledger::sat_add(area, std::uint64_t{c.width} * c.height);
  return area;
}

}  // namespace

// Tiles are decoded in parallel, one slot each, then copied out one after another. Past the checks
// at the top, a bad tile does not fail the image: its area stays zero, and an error is returned
// only if no tile could be copied.
std::expected<raw::Samples<std::uint16_t>, RawError> read_quad_tiles(Bytes bytes, const tiff::image::ImageInfo& info) {
  auto n = tiffraw::check_image(bytes, info);
  if (!n) return std::unexpected(n.error());
  const auto chunks = info.chunks(bytes.size());
  // Every tile's frame, then the samples they are copied into.
  if (auto ok = internal::hold_decode(info.width, info.height, 2 * tile_area(chunks) + 2 * *n); !ok)
    return std::unexpected(ok.error());
  std::vector<std::expected<ljpeg::Frame, RawError>> frames(chunks.size(),
                                                            std::unexpected(RawError::corrupt("no decodable tiles")));
  // Each piece writes only its own slot of frames, so no lock is needed. Errors wait in the slots
  // until the copy loop reads them in tile order.
  base::parallel_for_each(chunks.size(), [&](std::size_t i) {
    const auto& c = chunks[i];
    auto data = tiff::image::chunk_bytes(bytes, c);
    if (!data) {
      frames[i] = std::unexpected(RawError::corrupt("tile offset past end of file"));
      return;
    }
    const std::uint64_t area = static_cast<std::uint64_t>(c.width) * c.height;
    // A four-component frame at half the tile's width and height has as many samples as the tile
    // has pixels: 512×512 gives 256×256×4 = 262144. Small tiles are raised to 65536, so 128×128
    // passes that and not 16384.
    auto f = ljpeg::decode(*data, static_cast<std::size_t>(std::max<std::uint64_t>(area, 65536)));
    // The copy loop indexes samples up to width × height × 4 - 1 without a check of its own, so a
    // short frame must be turned away here. A failed decode skips this test and is stored with its
    // own error below.
    if (f && (f->components != 4 || f->samples.size() < f->width * f->height * 4)) {
      frames[i] = std::unexpected(RawError::corrupt(
          "lossless ARW tile: " + std::to_string(f->samples.size()) + " samples in a " + std::to_string(f->width) +
          "\u00d7" + std::to_string(f->height) + "\u00d7" + std::to_string(f->components) + " frame"));
      return;
    }
    frames[i] = std::move(f);
  });
  auto out = raw::zeroed_samples<std::uint16_t>(static_cast<std::size_t>(*n));
  std::optional<RawError> first_error;
  bool copied = false;
  const std::size_t w = info.width, h = info.height;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (!frames[i]) {
      // Keeps the error of the lowest-numbered bad tile, whichever thread finished first.
      if (!first_error) first_error = frames[i].error();
      continue;
    }
    const ljpeg::Frame& f = *frames[i];
    const std::size_t x0 = chunks[i].left, y0 = chunks[i].top;
    for (std::size_t r = 0; r < f.height; ++r)
      for (std::size_t col = 0; col < f.width; ++col)
        for (std::size_t c = 0; c < 4; ++c) {
          // Bit 0 of c picks the column of the 2x2 block and bit 1 the row. In a tile at left 512,
          // top 0, the sample r = 1, col = 3, c = 2 lands at x = 518, y = 3.
          const std::size_t x = x0 + 2 * col + (c & 1), y = y0 + 2 * r + (c >> 1);
          if (x < w && y < h) out[y * w + x] = f.samples[(r * f.width + col) * 4 + c];
        }
    copied = true;
  }
  if (copied) return out;
  // The fallback message serves an image with no tiles, where no slot could hold an error.
  return std::unexpected(first_error.value_or(RawError::corrupt("no decodable tiles")));
}

// Stricter than the mosaic reader: one bad tile fails the whole image. Layout, first frame header
// and colour tags are checked before the info_only return, so that mode reports their errors too,
// but gives back empty samples.
std::expected<raw::Samples<std::uint16_t>, RawError> read_ycbcr_tiles(Bytes bytes, const tiff::image::ImageInfo& info,
                                                                     const tiff::Ifd& raw, bool info_only) {
  auto n = tiffraw::check_image(bytes, info);
  if (!n) return std::unexpected(n.error());
  if (info.samples_per_pixel != 3 || info.planar_configuration != 1 || !info.tiled())
    return std::unexpected(RawError::unsupported("Sony linear YCbCr tile layout"));
  const auto chunks = info.chunks(bytes.size());
  if (chunks.empty() || chunks[0].offset >= bytes.size())
    return std::unexpected(RawError::corrupt("missing YCbCr tile"));
  if (auto fi = ljpeg::frame_info_subsampled(*tiff::image::chunk_bytes(bytes, chunks[0])); !fi)
    return std::unexpected(fi.error());

  std::array<double, 3> c{0.299, 0.587, 0.114};
  if (auto v = raw.f64s(529)) {
    if (v->size() != 3) return std::unexpected(RawError::corrupt("YCbCr coefficients"));
    // Every weight must be above zero because green is found by dividing by the middle one.
    const bool ok = std::all_of(v->begin(), v->end(), [](double x) { return std::isfinite(x) && x > 0 && x < 1; }) &&
                    std::abs((*v)[0] + (*v)[1] + (*v)[2] - 1) <= 0.001;
    if (!ok) return std::unexpected(RawError::corrupt("invalid YCbCr coefficients"));
    c = {(*v)[0], (*v)[1], (*v)[2]};
  }
  std::array<double, 6> ref{0, 16383, 16384, 16384, 16384, 16384};
  if (auto v = raw.f64s(532)) {
    if (v->size() != 6) return std::unexpected(RawError::corrupt("YCbCr reference levels"));
    const auto& r = *v;
    // The conversion below does not scale luma, so only the range 0 to 16383 is accepted. Each
    // chroma pair must agree, since only its first value is used as the zero point.
    const bool ok = std::all_of(r.begin(), r.end(), [](double x) { return std::isfinite(x) && x >= 0 && x <= 65535; }) &&
                    r[0] == 0 && r[1] == 16383 && r[2] == r[3] && r[4] == r[5];
    if (!ok) return std::unexpected(RawError::unsupported("Sony YCbCr reference levels"));
    std::copy(r.begin(), r.end(), ref.begin());
  }
  if (info_only) return raw::Samples<std::uint16_t>{};

  // Every tile's planes (a full luma plane, two subsampled chroma ones),
  // then the RGB samples they are converted into.
  if (auto ok = internal::hold_decode(info.width, info.height, 4 * tile_area(chunks) + 2 * *n); !ok)
    return std::unexpected(ok.error());
  std::vector<std::optional<ljpeg::FrameSubsampled>> frames(chunks.size());
  std::atomic<bool> failed{false};
  std::mutex lock;
  std::optional<RawError> error;
  base::parallel_for_each(chunks.size(), [&](std::size_t i) {
    if (failed.load(std::memory_order_relaxed)) return;
    // With several bad tiles the error kept is the first to arrive, not that of the lowest tile.
    // The flag only lets tiles not yet started skip their work.
    auto fail = [&](RawError e) {
      std::lock_guard g(lock);
      if (!error) error = std::move(e);
      failed = true;
    };
    const auto& ch = chunks[i];
    auto data = tiff::image::chunk_bytes(bytes, ch);
    if (!data) return fail(RawError::corrupt("YCbCr tile outside file"));
    const std::uint64_t area = static_cast<std::uint64_t>(ch.width) * ch.height;
    if (area > kU64Max / 3) return fail(RawError::limit("tile too large"));
    auto f = ljpeg::decode_subsampled(*data, static_cast<std::size_t>(area * 3), false);
    if (!f) return fail(f.error());
    // An exact match is required, because the conversion takes its strides from the frame but its
    // place from the tile.
    if (f->width != ch.width || f->height != ch.height) return fail(RawError::corrupt("Sony YCbCr tile dimensions"));
    frames[i] = std::move(*f);
  });
  // Past this point every slot is filled, which the unchecked dereference in the loop below relies
  // on.
  if (error) return std::unexpected(*error);

  auto out = raw::zeroed_samples<std::uint16_t>(static_cast<std::size_t>(*n));
  const std::size_t w = info.width, h = info.height;
  auto store = [](double v) {
    const double r = std::round(v);
    return static_cast<std::uint16_t>(r < 0 ? 0 : r > 65535 ? 65535 : r);
  };
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto& f = *frames[i];
    const std::size_t x0 = chunks[i].left, y0 = chunks[i].top;
    // Besides skipping tiles outside the image, this keeps the unsigned subtractions on the next
    // line from wrapping.
    if (x0 >= w || y0 >= h) continue;
    const std::size_t rows = std::min(h - y0, f.height), cols = std::min(w - x0, f.width);
    const std::size_t half = f.width / 2;
    for (std::size_t j = 0; j < rows; ++j)
      for (std::size_t x = 0; x < cols; ++x) {
        const double y = f.planes[0][j * f.width + x];
        // Two neighbouring pixels share a chroma sample, and so do v_factor rows. With width 8 and
        // v_factor 2, pixel x = 5 of row 3 uses 1 × 4 + 2 = 6.
        const std::size_t k = (j / f.v_factor) * half + x / 2;
        const double cb = f.planes[1][k] - ref[2], cr = f.planes[2][k] - ref[4];
        const double r = y + (2 - 2 * c[0]) * cr;
        const double b = y + (2 - 2 * c[2]) * cb;
        // Solves the luma equation for green from the unrounded red and blue. With the default
        // weights, y = 1000, cb = 0 and cr = 100 give red 1140.2, blue 1000 and green 928.6,
        // stored as 1140, 929 and 1000.
        const double g = (y - c[0] * r - c[2] * b) / c[1];
        std::uint16_t* p = out.data() + ((y0 + j) * w + x0 + x) * 3;
        p[0] = store(r);
        p[1] = store(g);
        p[2] = store(b);
      }
  }
  return out;
}

}  // namespace raw::vendor::arw
