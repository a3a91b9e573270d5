/*
 * Runs the text scanner over small C++ snippets held in memory as path and text pairs, and
 * compares what it collects with exact sets. The snippets are string data that the compiler never
 * parses as code, so they can use names declared nowhere; what matters is that they are written
 * the way the interface writes its code. One scan result is looked at from several sides: texts
 * that reach the lookup, literals shown without it, and tables or functions that choose by
 * language. Two small helpers flatten the maps of a result into sets of strings, so that a missing
 * entry and a surplus one both fail a comparison.
 */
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
  // A text under a context of its own is looked up, and needed, by its contextual key.
  ui.label(i18n::tr_ctx("paper orientation", "Landscape"));
  ui.label(i18n::tr_ctx("key name", kModes[z]));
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

// Covers the ways a literal can travel to `tr` within one panel: directly, through a choice, a
// parameter, a table, a returned value, a local variable or a struct member. The header in the
// panel matters too, since `Row` and `Window` are declared there while their values are written in
// the .cpp file.
TEST(TextScan, FollowsTextsToTheLookup) {
  // The places are kept beside the texts because the last two checks need them; the first compares
  // the texts alone.
  const SourceTexts texts = scan_texts(kPanel);
  std::set<std::string> found;
  for (const auto& [text, where] : texts) found.insert(text);
  // A context makes a key of its own. `kModes` is indexed both under plain `tr` and under "key
  // name", so "Fit" is wanted twice, as "Fit" and as "key name|Fit". "Landscape" is looked up only
  // under a context, so its plain form must not appear. "Grain Size" is wanted although nothing in
  // the panel hands `spec` to the lookup: the second value of a `ControlSpec` counts by itself.
  const std::set<std::string> want = {"Library",   "Turn Off",      "Turn On",     "Edited \u00B7 \"new\"",
                                      "Cancel",    "Presets",       "Fit",         "Fill",
                                      "Fit to Window", "Fill Window", "All Photos", "Picks",
                                      "Red",       "RGB",           "Low",         "High",
                                      "Help on",   "Help off",      "Help far",    "Copy Files",
                                      "Move Files", "Mode A",       "Mode B",      "Grain Size",
                                      "Window Title", "paper orientation|Landscape", "key name|Fit",
                                      "key name|Fill"};
  // Equality also guards against collecting too much. "Not translated" goes to a label without
  // `tr`, "cancel" and "red" are only compared, "button:cancel" and "copy" are ids, and
  // "other:heading" goes to the `heading` of another file, whose second parameter is an id. Any of
  // them in the result fails here.
  EXPECT_EQ(found, want);
  // Two calls lie between this literal and the lookup: `section` passes its title to `heading`,
  // which translates it. The place names `section`, the function called with the literal, and not
  // the last one in the chain.
  EXPECT_TRUE(texts.at("Presets").contains("ui/panels/demo.cpp:section"));
  // A table text names the translating call, then the table and the member. In {"picks", "Picks",
  // 2} the second value belongs to `label` by the order of the members of `Row`, so reordering
  // that struct changes which value is collected. A text that was not found makes `at` throw,
  // which also fails the test.
  EXPECT_TRUE(texts.at("Picks").contains("ui/panels/demo.cpp:tr<-kRows.label"));
}

// The label of "Find Missing Photos" passes through a constant, a `std::string` conversion, the
// template `spawn_job` in the header and `spawn_job_raw` in another .cpp file before it reaches
// `activity.start`. The kind travels beside it to the first argument of `start` and must stay out.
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
  // Both sides of the choice in `convert` count. The two other `start` calls there must add
  // nothing, as neither is made on `activity`: one is made on `app.session` itself, the other on
  // `guard`. The kinds "findMissing", "scan", "convert" and "export" are absent for the same
  // reason as any id.
  EXPECT_EQ(found, (std::set<std::string>{"Converting to DNG", "Looking for changes", "Exporting", "Find Missing Photos",
                                          "Scanning"}));
}

// untranslated_at: the literals shown without the lookup, each with the
// file and line it stands on.
std::set<std::string> untranslated_at(const SourceFiles& f) {
  std::set<std::string> out;
  // A place reads like "ui/dialogs/demo.cpp:7 (shown as given by …)". Cutting at the first space
  // leaves the file and line, so the tests don't depend on the wording of the explanation; this
  // needs paths without spaces. The text follows after one space of its own, so a literal that
  // starts with a space shows two.
  for (const auto& [text, where] : scan(f).untranslated)
    for (const std::string& w : where) out.insert(w.substr(0, w.find(' ')) + " " + text);
  return out;
}

// Drops the places, for tests that care only about which texts are collected. A text found in
// several places counts once.
std::set<std::string> texts_of(const SourceFiles& f) {
  std::set<std::string> out;
  for (const auto& [text, where] : scan(f).texts) out.insert(text);
  return out;
}

// Each shown literal stands on a known line of the snippet, so this test checks the reported line
// as well as the text.
TEST(TextScan, LiteralsShownAsGivenAreUntranslated) {
  // What the kit draws as it is given shows in English in every language:
  // a literal handed to it, directly or through a function, and the
  // pieces of a sentence built with `+` (which no catalog key can match).
  const SourceFiles f = {{"ui/dialogs/demo.cpp", R"cpp(
gui::Response note(gui::Ui& ui, std::string text, gui::Color32 colour) {
  return gui::widgets::label(ui, std::move(text), o);
}
void body(gui::Ui& ui, gui::Painter& p, OmbrevalisApp& app, bool on, int n) {
  gui::widgets::checkbox(ui, on, "Landscape");
  note(ui, "Raw photos as DNG.", colour);
  gui::on_hover_text(r, on ? "Stack — click to collapse (S)" : "Stack — click to expand (S)");
  p.text(at, gui::Align2::left_center(), "After", font, colour);
  row.button("Add " + std::to_string(n) + " to My Photos");
  app.toast_for(&ctx, "Library saved", 1.4);
  f.hint_text = std::string("Your Name");
  const std::vector<std::string> entries{paper, "A4", "Letter"};
  gui::combo_box(row, gui::Id("paper"), chosen, entries, 140);
  ui.label(i18n::tr(std::string(name) + " is not available yet"));
  // Translated, compared or written in each language: nothing to report.
  gui::widgets::checkbox(ui, on, std::string(i18n::tr("Filename captions")));
  if (name == "cancel") note(ui, i18n::tr("Cancel"), colour);
  note(ui, kVersions[static_cast<std::size_t>(i18n::language())], colour);
  note(ui, greeting(i18n::language()), colour);
}
constexpr std::array<std::string_view, 10> kVersions = {"Version", "版本", "版本", "バージョン", "Versão",
                                                        "Versión", "Version", "Версия", "Version", "Версія"};
std::string greeting(i18n::Locale l) {
  switch (l) {
    case i18n::Locale::De: return "Hallo";
    case i18n::Locale::Fr: return "Bonjour";
    case i18n::Locale::Ru: return "Привет";
    default: return "Hello";
  }
}
)cpp"}};
  EXPECT_EQ(untranslated_at(f), (std::set<std::string>{
                                    "ui/dialogs/demo.cpp:6 Landscape",
                                    "ui/dialogs/demo.cpp:7 Raw photos as DNG.",
                                    "ui/dialogs/demo.cpp:8 Stack — click to collapse (S)",
                                    "ui/dialogs/demo.cpp:8 Stack — click to expand (S)",
                                    "ui/dialogs/demo.cpp:9 After",
                                    "ui/dialogs/demo.cpp:10 Add ",
                                    "ui/dialogs/demo.cpp:10  to My Photos",
                                    "ui/dialogs/demo.cpp:11 Library saved",
                                    "ui/dialogs/demo.cpp:12 Your Name",
                                    "ui/dialogs/demo.cpp:13 A4",
                                    "ui/dialogs/demo.cpp:13 Letter",
                                    "ui/dialogs/demo.cpp:15  is not available yet",
                                }));
}

// Here the literals never meet `tr` in the snippets; the call or member that receives them
// decides. The folder counts as well: `std::unexpected` gives a text in ui/menus, but the one in
// ui/control adds nothing.
TEST(TextScan, RefusalsNoticesAndHistoryLabelsAreTexts) {
  // The window shows a command's refusal, an error toast, a notice and a
  // history step's label through the catalogs where it shows them; their
  // literals are texts, a template filled in counts as its template, and
  // what answers a control-channel client's wrong parameters is none.
  const SourceFiles f = {
      {"ui/menus/demo.cpp", R"cpp(
Result fail(std::string text) { return std::unexpected(std::move(text)); }
Result run(OmbrevalisApp& app, std::string_view id, const std::string& path) {
  if (!app.session.last_export) return fail("nothing exported yet — use Export…");
  if (bad) return fail(fill("Couldn't open the editor: {}", {why}));
  if (worse) return fail("nothing to open: " + why);
  if (!theme) return fail("view.theme: `theme` is required");
  if (!rect) return fail("rect must be [x,y,width,height]");
  if (!id) return fail("file.findMissing: give a folder");
  if (x) return std::unexpected(CommandError::ui("no photo selected"));
  app.toast_error(&ctx, "The export failed");
  app.notify(fill("Another program changed {}.", {name}), state::ToastKind::warning, "Sidecar changed elsewhere");
  args["label"] = json::Value("Edit Mask");
  return {};
}
)cpp"},
      {"ui/control/demo.cpp", R"cpp(
std::expected<int, std::string> size() { return std::unexpected(std::string("scale must be positive")); }
)cpp"},
      {"apps/ombrevalis/prefs.hpp", R"cpp(
struct SettingsRead { std::optional<std::string> notice; };
)cpp"},
      {"apps/ombrevalis/prefs.cpp", R"cpp(
#include "prefs.hpp"
SettingsRead read(const std::string& shown) {
  SettingsRead r;
  r.notice = ui::i18n::fill("The app settings ({}) couldn't be read.", {shown});
  notices.push_back(saved.error() + ". Kessimbra Veloro keeps trying.");
  return r;
}
)cpp"},
      {"engine/cmd/masks.cpp", R"cpp(
Availability has_history(const Session& s) { return s.steps ? Availability{} : refuse("nothing to undo"); }
R add(Session& s) { return commit(s, *a, std::move(copy), "Add Mask"); }
)cpp"}};
  // Three refusals passed to `fail` are left out: two open with a command's name and a colon, and
  // "rect must be [x,y,width,height]" describes a parameter. "nothing exported yet — use Export…"
  // goes through the same function and stays. `toast_error` makes its message a text, whereas the
  // literal given to `toast_for` in the test before is reported as untranslated.
  EXPECT_EQ(texts_of(f), (std::set<std::string>{"nothing exported yet — use Export…", "Couldn't open the editor: {}",
                                                "no photo selected", "The export failed",
                                                "Another program changed {}.", "Sidecar changed elsewhere", "Edit Mask",
                                                "The app settings ({}) couldn't be read.", "nothing to undo",
                                                "Add Mask"}));
  // Both are pieces joined with `+` to a value known only at run time. They are reported here and
  // are absent from the texts above, so a joined sentence can't pass as a catalog text.
  EXPECT_EQ(untranslated_at(f), (std::set<std::string>{"ui/menus/demo.cpp:6 nothing to open: ",
                                                       "apps/ombrevalis/prefs.cpp:6 . Kessimbra Veloro keeps trying."}));
}

// The position of the translated name among the bindings picks the value from each row: the second
// in the first loop, the first in the second. The row {"After", c, d} has no type written before
// it, yet must be read like the `std::tuple` row it follows.
TEST(TextScan, ListsWalkedInPlaceAreTables) {
  // A row's text of a list written in the loop itself: the soft-proof
  // intents {key, label}, the loupe's {label, view, image}.
  const SourceFiles f = {{"ui/panels/demo.cpp", R"cpp(
void intents(gui::Ui& ui) {
  for (const auto& [key, text] : {std::pair{"perceptual", "Perceptual"}, std::pair{"relative", "Relative"}})
    widgets::text_button(ui, key, i18n::tr(text), false);
  for (const auto& [label, half, img] : {std::tuple{"Before", a, b}, {"After", c, d}})
    p.text(at, gui::Align2::left_center(), std::string(i18n::tr(label)), font, colour);
}
)cpp"}};
  // The keys "perceptual" and "relative" must stay out, since their binding goes to the button as
  // an id and not to `tr`.
  EXPECT_EQ(texts_of(f), (std::set<std::string>{"Perceptual", "Relative", "Before", "After"}));
}

// Checks only `by_language`. The names expected follow the form of the code: a table gives its own
// name, a list inside a function or a function that switches gives the function's name with "()".
TEST(TextScan, TextsChosenByTheLanguageInTheCodeAreFound) {
  // Each way a file can hold the languages' own texts beside the catalogs,
  // and lists of ten that are no such table.
  struct Case {
    // Scanned as a whole file by itself, so it must hold everything the scanner needs to judge it.
    const char* code;
    const char* found;  // the place named, or none
  };
  // In the four tables to be found, entries two to four hold Chinese or Japanese characters, while
  // other rows may be plain Latin ("a", "b"). Ten entries alone are not enough, as `kDigits`
  // shows, nor are signs outside ASCII, as "ΔLOC" in `kSort` shows. `word` names three languages
  // beside texts; `chinese` names two and holds no text, and `of` names three but its literals are
  // ids it compares.
  const Case cases[] = {
      {R"cpp(constexpr std::array<std::string_view, 10> kMore = {"+{} more", "+{} 个", "+{} 個", "ほか{}件", "+{} a mais",
          "+{} más", "+{} weitere", "+{} ещё", "+{} de plus", "+{} ще"};)cpp", "ui/panels/demo.cpp kMore"},
      {R"cpp(std::string f() { return fill(pick({"{} Label", "{} 标签", "{}標籤", "{}のラベル", "Rótulo {}", "Etiqueta {}",
          "Farbmarkierung {}", "Метка: {}", "Étiquette {}", "Мітка: {}"}), {x}); })cpp", "ui/panels/demo.cpp f()"},
      {R"cpp(constexpr std::array<Row, 10> kRows = {{{"Preset: {}", "Reset {}"}, {"预设：{}", "重置{}"}, {"預設集：{}", "重設{}"},
          {"プリセット：{}", "{}をリセット"}, {"a", "b"}, {"c", "d"}, {"e", "f"}, {"Пресет: {}", "Сбросить: {}"}, {"g", "h"},
          {"i", "j"}}};)cpp", "ui/panels/demo.cpp kRows"},
      {R"cpp(constexpr std::array<Dates, 10> kDates = {{{"", ""}, {"{}年", "{}年{}月"}, {"{}年", "{}年{}月"},
          {"{}年", "{}年{}月"}, {"{}", "{}/{}"}, {"{}", "{:02}/{}"}, {"{}", "{:02}/{}"}, {"{}", "{:02}.{}"}, {"{}", "{:02}/{}"},
          {"{}", "{:02}.{}"}}};)cpp", "ui/panels/demo.cpp kDates"},
      {R"cpp(std::string_view word(Locale l) { switch (l) { case Locale::De: return "Foto"; case Locale::Fr: return "photo";
          case Locale::Ru: return "фото"; default: return "photo"; } })cpp", "ui/panels/demo.cpp word()"},
      {R"cpp(constexpr std::array<std::string_view, 10> kDigits = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};)cpp", nullptr},
      {R"cpp(constexpr std::array<std::string_view, 10> kSort = {"Name (A–Z)", "PRs", "Commits", "+LOC", "−LOC", "ΔLOC",
          "+Bin", "−Bin", "First", "Last"};)cpp", nullptr},
      {R"cpp(bool chinese() { return language() == Locale::ZhHans || language() == Locale::ZhHant; })cpp", nullptr},
      {R"cpp(void f() { ui.label(i18n::tr("Undo {}")); })cpp", nullptr},
      // The languages' own names, and a command naming each language.
      {R"cpp(constexpr std::array<std::pair<Locale, std::string_view>, 10> kNames{{{Locale::En, "English"},
          {Locale::ZhHans, "简体中文"}, {Locale::ZhHant, "繁體中文"}, {Locale::Ja, "日本語"}, {Locale::PtBr, "Português"},
          {Locale::Es, "Español"}, {Locale::De, "Deutsch"}, {Locale::Ru, "Русский"}, {Locale::Fr, "Français"},
          {Locale::Uk, "Українська"}}};)cpp", nullptr},
      {R"cpp(Locale of(std::string_view id) { if (id == "app.language.german") return Locale::De;
          if (id == "app.language.french") return Locale::Fr; return Locale::Ru; })cpp", nullptr},
  };
  for (const Case& c : cases) {
    // A fresh scan for each case keeps a table or function of one snippet from affecting the next,
    // although all use the same path.
    const ScanResult found = scan({{"ui/panels/demo.cpp", c.code}});
    // The null test comes before the string is built, because making a `std::string` from a null
    // pointer is undefined. The snippet is printed on failure, since the message would not
    // otherwise tell which case of the loop failed.
    EXPECT_EQ(found.by_language, c.found ? std::set<std::string>{c.found} : std::set<std::string>{}) << c.code;
  }
}

// Covers the four forms a quote can take in a source: escaped, adjacent, raw, and inside a
// character literal.
TEST(TextScan, LiteralsAreDecoded) {
  const SourceFiles f = {{"ui/x.cpp", "auto a = \"caf\\u00E9 \" \"\\x41\\n\"; auto b = R\"(raw \\n)\"; auto c = '\"';"}};
  // The first two literals join into one, with the space before the break kept: "café " and "A"
  // plus a line break. In the raw literal the backslash and the n stay two characters.
  EXPECT_EQ(literals(f), (std::set<std::string>{"caf\u00E9 A\n", "raw \\n"}));
}

}  // namespace
}  // namespace ui::i18n
