// develop.set: one or many develop controls set by their control ids, on
// the active photo (through the develop edit road, so that a drag records
// once) or on the photos named in `ids` (one undo step).

#include "develop/controls.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/session.hpp"

namespace engine::cmd::internal {
namespace {

using R = std::expected<json::Value, EngineError>;
constexpr std::string_view kId = "develop.set";

// The list may name a control twice, once from `control` and again inside `values`. The updates
// are applied in list order, with the `control` pair first and the `values` entries after it.
struct Update {
  std::string control;
  double value;
};

// needs_pending: controls whose rule needs parts that are not built yet
// (white balance against the decoded source, straightening the crop).
bool needs_pending(std::string_view control) {
  return control == "wb.temp" || control == "wb.tint" || control == "crop.angle";
}

::develop::settings::DevelopSettings applied(const ::develop::settings::DevelopSettings& base,
                                           const std::vector<Update>& updates) {
  // Work on a copy, so the photo's current settings stay as they are until the result is
  // committed. The ids need no check here because `set` has already looked each one up.
  auto copy = base;
  for (const auto& u : updates) ::develop::controls::set(copy, u.control, u.value);
  return copy;
}

// Everything in the request is checked before a photo is touched, so one bad entry in `values`
// rejects the whole call and none of its valid entries is applied.
R set(Session& s, const json::Value& params) {
  if (auto ok = check_targets(params, kId); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<Update> updates;
  auto control = text_opt(params, "control", kId);
  if (!control) return std::unexpected(std::move(control.error()));
  const auto* value = params.find("value");
  // An explicit null counts as not given, so `value: null` without `control` passes this stage.
  if (value && value->is_null()) value = nullptr;
  if (*control) {
    // `control` holds two layers, the parse result and then the optional text, hence the double
    // dereference below.
    if (!value || !value->number()) return std::unexpected(bad(kId, "`value` must be a number"));
    updates.push_back({**control, *value->number()});
  } else if (value) {
    return std::unexpected(bad(kId, "`value` needs `control`"));
  }
  if (const auto* values = params.find("values"); values && !values->is_null()) {
    if (!values->is_object()) return std::unexpected(bad(kId, "`values` must map control ids to numbers"));
    for (const auto& m : values->as_object()) {
      auto n = m.value.number();
      if (!n) return std::unexpected(bad(kId, "`" + m.key + "` must be a number"));
      updates.push_back({m.key, *n});
    }
  }
  if (updates.empty()) return std::unexpected(bad(kId, "give `control`+`value` or `values`"));
  for (const auto& u : updates) {
    // This lookup must stay ahead of the label, which dereferences `find` without a check of its
    // own.
    if (!::develop::controls::find(u.control)) return std::unexpected(bad(kId, "unknown control `" + u.control + "`"));
  }
  for (const auto& u : updates) {
    if (needs_pending(u.control)) {
      return std::unexpected(bad(kId, "`" + u.control + "` is not available yet in this version of Kessimbra Veloro"));
    }
  }
  // A single update takes the control's own label; two or more share "Edit".
  std::string label = updates.size() == 1 ? std::string(::develop::controls::find(updates[0].control)->label) : "Edit";

  // An `ids` array decides the branch whatever it holds: the active photo is not a fallback when
  // its entries match nothing.
  if (const auto* ids = params.find("ids"); ids && ids->is_array()) {
    catalog::ops::Batch batch;
    for (const auto& e : ids->as_array()) {
      const auto* u = e.if_u64();
      // Entries that are not unsigned integers, or that name no photo, are skipped, and the others
      // still change.
      if (!u) continue;
      PhotoId p{*u};
      const auto* photo = s.catalog.photo(p);
      if (!photo) continue;
      // Start from each photo's own settings, so controls outside the request keep their differing
      // values.
      auto settings = catalog::model::make_settings(applied(*photo->develop, updates));
      if (auto op = s.develop_op(p, settings, label)) batch.ops.push_back(std::move(*op));
    }
    if (auto r = s.commit(label, catalog::Op(std::move(batch))); !r) return std::unexpected(std::move(r.error()));
    return json::Value();
  }
  auto a = s.active();
  if (!a) return std::unexpected(bad(kId, "no active photo"));
  auto settings = catalog::model::make_settings(applied(*s.catalog.photo(*a)->develop, updates));
  if (auto r = s.set_develop(*a, settings, label); !r) return std::unexpected(std::move(r.error()));
  return json::Value();
}

}  // namespace

void add_develop_set_handler(HandlerMap& map) { map.emplace("develop.set", set); }

}  // namespace engine::cmd::internal
