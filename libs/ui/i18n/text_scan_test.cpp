#include "ui/i18n/text_scan.hpp"

#include <gtest/gtest.h>

namespace ui::i18n {
namespace {

// A small panel written the way the interface writes its texts.
const SourceFiles kPanel = {
    {"ui/panels/demo.hpp", R"cpp(
#pragma once
namespace ui::panels::demo {
struct Row { std::string_view id; std::string_view label; int icon = 0; };
struct Window { std::string title; };
bool button(gui::Ui& ui, std::string_view id, std::string_view label);
}
)cpp"},
    {"ui/panels/demo.cpp", R"cpp(
#include "ui/panels/demo.hpp"
namespace ui::panels::demo {
namespace {
constexpr Row kRows[] = {{"photos", "All Photos", 1}, {"picks", "Picks", 2}};
constexpr std::array<std::string_view, 2> kModes = {"Fit", "Fill"};
std::string_view zoom_label(int z) { return z == 0 ? "Fit to Window" : "Fill Window"; }
// A heading handed on to the lookup: its callers' texts are translated.
void heading(gui::Ui& ui, std::string_view text) { label(ui, std::string(i18n::tr(text))); }
void section(gui::Ui& ui, std::string_view title) { heading(ui, title); }
}  // namespace
bool button(gui::Ui& ui, std::string_view id, std::string_view label) {
  return ui.button(std::string(i18n::tr(label)), id);
}
void draw(gui::Ui& ui, int z, bool on, std::string_view name) {
  ui.label(i18n::tr("Library"));
  ui.label(i18n::tr(on ? "Turn Off" : "Turn On"));
  ui.label(i18n::tr(i18n::language(), "Edited \u00B7 \"new\""));
  ui.label(i18n::tr(std::string(name) + " is not available yet"));  // built: no text of its own
  if (name == "cancel") ui.label("Not translated");
  button(ui, "button:cancel", "Cancel");
  section(ui, "Presets");
  ui.label(i18n::tr(kModes[z]));
  ui.label(i18n::tr(zoom_label(z)));
  for (const Row& row : kRows) ui.label(i18n::tr(row.label));
  ui.label(i18n::tr(channel == "red" ? "Red" : "RGB"));
  static const std::pair<std::string_view, std::string_view> kLevels[] = {{"low", "Low"}, {"high", "High"},};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& [value, label] = kLevels[i];
    button(ui, value, label);
  }
  std::string_view help = on ? "Help on" : "Help off";
  if (z > 2) help = "Help far";
  heading(ui, help);
  const struct {
    std::string_view id, text;
  } modes[] = {{"copy", "Copy Files"}, {"move", "Move Files"}};
  for (const auto& m : modes) button(ui, m.id, m.text);
  choices(ui, {{Mode::a, "Mode A"}, {Mode::b, "Mode B"}});
  const ControlSpec spec{"ui.grain", "Grain Size", Section::Effects, 0, 100, 25, 1, 0, {}};
  Window w;
  w.title = "Window Title";
  ui.label(i18n::tr(w.title));
}
void choices(gui::Ui& ui, const std::vector<std::pair<Mode, std::string_view>>& options) {
  for (const auto& [mode, text] : options) ui.label(i18n::tr(text));
}
}
)cpp"},
    {"ui/panels/other.cpp", R"cpp(
// Another file's own heading() takes no text: its callers are not followed.
void heading(gui::Ui& ui, std::string_view id) { ui.push_id(id); }
void other(gui::Ui& ui) { heading(ui, "other:heading"); }
)cpp"},
};

TEST(TextScan, FollowsTextsToTheLookup) {
  const SourceTexts texts = scan_texts(kPanel);
  std::set<std::string> found;
  for (const auto& [text, where] : texts) found.insert(text);
  const std::set<std::string> want = {"Library",   "Turn Off",      "Turn On",     "Edited \u00B7 \"new\"",
                                      "Cancel",    "Presets",       "Fit",         "Fill",
                                      "Fit to Window", "Fill Window", "All Photos", "Picks",
                                      "Red",       "RGB",           "Low",         "High",
                                      "Help on",   "Help off",      "Help far",    "Copy Files",
                                      "Move Files", "Mode A",       "Mode B",      "Grain Size",
                                      "Window Title"};
  EXPECT_EQ(found, want);
  EXPECT_TRUE(texts.at("Presets").contains("ui/panels/demo.cpp:section"));
  EXPECT_TRUE(texts.at("Picks").contains("ui/panels/demo.cpp:tr<-kRows.label"));
}

TEST(TextScan, JobLabelsGivenToTheActivityListAreTexts) {
  // The activity card shows a job's label translated: a label given to
  // activity.start, and one handed on to it through a function, count.
  const SourceFiles f = {
      {"ui/app/tasks.hpp", R"cpp(
std::expected<std::uint64_t, std::string> spawn_job_raw(OmbrevalisApp& app, std::string label, std::string_view kind);
template <class T>
std::expected<std::uint64_t, std::string> spawn_job(OmbrevalisApp& app, std::string label, std::string_view kind) {
  return spawn_job_raw(app, std::move(label), kind);
}
)cpp"},
      {"ui/app/tasks.cpp", R"cpp(
#include "ui/app/tasks.hpp"
std::expected<std::uint64_t, std::string> spawn_job_raw(OmbrevalisApp& app, std::string label, std::string_view kind) {
  auto guard = app.session.activity.start(kind, label, engine::activity::CancelMode::none());
  return guard.id();
}
)cpp"},
      {"ui/app/jobs.cpp", R"cpp(
#include "ui/app/tasks.hpp"
constexpr std::string_view FIND_TASK = "Find Missing Photos";
void find(OmbrevalisApp& app) { tasks::spawn_job<Plan>(app, std::string(FIND_TASK), "findMissing"); }
void other(OmbrevalisApp& app) {
  std::string label = "render";  // another function's variable of that name is no constant
  use(label);
}
void more(OmbrevalisApp& app, std::string label) { tasks::spawn_job<Plan>(app, std::string("Scanning"), "scan"); }
void convert(OmbrevalisApp& app) {
  tasks::spawn_job<Written>(app, "Converting to DNG", "convert");
  auto g = app.session.activity.start("export", scan ? "Looking for changes" : "Exporting", CancelMode::none());
  app.session.start("not a job", "the session's own start", 1);
  guard.start("kind", "a guard's start, no activity");
}
)cpp"}};
  std::set<std::string> found;
  for (const auto& [text, where] : scan_texts(f)) found.insert(text);
  EXPECT_EQ(found, (std::set<std::string>{"Converting to DNG", "Looking for changes", "Exporting", "Find Missing Photos",
                                          "Scanning"}));
}

TEST(TextScan, LiteralsAreDecoded) {
  const SourceFiles f = {{"ui/x.cpp", "auto a = \"caf\\u00E9 \" \"\\x41\\n\"; auto b = R\"(raw \\n)\"; auto c = '\"';"}};
  EXPECT_EQ(literals(f), (std::set<std::string>{"caf\u00E9 A\n", "raw \\n"}));
}

}  // namespace
}  // namespace ui::i18n
