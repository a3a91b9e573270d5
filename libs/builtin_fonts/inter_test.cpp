/*
 * Compares the built-in fonts byte for byte with the installed files of the same names, after a
 * check of each one's tag and size.
 */
#include "builtin_fonts/inter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "base/font_files.hpp"

namespace builtin_fonts {
namespace {

// Fewer than four bytes give an empty tag, which then fails the comparison instead of reading past
// the end.
std::string_view sfnt_tag(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return {};
  return {reinterpret_cast<const char*>(bytes.data()), 4};
}

TEST(BuiltinFonts, BothWeightsOfInterAreTheInstalledPackagesFiles) {
  const struct {
    std::span<const std::uint8_t> built_in;
    const char* file;
  } faces[] = {{inter_regular(), "Inter-Regular.otf"}, {inter_semibold(), "Inter-SemiBold.otf"}};
  for (const auto& f : faces) {
    EXPECT_EQ(sfnt_tag(f.built_in), "OTTO") << f.file;
    EXPECT_GT(f.built_in.size(), 100000u) << f.file;
    auto installed = base::font_files::open(f.file, "opentype/inter");
    ASSERT_TRUE(installed) << installed.error().message() << " (fonts-inter: run scripts/setup.sh)";
    // Both ends are passed, so a built-in face that is cut short fails too.
    EXPECT_TRUE(std::equal(f.built_in.begin(), f.built_in.end(), installed->bytes.begin(), installed->bytes.end()))
        << f.file;
  }
}

}  // namespace
}  // namespace builtin_fonts
