// Develop edits and interactions: every change of a photo's develop
// settings becomes one undo step with a history step (and, with automatic
// sync, the same change of the other selected photos); a gesture wrapped
// in an interaction changes the catalog live and is recorded once at its
// end.

#include "base/log.hpp"
#include "develop/presets.hpp"
#include "develop/settings_json.hpp"
#include "engine/session/json_delta.hpp"
#include "engine/session/session.hpp"

namespace engine {

using catalog::Op;
namespace ops = catalog::ops;

// Only builds the change and applies nothing. Settings and history step travel in one batch, so
// the caller can commit them as one; an unknown photo gives none.
std::optional<Op> Session::develop_op(PhotoId photo, const Settings& settings, std::string_view label) const {
  if (!catalog.photo(photo)) return std::nullopt;
  ops::Batch batch;
  batch.ops.push_back(ops::SetDevelop{photo, settings, std::string(label), clock()});
  batch.ops.push_back(ops::PushHistory{photo, catalog::model::HistoryStep{std::string(label), settings}});
  return Op(std::move(batch));
}

std::expected<void, EngineError> Session::set_develop(PhotoId photo, const Settings& settings, std::string_view label) {
  std::string now = clock();
  // The photo being dragged is changed directly in the catalog, without commit, so no undo or
  // history step arises. An edit of any other photo takes the normal path below.
  if (interaction && interaction->photo == photo) {
    auto r = catalog.apply(Op(ops::SetDevelop{photo, settings, std::string(label), now}));
    if (!r) return std::unexpected(EngineError(r.error()));
    return {};
  }
  const auto* p = catalog.photo(photo);
  if (!p) return std::unexpected(EngineError(catalog::CatalogError::no_such_photo(photo)));
  ops::Batch own;
  own.ops.push_back(ops::SetDevelop{photo, settings, std::string(label), now});
  own.ops.push_back(ops::PushHistory{photo, catalog::model::HistoryStep{std::string(label), settings}});

  std::vector<Op> list;
  list.emplace_back(std::move(own));
  // These labels bring back an earlier state of this one photo, so they are kept out of automatic
  // sync.
  bool history = label.starts_with("History:") || label.starts_with("Restore ");
  if (auto_sync && active() == photo && selection.ids.size() > 1 && !history) {
    // Compares the settings still in the catalog with the new ones, so it must run before the
    // commit. If only exposure goes from 0 to 0.7, the delta holds just that, and another photo
    // keeps its own contrast.
    auto delta = json_delta(json::to_value(*p->develop), json::to_value(*settings));
    if (delta && delta->is_object()) {
      auto& o = delta->as_object();
      // These parts stay with the edited photo. If nothing else changed, there is no delta left
      // and no other photo is touched.
      for (auto key : {"spots", "red_eye", "version", "process"}) o.erase(key);
      if (o.empty()) delta.reset();
    }
    if (delta) {
      for (PhotoId other : selection.ids) {
        if (other == photo) continue;
        const auto* q = catalog.photo(other);
        if (!q) continue;
        auto merged = develop::presets::apply_partial(*q->develop, *delta, 1.0);
        if (merged.error)
          base::log::warn("engine::develop", "develop: the change of " + std::string(label) + " doesn't apply to " +
                                                 catalog::model::to_string(other) + ": " + merged.error->message());
        // A photo that already has the resulting settings gets no batch and so no empty history
        // step.
        if (merged.settings == *q->develop) continue;
        ops::Batch b;
        auto shared = catalog::model::make_settings(std::move(merged.settings));
        b.ops.push_back(ops::SetDevelop{other, shared, std::string(label), now});
        b.ops.push_back(ops::PushHistory{other, catalog::model::HistoryStep{std::string(label), shared}});
        list.emplace_back(std::move(b));
      }
    }
  }
  if (list.size() == 1) return commit(label, list.front());
  // Nests one batch per photo in a single commit, so one undo takes the change back on all of
  // them.
  ops::Batch all;
  all.ops = std::move(list);
  return commit(label, Op(std::move(all)));
}

std::expected<void, EngineError> Session::begin_interaction(std::string_view label) {
  // If the open gesture can't be recorded, the error is returned and no new one starts.
  if (interaction) {
    if (auto r = end_interaction(); !r) return r;
  }
  if (auto a = active()) {
    interaction = Interaction{std::string(label), catalog.photo(*a)->develop, *a};
    return {};
  }
  return std::unexpected(EngineError::failed("no active photo"));
}

std::expected<void, EngineError> Session::end_interaction() {
  if (!interaction) return {};
  // The interaction must be closed before set_develop is called below; while open, it would send
  // that call down the live path and nothing would be recorded.
  Interaction it = std::move(*interaction);
  interaction.reset();
  const auto* p = catalog.photo(it.photo);
  if (!p) return {};
  if (catalog::model::same_settings(p->develop, it.before)) return {};
  Settings ended = p->develop;
  // Puts the starting settings back first, so the final call sees the whole gesture as one change.
  // A drag from 0 over 0.5 and 1.0 to 1.5 is recorded as 0 to 1.5, and automatic sync gets the
  // same delta.
  auto r = catalog.apply(Op(ops::SetDevelop{it.photo, it.before, it.label, std::nullopt}));
  if (!r) return std::unexpected(EngineError(r.error()));
  return set_develop(it.photo, ended, it.label);
}

std::expected<void, EngineError> Session::cancel_interaction() {
  if (!interaction) return {};
  Interaction it = std::move(*interaction);
  interaction.reset();
  // Restores the starting settings directly in the catalog, without commit, so the gesture leaves
  // no undo step.
  auto r = catalog.apply(Op(ops::SetDevelop{it.photo, it.before, it.label, std::nullopt}));
  if (!r) return std::unexpected(EngineError(r.error()));
  return {};
}

}  // namespace engine
