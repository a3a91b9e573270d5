// engine::display: rendered pictures in the colours of the monitor.
//
// A Display holds the monitor's ICC profile (from the bytes the system
// reports for the screen, or from a file the user picks) together with the
// display colour space the pipeline renders into. It never changes after it
// is built and is shared read-only between the interface thread and the
// render workers. finish_render ends a render job for the monitor: the
// histogram is counted in sRGB terms (so it does not depend on the monitor)
// and the picture is corrected for the monitor's curves; present converts a
// picture that is still plain sRGB before it is shown, once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "codecs/display.hpp"
#include "json/value.hpp"
#include "pipeline/output.hpp"
#include "raster/histogram.hpp"
#include "raster/image.hpp"

namespace engine::display {

// MAX_PROFILE_BYTES: the largest ICC file load reads.
inline constexpr std::uint64_t MAX_PROFILE_BYTES = 32ull << 20;

class Display {
 public:
  // from_bytes builds the display of a profile's bytes; `path` is its label
  // (the file path, or "screen"). The error is the text shown to the user.
  static std::expected<Display, std::string> from_bytes(std::string_view path, std::span<const std::uint8_t> bytes);
  // load reads an ICC file (a regular file of at most MAX_PROFILE_BYTES);
  // white space around the path is dropped.
  static std::expected<Display, std::string> load(std::string_view path);
  // load_opt: none for an empty path, else load's display, shared.
  static std::expected<std::shared_ptr<const Display>, std::string> load_opt(std::string_view path);

  // describe: {"description", "kind" ("lut" or "matrix"), "path",
  // "primaries": {"red", "green", "blue": [x, y]}} for the settings window.
  json::Value describe() const;

  const codecs::display::DisplayProfile& profile() const { return profile_; }
  const pipeline::output::DisplaySpace& space() const { return space_; }
  const std::string& path() const { return path_; }

 private:
  Display(codecs::display::DisplayProfile profile, pipeline::output::DisplaySpace space, std::string path)
      : profile_(std::move(profile)), space_(space), path_(std::move(path)) {}
  codecs::display::DisplayProfile profile_;
  pipeline::output::DisplaySpace space_;
  std::string path_;
};

// histogram_step: the sampling step of finish_render's histogram without
// an sRGB copy, ceil(sqrt(pixels / 1,000,000)), at least 1.
std::uint64_t histogram_step(std::uint64_t width, std::uint64_t height);

struct Finished {
  std::optional<raster::Image<raster::Rgba8>> srgb;
  std::optional<raster::histogram::Histogram> histogram;
};

// finish_render converts a render (display primaries, sRGB curve) for the
// monitor in place and counts its histogram in sRGB; with keep_srgb the
// whole sRGB copy is returned too. Failures are logged as warnings and
// leave out what they could not make; they never stop the render.
Finished finish_render(raster::Image<raster::Rgba8>& image, const codecs::display::DisplayProfile& profile,
                       bool keep_srgb);

// present converts a finished job's sRGB picture for the monitor unless it
// has no picture or its marker says it is converted already; on success
// the marker becomes the profile's hash.
void present(std::optional<raster::Image<raster::Rgba8>>& image, std::optional<std::uint64_t>& marker,
             const Display& display);

}  // namespace engine::display
