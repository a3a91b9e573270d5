/*
 * Checks the font lookup twice: against the installed packages, then against a folder holding only
 * two of the files. Both tests need the real font files on the machine, since the second links to
 * them. It also depends on order: the links and the process-wide table must be made before the
 * environment variable narrows the search.
 */
#include "engine/exporting/fonts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/font_files.hpp"
#include "base/log.hpp"
#include "base/testing.hpp"
#include "builtin_fonts/inter.hpp"

namespace engine::fonts {
namespace {

using Names = std::vector<std::string>;

Names names_of(std::span<const QuolmFont> fonts) {
  Names out;
  for (const auto& f : fonts) out.push_back(f.name());
  return out;
}

// Takes the filters' pointer lists; the order is kept, so comparing names also checks the ranking.
Names names_of(const std::vector<const QuolmFont*>& fonts) {
  Names out;
  for (const auto* f : fonts) out.push_back(f->name());
  return out;
}

TEST(QuolmFonts, TheSevenInstalledFilesInTableOrder) {
  auto fonts = quolm_fonts();
  EXPECT_EQ(names_of(fonts), (Names{"BIZ UDPMincho Regular", "BIZ UDPGothic Regular", "BIZ UDPGothic Bold",
                                    "BIZ UDMincho Regular", "Noto Sans CJK SC Regular", "Noto Sans Arabic Regular",
                                    "Noto Sans Thai Regular"}));
  // Stops the test on a mismatch, because the loop below indexes `expected` by position and a
  // longer list would run past its seven rows.
  ASSERT_EQ(fonts.size(), 7u);
  const struct {
    const char* file;
    const char* package_dir;
    std::uint32_t face_index;
    std::vector<std::string_view> scripts;
  } expected[] = {
      {"BIZUDPMincho-Regular.ttf", "truetype/bizud-mincho", 0, {"Jpan", "Latn"}},
      {"BIZUDPGothic-Regular.ttf", "truetype/bizud-gothic", 0, {"Jpan", "Latn"}},
      {"BIZUDPGothic-Bold.ttf", "truetype/bizud-gothic", 0, {"Jpan", "Latn"}},
      {"BIZUDMincho-Regular.ttf", "truetype/bizud-mincho", 0, {"Jpan", "Latn"}},
      {"NotoSansCJK-Regular.ttc", "opentype/noto", 2, {"Hans", "Latn"}},
      {"NotoSansArabic-Regular.ttf", "truetype/noto", 0, {"Arab"}},
      {"NotoSansThai-Regular.ttf", "truetype/noto", 0, {"Thai"}},
  };
  for (std::size_t i = 0; i < fonts.size(); ++i) {
    // Opens each file a second time; the address check below passes only if both opens hand out
    // the same mapping.
    auto file = base::font_files::open(expected[i].file, expected[i].package_dir);
    ASSERT_TRUE(file) << file.error().message();
    // The mapped file itself, not a copy.
    EXPECT_EQ(fonts[i].data.data(), file->bytes.data()) << fonts[i].name();
    EXPECT_EQ(fonts[i].data.size(), file->bytes.size()) << fonts[i].name();
    EXPECT_EQ(fonts[i].face_index, expected[i].face_index) << fonts[i].name();
    EXPECT_EQ(fonts[i].scripts, expected[i].scripts) << fonts[i].name();
  }
  EXPECT_EQ(inter_semibold().data(), builtin_fonts::inter_semibold().data());
}

TEST(QuolmFonts, AFontWhoseFileIsMissingIsLeftOutAndReportedOnce) {
  base::testing::TempDir dir("ov-quolm-fonts");
  for (auto [file, package_dir] : {std::pair{"BIZUDPGothic-Bold.ttf", "truetype/bizud-gothic"},
                                   std::pair{"NotoSansThai-Regular.ttf", "truetype/noto"}}) {
    // Resolved while the normal folders are still searched; once the variable is set, only the
    // temporary folder would be looked in.
    auto installed = base::font_files::open(file, package_dir);
    ASSERT_TRUE(installed) << installed.error().message();
    // The link sits directly in the folder under the bare file name, without package_dir, and the
    // lookup is expected to find it there.
    std::filesystem::create_symlink(installed->path, dir / file);
  }
  // Also fills the process-wide table now. If this test runs alone, a first call after the
  // override would store just the two linked fonts for good.
  const std::size_t kept = quolm_fonts().size();
  base::testing::ScopedEnv only(base::font_files::kFoldersVariable, dir.path().c_str());
  base::log::Capture log;
  const std::vector<QuolmFont> found = find_quolm_fonts();
  // A second lookup with the same files missing: it must find the same fonts and add nothing to
  // the log.
  const std::vector<QuolmFont> again = find_quolm_fonts();

  EXPECT_EQ(names_of(found), (Names{"BIZ UDPGothic Bold", "Noto Sans Thai Regular"}));
  EXPECT_EQ(names_of(again), names_of(found));
  // Style ranks but doesn't filter: "Regular" is asked for and the Bold face is still returned,
  // followed by Thai as the only face without a CJK script.
  EXPECT_EQ(names_of(ui_fallback(found, "Jpan", "Regular")), (Names{"BIZ UDPGothic Bold", "Noto Sans Thai Regular"}));
  const std::string where = " not found in " + dir.path().string() + "; its face is left out";
  // Seven rows less the two linked files leave five messages, in table order, although the lookup
  // ran twice.
  EXPECT_EQ(log.with_target("base::font_files"),
            (Names{"font file BIZUDPMincho-Regular.ttf" + where, "font file BIZUDPGothic-Regular.ttf" + where,
                   "font file BIZUDMincho-Regular.ttf" + where, "font file NotoSansCJK-Regular.ttc" + where,
                   "font file NotoSansArabic-Regular.ttf" + where}));
  // The process's own table keeps what it found first.
  EXPECT_EQ(quolm_fonts().size(), kept);
}

}  // namespace
}  // namespace engine::fonts
