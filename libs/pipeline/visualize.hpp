// pipeline::visualize: diagnostic overlays drawn into a finished display
// image (RGBA8) in place: the selection of a point-colour sample, the HDR
// range of an HDR render, and the coverage of a mask in five views. Also
// the overlay request that travels with a render.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "color/matrix.hpp"
#include "pipeline/colorops.hpp"
#include "raster/image.hpp"

namespace pipeline::visualize {

enum class MaskView : std::uint8_t { Color = 0, ColorOnBw = 1, ImageOnBlack = 2, ImageOnWhite = 3, WhiteOnBlack = 4 };

// parse: "color", "colorOnBw", "imageOnBlack", "imageOnWhite" or
// "whiteOnBlack", exactly; next: the cycle through them.
std::optional<MaskView> parse(std::string_view name);
std::string_view name(MaskView v);
MaskView next(MaskView v);

// The overlay a render request asks for.
struct PointColorOverlay {
  std::uint8_t index = 0;
};
struct SpotsOverlay {
  std::uint8_t sensitivity = 0;
};
struct MaskOverlay {
  std::array<std::uint8_t, 3> color{};
  std::uint8_t opacity = 0;  // percent; above 100 counts as 100
  MaskView view = MaskView::Color;
  std::uint32_t id = 0;  // the mask's id, all 32 bits
};
struct AllMasksOverlay {
  std::array<std::uint8_t, 3> color{};
  std::uint8_t opacity = 0;
  MaskView view = MaskView::Color;
};
struct HdrOverlay {};
using Overlay = std::variant<std::monostate, PointColorOverlay, SpotsOverlay, MaskOverlay, AllMasksOverlay, HdrOverlay>;

// key: the overlay's 64-bit cache key (0 for none). For a Mask overlay
// the id's low 16 bits sit in the key's low bits and its high bits are
// mixed into the low 60 bits, so ids beyond 16 bits stay distinct.
std::uint64_t key(const Overlay& o);

// srgb_decode_table: byte → linear sRGB.
const std::array<float, 256>& srgb_decode_table();
// srgb_to_rec2020: linear sRGB → linear Rec.2020 as floats.
const color::Mat3F& srgb_to_rec2020();

// The row kernels; each rewrites one row of the display image.
void point_color_range(std::span<raster::Rgba8> row, const colorops::PointK& k);
// hdr_range: `values` is the float render (three per pixel) and `first` the
// index of the row's first pixel in it.
void hdr_range(std::span<raster::Rgba8> row, std::span<const float> values, std::size_t first,
               const std::array<float, 3>& weights);
void mask_view(std::span<raster::Rgba8> row, std::span<const float> mask, const std::array<float, 3>& color,
               float opacity, MaskView view);

// The same over a whole image (rows in parallel); a mask plane or float
// render of another size is a panic (the float render may be shorter: the
// pixels beyond its end stay).
void draw_point_color(raster::Image<raster::Rgba8>& img, const colorops::PointK& k);
void draw_hdr_range(raster::Image<raster::Rgba8>& img, std::span<const float> values,
                    const std::array<float, 3>& weights);
void draw_mask(raster::Image<raster::Rgba8>& img, const raster::Image<float>& mask, const std::array<float, 3>& color,
               float opacity, MaskView view);

}  // namespace pipeline::visualize

#include <memory>
#include <vector>

#include "develop/settings.hpp"

namespace pipeline::visualize {

// adjust_settings: for a point-colour overlay, the shown adjustment's
// shifts and variance are set to 0 (so the selection is not altered by the
// adjustment itself); true when it changed something.
bool adjust_settings(const Overlay& overlay, develop::settings::DevelopSettings& settings);
// mask_of: for a Mask overlay, the first mask with that id and at least one
// component.
const develop::settings::Mask* mask_of(const Overlay& overlay, const develop::settings::DevelopSettings& settings);

// apply draws the overlay into the finished display image: the point-colour
// selection, the spot finder (scale: the plan's scale), or the mask alpha
// planes (one for Mask, any number for AllMasks; planes of another size are
// passed over). None and Hdr draw nothing here.
void apply(raster::Image<raster::Rgba8>& image, const Overlay& overlay,
           const develop::settings::DevelopSettings& settings, double scale,
           const std::vector<std::shared_ptr<const raster::Image<float>>>& alphas);

}  // namespace pipeline::visualize
