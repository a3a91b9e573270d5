// edit.undo and edit.redo, activity.list and activity.cancel, and the three
// develop-interaction commands.

#include "engine/cmd/handlers.hpp"
#include "engine/session/session.hpp"

namespace engine::cmd::internal {
namespace {

using R = std::expected<json::Value, EngineError>;

json::Value object1(std::string_view key, json::Value value) {
  json::Object o;
  o.insert_or_assign(std::string(key), std::move(value));
  return json::Value(std::move(o));
}

R undo(Session& s, const json::Value& params) {
  if (auto ok = check_params(params, "edit.undo"); !ok) return std::unexpected(std::move(ok.error()));
  if (auto r = s.end_interaction(); !r) return std::unexpected(std::move(r.error()));
  s.files_left.clear();
  auto label = s.undo_step();
  if (!label) return std::unexpected(std::move(label.error()));
  json::Value out = object1("undone", *label);
  // The files of a moving import that could not go back where they came
  // from: where they are, and why.
  if (!s.files_left.empty()) {
    json::Array kept;
    for (auto& [path, reason] : s.files_left)
      kept.emplace_back(json::Object{{"path", json::Value(std::move(path))}, {"reason", json::Value(std::move(reason))}});
    s.files_left.clear();
    out["kept"] = json::Value(std::move(kept));
  }
  return out;
}

R redo(Session& s, const json::Value& params) {
  if (auto ok = check_params(params, "edit.redo"); !ok) return std::unexpected(std::move(ok.error()));
  // A redo during a drag would record a state the drag has not committed:
  // the gesture becomes its own step first (and clears the redo stack when
  // it changed anything).
  if (auto r = s.end_interaction(); !r) return std::unexpected(std::move(r.error()));
  auto label = s.redo_step();
  if (!label) return std::unexpected(std::move(label.error()));
  return object1("redone", *label);
}

R activity_list(Session& s, const json::Value& params) {
  if (auto ok = check_params(params, "activity.list"); !ok) return std::unexpected(std::move(ok.error()));
  json::Array tasks;
  for (const auto& t : s.activity.list()) tasks.push_back(t.to_json());
  return object1("tasks", json::Value(std::move(tasks)));
}

R activity_cancel(Session& s, const json::Value& params) {
  constexpr std::string_view id = "activity.cancel";
  if (const auto* all = params.find("all"); all && all->if_bool() && *all->if_bool()) {
    return object1("cancelled", s.activity.cancel_all());
  }
  const auto* task = params.find("id");
  if (!task || !task->if_u64()) return std::unexpected(bad(id, "id or all"));
  if (auto r = s.activity.cancel(*task->if_u64()); !r) return std::unexpected(bad(id, r.error()));
  return object1("cancelled", 1);
}

R begin_interaction(Session& s, const json::Value& params) {
  constexpr std::string_view id = "develop.beginInteraction";
  if (auto ok = check_params(params, id); !ok) return std::unexpected(std::move(ok.error()));
  // A label that is not text counts as none.
  auto label = str_param(params, "label");
  if (auto r = s.begin_interaction(label.value_or("Edit")); !r) return std::unexpected(std::move(r.error()));
  return json::Value();
}

R end_interaction(Session& s, const json::Value& params) {
  if (auto ok = check_params(params, "develop.endInteraction"); !ok) return std::unexpected(std::move(ok.error()));
  if (auto r = s.end_interaction(); !r) return std::unexpected(std::move(r.error()));
  return json::Value();
}

R cancel_interaction(Session& s, const json::Value& params) {
  if (auto ok = check_params(params, "develop.cancelInteraction"); !ok) return std::unexpected(std::move(ok.error()));
  if (auto r = s.cancel_interaction(); !r) return std::unexpected(std::move(r.error()));
  return json::Value();
}

}  // namespace

void add_edit_handlers(HandlerMap& map) {
  map.emplace("edit.undo", undo);
  map.emplace("edit.redo", redo);
  map.emplace("activity.list", activity_list);
  map.emplace("activity.cancel", activity_cancel);
  map.emplace("develop.beginInteraction", begin_interaction);
  map.emplace("develop.endInteraction", end_interaction);
  map.emplace("develop.cancelInteraction", cancel_interaction);
}

}  // namespace engine::cmd::internal
