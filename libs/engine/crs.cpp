/*
 * Sorts the crs: properties of a settings map into bookkeeping and development settings, and
 * answers a few questions about them. Nested paths are judged by the part before the first slash,
 * and the walks count on Props being ordered by name. Conversion yields an empty settings object
 * plus the names of the properties left unread.
 */
#include "engine/crs.hpp"

#include <algorithm>

#include "catalog/text.hpp"

namespace engine::crs {

// Full names, prefix included, compared exactly and with case. The array's size is part of its
// type, so adding a name means raising 30 as well.
const std::array<std::string_view, 30> BOOKKEEPING = {
    "crs:Version",          "crs:ProcessVersion",          "crs:Name",
    "crs:ShortName",        "crs:Group",                   "crs:UUID",
    "crs:PresetType",       "crs:SupportsAmount",          "crs:SupportsColor",
    "crs:SupportsMonochrome", "crs:SupportsHighDynamicRange", "crs:SupportsNormalDynamicRange",
    "crs:SupportsSceneReferred", "crs:SupportsOutputReferred", "crs:CameraModelRestriction",
    "crs:Copyright",        "crs:ContactInfo",             "crs:HasSettings",
    "crs:AlreadyApplied",   "crs:RawFileName",             "crs:HasCrop",
    "crs:Cluster",          "crs:SupportsAmount2",         "crs:RequiresRGBTables",
    "crs:SortName",         "crs:Description",             "crs:CropConstrainToWarp",
    "crs:OverrideLookVignette", "crs:AsShotTemperature",   "crs:AsShotTint"};

namespace {

// Expects a name already cut by base_name; a nested path such as crs:Group/x would not match.
bool bookkeeping(std::string_view name) {
  return std::find(BOOKKEEPING.begin(), BOOKKEEPING.end(), name) != BOOKKEEPING.end();
}

// base_name: a property path cut at its first "/".
std::string_view base_name(std::string_view path) { return path.substr(0, path.find('/')); }

bool blank(std::string_view s) { return catalog::text::trim(s).empty(); }

// minus_one_only: every comma-separated part of every text is blank or -1.
bool minus_one_only(const std::vector<std::string>& texts) {
  // An empty list passes, and so does "-1, ,-1", whose middle part is blank; "-1,0.5" fails at its
  // second part, as does text that is no number.
  for (const auto& t : texts) {
    std::string_view rest = t;
    while (true) {
      const std::size_t comma = rest.find(',');
      std::string_view part = catalog::text::trim(rest.substr(0, comma));
      if (!part.empty()) {
        auto v = meta::parse_number(part);
        if (!v || *v != -1.0) return false;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return true;
}

}  // namespace

Target Target::for_photo(const catalog::model::Photo& photo) {
  // A raw photo with only a preview takes the rendered target, like every other kind.
  if (photo.kind == catalog::model::MediaKind::Raw && !photo.preview_only) {
    return raw(catalog::model::relative_wb_camera(photo.format, photo.meta.camera));
  }
  return rendered();
}

bool has_adjustments(const Props& props) {
  if (auto it = props.find("crs:AlreadyApplied"); it != props.end() && !it->second.empty()) {
    if (catalog::text::ascii_iequal(it->second.front(), "true")) return false;
  }
  for (const auto& [name, texts] : props) {
    // One such property is enough, whatever its value. Enable switches count here, though
    // to_partial_report leaves them out.
    if (name.size() >= 4 && name.starts_with("crs:") && !bookkeeping(base_name(name))) return true;
  }
  return false;
}

std::optional<std::string> camera_profile_name(const Props& props) {
  auto it = props.find("crs:CameraProfile");
  if (it == props.end() || it->second.empty()) return std::nullopt;
  std::string_view t = catalog::text::trim(it->second.front());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool has_saved_upright_transform(const Props& props) {
  // Starts at the first name not below the prefix and ends at the first without it, so only the
  // matching run is visited.
  for (auto it = props.lower_bound(std::string_view("crs:UprightTransform_"));
       it != props.end() && it->first.starts_with("crs:UprightTransform_"); ++it) {
    for (const auto& t : it->second) {
      if (!blank(t)) return true;
    }
  }
  return false;
}

std::pair<json::Value, std::vector<std::string>> to_partial_report(const Props& props, const Structures*, Target,
                                                                   double) {
  // No property is mapped yet: every development property is unread.
  std::vector<std::string> report;
  for (const auto& [name, texts] : props) {
    if (name.size() < 4 || !name.starts_with("crs:")) continue;
    std::string_view base = base_name(name);
    if (bookkeeping(base)) continue;
    std::string_view local = base.substr(4);
    if (local.starts_with("Enable") || local.starts_with("ToneCurveName") || local == "AutoGrayscaleMix" ||
        local == "AutoTone") {
      continue;
    }
    // The texts are looked up under the plain name, even when the loop is at a nested path;
    // without that entry the property is reported.
    if (local == "PointColors") {
      auto pc = props.find("crs:PointColors");
      if (pc != props.end() && minus_one_only(pc->second)) continue;
    }
    // Name order puts the paths of one property side by side, so checking the last entry removes
    // repeats: crs:Look/Amount and crs:Look/Name give a single "Look".
    if (report.empty() || report.back() != local) report.emplace_back(local);
  }
  return {json::Value::object(), std::move(report)};
}

}  // namespace engine::crs

namespace engine::crs_masks {

void refit_radials(json::Value&, double, double) {
  // No radial masks are converted yet, so there is nothing to refit.
}

}  // namespace engine::crs_masks
