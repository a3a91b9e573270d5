// engine::exports: what an export does, from its options to the files on
// disk.
//
// ExportOptions is a plain value with a lenient JSON reader (from_json never
// fails: every missing or unusable key takes its default) and a strict check
// for parameters that come from outside (validate, from_params). The rest of
// the export road is in engine/exporting/run.hpp: preparing a batch on the
// session's thread, exporting each photo in memory on worker threads,
// finishing and encoding the pixels, and placing the files in batch order.
//
//   auto options = engine::exports::ExportOptions::from_params(params);
//   if (!options) return std::unexpected(options.error());
//   std::string name = options->file_name_for(photo, 1);   // "IMG_0001.jpg"
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/photo.hpp"
#include "codecs/encode.hpp"
#include "codecs/jxl_encode.hpp"
#include "engine/session/error.hpp"
#include "engine/session/services.hpp"
#include "json/value.hpp"
#include "pipeline/output.hpp"

namespace engine::exports {

enum class ExportFormat : std::uint8_t { Jpeg, Png, Tiff, Psd, Webp, Avif, Jxl, Original, Dng, RenderedDng };
enum class ResizeMode : std::uint8_t { LongEdge, ShortEdge, Width, Height, Dimensions, Megapixels, Percent };
enum class Conflict : std::uint8_t { Unique, Overwrite, Skip };
enum class SharpenFor : std::uint8_t { None, Screen, Matte, Glossy };
enum class SharpenAmount : std::uint8_t { Low, Standard, High };
enum class Anchor : std::uint8_t { TopLeft, Top, TopRight, Left, Center, Right, BottomLeft, Bottom, BottomRight };
enum class MetadataPolicy : std::uint8_t { All, AllExceptCamera, Copyright, None };
enum class DngCompression : std::uint8_t { Lossless, Deflate, Uncompressed };
enum class HdrCurve : std::uint8_t { Pq, Hlg };

// parse_format: the format names and their aliases in any ASCII letter case
// ("jpg", "jpeg-xl", "lineardng" …); none for anything else.
std::optional<ExportFormat> parse_format(std::string_view text);
// format_list: every format's name, in the enumeration's order, joined by
// "|" (the texts that tell which formats exist).
std::string format_list();
// parse_hdr_curve: "pq" or "hlg" in any ASCII letter case.
std::optional<HdrCurve> parse_hdr_curve(std::string_view text);

// JSON names of the enumerations ("jpeg", "longEdge", "bottomRight" …).
std::string_view json_name(ExportFormat v);
std::string_view json_name(ResizeMode v);
std::string_view json_name(Conflict v);
std::string_view json_name(SharpenFor v);
std::string_view json_name(SharpenAmount v);
std::string_view json_name(Anchor v);
std::string_view json_name(MetadataPolicy v);
std::string_view json_name(DngCompression v);
std::string_view json_name(HdrCurve v);
// internal_name: "Jpeg", "RenderedDng" …, as messages name formats.
std::string_view internal_name(ExportFormat v);
// written_bit_depths: the sample depths a format's files are written with
// (`bitDepth` 32 is floating point); none for the formats that take no
// depth (originals and DNG).
std::span<const std::uint8_t> written_bit_depths(ExportFormat v);
// extension: the file-name extension of a format (none for Original, whose
// files keep their own).
std::string_view extension(ExportFormat v);

struct Resize {
  ResizeMode mode = ResizeMode::LongEdge;
  float value = 2048.0f;
  std::uint32_t height = 2048;
  bool dont_enlarge = true;
  bool operator==(const Resize&) const = default;
};

// kNoSpace: a watermark's output space when it is drawn in sRGB.
inline constexpr std::uint8_t kNoSpace = 255;

struct Watermark {
  std::string text;
  bool vertical = false;
  float size = 0.035f;
  float opacity = 0.7f;
  Anchor anchor = Anchor::BottomRight;
  float inset_x = 0.025f;
  float inset_y = 0.025f;
  std::uint16_t rotation = 0;
  std::array<std::uint8_t, 3> color{255, 255, 255};
  bool shadow = true;
  std::string image;
  float image_width = 0.2f;
  // output_space: the space the watermark is drawn in (an OutputSpace code,
  // or kNoSpace for sRGB); set by the finishing step, never read from JSON.
  std::uint8_t output_space = kNoSpace;
  bool operator==(const Watermark&) const = default;
};

// watermark_from_json reads a watermark object ("inset" stands for both
// insets where they are missing); a field of the wrong kind fails with the
// JSON reader's text.
std::expected<Watermark, std::string> watermark_from_json(const json::Value& v);
json::Value watermark_to_json(const Watermark& w);

struct ExportOptions {
  ExportFormat format = ExportFormat::Jpeg;
  std::uint8_t quality = 90;
  std::optional<Resize> resize;
  std::uint16_t ppi = 240;
  std::optional<std::uint32_t> limit_kb;
  SharpenFor sharpen = SharpenFor::None;
  SharpenAmount sharpen_amount = SharpenAmount::Standard;
  std::string naming = "{name}";
  std::uint32_t start_number = 1;
  std::string subfolder;
  Conflict conflict = Conflict::Unique;
  codecs::encode::TiffCompression tiff_compression = codecs::encode::TiffCompression::Deflate;
  DngCompression dng_compression = DngCompression::Lossless;
  MetadataPolicy metadata = MetadataPolicy::All;
  bool remove_location = false;
  std::optional<Watermark> watermark;
  pipeline::output::OutputSpace color_space = pipeline::output::OutputSpace::Srgb;
  std::optional<std::uint8_t> bit_depth;
  bool hdr = false;
  bool jxl_lossless = false;
  codecs::jxl_encode::JxlEffort jxl_effort = codecs::jxl_encode::JxlEffort::Normal;
  bool jxl_progressive = false;
  bool add_to_photos = false;
  std::string photos_album;
  HdrCurve hdr_transfer = HdrCurve::Pq;

  bool operator==(const ExportOptions&) const = default;

  // from_json: the options a parameter object asks for; never fails.
  static ExportOptions from_json(const json::Value& params);
  json::Value to_json() const;
  // resize_json: {"resize": …, "dontEnlarge": …} for a resize, {} for none.
  static json::Value resize_json(const std::optional<Resize>& resize);

  // validate checks parameters key by key in key order and reports the
  // first problem as an invalid-parameters error of `command`.
  static std::expected<void, EngineError> validate(std::string_view command, const json::Value& params);
  // from_params: validate under "app.export", then from_json.
  static std::expected<ExportOptions, EngineError> from_params(const json::Value& params);
  // known_keys_only drops the keys an export does not know (and unknown
  // keys of a watermark object).
  static json::Value known_keys_only(const json::Value& params);
  // has_size_param: the parameters name an output size.
  static bool has_size_param(const json::Value& params);

  // file_name_for: the file name of the photo at `index` (from 1) of the
  // batch, extension included.
  std::string file_name_for(const catalog::model::Photo& photo, std::uint64_t index) const;
};

// The known keys, in the order messages list them.
std::span<const std::string_view> known_keys();
std::span<const std::string_view> watermark_keys();
std::span<const std::string_view> resize_keys();

// unknown_key: "unknown {kind} `{key}` (did you mean `{x}`?)" with the
// nearest known key within two edits, else "… (one of {all})".
std::string unknown_key(std::string_view kind, std::string_view key, std::span<const std::string_view> known);
// suggest_key: the nearest known key within two edits (ASCII case ignored).
std::optional<std::string_view> suggest_key(std::string_view key, std::span<const std::string_view> known);
// edit_distance: the Levenshtein distance in Unicode characters.
std::size_t edit_distance(std::string_view a, std::string_view b);

// builtin_presets: "JPEG (Small)", "JPEG (Large)", "Original + Settings",
// "DNG", built afresh on every call.
std::vector<ExportPreset> builtin_presets();
json::Value preset_to_json(const ExportPreset& preset);
// trim_space: the text without Unicode white space at either end.
std::string_view trim_space(std::string_view text);
// same_preset_name: `name` trimmed equals `stored` with ASCII letters
// compared without regard to case.
bool same_preset_name(std::string_view stored, std::string_view name);

// output_size: the pixel size of a rendered export of the photo under the
// resize rule; each side at least 1, none above 65535, at most 512 million
// pixels unless the photo itself is larger.
std::pair<std::uint64_t, std::uint64_t> output_size(const catalog::model::Photo& photo, const ExportOptions& options);
// output_size_of: the same from the native size (width, height).
std::pair<std::uint64_t, std::uint64_t> output_size_of(double native_w, double native_h,
                                                       const std::optional<Resize>& resize);

}  // namespace engine::exports
