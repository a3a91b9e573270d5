// The smart-album rules editor: the Match line, one row per rule, framed
// groups nested up to three levels below the top, and the buttons that add
// and remove rules and groups. It edits a rule set in place every frame;
// the hosting dialog owns the set and decides when it is saved.
//
//   ui::panels::rules_editor::Env env{problems, now, albums};
//   ui::panels::rules_editor::edit(ui, rules, "rules", 0, {}, env);
//
// Every widget id of a row is built from the row's id ("rules-2", and
// "rules-2-0" for the first rule inside it), so ids stay unique in the tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/rule_fields.hpp"
#include "catalog/rules.hpp"
#include "gui/ui.hpp"
#include "json/value.hpp"

namespace ui::panels::rules_editor {

// AlbumEntry: one choice of the album picker of album rules.
struct AlbumEntry {
  std::uint64_t id = 0;
  std::string name;
  std::optional<std::string> unavailable;  // why it cannot be picked
  bool operator==(const AlbumEntry&) const = default;
};

// Env: what the hosting dialog hands in each frame (read only).
struct Env {
  std::vector<catalog::rules::Problem> problems;
  std::string now;
  std::vector<AlbumEntry> albums;
};

inline constexpr std::size_t kMaxDepth = 3;

// edit: draws the editor of `set` at `id`/`depth`/`path` and applies the
// user's changes at once (removals and insertions after the pass).
void edit(gui::Ui& ui, catalog::rules::RuleSet& set, std::string_view id, std::size_t depth,
          const std::vector<std::uint32_t>& path, const Env& env);

// new_rule: rating is at least 3.
catalog::rules::Rule new_rule();
// new_group: a group matching any, holding one new_rule.
catalog::rules::Rule new_group();

// ops_for: the operator table of a field key (Text's for unknown keys).
std::span<const catalog::rules::OpDef> ops_for(std::string_view field);
// change_field / change_op: what picking another field or operator does
// to a rule (keeps or resets the operator and the value).
void change_field(catalog::rules::FieldRule& rule, std::string_view field);
void change_op(catalog::rules::FieldRule& rule, std::string_view op);
// added_rule: what "+" inserts (Alt: a group, unless at the deepest level).
catalog::rules::Rule added_rule(bool alt, std::size_t depth);
// problem_at: the first problem whose path equals `path`.
const catalog::rules::Problem* problem_at(const Env& env, const std::vector<std::uint32_t>& path);

// The four quick fields heading the field menu.
std::span<const std::string_view> quick_fields();

// ---- value editors
void value_editor(gui::Ui& ui, std::string_view field, std::string_view op, json::Value& value, std::string_view id,
                  const Env& env);
// (with the field's kind already looked up: none for a key not in the table)
void value_editor(gui::Ui& ui, std::string_view field, std::optional<catalog::rules::Kind> kind, std::string_view op,
                  json::Value& value, std::string_view id, const Env& env);
// text_value: a one-line field registered as "field:{id}"; true when changed.
bool text_value(gui::Ui& ui, json::Value& value, std::string_view hint, std::string_view id, float width);
// number_value: a drag value whose range and step follow the field.
bool number_value(gui::Ui& ui, json::Value& value, std::string_view field);
// default_value: the value a rule starts with for a field and an operator.
json::Value default_value(std::string_view field, std::string_view op);
// this_year: the year of the rules' clock, "2026" when it reads none.
std::string this_year();
// whole_field: the number fields that store whole numbers.
bool whole_field(std::string_view field);
// number_limit: the drag maximum and speed of a number field.
std::pair<double, double> number_limit(std::string_view field);
// stored_number: the JSON form of a number typed into a field's editor.
json::Value stored_number(std::string_view field, double n);
// relative_value: the {"n", "unit"} of an "inLast" value; n rounded.
json::Value relative_value(double n, std::string_view unit);
// read_relative: n and unit read from a stored value (30 days by default).
std::pair<double, std::string> read_relative(const json::Value& value);
// problem_text: "⚠ " and the problem, with the field's label first.
std::string problem_text(const catalog::rules::Problem& problem);
void problem_note(gui::Ui& ui, const catalog::rules::Problem* problem, std::string_view id);

}  // namespace ui::panels::rules_editor
