/*
 * Turns the mask images of a TIFF into values on one 0..65535 scale and resamples them for a crop
 * of the image. semantic_masks picks the IFDs and hands each to read_mask, which decodes the
 * samples and brings floats and integers of 1 to 16 bits to that scale. Later, developed lays an
 * output grid over the crop, converts each pixel centre to frame pixels and asks value_at for the
 * blend there. Its rows share only the mask, which they read and do not change.
 */
#include "raw/semantic.hpp"

#include <algorithm>
#include <cmath>

#include "raw/tiffraw.hpp"
#include "tiff/image.hpp"

namespace raw::semantic {

namespace {

constexpr std::uint16_t kSemanticName = 52526;
constexpr std::uint16_t kSemanticInstanceId = 52528;
constexpr std::uint16_t kMaskSubArea = 52536;
constexpr std::size_t kMaxMasks = 16;

// round_half_away of a finite, non-negative double.
double round_half_away(double v) { return std::floor(v + 0.5); }

}  // namespace

// The finite test comes first because clamp would turn infinity into 1 and pass NaN on to the
// integer cast. 0.5 gives 32767.5, stored as 32768.
std::uint16_t float_to_mask(float v) {
  if (!std::isfinite(v)) return 0;
  const float c = std::clamp(v, 0.0f, 1.0f);
  const double r = std::round(static_cast<double>(c) * 65535.0);
  return static_cast<std::uint16_t>(std::min(r, 65535.0));
}

float SemanticMask::value_at(double x, double y) const {
  if (width == 0) return 0.0f;
  if (mask_area) {
    x -= mask_area->left;
    y -= mask_area->top;
  }
  const auto w = static_cast<double>(width);
  const auto h = static_cast<double>(height);
  // Both borders count as inside, and the negated test also turns away NaN. A zero height must
  // stop here, before height - 1 wraps below.
  if (!(x >= 0.0 && x <= w && y >= 0.0 && y <= h) || height == 0) return 0.0f;
  // Centres lie at +0.5, so the outer half pixel is held at the first sample: x = 0.25 gives fx =
  // 0.
  const double fx = std::max(x - 0.5, 0.0);
  const double fy = std::max(y - 0.5, 0.0);
  const auto x0 = static_cast<std::size_t>(fx);
  const auto y0 = static_cast<std::size_t>(fy);
  // At x = width = 100, fx is 99.5 and both neighbours clamp to column 99, so no read runs past
  // the row's end.
  const std::size_t xa = std::min(x0, width - 1), xb = std::min(x0 + 1, width - 1);
  const std::size_t ya = std::min(y0, height - 1), yb = std::min(y0 + 1, height - 1);
  auto v = [&](std::size_t xx, std::size_t yy) {
    const std::size_t i = yy * width + xx;
    return i < values.size() ? static_cast<float>(values[i]) / 65535.0f : 0.0f;
  };
  const auto tx = static_cast<float>(fx - static_cast<double>(x0));
  const auto ty = static_cast<float>(fy - static_cast<double>(y0));
  const float top = v(xa, ya) + (v(xb, ya) - v(xa, ya)) * tx;
  const float bottom = v(xa, yb) + (v(xb, yb) - v(xa, yb)) * tx;
  return top + (bottom - top) * ty;
}

std::optional<raster::Image<std::uint8_t>> SemanticMask::developed(std::size_t full_width, std::size_t full_height,
                                                                   const Rect& crop) const {
  const Rect c = crop.clipped(full_width, full_height);
  if (c.width == 0 || c.height == 0 || width == 0 || height == 0) return std::nullopt;
  const double fw = mask_area ? mask_area->frame_width : static_cast<double>(width);
  const double fh = mask_area ? mask_area->frame_height : static_cast<double>(height);
  // Frame pixels per sensor pixel: a 500-wide mask without an area on a 4000-wide image gives
  // 0.125, so a 2000-wide crop becomes 250 pixels.
  const double sx = fw / static_cast<double>(full_width);
  const double sy = fh / static_cast<double>(full_height);
  auto out_size = [](double scaled, double cap) {
    double n = round_half_away(scaled);
    // A 3-pixel crop at 0.125 rounds to 0 and is raised to 1.
    if (!(n >= 1.0)) n = 1.0;
    return std::min(n, cap);
  };
  const double ow = out_size(sx * static_cast<double>(c.width), std::max(fw, static_cast<double>(width)));
  const double oh = out_size(sy * static_cast<double>(c.height), std::max(fh, static_cast<double>(height)));
  // The product is tested as a double, before the casts and the allocation.
  if (ow * oh > static_cast<double>(kMaxMaskPixels)) return std::nullopt;
  const auto W = static_cast<std::size_t>(ow);
  const auto H = static_cast<std::size_t>(oh);
  // The steps come from the rounded size so that the output spans the crop exactly: 1500 rows in
  // 188 outputs step by about 7.98, not 8.
  const double step_x = static_cast<double>(c.width) / ow;
  const double step_y = static_cast<double>(c.height) / oh;
  auto out = raster::Image<std::uint8_t>::filled(W, H, 0);
  raster::par_rows(out.pixels, W, [&](std::uint64_t j, std::span<std::uint8_t> row) {
    const double Y = (static_cast<double>(c.y) + (static_cast<double>(j) + 0.5) * step_y) * sy;
    for (std::size_t i = 0; i < row.size(); ++i) {
      const double X = (static_cast<double>(c.x) + (static_cast<double>(i) + 0.5) * step_x) * sx;
      const float v = value_at(X, Y) * 255.0f;
      if (!(v > 0.0f)) {
        row[i] = 0;
      } else {
        row[i] = static_cast<std::uint8_t>(std::min(std::round(v), 255.0f));
      }
    }
  });
  return out;
}

std::optional<SemanticMask> read_mask(std::span<const std::uint8_t> file, const tiff::Ifd& ifd,
                                      tiff::ByteOrder order) {
  SemanticMask m;
  auto name = ifd.string(kSemanticName);
  if (!name || name->empty()) return std::nullopt;
  m.name = std::move(*name);
  auto info = ifd.image();
  if (!info || info->samples_per_pixel != 1 || info->bits_per_sample.empty()) return std::nullopt;
  const std::uint64_t pixels = std::uint64_t{info->width} * info->height;
  if (pixels == 0 || pixels > kMaxMaskPixels) return std::nullopt;
  auto data = tiffraw::read_image(file, *info, order == tiff::ByteOrder::Big, tiffraw::Packing::MsbFirst);
  if (!data) return std::nullopt;
  if (const auto* f = std::get_if<Samples<float>>(&*data)) {
    m.values.reserve(f->size());
    for (float v : *f) m.values.push_back(float_to_mask(v));
  } else {
    const auto& u = std::get<Samples<std::uint16_t>>(*data);
    const unsigned bits = info->bits_per_sample[0];
    if (bits < 1 || bits > 16) return std::nullopt;
    m.values.reserve(u.size());
    const std::uint32_t top = (1u << bits) - 1u;
    for (std::uint16_t v : u) {
      if (bits == 16) {
        m.values.push_back(v);
      } else {
        // Scales to 65535 with rounding in integers: for 4 bits top is 15, and 7 gives 917505 / 30
        // = 30583. The range check on bits keeps top from being 0.
        const std::uint64_t scaled = (std::uint64_t{v} * 65535 * 2 + top) / (2 * std::uint64_t{top});
        m.values.push_back(static_cast<std::uint16_t>(std::min<std::uint64_t>(scaled, 65535)));
      }
    }
  }
  if (m.values.size() != pixels) return std::nullopt;
  m.width = info->width;
  m.height = info->height;
  if (auto area = ifd.u64s(kMaskSubArea); area && area->size() == 4) {
    const std::uint64_t top = (*area)[0], left = (*area)[1], fw = (*area)[2], fh = (*area)[3];
    // Huge values of left or top could wrap the sums, but the 32-bit tests in the same condition
    // reject them. A failed area is dropped and the mask is kept.
    if (fw <= 0xFFFFFFFFu && fh <= 0xFFFFFFFFu && fw != 0 && left + m.width <= fw && top + m.height <= fh &&
        top <= 0xFFFFFFFFu && left <= 0xFFFFFFFFu) {
      m.mask_area = MaskArea{static_cast<std::uint32_t>(top), static_cast<std::uint32_t>(left),
                             static_cast<std::uint32_t>(fw), static_cast<std::uint32_t>(fh)};
    }
  }
  if (auto id = ifd.string(kSemanticInstanceId); id && !id->empty()) m.instance_id = std::move(*id);
  return m;
}

std::vector<SemanticMask> semantic_masks(std::span<const std::uint8_t> bytes) {
  std::vector<SemanticMask> out;
  auto t = tiff::Tiff::parse(bytes);
  if (!t) return out;
  std::size_t seen = 0;
  for (const tiff::Ifd* ifd : t->all_ifds()) {
    const bool mask = ifd->u16(262) == std::optional<std::uint16_t>(52527) ||
                      ifd->u32(254) == std::optional<std::uint32_t>(65540);
    if (!mask) continue;
    // Candidates are counted before decoding, so the seventeenth ends the walk even if earlier
    // ones were rejected.
    if (seen++ >= kMaxMasks) break;
    if (auto m = read_mask(bytes, *ifd, t->order)) out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace raw::semantic
