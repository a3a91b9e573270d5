// Smart-album rules: the field and operator tables, the JSON form and its
// upgrade, evaluation of every field, relative dates, problems and
// descriptions.
#include <gtest/gtest.h>

#include <thread>

#include "catalog/catalog.hpp"
#include "catalog/json_forms.hpp"
#include "catalog/rule_check.hpp"
#include "catalog/rule_count.hpp"
#include "catalog/rule_eval.hpp"
#include "catalog/rule_fields.hpp"
#include "catalog/testing.hpp"

namespace catalog {
namespace {

using model::AlbumId;
using model::PhotoId;
using testing::must;

// Turns rule text into a rule for the tests below. A text that does not parse throws, so the
// calling test fails with the text and the reader's message and no default rule slips into the
// assertion. Parsing is not checking: a rule with an unknown field such as "colour" or an unknown
// operator such as "likes" comes through here, which is how the evaluation tests can ask what such
// rules answer.
rules::Rule rule(std::string_view text) {
  auto r = json::from_text<rules::Rule>(text);
  if (!r) throw std::runtime_error("bad rule " + std::string(text) + ": " + r.error().message());
  return *r;
}

// The same for a whole set. The set reader fills in what is left out: a missing "match" becomes
// "all" and a missing "rules" an empty list, so the short texts in the tests below are complete
// sets.
rules::RuleSet rule_set(std::string_view text) {
  auto r = json::from_text<rules::RuleSet>(text);
  if (!r) throw std::runtime_error("bad rule set " + std::string(text) + ": " + r.error().message());
  return *r;
}

// ---- tables

TEST(RuleFields, Tables) {
  // The count ties in with two numbers further down: 4 ungrouped fields at the head of the table
  // plus 43 grouped ones make 47. A new field changes this line and one of the other two.
  EXPECT_EQ(rules::fields().size(), 47u);
  EXPECT_EQ(rules::groups().size(), 10u);
  EXPECT_EQ(rules::field_kind("shutterSpeed"), rules::Kind::Number);
  EXPECT_EQ(rules::field_kind("person"), rules::Kind::Keywords);
  // Field keys are compared letter by letter, so a capital makes an unknown field. The same holds
  // in evaluation and checking, where "Rating" is reported as an unknown field.
  EXPECT_EQ(rules::field_kind("Rating"), std::nullopt);
  EXPECT_EQ(rules::field_label("sharpness"), "Focus (assisted culling)");
  EXPECT_EQ(rules::field_group("iso"), "Camera Info");
  // An ungrouped field has an empty group text in the table, but the lookup answers nullopt for
  // it, not an empty heading.
  EXPECT_EQ(rules::field_group("rating"), std::nullopt);
  EXPECT_EQ(rules::field_group("bestOfGroup"), "Assisted Culling");
  EXPECT_EQ(rules::choice_label("flag", "none"), "Unflagged");
  EXPECT_EQ(rules::choice_label("label", "none"), "No Label");
  // Choice labels are found by the exact stored key, so "Red" has none while "red" does. This is
  // stricter than evaluation, which takes " RED " for the same colour. Descriptions depend on the
  // difference: a value without a label is shown as it was written.
  EXPECT_EQ(rules::choice_label("label", "Red"), std::nullopt);
  EXPECT_EQ(rules::choice_label("label", "red"), "Red");
  EXPECT_EQ(rules::choice_label("copyrightStatus", "publicdomain"), std::nullopt);
  EXPECT_EQ(rules::choice_label("rating", "3"), std::nullopt);
  // Compares addresses, not contents: an album rule and a choice rule must share one operator
  // table. Two tables with equal entries would fail here, so a change to the operators of one kind
  // is a change to the other as well.
  EXPECT_EQ(rules::kind_ops(*rules::field_kind("album")).data(), rules::kind_ops(*rules::field_kind("kind")).data());
  EXPECT_EQ(rules::kind_ops(rules::Kind::Album).size(), 2u);
  ASSERT_EQ(rules::kind_ops(*rules::field_kind("hasGps")).size(), 1u);
  EXPECT_EQ(rules::kind_ops(rules::Kind::Bool)[0].key, "is");
  // The wording of an operator follows the kind of the field: the same key "isEmpty" reads "is
  // empty" for text, "are empty" for keywords and "is unknown" for a date. When the field is
  // unknown or its kind lacks the operator, the key itself comes back, so a description still has
  // something to show.
  EXPECT_EQ(rules::op_label("title", "isEmpty"), "is empty");
  EXPECT_EQ(rules::op_label("keywords", "isEmpty"), "are empty");
  EXPECT_EQ(rules::op_label("captureDate", "isEmpty"), "is unknown");
  EXPECT_EQ(rules::op_label("keywords", "isNot"), "isNot");  // not in the keyword table
  EXPECT_EQ(rules::op_label("colour", "is"), "is");
  EXPECT_EQ(rules::kind_name(rules::Kind::Choice), "choice");

  // Every grouped field lies in exactly the group the field table names,
  // in field-table order; the four ungrouped ones head the table.
  std::size_t grouped = 0;
  // Walks the groups and looks up each member in the field table, so a misspelt key, a wrong
  // heading or a swapped order shows here. The final count of 43 catches a grouped field that no
  // group lists, which the loop alone would not notice.
  for (const auto& g : rules::groups()) {
    // Zero works as a starting point below the first member because index 0 belongs to an
    // ungrouped field. A grouped field sits at index 4 or later, so the strict comparison holds
    // for the first member too.
    std::size_t last = 0;
    for (const auto key : g.members) {
      const auto* f = rules::find_field(key);
      ASSERT_NE(f, nullptr) << key;
      EXPECT_EQ(f->group, g.heading);
      // The index comes from pointer subtraction, which is defined just because find_field returns
      // a pointer into the array that fields() exposes. Were it to return a pointer to a copy,
      // this line would be undefined behaviour.
      const auto at = static_cast<std::size_t>(f - rules::fields().data());
      EXPECT_GT(at, last);
      last = at;
      ++grouped;
    }
  }
  EXPECT_EQ(grouped, 43u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(rules::fields()[i].group.empty());
  // The equality works both ways: a choice field without choices fails, and so does a field of
  // another kind that carries some.
  for (const auto& f : rules::fields()) EXPECT_EQ(f.kind == rules::Kind::Choice, !f.choices.empty()) << f.key;
}

// ---- JSON form

TEST(RuleJson, ReadWriteAndRefusals) {
  // Pairs of input and the text written back. They show what reading normalises: defaults are
  // filled in, also inside a group; the array form ["any",[...]] is read by position; a rule
  // without "value" gets null; an extra key such as "unit" beside the value is dropped. Unknown
  // fields and operators are kept as they are, so a set can be read and saved without losing them.
  const struct {
    const char* in;
    const char* out;
  } reads[] = {
      {"{}", R"({"match":"all","rules":[]})"},
      {R"({"match":"any"})", R"({"match":"any","rules":[]})"},
      {R"({"rules":[]})", R"({"match":"all","rules":[]})"},
      {R"(["none"])", R"({"match":"none","rules":[]})"},
      {R"(["any",[{"field":"x","op":"y","value":[1,{"a":null}]}]])",
       R"({"match":"any","rules":[{"field":"x","op":"y","value":[1,{"a":null}]}]})"},
      {R"({"rules":[{"field":"rating","op":"gte"}]})", R"({"match":"all","rules":[{"field":"rating","op":"gte","value":null}]})"},
      {R"({"rules":[{"group":{}}]})", R"({"match":"all","rules":[{"group":{"match":"all","rules":[]}}]})"},
      {R"({"rules":[{"field":"colour","op":"likes","value":"red","unit":"x"}]})",
       R"({"match":"all","rules":[{"field":"colour","op":"likes","value":"red"}]})"},
  };
  for (const auto& r : reads) {
    auto set = json::from_text<rules::RuleSet>(r.in);
    ASSERT_TRUE(set) << r.in << ": " << set.error().message();
    EXPECT_EQ(json::to_text(*set), r.out) << r.in;
    // The written form has to be a fixed point: reading it gives the same set as the looser input
    // did. The line after makes the same round trip through a value tree instead of text, so the
    // two readers cannot drift apart.
    EXPECT_EQ(json::from_text<rules::RuleSet>(r.out), *set) << r.in;
    EXPECT_EQ(json::from_value<rules::RuleSet>(json::to_value(*set)), *set) << r.in;
  }
  // Parses first and converts afterwards, so the message compared is that of the conversion. The
  // parse result is dereferenced unchecked, which means the text given here must be valid JSON,
  // however wrong it is as a rule set.
  auto error = [](const char* text) {
    auto set = json::from_value<rules::RuleSet>(*json::parse(text));
    return set ? std::string("ok") : set.error().message();
  };
  EXPECT_EQ(error(R"({"match":"some"})"), "unknown variant `some`, expected one of `all`, `any`, `none`");
  // A rule needs both "field" and "op", and "field" must be a string; "value" alone may be
  // missing. A rule and a group are told apart by trying both shapes, so the message can't say
  // which key was wrong, and the three different mistakes here read the same.
  EXPECT_EQ(error(R"({"rules":[{"field":"rating"}]})"), "data did not match any variant of untagged enum Rule");
  EXPECT_EQ(error(R"({"rules":[{"op":"is","value":1}]})"), "data did not match any variant of untagged enum Rule");
  EXPECT_EQ(error(R"({"rules":[{"field":3,"op":"is"}]})"), "data did not match any variant of untagged enum Rule");
  // The positional form holds the match word and the list, so a third element is refused, whereas
  // an unknown key in the object form is ignored.
  EXPECT_EQ(error(R"(["all",[],1])"), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(error("7"), "invalid type: integer `7`, expected struct RuleSet");
  // A repeated key is an error and not a case of the last one winning. Otherwise the meaning of a
  // set would hang on which of two contradicting "match" words the reader kept.
  EXPECT_FALSE(json::from_text<rules::RuleSet>(R"({"match":"all","match":"any"})"));
  EXPECT_FALSE(json::from_text<rules::RuleSet>(R"({"rules":[],"rules":[]})"));
  // One bad rule fails the whole list.
  EXPECT_FALSE(json::from_text<rules::RuleSet>(R"({"rules":[{"field":"a","op":"b"},{"field":"a"}]})"));
}

// Rule trees from outside nest as deep as JSON allows and no deeper; a
// deeper text is refused, never a stack overflow.
TEST(RuleJson, NestingIsBoundedByTheJsonDepthLimit) {
  // Builds a set with one rating rule inside the given number of groups. A group opens three JSON
  // levels: its own object, the set object and the list. With the outer object and list and the
  // innermost rule the text is 3 * depth + 3 levels deep, so 40 groups make 123. The text is
  // already in the form the writer produces, which lets the test compare the output with it
  // directly.
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += R"({"group":{"match":"any","rules":[)";
    s += R"({"field":"rating","op":"gte","value":1})";
    for (int i = 0; i < depth; ++i) s += "]}}";
    return R"({"match":"all","rules":[)" + s + "]}";
  };
  auto deep = json::from_text<rules::RuleSet>(nested(40));
  ASSERT_TRUE(deep) << deep.error().message();
  // The catalog holds photo 1 while the rule is asked about photo 2, which was not added. Matching
  // a rating reads the photo passed in and needs the catalog just as context.
  Catalog c;
  must(c, ops::AddPhoto{testing::photo(1)});
  model::Photo p = testing::photo(2);
  p.rating = 2;
  // Reading deep text is half of the promise. Matching, checking, describing and writing walk the
  // same tree, so all four are run at a depth the reader accepts.
  EXPECT_TRUE(deep->matches(p, c));
  EXPECT_TRUE(deep->check(c).empty());
  // Nested groups are put in parentheses from the outside in, so the description starts with a run
  // of them. No catalog is needed, as the tree names no album.
  EXPECT_EQ(deep->describe_in(nullptr).substr(0, 4), "((((");
  EXPECT_EQ(json::to_text(*deep), nested(40));
  // With 45 groups the text is 138 levels deep, a little past the limit that 123 stays under. With
  // 5000 groups it is 15003 levels deep, which shows that reading stops at the limit instead of
  // descending first and complaining later.
  for (int depth : {45, 5000}) {
    auto refused = json::from_text<rules::RuleSet>(nested(depth));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason(), "recursion limit exceeded");
  }
}

// Old album rules said "in" and "notIn"; the upgrade rewrites them to "is" and "isNot" and keeps
// the value. It goes into groups, and it touches a rule just when its field is exactly "album":
// "Album", "albums" and "colour" keep their operators, even an "in". Rules already in the new form
// stay as they are.
TEST(RuleJson, UpgradeKeepsTheMeaningOfAlbumRules) {
  rules::RuleSet up = rule_set(
      R"({"rules":[{"field":"album","op":"in","value":7},{"field":"album","op":"notIn","value":7},)"
      R"({"field":"Album","op":"in","value":7},{"field":"albums","op":"x","value":7},)"
      R"({"group":{"rules":[{"field":"album","op":"is","value":7},{"field":"album","op":"isNot","value":7},)"
      R"({"field":"album","op":"in","value":8}]}},{"field":"colour","op":"in","value":1}]})");
  up.upgrade();
  EXPECT_EQ(json::to_text(up),
            R"({"match":"all","rules":[{"field":"album","op":"is","value":7},{"field":"album","op":"isNot","value":7},)"
            R"({"field":"Album","op":"in","value":7},{"field":"albums","op":"x","value":7},)"
            R"({"group":{"match":"all","rules":[{"field":"album","op":"is","value":7},{"field":"album","op":"isNot","value":7},)"
            R"({"field":"album","op":"is","value":8}]}},{"field":"colour","op":"in","value":1}]})");
  // Upgrading twice equals upgrading once, so a caller may run it on a set without knowing whether
  // that has been done before.
  rules::RuleSet again = up;
  again.upgrade();
  EXPECT_EQ(again, up);

  // An old "in" rule means membership before and after the upgrade.
  Catalog c;
  must(c, ops::AddPhoto{testing::photo(1)});
  must(c, ops::AddPhoto{testing::photo(2)});
  must(c, ops::AddAlbum{testing::album(7, "Trip", {}, false, {1})});
  // Evaluation understands the old operator by itself, so a set that was not upgraded still
  // selects the album's members. Photo 1 is in album 7 and photo 2 is not; comparing old with
  // upgraded on both covers a yes and a no, and the two lines after the loop make sure they don't
  // agree by both being wrong.
  rules::RuleSet old = rule_set(R"({"rules":[{"field":"album","op":"in","value":7}]})");
  rules::RuleSet upgraded = old;
  upgraded.upgrade();
  for (const auto& [id, p] : c.photos()) EXPECT_EQ(old.matches(*p, c), upgraded.matches(*p, c)) << id.value;
  EXPECT_TRUE(upgraded.matches(*c.photo(PhotoId{1}), c));
  EXPECT_FALSE(upgraded.matches(*c.photo(PhotoId{2}), c));
}

// ---- evaluation

// Two photos: a richly described one and a bare one, in one catalog.
class Evaluation : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so a test gets a fresh catalog. Photo 1 has a value for
  // nearly every field and photo 2 keeps the defaults of the test builder; a rule about something
  // missing is thus seen next to one about something present. Photo 3 serves as the copy's source
  // and the second photo of the stack.
  void SetUp() override {
    // A path with backslashes, capitals and blanks. Path rules ignore case and the kind of slash,
    // so "c:/users" is found at its start. They look for the operand as one piece, blanks
    // included: "photos/2026 my" is not contained, though its words are, and so "notContains"
    // passes.
    model::Photo rich = testing::photo(1, "C:\\Users\\a\\My Photos\\2026\\IMG_0001.JPG");
    rich.file_name = "IMG_0001.JPG";
    rich.rating = 4;
    rich.flag = model::Flag::Pick;
    rich.label = model::ColorLabel::Red;
    rich.kind = model::MediaKind::Raw;
    // The last second of August, picked for the edges of partial dates. A month as upper bound
    // covers its whole length, so "between 2026-01 and 2026-08" and "is 2026-08" hold, while
    // "after 2026-08" does not, because the photo still lies within that month. "After
    // 2026-08-31T23:59:58" holds by one second.
    rich.captured = "2026-08-31T23:59:59";
    rich.imported = "2026-09-01T10:00:00";
    rich.edited = "2026-09-02T08:00:00";
    auto& m = rich.meta;
    // The words stand in the opposite order to the rule "red car", which still finds them:
    // "contains" needs each word somewhere, in either case. "notContains" fails as soon as one
    // word is there, so "red bus" does not pass for this title.
    m.title = "A car, red";
    m.caption = "Evening in Paris";
    m.creator = "Ann";
    m.copyright = "© Ann";
    m.copyright_status = model::CopyrightStatus::Copyrighted;
    m.camera = "Canon EOS R5";
    m.lens = "RF 24-70mm F2.8";
    // Number operands may carry units: "35mm" and " 35 mm " are both read as 35, and the aperture
    // below answers to "f/2.8". The prefix is lower case, so "F/2.8" is no number and the rule
    // fails.
    m.focal_mm = 35.0f;
    m.aperture = 2.8f;
    // Kept as text and compared as a time: 1/500 is 0.002 s, which is at most 1/250 (0.004 s) and
    // equals the plain number 0.002. The bare photo fails these rules but passes "isNot 1/500", as
    // a missing number counts as different.
    m.shutter = "1/500";
    m.iso = 800;
    m.location = "Eiffel";
    m.city = "Paris";
    m.state = "IDF";
    m.country = "France";
    // Yes/no rules read null as yes, so "hasGps is null" passes for this photo. The word "maybe"
    // is neither yes nor no and passes for neither photo, in contrast to an "isNot" on a choice
    // field, where an unknown word passes.
    m.gps = std::pair{48.8, 2.3};
    // The first keyword is a path of three levels, and a rule is held against the levels one by
    // one: "is France" holds for the middle one, "is places|france" does not. "notContains paris
    // beach" passes because no single level holds both words. For keywordCount the path is one
    // keyword, which gives 2 here and not 4.
    m.keywords = {"Places|France|Paris", "beach"};
    // The names on the face regions are what the person rules look at, with case ignored. Two
    // named faces make "personCount gte 2" hold.
    m.regions = {meta::Region{{0, 0, 0.5, 0.5}, meta::RegionKind{meta::region::Face{}}, "Ann", {}},
                 meta::Region{{0, 0, 0.1, 0.1}, meta::RegionKind{meta::region::Face{}}, "Bob", {}}};
    rich.copy_of = PhotoId{3};
    rich.copy_name = "Crop";
    // The first number is the one the sharpness rules read. 80.5 has an exact binary form, so
    // testing it with "is" involves no rounding.
    rich.analysis = model::Analysis{80.5f, 0.0f, 2u, true};
    develop::settings::DevelopSettings s;
    s.treatment = develop::settings::Treatment::Bw;
    // Cuts a tenth off the left side. The edge and size rules see the cropped picture: a long edge
    // of 6000 becomes 5400, and 5400 x 4000 is 21.6 megapixels, inside the tested range of 21.5 to
    // 21.7. The bare photo keeps 6000.
    s.crop.geometry.rect = {0.1, 0.0, 1.0, 1.0};
    rich.develop = model::make_settings(s);
    must(c, ops::AddPhoto{rich});
    must(c, ops::AddPhoto{testing::photo(2)});
    must(c, ops::AddPhoto{testing::photo(3)});
    must(c, ops::AddStack{model::Stack{model::StackId{1}, {PhotoId{1}, PhotoId{3}}, false}});
    must(c, ops::AddAlbum{testing::album(1, "Holidays", {}, false, {1})});
    // Gives the red label a name of the user's own. A label rule then matches by that name as well
    // as by the colour key, so both "Client" and " RED " find photo 1.
    must(c, ops::SetLabelName{model::ColorLabel::Red, "Client"});
  }

  // Parses the rule anew for each call and dereferences the looked-up photo unchecked, so the id
  // has to be one that SetUp added: 1, 2 or 3.
  bool test(std::string_view text, std::uint64_t id) { return rule(text).matches(*c.photo(PhotoId{id}), c); }

  Catalog c;
};

// Every field with its operators: whether the rich photo (1) and the bare
// one (2) pass.
struct FieldCase {
  const char* rule;
  bool rich;
  bool bare;
};
// Besides normal use the table fixes what unusable operands do. An unreadable number fails even
// under "isNot" (rating "x"), while an unreadable album or choice passes under "isNot". A missing
// number passes "isNot" and fails comparisons such as "gt". A range may be given backwards: [5,4]
// takes in 4, but [4] alone fails. An unknown field or operator fails in both directions. A change
// in one of these rows changes which photos existing smart albums show.
const FieldCase kFieldCases[] = {
      {R"({"field":"rating","op":"gte","value":3})", true, false},
      {R"({"field":"rating","op":"is","value":"4"})", true, false},
      {R"({"field":"rating","op":"isNot","value":"x"})", false, false},
      {R"({"field":"rating","op":"between","value":[5,4]})", true, false},
      {R"({"field":"rating","op":"between","value":[4]})", false, false},
      {R"({"field":"flag","op":"is","value":"Picked"})", true, false},
      {R"({"field":"flag","op":"isNot","value":"pick"})", false, true},
      {R"({"field":"flag","op":"is","value":"none"})", false, true},
      {R"({"field":"label","op":"is","value":"Client"})", true, false},
      {R"({"field":"label","op":"is","value":" RED "})", true, false},
      {R"({"field":"label","op":"is","value":"none"})", false, true},
      {R"({"field":"text","op":"contains","value":"paris ann crop"})", true, false},
      {R"({"field":"text","op":"contains","value":"img_"})", true, true},
      {R"({"field":"album","op":"is","value":1})", true, false},
      {R"({"field":"album","op":"is","value":"1"})", true, false},
      {R"({"field":"album","op":"isNot","value":"x"})", true, true},
      {R"({"field":"album","op":"is","value":99})", false, false},
      {R"({"field":"virtualCopy","op":"is","value":"yes"})", true, false},
      {R"({"field":"virtualCopy","op":"is","value":null})", true, false},
      {R"({"field":"virtualCopy","op":"is","value":0})", false, true},
      {R"({"field":"virtualCopy","op":"is","value":"maybe"})", false, false},
      {R"({"field":"copyName","op":"is","value":"crop"})", true, false},
      {R"({"field":"copyName","op":"isEmpty"})", false, true},
      {R"({"field":"stacked","op":"is","value":true})", true, false},
      {R"({"field":"fileName","op":"startsWith","value":"IMG_0001"})", true, false},
      {R"({"field":"extension","op":"is","value":".JPG"})", true, true},
      {R"({"field":"extension","op":"is","value":"..jpg"})", true, true},
      {R"({"field":"filePath","op":"contains","value":"my photos\\2026"})", true, false},
      {R"({"field":"filePath","op":"contains","value":" "})", false, false},
      {R"({"field":"filePath","op":"notContains","value":""})", true, true},
      {R"({"field":"filePath","op":"notContains","value":"photos/2026 my"})", true, true},
      {R"({"field":"filePath","op":"startsWith","value":"c:/users"})", true, false},
      {R"({"field":"kind","op":"is","value":"Raw"})", true, false},
      {R"({"field":"kind","op":"isNot","value":"raw"})", false, true},
      {R"({"field":"format","op":"is","value":"jpg"})", true, true},
      {R"({"field":"duration","op":"isNot","value":5})", true, true},
      {R"({"field":"duration","op":"gt","value":0})", false, false},
      {R"({"field":"captureDate","op":"between","value":["2026-01","2026-08"]})", true, false},
      {R"({"field":"captureDate","op":"between","value":["2026-01"]})", false, false},
      {R"({"field":"captureDate","op":"after","value":"2026-08"})", false, false},
      {R"({"field":"captureDate","op":"after","value":"2026-08-31T23:59:58"})", true, false},
      {R"({"field":"captureDate","op":"before","value":"2025"})", false, true},
      {R"({"field":"captureDate","op":"is","value":"2026-08"})", true, false},
      {R"({"field":"captureDate","op":"is","value":"2026-08-31 23:59"})", true, false},
      {R"({"field":"captureDate","op":"is","value":7})", false, false},
      {R"({"field":"captureDate","op":"is","value":"  "})", false, false},
      {R"({"field":"importDate","op":"after","value":"2026-08"})", true, false},
      {R"({"field":"editDate","op":"isEmpty"})", false, true},
      {R"({"field":"keywords","op":"is","value":"France"})", true, false},
      {R"({"field":"keywords","op":"is","value":"places|france"})", false, false},
      {R"({"field":"keywords","op":"notContains","value":"paris beach"})", true, true},
      {R"({"field":"keywords","op":"notContains","value":"paris"})", false, true},
      {R"({"field":"keywords","op":"contains","value":"paris"})", true, false},
      {R"({"field":"keywords","op":"startsWith","value":"places"})", true, false},
      {R"({"field":"keywords","op":"isEmpty"})", false, true},
      {R"({"field":"keywordCount","op":"is","value":2})", true, false},
      {R"({"field":"keywordCount","op":"is","value":0})", false, true},
      {R"({"field":"person","op":"is","value":"ANN"})", true, false},
      {R"({"field":"person","op":"isNotEmpty"})", true, false},
      {R"({"field":"personCount","op":"gte","value":2})", true, false},
      {R"({"field":"title","op":"contains","value":"red car"})", true, false},
      {R"({"field":"title","op":"notContains","value":"red bus"})", false, true},
      {R"({"field":"title","op":"isEmpty"})", false, true},
      {R"({"field":"title","op":"likes","value":"car"})", false, false},
      {R"({"field":"altText","op":"isEmpty"})", true, true},
      {R"({"field":"creator","op":"is","value":"ann"})", true, false},
      {R"({"field":"copyright","op":"contains","value":"ann"})", true, false},
      {R"({"field":"copyrightStatus","op":"is","value":"copyrighted"})", true, false},
      {R"({"field":"copyrightStatus","op":"is","value":"Public Domain"})", false, false},
      {R"({"field":"copyrightStatus","op":"is","value":"unknown"})", false, true},
      {R"({"field":"copyrightStatus","op":"isNot","value":"bogus"})", true, true},
      {R"({"field":"camera","op":"endsWith","value":"r5"})", true, false},
      {R"({"field":"lens","op":"contains","value":"24-70"})", true, false},
      {R"({"field":"focalLength","op":"gte","value":"35mm"})", true, false},
      {R"({"field":"focalLength","op":"is","value":" 35 mm "})", true, false},
      {R"({"field":"aperture","op":"is","value":"f/2.8"})", true, false},
      {R"({"field":"aperture","op":"is","value":"F/2.8"})", false, false},
      {R"({"field":"shutterSpeed","op":"lte","value":"1/250"})", true, false},
      {R"({"field":"shutterSpeed","op":"is","value":0.002})", true, false},
      {R"({"field":"shutterSpeed","op":"between","value":["1/1000","1/250"]})", true, false},
      {R"({"field":"shutterSpeed","op":"isNot","value":"1/500"})", false, true},
      {R"({"field":"iso","op":"isNot","value":100})", true, true},
      {R"({"field":"iso","op":"is","value":800})", true, false},
      {R"({"field":"location","op":"is","value":"eiffel paris idf france"})", true, false},
      {R"({"field":"city","op":"is","value":"Paris"})", true, false},
      {R"({"field":"state","op":"is","value":"idf"})", true, false},
      {R"({"field":"country","op":"startsWith","value":"fr"})", true, false},
      {R"({"field":"hasGps","op":"is","value":null})", true, false},
      {R"({"field":"hasGps","op":"is","value":"maybe"})", false, false},
      {R"({"field":"hasGps","op":"isNot","value":false})", false, true},
      {R"({"field":"longEdge","op":"is","value":5400})", true, false},
      {R"({"field":"longEdge","op":"is","value":6000})", false, true},
      {R"({"field":"shortEdge","op":"is","value":4000})", true, true},
      {R"({"field":"aspect","op":"is","value":"landscape"})", true, true},
      {R"({"field":"aspect","op":"isNot","value":"square"})", true, true},
      {R"({"field":"megapixels","op":"between","value":[21.5,21.7]})", true, false},
      {R"({"field":"edited","op":"is","value":true})", true, false},
      {R"({"field":"cropped","op":"is","value":"yes"})", true, false},
      {R"({"field":"treatment","op":"is","value":"monochrome"})", true, false},
      {R"({"field":"treatment","op":"is","value":"Color"})", false, true},
      {R"({"field":"sharpness","op":"gt","value":80})", true, false},
      {R"({"field":"sharpness","op":"is","value":80.5})", true, false},
      {R"({"field":"sharpness","op":"isNot","value":1})", true, true},
      {R"({"field":"bestOfGroup","op":"is","value":true})", true, false},
      {R"({"field":"colour","op":"is","value":"red"})", false, false},
      {R"({"field":"colour","op":"isNot","value":"red"})", false, false},
};

TEST_F(Evaluation, EveryFieldKind) {
  // Both photos are tested for every row, so a rule that ignores its operand and says yes to
  // everything is caught by the photo that should fail.
  for (const auto& k : kFieldCases) {
    EXPECT_EQ(test(k.rule, 1), k.rich) << k.rule;
    EXPECT_EQ(test(k.rule, 2), k.bare) << k.rule;
  }
}

// The compiled matchers of counting answer as the rules themselves, for
// every case above, alone, negated and in groups, on every photo.
TEST_F(Evaluation, CompiledRulesAnswerAsTheRules) {
  // Pinned before anything is compiled, so that both ways of matching measure relative dates from
  // the same moment. It is set so the spans fall around the fixture's dates: two days back is
  // 2026-09-01T00:00, before the import at 10:00 that day, and one day back is 2026-09-02T00:00,
  // before the edit at 08:00.
  rules::set_now("2026-09-03T00:00:00");
  std::vector<std::string> sets;
  for (const auto& k : kFieldCases) {
    // Each case is used twice. Under "none" a failing rule makes the set pass, so a compiled
    // matcher that gives up on a bad operand must give up with the same answer as the rule, and
    // can't hide behind a set that fails anyway.
    sets.push_back(std::string(R"({"match":"all","rules":[)") + k.rule + "]}");
    sets.push_back(std::string(R"({"match":"none","rules":[)") + k.rule + "]}");
  }
  // Operands a compiler of rules is tempted to work out beforehand: a span far beyond the
  // calendar, a negative one, an unknown unit, a missing amount, and "nan" and "inf" as numbers.
  // These sets leave out "match" and so mean "all".
  for (const char* more : {
           R"({"field":"importDate","op":"inLast","value":{"n":2,"unit":"days"}})",
           R"({"field":"importDate","op":"notInLast","value":{"n":2,"unit":"days"}})",
           R"({"field":"editDate","op":"notInLast","value":{"n":1,"unit":"day"}})",
           R"({"field":"captureDate","op":"inLast","value":{"n":1e12,"unit":"year"}})",
           R"({"field":"captureDate","op":"inLast","value":{"n":-1,"unit":"day"}})",
           R"({"field":"captureDate","op":"inLast","value":{"n":1,"unit":"fortnight"}})",
           R"({"field":"captureDate","op":"notInLast","value":{"unit":"day"}})",
           R"({"field":"rating","op":"between","value":["nan",4]})",
           R"({"field":"rating","op":"lte","value":"inf"})",
       })
    sets.push_back(std::string(R"({"rules":[)") + more + "]}");
  // A set whose first rule fails for photo 1 (rating 4 is below 5), so the answer has to come from
  // the nested group: the camera contains the word and ISO 800 is at least 400.
  sets.push_back(R"({"match":"any","rules":[{"field":"rating","op":"gte","value":5},{"group":{"match":"all","rules":[)"
                 R"({"field":"camera","op":"contains","value":"canon"},{"field":"iso","op":"gte","value":400}]}}]})");
  for (const std::string& text : sets) {
    const rules::RuleSet set = rule_set(text);
    // Compiled once and then asked about the three photos, as counting does. An answer that leaked
    // from one photo to the next would show up here.
    const rules::CompiledRules compiled(set);
    for (const auto& [id, p] : c.photos()) EXPECT_EQ(compiled.matches(*p, c), set.matches(*p, c)) << text << " photo " << id.value;
  }
  // The pin belongs to the thread and outlives the test, so leaving it would hand a fixed date to
  // later tests that run on the same thread.
  rules::set_now(std::nullopt);
}

// Apertures and focal lengths are 32-bit floats: f/2.8 is stored as
// 2.7999999523…, so comparing with the 64-bit 2.8 would call f/2.8 "less
// than 2.8" and not "at least 2.8". The rule's number is rounded to 32 bits.
TEST_F(Evaluation, ThirtyTwoBitNumbersCompareAtTheirOwnPrecision) {
  // The operand 2.8 is narrowed to the same float the photo holds, so the two are equal: "gte" and
  // "lte" hold, "lt" and "gt" do not, and the lower end of a range includes it. An operand given
  // as text goes the same way.
  EXPECT_TRUE(test(R"({"field":"aperture","op":"gte","value":2.8})", 1));
  EXPECT_TRUE(test(R"({"field":"aperture","op":"lte","value":"2.8"})", 1));
  EXPECT_FALSE(test(R"({"field":"aperture","op":"lt","value":2.8})", 1));
  EXPECT_FALSE(test(R"({"field":"aperture","op":"gt","value":2.8})", 1));
  EXPECT_TRUE(test(R"({"field":"aperture","op":"between","value":[2.8,4]})", 1));
  EXPECT_FALSE(test(R"({"field":"aperture","op":"isNot","value":2.8})", 1));
  // Without the precision argument num_op compares in 64 bits, where the widened float is a little
  // below 2.8 and "lt" is true. Callers that read a 32-bit field therefore have to pass f32
  // themselves.
  EXPECT_TRUE(rules::num_op("lt", static_cast<double>(2.8f), json::Value(2.8)));  // the plain 64-bit comparison
  EXPECT_FALSE(rules::num_op("lt", static_cast<double>(2.8f), json::Value(2.8), rules::Precision::f32));
  // 1e300 is far above the largest float, about 3.4e38. Narrowing must keep it larger than 1, and
  // not wrap or turn it into something that compares as smaller.
  EXPECT_FALSE(rules::num_op("gte", 1.0, json::Value(1e300), rules::Precision::f32));
}

TEST_F(Evaluation, AspectNeedsASize) {
  model::Photo square = testing::photo(10);
  // Square has a tolerance: 1000 x 1005, half a percent off, still counts, while 1000 x 1020
  // further down is a portrait. The limit lies somewhere between the two.
  square.width = 1000;
  square.height = 1005;
  model::Photo empty = testing::photo(11);
  // A photo with a zero side has no aspect at all. "is" fails for whichever shape is asked, and
  // "isNot square" holds, like a missing value under "isNot" elsewhere. It also keeps a ratio from
  // being taken with a zero.
  empty.width = 0;
  EXPECT_TRUE(rule(R"({"field":"aspect","op":"is","value":"square"})").matches(square, c));
  EXPECT_FALSE(rule(R"({"field":"aspect","op":"is","value":"square"})").matches(empty, c));
  EXPECT_FALSE(rule(R"({"field":"aspect","op":"is","value":"portrait"})").matches(empty, c));
  EXPECT_TRUE(rule(R"({"field":"aspect","op":"isNot","value":"square"})").matches(empty, c));
  square.height = 1020;
  EXPECT_TRUE(rule(R"({"field":"aspect","op":"is","value":"portrait"})").matches(square, c));
}

TEST_F(Evaluation, RuleSetsAndGroups) {
  const model::Photo& p = *c.photo(PhotoId{2});
  // Empty sets follow the usual logic: "all" of nothing is true, "any" of nothing is false and
  // "none" of nothing is true. An empty group behaves the same inside its parent, so adding an
  // empty "any" group to an "all" set leaves no photo.
  EXPECT_TRUE(rule_set(R"({"match":"all"})").matches(p, c));
  EXPECT_FALSE(rule_set(R"({"match":"any"})").matches(p, c));
  EXPECT_TRUE(rule_set(R"({"match":"none"})").matches(p, c));
  EXPECT_TRUE(rule_set(R"({"rules":[{"group":{"match":"all"}}]})").matches(p, c));
  EXPECT_FALSE(rule_set(R"({"rules":[{"group":{"match":"any"}}]})").matches(p, c));
  // The two photos get through the group by different doors: photo 1 is raw but rated 4, photo 2
  // has no such rating but is an image.
  const char* tree =
      R"({"match":"all","rules":[{"field":"format","op":"is","value":"jpg"},)"
      R"({"group":{"match":"any","rules":[{"field":"rating","op":"gte","value":4},{"field":"kind","op":"is","value":"image"}]}}]})";
  EXPECT_TRUE(rule_set(tree).matches(*c.photo(PhotoId{1}), c));
  EXPECT_TRUE(rule_set(tree).matches(p, c));
  EXPECT_FALSE(rule_set(R"({"match":"none","rules":[{"field":"format","op":"is","value":"jpg"}]})").matches(p, c));
}

// Counting gives the size of the query's list: a generated catalog (ratings,
// flags, kinds, cameras, dates, two folders, deleted and local photos, an
// album, a smart album and a stack) under a table of filters, those the
// tally answers among them.
TEST(RuleCount, CountsWhatTheQueryLists) {
  Catalog c;
  const char* cameras[] = {"Canon EOS R5", "NIKON Z 6", ""};
  // Properties come from remainders by different divisors, so that they mix: rating repeats every
  // 6 photos, flag and camera every 3, kind every 4, ISO every 8. Counts are not written down
  // anywhere, as the query gives the expected number.
  for (std::uint64_t i = 1; i <= 240; ++i) {
    model::Photo p = testing::photo(i, std::string(i % 2 ? "/lib/a/" : "/lib/b/") + "IMG_" + std::to_string(i) + ".JPG");
    p.rating = static_cast<std::uint8_t>(i % 6);
    p.flag = i % 3 == 0 ? model::Flag::Pick : i % 3 == 1 ? model::Flag::None : model::Flag::Reject;
    p.kind = i % 4 == 0 ? model::MediaKind::Raw : model::MediaKind::Image;
    p.meta.camera = cameras[i % 3];
    p.meta.iso = static_cast<std::uint32_t>(100 * (i % 8 + 1));
    // Spreads the dates over the months of 2025, with the month padded to two digits up to
    // September. For i = 14 the month is 14 % 12 + 1 = 3 and the day "1" followed by 4, giving
    // 2025-03-14T08:00:00. Without the zero the text would not be a date the rules can read.
    p.captured = "2025-" + std::string(i % 12 < 9 ? "0" : "") + std::to_string(i % 12 + 1) + "-1" + std::to_string(i % 10) + "T08:00:00";
    // Every fifth photo was imported half a day before the pinned clock and the others in January,
    // so the rule about the last 7 days has photos on both sides.
    p.imported = i % 5 ? "2026-01-10T00:00:00" : "2026-03-01T12:00:00";
    if (i % 7 == 0) p.meta.keywords = {"Trip|Rome"};
    must(c, ops::AddPhoto{p});
  }
  // Deleted and local photos have to be left out of a count exactly when the list leaves them out.
  // The steps 17 and 19 first meet at 323, beyond 240, so no photo is both and each effect is seen
  // by itself.
  for (std::uint64_t i = 17; i <= 240; i += 17) must(c, ops::SetDeleted{PhotoId{i}, true});
  for (std::uint64_t i = 19; i <= 240; i += 19) must(c, ops::SetLocal{PhotoId{i}, true});
  must(c, ops::AddAlbum{testing::album(1, "Trip", {}, false, {5, 10, 15, 20, 25, 30, 35})});
  query::Filter good;
  // Album 2 takes its members from a rule, so the case "album is 2" makes counting evaluate one
  // filter inside another.
  good.rule_set = rule_set(R"({"rules":[{"field":"rating","op":"gte","value":4}]})");
  must(c, ops::AddAlbum{testing::smart_album(2, "Good", good)});
  must(c, ops::AddStack{model::Stack{model::StackId{1}, {PhotoId{2}, PhotoId{4}, PhotoId{6}}, false}});
  rules::set_now("2026-03-02T00:00:00");

  const auto with_rules = [](const char* text) {
    query::Filter f;
    f.rule_set = rule_set(text);
    return f;
  };
  struct Case {
    query::Filter filter;
    // Says whether tally_count must answer this filter. Asserting it in both directions matters: a
    // tally that quietly stopped answering would still give right counts by the slower way, and
    // one that answered too much could be wrong.
    bool from_tally;
  };
  // The tally serves the empty filter, sets without rules and sets with one rule about rating or
  // about being picked, negated or not. That includes rules nothing passes, such as an empty
  // "any". "flag is reject" is outside it, as are rules on other fields and sets that combine
  // fields.
  std::vector<Case> cases = {
      {query::Filter{}, true},
      {with_rules(R"({"match":"all"})"), true},
      {with_rules(R"({"match":"any"})"), true},
      {with_rules(R"({"match":"none"})"), true},
      {with_rules(R"({"rules":[{"field":"flag","op":"is","value":"Picked"}]})"), true},
      {with_rules(R"({"rules":[{"field":"flag","op":"isNot","value":"pick"}]})"), true},
      {with_rules(R"({"match":"none","rules":[{"field":"flag","op":"is","value":"pick"}]})"), true},
      {with_rules(R"({"rules":[{"field":"flag","op":"is","value":"reject"}]})"), false},
      {with_rules(R"({"rules":[{"field":"rating","op":"gte","value":3}]})"), true},
      {with_rules(R"({"rules":[{"field":"rating","op":"between","value":[2,1]}]})"), true},
      {with_rules(R"({"rules":[{"field":"rating","op":"isNot","value":"x"}]})"), true},
      {with_rules(R"({"rules":[{"field":"camera","op":"contains","value":"canon"},{"field":"iso","op":"gte","value":400}]})"), false},
      {with_rules(R"({"match":"any","rules":[{"field":"kind","op":"is","value":"raw"},{"field":"captureDate","op":"is","value":"2025-03"}]})"), false},
      {with_rules(R"({"match":"none","rules":[{"field":"album","op":"is","value":1}]})"), false},
      {with_rules(R"({"rules":[{"field":"album","op":"is","value":2},{"field":"stacked","op":"is","value":false}]})"), false},
      {with_rules(R"({"rules":[{"field":"camera","op":"isEmpty"},{"group":{"match":"any","rules":[)"
                  R"({"field":"keywords","op":"is","value":"rome"},{"field":"fileName","op":"endsWith","value":"1.jpg"}]}}]})"), false},
      {with_rules(R"({"rules":[{"field":"importDate","op":"inLast","value":{"n":7,"unit":"days"}}]})"), false},
      {with_rules(R"({"rules":[{"field":"captureDate","op":"between","value":["2025-02","2025-04"]}]})"), false},
      {with_rules(R"({"rules":[{"field":"colour","op":"is","value":"red"}]})"), false},
  };
  // A negated comparison with its number given as text: none of "at most 1" leaves the ratings 2
  // to 5, still readable from the tally.
  cases.push_back({with_rules(R"({"match":"none","rules":[{"field":"rating","op":"lte","value":"1"}]})"), true});
  query::Filter folder = with_rules(R"({"rules":[{"field":"rating","op":"gte","value":2}]})");
  // The same kind of rule is outside the tally once the filter also restricts the folder. The next
  // filters do the same with a rating beside a flag rule, with the deleted photos and with a plain
  // folder: a tally over the whole catalog can't answer for a part of it.
  folder.library_folder = "/lib/a";
  cases.push_back({folder, false});
  query::Filter mixed = with_rules(R"({"rules":[{"field":"flag","op":"is","value":"pick"}]})");
  mixed.rating = 3;
  cases.push_back({mixed, false});
  query::Filter deleted;
  deleted.deleted = true;
  cases.push_back({deleted, false});
  query::Filter in_folder;
  in_folder.folder = "/lib/b";
  cases.push_back({in_folder, false});

  for (const Case& k : cases) {
    const std::string what = query::to_string(k.filter);
    // The length of the query's list is the yardstick. Both ways of counting are held against it
    // and not against each other, so a mistake they share would still show.
    const std::size_t listed = c.query(k.filter, query::Sort{}).size();
    EXPECT_EQ(count_photos(c, k.filter), listed) << what;
    EXPECT_EQ(tally_count(c, k.filter).has_value(), k.from_tally) << what;
    if (auto n = tally_count(c, k.filter)) {
      EXPECT_EQ(*n, listed) << what;
    }
  }
  // The ratings are counted again once the catalog changes.
  const query::Filter three = with_rules(R"({"rules":[{"field":"rating","op":"gte","value":3}]})");
  // Taken before the change on purpose, so that ratings counted for the old state exist when the
  // next lines ask again.
  const std::uint64_t before = count_photos(c, three);
  // Photo 1 was rated 1 % 6 = 1 and is neither deleted nor local, so moving it to 5 brings it into
  // "at least 3" and raises the count by exactly one. A count kept from before the change would
  // stay the same.
  must(c, ops::SetRating{PhotoId{1}, 5});
  EXPECT_EQ(count_photos(c, three), before + 1);
  EXPECT_EQ(count_photos(c, three), c.query(three, query::Sort{}).size());
  rules::set_now(std::nullopt);
}

// Counts no tally answers run over column arrays of the rules' fields,
// kept for the catalog's states: after every kind of record change, in a
// copy changed on its own, and after undoing, each count equals the
// photos the query lists (which tests the records themselves).
TEST(RuleCount, ColumnsFollowTheRecords) {
  Catalog c;
  // The second name has blanks around it, so the rule "camera is nikon z 6" shows whether the
  // columns treat them as the records do. The third is empty, for "isEmpty".
  const char* cameras[] = {"Canon EOS R5", " NIKON Z 6 ", ""};
  for (std::uint64_t i = 1; i <= 300; ++i) {
    model::Photo p = testing::photo(i, "/lib/" + std::to_string(i % 3) + "/IMG_" + std::to_string(i) + ".JPG");
    p.rating = static_cast<std::uint8_t>(i % 6);
    // Turns the remainder straight into a flag, which relies on the enumerators being numbered 0
    // to 2.
    p.flag = static_cast<model::Flag>(i % 3);
    // The order of the conditions settles overlaps: photo 36 divides by both 4 and 9 and becomes
    // raw, photo 9 becomes a video. Durations are set for videos alone, so most photos have none
    // and the duration rule meets missing values.
    p.kind = i % 4 == 0 ? model::MediaKind::Raw : i % 9 == 0 ? model::MediaKind::Video : model::MediaKind::Image;
    if (p.kind == model::MediaKind::Video) p.duration = static_cast<double>(i % 40);
    p.format = i % 4 == 0 ? "CR3" : "JPEG";
    // Widths run from 1000 to 1490 against a height of 800, and every fifth photo is square. The
    // rules on long edge, short edge, megapixels and aspect thus split the photos.
    p.width = static_cast<std::uint32_t>(1000 + 10 * (i % 50));
    p.height = static_cast<std::uint32_t>(i % 5 == 0 ? p.width : 800);
    p.meta.camera = cameras[i % 3];
    p.meta.lens = i % 2 ? "RF 24-70mm F2.8" : "";
    if (i % 3) p.meta.iso = static_cast<std::uint32_t>(100 * (i % 8 + 1));
    // Steps of 0.1 from 1.4 land around 2.8 when i % 20 is 14, for instance at photo 14, right at
    // the bound of the aperture rule. There the columns have to round as the records do. The
    // skipped photos, like those without ISO or focal length, keep the missing value in play.
    if (i % 4) p.meta.aperture = 1.4f + 0.1f * static_cast<float>(i % 20);
    if (i % 5) p.meta.focal_mm = static_cast<float>(10 + i % 90);
    p.meta.shutter = i % 6 ? "1/" + std::to_string(10 * (i % 13 + 1)) : "";
    p.meta.title = i % 7 ? "Walk " + std::to_string(i) : "";
    p.meta.caption = i % 2 ? "by the Sea" : "Town";
    p.meta.alt_text = i % 11 ? "" : "a dog";
    p.meta.creator = i % 2 ? "Ann" : "Bo";
    p.meta.copyright = i % 3 ? "© Ann" : "";
    p.meta.city = i % 4 ? "Lyon" : "Paris";
    p.meta.state = "Rhône";
    p.meta.country = i % 5 ? "France" : "Italy";
    if (i % 6 == 0) p.meta.gps = std::make_pair(45.0, 4.8);
    if (i % 7 == 0) p.meta.keywords = {"Trip|Rome", "dog"};
    if (i % 8) p.captured = "2025-" + std::string(i % 12 < 9 ? "0" : "") + std::to_string(i % 12 + 1) + "-1" + std::to_string(i % 10) + "T08:00:00";
    p.imported = i % 5 ? "2026-01-10T00:00:00" : "2026-03-01T12:00:00";
    if (i % 10 == 0) p.edited = "2026-02-0" + std::to_string(i % 9 + 1) + "T10:00:00";
    // A quarter of the photos have an analysis at all; the rest test how a column stands for "not
    // analysed". The last flag is set for every sixteenth photo, starting with photo 1, so it is
    // not the same as having an analysis.
    if (i % 4 == 1) p.analysis = model::Analysis{static_cast<float>(i % 100), 0.0f, i % 8 == 1 ? std::optional<std::uint32_t>(1) : std::nullopt, i % 16 == 1};
    // The source is the photo added one round earlier, so it exists when the copy arrives.
    if (i > 1 && i % 13 == 0) p.copy_of = PhotoId{i - 1};
    must(c, ops::AddPhoto{p});
  }
  for (std::uint64_t i = 17; i <= 300; i += 17) must(c, ops::SetDeleted{PhotoId{i}, true});
  for (std::uint64_t i = 19; i <= 300; i += 19) must(c, ops::SetLocal{PhotoId{i}, true});
  must(c, ops::AddStack{model::Stack{model::StackId{1}, {PhotoId{2}, PhotoId{4}, PhotoId{6}}, false}});
  rules::set_now("2026-03-02T00:00:00");

  // Each field the columns hold, with more than one operator for some, and
  // the ways rules combine.
  const std::vector<std::string> sets = {
      R"({"rules":[{"field":"rating","op":"gte","value":3},{"field":"fileName","op":"contains","value":"7"}]})",
      R"({"rules":[{"field":"keywordCount","op":"is","value":2}]})",
      R"({"rules":[{"field":"duration","op":"lt","value":20}]})",
      R"({"rules":[{"field":"focalLength","op":"between","value":[20,50]}]})",
      R"({"rules":[{"field":"aperture","op":"gte","value":2.8}]})",
      R"({"rules":[{"field":"iso","op":"isNot","value":400}]})",
      R"({"rules":[{"field":"longEdge","op":"gt","value":1200},{"field":"shortEdge","op":"lte","value":800}]})",
      R"({"rules":[{"field":"megapixels","op":"gte","value":1.0}]})",
      R"({"rules":[{"field":"sharpness","op":"gte","value":50}]})",
      R"({"rules":[{"field":"shutterSpeed","op":"lte","value":"1/60"}]})",
      R"({"rules":[{"field":"captureDate","op":"between","value":["2025-02","2025-04"]}]})",
      R"({"rules":[{"field":"captureDate","op":"isEmpty"}]})",
      R"({"rules":[{"field":"importDate","op":"inLast","value":{"n":7,"unit":"days"}}]})",
      R"({"rules":[{"field":"editDate","op":"after","value":"2026-02-04"}]})",
      R"({"rules":[{"field":"virtualCopy","op":"is","value":true}]})",
      R"({"rules":[{"field":"stacked","op":"is","value":false},{"field":"hasGps","op":"is","value":false}]})",
      R"({"rules":[{"field":"edited","op":"is","value":true}]})",
      R"({"rules":[{"field":"cropped","op":"is","value":true}]})",
      R"({"rules":[{"field":"bestOfGroup","op":"is","value":true}]})",
      R"({"rules":[{"field":"flag","op":"is","value":"rejected"}]})",
      R"({"rules":[{"field":"flag","op":"isNot","value":"none"}]})",
      R"({"rules":[{"field":"kind","op":"is","value":"video"}]})",
      R"({"rules":[{"field":"treatment","op":"is","value":"monochrome"}]})",
      R"({"rules":[{"field":"aspect","op":"isNot","value":"square"}]})",
      R"({"rules":[{"field":"title","op":"startsWith","value":"walk 1"}]})",
      R"({"rules":[{"field":"caption","op":"notContains","value":"SEA town"}]})",
      R"({"rules":[{"field":"altText","op":"isNotEmpty"}]})",
      R"({"rules":[{"field":"creator","op":"is","value":"ann"}]})",
      R"({"rules":[{"field":"copyright","op":"endsWith","value":"ann"}]})",
      R"({"rules":[{"field":"camera","op":"is","value":"nikon z 6"}]})",
      R"({"rules":[{"field":"lens","op":"isEmpty"}]})",
      R"({"rules":[{"field":"city","op":"isNot","value":"lyon"},{"field":"state","op":"contains","value":"rhô"}]})",
      R"({"rules":[{"field":"country","op":"contains","value":"ita"}]})",
      R"({"rules":[{"field":"format","op":"is","value":"cr3"}]})",
      R"({"rules":[{"field":"keywords","op":"is","value":"rome"},{"field":"rating","op":"gte","value":1}]})",
      R"({"match":"any","rules":[{"field":"kind","op":"is","value":"raw"},{"field":"captureDate","op":"is","value":"2025-03"},{"field":"colour","op":"is","value":"red"}]})",
      R"({"match":"none","rules":[{"field":"city","op":"is","value":"paris"},{"group":{"match":"all","rules":[)"
      R"({"field":"rating","op":"gte","value":4},{"field":"flag","op":"is","value":"pick"}]}}]})",
      R"({"rules":[{"field":"camera","op":"isEmpty"},{"group":{"match":"any","rules":[)"
      R"({"field":"keywords","op":"is","value":"rome"},{"field":"fileName","op":"endsWith","value":"1.jpg"}]}}]})",
  };
  std::vector<query::Filter> filters;
  for (const std::string& text : sets) {
    query::Filter f;
    f.rule_set = rule_set(text);
    filters.push_back(f);
  }
  // The folder filter reuses the first set, rating and file name, and adds a library folder, so a
  // condition outside the rules is combined with the columns.
  query::Filter in_folder = filters.front();
  in_folder.library_folder = "/lib/1";
  filters.push_back(in_folder);
  // Taken by position: index 5 is the set "iso isNot 400". Putting a set before it in the list
  // above changes which rule is counted among the deleted photos.
  query::Filter bin = filters[5];
  bin.deleted = true;
  filters.push_back(bin);
  // Holds each filter's count against the query's list on one catalog. The text passed in names
  // the step, since the same filters run after every change and the filter alone would not tell
  // where they parted.
  const auto agree = [&](const Catalog& cat, const std::string& after) {
    for (const query::Filter& f : filters) {
      // A filter the tally answers would pass without touching the columns, so it would prove
      // nothing here. The assertion stops that from creeping in. Being inside a lambda it leaves
      // just this call, and the test goes on with the next step.
      ASSERT_FALSE(tally_count(cat, f).has_value());
      EXPECT_EQ(count_photos(cat, f), cat.query(f, query::Sort{}).size()) << after << ": " << query::to_string(f);
    }
  };
  // Counting once before the first change means there are columns for the original state, which
  // the changes that follow then have to outdate or leave alone.
  agree(c, "start");

  // Used on photo 8, which is 1080 x 800. Cutting a fifth off its width leaves 864, so one change
  // moves the treatment, cropped, long edge and megapixel rules together.
  develop::settings::DevelopSettings mono;
  mono.treatment = develop::settings::Treatment::Bw;
  mono.crop.geometry.rect.x0 = 0.2;
  // Starts from photo 7's own data, so fields not set below keep their values. The new values
  // cross rules above: ISO goes from 800 to exactly 400, the aperture from about 2.1 to 2.8, the
  // camera becomes empty, and the keywords no longer hold "rome" although there are still two of
  // them.
  model::Meta meta = c.photo(PhotoId{7})->meta;
  meta.title = "  WALK 1  ";
  meta.camera = "";
  meta.keywords = {"a", "b"};
  meta.gps.reset();
  meta.iso = 400;
  meta.aperture = 2.8f;
  meta.shutter = "1/500";
  // Photo 10 has no analysis before (10 % 4 is 2), so this takes it from a missing value to one
  // above the sharpness rule's 50.
  model::Analysis best{80.0f, 0.0f, std::nullopt, false};
  struct Change {
    std::string what;
    Op op;
  };
  // One entry per kind of change to a record, plus a batch that changes several photos in one
  // step. Adding and removing a photo alter how many rows there are, which changes to a value do
  // not. A new operation that touches a field used in rules belongs in this list.
  const std::vector<Change> changes = {
      {"rating", ops::SetRating{PhotoId{1}, 5}},
      {"flag", ops::SetFlag{PhotoId{3}, model::Flag::Reject}},
      {"meta", ops::SetMeta{PhotoId{7}, meta}},
      {"develop", ops::SetDevelop{PhotoId{8}, model::make_settings(mono), "Black & White", "2026-02-09T00:00:00"}},
      {"captured", ops::SetCaptured{PhotoId{9}, std::nullopt}},
      {"analysis", ops::SetAnalysis{PhotoId{10}, best}},
      {"file", ops::SetFile{PhotoId{11}, "SEVEN.JPG", model::FileSource{"/lib/2/SEVEN.JPG"}}},
      {"deleted", ops::SetDeleted{PhotoId{12}, true}},
      {"local", ops::SetLocal{PhotoId{17}, false}},
      {"batch", ops::Batch{{ops::SetRating{PhotoId{20}, 0}, ops::SetFlag{PhotoId{21}, model::Flag::Pick},
                            ops::SetRating{PhotoId{22}, 4}}}},
      {"stack", ops::AddStack{model::Stack{model::StackId{2}, {PhotoId{30}, PhotoId{31}}, false}}},
      {"add", ops::AddPhoto{testing::photo(400, "/lib/1/IMG_777.JPG")}},
      {"remove", ops::RemovePhoto{PhotoId{50}}},
  };
  std::vector<Op> undo;
  for (const Change& k : changes) {
    // The copy is made before the change and counted after it, so it must go on answering for the
    // old state, whatever the two catalogs share.
    const Catalog before = c;
    // Applying an operation hands back the one that reverses it. They are kept in order, for the
    // way back at the end.
    undo.push_back(must(c, k.op));
    agree(c, k.what);
    agree(before, k.what + ", the copy before");
  }
  // A copy changed on its own, the original changed otherwise.
  Catalog copy = c;
  // Both sides change the same photo differently: the copy takes its rating from 5 to 0, the
  // original loses its descriptive data. Had they one set of columns to write to, one side's
  // change would appear in the other's counts.
  must(copy, ops::SetRating{PhotoId{5}, 0});
  must(c, ops::SetMeta{PhotoId{5}, model::Meta{}});
  agree(copy, "the copy");
  agree(c, "the original");
  // Runs backwards because a reversal fits the state right after its own change. The change to
  // photo 5 just above is not in the list and stays; none of the recorded steps touches that
  // photo, so they still apply.
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    must(c, *it);
    agree(c, "undo");
  }
  rules::set_now(std::nullopt);
}

TEST(RuleValues, Readers) {
  // A number may be given as text with blanks around it, a unit "mm" behind it or "f/" before it.
  // The prefix is taken off as often as it occurs, so "f/f/2" is 2, but a capital F is left and
  // makes the text unreadable. true is not taken as 1.
  EXPECT_EQ(rules::number(json::Value("f/2.8")), 2.8);
  EXPECT_EQ(rules::number(json::Value("f/f/2")), 2.0);
  EXPECT_EQ(rules::number(json::Value(" 35 mm ")), 35.0);
  EXPECT_EQ(rules::number(json::Value("F/2")), std::nullopt);
  EXPECT_EQ(rules::number(json::Value(true)), std::nullopt);
  // null means yes, so a yes/no rule without a value asks for the thing to be present. Words are
  // trimmed and compared without case, 0 is no, and a number such as 2 is neither.
  EXPECT_EQ(rules::bool_value(json::Value()), true);
  EXPECT_EQ(rules::bool_value(json::Value(" YES ")), true);
  EXPECT_EQ(rules::bool_value(json::Value(0)), false);
  EXPECT_EQ(rules::bool_value(json::Value(2)), std::nullopt);
  EXPECT_EQ(rules::bool_value(json::Value(json::Array{})), std::nullopt);
  // Shutter times become seconds: 1/250 gives 0.004. What is no time, or is negative, becomes null
  // and not an error. A list is converted item by item, as "between" needs, and a list inside the
  // list is null too.
  EXPECT_EQ(rules::shutter_value(json::Value("1/250")), json::Value(0.004));
  EXPECT_EQ(rules::shutter_value(json::Value("2")), json::Value(2.0));
  EXPECT_EQ(rules::shutter_value(json::Value(-1)), json::Value());
  EXPECT_EQ(rules::shutter_value(json::Value("fast")), json::Value());
  EXPECT_EQ(json::to_text(rules::shutter_value(*json::parse(R"(["1/2",4,[1]])"))), "[0.5,4.0,null]");
  // A date may stop after the year, month, day, hour or minute. A zone is accepted once seconds
  // are given, and a fraction may have up to nine digits. 2024 is a leap year, so its 29 February
  // exists.
  for (const char* good : {"2026", "2026-08", "2026-08-14", "2026-08-14T09", "2026-08-14T09:30", " 2026-08-14 09:30 ",
                           "2026-08-14T09:30:59.123456789Z", "2026-08-14T09:30:59+02:00", "2024-02-29", "0000"})
    EXPECT_TRUE(rules::rule_date(good)) << good;
  // Near misses of the forms above: a zone straight after the minutes, a dot without digits, ten
  // digits of fraction, an offset without its colon, and days or months the calendar doesn't have,
  // such as 29 February 2025.
  for (const char* bad : {"", "26", "2026-8", "2026-08-14T24", "2026-08-14T09:60", "2026-08-14T09:30Z",
                          "2026-08-14T09:30:59.", "2026-08-14T09:30:59.1234567890", "2026-08-14T09:30:59+0200",
                          "2026-02-30", "2025-02-29", "2026-13", "2026-00", "2026/08/14", "2026-08-14x"})
    EXPECT_FALSE(rules::rule_date(bad)) << bad;
  // The result is the cleaned form, without outer blanks and with a T between date and time, so
  // both ways of writing give one text.
  EXPECT_EQ(rules::rule_date(" 2026-08-14 09:30 "), "2026-08-14T09:30");
  // No unit means days. Names are taken in singular or plural, without regard to case or outer
  // blanks.
  EXPECT_EQ(rules::unit_secs(json::Value()), 86400);
  EXPECT_EQ(rules::unit_secs(json::Value(" Days ")), 86400);
  EXPECT_EQ(rules::unit_secs(json::Value("hours")), 3600);
  EXPECT_EQ(rules::unit_secs(json::Value("week")), 604800);
  // Months and years have fixed average lengths: a year is 365.25 days, 31557600 seconds, and a
  // month a twelfth of it, 2629800. "The last month" is therefore not the same day of the previous
  // month.
  EXPECT_EQ(rules::unit_secs(json::Value("MONTHS")), 2629800);
  EXPECT_EQ(rules::unit_secs(json::Value("years")), 31557600);
  EXPECT_EQ(rules::unit_secs(json::Value("dayss")), std::nullopt);
  EXPECT_EQ(rules::unit_secs(json::Value("minutes")), std::nullopt);
  EXPECT_EQ(rules::unit_secs(json::Value(1)), std::nullopt);
}

// Relative dates are measured from the thread's pinned clock.
TEST(RuleDates, RelativeUnitsCapsAndMissingDates) {
  Catalog c;
  auto with = [](const char* captured) {
    model::Photo p = testing::photo(1);
    // A null pointer asks for a photo without a date. It has to be cleared, because the test
    // builder's photo comes with one.
    if (captured)
      p.captured = captured;
    else
      p.captured.reset();
    return p;
  };
  auto holds = [&](const char* r, const char* captured) { return rule(r).matches(with(captured), c); };
  // The tests below subtract from this noon, so their edges fall at noon or midnight and can be
  // worked out by hand.
  rules::set_now("2026-08-14T12:00:00");
  EXPECT_EQ(rules::now(), "2026-08-14T12:00:00");
  const char* two_weeks = R"({"field":"captureDate","op":"inLast","value":{"n":2,"unit":"weeks"}})";
  const char* not_two_weeks = R"({"field":"captureDate","op":"notInLast","value":{"n":2,"unit":"weeks"}})";
  // Two weeks before the pinned noon is 2026-07-31T12:00:00. That second still belongs to the span
  // and the one before it doesn't. For a dated photo "notInLast" is the exact opposite, so no
  // moment falls in both or in neither.
  EXPECT_TRUE(holds(two_weeks, "2026-07-31T12:00:00"));
  EXPECT_FALSE(holds(two_weeks, "2026-07-31T11:59:59"));
  EXPECT_FALSE(holds(not_two_weeks, "2026-07-31T12:00:00"));
  EXPECT_TRUE(holds(not_two_weeks, "2026-07-31T11:59:59"));
  // A plain number counts days, as text too, and parts of a day are kept: 1.5 days before noon on
  // the 14th is midnight at the start of the 13th.
  EXPECT_TRUE(holds(R"({"field":"captureDate","op":"inLast","value":3})", "2026-08-11T12:00:00"));
  EXPECT_TRUE(holds(R"({"field":"captureDate","op":"inLast","value":"1.5"})", "2026-08-13T00:00:00"));
  EXPECT_TRUE(holds(R"({"field":"captureDate","op":"inLast","value":{"n":"12","unit":"Hours"}})", "2026-08-14T00:00:00"));
  // An average month is 30 days, 10 hours and 30 minutes, so the span starts on 2026-07-15 at
  // 01:30. The photo of 02:00 lies half an hour inside; with a month of 30 days it would be out.
  EXPECT_TRUE(holds(R"({"field":"captureDate","op":"inLast","value":{"n":1,"unit":"month"}})", "2026-07-15T02:00:00"));
  EXPECT_TRUE(holds(R"({"field":"captureDate","op":"inLast","value":{"n":2,"unit":"Days"}})", "2026-08-13T00:00:00"));
  // Amounts that are zero, negative, missing, unreadable or in an unknown unit make the rule fail
  // both ways: "notInLast" isn't simply the opposite of "inLast" here.
  for (const char* none : {R"({"n":0})", R"({"n":-1})", R"({"n":2,"unit":"dayss"})", R"({"unit":"days"})", R"("x")",
                           R"({"n":"nan"})", "null"}) {
    const std::string v = std::string(R"({"field":"captureDate","op":")");
    // The dates are chosen so that a usable amount would make the rule hold: the same day for
    // "inLast", the year 2000 for "notInLast". A failure thus comes from the amount and not from
    // the date.
    EXPECT_FALSE(holds((v + R"(inLast","value":)" + none + "}").c_str(), "2026-08-14T00:00:00")) << none;
    EXPECT_FALSE(holds((v + R"(notInLast","value":)" + none + "}").c_str(), "2000-01-01T00:00:00")) << none;
  }
  // A span of 20,000 years is cut to 10,000 years, which leaves the years
  // 0000 to 9999: every dated photo is in the last 20,000 years.
  EXPECT_TRUE(holds(R"({"field":"captureDate","op":"inLast","value":{"n":20000,"unit":"years"}})", "0001-01-01T00:00:00"));
  EXPECT_FALSE(holds(R"({"field":"captureDate","op":"notInLast","value":{"n":20000,"unit":"years"}})", "0001-01-01"));
  // An amount this large would overflow if it were turned into whole seconds unchecked. The cut
  // makes it an ordinary long span.
  EXPECT_TRUE(holds(R"({"field":"captureDate","op":"inLast","value":{"n":1e300,"unit":"years"}})", "1990-01-01"));
  // No date: only "notInLast" and "isEmpty" hold.
  for (const char* op : {"is", "after", "before", "between", "inLast", "likes"})
    EXPECT_FALSE(holds((std::string(R"({"field":"captureDate","op":")") + op + R"(","value":"2026"})").c_str(), nullptr)) << op;
  // A photo without a date was not taken in the last 7 days, so it passes. People who want it left
  // out need a second rule on the date.
  EXPECT_TRUE(holds(R"({"field":"captureDate","op":"notInLast","value":7})", nullptr));
  EXPECT_TRUE(holds(R"({"field":"captureDate","op":"isEmpty"})", nullptr));
  // An empty date text is treated like no date, so "isEmpty" holds for it.
  EXPECT_TRUE(holds(R"({"field":"captureDate","op":"isEmpty"})", ""));
  EXPECT_FALSE(holds(R"({"field":"captureDate","op":"isEmpty"})", "2026"));
  // A clock that is no date: every dated photo is in the last n days.
  rules::set_now("soon");
  EXPECT_TRUE(holds(two_weeks, "1990-01-01"));
  EXPECT_FALSE(holds(not_two_weeks, "1990-01-01"));
  rules::set_now(std::nullopt);
  // With the pin gone the real clock is back, in the 19-character form used above. Its fixed width
  // and the order from year to second let texts be compared as times, which the next line does.
  EXPECT_EQ(rules::now().size(), 19u);
  EXPECT_GT(rules::now(), "2020");

  // Asks whether the answer can change just because time passes. The search goes into groups and
  // looks at the operator alone, so an unknown field counts too. The same word as a value does
  // not.
  EXPECT_TRUE(rule_set(R"({"rules":[{"group":{"rules":[{"field":"x","op":"notInLast"}]}}]})").depends_on_now());
  EXPECT_FALSE(rule_set(R"({"rules":[{"field":"captureDate","op":"is","value":"inLast"}]})").depends_on_now());
  query::Filter f;
  EXPECT_FALSE(f.depends_on_now());
  f.rule_set = rule_set(R"({"rules":[{"field":"importDate","op":"inLast","value":1}]})");
  // A filter passes the question on to its rule set, so whoever keeps a filter's results can ask
  // the filter and needn't look at the rules.
  EXPECT_TRUE(f.depends_on_now());
}

// The pinned clock belongs to the thread that pinned it.
TEST(RuleDates, ClockIsPerThread) {
  rules::set_now("2001-01-01T00:00:00");
  std::string other;
  // The join ends the other thread before its result is read, so the string is not shared while it
  // is written. That thread has no pin and reads the real time.
  std::thread([&] { other = rules::now(); }).join();
  EXPECT_NE(other, "2001-01-01T00:00:00");
  EXPECT_EQ(rules::now(), "2001-01-01T00:00:00");
  rules::set_now(std::nullopt);
}

// ---- smart albums within smart albums

TEST(SmartAlbums, AnswersLiveForOneOutermostTest) {
  // Counts how often the inner album's test really runs, which is the one way to tell a remembered
  // answer from a new one.
  int runs = 0;
  auto inner = [&](bool answer) {
    return rules::smart_album_holds(AlbumId{2}, PhotoId{1}, [&] {
      ++runs;
      return answer;
    });
  };
  // While album 1 is tested, album 2 is asked twice about the same photo. The first run says yes
  // and is remembered, so the second question gets yes as well, though its own test would say no.
  // That is why the whole expression is true after one run.
  EXPECT_TRUE(rules::smart_album_holds(AlbumId{1}, PhotoId{1}, [&] { return inner(true) && inner(false); }));
  EXPECT_EQ(runs, 1);  // the second question was answered from the first
  // The memory ends with the outermost test. Kept longer, it would give old answers once the
  // catalog had changed.
  EXPECT_FALSE(inner(false));
  EXPECT_EQ(runs, 2);  // a new outermost test asks again
  // An album met again while it is being tested does not show the photo.
  EXPECT_TRUE(rules::smart_album_holds(AlbumId{3}, PhotoId{1}, [&] {
    // Album 3 asks about itself while its own test is running. The inner question is answered no
    // without running its function, which would have said yes. The negation turns that into the
    // true the outer test expects, and the recursion ends.
    return !rules::smart_album_holds(AlbumId{3}, PhotoId{1}, [] { return true; });
  }));
  // A test that throws leaves nothing behind.
  EXPECT_THROW(rules::smart_album_holds(AlbumId{4}, PhotoId{1}, []() -> bool { throw std::runtime_error("x"); }),
               std::runtime_error);
  // If the throwing test had left album 4 marked as being tested, this call would take it for a
  // loop and answer no.
  EXPECT_TRUE(rules::smart_album_holds(AlbumId{4}, PhotoId{1}, [] { return true; }));
}

// ---- problems

TEST(RuleProblems, EveryKindWithItsMessage) {
  Catalog c = testing::sample();  // album 1 plain, 2 a folder, 3 inside it, 4 smart
  must(c, ops::AddAlbum{testing::album(12, "Folder", {}, true)});
  const struct {
    const char* rule;
    rules::ProblemKind kind;
    // The text without its place in the tree. display() puts "rule 1: " in front, which the loop
    // below adds before comparing.
    const char* message;
  } cases[] = {
      {R"({"field":"Rating","op":"gte","value":3})", rules::ProblemKind::UnknownField, "unknown field `Rating`"},
      {R"({"field":"rating","op":"isEmpty"})", rules::ProblemKind::UnknownOperator, "`rating` has no operator `isEmpty`"},
      {R"({"field":"keywords","op":"isNot","value":"x"})", rules::ProblemKind::UnknownOperator,
       "`keywords` has no operator `isNot`"},
      {R"({"field":"hasGps","op":"is","value":"maybe"})", rules::ProblemKind::NotYesNo, "`hasGps` is yes or no, not \"maybe\""},
      {R"({"field":"iso","op":"gte","value":"abc"})", rules::ProblemKind::NotNumber, "`iso` needs a number, not \"abc\""},
      {R"({"field":"iso","op":"gte","value":"inf"})", rules::ProblemKind::NotNumber, "`iso` needs a number, not \"inf\""},
      {R"({"field":"iso","op":"between","value":[1,"x"]})", rules::ProblemKind::NotNumber, "`iso` needs a number, not \"x\""},
      {R"({"field":"shutterSpeed","op":"lt","value":"fast"})", rules::ProblemKind::NotShutterTime,
       "`shutterSpeed` needs a time like 1/250 or 2, not \"fast\""},
      {R"({"field":"captureDate","op":"is","value":"2026-02-30"})", rules::ProblemKind::NotDate,
       "`captureDate` needs a date like 2026, 2026-08 or 2026-08-14, not \"2026-02-30\""},
      {R"({"field":"captureDate","op":"between","value":["2026-02-30","2026-08"]})", rules::ProblemKind::NotDate,
       "`captureDate` needs a date like 2026, 2026-08 or 2026-08-14, not \"2026-02-30\""},
      {R"({"field":"captureDate","op":"between","value":["2026-09","2026-08"]})", rules::ProblemKind::DatesReversed,
       "`captureDate`: the first date is after the second"},
      {R"({"field":"iso","op":"between","value":[1,2,3]})", rules::ProblemKind::NeedsTwoValues,
       "`iso` between needs two values, not [1,2,3]"},
      {R"({"field":"editDate","op":"between","value":"2026"})", rules::ProblemKind::NeedsTwoValues,
       "`editDate` between needs two dates, not \"2026\""},
      {R"({"field":"captureDate","op":"inLast","value":{"n":0}})", rules::ProblemKind::NeedsAmount,
       "`captureDate` needs a number of hours, days, weeks, months or years more than 0"},
      {R"({"field":"captureDate","op":"notInLast","value":{"unit":"days"}})", rules::ProblemKind::NeedsAmount,
       "`captureDate` needs a number of hours, days, weeks, months or years more than 0"},
      {R"({"field":"captureDate","op":"inLast","value":{"n":3,"unit":"minutes"}})", rules::ProblemKind::UnknownUnit,
       "`captureDate`: unknown unit \"minutes\" (hours, days, weeks, months or years)"},
      {R"({"field":"kind","op":"is","value":"photo"})", rules::ProblemKind::NotAChoice,
       "`kind` is one of image, raw, video, not \"photo\""},
      {R"({"field":"label","op":"is","value":3})", rules::ProblemKind::NotAChoice,
       "`label` is one of red, yellow, green, blue, purple, none, not 3"},
      {R"({"field":"title","op":"contains","value":" "})", rules::ProblemKind::EmptyUseIsEmpty,
       "`title` needs something to look for (or use “is empty”)"},
      {R"({"field":"title","op":"isNot","value":null})", rules::ProblemKind::EmptyUseIsntEmpty,
       "`title` needs something to look for (or use “isn't empty”)"},
      {R"({"field":"keywords","op":"is","value":""})", rules::ProblemKind::EmptyUseAreEmpty,
       "`keywords` needs something to look for (or use “are empty”)"},
      {R"({"field":"person","op":"notContains","value":null})", rules::ProblemKind::EmptyUseArentEmpty,
       "`person` needs something to look for (or use “aren't empty”)"},
      {R"({"field":"title","op":"is","value":true})", rules::ProblemKind::NotText, "`title` needs text, not true"},
      {R"({"field":"rating","op":"gt","value":5})", rules::ProblemKind::NoRatingMatches, "no rating 0–5 is > 5"},
      {R"({"field":"rating","op":"is","value":7})", rules::ProblemKind::NoRatingMatches, "no rating 0–5 is 7"},
      {R"({"field":"rating","op":"between","value":[6,9]})", rules::ProblemKind::NoRatingMatches,
       "no rating 0–5 is between [6,9]"},
      {R"({"field":"album","op":"is","value":null})", rules::ProblemKind::NoAlbumChosen, "choose an album"},
      {R"({"field":"album","op":"is","value":999})", rules::ProblemKind::NoSuchAlbum, "no album 999"},
      {R"({"field":"album","op":"is","value":-1})", rules::ProblemKind::NoSuchAlbum, "no album -1"},
      {R"({"field":"album","op":"isNot","value":12})", rules::ProblemKind::AlbumIsFolder,
       "album 12 is a folder; choose an album in it"},
  };
  // Each rule stands alone in a set and must give exactly one problem, so a single mistake isn't
  // reported twice, for example as a bad number and as an impossible rating. Paths count from 0
  // while the displayed number counts from 1, so path 0 reads "rule 1".
  for (const auto& k : cases) {
    const auto set = rule_set(std::string(R"({"rules":[)") + k.rule + "]}");
    const auto problems = set.check(c);
    ASSERT_EQ(problems.size(), 1u) << k.rule;
    EXPECT_EQ(problems[0].kind, k.kind) << k.rule;
    EXPECT_EQ(problems[0].message, k.message) << k.rule;
    EXPECT_EQ(problems[0].display(), std::string("rule 1: ") + k.message);
    EXPECT_EQ(problems[0].path, std::vector<std::uint32_t>{0});
  }
  for (const char* fine :
       {R"({"field":"rating","op":"lte","value":0})", R"({"field":"title","op":"isEmpty","value":[1]})",
        R"({"field":"title","op":"contains","value":5})", R"({"field":"hasGps","op":"is","value":null})",
        R"({"field":"label","op":"is","value":"RED"})", R"({"field":"label","op":"is","value":" client "})",
        R"({"field":"label","op":"is","value":"none"})", R"({"field":"flag","op":"is","value":"Picked"})",
        R"({"field":"copyrightStatus","op":"is","value":"Public Domain"})",
        R"({"field":"captureDate","op":"between","value":["2026-08-14","2026-08"]})",
        R"({"field":"captureDate","op":"inLast","value":{"n":3}})", R"({"field":"captureDate","op":"inLast","value":"2"})",
        R"({"field":"captureDate","op":"isEmpty","value":"nonsense"})", R"({"field":"shutterSpeed","op":"lt","value":"1/250"})",
        R"({"field":"album","op":"is","value":"1"})", R"({"field":"aperture","op":"is","value":"f/2.8"})"}) {
    // These look doubtful but are fine. An operator without operand ignores the value it is given.
    // The range from 2026-08-14 to 2026-08 is not reversed, since the month as an end reaches to
    // its last day. A number is accepted as text to look for, and a relative date may leave out
    // its unit. A false alarm here would mark working albums as faulty.
    EXPECT_TRUE(rule_set(std::string(R"({"rules":[)") + fine + "]}").check(c).empty()) << fine;
  }
  // Pins the number of this kind, so a kind inserted before it or a changed order fails here. New
  // kinds can follow it without trouble.
  EXPECT_EQ(static_cast<int>(rules::ProblemKind::EmptyGroup), 21);
}

TEST(RuleProblems, PathsEmptyGroupsAndSelfInclusion) {
  Catalog c;
  must(c, ops::AddPhoto{testing::photo(1)});
  // One good rule, one empty group and one group with two faulty rules. The good one still counts
  // in the numbering, so the first problem is at rule 2.
  const auto set = rule_set(
      R"({"rules":[{"field":"rating","op":"gte","value":1},{"group":{}},)"
      R"({"group":{"rules":[{"field":"x","op":"is"},{"field":"rating","op":"gte","value":9}]}}]})");
  const auto problems = set.check(c);
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_EQ(problems[0].display(), "rule 2: an empty group");
  EXPECT_EQ(problems[0].field, std::nullopt);
  // A place inside a group is written as the numbers along the way joined by a dot: the first rule
  // of the third entry is 3.1. Problems come in tree order.
  EXPECT_EQ(problems[1].display(), "rule 3.1: unknown field `x`");
  EXPECT_EQ(problems[1].field, "x");
  EXPECT_EQ(problems[2].display(), "rule 3.2: no rating 0–5 is ≥ 9");
  // An empty set at the top is fine, while an empty group within a set is reported. An album
  // without rules is a valid start, a group without rules does nothing useful to read.
  EXPECT_TRUE(rules::RuleSet{}.check(c).empty());
  // With an empty path there is no place to name, so the message stands by itself.
  EXPECT_EQ((rules::Problem{{}, "bare", std::nullopt, rules::ProblemKind::EmptyGroup}.display()), "bare");

  // Smart album 5 and album 7, whose own filter names album 5.
  query::Filter five;
  five.rating = 1;
  must(c, ops::AddAlbum{testing::smart_album(5, "Five", five)});
  query::Filter seven;
  seven.rule_set = rule_set(R"({"rules":[{"field":"album","op":"is","value":5}]})");
  must(c, ops::AddAlbum{testing::smart_album(7, "Seven", seven)});
  const auto candidate = rule_set(
      R"({"rules":[{"field":"album","op":"is","value":5},{"field":"album","op":"isNot","value":7}]})");
  // Checked without saying whose rules these are, the set has no fault: both albums exist and can
  // be tested.
  EXPECT_TRUE(candidate.check(c).empty());
  // Checked as the future rules of album 5, the first rule names the album itself and the second
  // names album 7, whose own filter leads back to 5. The search therefore has to follow the
  // filters of other smart albums. "isNot" counts as much as "is", because excluding an album also
  // requires knowing its members.
  const auto mine = candidate.check_for(c, AlbumId{5});
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].display(), "rule 1: album 5 would make this album include itself");
  EXPECT_EQ(mine[1].display(), "rule 2: album 7 would make this album include itself");
  EXPECT_EQ(mine[1].kind, rules::ProblemKind::AlbumIncludesItself);
  // Without an album of its own the check is the plain one, so one function serves new and
  // existing albums.
  EXPECT_EQ(candidate.check_for(c, std::nullopt), candidate.check(c));
  EXPECT_EQ(rules::check_for(candidate, c, AlbumId{5}), mine);
}

// ---- descriptions

TEST(RuleWords, Descriptions) {
  Catalog c;
  must(c, ops::AddAlbum{testing::album(3, "Holidays")});
  // The words show how a tree is put together: "all" joins with "and", "any" with "or", and "none"
  // starts with "none of:" and joins with "nor", also when it is empty. Groups stand in
  // parentheses. Values get their label when the key matches exactly, so "reject" becomes
  // "rejected" but "Pick" stays as typed. A yes/no or album value that can't be read is shown in
  // quotes, as JSON.
  const struct {
    const char* tree;
    const char* words;
  } cases[] = {
      {R"({"match":"none","rules":[{"field":"flag","op":"is","value":"reject"},{"field":"label","op":"is","value":"red"}]})",
       "none of: pick flag is rejected nor color label is red"},
      {R"({"rules":[{"field":"rating","op":"between","value":[2,4]}]})", "rating is between 2 – 4"},
      {R"({"rules":[{"field":"captureDate","op":"inLast","value":{"n":2,"unit":"weeks"}}]})",
       "capture date is in the last 2 weeks"},
      {R"({"rules":[{"field":"captureDate","op":"inLast","value":{"n":2}}]})", "capture date is in the last 2 days"},
      {R"({"rules":[{"field":"captureDate","op":"between","value":["2026-01","2026-03"]}]})",
       "capture date is between 2026-01 – 2026-03"},
      {R"({"rules":[{"field":"title","op":"isEmpty","value":null}]})", "title is empty"},
      {R"({"rules":[{"field":"keywords","op":"isEmpty"}]})", "keywords are empty"},
      {R"({"rules":[{"field":"Foo","op":"bar","value":1}]})", "foo bar 1"},
      {R"({"rules":[{"field":"flag","op":"is","value":"Pick"}]})", "pick flag is Pick"},
      {R"({"rules":[{"field":"hasGps","op":"is","value":null},{"field":"edited","op":"is","value":"no"},)"
       R"({"field":"cropped","op":"is","value":"maybe"}]})",
       "has gps is yes and has edits is no and cropped is \"maybe\""},
      {R"({"match":"all","rules":[{"field":"rating","op":"gte","value":3},{"group":{"match":"any","rules":[)"
       R"({"field":"keywords","op":"contains","value":"beach"},{"field":"iso","op":"gte","value":1600}]}}]})",
       "rating is ≥ 3 and (keywords contains beach or iso speed is ≥ 1600)"},
      {R"({"rules":[{"field":"sharpness","op":"gt","value":true}]})", "focus (assisted culling) is > true"},
      {R"({"match":"any","rules":[]})", ""},
      {R"({"match":"none","rules":[]})", "none of: "},
      {R"({"rules":[{"field":"album","op":"is","value":3},{"field":"album","op":"is","value":12},)"
       R"({"field":"album","op":"is","value":"x"}]})",
       "album is “Holidays” and album is #12 and album is \"x\""},
  };
  for (const auto& k : cases) EXPECT_EQ(rule_set(k.tree).describe_in(&c), k.words) << k.tree;
  const auto albums = rule_set(R"({"rules":[{"field":"album","op":"is","value":12}]})");
  // Without a catalog there are no names to look up, and the description shows the bare value.
  // album_name called directly writes "#12" instead, the same form an unknown album gets when
  // there is a catalog.
  EXPECT_EQ(albums.describe_in(nullptr), "album is 12");
  EXPECT_EQ(albums.describe_with(&c), albums.describe_in(&c));
  EXPECT_EQ(rules::album_name(json::Value(12), nullptr), "#12");
  // An id given as text finds the album just as in evaluation. 2.5 can't be an id, so it is shown
  // as it is, without the number sign.
  EXPECT_EQ(rules::album_name(json::Value("3"), &c), "“Holidays”");
  EXPECT_EQ(rules::album_name(json::Value(2.5), &c), "2.5");
}

TEST(RuleAlbums, TestedAlbumsInTreeOrder) {
  const auto set = rule_set(
      R"({"rules":[{"field":"album","op":"isNot","value":4},{"group":{"rules":[{"field":"album","op":"is","value":"2"},)"
      R"({"field":"Album","op":"is","value":9}]}},{"field":"album","op":"is","value":4},{"field":"album","op":"is","value":-1}]})");
  // Goes through the tree from front to back, into groups as they come, and keeps repeats: album 4
  // is named twice. "isNot" counts, the text "2" is read as an id, while the field "Album" and the
  // id -1 are left out.
  EXPECT_EQ(set.albums_tested(), (std::vector<AlbumId>{AlbumId{4}, AlbumId{2}, AlbumId{4}}));
  query::Filter f;
  f.album = AlbumId{8};
  f.rule_set = set;
  // The filter's own album comes first, followed by those of its rules, again with repeats. A
  // caller that wants each album once has to remove them itself.
  EXPECT_EQ(f.albums_tested(), (std::vector<AlbumId>{AlbumId{8}, AlbumId{4}, AlbumId{2}, AlbumId{4}}));
}

}  // namespace
}  // namespace catalog
