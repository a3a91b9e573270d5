/*
 * Shrinks an image with a box filter, gathers statistics over the small copy and turns them into
 * slider values. Automatic tone runs in two stages: tone_cells averages the finite pixels into
 * cells without looking at the settings, then scene_log_mean applies white balance to those cells
 * and auto_tone maps the mean log luminance to exposure, so the cells can be reused when settings
 * change. The white balance and black-and-white measurements reduce the image themselves on each
 * call. Nothing is kept between calls.
 */
#include "pipeline/automatic.hpp"

#include <algorithm>
#include <cmath>

#include "color/cct.hpp"
#include "color/space.hpp"
#include "pipeline/colorops.hpp"
#include "pipeline/local.hpp"
#include "pipeline/wb.hpp"
#include "raster/resample.hpp"
#include "raw/color.hpp"

namespace pipeline::automatic {

namespace {

double round_half_away(double v) { return std::round(v); }

// When the resize gives no result, the full-size image is returned instead, so callers still
// measure something and must not assume that the result fits the box.
raster::Image<raster::Rgb> reduce(const raster::Image<raster::Rgb>& img, double box) {
  const auto [w, h] = reduced_size(img.width, img.height, box);
  auto r = raster::resample::resize(img, w, h, raster::resample::Kernel::Box);
  return r ? std::move(*r) : img;
}

// Rec. 2020 luminance weights, so the pixels must be linear Rec. 2020 values.
float lum(const Rgb& c) { return 0.2627f * c[0] + 0.678f * c[1] + 0.0593f * c[2]; }

// Carries over just the process and white balance, so that sliders such as exposure cannot feed
// back into the measurement that proposes them.
develop::settings::DevelopSettings wb_settings(const develop::settings::DevelopSettings& s) {
  develop::settings::DevelopSettings d;
  d.process = s.process;
  d.wb = s.wb;
  return d;
}

}  // namespace

std::vector<Rgb> cell_means(const std::vector<Rgb>& sums, const std::vector<Rgb>& coverage) {
  std::vector<Rgb> out;
  const std::size_t n = std::min(sums.size(), coverage.size());
  for (std::size_t i = 0; i < n; ++i) {
    const float c = coverage[i][0];
    // Written as a negation so that a NaN coverage is dropped along with the empty cells. For a
    // cell half covered by 0.18 grey the sum is 0.09 and the coverage 0.5, and the division gives
    // back 0.18.
    if (!(c > 1e-6f)) continue;
    out.push_back({sums[i][0] / c, sums[i][1] / c, sums[i][2] / c});
  }
  return out;
}

std::pair<std::uint64_t, std::uint64_t> reduced_size(std::uint64_t w, std::uint64_t h, double box) {
  const double ww = static_cast<double>(std::max<std::uint64_t>(w, 1)), hh = static_cast<double>(std::max<std::uint64_t>(h, 1));
  // The 1.0 stops small images from being enlarged. 6000 × 4000 in a box of 512 gives a scale of
  // 0.0853 and so 512 × 341; the outer maximum keeps a very thin side at one pixel.
  const double scale = std::min({box / ww, box / hh, 1.0});
  return {std::max<std::uint64_t>(static_cast<std::uint64_t>(round_half_away(ww * scale)), 1),
          std::max<std::uint64_t>(static_cast<std::uint64_t>(round_half_away(hh * scale)), 1)};
}

ToneCells tone_cells(const raster::Image<raster::Rgb>& image) {
  if (image.pixels.empty()) return {};
  bool any = false;
  raster::Image<raster::Rgb> colour = image;
  raster::Image<raster::Rgb> cover = raster::Image<raster::Rgb>::uninitialized(image.width, image.height);
  for (std::size_t i = 0; i < colour.pixels.size(); ++i) {
    const auto& c = colour.pixels[i];
    const bool ok = std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[2]);
    // Zeroed because one NaN or infinity would spread through its whole averaged cell. The
    // coverage image records the gap, and cell_means divides it out again.
    if (!ok) colour.pixels[i] = {0, 0, 0};
    cover.pixels[i] = ok ? Rgb{1, 1, 1} : Rgb{0, 0, 0};
    any = any || ok;
  }
  if (!any) return {};
  const auto [w, h] = reduced_size(image.width, image.height, 512.0);
  auto rc = raster::resample::resize(colour, w, h, raster::resample::Kernel::Box);
  auto rv = raster::resample::resize(cover, w, h, raster::resample::Kernel::Box);
  if (!rc || !rv) return {};
  std::vector<Rgb> sums(rc->pixels.begin(), rc->pixels.end()), cov(rv->pixels.begin(), rv->pixels.end());
  return ToneCells{cell_means(sums, cov)};
}

std::optional<double> scene_log_mean(const ToneCells& tone, const SourceInfo& info,
                                     const develop::settings::DevelopSettings& settings) {
  if (!tone.means) return std::nullopt;
  const std::vector<Rgb>& means = *tone.means;
  // The cells are laid out as an image one row high so that wb_gain can work on them in place;
  // their positions no longer matter here.
  raster::Image<raster::Rgb> cells{raster::Pixels<raster::Rgb>(means.begin(), means.end()), means.size(), 1};
  local::wb_gain(cells, local::wb_matrix_for(info, wb_settings(settings)), 1.0f);
  double sum = 0.0;
  std::uint64_t count = 0;
  for (const Rgb& c : cells.pixels) {
    // The floor keeps black or negative luminance finite, at about −17.5 stops. A NaN luminance
    // passes through std::max in this argument order and is skipped by the test below.
    const double v = std::log2(std::max(static_cast<double>(lum(c)), 1e-6) / 0.18);
    if (std::isfinite(v)) {
      sum += v;
      ++count;
    }
  }
  if (count == 0) return std::nullopt;
  return sum / static_cast<double>(count);
}

std::optional<double> scene_log_mean(const raster::Image<raster::Rgb>& image, const SourceInfo& info,
                                     const develop::settings::DevelopSettings& settings) {
  return scene_log_mean(tone_cells(image), info, settings);
}

output::AutoTone auto_tone(const ToneCells& cells, const SourceInfo& info,
                           const develop::settings::DevelopSettings& settings) {
  output::AutoTone t;
  if (const auto m = scene_log_mean(cells, info, settings)) {
    // A scene one stop above grey (m = 1) gets −0.41 − 0.58 = −0.99. The result is held to −2…3
    // and rounded to hundredths; without a measurement the field keeps its default.
    t.exposure = std::round(std::clamp(-0.41 * *m - 0.58, -2.0, 3.0) * 100.0) / 100.0;
  }
  t.contrast = 68;
  t.highlights = -66;
  t.shadows = 52;
  t.whites = 0;
  t.blacks = 0;
  t.vibrance = 30;
  t.saturation = 0;
  return t;
}

output::AutoTone auto_tone(const raster::Image<raster::Rgb>& image, const SourceInfo& info,
                           const develop::settings::DevelopSettings& settings) {
  return auto_tone(tone_cells(image), info, settings);
}

std::pair<double, double> auto_wb(const raster::Image<raster::Rgb>& image, const SourceInfo& info) {
  const raster::Image<raster::Rgb> small = reduce(image, 256.0);
  double acc[3] = {0, 0, 0}, total = 0.0;
  for (const Rgb& c : small.pixels) {
    const float y = lum(c);
    if (!(y >= 0.01f && y <= 2.0f)) continue;
    const float mx = std::max({c[0], c[1], c[2]}), mn = std::min({c[0], c[1], c[2]});
    // q is near 1 for greys and falls with saturation: (0.2, 0.1, 0.1) gives about 0.5, which
    // counts as 0.25 once squared.
    const double q = 1.0 - (mx - mn) / (mx + 1e-6);
    // The second factor is a tent over log luminance that peaks at 2^−2.5, about 0.18, and reaches
    // zero four stops to either side.
    const double w = q * q * (1.0 - std::min(std::abs((std::log2(y) + 2.5) * 0.25), 1.0));
    for (int k = 0; k < 3; ++k) acc[k] += w * c[static_cast<std::size_t>(k)];
    total += w;
  }
  // No pixel had weight, so the as-shot values are returned unrounded and unclamped.
  if (!(total > 0.0)) return {info.as_shot_temp, info.as_shot_tint};
  const std::array<double, 3> avg{acc[0] / total, acc[1] / total, acc[2] / total};
  std::optional<color::Xy> xy;
  if (info.scene_referred && info.camera_color && !info.relative_wb) {
    xy = raw::color::neutral_white(info.camera_color->data, avg, info.camera_color->developed_white);
  }
  if (!xy) {
    const color::Xy shot = color::cct::temp_tint_to_xy(info.as_shot_temp, info.as_shot_tint);
    const color::Vec3 xyz0 = color::RgbSpace::REC2020.to_xyz().apply({avg[0], avg[1], avg[2]});
    // Adapts the average from the D65 white of the working space to the as-shot white, so a
    // picture that is already neutral yields the as-shot temperature and tint again.
    const color::Vec3 xyz = color::bradford({0.3127, 0.329}, shot).apply(xyz0);
    const double sum = xyz[0] + xyz[1] + xyz[2];
    xy = sum > 0.0 ? color::Xy{xyz[0] / sum, xyz[1] / sum} : color::Xy{0.3127, 0.329};
  }
  const color::cct::TempTint tt = color::cct::xy_to_temp_tint(*xy);
  return {std::round(std::clamp(tt.temp, 2000.0, 50000.0)), std::round(std::clamp(tt.tint, -150.0, 150.0))};
}

develop::settings::BwMix auto_bw_mix(const raster::Image<raster::Rgb>& image, const SourceInfo& info,
                                     const develop::settings::DevelopSettings& settings) {
  raster::Image<raster::Rgb> small = reduce(image, 512.0);
  develop::settings::DevelopSettings d = wb_settings(settings);
  d.light = settings.light;
  // Exposure is applied as a gain of 2^exposure, because the band lightnesses are compared as they
  // will look after it.
  local::wb_gain(small, local::wb_matrix_for(info, d), static_cast<float>(std::exp2(settings.light.exposure)));
  double W[8] = {}, S[8] = {}, lsum = 0.0;
  for (const Rgb& c0 : small.pixels) {
    const Rgb c{std::max(c0[0], 0.0f), std::max(c0[1], 0.0f), std::max(c0[2], 0.0f)};
    const Rgb lab = colorops::to_oklab(c);
    const float C = std::sqrt(lab[1] * lab[1] + lab[2] * lab[2]);
    const float h = std::atan2(lab[2], lab[1]);
    lsum += lab[0];
    // Chroma of 0.2 or more counts fully. Below 0.01 the hue is too uncertain and the pixel adds
    // to the mean lightness alone.
    const float g = std::min(C / 0.2f, 1.0f);
    if (g >= 0.05f) {
      const auto w = colorops::band_weights(h);
      for (std::size_t i = 0; i < 8; ++i) {
        W[i] += g * w[i];
        S[i] += g * w[i] * lab[0];
      }
    }
  }
  double wsum = 0.0;
  for (double v : W) wsum += v;
  double v[8] = {};
  if (wsum > 0.0 && !small.pixels.empty()) {
    const double mean = lsum / static_cast<double>(small.pixels.size());
    for (std::size_t i = 0; i < 8; ++i) {
      // A band holding under 1% of the coloured weight stays at 0, which also avoids dividing by a
      // zero W[i].
      if (W[i] / wsum < 0.01) continue;
      // A band whose lightness lies 0.1 above the picture's mean gets +40; from a difference of
      // 0.15 the cap of 60 applies.
      v[i] = std::round(std::clamp((S[i] / W[i] - mean) * 400.0, -60.0, 60.0));
    }
  }
  develop::settings::BwMix m;
  m.red = v[0];
  m.orange = v[1];
  m.yellow = v[2];
  m.green = v[3];
  m.aqua = v[4];
  m.blue = v[5];
  m.purple = v[6];
  m.magenta = v[7];
  return m;
}

}  // namespace pipeline::automatic
