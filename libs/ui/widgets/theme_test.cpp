/*
 * Checks the themes' colour tokens, the toolkit style built from them, the readability of what is
 * drawn with them, and the fonts installed for the interface. The style tests apply a kind to a
 * fresh context and then read back its style and stored tokens. The contrast tests first blend
 * translucent layers into one solid ground, then compare a colour pair with a minimum ratio. The
 * font tests compare lists of face names, where order decides which face is tried first. The
 * language is shared state, so tests that depend on it set it before building the font
 * definitions. The last test collects symbols from the source tree and renders them to find any
 * without a glyph.
 */
#include "ui/widgets/theme.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "base/testing.hpp"
#include "engine/exporting/fonts.hpp"
#include "gui/harness.hpp"
#include "ui/panels/edit/plot_ink.hpp"
#include "ui/panels/grid/cell.hpp"
#include "ui/panels/left/left.hpp"
#include "ui/panels/toast.hpp"
#include "ui/widgets/contrast.hpp"
#include "ui/widgets/widgets.hpp"
#include "quolm_ui/theme.hpp"
#include "ui/i18n/i18n.hpp"

namespace ui::theme {
namespace {

using gui::Color32;

// Turns the face pointers into names in the same order, so an expected order can be written as
// text and a mismatch prints readably. The pointers must not be null.
std::vector<std::string> names(const std::vector<const engine::fonts::QuolmFont*>& fonts) {
  std::vector<std::string> out;
  for (const auto* f : fonts) out.push_back(f->name());
  return out;
}

TEST(Tokens, TheFourKinds) {
  struct Case {
    ThemeKind kind;
    const char* id;
    std::uint32_t surface, text, accent;
    bool dark;
  };
  // Midnight shares charcoal's text and accent, and paper shares silver's accent, so the surface
  // is the colour here that tells all four kinds apart.
  const Case cases[] = {{ThemeKind::Charcoal, "charcoal", 0x2d2d2d, 0xbcbcbc, 0x0165dd, true},
                        {ThemeKind::Midnight, "midnight", 0x1e1e1e, 0xbcbcbc, 0x0165dd, true},
                        {ThemeKind::Silver, "silver", 0xe6e6e6, 0x383838, 0x0a62d0, false},
                        {ThemeKind::Paper, "paper", 0xfafafa, 0x343434, 0x0a62d0, false}};
  // Splits 0xRRGGBB by shifting and letting the cast keep the low byte: 0x0165dd gives 0x01, then
  // 0x0165 cut to 0x65, then 0xdd.
  auto rgb = [](std::uint32_t h) {
    return Color32::from_rgb(static_cast<std::uint8_t>(h >> 16), static_cast<std::uint8_t>(h >> 8),
                             static_cast<std::uint8_t>(h));
  };
  for (const auto& c : cases) {
    Tokens t = Tokens::for_kind(c.kind);
    EXPECT_EQ(id(c.kind), c.id);
    EXPECT_EQ(is_dark(c.kind), c.dark);
    EXPECT_EQ(t.surface, rgb(c.surface)) << c.id;
    EXPECT_EQ(t.text, rgb(c.text)) << c.id;
    EXPECT_EQ(t.accent, rgb(c.accent)) << c.id;
    // Accent is the 23rd colour field of Tokens, hence index 22. Inserting a colour before it
    // moves this position and those read by number below.
    EXPECT_EQ(t.colors()[22], t.accent);
    // Compares the in-place read with the array copy at each index. The bound is 27 because
    // color_at accepts nothing higher.
    for (std::size_t i = 0; i < 27; ++i) EXPECT_EQ(t.color_at(i), t.colors()[i]) << c.id << " " << i;
    // danger_tint lies outside colors(), so the loop above does not reach it. Its value is
    // premultiplied, so no channel exceeds the alpha of 110, and it is the same in all four
    // themes.
    EXPECT_EQ(t.danger_tint, Color32::from_rgba_premultiplied(97, 14, 21, 110));
    EXPECT_EQ(t.row_height, 45);
    EXPECT_EQ(t.filmstrip_height, 142);
  }
  // The positions the workspace reads, charcoal values.
  auto c = Tokens::for_kind(ThemeKind::Charcoal).colors();
  // Index 5 is divider and 16 is text_muted. Literal values catch a reordering made in both
  // colors() and color_at, which the comparison between the two would let through.
  EXPECT_EQ(c[5], rgb(0x1c1c1c));
  EXPECT_EQ(c[16], rgb(0xa5a5a5));
}

TEST(Apply, StyleAfterApplyKind) {
  gui::Context ctx;
  // These three checks must precede apply_kind: they cover a context with nothing stored, where
  // get is empty and the charcoal fallback applies.
  EXPECT_FALSE(current(ctx));
  EXPECT_FALSE(Tokens::get(ctx));
  EXPECT_EQ(Tokens::get_or_charcoal(ctx), Tokens::for_kind(ThemeKind::Charcoal));
  apply_kind(ctx, ThemeKind::Charcoal);
  EXPECT_EQ(current(ctx), ThemeKind::Charcoal);
  const gui::Style& s = ctx.style();
  EXPECT_EQ(s.spacing.item_spacing, gui::vec2(6, 4));
  EXPECT_EQ(s.spacing.button_padding, gui::vec2(8, 3));
  EXPECT_EQ(s.spacing.interact_size.y, 22);
  EXPECT_EQ(s.font(gui::TextStyle::Small), gui::FontId::proportional(11));
  EXPECT_EQ(s.font(gui::TextStyle::Body), gui::FontId::proportional(13));
  EXPECT_EQ(s.font(gui::TextStyle::Button), gui::FontId::proportional(13));
  // The outer parentheses keep the comma inside the braces from being read as a separator of macro
  // arguments.
  EXPECT_EQ(s.font(gui::TextStyle::Heading), (gui::FontId{16, "semibold"}));
  EXPECT_FLOAT_EQ(s.animation_time, 0.08f);
  const gui::Visuals& v = s.visuals;
  Tokens t = Tokens::for_kind(ThemeKind::Charcoal);
  EXPECT_TRUE(v.dark_mode);
  EXPECT_EQ(v.text_color(), t.text);
  EXPECT_EQ(v.window_fill, t.surface);
  EXPECT_EQ(v.extreme_bg_color, t.field);
  // The accent (1, 101, 221) at alpha 102, which is 40 % of 255, premultiplies to 0.4, 40.4 and
  // 88.4, stored as 0, 40 and 88.
  EXPECT_EQ(v.selection.bg_fill, Color32::from_rgba_premultiplied(0, 40, 88, 102)) << "accent at 40 %";
  EXPECT_EQ(v.selection.stroke, (gui::Stroke{1, t.accent}));
  EXPECT_EQ(v.selection.text, t.text_strong);
  EXPECT_EQ(v.weak_text_color(), t.text_muted);
  EXPECT_EQ(v.window_shadow, (gui::Shadow{gui::vec2(0, 8), 30, 0, Color32::from_black_alpha(160)}));
  EXPECT_EQ(v.popup_shadow, (gui::Shadow{gui::vec2(0, 4), 16, 0, Color32::from_black_alpha(140)}));
  EXPECT_EQ(v.widgets.inactive.bg_fill, t.control);
  EXPECT_EQ(v.widgets.hovered.weak_bg_fill, t.control_hover);
  // An open widget, such as a button whose menu is showing, has the same fill as a hovered one.
  EXPECT_EQ(v.widgets.open.bg_fill, t.control_hover);
  EXPECT_EQ(v.widgets.noninteractive.bg_stroke, (gui::Stroke{1, t.divider}));
  EXPECT_EQ(v.widgets.inactive.bg_stroke, (gui::Stroke{1, t.border_strong}));
  EXPECT_EQ(v.widgets.active.corner_radius, gui::CornerRadius::same(4));
  EXPECT_EQ(ctx.options().line_scroll_speed, 100.0f);
  // 0.002 has no exact binary form, so this uses the tolerant comparison; 100 is exact and can be
  // compared directly.
  EXPECT_FLOAT_EQ(ctx.options().scroll_zoom_speed, 0.002f);
  EXPECT_FALSE(ctx.options().zoom_with_keyboard);
}

TEST(Apply, PaperThenCharcoalReturnsToTheDarkSet) {
  // One context goes straight to charcoal and the other passes through paper first. Any value that
  // apply_kind sets for light themes but not for dark ones would remain in the second and break
  // the equality.
  gui::Context fresh, twice;
  apply_kind(fresh, ThemeKind::Charcoal);
  apply_kind(twice, ThemeKind::Paper);
  EXPECT_FALSE(twice.style().visuals.dark_mode);
  // Shows that paper really changed the visuals: its popup shadow has alpha 50 where charcoal's
  // has 140. Without a difference the return to charcoal would prove nothing.
  EXPECT_EQ(twice.style().visuals.popup_shadow.color, Color32::from_black_alpha(50));
  apply_kind(twice, ThemeKind::Charcoal);
  EXPECT_EQ(twice.style().visuals, fresh.style().visuals);
  // The stored tokens must follow the switch as well as the style, since widgets read their
  // colours from them.
  EXPECT_EQ(*Tokens::get(twice), Tokens::for_kind(ThemeKind::Charcoal));
}

using widgets::contrast_ratio;
using widgets::over;
double contrast(Color32 a, Color32 b) { return contrast_ratio(a, b); }

TEST(Contrast, EveryThemesTextIsReadableOnItsBackgrounds) {
  using Token = Color32 Tokens::*;
  // Holds member pointers instead of colours, so one table of pairs serves every theme; the colour
  // is looked up when a theme's tokens are at hand.
  struct Pair {
    const char* text;
    Token fg;
    std::vector<std::pair<const char*, Token>> on;
  };
  const std::vector<std::pair<const char*, Token>> surfaces = {
      {"surface", &Tokens::surface}, {"surface_sunken", &Tokens::surface_sunken}, {"backdrop", &Tokens::backdrop},
      {"cell", &Tokens::cell},       {"raised", &Tokens::raised},                 {"field", &Tokens::field},
      {"control", &Tokens::control}, {"control_hover", &Tokens::control_hover}};
  // A copy with chip added, used for strong and normal text. Muted text is held to the shorter
  // list, so this test does not vouch for it on a chip.
  auto with_chip = surfaces;
  with_chip.emplace_back("chip", &Tokens::chip);
  const std::vector<std::pair<const char*, Token>> notices = {
      {"surface", &Tokens::surface}, {"raised", &Tokens::raised}, {"field", &Tokens::field}};
  const Pair pairs[] = {{"text_strong", &Tokens::text_strong, with_chip},
                        {"text", &Tokens::text, with_chip},
                        {"text_muted", &Tokens::text_muted, surfaces},
                        {"danger", &Tokens::danger, notices},
                        {"warning", &Tokens::warning, notices}};
  for (ThemeKind kind : {ThemeKind::Charcoal, ThemeKind::Midnight, ThemeKind::Silver, ThemeKind::Paper}) {
    const Tokens t = Tokens::for_kind(kind);
    // t.*p.fg groups as t.*(p.fg): the pair yields the member pointer, then the theme yields the
    // colour. The lists hold 9, 9, 8, 3 and 3 backgrounds, so 32 combinations are checked per
    // theme.
    for (const Pair& p : pairs)
      for (const auto& [bg, token] : p.on)
        EXPECT_GE(contrast(t.*p.fg, t.*token), 4.5) << id(kind) << ": " << p.text << " on " << bg;
    // What the toolkit's widgets draw with once the theme is applied.
    gui::Context ctx;
    // The visuals must be read after this call, as it rebuilds the style. Each theme gets its own
    // context, so none inherits from the one before.
    apply_kind(ctx, kind);
    const gui::Visuals& v = ctx.style().visuals;
    // The selection fill is translucent, and a contrast ratio needs the colour that ends up on
    // screen. In charcoal, (0, 40, 88) plus 60 % of the window's 45 gives about (27, 67, 115).
    const Color32 selected = over(v.selection.bg_fill, v.window_fill);
    // These colours come from the applied style, so a token assigned to the wrong role shows up
    // here even if the token pairs above pass. Selected text falls back to the selection stroke's
    // colour when none is set.
    const std::tuple<const char*, Color32, Color32> drawn[] = {
        {"text on a window", v.text_color(), v.window_fill},
        {"weak text (shortcuts, tab labels) on a window", v.weak_text_color(), v.window_fill},
        {"weak text on a panel", v.weak_text_color(), v.panel_fill},
        {"a selected row's text (open submenu)", v.selection.text.value_or(v.selection.stroke.color), selected},
        {"text on a selected row", v.text_color(), selected},
        {"warning text", v.warn_fg_color, v.window_fill},
        {"a link on a window", v.hyperlink_color, v.window_fill},
        {"a link on a raised surface", v.hyperlink_color, t.raised},
        {"white text on an accent button", Color32::from_rgb(255, 255, 255), t.accent},
        {"error text", v.error_fg_color, v.window_fill},
    };
    for (const auto& [what, fg, bg] : drawn) EXPECT_GE(contrast(fg, bg), 4.5) << id(kind) << ": " << what;
  }
}

// Every surface that draws text or marks, in every theme: text at 4.5:1,
// marks (stars, flags, curves, channel lines) at 3:1. What lies over a
// photo is checked over the brightest and the darkest picture.
TEST(Contrast, EverySurfaceWithTextOrMarks) {
  constexpr double kText = 4.5, kMark = 3.0;
  const Color32 white = Color32::from_rgb(255, 255, 255), black = Color32::from_rgb(0, 0, 0);
  for (ThemeKind kind : {ThemeKind::Charcoal, ThemeKind::Midnight, ThemeKind::Silver, ThemeKind::Paper}) {
    const Tokens t = Tokens::for_kind(kind);
    // Each row carries its own minimum, so text and marks can share one list and one final loop.
    // The label is an owning string because most labels are joined together at run time.
    struct Row {
      std::string what;
      Color32 fg, bg;
      double min;
    };
    std::vector<Row> rows;
    // Toasts, plain and for each colour label, over any picture.
    const panels::ToastLook plain = panels::toast_look(std::nullopt, t.text_strong);
    // The plain toast's fill lets the picture through, so it is blended over white and black, the
    // two extremes a photo can reach.
    for (Color32 photo : {white, black}) rows.push_back({"toast", plain.text, over(plain.fill, photo), kText});
    // Labels run from 0 to 4. Their fill is compared as it stands, with no photo beneath.
    // to_string promotes the 8-bit label to an integer, so it prints as a digit.
    for (std::uint8_t label = 0; label < 5; ++label) {
      const panels::ToastLook l = panels::toast_look(label, t.text_strong);
      rows.push_back({"label toast " + std::to_string(label), l.text, l.fill, kText});
    }
    // The thumbnail badges, on their veil over a bright and a dark picture.
    const auto& m = panels::grid::kBadgeMarks;
    // The marks and the veil do not depend on the theme, so these eight rows are the same in each
    // pass.
    for (Color32 photo : {white, black}) {
      const Color32 veiled = over(panels::grid::kBadgeVeil, photo);
      for (const auto& [name, mark] : {std::pair{"star", m.star}, std::pair{"pick flag", m.pick},
                                       std::pair{"reject flag", m.reject}, std::pair{"edited mark", m.edited}})
        rows.push_back({std::string("badge ") + name, mark, veiled, kMark});
    }
    // The tone curve on its canvas, the channel buttons on the panel, the
    // histogram's lines and text on its box.
    for (const auto& [where, bg] : {std::pair{"curve", t.surface_sunken}, std::pair{"curve channels", t.surface},
                                    std::pair{"histogram", t.control}}) {
      // The ink is derived from the ground it will lie on, so it is asked for again for each of
      // the three backgrounds rather than once per theme.
      const panels::edit::PlotInk ink = panels::edit::plot_ink(bg);
      for (const auto& [name, c] : {std::pair{"neutral", ink.neutral}, std::pair{"red", ink.red},
                                    std::pair{"green", ink.green}, std::pair{"blue", ink.blue}})
        rows.push_back({std::string(where) + " " + name, c, bg, kMark});
    }
    // Histogram text uses the theme's text token, not the plot ink, and has to meet the stricter
    // text minimum.
    rows.push_back({"histogram text", t.text, t.control, kText});
    // The frames of the active and the selected photos, on the grid, its
    // square cells and the filmstrip's.
    const panels::grid::OutlineInk ink = panels::grid::outline_ink(t);
    // One pair of frame colours is chosen per theme and has to stand out on all three grounds, so
    // changing any of these tokens can fail a frame row.
    for (const auto& [where, bg] : {std::pair{"grid", t.surface_sunken}, std::pair{"cell", t.cell},
                                    std::pair{"selected cell", t.cell_raised}}) {
      rows.push_back({std::string("active frame on the ") + where, ink.active, bg, kMark});
      rows.push_back({std::string("selected frame on the ") + where, ink.selected, bg, kMark});
    }
    // Notices and dialogs: their heading and body on the window.
    for (const auto& [name, bg] : {std::pair{"notice", t.raised}, std::pair{"dialog", t.surface}}) {
      rows.push_back({std::string(name) + " heading", t.text_strong, bg, kText});
      rows.push_back({std::string(name) + " body", t.text, bg, kText});
    }
    // The sidebar's counts, a count of 0 among them, on the sidebar, a
    // selected row and a hovered one.
    const Color32 hovered = over(widgets::times(t.control_hover, 0.6f), t.surface);
    // The hovered ground is the hover colour scaled to 0.6 and blended over the sidebar, so it is
    // tested as the solid result. Two kinds of count on three grounds give six rows.
    for (bool zero : {false, true})
      for (const auto& [where, bg] : {std::pair{"sidebar", t.surface}, std::pair{"selected row", t.surface_sunken},
                                      std::pair{"hovered row", hovered}})
        rows.push_back({std::string(zero ? "count of 0 on the " : "count on the ") + where,
                        panels::left::count_colour(t, zero), bg, kText});
    // An expectation rather than an assertion, so one run lists every failing row in every theme;
    // there are 44 rows per theme.
    for (const Row& r : rows) EXPECT_GE(contrast(r.fg, r.bg), r.min) << id(kind) << ": " << r.what;
  }
}

TEST(Palette, SetsFillsRadiusAndTextOnly) {
  gui::Widgets w = gui::Visuals::dark().widgets;
  // A copy taken before apply_to changes w; the checks on untouched fields compare with it.
  gui::Widgets before = w;
  // Five different greys, so a fill that lands in the wrong widget state is recognisable by its
  // value.
  quolm_ui::theme::WidgetPalette p{Color32::from_gray(1), Color32::from_gray(2), Color32::from_gray(3),
                                   Color32::from_gray(4), Color32::from_gray(5)};
  p.apply_to(w, gui::CornerRadius::same(4), gui::Stroke{1, Color32::from_gray(9)});
  // The third grey must reach both the normal and the weak fill of the hovered state.
  EXPECT_EQ(w.hovered.bg_fill, Color32::from_gray(3));
  EXPECT_EQ(w.hovered.weak_bg_fill, Color32::from_gray(3));
  EXPECT_EQ(w.open.fg_stroke, (gui::Stroke{1, Color32::from_gray(9)}));
  // The border stroke and the expansion are not part of the palette and must keep the values they
  // had before.
  EXPECT_EQ(w.active.bg_stroke, before.active.bg_stroke);
  EXPECT_EQ(w.hovered.expansion, before.hovered.expansion);
}

TEST(Fonts, FallbackOrders) {
  auto fonts = engine::fonts::quolm_fonts();
  // Stops the test if the set changes, because the expected orders below name all seven faces.
  // Other tests also index into this set.
  ASSERT_EQ(fonts.size(), 7u);
  const std::vector<std::string> arabic_thai = {"Noto Sans Arabic Regular", "Noto Sans Thai Regular"};
  // Takes the list by value and appends to the copy. Arabic and Thai close each order below, after
  // the five CJK faces.
  auto with_tail = [&](std::vector<std::string> v) {
    v.insert(v.end(), arabic_thai.begin(), arabic_thai.end());
    return v;
  };
  EXPECT_EQ(names(engine::fonts::ui_fallback(fonts, "Jpan", "Regular")),
            with_tail({"BIZ UDPGothic Regular", "BIZ UDPGothic Bold", "BIZ UDPMincho Regular", "BIZ UDMincho Regular",
                       "Noto Sans CJK SC Regular"}));
  auto hans = with_tail({"Noto Sans CJK SC Regular", "BIZ UDPGothic Regular", "BIZ UDPGothic Bold",
                         "BIZ UDPMincho Regular", "BIZ UDMincho Regular"});
  // Simplified and traditional Chinese share one order, with the Noto face ahead of the Japanese
  // ones.
  EXPECT_EQ(names(engine::fonts::ui_fallback(fonts, "Hans", "Regular")), hans);
  EXPECT_EQ(names(engine::fonts::ui_fallback(fonts, "Hant", "Regular")), hans);
  // Korean starts with the Gothic faces as Japanese does, but places Noto before the two Mincho
  // faces.
  EXPECT_EQ(names(engine::fonts::ui_fallback(fonts, "Kore", "Regular")),
            with_tail({"BIZ UDPGothic Regular", "BIZ UDPGothic Bold", "Noto Sans CJK SC Regular",
                       "BIZ UDPMincho Regular", "BIZ UDMincho Regular"}));
  // Asking for bold moves the bold Gothic ahead of the regular one, which leads in the regular
  // order.
  EXPECT_EQ(names(engine::fonts::ui_fallback(fonts, "Jpan", "Bold"))[0], "BIZ UDPGothic Bold");
  // The orders compare names alone, so a face with empty data would pass them; this catches it.
  for (const auto& f : fonts) EXPECT_GT(f.data.size(), 10000u) << f.name();
}

TEST(Fonts, StrongInstanceOfAVariableBoldFace) {
  auto vf = gui::FontData::from_file("/usr/share/fonts/truetype/inter-vf/Inter.var.ttf");
  // Must stop the test here, since the file comes from an installed package and the next line
  // dereferences the result.
  ASSERT_TRUE(vf) << "fonts-inter-variable: run scripts/setup.sh";
  auto axis = weight_axis(*vf);
  ASSERT_TRUE(axis);
  EXPECT_EQ(axis->max, 900);
  // A static face has no weight axis and must yield none; that result is what separates the two
  // faces below.
  EXPECT_FALSE(weight_axis(gui::FontData::from_static(engine::fonts::quolm_fonts()[0].data)));
  // A view into the loaded file, not a copy, so vf has to outlive the font list that refers to it.
  auto bytes = std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(vf->data), vf->size);
  // Both entries are labelled Bold, but only the first has data with a weight axis, so the label
  // alone cannot decide which one gets a strong instance.
  std::vector<engine::fonts::QuolmFont> fonts = {
      {"Inter Var", "Bold", {"Arab"}, bytes, 0},
      {"Static Face", "Bold", {"Thai"}, engine::fonts::quolm_fonts()[6].data, 0},
  };
  gui::FontDefinitions d = font_definitions_with_chinese(fonts, std::nullopt);
  const auto& semibold = d.families.at("semibold");
  // The variable face enters the semibold family as a separate entry with " strong" in its name,
  // while the static one enters under its plain name and gets no such entry.
  EXPECT_NE(std::find(semibold.begin(), semibold.end(), "Inter Var Bold strong"), semibold.end());
  EXPECT_NE(std::find(semibold.begin(), semibold.end(), "Static Face Bold"), semibold.end());
  EXPECT_EQ(std::find(semibold.begin(), semibold.end(), "Static Face Bold strong"), semibold.end());
  const auto& strong = d.font_data.at("Inter Var Bold strong");
  // Asserted first because the next line reads element 0. The weight of 600 lies below the axis
  // maximum of 900 checked above.
  ASSERT_EQ(strong.axes.size(), 1u);
  EXPECT_EQ(strong.axes[0], (std::pair<std::string, float>{"wght", 600}));
}

TEST(Fonts, ExtraFontFirstForChineseLastOtherwise) {
  auto fonts = engine::fonts::quolm_fonts();
  // Supplies bytes for the optional face. The checks look only at where its name falls in each
  // family.
  gui::FontData extra = gui::FontData::from_static(fonts[4].data, 2);
  // The definitions are built for the language in force at the call, so each set_language has to
  // come before its build.
  i18n::set_language(i18n::Locale::ZhHans);
  gui::FontDefinitions zh = font_definitions_with_chinese(fonts, extra);
  i18n::set_language(i18n::Locale::De);
  gui::FontDefinitions de = font_definitions_with_chinese(fonts, extra);
  // Puts English back, because the language setting outlasts this test.
  i18n::set_language(i18n::Locale::En);
  const std::string web = "web Noto Sans CJK SC";
  // Points to the entry right after the emoji face, the end of the default faces. The family must
  // list that face with another one behind it, as the callers dereference the result.
  auto after_defaults = [](const std::vector<std::string>& family) {
    return std::find(family.begin(), family.end(), "Noto Color Emoji") + 1;
  };
  const auto& zh_prop = zh.families.at("proportional");
  EXPECT_EQ(zh_prop.front(), "Inter");
  EXPECT_EQ(*after_defaults(zh_prop), web);
  // For German the extra face comes last in all three families, so the other faces are tried
  // before it.
  EXPECT_EQ(de.families.at("proportional").back(), web);
  EXPECT_EQ(de.families.at("semibold").back(), web);
  EXPECT_EQ(de.families.at("monospace").back(), web);
  EXPECT_EQ(*after_defaults(zh.families.at("monospace")), web);
}

TEST(Fonts, Credits) {
  auto fonts = engine::fonts::quolm_fonts();
  EXPECT_EQ(font_credits(fonts, false),
            "Inter / BIZ UDPMincho / BIZ UDPGothic / BIZ UDMincho / Noto Sans CJK SC / Noto Sans Arabic / Noto Sans Thai");
  // The first three faces belong to two families, so two names follow Inter; the flag adds the
  // Noto CJK name although no such face is in the span.
  EXPECT_EQ(font_credits(fonts.subspan(0, 3), true), "Inter / BIZ UDPMincho / BIZ UDPGothic / Noto Sans CJK SC");
}

// icon_characters: the symbols (arrows, shapes, marks, stars, keys) in
// the string literals of the interface's sources, read from the checkout:
// a symbol added anywhere is checked without listing it here.
std::set<char32_t> icon_characters() {
  // A set, so a symbol used in many places is drawn once per font.
  std::set<char32_t> out;
  // Limits the scan to symbol blocks. Ordinary letters and CJK text fall outside: U+4E00, for
  // example, lies above U+2BFF and below U+1F300.
  const auto symbol = [](char32_t c) {
    return (c >= 0x2190 && c <= 0x23FF) || (c >= 0x2460 && c <= 0x27BF) || (c >= 0x2900 && c <= 0x2BFF) ||
           (c >= 0x1F300 && c <= 0x1FAFF);
  };
  const std::filesystem::path root = base::testing::source_dir() / "libs";
  for (const char* dir : {"ui", "gui"}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(root / dir)) {
      const std::string name = e.path().filename().string();
      // Test sources are skipped, since their characters are not part of the interface. Files that
      // are kept are scanned whole, so a symbol in a comment counts too.
      if (!(name.ends_with(".cpp") || name.ends_with(".hpp")) || name.ends_with("_test.cpp") ||
          name.starts_with("test_"))
        continue;
      std::ifstream in(e.path(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // No increment here: the step depends on how many bytes the character took and is added at
      // the end of the body.
      for (std::size_t i = 0; i < text.size();) {
        // Without the cast a lead byte such as 0xE2 could be negative where char is signed, and
        // the range comparisons below would fail.
        const auto b = static_cast<unsigned char>(text[i]);
        // The default is one byte taken as it is. Two-byte sequences also pass through here byte
        // by byte, which is harmless because values up to 0xFF lie below the first symbol, U+2190.
        char32_t c = b;
        std::size_t n = 1;
        if (b >= 0xF0 && i + 3 < text.size()) {
          c = (b & 0x07u) << 18 | (text[i + 1] & 0x3Fu) << 12 | (text[i + 2] & 0x3Fu) << 6 | (text[i + 3] & 0x3Fu);
          n = 4;
        } else if (b >= 0xE0 && i + 2 < text.size()) {
          // The bytes E2 86 92 give 0x2000, 0x180 and 0x12, which combine to U+2192. The masks
          // also remove any sign extension from the continuation bytes.
          c = (b & 0x0Fu) << 12 | (text[i + 1] & 0x3Fu) << 6 | (text[i + 2] & 0x3Fu);
          n = 3;
        } else if (b == '\\' && i + 5 < text.size() && text[i + 1] == 'u') {
          // \uXXXX in a literal.
          c = static_cast<char32_t>(std::strtoul(text.substr(i + 2, 4).c_str(), nullptr, 16));
          // Backslash, u and four digits. If no hex digits follow, strtoul returns 0, which is not
          // a symbol.
          n = 6;
        }
        if (symbol(c)) out.insert(c);
        i += n;
      }
    }
  }
  return out;
}

// Encodes in three or four bytes, so c must be at least U+0800; the collected symbols start at
// U+2190. U+2192 becomes E2 86 92 and U+1F300 becomes F0 9F 8C 80.
std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  }
  s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  s += static_cast<char>(0x80 | (c & 0x3F));
  return s;
}

TEST(Fonts, EveryIconCharacterTheInterfaceUsesHasAGlyph) {
  // Each character is drawn with the faces the window installs, in the
  // regular and the semibold family, and compared with the drawing of a
  // character no face has: the missing-glyph box.
  i18n::set_language(i18n::Locale::En);
  gui::testing::HarnessOptions o;
  o.size = gui::vec2(40, 40);
  o.fonts = font_definitions_with_chinese(engine::fonts::quolm_fonts(), std::nullopt);
  // The drawing callback holds references to these two, so they are declared before the harness
  // and outlive it. Changing them changes what the next run paints.
  std::string shown;
  gui::FontId shown_font;
  gui::testing::Harness h(o, [&](gui::Ui& ui) {
    ui.painter().text(gui::pos2(20, 20), gui::Align2::center_center(), shown, shown_font, Color32::from_rgb(255, 255, 255));
  });
  // Sets the text and font, runs the interface, and returns the pixels by value, so an earlier
  // picture stays intact when the next run replaces the image.
  const auto drawn = [&](const std::string& text, const gui::FontId& font) {
    shown = text;
    shown_font = font;
    h.run();
    return h.image().pixels;
  };
  const std::set<char32_t> chars = icon_characters();
  // With an empty set the loops below would check nothing and pass; this floor makes a wrong
  // source directory fail instead.
  ASSERT_GT(chars.size(), 20u) << "the sources were not found";
  for (const gui::FontId& font : {gui::FontId::proportional(16), Tokens::semibold(16)}) {
    // U+10FFFD is a private-use code point that stands for the missing glyph. It is drawn anew for
    // each font, because the box must come from the same family and size as the symbols compared
    // with it.
    const auto missing = drawn(utf8(0x10FFFD), font);
    for (char32_t c : chars) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
      // Identical pixels mean the symbol fell through every face to the box. The message gives the
      // code point as well, because the character itself may not be visible in a terminal.
      EXPECT_NE(drawn(utf8(c), font), missing) << code << " " << utf8(c) << " is drawn as a missing glyph in " << font.family;
    }
  }
}

}  // namespace
}  // namespace ui::theme
