/*
 * Builds a Display from profile bytes and moves finished pictures into the monitor's colours.
 * load_opt filters out a blank path, load reads the file, and from_bytes parses the profile and
 * derives the render space from it. Errors while building come back as text; failures on pictures
 * are logged and the work goes on.
 */
#include "engine/media/display.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/log.hpp"
#include "color/space.hpp"
#include "engine/files/regular.hpp"

namespace engine::display {
namespace {

constexpr std::string_view kTarget = "engine::display";

std::string_view trimmed(std::string_view s) {
  auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && white(s.front())) s.remove_prefix(1);
  while (!s.empty() && white(s.back())) s.remove_suffix(1);
  return s;
}

double round4(double v) { return std::round(v * 10000.0) / 10000.0; }

}  // namespace

std::expected<Display, std::string> Display::from_bytes(std::string_view path, std::span<const std::uint8_t> bytes) {
  auto profile = codecs::display::DisplayProfile::from_icc(bytes);
  if (!profile) return std::unexpected(std::string(path) + ": " + profile.error());
  // The profile's hash becomes the id of the space, tying the two together. This has to run before
  // the profile is moved into the Display.
  const auto space = pipeline::output::DisplaySpace::make(profile->display_to_working(), profile->hash());
  if (!space) return std::unexpected(std::string(path) + ": the profile's primaries are degenerate");
  return Display(std::move(*profile), *space, std::string(path));
}

namespace {
std::string icc_too_large(std::uint64_t) { return "too large for an ICC profile"; }
}  // namespace

std::expected<Display, std::string> Display::load(std::string_view raw_path) {
  const std::string path(trimmed(raw_path));
  // Only regular files: a device or a pipe could block or never end.
  auto bytes = regular::read_named_bytes(path, regular::NamedKind{MAX_PROFILE_BYTES, icc_too_large});
  // The read error already starts with the path, so unlike the errors of from_bytes it gets no
  // prefix here.
  if (!bytes) return std::unexpected(bytes.error().message());
  return from_bytes(path, *bytes);
}

std::expected<std::shared_ptr<const Display>, std::string> Display::load_opt(std::string_view path) {
  // A blank path is a success holding a null pointer, so callers must test for the error and then
  // for null.
  if (trimmed(path).empty()) return std::shared_ptr<const Display>();
  auto d = load(path);
  if (!d) return std::unexpected(d.error());
  return std::make_shared<const Display>(std::move(*d));
}

json::Value Display::describe() const {
  // Maps display RGB through the Rec. 2020 working space to XYZ. Column c is then the XYZ of
  // primary c, and X and Y divided by X + Y + Z are its chromaticity.
  const color::Mat3 n = color::RgbSpace::REC2020.to_xyz().mul(profile_.display_to_working());
  json::Value primaries = json::Value::object();
  const char* names[3] = {"red", "green", "blue"};
  for (int c = 0; c < 3; ++c) {
    const double X = n.m[0][c], Y = n.m[1][c], Z = n.m[2][c];
    const double sum = X + Y + Z;
    json::Array xy;
    if (std::abs(sum) < 1e-12) {
      xy = {json::Value(0.0), json::Value(0.0)};
    } else {
      xy = {json::Value(round4(X / sum)), json::Value(round4(Y / sum))};
    }
    primaries[names[c]] = json::Value(std::move(xy));
  }
  json::Value out = json::Value::object();
  out["path"] = path_;
  out["description"] = profile_.name();
  out["kind"] = profile_.lut_based() ? "lut" : "matrix";
  out["primaries"] = std::move(primaries);
  return out;
}

std::uint64_t histogram_step(std::uint64_t width, std::uint64_t height) {
  const std::uint64_t n = width * height;
  // The floating-point root is only a first guess, which the two loops correct in either
  // direction. For 6000 x 4000, n is 24,000,000 and the guess is 4; 16 million is below n, so s
  // becomes 5, and 25 million is enough.
  std::uint64_t s = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(n) / 1e6));
  // The exact ceiling of the square root: s² ≥ n / 10⁶ in integers.
  while (s > 0 && (s - 1) * (s - 1) * 1000000 >= n) --s;
  while (s * s * 1000000 < n) ++s;
  // An empty image leaves s at 0, which could serve neither as a divisor nor as a loop increment.
  return std::max<std::uint64_t>(s, 1);
}

Finished finish_render(raster::Image<raster::Rgba8>& image, const codecs::display::DisplayProfile& profile,
                       bool keep_srgb) {
  Finished out;
  // The sRGB version is taken first, because correct at the end rewrites these pixels in place.
  if (keep_srgb) {
    auto srgb = profile.to_srgb(image);
    if (srgb) {
      out.histogram = raster::histogram::Histogram::of_srgb8(*srgb);
      out.srgb = std::move(*srgb);
    } else {
      base::log::warn(kTarget, "display profile: " + srgb.error());
    }
  } else {
    const std::uint64_t s = histogram_step(image.width, image.height);
    std::expected<raster::Image<raster::Rgba8>, std::string> srgb;
    if (s <= 1) {
      srgb = profile.to_srgb(image);
    } else {
      // The sizes round up because the loops also sample a partial last step: width 6001 at step 5
      // gives 1201 columns.
      raster::Image<raster::Rgba8> sample{{}, (image.width + s - 1) / s, (image.height + s - 1) / s};
      sample.pixels.reserve(sample.width * sample.height);
      for (std::uint64_t y = 0; y < image.height; y += s) {
        const auto row = image.row(y);
        for (std::uint64_t x = 0; x < image.width; x += s) sample.pixels.push_back(row[x]);
      }
      srgb = profile.to_srgb(sample);
    }
    if (srgb) {
      out.histogram = raster::histogram::Histogram::of_srgb8(*srgb);
    } else {
      base::log::warn(kTarget, "display profile: " + srgb.error());
    }
  }
  if (auto r = profile.correct(image); !r) base::log::warn(kTarget, "display profile: " + r.error());
  return out;
}

void present(std::optional<raster::Image<raster::Rgba8>>& image, std::optional<std::uint64_t>& marker,
             const Display& display) {
  if (!image || marker) return;
  if (auto r = display.profile().from_srgb(*image); !r) {
    base::log::warn(kTarget, "display profile: " + r.error());
    return;
  }
  // Set only on success, so a failed picture stays unmarked and a later call tries again.
  marker = display.profile().hash();
}

}  // namespace engine::display
