/*
 * Paints diagnostic overlays over a finished RGBA8 image, replacing its pixels. The row kernels
 * rewrite one row each, and the draw_* functions run them over the whole image through
 * raster::par_rows, passing the row number on where a kernel must find its place in a second
 * plane. apply chooses the work from the alternative the variant holds, turns byte colours and
 * percentages into floats, and skips requests whose index or planes do not fit. adjust_settings
 * and mask_of look the request up in the develop settings instead of touching pixels, and key
 * packs it into one integer.
 */
#include "pipeline/visualize.hpp"

#include <algorithm>
#include <cmath>

#include "base/panic.hpp"
#include "color/space.hpp"
#include "pipeline/internal/kernel.hpp"

namespace pipeline::visualize {

namespace {

// The order must follow MaskView's values: parse casts a position here to the enum, and name uses
// the enum as a position.
constexpr std::array<std::string_view, 5> kNames = {"color", "colorOnBw", "imageOnBlack", "imageOnWhite",
                                                     "whiteOnBlack"};

// to_byte: nearest integer, halves away from zero, limited to 0 … 255; NaN 0.
std::uint8_t to_byte(float v) {
  // Written as a negated test so that NaN, which compares false with everything, also returns
  // here; converting it to an integer below would be undefined.
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(std::round(v));
}

// Weights the encoded bytes directly, without decoding to linear light. The weights add up to 1,
// so the result stays on the 0 … 255 scale.
float grey(const raster::Rgba8& p) { return 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2]; }

// One colour per doubling above 1.0, picked by hdr_range: values below 2, below 4, below 8, and
// everything from 8 up.
constexpr std::array<std::array<float, 3>, 4> kHdrColours = {
    {{255, 214, 92}, {255, 150, 40}, {235, 64, 52}, {214, 60, 210}}};

}  // namespace

std::optional<MaskView> parse(std::string_view n) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == n) return static_cast<MaskView>(i);
  }
  return std::nullopt;
}

// The modulo keeps a value cast from outside the enum within the array; 5 would read as "color".
std::string_view name(MaskView v) { return kNames[static_cast<std::size_t>(v) % kNames.size()]; }

MaskView next(MaskView v) { return static_cast<MaskView>((static_cast<int>(v) + 1) % 5); }

// The small overlays use separate ranges from 0x1000 up, while the mask overlays carry 3 or 5 in
// the top four bits. Below that tag the mask fields do not overlap: opacity from bit 44, colour in
// bits 20 to 43, view from bit 16, and the low half of the id in bits 0 to 15.
std::uint64_t key(const Overlay& o) {
  if (const auto* p = std::get_if<PointColorOverlay>(&o)) return 0x1000u + p->index;
  if (const auto* s = std::get_if<SpotsOverlay>(&o)) return 0x2000u + s->sensitivity;
  if (std::holds_alternative<HdrOverlay>(o)) return 0x4000u;
  auto rgb = [](const std::array<std::uint8_t, 3>& c) {
    return (static_cast<std::uint64_t>(c[0]) << 16) | (static_cast<std::uint64_t>(c[1]) << 8) | c[2];
  };
  if (const auto* m = std::get_if<MaskOverlay>(&o)) {
    // Limited as in apply, so that opacities 100 and 250, which draw the same picture, share a
    // key.
    const std::uint64_t op = std::min<std::uint64_t>(m->opacity, 100);
    const std::uint64_t low = m->id & 0xffffu, high = m->id >> 16;
    // Multiplying by an odd number modulo 2^60 maps different high halves to different values, so
    // two ids that differ only there get different keys when the other fields agree. An id below
    // 65536 has high 0, so mix is 0 and the plain layout remains.
    const std::uint64_t mix = (high * 0x9e3779b97f4a7c15ull) & ((1ull << 60) - 1);
    return (3ull << 60) |
           ((((op << 44) | (static_cast<std::uint64_t>(m->view) << 16) | low) + (rgb(m->color) << 20)) ^ mix);
  }
  if (const auto* a = std::get_if<AllMasksOverlay>(&o)) {
    const std::uint64_t op = std::min<std::uint64_t>(a->opacity, 100);
    return (5ull << 60) | (((op << 44) | (static_cast<std::uint64_t>(a->view) << 16)) + (rgb(a->color) << 20));
  }
  return 0;
}

const std::array<float, 256>& srgb_decode_table() {
  static const std::array<float, 256> t = [] {
    std::array<float, 256> out{};
    for (int i = 0; i < 256; ++i) {
      const float c = static_cast<float>(i) / 255.0f;
      // Bytes 0 to 10 take the straight segment (10 / 255 is about 0.0392); from 11 on the power
      // curve applies.
      out[static_cast<std::size_t>(i)] = c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
    }
    return out;
  }();
  return t;
}

const color::Mat3F& srgb_to_rec2020() {
  static const color::Mat3F m = color::RgbSpace::SRGB.to_space(color::RgbSpace::REC2020).to_f32();
  return m;
}

// Measures each pixel's lightness, chroma and hue in Oklab, then moves it between its grey and its
// own colour by the weight K: 1 keeps the bytes, 0 leaves pure grey. Alpha is not written.
void point_color_range(std::span<raster::Rgba8> row, const colorops::PointK& k) {
  const auto& dec = srgb_decode_table();
  const auto& m = srgb_to_rec2020();
  for (raster::Rgba8& p : row) {
    const auto lin = internal::mul(m, dec[p[0]], dec[p[1]], dec[p[2]]);
    const auto lab = colorops::to_oklab(lin);
    const float c = std::hypot(lab[1], lab[2]);
    const float h = std::atan2(lab[2], lab[1]);
    const float K = k.weight(lab[0], c, h);
    // Taken before the loop, which overwrites the channels it is computed from.
    const float y = grey(p);
    for (std::size_t i = 0; i < 3; ++i) p[i] = to_byte(y + (static_cast<float>(p[i]) - y) * K);
  }
}

void hdr_range(std::span<raster::Rgba8> row, std::span<const float> values, std::size_t first,
               const std::array<float, 3>& w) {
  for (std::size_t x = 0; x < row.size(); ++x) {
    const std::size_t i = first + x;
    // Pixel i needs 3 * (i + 1) floats. With 18 floats pixel 5 is the last one drawn, and pixel 6
    // keeps its bytes.
    if (values.size() < 3 * (i + 1)) continue;
    raster::Rgba8& p = row[x];
    const float v = w[0] * values[3 * i] + w[1] * values[3 * i + 1] + w[2] * values[3 * i + 2];
    const float g = 0.55f * grey(p);
    // Exactly 1.0 is not highlighted, and NaN fails the test too; both get the dimmed grey.
    if (v > 1.0f) {
      // Whole doublings above 1.0: 1.5 gives 0, 4.0 gives 2.
      const float s = std::trunc(std::log2(v));
      const std::size_t idx = internal::index_of(s, 3);
      for (std::size_t k = 0; k < 3; ++k) p[k] = to_byte(0.75f * kHdrColours[idx][k] + 0.25f * g);
    } else {
      const std::uint8_t b = to_byte(g);
      p[0] = p[1] = p[2] = b;
    }
  }
}

// Mask values are limited to 0 … 1 first. Opacity affects only the two colour views, and the
// output alpha is 255 in every view, whatever it was before.
void mask_view(std::span<raster::Rgba8> row, std::span<const float> mask, const std::array<float, 3>& color,
               float opacity, MaskView view) {
  if (mask.size() < row.size()) base::panic("mask_view: the mask row is shorter than the image row");
  for (std::size_t x = 0; x < row.size(); ++x) {
    raster::Rgba8& p = row[x];
    const float m = internal::clamp01(mask[x]);
    float r = p[0], g = p[1], b = p[2];
    switch (view) {
      case MaskView::ColorOnBw: {
        const float y = grey(p);
        r = g = b = y;
        // The grey pixel becomes the base that the Color case then tints.
        [[fallthrough]];
      }
      case MaskView::Color:
        r = r + (color[0] - r) * m * opacity;
        g = g + (color[1] - g) * m * opacity;
        b = b + (color[2] - b) * m * opacity;
        break;
      case MaskView::ImageOnBlack:
        r *= m;
        g *= m;
        b *= m;
        break;
      case MaskView::ImageOnWhite:
        // Fades to white as the mask drops: with m 0.5 a channel of 200 becomes 100 + 127.5,
        // stored as 228.
        r = r * m + (1.0f - m) * 255.0f;
        g = g * m + (1.0f - m) * 255.0f;
        b = b * m + (1.0f - m) * 255.0f;
        break;
      case MaskView::WhiteOnBlack:
        r = g = b = m * 255.0f;
        break;
    }
    p = {to_byte(r), to_byte(g), to_byte(b), 255};
  }
}

void draw_point_color(raster::Image<raster::Rgba8>& img, const colorops::PointK& k) {
  raster::par_rows(img.pixels, img.width, [&](std::uint64_t, std::span<raster::Rgba8> row) { point_color_range(row, k); });
}

void draw_hdr_range(raster::Image<raster::Rgba8>& img, std::span<const float> values,
                    const std::array<float, 3>& weights) {
  raster::par_rows(img.pixels, img.width, [&](std::uint64_t y, std::span<raster::Rgba8> row) {
    hdr_range(row, values, static_cast<std::size_t>(y * img.width), weights);
  });
}

void draw_mask(raster::Image<raster::Rgba8>& img, const raster::Image<float>& mask, const std::array<float, 3>& color,
               float opacity, MaskView view) {
  // Checked once before any row starts. The pixel counts are compared as well as the dimensions,
  // since the kernel indexes the buffers.
  if (mask.width != img.width || mask.height != img.height || mask.pixels.size() != img.pixels.size()) {
    base::panic("draw_mask: the mask plane's size differs from the image's");
  }
  raster::par_rows(img.pixels, img.width, [&](std::uint64_t y, std::span<raster::Rgba8> row) {
    mask_view(row, mask.row(y), color, opacity, view);
  });
}

}  // namespace pipeline::visualize

#include "raster/blur.hpp"

namespace pipeline::visualize {

// Returns false, leaving the settings alone, for another overlay, an index past the list, or an
// entry whose four values are already 0.
bool adjust_settings(const Overlay& overlay, develop::settings::DevelopSettings& s) {
  const auto* pc = std::get_if<PointColorOverlay>(&overlay);
  if (!pc || pc->index >= s.point_colors.size()) return false;
  auto& p = s.point_colors[pc->index];
  if (p.hue_shift == 0.0 && p.sat_shift == 0.0 && p.lum_shift == 0.0 && p.variance == 0.0) return false;
  p.hue_shift = p.sat_shift = p.lum_shift = p.variance = 0.0;
  return true;
}

// The result points into s.masks, so it lasts only as long as that vector stays unchanged. Masks
// without components are passed over even when their id matches.
const develop::settings::Mask* mask_of(const Overlay& overlay, const develop::settings::DevelopSettings& s) {
  const auto* m = std::get_if<MaskOverlay>(&overlay);
  if (!m) return nullptr;
  for (const auto& mask : s.masks) {
    if (mask.id == m->id && !mask.components.empty()) return &mask;
  }
  return nullptr;
}

void apply(raster::Image<raster::Rgba8>& img, const Overlay& overlay, const develop::settings::DevelopSettings& s,
           double scale, const std::vector<std::shared_ptr<const raster::Image<float>>>& alphas) {
  if (const auto* pc = std::get_if<PointColorOverlay>(&overlay)) {
    if (pc->index >= s.point_colors.size()) return;
    draw_point_color(img, colorops::PointK::make(s.point_colors[pc->index]));
    return;
  }
  if (const auto* sp = std::get_if<SpotsOverlay>(&overlay)) {
    if (img.pixels.empty()) return;
    // A separate brightness plane in 0 … 1, so the loop below can overwrite img while every pixel
    // is still judged by its original value.
    const raster::Image<float> y = img.map([](const raster::Rgba8& p) { return grey(p) / 255.0f; });
    const raster::Image<float> blurred =
        raster::blur::gaussian(y, static_cast<float>(std::max(0.006 * scale, 0.8)));
    const float t = 1.0f - static_cast<float>(std::min<int>(sp->sensitivity, 100)) / 100.0f;
    // Falls quadratically as sensitivity rises: 0 gives 0.21, 50 gives 0.06 and 100 gives 0.01.
    const float threshold = 0.2f * t * t + 0.01f;
    raster::par_rows(img.pixels, img.width, [&](std::uint64_t row, std::span<raster::Rgba8> px) {
      for (std::size_t x = 0; x < px.size(); ++x) {
        const std::size_t i = row * img.width + x;
        // The absolute difference marks details both brighter and darker than their surroundings.
        const bool hit = std::abs(y.pixels[i] - blurred.pixels[i]) > threshold;
        px[x] = hit ? raster::Rgba8{255, 255, 255, 255} : raster::Rgba8{0, 0, 0, 255};
      }
    });
    return;
  }
  auto draw = [&](const std::array<std::uint8_t, 3>& c, std::uint8_t opacity, MaskView view,
                  const raster::Image<float>& plane) {
    const float o = static_cast<float>(std::min<int>(opacity, 100)) / 100.0f;
    draw_mask(img, plane, {static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2])}, o, view);
  };
  auto fits = [&](const std::shared_ptr<const raster::Image<float>>& p) {
    return p && p->width == img.width && p->height == img.height && p->pixels.size() == img.pixels.size();
  };
  if (const auto* m = std::get_if<MaskOverlay>(&overlay)) {
    if (alphas.empty() || !fits(alphas.front())) return;
    draw(m->color, m->opacity, m->view, *alphas.front());
    return;
  }
  if (const auto* a = std::get_if<AllMasksOverlay>(&overlay)) {
    // Merges the fitting planes by their per-pixel maximum. The first is copied because the shared
    // planes are const; if none fits, the image stays as it is.
    std::optional<raster::Image<float>> combined;
    for (const auto& p : alphas) {
      if (!fits(p)) continue;
      if (!combined) {
        combined = *p;
        continue;
      }
      for (std::size_t i = 0; i < combined->pixels.size(); ++i) {
        const float v = p->pixels[i];
        // A NaN in the new plane is ignored, while a NaN already in combined is replaced, because
        // the negated comparison is true for it.
        if (!std::isnan(v) && !(v <= combined->pixels[i])) combined->pixels[i] = v;
      }
    }
    if (combined) draw(a->color, a->opacity, a->view, *combined);
  }
}

}  // namespace pipeline::visualize
