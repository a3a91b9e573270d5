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

// A name from a photo's title is one the target volume takes: on a FAT,
// exFAT or NTFS volume or a Windows share every character Windows refuses
// becomes "_" (a name ending in a space or a full stop too, and a device
// name gets "_" after it); elsewhere the name stays as it is.
TEST(ExportWrite, NamesTheTargetVolumeTakes) {
  using engine::exports::VolumeNames;
  using engine::exports::name_for_volume;
  const std::pair<const char*, const char*> windows[] = {
      {"What? \"Now\" * <here> | there.jpg", "What_ _Now_ _ _here_ _ there.jpg"},
      {"a:b\\c\tname.tif", "a_b_c_name.tif"},
      {"ends in a dot.", "ends in a dot_"},
      {"con.jpg", "con_.jpg"},
      {"COM1.tif", "COM1_.tif"},
      {"Console.jpg", "Console.jpg"},
      {"Plain name.jpg", "Plain name.jpg"},
  };
  for (const auto& [in, want] : windows) {
    EXPECT_EQ(name_for_volume(in, VolumeNames::Windows), want) << in;
    EXPECT_EQ(name_for_volume(in, VolumeNames::Posix), in) << in;
  }
  // The volumes by their file systems' magic numbers (and FUSE's block
  // devices by their mount type).
  const std::tuple<std::uint64_t, const char*, VolumeNames> volumes[] = {
      {0x4d44, "", VolumeNames::Windows},         {0x2011BAB0, "", VolumeNames::Windows},
      {0x5346544e, "", VolumeNames::Windows},     {0x7366746e, "", VolumeNames::Windows},
      {0xFF534D42, "", VolumeNames::Windows},     {0xFE534D42, "", VolumeNames::Windows},
      {0x65735546, "fuseblk", VolumeNames::Windows}, {0x65735546, "fuse.sshfs", VolumeNames::Posix},
      {0xEF53, "", VolumeNames::Posix},           {0x01021994, "", VolumeNames::Posix},
  };
  for (const auto& [magic, type, want] : volumes) EXPECT_EQ(engine::exports::volume_names_of(magic, type), want) << magic;
  // A folder that does not exist yet takes its parent's rule (a temporary
  // folder here: POSIX's).
  base::testing::TempDir t;
  EXPECT_EQ(engine::exports::volume_names((t / "not/yet").string()), VolumeNames::Posix);
}

}  // namespace
