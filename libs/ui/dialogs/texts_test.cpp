/*
 * Tables of inputs and expected results drive the dialog text helpers, mostly one row per edge
 * case. The UI language is state outside the tests: those that switch it set English again at the
 * end, because other expectations are written in English without choosing a language. EXPECT
 * checks let a test run on after a mismatch, so that reset is still reached. Several texts also
 * depend on the translations in the catalogs, so rewording one there can fail a test here.
 */
#include "ui/dialogs/texts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ui::dialogs {
namespace {

TEST(Gap, TextOfSecondsAndTypedGaps) {
  // The rows sit on the borders between units: 59.4 and 59.5 round to different sides of a minute,
  // and 86399 is the last value below a day. -5 is raised to zero, and 1e30 exceeds what a 64-bit
  // integer holds, so it takes the capped branch.
  const std::pair<double, std::string> shown[] = {
      {0, "0 s"},           {-5, "0 s"},           {59.4, "59 s"},         {59.5, "1 min"},
      {90, "1 min 30 s"},   {3600, "1 h"},         {3630, "1 h 0 min"},    {5400, "1 h 30 min"},
      {86399, "23 h 59 min"}, {86400, "1 day"},   {1e30, "1 day"},
  };
  for (const auto& [s, text] : shown) EXPECT_EQ(fmt_gap(s), text) << s;
  // The units in the language.
  const struct {
    i18n::Locale locale;
    double seconds;
    std::string_view text;
  } units[] = {
      {i18n::Locale::Ru, 60, "1 мин"},      {i18n::Locale::Ru, 90, "1 мин 30 с"}, {i18n::Locale::Ru, 5400, "1 ч 30 мин"},
      {i18n::Locale::Uk, 3600, "1 год"},    {i18n::Locale::Ja, 90, "1分30秒"},     {i18n::Locale::ZhHans, 59, "59 秒"},
      {i18n::Locale::De, 90, "1 min 30 s"},
  };
  // The locale tag is printed on failure, because the expected text alone may not tell which
  // language was active.
  for (const auto& u : units) {
    i18n::set_language(u.locale);
    EXPECT_EQ(fmt_gap(u.seconds), u.text) << i18n::tag(u.locale);
  }
  i18n::set_language(i18n::Locale::En);

  // Repeated "s" is accepted, but a space before it is not. A lone "s" leaves nothing to read and
  // gives no value, just like empty text.
  const std::pair<std::string, std::optional<double>> typed[] = {
      {"90", 90.0}, {"90s", 90.0}, {"90ss", 90.0}, {" 1.5 ", 1.5}, {"90 s", std::nullopt},
      {"1 min", std::nullopt}, {"", std::nullopt}, {"s", std::nullopt},
  };
  for (const auto& [text, value] : typed) EXPECT_EQ(parse_gap(text), value) << text;

  // The slider's scale runs from 0 to a day and comes back to its value.
  EXPECT_EQ(gap_from_position(0), 0);
  // Exact comparison works at both ends because they return constants. Values between them pass
  // through log and exp, so the loop below allows an error of one part in 10^9.
  EXPECT_EQ(gap_from_position(1), 86400);
  // The first value, 1 s, lies where the linear and the logarithmic parts of the scale meet.
  for (double s : {1.0, 60.0, 3600.0, 50000.0}) EXPECT_NEAR(gap_from_position(gap_position(s)), s, s * 1e-9);
}

TEST(AutoStack, SummaryIsCountedByTheStacks) {
  // Each language's form for the number of stacks, and for the number of
  // photos they come from: French takes the singular for 0 and 1, Russian
  // and Ukrainian their three forms (21 takes the singular, as 1 does).
  using Counts = std::pair<std::uint64_t, std::uint64_t>;
  // Stacks and photos vary independently, so a mix-up of the two counts shows. In Russian, {1, 21}
  // needs the singular for both, while {21, 60} needs it for the stacks only. The row without
  // counts expects dashes in both places.
  const struct {
    i18n::Locale locale;
    std::optional<Counts> counts;
    bool selected;
    std::string_view shown;
  } cases[] = {
      {i18n::Locale::En, Counts{1, 3}, true, "Creates 1 stack from 3 of the selected photos"},
      {i18n::Locale::En, Counts{0, 0}, true, "Creates 0 stacks from 0 of the selected photos"},
      {i18n::Locale::En, std::nullopt, false, "Creates – stacks from – of the photos in view"},
      {i18n::Locale::En, Counts{2, 1}, false, "Creates 2 stacks from 1 of the photos in view"},
      {i18n::Locale::Fr, Counts{0, 0}, true, "Crée 0 pile à partir de 0 des photos sélectionnées"},
      {i18n::Locale::Fr, Counts{2, 5}, true, "Crée 2 piles à partir de 5 des photos sélectionnées"},
      {i18n::Locale::Ru, Counts{21, 60}, true, "Будет создана 21 стопка из 60 выделенных фото"},
      {i18n::Locale::Ru, Counts{3, 9}, true, "Будут созданы 3 стопки из 9 выделенных фото"},
      {i18n::Locale::Ru, Counts{5, 12}, true, "Будет создано 5 стопок из 12 выделенных фото"},
      {i18n::Locale::Ru, Counts{1, 21}, true, "Будет создана 1 стопка из 21 выделенного фото"},
      {i18n::Locale::Ru, Counts{2, 21}, false, "Будут созданы 2 стопки из 21 видимого фото"},
      {i18n::Locale::Uk, Counts{2, 4}, true, "Буде створено 2 стоси з 4 виділених фото"},
      {i18n::Locale::Uk, Counts{1, 21}, true, "Буде створено 1 стос з 21 виділеного фото"},
      {i18n::Locale::De, Counts{1, 2}, true, "Erstellt 1 Stapel aus 2 der ausgewählten Fotos"},
  };
  for (const auto& c : cases) {
    i18n::set_language(c.locale);
    EXPECT_EQ(auto_stack_summary(c.counts, c.selected), c.shown) << i18n::tag(c.locale);
  }
  // Back to English for the tests that do not set a language.
  i18n::set_language(i18n::Locale::En);
}

TEST(Culling, WhatIsScoredIsCounted) {
  // The selection when two or more photos are selected, else the photos in
  // view, each in the form of its count.
  const struct {
    // Only a fragment of the sentence is compared, enough to hold the number and the words that
    // change with it, so the rest can be reworded freely.
    i18n::Locale locale;
    std::size_t selected, in_view;
    // The row with 1 selected and 1 in view expects the view wording, since a selection counts
    // from two photos up. Rows with 3 or 21 selected and 0 in view show that the view's count is
    // ignored then.
    std::string_view scope;
  } cases[] = {
      {i18n::Locale::En, 1, 1, "Scores the 1 photo in view for focus"},
      {i18n::Locale::En, 0, 12, "Scores the 12 photos in view for focus"},
      {i18n::Locale::En, 2, 12, "Scores the 2 selected photos for focus"},
      {i18n::Locale::Fr, 0, 0, "Évalue la 0 photo affichée selon"},
      {i18n::Locale::Fr, 3, 10, "Évalue les 3 photos sélectionnées selon"},
      {i18n::Locale::De, 1, 1, "Bewertet das 1 sichtbare Foto nach"},
      {i18n::Locale::Ru, 0, 21, "экспозицию 21 видимого фото и"},
      {i18n::Locale::Ru, 3, 0, "экспозицию 3 выделенных фото и"},
      {i18n::Locale::Uk, 21, 0, "експозицію 21 виділеного фото та"},
  };
  for (const auto& c : cases) {
    i18n::set_language(c.locale);
    const std::string shown = culling_summary(c.selected, c.in_view);
    EXPECT_NE(shown.find(c.scope), std::string::npos) << i18n::tag(c.locale) << ": " << shown;
  }
  i18n::set_language(i18n::Locale::En);
}

TEST(CaptureTime, ExampleAndShiftOfEachMode) {
  const std::string now = "2024-05-01T10:00:00";
  // d, h and m matter only to "shift", time only to "set" and zone only to "zone"; the other
  // fields are fillers in each row.
  struct Case {
    std::string mode, time;
    int d, h, m;
    float zone;
    std::string current, example;
  };
  // A shift of -1 day and 24 hours adds up to 0, which is still a valid shift and shows the same
  // time twice, not the request for a date. February 30 is refused although its digits are well
  // formed, and a garbled current time leaves "set" nothing to subtract from. -3000000 days is
  // over 8000 years, so the result falls before year 0. Fractions of a second are carried over
  // unchanged.
  const Case cases[] = {
      {"shift", "", -1, -2, -30, 0, now, "a.jpg: 2024-05-01 10:00:00 → 2024-04-30 07:30:00"},
      {"shift", "", -1, 24, 0, 0, now, "a.jpg: 2024-05-01 10:00:00 → 2024-05-01 10:00:00"},
      {"zone", "", 0, 0, 0, 1.5f, now, "a.jpg: 2024-05-01 10:00:00 → 2024-05-01 11:30:00"},
      {"zone", "", 0, 0, 0, -0.25f, now, "a.jpg: 2024-05-01 10:00:00 → 2024-05-01 09:45:00"},
      {"set", "2024-05-01", 0, 0, 0, 0, now, "a.jpg: 2024-05-01 10:00:00 → 2024-05-01 00:00:00"},
      {"set", "2024-02-30 10:00", 0, 0, 0, 0, now, std::string(kEnterDate)},
      {"set", "soon", 0, 0, 0, 0, now, std::string(kEnterDate)},
      {"set", "2024-05-02 10:00:00", 0, 0, 0, 0, "garbled", std::string(kEnterDate)},
      {"shift", "", -3000000, 0, 0, 0, now, std::string(kEnterDate)},
      {"shift", "", 0, 0, 1, 0, "2024-05-01T10:00:00.25", "a.jpg: 2024-05-01 10:00:00.25 → 2024-05-01 10:01:00.25"},
  };
  for (const auto& k : cases) {
    // Both functions run in sequence as a pair, so a missing shift from the first has to come out
    // as the request text from the second.
    auto shift = capture_shift(k.mode, k.time, k.d, k.h, k.m, k.zone, k.current);
    EXPECT_EQ(capture_example("a.jpg", k.current, shift), k.example) << k.mode << " " << k.time;
  }
  // The seconds are checked directly too: -86400 + 7200 + 1800 = -77400.
  EXPECT_EQ(capture_shift("shift", "", -1, 2, 30, 0, now), -77400);
  EXPECT_EQ(capture_shift("zone", "", 0, 0, 0, 1.5f, now), 5400);
}

TEST(ContactSheet, CountsAndClamps) {
  struct Case {
    std::uint64_t photos, columns, rows, c, r, pages;
  };
  // 12 photos fill a 3 × 4 page exactly and the 13th opens a second one. No photos need no page. 0
  // columns and 20 rows are pulled to 1 and 10, and 81 photos are one more than the largest grid
  // holds.
  const Case cases[] = {{12, 3, 4, 3, 4, 1}, {13, 3, 4, 3, 4, 2}, {1, 3, 4, 3, 4, 1},
                        {0, 3, 4, 3, 4, 0},  {5, 0, 20, 1, 10, 1}, {81, 8, 10, 8, 10, 2}};
  for (const auto& k : cases) {
    auto c = sheet_counts(k.photos, k.columns, k.rows);
    EXPECT_EQ(c.columns, k.c);
    EXPECT_EQ(c.rows, k.r);
    EXPECT_EQ(c.pages, k.pages) << k.photos;
  }
  EXPECT_EQ(sheet_line(12, 1), "12 selected photos · 1 page");
  EXPECT_EQ(sheet_line(1, 2), "1 selected photo · 2 pages");
  i18n::set_language(i18n::Locale::De);
  EXPECT_EQ(sheet_line(24, 2), "24 ausgewählte Fotos · 2 Seiten");
  EXPECT_EQ(sheet_line(1, 1), "1 ausgewähltes Foto · 1 Seite");
  i18n::set_language(i18n::Locale::Ru);
  // The Russian text puts the number after its noun, which works because the template decides
  // where the count goes.
  EXPECT_EQ(sheet_line(24, 2), "Выбрано фото: 24 · 2 страницы");
  i18n::set_language(i18n::Locale::En);
}

TEST(RenamePreview, KeyRowsAndHash) {
  // Reference values of SipHash-1-3 with a zero key.
  auto h = [](std::string_view s) {
    return siphash13({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  };
  // The three lengths reach different paths: 3 bytes go into the last word alone, 12 make one full
  // word with four left over, and 20 make two full words with four left over.
  EXPECT_EQ(h("abc"), 13851880170939887858ull);
  EXPECT_EQ(h("hello world!"), 839851713330019024ull);
  std::vector<std::uint8_t> twenty;
  for (std::uint8_t i = 0; i < 20; ++i) twenty.push_back(i);
  EXPECT_EQ(siphash13(twenty), 7178233520606413056ull);

  const std::vector<std::uint64_t> ids{1, 2};
  // Each line below changes one input of this key, so a value left out of the hash would show up
  // as an equal key. The final comparison repeats the same inputs and expects the same key.
  const auto key = rename_key("{name}", 1, 7, ids);
  EXPECT_NE(key, rename_key("{name}x", 1, 7, ids));
  EXPECT_NE(key, rename_key("{name}", 2, 7, ids));
  EXPECT_NE(key, rename_key("{name}", 1, 8, ids));
  EXPECT_NE(key, rename_key("{name}", 1, 7, std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(key, rename_key("{name}", 1, 7, ids));

  // Six photos fit the preview exactly, so no line is shown; 12 leave 12 - 6 = 6.
  EXPECT_EQ(more_line(6), std::nullopt);
  EXPECT_EQ(more_line(12), "… and 6 more");
}

TEST(ObjectMaskModel, ButtonsOfEachState) {
  struct Case {
    // Fields a row does not name stay false, so {} stands for a model that is absent with nothing
    // under way.
    SamFacts f;
    std::string cancel;
    std::optional<std::string> confirm;
  };
  // Installed and pending together are the only way to "Continue". While a download is running,
  // pending gives no confirm button, and after a failure it does not replace "Try Again".
  const Case cases[] = {
      {{.installed = true}, "Close", std::nullopt},
      {{.installed = true, .pending = true}, "Close", "Continue"},
      {{.running = true, .pending = true}, "Close", std::nullopt},
      {{.by_hand = true}, "Close", std::nullopt},
      {{}, "Not Now", "Download"},
      {{.failed = true}, "Not Now", "Try Again"},
      {{.failed = true, .pending = true}, "Not Now", "Try Again"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(sam_cancel_label(k.f), k.cancel);
    auto c = sam_confirm_label(k.f);
    // Copied into an optional string so that both sides have the same type, with an absent label
    // kept as absent.
    EXPECT_EQ(c ? std::optional<std::string>(std::string(*c)) : std::nullopt, k.confirm);
  }
  // A total of zero is printed as it is, since this text divides by a constant and not by the
  // total.
  EXPECT_EQ(sam_progress(0, 0, "model.safetensors"), "0.00 / 0.00 GB · model.safetensors");
  EXPECT_EQ(sam_progress(1'234'000'000, 3'439'938'512, "vocab.json"), "1.23 / 3.44 GB · vocab.json");
}

TEST(Templates, TheFontLine) {
  // The flag adds only the second font name; the licence text passes through unchanged.
  EXPECT_EQ(licence_line("GPL-3.0", false), "GPL-3.0 · Fonts: Inter");
  EXPECT_EQ(licence_line("GPL-3.0", true), "GPL-3.0 · Fonts: Inter / Noto Sans CJK SC");
}

}  // namespace
}  // namespace ui::dialogs
