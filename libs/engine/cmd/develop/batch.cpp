// Develop commands that move settings between photos or keep them: copy,
// paste and sync; quick develop and exposure matching; develop presets;
// versions and history.

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "develop/controls.hpp"
#include "develop/presets.hpp"
#include "develop/settings_json.hpp"
#include "engine/cmd/develop/develop.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/presets/presets.hpp"
#include "engine/media/render_job.hpp"
#include "engine/session/session.hpp"
#include "engine/session/steps.hpp"

namespace engine::cmd::develop {

// Moves a photo to step `i` of its own history by applying that step's settings and marking the
// place, with both changes in one commit so that a single undo takes them back together. `i` must
// be below the history size; `id` is only the command name used in errors. history_restore and
// history_step both end here after working out their index.
R go_to_history_step(Session& s, std::string_view id, PhotoId photo_id, std::size_t i) {
  const auto* photo = s.catalog.photo(photo_id);
  if (!photo) return std::unexpected(bad(id, "no photo"));
  if (i >= photo->history.size()) return std::unexpected(bad(id, "no such step"));
  const auto& step = photo->history[i];
  std::string label = steps::step_name(steps::kHistoryStep, {std::string_view(step.label)});
  catalog::ops::Batch batch;
  batch.ops.push_back(catalog::ops::SetDevelop{photo_id, step.settings, label, s.now()});
  std::optional<std::uint64_t> cursor;
  // An empty cursor stands for the newest step. With 5 steps, `i` = 2 stores cursor 2, while `i` =
  // 4 gives 4 + 1 < 5 false and leaves the cursor empty.
  if (i + 1 < photo->history.size()) cursor = i;
  batch.ops.push_back(catalog::ops::SetHistoryCursor{photo_id, cursor});
  if (auto r = s.commit(label, catalog::Op(std::move(batch))); !r) return std::unexpected(std::move(r.error()));
  return json::Value();
}

}  // namespace engine::cmd::develop

namespace engine::cmd::internal {
namespace {

using namespace engine::cmd::develop;
namespace presets_lib = ::develop::presets;
namespace controls = ::develop::controls;
using R = std::expected<json::Value, EngineError>;
using Groups = std::vector<presets_lib::SettingsGroup>;

// Builds the small JSON replies of the handlers. A key given twice keeps the later value, as
// insert_or_assign overwrites.
json::Value obj(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.insert_or_assign(k, v);
  return json::Value(std::move(o));
}

// JSON numbers are made from a fixed 64-bit type here, so the reply does not depend on the width
// of std::size_t.
json::Value count(std::size_t n) { return json::Value(static_cast<std::uint64_t>(n)); }

// Outcomes: what one change of many photos makes of each settings record
// it starts from. Photos whose settings are the same record or equal
// values (freshly imported photos mostly are) are changed once and share
// the result, as the catalog shares equal records.
class Outcomes {
 public:
  // Looks a result up by its source alone and takes no account of `change`. One instance must
  // therefore serve one change only: a second patch, or another preset amount, would get the
  // answer computed for the first. That is why paste_onto and preset_apply each make a fresh
  // instance per call.
  template <class F>
  catalog::model::Settings of(const catalog::model::Settings& from, F&& change) {
    // Identity is tested over all entries first because it costs next to nothing; the comparison
    // of whole settings values runs only when no entry holds the very same record.
    for (const auto& [source, result] : seen_)
      if (source == from) return result;
    for (const auto& [source, result] : seen_)
      if (*source == *from) return result;
    // Reached only when neither loop found a match, so `change` runs once for each distinct
    // settings value still remembered.
    auto made = catalog::model::make_settings(change(*from));
    // Entries are appended at the back, so the front one is the oldest. With four kept, a fifth
    // distinct source pushes out the first, which would be computed again if it came back.
    if (seen_.size() == kKept) seen_.erase(seen_.begin());
    seen_.emplace_back(from, made);
    return made;
  }

 private:
  // A few records: a batch starts from one or two common records, or each
  // photo from its own.
  static constexpr std::size_t kKept = 4;
  // Pairs of source and result in order of arrival, at most kKept of them. A source matched by
  // value is not added again, so its other copies go through the value comparison each time.
  std::vector<std::pair<catalog::model::Settings, catalog::model::Settings>> seen_;
};

// paste_onto: the patch applied to each target as its own step under
// `label`, all committed as one undo step; the number of photos written.
std::expected<std::size_t, EngineError> paste_onto(Session& s, const std::vector<PhotoId>& targets,
                                                   const json::Value& patch, std::string_view label) {
  // Ops are only gathered in the loop and reach the catalog in the single commit below, so a
  // failed commit is reported for the whole set and not photo by photo.
  catalog::ops::Batch batch;
  Outcomes outcomes;
  for (PhotoId t : targets) {
    const auto* photo = s.catalog.photo(t);
    if (!photo) continue;
    // The patch goes on at full strength, 1.0, and over each photo's own settings, so whatever the
    // patch does not hold stays as that photo had it.
    auto pasted = outcomes.of(photo->develop, [&](const Settings& from) {
      return presets_lib::apply_partial(from, patch, 1.0).settings;
    });
    // develop_op may give no op for a photo; such a photo is left out of the batch and of the
    // returned count.
    if (auto op = s.develop_op(t, pasted, label)) batch.ops.push_back(std::move(*op));
  }
  // The count has to be read before the commit, since the batch is moved into it.
  const auto n = batch.ops.size();
  if (auto r = s.commit(label, catalog::Op(std::move(batch))); !r) return std::unexpected(std::move(r.error()));
  return n;
}

// ---- copy, paste and sync

R copy(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "develop.copy";
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  auto groups = groups_param(params, kId);
  if (!groups) return std::unexpected(std::move(groups.error()));
  // Groups named in the call replace the session's choice and stay in force for later calls: copy
  // without `groups` reuses them, paste filters by them and paste_previous falls back to them.
  if (*groups) s.copy_groups = **groups;
  // The clipboard holds a partial patch of the chosen groups and not the whole settings. It is
  // taken at this moment, so later edits of the active photo do not change what gets pasted.
  s.clipboard = presets_lib::extract_groups(*s.develop_of(*a), s.copy_groups);
  return obj({{"groups", json::to_value(s.copy_groups)}});
}

// Applies the clipboard to the target photos, optionally narrowed to some of the copied groups.
// Narrowing works on a local copy, so the clipboard stays whole for the next paste.
R paste(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "develop.paste";
  if (!s.clipboard) return std::unexpected(bad(kId, "no settings copied"));
  auto groups = groups_param(params, kId);
  if (!groups) return std::unexpected(std::move(groups.error()));
  json::Value patch = *s.clipboard;
  // Only groups that were also copied are kept. If groups A and B were copied and B and C are
  // asked for, just B is pasted. Without this filter C would be extracted from the default
  // settings below and would overwrite the targets with defaults.
  if (*groups) {
    Groups kept;
    for (auto g : **groups)
      if (std::find(s.copy_groups.begin(), s.copy_groups.end(), g) != s.copy_groups.end()) kept.push_back(g);
    // extract_groups works on complete settings, not on a patch, so the patch is first laid over
    // defaults and the kept groups are then cut out of the result.
    auto full = presets_lib::apply_partial(Settings{}, patch, 1.0);
    patch = presets_lib::extract_groups(full.settings, kept);
  }
  auto n = paste_onto(s, s.targets(params), patch, "Paste Settings");
  if (!n) return std::unexpected(std::move(n.error()));
  return obj({{"changed", count(*n)}});
}

// Pastes straight from the session's previous photo without going through the clipboard, which is
// left as it was. Groups come from the call, else from the last copy.
R paste_previous(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "develop.pastePrevious";
  const auto* prev = s.previous_photo ? s.catalog.photo(*s.previous_photo) : nullptr;
  if (!prev || prev->deleted) return std::unexpected(bad(kId, "no previous photo"));
  auto groups = groups_param(params, kId);
  if (!groups) return std::unexpected(std::move(groups.error()));
  // The source is taken out of the targets, so pasting with the previous photo still selected
  // neither writes to it nor counts it.
  const PhotoId from = prev->id;
  json::Value patch = presets_lib::extract_groups(*prev->develop, groups->value_or(s.copy_groups));
  auto targets = s.targets(params);
  std::erase(targets, from);
  auto n = paste_onto(s, targets, patch, "Paste from Previous");
  if (!n) return std::unexpected(std::move(n.error()));
  return obj({{"changed", count(*n)}, {"from", json::Value(from.value)}});
}

// Spreads the active photo's settings over the rest of the selection. Unlike paste it does not
// read target ids from `params`, and without `groups` it uses the library's default set, not the
// groups of the last copy.
R sync(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "develop.sync";
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  auto groups = groups_param(params, kId);
  if (!groups) return std::unexpected(std::move(groups.error()));
  json::Value patch = presets_lib::extract_groups(*s.develop_of(*a), groups->value_or(presets_lib::default_copy()));
  std::vector<PhotoId> targets;
  for (PhotoId id : s.selection.ids)
    if (id != *a) targets.push_back(id);
  auto n = paste_onto(s, targets, patch, "Sync Settings");
  if (!n) return std::unexpected(std::move(n.error()));
  return obj({{"changed", count(*n)}});
}

R auto_sync(Session& s, const json::Value& params) {
  const auto* on = params.find("on");
  // An explicit boolean sets the state; when `on` is missing or is not a boolean, the call toggles
  // it. The reply carries the resulting state, so a caller that toggles need not know the old one.
  s.auto_sync = on && on->if_bool() ? *on->if_bool() : !s.auto_sync;
  return obj({{"on", s.auto_sync}});
}

// ---- quick develop and exposure matching

R quick_adjust(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "develop.quickAdjust";
  auto control = str_param(params, "control");
  if (!control) return std::unexpected(bad(kId, "missing control"));
  const auto* spec = controls::find(*control);
  if (!spec) return std::unexpected(bad(kId, "unknown control `" + *control + "`"));
  auto delta = f64_req(params, "delta", kId);
  if (!delta) return std::unexpected(std::move(delta.error()));
  const std::string label = steps::step_name(steps::kQuickDevelop, {std::string_view(spec->label)});
  catalog::ops::Batch batch;
  for (PhotoId t : s.targets(params)) {
    const auto* photo = s.catalog.photo(t);
    if (!photo) continue;
    Settings copy = *photo->develop;
    // The nudge also takes the photo and facts about its source, so equal settings need not give
    // equal results. That is why the Outcomes cache is not used here.
    nudge_control(copy, *control, *delta, *photo, source_facts(s, *photo));
    if (auto op = s.develop_op(t, catalog::model::make_settings(std::move(copy)), label)) batch.ops.push_back(std::move(*op));
  }
  const auto n = batch.ops.size();
  // When no photo yields an op, nothing is committed and the reply says 0 changed, so no empty
  // step is recorded.
  if (n > 0) {
    if (auto r = s.commit(label, catalog::Op(std::move(batch))); !r) return std::unexpected(std::move(r.error()));
  }
  return obj({{"changed", count(n)}});
}

// Reads a plain decimal number with optional blanks around it, and gives none for empty text,
// trailing characters or a value that is not finite. shutter_seconds uses it for whole values and
// for both halves of a fraction.
std::optional<double> decimal(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  // strtod needs a terminated string, which a string_view does not promise.
  std::string owned(text);
  char* end = nullptr;
  double v = std::strtod(owned.c_str(), &end);
  // The end pointer must reach the end of the copy; otherwise a text such as "12abc" would pass as
  // 12.
  if (end != owned.c_str() + owned.size() || !std::isfinite(v)) return std::nullopt;
  // strtod takes hexadecimal and "inf"; a shutter text is plain decimal.
  if (owned.find_first_not_of("0123456789.+-eE") != std::string::npos) return std::nullopt;
  return v;
}

// Turns a shutter text into seconds. A slash makes it a fraction, so "1/250" gives 1 / 250 =
// 0.004; otherwise a trailing unit is dropped, so "2 s" gives 2. The fraction branch does not
// strip an `s`, so "1/250s" gives none.
std::optional<double> shutter_seconds(std::string_view text) {
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    auto a = decimal(text.substr(0, slash)), b = decimal(text.substr(slash + 1));
    if (!a || !b) return std::nullopt;
    return *a / *b;
  }
  std::string t(text);
  auto trim = [](std::string& x) {
    while (!x.empty() && std::isspace(static_cast<unsigned char>(x.back()))) x.pop_back();
    std::size_t i = 0;
    while (i < x.size() && std::isspace(static_cast<unsigned char>(x[i]))) ++i;
    x.erase(0, i);
  };
  // Trimmed twice: first so that an `s` followed by blanks is seen at the end, then to drop the
  // blank that stood between number and unit.
  trim(t);
  while (!t.empty() && t.back() == 's') t.pop_back();
  trim(t);
  return decimal(t);
}

// base_exposure: log2 of shutter × ISO ÷ aperture², or none without data.
std::optional<double> base_exposure(const catalog::model::Photo& p) {
  auto t = shutter_seconds(p.meta.shutter);
  // Each factor must be present and above zero, as the logarithm and the division need it. The
  // form !(x > 0) also turns away NaN, which x <= 0 would let through.
  if (!t || !(*t > 0) || !p.meta.aperture || !(*p.meta.aperture > 0) || !p.meta.iso || *p.meta.iso == 0)
    return std::nullopt;
  const double f = *p.meta.aperture;
  // One unit of the result is one stop: doubling the time or the ISO adds 1. For 1/100 s, ISO 100
  // and f/4 it is log2(0.01 × 100 / 16) = log2(0.0625) = -4.
  return std::log2(*t * static_cast<double>(*p.meta.iso) / (f * f));
}

// Sets the exposure of each target so that camera exposure plus develop exposure equals the active
// photo's total. The target's earlier exposure value is replaced, not added to, so running the
// command again gives the same result.
R match_exposure(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "develop.matchExposure";
  constexpr std::string_view kLabel = "Match Total Exposures";
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  const auto* active = s.catalog.photo(*a);
  auto base = base_exposure(*active);
  if (!base) return std::unexpected(bad(kId, "the active photo has no shutter / aperture / ISO"));
  // With a base of -4 and a develop exposure of 0.5 the total is -3.5. A target shot at 1/50 s
  // with the same ISO and aperture has base -3, so its exposure becomes -3.5 - (-3) = -0.5.
  const double total = *base + active->develop->light.exposure;
  catalog::ops::Batch batch;
  json::Array skipped;
  for (PhotoId t : s.targets(params)) {
    if (t == *a) continue;
    const auto* photo = s.catalog.photo(t);
    auto own = photo ? base_exposure(*photo) : std::nullopt;
    if (!own) {
      // Targets that are not in the catalog or lack usable shutter, aperture or ISO data are
      // reported back by id, and the others are still matched.
      skipped.emplace_back(t.value);
      continue;
    }
    Settings copy = *photo->develop;
    // Differences of more than five stops are cut to the range -5 to 5, so such a photo ends up
    // closer to the total but not equal to it.
    copy.light.exposure = std::clamp(total - *own, -5.0, 5.0);
    if (auto op = s.develop_op(t, catalog::model::make_settings(std::move(copy)), kLabel)) batch.ops.push_back(std::move(*op));
  }
  const auto n = batch.ops.size();
  if (n > 0) {
    if (auto r = s.commit(kLabel, catalog::Op(std::move(batch))); !r) return std::unexpected(std::move(r.error()));
  }
  return obj({{"changed", count(n)}, {"skipped", json::Value(std::move(skipped))}});
}

// ---- develop presets

void touch_presets(Session& s) { s.preset_generation = engine::presets::PRESET_GENERATION.fetch_add(1); }

// The result points into s.presets, so it holds only until a preset is added or removed. With
// duplicate ids the first one wins.
presets_lib::Preset* find_preset(Session& s, std::string_view id) {
  auto it = std::find_if(s.presets.begin(), s.presets.end(), [&](const auto& p) { return p.id == id; });
  return it == s.presets.end() ? nullptr : &*it;
}

// user_preset: the first preset with `id` that the user may change.
std::expected<presets_lib::Preset*, EngineError> user_preset(Session& s, const json::Value& params, std::string_view kId) {
  auto id = str_param(params, "id");
  if (!id) return std::unexpected(bad(kId, "missing id"));
  touch_presets(s);
  auto* p = find_preset(s, *id);
  if (!p) return std::unexpected(bad(kId, "unknown preset `" + *id + "`"));
  if (p->builtin) return std::unexpected(bad(kId, "built-in presets can't be changed"));
  return p;
}

// Gives the text without blanks at either end, or none when the parameter is missing or holds
// nothing but blanks. Rename and move can thus treat both cases as one "missing" error.
std::optional<std::string> trimmed(const json::Value& params, std::string_view key) {
  auto text = str_param(params, key);
  if (!text) return std::nullopt;
  auto b = text->find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return std::nullopt;
  auto e = text->find_last_not_of(" \t\r\n\f\v");
  return text->substr(b, e - b + 1);
}

R preset_apply(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "preset.apply";
  auto id = str_param(params, "id");
  if (!id) return std::unexpected(bad(kId, "missing id"));
  const auto* preset = find_preset(s, *id);
  if (!preset) return std::unexpected(bad(kId, "unknown preset `" + *id + "`"));
  // `amount` is a percentage and `k` a factor: missing gives 1.0, 150 gives 1.5, and 250 is cut to
  // 200 and gives 2.0.
  const double k = std::clamp(number(params, "amount").value_or(100.0), 0.0, 200.0) / 100.0;
  const std::string label = steps::step_name(steps::kPreset, {std::string_view(preset->name)});
  // The preset names itself with `id`; the photos come from `ids`, else
  // the selection, else the active photo.
  json::Value target_params = json::Value(json::Object{});
  if (const auto* ids = params.find("ids")) target_params["ids"] = *ids;
  catalog::ops::Batch batch;
  Outcomes outcomes;
  for (PhotoId t : s.targets(target_params)) {
    const auto* photo = s.catalog.photo(t);
    if (!photo) continue;
    // Both the preset and `k` stay fixed during the loop, which is what lets photos with equal
    // settings share one result.
    auto applied = outcomes.of(photo->develop, [&](const Settings& from) { return preset->apply(from, k).settings; });
    if (auto op = s.develop_op(t, applied, label)) batch.ops.push_back(std::move(*op));
  }
  if (auto r = s.commit(label, catalog::Op(std::move(batch))); !r) return std::unexpected(std::move(r.error()));
  return json::Value();
}

// Saves the chosen groups of the active photo's settings as a new preset at the end of the list.
// The reply returns the generated id, which the caller needs for later preset commands.
R preset_create(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "preset.create";
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  auto name = str_param(params, "name");
  if (!name) return std::unexpected(bad(kId, "missing name"));
  std::string group = str_param(params, "group").value_or("User Presets");
  auto groups = groups_param(params, kId);
  if (!groups) return std::unexpected(std::move(groups.error()));
  std::string tail = *name;
  // The parameter is unsigned char because std::tolower is undefined for negative values, which
  // bytes of non-ASCII names can be when char is signed.
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::replace(tail.begin(), tail.end(), ' ', '-');
  // With 12 presets in the list, the name "Warm Fade" gives "user.12.warm-fade". If that is taken,
  // "user.12.warm-fade-2" is tried next, then "-3", until one is free.
  const std::string base = "user." + std::to_string(s.presets.size()) + "." + tail;
  // The list's length repeats after deletions: a taken id gets a number.
  std::string id = base;
  for (std::uint64_t n = 2; find_preset(s, id); ++n) id = base + "-" + std::to_string(n);
  touch_presets(s);
  s.presets.push_back(presets_lib::Preset::from_settings(id, *name, group, *s.develop_of(*a),
                                                         groups->value_or(presets_lib::default_copy())));
  return obj({{"id", id}});
}

R preset_delete(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "preset.delete";
  auto id = str_param(params, "id");
  if (!id) return std::unexpected(bad(kId, "missing id"));
  // An iterator is looked up here instead of using find_preset because erase needs one.
  auto it = std::find_if(s.presets.begin(), s.presets.end(), [&](const auto& p) { return p.id == *id; });
  if (it == s.presets.end()) return std::unexpected(bad(kId, "unknown preset"));
  if (it->builtin) return std::unexpected(bad(kId, "built-in presets can't be deleted"));
  // Reached only after all checks, so a refused deletion does not bump the generation.
  touch_presets(s);
  s.presets.erase(it);
  return json::Value();
}

// Works for built-in presets as well, which is why it calls find_preset and not user_preset. A
// missing or non-boolean `favorite` flips the current mark.
R preset_favorite(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "preset.favorite";
  auto id = str_param(params, "id");
  if (!id) return std::unexpected(bad(kId, "missing id"));
  touch_presets(s);
  auto* p = find_preset(s, *id);
  if (!p) return std::unexpected(bad(kId, "unknown preset"));
  const auto* f = params.find("favorite");
  p->favorite = f && f->if_bool() ? *f->if_bool() : !p->favorite;
  return json::Value();
}

// Only the displayed name changes. The id, though built from the first name, stays, so references
// to it keep working.
R preset_rename(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "preset.rename";
  auto name = trimmed(params, "name");
  if (!name) return std::unexpected(bad(kId, "missing name"));
  auto p = user_preset(s, params, kId);
  if (!p) return std::unexpected(std::move(p.error()));
  (*p)->name = *name;
  return json::Value();
}

// A group is just a text on the preset, so moving to a name not used before is enough to start a
// new group.
R preset_move(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "preset.move";
  auto group = trimmed(params, "group");
  if (!group) return std::unexpected(bad(kId, "missing group"));
  auto p = user_preset(s, params, kId);
  if (!p) return std::unexpected(std::move(p.error()));
  (*p)->group = *group;
  return json::Value();
}

// Refreshes a user preset from the active photo. Given `groups` redefine what the preset covers;
// without them it keeps its present scope and only the values are renewed.
R preset_update(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "preset.update";
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  const auto settings = s.develop_of(*a);
  auto groups = groups_param(params, kId);
  if (!groups) return std::unexpected(std::move(groups.error()));
  auto p = user_preset(s, params, kId);
  if (!p) return std::unexpected(std::move(p.error()));
  if (*groups) {
    (*p)->settings = presets_lib::extract_groups(*settings, **groups);
    return json::Value();
  }
  // Without `groups` the old patch's top-level keys decide the scope. A preset holding keys A and
  // B gets the photo's current A and B and nothing else; each is taken whole, and a key the
  // settings no longer have is dropped.
  const json::Value whole = json::to_value(*settings);
  json::Object kept;
  if (const auto* old = (*p)->settings.if_object()) {
    for (const auto& m : *old)
      if (const auto* v = whole.find(m.key)) kept.insert_or_assign(m.key, *v);
  }
  (*p)->settings = json::Value(std::move(kept));
  return json::Value();
}

// ---- versions and history

std::expected<std::size_t, EngineError> version_index(const catalog::model::Photo& p, const json::Value& params,
                                                      std::string_view kId) {
  auto index = f64_req(params, "index", kId);
  if (!index) return std::unexpected(std::move(index.error()));
  // Fractions are cut and negatives count as 0, so 1.9 selects version 1 and -3 selects version 0.
  // history_restore differs here and rejects negative values.
  const double i = std::max(0.0, std::trunc(*index));
  // The range test is made on doubles, before the cast, since converting a double too large for
  // std::size_t is undefined. With no versions even index 0 fails.
  if (!(i < static_cast<double>(p.versions.size()))) return std::unexpected(bad(kId, "no such version"));
  return static_cast<std::size_t>(i);
}

// Replaces the photo's whole version list in one commit. Create, delete, rename and update each
// edit a copy of the list and hand it over here, so the catalog's own list changes only through
// the commit.
R set_versions(Session& s, PhotoId id, std::vector<catalog::model::Version> versions, std::string_view label) {
  if (auto r = s.commit(label, catalog::Op(catalog::ops::SetVersions{id, std::move(versions)})); !r)
    return std::unexpected(std::move(r.error()));
  return json::Value();
}

const catalog::model::Photo* active_photo(Session& s) {
  auto a = s.active();
  return a ? s.catalog.photo(*a) : nullptr;
}

R version_create(Session& s, const json::Value& params) {
  const auto* p = active_photo(s);
  if (!p) return std::unexpected(bad("version.create", "no active photo"));
  auto versions = p->versions;
  // Unnamed versions are numbered from the current count: with two versions present the new one is
  // "Version 3".
  std::string name = str_param(params, "name").value_or("Version " + std::to_string(versions.size() + 1));
  versions.push_back(catalog::model::Version{name, s.now(), p->develop, false});
  return set_versions(s, p->id, std::move(versions), "Create Version");
}

R version_restore(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "version.restore";
  const auto* p = active_photo(s);
  if (!p) return std::unexpected(bad(kId, "no active photo"));
  auto i = version_index(*p, params, kId);
  if (!i) return std::unexpected(std::move(i.error()));
  const auto& v = p->versions[*i];
  const PhotoId id = p->id;
  // Id and settings are copied out first because `p` and `v` point into the catalog, which
  // set_develop is about to change.
  auto settings = v.settings;
  if (auto r = s.set_develop(id, settings, "Restore " + v.name); !r) return std::unexpected(std::move(r.error()));
  return json::Value();
}

R version_delete(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "version.delete";
  const auto* p = active_photo(s);
  if (!p) return std::unexpected(bad(kId, "no active photo"));
  auto i = version_index(*p, params, kId);
  if (!i) return std::unexpected(std::move(i.error()));
  auto versions = p->versions;
  versions.erase(versions.begin() + static_cast<std::ptrdiff_t>(*i));
  return set_versions(s, p->id, std::move(versions), "Delete Version");
}

R version_rename(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "version.rename";
  const auto* p = active_photo(s);
  if (!p) return std::unexpected(bad(kId, "no active photo"));
  auto i = version_index(*p, params, kId);
  if (!i) return std::unexpected(std::move(i.error()));
  auto name = trimmed(params, "name");
  if (!name) return std::unexpected(bad(kId, "missing name"));
  auto versions = p->versions;
  versions[*i].name = *name;
  return set_versions(s, p->id, std::move(versions), "Rename Version");
}

R version_update(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "version.update";
  const auto* p = active_photo(s);
  if (!p) return std::unexpected(bad(kId, "no active photo"));
  auto i = version_index(*p, params, kId);
  if (!i) return std::unexpected(std::move(i.error()));
  auto versions = p->versions;
  // Only the settings are replaced; the version keeps its name, creation time and place in the
  // list.
  versions[*i].settings = p->develop;
  return set_versions(s, p->id, std::move(versions), "Update Version");
}

R history_clear(Session& s, const json::Value&) {
  const auto* p = active_photo(s);
  if (!p) return std::unexpected(bad("history.clear", "no active photo"));
  catalog::ops::Batch batch;
  // The history shrinks to a single step holding the present settings, so the photo looks the same
  // and there is still a step to return to.
  batch.ops.push_back(catalog::ops::SetHistory{p->id, {catalog::model::HistoryStep{"Cleared History", p->develop}}});
  // The cursor is reset in the same batch, as an old index such as 3 would point past a history
  // that now has one step.
  batch.ops.push_back(catalog::ops::SetHistoryCursor{p->id, std::nullopt});
  if (auto r = s.commit("Clear History", catalog::Op(std::move(batch))); !r) return std::unexpected(std::move(r.error()));
  return json::Value();
}

R history_restore(Session& s, const json::Value& params) {
  constexpr std::string_view kId = "history.restore";
  const auto* p = active_photo(s);
  if (!p) return std::unexpected(bad(kId, "no active photo"));
  auto index = f64_req(params, "index", kId);
  if (!index) return std::unexpected(std::move(index.error()));
  if (*index < 0) return std::unexpected(bad(kId, "no such step"));
  const double i = std::trunc(*index);
  if (!(i < static_cast<double>(p->history.size()))) return std::unexpected(bad(kId, "no such step"));
  return go_to_history_step(s, kId, p->id, static_cast<std::size_t>(i));
}

// Moves one step from the place history_index reports, in either direction. With 5 steps and index
// 3, forward goes to step 4, the newest, where go_to_history_step empties the cursor; another
// forward call is then refused.
R history_step(Session& s, std::string_view kId, bool forward) {
  const auto* p = active_photo(s);
  if (!p) return std::unexpected(bad(kId, "no active photo"));
  auto c = p->history_index();
  if (forward) {
    if (!c || *c + 1 >= p->history.size()) return std::unexpected(bad(kId, "at the latest History step"));
    return go_to_history_step(s, kId, p->id, *c + 1);
  }
  // The test for 0 must come before the subtraction, because the index is unsigned and 0 - 1 would
  // wrap to a huge number.
  if (!c || *c == 0) return std::unexpected(bad(kId, "at the first History step"));
  return go_to_history_step(s, kId, p->id, *c - 1);
}

R history_previous(Session& s, const json::Value&) { return history_step(s, "history.previous", false); }
R history_next(Session& s, const json::Value&) { return history_step(s, "history.next", true); }

}  // namespace

// Ties command names to handlers. Handlers that report errors repeat their name as a string in the
// function body, so a renamed command has to be changed in both places.
void add_develop_batch_handlers(HandlerMap& map) {
  map.emplace("develop.copy", copy);
  map.emplace("develop.paste", paste);
  map.emplace("develop.pastePrevious", paste_previous);
  map.emplace("develop.sync", sync);
  map.emplace("develop.autoSync", auto_sync);
  map.emplace("develop.quickAdjust", quick_adjust);
  map.emplace("develop.matchExposure", match_exposure);
  map.emplace("preset.apply", preset_apply);
  map.emplace("preset.create", preset_create);
  map.emplace("preset.delete", preset_delete);
  map.emplace("preset.favorite", preset_favorite);
  map.emplace("preset.rename", preset_rename);
  map.emplace("preset.move", preset_move);
  map.emplace("preset.update", preset_update);
  map.emplace("version.create", version_create);
  map.emplace("version.restore", version_restore);
  map.emplace("version.delete", version_delete);
  map.emplace("version.rename", version_rename);
  map.emplace("version.update", version_update);
  map.emplace("history.clear", history_clear);
  map.emplace("history.restore", history_restore);
  map.emplace("history.previous", history_previous);
  map.emplace("history.next", history_next);
}

}  // namespace engine::cmd::internal
