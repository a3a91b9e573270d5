// Colour-label names and label sets through Session::execute.
#include <gtest/gtest.h>

#include "catalog/testing.hpp"
#include "engine/cmd/organize/labels.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace engine {
namespace labels_test {

using catalog::model::ColorLabel;
using engine::testing::j;

// Turns answers and errors alike into text, so one string comparison covers both outcomes.
std::string run(Session& s, std::string_view id, std::string_view params) {
  auto r = s.execute(id, j(params));
  return engine::testing::result_text(r);
}

// Joins the names in display, custom or built-in, in colour order. One comparison thus also shows
// that the other colours were left alone.
std::string names(const Session& s) {
  std::string out;
  for (auto label : catalog::model::kColorLabels) out += s.catalog.label_name(label) + "|";
  return out;
}

TEST(LabelNames, TheCustomNameRule) {
  auto s = engine::testing::session_with(1);
  // A new catalog has no custom names, so `name` falls back to the built-in one. The exact text
  // also fixes the order of keys and colours.
  EXPECT_EQ(run(s, "label.names", "{}"),
            R"([{"custom":null,"label":"red","name":"Red"},{"custom":null,"label":"yellow","name":"Yellow"},)"
            R"({"custom":null,"label":"green","name":"Green"},{"custom":null,"label":"blue","name":"Blue"},)"
            R"({"custom":null,"label":"purple","name":"Purple"}])");
  const std::string e = "error: invalid parameters for `label.setNames`: ";
  struct Case {
    std::string params, answer, names;
    std::size_t steps;  // undo steps afterwards
  };
  // The rows share one session and build on each other, so their order matters. The fifth row
  // changes nothing because "RED" had already removed red's custom name in the fourth.
  const Case cases[] = {
      {R"({"names":{"red":"  Reject "}})", R"({"changed":1})", "Reject|Yellow|Green|Blue|Purple|", 1},
      {R"({"names":{"Red":"Reject"}})", R"({"changed":0})", "Reject|Yellow|Green|Blue|Purple|", 1},
      // Several colours, one step; a key in capitals names its colour.
      {R"({"names":{"BLUE":"Sky","green":"Go","yellow":"Wait"}})", R"({"changed":3})", "Reject|Wait|Go|Sky|Purple|", 2},
      {R"({"names":{"red":"RED"}})", R"({"changed":1})", "Red|Wait|Go|Sky|Purple|", 3},
      {R"({"names":{"red":""}})", R"({"changed":0})", "Red|Wait|Go|Sky|Purple|", 3},
      {R"({"names":{"yellow":null,"green":7,"blue":"  "}})", R"({"changed":3})", "Red|Yellow|Green|Blue|Purple|", 4},
      {R"({"names":{"purple":"Print","mauve":"x"}})", e + "unknown label `mauve`", "Red|Yellow|Green|Blue|Purple|", 4},
      {R"({"names":{" red":"x"}})", e + "unknown label ` red`", "Red|Yellow|Green|Blue|Purple|", 4},
      {R"({"names":["red"]})", e + "missing `names`", "Red|Yellow|Green|Blue|Purple|", 4},
      {R"({})", e + "missing `names`", "Red|Yellow|Green|Blue|Purple|", 4},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(run(s, "label.setNames", k.params), k.answer) << k.params;
    EXPECT_EQ(names(s), k.names) << k.params;
    // The count stays put after a refused request or one without changes, which shows that neither
    // leaves an empty undo step.
    EXPECT_EQ(s.undo.size(), k.steps) << k.params;
    // 1 and 3 are the nonzero counts in the table. For other rows the last step, if there is one,
    // belongs to an earlier row.
    if (k.answer.ends_with(R"("changed":1})") || k.answer.ends_with(R"("changed":3})")) {
      EXPECT_EQ(s.undo.back().label, "Edit Label Names");
    }
  }
  // The last step cleared yellow, green and blue together; one undo brings back all three.
  ASSERT_TRUE(s.execute("edit.undo", j("{}")));
  EXPECT_EQ(names(s), "Red|Wait|Go|Sky|Purple|");
}

TEST(LabelSets, ApplySaveDeleteAndTheCurrentSet) {
  auto s = engine::testing::session_with(1);
  // Both label.sets answers below start with these two entries. There is no trailing comma, so the
  // longer list adds its own.
  const std::string sets_prefix =
      R"({"builtin":true,"name":"Colors","names":["","","","",""]},)"
      R"({"builtin":true,"name":"Review","names":["Reject","Needs Work","Approved","Retouch","Print"]})";
  EXPECT_EQ(run(s, "label.sets", "{}"), R"({"current":"Colors","sets":[)" + sets_prefix + "]}");

  // Lower case finds "Review", and its five names all differ from the built-in colour names, hence
  // five changes.
  EXPECT_EQ(run(s, "label.applySet", R"({"name":"review"})"), R"({"changed":5})");
  EXPECT_EQ(s.undo.back().label, "Label Set: Review");
  EXPECT_EQ(names(s), "Reject|Needs Work|Approved|Retouch|Print|");
  // Every name is already in place, so nothing is committed and the undo count remains 1.
  EXPECT_EQ(run(s, "label.applySet", R"({"name":"Review"})"), R"({"changed":0})");
  EXPECT_EQ(s.undo.size(), 1u);
  // Set names are trimmed when saving but not when applying.
  EXPECT_EQ(run(s, "label.applySet", R"({"name":" Review"})"),
            "error: invalid parameters for `label.applySet`: no label set ` Review`");
  EXPECT_EQ(run(s, "label.applySet", R"({"name":3})"), "error: invalid parameters for `label.applySet`: missing `name`");

  // Saving: built-in names refused, names trimmed, a set of the same name
  // replaced in its place.
  ASSERT_TRUE(s.execute("label.setNames", j(R"({"names":{"red":"Out","purple":null}})")));
  EXPECT_EQ(run(s, "label.saveSet", R"({"name":"review"})"),
            "error: invalid parameters for `label.saveSet`: `review` is a built-in set");
  EXPECT_EQ(run(s, "label.saveSet", R"({"name":"  "})"), "error: invalid parameters for `label.saveSet`: missing `name`");
  EXPECT_EQ(run(s, "label.saveSet", R"({"name":" Mine "})"), R"({"name":"Mine"})");
  // "Mine" and "Other" now hold the same names, with red as "Out" and purple without one. The
  // rename to "Gone" below sets them apart.
  EXPECT_EQ(run(s, "label.saveSet", R"({"name":"Other"})"), R"({"name":"Other"})");
  ASSERT_TRUE(s.execute("label.setNames", j(R"({"names":{"red":"Gone"}})")));
  // Replaces "Mine" at index 0 with the current names and the new spelling; "Other" stays at index
  // 1 and keeps "Out".
  EXPECT_EQ(run(s, "label.saveSet", R"({"name":"MINE"})"), R"({"name":"MINE"})");
  ASSERT_EQ(s.label_sets.size(), 2u);
  EXPECT_EQ(s.label_sets[0].name, "MINE");
  // Purple is empty because its custom name was cleared before saving; the built-in "Purple" is
  // not written into the set.
  EXPECT_EQ(s.label_sets[0].names, (std::vector<std::string>{"Gone", "Needs Work", "Approved", "Retouch", ""}));
  EXPECT_EQ(s.label_sets[1].name, "Other");

  // The current set: the first whose names match, user sets after the built-in ones.
  s.label_sets.push_back({"Twin", s.label_sets[0].names});
  // "Twin" has the same names as "MINE" but stands after it, so the earlier set is the answer.
  EXPECT_EQ(cmd::manage::current_label_set(s), "MINE");
  // "Other" differs from the names in use in red alone, "Out" against "Gone", so one change is
  // counted.
  EXPECT_EQ(run(s, "label.applySet", R"({"name":"other"})"), R"({"changed":1})");
  EXPECT_EQ(s.undo.back().label, "Label Set: Other");
  EXPECT_EQ(run(s, "label.sets", "{}"),
            R"({"current":"Other","sets":[)" + sets_prefix +
                R"(,{"builtin":false,"name":"MINE","names":["Gone","Needs Work","Approved","Retouch",""]},)"
                R"({"builtin":false,"name":"Other","names":["Out","Needs Work","Approved","Retouch",""]},)"
                R"({"builtin":false,"name":"Twin","names":["Gone","Needs Work","Approved","Retouch",""]}]})");
  ASSERT_TRUE(s.execute("label.setNames", j(R"({"names":{"red":"Elsewhere"}})")));
  // "Elsewhere" is in no set, and one differing colour is enough to leave no current set.
  EXPECT_EQ(cmd::manage::current_label_set(s), std::nullopt);

  EXPECT_EQ(run(s, "label.deleteSet", R"({"name":"Review"})"),
            "error: invalid parameters for `label.deleteSet`: no user label set `Review`");
  // Finds "Twin" regardless of case and answers with the spelling that was asked for.
  EXPECT_EQ(run(s, "label.deleteSet", R"({"name":"twin"})"), R"({"deleted":"twin"})");
  EXPECT_EQ(run(s, "label.deleteSet", R"({"name":"twin"})"),
            "error: invalid parameters for `label.deleteSet`: no user label set `twin`");
  EXPECT_EQ(s.label_sets.size(), 2u);
  // Red, yellow, green and blue still have custom names, but purple has none to clear, so the
  // count is four and not five.
  EXPECT_EQ(run(s, "label.applySet", R"({"name":"colors"})"), R"({"changed":4})");
  EXPECT_EQ(names(s), "Red|Yellow|Green|Blue|Purple|");
}

}  // namespace labels_test
}  // namespace engine
