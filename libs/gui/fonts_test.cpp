#include "gui/fonts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/font_files.hpp"
#include "base/log.hpp"
#include "base/testing.hpp"
#include "builtin_fonts/inter.hpp"
#include "gui/text.hpp"

namespace gui {
namespace {

using Names = std::vector<std::string>;

Names face_names(const FontDefinitions& d) {
  Names out;
  for (const auto& [name, data] : d.font_data) out.push_back(name);
  return out;
}

// A letter and a family emoji: the family is one colour glyph of Noto Color
// Emoji, which no other default face draws.
constexpr const char* kLetterAndFamily = "A\U0001F468\u200D\U0001F469\u200D\U0001F467";

bool any_color_glyph(const Galley& g) {
  for (const auto& row : g.rows)
    for (const auto& glyph : row.glyphs)
      if (glyph.color_glyph) return true;
  return false;
}

TEST(DefaultFonts, EveryFaceInItsFamiliesWhenAllFilesAreInstalled) {
  FontDefinitions d = FontDefinitions::default_fonts();
  EXPECT_EQ(face_names(d), (Names{"DejaVu Sans", "DejaVu Sans Mono", "Inter", "Inter-SemiBold", "Noto Color Emoji"}));
  EXPECT_EQ(d.families.at("proportional"), (Names{"Inter", "DejaVu Sans", "Noto Color Emoji"}));
  EXPECT_EQ(d.families.at("monospace"), (Names{"DejaVu Sans Mono", "Inter", "DejaVu Sans", "Noto Color Emoji"}));
  EXPECT_EQ(d.families.at("semibold"), (Names{"Inter-SemiBold", "DejaVu Sans", "Noto Color Emoji"}));
  // Inter is built in; the others are the installed files, mapped.
  EXPECT_EQ(d.font_data.at("Inter").data, builtin_fonts::inter_regular().data());
  EXPECT_EQ(d.font_data.at("Inter-SemiBold").data, builtin_fonts::inter_semibold().data());
  auto emoji = base::font_files::open("NotoColorEmoji.ttf", "truetype/noto");
  ASSERT_TRUE(emoji) << emoji.error().message();
  EXPECT_EQ(d.font_data.at("Noto Color Emoji").data, emoji->bytes.data());
  EXPECT_EQ(d.font_data.at("Noto Color Emoji").size, emoji->bytes.size());

  Fonts fonts(std::move(d));
  EXPECT_TRUE(any_color_glyph(*fonts.layout_no_wrap(kLetterAndFamily, FontId::proportional(14), colors::WHITE)));
}

TEST(DefaultFonts, AFaceWhoseFileIsMissingIsLeftOutOfItsFamilies) {
  auto mono = base::font_files::open("DejaVuSansMono.ttf", "truetype/dejavu");
  ASSERT_TRUE(mono) << mono.error().message();
  base::testing::TempDir dir("ov-gui-fonts");
  std::filesystem::create_symlink(mono->path, dir / "DejaVuSansMono.ttf");
  base::testing::ScopedEnv only(base::font_files::kFoldersVariable, dir.path().c_str());
  base::log::Capture log;

  FontDefinitions d = FontDefinitions::default_fonts();
  EXPECT_EQ(face_names(d), (Names{"DejaVu Sans Mono", "Inter", "Inter-SemiBold"}));
  EXPECT_EQ(d.families.at("proportional"), (Names{"Inter"}));
  EXPECT_EQ(d.families.at("monospace"), (Names{"DejaVu Sans Mono", "Inter"}));
  EXPECT_EQ(d.families.at("semibold"), (Names{"Inter-SemiBold"}));
  // Asked again, the missing files are not reported again.
  EXPECT_EQ(face_names(FontDefinitions::default_fonts()), face_names(d));
  const std::string where = " not found in " + dir.path().string() + "; its face is left out";
  EXPECT_EQ(log.with_target("base::font_files"),
            (Names{"font file DejaVuSans.ttf" + where, "font file NotoColorEmoji.ttf" + where}));

  // Without the emoji face the family is a missing glyph: a plain box.
  Fonts fonts(std::move(d));
  auto galley = fonts.layout_no_wrap(kLetterAndFamily, FontId::proportional(14), colors::WHITE);
  EXPECT_EQ(galley->num_glyphs(), 2u);
  EXPECT_FALSE(any_color_glyph(*galley));
}

TEST(DefaultFonts, ADamagedFaceIsLeftOutAndLoggedOnce) {
  FontDefinitions d = FontDefinitions::default_fonts();
  const std::string name = "Damaged Test Face";
  d.font_data[name] = FontData::from_owned(std::vector<std::uint8_t>(4096, 0x5A));
  d.families.at("proportional").insert(d.families.at("proportional").begin(), name);
  base::log::Capture log;
  // Fonts are set up again on every change of language or zoom: the
  // damaged face is told about once.
  for (int i = 0; i < 2; ++i) {
    Fonts fonts(d);
    auto galley = fonts.layout_no_wrap("Abc", FontId::proportional(14), colors::WHITE);
    EXPECT_GT(galley->size().x, 10.0f);  // drawn with the faces after it
  }
  const auto lines = log.with_target("gui::text");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("the font face " + name + " could not be read"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace gui
