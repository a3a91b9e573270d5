#include "gui/text.hpp"

#include <gtest/gtest.h>
#include <unicode/ubrk.h>

#include <string>

#include "gui/hyphenation.hpp"
#include "gui/internal/utf8.hpp"
#include "gui/test_fonts.hpp"

namespace gui {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

class TextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_script_fonts()) GTEST_SKIP() << "Noto fonts missing (scripts/setup.sh installs them)";
    fonts_ = std::make_unique<Fonts>(test::all_script_fonts(), 1.0f, 8192);
  }
  std::shared_ptr<const Galley> lay(const std::string& s, float width = kInf, std::size_t max_rows = SIZE_MAX) {
    LayoutJob job = LayoutJob::simple(s, FontId::proportional(14), colors::WHITE, width);
    job.wrap.max_rows = max_rows;
    return fonts_->layout_job(job);
  }
  std::unique_ptr<Fonts> fonts_;
};

// fonts_in: the test faces, with the words of `language` hyphenated.
std::unique_ptr<Fonts> fonts_in(const char* language) {
  FontDefinitions defs = test::all_script_fonts();
  defs.language = language;
  return std::make_unique<Fonts>(std::move(defs), 1.0f, 8192);
}

// Every grapheme boundary maps to a position that maps back to it.
void expect_round_trip(const Galley& g, const std::string& what) {
  ASSERT_GE(g.graphemes.size(), 2u) << what;
  for (std::uint32_t b : g.graphemes) {
    Rect r = g.pos_from_cursor(b);
    std::size_t back = g.cursor_from_pos(r.center().to_vec2());
    // Where a left-to-right and a right-to-left run meet, two positions
    // share one place on screen; either is a right answer there.
    EXPECT_TRUE(back == b || g.pos_from_cursor(back) == r) << what << " at byte " << b << " came back as " << back;
  }
}

TEST_F(TextTest, EveryScriptShapesAndRoundTrips) {
  std::vector<std::string> samples(std::begin(test::LANGUAGE_NAMES), std::end(test::LANGUAGE_NAMES));
  samples.insert(samples.end(), {"العربية", "ภาษาไทย", "\U00020BB7野家", "Hi 👨‍👩‍👧 e\u0301!", "AVATAR Wave"});
  for (const auto& s : samples) {
    auto g = lay(s);
    ASSERT_EQ(g->rows.size(), 1u) << s;
    EXPECT_GT(g->size().x, 0) << s;
    EXPECT_GT(g->num_glyphs(), 0u) << s;
    expect_round_trip(*g, s);
  }
}

// Grapheme boundaries of mixed text (simple letters of many scripts, marks,
// joiners, jamo, flags, controls) against ICU's own iterator over the text.
TEST_F(TextTest, GraphemesMatchIcuOnMixedText) {
  const char32_t pool[] = {U'a',     U'Z',     U'7',     U' ',     U'é',     U'Ж',     U'я',     U'标',
                           U'簽',    U'ラ',    U'ー',    U'ب',     U'ة',     U'ป',     U'\u0E49', U'\u0E33',
                           U'\u0301', U'\u200D', U'\U0001F468', U'\U0001F1EB', U'\u1100', U'\u1161', U'\uAC00',
                           U'\u0915', U'\u094D', U'\u093F', U'\U00020BB7', U'\t', U'\u00AD', U'\uFFFD'};
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  UErrorCode err = U_ZERO_ERROR;
  UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &err);
  ASSERT_TRUE(U_SUCCESS(err));
  for (int round = 0; round < 400; ++round) {
    std::string text;
    std::u16string units;
    std::vector<std::uint32_t> byte_of;
    // Half the texts draw from the simple letters only.
    const std::size_t choices = round % 2 ? std::size(pool) : 13;
    const std::size_t len = 1 + next() % 12;
    for (std::size_t k = 0; k < len; ++k) {
      const char32_t cp = pool[(next() >> 8) % choices];
      const std::size_t at = text.size();
      internal::append_utf8(text, cp);
      if (cp >= 0x10000) {
        units.push_back(static_cast<char16_t>(0xd800 + ((cp - 0x10000) >> 10)));
        units.push_back(static_cast<char16_t>(0xdc00 + ((cp - 0x10000) & 0x3ff)));
        byte_of.insert(byte_of.end(), {static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(at)});
      } else {
        units.push_back(static_cast<char16_t>(cp));
        byte_of.push_back(static_cast<std::uint32_t>(at));
      }
    }
    byte_of.push_back(static_cast<std::uint32_t>(text.size()));
    ubrk_setText(it, reinterpret_cast<const UChar*>(units.data()), static_cast<int32_t>(units.size()), &err);
    std::vector<std::uint32_t> want;
    for (int32_t p = ubrk_first(it); p != UBRK_DONE; p = ubrk_next(it)) want.push_back(byte_of[static_cast<std::size_t>(p)]);
    EXPECT_EQ(lay(text)->graphemes, want) << text;
  }
  ubrk_close(it);
}

TEST_F(TextTest, KerningTightensLatinPairs) {
  float av = lay("AV")->size().x;
  float a = lay("A")->size().x, v = lay("V")->size().x;
  EXPECT_LT(av, a + v - 0.5f);
}

TEST_F(TextTest, GraphemeClustersAreTheCursorSteps) {
  struct Case {
    std::string text;
    std::vector<std::uint32_t> boundaries;
  };
  const Case cases[] = {
      {"\U00020BB7a", {0, 4, 5}},
      {"e\u0301x", {0, 3, 4}},
      {"👨‍👩‍👧.", {0, 18, 19}},
      {"ab", {0, 1, 2}},
      {"", {0}},
  };
  for (const auto& c : cases) {
    auto g = lay(c.text);
    EXPECT_EQ(g->graphemes, c.boundaries) << c.text;
    if (c.boundaries.size() > 1) {
      EXPECT_EQ(g->next_grapheme(0), c.boundaries[1]) << c.text;
      EXPECT_EQ(g->prev_grapheme(c.boundaries[1]), 0u) << c.text;
      EXPECT_EQ(g->snap(1), c.boundaries[c.boundaries[1] > 1 ? 0 : 1]) << c.text;
    }
  }
  // The family emoji is one colour glyph, not three.
  auto fam = lay("👨‍👩‍👧");
  ASSERT_EQ(fam->num_glyphs(), 1u);
  EXPECT_TRUE(fam->rows[0].glyphs[0].color_glyph);
}

TEST_F(TextTest, ArabicRunsRightToLeftJoined) {
  std::string s = "العربية";
  auto g = lay(s);
  const Row& row = g->rows[0];
  EXPECT_TRUE(row.rtl);
  // The first character is at the right end, the last at the left.
  float first = g->pos_from_cursor(0).min.x, end = g->pos_from_cursor(s.size()).min.x;
  EXPECT_GT(first, end);
  EXPECT_NEAR(first, g->size().x, 0.01);
  // Joined forms: fewer pixels wide than its letters set one by one.
  float separate = 0;
  for (std::size_t i = 0; i < s.size(); i += 2) separate += lay(s.substr(i, 2))->size().x;
  EXPECT_LT(g->size().x, separate);
  // Mixed: Latin inside Arabic keeps its own order.
  auto mixed = lay("abc العربية def");
  EXPECT_LT(mixed->pos_from_cursor(0).min.x, mixed->pos_from_cursor(1).min.x);
  expect_round_trip(*mixed, "mixed");
}

TEST_F(TextTest, ThaiAndCjkWrapWithoutSpaces) {
  for (const std::string s : {"ภาษาไทยเป็นภาษาที่สวยงามมาก", "简体中文的文字可以在任何两个字之间换行", "日本語の文章は単語の間に空白がありません"}) {
    auto g = lay(s, 60);
    EXPECT_GT(g->rows.size(), 1u) << s;
    for (const Row& r : g->rows) {
      EXPECT_LE(r.rect.width(), 60.5f) << s;
      EXPECT_TRUE(std::binary_search(g->graphemes.begin(), g->graphemes.end(), r.byte_begin)) << s;
    }
    // Rows cover the text in order without gaps.
    for (std::size_t i = 1; i < g->rows.size(); ++i) EXPECT_EQ(g->rows[i].byte_begin, g->rows[i - 1].byte_end) << s;
    EXPECT_EQ(g->rows.back().byte_end, s.size());
  }
  // Latin wraps at spaces only.
  auto latin = lay("alpha beta gamma delta", 70);
  for (const Row& r : latin->rows) {
    if (r.byte_begin > 0) {
      EXPECT_EQ(latin->job.text[r.byte_begin - 1], ' ');
    }
  }
}

// A word wider than its line: broken inside it with a hyphen (drawn in the
// row, the row within the line), between two letters, never between two
// words that fit; scripts that break anywhere, and a text being edited,
// get no hyphen; the last row of a cut text ends in "…", not a hyphen.
TEST_F(TextTest, AWordWiderThanItsLineBreaksWithAHyphen) {
  struct Case {
    std::string text;
    float width;
    bool hyphens;  // some row ends in a hyphen
  };
  const Case cases[] = {
      {"Добавленные ключевые слова появятся здесь", 60, true},
      {"Gesichtserkennung einrichten", 70, true},
      {"Nach Aufnahmezeit automatisch stapeln", 60, true},
      {"alpha beta gamma delta", 70, false},  // every word fits: broken between them
      {"日本語の文章は単語の間に空白がありません", 60, false},
      {"1234567890123456789012345", 60, false},  // no letters: broken with no mark
  };
  for (const Case& c : cases) {
    auto g = lay(c.text, c.width);
    ASSERT_GT(g->rows.size(), 1u) << c.text;
    EXPECT_EQ(g->split_rows, 0u) << c.text;
    std::size_t hyphenated = 0;
    for (std::size_t i = 0; i < g->rows.size(); ++i) {
      const Row& r = g->rows[i];
      EXPECT_LE(r.rect.width(), c.width + 0.5f) << c.text << " row " << i;
      const std::size_t end = r.byte_end;
      if (i + 1 == g->rows.size() || end == 0 || g->job.text[end - 1] == ' ' || g->job.text[end] == ' ') continue;
      // A row that ends inside a word draws one glyph more than its
      // characters: the hyphen, after them.
      auto alone = lay(c.text.substr(r.byte_begin, end - r.byte_begin));
      if (r.glyphs.size() == alone->num_glyphs() + 1) ++hyphenated;
    }
    EXPECT_EQ(hyphenated > 0, c.hyphens) << c.text;
  }
  // Rows still cover the text in order, the hyphen taking no byte.
  auto ru = lay("Добавленные ключевые слова", 60);
  for (std::size_t i = 1; i < ru->rows.size(); ++i) EXPECT_EQ(ru->rows[i].byte_begin, ru->rows[i - 1].byte_end);
  EXPECT_EQ(ru->rows.back().byte_end, std::string("Добавленные ключевые слова").size());
  expect_round_trip(*ru, "hyphenated rows");
  // Broken anywhere (a text being edited): no hyphen, and the split rows
  // are counted.
  LayoutJob edit = LayoutJob::simple("Gesichtserkennung", FontId::proportional(14), colors::WHITE, 50);
  edit.wrap.break_anywhere = true;
  auto any = fonts_->layout_job(edit);
  ASSERT_GT(any->rows.size(), 1u);
  EXPECT_EQ(any->split_rows, any->rows.size() - 1);
  // Cut to two rows: the second ends in "…", and only the first is broken
  // with a hyphen.
  auto cut = lay("Gesichtserkennungseinrichtung", 60, 2);
  ASSERT_EQ(cut->rows.size(), 2u);
  EXPECT_TRUE(cut->elided);
  EXPECT_EQ(cut->split_rows, 0u);
}

// A word wider than its line breaks where its language hyphenates it: the
// last such place that fits the room, which is as wide as `room` (its
// letters and a hyphen) would be. A word none of whose places fits, and a
// language with no dictionary, break as far along as fits, with a hyphen;
// numbers, file names and addresses with no mark.
TEST_F(TextTest, AWordBreaksWhereItsLanguageHyphenatesIt) {
  struct Case {
    const char* language;
    std::string word, room;
    std::string first;  // the first row, "" when it ends with no hyphen
  };
  const Case cases[] = {
      {"de", "ausgewählt", "ausgewä-", "ausge"},
      {"de", "ausgewählt", "ausg-", "aus"},
      {"de", "Gesichtserkennung", "Gesichtse-", "Gesichts"},
      {"de", "„ausgewählt“.", "„ausgewä-", "„ausge"},  // marks around it
      {"ru", "Добавленные", "Добавле-", "Добав"},
      {"ru", "Добавленные", "Добавленн-", "Добавлен"},
      {"uk", "фотографії", "фотогр-", "фото"},
      {"fr", "sélectionnées", "sélectionn-", "sélection"},
      {"es", "seleccionadas", "seleccion-", "seleccio"},
      {"pt-BR", "fotografias", "fotogr-", "foto"},
      {"en", "photographs", "photogr-", "photo"},
      // No place of the word fits: as far along as fits.
      {"ru", "Добавленные", "Доба-", "Доба"},
      // No dictionary for the language.
      {"xx", "ausgewählt", "ausgewä-", "ausgewä"},
      // Numbers, paths, file names, addresses: broken where they overflow.
      {"de", "IMG_Landschaftsaufnahme.jpg", "IMG_Landschaftsa-", ""},
      {"de", "/home/fotograf/Bildbearbeitung", "/home/fotograf/Bildbe-", ""},
      {"en", "photographer@example.com", "photographer@exa-", ""},
      // A word of a script its language is not written in: its places are
      // not in the language's dictionary.
      {"ja", "ausgewählt", "ausgewä-", ""},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.language) + " " + c.word + " in " + c.room;
    hyphenation::wait(c.language);
    auto owned = fonts_in(c.language);
    Fonts& fonts = *owned;
    const float room = fonts.layout_no_wrap(c.room, FontId::proportional(14), colors::WHITE)->size().x + 0.25f;
    auto g = fonts.layout_job(LayoutJob::simple(c.word, FontId::proportional(14), colors::WHITE, room));
    ASSERT_GT(g->rows.size(), 1u) << what;
    const Row& r = g->rows[0];
    EXPECT_LE(r.rect.width(), room + 0.5f) << what;
    EXPECT_EQ(g->split_rows, 0u) << what;
    EXPECT_EQ(r.hyphen, !c.first.empty()) << what;
    if (!c.first.empty()) {
      EXPECT_EQ(c.word.substr(0, r.byte_end), c.first) << what;
    }
    for (std::size_t i = 1; i < g->rows.size(); ++i) EXPECT_EQ(g->rows[i].byte_begin, g->rows[i - 1].byte_end) << what;
  }
  // At any width, each row of a long word ends at a place of its language,
  // or (none fitting) with no such place inside the row.
  const std::pair<const char*, std::string> words[] = {{"de", "Gesichtserkennungseinrichtung"},
                                                       {"ru", "Переименованные"},
                                                       {"fr", "Photographies"}};
  for (const auto& [language, word] : words) {
    const hyphenation::Dictionary* dict = hyphenation::wait(language);
    ASSERT_TRUE(dict) << language;
    std::u32string letters;
    std::vector<std::size_t> byte_of;
    for (std::size_t b = 0; b < word.size();) {
      auto [cp, n] = internal::decode_utf8(word, b);
      letters.push_back(cp);
      byte_of.push_back(b);
      b += n;
    }
    std::vector<std::size_t> points, places;
    hyphenation::points(*dict, letters, points);
    for (std::size_t k : points) places.push_back(byte_of[k]);
    ASSERT_FALSE(places.empty()) << word;
    auto fonts = fonts_in(language);
    for (float width = 30; width <= 120; width += 7) {
      auto g = fonts->layout_job(LayoutJob::simple(word, FontId::proportional(14), colors::WHITE, width));
      for (const Row& r : g->rows) {
        if (!r.hyphen) continue;
        const bool at_place = std::count(places.begin(), places.end(), r.byte_end) == 1;
        const bool none_inside = std::none_of(places.begin(), places.end(), [&](std::size_t p) {
          return p > r.byte_begin && p < r.byte_end;
        });
        EXPECT_TRUE(at_place || none_inside) << word << " at " << width << " broken at byte " << r.byte_end;
      }
    }
  }
}

// A word written in another script than its text's language (the English
// key names in a Russian list of shortcuts) is never hyphenated, by the
// language's dictionary or as far as fits: one wider than its row breaks
// where it overflows, with no mark; nor is a key combination. The words of
// the language's own script still are.
TEST_F(TextTest, AWordOfAnotherScriptIsNeverHyphenated) {
  struct Case {
    const char* language;
    std::string text;
    float width;
    std::string word;  // no row ends with a hyphen inside it
  };
  const Case cases[] = {
      {"ru", "Shift", 22, "Shift"},
      {"uk", "Shift", 22, "Shift"},
      {"ru", "Backspace", 40, "Backspace"},
      {"uk", "Нажміть Backspace", 40, "Backspace"},
      {"ru", "Удерживайте Shift и щёлкните", 24, "Shift"},
      {"ja", "Shiftキーを押す", 22, "Shift"},
      {"zh-Hans", "按住Shift", 22, "Shift"},
      {"de", "Фотографии", 40, "Фотографии"},
      {"ru", "Ctrl+Shift+Z", 50, "Ctrl+Shift+Z"},
      {"en", "Ctrl+Shift+Z", 50, "Ctrl+Shift+Z"},
      {"de", "Strg+Umschalt+Z", 60, "Strg+Umschalt+Z"},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.language) + " " + c.text + " at " + std::to_string(int(c.width));
    hyphenation::wait(c.language);
    auto fonts = fonts_in(c.language);
    auto g = fonts->layout_job(LayoutJob::simple(c.text, FontId::proportional(14), colors::WHITE, c.width));
    ASSERT_GT(g->rows.size(), 1u) << what;
    EXPECT_EQ(g->split_rows, 0u) << what;
    const std::size_t begin = c.text.find(c.word), end = begin + c.word.size();
    ASSERT_NE(begin, std::string::npos) << what;
    for (const Row& r : g->rows) {
      EXPECT_FALSE(r.hyphen && r.byte_end > begin && r.byte_end < end)
          << what << ": a row ends in " << c.text.substr(0, r.byte_end) << "-";
    }
  }
  // The language's own words are hyphenated beside them.
  hyphenation::wait("ru");
  auto ru = fonts_in("ru");
  const float room = ru->layout_no_wrap("Добавле-", FontId::proportional(14), colors::WHITE)->size().x + 0.25f;
  auto g = ru->layout_job(LayoutJob::simple("Добавленные", FontId::proportional(14), colors::WHITE, room));
  ASSERT_GT(g->rows.size(), 1u);
  EXPECT_TRUE(g->rows[0].hyphen);
  EXPECT_EQ(g->job.text.substr(0, g->rows[0].byte_end), "Добав");
}

// A dictionary is read off the layout's thread: a word broken before it is
// in breaks at the last letter that fits, and is broken at its language's
// place in the first frame after.
TEST_F(TextTest, AWordBrokenWhileTheDictionaryIsReadIsBrokenAgainOnceItIsIn) {
  auto owned = fonts_in("de-CH");  // read by no other test
  Fonts& fonts = *owned;
  const float room = fonts.layout_no_wrap("ausgewä-", FontId::proportional(14), colors::WHITE)->size().x + 0.25f;
  const auto first_row = [&] {
    auto g = fonts.layout(std::string("ausgewählt"), FontId::proportional(14), colors::WHITE, room);
    return g->job.text.substr(0, g->rows[0].byte_end);
  };
  if (hyphenation::state("de-CH") == hyphenation::State::Loading) {
    EXPECT_EQ(first_row(), "ausgewä");
    EXPECT_TRUE(fonts.awaiting_hyphenation());
  }
  ASSERT_TRUE(hyphenation::wait("de-CH"));
  fonts.begin_frame(1.0f, 8192);
  EXPECT_FALSE(fonts.awaiting_hyphenation());
  EXPECT_EQ(first_row(), "ausge");
}

TEST_F(TextTest, EllipsisCutsOnClusterBoundaries) {
  for (const std::string s : {"Hello wonderful world of text", "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301",
                              "👨‍👩‍👧👨‍👩‍👧👨‍👩‍👧👨‍👩‍👧👨‍👩‍👧", "\U00020BB7\U00020BB7\U00020BB7\U00020BB7\U00020BB7\U00020BB7"}) {
    auto full = lay(s);
    float width = full->size().x * 0.6f;
    auto g = lay(s, width, 1);
    ASSERT_EQ(g->rows.size(), 1u) << s;
    EXPECT_TRUE(g->elided) << s;
    EXPECT_LE(g->size().x, width + 0.5f) << s;
    std::size_t cut = g->rows[0].byte_end;
    EXPECT_TRUE(std::binary_search(full->graphemes.begin(), full->graphemes.end(), cut)) << s << " cut at " << cut;
    EXPECT_LT(cut, s.size());
  }
  auto fits = lay("short", 500, 1);
  EXPECT_FALSE(fits->elided);
}

TEST_F(TextTest, MissingCharactersDrawABox) {
  auto g = lay("a\uE000b");
  EXPECT_EQ(g->num_glyphs(), 3u);
  EXPECT_GT(g->pos_from_cursor(4).min.x, g->pos_from_cursor(1).min.x + 3);
}

TEST_F(TextTest, CachesLayoutsForOneFrame) {
  lay("cached text");
  auto before = fonts_->stats();
  auto a = lay("cached text");
  auto after = fonts_->stats();
  EXPECT_EQ(after.hits, before.hits + 1);
  EXPECT_EQ(after.misses, before.misses);
  fonts_->end_frame();  // used this frame: kept
  auto b = lay("cached text");
  EXPECT_EQ(a.get(), b.get());
  fonts_->end_frame();
  fonts_->end_frame();  // unused for a frame: dropped
  EXPECT_EQ(fonts_->stats().entries, 0u);
  auto c = lay("cached text");
  EXPECT_NE(a.get(), c.get());
  // A different colour or width is a different layout.
  LayoutJob job = LayoutJob::simple("cached text", FontId::proportional(14), colors::RED, kInf);
  EXPECT_NE(fonts_->layout_job(job).get(), c.get());
}

// Thousands of short texts that differ in a digit or two (a frame of
// labels): each is found again as the same layout, through the cache's
// growth and through the sweeps that drop the unused half.
TEST_F(TextTest, FindsEachOfManySimilarCachedTexts) {
  std::vector<std::shared_ptr<const Galley>> first;
  for (int i = 0; i < 3000; ++i) first.push_back(lay("L" + std::to_string(i)));
  EXPECT_EQ(fonts_->stats().entries, 3000u);
  auto before = fonts_->stats();
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(lay("L" + std::to_string(i)).get(), first[static_cast<std::size_t>(i)].get()) << i;
  EXPECT_EQ(fonts_->stats().hits, before.hits + 3000);
  EXPECT_EQ(fonts_->stats().misses, before.misses);
  fonts_->end_frame();
  // Only the even ones are used in the next frame; the odd ones go.
  for (int i = 0; i < 3000; i += 2) lay("L" + std::to_string(i));
  fonts_->end_frame();
  EXPECT_EQ(fonts_->stats().entries, 1500u);
  before = fonts_->stats();
  for (int i = 0; i < 3000; i += 2) ASSERT_EQ(lay("L" + std::to_string(i)).get(), first[static_cast<std::size_t>(i)].get()) << i;
  EXPECT_EQ(fonts_->stats().misses, before.misses);
  EXPECT_NE(lay("L1").get(), first[1].get());  // dropped: laid out anew
}

TEST_F(TextTest, NewGlyphsArePatchesAndGrowthKeepsOldGlyphs) {
  Fonts fonts(test::all_script_fonts(), 1.0f, 4096);
  fonts.layout_job(LayoutJob::simple("warm", FontId::proportional(14), colors::WHITE, kInf));
  auto first = fonts.take_texture_delta();
  ASSERT_EQ(first.set.size(), 1u);
  EXPECT_TRUE(first.set[0].second.is_whole());
  auto g = fonts.layout_job(LayoutJob::simple("Ab", FontId::proportional(20), colors::WHITE, kInf));
  (void)fonts.take_texture_delta();
  fonts.layout_job(LayoutJob::simple("xyz", FontId::proportional(20), colors::WHITE, kInf));
  auto patch = fonts.take_texture_delta();
  ASSERT_EQ(patch.set.size(), 1u);
  EXPECT_EQ(patch.set[0].first, fonts.texture_id());
  ASSERT_TRUE(patch.set[0].second.pos.has_value());
  EXPECT_LT(patch.set[0].second.image->width * patch.set[0].second.image->height,
            fonts.atlas().size()[0] * fonts.atlas().size()[1]);
  // Nothing new: no update at all.
  fonts.layout_job(LayoutJob::simple("xyz", FontId::proportional(20), colors::WHITE, kInf));
  EXPECT_TRUE(fonts.take_texture_delta().empty());
  // Grow the atlas with many large glyphs; the first glyphs keep their
  // texels.
  const PlacedGlyph& pg = g->rows[0].glyphs[0];
  auto texels = [&](const ColorImage& img) {
    std::vector<Color32> v;
    for (int y = 0; y < pg.uv_h; ++y) {
      for (int x = 0; x < pg.uv_w; ++x) v.push_back(img.at(pg.uv_x + x, pg.uv_y + y));
    }
    return v;
  };
  auto before = texels(fonts.atlas().image());
  auto height = fonts.atlas().size()[1];
  std::string many;
  for (char32_t c = 0x4e00; c < 0x4e00 + 400; ++c) {
    char buf[4] = {char(0xe0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3f)), char(0x80 | (c & 0x3f)), 0};
    many += buf;
  }
  fonts.layout_job(LayoutJob::simple(many, FontId::proportional(40), colors::WHITE, kInf));
  EXPECT_GT(fonts.atlas().size()[1], height);
  EXPECT_EQ(texels(fonts.atlas().image()), before);
  auto grown = fonts.take_texture_delta();
  ASSERT_EQ(grown.set.size(), 1u);
  EXPECT_TRUE(grown.set[0].second.is_whole());
}

TEST_F(TextTest, NewlinesMakeRowsAndCursorsFollowThem) {
  auto g = lay("one\ntwo\n");
  ASSERT_EQ(g->rows.size(), 3u);
  EXPECT_TRUE(g->rows[0].ends_with_newline);
  EXPECT_EQ(g->row_of(3), 0u);
  EXPECT_EQ(g->row_of(4), 1u);
  EXPECT_EQ(g->row_of(8), 2u);
  EXPECT_GT(g->pos_from_cursor(4).min.y, g->pos_from_cursor(3).min.y);
  expect_round_trip(*g, "newlines");
}

}  // namespace
}  // namespace gui
