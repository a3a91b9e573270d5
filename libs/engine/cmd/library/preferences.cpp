// library.preferences: the library's import defaults, disk preview cache
// size and the forgetting of untouched Local photos, read and changed.
// Every parameter is checked before anything changes: a refused call
// leaves the session as it was.

#include <algorithm>

#include "engine/cmd/library/filters.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/session/session.hpp"

namespace engine::cmd::internal {
namespace {

using R = std::expected<json::Value, EngineError>;
// Goes into the error texts; add_preferences_handler registers the command under the same text
// written out again, so the two must change together.
constexpr std::string_view kId = "library.preferences";
// This limit and the next cap a larger number instead of refusing it: 40000 days are stored as
// 36500. Both apply before the cast to 32 bits, where 4294967296 would otherwise turn into 0,
// which for days means never.
constexpr std::uint64_t kMaxForgetDays = 36500;
constexpr std::uint64_t kMaxCacheMb = 1'048'576;

// The range from tab to carriage return also takes in line feed, vertical tab and form feed. The
// bytes of non-ASCII UTF-8 characters fall outside it whether char is signed or not, so names keep
// them.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  // Text made of spaces alone shrinks to an empty view and comes back as "".
  return std::string(s);
}

// preset_ref: null, "" and "default" name no preset; another text must be
// the id of one of the session's presets.
std::expected<std::optional<std::string>, EngineError> preset_ref(const Session& s, const json::Value& v) {
  // Two levels of result: the outer one says whether the value was acceptable, the inner one is
  // empty for "no preset". Callers check the outer one, then store the inner one as it is.
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) {
    return std::unexpected(bad(kId, "preset must be a preset id or \"default\", not " + json::to_text(v)));
  }
  const auto& id = v.as_string();
  if (id.empty() || id == "default") return std::nullopt;
  for (const auto& p : s.presets) {
    if (p.id == id) return id;
  }
  return std::unexpected(bad(kId, "unknown preset `" + id + "` (see presets.list)"));
}

// A missing `camera`, one that is not text and a blank one all give "", so callers need just one
// check for an empty name.
std::string camera_name(const json::Value& v) {
  const auto* c = v.find("camera");
  return c && c->is_string() ? trim(c->as_string()) : std::string();
}

const json::Value& preset_value(const json::Value& v) {
  // Static because a reference is returned and must outlive the call. An absent `preset` thus
  // reads as null, which preset_ref takes as no preset.
  static const json::Value null_value;
  const auto* p = v.find("preset");
  return p ? *p : null_value;
}

json::Value result(const Session& s) {
  json::Object o;
  o.insert_or_assign("xmp", s.xmp_prefs().serialize());
  o.insert_or_assign("import", json::to_value(s.import_defaults));
  // A cache size of 0 in the session is shown as 2048 rather than as 0.
  o.insert_or_assign("cacheMb", s.cache_mb == 0 ? 2048u : s.cache_mb);
  o.insert_or_assign("forgetLocalDays", s.forget_local_days);
  o.insert_or_assign("persistent", s.library != nullptr);
  return json::Value(std::move(o));
}

// check_types: every value given has its type, before anything is read.
std::expected<void, EngineError> check_types(const json::Value& params) {
  if (auto ok = check_params(params, kId); !ok) return ok;
  auto fail = [](std::string text) { return std::unexpected(bad(kId, std::move(text))); };
  if (const auto* imp = params.find("import")) {
    if (!imp->is_object()) return fail("`import` must be an object");
    if (auto v = bool_opt(*imp, "perCamera", kId); !v) return std::unexpected(std::move(v.error()));
    for (std::string_view key : {"copyright", "creator"}) {
      if (auto v = text_opt(*imp, key, kId); !v) return std::unexpected(std::move(v.error()));
    }
    if (const auto* m = imp->find("metadataPreset"); m && !m->is_null() && !m->is_string())
      return fail("`metadataPreset` must be a preset name");
    // A null here passes but changes nothing later, as the list is replaced only by an array; an
    // empty array is what clears it. For `metadataPreset`, in contrast, null removes the preset.
    if (const auto* c = imp->find("cameras"); c && !c->is_null()) {
      // Only the shape is checked at this point. Camera names and preset ids are looked at in
      // preferences, still before the session changes.
      if (!c->is_array() || !std::all_of(c->as_array().begin(), c->as_array().end(),
                                         [](const json::Value& e) { return e.is_object(); }))
        return fail("`cameras` must be a list of {camera, preset}");
    }
  }
  if (const auto* cam = params.find("camera")) {
    if (!cam->is_object()) return fail("`camera` must be an object");
    if (auto v = bool_opt(*cam, "remove", kId); !v) return std::unexpected(std::move(v.error()));
  }
  return {};
}

R preferences(Session& s, const json::Value& params) {
  // Everything below edits a copy of the import defaults, so each early return drops the half-made
  // changes with it.
  if (auto ok = check_types(params); !ok) return std::unexpected(std::move(ok.error()));
  import::ImportDefaults work = s.import_defaults;
  bool changed = false;

  if (const auto* imp = params.find("import")) {
    // Set by the presence of `import` alone, so even an empty object leads to a save.
    changed = true;
    if (imp->is_object()) {
      if (const auto* v = imp->find("rawPreset")) {
        auto r = preset_ref(s, *v);
        if (!r) return std::unexpected(std::move(r.error()));
        work.raw_preset = *r;
      }
      if (const auto* v = imp->find("otherPreset")) {
        auto r = preset_ref(s, *v);
        if (!r) return std::unexpected(std::move(r.error()));
        work.other_preset = *r;
      }
      if (const auto* v = imp->find("perCamera"); v && v->if_bool()) work.per_camera = *v->if_bool();
      if (const auto* v = imp->find("copyright"); v && v->is_string()) work.copyright = trim(v->as_string());
      if (const auto* v = imp->find("creator"); v && v->is_string()) work.creator = trim(v->as_string());
      if (const auto* v = imp->find("metadataPreset")) {
        if (v->is_null() || (v->is_string() && (v->as_string().empty() || v->as_string() == "none"))) {
          work.metadata_preset.reset();
        } else if (v->is_string()) {
          const auto& name = v->as_string();
          bool known = std::any_of(s.metadata_presets.begin(), s.metadata_presets.end(),
                                   [&](const auto& p) { return filters::names_match(p.name, name); });
          if (!known) return std::unexpected(bad(kId, "unknown metadata preset `" + name + "` (see metadata.presets)"));
          // Keeps the name as the caller wrote it, not as the matching preset spells it.
          work.metadata_preset = name;
        }
      }
      if (const auto* v = imp->find("cameras"); v && v->is_array()) {
        // The new list is built aside and replaces the old one whole; one bad entry refuses the
        // call and leaves no partial list.
        std::vector<import::CameraDefault> cameras;
        for (const auto& e : v->as_array()) {
          auto name = camera_name(e);
          if (name.empty()) return std::unexpected(bad(kId, "each camera default needs `camera` (make + model)"));
          auto preset = preset_ref(s, preset_value(e));
          if (!preset) return std::unexpected(std::move(preset.error()));
          cameras.push_back({std::move(name), *preset});
        }
        work.cameras = std::move(cameras);
      }
    }
  }

  // Runs after `import`, so when a call holds both, this edits the camera list just given and not
  // the one before it.
  if (const auto* cam = params.find("camera")) {
    changed = true;
    auto name = camera_name(*cam);
    if (name.empty()) return std::unexpected(bad(kId, "`camera.camera` (make + model) is required"));
    // Checked even when the entry is to be removed: an unknown preset id refuses the removal too.
    auto preset = preset_ref(s, preset_value(*cam));
    if (!preset) return std::unexpected(std::move(preset.error()));
    // Every entry matching the name goes first, so adding it back replaces it instead of doubling
    // it, and the camera moves to the end of the list. With `remove` true nothing is added back,
    // and removing a camera that has no entry is no error.
    std::erase_if(work.cameras, [&](const import::CameraDefault& c) { return filters::names_match(c.camera, name); });
    const auto* remove = cam->find("remove");
    if (!(remove && remove->if_bool() && *remove->if_bool())) work.cameras.push_back({std::move(name), *preset});
  }

  // Check the numbers too before changing anything.
  const auto* days = params.find("forgetLocalDays");
  if (days && !days->if_u64()) {
    return std::unexpected(bad(kId, "forgetLocalDays must be a whole number of days (0 = never)"));
  }
  const auto* mb = params.find("cacheMb");
  if (mb && !mb->if_u64()) return std::unexpected(bad(kId, "cacheMb must be a number of megabytes"));

  // The first change to the session. Checks that can refuse a parameter belong above this line, or
  // a refused call would leave part of its changes behind.
  s.import_defaults = std::move(work);
  if (days) s.forget_local_days = static_cast<std::uint32_t>(std::min(*days->if_u64(), kMaxForgetDays));
  // Starts out as success, so a call without changes saves nothing and just answers with the
  // current values.
  std::expected<void, EngineError> saved;
  // With `cacheMb` given, set_cache_mb is called in place of save_prefs, also when other values
  // changed in the same call.
  if (mb) {
    saved = s.set_cache_mb(static_cast<std::uint32_t>(std::min(*mb->if_u64(), kMaxCacheMb)));
  } else if (days || changed) {
    saved = s.save_prefs();
  }
  if (!saved) return std::unexpected(std::move(saved.error()));
  return result(s);
}

}  // namespace

void add_preferences_handler(HandlerMap& map) { map.emplace("library.preferences", preferences); }

}  // namespace engine::cmd::internal
