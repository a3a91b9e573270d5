/*
 * Gathers what the finish stage needs for one render: it picks blur sizes from the settings,
 * computes or reuses the log luminance and the blurred planes, evaluates the masks and returns it
 * all as one Prepared. The caller's planes argument is changed on the way, so work stored there
 * can serve a later call. The log luminance comes first because the plane join and the masks both
 * read it.
 */
#include <bit>

#include "pipeline/local.hpp"
#include "pipeline/masks.hpp"
#include "raster/blur.hpp"

namespace pipeline::local {

BaseKey base_key(const develop::settings::DevelopSettings& settings, std::uint32_t median, float radius) {
  // The radius enters the key as its exact bits, so two radii match only when they are bit for bit
  // the same.
  return BaseKey{std::bit_cast<std::uint32_t>(radius), settings.process.process(), median};
}

Prepared prepare(const std::shared_ptr<const raster::Image<Rgb>>& img,
                 const develop::settings::DevelopSettings& settings, const geometry::Frame& frame, bool full_quality,
                 Planes& planes, double scale, const masks::Mattes* mattes, bool finish_reads_planes) {
  const PlaneSigmas sig = plane_sigmas(settings, scale, full_quality);
  const bool any_plane = sig.base || sig.clar || sig.tex || sig.dark || sig.chroma;
  // The stored log luminance carries no key of its own, so planes must belong to this same img.
  if (!planes.log_l && (finish_reads_planes || any_plane || masks::reads_log_l(settings.masks))) {
    planes.log_l = timed("log_l", [&] { return std::make_shared<const Plane>(log_lum_plane(*img)); });
  }
  const std::shared_ptr<const Plane> log_l = planes.log_l;

  std::shared_ptr<const raster::Image<Rgb>> chroma;
  if (sig.chroma) {
    const std::uint32_t key = std::bit_cast<std::uint32_t>(*sig.chroma);
    chroma = plane_at(planes.chroma, key, "chroma", [&] {
      return raster::blur::gaussian(img->map([](const Rgb& c) { return masks::chromaticity(c); }), *sig.chroma);
    });
  }

  const PlaneRequests req{sig.base, sig.clar, sig.tex, sig.dark, sig.base_median};
  const Joined joined = join_planes(req, planes, log_l, *img, settings.process.process());

  Prepared out;
  out.masks = timed("masks", [&] {
    const masks::Inputs in{&frame,  img->width, img->height, img.get(), static_cast<float>(settings.light.exposure),
                           log_l.get(), mattes};
    return masks::evaluate(settings.masks, in);
  });
  out.img = img;
  out.log_l = log_l;
  // Without a blurred base the unsmoothed log luminance stands in; it is null when nothing asked
  // for log_l.
  out.base = joined.base ? joined.base : log_l;
  out.clar = joined.clar;
  out.tex = joined.tex;
  if (joined.dark) {
    out.dark = joined.dark->first;
    out.airlight = joined.dark->second;
  }
  out.chroma_blur = chroma;
  out.grain_ref = scale;
  return out;
}

}  // namespace pipeline::local
