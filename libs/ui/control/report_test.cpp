#include <gtest/gtest.h>

#include <utility>

#include "engine/cmd/command.hpp"
#include "gui/context.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/control/control.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/menus/menus.hpp"

namespace {

// entry_of: the listing's entry of `id` of one kind (UI or engine).
const json::Value* entry_of(const json::Value& list, std::string_view id, bool ui_kind) {
  for (const auto& e : list.as_array()) {
    if (e.find("id")->as_string() == id && (e.find("ui") != nullptr) == ui_kind) return &e;
  }
  return nullptr;
}

TEST(ControlReport, CommandListingEngineFirstThenEveryUiRow) {
  ui::OmbrevalisApp app;
  const json::Value list = ui::control::all_commands(app);
  const auto& a = list.as_array();
  const std::size_t engine_count = app.session.commands().size();
  ASSERT_EQ(a.size(), engine_count + 170);
  for (std::size_t i = 0; i < engine_count; ++i) {
    ASSERT_EQ(a[i].find("ui"), nullptr) << i;
    ASSERT_TRUE(a[i].find("params")) << i;
  }
  const char* languages[] = {"english", "simplifiedChinese", "traditionalChinese", "japanese", "portuguese",
                             "french",  "spanish",           "german",             "russian",  "ukrainian"};
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(a[engine_count + i].find("id")->as_string(), std::string("app.language.") + languages[i]);
  }
  EXPECT_EQ(a[engine_count + 7].find("label")->as_string(), "Deutsch");
  EXPECT_EQ(json::to_text(*a[engine_count].find("menu")), R"(["Edit>Language"])");  // not split
  for (std::size_t i = engine_count; i < a.size(); ++i) {
    const auto& e = a[i];
    EXPECT_EQ(e.find("ui")->as_bool(), true);
    EXPECT_EQ(e.find("params"), nullptr);
    EXPECT_EQ(e.find("disabled_reason"), nullptr);
    EXPECT_EQ(e.find("menu")->as_array().size(), 1u);
  }
  const json::Value* dock = entry_of(list, "ui.dock", true);
  ASSERT_TRUE(dock);
  EXPECT_EQ(json::to_text(*dock->find("menu")), R"([""])");  // in no menu
}

TEST(ControlReport, ShortcutsFollowTheKeyMap) {
  struct Case {
    std::optional<std::string> keymap;  // none: no entry
    std::string want;                   // JSON of the shortcut member
  };
  const Case cases[] = {
      {std::nullopt, R"("Cmd+0")"},
      {"", "null"},
      {"Cmd+Shift+9", R"("Cmd+Shift+9")"},
      {"Nonsense+Key+", R"("Cmd+0")"},
  };
  for (const auto& c : cases) {
    ui::OmbrevalisApp app;
    if (c.keymap) app.state.settings.keymap["view.zoomFit"] = *c.keymap;
    const json::Value list = ui::control::all_commands(app);
    const json::Value* e = entry_of(list, "view.zoomFit", true);
    ASSERT_TRUE(e);
    EXPECT_EQ(json::to_text(*e->find("shortcut")), c.want) << c.keymap.value_or("<none>");
  }
  // A row without a default shows null.
  ui::OmbrevalisApp app;
  EXPECT_EQ(json::to_text(*entry_of(ui::control::all_commands(app), "app.language.german", true)->find("shortcut")),
            "null");
  // An engine command the user unbound shows null too.
  const auto& engine = app.session.commands();
  ASSERT_FALSE(engine.empty());
  std::string bound;
  for (const auto& info : engine) {
    if (info.to_json().find("shortcut") && !info.to_json().find("shortcut")->is_null()) {
      bound = info.id;
      break;
    }
  }
  if (!bound.empty()) {
    app.state.settings.keymap[bound] = "";
    EXPECT_TRUE(entry_of(ui::control::all_commands(app), bound, false)->find("shortcut")->is_null()) << bound;
  }
}

TEST(ControlReport, CommandsAreListedInEnglishWithTheProgramsShortcutsInEveryLanguage) {
  // Automation clients read the listing: a German run lists what an
  // English run lists, English labels and "Cmd+Z", where the menus say
  // "Rückgängig" and "Strg+Z".
  const auto listing = [] {
    ui::OmbrevalisApp app;
    std::string out;
    const json::Value all = ui::control::all_commands(app);
    for (const auto& e : all.as_array()) out += json::to_text(e) + "\n";
    return out;
  };
  const std::string english = listing();
  ui::i18n::set_language(ui::i18n::Locale::De);
  EXPECT_EQ(listing(), english);
  ui::OmbrevalisApp app;
  const json::Value list = ui::control::all_commands(app);
  const json::Value* undo = entry_of(list, "edit.undo", false);
  ASSERT_TRUE(undo);
  EXPECT_EQ(undo->find("label")->as_string(), "Undo");
  EXPECT_EQ(undo->find("shortcut")->as_string(), "Cmd+Z");
  EXPECT_EQ(entry_of(list, "app.showInFinder", true)->find("label")->as_string(), "Show in Finder");
  EXPECT_EQ(entry_of(list, "app.language.russian", true)->find("label")->as_string(), "Русский");
  // ui.menu.tree stays the listing in the user's language.
  gui::Context ctx;
  std::string tree;
  (void)ctx.run(gui::RawInput{}, [&](gui::Context& c) {
    const ui::control::Handled h = ui::control::handle(app, c, "ui.menu.tree", json::Value::object());
    tree = json::to_text(*h.reply());
  });
  EXPECT_NE(tree.find(R"("label":"Rückgängig")"), std::string::npos);
  EXPECT_NE(tree.find(R"("shortcut":"Strg+Z")"), std::string::npos);
  ui::i18n::set_language(ui::i18n::Locale::En);
}

TEST(ControlReport, InspectBeforeAnyViewDrew) {
  ui::OmbrevalisApp app;
  gui::Context ctx;
  json::Value report;
  gui::RawInput raw;
  raw.screen_rect = gui::Rect(gui::pos2(0, 0), gui::pos2(1280, 800));
  raw.viewport.native_pixels_per_point = 2.0f;
  (void)ctx.run(raw, [&](gui::Context& c) { report = ui::control::inspect(app, c); });
  const char* keys[] = {"active", "activeMask", "activity", "canvasRect", "copied", "dialog", "dragged", "export",
                        "faceScan", "fileDialogs", "frame", "hoverPreview", "hyphenation", "imageRect", "import", "inputPending", "libraryOpening", "libraryProblem", "loupe", "memory",
                        "message", "modelSetup", "notices", "perf", "pixelsPerPoint", "popup", "quitPrompt", "scan", "scroll", "selection", "status",
                        "tasks", "toasts", "tooltip", "ui", "unsaved", "wantsKeyboard", "widgetCount", "window"};
  ASSERT_EQ(report.as_object().size(), std::size(keys));
  for (const char* k : keys) EXPECT_TRUE(report.find(k)) << k;
  for (const char* k : {"canvasRect", "imageRect", "loupe", "active", "copied", "activeMask", "dialog", "dragged",
                        "libraryProblem", "quitPrompt", "tooltip"}) {
    EXPECT_TRUE(report.find(k)->is_null()) << k;
  }
  EXPECT_EQ(json::to_text(*report.find("scroll")), R"({"filmstrip":null,"grid":null})");
  EXPECT_EQ(json::to_text(*report.find("selection")), "[]");
  EXPECT_EQ(json::to_text(*report.find("toasts")), "[]");
  EXPECT_EQ(json::to_text(*report.find("notices")), "[]");
  EXPECT_EQ(json::to_text(*report.find("window")), "[1280.0,800.0]");
  EXPECT_EQ(json::to_text(*report.find("pixelsPerPoint")), "2.0");
  EXPECT_EQ(*report.find("widgetCount")->if_u64(), 0u);
  EXPECT_EQ(json::to_text(*report.find("inputPending")), "false");
  EXPECT_EQ(*report.find("frame")->if_u64(), 0u) << "no frame was drawn before the first";
  const json::Value& perf = *report.find("perf");
  for (const char* k : {"frameMs", "logicMs", "updateMs", "maxUpdateMs", "updateCpuMs", "maxUpdateCpuMs", "fps"}) {
    EXPECT_EQ(json::to_text(*perf.find(k)), "0.0") << k;
  }
  EXPECT_TRUE(report.find("ui")->is_object());

  // The scheduler's memory members are merged into the session's report.
  const json::Value mem = ui::control::memory(app);
  const json::Value sched = app.renderer.memory();
  ASSERT_TRUE(mem.is_object() && sched.is_object());
  for (const auto& [k, v] : sched.as_object()) EXPECT_EQ(*mem.find(k), v) << k;
  EXPECT_GT(mem.as_object().size(), sched.as_object().size());

  // Synthetic input that no frame has taken yet is reported until one has.
  app.injected.push_click(gui::pos2(10, 10), gui::PointerButton::Primary, {}, 1);
  (void)ctx.run(raw, [&](gui::Context& c) { report = ui::control::inspect(app, c); });
  EXPECT_EQ(json::to_text(*report.find("inputPending")), "true");
  for (int frame = 0; frame < 8; ++frame) {
    app.raw_input_hook(raw);
    (void)ctx.run(raw, [&](gui::Context&) {});
    raw.events.clear();
  }
  (void)ctx.run(raw, [&](gui::Context& c) { report = ui::control::inspect(app, c); });
  EXPECT_EQ(json::to_text(*report.find("inputPending")), "false");
  EXPECT_EQ(*report.find("frame")->if_u64(), 10u) << "ten frames were drawn before this one";
}

TEST(ControlReport, FrameRateIsSmoothedOverForwardSteps) {
  ui::OmbrevalisApp app;
  gui::Context ctx;
  struct Step {
    double time;  // the frame's input time, seconds
    double fps;   // the report's fps after it
  };
  const Step steps[] = {
      {0.0, 0.0},             // no step yet
      {0.1, 1.0},             // 0.1 × 10 frames a second
      {0.1, 1.0},             // no time passed: unchanged
      {0.05, 1.0},            // a clock that went back: unchanged
      {0.051, 0.9 + 24.0},    // 1000 a second, counted as 240
  };
  for (const auto& s : steps) {
    gui::RawInput raw;
    raw.time = s.time;
    json::Value report;
    (void)ctx.run(raw, [&](gui::Context& c) {
      app.logic(c);
      report = ui::control::inspect(app, c);
    });
    EXPECT_NEAR(*report.find("perf")->find("fps")->number(), s.fps, 1e-9) << s.time;
  }
}

}  // namespace

namespace {

json::Value inspect_at(ui::OmbrevalisApp& app, double time) {
  gui::Context ctx;
  gui::RawInput raw;
  raw.screen_rect = gui::Rect(gui::pos2(0, 0), gui::pos2(800, 600));
  raw.time = time;
  json::Value report;
  (void)ctx.run(raw, [&](gui::Context& c) { report = ui::control::inspect(app, c); });
  return report;
}

TEST(ControlReport, InspectNamesTheDialogTheToastsTheNoticesAndTheLibraryProblem) {
  ui::OmbrevalisApp app;
  ui::state::dialogs::Synchronize sync;
  sync.folder = "/photos/2024";
  sync.name = "2024";
  app.state.dialog = ui::state::Dialog{sync};
  app.state.toast = ui::state::Toast{"view.compare: not available yet", 16.0, std::nullopt,
                                     ui::state::ToastKind::error, 10.0};
  app.notify("The app settings were damaged", ui::state::ToastKind::warning, "Settings file problem");
  app.set_library_problem(ui::panels::library_problem::LibraryProblem::make("/photos/library", "it is locked by another Kessimbra Veloro"));
  app.dragged = std::vector<catalog::model::PhotoId>{catalog::model::PhotoId(4), catalog::model::PhotoId(2)};
  json::Value report = inspect_at(app, 12.5);
  EXPECT_EQ(json::to_text(*report.find("dragged")), "[4,2]");
  EXPECT_EQ(json::to_text(*report.find("dialog")),
            R"({"fields":{"counts":null,"disk":false,"folder":"/photos/2024","importNew":true,"name":"2024",)"
            R"("readMetadata":false,"relinkMoved":true,"removeMissing":false,"running":false},)"
            R"("kind":"synchronize","title":"Synchronize Folder"})");
  EXPECT_EQ(json::to_text(*report.find("toasts")),
            R"([{"age":2.5,"kind":"error","text":"view.compare: not available yet"}])");
  EXPECT_EQ(json::to_text(*report.find("notices")),
            R"([{"kind":"warning","text":"The app settings were damaged","title":"Settings file problem"}])");
  EXPECT_EQ(json::to_text(*report.find("libraryProblem")),
            R"({"changesAtRisk":false,"error":"it is locked by another Kessimbra Veloro","path":"/photos/library",)"
            R"("pendingImport":0,"persistent":false,"temporarySession":false,)"
            R"("text":"Changes are not saved: the library at /photos/library couldn't be opened: )"
            R"(it is locked by another Kessimbra Veloro"})");
  // A toast whose time is over is not shown (once a frame has drawn it: its
  // time runs from then).
  app.state.toast->drawn = true;
  EXPECT_EQ(json::to_text(*inspect_at(app, 16.0).find("toasts")), "[]");

  // Every kind of dialog reports its kind, its title and its fields.
  for (std::size_t i = 0; i < ui::state::kDialogKinds; ++i) {
    ui::state::Dialog::Kind kind;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((i == I ? (kind.emplace<I>(), 0) : 0), ...);
    }(std::make_index_sequence<ui::state::kDialogKinds>{});
    const json::Value v = ui::state::Dialog{kind}.to_value();
    EXPECT_FALSE(v.find("kind")->as_string().empty()) << i;
    EXPECT_TRUE(v.find("fields")->is_object()) << i;
  }
}

}  // namespace
