// Develop values: set, nudge, merge and reset controls; resets, sections
// and the process version; automatic tone, black & white mix and white
// balance; treatment and profiles; HDR and upright geometry.

#include <algorithm>
#include <cmath>

#include "develop/controls.hpp"
#include "develop/settings_json.hpp"
#include "engine/cmd/develop/develop.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/presets/presets.hpp"
#include "engine/media/render_job.hpp"
#include "engine/session/session.hpp"
#include "engine/session/steps.hpp"
#include "geom/json.hpp"
#include "pipeline/automatic.hpp"
#include "pipeline/upright.hpp"
#include "pipeline/wb.hpp"

namespace engine::cmd::develop {

namespace controls = ::develop::controls;
namespace settings = ::develop::settings;

// Changes the active photo's settings through a copy. If `change` fails, its error is returned and
// the stored settings stay as they were; otherwise the copy is stored in one step under `label`.
// Success gives a null value, so handlers with something to report build their own answer
// afterwards.
R edit(Session& s, std::string_view id, std::string_view label,
       const std::function<std::expected<void, EngineError>(Settings&)>& change) {
  auto a = s.active();
  if (!a) return std::unexpected(bad(id, "no active photo"));
  Settings copy = *s.develop_of(*a);
  if (auto r = change(copy); !r) return std::unexpected(std::move(r.error()));
  if (auto r = s.set_develop(*a, catalog::model::make_settings(std::move(copy)), label); !r)
    return std::unexpected(std::move(r.error()));
  return json::Value();
}

// Has three outcomes: no value when `groups` is absent or null, the list when it can be read, and
// an error otherwise. An empty list stays a list and is not the same as no value.
std::expected<std::optional<std::vector<::develop::presets::SettingsGroup>>, EngineError> groups_param(
    const json::Value& params, std::string_view id) {
  const auto* g = params.find("groups");
  if (!g || g->is_null()) return std::nullopt;
  auto list = json::from_value<std::vector<::develop::presets::SettingsGroup>>(*g);
  if (!list) return std::unexpected(bad(id, "invalid `groups`: " + list.error().message()));
  return std::optional(std::move(*list));
}

// Gives the size of the photo after its orientation is applied, so 6000 by 4000 with a quarter
// turn gives 4000 by 6000. A size of zero is raised to 1, which keeps a photo without known
// dimensions from producing a zero side.
std::pair<double, double> frame_size(const catalog::model::Photo& photo, const Settings& s) {
  double w = std::max<double>(photo.width, 1.0), h = std::max<double>(photo.height, 1.0);
  if (geom::orientation_swaps_dims(s.orientation)) std::swap(w, h);
  return {w, h};
}

pipeline::SourceInfo source_facts(const Session& s, const catalog::model::Photo& photo) {
  return media::pipeline_info(s.source_info(photo.id));
}

// An absent member and one that is not a number look the same to the caller. Handlers that must
// refuse a wrong type, such as hdr with `maxEv`, check it themselves.
std::optional<double> number(const json::Value& params, std::string_view key) {
  const auto* v = params.find(key);
  if (!v) return std::nullopt;
  return v->number();
}

// Expects the new angle to be in `s` already and `kept` to be the crop from before the change. The
// result is built from `kept` and that angle alone, so callers must take their copy before setting
// the control.
void straighten(Settings& s, const geom::crop::CropGeometry& kept, const catalog::model::Photo& photo) {
  auto [w, h] = frame_size(photo, s);
  s.crop.geometry = kept.with_angle(s.crop.geometry.angle, w, h);
}

namespace {

// Editing either of these two controls also turns the white balance to custom, in apply_updates
// and in nudge_control.
bool is_wb(std::string_view control) { return control == "wb.temp" || control == "wb.tint"; }

// from_as_shot: a white balance about to be edited starts from the
// source's as-shot values when it is on as-shot.
void from_as_shot(Settings& s, const pipeline::SourceInfo& facts) {
  pipeline::local::normalize_wb(s, facts);
  // Both numbers are filled in even if just one is about to change. With as-shot values of 5200
  // and 8, setting the temperature to 6000 gives 6000 and 8, not 6000 beside an older tint.
  if (s.wb.mode == settings::WbMode::AsShot) {
    s.wb.temp = facts.as_shot_temp;
    s.wb.tint = facts.as_shot_tint;
  }
}

}  // namespace

// Applies the updates in order, so a later one for the same control wins. Callers check beforehand
// that the controls exist and that their indexed entries are present, because nothing here reports
// a failure.
void apply_updates(Settings& s, const std::vector<Update>& updates, const catalog::model::Photo& photo,
                   const pipeline::SourceInfo& facts) {
  // Taken before the loop, because straighten needs the crop as it was under the old angle.
  const auto kept = s.crop.geometry;
  const bool wb = std::any_of(updates.begin(), updates.end(), [](const Update& u) { return is_wb(u.control); });
  const bool angle = std::any_of(updates.begin(), updates.end(), [](const Update& u) { return u.control == "crop.angle"; });
  // Has to run before the first value is set: it overwrites temperature and tint while the mode is
  // still as-shot, and would undo an update made earlier.
  if (wb) from_as_shot(s, facts);
  for (const auto& u : updates) {
    controls::set(s, u.control, u.value);
    if (is_wb(u.control)) s.wb.mode = settings::WbMode::Custom;
  }
  // The crop is refitted once, after the loop, when the final angle is in place.
  if (angle) straighten(s, kept, photo);
}

// Adds `delta` to the value in force now, where apply_updates sets a given value. The steps around
// it are the same: as-shot values first, custom mode after, and a refitted crop for the angle.
void nudge_control(Settings& s, std::string_view control, double delta, const catalog::model::Photo& photo,
                   const pipeline::SourceInfo& facts) {
  const auto kept = s.crop.geometry;
  const auto* spec = controls::find(control);
  // Must come before the current value is read. With an as-shot temperature of 5000, a delta of
  // 200 then gives 5200 instead of counting from a stored number that is not in use.
  if (is_wb(control)) from_as_shot(s, facts);
  // A control without a value counts from its default, and an unknown one from zero.
  double current = controls::get(s, control).value_or(spec ? spec->default_value : 0.0);
  controls::set(s, control, current + delta);
  if (is_wb(control)) s.wb.mode = settings::WbMode::Custom;
  if (control == "crop.angle") straighten(s, kept, photo);
}

}  // namespace engine::cmd::develop

namespace engine::cmd::internal {
namespace {

using namespace engine::cmd::develop;
namespace controls = ::develop::controls;
namespace settings = ::develop::settings;
using R = std::expected<json::Value, EngineError>;

// If a name is given twice, the later value replaces the earlier one.
json::Value obj(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.insert_or_assign(k, v);
  return json::Value(std::move(o));
}

// ---- values

// missing_entry: the refusal of a control naming a point colour or a red-eye
// fix that the settings do not hold (setting it would change nothing).
std::optional<EngineError> missing_entry(std::string_view id, const Settings& s, std::string_view control) {
  // A control that can be read has its entry, so nothing needs refusing. Past this point just the
  // two indexed prefixes below lead to an error, and other unreadable controls pass.
  if (controls::get(s, control)) return std::nullopt;
  const auto split = controls::split_indexed(control);
  if (!split) return std::nullopt;
  const std::string n = std::to_string(split->index);
  if (split->prefix == "pointColor") return bad(id, "no point colour " + n);
  if (split->prefix == "redEye") return bad(id, "no red-eye fix " + n);
  return std::nullopt;
}

// Reports the first entry that is missing. Callers run it over the whole list before applying the
// first update, so a refused edit is never half done.
std::optional<EngineError> missing_entry(std::string_view id, const Settings& s, const std::vector<Update>& updates) {
  for (const auto& u : updates)
    if (auto e = missing_entry(id, s, u.control)) return e;
  return std::nullopt;
}

// Accepts one `control` with its `value`, an object of `values`, or both. The single pair goes in
// first, so the same control in `values` overrides it. With an `ids` list the photos are edited
// together in one commit; otherwise the active photo is edited.
R set(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "develop.set";
  // Targets that are not photo ids are refused rather than read as none:
  // the edit would otherwise land on the active photo.
  if (auto ok = check_targets(s, params, kId); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<Update> updates;
  auto control = str_param(params, "control");
  auto value = number(params, "value");
  // A `value` that is not a number drops the pair without an error of its own, whereas a member of
  // `values` that is not a number refuses the call.
  if (control && value) updates.push_back({*control, *value});
  if (const auto* values = params.find("values"); values && values->is_object()) {
    // Object members are kept in ascending byte order of their names.
    for (const auto& m : values->as_object()) {
      auto n = m.value.number();
      if (!n) return std::unexpected(bad(kId, "`" + m.key + "` must be a number"));
      updates.push_back({m.key, *n});
    }
  }
  if (updates.empty()) return std::unexpected(bad(kId, "give `control`+`value` or `values`"));
  // All names are checked before a photo is touched, and the label below relies on it, since it
  // uses the result of find without a test.
  for (const auto& u : updates) {
    if (!controls::find(u.control)) return std::unexpected(bad(kId, "unknown control `" + u.control + "`"));
  }
  // One update is labelled with its control's own name, several with the general "Edit".
  std::string label = updates.size() == 1 ? std::string(controls::find(updates[0].control)->label) : "Edit";

  // An empty list also takes this branch, so it edits nothing and does not fall back to the active
  // photo.
  if (const auto* ids = params.find("ids"); ids && ids->is_array()) {
    catalog::ops::Batch batch;
    for (const auto& e : ids->as_array()) {
      const auto* u = e.if_u64();
      if (!u) continue;
      const auto* photo = s.catalog.photo(PhotoId{*u});
      if (!photo) continue;
      // One photo without the entry refuses the whole call. The batch has not been committed at
      // this point, so the photos handled earlier in the loop are unchanged too.
      if (auto e = missing_entry(kId, *photo->develop, updates)) return std::unexpected(std::move(*e));
      Settings copy = *photo->develop;
      apply_updates(copy, updates, *photo, source_facts(s, *photo));
      // When develop_op returns nothing, the photo adds no operation to the batch.
      if (auto op = s.develop_op(photo->id, catalog::model::make_settings(std::move(copy)), label))
        batch.ops.push_back(std::move(*op));
    }
    if (auto r = s.commit(label, catalog::Op(std::move(batch))); !r) return std::unexpected(std::move(r.error()));
    return json::Value();
  }
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  const auto* photo = s.catalog.photo(*a);
  if (auto e = missing_entry(kId, *photo->develop, updates)) return std::unexpected(std::move(*e));
  Settings copy = *photo->develop;
  apply_updates(copy, updates, *photo, source_facts(s, *photo));
  if (auto r = s.set_develop(*a, catalog::model::make_settings(std::move(copy)), label); !r)
    return std::unexpected(std::move(r.error()));
  return json::Value();
}

// Checks the control, then the delta, then the active photo, so wrong parameters are reported even
// when no photo is open. The step takes the control's own label.
R adjust(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "develop.adjust";
  auto control = str_param(params, "control");
  if (!control) return std::unexpected(bad(kId, "missing control"));
  const auto* spec = controls::find(*control);
  if (!spec) return std::unexpected(bad(kId, "unknown control"));
  auto delta = f64_req(params, "delta", kId);
  if (!delta) return std::unexpected(std::move(delta.error()));
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  const auto* photo = s.catalog.photo(*a);
  // Without this check the nudge would start from the default and set a control whose entry does
  // not exist.
  if (auto e = missing_entry(kId, *photo->develop, *control)) return std::unexpected(std::move(*e));
  Settings copy = *photo->develop;
  nudge_control(copy, *control, *delta, *photo, source_facts(s, *photo));
  if (auto r = s.set_develop(*a, catalog::model::make_settings(std::move(copy)), spec->label); !r)
    return std::unexpected(std::move(r.error()));
  return json::Value();
}

// Lays a partial settings object over the active photo's settings. A patch that cannot be merged
// is refused before anything is stored. The clamping step passes an empty object at full strength,
// so it brings in no values of its own.
R merge(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "develop.merge";
  const auto* patch = params.find("settings");
  if (!patch) return std::unexpected(bad(kId, "missing settings"));
  std::string label = str_param(params, "label").value_or("Edit");
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  auto merged = s.develop_of(*a)->merged(*patch);
  if (!merged) return std::unexpected(bad(kId, merged.error().message()));
  // Every control is clamped after the merge, as applying a preset does.
  auto clamped = ::develop::presets::apply_partial(*merged, json::Value(json::Object{}), 1.0);
  if (auto r = s.set_develop(*a, catalog::model::make_settings(std::move(clamped.settings)), label); !r)
    return std::unexpected(std::move(r.error()));
  return json::Value();
}

R reset_control(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "develop.resetControl";
  auto control = str_param(params, "control");
  if (!control) return std::unexpected(bad(kId, "missing control"));
  const auto* spec = controls::find(*control);
  if (!spec) return std::unexpected(bad(kId, "unknown control"));
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  const auto* photo = s.catalog.photo(*a);
  if (auto e = missing_entry(kId, *photo->develop, *control)) return std::unexpected(std::move(*e));
  Settings copy = *photo->develop;
  // As in apply_updates, the old crop is kept before the angle changes, so that it can be refitted
  // to the default angle.
  const auto kept = copy.crop.geometry;
  controls::set(copy, *control, spec->default_value);
  if (*control == "crop.angle") straighten(copy, kept, *photo);
  if (auto r = s.set_develop(*a, catalog::model::make_settings(std::move(copy)), spec->label); !r)
    return std::unexpected(std::move(r.error()));
  return json::Value();
}

// ---- resets, sections and process

R reset(Session& s, const json::Value& params) {
  // The resets of all target photos gather in one batch and are committed together; ids without a
  // photo are passed over.
  catalog::ops::Batch batch;
  for (PhotoId id : s.targets(params)) {
    const auto* photo = s.catalog.photo(id);
    if (!photo) continue;
    Settings fresh;
    // A look stored at import is what the photo returns to. Camera defaults with as-shot white
    // balance are used just for photos without one.
    if (photo->import_look) {
      fresh = *photo->import_look;
    } else {
      const auto facts = source_facts(s, *photo);
      fresh = photo->camera_defaults();
      fresh.wb.mode = settings::WbMode::AsShot;
      // Scale, mode and numbers are filled in before normalize_wb runs, because that call works on
      // the white balance it finds in the settings.
      fresh.wb.scale = settings::WbScale::Legacy;
      fresh.wb.temp = facts.as_shot_temp;
      fresh.wb.tint = facts.as_shot_tint;
      pipeline::local::normalize_wb(fresh, facts);
    }
    // Stands after both branches, so an import look recorded under an older process also ends on
    // version 2.
    fresh.process.value = 2;
    if (auto op = s.develop_op(id, catalog::model::make_settings(std::move(fresh)), "Reset"))
      batch.ops.push_back(std::move(*op));
  }
  if (auto r = s.commit("Reset", catalog::Op(std::move(batch))); !r) return std::unexpected(std::move(r.error()));
  return json::Value();
}

// Indexed by the numeric value of controls::Section, so the order must match that enumeration, and
// a new section needs its label at the same position here.
constexpr std::array<std::string_view, 16> kSectionLabels = {
    "Light",  "Tone Curve", "Color",   "Color Mixer", "B&W Mixer",   "Color Grading", "Effects",     "Vignette",
    "Grain",  "Detail",     "Optics",  "Geometry",    "Profile",     "Calibration",   "Point Color", "Red Eye"};

R reset_section(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "develop.resetSection";
  const auto* v = params.find("section");
  if (!v) return std::unexpected(bad(kId, "missing `section`"));
  // Text that names no section is refused here, which also keeps the index into kSectionLabels to
  // values the enumeration knows.
  auto section = json::from_value<controls::Section>(*v);
  if (!section) return std::unexpected(bad(kId, section.error().message()));
  std::string label = steps::step_name(steps::kReset, {kSectionLabels[static_cast<std::size_t>(*section)]});
  return edit(s, kId, label, [&](Settings& copy) -> std::expected<void, EngineError> {
    copy.reset_section(*section);
    return {};
  });
}

// An absent `enabled`, or one that is not a boolean, switches the section on; it does not flip the
// present state. The section name is handed on as it is, without a check in this handler.
R section_enabled(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "develop.sectionEnabled";
  auto name = str_param(params, "section");
  if (!name) return std::unexpected(bad(kId, "missing section"));
  const auto* e = params.find("enabled");
  bool enabled = e && e->if_bool() ? *e->if_bool() : true;
  return edit(s, kId, "Toggle Section", [&](Settings& copy) -> std::expected<void, EngineError> {
    copy.set_section_enabled(*name, enabled);
    return {};
  });
}

// Photos named by `ids` or `id` are checked strictly: an unknown one refuses the call, and so does
// a set that is wholly up to date. Without names the session's own targets are used, and photos
// that are missing or current are passed over quietly.
R update_process(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "develop.updateProcess";
  constexpr std::string_view kLabel = "Update to Current Process";
  const auto* ids = params.find("ids");
  const auto* id = params.find("id");
  // A null counts as absent, so it leads to the session's targets and not to a refusal.
  if (ids && ids->is_null()) ids = nullptr;
  if (id && id->is_null()) id = nullptr;
  std::vector<PhotoId> targets;
  if (ids || id) {
    std::vector<json::Value> named;
    // When both are given, `ids` decides and `id` is not looked at.
    if (ids) {
      if (!ids->is_array()) return std::unexpected(bad(kId, "`ids` must be a list of photo ids"));
      named = ids->as_array();
    } else {
      named.push_back(*id);
    }
    if (named.empty()) return std::unexpected(bad(kId, "`ids` names no photos"));
    bool outdated = false;
    for (const auto& v : named) {
      const auto* u = v.if_u64();
      const auto* photo = u ? s.catalog.photo(PhotoId{*u}) : nullptr;
      if (!photo) return std::unexpected(bad(kId, "no such photo " + json::to_text(v)));
      // One outdated photo is enough to go on. Versions 1 and 2 update the first photo alone,
      // while 2 and 2 end in the refusal below.
      outdated = outdated || photo->develop->process.value < 2;
      targets.push_back(photo->id);
    }
    if (!outdated)
      return std::unexpected(EngineError::not_available(std::string(kId), "already on the current process (version 2)"));
  } else {
    targets = s.targets(params);
  }
  catalog::ops::Batch batch;
  for (PhotoId t : targets) {
    const auto* photo = s.catalog.photo(t);
    if (!photo || photo->develop->process.value >= 2) continue;
    Settings copy = *photo->develop;
    copy.process.value = 2;
    if (auto op = s.develop_op(t, catalog::model::make_settings(std::move(copy)), kLabel)) batch.ops.push_back(std::move(*op));
  }
  // Counted before the batch is moved into the commit, since its list must not be relied on
  // afterwards.
  const auto changed = batch.ops.size();
  // With nothing to change no commit is made, and the answer is still a success with `changed` at
  // 0.
  if (changed > 0) {
    if (auto r = s.commit(kLabel, catalog::Op(std::move(batch))); !r) return std::unexpected(std::move(r.error()));
  }
  return obj({{"changed", json::Value(static_cast<std::uint64_t>(changed))}, {"process", json::Value(std::uint64_t{2})}});
}

// ---- automatic settings and white balance

// load_source: the photo's pixels a command measures. A file that cannot
// be read (gone, damaged, too large for the memory budget) is its fault or
// the machine's, in the loader's words: never the parameters'.
std::expected<media::SceneImage, EngineError> load_source(Session& s, PhotoId photo, std::string_view) {
  // Asks for the Preview level, so all the automatic commands measure that picture.
  auto image = s.source_now(photo, media::SourceLevel::Preview);
  if (!image) return std::unexpected(EngineError::message_text(std::move(image.error())));
  return *image;
}

// Measures the active photo and replaces eight tone and colour values, leaving the other settings
// as they were. The photo is looked up after the picture is loaded, so no pointer into the catalog
// is held across the load.
R auto_settings(Session& s, const json::Value&) {
  constexpr std::string_view kId = "develop.auto";
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  auto image = load_source(s, *a, kId);
  if (!image) return std::unexpected(std::move(image.error()));
  const auto* photo = s.catalog.photo(*a);
  if (!photo) return std::unexpected(bad(kId, "no active photo"));
  Settings copy = *photo->develop;
  // Cells measured beside the decode of this very picture stand in for
  // measuring it again.
  const auto cached = s.media.get_source(*a, media::SourceLevel::Preview);
  // Equality with the picture just loaded is required, because cells measured on a different one
  // would describe other pixels. If there are none, the picture itself is measured.
  const auto t = cached && cached->tone && cached->image == *image
                     ? pipeline::automatic::auto_tone(*cached->tone, source_facts(s, *photo), copy)
                     : pipeline::automatic::auto_tone(**image, source_facts(s, *photo), copy);
  copy.light.exposure = t.exposure;
  copy.light.contrast = t.contrast;
  copy.light.highlights = t.highlights;
  copy.light.shadows = t.shadows;
  copy.light.whites = t.whites;
  copy.light.blacks = t.blacks;
  copy.color.vibrance = t.vibrance;
  copy.color.saturation = t.saturation;
  if (auto r = s.set_develop(*a, catalog::model::make_settings(std::move(copy)), "Auto"); !r)
    return std::unexpected(std::move(r.error()));
  return obj({{"exposure", t.exposure},
              {"contrast", t.contrast},
              {"highlights", t.highlights},
              {"shadows", t.shadows},
              {"whites", t.whites},
              {"blacks", t.blacks},
              {"vibrance", t.vibrance},
              {"saturation", t.saturation}});
}

// Measures a mix for the active photo and switches it to black and white in the same step, so the
// mix shows at once.
R auto_bw_mix(Session& s, const json::Value&) {
  constexpr std::string_view kId = "develop.autoBwMix";
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  auto image = load_source(s, *a, kId);
  if (!image) return std::unexpected(std::move(image.error()));
  const auto* photo = s.catalog.photo(*a);
  if (!photo) return std::unexpected(bad(kId, "no active photo"));
  Settings copy = *photo->develop;
  // Computed while the copy still has its old treatment and mix; both are replaced just after.
  const auto mix = pipeline::automatic::auto_bw_mix(**image, source_facts(s, *photo), copy);
  copy.treatment = settings::Treatment::Bw;
  copy.bw_mix = mix;
  if (auto r = s.set_develop(*a, catalog::model::make_settings(std::move(copy)), "Auto B&W Mix"); !r)
    return std::unexpected(std::move(r.error()));
  json::Array values;
  // The answer is a plain list without names, so callers depend on this order from red to magenta.
  for (double v : {mix.red, mix.orange, mix.yellow, mix.green, mix.aqua, mix.blue, mix.purple, mix.magenta})
    values.emplace_back(v);
  return obj({{"mix", json::Value(std::move(values))}});
}

// preset_wb: a light source's temperature and tint (scaled to the relative
// 6500 K white unless the source is a raw with absolute white balance).
std::optional<std::pair<double, double>> preset_wb(settings::WbMode mode, const pipeline::SourceInfo& facts) {
  double t = 0, tint = 0;
  switch (mode) {
    case settings::WbMode::Daylight: t = 5500, tint = 10; break;
    case settings::WbMode::Cloudy: t = 6500, tint = 10; break;
    case settings::WbMode::Shade: t = 7500, tint = 10; break;
    case settings::WbMode::Tungsten: t = 2850, tint = 0; break;
    case settings::WbMode::Fluorescent: t = 3800, tint = 21; break;
    case settings::WbMode::Flash: t = 5500, tint = 0; break;
    // As-shot, custom and automatic name no light source, so the caller keeps the values it
    // already has.
    default: return std::nullopt;
  }
  // Maps 5500 to 6500 and scales the rest alike: 2850 for tungsten becomes about 3368. The tint is
  // not scaled.
  if (!(facts.raw && !facts.relative_wb)) t = 6500.0 * t / 5500.0;
  return std::pair{t, tint};
}

// Settles temperature and tint in layers: as-shot values first, then the measured or light source
// values of the mode, then explicit `temp` and `tint`, and last the limits. An explicit number
// overrides the value but does not change the mode.
R wb(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "develop.wb";
  // Without a `mode` the result is custom, and a number that is not given stays at its as-shot
  // value.
  auto mode = settings::WbMode::Custom;
  if (const auto* m = params.find("mode")) {
    auto read = json::from_value<settings::WbMode>(*m);
    if (!read) return std::unexpected(bad(kId, read.error().message()));
    mode = *read;
  }
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  auto facts = source_facts(s, *s.catalog.photo(*a));
  double temp = facts.as_shot_temp, tint = facts.as_shot_tint;
  if (mode == settings::WbMode::Auto) {
    auto image = load_source(s, *a, kId);
    if (!image) return std::unexpected(std::move(image.error()));
    // Read again after the load, so that the measurement uses what the session knows about the
    // source once its picture is there.
    facts = source_facts(s, *s.catalog.photo(*a));
    std::tie(temp, tint) = pipeline::automatic::auto_wb(**image, facts);
  } else if (auto p = preset_wb(mode, facts)) {
    std::tie(temp, tint) = *p;
  }
  if (auto t = number(params, "temp")) temp = *t;
  if (auto t = number(params, "tint")) tint = *t;
  // Limits every route, the measured one included: a `temp` of 1000 is stored and reported as
  // 2000.
  temp = std::clamp(temp, 2000.0, 50000.0);
  tint = std::clamp(tint, -150.0, 150.0);
  auto r = edit(s, kId, "White Balance", [&](Settings& copy) -> std::expected<void, EngineError> {
    // Runs before the new numbers are written, so it can act on the old white balance but not on
    // the one just chosen.
    pipeline::local::normalize_wb(copy, facts);
    copy.wb.mode = mode;
    copy.wb.temp = temp;
    copy.wb.tint = tint;
    return {};
  });
  if (!r) return r;
  return obj({{"temp", temp}, {"tint", tint}});
}

// Takes a point as fractions of the width and height, averages the pixels around it and lets
// auto_wb find the balance for that colour. The result is stored as a custom white balance and
// returned.
R wb_pick(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "develop.wbPick";
  auto x = f64_req(params, "x", kId);
  if (!x) return std::unexpected(std::move(x.error()));
  auto y = f64_req(params, "y", kId);
  if (!y) return std::unexpected(std::move(y.error()));
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  auto image = load_source(s, *a, kId);
  if (!image) return std::unexpected(std::move(image.error()));
  const auto* photo = s.catalog.photo(*a);
  if (!photo) return std::unexpected(bad(kId, "no active photo"));
  // The picture is turned as the photo is, so the fractions refer to the upright view. The crop is
  // not applied, so they span the whole frame.
  const auto oriented = (*image)->oriented(photo->develop->orientation);
  if (oriented.width == 0 || oriented.height == 0) return std::unexpected(bad(kId, "the photo has no pixels to pick from"));
  auto index = [](double f, std::uint64_t n) {
    // Fractions outside 0 to 1 are pulled to the border. A fraction of 1 gives n itself, one past
    // the last pixel: with a width of 100 that is column 100, which get_clamped brings back into
    // the picture.
    return static_cast<std::int64_t>(std::clamp(f, 0.0, 1.0) * static_cast<double>(n));
  };
  const std::int64_t col = index(*x, oriented.width), row = index(*y, oriented.height);
  raster::Rgb mean{0.0f, 0.0f, 0.0f};
  for (std::int64_t dy = -2; dy <= 2; ++dy) {
    for (std::int64_t dx = -2; dx <= 2; ++dx) {
      const auto& p = oriented.get_clamped(col + dx, row + dy);
      // Five rows of five pixels make 25 samples. At the border the clamped reads repeat edge
      // pixels, so the count stays 25 and the divisor stays right.
      for (std::size_t c = 0; c < 3; ++c) mean[c] += p[c] / 25.0f;
    }
  }
  const auto facts = source_facts(s, *photo);
  // auto_wb measures a picture and not a single colour, so the mean is handed over as a small
  // uniform one.
  auto [temp, tint] = pipeline::automatic::auto_wb(raster::Image<raster::Rgb>::filled(4, 4, mean), facts);
  auto r = edit(s, kId, "White Balance", [&](Settings& copy) -> std::expected<void, EngineError> {
    pipeline::local::normalize_wb(copy, facts);
    copy.wb.mode = settings::WbMode::Custom;
    copy.wb.temp = temp;
    copy.wb.tint = tint;
    return {};
  });
  if (!r) return r;
  return obj({{"temp", temp}, {"tint", tint}});
}

// ---- treatment and profiles

bool known_profile(const Session& s, std::string_view id) {
  // A profile is known if it is in the presets' table or among the LUT profiles the session holds.
  if (engine::presets::profile(id)) return true;
  return std::any_of(s.lut_profiles.begin(), s.lut_profiles.end(), [&](const auto& p) { return p.id == id; });
}

R treatment(Session& s, const json::Value& params) {
  const auto* bw = params.find("bw");
  return edit(s, "develop.treatment", "Treatment", [&](Settings& copy) -> std::expected<void, EngineError> {
    // A boolean `bw` sets the treatment outright. Anything else flips it, so a call without
    // parameters turns colour into black and white and the next one turns it back.
    if (bw && bw->if_bool()) {
      copy.treatment = *bw->if_bool() ? settings::Treatment::Bw : settings::Treatment::Color;
    } else {
      copy.treatment = copy.treatment == settings::Treatment::Bw ? settings::Treatment::Color : settings::Treatment::Bw;
    }
    return {};
  });
}

R profile(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "develop.profile";
  auto id = str_param(params, "id");
  if (!id) return std::unexpected(bad(kId, "missing id"));
  if (!known_profile(s, *id)) return std::unexpected(bad(kId, "unknown profile `" + *id + "`"));
  auto amount = number(params, "amount");
  auto r = edit(s, kId, "Profile", [&](Settings& copy) -> std::expected<void, EngineError> {
    copy.profile.id = *id;
    // Without an `amount` the photo's present one is carried over to the new profile. Either way
    // it is limited to 0 to 200, so 250 becomes 200.
    copy.profile.amount = std::clamp(amount.value_or(copy.profile.amount), 0.0, 200.0);
    return {};
  });
  // Noted only once the edit has succeeded, so a refused call does not count as a use.
  if (r) s.note_profile_used(*id);
  return r;
}

// Changes the session's list of favourites and no photo, so it needs no active photo and makes no
// develop step.
R profile_favorite(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "profile.favorite";
  auto id = str_param(params, "id");
  if (!id) return std::unexpected(bad(kId, "missing id"));
  if (!known_profile(s, *id)) return std::unexpected(bad(kId, "unknown profile `" + *id + "`"));
  auto& favs = s.profile_favorites;
  const bool current = std::find(favs.begin(), favs.end(), *id) != favs.end();
  const auto* f = params.find("favorite");
  // An explicit boolean decides; without one the present state is flipped.
  const bool wanted = f && f->if_bool() ? *f->if_bool() : !current;
  // Adding depends on the id not being there yet, which keeps repeated calls from listing a
  // profile twice. Removing an absent id simply does nothing.
  if (wanted && !current) favs.push_back(*id);
  if (!wanted) std::erase(favs, *id);
  return obj({{"favorite", wanted}});
}

// ---- HDR and upright geometry

R hdr(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "develop.hdr";
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  // Read before the edit, because both the flip and the label, "HDR On" or "HDR Off", depend on
  // the state the photo is in now.
  const bool current = s.develop_of(*a)->hdr.enabled;
  const auto* e = params.find("enabled");
  const bool enabled = e && e->if_bool() ? *e->if_bool() : !current;
  std::optional<double> max_ev;
  if (const auto* m = params.find("maxEv")) {
    // Refused before the edit, so a wrong `maxEv` does not leave HDR switched all the same.
    if (!m->number()) return std::unexpected(bad(kId, "`maxEv` must be a number"));
    max_ev = m->number();
  }
  auto r = edit(s, kId, enabled ? "HDR On" : "HDR Off", [&](Settings& copy) -> std::expected<void, EngineError> {
    copy.hdr.enabled = enabled;
    if (max_ev) copy.hdr.max_ev = std::clamp(*max_ev, 0.0, 5.0);
    return {};
  });
  if (!r) return r;
  // Looked up after the edit, so the answer holds the stored limit: a `maxEv` of 8 is reported as
  // 5, and without one the photo's existing value is returned.
  const auto* photo = s.catalog.photo(*a);
  return obj({{"enabled", enabled}, {"maxEv", photo ? json::Value(photo->develop->hdr.max_ev) : json::Value()}});
}

R upright(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "geometry.upright";
  auto mode = settings::Upright::Auto;
  if (const auto* m = params.find("mode")) {
    auto read = json::from_value<settings::Upright>(*m);
    if (!read) return std::unexpected(bad(kId, read.error().message()));
    mode = *read;
  }
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  std::optional<geom::homography::Homography> transform;
  // Off and guided need no measurement, so the picture is not loaded and `transform` stays empty.
  // Storing it empty also clears what an earlier automatic mode left behind.
  if (mode != settings::Upright::Off && mode != settings::Upright::Guided) {
    auto image = load_source(s, *a, kId);
    if (!image) return std::unexpected(std::move(image.error()));
    const auto* photo = s.catalog.photo(*a);
    pipeline::SourceInfo facts;
    if (photo) facts = source_facts(s, *photo);
    transform = pipeline::upright::auto_transform(**image, facts, *s.develop_of(*a), mode);
  }
  auto r = edit(s, kId, "Upright", [&](Settings& copy) -> std::expected<void, EngineError> {
    // Mode and transform are written in the same edit, so that the stored transform never belongs
    // to another mode.
    copy.geometry.upright = mode;
    copy.geometry.upright_transform = transform;
    return {};
  });
  if (!r) return r;
  return obj({{"mode", json::to_value(mode)}, {"transform", transform ? json::to_value(*transform) : json::Value()}});
}

// Reads guides as lists of four numbers, the x and y of two points. Entries that do not fit are
// skipped without an error, and the call goes on with the rest, even when none are left.
R guides(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "geometry.guides";
  std::vector<std::array<geom::Point, 2>> fresh;
  if (const auto* g = params.find("guides"); g && g->is_array()) {
    for (const auto& e : g->as_array()) {
      if (!e.is_array()) continue;
      std::vector<double> n;
      for (const auto& v : e.as_array())
        if (auto d = v.number()) n.push_back(*d);
      // The count is taken over the numbers found, so other values inside an entry are ignored:
      // [0, "a", 1, 0, 1] still gives the four numbers 0, 1, 0 and 1.
      if (n.size() != 4 || !std::all_of(n.begin(), n.end(), [](double d) { return std::isfinite(d); })) continue;
      fresh.push_back({geom::Point{n[0], n[1]}, geom::Point{n[2], n[3]}});
    }
  }
  const auto* add = params.find("add");
  const bool append = add && add->if_bool() && *add->if_bool();
  return edit(s, kId, "Guided Upright", [&](Settings& copy) -> std::expected<void, EngineError> {
    auto& list = copy.geometry.guides;
    // Unless `add` is true the new guides replace the old ones, so a call without guides empties
    // the list.
    if (!append) list.clear();
    list.insert(list.end(), fresh.begin(), fresh.end());
    // Keeps the newest four. With three guides stored and two added, the list has five and the
    // oldest one goes.
    if (list.size() > 4) list.erase(list.begin(), list.end() - 4);
    copy.geometry.upright = settings::Upright::Guided;
    // A transform from an earlier automatic mode does not come from these guides, so it is dropped
    // when the mode becomes guided.
    copy.geometry.upright_transform.reset();
    return {};
  });
}

}  // namespace

// Ties the command names to the handlers above. They have to match the ids the handlers put into
// their errors. emplace keeps an entry that is already there, so a name registered earlier is not
// replaced.
void add_develop_value_handlers(HandlerMap& map) {
  map.emplace("develop.set", set);
  map.emplace("develop.adjust", adjust);
  map.emplace("develop.merge", merge);
  map.emplace("develop.resetControl", reset_control);
  map.emplace("develop.reset", reset);
  map.emplace("develop.resetSection", reset_section);
  map.emplace("develop.sectionEnabled", section_enabled);
  map.emplace("develop.updateProcess", update_process);
  map.emplace("develop.auto", auto_settings);
  map.emplace("develop.autoBwMix", auto_bw_mix);
  map.emplace("develop.wb", wb);
  map.emplace("develop.wbPick", wb_pick);
  map.emplace("develop.treatment", treatment);
  map.emplace("develop.profile", profile);
  map.emplace("profile.favorite", profile_favorite);
  map.emplace("develop.hdr", hdr);
  map.emplace("geometry.upright", upright);
  map.emplace("geometry.guides", guides);
}

}  // namespace engine::cmd::internal
