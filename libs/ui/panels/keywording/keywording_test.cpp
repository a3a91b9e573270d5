/*
 * Checks the keyword aggregations and the chip texts without drawing a chip. The first test fills
 * a small catalog through AddPhoto operations, compares the chip lists with hand-counted ones and
 * sees that a cached list is reused. The second gives each character a width of ten points, so
 * where a label is cut can be worked out by counting, and compares count sentences in several
 * languages.
 */
#include "ui/panels/keywording/keywording.hpp"

#include <gtest/gtest.h>

#include "catalog/testing.hpp"
#include "gui/context.hpp"

namespace ui::panels::keywording {
namespace {

// Photo ids follow the order of the lists and start at 1; the tests name photos by these numbers.
catalog::Catalog with_photos(const std::vector<std::vector<std::string>>& keywords) {
  catalog::Catalog c;
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    auto p = catalog::testing::photo(i + 1, "/p/" + std::to_string(i + 1) + ".jpg");
    p.meta.keywords = keywords[i];
    catalog::testing::must(c, catalog::ops::AddPhoto{p});
  }
  return c;
}

std::vector<PhotoId> ids(std::initializer_list<std::uint64_t> v) {
  std::vector<PhotoId> out;
  for (auto x : v) out.emplace_back(x);
  return out;
}

TEST(KeywordChips, Aggregations) {
  const catalog::Catalog c = with_photos({{"Paris", "paris", "Sea"}, {"sea"}, {"Places|France|Paris", "Places|Italy"}});
  // Photos 1 and 2 remain, which gives the total of 2. Paris is on photo 1 alone (1 of 2), while
  // Sea and sea meet across both photos (2 of 2).
  const auto k = chips(c, ids({1, 2, 2, 99}));
  ASSERT_EQ(k.size(), 2u) << "Paris and paris count once; repeated and unknown ids are skipped";
  EXPECT_EQ(k[0], (Chip{"Paris", 1, 2}));
  EXPECT_EQ(k[1], (Chip{"Sea", 2, 2})) << "the first written form";
  EXPECT_TRUE(k[0].some_only());
  EXPECT_EQ(distinct(c, ids({2, 1, 2, 99})).size(), 2u);
  // The two paths of photo 3 yield four level names in name order, so index 3 below is Places.
  const auto levels = with_containing(c, ids({3}));
  std::vector<std::string> names;
  for (const auto& ch : levels) names.push_back(ch.keyword);
  EXPECT_EQ(names, (std::vector<std::string>{"France", "Italy", "Paris", "Places"}));
  EXPECT_EQ(levels[3].count, 1u) << "Places counted once for the photo";
  EXPECT_TRUE(chips(c, {}).empty());
  gui::Context ctx;
  // The shared pointers are compared, not the contents: equality means no second list was built.
  const auto first = cached(ctx, c, ids({1, 2}), 0);
  EXPECT_EQ(cached(ctx, c, ids({1, 2}), 0), first) << "the same list from the cache";
  EXPECT_NE(cached(ctx, c, ids({1}), 0), first) << "other targets, another list";
}

TEST(KeywordChips, TextsAndElision) {
  EXPECT_EQ(display_text("A|B|C"), "A › B › C");
  // Ten points a character, the ellipsis too.
  auto label = [](std::string_view display, std::string_view suffix, float room) {
    const std::string full = std::string(display) + std::string(suffix);
    return elide_label(display, suffix, room, widgets::TextWidths::of(full, [](std::string_view) { return 10.0f; }, 10));
  };
  EXPECT_EQ(label("abc", "", 100), "abc");
  // Nine characters fill the 90 points exactly; one point less costs one more letter.
  EXPECT_EQ(label("Places › France", " *", 90), "…France *") << "the end of the path stays";
  EXPECT_EQ(label("Places › France", " *", 89), "…rance *");
  // Ellipsis and suffix need 30 points, more than the 24 given, and still stay: the label gets no
  // shorter than this.
  EXPECT_EQ(label("abcdef", " *", 24), "… *");
  EXPECT_EQ(label("", " *", 10), "… *");
  EXPECT_EQ(count_text(2, 5, i18n::Locale::En), "On 2 of 5 selected photos");
  EXPECT_EQ(count_text(2, 5, i18n::Locale::ZhHans), "所选 5 张照片中的 2 张");
  EXPECT_EQ(count_text(2, 5, i18n::Locale::Ja), "選択した写真5枚のうち2枚");
  // The selection's count governs the words after it.
  const struct {
    i18n::Locale locale;
    std::size_t count, total;
    std::string_view text;
  } counted[] = {{i18n::Locale::Ru, 3, 21, "На 3 из 21 выбранного фото"},
                 {i18n::Locale::Ru, 3, 22, "На 3 из 22 выбранных фото"},
                 {i18n::Locale::Ru, 20, 101, "На 20 из 101 выбранного фото"},
                 {i18n::Locale::Uk, 1, 21, "На 1 з 21 вибраного фото"},
                 {i18n::Locale::Uk, 1, 25, "На 1 з 25 вибраних фото"},
                 {i18n::Locale::De, 2, 5, "Auf 2 von 5 ausgewählten Fotos"},
                 {i18n::Locale::Fr, 2, 21, "Sur 2 des 21 photos sélectionnées"}};
  for (const auto& c : counted)
    EXPECT_EQ(count_text(c.count, c.total, c.locale), c.text) << i18n::tag(c.locale) << " " << c.total;
  EXPECT_EQ(cross_label("sky", i18n::Locale::De), "„sky“ entfernen");
}

}  // namespace
}  // namespace ui::panels::keywording
