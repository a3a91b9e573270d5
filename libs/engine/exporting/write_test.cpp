#include "engine/exporting/write.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing.hpp"

namespace {

namespace fs = std::filesystem;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ExportWrite, MakesFoldersReplacesWholeAndNamesWhatFailed) {
  base::testing::TempDir t;
  const std::string deep = (t / "a/b/c.png").string();
  ASSERT_TRUE(engine::exports::write_file(deep, bytes_of("first")));
  ASSERT_TRUE(engine::exports::write_with(deep, bytes_of("2nd"), true));
  EXPECT_EQ(base::testing::read_file(t / "a/b/c.png"), "2nd");
  EXPECT_TRUE(engine::exports::write_file(deep, {}));
  EXPECT_EQ(fs::file_size(t / "a/b/c.png"), 0u);
  // Only the file itself is left in its folder: no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(t / "a/b"), fs::directory_iterator()), 1);

  // A parent that is a file, and a target that is a folder.
  auto under_file = engine::exports::write_file((t / "a/b/c.png/d.png").string(), bytes_of("x"));
  ASSERT_FALSE(under_file);
  EXPECT_TRUE(under_file.error().starts_with((t / "a/b/c.png").string() + ": ")) << under_file.error();
  auto onto_folder = engine::exports::write_file((t / "a/b").string(), bytes_of("x"));
  ASSERT_FALSE(onto_folder);
  EXPECT_TRUE(onto_folder.error().starts_with((t / "a/b").string() + ": ")) << onto_folder.error();
  EXPECT_EQ(base::testing::read_file(t / "a/b/c.png"), "");
}

}  // namespace
