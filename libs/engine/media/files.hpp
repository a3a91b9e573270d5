// engine::files: turning the bytes of a photo file into a render source
// (scene-linear Rec.2020 pixels no larger than a requested size, with the
// facts every later render needs), the camera colour model of raws, and
// the file-access hooks that read photo files for the media layer.
//
// Ordinary images are decoded by the codecs, fitted and turned upright.
// Raws are decoded, developed (binned for small requests, demosaiced at a
// quality chosen from the size otherwise), their highlights rebuilt, their
// camera RGB taken to the working space, then fitted and turned.
#pragma once

#include <array>
#include <cstdio>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codecs/decoded.hpp"
#include "color/matrix.hpp"
#include "engine/media/media.hpp"
#include "engine/media/probe.hpp"
#include "raw/dng.hpp"
#include "raw/profile.hpp"
#include "raw/raw.hpp"

namespace engine {
class Session;
}

namespace engine::files {

// Look: a camera look's hue/saturation table with the matrices into the
// table's space and back.
struct Look {
  color::Mat3F into{};
  color::Mat3F back{};
  std::function<std::array<float, 3>(const std::array<float, 3>&)> table;
};

// CameraColourModel: white-balanced camera RGB to the working space.
struct CameraColourModel {
  color::Mat3 matrix;
  std::optional<raw::profile::ProfileTables> profile;
  std::shared_ptr<const Look> look;
  std::array<float, 3> wb_scale{1.0f, 1.0f, 1.0f};
  float exposure_scale = 1.0f;

  // apply: camera RGB (developed, highlights rebuilt) to working-space RGB
  // in place, rows in parallel.
  void apply(raster::Image<raster::Rgb>& image) const;
  // apply_pixel: the same for one pixel.
  std::array<float, 3> apply_pixel(std::array<float, 3> rgb) const;
};

// clipped_white: the camera-RGB triple the model's matrix maps to neutral,
// or (1, 1, 1) when none can be trusted.
std::array<float, 3> clipped_white(const CameraColourModel& model);

// bin_factor: the factor (8, 6, 4, 3 or 2) by which the raw is developed
// binned for a requested long side, or none (full development).
std::optional<std::size_t> bin_factor(const raw::RawImage& raw, std::uint64_t target);

// WbScaleOf: where the as-shot white of a raw without a colour matrix
// comes from.
struct WbScaleOf {
  std::optional<color::Xy> as_shot_xy;
  bool has_matrix = false;
  bool no_estimate = false;
  bool estimated = false;

  static WbScaleOf make(raw::RawFormat kind, const raw::ColorData& color,
                        const std::optional<std::array<float, 3>>& multipliers, const std::optional<std::string>& make,
                        const std::optional<std::string>& model);
};

// Loaded: a decoded source (and its AI-denoised twin, when asked and
// usable) with its facts.
struct Loaded {
  raster::Image<raster::Rgb> image;
  std::optional<raster::Image<raster::Rgb>> twin;
  media::SourceInfo info;
};

// load_bytes_now: the file's bytes decoded on this thread. `owned`, when
// given, holds the bytes and is released as soon as they are not needed.
std::expected<Loaded, std::string> load_bytes_now(std::span<const std::uint8_t> bytes,
                                                  std::vector<std::uint8_t>* owned, std::uint64_t max_size,
                                                  const std::optional<media::DenoiseSpec>& denoise);
// load_bytes / load_vec / load_vec_pair: the same as a task of the shared
// data-parallel pool (so its inner parallel steps run on pool workers).
std::expected<media::LoadedFile, std::string> load_bytes(std::span<const std::uint8_t> bytes, std::uint64_t max_size);
std::expected<media::LoadedFile, std::string> load_vec(std::vector<std::uint8_t> bytes, std::uint64_t max_size);
std::expected<media::LoadedPair, std::string> load_vec_pair(std::vector<std::uint8_t> bytes, std::uint64_t max_size,
                                                            const media::DenoiseSpec& spec);

// fit_size: the size a w × h picture takes in a long side of max_size
// (never enlarged; halves rounded away from zero; at least 1).
std::pair<std::uint64_t, std::uint64_t> fit_size(std::uint64_t w, std::uint64_t h, std::uint64_t max_size);


// The real file-access hooks (each charges the work gate for its call).
media::SharedFileLoader fs_file_loader();
media::SharedPairLoader fs_pair_loader();

}  // namespace engine::files

namespace engine::files {

// PreviewReason: why a raw that could not be developed may show its
// embedded preview (`reason`), or why it is refused (`refusal`).
struct PreviewReason {
  std::optional<std::string> reason;
  std::optional<std::string> refusal;
};
PreviewReason preview_reason(std::span<const std::uint8_t> bytes, const raw::RawError& error);
// data_check: what the samples of a DNG or CFA-TIFF of kind `kind` say
// against its layout: a `refusal` (a coding not decoded here, compressed
// data cut short) leaves only the embedded preview, which the probe marks
// and the loaders show; nothing for other kinds.
raw::dng::DataCheck data_check(std::span<const std::uint8_t> bytes, raw::RawFormat kind);

// decode_raw_preview: the raw's embedded preview decoded (the largest, or
// the smallest covering `min_side`), or none.
std::optional<codecs::Decoded> decode_raw_preview(std::span<const std::uint8_t> bytes, std::uint64_t size_hint,
                                                  std::optional<std::uint64_t> min_side);
// decode_raw_preview_with: the same with the caller's decode options.
std::optional<codecs::Decoded> decode_raw_preview_with(std::span<const std::uint8_t> bytes,
                                                       const codecs::DecodeOptions& options,
                                                       std::optional<std::uint64_t> min_side);
// load_embedded_preview: the preview as a render source in the working
// space, fitted and turned upright.
std::optional<Loaded> load_embedded_preview(std::span<const std::uint8_t> bytes, std::uint64_t max_size);
// embedded_preview_srgb: the preview as an 8-bit thumbnail.
std::optional<raster::Image<raster::Rgba8>> embedded_preview_srgb(std::span<const std::uint8_t> bytes,
                                                                  std::uint64_t max_size);
// PreviewWindow: what a partial read of a raw file found: the bytes read
// from its start, the embedded preview, and whether the camera declared
// the preview to be Adobe RGB.
struct PreviewWindow {
  std::vector<std::uint8_t> header;
  std::vector<std::uint8_t> preview_bytes;
  bool adobe_rgb = false;
};
// preview_window: the embedded preview of the file at `path` whose long
// side covers `min_side`, read without reading the whole file; none when
// that cannot be done (the caller then reads the file), "{path}: {error}"
// when the file cannot be read.
std::expected<std::optional<PreviewWindow>, std::string> preview_window(const std::string& path,
                                                                        std::uint64_t min_side);
// read_prefix_at: the first n bytes of an open file, or "{path}: {error}"
// (a file shorter than n is an error). No limit of its own.
std::expected<std::vector<std::uint8_t>, std::string> read_prefix_at(std::FILE* file, const std::string& path,
                                                                     std::uint64_t n);
// fs_preview_loader: the real embedded-preview hook.
media::SharedPreviewLoader fs_preview_loader();

// embedded_lens: the lens correction carried by the raw's DNG opcode list
// 3 (warps and radial vignetting) in the photo's displayed orientation and
// the cropped image's normalised coordinates; none without one.
std::optional<develop::settings::EmbeddedLens> embedded_lens(const raw::RawInfo& info);
// dng_mattes: the semantic mattes (sky, people, skin, hair, teeth,
// glasses) of a DNG in the developed, oriented image's geometry; none
// without any.
std::shared_ptr<const pipeline::masks::Mattes> dng_mattes(std::span<const std::uint8_t> bytes,
                                                          const raw::RawInfo& info);
// local_tone_of: the camera's local tone map (ProfileGainTableMap) placed
// on the raw's default crop; none without one.
std::shared_ptr<const pipeline::local_tone::LocalTone> local_tone_of(const raw::RawImage& raw);

}  // namespace engine::files

namespace engine::files {

// probe_bytes: the catalog facts of a photo file from its bytes (the path
// serves only for its extension).
media::ProbeResult probe_bytes(const std::string& path, std::span<const std::uint8_t> bytes);
// ext_upper: the path's extension in upper case (empty without one).
std::string ext_upper(const std::string& path);
// shutter_text: "1/250" below a second, whole seconds from one up; empty
// when absent.
std::string shutter_text(std::optional<double> seconds);
// fs_prober: the real prober hook (adds the file's modification time).
media::SharedProber fs_prober();

}  // namespace engine::files
