// CRX planes and the Bayer mosaic: each tile's four colour planes are decoded
// in parallel (one lossless band, or ten wavelet bands put back together by
// the inverse transform) and interleaved into the mosaic.
#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <string>

#include "base/parallel.hpp"
#include "raw/internal/bound.hpp"
#include "raw/internal/reserve.hpp"
#include "raw/vendor/crx.hpp"

namespace raw::vendor::crx {

namespace {

RawError corrupt(const std::string& what) { return RawError::corrupt("Canon CRX: " + what); }

// coded is a band's bytes without its padding.
std::expected<Bytes, RawError> coded(Bytes sample, const Subband& band) {
  if (band.padding > band.end || band.start > band.end - band.padding)
    return std::unexpected(corrupt("band padding exceeds its size"));
  if (band.end - band.padding > sample.size()) return std::unexpected(corrupt("band data outside sample"));
  return sample.subspan(static_cast<std::size_t>(band.start), static_cast<std::size_t>(band.end - band.padding - band.start));
}

struct BandSize {
  std::size_t width = 0, height = 0;
};

// detail_band tries the decode widths w, w + 1 and w + 2 and keeps the first
// that decodes cleanly, cut back to w columns.
std::expected<std::vector<std::int32_t>, RawError> detail_band(Bytes bytes, std::size_t index, BandSize size) {
  // Rules out a wrap in size.width + extra for the largest extra of 2.
  if (size.width > std::numeric_limits<std::size_t>::max() - 2) return std::unexpected(RawError::limit("CRX band width"));
  for (std::size_t extra = 0; extra <= 2; ++extra) {
    const std::size_t w = size.width + extra;
    // A width that would need more than 50000000 values is skipped, not reported. For a width of 0
    // the product is 0 and the subtraction wraps to the largest value, so that width is skipped
    // too. high_band has no size check of its own and relies on this one.
    if (size.height != 0 && (w > std::numeric_limits<std::size_t>::max() / size.height || w * size.height - 1 > 49999999))
      continue;
    auto values = high_band(bytes, w, size.height);
    // A stop ends the search at once; other errors mean only that this width did not fit, and the
    // next one is tried. A wrong width shows up as an entropy error or as bits left over in
    // Bits::finish.
    if (!values && internal::is_stop(values.error())) return values;
    if (!values) continue;
    if (extra == 0) return values;
    // The surplus columns sit at the right end of each decoded row, so each row keeps its first
    // size.width values.
    std::vector<std::int32_t> cut;
    cut.reserve(size.width * size.height);
    for (std::size_t r = 0; r < size.height; ++r) {
      auto row = values->begin() + static_cast<std::ptrdiff_t>(r * w);
      cut.insert(cut.end(), row, row + static_cast<std::ptrdiff_t>(size.width));
    }
    return cut;
  }
  return std::unexpected(RawError::corrupt("Canon CRX band " + std::to_string(index) +
                                           ": unsupported geometry or corrupt entropy"));
}

}  // namespace

// Works from the finest level to the coarsest, each level splitting the low band of the one
// before. Level 1 fills slots 7 to 9, level 2 slots 4 to 6, level 3 slots 1 to 3, and slot 0 takes
// the last low band. A 100 x 80 plane without neighbours gives 50 x 40 three times, 25 x 20 three
// times, then 12 x 10, 13 x 10, 12 x 10, and 13 x 10 for slot 0.
std::array<std::pair<std::size_t, std::size_t>, 10> band_sizes(std::size_t w, std::size_t h, bool left, bool right) {
  const std::size_t n = (left ? 1 : 0) + (right ? 1 : 0);
  std::array<std::pair<std::size_t, std::size_t>, 10> out{};
  for (std::size_t level = 1; level <= 3; ++level) {
    // Only widths grow at tile borders; heights ignore neighbours. For w = 100 a right neighbour
    // makes both the low and high widths 51, while a left neighbour alone makes the high width 51
    // and leaves the low width at 50.
    const std::size_t lw = right ? w / 2 + 1 : (w + 1) / 2, lh = (h + 1) / 2;
    const std::size_t hw = w / 2 + n, hh = h / 2;
    const std::size_t first = 1 + 3 * (3 - level);
    out[first] = {hw, lh};
    out[first + 1] = {lw, hh};
    out[first + 2] = {hw, hh};
    if (level == 3) out[0] = {lw, lh};
    w = lw;
    h = lh;
  }
  return out;
}

namespace {

std::expected<std::vector<std::int32_t>, RawError> wavelet_plane(Bytes sample, const Params& p, const Tile& tile,
                                                                 const Plane& plane) {
  const std::size_t w = static_cast<std::size_t>(tile.width / 2), h = static_cast<std::size_t>(tile.height / 2);
  // These flags say whether another tile adjoins on that side. band_sizes and reconstruct must get
  // the same pair, since the band widths depend on it.
  const bool left = tile.x > 0, right = tile.x + tile.width < p.width;
  std::array<BandSize, 10> sizes;
  const auto geometry = band_sizes(w, h, left, right);
  for (std::size_t b = 0; b < sizes.size(); ++b) sizes[b] = {geometry[b].first, geometry[b].second};
  // The loop below indexes plane.bands by the ten sizes, so the count has to match first.
  if (plane.bands.size() != sizes.size()) return std::unexpected(crx_wavelet::corrupt());
  std::vector<crx_wavelet::Band> bands;
  bands.reserve(sizes.size());
  for (std::size_t b = 0; b < sizes.size(); ++b) {
    auto bytes = coded(sample, plane.bands[b]);
    if (!bytes) return std::unexpected(bytes.error());
    // Band 0, the low band, is coded like a lossless plane and at its exact width; only the nine
    // detail bands go through the width search.
    auto values = b == 0 ? lossless_plane(*bytes, sizes[b].width, sizes[b].height) : detail_band(*bytes, b, sizes[b]);
    if (!values) return std::unexpected(values.error());
    auto factor = step(plane.bands[b]);
    if (!factor) return std::unexpected(factor.error());
    if (auto ok = dequantise(*values, *factor); !ok) return std::unexpected(ok.error());
    bands.push_back({std::move(*values), sizes[b].width, sizes[b].height});
  }
  return crx_wavelet::reconstruct(bands, w, h, 3, left, right);
}

}  // namespace

namespace {

std::expected<std::vector<std::int32_t>, RawError> plane_values(Bytes sample, const Params& p, const Tile& tile,
                                                                std::size_t index) {
  if (index >= tile.planes.size()) return std::unexpected(corrupt("missing lossless band"));
  const Plane& pl = tile.planes[index];
  // plane runs inside the parallel loop of decode, so a failed allocation is turned into an error
  // value here.
  try {
    if (p.levels == 0) {
      if (pl.bands.empty()) return std::unexpected(corrupt("missing lossless band"));
      auto bytes = coded(sample, pl.bands[0]);
      if (!bytes) return std::unexpected(bytes.error());
      return lossless_plane(*bytes, static_cast<std::size_t>(tile.width / 2), static_cast<std::size_t>(tile.height / 2));
    }
    return wavelet_plane(sample, p, tile, pl);
  } catch (const std::bad_alloc&) {
    return std::unexpected(RawError::limit("CRX coefficient allocation"));
  }
}

}  // namespace

std::expected<std::vector<std::int32_t>, RawError> plane(Bytes sample, const Params& p, const Tile& tile,
                                                        std::size_t index) {
  auto values = plane_values(sample, p, tile, index);
  // Corrupt texts of the transform carry no codec name of their own.
  if (!values && values.error().kind() == RawError::Kind::Corrupt && !values.error().detail().starts_with("Canon CRX"))
    return std::unexpected(corrupt(values.error().detail()));
  return values;
}

std::expected<raw::Samples<std::uint16_t>, RawError> decode(Bytes sample, const Params& p) {
  auto tiles = prepare(sample, p);
  if (!tiles) return std::unexpected(tiles.error());
  // The samples, and a tile's four planes of 32-bit values with, for a
  // wavelet coding, each plane's bands and their rows as they are decoded
  // side by side (a pixel of the largest tile; measured).
  const std::uint64_t kTileBytes = p.levels == 0 ? 5 : 11;
  std::uint64_t largest = 0;
  for (const Tile& tile : *tiles) largest = std::max<std::uint64_t>(largest, std::uint64_t{tile.width} * tile.height);
  // Asked before any plane is decoded. A single lossless tile of 6000 x 4000 asks for 48000000 + 5
  // * 24000000 = 168000000 bytes.
  if (auto ok = internal::hold_decode(p.width, p.height, 2 * std::uint64_t{p.width} * p.height + kTileBytes * largest);
      !ok)
    return std::unexpected(ok.error());
  raw::Samples<std::uint16_t> mosaic;
  // For 14 bits centre is 8192 and top is 16383.
  const std::int64_t centre = std::int64_t{1} << (p.bits - 1), top = (std::int64_t{1} << p.bits) - 1;
  for (const Tile& tile : *tiles) {
    // Called for its checks alone: a bad map fails the decode before the tile's planes are
    // started, and the values are not kept.
    if (auto qp = tile_qp(sample, tile); !qp) return std::unexpected(qp.error());
    std::vector<std::expected<std::vector<std::int32_t>, RawError>> planes(tile.planes.size(),
                                                                           std::unexpected(corrupt("missing lossless band")));
    // Each call writes only its own slot, so the slots need no lock. Errors are looked at after
    // the loop, in plane order, so the lowest failing plane is the one reported.
    base::parallel_for_each(planes.size(), [&](std::size_t i) { planes[i] = plane(sample, p, tile, i); });
    const std::size_t half = static_cast<std::size_t>(tile.width / 2);
    for (std::size_t i = 0; i < planes.size(); ++i) {
      // A stop is passed on untouched; what remains is wrapped as corrupt with the tile and plane
      // it came from.
      if (!planes[i] && internal::is_stop(planes[i].error())) return std::unexpected(planes[i].error());
      if (!planes[i])
        return std::unexpected(RawError::corrupt("Canon CRX tile (" + std::to_string(tile.x) + ", " +
                                                 std::to_string(tile.y) + "), plane " + std::to_string(i) + ": " +
                                                 planes[i].error().message()));
    }
    if (mosaic.empty()) {
      try {
        mosaic = raw::zeroed_samples<std::uint16_t>(std::size_t{p.width} * p.height);
      } catch (const std::bad_alloc&) {
        return std::unexpected(RawError::limit("CRX sample allocation"));
      }
    }
    for (std::size_t i = 0; i < planes.size(); ++i) {
      const std::vector<std::int32_t>& values = *planes[i];
      // Planes 0 to 3 land on the top left, top right, bottom left and bottom right pixel of each
      // 2 x 2 cell. In a tile at (0, 0) with half = 4, value 5 of plane 3 goes to row 1 + 2 * 1 =
      // 3, column 1 + 2 * 1 = 3.
      const std::size_t row0 = static_cast<std::size_t>(tile.y) + i / 2, col0 = static_cast<std::size_t>(tile.x) + i % 2;
      for (std::size_t k = 0; k < values.size(); ++k) {
        const std::size_t y = row0 + 2 * (k / half), x = col0 + 2 * (k % half);
        std::int64_t v = std::int64_t{values[k]} + centre;
        // Quantised wavelet data can overshoot the range a little and is clamped. A lossless value
        // out of range is left alone, so the next test rejects it as corrupt.
        if (p.levels > 0) v = std::clamp<std::int64_t>(v, 0, top);
        if (v < 0 || v > 65535 || v > top) return std::unexpected(corrupt("decoded sample outside its bit depth"));
        // Must come before the write, as it is what keeps the index inside the mosaic.
        if (y >= p.height || x >= p.width) return std::unexpected(corrupt("tile writes outside image"));
        mosaic[y * p.width + x] = static_cast<std::uint16_t>(v);
      }
    }
  }
  return mosaic;
}

}  // namespace raw::vendor::crx
