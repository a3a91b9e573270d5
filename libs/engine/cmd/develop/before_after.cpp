// beforeAfter.*: the before side of the active photo (import state, its
// current settings, a history step or a version), and copying or swapping
// settings between the two sides.

#include "engine/cmd/handlers.hpp"
#include "engine/session/session.hpp"

namespace engine::cmd::internal {
namespace {

using R = std::expected<json::Value, EngineError>;
// Used in all errors of set_before_with, so the copy and reset commands that go through it report
// under this name too.
constexpr std::string_view kSetBefore = "beforeAfter.setBefore";

// The reply shared by all commands here. The import state is expressed by the absence of an entry
// in before_states, so any stored entry reads as "custom", even if its settings equal the import
// state.
json::Value state_of(const Session& s) {
  json::Object o;
  auto a = s.active();
  bool custom = a && s.before_states.count(*a);
  o.insert_or_assign("before", custom ? "custom" : "import");
  return json::Value(std::move(o));
}

// Chooses the before side and records it in the session. Nothing is committed to the catalog, so
// the photo's settings and history stay as they are. Each error return comes before any write, so
// a failed call leaves the old before side in place.
R set_before_with(Session& s, std::string_view source, const json::Value& params) {
  auto a = s.active();
  if (!a) return std::unexpected(bad(kSetBefore, "no active photo"));
  const auto* p = s.catalog.photo(*a);
  if (source == "import" || source == "original") {
    s.before_states.erase(*a);
  } else if (source == "current") {
    s.before_states[*a] = p->develop;
  } else if (source == "history") {
    const auto* index = params.find("index");
    // The index has to be readable as an unsigned integer.
    if (!index || !index->if_u64()) return std::unexpected(bad(kSetBefore, "history needs `index`"));
    auto i = *index->if_u64();
    if (i >= p->history.size()) return std::unexpected(bad(kSetBefore, "no history step " + std::to_string(i)));
    s.before_states[*a] = p->history[i].settings;
  } else if (source == "version") {
    auto name = str_param(params, "name");
    if (!name) return std::unexpected(bad(kSetBefore, "version needs `name`"));
    // Versions are looked up by exact name, and when several share it the first in the list is
    // taken.
    auto it = std::find_if(p->versions.begin(), p->versions.end(), [&](const auto& v) { return v.name == *name; });
    if (it == p->versions.end()) return std::unexpected(bad(kSetBefore, "no version `" + *name + "`"));
    s.before_states[*a] = it->settings;
  } else {
    return std::unexpected(
        bad(kSetBefore, "unknown source `" + std::string(source) + "` (import, current, history, version)"));
  }
  return state_of(s);
}

R set_before(Session& s, const json::Value& params) {
  if (auto ok = check_params(params, kSetBefore); !ok) return std::unexpected(std::move(ok.error()));
  auto source = text_opt(params, "source", kSetBefore);
  if (!source) return std::unexpected(std::move(source.error()));
  return set_before_with(s, source->value_or("current"), params);
}

R copy_after_to_before(Session& s, const json::Value& params) {
  if (auto ok = check_params(params, "beforeAfter.copyAfterToBefore"); !ok) return std::unexpected(std::move(ok.error()));
  return set_before_with(s, "current", params);
}
R reset_before(Session& s, const json::Value& params) {
  if (auto ok = check_params(params, "beforeAfter.resetBefore"); !ok) return std::unexpected(std::move(ok.error()));
  return set_before_with(s, "import", params);
}

// Puts the before side onto the photo and, for a swap, keeps the old settings as the new before
// side. A plain copy leaves before_states alone, so afterwards both sides show the same settings.
R copy_or_swap(Session& s, std::string_view id, bool swap) {
  auto a = s.active();
  if (!a) return std::unexpected(bad(id, "no active photo"));
  const auto* p = s.catalog.photo(*a);
  // Both sides are read before set_develop runs, since after it the photo's former settings could
  // no longer be taken from `p`.
  Settings after = p->develop;
  Settings before;
  if (auto it = s.before_states.find(*a); it != s.before_states.end() && it->second) {
    before = it->second;
  } else {
    // No stored entry, or an empty one, means the import state, which is built anew from the
    // photo.
    before = catalog::model::make_settings(p->import_defaults());
  }
  auto r = s.set_develop(*a, before, swap ? "Swap Before and After" : "Copy Before to After");
  if (!r) return std::unexpected(std::move(r.error()));
  // Written only after set_develop succeeded; the other order would lose the before side if the
  // change failed. After a swap the state is "custom" even when it was "import" before.
  if (swap) s.before_states[*a] = after;
  return state_of(s);
}

R copy_before_to_after(Session& s, const json::Value& params) {
  constexpr std::string_view id = "beforeAfter.copyBeforeToAfter";
  if (auto ok = check_params(params, id); !ok) return std::unexpected(std::move(ok.error()));
  return copy_or_swap(s, id, false);
}

R swap(Session& s, const json::Value& params) {
  if (auto ok = check_params(params, "beforeAfter.swap"); !ok) return std::unexpected(std::move(ok.error()));
  return copy_or_swap(s, "beforeAfter.swap", true);
}

}  // namespace

void add_before_after_handlers(HandlerMap& map) {
  map.emplace("beforeAfter.setBefore", set_before);
  map.emplace("beforeAfter.copyAfterToBefore", copy_after_to_before);
  map.emplace("beforeAfter.copyBeforeToAfter", copy_before_to_after);
  map.emplace("beforeAfter.swap", swap);
  map.emplace("beforeAfter.resetBefore", reset_before);
}

}  // namespace engine::cmd::internal
