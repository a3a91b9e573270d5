/*
 * Turns the bytes of a source file into a Frame ready for merging, and builds the errors and texts
 * that a merge reports. load_frame_with takes the raw or the ordinary path, develops or decodes,
 * reduces the picture to the working size, estimates its clip level, derives its exposure from
 * metadata and, on request, turns it upright as the last step. Errors that name photos go through
 * MergeError::unusable, which keeps photo indices and faults in step and has faults_text write the
 * wording.
 */
#include "merge/frame.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "base/panic.hpp"
#include "base/parallel.hpp"
#include "codecs/codecs.hpp"
#include "geom/geom.hpp"
#include "meta/extract.hpp"
#include "raster/resample.hpp"
#include "raw/binned.hpp"
#include "raw/develop.hpp"
#include "raw/probe.hpp"

namespace merge {

// The count only chooses between singular and plural. The unmeasured wording is the same for both,
// so it leaves the switch for the shared ending.
std::string fault_part(std::string_view names, std::size_t count, FrameFault fault) {
  const bool one = count == 1;
  std::string out(names);
  switch (fault) {
    case FrameFault::black: return out + (one ? " is black" : " are black");
    case FrameFault::white: return out + (one ? " is white" : " are white");
    case FrameFault::no_pixels: return out + (one ? " has no usable pixels" : " have no usable pixels");
    case FrameFault::unmeasured: break;
  }
  return out + " could not be measured";
}

// An empty fault list takes the short form too, since all_of holds for no elements. Photos 1, 2
// and 3 with white, black and white give "too few photos left to merge: photo 2 is black; photo 1,
// photo 3 are white".
std::string faults_text(const std::vector<std::string>& names, const std::vector<FrameFault>& faults) {
  if (std::ranges::all_of(faults, [](FrameFault f) { return f == FrameFault::unmeasured; })) {
    std::string text(kUnmeasured);
    for (std::size_t k = 0; k < names.size(); ++k) text += (k ? ", " : "") + names[k];
    return text;
  }
  std::string text = "too few photos left to merge: ";
  bool first = true;
  // This list sets the order of the parts; a fault added to the enum must be added here as well,
  // or its photos go unnamed.
  for (const FrameFault fault : {FrameFault::black, FrameFault::white, FrameFault::no_pixels, FrameFault::unmeasured}) {
    std::string these;
    std::size_t count = 0;
    for (std::size_t k = 0; k < names.size() && k < faults.size(); ++k) {
      if (faults[k] != fault) continue;
      these += (count++ ? ", " : "") + names[k];
    }
    if (count == 0) continue;
    text += (first ? "" : "; ") + fault_part(these, count, fault);
    first = false;
  }
  return text;
}

MergeError MergeError::unmeasured(std::vector<std::size_t> frames) {
  std::vector<FrameFault> faults(frames.size(), FrameFault::unmeasured);
  return unusable(std::move(frames), std::move(faults));
}

// Sorts positions rather than the photos, so that a fault moves with its photo. Photos {4, 1} with
// {white, black} give the order {1, 0}, then frames {1, 4}, faults {black, white} and the names
// photo 2 and photo 5, as the text counts from one.
MergeError MergeError::unusable(std::vector<std::size_t> frames, std::vector<FrameFault> faults) {
  if (faults.size() != frames.size()) base::panic("MergeError::unusable: one fault per photo");
  // Ascending, as the photos were handed over.
  std::vector<std::size_t> order(frames.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) { return frames[a] < frames[b]; });
  std::vector<std::size_t> sorted;
  std::vector<FrameFault> sorted_faults;
  std::vector<std::string> names;
  for (const std::size_t k : order) {
    sorted.push_back(frames[k]);
    sorted_faults.push_back(faults[k]);
    names.push_back("photo " + std::to_string(frames[k] + 1));
  }
  MergeError e(Kind::Incompatible, faults_text(names, sorted_faults));
  e.frames_ = std::move(sorted);
  e.faults_ = std::move(sorted_faults);
  return e;
}

// An error without photos comes back unchanged, kind and text included, when nothing is added.
// Otherwise unusable rebuilds it: the kind becomes Incompatible, the text is written anew, and the
// photos are sorted again because index may change their order. With index {2, 5, 7}, photo 1
// becomes 5 and photo 9 stays 9.
MergeError MergeError::renamed(const std::vector<std::size_t>& index,
                               const std::vector<std::pair<std::size_t, FrameFault>>& more) const {
  if (frames_.empty() && more.empty()) return *this;
  std::vector<std::size_t> frames;
  std::vector<FrameFault> faults;
  for (std::size_t k = 0; k < frames_.size(); ++k) {
    frames.push_back(frames_[k] < index.size() ? index[frames_[k]] : frames_[k]);
    faults.push_back(faults_[k]);
  }
  for (const auto& [frame, fault] : more) {
    frames.push_back(frame);
    faults.push_back(fault);
  }
  return unusable(std::move(frames), std::move(faults));
}

std::string MergeError::message() const {
  switch (kind_) {
    case Kind::TooFew:
      return std::to_string(selected_) + " photo(s) selected; at least " + std::to_string(needed_) + " are needed";
    case Kind::Incompatible:
    case Kind::Unsupported:
      return text_;
    case Kind::Read:
      return "could not read a photo: " + text_;
    case Kind::Cancelled:
      return "cancelled";
    case Kind::Write:
      return "could not write the result: " + text_;
  }
  return text_;
}

namespace frame {

// The unique_ptr member rules out implicit copying, hence this method. from_raw takes its argument
// by value, so passing *d copies the record before it moves into its own allocation.
FrameColor FrameColor::clone() const {
  if (const raw::ColorData* d = raw()) return from_raw(*d);
  return from_rgb(*rgb());
}

// One zero side is enough to fall back to the image's own size, so the pair never mixes the two
// sources.
std::pair<std::uint64_t, std::uint64_t> Frame::full_size() const {
  if (full_width == 0 || full_height == 0) return {image.width, image.height};
  return {full_width, full_height};
}

// The full size is swapped on quarter turns so that its sides keep matching the image's. Resetting
// orientation to 0 makes a second call do nothing instead of turning the picture again.
void Frame::orient() {
  if (orientation == 0) return;
  const auto o = static_cast<geom::Orientation>(orientation & 7);
  if (geom::orientation_swaps_dims(o)) std::swap(full_width, full_height);
  image = std::move(image).into_oriented(o);
  orientation = 0;
  lens_ops.clear();
}

// A missing or zero ISO counts as 100, and an unusable f-number leaves the divisor at 1, so only
// the exposure time is indispensable. For 0.01 s, ISO 200 and f/4 the result is log2(0.01 × 200 ÷
// 16) = log2(0.125) = -3.
std::optional<double> exposure_of(const meta::Metadata& m) {
  if (!m.exposure_time) return std::nullopt;
  const double t = *m.exposure_time;
  if (!std::isfinite(t) || !(t > 0.0)) return std::nullopt;
  const double iso = m.iso && *m.iso != 0 ? static_cast<double>(*m.iso) : 100.0;
  double k = 1.0;
  if (m.f_number && std::isfinite(*m.f_number) && *m.f_number > 0.0) k = *m.f_number * *m.f_number;
  return std::log2(t * iso / k);
}

namespace {

bool is_lens_op(const raw::opcodes::Opcode& op) {
  return std::holds_alternative<raw::opcodes::WarpRectilinear>(op) ||
         std::holds_alternative<raw::opcodes::WarpRectilinear2>(op) ||
         std::holds_alternative<raw::opcodes::FixVignetteRadial>(op);
}

std::expected<raster::Image<raster::Rgb>, MergeError> reduce(raster::Image<raster::Rgb> image,
                                                             std::optional<std::uint64_t> max_size) {
  // A picture that already fits is handed back as it is, so this step never enlarges.
  if (!max_size || std::max(image.width, image.height) <= *max_size) return image;
  auto r = raster::resample::fit(image, *max_size, *max_size, raster::resample::Kernel::Box);
  if (!r) return std::unexpected(MergeError::read(r.error().message()));
  return std::move(*r);
}

// bin_factor: the largest block size the raw can be binned by that leaves
// the developed area at least `max_size` on its long side; 1 for none.
std::size_t bin_factor(const raw::RawImage& raw, const raw::Rect& crop, std::uint64_t max_size) {
  const std::uint64_t longest = std::max(crop.width, crop.height);
  if (max_size == 0) return 1;
  // The quotient rounds down, which keeps the binned long side from falling short: 256 over 40
  // starts at 6 and leaves about 42, which reduce then brings to 40. Below twice max_size the loop
  // does not run at all.
  for (std::size_t f = std::min<std::uint64_t>(longest / max_size, 64); f >= 2; --f) {
    if (raw.can_bin(f)) return f;
  }
  return 1;
}

}  // namespace

namespace {

// kClipPiece: the pixels one task of the clipping estimate's passes takes.
constexpr std::size_t kClipPiece = std::size_t{1} << 16;
using ClipQuad = float __attribute__((vector_size(4 * sizeof(float))));

// largest_value: the largest channel value of the pixels [begin, end),
// starting from 0, NaN passed over: eight values at a time in two vectors
// (a lane keeps its value unless a larger one comes, as the plain loop
// does), then the lanes and the rest.
float largest_value(const raster::Image<raster::Rgb>& image, std::size_t begin, std::size_t end) {
  // Views the pixels as one run of floats, which relies on Rgb being three floats without padding.
  const float* v = reinterpret_cast<const float*>(image.pixels.data()) + 3 * begin;
  const std::size_t count = 3 * (end - begin);
  ClipQuad lo{}, hi{};
  std::size_t k = 0;
  for (; k + 8 <= count; k += 8) {
    ClipQuad a, b;
    __builtin_memcpy(&a, v + k, sizeof a);
    __builtin_memcpy(&b, v + k + 4, sizeof b);
    // A comparison with NaN is false, so that lane keeps its old value; with the operands' roles
    // reversed, a NaN would get in.
    lo = a > lo ? a : lo;
    hi = b > hi ? b : hi;
  }
  float m = 0.0f;
  for (std::size_t l = 0; l < 4; ++l) {
    if (lo[l] > m) m = lo[l];
    if (hi[l] > m) m = hi[l];
  }
  for (; k < count; ++k)
    if (v[k] > m) m = v[k];
  return m;
}

}  // namespace

// Finds the brightest value, then checks whether pixels pile up just beneath it, as they do where
// highlights were cut off. The answer is 1 when they do not, and also for an image that is empty
// or has no positive value.
float clip_estimate(const raster::Image<raster::Rgb>& image) {
  // A pixel's largest channel (NaN passed over) reaches a level exactly
  // when one of its channels does, and lies below one exactly when none
  // reaches it; so the passes test the channels, a piece per task (the
  // largest value and the counts are the same in any order).
  const std::size_t n = image.pixels.size();
  // Rounds up, so the last piece may be short: 100000 pixels make pieces of 65536 and 34464.
  const std::size_t pieces = (n + kClipPiece - 1) / kClipPiece;
  std::vector<float> largest(pieces, 0.0f);
  // A task writes only its own slot, so the results need no lock.
  base::parallel_for_each(pieces, [&](std::size_t p) {
    largest[p] = largest_value(image, p * kClipPiece, std::min(n, (p + 1) * kClipPiece));
  });
  float m = 0.0f;
  for (const float v : largest)
    if (v > m) m = v;
  if (!(m > 0.0f)) return 1.0f;
  const float c = std::min(m, 1.0f);
  const float candidate = 0.995f * c;
  if (m >= 1.0f) return candidate;
  // For a peak of 0.8 the top band starts at 0.796 and the lower one runs from 0.776 to just under
  // 0.792; a pixel between the two bands counts in neither.
  const float near_lo = 0.97f * c;
  const float near_hi = 0.99f * c;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> counts(pieces, {0, 0});
  base::parallel_for_each(pieces, [&](std::size_t p) {
    std::uint64_t at = 0, near = 0;
    for (std::size_t i = p * kClipPiece; i < std::min(n, (p + 1) * kClipPiece); ++i) {
      const raster::Rgb& q = image.pixels[i];
      at += static_cast<std::uint64_t>((q[0] >= candidate) | (q[1] >= candidate) | (q[2] >= candidate));
      const bool low = (q[0] >= near_lo) | (q[1] >= near_lo) | (q[2] >= near_lo);
      const bool high = (q[0] >= near_hi) | (q[1] >= near_hi) | (q[2] >= near_hi);
      // A pixel belongs to the lower band only if no channel lies above it, so a bright pixel is
      // not counted again through a dimmer channel.
      near += static_cast<std::uint64_t>(low & !high);
    }
    counts[p] = {at, near};
  });
  std::uint64_t n_at = 0;
  std::uint64_t n_near = 0;
  for (const auto& [at, near] : counts) {
    n_at += at;
    n_near += near;
  }
  const double count = static_cast<double>(n);
  const double at = static_cast<double>(n_at);
  // The counts are divided by the relative widths of their bands to compare densities. Both sides
  // work out to 200 times a count, so in effect n_at must exceed n_near: of 100000 pixels, 50
  // against 10 passes and 50 against 100 does not.
  if (n_at >= 4 && at > count * 0.0001 && at / 0.005 > 4.0 * static_cast<double>(n_near) / 0.02) return candidate;
  return 1.0f;
}

std::expected<Frame, MergeError> load_frame_with(std::span<const std::uint8_t> bytes,
                                                 std::optional<std::uint64_t> max_size, bool orient,
                                                 const ColourHook& colour_hook) {
  const meta::Metadata meta = meta::extract(bytes);
  Frame frame;
  if (raw::probe(bytes)) {
    auto decoded = raw::decode(bytes);
    if (!decoded) return std::unexpected(MergeError::read(decoded.error().message()));
    raw::RawImage& rawimg = *decoded;
    const raw::Rect crop = rawimg.develop_crop(rawimg.active_area.width, rawimg.active_area.height);
    // Must run before the erase below, which keeps development from applying these corrections to
    // the pixels. Other opcodes, such as a GainMap, stay in the list.
    frame.lens_ops = raw::opcodes::merged_lens_opcodes(rawimg.opcodes.list3, rawimg.active_area.width,
                                                       rawimg.active_area.height, crop);
    std::erase_if(rawimg.opcodes.list3, [](const raw::opcodes::Opcode& op) { return is_lens_op(op); });
    // Runs before development and before the frame takes over the colour data, so a replacement
    // reaches both; an empty result keeps the raw's own.
    if (colour_hook) {
      if (auto cd = colour_hook(rawimg, bytes)) rawimg.color = std::move(*cd);
    }
    // A reduced frame is binned from the mosaic straight at about its size
    // when the raw allows it; otherwise the whole picture is developed, the
    // mosaic's rows given back as the development passes them.
    std::optional<raster::Image<raster::Rgb>> binned;
    if (max_size) {
      if (const std::size_t f = bin_factor(rawimg, crop, *max_size); f > 1) {
        auto b = rawimg.develop_binned(f, 0.99f);
        if (!b) return std::unexpected(MergeError::read(b.error().message()));
        // An empty optional is no error: the whole development below takes over.
        if (*b) binned = std::move(**b);
      }
    }
    const std::uint8_t quality = max_size && *max_size < 1201 ? 0 : 2;
    auto developed = binned ? std::expected<raw::DevelopedRgb, raw::RawError>(std::move(*binned))
                            : rawimg.develop_releasing(quality);
    // Drops the mosaic so that it does not occupy memory beside the developed picture during the
    // remaining passes.
    rawimg.data = raw::RawData{};
    if (!developed) return std::unexpected(MergeError::read(developed.error().message()));
    // Must come before the reduction, where a single NaN would spread into the averages around it.
    developed->map_in_place([](const raster::Rgb& p) {
      raster::Rgb q = p;
      for (float& v : q) {
        if (std::isnan(v) || v < 0.0f) v = 0.0f;
      }
      return q;
    });
    if (developed->pixels.empty()) return std::unexpected(MergeError::read("empty image"));
    // Measured ahead of the final reduction, whose averaging blends clipped pixels with their
    // neighbours.
    frame.clip_level = clip_estimate(*developed);
    // The photo's size is its developed area's, whatever the binning left.
    frame.full_width = crop.width;
    frame.full_height = crop.height;
    auto reduced = reduce(std::move(*developed), max_size);
    if (!reduced) return std::unexpected(reduced.error());
    frame.image = std::move(*reduced);
    // Read before the next line moves rawimg.color away.
    frame.baseline_exposure = rawimg.color.baseline_exposure;
    frame.frame_color = FrameColor::from_raw(std::move(rawimg.color));
    // The extracted record stands in when the raw's own is still at its defaults. The exposure
    // prefers the extracted record and turns to the frame's only when that gives none.
    frame.metadata = rawimg.metadata == meta::Metadata{} ? meta : std::move(rawimg.metadata);
    frame.exposure = exposure_of(meta);
    if (!frame.exposure) frame.exposure = exposure_of(frame.metadata);
    frame.from_raw = true;
    frame.fine = true;
    frame.orientation = static_cast<std::uint8_t>(rawimg.orientation & 7);
  } else {
    codecs::DecodeOptions options;
    options.max_pixels = std::uint64_t{1} << 30;
    if (max_size) {
      // Capped before narrowing, since a max_size of 2^32 would otherwise become 0.
      const auto side = static_cast<std::uint32_t>(std::min<std::uint64_t>(*max_size, 0xFFFFFFFFu));
      options.max_size = std::pair{side, side};
    }
    auto decoded = codecs::decode(bytes, options);
    if (!decoded) return std::unexpected(MergeError::read(decoded.error().message()));
    if (decoded->pixels.pixels.empty()) return std::unexpected(MergeError::read("empty image"));
    const std::uint16_t o = decoded->orientation;
    const Mat3 to_xyz = decoded->space.to_xyz_d50;
    // A decoder may have reduced the picture already: its source size is the photo's.
    frame.full_width = decoded->source_width ? decoded->source_width : decoded->pixels.width;
    frame.full_height = decoded->source_height ? decoded->source_height : decoded->pixels.height;
    // Moves the pixels out, so the sizes above have to be read first.
    auto reduced = reduce(std::move(decoded->pixels), max_size);
    if (!reduced) return std::unexpected(reduced.error());
    frame.image = std::move(*reduced);
    frame.clip_level = clip_estimate(frame.image);
    frame.frame_color = FrameColor::from_rgb(to_xyz);
    frame.metadata = meta;
    frame.exposure = exposure_of(meta);
    frame.baseline_exposure = 0.0;
    frame.from_raw = false;
    frame.fine = decoded->bit_depth > 8 || decoded->float_samples;
    // EXIF values 2 to 8 become 1 to 7, so 6 is kept as 5; anything else counts as upright.
    frame.orientation = o >= 2 && o <= 8 ? static_cast<std::uint8_t>(o - 1) : 0;
  }
  // Comes last because it turns the image and full size set above and may empty lens_ops.
  if (orient) frame.orient();
  return frame;
}

}  // namespace frame
}  // namespace merge
