/*
 * Checks the label builders against exact texts in several languages, with tables where one
 * function has many cases. The current language is shared by the whole process, so tests that
 * change it hold a LabelsLanguage, whose destructor goes back to English; functions that take a
 * Locale are called without one. The expected texts come from the real translations, so a changed
 * translation can fail a test here though the code is the same.
 */
#include "ui/widgets/labels.hpp"

#include <gtest/gtest.h>

#include "catalog/catalog.hpp"
#include "catalog/filter.hpp"
#include "catalog/rules.hpp"
#include "develop/presets.hpp"
#include "engine/session/chips.hpp"
#include "engine/session/steps.hpp"
#include "engine/session/view.hpp"
#include "ui/panels/chips.hpp"

namespace ui::i18n {
namespace {

// Sets the language for a scope. The destructor always goes back to English, not to the language
// before, so guards shouldn't be nested. It also runs when a test leaves early, which keeps the
// next test in English.
struct LabelsLanguage {
  explicit LabelsLanguage(Locale l) { set_language(l); }
  ~LabelsLanguage() { set_language(Locale::En); }
};

// The rows differ in key length, compactness and padding: German writes month 5 as "05" and
// Brazilian Portuguese as "5", which shows the "MM" and "M" runs apart. The last rows hold keys
// that fail at different steps, such as month 13, a letter in the year, or a day of one digit.
TEST(Labels, DateGroupsTable) {
  struct Case {
    Locale locale;
    const char* key;
    bool compact;
    const char* want;
  };
  const Case cases[] = {
      {Locale::De, "2024", false, "2024"},
      {Locale::De, "2024-05", false, "05/2024"},
      {Locale::De, "2024-05", true, "05"},
      {Locale::De, "2024-05-12", false, "Sonntag, 12.05.2024"},
      {Locale::De, "2024-05-12", true, "Sonntag, 12."},
      {Locale::Ja, "2024-05-12", false, "2024年5月12日（日曜日）"},
      {Locale::Ja, "2024-05", false, "2024年5月"},
      {Locale::En, "2024-05", true, "May"},
      {Locale::En, "2024-05-12", true, "Sunday, 12 May"},
      {Locale::En, "2024-05-12", false, "Sunday, 12 May 2024"},
      {Locale::Fr, "2024-05-12", false, "dimanche 12 mai 2024"},
      {Locale::Ru, "2024-05-12", false, "воскресенье, 12.05.2024"},
      {Locale::PtBr, "2024-05", false, "5/2024"},
      {Locale::PtBr, "2024-05-02", false, "quinta-feira, 2/5/2024"},
      {Locale::Es, "2024-05", true, "05"},
      {Locale::Fr, "2024-05-12", true, "dimanche 12"},
      {Locale::Ru, "2024-05-02", false, "четверг, 02.05.2024"},
      {Locale::Uk, "2024-05", true, "5"},
      {Locale::ZhHant, "2024", false, "2024年"},
      {Locale::ZhHans, "2024-05-12", true, "12日 星期日"},
      // Keys the templates cannot read show the translated English label.
      {Locale::De, "2024-13", false, "2024-13"},
      {Locale::Ja, "2024-13-01", false, "2024-13-01"},
      {Locale::De, "20x4", false, "20x4"},
      {Locale::De, "2024-05-1", false, "Unbekanntes Datum"},
      {Locale::De, "", false, "Unbekanntes Datum"},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so the language is English again before the next row sets its own.
    LabelsLanguage l(c.locale);
    EXPECT_EQ(date_group_label(c.key, c.compact), c.want) << tag(c.locale) << " " << c.key;
  }
}

// Each template gets the same two values, "a" and "b". "{:02}" pads the first to "0a" and uses it
// up, so the "{}" after it takes "b".
TEST(Labels, FillTakesValuesInTurnOrByPosition) {
  const struct {
    std::string_view templ, want;
  } cases[] = {
      {"{} of {}", "a of b"},
      {"{1}の仮想コピー「{0}」", "bの仮想コピー「a」"},
      {"{0}: {0}", "a: a"},
      {"{:02}.{}", "0a.b"},
      {"{2} {date} {x", "{2} {date} {x"},  // no such value, or no placeholder: as written
  };
  for (const auto& c : cases) EXPECT_EQ(fill(c.templ, {"a", "b"}), c.want) << c.templ;
}

TEST(Labels, DisplayTime) {
  LabelsLanguage fr(Locale::Fr);
  EXPECT_EQ(display_time("2024-05-12T14:30:00"), "dimanche 12 mai 2024 14:30:00");
  EXPECT_EQ(display_time("2024-05-12"), "dimanche 12 mai 2024");
  // Compared with the catalog's own answer rather than a fixed text, since a text that is no date
  // is passed on to it even in French.
  EXPECT_EQ(display_time("not a date"), catalog::dates::display_time("not a date"));
  // Changes the language while the guard is alive; its destructor still ends the test in English.
  set_language(Locale::En);
  EXPECT_EQ(display_time("2024-05-12T14:30:00"), catalog::dates::display_time("2024-05-12T14:30:00"));
}

// Covers each unit with and without a blank before it, and the decimal mark by language. "s" has
// nothing left to be a number, and "1/250 s 2" has its unit in the middle, so both come back as
// stored.
TEST(Labels, ExposureTimes) {
  struct Case {
    Locale locale;
    const char* shutter;
    const char* want;
  };
  const Case cases[] = {
      {Locale::En, "1/250", "1/250 s"},   {Locale::En, "8", "8 s"},          {Locale::En, "1/250s", "1/250 s"},
      {Locale::En, "30 s", "30 s"},       {Locale::En, "2\"", "2 s"},        {Locale::En, "1/4 sec", "1/4 s"},
      {Locale::En, " 0.5 ", "0.5 s"},     {Locale::De, "0.5", "0,5 s"},      {Locale::Fr, "1.3s", "1,3 s"},
      {Locale::Ja, "0.5", "0.5 s"},       {Locale::Ru, "1/8000", "1/8000 s"},
      // a text that is no time stays as stored
      {Locale::De, "Bulb", "Bulb"},       {Locale::De, "s", "s"},            {Locale::De, "1/250 s 2", "1/250 s 2"},
  };
  for (const auto& c : cases) {
    LabelsLanguage l(c.locale);
    EXPECT_EQ(exposure_time(c.shutter), c.want) << tag(c.locale) << " " << c.shutter;
  }
}

TEST(Labels, SizesTakeTheLanguagesUnitAndDecimalMark) {
  // Sizes are written one way: the denoise and faces models, downloads,
  // System Info and the cache limit agree.
  struct Case {
    Locale locale;
    const char* number;
    SizeUnit unit;
    const char* want;
  };
  const Case cases[] = {
      {Locale::En, "12.5", SizeUnit::megabytes, "12.5 MB"}, {Locale::Fr, "12.5", SizeUnit::megabytes, "12,5 Mo"},
      {Locale::Fr, "232", SizeUnit::kilobytes, "232 Ko"},   {Locale::Fr, "20", SizeUnit::gigabytes, "20 Go"},
      {Locale::Ru, "1536", SizeUnit::megabytes, "1536 МБ"}, {Locale::Ru, "232", SizeUnit::kilobytes, "232 КБ"},
      {Locale::Uk, "250", SizeUnit::gigabytes, "250 ГБ"},   {Locale::De, "4.1", SizeUnit::megabytes, "4,1 MB"},
      {Locale::Ja, "4.1", SizeUnit::megabytes, "4.1 MB"},   {Locale::ZhHant, "5", SizeUnit::gigabytes, "5 GB"},
  };
  // The locale is an argument here, so the current language needs no guard.
  for (const Case& c : cases) EXPECT_EQ(size_text(c.locale, c.number, c.unit), c.want) << tag(c.locale) << " " << c.number;
}

// The two presets called "Vivid" differ in their last flag, which marks the built-in one. With
// both in the list the name must stay as typed, while "Monochrome", borne by a built-in alone, is
// translated.
TEST(Labels, HistoryEntries) {
  develop::presets::Preset builtin_vivid{"b1", "Vivid", "Color", {}, false, true};
  develop::presets::Preset user_vivid{"u1", "Vivid", "Mine", {}, false, false};
  develop::presets::Preset builtin_monochrome{"b2", "Monochrome", "Basic", {}, false, true};
  std::vector<develop::presets::Preset> only_builtin{builtin_monochrome};
  std::vector<develop::presets::Preset> both{builtin_vivid, user_vivid};
  LabelsLanguage de(Locale::De);
  EXPECT_EQ(history_label("Preset: Vivid", both), "Vorgabe: Vivid") << "a user preset bears the name too";
  EXPECT_EQ(history_label("Preset: Monochrome", only_builtin), "Vorgabe: Monochrom");
  EXPECT_EQ(history_label("Reset Crop", {}), "Zuschneiden zurücksetzen");
  EXPECT_EQ(history_label("Quick Develop: Rating", {}), "Schnellentwicklung: Bewertung");
  EXPECT_EQ(history_label("Rating", {}), "Bewertung");
  // A move into a folder: its count and the folder's name as it is.
  EXPECT_EQ(history_label(engine::steps::step_name(engine::steps::kMoveToFolder, 2, {"Trip"}), {}),
            "2 Fotos nach „Trip“ verschieben");
  // A count of 1 takes the singular form, and a folder named with digits is still a name, not a
  // second count.
  EXPECT_EQ(history_label("Move 1 Photo to “2024”", {}), "1 Foto nach „2024“ verschieben");
  set_language(Locale::Ja);
  EXPECT_EQ(history_label("Reset Rating", {}), "レーティングをリセット");
  EXPECT_EQ(history_label("Move 3 Photos to “Trip”", {}), "3枚の写真を「Trip」に移動");
  set_language(Locale::En);
  // In English the entry reads as it is stored.
  EXPECT_EQ(history_label("Preset: Vivid", both), "Preset: Vivid");
}

TEST(Labels, BuiltInPresetNameIsTranslated) {
  // Only a name the catalog knows can show a difference.
  develop::presets::Preset builtin{"b", "Black & White", "Basic", {}, false, true};
  std::vector<develop::presets::Preset> presets{builtin};
  LabelsLanguage de(Locale::De);
  EXPECT_EQ(history_label("Preset: Black & White", presets), "Vorgabe: Schwarzweiß");
  EXPECT_EQ(profile_label("zv.mono", "Monochrome"), "Monochrom");
  EXPECT_EQ(profile_label("zv.bw.mono-rich", "Black & White"), "Schwarzweiß");
  // The same name as in the line before, but under an id that is no built-in profile, so it isn't
  // translated.
  EXPECT_EQ(profile_label("lut.imported", "Black & White"), "Black & White");
}

// Builds a rating rule with depth groups inside one another: nested(0) has no group, nested(20)
// has twenty.
catalog::rules::RuleSet nested(int depth) {
  catalog::rules::RuleSet set;
  set.rules.push_back({catalog::rules::FieldRule{"rating", "gte", json::Value(3)}});
  if (depth > 0) set.rules.push_back({catalog::rules::GroupRule{nested(depth - 1)}});
  return set;
}

TEST(Labels, RuleDescriptions) {
  LabelsLanguage de(Locale::De);
  catalog::Catalog cat;
  catalog::rules::RuleSet set;
  set.match = catalog::rules::Match::Any;
  set.rules.push_back({catalog::rules::FieldRule{"flag", "is", json::Value("pick")}});
  set.rules.push_back({catalog::rules::FieldRule{"hasGps", "is", json::Value(true)}});
  // Leaves "unit" out on purpose, so that describe falls back to days: "3 Tage".
  set.rules.push_back({catalog::rules::FieldRule{"captureDate", "inLast", json::Value(json::Object{{"n", 3}})}});
  // An unknown field adds just its stored name, without operator or value.
  set.rules.push_back({catalog::rules::FieldRule{"noSuchField", "is", json::Value(1)}});
  EXPECT_EQ(rules_label::describe(set, &cat, 0),
            "Auswahlmarkierung ist Ausgewählt oder Hat GPS ist Ja oder Aufnahmedatum liegt in den letzten 3 Tage "
            "oder noSuchField");
  set.match = catalog::rules::Match::None;
  // Keeps the flag rule alone, so the text shows what Match::None puts around the list.
  set.rules.resize(1);
  EXPECT_EQ(rules_label::describe(set, &cat, 0), "keins von (Auswahlmarkierung ist Ausgewählt)");
  // Sixteen levels down the description stops.
  std::string deep = rules_label::describe(nested(20), &cat, 0);
  EXPECT_NE(deep.find("(Verschachtelte Gruppe)"), std::string::npos) << deep;
  // Depths 0 to 15 each open one parenthesis around their group, and depth 16 gives the fixed
  // text, so twenty levels still show sixteen.
  EXPECT_EQ(std::count(deep.begin(), deep.end(), '('), 16);
}

TEST(Labels, RuleProblems) {
  catalog::rules::Problem p;
  // Counted from 0: the second rule's first child, shown as "#2.1" by problem_line.
  p.path = {1, 0};
  p.field = "rating";
  p.kind = catalog::rules::ProblemKind::NotNumber;
  EXPECT_EQ(problem_text_in(Locale::Ja, p), "レーティング：には数値が必要です");
  EXPECT_EQ(problem_text_in(Locale::ZhHant, p), "評分：需要數字");
  EXPECT_EQ(problem_text_in(Locale::De, p), "Bewertung: braucht eine Zahl");
  // problem_line uses the current language, which is English here as no guard is held.
  EXPECT_EQ(problem_line(p), "#2.1 Rating: needs a number");
  // Without path and field, neither the number nor the label may stand in front of the text.
  p.path.clear();
  p.field.reset();
  p.kind = catalog::rules::ProblemKind::EmptyGroup;
  EXPECT_EQ(problem_line(p), "This group is empty: add a rule or remove it.");
}

TEST(Labels, StartupMessageForms) {
  LabelsLanguage de(Locale::De);
  StartupMessage m = startup_failed_message("no OpenGL", std::nullopt);
  EXPECT_EQ(m.title, "Kessimbra Veloro konnte nicht starten");
  EXPECT_EQ(m.body, "Kessimbra Veloro konnte sein Fenster nicht öffnen: no OpenGL");
  set_language(Locale::ZhHans);
  // With a log path the body gets a second paragraph after an empty line; the call above, without
  // one, has a single paragraph.
  m = startup_failed_message("no OpenGL", "/tmp/ombrevalis.log");
  EXPECT_EQ(m.body, "Kessimbra Veloro 无法打开窗口：no OpenGL\n\n详细信息见日志文件：/tmp/ombrevalis.log");
}

TEST(Labels, SourcesColourLabelsAndChips) {
  catalog::Catalog cat;
  LabelsLanguage es(Locale::Es);
  EXPECT_EQ(source_label(engine::view::LibrarySource::of(engine::view::LibrarySource::Kind::All), cat),
            "Todas las fotos");
  EXPECT_EQ(color_label(cat, catalog::model::ColorLabel::Red), "Rojo");
  EXPECT_EQ(bool_text(true), "Sí");
  catalog::query::Filter f;
  f.date_from = "2024-05";
  f.date_to = "2024-06";
  f.flag = catalog::model::Flag::Pick;
  std::string label = filter_label(f, cat);
  EXPECT_NE(label.find("Capturadas 05/2024 – 06/2024"), std::string::npos) << label;
  // The date range and the flag are separate chips, so the separator must appear between them.
  EXPECT_NE(label.find(" · "), std::string::npos) << label;
  EXPECT_EQ(panels::chips::count_text(12, 240, true), "12 de 240 fotos");
  EXPECT_EQ(panels::chips::count_text(12, 240, false), "12 fotos");
  EXPECT_EQ(panels::chips::count_text(1, 240, false), "1 foto");
  // The noun follows the total and not the number shown: 0 of 1 is still "foto".
  EXPECT_EQ(panels::chips::count_text(0, 1, true), "0 de 1 foto");
  set_language(Locale::ZhHans);
  EXPECT_EQ(panels::chips::count_text(12, 240, true), "240 张照片中的 12 张");
  // When all 12 of 12 are shown, the total is left out even though the last argument is true.
  EXPECT_EQ(panels::chips::count_text(12, 12, true), "12 张照片");
}

}  // namespace
}  // namespace ui::i18n
