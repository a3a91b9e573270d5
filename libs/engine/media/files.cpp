/*
 * Turns the bytes of a photo file into a working-space picture with its facts, and installs the
 * file-reading hooks on a session. A probe splits the road: ordinary images are decoded, fitted
 * and turned, while raws go through load_raw, which picks a white and colour model, develops
 * binned or in full, and sends the result through stage_chain. A denoised twin, when usable, takes
 * the same chain with the same model. Memory is reserved ahead of the larger allocations through
 * one hold that starts with the decode. Input bytes may be freed midway, so the order of their
 * readers matters.
 */
#include "engine/media/files.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/rgb_lanes.hpp"
#include "codecs/codecs.hpp"
#include "codecs/limits.hpp"
#include "denoise_core/product.hpp"
#include "color/cct.hpp"
#include "base/buffers.hpp"
#include "base/ledger.hpp"
#include "base/parallel.hpp"
#include "engine/camera_look/camera_preview.hpp"
#include "engine/files/regular.hpp"
#include "engine/presets/lens_profiles.hpp"
#include "engine/session/memory.hpp"
#include "engine/session/session.hpp"
#include "meta/extract.hpp"
#include "pipeline/local_tone.hpp"
#include "pipeline/masks.hpp"
#include "pipeline/source.hpp"
#include "pipeline/timing.hpp"
#include "pipeline/tone.hpp"
#include "raster/resample.hpp"
#include "raw/binned.hpp"
#include "raw/color.hpp"
#include "raw/develop.hpp"
#include "raw/highlight.hpp"
#include "raw/kelvin_presets.hpp"
#include "raw/probe.hpp"
#include "raw/spectral.hpp"

namespace engine::files {
namespace {

using Rgb = std::array<float, 3>;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// The Rec.2020 luminance weights. They sum to 1, so a neutral (v, v, v) has luma v.
constexpr double kLuma[3] = {0.2627, 0.6780, 0.0593};

Rgb mul(const color::Mat3F& m, const Rgb& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

float luma(const Rgb& v) {
  return static_cast<float>(kLuma[0]) * v[0] + static_cast<float>(kLuma[1]) * v[1] + static_cast<float>(kLuma[2]) * v[2];
}

// The division tests for overflow before multiplying, and a zero b skips the test and gives 0. A
// saturated size stays too large to reserve instead of wrapping to a small one.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kU64Max / b ? kU64Max : a * b; }
using base::ledger::sat_add;

std::uint64_t round_side(double v) {
  // Written as a negated comparison so that NaN lands here too. The constant becomes 2^64 as a
  // double, so a value that passes fits the cast below.
  if (!(v < 18446744073709551615.0)) return kU64Max;
  const double r = std::round(v);
  return r < 1.0 ? 1 : static_cast<std::uint64_t>(r);
}

// Gives the picture back untouched when it already fits. A failed resize also returns it at its
// old size, so callers must not take max_size as guaranteed.
raster::Image<raster::Rgb> fit(raster::Image<raster::Rgb> image, std::uint64_t max_size, raster::resample::Kernel k) {
  const auto [w, h] = fit_size(image.width, image.height, max_size);
  if (w == image.width && h == image.height) return image;
  auto out = raster::resample::resize(image, w, h, k);
  if (!out) return image;
  return std::move(*out);
}

// Stages: the checkpoints of a raw load's stage chain, for the profile line.
struct Stages {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  // The labels are views, so their text must outlive this object; stage_chain passes string
  // literals.
  std::vector<std::pair<std::string_view, std::chrono::steady_clock::time_point>> marks;
  void mark(std::string_view label) { marks.emplace_back(label, std::chrono::steady_clock::now()); }
  // Times are the gaps between neighbouring marks, the first counted from construction. Marks at
  // 12.0 and 15.5 ms, labelled a and b, read "a 12.0, b 3.5".
  std::string text() const {
    std::string out;
    auto prev = start;
    char buf[64];
    for (const auto& [label, at] : marks) {
      std::snprintf(buf, sizeof buf, "%.1f", std::chrono::duration<double, std::milli>(at - prev).count());
      if (!out.empty()) out += ", ";
      out += std::string(label) + " " + buf;
      prev = at;
    }
    return out;
  }
};

// A pixel is three floats, 12 bytes, so 4000 × 3000 counts as 144,000,000 bytes.
std::uint64_t bytes_of(const raster::Image<raster::Rgb>& image) { return sat_mul(image.pixels.size(), sizeof(raster::Rgb)); }

// Held: the reservation a raw load keeps (the decode's, base/ledger.hpp)
// while it makes its pictures: what it holds beside the picture a step
// works on, and `need` before the step allocates more.
struct Held {
  // A reference to the raw's own hold, so the raw must outlive this object, and growth here is
  // growth of the decode's reservation.
  base::ledger::SharedHold& hold;
  std::uint64_t width = 0, height = 0;
  // Added to the amount in both need and to. load_raw changes it between the two chains: first the
  // waiting twin and the mask, then the finished picture and the mask.
  std::uint64_t beside = 0;
  // The amount is the total for this step, not an addition to the previous one: a resize passes
  // the source and the target together. Call it before allocating, and stop the load on an error.
  std::expected<void, std::string> need(std::uint64_t bytes) {
    if (auto ok = base::ledger::reserve_or_grow(hold, width, height, sat_add(beside, bytes)); !ok)
      return std::unexpected(ok.error().message());
    return {};
  }
  // to: from now on the load holds `bytes` beside.
  void to(std::uint64_t bytes) {
    // The result is dropped because the bytes named here are already allocated, so a refusal could
    // no longer prevent anything.
    if (hold) (void)hold->grow_to(sat_add(beside, bytes));
  }
};

// stage_chain: `full` for a development at the raw's full size, whose
// given-back buffers (the mosaic's, the highlight pyramids') fit no later
// request: they go back to the system rather than add to the peak of the
// render that follows. Each step that needs more than the picture reserves
// it first.
std::expected<raster::Image<raster::Rgb>, std::string> stage_chain(
    raster::Image<raster::Rgb> image, const std::vector<std::uint8_t>* mask, const CameraColourModel& model,
    std::uint64_t max_size, std::uint8_t orientation, bool full, Stages& stages, Held& held) {
  // Both marks fall at entry. The first therefore covers everything since the Stages object was
  // built, and the second comes out near zero.
  stages.mark("develop");
  stages.mark("transform");
  const Rgb clip = clipped_white(model);
  const std::span<const std::uint8_t> clipped = mask ? std::span<const std::uint8_t>(*mask) : std::span<const std::uint8_t>();
  // Rebuilding comes before model.apply because clipping is a per-channel fact of camera RGB,
  // which the matrix mixes away. The 0.99 here is also the threshold load_raw gives the binned
  // development for its mask, so the two must change together.
  if (raw::highlight::any_clipped(image, 0.99f, clipped)) {
    if (auto ok = held.need(sat_add(bytes_of(image), raw::highlight::peak_bytes(image.width, image.height))); !ok)
      return std::unexpected(ok.error());
    if (mask) raw::highlight::reconstruct_masked(image, model.wb_scale, clip, *mask, 0.99f);
    else raw::highlight::reconstruct_with(image, model.wb_scale, clip, 0.99f);
    held.to(bytes_of(image));
  }
  if (full) base::buffers::release();
  stages.mark("highlights");
  model.apply(image);
  stages.mark("colour");
  const auto [fw, fh] = fit_size(image.width, image.height, max_size);
  // Source and target exist together during the resize, so both are counted. A picture that
  // already fits is passed through without a second buffer.
  if (fw != image.width || fh != image.height)
    if (auto ok = held.need(sat_add(bytes_of(image), sat_mul(sat_mul(fw, fh), sizeof(raster::Rgb)))); !ok)
      return std::unexpected(ok.error());
  image = fit(std::move(image), max_size, raster::resample::Kernel::Box);
  held.to(bytes_of(image));
  stages.mark("fit");
  // The orientation is a zero-based index into kAllOrientations here, while load_ordinary gets a
  // value from 1 to 8 and subtracts one. Zero and values from 8 up leave the picture as it is.
  if (orientation != 0 && orientation < 8) {
    // A quarter turn writes a turned copy.
    if (geom::orientation_quarter_turns(geom::kAllOrientations[orientation]) % 2 == 1)
      if (auto ok = held.need(2 * bytes_of(image)); !ok) return std::unexpected(ok.error());
    image = std::move(image).into_oriented(geom::kAllOrientations[orientation]);
    held.to(bytes_of(image));
  }
  stages.mark("orient");
  return image;
}

// Samples the raw's tone curve at 32 points equally spaced in stops, from 2^-12 (about 0.00024) at
// i = 0 to 2^0 = 1 at i = 31, 12/31 of a stop apart. Outputs are capped at 0.9995.
std::optional<media::CameraTone> tone_of(const raw::ColorData& color) {
  if (!color.look.tone_curve) return std::nullopt;
  pipeline::tone::CameraTone::Knots knots{};
  media::CameraTone out;
  for (int i = 0; i < 32; ++i) {
    const float x = std::exp2(static_cast<float>(i) * 12.0f / 31.0f - 12.0f);
    const float y = std::min(color.look.tone_curve->eval(x), 0.9995f);
    knots[static_cast<std::size_t>(i)] = {x, y};
    out.knots.emplace_back(x, y);
  }
  // The pipeline's own tone is built only to test the knots. A curve it does not accept counts as
  // no curve, so the load goes on without one.
  if (!pipeline::tone::CameraTone::make(knots)) return std::nullopt;
  return out;
}

std::expected<Loaded, std::string> load_ordinary(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>* owned,
                                                 std::uint64_t max_size) {
  codecs::DecodeOptions options;
  options.max_pixels = std::uint64_t{1} << 30;
  // The decoder takes 32-bit sides, so a larger request is clamped rather than truncated by the
  // cast.
  const auto side = static_cast<std::uint32_t>(std::min<std::uint64_t>(max_size, 4294967295u));
  options.max_size = std::make_pair(side, side);
  options.working = true;
  auto decoded = codecs::decode(bytes, options);
  if (!decoded) return std::unexpected(decoded.error().message());
  // Swapping with an empty vector frees the storage, which clear() would not do. When owned is
  // given, bytes views that storage and must not be read from here on.
  if (owned) std::vector<std::uint8_t>().swap(*owned);
  // The decode's reservation is kept, and grown where a step needs a
  // second picture, until the picture is the one the caller keeps.
  const codecs::limits::SharedHold hold = decoded->hold;
  Loaded out;
  out.info.partial = decoded->partial;
  // Taken before the decoded picture is moved from below, as is the partial flag.
  const std::uint16_t o = decoded->orientation;
  {
    codecs::Decoded taken = std::move(*decoded);  // its alpha plane goes here
    out.image = std::move(taken).into_working();
  }
  const std::uint64_t held = out.image.pixels.size() * sizeof(raster::Rgb);
  const auto [fw, fh] = fit_size(out.image.width, out.image.height, max_size);
  // Reserves the decoded picture and its resized copy together. A 2000 × 1500 picture fitted to
  // 1000 needs 36,000,000 + 9,000,000 bytes.
  if (hold && (fw != out.image.width || fh != out.image.height))
    if (auto ok = hold->grow_to(held + fw * fh * sizeof(raster::Rgb)); !ok) return std::unexpected(ok.error().message());
  out.image = fit(std::move(out.image), max_size, raster::resample::Kernel::Mitchell);
  // Values 2 to 8 become indexes 1 to 7; 1 and anything out of range need no turn. The turn comes
  // after the fit, so a turned copy costs memory at the reduced size.
  if (o >= 2 && o <= 8) {
    const std::uint64_t now = out.image.pixels.size() * sizeof(raster::Rgb);
    // A quarter turn writes a turned copy.
    if (hold && geom::orientation_quarter_turns(geom::kAllOrientations[o - 1]) % 2 == 1)
      if (auto ok = hold->grow_to(2 * now); !ok) return std::unexpected(ok.error().message());
    out.image = std::move(out.image).into_oriented(geom::kAllOrientations[o - 1]);
  }
  return out;
}

// denoised_twin: the photo's AI-denoised picture in the geometry of the
// development: opcode list 3 applied and cut to the default crop, or, for
// a development binned by `factor`, reduced by that factor over the same
// blocks of the crop. None when the picture is missing, made for another
// key or size, or unreadable.
std::optional<raster::Image<raster::Rgb>> denoised_twin(const raw::RawImage& r, const media::DenoiseSpec& spec,
                                                        std::size_t factor) {
  namespace product = denoise_core::product;
  // The picture covers the active area: the mosaic the denoiser ran over.
  const std::uint64_t width = r.active_area.width, height = r.active_area.height;
  // The header is checked first, so a picture with a stale key or another size is turned down
  // before its pixels are read.
  auto header = product::read_header_at(spec.path);
  if (!header || header->key != spec.key || header->width != width || header->height != height) return std::nullopt;
  // load_raw has already taken the lens warps and radial vignetting out of list 3, so what remains
  // here is what still has to be applied to the pixels.
  if (!r.opcodes.list3.empty()) {
    // Only a full development keeps opcodes that need the whole picture.
    if (factor != 1) return std::nullopt;
    auto whole = product::read(spec.path, spec.key, 1);
    if (!whole) return std::nullopt;
    return r.finish_demosaiced(std::move(*whole));
  }
  // The region a binned development covers (a crop narrower than one
  // block bins the whole active area), or the full development's crop.
  raw::Rect region = factor == 1 ? r.develop_crop(width, height) : r.default_crop.clipped(width, height);
  // A region smaller than one block would reduce to nothing. With factor 8, a crop 6 pixels wide
  // is replaced by the whole active area.
  if (region.width < factor || region.height < factor) region = raw::Rect{0, 0, width, height};
  auto window = product::read_window(spec.path, spec.key, product::Window{region.x, region.y, region.width, region.height},
                                     static_cast<std::uint32_t>(factor));
  if (!window) return std::nullopt;
  return std::move(*window);
}

std::expected<Loaded, std::string> load_raw(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>* owned,
                                            std::uint64_t max_size, const std::optional<media::DenoiseSpec>& denoise) {
  // A raw the probe marked preview-only for its data (compressed data cut
  // short, a coding not decoded here) shows its embedded preview: the
  // decoder would develop whatever it could make of the data.
  if (const auto kind = raw::probe(bytes)) {
    if (auto refusal = data_check(bytes, *kind).refusal) {
      if (auto preview = load_embedded_preview(bytes, max_size)) return std::move(*preview);
      return std::unexpected("unsupported raw (" + *refusal + ") without an embedded preview");
    }
  }
  auto decoded = raw::decode(bytes);
  if (!decoded) {
    // A raw this program cannot develop shows its embedded preview.
    const PreviewReason why = preview_reason(bytes, decoded.error());
    if (why.refusal) return std::unexpected(*why.refusal);
    if (auto preview = load_embedded_preview(bytes, max_size)) return std::move(*preview);
    return std::unexpected("unsupported raw (" + *why.reason + ") without an embedded preview");
  }
  // Of uncompressed data cut short, too little to be a picture: the probe
  // marked the raw preview-only.
  if (const std::optional<raw::StoredData> cut = decoded->cut_short; cut && cut->too_little()) {
    decoded->data = raw::RawData{};  // the mosaic goes before the preview comes
    if (auto preview = load_embedded_preview(bytes, max_size)) return std::move(*preview);
    return std::unexpected("unsupported raw (raw data cut short: " + std::to_string(cut->held) + " of " +
                           std::to_string(cut->needed) + " bytes) without an embedded preview");
  }
  raw::RawImage& r = *decoded;
  // The raw's own correction, else the lens database's (the metadata is
  // read only on that road).
  const std::optional<develop::settings::EmbeddedLens> lens =
      lens_profiles::for_raw(r.info(), [&] { return meta::extract(bytes); });
  // The lens correction was taken from r.info() above, so these opcodes can go now. The pixels are
  // developed without them and info.lens carries the correction instead; leaving them in would
  // apply it twice. Erasing first would hide them from the lookup.
  std::erase_if(r.opcodes.list3, [](const raw::opcodes::Opcode& op) {
    return std::holds_alternative<raw::opcodes::WarpRectilinear>(op) ||
           std::holds_alternative<raw::opcodes::WarpRectilinear2>(op) ||
           std::holds_alternative<raw::opcodes::FixVignetteRadial>(op);
  });
  const WbScaleOf wb = WbScaleOf::make(r.format, r.color, r.as_shot_multipliers, r.metadata.make, r.metadata.model);
  // The starting colour (with the camera look fitted to the embedded
  // preview) and the semantic mattes, side by side on the pool.
  camera_preview::StartingColour start;
  std::shared_ptr<const pipeline::masks::Mattes> mattes;
  const std::optional<raw::RawInfo> facts =
      r.format == raw::RawFormat::Dng ? std::optional<raw::RawInfo>(r.info()) : std::nullopt;
  // The two tasks write different variables, so they need no lock. Both read bytes, so the buffer
  // can be released only after the loop has ended.
  base::parallel_for_each(2, [&](std::size_t task) {
    if (task == 0) start = camera_preview::starting_colour_with(r, bytes, bytes);
    else if (facts) mattes = dng_mattes(bytes, *facts);
  });
  const color::Xy white = start.white;
  const raw::color::CameraTransform& transform = start.transform;
  const std::optional<camera_preview::CameraLook>& look = start.look;
  // The last reader of bytes is done. With owned given, the span dangles from here on.
  if (owned) std::vector<std::uint8_t>().swap(*owned);
  Stages stages;

  // The decode's reservation (its samples) is kept, and grown where a step
  // needs more, until the pictures are the ones the caller keeps.
  Held held{r.hold, r.width, r.height, 0};
  // Float samples take 4 bytes each, the others 2.
  const std::uint64_t samples = raw::sample_count(r.data) * (std::holds_alternative<raw::Samples<float>>(r.data) ? 4 : 2);
  std::optional<raster::Image<raster::Rgb>> developed;
  std::optional<std::vector<std::uint8_t>> mask;
  // Stays 1 for a full development. The value also sets the scale at which the twin is read and
  // whether spare buffers are released.
  std::size_t binned_by = 1;
  // There are three outcomes: an error ends the load, a picture with its mask is used, and an
  // empty result falls through to the full development below, which brings no mask.
  if (auto factor = bin_factor(r, max_size)) {
    auto binned = r.develop_binned_masked(*factor, 0.99f);
    if (!binned) return std::unexpected(binned.error().message());
    if (*binned) {
      developed = std::move((*binned)->image);
      mask = std::move((*binned)->mask);
      binned_by = *factor;
      held.to(sat_add(samples, sat_add(bytes_of(*developed), mask->size())));
    }
  }
  if (!developed) {
    // Nothing below reads the samples: they go as AHD passes them.
    auto full = r.develop_releasing(max_size >= 601 ? 2 : 0);
    if (!full) return std::unexpected(full.error().message());
    developed = std::move(*full);
  }
  // The denoised twin, read at the development's scale; kept only when it
  // has the development's size.
  std::optional<raster::Image<raster::Rgb>> twin;
  if (denoise) {
    // A usable twin has the development's size, so that size is reserved on top of what is already
    // held, before anything is read.
    const std::uint64_t now = held.hold ? held.hold->bytes() : 0;
    if (auto ok = held.need(sat_add(now, bytes_of(*developed))); !ok) return std::unexpected(ok.error());
    twin = denoised_twin(r, *denoise, binned_by);
  }
  // Both pictures share one clipping mask and are handed on as a pair, so their sizes must agree.
  // A twin that does not match is dropped without failing the load.
  if (twin && (twin->width != developed->width || twin->height != developed->height)) twin.reset();
  // The samples are freed only after denoised_twin has had its use of r, and the amounts set below
  // no longer count them.
  r.data = raw::RawData{};
  if (binned_by == 1) base::buffers::release();
  const std::uint64_t twin_bytes = twin ? bytes_of(*twin) : 0;
  held.beside = sat_add(twin_bytes, mask ? mask->size() : 0);
  held.to(bytes_of(*developed));

  CameraColourModel model;
  model.matrix = look ? look->matrix.mul(transform.matrix) : transform.matrix;
  if (look && look->hue_sat) {
    // The table is copied into shared ownership because the lambda, and with it the model, must
    // not depend on the starting colour's lifetime. If no HueSat can be made from it, the model
    // simply has no look.
    auto table = std::make_shared<const raw::profile::HsvTable>(*look->hue_sat);
    if (auto hs = camera_preview::HueSat::make(*table)) {
      auto l = std::make_shared<Look>();
      l->into = hs->into;
      l->back = hs->back;
      l->table = [table](const std::array<float, 3>& c) { return table->apply(c); };
      model.look = std::move(l);
    }
  }
  model.profile = raw::profile::ProfileTables::make(r.color.look, raw::color::illuminant_weight(r.color, white));
  model.wb_scale = transform.wb;
  // Baseline exposure is in stops: 1 doubles the values, -1 halves them.
  model.exposure_scale = std::exp2(static_cast<float>(transform.baseline_exposure));

  Loaded out;
  auto made = stage_chain(std::move(*developed), mask ? &*mask : nullptr, model, max_size, r.orientation,
                          binned_by == 1, stages, held);
  if (!made) return std::unexpected(made.error());
  out.image = std::move(*made);
  if (pipeline::profiling())
    std::fprintf(stderr, "[profile] raw source %llu\u00d7%llu (max %llu, ms after decode): %s\n",
                 static_cast<unsigned long long>(out.image.width), static_cast<unsigned long long>(out.image.height),
                 static_cast<unsigned long long>(max_size), stages.text().c_str());
  // The twin gets the same model, mask, size and orientation as the main picture, so the two line
  // up pixel for pixel. A failure here fails the whole load, unlike a twin that could not be read.
  if (twin) {
    Stages twin_stages;
    // The roles have changed: the finished main picture now waits beside the one being worked on.
    held.beside = sat_add(bytes_of(out.image), mask ? mask->size() : 0);
    auto twin_made = stage_chain(std::move(*twin), mask ? &*mask : nullptr, model, max_size, r.orientation,
                                 binned_by == 1, twin_stages, held);
    if (!twin_made) return std::unexpected(twin_made.error());
    out.twin = std::move(*twin_made);
  }

  media::SourceInfo& info = out.info;
  info.lens = lens;
  info.mattes = std::move(mattes);
  if (info.mattes) info.matte_bytes = info.mattes->bytes();
  info.local_tone = local_tone_of(r);
  if (info.local_tone) info.local_tone_values = info.local_tone->map.gains.size();
  info.raw = true;
  info.relative_wb = wb.no_estimate;
  info.fitted_look = wb.estimated;
  // A look fitted to the embedded preview brings its own tone, which takes the place of the raw's
  // tone curve.
  if (look) {
    media::CameraTone tone;
    for (const auto& k : look->tone.knots()) tone.knots.push_back(k);
    tone.chroma = look->tone.chroma();
    info.camera_tone = std::move(tone);
  } else {
    info.camera_tone = tone_of(r.color);
  }
  // Kept only for a raw with a usable matrix and no fitted look, together with the white this load
  // was developed for.
  if (wb.has_matrix && !transform.no_matrix && !look)
    info.camera_color = std::make_shared<const pipeline::CameraColor>(pipeline::CameraColor{r.color, white});
  // With no estimate of the as-shot white these are fixed starting values, and info.relative_wb
  // tells readers so. Otherwise the estimated white is used, or else the starting colour's,
  // rounded to whole numbers.
  if (wb.no_estimate) {
    info.wb_temperature = 6500.0, info.wb_tint = 0.0;
  } else {
    const auto tt = color::cct::xy_to_temp_tint(wb.as_shot_xy.value_or(white));
    info.wb_temperature = std::round(tt.temp);
    info.wb_tint = std::round(tt.tint);
  }
  return out;
}

}  // namespace

namespace {

// colour_of: one pixel through the model, its matrix already in floats.
inline Rgb colour_of(const CameraColourModel& model, const color::Mat3F& m, Rgb p) {
  const auto& wb_scale = model.wb_scale;
  const auto& profile = model.profile;
  const auto& look = model.look;
  const float exposure_scale = model.exposure_scale;
  for (int c = 0; c < 3; ++c) p[c] *= wb_scale[c];
  Rgb x = mul(m, p);
  // The order matters: the hue/saturation map sees colours before exposure, the look table after
  // it. Without a profile, exposure is applied straight to the matrix result.
  if (profile) {
    Rgb y = mul(profile->to_prophoto, x);
    if (profile->hue_sat_map) y = profile->hue_sat_map->apply(y);
    for (auto& v : y) v *= exposure_scale;
    if (profile->look_table) y = profile->look_table->apply(y);
    x = mul(profile->from_prophoto, y);
  } else {
    for (auto& v : x) v *= exposure_scale;
  }
  if (look && look->table) {
    const Rgb v = mul(look->back, look->table(mul(look->into, x)));
    const float yx = luma(x), yv = luma(v);
    const float q = yv / yx;
    // The table may change hue and saturation but not brightness, so its result is scaled back to
    // the luma of x. Zero, negative or non-finite values make that ratio meaningless, and the
    // pixel then keeps its colour from before the table.
    if (std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]) && yx > 0 && yv > 0 && std::isfinite(q)) {
      // The table's result fades in with the share of luma it kept, since restoring a small share
      // means a large gain. At q = 0.15 or less it is ignored, from 0.25 it is used in full, and
      // at 0.2 t and s are both 0.5, an even mix.
      const float t = std::clamp((q - 0.15f) / 0.1f, 0.0f, 1.0f);
      const float s = t * t * (3.0f - 2.0f * t);
      Rgb vs = v;
      for (auto& c : vs) c = c * yx / yv;
      if (s >= 1.0f) x = vs;
      else if (s > 0.0f)
        for (int c = 0; c < 3; ++c) x[c] = x[c] + s * (vs[c] - x[c]);
    }
  }
  // NaN and negatives become 0, so later steps never see them; positive infinity passes through.
  for (auto& v : x) v = std::isnan(v) || v < 0.0f ? 0.0f : v;
  return x;
}

}  // namespace

// Converts the matrix on each call, which apply does once per picture.
Rgb CameraColourModel::apply_pixel(Rgb p) const { return colour_of(*this, matrix.to_f32(), p); }

namespace {

// Plain: a model of a matrix and an exposure alone, written out (the same
// steps as colour_of without a profile or a look).
struct Plain {
  float w[3];
  float m[3][3];
  float e;
  // Keeps the order of operations of colour_of and plain8. A change to one belongs in all three,
  // or the pixels at the end of a row will differ from the rest.
  Rgb pixel(const Rgb& px) const {
    const float r = px[0] * w[0], g = px[1] * w[1], b = px[2] * w[2];
    Rgb out;
    for (int c = 0; c < 3; ++c) {
      const float x = (m[c][0] * r + m[c][1] * g + m[c][2] * b) * e;
      out[c] = std::isnan(x) || x < 0.0f ? 0.0f : x;
    }
    return out;
  }
};

#if defined(__x86_64__)
// Asked once at start-up, so the program still runs on processors without AVX2.
const bool kPlainAvx2 = __builtin_cpu_supports("avx2");

// plain8 runs Plain::pixel over eight pixels at a time with AVX2 (the same
// operations lane by lane). Returns how many leading pixels it made.
__attribute__((target("avx2"))) std::size_t plain8(const Plain& k, Rgb* px, std::size_t n) {
  const __m256 zero = _mm256_setzero_ps();
  std::size_t i = 0;
  // Stops before a block that would run past n. Of 20 pixels it makes 16 and returns 16; the
  // caller does the last 4 one by one.
  for (; i + 8 <= n; i += 8) {
    float* f = px[i].data();
    __m256 plane[3];
    base::split_rgb8(f, plane[0], plane[1], plane[2]);
    const __m256 r = _mm256_mul_ps(plane[0], _mm256_set1_ps(k.w[0]));
    const __m256 g = _mm256_mul_ps(plane[1], _mm256_set1_ps(k.w[1]));
    const __m256 b = _mm256_mul_ps(plane[2], _mm256_set1_ps(k.w[2]));
    __m256 x[3];
    for (int c = 0; c < 3; ++c) {
      const __m256 sum = _mm256_add_ps(
          _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(k.m[c][0]), r), _mm256_mul_ps(_mm256_set1_ps(k.m[c][1]), g)),
          _mm256_mul_ps(_mm256_set1_ps(k.m[c][2]), b));
      const __m256 v = _mm256_mul_ps(sum, _mm256_set1_ps(k.e));
      x[c] = _mm256_and_ps(v, _mm256_cmp_ps(v, zero, _CMP_GE_OQ));  // NaN and below 0 become 0
    }
    base::join_rgb8(x[0], x[1], x[2], f);
  }
  return i;
}
#endif

}  // namespace

void CameraColourModel::apply(raster::Image<raster::Rgb>& image) const {
  const color::Mat3F m = matrix.to_f32();
  // A look without a table changes nothing in colour_of either, so it may take this shorter road.
  if (!profile && !(look && look->table)) {
    // The matrix and the exposure alone: the same steps, written out.
    Plain k{{wb_scale[0], wb_scale[1], wb_scale[2]}, {}, exposure_scale};
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) k.m[r][c] = m[r][c];
    // The row length is kept at 1 or more so that a picture of width 0 does not ask for rows of no
    // length.
    raster::par_rows(image.pixels, std::max<std::uint64_t>(image.width, 1), [&](std::uint64_t, std::span<Rgb> row) {
      std::size_t done = 0;
#if defined(__x86_64__)
      if (kPlainAvx2) done = plain8(k, row.data(), row.size());
#endif
      for (std::size_t i = done; i < row.size(); ++i) row[i] = k.pixel(row[i]);
    });
    return;
  }
  raster::par_rows(image.pixels, std::max<std::uint64_t>(image.width, 1), [&](std::uint64_t, std::span<Rgb> row) {
    for (auto& px : row) px = colour_of(*this, m, px);
  });
}

std::array<float, 3> clipped_white(const CameraColourModel& model) {
  const Rgb none{1.0f, 1.0f, 1.0f};
  const color::Mat3& M = model.matrix;
  const double det = M.det();
  // The negated test also turns away a NaN determinant, before the matrix is inverted.
  if (!(std::abs(det) >= 1e-300)) return none;
  const color::Mat3 N = M.inverse();
  auto norm = [](const color::Mat3& a) {
    double best = 0;
    for (int r = 0; r < 3; ++r) best = std::max(best, std::abs(a[r][0]) + std::abs(a[r][1]) + std::abs(a[r][2]));
    return best;
  };
  // The condition number: how far the inverse can magnify small errors in the matrix. Above 1000
  // the solved triple is not relied on.
  const double kappa = norm(M) * norm(N);
  if (!std::isfinite(kappa) || kappa > 1000) return none;
  const color::Vec3 c = N.apply({1.0, 1.0, 1.0});
  auto lum = [](const color::Vec3& v) { return kLuma[0] * v[0] + kLuma[1] * v[1] + kLuma[2] * v[2]; };
  const double a = lum(M.apply({1.0, 1.0, 1.0})), b = lum(M.apply(c));
  if (!(a > 0 && std::isfinite(a) && b > 0 && std::isfinite(b))) return none;
  Rgb y{};
  for (int i = 0; i < 3; ++i) {
    const double v = c[i] * a / b;
    if (!std::isfinite(v) || v < 0.25 || v > 4) return none;
    y[i] = static_cast<float>(v);
  }
  // Checks the answer again in the float precision the pixels use. The channels may differ by at
  // most 0.1 % of the largest.
  const Rgb z = mul(M.to_f32(), y);
  const float lo = std::min({z[0], z[1], z[2]}), hi = std::max({z[0], z[1], z[2]});
  if (lo > 0 && std::isfinite(hi) && hi - lo <= 0.001f * hi) return y;
  return none;
}

// Takes the largest factor that still leaves at least 90 % of the target's long side. For a crop
// 6000 wide and a target of 1000, 8 gives 750, below 900, and 6 gives 1000, so 6 is chosen if the
// raw can be binned by it. The result may fall a little short of the target, as fit_size never
// enlarges.
std::optional<std::size_t> bin_factor(const raw::RawImage& raw, std::uint64_t target) {
  const raw::Rect crop = raw.default_crop.clipped(raw.width, raw.height);
  const std::uint64_t L = crop.width >= 2 && crop.height >= 2 ? std::max(crop.width, crop.height)
                                                               : std::max(raw.width, raw.height);
  const std::uint64_t h = std::max<std::uint64_t>(1, sat_mul(target, 9) / 10);
  const std::uint64_t m = std::max<std::uint64_t>(1, sat_mul(target, 3) / 4);
  for (std::size_t f : {8, 6, 4, 3, 2}) {
    if (raw.can_bin(f) && L / f >= h) return f;
  }
  // A raw that can be binned by 3 but by none of the other factors may go down to 75 %. With a
  // long side of 6000 and a target of 2400, 2000 misses 2160 but clears 1800.
  if (!raw.can_bin(8) && !raw.can_bin(6) && !raw.can_bin(4) && raw.can_bin(3) && !raw.can_bin(2) && L / 3 >= m)
    return 3;
  return std::nullopt;
}

WbScaleOf WbScaleOf::make(raw::RawFormat kind, const raw::ColorData& color,
                          const std::optional<std::array<float, 3>>& multipliers,
                          const std::optional<std::string>& make, const std::optional<std::string>& model) {
  using K = raw::RawFormat;
  WbScaleOf out;
  out.has_matrix = raw::color::has_matrix(color);
  const bool applies = kind == K::Cr2 || kind == K::Cr3 || kind == K::Nef || kind == K::Nrw || kind == K::Arw ||
                       kind == K::Raf || kind == K::Orf || kind == K::Rw2 || kind == K::Pef || kind == K::Srw;
  // In these cases only has_matrix is filled in, and both estimate flags stay false.
  if (!applies || out.has_matrix || !model) return out;
  std::optional<std::string_view> mk;
  if (make) mk = *make;
  // Spectral data is tried first, then the kelvin presets. A camera found in neither sets
  // no_estimate, so that flag and estimated are never both true.
  if (const auto* camera = raw::spectral::find(mk, *model)) {
    out.as_shot_xy = raw::spectral::as_shot_white_through(*camera, color, multipliers);
    out.estimated = true;
  } else if (raw::kelvin_presets::covers(mk, *model)) {
    out.as_shot_xy = raw::kelvin_presets::as_shot_white(color, multipliers);
    out.estimated = true;
  } else {
    out.no_estimate = true;
  }
  return out;
}

std::pair<std::uint64_t, std::uint64_t> fit_size(std::uint64_t w, std::uint64_t h, std::uint64_t max_size) {
  // An empty picture returns here, which keeps the divisions below away from zero. Otherwise 6000
  // × 4000 in 1600 gives 1600 × 1067, and 10000 × 3 in 1000 gives 1000 × 1, as a side never rounds
  // down to 0.
  if (max_size >= std::max(w, h) || w == 0 || h == 0) return {w, h};
  const double s = std::min({static_cast<double>(max_size) / static_cast<double>(w),
                             static_cast<double>(max_size) / static_cast<double>(h), 1.0});
  return {round_side(static_cast<double>(w) * s), round_side(static_cast<double>(h) * s)};
}

std::expected<Loaded, std::string> load_bytes_now(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>* owned,
                                                  std::uint64_t max_size, const std::optional<media::DenoiseSpec>& denoise) {
  // An ordinary image ignores the denoise request, so its twin is always empty.
  if (!raw::probe(bytes)) return load_ordinary(bytes, owned, max_size);
  return load_raw(bytes, owned, max_size, denoise);
}

namespace {
media::LoadedFile shared(Loaded l) {
  return {media::writable_image(std::move(l.image)), std::move(l.info)};
}
}  // namespace

std::expected<media::LoadedFile, std::string> load_bytes(std::span<const std::uint8_t> bytes, std::uint64_t max_size) {
  auto l = load_bytes_now(bytes, nullptr, max_size, std::nullopt);
  if (!l) return std::unexpected(l.error());
  return shared(std::move(*l));
}

std::expected<media::LoadedFile, std::string> load_vec(std::vector<std::uint8_t> bytes, std::uint64_t max_size) {
  // The vector is passed both as the view and as its owner, so the callee can free it midway.
  // Treat it as empty after the call.
  auto l = load_bytes_now(bytes, &bytes, max_size, std::nullopt);
  if (!l) return std::unexpected(l.error());
  return shared(std::move(*l));
}

std::expected<media::LoadedPair, std::string> load_vec_pair(std::vector<std::uint8_t> bytes, std::uint64_t max_size,
                                                            const media::DenoiseSpec& spec) {
  auto l = load_bytes_now(bytes, &bytes, max_size, spec);
  if (!l) return std::unexpected(l.error());
  media::LoadedPair out;
  out.image = media::writable_image(std::move(l->image));
  // Left null when no usable twin was made; the load itself still succeeds.
  if (l->twin) out.denoised = std::make_shared<const raster::Image<raster::Rgb>>(std::move(*l->twin));
  out.info = std::move(l->info);
  return out;
}

namespace {

// The permit covers an estimate of the load's memory. Callers keep it in a local until they
// return, so it spans the read and the decode.
memory::Permit charge(std::uint64_t bytes) {
  return memory::background() ? memory::work_gate().acquire(bytes) : memory::work_gate().charge(bytes);
}

}  // namespace

media::SharedFileLoader fs_file_loader() {
  return std::make_shared<const media::FileLoader>(
      [](const std::string& path, std::uint64_t size) -> std::expected<media::LoadedFile, std::string> {
        auto file = regular::open_photo(path);
        if (!file) return std::unexpected(std::move(file.error()));
        // Charged before the file is read, from its size on disk: a 30 MB file counts as 90 MB for
        // a size up to 512 and as 180 MB above that.
        auto permit = charge(sat_mul(file->size(), size <= 512 ? 3 : 6));
        // The file's bytes are held beside the decode: reserved with it.
        auto bytes = regular::read_reserved(*file);
        if (!bytes) return std::unexpected(bytes.error());
        auto out = load_vec(std::move(bytes->bytes), size);
        // Runs once load_vec is done with the file's bytes and its working buffers, on success and
        // failure alike.
        memory::release_heap();
        return out;
      });
}

media::SharedPairLoader fs_pair_loader() {
  return std::make_shared<const media::PairLoader>(
      [](const std::string& path, std::uint64_t size,
         const media::DenoiseSpec& spec) -> std::expected<media::LoadedPair, std::string> {
        auto file = regular::open_photo(path);
        if (!file) return std::unexpected(std::move(file.error()));
        // Higher factors than in fs_file_loader, since a second picture may be made: 30 MB counts
        // as 120 MB up to size 512 and as 300 MB above.
        auto permit = charge(sat_mul(file->size(), size <= 512 ? 4 : 10));
        auto bytes = regular::read_reserved(*file);
        if (!bytes) return std::unexpected(bytes.error());
        auto out = load_vec_pair(std::move(bytes->bytes), size, spec);
        memory::release_heap();
        return out;
      });
}

}  // namespace engine::files

namespace engine {

// Replaces the hooks already set on the session and returns the session itself, so calls can be
// chained. Outside Apple platforms the photo library runner is left as it was.
Session& Session::with_fs() {
  media.file_loader = files::fs_file_loader();
  media.pair_loader = files::fs_pair_loader();
  media.preview_loader = files::fs_preview_loader();
  prober = files::fs_prober();
#ifdef __APPLE__
  photo_library_runner = apple_photos::osascript();
#endif
  return *this;
}

}  // namespace engine
