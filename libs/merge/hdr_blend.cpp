// The HDR merge's blend: the frames resampled onto the reference, their
// ghosts found, and their rows merged by weighted radiance.
#include "merge/hdr.hpp"

#include <numeric>

#include "base/parallel.hpp"
#include "merge/internal/hdr.hpp"

namespace merge::hdr {

using namespace internal;

namespace internal {

// blend: the frames resampled onto the reference where they align, their
// ghosts found and the frames merged at their exposures.
std::expected<HdrResult, MergeError> blend(std::vector<frame::Frame> frames, std::vector<align::Alignment> alignments,
                                           const Exposures& ex, std::size_t ref, const HdrOptions& options,
                                           const Step& step) {
  const std::size_t n = frames.size();
  const std::uint64_t width = frames[0].image.width;
  const std::uint64_t height = frames[0].image.height;
  std::vector<Mask> masks(n);
  if (options.align) {
    if (!step(0.35f, "Resampling")) return std::unexpected(MergeError::cancelled());
    // Each frame is resampled over its own pixels, one frame at a time
    // (each runs its rows in parallel): no copy of a frame beside it.
    for (std::size_t i = 0; i < n; ++i) {
      if (i == ref || alignments[i].model == "identity") continue;
      masks[i] = align::warp_in_place(frames[i].image, alignments[i].homography);
    }
  }

  if (!step(0.45f, "Normalising exposures")) return std::unexpected(MergeError::cancelled());
  // The order the exposures make (EXIF the pixels set aside can have
  // ordered the analysis otherwise).
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return hdr_total_less(ex.stops[x], ex.stops[y]); });

  if (!step(0.55f, "Deghosting")) return std::unexpected(MergeError::cancelled());
  std::optional<GhostMaps> ghosts;
  if (auto params = level_params(options.deghost)) {
    ghosts = deghost_maps(frames, masks, ex.factors, order, ref, params->first, params->second);
  }

  if (!step(0.7f, "Merging")) return std::unexpected(MergeError::cancelled());
  MergeInputs in;
  in.width = width;
  in.frames = &frames;
  in.masks = &masks;
  in.factors = ex.factors;
  for (const frame::Frame& f : frames) in.clips.push_back(f.clip_level);
  in.darkest = order[0];
  in.reference = ref;
  in.ghosts = ghosts ? &*ghosts : nullptr;
  HdrResult result;
  // The merge is written over the reference frame's pixels: each output
  // pixel is made from the frames' pixels at its own place only, all read
  // before it is written, so no image beside the frames is needed.
  raster::par_rows(frames[ref].image.pixels, width,
                   [&](std::uint64_t y, std::span<raster::Rgb> row) { merge_row(y, row, in); });
  for (std::size_t k = 0; k < n; ++k) {
    if (k != ref) frames[k].image = {};
  }
  masks.clear();

  if (!step(0.92f, "Merging")) return std::unexpected(MergeError::cancelled());
  if (ghosts) {
    result.overlay = raster::Image<float>::filled(width, height, 0.0f);
    raster::par_rows(result.overlay.pixels, width,
                     [&](std::uint64_t y, std::span<float> row) { overlay_row(y, row, n, ref, *ghosts); });
  }
  result.image = std::move(frames[ref].image);
  result.reference = ref;
  result.ev = ex.stops;
  result.ev_exif = ex.exif_offsets;
  result.exif_set_aside = ex.exif_set_aside;
  result.alignments = std::move(alignments);
  const frame::Frame& r = frames[ref];
  result.color = r.frame_color.clone();
  result.meta = r.metadata;
  result.opcodes = r.lens_ops;
  result.baseline_exposure = r.baseline_exposure;
  result.raw = r.from_raw;
  result.orientation = r.orientation;
  return result;
}

}  // namespace internal

void merge_row(std::uint64_t y, std::span<raster::Rgb> row, const MergeInputs& in) {
  const auto& frames = *in.frames;
  const auto& masks = *in.masks;
  const std::size_t n = frames.size();
  const float fy = static_cast<float>(y) + 0.5f;
  const float ff = in.ghosts ? static_cast<float>(in.ghosts->factor) : 1.0f;
  for (std::size_t x = 0; x < row.size(); ++x) {
    const std::size_t p = y * in.width + x;
    double sr = 0.0;
    double sg = 0.0;
    double sb = 0.0;
    double sw = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      if (masks[k] && !(*masks[k])[p]) continue;
      const raster::Rgb& v = frames[k].image.pixels[p];
      const float m = align::channel_max(v);
      const float c = in.clips[k];
      const float knee = 0.8f * c;
      const float cut = 0.96f * c;
      float t = (m - knee) / (cut - knee);
      if (t < 0.0f) t = 0.0f;
      if (t > 1.0f) t = 1.0f;
      float w = (1.0f - t * t * (3.0f - 2.0f * t)) * in.factors[k];
      if (k == in.darkest) w += 1e-6f;
      if (k == in.reference) {
        w += 1e-9f;
      } else if (in.ghosts) {
        const float q = sample_plane(in.ghosts->maps[k], (static_cast<float>(x) + 0.5f) / ff, fy / ff);
        w *= (1.0f - q);
      }
      if (w <= 0.0f) continue;
      const float inv = 1.0f / in.factors[k];
      sr += static_cast<double>(v[0] * w * inv);
      sg += static_cast<double>(v[1] * w * inv);
      sb += static_cast<double>(v[2] * w * inv);
      sw += static_cast<double>(w);
    }
    if (sw > 0.0) {
      row[x] = {static_cast<float>(sr / sw), static_cast<float>(sg / sw), static_cast<float>(sb / sw)};
    } else {
      row[x] = frames[in.reference].image.pixels[p];
    }
  }
}

void overlay_row(std::uint64_t y, std::span<float> row, std::size_t n, std::size_t reference, const GhostMaps& ghosts) {
  const float ff = static_cast<float>(ghosts.factor);
  const float fy = (static_cast<float>(y) + 0.5f) / ff;
  for (std::size_t x = 0; x < row.size(); ++x) {
    float a = 0.0f;
    for (std::size_t j = 0; j < n; ++j) {
      if (j == reference) continue;
      const float q = sample_plane(ghosts.maps[j], (static_cast<float>(x) + 0.5f) / ff, fy);
      if (q > a) a = q;
    }
    row[x] = a;
  }
}

}  // namespace merge::hdr
