// DevelopSettings: the complete, non-destructive description of how one
// photo is developed, and the operations on it.
//
// A plain value of 28 groups and lists. A change is made on a copy, which
// then replaces the photo's record; nothing here holds state or locks.
// Equality is field by field: IEEE for floats (NaN never equal, 0 == −0),
// lists element by element in order, optionals both absent or both equal.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "develop/masks.hpp"
#include "json/error.hpp"
#include "geom/crop.hpp"
#include "geom/geom.hpp"
#include "geom/homography.hpp"

namespace json {
class Value;
}

namespace develop::controls {
enum class Section : std::uint8_t;
}

namespace develop::settings {

class SettingsView;

// The rendering process a ProcessVersion selects.
enum class Process : std::uint8_t { Earlier, Current };

// ProcessVersion: the record's "process" number.
struct ProcessVersion {
  std::uint32_t value = 2;
  // process is Current above 1, Earlier for 0 and 1.
  Process process() const { return value > 1 ? Process::Current : Process::Earlier; }
  bool operator==(const ProcessVersion&) const = default;
};

struct Profile {
  std::string id = "zv.color";
  double amount = 100.0;
  bool camera_local_tone = false;
  bool operator==(const Profile&) const = default;
};

enum class Treatment : std::uint8_t { Color, Bw };

enum class WbMode : std::uint8_t { AsShot, Auto, Daylight, Cloudy, Shade, Tungsten, Fluorescent, Flash, Custom };

enum class WbScale : std::uint8_t { Legacy, Kelvin };

struct WhiteBalance {
  WbMode mode = WbMode::AsShot;
  double temp = 6500.0;
  double tint = 0.0;
  WbScale scale = WbScale::Legacy;
  bool operator==(const WhiteBalance&) const = default;
};

struct Light {
  double exposure = 0.0;
  double contrast = 0.0;
  double highlights = 0.0;
  double shadows = 0.0;
  double whites = 0.0;
  double blacks = 0.0;
  bool operator==(const Light&) const = default;
};

struct Hdr {
  bool enabled = false;
  double max_ev = 3.0;
  double sdr_brightness = 0.0;
  double sdr_contrast = 0.0;
  double sdr_highlights = 0.0;
  double sdr_shadows = 0.0;
  double sdr_whites = 0.0;
  double sdr_clarity = 0.0;

  // is_default: off, max_ev 3 and every SDR offset 0 (a NaN makes it false).
  bool is_default() const;
  // peak is the headroom as a linear factor, 1..32.
  float peak() const;
  bool operator==(const Hdr&) const = default;
};

struct ToneCurve {
  double highlights = 0.0;
  double lights = 0.0;
  double darks = 0.0;
  double shadows = 0.0;
  double split_shadows = 25.0;
  double split_mid = 50.0;
  double split_highlights = 75.0;
  std::vector<Point> master;
  std::vector<Point> red;
  std::vector<Point> green;
  std::vector<Point> blue;
  double refine_saturation = 100.0;

  // point_curve_is_identity: empty, or every point has |x − y| < 1e-9.
  static bool point_curve_is_identity(const std::vector<Point>& points);
  bool operator==(const ToneCurve&) const = default;
};

struct ColorAdj {
  double vibrance = 0.0;
  double saturation = 0.0;
  bool operator==(const ColorAdj&) const = default;
};

struct Hsl {
  double hue = 0.0;
  double sat = 0.0;
  double lum = 0.0;
  bool operator==(const Hsl&) const = default;
};

// A colour-grading wheel: the same three values as a mixer band, with
// other ranges (hue 0..360, sat 0..100, lum −100..100).
struct Wheel {
  double hue = 0.0;
  double sat = 0.0;
  double lum = 0.0;
  bool operator==(const Wheel&) const = default;
};

// Band order of the mixer and the grey mix.
inline constexpr std::array<std::string_view, 8> kBands = {"red",  "orange", "yellow", "green",
                                                           "aqua", "blue",   "purple", "magenta"};

struct Mixer {
  Hsl red, orange, yellow, green, aqua, blue, purple, magenta;
  // band gives band i (0 red .. 7 magenta).
  const Hsl& band(std::size_t i) const;
  Hsl& band(std::size_t i);
  // is_neutral: all 24 values equal 0.
  bool is_neutral() const;
  bool operator==(const Mixer&) const = default;
};

struct PointColor {
  // The picked colour, OkLCh.
  double lum = 0.5;
  double chroma = 0.1;
  double hue = 0.0;
  double hue_shift = 0.0;
  double sat_shift = 0.0;
  double lum_shift = 0.0;
  double variance = 0.0;
  double range = 50.0;
  double hue_range = 50.0;
  double sat_range = 50.0;
  double lum_range = 50.0;
  bool operator==(const PointColor&) const = default;
};

struct BwMix {
  double red = 0.0, orange = 0.0, yellow = 0.0, green = 0.0, aqua = 0.0, blue = 0.0, purple = 0.0, magenta = 0.0;
  bool operator==(const BwMix&) const = default;
};

struct ColorGrading {
  Wheel shadows, midtones, highlights, global;
  double blending = 50.0;
  double balance = 0.0;
  // is_neutral: sat and lum of all four wheels equal 0.
  bool is_neutral() const;
  bool operator==(const ColorGrading&) const = default;
};

struct Effects {
  double texture = 0.0;
  double clarity = 0.0;
  double dehaze = 0.0;
  bool operator==(const Effects&) const = default;
};

enum class VignetteStyle : std::uint8_t { HighlightPriority, ColorPriority, PaintOverlay };

struct Vignette {
  double amount = 0.0;
  double midpoint = 50.0;
  double roundness = 0.0;
  double feather = 50.0;
  double highlights = 0.0;
  VignetteStyle style = VignetteStyle::HighlightPriority;
  bool operator==(const Vignette&) const = default;
};

struct Grain {
  double amount = 0.0;
  double size = 25.0;
  double roughness = 50.0;
  std::uint32_t seed = 0;
  bool operator==(const Grain&) const = default;
};

struct Detail {
  double sharpen_amount = 0.0;
  double sharpen_radius = 1.0;
  double sharpen_detail = 25.0;
  double sharpen_masking = 0.0;
  double nr_luminance = 0.0;
  double nr_detail = 50.0;
  double nr_contrast = 0.0;
  double nr_color = 0.0;
  double nr_color_detail = 50.0;
  double nr_color_smoothness = 50.0;
  bool operator==(const Detail&) const = default;
};

struct Optics {
  bool remove_ca = false;
  bool lens_profile = false;
  double profile_distortion = 100.0;
  double profile_vignetting = 100.0;
  double defringe_purple_amount = 0.0;
  double defringe_purple_hue_lo = 30.0;
  double defringe_purple_hue_hi = 70.0;
  double defringe_green_amount = 0.0;
  double defringe_green_hue_lo = 40.0;
  double defringe_green_hue_hi = 60.0;
  double distortion = 0.0;
  double vignetting = 0.0;
  double vignetting_midpoint = 50.0;
  double ca_red = 0.0;
  double ca_blue = 0.0;
  bool operator==(const Optics&) const = default;
};

enum class Upright : std::uint8_t { Off, Auto, Guided, Level, Vertical, Full };

struct Geometry {
  Upright upright = Upright::Off;
  // Guide lines for the guided mode, each from its first to its second point.
  std::vector<std::array<Point, 2>> guides;
  std::optional<geom::homography::Homography> upright_transform;
  double vertical = 0.0;
  double horizontal = 0.0;
  double rotate = 0.0;
  double aspect = 0.0;
  double scale = 100.0;
  double offset_x = 0.0;
  double offset_y = 0.0;
  bool constrain_crop = false;
  bool operator==(const Geometry&) const = default;
};

struct Crop {
  geom::crop::CropGeometry geometry;
  // Locked aspect (width, height); absent = free.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> aspect;
  bool flip_h = false;
  bool flip_v = false;
  bool operator==(const Crop&) const = default;
};

struct LensBlur {
  bool enabled = false;
  double amount = 0.0;
  double focal_distance = 0.0;
  double focal_range = 0.0;
  bool operator==(const LensBlur&) const = default;
};

struct Enhance {
  double denoise = 0.0;
  // Unset: denoise counts as on when denoise > 0.
  std::optional<bool> denoise_on;
  bool raw_details = false;
  bool super_resolution = false;
  bool operator==(const Enhance&) const = default;
};

struct Calibration {
  double shadows_tint = 0.0;
  double red_hue = 0.0;
  double red_sat = 0.0;
  double green_hue = 0.0;
  double green_sat = 0.0;
  double blue_hue = 0.0;
  double blue_sat = 0.0;
  bool operator==(const Calibration&) const = default;
};

class DevelopSettings {
 public:
  std::uint32_t version = 1;
  ProcessVersion process{2};
  Profile profile;
  Treatment treatment = Treatment::Color;
  WhiteBalance wb;
  Light light;
  Hdr hdr;
  ToneCurve curve;
  ColorAdj color;
  Mixer mixer;
  std::vector<PointColor> point_colors;
  BwMix bw_mix;
  ColorGrading grading;
  Effects effects;
  Vignette vignette;
  Grain grain;
  Detail detail;
  Optics optics;
  Geometry geometry;
  Crop crop;
  geom::Orientation orientation = geom::Orientation::Normal;
  std::vector<Mask> masks;
  std::vector<Spot> spots;
  std::vector<RedEye> red_eye;
  LensBlur lens_blur;
  Enhance enhance;
  Calibration calibration;
  std::vector<std::string> disabled_sections;

  // for_raw: the defaults with the given white balance, sharpening 40 and
  // colour noise reduction 25.
  static DevelopSettings for_raw(double temp, double tint);

  // is_unedited: equal to the defaults once wb and process are ignored.
  bool is_unedited() const;
  // next_mask_id: one more than the largest mask id, 1 without masks;
  // saturates at 4294967295.
  std::uint32_t next_mask_id() const;
  // reset_section puts the section's controls (and its extras) back to
  // their defaults.
  void reset_section(controls::Section section);
  // section_enabled: false when disabled_sections holds exactly `name`.
  bool section_enabled(std::string_view name) const;
  // set_section_enabled removes every `name` entry, then appends it once
  // when disabling.
  void set_section_enabled(std::string_view name, bool enabled);
  // denoise_amount: the AI denoise strength 0..1 (0 = none).
  float denoise_amount() const;
  // effective: what the renderers draw; switched-off "light", "color" and
  // "detail" sections return to their defaults in a copy. Without any of
  // them the view refers to this record.
  SettingsView effective() const;
  // sdr_rendition: for an HDR edit, a copy with HDR off and the SDR offsets
  // folded into light and clarity; otherwise a view of this record.
  SettingsView sdr_rendition() const;
  // hash64: FNV-1a 64 of the compact JSON text.
  std::uint64_t hash64() const;
  // to_json: the record as a JSON value (keys sorted).
  json::Value to_json() const;
  // from_json reads a record from a JSON value (object or array form).
  [[nodiscard]] static std::expected<DevelopSettings, json::Error> from_json(const json::Value& value);
  // merged: this record with a partial-settings patch merged in (objects
  // key by key); a patch naming wb temp or tint without a scale gives the
  // legacy scale. This record is not changed.
  [[nodiscard]] std::expected<DevelopSettings, json::Error> merged(const json::Value& patch) const;

  bool operator==(const DevelopSettings&) const = default;
};

// SettingsView: either a view of a record that the caller keeps alive, or a
// changed copy that the view owns. Used the same way in both cases.
class SettingsView {
 public:
  explicit SettingsView(const DevelopSettings& borrowed) : borrowed_(&borrowed) {}
  explicit SettingsView(DevelopSettings&& owned) : owned_(std::move(owned)) {}

  const DevelopSettings& get() const { return owned_ ? *owned_ : *borrowed_; }
  const DevelopSettings& operator*() const { return get(); }
  const DevelopSettings* operator->() const { return &get(); }
  // is_copy: the view owns a changed copy.
  bool is_copy() const { return owned_.has_value(); }

 private:
  const DevelopSettings* borrowed_ = nullptr;
  std::optional<DevelopSettings> owned_;
};

// Diagnostic text form of the optics group.
std::string to_string(const Optics& optics);

// The lens correction a raw file carries in its DNG opcodes; kept by the
// catalog beside the settings, not inside them.
struct EmbeddedWarp {
  // Per colour plane: k0..k3 radial, then two tangential coefficients.
  std::array<std::array<double, 6>, 3> planes{};
  Point center;
  double radius = 0.0;
  bool operator==(const EmbeddedWarp&) const = default;
};

struct EmbeddedWarpStage {
  // Per colour plane: k0..k14 radial, two tangential, then the r bounds.
  std::array<std::array<double, 19>, 3> planes{};
  Point center;
  double radius = 0.0;
  bool reciprocal = false;
  bool operator==(const EmbeddedWarpStage&) const = default;
};

struct EmbeddedVignette {
  std::array<double, 5> k{};
  Point center;
  double radius = 0.0;
  bool operator==(const EmbeddedVignette&) const = default;
};

struct EmbeddedLens {
  std::optional<EmbeddedWarp> warp;
  std::optional<EmbeddedVignette> vignette;
  std::array<std::optional<EmbeddedWarpStage>, 3> stages;
  // has_stages: at least one stage slot is filled.
  bool has_stages() const;
  bool operator==(const EmbeddedLens&) const = default;
};

}  // namespace develop::settings
