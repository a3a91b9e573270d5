/*
 * Checks the list-height arithmetic on a bare context, then draws a field, a row of choices and
 * two labelled rows through the test harness, with typed text, Enter and clicks as input.
 */
#include "ui/dialogs/controls.hpp"

#include <gtest/gtest.h>

#include "ui/control/testing.hpp"

namespace ui::dialogs {
namespace {

TEST(ListHeight, ShrinksToTheFloorAndReportsWhatItGaveUp) {
  gui::Context ctx;
  EXPECT_EQ(list_height(ctx, 460), 460);  // nothing remembered
  EXPECT_EQ(ctx.data().get<float>(list_applied_id()), 0.0f);
  ctx.data().insert<float>(list_shrink_id(), 400);
  EXPECT_EQ(list_height(ctx, 460), 120);
  EXPECT_EQ(ctx.data().get<float>(list_applied_id()), 340.0f);
  ctx.data().insert<float>(list_shrink_id(), 100);
  EXPECT_EQ(list_height(ctx, 440), 340);
  // Nothing clears the total between calls: the 100 given up here joins the earlier 340.
  EXPECT_EQ(ctx.data().get<float>(list_applied_id()), 440.0f);
}

TEST(DialogControls, FieldKeepsFocusAndChoicesSelect) {
  std::string text;
  int submitted = 0;
  int value = 1;
  float field_x = 0, second_x = 0;
  // The body can run for many frames, so the values it edits live outside the lambda.
  testing::Harness h({}, [&](gui::Ui& ui) {
    if (dialog_field(ui, "field:name", text, "Name")) ++submitted;
    choices<int>(ui, "Sharpen", "sharpen", value, {{0, "None"}, {1, "Screen"}, {2, "Matte"}});
    field(ui, "Amount", [&](gui::Ui& row) { field_x = row.cursor().x; });
    field(ui, "Rotate", [&](gui::Ui& row) { second_x = row.cursor().x; });
  });
  h.run();
  // The one field has the keyboard: typing goes into it, Enter reports once.
  h.gui().text("Trip");
  h.run();
  EXPECT_EQ(text, "Trip");
  h.gui().key(gui::Key::Enter);
  h.run();
  EXPECT_EQ(submitted, 1);
  EXPECT_TRUE(h.has("button:sharpen-0") && h.has("button:sharpen-2"));
  h.click("button:sharpen-2");
  h.run();
  EXPECT_EQ(value, 2);
  // Clicking the selected choice again stores the same value: it does not toggle off.
  h.click("button:sharpen-2");
  h.run();
  EXPECT_EQ(value, 2);
  // Rows start their controls at the same place after the 78-point cell.
  EXPECT_EQ(field_x, second_x);
}

}  // namespace
}  // namespace ui::dialogs
