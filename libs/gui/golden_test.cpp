// Pixel goldens: scenes painted by the software painter, compared byte for
// byte with testdata/golden/*.png (OMBREVALIS_UPDATE_GOLDEN=1 rewrites).
#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "gui/containers.hpp"
#include "gui/harness.hpp"
#include "gui/test_fonts.hpp"
#include "gui/test_scenes.hpp"
#include "gui/text_edit.hpp"
#include "gui/widgets.hpp"

namespace gui {
namespace {

std::filesystem::path golden_dir() { return base::testing::source_dir() / "libs/gui/testdata/golden"; }

// At 2 pixels per point the same 300 by 300 point scene is painted as 600 by 600 pixels. The
// scales are whole numbers, so the cast in the name gives "shapes@1x" and "shapes@2x".
TEST(Golden, Shapes) {
  for (float ppp : {1.0f, 2.0f}) {
    testing::HarnessOptions o;
    o.size = vec2(300, 300);
    o.pixels_per_point = ppp;
    o.golden_dir = golden_dir();
    // Made anew for each scale, so nothing carries over from 1x to 2x. The harness's app refers to
    // it, so it has to be declared before `h`.
    test::ShapesScene scene;
    testing::Harness h(o, [&](Ui& ui) { scene(ui); });
    h.run();
    // run() stops once nothing asks for an immediate repaint; the golden is painted from this
    // further, settled pass.
    h.step();
    auto err = h.check_golden("shapes@" + std::to_string(static_cast<int>(ppp)) + "x");
    EXPECT_FALSE(err) << *err;
  }
}

TEST(Golden, LanguageNamesAndWidgets) {
  if (!test::have_script_fonts()) GTEST_SKIP() << "Noto fonts missing";
  for (float ppp : {1.0f, 2.0f}) {
    testing::HarnessOptions o;
    o.size = vec2(320, 420);
    o.pixels_per_point = ppp;
    // Replaces the default fonts, which is why the test is skipped when the script fonts are
    // absent: other glyphs would not match the stored pixels.
    o.fonts = test::all_script_fonts();
    o.golden_dir = golden_dir();
    test::LanguagesScene scene;
    testing::Harness h(o, [&](Ui& ui) { scene(ui); });
    h.run();
    h.step();
    auto err = h.check_golden("languages@" + std::to_string(static_cast<int>(ppp)) + "x");
    EXPECT_FALSE(err) << *err;
  }
}

// Containers: each scene is built, brought into its state by `drive`, and
// compared at 1 and 2 pixels per point.
struct ContainerScene {
  const char* name;
  Vec2 size;
  // Called in every pass of both harnesses. Variables it captures by reference keep their values
  // from the 1x round into the 2x round.
  std::function<void(Ui&)> app;
  // May be empty. It runs after the scene has settled, so rectangles stored by `app` are filled
  // in, and input it leaves queued is delivered by the run() that follows it.
  std::function<void(testing::Harness&)> drive;
  bool script_fonts = false;  // Japanese and the other scripts
};

// Each scale gets a new Harness, hence a new context, input queue and clock; only what the scene's
// own callbacks capture is shared.
void check_container_scene(const ContainerScene& scene) {
  for (float ppp : {1.0f, 2.0f}) {
    testing::HarnessOptions o;
    o.size = scene.size;
    o.pixels_per_point = ppp;
    o.golden_dir = golden_dir();
    if (scene.script_fonts) o.fonts = test::all_script_fonts();
    testing::Harness h(o, scene.app);
    // Lays the scene out before `drive` asks where its widgets are.
    h.run();
    if (scene.drive) scene.drive(h);
    h.run();
    auto err = h.check_golden(std::string(scene.name) + "@" + std::to_string(static_cast<int>(ppp)) + "x");
    EXPECT_FALSE(err) << *err;
  }
}

TEST(Golden, MenuBarWithCascadingSubmenu) {
  // Written by the app callback while it builds the menus and read by `drive`, which needs their
  // rectangles; both callbacks hold references to them.
  Response file, more;
  check_container_scene({"menu", vec2(260, 150),
                         [&](Ui& ui) {
                           menu_bar(ui, [&](Ui& bar) {
                             file = menu_button(bar, "File", [&](Ui& m) {
                               m.button("Open…");
                               more = menu_button(m, "Recent", [](Ui& sub) {
                                 sub.button("Holiday 2024");
                                 sub.button("Portraits");
                               });
                               m.separator();
                               m.button("Quit");
                             });
                             menu_button(bar, "Edit", [](Ui& m) { m.button("Undo"); });
                           });
                         },
                         [&](testing::Harness& h) {
                           // The click is only queued here. The run() after it delivers the click,
                           // so the File menu's content is built and `more` has its rectangle
                           // before the next line reads it.
                           h.click_at(file.rect.center());
                           h.run();
                           h.move_to(more.rect.center());
                         }});
}

TEST(Golden, ScrollAreaWithBars) {
  check_container_scene({"scroll", vec2(220, 160),
                         [](Ui& ui) {
                           // Thirty rows, each wider than the view, overflow the 130 points of
                           // height and the width, so both bars are needed.
                           ScrollArea::both().max_height(130).show(ui, [](Ui& content) {
                             for (int i = 0; i < 30; ++i) {
                               content.label("Row " + std::to_string(i) + ": a line wider than the view it scrolls in");
                             }
                           });
                         },
                         [](testing::Harness& h) {
                           // Scrolled both ways: both bars' handles leave their ends.
                           h.move_to(pos2(60, 60));
                           // The wheel event carries no position, so the pointer is brought over
                           // the area in a pass of its own first.
                           h.run();
                           h.scroll(vec2(-40, -90));
                         }});
}

TEST(Golden, OpenCombo) {
  // Index 1 is "Display P3", the text by which `drive` finds the closed combo; the two have to
  // change together.
  std::size_t choice = 1;
  check_container_scene({"combo", vec2(200, 140),
                         [&](Ui& ui) {
                           ui.label("Colour space");
                           combo_box(ui, Id("space"), choice, {"sRGB", "Display P3", "Adobe RGB (1998)", "ProPhoto RGB"}, 140);
                         },
                         [](testing::Harness& h) {
                           auto button = h.node("Display P3");
                           // A failed ASSERT returns from this lambda only; check_container_scene
                           // still goes on to compare the image.
                           ASSERT_TRUE(button);
                           h.click_at(button->rect.center());
                         }});
}

TEST(Golden, TooltipOnTheTopLayer) {
  Response button;
  check_container_scene({"tooltip", vec2(220, 100),
                         [&](Ui& ui) {
                           button = ui.button("Export");
                           on_hover_text(button, "Write the selected photos to files");
                         },
                         [&](testing::Harness& h) {
                           // Time advances 1/60 s a pass, so the 60 steps below cover one second.
                           // run() would not do: it returns as soon as the next repaint is due
                           // later rather than at once.
                           h.move_to(button.rect.center());
                           // The tooltip shows once the pointer rests.
                           for (int i = 0; i < 60; ++i) h.step();
                         }});
}

TEST(Golden, ModalBackdrop) {
  check_container_scene({"modal", vec2(240, 160),
                         [](Ui& ui) {
                           ui.label("Beneath the dialog");
                           ui.button("Unreachable");
                           // Set again in each pass, so the checkbox is always handed a checked
                           // value.
                           bool on = true;
                           ui.checkbox(on, "Also unreachable");
                           // Built from the first pass on, so this scene needs no `drive`.
                           modal(ui.ctx(), Id("confirm"), [](Ui& m) {
                             m.label("Discard the changes?");
                             m.horizontal([](Ui& row) {
                               row.button("Discard");
                               row.button("Cancel");
                             });
                           });
                         },
                         nullptr});
}

TEST(Golden, FieldsWithSelectionAndPreedit) {
  if (!test::have_script_fonts()) GTEST_SKIP() << "Noto fonts missing";
  std::string selected = "Select a word here", composing = "Tokyo ";
  check_container_scene({"field", vec2(240, 90),
                         [&](Ui& ui) {
                           // The explicit ids let `drive` reach each field's state and focus; they
                           // must equal the ones used there.
                           TextEdit::singleline(selected).id(Id("selected")).desired_width(200).show(ui);
                           TextEdit::singleline(composing).id(Id("composing")).desired_width(200).show(ui);
                         },
                         [&](testing::Harness& h) {
                           TextEditState st;
                           // In "Select a word here" the positions 7 and 13 enclose "a word": the
                           // 'a' is character 7 and the 'd' character 12.
                           st.set_cursor_range(CursorRange{13, 7});
                           st.store(h.ctx(), Id("selected"));
                           h.ctx().memory().request_focus(Id("composing"));
                           // Gives the field its focus in a completed pass before the preedit is
                           // queued, so the composition has a focused field to go to.
                           h.run();
                           h.ime(Event::Ime::Kind::Preedit, "にほん");
                         },
                         true});
}

}  // namespace
}  // namespace gui
