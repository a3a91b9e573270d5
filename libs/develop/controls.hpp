// The develop controls: one row per slider, addressed by a control id.
//
// CONTROLS holds the 122 fixed rows, each naming one float field of the
// settings; INDEXED holds the 10 per-item rows for point colours and red-eye
// corrections, addressed by ids such as "pointColor.2.hueShift". The develop
// panel builds its sliders from these rows, commands and the control channel
// address values through them, and presets clamp through `set`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace develop::settings {
class DevelopSettings;
}

namespace develop::controls {

// The develop-panel sections, in declared order.
enum class Section : std::uint8_t {
  Light,
  Curve,
  Color,
  Mixer,
  BwMix,
  Grading,
  Effects,
  Vignette,
  Grain,
  Detail,
  Optics,
  Geometry,
  Profile,
  Calibration,
  PointColor,
  RedEye,
};

inline constexpr std::array<std::string_view, 16> kSectionNames = {
    "light",  "curve",  "color",   "mixer",    "bwMix",   "grading", "effects",     "vignette",
    "grain",  "detail", "optics",  "geometry", "profile", "calibration", "pointColor", "redEye"};

// section_name is the section's JSON name ("bwMix" ...).
std::string_view section_name(Section s);
// section_from_name matches a JSON name exactly.
std::optional<Section> section_from_name(std::string_view name);

enum class TrackKind : std::uint8_t { Plain, Centered, Temp, Tint, Gradient, Hue, Sat, Lum, Rainbow };

inline constexpr std::array<std::string_view, 9> kTrackKindNames = {"plain", "centered", "temp", "tint", "gradient",
                                                                    "hue",   "sat",      "lum",  "rainbow"};

// How a slider's track is painted. `band` is used by Hue, Sat and Lum (0 red
// .. 7 magenta); `from` and `to` ("#rrggbb") by Gradient.
struct Track {
  TrackKind kind = TrackKind::Plain;
  std::uint8_t band = 0;
  std::string_view from;
  std::string_view to;
  bool operator==(const Track&) const = default;
};

struct ControlSpec {
  std::string_view id;
  std::string_view label;
  Section section = Section::Light;
  double min = 0.0;
  double max = 0.0;
  double default_value = 0.0;
  double step = 1.0;
  std::uint8_t decimals = 0;
  Track track;

  // position: where `value` sits on the slider, 0..1 (wb.temp uses the
  // split temperature scale: linear up to 7000 K, logarithmic above).
  double position(double value) const;
  // value_at: the value at a slider position (inverse of position).
  double value_at(double position) const;
  // format: the value with `decimals` digits, "+" in front of a positive
  // value when the range reaches below 0.
  std::string format(double value) const;
};

extern const std::array<ControlSpec, 122> CONTROLS;
extern const std::array<ControlSpec, 10> INDEXED;

struct IndexedId {
  std::string_view prefix;
  std::uint64_t index = 0;
  std::string_view field;
  bool operator==(const IndexedId&) const = default;
};

// find: the row of a fixed or indexed id (indexed ids find their row
// whatever the index); nothing for any other text.
const ControlSpec* find(std::string_view id);
// get: the control's stored value, unclamped; nothing when the id names no
// control or no existing entry.
std::optional<double> get(const settings::DevelopSettings& s, std::string_view id);
// set: stores `value` clamped to the row's range (non-finite → the row's
// default); false when the id names no control or no existing entry.
bool set(settings::DevelopSettings& s, std::string_view id, double value);
// indexed_field: the float field an indexed id names, when its entry exists.
double* indexed_field(settings::DevelopSettings& s, std::string_view id);
const double* indexed_field(const settings::DevelopSettings& s, std::string_view id);
// split_indexed: prefix, decimal index and field of "prefix.index.field";
// the texts point into `id`.
std::optional<IndexedId> split_indexed(std::string_view id);
// indexed_instances: every per-item control present in `s`, grouped by row.
std::vector<std::pair<std::string, const ControlSpec*>> indexed_instances(const settings::DevelopSettings& s);

}  // namespace develop::controls
