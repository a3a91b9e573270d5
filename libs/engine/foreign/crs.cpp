/*
 * Turns a flat map of Camera Raw properties into nested develop settings and works out which
 * properties were left behind. The lookup helpers fetch a property, parse its first text and,
 * while a report is being built, record the name in thread-local recorders. to_partial runs the
 * mapping groups over one output object; to_partial_report opens the recorders first, runs that
 * same mapping, adds masks and spots, then lists the names that were not read or were read but
 * unusable. A preset takes the plain mapping without recorders.
 */
#include "engine/foreign/crs.hpp"

#include <algorithm>
#include <cstring>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <set>
#include <vector>

#include "base/decimal.hpp"
#include "catalog/text.hpp"
#include "engine/foreign/internal/crs_read.hpp"
#include "engine/presets/presets.hpp"

namespace engine::crs {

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

// Expects a name already cut by base_name, so that "crs:Name/x" is matched through its parent
// "crs:Name".
bool bookkeeping(std::string_view name) {
  return std::find(BOOKKEEPING.begin(), BOOKKEEPING.end(), name) != BOOKKEEPING.end();
}

// base_name: a property path cut at its first "/" after the first
// character of its local name (a name that itself begins with "/", such as
// "crs:/Shadows", is whole up to its next one).
std::string_view base_name(std::string_view path) {
  // The search starts one character past the start of the local name. In "crs:/Shadows" the colon
  // is at 3 and the search starts at 5, so the slash at 4 is kept; "crs:Look/Name" is cut to
  // "crs:Look".
  const std::size_t colon = path.find(':');
  const std::size_t from = colon == std::string_view::npos ? 1 : colon + 2;
  return path.substr(0, from > path.size() ? path.size() : path.find('/', from));
}

bool blank(std::string_view s) { return catalog::text::trim(s).empty(); }

// minus_one_only: every comma-separated part of every text is blank or -1.
bool minus_one_only(const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    std::string_view rest = t;
    while (true) {
      const std::size_t comma = rest.find(',');
      std::string_view part = catalog::text::trim(rest.substr(0, comma));
      // Blank parts are passed over, so "-1, -1," passes and "-1, 0" does not. An empty list of
      // texts passes too.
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

namespace {

// The properties a conversion consulted: names of the properties
// themselves (whose text outlives the conversion), and copies of other
// names noted.
struct ReadNames {
  std::vector<std::string_view> names;
  // A deque, because appending leaves existing strings where they are. In a vector, growth would
  // move short strings and leave the views in names dangling.
  std::deque<std::string> owned;
  void add(std::string_view name) { names.push_back(owned.emplace_back(name)); }
};
// These three recorders hold a value only while to_partial_report runs the mapping. Otherwise
// note, skipped and unusable do nothing, so the same mapping code serves callers that want no
// report.
thread_local std::optional<ReadNames> tl_read;
thread_local std::optional<std::vector<std::string>> tl_skipped;
thread_local std::optional<std::set<std::string, std::less<>>> tl_unusable;

}  // namespace

// Reads a decimal or a fraction of two decimals: "+0.50" gives 0.5 and "3/2" gives 1.5. One plus
// sign may lead the whole text, so "++1" and "1/+2" give none.
std::optional<double> number_text(std::string_view text) {
  std::string_view s = catalog::text::trim(text);
  if (s.empty()) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  // A decimal number: the one "+" above is the only sign of that kind.
  auto decimal = [](std::string_view part) -> std::optional<double> {
    if (part.empty() || part.front() == '+') return std::nullopt;
    return base::parse_decimal(part);
  };
  std::optional<double> v;
  if (const auto slash = s.find('/'); slash != std::string_view::npos) {
    auto a = decimal(catalog::text::trim(s.substr(0, slash)));
    auto b = decimal(catalog::text::trim(s.substr(slash + 1)));
    if (!a || !b || *b == 0.0) return std::nullopt;
    v = *a / *b;
  } else {
    v = decimal(s);
  }
  // A fraction of two finite numbers can still overflow to infinity, so the result is checked
  // after the division.
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// For code that looks a property up directly in the map; num and boolean already record through
// find_noting.
void note(std::string_view name) {
  if (tl_read) tl_read->add(name);
}

namespace {

// find_noting: the property of that name, noted only where the report
// could ask for it: a property of that name, or one below it
// ("name/..."). Most names a conversion looks up are absent.
Props::const_iterator find_noting(const Props& props, std::string_view name) {
  const auto it = props.find(name);
  if (!tl_read) return it;
  if (it != props.end()) {
    // The map's own key outlives the conversion, so a view of it is enough and no copy is made.
    tl_read->names.push_back(it->first);
    return it;
  }
  bool present = false;
  {
    // The name with its slash is built on the stack when it fits, which spares an allocation for
    // the many absent names looked up during a report.
    char buffer[128];
    std::string spilled;
    std::string_view below;
    if (name.size() < sizeof buffer) {
      std::memcpy(buffer, name.data(), name.size());
      buffer[name.size()] = '/';
      below = std::string_view(buffer, name.size() + 1);
    } else {
      spilled = std::string(name) + '/';
      below = spilled;
    }
    // Keys are sorted, so if any key starts with "name/", the first key not less than "name/" is
    // one of them. A single comparison therefore settles it.
    auto at = props.lower_bound(below);
    present = at != props.end() && at->first.starts_with(below);
  }
  if (present) tl_read->add(name);
  return it;
}

// with_prefix: "crs:" and `local`, in `buffer` when it fits.
std::string_view with_prefix(std::string_view local, char (&buffer)[128], std::string& spilled) {
  // The returned view points into the caller's buffer or spilled string, so both must outlive it.
  // Local names of up to 124 characters fit beside the four-character prefix.
  if (local.size() + 4 <= sizeof buffer) {
    std::memcpy(buffer, "crs:", 4);
    std::memcpy(buffer + 4, local.data(), local.size());
    return std::string_view(buffer, local.size() + 4);
  }
  spilled = "crs:";
  spilled += local;
  return spilled;
}

}  // namespace


void skipped(std::string text) {
  if (tl_skipped) tl_skipped->push_back(std::move(text));
}

void unusable(std::string_view name) {
  if (tl_unusable) tl_unusable->emplace(name);
}

// Looks only at the first text. A blank text counts as absent, while one that is present but
// unreadable is also marked unusable, which puts the name in the report even though it was read.
std::optional<double> num(const Props& props, std::string_view name) {
  const auto it = find_noting(props, name);
  if (it == props.end() || it->second.empty()) return std::nullopt;
  auto v = number_text(it->second.front());
  if (!v && !blank(it->second.front())) unusable(name);
  return v;
}

// Absent or blank gives none; any other text gives an answer. "1" and "TRUE" are true, while "0",
// "yes" and "false" are all false.
std::optional<bool> boolean(const Props& props, std::string_view name) {
  const auto it = find_noting(props, name);
  if (it == props.end() || it->second.empty()) return std::nullopt;
  const std::string_view t = catalog::text::trim(it->second.front());
  if (t.empty()) return std::nullopt;
  if (t.size() == 1) return t == "1";
  return t.size() == 4 && catalog::text::ascii_iequal(t, "true");
}

// Walks a dotted path and creates missing objects on the way, so "light.exposure" on an empty
// object yields an inner "light" object. An existing last part is overwritten; if a step on the
// way is not an object, the value is dropped.
void put(json::Value& object, std::string_view path, json::Value value) {
  json::Value* at = &object;
  std::size_t start = 0;
  while (true) {
    if (!at->is_object()) return;
    const std::size_t dot = path.find('.', start);
    const std::string_view part = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) {
      at->as_object().insert_or_assign(std::string(part), std::move(value));
      return;
    }
    json::Value* next = at->find(part);
    if (!next) {
      at->as_object().insert_or_assign(std::string(part), json::Value::object());
      next = at->find(part);
    }
    at = next;
    start = dot + 1;
  }
}

void copy(const Props& props, json::Value& out, std::string_view local, std::string_view path) {
  char buffer[128];
  std::string spilled;
  if (auto v = num(props, with_prefix(local, buffer, spilled))) put(out, path, *v);
}

Target Target::for_photo(const catalog::model::Photo& photo) {
  if (photo.kind == catalog::model::MediaKind::Raw && !photo.preview_only) {
    return raw(catalog::model::relative_wb_camera(photo.format, photo.meta.camera));
  }
  return rendered();
}

bool has_adjustments(const Props& props) {
  if (auto it = props.find("crs:AlreadyApplied"); it != props.end() && !it->second.empty()) {
    if (catalog::text::ascii_iequal(it->second.front(), "true")) return false;
  }
  // Nested paths are judged by their base name, so a packet holding only "crs:Name/..." paths has
  // no adjustments.
  for (const auto& [name, texts] : props) {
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
  // The map is sorted, so all names with this prefix are neighbours and the loop can stop at the
  // first one without it.
  for (auto it = props.lower_bound(std::string_view("crs:UprightTransform_"));
       it != props.end() && it->first.starts_with("crs:UprightTransform_"); ++it) {
    for (const auto& t : it->second) {
      if (!blank(t)) return true;
    }
  }
  return false;
}

// Each group writes its own top-level branches, so no group overwrites another's values. Only
// white balance depends on the target.
json::Value to_partial(const Props& props, Target target) {
  json::Value out = json::Value::object();
  map_tone(props, out);
  map_white_balance(props, out, target);
  map_treatment_mixers(props, out);
  map_curves(props, out);
  map_grading(props, out);
  map_detail_lens(props, out);
  map_calibration(props, out);
  map_geometry_crop(props, out);
  return out;
}

std::pair<json::Value, std::vector<std::string>> to_partial_report(const Props& props, const Structures* structures,
                                                                   Target target, double aspect) {
  // The recorders must be open before to_partial runs, since lookups made earlier would go
  // unrecorded and their names would be reported as left behind.
  tl_read.emplace();
  tl_skipped.emplace();
  tl_unusable.emplace();
  json::Value partial = to_partial(props, target);
  ReadNames names = std::move(*tl_read);
  std::vector<std::string> notes = std::move(*tl_skipped);
  const std::set<std::string, std::less<>> bad = std::move(*tl_unusable);
  tl_read.reset();
  tl_skipped.reset();
  tl_unusable.reset();
  std::vector<std::string_view>& read = names.names;

  if (structures) {
    auto [masks, mask_notes] = crs_masks::masks(*structures, aspect);
    if (!masks.empty()) put(partial, "masks", json::Value(std::move(masks)));
    static constexpr std::array<std::string_view, 4> kCorrections{
        "crs:CircularGradientBasedCorrections", "crs:GradientBasedCorrections", "crs:MaskGroupBasedCorrections",
        "crs:PaintBasedCorrections"};
    // When one kind of correction is present, all four names count as read: what was lost is told
    // by the mask notes, not by the bare property names.
    if (std::any_of(kCorrections.begin(), kCorrections.end(), [&](auto k) { return structures->contains(k); })) {
      for (auto k : kCorrections) read.push_back(k);
      for (auto& n : mask_notes) notes.push_back("Mask: " + n);
    }
    auto [spots, spot_notes] = crs_masks::spots(*structures, aspect);
    if (!spots.empty()) put(partial, "spots", json::Value(std::move(spots)));
    if (structures->contains("crs:RetouchInfo") || structures->contains("crs:RetouchAreas")) {
      read.push_back("crs:RetouchInfo");
      read.push_back("crs:RetouchAreas");
      for (auto& n : spot_notes) notes.push_back("Spot: " + n);
    }
  }

  // was_read uses a binary search, so the names must be sorted after the last one has been added.
  // Duplicates do no harm.
  std::sort(read.begin(), read.end());
  const auto was_read = [&](std::string_view base) { return std::binary_search(read.begin(), read.end(), base); };
  std::vector<std::string> report;
  // A name's paths ("name/...") need not follow it directly: "name-x" or a
  // name with a control character sorts between them.
  std::set<std::string_view, std::less<>> reported;
  for (const auto& [name, texts] : props) {
    if (name.size() < 4 || !name.starts_with("crs:")) continue;
    std::string_view base = base_name(name);
    // Being read is not enough to stay out of the report: a name whose text could not be used is
    // listed as well.
    if (bookkeeping(base) || (was_read(base) && !bad.contains(base))) continue;
    std::string_view local = base.substr(4);
    if (local.starts_with("Enable") || local.starts_with("ToneCurveName") || local == "AutoGrayscaleMix" ||
        local == "AutoTone") {
      continue;
    }
    if (local == "PointColors") {
      auto pc = props.find("crs:PointColors");
      if (pc != props.end() && minus_one_only(pc->second)) continue;
    }
    // Several paths below one property give a single entry: "crs:Look/Name" and "crs:Look/Amount"
    // add "Look" once.
    if (reported.insert(local).second) report.emplace_back(local);
  }
  for (auto& n : notes) report.push_back(std::move(n));
  return {std::move(partial), std::move(report)};
}

std::optional<develop::presets::Preset> preset_from_xmp(std::string_view text, std::string_view fallback_name) {
  auto packet = meta::xmp::parse_xmp(text);
  if (!packet) return std::nullopt;
  const Props& props = packet->props;
  json::Value settings = to_partial(props, Target::preset());
  // Without a single converted value there is nothing to apply, so a packet holding only a name or
  // group makes no preset.
  if (!settings.is_object() || settings.as_object().empty()) return std::nullopt;
  // Absent and blank both come back as an empty string, which is what triggers the fallbacks for
  // name, group and id below.
  auto first = [&](std::string_view name) -> std::string {
    auto it = props.find(name);
    if (it == props.end() || it->second.empty()) return {};
    return std::string(catalog::text::trim(it->second.front()));
  };
  develop::presets::Preset preset;
  preset.name = first("crs:Name");
  if (preset.name.empty()) preset.name = std::string(fallback_name);
  preset.group = first("crs:Group");
  if (preset.group.empty()) preset.group = std::string(presets::kImportedGroup);
  const std::string uuid = first("crs:UUID");
  // Lowercasing makes the id independent of the letter case of the UUID: "AB12" and "ab12" both
  // give "user.xmp.ab12". Without a UUID, the id changes when the group or name does.
  preset.id = "user.xmp." + (uuid.empty() ? presets::slug(preset.group + "-" + preset.name) : catalog::text::ascii_lower(uuid));
  preset.settings = std::move(settings);
  return preset;
}

}  // namespace engine::crs

