// Camera Raw settings in XMP (the crs: properties other applications write
// into sidecars and raw files): the conversion target, the questions the
// sidecar reader asks of a packet, and the conversion into partial develop
// settings with its report of what was not taken over.
//
// Values that are missing, empty, unparseable or not finite count as
// absent; nothing here fails. The property map is the flat view of an XMP
// packet (or a map built the same way from a Lightroom table or Luminar
// layers); the structure map carries local corrections and retouch areas.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "catalog/photo.hpp"
#include "develop/presets.hpp"
#include "json/value.hpp"
#include "meta/xmp.hpp"

namespace engine::crs {

using Props = std::map<std::string, std::vector<std::string>, std::less<>>;
using Structures = std::map<std::string, meta::xmp::XmpValue, std::less<>>;

// Target: what the values are converted for: no photo (a preset), a
// rendered file, or a raw (whose white balance may be relative to as-shot).
struct Target {
  enum class Kind : std::uint8_t { Preset, Rendered, Raw };
  Kind kind = Kind::Rendered;
  bool relative_wb = false;

  static Target preset() { return {Kind::Preset, false}; }
  static Target rendered() { return {Kind::Rendered, false}; }
  static Target raw(bool relative_wb) { return {Kind::Raw, relative_wb}; }
  // for_photo: a raw target for a raw without a preview-only reason (with
  // the relative-white-balance rule of its format and camera), else the
  // rendered-file target.
  static Target for_photo(const catalog::model::Photo& photo);
  bool operator==(const Target&) const = default;
};

// BOOKKEEPING: the properties that describe a packet or preset rather than
// a development; never adjustments, never reported.
extern const std::array<std::string_view, 30> BOOKKEEPING;

// has_adjustments: a crs: property other than bookkeeping, unless
// crs:AlreadyApplied is "true" (any case, untrimmed).
bool has_adjustments(const Props& props);
// camera_profile_name: the trimmed first text of crs:CameraProfile.
std::optional<std::string> camera_profile_name(const Props& props);
// has_saved_upright_transform: a crs:UprightTransform_* property with a
// text that is not blank.
bool has_saved_upright_transform(const Props& props);

// to_partial_report: the partial settings converted for the target (radial
// masks as for a frame of the given aspect) and the report: the Camera Raw
// names, without prefix, that were not taken over, then the notes.
std::pair<json::Value, std::vector<std::string>> to_partial_report(const Props& props, const Structures* structures,
                                                                   Target target, double aspect);

// to_partial: the mapping alone (no masks, spots or report).
json::Value to_partial(const Props& props, Target target);

// preset_from_xmp: a develop preset from the Camera Raw settings of an XMP
// text (named by crs:Name, else the fallback name; grouped by crs:Group,
// else "Imported Presets"; id from crs:UUID, else from group and name), or
// none when the text is not XMP or holds no develop settings.
std::optional<develop::presets::Preset> preset_from_xmp(std::string_view text, std::string_view fallback_name);

}  // namespace engine::crs

namespace engine::crs_masks {

// masks: the local corrections of a structure map as develop-settings
// masks (JSON), and the sorted notes of what could not be carried over.
// Radial shapes are laid out for a frame of the given aspect.
std::pair<json::Array, std::vector<std::string>> masks(const crs::Structures& structures, double aspect);

// spots: the retouch areas (or the older retouch texts) as develop-settings
// spots (JSON), and the sorted notes of the areas left out.
std::pair<json::Array, std::vector<std::string>> spots(const crs::Structures& structures, double aspect);

// component: one Camera Raw mask component as a mask component (JSON), or
// the note that says why it cannot be carried over.
std::variant<json::Value, std::string> component(const meta::xmp::XmpValue& value, double aspect);

// pt: a point object {x, y}; coordinates that are not finite become null.
json::Value pt(double x, double y);

// text: the trimmed text of a structure's field; none when missing or empty.
std::optional<std::string> text(const meta::xmp::XmpValue& value, std::string_view field);

// refit_radials changes the radial mask shapes of partial settings from one
// frame aspect to another (aspects are width divided by height).
void refit_radials(json::Value& partial, double from_aspect, double to_aspect);

}  // namespace engine::crs_masks
