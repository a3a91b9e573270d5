/*
 * Joins the row texts with their handlers into one table, and holds the predicates and parameter
 * readers that rows and handlers share. The table is made on first use; a row for which no handler
 * is found gets one that answers with an error, so it can still be listed and run.
 * Session::commands asks each row for its info, which calls the row's predicate on the session and
 * copies the texts out. Predicates take the session as const and return either success or the
 * refusal text, while the strict parameter readers return a value or an invalid-parameters error.
 */
#include "engine/cmd/command.hpp"

#include <algorithm>
#include <mutex>

#include "engine/cmd/table_rows.hpp"
#include "engine/session/session.hpp"

namespace engine::cmd {

// ---- the table

const std::vector<CommandSpec>& command_specs() {
  // A function-local static is initialised once even when threads race to it, and the table is
  // const afterwards, so references and pointers to rows stay valid. The specs hold string views,
  // so the texts they point to must live as long as the table.
  static const std::vector<CommandSpec> table = [] {
    std::vector<CommandSpec> rows;
    rows.reserve(internal::kRowCount);
    for (const auto& t : internal::row_texts()) {
      CommandSpec spec;
      spec.id = t.id;
      spec.label = t.label;
      // Only the first menu_len entries of the menu are in use.
      spec.menu.assign(t.menu.begin(), t.menu.begin() + static_cast<std::ptrdiff_t>(t.menu_len));
      spec.shortcut = t.shortcut;
      spec.params = t.params;
      spec.enabled = t.enabled;
      auto h = internal::handler_for(t.id);
      spec.run = h ? std::move(*h) : not_built(t.id);
      spec.journaled = t.journaled;
      spec.ids_override = t.ids_override;
      rows.push_back(std::move(spec));
    }
    return rows;
  }();
  return table;
}

// A linear scan with a case-sensitive match: Edit.undo does not find edit.undo.
const CommandSpec* find_command(std::string_view id) {
  for (const auto& row : command_specs()) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

CommandInfo CommandSpec::info(const Session& session) const {
  CommandInfo out;
  out.id = std::string(id);
  out.label = std::string(label);
  for (auto m : menu) out.menu.emplace_back(m);
  if (shortcut) out.shortcut = std::string(*shortcut);
  out.params = std::string(params);
  // A row without a predicate counts as available, since a default Availability holds success.
  auto a = enabled ? enabled(session) : Availability{};
  out.enabled = a.has_value();
  if (!a) out.disabled_reason = a.error();
  return out;
}

json::Value CommandInfo::to_json() const {
  json::Object o;
  o.insert_or_assign("id", id);
  o.insert_or_assign("label", label);
  json::Array m;
  for (const auto& s : menu) m.emplace_back(s);
  o.insert_or_assign("menu", json::Value(std::move(m)));
  o.insert_or_assign("shortcut", shortcut ? json::Value(*shortcut) : json::Value());
  o.insert_or_assign("params", params);
  o.insert_or_assign("enabled", enabled);
  if (disabled_reason) o.insert_or_assign("disabled_reason", *disabled_reason);
  return json::Value(std::move(o));
}

Handler not_built(std::string_view id) {
  // The message is built now and captured by value, because id is only a view and may be gone when
  // the handler runs.
  std::string text = "`" + std::string(id) +
                     "` is not available yet: this version of Kessimbra Veloro does not include it";
  return [text](Session&, const json::Value&) -> std::expected<json::Value, EngineError> {
    return std::unexpected(EngineError::other(text));
  };
}

// ---- predicates

namespace {

Availability refuse(std::string text) { return std::unexpected(std::move(text)); }

// The active photo alone counts as a selection. Neither it nor the ids are looked up in the
// catalog here.
bool anything_selected(const Session& s) { return !s.selection.ids.empty() || s.selection.active.has_value(); }

}  // namespace

Availability always(const Session&) { return {}; }

Availability has_active(const Session& s) {
  if (s.active()) return {};
  return refuse("no photo selected");
}

Availability has_selection(const Session& s) {
  if (anything_selected(s)) return {};
  return refuse("no photos selected");
}

Availability has_clipboard(const Session& s) {
  // The selection is tested first, so with nothing selected and nothing copied the answer is about
  // the selection.
  if (!anything_selected(s)) return refuse("no photos selected");
  if (!s.clipboard) return refuse("no settings copied");
  return {};
}

Availability has_library_selection(const Session& s) {
  if (!anything_selected(s)) return refuse("no photos selected");
  for (auto id : s.targets()) {
    const auto* p = s.catalog.photo(id);
    // One target that is not Local is enough. An id the catalog does not hold counts as a library
    // photo, so two Local photos and one missing id are allowed.
    if (!p || !p->local) return {};
  }
  return refuse("only Local photos: albums hold library photos (Add to My Photos first)");
}

Availability can_undo(const Session& s) {
  if (!s.undo.empty()) return {};
  // A drag that changed its photo becomes its own step when undo ends it.
  if (s.interaction) {
    const auto* p = s.catalog.photo(s.interaction->photo);
    // A drag that has left the settings as they were at its start gives nothing to undo.
    if (p && !catalog::model::same_settings(p->develop, s.interaction->before)) return {};
  }
  return refuse("nothing to undo");
}

Availability can_redo(const Session& s) {
  if (!s.redo.empty()) return {};
  return refuse("nothing to redo");
}

namespace organize {
Availability in_stack(const Session& s) {
  if (!anything_selected(s)) return refuse("no photos selected");
  for (auto id : s.targets()) {
    // One stacked target is enough, even when the others are in no stack.
    if (s.catalog.stack_of(id)) return {};
  }
  return refuse("no stacked photo selected");
}
Availability has_stacks(const Session& s) {
  if (!s.catalog.stacks().empty()) return {};
  return refuse("no stacks");
}
}  // namespace organize

namespace merge {
Availability can_merge(const Session& s) {
  // Counts the whole catalog, not the selection.
  if (s.catalog.photos().size() >= 2) return {};
  return refuse("the library has fewer than 2 photos");
}
}  // namespace merge

namespace library {
Availability has_library(const Session& s) {
  if (s.library) return {};
  return refuse("no library is open (in-memory session)");
}
}  // namespace library

namespace develop {
Availability has_outdated_process(const Session& s) {
  std::vector<PhotoId> tested = s.selection.ids;
  // The active photo stands in only when the id list is empty.
  if (tested.empty() && s.selection.active) tested.push_back(*s.selection.active);
  if (tested.empty()) return refuse("no photos selected");
  for (auto id : tested) {
    const auto* p = s.catalog.photo(id);
    // Ids missing from the catalog are passed over; one photo below process 2 is enough.
    if (p && p->develop->process.value < 2) return {};
  }
  return refuse("already on the current process (version 2)");
}
Availability has_history_before(const Session& s) {
  if (auto a = s.active()) {
    // The photo is used without a null check, so this relies on active() returning only ids the
    // catalog holds. Index 0 is the first step and has nothing before it.
    auto i = s.catalog.photo(*a)->history_index();
    if (i && *i > 0) return {};
  }
  return refuse("at the first History step");
}
Availability has_history_after(const Session& s) {
  if (auto a = s.active()) {
    const auto* p = s.catalog.photo(*a);
    auto i = p->history_index();
    // Adding to the index rather than subtracting from the size avoids wrapping when the history
    // is empty. With 3 steps, index 1 passes (2 < 3) and index 2 does not (3 < 3).
    if (i && *i + 1 < p->history.size()) return {};
  }
  return refuse("at the latest History step");
}
}  // namespace develop

namespace exports {
Availability photos_enabled(const Session& s) {
  if (s.photo_library_runner) return {};
  return refuse("Apple Photos isn't connected in this session (it is in the desktop app on macOS)");
}
}  // namespace exports

// ---- parameters

EngineError bad(std::string_view id, std::string_view message) {
  return EngineError::invalid_params(std::string(id), std::string(message));
}

std::expected<double, EngineError> f64_req(const json::Value& params, std::string_view key, std::string_view id) {
  const json::Value* v = params.find(key);
  if (v) {
    // Text such as "2" is not a number here and gives the same error as a missing key.
    if (auto n = v->number()) return *n;
  }
  return std::unexpected(bad(id, "missing number `" + std::string(key) + "`"));
}

std::optional<std::string> str_param(const json::Value& params, std::string_view key) {
  const json::Value* v = params.find(key);
  // A value of another type gives none, the same as a missing key; text_opt reports it instead.
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

namespace {

// given: the value at `key`, or null when it is missing or null.
const json::Value* given(const json::Value& params, std::string_view key) {
  // find is called only on an object, so null parameters read as if no key were given.
  const json::Value* v = params.is_object() ? params.find(key) : nullptr;
  return v && !v->is_null() ? v : nullptr;
}

std::string keyed(std::string_view key, std::string_view rest) { return "`" + std::string(key) + "` " + std::string(rest); }

}  // namespace

std::expected<std::string, EngineError> text_req(const json::Value& params, std::string_view key, std::string_view id) {
  const json::Value* v = given(params, key);
  if (!v || !v->is_string()) return std::unexpected(bad(id, "missing `" + std::string(key) + "`"));
  return v->as_string();
}

std::expected<std::optional<std::string>, EngineError> text_opt(const json::Value& params, std::string_view key,
                                                                std::string_view id) {
  const json::Value* v = given(params, key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(bad(id, keyed(key, "must be text")));
  return std::optional<std::string>(v->as_string());
}

std::expected<std::optional<bool>, EngineError> bool_opt(const json::Value& params, std::string_view key,
                                                         std::string_view id) {
  const json::Value* v = given(params, key);
  if (!v) return std::optional<bool>();
  // This tests whether the value holds a boolean, not whether it is true, so false is accepted.
  if (!v->if_bool()) return std::unexpected(bad(id, keyed(key, "must be true or false")));
  return std::optional<bool>(*v->if_bool());
}

std::expected<std::optional<std::uint64_t>, EngineError> u64_opt(const json::Value& params, std::string_view key,
                                                                 std::string_view id) {
  const json::Value* v = given(params, key);
  if (!v) return std::optional<std::uint64_t>();
  if (!v->if_u64()) return std::unexpected(bad(id, keyed(key, "must be a whole number \u2265 0")));
  return std::optional<std::uint64_t>(*v->if_u64());
}

std::expected<void, EngineError> check_params(const json::Value& params, std::string_view id) {
  if (params.is_null() || params.is_object()) return {};
  return std::unexpected(bad(id, "parameters must be an object"));
}

std::expected<void, EngineError> check_targets(const json::Value& params, std::string_view id) {
  if (auto r = check_params(params, id); !r) return r;
  if (const json::Value* ids = given(params, "ids")) {
    // as_array is reached only for an array. An empty list passes, because all_of over nothing is
    // true.
    if (!ids->is_array() ||
        !std::all_of(ids->as_array().begin(), ids->as_array().end(), [](const json::Value& e) { return e.if_u64(); }))
      return std::unexpected(bad(id, "`ids` must be a list of photo ids"));
  }
  if (const json::Value* one = given(params, "id"); one && !one->if_u64())
    return std::unexpected(bad(id, "`id` must be a photo id"));
  return {};
}

std::expected<void, EngineError> check_targets(const Session& s, const json::Value& params, std::string_view id) {
  // The shapes are checked first, so s.targets(params) sees only well-formed ids.
  if (auto r = check_targets(params, id); !r) return r;
  // With neither key given there is nothing to look up; the selection itself is not checked here.
  if (!given(params, "ids") && !given(params, "id")) return {};
  for (const PhotoId photo : s.targets(params)) {
    if (!s.catalog.photo(photo)) return std::unexpected(bad(id, "no such photo " + std::to_string(photo.value)));
  }
  return {};
}

}  // namespace engine::cmd

namespace engine {

// Predicates are run afresh on each call, so the result is a snapshot: it does not follow later
// changes to the session.
std::vector<cmd::CommandInfo> Session::commands() const {
  std::vector<cmd::CommandInfo> out;
  out.reserve(cmd::command_specs().size());
  for (const auto& row : cmd::command_specs()) out.push_back(row.info(*this));
  return out;
}

}  // namespace engine
