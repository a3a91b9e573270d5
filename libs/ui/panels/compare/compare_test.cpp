#include "ui/panels/compare/compare.hpp"

#include <gtest/gtest.h>

namespace ui::panels::compare {
namespace {

TEST(Survey, ColumnsMaximiseTheSmallerOfWidthAndOneAndAHalfHeights) {
  EXPECT_EQ(survey_columns(1, 1000, 600), 1u);
  EXPECT_EQ(survey_columns(2, 1000, 600), 2u);  // 500 against 450
  EXPECT_EQ(survey_columns(3, 1000, 600), 2u);  // 450 against 300 and 333
  EXPECT_EQ(survey_columns(48, 1600, 900), 8u);
}

TEST(Survey, TheNoteNamesShownAndSelectedInTheLanguageOrder) {
  i18n::set_language(i18n::Locale::En);
  EXPECT_EQ(survey_note(48, 60), "Showing 48 of 60");
  i18n::set_language(i18n::Locale::Ja);
  EXPECT_EQ(survey_note(48, 60), "60\u679A\u4E2D48\u679A\u3092\u8868\u793A");
  i18n::set_language(i18n::Locale::ZhHans);
  EXPECT_EQ(survey_note(48, 60), "\u663E\u793A 60 \u5F20\u4E2D\u7684 48 \u5F20");
  i18n::set_language(i18n::Locale::En);
}

}  // namespace
}  // namespace ui::panels::compare
