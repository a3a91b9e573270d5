// The mask, spot and red-eye commands through Session::execute.
#include <gtest/gtest.h>

#include <cmath>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "base/testing.hpp"
#include "develop/settings_json.hpp"
#include "engine/cmd/masks/masks.hpp"
#include "engine/media/render_job.hpp"
#include "engine/segment/session_ops.hpp"
#include "engine/segment/testing.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"
#include "segment/testing.hpp"

namespace engine {
namespace masks_test {

using engine::testing::j;
using engine::testing::P;
using ::develop::settings::DevelopSettings;
namespace sh = ::develop::settings::shape;

// Parses `params` as JSON, executes the command and flattens the outcome to one string, so a
// success and a refusal are compared the same way. A result is its JSON text (`null` when there is
// nothing to return) and a failure starts with "error: ", which the tables below use to tell the
// two apart.
std::string run(Session& s, std::string_view id, std::string_view params) {
  return engine::testing::result_text(s.execute(id, j(params)));
}

// Two photos with photo 1 both selected and active, because the commands act on the active photo
// only. No mask, spot or model folder is set, so a test adds what it needs first.
Session fixture() {
  auto s = engine::testing::session_with(2);
  s.selection.ids = {P(1)};
  s.selection.active = P(1);
  return s;
}

// Both the photo lookup and its settings are dereferenced without a check, so photo 1 must exist
// and already have develop settings when this is called.
const DevelopSettings& dev(const Session& s) { return *s.catalog.photo(P(1))->develop; }
// The newest step's label shows whether a command committed. After a refusal, or a command that
// changes nothing, it is still the label of the step before.
std::string last_undo(const Session& s) { return s.undo.empty() ? "" : s.undo.back().label; }
// All masks as one JSON text. Equal texts before and after a command mean that no stored mask
// field changed, which is how the refusals are checked.
std::string masks_text(const Session& s) { return json::to_text(json::to_value(dev(s).masks)); }

// Compares the table row by row with a text file holding one `id<TAB>help` line per command.
// Adding, moving or rewording a row means changing that file and the index ranges below as well.
TEST(MaskTable, RowsInOrderWithFlagsAndHelpTexts) {
  std::ifstream in(base::testing::source_dir() / "libs/engine/testdata/mask_help.txt");
  std::vector<std::pair<std::string, std::string>> golden;
  for (std::string line; std::getline(in, line);) {
    // Only the first tab splits the line, so a help text may hold further tabs. A line without a
    // tab would give the whole line twice, because `npos + 1` wraps to 0.
    const auto tab = line.find('\t');
    golden.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  const auto rows = cmd::masks::specs();
  // Both sizes are asserted before the loop, which indexes the two lists with the same `i`.
  ASSERT_EQ(rows.size(), 32u);
  ASSERT_EQ(golden.size(), 32u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]->id, golden[i].first);
    EXPECT_EQ(rows[i]->params, golden[i].second) << rows[i]->id;
    // Rows 7 to 10 are the ones kept out of the journal. The availability check further down uses
    // 8 to 10 instead: row 7 is not journaled either, yet it needs an active photo.
    EXPECT_EQ(rows[i]->journaled, i < 7 || i > 10) << rows[i]->id;
    EXPECT_TRUE(rows[i]->menu.empty());
    EXPECT_FALSE(rows[i]->shortcut);
    EXPECT_FALSE(rows[i]->ids_override);
  }
  EXPECT_EQ(rows[0]->label, "Create New Mask");
  EXPECT_EQ(rows[31]->label, "Delete Red Eye Correction");
  // Availability: an active photo, except the model status rows.
  Session none = engine::testing::session_with(1);
  // This session holds a photo but none is selected. Being in the catalog is not enough, so every
  // row outside 8 to 10 must report itself disabled.
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(rows[i]->info(none).enabled, i >= 8 && i <= 10) << rows[i]->id;
  // The parameters are well formed, so the refusal comes from the availability rule, and its text
  // carries the reason.
  EXPECT_EQ(run(none, "mask.rename", R"({"id":1,"name":"x"})"),
            "error: command `mask.rename` is not available right now: no photo selected");
}

// Runs `mask.invert` against two masks with different ways of naming the mask. The result reports
// the selected mask, not the one changed, so `{"id":2}` with nothing selected inverts mask 2 and
// still answers null.
TEST(MaskIds, IdRuleAndActivePhotoOnly) {
  struct Case {
    const char* params;
    std::optional<std::uint32_t> active;
    const char* result;
  };
  // An `id` that is not a non-negative integer counts as absent: 3.0 and "3" fail for want of a
  // selection, while -1 falls back to selected mask 1. 8589934594 is 2 × 2^32 + 2, so cutting it
  // to 32 bits would hit the existing mask 2; the error must quote the full number. `ids` is
  // accepted only when it names the active photo, here photo 1.
  const Case cases[] = {
      {R"({"id":2})", std::nullopt, R"({"activeMask":null})"},
      {R"({})", 2, R"({"activeMask":2})"},
      {R"({})", std::nullopt, "error: invalid parameters for `mask.invert`: no mask selected (give `id`)"},
      {R"({"id":7})", 1, "error: invalid parameters for `mask.invert`: no mask 7"},
      {R"({"id":3.0})", std::nullopt, "error: invalid parameters for `mask.invert`: no mask selected (give `id`)"},
      {R"({"id":"3"})", std::nullopt, "error: invalid parameters for `mask.invert`: no mask selected (give `id`)"},
      {R"({"id":-1})", 1, R"({"activeMask":1})"},
      {R"({"id":8589934594})", std::nullopt, "error: invalid parameters for `mask.invert`: no mask 8589934594"},
      {R"({"id":2,"ids":[2]})", std::nullopt,
       "error: invalid parameters for `mask.invert`: mask commands act on the active photo only"},
      {R"({"id":2,"ids":[1]})", std::nullopt, R"({"activeMask":null})"},
  };
  for (const auto& c : cases) {
    auto s = fixture();
    run(s, "mask.add", "{}");
    run(s, "mask.add", "{}");
    // Set after the two adds, since each add selects its new mask and would hide the case's own
    // selection.
    s.selected_mask = c.active;
    const auto before = masks_text(s);
    EXPECT_EQ(run(s, "mask.invert", c.params), c.result) << c.params;
    // Ties the outcome to the data: a JSON object must come with changed masks, and an error with
    // masks that are exactly as before.
    EXPECT_EQ(masks_text(s) != before, std::string(c.result).starts_with("{")) << c.params;
  }
}

// Calls `shape_from` directly, without a session, so the defaults and the tolerance for odd
// parameters are seen apart from the dispatcher's own type checks.
TEST(MaskShapes, DefaultsAndLooseParameters) {
  struct Case {
    const char* kind;
    const char* params;
    const char* shape;
  };
  // A value that cannot be used is replaced by its default on its own, without affecting its
  // neighbours. `[0.1]` and `[0.1,"a"]` are not pairs, so `start` stays at (0.5, 0.25), while
  // `[0.2,0.3,9]` is read by its first two numbers. `hi` as text falls back to 1.0, but `lo` at -3
  // is kept, because nothing is clamped here. In lists only the bad elements are dropped: `[1,2]`
  // is not a colour and `[0.1]` is not a point.
  const Case cases[] = {
      {"radial", "{}", R"({"angle":0.0,"center":{"x":0.5,"y":0.5},"feather":50.0,"invert":false,"kind":"radial","rx":0.22,"ry":0.16})"},
      {"linear", R"({"start":[0.1]})", R"({"end":{"x":0.5,"y":0.6},"kind":"linear","start":{"x":0.5,"y":0.25}})"},
      {"linear", R"({"start":[0.1,"a"],"end":[0.2,0.3,9]})", R"({"end":{"x":0.2,"y":0.3},"kind":"linear","start":{"x":0.5,"y":0.25}})"},
      {"luminanceRange", "{}", R"({"hi":1.0,"hi_feather":0.1,"kind":"luminanceRange","lo":0.6,"lo_feather":0.1})"},
      {"luminanceRange", R"({"lo":-3,"hi":"0.2","loFeather":0.3})",
       R"({"hi":1.0,"hi_feather":0.1,"kind":"luminanceRange","lo":-3.0,"lo_feather":0.3})"},
      {"colorRange", R"({"samples":[[0.1,0.2,0.3],[1,2]]})", R"({"kind":"colorRange","refine":50.0,"samples":[[0.1,0.2,0.3]]})"},
      {"object", R"({"points":[[0.1],"x",[0.3,0.4]],"seg":{"side":1,"data":"AQ=="}})",
       R"({"hint":[{"x":0.3,"y":0.4}],"kind":"object","seg":{"data":"AQ==","side":1}})"},
      {"sky", "{}", R"({"kind":"sky"})"},
  };
  for (const auto& c : cases) {
    auto shape = cmd::masks::shape_from(c.kind, j(c.params), "mask.add");
    ASSERT_TRUE(shape) << c.kind;
    EXPECT_EQ(json::to_text(json::to_value(*shape)), c.shape) << c.kind << c.params;
  }
  // The kind is the one parameter without a fallback. Names are matched with their exact case, and
  // an empty one is unknown too, so the message shows it between empty backquotes.
  for (const char* kind : {"Radial", "depthRange", ""}) {
    auto shape = cmd::masks::shape_from(kind, j("{}"), "mask.add");
    ASSERT_FALSE(shape);
    EXPECT_EQ(shape.error().message(),
              std::string("invalid parameters for `mask.add`: unknown mask kind `") + kind +
                  "` (brush|linear|radial|sky|subject|background|luminanceRange|colorRange|object|prompt)");
  }
}

// One session runs through the whole test, so mask ids and the selection carry over from step to
// step. The expected `activeMask` numbers depend on this order.
TEST(MaskCreate, AddBrushUpdate) {
  auto s = fixture();
  // Without parameters the new mask is named after its number and gets a radial shape, as the
  // second add confirms below.
  EXPECT_EQ(run(s, "mask.add", "{}"), R"({"activeMask":1})");
  EXPECT_EQ(dev(s).masks[0].name, "Mask 1");
  EXPECT_EQ(last_undo(s), "Add Mask");
  run(s, "mask.rename", R"({"name":"Sky"})");
  // The dispatcher holds `kind` to text; a second bare add is mask 2.
  EXPECT_EQ(run(s, "mask.add", R"({"kind":5})"), "error: invalid parameters for `mask.add`: `kind` must be text");
  // The refused add before this one used up no id, so the next mask is 2.
  EXPECT_EQ(run(s, "mask.add", "{}"), R"({"activeMask":2})");
  EXPECT_EQ(dev(s).masks[1].name, "Mask 2");
  EXPECT_TRUE(dev(s).masks[1].components[0].shape.get_if<sh::Radial>());
  // An empty name that is given is kept. Only a missing one is replaced by the default "Mask N".
  run(s, "mask.add", R"({"kind":"linear","name":""})");
  EXPECT_EQ(dev(s).masks[2].name, "");
  // A stored segmentation needs no model.
  EXPECT_EQ(run(s, "mask.add", R"({"kind":"object","points":[[0.5,0.5]],"seg":{"side":1,"data":"AQ=="}})"),
            R"({"activeMask":4})");

  // Strokes: a new mask, then into its last brush component.
  s.selected_mask.reset();
  // With nothing selected the stroke creates its own mask, and its id follows the four already
  // there.
  EXPECT_EQ(run(s, "mask.brushStroke", R"({"points":[[0.1,0.1],[0.2,0.2]]})"), R"({"activeMask":5})");
  EXPECT_EQ(last_undo(s), "Brush");
  run(s, "mask.addComponent", R"({"kind":"radial"})");
  run(s, "mask.addComponent", R"({"kind":"brush","op":"subtract"})");
  // Mask 5 now holds brush, radial, brush. The stroke must land in component 2, the last brush,
  // leaving component 0 with its single stroke. An empty `points` list is a valid stroke; only a
  // missing list is refused below.
  EXPECT_EQ(run(s, "mask.brushStroke", R"({"points":[],"size":0.5})"), R"({"activeMask":5})");
  const auto& m5 = dev(s).masks[4];
  ASSERT_EQ(m5.components.size(), 3u);
  EXPECT_EQ(m5.components[0].shape.get_if<sh::Brush>()->strokes.size(), 1u);
  EXPECT_EQ(m5.components[2].shape.get_if<sh::Brush>()->strokes.size(), 1u);
  EXPECT_TRUE(m5.components[2].shape.get_if<sh::Brush>()->strokes[0].points.empty());
  EXPECT_EQ(m5.components[2].op, ::develop::settings::MaskOp::Subtract);
  // An id that no mask has starts a new mask here, where `mask.invert` and the like refuse it. The
  // new mask is numbered 6, not 99.
  EXPECT_EQ(run(s, "mask.brushStroke", R"({"id":99,"points":[[0.1,0.1]]})"), R"({"activeMask":6})");

  // Taken ahead of the refused commands and compared once after all of them, so a change made by
  // any one would show.
  const auto before = masks_text(s);
  const std::pair<const char*, const char*> refusals[] = {
      {"mask.brushStroke", "error: invalid parameters for `mask.brushStroke`: missing points"},
      {"mask.update", ""},
      {"mask.addComponent", "error: invalid parameters for `mask.addComponent`: unknown variant `union`"},
  };
  EXPECT_EQ(run(s, "mask.brushStroke", R"({"size":0.1})"), refusals[0].second);
  // A value of the wrong kind is the dispatcher's to refuse.
  EXPECT_EQ(run(s, "mask.brushStroke", R"({"points":"x"})"),
            "error: invalid parameters for `mask.brushStroke`: `points` must be a list");
  // Mask 1 has a single component, so index 1 is the first one past the end.
  EXPECT_EQ(run(s, "mask.update", R"({"id":1,"component":1,"shape":{"kind":"sky"}})"),
            "error: invalid parameters for `mask.update`: no such component");
  EXPECT_TRUE(run(s, "mask.addComponent", R"({"op":"union"})").starts_with("error: invalid parameters for `mask.addComponent`"));
  EXPECT_TRUE(run(s, "mask.update", R"({"id":1})").starts_with("error: invalid parameters for `mask.update`"));
  EXPECT_EQ(masks_text(s), before);
  // `component` is left out and the mask's first component gets the new shape. Editing mask 1 by
  // id does not move the selection, which stays on 6.
  EXPECT_EQ(run(s, "mask.update", R"({"id":1,"shape":{"kind":"sky"}})"), R"({"activeMask":6})");
  EXPECT_TRUE(dev(s).masks[0].components[0].shape.get_if<sh::Sky>());
  EXPECT_EQ(last_undo(s), "Edit Mask");
}

// The cases run on one mask without a reset, so each row expects the values left by the rows
// before it plus its own change.
TEST(MaskAdjust, ClampsAndOneStepInsideAnInteraction) {
  auto s = fixture();
  run(s, "mask.add", "{}");
  struct Case {
    const char* values;
    double exposure, amount, color_hue, contrast;
  };
  // Out-of-range values are stored at the nearest limit: exposure 7 becomes 4, amount 250 becomes
  // 200, contrast -300 becomes -100 and color_hue -10 becomes 0. Exposure stays 4 in the later
  // rows because only the given keys are touched. The unknown key `nope` is ignored, whereas a
  // value of the wrong type is refused below.
  const Case cases[] = {
      {R"({"exposure":7})", 4, 100, 0, 0},
      {R"({"amount":250,"contrast":-300})", 4, 200, 0, -100},
      {R"({"color_hue":-10,"nope":1})", 4, 200, 0, -100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(s, "mask.adjust", std::string(R"({"values":)") + c.values + "}"), R"({"activeMask":1})");
    const auto& a = dev(s).masks[0].adjust;
    EXPECT_EQ(a.exposure, c.exposure);
    EXPECT_EQ(a.amount, c.amount);
    EXPECT_EQ(a.color_hue, c.color_hue);
    EXPECT_EQ(a.contrast, c.contrast);
    EXPECT_EQ(last_undo(s), "Mask Adjustment");
  }
  EXPECT_EQ(run(s, "mask.adjust", "{}"), "error: invalid parameters for `mask.adjust`: missing values");
  EXPECT_TRUE(run(s, "mask.adjust", R"({"values":{"exposure":"1"}})").starts_with("error: invalid parameters"));
  // Counted just before the interaction, so the difference afterwards belongs to the three
  // adjustments alone.
  const auto steps = s.undo.size();
  run(s, "develop.beginInteraction", R"({"label":"Exposure"})");
  // Three commands between begin and end, as a dragged slider would send them. They must fold into
  // a single undo step that holds the last value, 1.5.
  for (double v : {0.5, 1.0, 1.5}) run(s, "mask.adjust", R"({"values":{"exposure":)" + std::to_string(v) + "}}");
  run(s, "develop.endInteraction", "{}");
  EXPECT_EQ(s.undo.size(), steps + 1);
  EXPECT_EQ(dev(s).masks[0].adjust.exposure, 1.5);
  // One undo returns to 4, the value before the interaction began, and not to the intermediate
  // 1.0.
  run(s, "edit.undo", "{}");
  EXPECT_EQ(dev(s).masks[0].adjust.exposure, 4);
}

// Each row starts from a new session with masks A, B and C (ids 1 to 3) and B selected, so rows
// can be added or reordered freely.
TEST(MaskList, DeleteDuplicateMoveComponent) {
  struct Case {
    const char* id;
    const char* params;
    const char* result;
    const char* names;  // the masks' names after the command, in order
    const char* label;
  };
  // Where the label is still "Add Mask", the command stored nothing: it was refused, or, like
  // moving A up from the top, had no effect. A delta of -5 from position 1 stops at 0. `to` beats
  // `delta`: 99 puts B last, though -1 would have put it first. Deleting A selects mask 3 although
  // B was selected. Deleting the only component of C removes the mask. A missing name is reported
  // before the unknown id 9, and a bad `op` is refused even when the action is `invert`.
  const Case cases[] = {
      {"mask.delete", R"({"id":1})", R"({"activeMask":3})", "B,C", "Delete Mask"},
      {"mask.deleteAll", "{}", R"({"activeMask":null})", "", "Delete All Masks"},
      {"mask.duplicate", R"({"id":1})", R"({"activeMask":4})", "A,A copy,B,C", "Duplicate Mask"},
      {"mask.duplicate", R"({"invert":true})", R"({"activeMask":4})", "A,B,B copy,C", "Duplicate and Invert Mask"},
      {"mask.move", R"({"delta":-5})", R"({"activeMask":2})", "B,A,C", "Reorder Masks"},
      {"mask.move", R"({"id":3,"to":0})", R"({"activeMask":2})", "C,A,B", "Reorder Masks"},
      {"mask.move", R"({"to":99,"delta":-1})", R"({"activeMask":2})", "A,C,B", "Reorder Masks"},
      {"mask.move", R"({"id":1,"delta":-1})", R"({"activeMask":2})", "A,B,C", "Add Mask"},
      {"mask.move", R"({})", "error: invalid parameters for `mask.move`: give `to` (index) or `delta`", "A,B,C",
       "Add Mask"},
      {"mask.move", R"({"to":1.5})",
       "error: invalid parameters for `mask.move`: `to` must be a whole number \u2265 0", "A,B,C", "Add Mask"},
      {"mask.rename", R"({"id":9})", "error: invalid parameters for `mask.rename`: missing name", "A,B,C", "Add Mask"},
      {"mask.rename", R"({"name":"  "})", R"({"activeMask":2})", "A,  ,C", "Rename Mask"},
      {"mask.visible", R"({"visible":true})", R"({"activeMask":2})", "A,B,C", "Toggle Mask"},
      {"mask.refine", R"({"value":150})", R"({"activeMask":2})", "A,B,C", "Refine Edges"},
      {"mask.component", R"({"id":3,"component":0,"action":"delete"})", R"({"activeMask":2})", "A,B", "Delete Component"},
      {"mask.component", R"({"component":0,"action":"invert","op":"union"})", nullptr, "A,B,C", "Add Mask"},
      {"mask.component", R"({"component":0,"action":"explode"})",
       R"(error: invalid parameters for `mask.component`: unknown action "explode" (invert|duplicate|delete|rename|op))",
       "A,B,C", "Add Mask"},
      {"mask.component", R"({"component":1,"action":"op"})",
       "error: invalid parameters for `mask.component`: no such component", "A,B,C", "Add Mask"},
      {"mask.component", R"({"component":0,"action":"op"})", "error: invalid parameters for `mask.component`: missing op",
       "A,B,C", "Add Mask"},
      {"mask.component", R"({"action":"op"})", "error: invalid parameters for `mask.component`: missing component",
       "A,B,C", "Add Mask"},
  };
  for (const auto& c : cases) {
    auto s = fixture();
    for (const char* n : {"A", "B", "C"}) run(s, "mask.add", std::string(R"({"name":")") + n + "\"}");
    // The adds leave mask 3 selected. Choosing the middle one lets a move go either way and
    // separates "the selected mask" from "the last mask".
    s.selected_mask = 2;
    const auto result = run(s, c.id, c.params);
    // A null expected result means that only the start of the error is checked, for a message
    // whose remainder this table does not pin down.
    if (c.result) EXPECT_EQ(result, c.result) << c.id << c.params;
    else EXPECT_TRUE(result.starts_with("error: invalid parameters for `mask.component`")) << result;
    std::string names;
    // The comma is added only once `names` holds text, so three masks give "A,B,C" and an empty
    // list gives "".
    for (const auto& m : dev(s).masks) names += (names.empty() ? "" : ",") + m.name;
    EXPECT_EQ(names, c.names) << c.id << c.params;
    EXPECT_EQ(last_undo(s), c.label) << c.id << c.params;
  }
  // The last mask's last component: the mask goes, none stays selected.
  auto s = fixture();
  run(s, "mask.add", "{}");
  // The result must report no selection, as no mask is left to take over from the deleted one.
  EXPECT_EQ(run(s, "mask.component", R"({"component":0,"action":"delete"})"), R"({"activeMask":null})");
  EXPECT_TRUE(dev(s).masks.empty());
  // rename with spaces clears the component's name; select keeps any id.
  run(s, "mask.add", "{}");
  // Component names are trimmed, so " Edge " is stored as "Edge" and a blank one becomes no name
  // at all. A mask's own name differs: the table above keeps its two spaces.
  run(s, "mask.component", R"({"component":0,"action":"rename","name":" Edge "})");
  EXPECT_EQ(dev(s).masks[0].components[0].name, "Edge");
  run(s, "mask.component", R"({"component":0,"action":"rename","name":"  "})");
  EXPECT_FALSE(dev(s).masks[0].components[0].name);
  // Selecting does not look the mask up. The unknown id is noticed by the next command that falls
  // back to the selection.
  EXPECT_EQ(run(s, "mask.select", R"({"id":42})"), "null");
  EXPECT_EQ(run(s, "mask.invert", "{}"), "error: invalid parameters for `mask.invert`: no mask 42");
  // An undone add keeps the mask selected.
  EXPECT_EQ(run(s, "mask.add", "{}"), R"({"activeMask":2})");
  run(s, "edit.undo", "{}");
  EXPECT_EQ(run(s, "mask.rename", R"({"name":"x"})"), "error: invalid parameters for `mask.rename`: no mask 2");
}

// New ids follow the largest one in use, so the last 32-bit value leaves no number for another
// mask, and a wrapped id would be 0.
TEST(MaskIds, TooManyMasks) {
  auto s = fixture();
  run(s, "mask.add", "{}");
  auto copy = dev(s);
  // 4294967295 is 2^32 - 1, the largest id a mask can hold. It is written through `set_develop`
  // because reaching it by adding masks is not practical.
  copy.masks[0].id = 4294967295u;
  ASSERT_TRUE(s.set_develop(P(1), catalog::model::make_settings(copy), "Edit"));
  EXPECT_EQ(run(s, "mask.add", "{}"), "error: invalid parameters for `mask.add`: too many masks");
  // The largest id itself remains usable by name. `activeMask` is still 1, the selection left by
  // the add, although the mask now has another id.
  EXPECT_EQ(run(s, "mask.rename", R"({"id":4294967295,"name":"Last"})"), R"({"activeMask":1})");
}

// Covers which checks come before the model is needed. Requests that are wrong in themselves get
// their own message, and the folder error appears only once the model would really have to run.
TEST(MaskAi, ServiceSaysWhyTheModelCannotRun) {
  // No model folder in the fixture: every path that needs the model says so.
  const std::string na = "error: no folder is set for the SAM 3 model";
  struct Case {
    const char* id;
    const char* params;
    std::string result;
  };
  // Mask 1 is radial and mask 2 an object without a segmentation. A click at 1.0001 is outside the
  // photo, while 1.0 and 0.0 lie on its edge and are accepted, so that row goes on to the folder
  // error. A lone exclude click succeeds without a model, as there is nothing included to segment
  // yet. A download without `acknowledged` is refused before the folder is looked at.
  const Case cases[] = {
      {"mask.add", R"({"kind":"object","points":[[0.5,0.5]]})", na},
      {"mask.add", R"({"kind":"prompt","text":"a dog"})", na},
      {"mask.addComponent", R"({"id":1,"kind":"object"})", na},
      {"mask.refineDetail", R"({"id":1})", "error: invalid parameters for `mask.refineDetail`: the mask has no Object or Describe selection"},
      {"mask.refineDetail", R"({"id":2})", na},
      {"mask.objectPoint", R"({"id":1,"x":0.5,"y":0.5})",
       "error: invalid parameters for `mask.objectPoint`: the mask has no Object selection (add one first)"},
      {"mask.objectPoint", R"({"id":2,"x":1.0001,"y":0.5})", "error: invalid parameters for `mask.objectPoint`: the point is outside the photo"},
      {"mask.objectPoint", R"({"id":2,"x":1.0,"y":0.0})", na},
      {"mask.objectPoint", R"({"id":2,"x":0.2,"y":0.3,"exclude":true})", R"({"exclude":1,"include":0})"},
      {"segment.prepare", "{}", na},
      {"segment.model.download", R"({"acknowledged":true})", na},
      {"segment.model.download", R"({})",
       "error: invalid parameters for `segment.model.download`: the SAM 3 model is a 3.4 GB download under Meta's SAM "
       "License (Meta) (https://github.com/facebookresearch/sam3/blob/main/LICENSE): pass `acknowledged: true` once "
       "the user has agreed to download it"},
      {"segment.model.cancel", "{}", R"({"cancelled":false})"},
  };
  for (const auto& c : cases) {
    auto s = fixture();
    run(s, "mask.add", "{}");
    run(s, "mask.add", R"({"kind":"object","seg":{"side":1,"data":"AQ=="}})");
    // The second mask's object without its segmentation: no clicks yet.
    auto copy = dev(s);
    // Adding an object without `seg` would already fail here for want of a model. It is therefore
    // added with one, which is then removed through a direct edit.
    copy.masks[1].components[0].shape.get_if<sh::Object>()->seg.reset();
    ASSERT_TRUE(s.set_develop(P(1), catalog::model::make_settings(copy), "Edit"));
    const auto before = masks_text(s);
    EXPECT_EQ(run(s, c.id, c.params), c.result) << c.id << c.params;
    // Successful rows are left out, since the exclude click may change the mask it was given to.
    if (c.result.starts_with("error")) {
      EXPECT_EQ(masks_text(s), before) << c.id;
    }
  }
  auto s = fixture();
  // Asking for the status is a read and must add nothing to the journal, which is compared after
  // the call.
  const auto journal = s.journal.size();
  EXPECT_EQ(run(s, "segment.model.status", "{}"),
            R"~({"analyzing":false,"available":true,"busy":false,"dir":null,"download":{"cancelled":false,"done":0,)~"
            R"~("error":null,"file":"","finished":false,"running":false,"total":0},"installed":false,"license":"SAM )~"
            R"~(License (Meta)","licenseUrl":"https://github.com/facebookresearch/sam3/blob/main/LICENSE","loaded":false,)~"
            R"~("mirrors":0,"remote":null,"sizeBytes":3439938512})~");
  EXPECT_EQ(s.journal.size(), journal);
  // An installed model whose file is empty: the reader's text.
  base::testing::TempDir dir("masks-sam3");
  // The presence of the three files is what counts as installed; their content is read only when a
  // command needs the model. Hence the prompt below fails in the reader, while the download
  // request answers `installed` and starts nothing.
  for (const char* f : {"model.safetensors", "vocab.json", "merges.txt"}) base::testing::write_file(dir / f, "");
  s.segmenter.model_dir = dir.path();
  EXPECT_EQ(run(s, "mask.add", R"({"kind":"prompt","text":"a dog"})"),
            "error: SAM 3 model: " + (dir / "model.safetensors").string() + ": failed to fill whole buffer");
  EXPECT_EQ(run(s, "segment.model.download", R"({"acknowledged":true})"),
            R"({"downloading":false,"installed":true,"started":false})");
}

// A tiny model in the model folder: clicks become the model's own mask
// grid, the encoding of the photo is made once, and each click is one
// "Object Mask" undo step.
TEST(MaskAi, ClicksRunTheLocalModel) {
  // The expected grids are not stored as constants. The test computes them by running the same
  // tiny model itself on the same picture, then compares the data exactly.
  base::testing::TempDir dir("masks-sam3");
  ::segment::testing::write_tiny_model(dir.path());
  Session s = Session::with_demo();
  const PhotoId photo = s.catalog.photos().begin()->first;
  s.selection.ids = {photo};
  s.selection.active = photo;
  auto photo_dev = [&]() -> const DevelopSettings& { return *s.catalog.photo(photo)->develop; };
  s.segmenter.model_dir = dir.path();
  // The sizes must match the tiny model just written, and the direct load further down uses the
  // same ones.
  s.segmenter.sizes = ::segment::testing::tiny_sizes();
  ASSERT_EQ(run(s, "mask.add", R"({"kind":"object","points":[[0.25,0.5]]})"), R"({"activeMask":1})");
  EXPECT_EQ(last_undo(s), "Add Mask");
  const auto* object = photo_dev().masks.at(0).components.at(0).shape.get_if<sh::Object>();
  ASSERT_TRUE(object && object->seg);
  EXPECT_EQ(object->seg->side, 16u);
  // The same picture and click through the model directly.
  auto settings = photo_dev();
  // The masks are cleared before rendering, because the model is given the photo without its local
  // adjustments. With them left in, adjusting a mask could change the picture that its own
  // selection is computed from.
  settings.masks.clear();
  auto job = s.preview_job(photo, 56, 56, false, settings);
  ASSERT_TRUE(job);
  auto picture = media::RenderJob::run(std::move(*job)).rendered.value().image;
  std::vector<std::uint8_t> rgb;
  // Packs the picture as three bytes per pixel and drops the fourth channel, which is the layout
  // handed to `encode`.
  for (const auto& px : picture.pixels) rgb.insert(rgb.end(), {px[0], px[1], px[2]});
  auto model = ::segment::Sam3::load(dir.path(), ::segment::testing::tiny_sizes()).value();
  auto encoded = model.encode(rgb, picture.width, picture.height).value();
  // The last member is the label: 1 for a point to include, 0 for one to exclude, as the second
  // list below shows.
  std::vector<::segment::tracker::Click> click = {{0.25f, 0.5f, 1}};
  auto want = model.segment_clicks(encoded, click).value();
  EXPECT_EQ(object->seg->data, ::develop::segmask::SegMask::from_logits(16, want.logits).data);

  // The click is added to the one stored with the mask, so the counts are totals for the object,
  // not for this command.
  ASSERT_EQ(run(s, "mask.objectPoint", R"({"id":1,"x":0.7,"y":0.2,"exclude":true})"), R"({"exclude":1,"include":1})");
  EXPECT_EQ(last_undo(s), "Object Mask");
  const auto* two = photo_dev().masks.at(0).components.at(0).shape.get_if<sh::Object>();
  ASSERT_TRUE(two && two->seg);
  EXPECT_NE(two->seg->data, object->seg->data);
  // Both clicks are passed again, the include first. The second grid comes from the full set of
  // clicks and is not a correction of the first grid.
  std::vector<::segment::tracker::Click> clicks = {{0.25f, 0.5f, 1}, {0.7f, 0.2f, 0}};
  EXPECT_EQ(two->seg->data, ::develop::segmask::SegMask::from_logits(16, model.segment_clicks(encoded, clicks)->logits).data);
  EXPECT_TRUE(s.segmenter.loaded());
  // Two commands have run on the same photo, so a count of 1 shows that the second reused the
  // first one's encoding.
  EXPECT_EQ(s.segmenter.worker.shared().encodings.load(), 1u) << "one encoding for the photo";
  // A damaged model file is reported with the reader's text.
  base::testing::TempDir damaged("masks-sam3-damaged");
  ::segment::testing::write_tiny_model(damaged.path());
  // Pointing the session at another folder must take effect even though a model is already loaded.
  // If the loaded one were still used, the click would succeed instead of giving this error.
  base::testing::write_file(damaged / "model.safetensors", "short");
  s.segmenter.model_dir = damaged.path();
  EXPECT_EQ(run(s, "mask.objectPoint", R"({"id":1,"x":0.5,"y":0.5})"),
            "error: SAM 3 model: " + (damaged / "model.safetensors").string() + ": failed to fill whole buffer");
}

// polled_until_idle: the session's polls until the worker has answered
// everything (at most a minute by the clock).
engine::segment::Polled polled_until_idle(Session& s) {
  engine::segment::Polled all;
  // A steady clock keeps the limit at a minute even if the system time is changed during the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    // Read before the poll, not after it. If the worker finished between a poll and a later check,
    // the loop would end with that last answer never collected; this way one more poll always
    // follows the moment it was seen idle.
    const bool busy = s.segmenter.busy();
    auto p = engine::segment::segment_poll(s);
    for (auto& m : p.messages) all.messages.push_back(std::move(m));
    all.changed = all.changed || p.changed;
    // The latest selection wins, while messages are collected and `changed` stays true once any
    // poll has set it.
    if (p.select) all.select = p.select;
    if (!busy || std::chrono::steady_clock::now() > deadline) return all;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// In the background the commands answer `pending` at once and the poll
// stores the worker's answer as its own "Object Mask" step; of two click
// sets queued one after the other only the newer one is applied.
TEST(MaskAi, BackgroundClicksAreAppliedByThePoll) {
  // Follows one object mask from the first queued click to its deletion. The steps build on each
  // other, and the include and exclude counts keep growing through the test.
  base::testing::TempDir dir("masks-sam3");
  ::segment::testing::write_tiny_model(dir.path());
  Session s = Session::with_demo();
  const PhotoId photo = s.catalog.photos().begin()->first;
  s.selection.ids = {photo};
  s.selection.active = photo;
  s.segmenter.model_dir = dir.path();
  s.segmenter.sizes = ::segment::testing::tiny_sizes();
  s.segmenter.in_background = true;
  auto gate = std::make_shared<engine::segment::testing::Gate>();
  // The hook runs ahead of a job, so a shut gate holds the worker there. It captures the shared
  // pointer by value, which keeps the gate alive for as long as the hook exists.
  s.segmenter.worker.options.before_run = [gate](const engine::segment::worker::Job&) { gate->pass(); };
  // Looks the shape up anew at each call, because the poll stores new settings and an earlier
  // pointer would not show them.
  auto object = [&]() { return s.catalog.photo(photo)->develop->masks.at(0).components.at(0).shape.get_if<sh::Object>(); };
  // Unlike a text prompt, an object mask is stored at once, without a segmentation or points.
  // Until the answer arrives, its clicks exist only as pending clicks.
  ASSERT_EQ(run(s, "mask.add", R"({"kind":"object","points":[[0.25,0.5]]})"), R"({"activeMask":1,"pending":true})");
  ASSERT_TRUE(object() && !object()->seg && object()->hint.empty()) << "stored before the answer";
  EXPECT_EQ(run(s, "mask.objectPoint", R"({"id":1,"x":0.7,"y":0.2,"exclude":true})"),
            R"({"exclude":1,"include":1,"pending":true})")
      << "the pending clicks are the start";
  // Counts build on the queued clicks, not on the stored mask, which has none yet: one include
  // from the add, one exclude, and now a second include.
  EXPECT_EQ(run(s, "mask.objectPoint", R"({"id":1,"x":0.6,"y":0.6})"), R"({"exclude":1,"include":2,"pending":true})");
  auto polled = polled_until_idle(s);
  EXPECT_TRUE(polled.messages.empty()) << polled.messages.front();
  EXPECT_TRUE(polled.changed);
  EXPECT_EQ(polled.select, std::optional<std::uint32_t>(1));
  EXPECT_EQ(last_undo(s), "Object Mask");
  ASSERT_TRUE(object() && object()->seg);
  // The stored points are those of the newer click set. Includes keep the order in which they were
  // clicked, and the exclude is held in its own list.
  const std::vector<::develop::settings::Point> hint = {{0.25, 0.5}, {0.6, 0.6}}, exclude = {{0.7, 0.2}};
  EXPECT_EQ(object()->hint, hint);
  EXPECT_EQ(object()->exclude, exclude);
  EXPECT_EQ(s.segmenter.worker.shared().encodings.load(), 1u);
  EXPECT_FALSE(s.segmenter.pending_clicks);
  // The same clicks, waited for, give the same grid.
  s.segmenter.in_background = false;
  auto want = engine::segment::segment_clicks(s, photo, engine::segment::clicks_of(hint, exclude));
  ASSERT_TRUE(want);
  EXPECT_EQ(object()->seg->data, want->data);
  // Waiting answers of the service itself.
  struct Case {
    std::vector<engine::segment::Click> clicks;
    std::string error;
  };
  // Without an include point there is nothing to select, so no clicks at all and a lone exclude
  // click give the same message.
  const Case cases[] = {{{}, "click the object to include it first"},
                        {{{0.5, 0.5, false}}, "click the object to include it first"}};
  for (const auto& c : cases) EXPECT_EQ(engine::segment::segment_clicks(s, photo, c.clicks).error(), c.error);
  EXPECT_EQ(engine::segment::segment_clicks(s, PhotoId{999999}, {{0.5, 0.5, true}}).error(), "no such photo");
  // With no time to wait, the worker held busy, the answer is given up on.
  const auto limit = s.segmenter.wait_limit;
  // A limit of zero and a shut gate make the timeout certain. With either one alone, the answer
  // might arrive in time.
  s.segmenter.wait_limit = std::chrono::seconds(0);
  gate->shut();
  auto gave_up = engine::segment::segment_clicks(s, photo, {{0.1, 0.1, true}});
  // Opened before the assertions, because a failed ASSERT leaves the test at once and would leave
  // the worker held at the gate.
  gate->open();
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error(), "the AI model took too long; try again");
  s.segmenter.wait_limit = limit;
  // An answer for a mask deleted meanwhile changes nothing and says nothing.
  s.segmenter.in_background = true;
  // The start is now the stored mask with two includes and one exclude, so this click makes three
  // includes.
  ASSERT_EQ(run(s, "mask.objectPoint", R"({"id":1,"x":0.3,"y":0.3})"), R"({"exclude":1,"include":3,"pending":true})");
  // Taken after the click is queued and before the deletion. Answers are stored only by a poll, so
  // the deletion comes first however quickly the worker finishes.
  const auto undo = s.undo.size();
  ASSERT_TRUE(run(s, "mask.delete", R"({"id":1})").find("error") == std::string::npos);
  polled = polled_until_idle(s);
  EXPECT_TRUE(polled.messages.empty());
  EXPECT_EQ(s.undo.size(), undo + 1) << "only the deletion";
}

// The same picture as the worker's, through the model directly: the merged
// text mask of a prompt of phrases.
::develop::segmask::SegMask direct_text_mask(Session& s, PhotoId photo, const std::filesystem::path& dir,
                                             const std::vector<std::string>& phrases) {
  auto settings = *s.catalog.photo(photo)->develop;
  // As in the click test, the model is given the photo without its masks, at the same 56 × 56
  // limit. Both must match the worker for the grids to be equal.
  settings.masks.clear();
  auto picture = media::RenderJob::run(std::move(*s.preview_job(photo, 56, 56, false, settings))).rendered.value().image;
  std::vector<std::uint8_t> rgb;
  for (const auto& px : picture.pixels) rgb.insert(rgb.end(), {px[0], px[1], px[2]});
  auto model = ::segment::Sam3::load(dir, ::segment::testing::tiny_sizes()).value();
  auto encoded = model.encode(rgb, picture.width, picture.height).value();
  std::vector<float> merged;
  for (const auto& phrase : phrases) {
    // The first `value()` is for an error and the second for a phrase that matched nothing; either
    // one throws and fails the test. Phrases passed here must therefore be ones the tiny model
    // finds.
    auto logits = model.segment_text(encoded, phrase, 0.5f).value().value().logits;
    if (merged.empty()) merged = logits;
    // Keeps the larger logit at each position, so the merged mask covers what any phrase covers.
    // For example, {-2, 3} and {1, -1} give {1, 3}. The first phrase is compared with itself,
    // which changes nothing.
    for (std::size_t i = 0; i < merged.size(); ++i) merged[i] = std::max(merged[i], logits[i]);
  }
  return ::develop::segmask::SegMask::from_logits(16, merged);
}

// Text prompts, waited for: the mask's selection is the model's merged
// answer over the prompt's phrases; a prompt that finds nothing stores
// nothing.
TEST(MaskAi, TextPromptsRunTheLocalModel) {
  base::testing::TempDir dir("masks-sam3");
  // The returned provider holds the tensors that were written. It is kept so that the detector's
  // answer can be changed and the file written again later.
  auto provider = ::segment::testing::write_tiny_model(dir.path());
  Session s = Session::with_demo();
  const PhotoId photo = s.catalog.photos().begin()->first;
  s.selection.ids = {photo};
  s.selection.active = photo;
  s.segmenter.model_dir = dir.path();
  s.segmenter.sizes = ::segment::testing::tiny_sizes();
  // The ends of the text are trimmed and the rest is stored as typed, "dog; sky ,". For the model
  // it is split at `;` and `,` into "dog" and "sky", and the empty piece after the last comma is
  // dropped.
  ASSERT_EQ(run(s, "mask.add", R"({"kind":"prompt","text":" dog; sky ,"})"), R"({"activeMask":1})");
  EXPECT_EQ(last_undo(s), "Add Mask");
  const auto* prompt = s.catalog.photo(photo)->develop->masks.at(0).components.at(0).shape.get_if<sh::Prompt>();
  ASSERT_TRUE(prompt && prompt->seg);
  EXPECT_EQ(prompt->text, "dog; sky ,");
  EXPECT_EQ(prompt->seg->data, direct_text_mask(s, photo, dir.path(), {"dog", "sky"}).data);
  EXPECT_EQ(engine::segment::segment_text(s, photo, " \t ").error(), "describe what to select");
  ::segment::testing::set_detector_answer(*provider, ::segment::testing::tiny_sizes(), -10.0f);
  // Writes the model again with the changed detector answer. The files then go to a second folder,
  // which becomes the model folder, so the prompt runs with the new weights and not with those
  // already loaded.
  base::testing::write_file(dir / "model.safetensors", ::segment::testing::safetensors_bytes(provider->made));
  base::testing::TempDir other("masks-sam3-none");
  for (const char* f : {"model.safetensors", "vocab.json", "merges.txt"})
    std::filesystem::copy_file(dir / f, other / f);
  s.segmenter.model_dir = other.path();
  const auto before = masks_text(s);
  EXPECT_EQ(run(s, "mask.add", R"({"kind":"prompt","text":"dog"})"),
            "error: nothing matching “dog” was found in this photo");
  // Finding nothing is not an error at this level: the call succeeds with an empty optional. It is
  // the command above that turns it into a message and stores no mask.
  auto none = engine::segment::segment_text(s, photo, "dog");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  EXPECT_EQ(masks_text(s), before);
}

// In the background a text prompt answers `pending`; the poll then adds the
// mask or component through the mask commands, or says why it did not.
TEST(MaskAi, BackgroundTextPromptsAreAppliedByThePoll) {
  // Checks the path where the mask or component is created only when the answer is polled, and
  // therefore what happens if the mask or the active photo has changed by then.
  base::testing::TempDir dir("masks-sam3");
  ::segment::testing::write_tiny_model(dir.path());
  Session s = Session::with_demo();
  auto it = s.catalog.photos().begin();
  // The second photo is needed only at the end, to move the active photo away while a prompt is
  // waiting.
  const PhotoId photo = it->first, second = std::next(it)->first;
  s.selection.ids = {photo};
  s.selection.active = photo;
  s.segmenter.model_dir = dir.path();
  s.segmenter.sizes = ::segment::testing::tiny_sizes();
  s.segmenter.in_background = true;
  auto masks = [&]() { return s.catalog.photo(photo)->develop->masks; };
  // `activeMask` is null because no mask exists yet. Its name travels with the queued prompt and
  // is applied when the poll adds the mask.
  ASSERT_EQ(run(s, "mask.add", R"({"kind":"prompt","text":"dog","name":"Dog"})"),
            R"({"activeMask":null,"pending":true})");
  EXPECT_TRUE(masks().empty()) << "no mask before the answer";
  // A blank prompt is refused at once and queues nothing, so the poll below still brings exactly
  // one mask.
  EXPECT_EQ(run(s, "mask.add", R"({"kind":"prompt","text":"  "})"), "error: describe what to select");
  auto polled = polled_until_idle(s);
  EXPECT_TRUE(polled.messages.empty()) << polled.messages.front();
  EXPECT_TRUE(polled.changed);
  EXPECT_EQ(polled.select, std::optional<std::uint32_t>(1));
  ASSERT_EQ(masks().size(), 1u);
  EXPECT_EQ(masks()[0].name, "Dog");
  EXPECT_EQ(last_undo(s), "Add Mask");
  // `masks()` returns a copy. It is held in a variable so that the `dog` pointer into it stays
  // valid for the checks.
  const auto added = masks();
  const auto* dog = added[0].components.at(0).shape.get_if<sh::Prompt>();
  ASSERT_TRUE(dog && dog->seg);
  EXPECT_EQ(dog->seg->data, direct_text_mask(s, photo, dir.path(), {"dog"}).data);

  // Into an existing mask, with its operation; two prompts queued one after
  // the other are both answered (text jobs are never skipped).
  EXPECT_EQ(run(s, "mask.addComponent", R"({"id":1,"kind":"prompt","text":"sky","op":"subtract"})"),
            R"({"activeMask":1,"pending":true})");
  EXPECT_EQ(run(s, "mask.addComponent", R"({"id":1,"kind":"prompt","text":"cat"})"), R"({"activeMask":1,"pending":true})");
  polled = polled_until_idle(s);
  EXPECT_TRUE(polled.messages.empty()) << polled.messages.front();
  const auto parts = masks()[0].components;
  // The first prompt's component plus the two queued ones, in the order they were asked for. Click
  // sets differ: there a newer set replaces the one before it.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1].op, ::develop::settings::MaskOp::Subtract);
  EXPECT_EQ(parts[1].shape.get_if<sh::Prompt>()->text, "sky");
  EXPECT_EQ(parts[2].shape.get_if<sh::Prompt>()->text, "cat");
  EXPECT_TRUE(parts[2].shape.get_if<sh::Prompt>()->seg);
  EXPECT_EQ(s.segmenter.worker.shared().encodings.load(), 1u) << "one encoding for the photo";

  // Answers that come too late say why nothing was added.
  const auto undo = s.undo.size();
  ASSERT_EQ(run(s, "mask.addComponent", R"({"id":1,"kind":"prompt","text":"dog"})"), R"({"activeMask":1,"pending":true})");
  // The answer cannot be stored before the next poll, so the mask is gone by then whatever the
  // worker's speed. The user asked for a new component and is told why it is missing, whereas a
  // late click answer is dropped silently.
  ASSERT_TRUE(run(s, "mask.delete", R"({"id":1})").find("error") == std::string::npos);
  polled = polled_until_idle(s);
  EXPECT_EQ(polled.messages, std::vector<std::string>{"The mask was removed before the selection was found."});
  ASSERT_EQ(run(s, "mask.add", R"({"kind":"prompt","text":"sky"})"), R"({"activeMask":null,"pending":true})");
  // Only the active photo changes; the prompt still belongs to the first one. Its mask is added to
  // neither photo.
  s.selection.active = second;
  polled = polled_until_idle(s);
  EXPECT_EQ(polled.messages, std::vector<std::string>{"The photo changed before “sky” was found; try again."});
  EXPECT_EQ(s.undo.size(), undo + 1) << "only the deletion";
}

// With a path the message names the missing file and leaves out the reason "gone". Without one the
// reason itself is all there is to report.
TEST(MaskAi, RenderErrorsNameTheMissingFile) {
  EXPECT_EQ(engine::segment::worker::render_error(std::string("/p/a.nef"), "gone"),
            "This photo's file is missing (moved or deleted), so it can't be analyzed for AI masks: /p/a.nef. "
            "Library ▸ Find Missing Photos can relink it.");
  EXPECT_EQ(engine::segment::worker::render_error(std::nullopt, "bad data"),
            "couldn't render the photo for AI masks: bad data");
}

// Eye 0 becomes an ordinary red eye and eye 1 a pet eye. The refusals and the catchlight steps
// depend on these two indexes.
TEST(RedEye, AddCatchlightDelete) {
  auto s = fixture();
  EXPECT_EQ(run(s, "redeye.add", R"({"center":[0.4,0.4]})"), R"({"index":0})");
  EXPECT_EQ(last_undo(s), "Red Eye");
  const auto& e0 = dev(s).red_eye[0];
  EXPECT_EQ(e0.rx, 0.02);
  EXPECT_EQ(e0.ry, 0.015);
  EXPECT_EQ(e0.pupil_size, 50);
  // The radii and `darken` are held to their limits: rx 0 becomes 0.0001, ry 2 becomes 0.5 and
  // darken 120 becomes 100. The centre is kept as given, even at x 1.4. `pet` also selects the
  // other undo label.
  EXPECT_EQ(run(s, "redeye.add", R"({"center":[1.4,0.4],"rx":0,"ry":2,"darken":120,"pet":true})"), R"({"index":1})");
  EXPECT_EQ(last_undo(s), "Pet Eye");
  EXPECT_EQ(dev(s).red_eye[1].rx, 0.0001);
  EXPECT_EQ(dev(s).red_eye[1].ry, 0.5);
  EXPECT_EQ(dev(s).red_eye[1].darken, 100);
  EXPECT_EQ(dev(s).red_eye[1].center.x, 1.4);
  struct Case {
    const char* id;
    const char* params;
    const char* result;
  };
  // Two eyes exist, so index 2 is the first one past the end. 18446744073709551615 is 2^64 - 1,
  // still a valid whole number, and so it reaches the range check and gets "no such eye". 1e300
  // and -1 are refused earlier, as numbers that cannot be an index.
  const Case cases[] = {
      {"redeye.add", R"({"center":[0.4]})", "error: invalid parameters for `redeye.add`: missing center"},
      {"redeye.catchlight", R"({"index":0})", "error: invalid parameters for `redeye.catchlight`: catchlights are for pet eyes"},
      {"redeye.catchlight", R"({"index":2})", "error: invalid parameters for `redeye.catchlight`: no such eye"},
      {"redeye.catchlight", R"({})", "error: invalid parameters for `redeye.catchlight`: missing number `index`"},
      {"redeye.catchlight", R"({"index":-1})",
       "error: invalid parameters for `redeye.catchlight`: `index` must be a whole number \u2265 0"},
      {"redeye.delete", R"({"index":1e300})",
       "error: invalid parameters for `redeye.delete`: `index` must be a whole number \u2265 0"},
      {"redeye.delete", R"({"index":18446744073709551615})", "error: invalid parameters for `redeye.delete`: no such eye"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(s, c.id, c.params), c.result) << c.params;
  EXPECT_EQ(run(s, "redeye.catchlight", R"({"index":1})"), "null");
  // Without an offset the catchlight is placed at -0.35 on both axes. The parentheses around the
  // point are needed because the macro would otherwise split its arguments at the comma inside the
  // braces.
  EXPECT_EQ(dev(s).red_eye[1].catchlight, (::develop::settings::Point{-0.35, -0.35}));
  run(s, "redeye.catchlight", R"({"index":1,"on":false})");
  EXPECT_FALSE(dev(s).red_eye[1].catchlight);
  // Each part of the offset is limited to -1 to 1, so [2,-3] is stored as (1, -1).
  run(s, "redeye.catchlight", R"({"index":1,"offset":[2,-3]})");
  EXPECT_EQ(dev(s).red_eye[1].catchlight, (::develop::settings::Point{1, -1}));
  EXPECT_EQ(last_undo(s), "Catchlight");
  // Removing eye 0 moves the pet eye down to index 0, so an index kept from before a deletion may
  // name another eye.
  EXPECT_EQ(run(s, "redeye.delete", R"({"index":0})"), "null");
  EXPECT_EQ(dev(s).red_eye.size(), 1u);
  EXPECT_TRUE(dev(s).red_eye[0].pet);
  EXPECT_EQ(last_undo(s), "Delete Red Eye");
}

// A 96 × 64 picture: a smooth horizontal grey gradient with soft dark discs.
void install_dusty(Session& s) {
  // Replaces the session's file loader, so whatever path is asked for yields this generated
  // picture and no image file is needed.
  s.media.file_loader = std::make_shared<const media::FileLoader>(
      [](const std::string&, std::uint64_t) -> std::expected<media::LoadedFile, std::string> {
        const std::uint64_t w = 480, h = 320;
        auto img = raster::Image<raster::Rgb>::filled(w, h, raster::Rgb{0.4f, 0.4f, 0.4f});
        // Centres in pixels. As fractions of the picture they are 120/480 = 0.25 and 100/320 =
        // 0.3125, then 330/480 = 0.6875 and 210/320 = 0.656, the positions the dust test expects.
        const std::array<std::pair<double, double>, 2> discs = {{{120, 100}, {330, 210}}};
        for (std::uint64_t y = 0; y < h; ++y)
          for (std::uint64_t x = 0; x < w; ++x) {
            // Brightness rises from 0.25 at the left edge to just under 0.5 at the right, so the
            // spots have to be found against a background that is not flat.
            float v = 0.25f + 0.25f * static_cast<float>(x) / static_cast<float>(w);
            for (auto [cx, cy] : discs) {
              const double d = std::hypot(static_cast<double>(x) - cx, static_cast<double>(y) - cy);
              // A Gaussian dip with a sigma of 3 pixels: 35 % darker at the centre, about 21 % at
              // a distance of 3 pixels, and practically nothing beyond 10.
              v *= static_cast<float>(1.0 - 0.35 * std::exp(-(d * d) / (2 * 3.0 * 3.0)));
            }
            img.get_mut(x, y) = raster::Rgb{v, v, v};
          }
        return media::LoadedFile{std::make_shared<const raster::Image<raster::Rgb>>(std::move(img)), media::SourceInfo{}};
      });
}

// The spots are added in a fixed order and later steps name them by index, so a new one in between
// would shift the numbers below.
TEST(Spots, AddSelectUpdateDelete) {
  auto s = fixture();
  install_dusty(s);
  // "x" and [1] are not points and are skipped, leaving one. Size 1 is cut to 0.25, feather -10
  // raised to 0 and opacity 150 cut to 100.
  EXPECT_EQ(run(s, "spot.add", R"({"points":[[0.5,0.5],"x",[1]],"size":1,"feather":-10,"opacity":150})"), R"({"index":0})");
  EXPECT_EQ(last_undo(s), "Remove");
  const auto& sp = dev(s).spots[0];
  EXPECT_EQ(sp.points.size(), 1u);
  EXPECT_EQ(sp.size, 0.25);
  EXPECT_EQ(sp.feather, 0);
  EXPECT_EQ(sp.opacity, 100);
  // A fill spot has no source to copy from, so its offset stays empty. Size 0 is raised to 0.001.
  EXPECT_EQ(run(s, "spot.add", R"({"mode":"fill","points":[[0.2,0.2]],"size":0})"), R"({"index":1})");
  EXPECT_FALSE(dev(s).spots[1].source_offset);
  EXPECT_EQ(dev(s).spots[1].size, 0.001);
  run(s, "spot.add", R"({"mode":"heal","points":[[0.3,0.3]],"source":[0.1,0]})");
  run(s, "spot.add", R"({"mode":"heal","points":[[0.4,0.3]],"source":[0.1,0]})");
  // A spot needs at least one point, so an empty list counts as missing, unlike the empty brush
  // stroke accepted by `mask.brushStroke`.
  EXPECT_EQ(run(s, "spot.add", R"({"points":[]})"), "error: invalid parameters for `spot.add`: missing points");
  EXPECT_TRUE(run(s, "spot.add", R"({"mode":"blur","points":[[0.1,0.1]]})").starts_with("error: invalid parameters for `spot.add`"));
  EXPECT_EQ(run(s, "spot.select", R"({"index":4})"), "error: invalid parameters for `spot.select`: no such spot");
  // For this command a negative index is the way to clear the selection, which then leaves
  // `spot.update` without a spot to act on.
  EXPECT_EQ(run(s, "spot.select", R"({"index":-1})"), R"({"activeSpot":null})");
  EXPECT_EQ(run(s, "spot.update", "{}"), "error: invalid parameters for `spot.update`: no spot selected (give `index`)");
  // `source` is applied before `moveSource`: 0.1 + 0.05 = 0.15. `move` shifts the spot's point
  // from 0.3 to 0.4 and leaves the source offset alone, as that is relative to the spot. The sums
  // are compared with a tolerance because of rounding.
  EXPECT_EQ(run(s, "spot.update", R"({"index":2,"source":[0.1,0],"moveSource":[0.05,0],"move":[0.1,0.1]})"), R"({"index":2})");
  EXPECT_NEAR(dev(s).spots[2].source_offset->x, 0.15, 1e-12);
  EXPECT_NEAR(dev(s).spots[2].points[0].x, 0.4, 1e-12);
  EXPECT_EQ(last_undo(s), "Edit Spot");
  // Deleting before the selected spot moves it down; deleting it clears it.
  run(s, "spot.select", R"({"index":3})");
  // Spot 3 is selected and spot 1 goes, so the selection must become 2 to stay on the same spot.
  // The next delete names no index and relies on that.
  EXPECT_EQ(run(s, "spot.delete", R"({"index":1})"), "null");
  EXPECT_EQ(s.selected_spot, 2u);
  run(s, "spot.delete", "{}");
  EXPECT_FALSE(s.selected_spot);
  EXPECT_EQ(dev(s).spots.size(), 2u);
  EXPECT_EQ(last_undo(s), "Delete Spot");
  // Blemishes are looked for on faces: a session without a face-model
  // folder has no detector to find them.
  EXPECT_EQ(run(s, "spot.findBlemishes", "{}"),
            "error: invalid parameters for `spot.findBlemishes`: this build has nowhere to keep face models (the desktop app does)");
}

TEST(Spots, FindDust) {
  auto s = fixture();
  install_dusty(s);
  // With `add` false the search only reports, so the number of undo steps must not change.
  const auto steps = s.undo.size();
  auto found = s.execute("spot.findDust", j(R"({"add":false,"sensitivity":80})"));
  ASSERT_TRUE(found) << found.error().message();
  const auto& spots = found->find("spots")->as_array();
  ASSERT_EQ(spots.size(), 2u) << json::to_text(*found);
  EXPECT_EQ(*found->find("added")->if_u64(), 0u);
  EXPECT_EQ(s.undo.size(), steps);
  // Each result has to lie near one of the two discs, in either order. The small tolerance allows
  // for a centre found slightly beside the exact pixel.
  for (const auto& sp : spots) {
    const double x = *sp.find("x")->number(), y = *sp.find("y")->number();
    EXPECT_TRUE((std::abs(x - 0.25) < 0.02 && std::abs(y - 0.3125) < 0.03) ||
                (std::abs(x - 0.6875) < 0.02 && std::abs(y - 0.656) < 0.03))
        << x << "," << y;
  }
  // `add` is left out and defaults to storing the spots. The same search must then report two as
  // added and leave them as heal spots.
  auto added = s.execute("spot.findDust", j(R"({"sensitivity":80})"));
  ASSERT_TRUE(added);
  EXPECT_EQ(*added->find("added")->if_u64(), 2u);
  EXPECT_EQ(last_undo(s), "Find Dust Spots");
  ASSERT_EQ(dev(s).spots.size(), 2u);
  EXPECT_EQ(dev(s).spots[0].mode, ::develop::settings::SpotMode::Heal);
}

// Starts with a radial mask only, so the refusals come first, and adds a colour range component
// afterwards for the sampling itself.
TEST(MaskCreate, SampleColor) {
  auto s = fixture();
  install_dusty(s);
  run(s, "mask.add", "{}");
  EXPECT_EQ(run(s, "mask.sampleColor", R"({"x":0.5,"y":0.5})"),
            "error: invalid parameters for `mask.sampleColor`: the mask has no colour range");
  // A component that is named must itself be a colour range; the command does not go looking for
  // another one. Without `component`, as above, it searches the mask.
  EXPECT_EQ(run(s, "mask.sampleColor", R"({"x":0.5,"y":0.5,"component":0})"),
            "error: invalid parameters for `mask.sampleColor`: not a colour range component");
  EXPECT_EQ(run(s, "mask.sampleColor", R"({"x":1.5,"y":0.5})"),
            "error: invalid parameters for `mask.sampleColor`: the point is outside the photo");
  EXPECT_EQ(run(s, "mask.sampleColor", R"({"y":0.5})"), "error: invalid parameters for `mask.sampleColor`: missing number `x`");
  run(s, "mask.addComponent", R"({"kind":"colorRange","samples":[[1,0,0],[2,0,0],[3,0,0]]})");
  auto r = s.execute("mask.sampleColor", j(R"({"x":0.1,"y":0.5})"));
  ASSERT_TRUE(r) << r.error().message();
  // Without `add` the new colour replaces the three samples the component was given, which leaves
  // one.
  EXPECT_EQ(r->find("samples")->as_array().size(), 1u);
  EXPECT_EQ(last_undo(s), "Color Range");
  // One sample plus six more would make seven, but the list is held at five.
  for (int i = 0; i < 6; ++i) run(s, "mask.sampleColor", R"({"x":0.9,"y":0.5,"add":true})");
  EXPECT_EQ(dev(s).masks[0].components[1].shape.get_if<sh::ColorRange>()->samples.size(), 5u);
  EXPECT_EQ(last_undo(s), "Color Range");
}

// Pixels: a radial mask with exposure +1 brightens inside its ellipse only,
// and an undo gives the same picture back.
TEST(MaskPixels, RadialExposureAndBrushCoverage) {
  // Renders real pictures, so it covers the way from a stored mask to the pixels. The untouched
  // render is kept as the reference for every comparison.
  Session s = Session::with_demo();
  const PhotoId photo = s.catalog.photos().begin()->first;
  s.selection.ids = {photo};
  s.selection.active = photo;
  auto plain = s.render_now(photo, 240, 240);
  ASSERT_TRUE(plain) << plain.error();
  // A feather of 0 gives the ellipse a hard edge, so the corners can be required to match exactly.
  ASSERT_EQ(run(s, "mask.add", R"({"kind":"radial","feather":0})"), R"({"activeMask":1})");
  run(s, "mask.adjust", R"({"values":{"exposure":1}})");
  auto masked = s.render_now(photo, 240, 240);
  ASSERT_TRUE(masked);
  const auto& a = plain->image;
  const auto& b = masked->image;
  ASSERT_EQ(a.width, b.width);
  // Adds the three colour channels without weights and ignores the fourth. The sum runs from 0 to
  // 765, so the margin of 20 used below is a small but visible brightening.
  auto luma = [](const raster::Rgba8& p) { return int(p[0]) + int(p[1]) + int(p[2]); };
  const auto cx = a.width / 2, cy = a.height / 2;
  EXPECT_GT(luma(b.get(cx, cy)), luma(a.get(cx, cy)) + 20);
  // Points close to the four corners, well outside the default ellipse at the centre with radii
  // 0.22 and 0.16.
  for (auto [x, y] : {std::pair{2ul, 2ul}, {a.width - 3, 2ul}, {2ul, a.height - 3}, {a.width - 3, a.height - 3}})
    EXPECT_EQ(luma(b.get(x, y)), luma(a.get(x, y))) << x << "," << y;
  // Two undos, one for the adjustment and one for the mask itself. The picture must then match the
  // reference in every pixel.
  run(s, "edit.undo", "{}");
  run(s, "edit.undo", "{}");
  auto back = s.render_now(photo, 240, 240);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->image.pixels == a.pixels);
  // A brush stroke along the top third brightens there, not at the bottom.
  run(s, "mask.brushStroke", R"({"points":[[0.1,0.3],[0.9,0.3]],"size":0.05})");
  run(s, "mask.adjust", R"({"values":{"exposure":1}})");
  auto brushed = s.render_now(photo, 240, 240);
  ASSERT_TRUE(brushed);
  const auto& c = brushed->image;
  // The pixel row of the stroke, 0.3 of the height: row 48 in a picture 160 high, for example. The
  // row near the bottom must stay exactly as it was.
  const auto y0 = static_cast<std::uint64_t>(0.3 * static_cast<double>(a.height));
  EXPECT_GT(luma(c.get(cx, y0)), luma(a.get(cx, y0)) + 20);
  EXPECT_EQ(luma(c.get(cx, a.height - 5)), luma(a.get(cx, a.height - 5)));
}

}  // namespace masks_test
}  // namespace engine
