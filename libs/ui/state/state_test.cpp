/*
 * Checks the text and value forms of UiState and AppSettings, the clean-up of a state that was
 * read, and the JSON arguments that dialogs build. The state tests mostly go in a circle: build or
 * parse a state, write it with pretty(), read it back with deserialize() and compare texts. Error
 * messages are compared word for word, so rewording one in the reader breaks a table here. A fresh
 * or freshly read state takes its language from the environment, so tests that depend on it hold a
 * Language guard while they run.
 */
#include "base/testing.hpp"
#include "ui/state/state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

namespace ui::state {
namespace {

// Lies in the source tree rather than the build tree, so a golden file rewritten by the first test
// shows up as a change to the sources.
const std::string kGolden = base::testing::source_dir().string() + "/libs/ui/testdata/ui_default.json";

// For input that is well formed JSON. A check that expects the parser itself to fail calls
// json::parse directly, as the deep nesting one does.
json::Value parsed(std::string_view text) { return json::parse(text).value(); }

// Folds success into the text "(ok)", so one table column can hold both accepted inputs and exact
// error messages.
std::string read_error(std::string_view text) {
  auto r = UiState::deserialize(parsed(text));
  return r ? std::string("(ok)") : r.error();
}

// The environment's language for the duration of a test.
class Language {
 public:
  // A null tag unsets the variable, which is how a test asks for the language used when the
  // environment names none.
  explicit Language(const char* tag) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the environment changes.
    if (const char* old = std::getenv("OMBREVALIS_LANGUAGE")) old_ = old;
    if (tag)
      ::setenv("OMBREVALIS_LANGUAGE", tag, 1);
    else
      ::unsetenv("OMBREVALIS_LANGUAGE");
  }
  // Puts back the earlier value, or unsets the variable if there was none, so the tests don't
  // depend on the order they run in.
  ~Language() {
    if (old_)
      ::setenv("OMBREVALIS_LANGUAGE", old_->c_str(), 1);
    else
      ::unsetenv("OMBREVALIS_LANGUAGE");
  }

 private:
  // Empty when the variable was not set at all, which the destructor keeps apart from a variable
  // set to an empty string.
  std::optional<std::string> old_;
};

TEST(UiStateJson, DefaultFileByteForByte) {
  Language en(nullptr);
  UiState s = UiState::default_state();
  std::string text = s.pretty().value();
  // With the update variable set, the golden file is rewritten and then compared with itself. The
  // temporary stream closes at the end of this statement, so the text is on disk before the next
  // line opens the file.
  if (std::getenv("OMBREVALIS_UPDATE_GOLDEN")) std::ofstream(kGolden, std::ios::binary) << text;
  std::ifstream in(kGolden, std::ios::binary);
  ASSERT_TRUE(in) << kGolden;
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(text, golden.str());

  // The same content as a value, which holds the language too; 69 keys,
  // no older key. The file leaves out a language nobody chose.
  json::Value v = s.to_value().value();
  // The count guards against a field being added to or dropped from the writer unnoticed; a new
  // field has to change it here and in the array lists of the next test.
  EXPECT_EQ(v.as_object().size(), 69u);
  EXPECT_TRUE(v.find("language"));
  // Taking the language out of a copy must leave exactly what the text holds, which proves that
  // to_value() and pretty() differ in that one key.
  json::Value without = v;
  without.as_object().erase("language");
  EXPECT_EQ(without, parsed(text));
  EXPECT_FALSE(v.find("collapsedSidebar"));
  EXPECT_EQ(text.substr(0, 20), "{\n  \"docking\": null,");
  EXPECT_NE(text.find("\"settings\": {\n    \"libraryPath\": \"\""), std::string::npos);
  // The text ends at the closing brace, with no newline after it.
  EXPECT_EQ(text.back(), '}');

  // Run-time members never reach the text.
  s.dialog = Dialog{dialogs::About{}};
  // The dialog, toast and light setting are given values here so that a writer which picked one of
  // them up would change the text.
  s.toast = Toast{"hello", 4.0, std::nullopt};
  s.lights = LightsOut::dim;
  EXPECT_EQ(s.pretty().value(), text);
}

TEST(UiStateJson, CompoundValuesAndRoundTrip) {
  Language en(nullptr);
  UiState s = UiState::default_state();
  // Makes the text carry a language key, to match the array form below, which passes a language
  // too.
  s.languageChosen = true;
  s.renamingComponent = RenamingComponent{2, 1, "Sky \"top\""};
  s.cropDefaultAspect = parsed(R"({"ratio": [3, 2], "orient": "auto"})");
  s.docking = ui::docking::Workspace::default_workspace();
  s.zoom = Zoom::percent(200);
  s.leftWidth = 301.5f;
  // The two bindings are given in reverse alphabetical order; the text is expected to list
  // app.settings first, so the order of insertion doesn't show in the file.
  s.settings.keymap = {{"view.zoomIn", "Cmd+="}, {"app.settings", "Cmd+,"}};
  std::string text = s.pretty().value();
  EXPECT_NE(text.find("\"renamingComponent\": [\n    2,\n    1,\n    \"Sky \\\"top\\\"\"\n  ],"), std::string::npos);
  // The value was parsed with ratio before orient but is written with orient first, as object keys
  // come out sorted.
  EXPECT_NE(text.find("\"cropDefaultAspect\": {\n    \"orient\": \"auto\",\n    \"ratio\": [\n      3,"),
            std::string::npos);
  EXPECT_LT(text.find("app.settings"), text.find("view.zoomIn"));
  auto back = UiState::deserialize(parsed(text));
  ASSERT_TRUE(back) << back.error();
  // Comparing the texts covers the written fields at once; the two checks after it name the
  // compound members most easily lost in reading.
  EXPECT_EQ(back->pretty().value(), text);
  EXPECT_EQ(back->renamingComponent, s.renamingComponent);
  EXPECT_EQ(back->docking, s.docking);

  // The array form: 70 values in field order (the older key at 37).
  json::Array fields;
  const json::Value obj = s.to_value().value();
  // The array form has no names, so this order is the format itself: moving a field in the reader
  // would put values into the wrong members. The first list holds 37 keys, for indexes 0 to 36.
  for (const char* key : {"docking", "language", "view", "leftPanel", "right", "leftWidth", "rightWidth", "presets",
                          "presetThumbs", "filmstrip", "zoom", "pan", "clickZoom", "beforeAfter", "thumbSize",
                          "openSections", "openFlyouts", "singlePanel", "showClipping", "histogram", "softProof",
                          "proof", "proofPaperInk", "maskOverlay", "maskOverlayMode", "maskOverlayColor",
                          "maskOverlayOpacity", "maskPins", "maskOverlayAll", "cropOverlayOrient", "cropOverlay",
                          "cropDefaultAspect", "showFilenames", "gridInfo", "showCounts", "faceBoxes", "sidebar"})
    fields.push_back(*obj.find(key));
  // Added by hand at index 37, since to_value() no longer writes this key. With the 32 keys of the
  // second list that makes 37 + 1 + 32 = 70.
  fields.push_back(json::Value(json::Array{json::Value("keywords")}));
  for (const char* key :
       {"hiddenLocations", "search", "renamingComponent", "curveChannel", "mixerMode", "gradingMode", "tool",
        "brushSize", "brushFeather", "brushFlow", "brushErase", "brushAutoMask", "removeSize", "removeFeather",
        "removeOpacity", "pointColor", "pointColorVisualize", "hdrVisualize", "eye", "eyePet", "visualizeSpots",
        "spotsThreshold", "filterBar", "localRoots", "autoAdvance", "fullscreen", "secondWindow", "keywordingView",
        "keywordListOpen", "infoOverlay", "navigator", "settings"})
    fields.push_back(*obj.find(key));
  ASSERT_EQ(fields.size(), 70u);
  auto from_array = UiState::deserialize(json::Value(fields));
  ASSERT_TRUE(from_array) << from_array.error();
  // The texts agree although the array carried the older key, because that key is read into its
  // member but not written out.
  EXPECT_EQ(from_array->pretty().value(), text);
  EXPECT_EQ(from_array->collapsedSidebar, std::vector<std::string>{"keywords"});
  // One value more than there are fields is an error, not something to skip, unlike an unknown key
  // in an object.
  fields.push_back(json::Value(true));
  auto too_long = UiState::deserialize(json::Value(fields));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "invalid length 71, expected fewer elements in array");
}

TEST(UiStateJson, ReaderTexts) {
  Language en(nullptr);
  struct Case {
    const char* input;
    const char* result;
  };
  // Unknown keys are skipped, and names are case-sensitive, so "LeftWidth" with a bad value
  // passes. Numbers are strict: 2.0 is not a u32 although it is whole, and 300 is the right type
  // but out of range for a u8. In the row with both leftWidth and brushSize wrong, the error is
  // about brushSize, although leftWidth stands first in the text.
  const Case cases[] = {
      {R"({})", "(ok)"},
      {R"({"LeftWidth": "x", "other": [1, {"a": null}]})", "(ok)"},
      {R"({"docking": null, "renamingComponent": null, "cropDefaultAspect": null, "sidebar": 5})", "(ok)"},
      {R"({"collapsedSidebar": 5})", "invalid type: integer `5`, expected a sequence"},
      {R"({"openSections": ["a", 1]})", "invalid type: integer `1`, expected a string"},
      {R"({"language": null})", "invalid type: null, expected a string"},
      {R"({"language": "xx"})", "unknown language \"xx\""},
      {R"({"histogram": null})", "invalid type: null, expected a boolean"},
      {R"({"clickZoom": 2.0})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"cropOverlayOrient": 300})", "invalid value: integer `300`, expected u8"},
      {R"({"eye": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"pan": [1]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"pan": [1, 2, 3]})", "invalid length 3, expected fewer elements in array"},
      {R"({"maskOverlayColor": [1, 2]})", "invalid length 2, expected an array of length 3"},
      {R"({"maskOverlayColor": [256, 0, 0]})", "invalid value: integer `256`, expected u8"},
      {R"({"renamingComponent": [1, 2]})", "invalid length 2, expected a tuple of size 3"},
      {R"({"renamingComponent": [1, 2, "a", 4]})", "invalid length 4, expected fewer elements in array"},
      {R"({"leftPanel": "true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"leftWidth": "x", "brushSize": true})", "invalid type: boolean `true`, expected f32"},
      {R"({"view": "loupe"})",
       "unknown variant `loupe`, expected one of `photoGrid`, `squareGrid`, `detail`, `compare`, `survey`, "
       "`reference`, `people`"},
      {R"({"proof": {"space": "cmyk"}})",
       "unknown variant `cmyk`, expected one of `srgb`, `displayP3`, `adobeRgb`, `proPhoto`, `rec2020`"},
      {R"({"settings": 3})", "invalid type: integer `3`, expected struct AppSettings"},
      {R"({"docking": {"hidden": [["sidebar", {}]]}})",
       "unknown variant `sidebar`, expected one of `canvas`, `library`, `tools`, `presets`"},
      {R"("x")", "invalid type: string \"x\", expected struct UiState"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.input), c.result) << c.input;

  // The older key still fills its member when read, and is gone from the next text written.
  auto s = UiState::deserialize(parsed(R"({"leftWidth": 300, "collapsedSidebar": ["keywords"]})")).value();
  EXPECT_EQ(s.leftWidth, 300.0f);
  EXPECT_EQ(s.collapsedSidebar, std::vector<std::string>{"keywords"});
  EXPECT_EQ(s.pretty().value().find("collapsedSidebar"), std::string::npos);

  // A docking value nested far beyond the JSON layer's limit is refused.
  std::string deep = R"({"docking": {"layout": {"root": )";
  // Opens 100000 levels without closing them. The parser has to stop at its depth limit, so the
  // error is about recursion and not about the missing end, and deserialize() isn't reached.
  for (int i = 0; i < 100000; ++i) deep += R"({"Split": {"first": )";
  auto deep_value = json::parse(deep);
  ASSERT_FALSE(deep_value);
  EXPECT_NE(deep_value.error().message().find("recursion limit exceeded"), std::string::npos);
}

TEST(UiStateJson, TheFileRecordsALanguageOnlyWhenChosen) {
  // Until the user chooses a language, the file names none and each start
  // takes OMBREVALIS_LANGUAGE again; once chosen, it is the file's.
  std::string text;
  {
    // Each guard lives in its own block and restores the environment before the next one starts,
    // as if the program were started again under another language.
    Language de("de");
    UiState s = UiState::default_state();
    EXPECT_EQ(s.language, ui::i18n::Locale::De);
    text = s.pretty().value();
    EXPECT_EQ(text.find("\"language\""), std::string::npos) << text.substr(0, 60);
    // The value form names the language in use even when the text leaves it out.
    EXPECT_EQ(s.to_value()->find("language")->as_string(), "de");
  }
  {
    Language fr("fr_FR.UTF-8");
    auto read = UiState::deserialize(parsed(text));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->language, ui::i18n::Locale::Fr);
    EXPECT_FALSE(read->languageChosen);
    // Both members are set together: the language is the value, and languageChosen decides whether
    // the text records it.
    read->language = ui::i18n::Locale::Ja;
    read->languageChosen = true;
    text = read->pretty().value();
    EXPECT_NE(text.find("\"language\": \"ja\""), std::string::npos);
  }
  // A third language in the environment shows that the answer comes from the file, and not from a
  // match between the two.
  Language ru("ru");
  auto again = UiState::deserialize(parsed(text));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->language, ui::i18n::Locale::Ja);
  EXPECT_TRUE(again->languageChosen);
}

TEST(UiStateJson, LanguageAndArrays) {
  {
    Language de("de_DE.UTF-8");
    EXPECT_EQ(UiState::deserialize(parsed("{}"))->language, ui::i18n::Locale::De);
    // An empty array is accepted as a state with no field given, just like an empty object, and
    // takes the environment's language too.
    EXPECT_EQ(UiState::deserialize(parsed("[]"))->language, ui::i18n::Locale::De);
    EXPECT_EQ(UiState::deserialize(parsed(R"({"language": "fr"})"))->language, ui::i18n::Locale::Fr);
  }
  Language en(nullptr);
  // A short array fills the first fields in order, here docking, language and view. The rest keep
  // their defaults, such as the left width of 268.
  auto three = UiState::deserialize(parsed(R"([null, "ja", "compare"])"));
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(three->language, ui::i18n::Locale::Ja);
  EXPECT_EQ(three->view, ViewMode::compare);
  EXPECT_EQ(three->leftWidth, 268.0f);
  EXPECT_EQ(UiState::deserialize(parsed("[]"))->pretty().value(), UiState::default_state().pretty().value());
}

TEST(UiStateUpkeep, Sanitized) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float thumb, left, right, brush;
    float want_thumb, want_left, want_right, want_brush;
  };
  // The limits shown are 90 to 480 for thumbnails, 200 to 480 for the left width, 250 to 520 for
  // the right one and 0.002 to 0.5 for the brush. Infinity takes the upper limit for thumbnails
  // and brush, but a width that isn't finite goes back to its default, 268 or 270.
  const Case cases[] = {
      {50, 150, 100, 0, 90, 200, 250, 0.002f},
      {1000, 600, 1000, 2, 480, 480, 520, 0.5f},
      {220, 300, 300, 0.1f, 220, 300, 300, 0.1f},
      {inf, inf, -inf, inf, 480, 268, 270, 0.5f},
      {90, nan, nan, 0.04f, 90, 268, 270, 0.04f},
  };
  for (const auto& c : cases) {
    UiState s = UiState::default_state();
    s.thumbSize = c.thumb;
    s.leftWidth = c.left;
    s.rightWidth = c.right;
    s.brushSize = c.brush;
    // sanitized() is called on a moved-from expression and hands back the cleaned state, so the
    // result is what the checks look at, not s.
    UiState out = std::move(s).sanitized();
    EXPECT_EQ(out.thumbSize, c.want_thumb) << c.thumb;
    EXPECT_EQ(out.leftWidth, c.want_left) << c.left;
    EXPECT_EQ(out.rightWidth, c.want_right) << c.right;
    EXPECT_EQ(out.brushSize, c.want_brush) << c.brush;
  }

  // A number beyond the 32-bit range reads as infinity; the clean-up turns it
  // into something that can be written back and read again.
  auto big = UiState::deserialize(parsed(
      R"({"leftWidth": 1e300, "thumbSize": 1e300, "brushSize": 1e300, "brushFlow": -1e300, "pan": [1e300, 0.25],
          "zoom": {"percent": 1e300}, "fullscreen": true, "collapsedSidebar": ["keywords", "nope"],
          "settings": {"previewLimit": 2048}})"));
  ASSERT_TRUE(big) << big.error();
  // An open dialog is added by hand, since a text can't supply one, to show that the clean-up
  // closes it.
  big->dialog = Dialog{dialogs::WhatsNew{}};
  UiState s = std::move(*big).sanitized();
  EXPECT_EQ(s.leftWidth, 268.0f);
  EXPECT_EQ(s.thumbSize, 480.0f);
  EXPECT_EQ(s.brushSize, 0.5f);
  // Minus infinity becomes 60 here and not a lower limit, in the way the panel widths fall back.
  EXPECT_EQ(s.brushFlow, 60.0f);
  // The two halves of the pan are repaired separately: the infinite one becomes 0.5 and the good
  // 0.25 stays.
  EXPECT_EQ(s.pan, (std::pair{0.5f, 0.25f}));
  EXPECT_EQ(s.zoom, Zoom::fit());
  EXPECT_FALSE(s.fullscreen);
  EXPECT_FALSE(s.dialog);
  // The clean-up moves the older list into the sidebar's sections and empties it. "keywords" ends
  // up as the one collapsed section, and the unknown "nope" is dropped without an error.
  EXPECT_TRUE(s.collapsedSidebar.empty());
  for (const auto& e : s.sidebar.sections) EXPECT_EQ(e.collapsed, e.id == ui::sidebar::SidebarSection::keywords);
  // 2048 is not one of the limits accepted in the loop below, so it becomes 0 instead of the
  // nearest one.
  EXPECT_EQ(s.settings.previewLimit, 0u);
  // The point of the clean-up: after it, the state can be written and the result read again, with
  // no infinity left to spoil the text.
  EXPECT_TRUE(UiState::deserialize(parsed(s.pretty().value())));

  for (std::uint32_t limit : {0u, 1600u, 2560u, 3840u, 5120u}) {
    UiState t = UiState::default_state();
    t.settings.previewLimit = limit;
    EXPECT_EQ(std::move(t).sanitized().settings.previewLimit, limit);
  }
  struct View {
    StartupView startup;
    ViewMode want;
  };
  // The startup setting replaces the stored view, except for StartupView::last, which leaves the
  // view the state was saved with.
  for (auto [startup, want] : {View{StartupView::grid, ViewMode::photoGrid}, View{StartupView::last, ViewMode::compare},
                               View{StartupView::detail, ViewMode::detail}}) {
    UiState t = UiState::default_state();
    t.view = ViewMode::compare;
    t.settings.startupView = startup;
    EXPECT_EQ(std::move(t).sanitized().view, want);
  }

  // The same rules on the helper alone: a finite width goes to the nearest limit, so 100 gives
  // 200, while NaN and minus infinity give the side's default.
  EXPECT_EQ(PanelWidth::clamp(LEFT, std::numeric_limits<float>::quiet_NaN()), 268.0f);
  EXPECT_EQ(PanelWidth::clamp(LEFT, 100), 200.0f);
  EXPECT_EQ(PanelWidth::clamp(LEFT, 300), 300.0f);
  EXPECT_EQ(PanelWidth::clamp(RIGHT, -inf), 270.0f);
}

TEST(UiStateUpkeep, SectionsAndFlyouts) {
  using List = std::vector<std::string>;
  UiState s;
  // With singlePanel on, opening a section closes the others, but closing one leaves the rest
  // open. The list order is the order of opening.
  s.singlePanel = true;
  s.openSections = {"light", "color"};
  s.toggle_section("detail");
  EXPECT_EQ(s.openSections, List{"detail"});
  s.openSections = {"light", "color"};
  s.toggle_section("light");
  EXPECT_EQ(s.openSections, List{"color"});
  s.singlePanel = false;
  s.openSections = {"light", "color"};
  s.toggle_section("detail");
  EXPECT_EQ(s.openSections, (List{"light", "color", "detail"}));
  // A list that holds a name twice loses both entries on one toggle, so the section is really
  // closed afterwards.
  s.openSections = {"light", "color", "light"};
  s.toggle_section("light");
  EXPECT_EQ(s.openSections, List{"color"});
  // Names are compared by case: "Color" doesn't close "color" but is added beside it.
  s.toggle_section("Color");
  EXPECT_EQ(s.openSections, (List{"color", "Color"}));

  EXPECT_FALSE(s.flyout_open("hsl"));
  // Flyouts pay no heed to singlePanel; "hsl" opens beside "a".
  s.singlePanel = true;
  s.openFlyouts = {"a"};
  s.toggle_flyout("hsl");
  EXPECT_EQ(s.openFlyouts, (List{"a", "hsl"}));
  EXPECT_TRUE(s.flyout_open("hsl"));
  s.toggle_flyout("hsl");
  EXPECT_EQ(s.openFlyouts, List{"a"});
}

TEST(AppSettingsJson, DefaultsAndReading) {
  auto read = [](std::string_view text) { return json::from_value<AppSettings>(parsed(text)); };
  EXPECT_EQ(read("{}").value(), AppSettings{});
  EXPECT_EQ(json::from_text<AppSettings>(json::to_text(AppSettings{})).value(), AppSettings{});
  EXPECT_EQ(read("[]").value(), AppSettings{});

  // An empty object is filled from EditFile's own defaults and gives tiff, whereas a missing key
  // keeps the default of AppSettings, which is psd for this member. The two must not be merged.
  auto only = read(R"({"fendrylaxeFile": {}})").value();
  EXPECT_EQ(only.fendrylaxeFile, (EditFile{EditFormat::tiff, EditSpace::adobeRgb, 16}));
  EXPECT_EQ(only.externalFile, (EditFile{EditFormat::tiff, EditSpace::adobeRgb, 16}));
  EXPECT_EQ(AppSettings{}.fendrylaxeFile, (EditFile{EditFormat::psd, EditSpace::adobeRgb, 16}));
  EXPECT_EQ(UiState::deserialize(parsed("{}"))->settings.fendrylaxeFile.format, EditFormat::psd);

  EXPECT_EQ(read(R"({"favoriteThemes": ["midnight", "silver"], "x": {"y": 1}})")->favoriteThemes,
            (std::vector<std::string>{"midnight", "silver"}));
  EXPECT_TRUE(read(R"({"favoriteThemes": []})")->favoriteThemes.empty());
  // Unknown keys are not carried along: reading and writing settings loses them.
  EXPECT_EQ(json::to_text(read(R"({"x": 1})").value()).find("\"x\""), std::string::npos);

  struct Case {
    const char* input;
    const char* error;
  };
  // The elements of an array are read before its length is judged: four nulls fail on the first
  // null, while three good values and a fourth fail on the length. The last row holds 20
  // acceptable fields and one too many.
  const Case cases[] = {
      {R"({"favoriteThemes": ["paper", "paper"]})", "unknown or duplicate favorite theme"},
      {R"({"favoriteThemes": ["Paper"]})", "unknown or duplicate favorite theme"},
      {R"({"favoriteThemes": "paper"})", "invalid type: string \"paper\", expected a sequence"},
      {R"({"favoriteThemes": [1]})", "invalid type: integer `1`, expected a string"},
      {R"({"previewLimit": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"previewLimit": 1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"keymap": {"a": 1}})", "invalid type: integer `1`, expected a string"},
      {R"({"keymap": []})", "invalid type: sequence, expected a map"},
      {R"({"externalFile": "tiff"})", "invalid type: string \"tiff\", expected struct EditFile"},
      {R"({"externalFile": [null, null, null, null]})", "invalid type: null, expected string or map"},
      {R"({"externalFile": ["tiff", "srgb", 8, 1]})", "invalid length 4, expected fewer elements in array"},
      {R"({"gridBadges": "sometimes"})", "unknown variant `sometimes`, expected one of `auto`, `always`, `never`"},
      {"[\"\", [], \"last\", true, true, 0, \"\", {}, \"\", {}, 0, true, true, \"auto\", {}, \"dark\", \"charcoal\", "
       "\"silver\", [], \"\", 1]",
       "invalid length 21, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto r = read(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().message(), c.error) << c.input;
  }
  // Reading takes a limit as it stands; bringing it to one of the offered values is left to
  // sanitized().
  EXPECT_EQ(read(R"({"previewLimit": 1000})")->previewLimit, 1000u);
}

TEST(AppSettingsJson, EditFileParams) {
  EXPECT_EQ(AppSettings{}.externalFile.params(), parsed(R"({"format": "tiff", "colorSpace": "adobeRgb", "bitDepth": 16})"));
  auto twelve = json::from_value<EditFile>(parsed(R"({"format": "psd", "colorSpace": "srgb", "bitDepth": 12})")).value();
  EXPECT_EQ(twelve.bitDepth, 12);
  // The stored depth stays 12, but the parameters hold 16; a depth of 8 goes through as 8.
  EXPECT_EQ(twelve.params(), parsed(R"({"format": "psd", "colorSpace": "srgb", "bitDepth": 16})"));
  EXPECT_EQ((EditFile{EditFormat::tiff, EditSpace::proPhoto, 8}).params()["bitDepth"], json::Value(8));
}

TEST(Dialogs, KindsAndCopies) {
  static_assert(kDialogKinds == 37);
  Dialog preset = Dialog::create_preset();
  // The index follows from the position of the kind in the dialog's list, so inserting a kind
  // before this one changes it.
  EXPECT_EQ(preset.index(), 23u);
  const auto* cp = preset.get<dialogs::CreatePreset>();
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->name, "");
  EXPECT_EQ(cp->group, "User Presets");
  EXPECT_EQ(cp->groups, (std::vector<std::string>{"profile", "treatment", "whiteBalance", "light", "toneCurve",
                                                  "color", "colorMixer", "colorGrading", "effects", "vignette",
                                                  "grain", "detail", "optics", "geometry", "lensBlur",
                                                  "calibration"}));
  EXPECT_EQ(preset.title(), "Create Preset");

  Dialog prompt{dialogs::Prompt{"Rename", "Name", "  Trip  ", "album.rename", "name", parsed(R"({"id": 3, "more": {"a": [1]}})")}};
  Dialog copy = prompt.clone();
  EXPECT_EQ(copy, prompt);
  // The copy is changed and the first dialog looked at, because a shared payload would still pass
  // the equality check above.
  copy.get<dialogs::Prompt>()->text = "other";
  EXPECT_EQ(prompt.get<dialogs::Prompt>()->text, "  Trip  ");
  // The typed text is trimmed and added under the prompt's key, beside the arguments it was given.
  // With a null value for those, the result holds the key alone.
  EXPECT_EQ(prompt.get<dialogs::Prompt>()->arguments(), parsed(R"({"id": 3, "more": {"a": [1]}, "name": "Trip"})"));
  EXPECT_EQ(prompt.title(), "Rename");
  EXPECT_EQ((dialogs::Prompt{"", "", "x", "c", "k", json::Value()}).arguments(), parsed(R"({"k": "x"})"));

  ui::dialogs::import::ImportDialog form;
  form.sources = {"/a"};
  Dialog import{dialogs::ImportPhotos{Boxed<ui::dialogs::import::ImportDialog>(form)}};
  Dialog import_copy = import.clone();
  // The form sits behind a Boxed pointer, so this proves that cloning copies what it points to and
  // not the pointer.
  import_copy.get<dialogs::ImportPhotos>()->form->sources.clear();
  EXPECT_EQ(import.get<dialogs::ImportPhotos>()->form->sources, std::vector<std::string>{"/a"});

  SyncCounts a, b;
  b.folderMissing = true;
  EXPECT_NE(a, b);
  dialogs::Synchronize sync;
  // Synchronizing can't be confirmed until the counts have arrived; counts left at their defaults
  // are enough.
  EXPECT_FALSE(sync.can_confirm());
  sync.counts = a;
  EXPECT_TRUE(sync.can_confirm());

  dialogs::NewAlbum folder{std::nullopt, "Trips", true, true};
  // addSelected was given as true but goes out as false, since a folder takes no photos. A missing
  // parent is sent as null, not left out.
  EXPECT_EQ(folder.arguments(), parsed(R"({"name": "Trips", "folder": true, "addSelected": false, "parent": null})"));
  EXPECT_EQ(Dialog{folder}.title(), "Create Folder");
  dialogs::NewAlbum album{AlbumId(4), "Day", false, true};
  EXPECT_EQ(album.arguments(), parsed(R"({"name": "Day", "folder": false, "addSelected": true, "parent": 4})"));

  dialogs::CaptureTime t;
  t.mode = "shift";
  t.days = 1;
  t.hours = -2;
  t.minutes = 30;
  // One day less two hours plus thirty minutes: 86400 - 7200 + 1800 = 81000 seconds.
  EXPECT_EQ(t.arguments(), parsed(R"({"shift": 81000})"));
  t.days = 30000;
  t.hours = 0;
  t.minutes = 0;
  // 30000 days are 2592000000 seconds, more than a signed 32-bit number holds, so the sum has to
  // be made in a wider type.
  EXPECT_EQ(t.arguments(), parsed(R"({"shift": 2592000000})"));
  // The mode alone picks the arguments: the days set above are still 30000 but don't appear.
  t.mode = "hours";
  t.zoneHours = -3.5f;
  EXPECT_EQ(t.arguments(), parsed(R"({"hours": -3.5})"));
  t.mode = "set";
  t.time = "2024-05-01T10:00:00";
  EXPECT_EQ(t.arguments(), parsed(R"({"time": "2024-05-01T10:00:00"})"));
}

}  // namespace
}  // namespace ui::state
