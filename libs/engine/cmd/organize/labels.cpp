// Colour-label names and label sets: the library's own names for the five
// colours (catalog data, undoable) and named sets of names kept in the
// library's preferences.

#include "catalog/text.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/cmd/organize/labels.hpp"
#include "engine/session/session.hpp"
#include "engine/session/steps.hpp"

namespace engine::cmd::manage {

using catalog::Op;
using catalog::model::ColorLabel;
using catalog::model::kColorLabels;
namespace ops = catalog::ops;

namespace {

// A set may hold fewer names than there are colours, so an index past its end reads as empty text
// and callers need no size check of their own. The view points into the set, which has to outlive
// it.
std::string_view name_at(const LabelSet& set, std::size_t i) {
  return i < set.names.size() ? std::string_view(set.names[i]) : std::string_view();
}

// proposed: the custom-name rule: none for no text, blank text or the
// colour's built-in name; else the trimmed text.
std::optional<std::string> proposed(ColorLabel label, std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const auto t = catalog::text::trim(*text);
  // The comparison runs on the trimmed text, so for red both " Red " and "RED" end as no custom
  // name, while "  Reject " becomes "Reject".
  if (t.empty() || catalog::text::ascii_iequal(t, catalog::model::display_name(label))) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::optional<Op> name_op(const catalog::Catalog& catalog, ColorLabel label, std::optional<std::string_view> text) {
  auto name = proposed(label, text);
  // Both sides can be empty: clearing a colour that has no custom name yields no operation. The
  // comparison is exact, so going from "reject" to "Reject" does count as a change.
  if (name == catalog.custom_label_name(label)) return std::nullopt;
  return Op(ops::SetLabelName{label, std::move(name)});
}

const std::vector<LabelSet>& builtin_label_sets() {
  // Built on the first call and kept until the program ends, so apply_set may hold a pointer to an
  // element. The names stand in the order of kColorLabels, because sets are matched to colours by
  // index alone.
  static const std::vector<LabelSet> sets{
      {"Colors", {"", "", "", "", ""}},
      {"Review", {"Reject", "Needs Work", "Approved", "Retouch", "Print"}},
  };
  return sets;
}

std::vector<Op> set_names_ops(const catalog::Catalog& catalog, const std::vector<std::string>& names) {
  std::vector<Op> out;
  for (std::size_t i = 0; i < kColorLabels.size(); ++i) {
    // Colours beyond the end of the list get blank text, which name_op turns into clearing the
    // custom name. Names beyond the last colour are ignored.
    const std::string_view text = i < names.size() ? std::string_view(names[i]) : std::string_view();
    if (auto op = name_op(catalog, kColorLabels[i], text)) out.push_back(std::move(*op));
  }
  return out;
}

std::optional<std::string> current_label_set(const Session& s) {
  // The loop below indexes this array by colour, so its size has to keep up with kColorLabels.
  std::array<std::string, 5> current;
  for (std::size_t i = 0; i < kColorLabels.size(); ++i) {
    current[i] = s.catalog.custom_label_name(kColorLabels[i]).value_or("");
  }
  auto matches = [&](const LabelSet& set) {
    for (std::size_t i = 0; i < current.size(); ++i) {
      // Spaces around a name don't matter here but letter case does: "reject" in a set doesn't
      // match the custom name "Reject".
      if (catalog::text::trim(name_at(set, i)) != catalog::text::trim(current[i])) return false;
    }
    return true;
  };
  // Built-in sets are tried first, so a user set with the same five names as "Review" is reported
  // as "Review". Among user sets the earlier one wins, which makes their stored order matter.
  for (const auto& set : builtin_label_sets()) {
    if (matches(set)) return set.name;
  }
  for (const auto& set : s.label_sets) {
    if (matches(set)) return set.name;
  }
  return std::nullopt;
}

json::Value label_sets_json(const Session& s) {
  json::Array sets;
  auto add = [&](const LabelSet& set, bool builtin) {
    json::Array names;
    // Runs over the colours rather than the set's own names, so readers get one entry per colour
    // even from a shorter set.
    for (std::size_t i = 0; i < kColorLabels.size(); ++i) names.emplace_back(std::string(name_at(set, i)));
    json::Object o;
    o.insert_or_assign("builtin", builtin);
    o.insert_or_assign("name", set.name);
    o.insert_or_assign("names", json::Value(std::move(names)));
    sets.emplace_back(std::move(o));
  };
  for (const auto& set : builtin_label_sets()) add(set, true);
  for (const auto& set : s.label_sets) add(set, false);
  json::Object o;
  const auto current = current_label_set(s);
  // Null tells the reader that the names in use belong to no set, for instance after one colour
  // was renamed by hand.
  o.insert_or_assign("current", current ? json::Value(*current) : json::Value());
  o.insert_or_assign("sets", json::Value(std::move(sets)));
  return json::Value(std::move(o));
}

}  // namespace engine::cmd::manage

namespace engine::cmd::internal {
namespace {

using catalog::Op;
using catalog::model::ColorLabel;
using catalog::model::kColorLabels;
using manage::LabelSet;
namespace ops = catalog::ops;
using R = std::expected<json::Value, EngineError>;

bool same_ignoring_case(std::string_view a, std::string_view b) { return catalog::text::ascii_iequal(a, b); }

// Shared end of set_names and apply_set. The whole list becomes one batch, so a single undo takes
// back all the colours; an empty list commits nothing, adds no undo step and still answers with
// `changed` 0.
R commit_changes(Session& s, std::string_view label, std::vector<Op> list) {
  // Counted before the list is moved into the batch, since a moved-from vector can't be relied on
  // for its size.
  const auto n = static_cast<std::uint64_t>(list.size());
  if (!list.empty()) {
    if (auto r = s.commit(label, Op(ops::Batch{std::move(list)})); !r) return std::unexpected(std::move(r.error()));
  }
  json::Object o;
  o.insert_or_assign("changed", n);
  return json::Value(std::move(o));
}

std::expected<std::string, EngineError> name_req(const json::Value& params, std::string_view id) {
  const auto* v = params.find("name");
  // The name is handed back untrimmed, so " Review" finds no set in apply_set. A value that isn't
  // a string is reported like a missing one.
  if (v == nullptr || !v->if_string()) return std::unexpected(bad(id, "missing `name`"));
  return *v->if_string();
}

R names(Session& s, const json::Value&) {
  json::Array out;
  for (const ColorLabel label : kColorLabels) {
    json::Object o;
    const auto custom = s.catalog.custom_label_name(label);
    // `custom` is null where the colour has no name of its own, while `name` is the one to
    // display, so a dialog can tell a default from a typed name.
    o.insert_or_assign("custom", custom ? json::Value(*custom) : json::Value());
    o.insert_or_assign("label", std::string(catalog::model::json_name(label)));
    o.insert_or_assign("name", s.catalog.label_name(label));
    out.emplace_back(std::move(o));
  }
  return json::Value(std::move(out));
}

R set_names(Session& s, const json::Value& params) {
  const auto* given = params.find("names");
  if (given == nullptr || !given->if_object()) return std::unexpected(bad("label.setNames", "missing `names`"));
  std::vector<Op> list;
  for (const auto& [key, value] : *given->if_object()) {
    const auto label = catalog::model::parse_label(key);
    // Leaving here drops the operations gathered so far. With {"purple":"Print","mauve":"x"}
    // purple keeps its old name too.
    if (!label) return std::unexpected(bad("label.setNames", "unknown label `" + std::string(key) + "`"));
    // Null, a number or any other value that isn't a string counts as no text and so clears the
    // colour's custom name.
    const auto text = value.if_string() ? std::optional<std::string_view>(*value.if_string()) : std::nullopt;
    if (auto op = manage::name_op(s.catalog, *label, text)) list.push_back(std::move(*op));
  }
  return commit_changes(s, "Edit Label Names", std::move(list));
}

R sets(Session& s, const json::Value&) { return manage::label_sets_json(s); }

R apply_set(Session& s, const json::Value& params) {
  auto name = name_req(params, "label.applySet");
  if (!name) return std::unexpected(std::move(name.error()));
  const LabelSet* found = nullptr;
  for (const auto& set : manage::builtin_label_sets()) {
    // `!found` keeps the first match, so built-in sets take precedence over user sets.
    if (!found && same_ignoring_case(set.name, *name)) found = &set;
  }
  for (const auto& set : s.label_sets) {
    if (!found && same_ignoring_case(set.name, *name)) found = &set;
  }
  if (found == nullptr) return std::unexpected(bad("label.applySet", "no label set `" + *name + "`"));
  // Uses the set's stored spelling, not the one typed: a request for "review" gives the step
  // "Label Set: Review".
  const std::string label = steps::step_name(steps::kLabelSet, {std::string_view(found->name)});
  return commit_changes(s, label, manage::set_names_ops(s.catalog, found->names));
}

R save_set(Session& s, const json::Value& params) {
  const auto* v = params.find("name");
  const std::string name = v && v->if_string() ? std::string(catalog::text::trim(*v->if_string())) : std::string();
  if (name.empty()) return std::unexpected(bad("label.saveSet", "missing `name`"));
  for (const auto& set : manage::builtin_label_sets()) {
    // Refused in any letter case because apply_set searches the built-in sets first, so a user set
    // under such a name could not be reached.
    if (same_ignoring_case(set.name, name)) return std::unexpected(bad("label.saveSet", "`" + name + "` is a built-in set"));
  }
  LabelSet set{name, {}};
  // A colour without a custom name is stored as empty text, so applying the set later clears that
  // colour again.
  for (const ColorLabel label : kColorLabels) set.names.push_back(s.catalog.custom_label_name(label).value_or(""));
  // A set of the same name is overwritten where it stands and takes the new spelling: saving
  // "MINE" over "Mine" keeps its place, and with it its precedence in current_label_set.
  auto same = std::find_if(s.label_sets.begin(), s.label_sets.end(),
                           [&](const LabelSet& k) { return same_ignoring_case(k.name, name); });
  if (same != s.label_sets.end()) {
    *same = std::move(set);
  } else {
    s.label_sets.push_back(std::move(set));
  }
  // Sets belong to the preferences and not the catalog, so this goes through save_prefs instead of
  // commit.
  if (auto r = s.save_prefs(); !r) return std::unexpected(std::move(r.error()));
  json::Object o;
  o.insert_or_assign("name", name);
  return json::Value(std::move(o));
}

R delete_set(Session& s, const json::Value& params) {
  auto name = name_req(params, "label.deleteSet");
  if (!name) return std::unexpected(std::move(name.error()));
  const auto removed =
      std::erase_if(s.label_sets, [&](const LabelSet& k) { return same_ignoring_case(k.name, *name); });
  // The search covers user sets alone, so a built-in name also ends here, before the preferences
  // are written.
  if (removed == 0) return std::unexpected(bad("label.deleteSet", "no user label set `" + *name + "`"));
  if (auto r = s.save_prefs(); !r) return std::unexpected(std::move(r.error()));
  json::Object o;
  // Echoes the name as the caller typed it, which may differ in case from the deleted set's.
  o.insert_or_assign("deleted", *name);
  return json::Value(std::move(o));
}

}  // namespace

void add_label_handlers(HandlerMap& map) {
  map.emplace("label.names", names);
  map.emplace("label.setNames", set_names);
  map.emplace("label.sets", sets);
  map.emplace("label.applySet", apply_set);
  map.emplace("label.saveSet", save_set);
  map.emplace("label.deleteSet", delete_set);
}

}  // namespace engine::cmd::internal
