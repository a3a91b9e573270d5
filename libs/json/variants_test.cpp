// Externally tagged ({"Name": {...}}) and untagged alternatives.
#include <gtest/gtest.h>

#include "json/json.hpp"

namespace layout {

// A plain record; the defaulted comparison lets the tests compare whole variants, since
// std::variant needs == on each alternative.
struct Split {
  std::string axis;
  double size = 0.0;
  bool operator==(const Split&) const = default;
};
struct Tabs {
  std::vector<std::string> panels;
  std::uint32_t active = 0;
  bool operator==(const Tabs&) const = default;
};
// Has no fields, so it is described as a unit and its text is just its name, "Hidden".
struct Hidden {
  bool operator==(const Hidden&) const = default;
};
using Node = std::variant<Split, Tabs, Hidden, std::string>;

// The description is built on the first call and kept in a function-local static, so the returned
// reference stays valid for later calls. Fields are written in the order they are added here:
// axis, then size.
const json::Record<Split>& json_describe(json::tag<Split>) {
  static const auto r = json::Record<Split>("Split").field("axis", &Split::axis).field("size", &Split::size);
  return r;
}
const json::Record<Tabs>& json_describe(json::tag<Tabs>) {
  static const auto r = json::Record<Tabs>("Tabs").field("panels", &Tabs::panels).field("active", &Tabs::active);
  return r;
}
// Each alternative of Node gets the name that stands for it in the text. Renaming one changes the
// written text, and reordering them changes the message for unknown names, which lists them in
// this order.
const json::External<Node>& json_describe(json::tag<Node>) {
  static const auto e = json::External<Node>("Node")
                            .record<Split>("Split")
                            .record<Tabs>("Tabs")
                            .unit<Hidden>("Hidden")
                            .value<std::string>("Named");
  return e;
}

}  // namespace layout

namespace rules {

struct Group {
  std::string group;
  bool operator==(const Group&) const = default;
};
struct Field {
  std::string field;
  std::string op;
  json::Value value;
  bool operator==(const Field&) const = default;
};
using Rule = std::variant<Group, Field>;

const json::Record<Group>& json_describe(json::tag<Group>) {
  static const auto r = json::Record<Group>("Group").field("group", &Group::group);
  return r;
}
// field and op must be present, while a missing value reads as null. That default is why
// {"field":"f","op":"is"} is a Field and {"field":"rating"} is not.
const json::Record<Field>& json_describe(json::tag<Field>) {
  static const auto r = json::Record<Field>("Field")
                            .field("field", &Field::field)
                            .field("op", &Field::op)
                            .field("value", &Field::value, json::when_missing(json::Value()));
  return r;
}
// The order here is the order of trial: an object that has the keys of both forms becomes a Group,
// as the first form that reads is taken.
const json::Untagged<Rule>& json_describe(json::tag<Rule>) {
  static const auto u = json::Untagged<Rule>("Rule").record<Group>("Group").record<Field>("Field");
  return u;
}

}  // namespace rules

namespace {

// One input with the outcome expected of each way of reading it: the error message, or ok when it
// reads.
struct Case {
  const char* text;
  const char* from_text;
  const char* from_value;
  const char* from_content;
};

// Reads every case by three routes and compares each outcome on its own, so one wrong message does
// not hide the others. The input must be well-formed JSON, as the second and third routes parse it
// before converting.
template <class T>
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto t = json::from_text<T>(c.text);
    EXPECT_EQ(t ? std::string("ok") : t.error().message(), c.from_text) << c.text;
    // The tree keeps just the last of repeated keys, so this route cannot notice a duplicate; the
    // content route below can.
    auto v = json::from_value<T>(json::parse(c.text).value());
    EXPECT_EQ(v ? std::string("ok") : v.error().message(), c.from_value) << c.text;
    auto b = json::from_content<T>(json::parse_content(c.text).value());
    EXPECT_EQ(b ? std::string("ok") : b.error().message(), c.from_content) << c.text;
  }
}

TEST(JsonExternal, Forms) {
  using layout::Node;
  EXPECT_EQ(json::to_text(Node(layout::Split{"x", 0.5})), R"({"Split":{"axis":"x","size":0.5}})");
  EXPECT_EQ(json::to_text(Node(layout::Hidden{})), R"("Hidden")");
  EXPECT_EQ(json::to_text(Node(std::string("files"))), R"({"Named":"files"})");
  EXPECT_EQ(json::to_text(Node(layout::Tabs{{"a", "b"}, 1})), R"({"Tabs":{"panels":["a","b"],"active":1}})");
  for (const Node& n : {Node(layout::Split{"y", 2}), Node(layout::Hidden{}), Node(std::string("p")),
                        Node(layout::Tabs{{}, 0})}) {
    EXPECT_EQ(json::from_text<Node>(json::to_text(n)).value(), n);
    EXPECT_EQ(json::from_value<Node>(json::to_value(n)).value(), n);
  }
  // The writer gives the bare name, but the keyed form with null reads as the same unit.
  EXPECT_EQ(json::from_text<Node>(R"({"Hidden":null})").value(), Node(layout::Hidden{}));
}

TEST(JsonExternal, ErrorTexts) {
  // Columns count from 1. In {"Split":5} column 10 is the 5 itself; in {"Split":{"axis":"x"}}
  // column 21 is the inner closing brace, where size is known to be missing. A struct may also
  // come as an array, as in ["x",1], from text and content but not from a value tree.
  check<layout::Node>({
      {R"("Split")", "invalid type: unit variant, expected struct variant",
       "invalid type: unit variant, expected struct variant", "invalid type: unit variant, expected struct variant"},
      {R"("Named")", "invalid type: unit variant, expected newtype variant",
       "invalid type: unit variant, expected newtype variant",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"Split":5})", "invalid type: integer `5`, expected struct variant Node::Split at line 1 column 10",
       "invalid type: integer `5`, expected struct variant", "invalid type: integer `5`, expected struct variant"},
      {R"({"Split":["x",1]})", "ok", "invalid type: sequence, expected struct variant", "ok"},
      {R"({"Split":{"axis":"x"}})", "missing field `size` at line 1 column 21", "missing field `size`",
       "missing field `size`"},
      {R"({"Oops":1})", "unknown variant `Oops`, expected one of `Split`, `Tabs`, `Hidden`, `Named` at line 1 column 7",
       "unknown variant `Oops`, expected one of `Split`, `Tabs`, `Hidden`, `Named`",
       "unknown variant `Oops`, expected one of `Split`, `Tabs`, `Hidden`, `Named`"},
      {R"({"Split":{"axis":"x","size":1},"Tabs":{}})", "expected value at line 1 column 30",
       "invalid value: map, expected map with a single key", "invalid value: map, expected map with a single key"},
      {R"({"Hidden":1})", "invalid type: integer `1`, expected unit at line 1 column 11",
       "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit"},
      {R"(5)", "expected value at line 1 column 1", "invalid type: integer `5`, expected string or map",
       "invalid type: integer `5`, expected string or map"},
      {R"({"Split":[]})", "invalid length 0, expected struct variant Node::Split with 2 elements at line 1 column 11",
       "invalid type: sequence, expected struct variant",
       "invalid length 0, expected struct variant Node::Split with 2 elements"},
  });
}

TEST(JsonUntagged, FirstFormThatReadsWins) {
  using rules::Rule;
  // Both forms could read this; Group wins and the keys it does not know are ignored.
  EXPECT_EQ(json::from_text<Rule>(R"({"group":"g","field":"f","op":"is"})").value(), Rule(rules::Group{"g"}));
  EXPECT_EQ(json::from_text<Rule>(R"({"field":"f","op":"is","value":3,"unit":"d"})").value(),
            Rule(rules::Field{"f", "is", json::Value(3)}));
  EXPECT_EQ(json::from_text<Rule>(R"({"field":"f","op":"is"})").value(), Rule(rules::Field{"f", "is", json::Value()}));
  // No name of the alternative is written, so the reader has just the keys to tell the forms
  // apart.
  EXPECT_EQ(json::to_text(Rule(rules::Field{"f", "is", json::Value(3)})), R"({"field":"f","op":"is","value":3})");
  EXPECT_EQ(json::to_text(Rule(rules::Group{"g"})), R"({"group":"g"})");
  // The first object lacks group for one form and op for the other. In the second op appears
  // twice, which spoils it for text and content, while the value tree holds just the last op and
  // reads well.
  check<Rule>({
      {R"({"field":"rating"})", "data did not match any variant of untagged enum Rule",
       "data did not match any variant of untagged enum Rule", "data did not match any variant of untagged enum Rule"},
      {R"({"field":"f","op":"is","op":"x"})", "data did not match any variant of untagged enum Rule", "ok",
       "data did not match any variant of untagged enum Rule"},
      {R"([{"field":"x"}])", "data did not match any variant of untagged enum Rule",
       "data did not match any variant of untagged enum Rule", "data did not match any variant of untagged enum Rule"},
  });
  // Inside a list from text, the error is placed where the list ended.
  EXPECT_EQ(json::from_text<std::vector<Rule>>(R"([{"field":"x"}])").error().message(),
            "data did not match any variant of untagged enum Rule at line 1 column 15");
  // Syntax errors still come from the text reader.
  EXPECT_EQ(json::from_text<Rule>(R"({"field":})").error().message(), "expected value at line 1 column 10");
}

}  // namespace
