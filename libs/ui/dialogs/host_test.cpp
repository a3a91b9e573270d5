// The dialog host in a headless window running the whole frame.
#include "ui/dialogs/host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "engine/exporting/fonts.hpp"
#include "gui/containers.hpp"
#include "gui/hyphenation.hpp"
#include "gui/harness.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/notices.hpp"
#include "ui/dialogs/bodies.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/theme.hpp"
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
    // Whether this machine has a graphics processor is none of these tests' business.
    app.gpu_check = [] { return ui::panels::notices::GpuCheck{true, true, std::nullopt}; };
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
  // The reason alone, as a sentence, in the error style.
  EXPECT_EQ(w.app.state.toast->text, "Empty name.");
  EXPECT_EQ(w.app.state.toast->kind, ui::state::ToastKind::error);
}

TEST(DialogHost, TheFirstFrameDrawnIsWhereTheDialogStays) {
  // Frame by frame from the request: no frame registers the window (or
  // anything in it) anywhere but where it comes to rest, whichever dialog
  // opened before it.
  Window w;
  for (int round = 0; round < 2; ++round) {
    for (ui::state::Dialog::Kind kind : {ui::state::Dialog::Kind{About{}}, ui::state::Dialog::Kind{NewAlbum{}},
                                         ui::state::Dialog::Kind{KeyboardShortcuts{}}}) {
      w.app.state.dialog = ui::state::Dialog{kind};
      std::vector<std::pair<gui::Rect, std::optional<gui::Rect>>> frames;
      for (int i = 0; i < 12; ++i) {
        w.h.step();
        if (const auto r = w.rect("dialog:window")) frames.emplace_back(*r, w.rect("button:dialogOk"));
      }
      ASSERT_FALSE(frames.empty()) << kind.index();
      EXPECT_LT(frames.size(), 12u) << "laid out unseen for a few frames only";
      // Within half a point: the layout's last bits may wobble.
      const auto near = [](gui::Rect a, gui::Rect b) {
        return std::fabs(a.min.x - b.min.x) < 0.5f && std::fabs(a.min.y - b.min.y) < 0.5f &&
               std::fabs(a.max.x - b.max.x) < 0.5f && std::fabs(a.max.y - b.max.y) < 0.5f;
      };
      for (const auto& [window, ok] : frames) {
        EXPECT_TRUE(near(window, frames.back().first)) << kind.index();
        EXPECT_EQ(ok.has_value(), frames.back().second.has_value()) << kind.index();
        if (ok && frames.back().second) {
          EXPECT_TRUE(near(*ok, *frames.back().second)) << kind.index();
        }
      }
      w.app.state.dialog.reset();
      w.steps(2);
    }
  }
}

TEST(DialogHost, EscapeWhileAShortcutIsCapturedIsTheCapturesOnly) {
  Window w;
  w.open(KeyboardShortcuts{});
  w.app.shortcut_capture = "view.detail";
  w.h.key(gui::Key::Escape);
  w.steps();
  EXPECT_TRUE(w.app.state.dialog) << "the editor stays open";
  EXPECT_FALSE(w.app.shortcut_capture) << "the capture is cancelled";
  EXPECT_TRUE(w.app.state.settings.keymap.empty());
  // Shift+Escape is a shortcut like any other: taken, and the editor stays.
  w.app.shortcut_capture = "view.detail";
  w.h.key(gui::Key::Escape, gui::Modifiers::SHIFT());
  w.steps();
  EXPECT_TRUE(w.app.state.dialog);
  EXPECT_EQ(w.app.state.settings.keymap.at("view.detail"), "Shift+Escape");
  // Without a capture, Escape closes the editor.
  w.h.key(gui::Key::Escape);
  w.steps();
  EXPECT_FALSE(w.app.state.dialog);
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

TEST(DialogHost, TheImportWindowResizesByItsEdgesAndKeepsItsSize) {
  Window w;
  engine::import::ImportCandidate c;
  c.path = "/in/a.jpg";
  c.name = "a.jpg";
  const auto open_import = [&] {
    w.open(ImportPhotos{ui::state::Boxed<ui::dialogs::import::ImportDialog>(ui::dialogs::import::ImportDialog::create({c}))});
    w.steps();
  };
  open_import();
  const gui::Rect before = *w.rect("dialog:window");
  const gui::Rect grid = *w.rect("scroll:importGrid");
  // 960 × 720 of content, in the frame's margins of 16 and 12.
  EXPECT_NEAR(before.width(), 960 + 32, 1.5);
  EXPECT_NEAR(before.height(), 720 + 24, 1.5);
  // The bottom-right corner dragged 60 left and 50 up: centred, the window
  // loses twice that, and its corner follows the pointer.
  const gui::Pos2 corner = before.max - gui::vec2(2, 2);
  w.h.drag(corner, corner - gui::vec2(60, 50), 10);
  w.h.run();
  w.steps();
  const gui::Rect after = *w.rect("dialog:window");
  EXPECT_NEAR(after.width(), before.width() - 120, 2);
  EXPECT_NEAR(after.height(), before.height() - 100, 2);
  EXPECT_NEAR(after.max.x, corner.x - 60 + 2, 2);
  EXPECT_NEAR(after.center().x, 700, 1);
  // The grid gives up what the window lost.
  EXPECT_NEAR(w.rect("scroll:importGrid")->height(), grid.height() - 100, 2);
  // The left edge alone changes only the width.
  const gui::Pos2 left(after.min.x + 1, after.center().y);
  w.h.drag(left, left - gui::vec2(40, 0), 10);
  w.h.run();
  w.steps();
  const gui::Rect wider = *w.rect("dialog:window");
  EXPECT_NEAR(wider.width(), after.width() + 80, 2);
  EXPECT_NEAR(wider.height(), after.height(), 0.5);
  // The size lasts the session.
  w.click("button:dialogCancel");
  ASSERT_FALSE(w.app.state.dialog);
  open_import();
  const gui::Rect again = *w.rect("dialog:window");
  EXPECT_NEAR(again.width(), wider.width(), 0.5);
  EXPECT_NEAR(again.height(), wider.height(), 0.5);
  // Other dialogs keep their own size and cannot be resized.
  w.click("button:dialogCancel");
  w.open(About{});
  const gui::Rect about = *w.rect("dialog:window");
  w.h.drag(about.max - gui::vec2(2, 2), about.max + gui::vec2(80, 80), 10);
  w.h.run();
  w.steps();
  EXPECT_NEAR(w.rect("dialog:window")->width(), about.width(), 0.5);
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

// Without a download source the model offer explains how to install the
// model by hand: a Close button and no confirm, the licence and help links,
// and Show in File Manager, which makes the folder and opens it.
TEST(DialogHost, TheObjectMaskModelOfferWithoutASourceIsInstalledByHand) {
  Window w;
  const auto dir = std::filesystem::temp_directory_path() / ("ov-sam-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  w.app.session.segmenter.model_dir = dir / "sam3";
  std::vector<std::string> opened;
  w.app.services.open_with = [&](const std::string& file, const std::string& application) -> ui::Outcome {
    opened.push_back(file + "|" + application);
    return {};
  };
  EXPECT_TRUE(ui::dialogs::sam_by_hand(w.app.session.segmenter));
  w.open(SamModel{std::pair<std::string, std::string>{"object", "new"}, std::nullopt});
  EXPECT_TRUE(w.h.node("Install the SAM 3 Model"));
  EXPECT_FALSE(w.rect("button:dialogOk"));
  EXPECT_TRUE(w.h.node("Close"));
  for (const char* id : {"link:samLicense", "link:samHelp", "button:samFolder"}) EXPECT_TRUE(w.rect(id)) << id;
  EXPECT_FALSE(w.rect("progress:samDownload"));
  w.click("button:samFolder");
  EXPECT_EQ(opened, std::vector<std::string>{(dir / "sam3").string() + "|"});
  EXPECT_TRUE(std::filesystem::is_directory(dir / "sam3"));
  // The dialog's own error is shown in red below the by-hand row.
  w.app.state.dialog->get<SamModel>()->note = "no route to host";
  w.steps();
  EXPECT_TRUE(w.h.node("The download didn't work: no route to host"));
  w.click("button:dialogCancel");
  EXPECT_FALSE(w.app.state.dialog);
  std::filesystem::remove_all(dir);
}

// app.openSamModelFolder opens only a folder it could make.
TEST(DialogHost, ShowModelFolderRefusesWhatItCannotOpen) {
  const auto dir = std::filesystem::temp_directory_path() / ("ov-samf-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "file") << "x"; }
  struct Case {
    std::optional<std::filesystem::path> folder;
    bool can_open;
    std::string error;  // empty: opened
  };
  const Case cases[] = {
      {std::nullopt, true, "no folder is set for the SAM 3 model"},
      {std::filesystem::path("/tmp/\xff\xfe"), true, "the model folder path is not valid UTF-8"},
      {dir / "a", false, "opening model folders is not available here"},
      {dir / "file", true, (dir / "file").string() + ": "},
      {dir / "file" / "below", true, (dir / "file" / "below").string() + ": "},
      {dir / "a" / "b", true, ""},
  };
  for (const Case& c : cases) {
    ui::OmbrevalisApp app;
    app.session.segmenter.model_dir = c.folder;
    if (c.can_open)
      app.services.open_with = [](const std::string&, const std::string&) -> ui::Outcome { return {}; };
    auto r = ui::dialogs::show_model_folder(app);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(json::to_text(*r), R"({"path":")" + c.folder->string() + R"("})");
      EXPECT_TRUE(std::filesystem::is_directory(*c.folder));
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().substr(0, c.error.size()), c.error);
      if (c.error.ends_with(": ")) {
        EXPECT_GT(r.error().size(), c.error.size());
      }
    }
  }
  // The desktop's refusal is the command's error.
  ui::OmbrevalisApp app;
  app.session.segmenter.model_dir = dir / "c";
  app.services.open_with = [](const std::string&, const std::string&) -> ui::Outcome {
    return std::unexpected("no file manager");
  };
  EXPECT_EQ(app.run_typed("app.openSamModelFolder", json::Value::object()).error().message, "no file manager");
  std::filesystem::remove_all(dir);
}

// All Metadata at the window's least size, in Russian (names longer than
// the English ones): every value shows whole inside the list, wrapped on
// more rows where it is long, from the first frame the window is seen.
TEST(DialogHost, AllMetadataShowsEveryValueInsideTheListAtTheLeastSize) {
  ui::i18n::set_language(ui::i18n::Locale::Ru);
  gui::hyphenation::wait("ru");
  ui::OmbrevalisApp app;
  app.state.language = ui::i18n::Locale::Ru;
  app.state.docking = ui::docking::Workspace::default_workspace();
  app.gpu_check = [] { return ui::panels::notices::GpuCheck{true, true, std::nullopt}; };
  gui::testing::HarnessOptions o;
  o.size = gui::vec2(340, 560);
  o.fonts = ui::theme::font_definitions_with_chinese(engine::fonts::quolm_fonts(), std::nullopt);
  gui::testing::Harness h(o, [&](gui::Ui& ui) {
    app.logic(ui.ctx());
    app.ui(ui);
  });
  h.ctx().set_texts_wanted(true);
  for (int i = 0; i < 4; ++i) h.step();
  const std::vector<std::string> values = {"Kessimbra", "Test Camera", "Kessimbra Veloro Test Suite", "2026:06:01 10:00:00",
                                           "50", "1"};
  app.state.dialog = ui::state::Dialog{AllMetadata{"dated.jpg", "", std::make_shared<const json::Value>(json::parse(R"({"exif": [
      {"group": "TIFF", "name": "Make", "value": "Kessimbra"},
      {"group": "TIFF", "name": "Model", "value": "Test Camera"},
      {"group": "TIFF", "name": "Software", "value": "Kessimbra Veloro Test Suite"},
      {"group": "EXIF", "name": "Date/Time Original", "value": "2026:06:01 10:00:00"},
      {"group": "EXIF", "name": "Focal Length in 35mm Film", "value": "50"},
      {"group": "EXIF", "name": "Subject Distance Range", "value": "1"}]})").value())}};
  std::optional<gui::Rect> window;
  for (int i = 0; i < 12; ++i) {
    h.step();
    for (const auto& [name, r] : app.widget_registry)
      if (name == "dialog:window") window = r;
    if (!window) continue;
    for (const auto& t : h.ctx().drawn_texts()) {
      if (std::find(values.begin(), values.end(), t.text) == values.end()) continue;
      // Inside the window's margins, and not broken inside a number.
      EXPECT_LE(t.rect.max.x, window->max.x - 12) << t.text << " in frame " << i;
      EXPECT_LE(t.rect.max.x, t.clip.max.x + 0.5f) << t.text << " in frame " << i;
      EXPECT_EQ(t.split, 0u) << t.text << " in frame " << i;
      EXPECT_FALSE(t.elided) << t.text;
    }
  }
  EXPECT_TRUE(window);
  ui::i18n::set_language(ui::i18n::Locale::En);
}

// All Metadata of a sidecar that holds much (20,000 properties, one of
// them a value of a megabyte): a frame lays out only the rows in view, the
// long value shows its beginning cut on a few rows, and its button copies
// it whole.
TEST(DialogHost, AllMetadataOfAHugeReplyLaysOutTheRowsInViewAndCopiesALongValueWhole) {
  ui::OmbrevalisApp app;
  app.state.docking = ui::docking::Workspace::default_workspace();
  app.gpu_check = [] { return ui::panels::notices::GpuCheck{true, true, std::nullopt}; };
  gui::testing::HarnessOptions o;
  o.size = gui::vec2(340, 560);
  gui::testing::Harness h(o, [&](gui::Ui& ui) {
    app.logic(ui.ctx());
    app.ui(ui);
  });
  h.ctx().set_texts_wanted(true);
  for (int i = 0; i < 4; ++i) h.step();
  std::string huge;
  for (std::size_t i = 0; huge.size() < (std::size_t{1} << 20); ++i) huge += "0123456789abcdef"[i % 16];
  json::Array xmp;
  xmp.push_back(json::Value(json::Object{{"name", json::Value("dc:description")}, {"value", json::Value(huge)}}));
  for (int i = 0; i < 20000; ++i)
    xmp.push_back(json::Value(json::Object{{"name", json::Value("x:p" + std::to_string(i))}, {"value", json::Value("v")}}));
  app.state.dialog = ui::state::Dialog{AllMetadata{
      "huge.jpg", "",
      std::make_shared<const json::Value>(json::Value(json::Object{{"exif", json::Value(json::Array{})},
                                                                   {"xmp", json::Value(std::move(xmp))}}))}};
  std::optional<gui::Rect> copy;
  std::size_t most = 0;
  for (int i = 0; i < 12; ++i) {
    h.step();
    std::size_t rows = 0;
    for (const auto& t : h.ctx().drawn_texts()) {
      if (t.text.starts_with("x:p")) ++rows;
      // The long value: its beginning only, cut with "…" on at most three rows.
      if (t.text.starts_with("0123")) {
        EXPECT_LE(t.text.size(), ui::dialogs::kWholeValueBytes + 3);
        EXPECT_LE(t.rows, 3u);
        EXPECT_TRUE(t.elided || t.text.ends_with("\u2026"));
      }
    }
    EXPECT_LT(rows, 60u) << "rows laid out in frame " << i;
    most = std::max(most, rows);
    for (const auto& [name, r] : app.widget_registry)
      if (name == "button:copyValue") copy = r;
  }
  EXPECT_GT(most, 3u) << "the rows in view are shown";
  ASSERT_TRUE(copy);
  h.click_at(copy->center());
  h.run();
  EXPECT_EQ(h.clipboard().size(), huge.size());
  EXPECT_TRUE(h.clipboard() == huge);
  // An inspection of the window tells the value as the dialog shows it,
  // not its megabyte again.
  ASSERT_TRUE(app.state.dialog);
  const json::Value told = app.state.dialog->to_value();
  const json::Value* fields = told.find("fields");
  const json::Value* metadata = fields ? fields->find("metadata") : nullptr;
  const json::Value* xmp_told = metadata ? metadata->find("xmp") : nullptr;
  ASSERT_TRUE(xmp_told && xmp_told->is_array()) << json::to_text(told).substr(0, 300);
  const json::Value* value = xmp_told->as_array().front().find("value");
  ASSERT_TRUE(value && value->is_string());
  EXPECT_EQ(value->as_string(), std::string(ui::dialogs::shown_value(huge)) + "\u2026");
  EXPECT_EQ(xmp_told->as_array().size(), 20001u);
}

}  // namespace
}  // namespace dialog_host_test
