// The vocabulary of smart-album rules: the 47 rule fields with their labels
// and kinds, the operator table of each kind, and the ten menu groups.
//
// Keys are the stored vocabulary (they appear in rule JSON); labels are the
// English display texts. All look-ups compare keys exactly and scan the
// static tables in order; they return views of the static texts.
//
//   rules::field_kind("shutterSpeed")        // Kind::Number
//   rules::choice_label("flag", "none")      // "Unflagged"
//   rules::op_label("captureDate", "inLast") // "is in the last"
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace catalog::rules {

// Kind: the kind of a field; its operator table follows from it.
enum class Kind : std::uint8_t { Text, Keywords, Number, Date, Album, Choice, Bool };

// kind_name: the published name: "text", "keywords", "number", "date",
// "album", "choice", "bool".
std::string_view kind_name(Kind kind);

// Choice: one choice of a choice field.
struct Choice {
  std::string_view key;
  std::string_view label;
};

// OpDef: one operator of an operator table.
struct OpDef {
  std::string_view key;
  std::string_view label;
};

// FieldDef: one row of the field table. `choices` is empty unless the kind
// is Choice; `group` is empty for the four fields that head the menu.
struct FieldDef {
  std::string_view key;
  std::string_view label;
  Kind kind;
  std::span<const Choice> choices;
  std::string_view group;
};

// GroupDef: one menu group with its member keys in field-table order.
struct GroupDef {
  std::string_view heading;
  std::span<const std::string_view> members;
};

// fields: the 47 fields in menu order.
std::span<const FieldDef> fields();
// groups: the ten menu groups in menu order.
std::span<const GroupDef> groups();

// find_field: the row of a field key, or nullptr.
const FieldDef* find_field(std::string_view key);
// field_kind: the kind of a field key; none for a key not in the table.
std::optional<Kind> field_kind(std::string_view key);
// field_label: the display label of a field key.
std::optional<std::string_view> field_label(std::string_view key);
// field_group: the heading of the group that lists the key; none for
// "rating", "flag", "label", "text" and unknown keys.
std::optional<std::string_view> field_group(std::string_view key);
// field_choices: the choices of a choice field (empty for other fields).
std::span<const Choice> field_choices(std::string_view key);
// choice_label: the label of a choice of a choice field, matched exactly.
std::optional<std::string_view> choice_label(std::string_view field, std::string_view choice);

// kind_ops: the operator table of a kind (Album and Choice share one).
std::span<const OpDef> kind_ops(Kind kind);
// find_op: the operator of a kind's table, or nullptr.
const OpDef* find_op(Kind kind, std::string_view op);
// op_label: the operator's label from the table of the field's kind; the
// operator key itself when the field or the operator is not in the tables.
std::string_view op_label(std::string_view field, std::string_view op);

}  // namespace catalog::rules
