/*
 * Checks the grid's text, colour, geometry and selection helpers by calling them directly, with no
 * window, app or Ui created. Most tests feed a small table or a photo built by the local helper
 * and compare the result with literal values; the selection lookup is instead compared with the
 * selection's own answer. Exposure captions and accessible labels follow the current interface
 * language, which is shared state, so the tests that switch it set English again at their end. The
 * counted texts take their locale as an argument and don't depend on that state.
 */
#include "ui/panels/grid/cell.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/grid/context_menu.hpp"
#include "ui/panels/grid/header.hpp"

namespace ui::panels::grid {
namespace {

using catalog::model::ColorLabel;
using catalog::model::Flag;
using catalog::model::Photo;
using catalog::model::PhotoId;

// The id 5 given here is the one expected in the keyword painter's JSON. Rating, flag, label and
// keywords keep their defaults, and the badge test relies on such a photo having nothing to show.
Photo photo(std::string_view name = "IMG_1.CR3") {
  return Photo::create(PhotoId(5), {}, name, "CR3", 6000, 4000, "");
}

// The last row holds both keys and settles the precedence: a range click wins over a toggle. The
// Ctrl row is left out on macOS, where Cmd is the command key and plain Ctrl isn't.
TEST(GridCell, ClickModesShiftWinsOverCommand) {
  struct Case {
    gui::Modifiers m;
    std::string_view mode;
  };
  for (const Case& c : {Case{gui::Modifiers::none(), "replace"}, Case{gui::Modifiers::COMMAND(), "toggle"},
                        Case{gui::Modifiers::SHIFT(), "range"},
#ifndef __APPLE__
                        Case{gui::Modifiers::CTRL(), "toggle"},
#endif
                        Case{gui::Modifiers::SHIFT() | gui::Modifiers::COMMAND(), "range"}})
    EXPECT_EQ(click_mode(c.m), c.mode);
}

// The parts come in a fixed order: shutter, aperture, ISO, focal length. A missing part drops out
// together with its separator, and a photo with none of them gets a lone dash, so the caption is
// never empty.
TEST(GridCell, ExposureCaptions) {
  struct Case {
    std::string shutter;
    std::optional<float> aperture, focal;
    std::optional<std::uint32_t> iso;
    std::string text;
  };
  // The bare "2" gains a unit, while the fraction "1/250" and the already marked "0.5s" stay as
  // they are. A whole aperture loses its decimals (8.0 gives f/8). Focal lengths halfway between
  // two integers go to the even one: 24.5 gives 24, 25.5 gives 26.
  for (const Case& c : {
           Case{"1/250", 8.0f, 35.0f, 100, "1/250 \u00B7 f/8 \u00B7 ISO 100 \u00B7 35 mm"},
           Case{"2", {}, {}, {}, "2 s"},
           Case{"0.5s", 2.8f, {}, {}, "0.5s \u00B7 f/2.8"},
           Case{"", 11.0f, 24.5f, {}, "f/11 \u00B7 24 mm"},  // half to even
           Case{"", {}, 25.5f, {}, "26 mm"},
           Case{"", {}, {}, {}, "\u2014"},
       }) {
    catalog::model::Meta m;
    m.shutter = c.shutter;
    m.aperture = c.aperture;
    m.focal_mm = c.focal;
    m.iso = c.iso;
    EXPECT_EQ(exposure_caption(m), c.text);
  }
  // The shutter is a stored string and the aperture a float, yet both must take the decimal comma
  // in German. Japanese then shows that the point comes back.
  catalog::model::Meta m;
  m.shutter = "0.5s";
  m.aperture = 5.6f;
  i18n::set_language(i18n::Locale::De);
  EXPECT_EQ(exposure_caption(m), "0,5s \u00B7 f/5,6") << "the language's decimal mark";
  i18n::set_language(i18n::Locale::Ja);
  EXPECT_EQ(exposure_caption(m), "0.5s \u00B7 f/5.6");
  // The language outlives this test, so English is restored for those that run after it. The
  // checks above are EXPECTs, which don't return early, so this line is reached even when one
  // fails.
  i18n::set_language(i18n::Locale::En);
}

// "a.b.jpg" loses its last suffix but keeps the inner dot, and a name without a dot is shown
// whole.
TEST(GridCell, FilenameCaptionDropsOnlyTheLastExtension) {
  for (auto [name, shown] : {std::pair<std::string_view, std::string_view>{"IMG_1.CR3", "IMG_1"},
                             {"a.b.jpg", "a.b"}, {"README", "README"}})
    EXPECT_EQ(caption(photo(name), "filename"), shown);
}

TEST(GridCell, FormatBadgeEndsTheCaptionBand) {
  // A 26 × 11 text in a cell from (100, 50) to (300, 250): 14 from the
  // right edge less the text, 5 below the top, 4 and 1.5 of room around it.
  const gui::Rect badge = format_badge(gui::Rect(gui::pos2(100, 50), gui::pos2(300, 250)), gui::vec2(26, 11));
  // Left is 300 − 14 − 26 = 260, and the width 26 + 2·4 = 34 puts the right edge at 294. The
  // height is 11 + 2·1.5 = 14, from 55 to 69.
  EXPECT_EQ(badge, gui::Rect(gui::pos2(260, 55), gui::pos2(294, 69)));
}

TEST(GridCell, LabelTintAndBlend) {
  const gui::Color32 cell = gui::Color32::from_rgb(0x1C, 0x1C, 0x1C);
  const gui::Color32 red = label_colour(ColorLabel::Red);
  EXPECT_EQ(red, gui::Color32::from_rgb(0xDE, 0x48, 0x48));
  // 0x1C + (0xDE − 0x1C)·0.22 = 70.6 → 71 → ⌊71·0.7 + 0.5⌋ = 50; alpha 255 → 179.
  EXPECT_EQ(label_tint(cell, red, false), gui::Color32(50, 27, 27, 179));
  // Red goes from 28 towards 222: 28 + 194·0.32 = 90.08, so 90. Green and blue: 28 + 44·0.32 =
  // 42.08, so 42 (blue's target is also 72). Unlike the tint, a plain blend leaves the alpha at
  // 255.
  EXPECT_EQ(blend(cell, red, 0.32f), gui::Color32(90, 42, 42, 255));
}

// In automatic mode hovering, selection, a rating or a label is each enough by itself, so the rows
// turn on one at a time. The last row has all but the label set and must still give false, since
// "never" overrides them.
TEST(GridCell, BadgesUnderEachMode) {
  Photo plain = photo();
  Photo rated = photo();
  rated.rating = 2;
  Photo labelled = photo();
  labelled.label = ColorLabel::Blue;
  using state::GridBadges;
  EXPECT_FALSE(badges_shown(GridBadges::automatic, false, false, plain));
  EXPECT_TRUE(badges_shown(GridBadges::automatic, false, true, plain));
  EXPECT_TRUE(badges_shown(GridBadges::automatic, true, false, plain));
  EXPECT_TRUE(badges_shown(GridBadges::automatic, false, false, rated));
  EXPECT_TRUE(badges_shown(GridBadges::automatic, false, false, labelled));
  EXPECT_TRUE(badges_shown(GridBadges::always, false, false, plain));
  EXPECT_FALSE(badges_shown(GridBadges::never, true, true, rated));
}

// The photo holds "Beach" and the painted word is "beach": the match ignores case, but the removal
// carries the painted spelling, not the stored one. The JSON is compared as text, so the order of
// its keys counts too.
TEST(GridCell, KeywordPaintingTogglesIgnoringAsciiCase) {
  Photo p = photo();
  p.meta.keywords = {"Beach"};
  EXPECT_EQ(json::to_text(keyword_paint(p, "beach")), R"({"ids":[5],"removeKeywords":["beach"]})");
  p.meta.keywords.clear();
  EXPECT_EQ(json::to_text(keyword_paint(p, "beach")), R"({"addKeywords":["beach"],"ids":[5]})");
}

// Positions count from zero, so position 2 of 4 reads "3/4". A collapsed stack shows its size
// alone.
TEST(GridCell, StackBadgeTexts) {
  EXPECT_EQ(stack_badge_text(2, 4, false), "3/4");
  EXPECT_EQ(stack_badge_text(0, 4, false), "1/4");
  EXPECT_EQ(stack_badge_text(0, 4, true), "4");
}

TEST(GridHeader, BreadcrumbEntriesAndHowManyShow) {
  const auto five = breadcrumb("/Users/ann/Pictures/2024/Trip/");
  // An ASSERT, because the lines below index up to entry 4. The leading and trailing slashes add
  // no entries of their own: the five are Users, ann, Pictures, 2024 and Trip.
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five[2], (Crumb{"Pictures", "/Users/ann/Pictures"}));
  EXPECT_EQ(five[4], (Crumb{"Trip", "/Users/ann/Pictures/2024/Trip"}));
  // The drive's path keeps its separator, since on Windows "C:" alone means the current directory
  // of that drive, not its root. The separator is the one found in the input, as the forward-slash
  // case below shows.
  EXPECT_EQ(breadcrumb("C:\\Photos"), (std::vector<Crumb>{{"C:", "C:\\"}, {"Photos", "C:\\Photos"}}));
  EXPECT_EQ(breadcrumb("C:/Photos")[0].path, "C:/");
  EXPECT_TRUE(breadcrumb("//").empty());
  EXPECT_EQ(crumbs_shown(250), 3u);
  EXPECT_EQ(crumbs_shown(60), 1u);
  EXPECT_EQ(crumbs_shown(1000), 4u);
}

TEST(GridCell, AccessibleLabelAndCounts) {
  Photo p = photo();
  p.rating = 1;
  p.flag = Flag::Pick;
  p.label = ColorLabel::Red;
  // The file name keeps its extension here, unlike in the grid caption. One star takes the
  // singular.
  EXPECT_EQ(accessible_label(p, "Red"), "IMG_1.CR3, 1 star, picked, Red label");
  p.rating = 3;
  // With no label and an empty label name, the text ends after the flag, with no dangling comma.
  p.label.reset();
  EXPECT_EQ(accessible_label(p, ""), "IMG_1.CR3, 3 stars, picked");
  i18n::set_language(i18n::Locale::De);
  // The German rating puts the number last, so it needs no plural form. The flag's part is fetched
  // through tr while German is set, which keeps this check independent of that translation's
  // wording.
  EXPECT_EQ(accessible_label(p, ""), "IMG_1.CR3, Sterne: 3" + std::string(i18n::tr(", picked")));
  i18n::set_language(i18n::Locale::En);
  EXPECT_EQ(group_count_text(i18n::Locale::En, 1), "\u00B7 1 photo");
  EXPECT_EQ(group_count_text(i18n::Locale::De, 12), "\u00B7 12 Fotos");
  EXPECT_EQ(group_count_text(i18n::Locale::Ja, 12), "\u30FB12\u679A");
  // The total is passed in as finished text; just the selected count is formatted here.
  EXPECT_EQ(selected_count_text(i18n::Locale::En, 2, "12 photos"), "2 selected \u00B7 12 photos");
}

TEST(GridHeader, HiddenHintAndDragLabelInEachLanguage) {
  // The hint puts the count or the source first as the language's grammar
  // needs; the drag label takes the plural "s" only where the language does.
  struct Case {
    i18n::Locale locale;
    // The hint is for 240 photos, the other two are the drag label for 1 and for 3. Russian needs
    // different noun forms for these: 240 takes "фотографий", 3 takes "фотографии".
    std::string_view hint, one, three;
  };
  for (const Case& c : {
           Case{i18n::Locale::En, "240 photos in All Photos are hidden by the filters above", "1 photo", "3 photos"},
           Case{i18n::Locale::De, "Ausgeblendete Fotos in All Photos: 240 (durch die obigen Filter)", "1 Foto", "3 Fotos"},
           Case{i18n::Locale::Fr, "240 photos de All Photos sont masqu\u00E9es par les filtres ci-dessus", "1 photo",
                "3 photos"},
           Case{i18n::Locale::Es, "240 fotos de All Photos est\u00E1n ocultas por los filtros de arriba", "1 foto",
                "3 fotos"},
           Case{i18n::Locale::Ja, "All Photos\u3067240\u679A\u306E\u5199\u771F\u304C\u4E0A\u306E\u30D5\u30A3\u30EB"
                                  "\u30BF\u30FC\u3067\u975E\u8868\u793A\u306B\u306A\u3063\u3066\u3044\u307E\u3059",
                "1\u679A", "3\u679A"},
           Case{i18n::Locale::Ru,
                "В «All Photos» фильтры выше скрывают 240 фотографий",
                "1 фотография", "3 фотографии"},
           Case{i18n::Locale::ZhHans,
                "All Photos\u4E2D\u6709 240 \u5F20\u7167\u7247\u88AB\u4E0A\u65B9\u7684\u7B5B\u9009\u6761\u4EF6"
                "\u9690\u85CF",
                "1 \u5F20\u7167\u7247", "3 \u5F20\u7167\u7247"},
       }) {
    EXPECT_EQ(hidden_hint_text(c.locale, 240, "All Photos"), c.hint);
    EXPECT_EQ(drag_label_text(c.locale, 1), c.one);
    EXPECT_EQ(drag_label_text(c.locale, 3), c.three);
  }
}

TEST(GridHeader, CountedTextsTakeTheLanguagesPluralForms) {
  // 1 and 21 share Russian's and Ukrainian's "one" form, 2 its "few", 5 its
  // "many"; German has one form for 1 and one for the rest; Japanese one.
  using L = i18n::Locale;
  struct Case {
    L locale;
    std::uint64_t n;
    // In Russian and Ukrainian the hint alone inflects its noun; the other two texts put the
    // number after the unchanging "фото:". In German it is the group count that varies, with
    // "Foto" for 1 and "Fotos" for 21.
    std::string_view hint, group, similar;
  };
  for (const Case& c : {
           Case{L::Ru, 1, "В «Все фото» фильтры выше скрывают 1 фотографию", "· фото: 1",
                "Похожих фото: 1 · Вид → Сбросить фильтры, чтобы увидеть все"},
           Case{L::Ru, 2, "В «Все фото» фильтры выше скрывают 2 фотографии", "· фото: 2",
                "Похожих фото: 2 · Вид → Сбросить фильтры, чтобы увидеть все"},
           Case{L::Ru, 5, "В «Все фото» фильтры выше скрывают 5 фотографий", "· фото: 5",
                "Похожих фото: 5 · Вид → Сбросить фильтры, чтобы увидеть все"},
           Case{L::Ru, 21, "В «Все фото» фильтры выше скрывают 21 фотографию", "· фото: 21",
                "Похожих фото: 21 · Вид → Сбросить фильтры, чтобы увидеть все"},
           Case{L::Uk, 1, "У «Все фото» фільтри вище приховують 1 фотографію", "· фото: 1",
                "Подібних фото: 1 · Вигляд → Скинути фільтри, щоб побачити всі"},
           Case{L::Uk, 2, "У «Все фото» фільтри вище приховують 2 фотографії", "· фото: 2",
                "Подібних фото: 2 · Вигляд → Скинути фільтри, щоб побачити всі"},
           Case{L::Uk, 5, "У «Все фото» фільтри вище приховують 5 фотографій", "· фото: 5",
                "Подібних фото: 5 · Вигляд → Скинути фільтри, щоб побачити всі"},
           Case{L::Uk, 21, "У «Все фото» фільтри вище приховують 21 фотографію", "· фото: 21",
                "Подібних фото: 21 · Вигляд → Скинути фільтри, щоб побачити всі"},
           Case{L::De, 1, "Ausgeblendete Fotos in Alle Fotos: 1 (durch die obigen Filter)", "· 1 Foto",
                "Ähnliche Fotos: 1 · Ansicht → Filter löschen zeigt alle Fotos"},
           Case{L::De, 2, "Ausgeblendete Fotos in Alle Fotos: 2 (durch die obigen Filter)", "· 2 Fotos",
                "Ähnliche Fotos: 2 · Ansicht → Filter löschen zeigt alle Fotos"},
           Case{L::De, 5, "Ausgeblendete Fotos in Alle Fotos: 5 (durch die obigen Filter)", "· 5 Fotos",
                "Ähnliche Fotos: 5 · Ansicht → Filter löschen zeigt alle Fotos"},
           Case{L::De, 21, "Ausgeblendete Fotos in Alle Fotos: 21 (durch die obigen Filter)", "· 21 Fotos",
                "Ähnliche Fotos: 21 · Ansicht → Filter löschen zeigt alle Fotos"},
           Case{L::Ja, 1, "Alle Fotosで1枚の写真が上のフィルターで非表示になっています", "・1枚",
                "似た写真1枚・すべて表示するには「表示 → フィルターを解除」"},
           Case{L::Ja, 2, "Alle Fotosで2枚の写真が上のフィルターで非表示になっています", "・2枚",
                "似た写真2枚・すべて表示するには「表示 → フィルターを解除」"},
           Case{L::Ja, 5, "Alle Fotosで5枚の写真が上のフィルターで非表示になっています", "・5枚",
                "似た写真5枚・すべて表示するには「表示 → フィルターを解除」"},
           Case{L::Ja, 21, "Alle Fotosで21枚の写真が上のフィルターで非表示になっています", "・21枚",
                "似た写真21枚・すべて表示するには「表示 → フィルターを解除」"},
       }) {
    // The source name is inserted as given, so it must match the one written in the rows: German
    // and Japanese use the first name, Russian and Ukrainian the second. A row for a further
    // language would get the second.
    const std::string_view source = c.locale == L::Ja || c.locale == L::De ? "Alle Fotos" : "Все фото";
    EXPECT_EQ(hidden_hint_text(c.locale, c.n, source), c.hint) << i18n::tag(c.locale) << " " << c.n;
    EXPECT_EQ(group_count_text(c.locale, c.n), c.group) << i18n::tag(c.locale) << " " << c.n;
    EXPECT_EQ(similar_toast(c.locale, c.n), c.similar) << i18n::tag(c.locale) << " " << c.n;
  }
  // The verb follows the count as well: "is hidden" for 1, against "are hidden" for 240 in the
  // test above.
  EXPECT_EQ(hidden_hint_text(L::En, 1, "All Photos"), "1 photo in All Photos is hidden by the filters above");
  EXPECT_EQ(exported_toast(L::De, 1), "1 Foto exportiert");
  EXPECT_EQ(exported_toast(L::De, 21), "21 Fotos exportiert");
}

// A large selection is looked up in a sorted copy: the answers stay those
// of the selection itself as it grows, shrinks or changes between passes.
TEST(GridCell, SelectedLookupAnswersAsTheSelection) {
  using engine::view::Selection;
  // The modulus scatters the ids, leaving gaps and no sorted order. With count 200 and step 7 the
  // offsets wrap at 600: i = 85 gives 595, i = 86 gives 602 % 600 = 2.
  auto many = [](std::uint64_t first, std::uint64_t count, std::uint64_t step) {
    Selection s;
    for (std::uint64_t i = 0; i < count; ++i) s.ids.push_back(PhotoId(first + ((i * step) % (count * 3))));
    return s;
  };
  struct Step {
    Selection s;
    std::uint64_t pass;
  };
  // The order matters, as each step meets what the one before left in the lookup. The third must
  // be noticed by its size alone, the fourth by its pass alone, and the fifth, with 10 ids, is
  // under the kWalked limit of 64.
  const std::vector<Step> steps = {
      {many(1, 200, 7), 1},   // large, in no order
      {many(1, 200, 7), 1},   // the same again in the same pass
      {many(1, 199, 7), 1},   // one fewer in the same pass
      {many(5, 199, 11), 2},  // other ids of the same size in the next pass
      {many(1, 10, 1), 2},    // small: walked
      {many(9, 300, 5), 3},
  };
  // One lookup serves all the steps; a new one per step would have no stale copy to be caught out
  // by.
  SelectedLookup lookup;
  for (const Step& step : steps) {
    // The range reaches past both ends of the selections, whose ids lie between 1 and 908, so
    // misses below, between and above the ids are asked for as well as hits.
    for (std::uint64_t id = 0; id < 1000; ++id) {
      ASSERT_EQ(lookup.contains(step.s, PhotoId(id), step.pass), step.s.contains(PhotoId(id)))
          << "photo " << id << " of " << step.s.ids.size() << " in pass " << step.pass;
    }
  }
}

}  // namespace
}  // namespace ui::panels::grid
