/*
 * Turns a display's ICC profile into ready-made conversions for 8-bit RGBA frames. from_icc does
 * the set-up that can fail on a bad profile: it derives a white-balanced matrix, picks one of
 * three corrections and builds the two sRGB transforms. correct, from_srgb and to_srgb then only
 * run what it stored, with transforms going through convert, which splits the pixels into chunks
 * on the pool. The balanced matrix links the parts: it is kept as display_to_working_ and also
 * supplies the primaries of the profile that the transforms use for the balanced display.
 */
#include "codecs/display.hpp"

#include <atomic>
#include <cmath>

#include "base/parallel.hpp"
#include "codecs/icc.hpp"
#include "codecs/internal/cms.hpp"
#include "codecs/internal/sip.hpp"
#include "codecs/internal/text.hpp"

namespace codecs::display {

// Holds one Little CMS transform. convert calls run on the same object from several threads, so
// the transform must be created without the one-pixel cache, as guarded does.
class Transform {
 public:
  explicit Transform(internal::Transform t) : t_(std::move(t)) {}
  void run(const void* in, void* out, std::size_t pixels) const {
    cmsDoTransform(t_.get(), in, out, static_cast<cmsUInt32Number>(pixels));
  }

 private:
  internal::Transform t_;
};

namespace {

constexpr char kFailed[] = "display profile transform failed";

// guarded: an 8-bit RGBA transform, relative colorimetric, shareable
// between threads (no one-pixel cache).
std::shared_ptr<const Transform> guarded(void* from, void* to) {
  // Without cmsFLAGS_COPY_ALPHA, Little CMS skips the fourth byte and leaves the output's alpha as
  // it finds it, so callers must put the alpha into the output buffer beforehand.
  internal::Transform t(cmsCreateTransform(from, TYPE_RGBA_8, to, TYPE_RGBA_8, INTENT_RELATIVE_COLORIMETRIC,
                                           cmsFLAGS_NOCACHE));
  if (!t) return nullptr;
  return std::make_shared<const Transform>(std::move(t));
}

// Finds the primaries of a profile that has no matrix form by sending full red, green and blue
// through it into linear Rec.2020, then changing the result to D50 XYZ.
std::expected<color::Mat3, std::string> measured_to_xyz_d50(void* profile) {
  const std::string tables = "the profile's tables can't be applied";
  internal::Profile dest = internal::linear_rec2020_profile();
  internal::Transform t =
      internal::float_transform(profile, TYPE_RGB_FLT, dest.get(), TYPE_RGB_FLT, INTENT_RELATIVE_COLORIMETRIC);
  if (!t) return std::unexpected(tables);
  const float in[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  float out[9] = {};
  cmsDoTransform(t.get(), in, out, 3);
  color::Mat3 p;
  // The output lies pixel by pixel while each primary is a matrix column: out[5], the blue part of
  // the green pixel, goes to m[2][1].
  for (int k = 0; k < 3; ++k)
    for (int row = 0; row < 3; ++row) p.m[row][k] = out[3 * k + row];
  for (const auto& row : p.m)
    for (double v : row)
      if (!std::isfinite(v)) return std::unexpected("the profile's primaries are degenerate");
  // A determinant this small means the three primaries lie almost in one plane and span no usable
  // colour space.
  if (std::fabs(p.det()) < 1e-6) return std::unexpected("the profile's primaries are degenerate");
  return rec2020_to_xyz_d50().mul(p);
}

// balanced_profile: the built-in sRGB profile with the display's balanced
// primaries (D50-adapted colorants) in place of its own.
internal::Profile balanced_profile(const color::Mat3& colorants) {
  internal::Profile p = internal::srgb_profile();
  if (!p) return p;
  const cmsTagSignature sigs[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
  for (int k = 0; k < 3; ++k) {
    // Column k of the matrix is the XYZ of primary k, which is what a colorant tag stores.
    const cmsCIEXYZ xyz{colorants.m[0][k], colorants.m[1][k], colorants.m[2][k]};
    if (!cmsWriteTag(p.get(), sigs[k], &xyz)) return internal::Profile{};
  }
  return p;
}

}  // namespace

// Applies Rec.2020 to XYZ first and then the adaptation from its D65 white to D50, the white of
// the ICC connection space.
color::Mat3 rec2020_to_xyz_d50() {
  return color::bradford({0.3127, 0.3290}, space::D50).mul(color::RgbSpace::REC2020.to_xyz());
}

// Scales the columns of m so that RGB (1, 1, 1) maps to (1, 1, 1). The factors s solve m * s = (1,
// 1, 1); for a diagonal of 0.5, 1, 2 they are 2, 1, 0.5. A factor that is zero, negative or not
// finite means white can't be mixed from these primaries, and there is no result.
std::optional<color::Mat3> white_balanced(const color::Mat3& m) {
  const double det = m.det();
  if (std::fabs(det) < 1e-300) return std::nullopt;
  const color::Vec3 s = m.inverse().apply({1.0, 1.0, 1.0});
  for (double v : s)
    if (!(std::isfinite(v) && v > 0.0)) return std::nullopt;
  color::Mat3 out = m;
  for (int row = 0; row < 3; ++row)
    for (int k = 0; k < 3; ++k) out.m[row][k] = m.m[row][k] * s[k];
  return out;
}

// For each channel, finds the display code that gives the same linear light as sRGB code i, by
// bisection on the display's curve, which therefore must not fall. With a pure 2.2 power curve,
// code 128 is about 0.216 linear and becomes 127. Channel k occupies entries 256 * k to 256 * k +
// 255.
std::array<std::uint8_t, 768> curve_tables(const std::array<space::Trc, 3>& curves) {
  std::array<std::uint8_t, 768> out{};
  const space::Trc srgb = space::Trc::srgb();
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < 256; ++i) {
      float target = srgb.to_linear(static_cast<float>(i) / 255.0f);
      target = target < 0.0f ? 0.0f : (target > 1.0f ? 1.0f : target);
      float lo = 0.0f, hi = 1.0f;
      // 24 halvings narrow the range to 2^-24, far below one 8-bit step. Equality moves hi, so on
      // a flat stretch of the curve the search settles at its lower end.
      for (int step = 0; step < 24; ++step) {
        const float mid = (lo + hi) / 2.0f;
        if (target > curves[k].to_linear(mid)) {
          lo = mid;
        } else {
          hi = mid;
        }
      }
      float v = (lo + hi) / 2.0f * 255.0f + 0.5f;
      v = v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v);
      out[256 * k + i] = static_cast<std::uint8_t>(v);
    }
  }
  return out;
}

// The length goes in first, as eight little-endian bytes. The lowest bit is forced to 1, so the
// result is never 0.
std::uint64_t hash(Bytes bytes) {
  internal::Sip13 sip(0, 0);
  std::uint8_t length[8];
  const std::uint64_t n = bytes.size();
  for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(n >> (8 * i));
  sip.update(length);
  sip.update(bytes);
  return sip.finish() | 1;
}

namespace {

// convert runs the transform from `input` into `output` (same length) in
// chunks on the pool.
Result convert(const Transform& transform, std::span<const raster::Rgba8> input, std::span<raster::Rgba8> output) {
  constexpr std::size_t kChunk = 16384;
  // Rounds up: 40000 pixels make chunks of 16384, 16384 and 7232, and empty input makes none and
  // succeeds.
  const std::size_t chunks = (input.size() + kChunk - 1) / kChunk;
  std::atomic<bool> failed{false};
  base::parallel_for(chunks, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
      // After a failure the remaining chunks are skipped, so the output may be only partly
      // written.
      if (failed.load(std::memory_order_relaxed)) return;
      const std::size_t first = c * kChunk;
      const std::size_t n = std::min(kChunk, input.size() - first);
      // An exception becomes a flag here instead of leaving the pool's callback.
      try {
        transform.run(input[first].data(), output[first].data(), n);
      } catch (...) {
        failed.store(true);
      }
    }
  });
  if (failed.load()) return std::unexpected(kFailed);
  return {};
}

// converted: a new image of the pixels through the transform.
std::expected<raster::Image<raster::Rgba8>, std::string> converted(const Transform& transform,
                                                                   const raster::Image<raster::Rgba8>& pixels) {
  raster::Image<raster::Rgba8> out = pixels;  // alpha stays as it was
  if (auto ok = convert(transform, pixels.pixels, out.pixels); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace

// Reads from a copy because convert takes separate input and output; the alpha is already in place
// in pixels. After an error the span may be partly converted.
Result apply(const Transform& transform, std::span<raster::Rgba8> pixels) {
  if (pixels.empty()) return {};
  const std::vector<raster::Rgba8> input(pixels.begin(), pixels.end());
  return convert(transform, input, pixels);
}

std::expected<DisplayProfile, std::string> DisplayProfile::from_icc(Bytes bytes) {
  // The limit is 32 MiB, and the message rounds down: 40,000,000 bytes are reported as 38 MB.
  if (bytes.size() > 33'554'432)
    return std::unexpected("the profile is too large (" + std::to_string(bytes.size() / 1'048'576) + " MB)");
  internal::Profile profile = internal::open_profile(bytes);
  if (!profile) return std::unexpected("not a valid ICC profile");
  void* p = profile.get();
  if (cmsGetColorSpace(p) != cmsSigRgbData)
    return std::unexpected("not an RGB profile (a display profile describes an RGB device)");
  const cmsColorSpaceSignature pcs = cmsGetPCS(p);
  if (pcs != cmsSigXYZData && pcs != cmsSigLabData) return std::unexpected("unsupported profile connection space");
  const auto info = icc::parse(bytes);
  if (!info) return std::unexpected("not a valid ICC profile");

  DisplayProfile out;
  {
    std::string name;
    if (info->description) {
      std::string_view d = *info->description;
      while (d.starts_with("\xEF\xBB\xBF")) d.remove_prefix(3);
      name = internal::trim_space(d);
    }
    out.name_ = name.empty() ? "Display profile" : name;
  }
  out.lut_based_ = cmsIsTag(p, cmsSigAToB0Tag) || cmsIsTag(p, cmsSigAToB1Tag) || cmsIsTag(p, cmsSigBToA0Tag) ||
                   cmsIsTag(p, cmsSigBToA1Tag);

  color::Mat3 d;
  std::optional<std::array<space::Trc, 3>> curves;
  if (const auto* m = std::get_if<icc::MatrixKind>(&info->kind)) {
    d = m->matrix;
    // If the profile also carries tables, its matrix still gives the primaries, but curves stays
    // empty so that the correction below goes through the full transform.
    if (!out.lut_based_) curves = m->trc;
  } else {
    auto measured = measured_to_xyz_d50(p);
    if (!measured) return std::unexpected(measured.error());
    d = *measured;
    out.lut_based_ = true;
  }

  const color::Mat3 r = rec2020_to_xyz_d50();
  if (std::fabs(r.det()) < 1e-300) return std::unexpected("the profile's primaries are degenerate");
  // The inverse of r takes the profile's D50 XYZ to Rec.2020, so the product maps display RGB to
  // the working space; balancing puts display white at working (1, 1, 1).
  const auto balanced = white_balanced(r.inverse().mul(d));
  if (!balanced) return std::unexpected("the profile's primaries are degenerate");
  for (const auto& row : balanced->m)
    for (double v : row)
      if (!std::isfinite(v)) return std::unexpected("the profile's primaries are degenerate");
  out.display_to_working_ = *balanced;

  // Multiplying by r brings the balanced matrix back to D50 XYZ, the form colorants need, so this
  // profile agrees with display_to_working_.
  internal::Profile balanced_display = balanced_profile(r.mul(*balanced));
  if (!balanced_display) return std::unexpected("the profile's tables can't be applied");

  // A matrix profile without tables differs from the balanced one in its tone curves once white is
  // balanced, so per-channel tables suffice; other profiles need a transform.
  if (!curves) {
    auto t = guarded(balanced_display.get(), p);
    if (!t) return std::unexpected("the profile's tables can't be applied");
    out.correction_ = TransformCorrection{std::move(t)};
  } else {
    const space::Trc srgb = space::Trc::srgb();
    const bool identity = (*curves)[0].approx_eq(srgb, 2e-4f) && (*curves)[1].approx_eq(srgb, 2e-4f) &&
                          (*curves)[2].approx_eq(srgb, 2e-4f);
    if (identity) {
      out.correction_ = Identity{};
    } else {
      out.correction_ = Curves{curve_tables(*curves)};
    }
  }

  internal::Profile srgb = internal::srgb_profile();
  out.srgb_to_display_ = guarded(srgb.get(), p);
  if (!out.srgb_to_display_) return std::unexpected("can't convert sRGB to this profile");
  out.display_to_srgb_ = guarded(balanced_display.get(), srgb.get());
  if (!out.display_to_srgb_) return std::unexpected("can't convert this profile to sRGB");
  out.hash_ = display::hash(bytes);
  return out;
}

// Expects pixels in the balanced display space with the sRGB curve, and turns them into the
// display's own codes.
Result DisplayProfile::correct(raster::Image<raster::Rgba8>& pixels) const {
  if (std::holds_alternative<Identity>(correction_)) return {};
  if (const auto* c = std::get_if<Curves>(&correction_)) {
    const auto& t = c->tables;
    // 16384 is a part size, not the image width; each pixel is looked up by itself, so parts may
    // cross rows.
    raster::par_rows(pixels.pixels, 16384, [&t](std::uint64_t, std::span<raster::Rgba8> part) {
      for (raster::Rgba8& px : part) px = {t[px[0]], t[256 + px[1]], t[512 + px[2]], px[3]};
    });
    return {};
  }
  // Convert into a new image and keep it only when every chunk succeeded,
  // so a failed transform never leaves a half-converted frame.
  auto out = converted(*std::get<TransformCorrection>(correction_).transform, pixels);
  if (!out) return std::unexpected(out.error());
  pixels = std::move(*out);
  return {};
}

Result DisplayProfile::from_srgb(raster::Image<raster::Rgba8>& pixels) const {
  auto out = converted(*srgb_to_display_, pixels);
  if (!out) return std::unexpected(out.error());
  pixels = std::move(*out);
  return {};
}

std::expected<raster::Image<raster::Rgba8>, std::string> DisplayProfile::to_srgb(
    const raster::Image<raster::Rgba8>& pixels) const {
  return converted(*display_to_srgb_, pixels);
}

}  // namespace codecs::display
