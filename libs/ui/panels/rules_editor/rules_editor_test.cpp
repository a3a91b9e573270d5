/*
 * Checks the editor from two sides: its value and operator functions are called directly and
 * compared by their JSON text, and the drawn editor is driven through a harness by widget ids. In
 * the drawn tests the frame callback reads a rule set and an Env that the test holds, so a test
 * can change them in place, run a frame and then look up ids or read the rules back. Ids come from
 * row positions, so an insertion renames the rows after it. The rules clock and the language are
 * shared by the whole process, and the tests that set them put them back at their end.
 */
#include "ui/panels/rules_editor/rules_editor.hpp"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "catalog/rule_eval.hpp"
#include "json/json.hpp"
#include "ui/control/testing.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/text_field.hpp"

namespace ui::panels::rules_editor {
namespace {

namespace rules = catalog::rules;

// Takes the operator and the value as given, without checking that they fit the field. Tests rely
// on this to build rules such as a number stored under the text field "lens".
rules::FieldRule field_rule(std::string field, std::string op, json::Value value) {
  return rules::FieldRule{std::move(field), std::move(op), std::move(value)};
}

// Depth counts from 0 for the top set. Alt at depth 2 still gives a group, whose own rules then
// sit at depth 3, which is kMaxDepth; at depth 3 the same click falls back to a plain rule.
TEST(RulesEditorPieces, NewRulesGroupsAndWhatPlusAdds) {
  EXPECT_EQ(json::to_text(std::get<rules::FieldRule>(new_rule().v).value), "3");
  EXPECT_EQ(std::get<rules::FieldRule>(new_rule().v).op, "gte");
  const rules::Rule group = new_group();
  const auto& g = std::get<rules::GroupRule>(group.v).group;
  EXPECT_EQ(g.match, rules::Match::Any);
  ASSERT_EQ(g.rules.size(), 1u);
  EXPECT_EQ(g.rules[0], new_rule());
  EXPECT_EQ(added_rule(false, 0), new_rule());
  EXPECT_EQ(added_rule(true, 2), new_group());
  EXPECT_EQ(added_rule(true, 3), new_rule());  // no group below the deepest level
}

TEST(RulesEditorPieces, FieldAndOperatorChangesKeepOrResetWhatTheyShould) {
  struct Case {
    rules::FieldRule from;
    // An empty string means that this step is skipped, so each case changes either the field or
    // the operator and never both.
    std::string field, op;
    std::string want_op, want_value;
  };
  // Moving from rating to keywordCount keeps "gte", since both are numbers, but 4 restarts at 0.
  // Title has no "gte", so the operator becomes "contains". Between two single-value operators the
  // 4 survives; going to or from "between" changes the shape of the value, so the default replaces
  // it.
  const Case cases[] = {
      {field_rule("rating", "gte", 4), "keywordCount", "", "gte", "0"},
      {field_rule("rating", "gte", 4), "title", "", "contains", "\"\""},
      {field_rule("rating", "gte", 4), "rating", "", "gte", "3"},  // the value resets also for the same kind
      {field_rule("rating", "gte", 4), "", "lte", "lte", "4"},
      {field_rule("rating", "gte", 4), "", "between", "between", "[0,0]"},
      {field_rule("rating", "between", json::parse("[1,2]").value()), "", "is", "is", "3"},
      {field_rule("captureDate", "is", "2024"), "", "inLast", "inLast", R"({"n":30,"unit":"days"})"},
      {field_rule("title", "contains", "x"), "", "isEmpty", "isEmpty", "null"},
  };
  for (const auto& c : cases) {
    rules::FieldRule r = c.from;
    if (!c.field.empty()) change_field(r, c.field);
    if (!c.op.empty()) change_op(r, c.op);
    EXPECT_EQ(r.op, c.want_op) << c.field << c.op;
    EXPECT_EQ(json::to_text(r.value), c.want_value) << c.field << c.op;
  }
}

TEST(RulesEditorPieces, OperatorListsFollowTheKind) {
  // Joins the operator keys with a space after each, so one comparison pins the order and the
  // number of operators as well as their names.
  const auto keys = [](std::string_view field) {
    std::string out;
    for (const auto& o : ops_for(field)) out += std::string(o.key) + " ";
    return out;
  };
  EXPECT_EQ(keys("title"), "contains notContains is isNot startsWith endsWith isEmpty isNotEmpty ");
  // A field key that is not in the table gets the operators of a text field, so a rule with such a
  // key can still be shown and edited.
  EXPECT_EQ(keys("nosuchfield"), keys("title"));
  EXPECT_EQ(keys("iso"), "is isNot gte lte gt lt between ");
  EXPECT_EQ(keys("captureDate"), "is after before between inLast notInLast isEmpty ");
  EXPECT_EQ(keys("hasGps"), "is ");
}

TEST(RulesEditorPieces, TheFieldMenuOffersEveryFieldOnce) {
  // A multiset keeps repeats, so a field listed both as a quick field and in a group would count
  // twice. Equal sizes together with a count of 1 for each known field also rule out keys that the
  // field table lacks.
  std::multiset<std::string_view> offered(quick_fields().begin(), quick_fields().end());
  for (const auto& g : rules::groups()) offered.insert(g.members.begin(), g.members.end());
  EXPECT_EQ(rules::groups().size(), 10u);
  EXPECT_EQ(offered.size(), rules::fields().size());
  for (const auto& f : rules::fields()) EXPECT_EQ(offered.count(f.key), 1u) << f.key;
}

TEST(RuleValues, DefaultsByKindAndOperator) {
  // Fixes the clock so that the dates expected below do not depend on the day the test runs.
  rules::set_now("2031-05-02T10:00:00");
  const std::pair<std::pair<std::string_view, std::string_view>, std::string_view> cases[] = {
      {{"title", "isEmpty"}, "null"},
      {{"shutterSpeed", "between"}, R"(["1/1000","1/125"])"},
      {{"shutterSpeed", "lt"}, R"("1/250")"},
      {{"iso", "between"}, "[0,0]"},
      {{"rating", "is"}, "3"},
      {{"aperture", "gte"}, "0"},
      {{"captureDate", "between"}, R"(["2031-01","2031-12"])"},
      {{"importDate", "notInLast"}, R"({"n":30,"unit":"days"})"},
      {{"captureDate", "after"}, R"("2031")"},
      {{"album", "is"}, "null"},
      {{"flag", "is"}, R"("pick")"},
      {{"hasGps", "is"}, "true"},
      {{"keywords", "contains"}, R"("")"},
      {{"nosuchfield", "contains"}, R"("")"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(json::to_text(default_value(in.first, in.second)), want) << in.first << " " << in.second;
  // Two characters are too short to hold a year, so the fallback year is used.
  rules::set_now("ab");
  EXPECT_EQ(this_year(), "2026");
  // Drops the fixed clock, which later tests in the same process would otherwise still read.
  rules::set_now(std::nullopt);
}

TEST(RuleValues, NumbersAndRelativeDatesAreStoredInTheirShapes) {
  // Halves round away from zero, so 2.5 becomes 3 and -2.5 becomes -3. Aperture is not a
  // whole-number field and keeps its 2.8.
  EXPECT_EQ(json::to_text(stored_number("rating", 2.5)), "3");
  EXPECT_EQ(json::to_text(stored_number("iso", -2.5)), "-3");
  EXPECT_EQ(json::to_text(stored_number("aperture", 2.8)), "2.8");
  EXPECT_EQ(number_limit("iso").first, 409600);
  EXPECT_EQ(number_limit("longEdge").first, 100000);
  EXPECT_EQ(number_limit("aperture").first, 64);
  EXPECT_EQ(number_limit("rating").first, 5);
  // The count is rounded but stays a floating-point number, hence 3.0 here where stored_number
  // writes a plain 3.
  EXPECT_EQ(json::to_text(relative_value(2.5, "weeks")), R"({"n":3.0,"unit":"weeks"})");
  // A count stored as text is read after trimming. The unit is only lowercased, so "DAY" comes
  // back as "day" and not as "days".
  EXPECT_EQ(read_relative(json::parse(R"({"n":" 7 ","unit":"DAY"})").value()), std::make_pair(7.0, std::string("day")));
  // A bare number is taken as a count of days, and text that is not an object falls back to 30
  // days.
  EXPECT_EQ(read_relative(json::Value(5)), std::make_pair(5.0, std::string("days")));
  EXPECT_EQ(read_relative(json::Value("x")), std::make_pair(30.0, std::string("days")));
}

TEST(RuleValues, AProblemReadsByItsReasonInEveryLanguage) {
  // The catalog's own message is not shown: the reason picks the text.
  struct Case {
    i18n::Locale locale;
    rules::ProblemKind kind;
    std::optional<std::string> field;
    std::string want;
  };
  // Without a field the text has no label in front. With one, the label and the punctuation after
  // it follow the language, as the full-width colon of the Japanese and Chinese cases shows.
  const Case cases[] = {
      {i18n::Locale::En, rules::ProblemKind::NotNumber, std::nullopt, "⚠ needs a number"},
      {i18n::Locale::En, rules::ProblemKind::NotNumber, "iso", "⚠ ISO Speed: needs a number"},
      {i18n::Locale::En, rules::ProblemKind::NoSuchAlbum, "album", "⚠ Album: names an album that no longer exists"},
      {i18n::Locale::En, rules::ProblemKind::EmptyGroup, std::nullopt, "⚠ This group is empty: add a rule or remove it."},
      {i18n::Locale::De, rules::ProblemKind::NotNumber, "rating", "⚠ Bewertung: braucht eine Zahl"},
      {i18n::Locale::Ja, rules::ProblemKind::NotNumber, "rating", "⚠ レーティング：には数値が必要です"},
      {i18n::Locale::ZhHant, rules::ProblemKind::NotNumber, "rating", "⚠ 評分：需要數字"},
  };
  for (const auto& c : cases) {
    i18n::set_language(c.locale);
    rules::Problem p;
    p.message = "`x` needs a number, not \"a\"";
    p.kind = c.kind;
    p.field = c.field;
    EXPECT_EQ(problem_text(p), c.want);
  }
  // Every reason has its own English text and a translation in every other
  // language (two reasons may read alike in a language without plurals).
  for (i18n::Locale l : i18n::ALL_LOCALES) {
    i18n::set_language(l);
    std::set<std::string> seen;
    // Walks the reasons by number, so it relies on EmptyGroup being the last enumerator and on the
    // values having no gaps. A reason added after EmptyGroup would not be visited.
    for (int k = 0; k <= static_cast<int>(rules::ProblemKind::EmptyGroup); ++k) {
      rules::Problem p;
      p.kind = static_cast<rules::ProblemKind>(k);
      const std::string text = problem_text(p);
      EXPECT_TRUE(text.starts_with("⚠ ")) << text;
      seen.insert(text);
      if (l != i18n::Locale::En) {
        // problem_text reads the current language, so English is switched on for the comparison
        // and the language under test is put back before the next reason. The text compared is a
        // copy and outlives the switch.
        i18n::set_language(i18n::Locale::En);
        EXPECT_NE(problem_text(p), text) << k;
        i18n::set_language(l);
      }
    }
    if (l == i18n::Locale::En) {
      // The set drops repeats, so two reasons with the same English text would leave fewer than 22
      // entries.
      EXPECT_EQ(seen.size(), 22u);
    }
  }
  i18n::set_language(i18n::Locale::En);
}

// A rig drawing the editor over a rule set.
struct Rig {
  // The rule set and the Env are declared before the harness, because the constructor's first
  // frame already draws from them and members are built in declaration order. The callback holds
  // the address of this Rig, so a Rig must stay where it was built.
  rules::RuleSet set;
  Env env;
  testing::Harness h;
  static gui::testing::HarnessOptions options() {
    gui::testing::HarnessOptions o;
    o.size = gui::Vec2{1000, 800};
    return o;
  }
  // The first run registers the widget ids, so a test can look them up or click them straight
  // after building the Rig.
  Rig() : h(options(), [this](gui::Ui& ui) { edit(ui, set, "rules", 0, {}, env); }) { h.run(); }
  void click(const std::string& id, gui::Modifiers mods = {}) {
    h.click(id, gui::PointerButton::Primary, mods);
    // Rules are inserted and removed after the drawing pass, so another run is needed before the
    // registry shows the new rows.
    h.run();
  }
};

TEST(RulesEditorWindow, AddsRemovesAndNestsRulesByTheirIds) {
  Rig r;
  EXPECT_TRUE(r.h.has("button:ruleAddEnd-rules"));
  EXPECT_FALSE(r.h.has("ruleField:rules-0"));
  r.click("button:ruleAddEnd-rules");
  r.click("button:ruleGroupEnd-rules");
  ASSERT_EQ(r.set.rules.size(), 2u);
  EXPECT_TRUE(r.h.has("ruleField:rules-0"));
  EXPECT_TRUE(r.h.has("ruleField:rules-1-0"));
  // A group holding a rule has no add row of its own.
  EXPECT_FALSE(r.h.has("button:ruleAddEnd-rules-1"));
  // "+" on the first row inserts the second rule; Alt-"+" inserts a group.
  r.set.rules[0] = rules::Rule{field_rule("iso", "gte", 100)};
  // Row 0 is now an iso rule, so finding a new_rule at index 1 proves that the insertion went
  // right below the clicked row. It also moves the group from index 1 to 2, which is why its ids
  // start with "rules-2" from here on.
  r.click("button:ruleAdd-rules-0");
  ASSERT_EQ(r.set.rules.size(), 3u);
  EXPECT_EQ(r.set.rules[1], new_rule());
  gui::Modifiers alt;
  alt.alt = true;
  r.click("button:ruleAdd-rules-2-0", alt);
  // Taken after the click, since an insertion can move the elements of a vector and leave an older
  // reference dangling.
  const auto& inner = std::get<rules::GroupRule>(r.set.rules[2].v).group;
  ASSERT_EQ(inner.rules.size(), 2u);
  EXPECT_EQ(inner.rules[1], new_group());
  // Removing a group takes everything inside it.
  r.click("button:ruleRemove-rules-2");
  EXPECT_EQ(r.set.rules.size(), 2u);
}

TEST(RulesEditorWindow, NoGroupButtonThreeLevelsDown) {
  Rig r;
  r.set.rules.push_back(new_group());
  // The pointers stay valid through the setup because each assignment replaces only the rules
  // inside the group pointed to, not the vector that holds that group.
  auto* g1 = &std::get<rules::GroupRule>(r.set.rules[0].v).group;
  g1->rules = {new_group()};
  auto* g2 = &std::get<rules::GroupRule>(g1->rules[0].v).group;
  // The innermost group is left empty because a group that holds a rule shows no add row, and the
  // buttons of that row are what this test looks for.
  g2->rules = {rules::Rule{rules::GroupRule{}}};
  r.h.run();
  EXPECT_TRUE(r.h.has("button:ruleAddEnd-rules-0-0-0"));
  EXPECT_FALSE(r.h.has("button:ruleGroupEnd-rules-0-0-0"));
  r.click("button:ruleAddEnd-rules-0-0-0");
  // The depth limit applies to groups only: the deepest group still accepts rules.
  EXPECT_TRUE(r.h.has("ruleField:rules-0-0-0-0"));
}

TEST(RulesEditorWindow, TypingAndPickingAnOperatorChangeTheRule) {
  Rig r;
  // A text value, a value stored as a number in a text field, and a value
  // left alone, which keeps its stored form.
  r.set.rules = {rules::Rule{field_rule("camera", "contains", "Ni")}, rules::Rule{field_rule("lens", "is", 35)},
                 rules::Rule{field_rule("title", "contains", json::Value())}};
  r.h.run();
  // End puts the caret behind the stored text, so "Ni" and "kon" give "Nikon". The number 35 is
  // shown as the text 35, and typing 0 after it stores the string "350", no longer a number.
  for (const auto& [row, typed, want] : {std::tuple{0, "kon", R"("Nikon")"}, std::tuple{1, "0", R"("350")"}}) {
    r.click("field:rules-" + std::to_string(row));
    r.h.gui().key(gui::Key::End);
    r.h.gui().text(typed);
    r.h.run();
    EXPECT_EQ(json::to_text(std::get<rules::FieldRule>(r.set.rules[static_cast<std::size_t>(row)].v).value), want);
  }
  // A null value is shown as an empty field. Focusing it without typing must not turn the null
  // into an empty string.
  r.click("field:rules-2");
  EXPECT_EQ(json::to_text(std::get<rules::FieldRule>(r.set.rules[2].v).value), "null");
  r.click("ruleOp:rules-0");
  r.click("ruleOpItem:startsWith:rules-0");
  EXPECT_EQ(std::get<rules::FieldRule>(r.set.rules[0].v).op, "startsWith");
  EXPECT_FALSE(r.h.has("ruleOpItem:startsWith:rules-0"));  // the menu closed
}

TEST(RulesEditorWindow, PicksAFieldFromItsGroupAndShowsProblems) {
  Rig r;
  r.click("button:ruleAddEnd-rules");
  r.click("ruleField:rules-0");
  EXPECT_TRUE(r.h.has("ruleFieldItem:rating:rules-0"));
  // Rating is offered as soon as the menu opens, while the camera entry is reached by opening its
  // group first.
  r.click("ruleFieldGroup:Camera Info:rules-0");
  r.click("ruleFieldItem:camera:rules-0");
  const auto& f = std::get<rules::FieldRule>(r.set.rules[0].v);
  EXPECT_EQ(f.field, "camera");
  EXPECT_EQ(f.op, "contains");
  EXPECT_EQ(json::to_text(f.value), R"("")");
  EXPECT_TRUE(r.h.has("field:rules-0"));
  EXPECT_FALSE(r.h.has("ruleFieldItem:rating:rules-0"));  // the menu closed
  rules::Problem p;
  // The path holds the row's index at each level, so {0} is the first row of the top set and the
  // note is registered under that row's id.
  p.path = {0};
  p.message = "x";
  r.env.problems = {p, rules::Problem{}};
  r.h.run();
  EXPECT_TRUE(r.h.has("ruleProblem:rules-0"));
}

// Rows out of sight are left undrawn in the window (no screen reader): the
// editor looks the same, lays out the same and keeps the row that holds
// the focus drawn.
TEST(RulesEditorWindow, RowsOutOfSightTakeTheirRoomUndrawn) {
  rules::RuleSet set;
  const char* fields[] = {"rating", "camera", "iso", "captured", "keywords"};
  for (int i = 0; i < 40; ++i) {
    rules::Rule r = new_rule();
    change_field(std::get<rules::FieldRule>(r.v), fields[i % 5]);
    set.rules.push_back(std::move(r));
  }
  // The group is row 40 and its single rule is "rules-40-0", which brings the number of rule rows
  // to 41.
  set.rules.push_back(new_group());
  rules::Problem p;
  p.path = {3};
  p.message = "x";
  Env env;
  env.problems = {p};
  // Builds the same editor with or without a screen reader; with one, every row is drawn and
  // serves as the reference. Each harness edits its own copy of the rules, while env is captured
  // by reference and has to outlive both.
  const auto rig = [&](bool reader) {
    gui::testing::HarnessOptions o;
    o.size = gui::Vec2{1000, 400};
    o.accessibility = reader;
    return std::make_unique<testing::Harness>(o, [&, copy = set](gui::Ui& ui) mutable {
      edit(ui, copy, "rules", 0, {}, env);
    });
  };
  auto all = rig(true), window = rig(false);
  all->run();
  window->run();
  for (int k = 0; k < 3; ++k) window->step();
  // A row that is not drawn registers no ids, so counting the field buttons counts the rule rows
  // drawn in the last frame.
  const auto rows = [](const testing::Harness& h) {
    std::size_t n = 0;
    for (const auto& [id, r] : h.registry()) n += id.starts_with("ruleField:") ? 1 : 0;
    return n;
  };
  EXPECT_EQ(rows(*all), 41u);
  EXPECT_LT(rows(*window), 20u);
  EXPECT_TRUE(window->has("ruleProblem:rules-3"));
  // Both buttons come after the forty plain rows, so a wrong height kept for an undrawn row would
  // add up and shift them.
  for (const char* id : {"button:ruleAddEnd-rules", "button:ruleRemove-rules-40"})
    EXPECT_EQ(window->rect(id), all->rect(id)) << id;
  EXPECT_TRUE(window->gui().image() == all->gui().image());
  // While a field of the editor holds the focus every row is drawn (Tab
  // moves through them all); once it lets go, rows out of sight are not.
  EXPECT_FALSE(window->has("field:rules-36"));
  // Rows 31 and 36 are both camera rules, since 31 % 5 and 36 % 5 are 1. Their text values give
  // them a field that can be looked up, and row 36 is far enough down to be undrawn until it gets
  // the focus.
  const gui::Id field = text_field::field_id("field:rules-36");
  window->ctx().memory().request_focus(field);
  for (int k = 0; k < 4; ++k) {
    window->step();
    EXPECT_TRUE(window->ctx().memory().has_focus(field)) << k;
    EXPECT_TRUE(window->has("field:rules-36") && window->has("field:rules-31")) << k;
  }
  window->ctx().memory().surrender_focus(field);
  window->step();
  EXPECT_FALSE(window->has("field:rules-36"));
  EXPECT_LT(rows(*window), 20u);
}

}  // namespace
}  // namespace ui::panels::rules_editor
