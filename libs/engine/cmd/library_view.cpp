// A first part of the library family: the filter, selection and
// navigation commands, and setting ratings, flags and colour labels.

#include <cmath>
#include <limits>

#include "catalog/json_forms.hpp"
#include "catalog/text.hpp"
#include "develop/presets.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/session.hpp"

namespace engine::cmd::internal {
namespace {

using R = std::expected<json::Value, EngineError>;
using catalog::Op;
namespace ops = catalog::ops;

json::Value object1(std::string_view key, json::Value value) {
  json::Object o;
  o.insert_or_assign(std::string(key), std::move(value));
  return json::Value(std::move(o));
}

// Counts the view as it stands at the call, so the handlers change the filter first and then ask
// for the count.
json::Value count(Session& s) { return object1("count", static_cast<std::uint64_t>(s.visible().size())); }

// Takes the space and the characters from tab to carriage return as blank. Empty text is blank
// too, since all_of holds for an empty range.
bool blank(std::string_view t) {
  return std::all_of(t.begin(), t.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// ---- filter

R filter(Session& s, const json::Value& params) {
  constexpr std::string_view id = "library.filter";
  if (auto ok = check_params(params, id); !ok) return std::unexpected(std::move(ok.error()));
  // The parameters are laid over the JSON of the current filter, so keys that are not given keep
  // their values. The result is read and checked as a local copy, and `s.filter` is replaced at
  // the end, so a refusal leaves the old filter in force.
  json::Value merged = json::to_value(s.filter);
  ::develop::presets::deep_merge(merged, params);
  auto read = json::from_value<catalog::query::Filter>(merged);
  if (!read) return std::unexpected(bad(id, read.error().message()));
  auto f = std::move(*read);
  if (f.library_folder) {
    // A blank path is dropped before the source is looked at, so it is accepted even while a
    // folder is shown.
    if (blank(*f.library_folder)) {
      f.library_folder.reset();
    } else if (s.source.kind == view::LibrarySource::Kind::LibraryFolder) {
      return std::unexpected(bad(id, "a folder is already shown (library.source): show another source first"));
    }
  }
  if (f.rule_set) {
    // A filter becomes a smart album's rules as it stands: it must fit in
    // what the catalog stores.
    if (f.rule_set->group_depth() > catalog::rules::kMaxStoredGroups)
      return std::unexpected(bad(id, catalog::rules::too_deep_text()));
    // Runs after the depth test, so the upgrade and the check below work just on rule sets within
    // the stored limit.
    f.rule_set->upgrade();
    // The rules are checked against the catalog just when this call brings them. A call that
    // changes the rating alone is not refused because rules set earlier no longer pass.
    const auto* given = params.find("ruleSet");
    if (given && !given->is_null()) {
      auto problems = f.rule_set->check(s.catalog);
      if (!problems.empty()) {
        std::string text;
        // All problems are reported in one message, joined by `; `, so that they can be put right
        // in one go.
        for (std::size_t i = 0; i < problems.size(); ++i) {
          if (i) text += "; ";
          text += problems[i].display();
        }
        return std::unexpected(bad(id, text));
      }
    }
  }
  s.filter = std::move(f);
  return count(s);
}

R clear_filter(Session& s, const json::Value& params) {
  if (auto ok = check_params(params, "library.clearFilter"); !ok) return std::unexpected(std::move(ok.error()));
  // Clears every condition, folder and rule set included. The source and the selection stay as
  // they are.
  s.filter = catalog::query::Filter{};
  return count(s);
}

// ---- selection and navigation

R select(Session& s, const json::Value& params) {
  constexpr std::string_view id = "library.select";
  if (auto ok = check_targets(params, id); !ok) return std::unexpected(std::move(ok.error()));
  const json::Value* given = params.find("ids");
  if (!given || !given->is_array()) return std::unexpected(bad(id, "missing `ids`"));
  std::vector<PhotoId> ids;
  // The value is used without a test here, so check_targets above must have turned away ids that
  // are not unsigned integers.
  for (const auto& e : given->as_array()) ids.push_back(PhotoId{*e.if_u64()});
  auto active_given = u64_opt(params, "active", id);
  if (!active_given) return std::unexpected(std::move(active_given.error()));
  std::optional<PhotoId> active;
  if (*active_given) active = PhotoId{**active_given};
  auto mode_given = text_opt(params, "mode", id);
  if (!mode_given) return std::unexpected(std::move(mode_given.error()));
  std::string mode = mode_given->value_or("replace");
  // Mode and ids are checked before end_interaction and before the selection is touched, so a call
  // refused for either leaves both as they were.
  if (mode != "replace" && mode != "add" && mode != "toggle" && mode != "range")
    return std::unexpected(bad(id, "unknown mode `" + mode + "`"));
  for (auto p : ids) {
    if (!s.catalog.photo(p)) return std::unexpected(bad(id, "no such photo " + std::to_string(p.value)));
  }
  if (active && !s.catalog.photo(*active)) {
    return std::unexpected(bad(id, "no such photo " + std::to_string(active->value)));
  }
  if (auto r = s.end_interaction(); !r) return std::unexpected(std::move(r.error()));
  if (mode == "replace") {
    s.selection.ids = ids;
    // The given `active` wins, then the first id, then none. It need not be among the ids: empty
    // ids with active 4 leave nothing selected and 4 active.
    s.selection.active = active ? active : ids.empty() ? std::nullopt : std::optional(ids.front());
  } else if (mode == "add") {
    // Each id becomes active in turn, even one already selected, so the last one wins: adding 2, 3
    // to a selection of 1, 2 gives 1, 2, 3 with 3 active. The `active` parameter is used by
    // replace alone.
    for (auto p : ids) {
      if (!s.selection.contains(p)) s.selection.ids.push_back(p);
      s.selection.active = p;
    }
  } else if (mode == "toggle") {
    for (auto p : ids) s.selection.toggle(p);
  } else if (mode == "range") {
    // Just the first id counts, as the far end of the range; the order of the photos is that of
    // the current view. With no ids the selection stays.
    if (!ids.empty()) s.selection.extend_to(ids.front(), s.visible_cloned());
  } else {
    return std::unexpected(bad(id, "unknown mode `" + mode + "`"));
  }
  s.selected_mask.reset();
  s.selected_spot.reset();
  return object1("selected", static_cast<std::uint64_t>(s.selection.ids.size()));
}

R select_all(Session& s, const json::Value& params) {
  if (auto ok = check_params(params, "library.selectAll"); !ok) return std::unexpected(std::move(ok.error()));
  const auto& list = s.visible();
  s.selection.ids = list;
  // The active photo stays if the view still shows it, so selecting all does not jump to another
  // photo. Otherwise the first in view becomes active, or none when the view is empty.
  bool keep = s.selection.active && std::find(list.begin(), list.end(), *s.selection.active) != list.end();
  if (!keep) s.selection.active = list.empty() ? std::nullopt : std::optional(list.front());
  return object1("selected", static_cast<std::uint64_t>(s.selection.ids.size()));
}

R select_none(Session& s, const json::Value& params) {
  if (auto ok = check_params(params, "library.selectNone"); !ok) return std::unexpected(std::move(ok.error()));
  // The active photo stays selected, so the list ends with one entry, or empty when no photo is
  // active.
  s.selection.ids.clear();
  if (s.selection.active) s.selection.ids.push_back(*s.selection.active);
  return json::Value();
}

// step moves the active photo `n` places through the visible list.
R step(Session& s, std::int64_t n) {
  // A copy, because end_interaction runs before `list[target]` is read, and the list must not
  // change under the index.
  auto list = s.visible_cloned();
  if (list.empty()) return json::Value();
  // Index 0 stands when no photo is active or the active one is not in view, so any step then goes
  // to the first photo, whatever its direction.
  std::size_t target = 0;
  if (s.selection.active) {
    auto it = std::find(list.begin(), list.end(), *s.selection.active);
    if (it != list.end()) {
      auto i = static_cast<std::int64_t>(it - list.begin());
      auto last = static_cast<std::int64_t>(list.size()) - 1;
      // Signed arithmetic, so that one step back from index 0 gives -1 and is held to 0 instead of
      // wrapping. With six photos, index 5 plus 1 is 6 and is held to 5.
      target = static_cast<std::size_t>(std::clamp(i + n, std::int64_t{0}, last));
    }
  }
  if (auto r = s.end_interaction(); !r) return std::unexpected(std::move(r.error()));
  // A step always ends with one photo selected, even if several were before. It comes after
  // end_interaction, so a failure there leaves the old selection.
  s.selection = view::Selection::single(list[target]);
  s.selected_mask.reset();
  s.selected_spot.reset();
  return object1("active", list[target].value);
}

R next(Session& s, const json::Value& params) {
  if (auto ok = check_params(params, "library.next"); !ok) return std::unexpected(std::move(ok.error()));
  return step(s, 1);
}
R previous(Session& s, const json::Value& params) {
  if (auto ok = check_params(params, "library.previous"); !ok) return std::unexpected(std::move(ok.error()));
  return step(s, -1);
}

// ---- marks

void advance(Session& s, bool on) {
  // The result of the step is dropped on purpose: the mark is already committed, so a failure to
  // move on must not turn the answer into an error.
  if (on) (void)step(s, 1);
}

R commit_marks(Session& s, std::string_view label, std::vector<Op> list) {
  // Counted before the list is moved into the batch, since its size cannot be relied on
  // afterwards.
  auto n = static_cast<std::uint64_t>(list.size());
  // The marks of all photos go into one batch and one commit. An empty list commits nothing and
  // answers 0. The answer counts the photos marked, including any that already had the value.
  if (!list.empty()) {
    ops::Batch batch;
    batch.ops = std::move(list);
    if (auto r = s.commit(label, Op(std::move(batch))); !r) return std::unexpected(std::move(r.error()));
  }
  return object1("changed", n);
}

R rate(Session& s, const json::Value& params) {
  constexpr std::string_view id = "photo.rate";
  if (auto ok = check_targets(params, id); !ok) return std::unexpected(std::move(ok.error()));
  auto value = f64_req(params, "rating", id);
  if (!value) return std::unexpected(std::move(value.error()));
  // A rating is one of the whole numbers 0 to 5 (4.0 is 4; 4.9 is no rating).
  if (!(*value >= 0.0 && *value <= 5.0 && std::trunc(*value) == *value))
    return std::unexpected(bad(id, "rating must be 0..5"));
  // Read before anything is committed, so a malformed `advance` refuses the call without having
  // set a rating.
  auto go = bool_opt(params, "advance", id);
  if (!go) return std::unexpected(std::move(go.error()));
  // The cast loses nothing, as the test above let through just the whole numbers 0 to 5.
  auto rating = static_cast<std::uint8_t>(*value);
  std::vector<Op> list;
  for (auto p : s.targets(params)) list.emplace_back(ops::SetRating{p, rating});
  auto r = commit_marks(s, "Set Rating", std::move(list));
  // Runs after the commit, and just when it succeeded: the targets may come from the selection,
  // which advancing replaces.
  if (r) advance(s, go->value_or(false));
  return r;
}

// Shared by photo.flag and the three single-flag commands; `id` is passed along so that a refusal
// names the command that was called.
R set_flag_to(Session& s, const json::Value& params, catalog::model::Flag flag, std::string_view label,
              std::string_view id) {
  if (auto ok = check_targets(params, id); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<Op> list;
  for (auto p : s.targets(params)) list.emplace_back(ops::SetFlag{p, flag});
  return commit_marks(s, label, std::move(list));
}

R flag(Session& s, const json::Value& params) {
  constexpr std::string_view id = "photo.flag";
  // The flag words as written, in lower case: a word in another case or
  // of another type is no request.
  auto text = str_param(params, "flag");
  std::optional<catalog::model::Flag> f;
  // Text that differs from its own lower case is not parsed at all: `Pick` becomes `pick`, does
  // not match, and is refused like an unknown word.
  if (text && *text == catalog::text::ascii_lower(*text)) f = catalog::model::parse_flag(*text);
  if (!f) return std::unexpected(bad(id, "flag must be pick|reject|none"));
  auto go = bool_opt(params, "advance", id);
  if (!go) return std::unexpected(std::move(go.error()));
  auto r = set_flag_to(s, params, *f, "Set Flag", id);
  if (r) advance(s, go->value_or(false));
  return r;
}

R pick(Session& s, const json::Value& p) {
  return set_flag_to(s, p, catalog::model::Flag::Pick, "Flag as Pick", "photo.pick");
}
R reject(Session& s, const json::Value& p) {
  return set_flag_to(s, p, catalog::model::Flag::Reject, "Flag as Reject", "photo.reject");
}
R unflag(Session& s, const json::Value& p) { return set_flag_to(s, p, catalog::model::Flag::None, "Unflag", "photo.unflag"); }

R label(Session& s, const json::Value& params) {
  constexpr std::string_view id = "photo.label";
  if (auto ok = check_targets(params, id); !ok) return std::unexpected(std::move(ok.error()));
  // Exactly one of the names of the parameter text: a missing or mistyped
  // label is no request to remove it.
  auto text = str_param(params, "label");
  if (!text) return std::unexpected(bad(id, "label must be red|yellow|green|blue|purple|none"));
  std::optional<catalog::model::ColorLabel> value;
  // `none` leaves the value empty, which removes the label. Any other word has to name a colour.
  if (*text != "none") {
    value = catalog::model::parse_label(*text);
    // Parsing alone is not enough: the label found must be written exactly as the given text, so
    // another spelling the parser may accept is still refused.
    if (!value || catalog::model::json_name(*value) != *text) return std::unexpected(bad(id, "unknown label"));
  }
  std::vector<Op> list;
  for (auto p : s.targets(params)) list.emplace_back(ops::SetLabel{p, value});
  return commit_marks(s, "Set Color Label", std::move(list));
}

}  // namespace

// The names are written here and again in the handlers, whose refusals quote them, so a renamed
// command has to be changed in both places.
void add_view_handlers(HandlerMap& map) {
  map.emplace("library.filter", filter);
  map.emplace("library.clearFilter", clear_filter);
  map.emplace("library.select", select);
  map.emplace("library.selectAll", select_all);
  map.emplace("library.selectNone", select_none);
  map.emplace("library.next", next);
  map.emplace("library.previous", previous);
}

// Of these, just photo.rate and photo.flag read `advance`; the other four leave the active photo
// where it is.
void add_mark_handlers(HandlerMap& map) {
  map.emplace("photo.rate", rate);
  map.emplace("photo.flag", flag);
  map.emplace("photo.pick", pick);
  map.emplace("photo.reject", reject);
  map.emplace("photo.unflag", unflag);
  map.emplace("photo.label", label);
}

}  // namespace engine::cmd::internal
