// pipeline::automatic: measurements of a photo's source image that propose
// develop values: automatic tone (exposure and fixed companions), automatic
// white balance and the automatic black-and-white mix. They only compute
// values; writing them into the settings is the commands' business.
#pragma once

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "develop/settings.hpp"
#include "pipeline/output.hpp"
#include "pipeline/source.hpp"
#include "raster/image.hpp"

namespace pipeline::automatic {

using Rgb = std::array<float, 3>;

// cell_means: the mean colours (sum ÷ coverage) of the cells whose
// coverage (the first component of its triple) is above 1e-6, in order.
// Both lists come from the same area resampling of a colour image and its
// coverage image.
std::vector<Rgb> cell_means(const std::vector<Rgb>& sums, const std::vector<Rgb>& coverage);

// reduced_size: the size fitting within `box` × `box` (never enlarged).
std::pair<std::uint64_t, std::uint64_t> reduced_size(std::uint64_t w, std::uint64_t h, double box);

// ToneCells: the cells automatic tone averages, the mean colours of an
// image reduced to fit 512 × 512 (none without a finite pixel): measured
// once per image, the costly part of automatic tone, which a photo's
// settings do not change.
struct ToneCells {
  std::optional<std::vector<Rgb>> means;
};
ToneCells tone_cells(const raster::Image<raster::Rgb>& image);

// scene_log_mean: the mean log2 luminance relative to grey after white
// balance, or none without a finite pixel.
std::optional<double> scene_log_mean(const raster::Image<raster::Rgb>& image, const SourceInfo& info,
                                     const develop::settings::DevelopSettings& settings);
std::optional<double> scene_log_mean(const ToneCells& cells, const SourceInfo& info,
                                     const develop::settings::DevelopSettings& settings);
output::AutoTone auto_tone(const raster::Image<raster::Rgb>& image, const SourceInfo& info,
                           const develop::settings::DevelopSettings& settings);
// auto_tone of the image the cells were measured on.
output::AutoTone auto_tone(const ToneCells& cells, const SourceInfo& info,
                           const develop::settings::DevelopSettings& settings);
// auto_wb: (temperature, tint) of the near-neutral pixels.
std::pair<double, double> auto_wb(const raster::Image<raster::Rgb>& image, const SourceInfo& info);
develop::settings::BwMix auto_bw_mix(const raster::Image<raster::Rgb>& image, const SourceInfo& info,
                                     const develop::settings::DevelopSettings& settings);

}  // namespace pipeline::automatic
