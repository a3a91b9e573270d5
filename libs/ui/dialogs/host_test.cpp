// The dialog host in a headless window running the whole frame.
#include "ui/dialogs/host.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "gui/containers.hpp"
#include "gui/harness.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/state/workspace.hpp"

namespace dialog_host_test {
namespace {

using namespace ui::state::dialogs;

struct Window {
  ui::OmbrevalisApp app;
  gui::testing::Harness h;
  Window()
      : h(
            [] {
              gui::testing::HarnessOptions o;
              o.size = gui::vec2(1400, 800);
              return o;
            }(),
            [this](gui::Ui& ui) {
              app.logic(ui.ctx());
              app.ui(ui);
            }) {
    app.state.docking = ui::docking::Workspace::default_workspace();
    for (int i = 0; i < 8; ++i) h.step();
  }
  void steps(int n = 6) {
    for (int i = 0; i < n; ++i) h.step();
  }
  std::optional<gui::Rect> rect(std::string_view id) const {
    for (const auto& [name, r] : app.widget_registry) {
      if (name == id) return r;
    }
    return std::nullopt;
  }
  void click(std::string_view id) {
    const auto r = rect(id);
    ASSERT_TRUE(r) << id;
    h.click_at(r->center());
    steps();
  }
  void open(ui::state::Dialog::Kind kind) {
    app.state.dialog = ui::state::Dialog{std::move(kind)};
    steps();
  }
};

TEST(DialogHost, DimsTheWindowAndCentresTheDialogWithItsButtons) {
  Window w;
  const gui::Color32 before = w.h.image().at(20, 780);
  ASSERT_GT(before.r + before.g, 40);  // not black already
  Synchronize sync;
  sync.folder = "/photos";
  sync.name = "photos";
  sync.counts = ui::state::SyncCounts{};
  w.open(sync);
  const auto window = w.rect("dialog:window");
  ASSERT_TRUE(window);
  EXPECT_NEAR(window->center().x, 700, 1);
  EXPECT_NEAR(window->center().y, 400, 1);
  EXPECT_TRUE(w.rect("button:dialogCancel"));
  EXPECT_TRUE(w.rect("button:dialogOk"));
  EXPECT_TRUE(w.h.node("Synchronize"));
  // Black at alpha 140 over the main window: 115/255 of each channel left.
  const gui::Color32 after = w.h.image().at(20, 780);
  EXPECT_NEAR(after.r, before.r * 115.0 / 255.0, 2.0);
  EXPECT_NEAR(after.g, before.g * 115.0 / 255.0, 2.0);
  // The chrome was measured on the first frames and is remembered.
  const auto chrome = w.h.ctx().data().get<float>(gui::Id("ombrevalis-dialog").with("chrome"));
  ASSERT_TRUE(chrome);
  EXPECT_NE(*chrome, 100.0f);
  // Escape closes the dialog.
  w.h.key(gui::Key::Escape);
  w.steps();
  EXPECT_FALSE(w.app.state.dialog);
}

TEST(DialogHost, ButtonsFollowTheKindsRules) {
  Window w;
  // A folder still being scanned: Synchronize is drawn but disabled.
  Synchronize scanning;
  scanning.folder = "/photos";
  w.open(scanning);
  w.click("button:dialogOk");
  ASSERT_TRUE(w.app.state.dialog);
  EXPECT_TRUE(w.app.state.dialog->get<Synchronize>());
  w.click("button:dialogCancel");
  EXPECT_FALSE(w.app.state.dialog);

  // A notice has one button, Close, which closes it.
  w.open(About{});
  EXPECT_FALSE(w.rect("button:dialogCancel"));
  EXPECT_TRUE(w.h.node("Close"));
  w.click("button:dialogOk");
  EXPECT_FALSE(w.app.state.dialog);

  // A refused confirm stays open with the reason as a toast.
  w.open(NewAlbum{});
  w.click("button:dialogOk");
  EXPECT_TRUE(w.app.state.dialog);
  ASSERT_TRUE(w.app.state.toast);
  EXPECT_EQ(w.app.state.toast->text, "invalid parameters for `album.create`: empty name");
}

TEST(DialogHost, EscapeClosesAPopupOfTheDialogFirst) {
  Window w;
  engine::import::ImportCandidate c;
  c.path = "/in/a.jpg";
  c.name = "a.jpg";
  w.open(ImportPhotos{ui::state::Boxed<ui::dialogs::import::ImportDialog>(ui::dialogs::import::ImportDialog::create({c}))});
  EXPECT_TRUE(w.h.node("Import 1 Photo"));
  EXPECT_TRUE(w.rect("import:0"));
  w.click("dropdown:importAlbum");
  ASSERT_TRUE(gui::any_popup_open(w.h.ctx()));
  w.h.key(gui::Key::Escape);
  w.steps();
  EXPECT_FALSE(gui::any_popup_open(w.h.ctx()));
  EXPECT_TRUE(w.app.state.dialog) << "the first Escape closed only the popup";
  w.h.key(gui::Key::Escape);
  w.steps();
  EXPECT_FALSE(w.app.state.dialog);
}

TEST(DialogHost, ImportLabelCountsTheTickedPhotos) {
  const struct {
    bool move;
    std::size_t n;
    std::string_view label;
  } cases[] = {{false, 12, "Import 12 Photos"}, {true, 1, "Move 1 Photo"}, {false, 0, "Import 0 Photos"}};
  for (const auto& c : cases) EXPECT_EQ(ui::dialogs::import_label(c.move, c.n), c.label);
}

TEST(DialogHost, PromptRunsItsCommandWithTheTrimmedText) {
  Window w;
  ui::dialogs::prompt(w.app, "New Library", "Name", "  x  ", "app.nope", json::Value(), "name");
  ASSERT_TRUE(w.app.state.dialog);
  const Prompt* p = w.app.state.dialog->get<Prompt>();
  ASSERT_TRUE(p);
  EXPECT_EQ(json::to_text(p->arguments()), R"({"name":"x"})");
  EXPECT_EQ(w.app.state.dialog->title(), "New Library");
  w.steps();
  EXPECT_TRUE(w.h.node("New Library"));
  // A failed command keeps the prompt with what was typed.
  EXPECT_FALSE(ui::dialogs::confirm_open(w.app, &w.h.ctx()));
  ASSERT_TRUE(w.app.state.dialog);
  EXPECT_EQ(w.app.state.dialog->get<Prompt>()->text, "  x  ");
}

}  // namespace
}  // namespace dialog_host_test
