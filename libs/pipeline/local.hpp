// pipeline::local: the scene-linear preparation kernels between sampling and
// the finish stage: white balance, luminance and colour noise reduction
// rows, the self-guided filter and its fast subsampled form, the separable
// median, and the planes the finish reads (log luminance, tone base,
// clarity, texture, dehaze dark channel with its airlight), kept across
// renders in keyed slots so that a plane is recomputed only when its key
// changes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "develop/settings.hpp"
#include "pipeline/geometry.hpp"
#include "pipeline/prepared.hpp"
#include "pipeline/timing.hpp"

namespace pipeline::masks {
class Mattes;
}

namespace pipeline::local {

using color3 = std::array<float, 3>;
using Mat3F = std::array<std::array<float, 3>, 3>;

// log_lum: log2(max(Y, 1e-7) / 0.18) with Rec.2020 luminance (NaN Y counts
// as 1e-7).
float log_lum(const Rgb& c);
// dark_of: min(R, G, B), a NaN operand skipped.
float dark_of(const Rgb& c);
Plane log_lum_plane(const raster::Image<Rgb>& img);

// wb_gain rewrites every pixel as (M · c) · gain (or c · gain without a
// matrix), each channel then at least 0 (NaN gives 0).
void wb_gain(raster::Image<Rgb>& img, const std::optional<Mat3F>& m, float gain);
// luminance_nr_row: every pixel times 2^((F − L) · k).
void luminance_nr_row(std::span<Rgb> row, std::span<const float> L, std::span<const float> F, float k);
// color_nr_row: the pixel's luminance times the chromaticity moved towards
// its blurred copy by t, at least 0.
void color_nr_row(std::span<Rgb> row, std::span<const Rgb> C, std::span<const Rgb> Cb, float t);

// The self-guided filter (p is its own guide), means by Gaussian blurs of
// sigma r.
std::pair<Plane, Plane> guided_coeffs(const Plane& p, float r, float eps);
Plane guided_apply(const Plane& p, const Plane& A, const Plane& B);
Plane guided(const Plane& p, float r, float eps);
// guided_fast_step: floor(r / 3) clamped to 1 … 16.
std::uint32_t guided_fast_step(float r);
// guided_fast: the coefficients on a plane reduced by the step, enlarged
// back and applied to the full plane.
Plane guided_fast(const Plane& p, float r, float eps);

// median_row: the running median of radius r over a row (edges repeated),
// exact in the total order of floats.
void median_row(std::span<const float> src, std::span<float> dst, std::uint32_t r);
Plane transpose(const Plane& p);
// median_hv: the separable median (rows, then columns).
Plane median_hv(const Plane& p, std::uint32_t r);
// tone_base: guided_fast(median_hv(log_l, median), radius, 0.35) (without
// the median when its radius is 0).
Plane tone_base(const Plane& log_l, std::uint32_t median, float radius);
// airlight_of: the sample of rank min(n − 1, ⌊0.995 n⌋) in ascending total
// order, at least 0.05 (NaN gives 0.05); 1.0 without samples.
float airlight_of(std::vector<float> samples);
// airlight_samples: every seventh value of a plane, from the first.
std::vector<float> airlight_samples(const Plane& dark);

// ---- keyed plane slots

template <class K, class P>
struct Slot {
  std::optional<K> key;
  std::shared_ptr<const P> plane;
};

// plane_at: the slot's plane when its key equals `key`; otherwise `compute`
// (timed under `label`) makes a new one, which the slot keeps.
template <class K, class P, class F>
std::shared_ptr<const P> plane_at(Slot<K, P>& slot, const K& key, std::string_view label, F&& compute) {
  if (slot.plane && slot.key && *slot.key == key) return slot.plane;
  auto made = std::make_shared<const P>(timed(label, std::forward<F>(compute)));
  slot.key = key;
  slot.plane = made;
  return made;
}

struct BaseKey {
  std::uint32_t radius_bits = 0;
  develop::settings::Process process = develop::settings::Process::Current;
  std::uint32_t median = 0;
  bool operator==(const BaseKey&) const = default;
};

struct DarkSlot {
  std::shared_ptr<const Plane> plane;
  std::uint32_t key = 0;
  float airlight = 1.0f;
};

// Planes: one view's kept planes and the keys they were made for.
struct Planes {
  Slot<BaseKey, Plane> base;
  std::uint64_t nr_key = 0;
  std::uint64_t lin_key = 0;
  std::shared_ptr<const Plane> log_l;
  Slot<std::uint32_t, Plane> clar;
  Slot<std::uint32_t, Plane> tex;
  DarkSlot dark;
  Slot<std::uint32_t, raster::Image<Rgb>> chroma;

  // for_other_nr: the planes that stay valid when only noise reduction
  // changed (log luminance and texture are dropped).
  Planes for_other_nr() const;
};

// Requests of the four joined planes: a radius when needed.
struct PlaneRequests {
  std::optional<float> base;
  std::optional<float> clar;
  std::optional<float> tex;
  std::optional<float> dark;
  std::uint32_t base_median = 0;
};

struct Joined {
  std::shared_ptr<const Plane> base;
  std::shared_ptr<const Plane> clar;
  std::shared_ptr<const Plane> tex;
  std::optional<std::pair<std::shared_ptr<const Plane>, float>> dark;
};

// join_planes builds the tone base, clarity, texture and dehaze planes in
// parallel, reusing what the slots hold under equal keys.
Joined join_planes(const PlaneRequests& req, Planes& planes, const std::shared_ptr<const Plane>& log_l,
                   const raster::Image<Rgb>& img, develop::settings::Process process);

// ---- drivers

// NrParams: the numbers of the two noise-reduction passes.
struct NrParams {
  bool luminance = false;
  float radius = 0.0f;
  float eps = 0.0f;
  float strength = 0.0f;
  bool colour = false;
  float sigma = 0.0f;
  float amount = 0.0f;
};
// nr_params: from the detail group and the long sides of the source and of
// the whole output frame.
NrParams nr_params(const develop::settings::DevelopSettings& settings, double source_long, double output_long);
// denoise runs the luminance and then the colour pass on the image.
void denoise(raster::Image<Rgb>& img, const develop::settings::DevelopSettings& settings, double source_long,
             double output_long);

// PlaneSigmas: which planes a render needs and their radii.
struct PlaneSigmas {
  std::optional<float> base;
  std::optional<float> clar;
  std::optional<float> tex;
  std::optional<float> dark;
  std::optional<float> chroma;
  std::uint32_t base_median = 0;
};
// plane_sigmas: from the settings and the plan's scale (the uncropped
// oriented source's long side in output pixels); full quality lifts the
// tone base's cap of 24.
PlaneSigmas plane_sigmas(const develop::settings::DevelopSettings& settings, double scale, bool full_quality);

// base_key: the key of a tone base (radius bits, the settings' process,
// median radius).
BaseKey base_key(const develop::settings::DevelopSettings& settings, std::uint32_t median, float radius);

// prepare: the planes and evaluated masks of one render from the working
// image at output size. `planes` holds what earlier renders left (keyed)
// and receives what this one makes; `frame` is the render's frame and
// `scale` its plan scale; `mattes` the source's semantic mattes, if any.
// Without `finish_reads_planes` the log luminance is made only where the
// masks or other planes need it (the finish of the render does not).
Prepared prepare(const std::shared_ptr<const raster::Image<Rgb>>& img,
                 const develop::settings::DevelopSettings& settings, const geometry::Frame& frame, bool full_quality,
                 Planes& planes, double scale, const masks::Mattes* mattes, bool finish_reads_planes = true);

// two_way runs a and b, possibly at the same time, and returns when both
// are done.
void two_way(const std::function<void()>& a, const std::function<void()>& b);

}  // namespace pipeline::local
