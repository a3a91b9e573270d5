// The real file system behind moves: never replacing, links before
// renames, the verified copy across devices, exact listing, packet
// versions and stem siblings.

#include "engine/files/move_fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing.hpp"

namespace {

namespace fs = std::filesystem;
using engine::rename::RealFs;

// Sorted, because a directory iterator promises no order and the tests compare with fixed lists.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RealFs, RenameNeverReplacesAnything) {
  base::testing::TempDir t;
  base::testing::write_file(t / "a.jpg", "A");
  base::testing::write_file(t / "b.jpg", "B");
  // The link's target does not exist, so a check that follows links would call this name free.
  fs::create_symlink(t / "nowhere", t / "dangling.jpg");
  RealFs real;
  for (const char* target : {"b.jpg", "dangling.jpg"}) {
    auto r = real.rename_no_replace(t / "a.jpg", t / target);
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().message(), (t / target).string() + " already exists");
    EXPECT_EQ(r.error().kind(), catalog::IoError::Kind::already_exists);
  }
  EXPECT_EQ(base::testing::read_file(t / "a.jpg"), "A");
  EXPECT_EQ(base::testing::read_file(t / "b.jpg"), "B");
  EXPECT_TRUE(fs::is_symlink(t / "dangling.jpg"));

  struct stat before{};
  ASSERT_EQ(::stat((t / "a.jpg").c_str(), &before), 0);
  ASSERT_TRUE(real.rename_no_replace(t / "a.jpg", t / "c.jpg"));
  struct stat after{};
  ASSERT_EQ(::stat((t / "c.jpg").c_str(), &after), 0);
  // The same inode under the new name shows that the file was moved and not copied.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"b.jpg", "c.jpg", "dangling.jpg"}));
  // a.jpg is already gone, so linking and renaming both fail with ENOENT, which must arrive as
  // not_found.
  auto missing = real.rename_no_replace(t / "a.jpg", t / "d.jpg");
  EXPECT_EQ(missing.error().kind(), catalog::IoError::Kind::not_found);
}

TEST(RealFs, SameFileExistsAndIsFile) {
  base::testing::TempDir t;
  base::testing::write_file(t / "a.jpg", "A");
  fs::create_hard_link(t / "a.jpg", t / "hard.jpg");
  fs::create_symlink(t / "nowhere", t / "dangling");
  RealFs real;
  EXPECT_TRUE(real.same_file(t / "a.jpg", t / "hard.jpg"));
  EXPECT_FALSE(real.same_file(t / "a.jpg", t / "missing.jpg"));
  // Nothing exists at these paths, so only the comparison by components can make them equal;
  // looking at the disk would give false.
  EXPECT_TRUE(real.same_file("/no/such//folder/x.jpg/", "/no/such/./folder/x.jpg"));
  EXPECT_FALSE(real.same_file("/no/such/X.jpg", "/no/such/x.jpg"));
  EXPECT_TRUE(real.exists(t / "dangling"));
  EXPECT_FALSE(real.is_file(t / "dangling"));
  // A directory exists but is not a regular file.
  EXPECT_FALSE(real.is_file(t.path()));
  EXPECT_TRUE(real.is_file(t / "hard.jpg"));
}

TEST(RealFs, CopyCreatesOnlyNewFilesAndKeepsTheTime) {
  base::testing::TempDir t;
  // Three full blocks and 17 bytes, 3145745 in all, make the copy loop run through full blocks and
  // a short last one.
  std::string big(3 * engine::rename::kCopyBlock + 17, '\0');
  // The pattern repeats every 251 bytes, which does not divide the block size. Byte 0 is 0 and
  // byte 1048576 is 101, so a block written twice or out of order would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  base::testing::write_file(t / "big.raw", big);
  base::testing::write_file(t / "taken.raw", "T");
  // Two days back, so a copy that merely got the current time could not pass.
  const auto stamp = fs::last_write_time(t / "big.raw") - std::chrono::hours(48);
  fs::last_write_time(t / "big.raw", stamp);
  RealFs real;
  auto refused = real.copy_no_replace(t / "big.raw", t / "taken.raw");
  // O_EXCL refuses the name, and the next line checks that the file there was neither emptied nor
  // removed.
  EXPECT_EQ(refused.error().kind(), catalog::IoError::Kind::already_exists);
  EXPECT_EQ(base::testing::read_file(t / "taken.raw"), "T");
  // An owner-only original makes an owner-only copy (a move across file
  // systems is such a copy).
  ASSERT_EQ(::chmod((t / "big.raw").c_str(), 0600), 0);
  ASSERT_TRUE(real.copy_no_replace(t / "big.raw", t / "copy.raw"));
  EXPECT_EQ(base::testing::read_file(t / "copy.raw"), big);
  EXPECT_EQ(fs::last_write_time(t / "copy.raw"), stamp);
  EXPECT_EQ(fs::status(t / "copy.raw").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // The source is opened before the target is created, so a missing source leaves no empty x.raw.
  EXPECT_FALSE(real.copy_no_replace(t / "gone.raw", t / "x.raw"));
  EXPECT_FALSE(fs::exists(t / "x.raw"));
}

TEST(RealFs, AcrossDevicesTheCopyIsComparedBeforeTheOriginalGoes) {
  base::testing::TempDir disk;
  // One block and 5 bytes, so the comparison has to go past its first round.
  base::testing::write_file(disk / "a.cr3", std::string(engine::rename::kCopyBlock + 5, 'a'));
  base::testing::write_file(disk / "b.cr3", "bbbb");
  RealFs real;

  // A source that changes during the copy: the copy goes, the original stays.
  auto changed = engine::internal::move_by_copy(real, disk / "b.cr3", disk / "b2.cr3",
                                                [&] { base::testing::write_file(disk / "b.cr3", "bbbB"); });
  // "bbbb" became "bbbB" after the copy. The length is still 4, so the size check passes and only
  // the byte comparison can find the difference.
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(),
            "the copy at " + (disk / "b2.cr3").string() + " did not match the original; the original was kept");
  EXPECT_EQ(base::testing::read_file(disk / "b.cr3"), "bbbB");
  ASSERT_TRUE(engine::internal::move_by_copy(real, disk / "a.cr3", disk / "a2.cr3"));
  // a.cr3 went after its verified copy, and the rejected b2.cr3 was removed again.
  EXPECT_EQ(names_in(disk.path()), (std::vector<std::string>{"a2.cr3", "b.cr3"}));

  // A real move between two devices, where the machine has them.
  struct stat sd{};
  struct stat ss{};
  // Linking and renaming fail with EXDEV only between two devices. Without a second one the rest
  // would never reach the copy, so it is skipped.
  if (::stat("/dev/shm", &ss) != 0 || ::stat(disk.path().c_str(), &sd) != 0 || ss.st_dev == sd.st_dev) {
    GTEST_SKIP() << "no second device at /dev/shm";
  }
  // The process id keeps test runs going on at the same time from meeting on one name, which the
  // move would refuse.
  const fs::path other = fs::path("/dev/shm") / ("ov-move-" + std::to_string(::getpid()) + ".cr3");
  ASSERT_TRUE(real.rename_no_replace(disk / "a2.cr3", other));
  EXPECT_EQ(base::testing::read_file(other), std::string(engine::rename::kCopyBlock + 5, 'a'));
  EXPECT_FALSE(fs::exists(disk / "a2.cr3"));
  // This file lies outside the temporary folder, so the test removes it itself.
  fs::remove(other);
}

TEST(RealFs, ListedTellsTheExactSpelling) {
  base::testing::TempDir t;
  base::testing::write_file(t / "IMG_1.xmp", "x");
  RealFs real;
  EXPECT_TRUE(real.listed(t / "IMG_1.xmp"));
  EXPECT_FALSE(real.listed(t / "IMG_1.XMP"));
  EXPECT_TRUE(real.listed(t / "missing-folder/IMG_1.XMP"));  // cannot list: counts as listed
  // A bare name has no parent path and is looked up in ".". The working folder belongs to the
  // whole process, so it is put back at the end.
  const auto cwd = fs::current_path();
  fs::current_path(t.path());
  EXPECT_TRUE(real.listed("IMG_1.xmp"));
  EXPECT_FALSE(real.listed("IMG_1.XMP"));
  fs::current_path(cwd);
}

TEST(RealFs, PacketVersionIsTheContentHash) {
  base::testing::TempDir t;
  base::testing::write_file(t / "empty.xmp", "");
  // 40,000 bytes take reads of 16384, 16384 and 7232. The result must equal the hash of the whole
  // text at once, so the block limits must leave no trace in it.
  std::string packet(40'000, 'p');
  packet[12345] = 'q';
  base::testing::write_file(t / "big.xmp", packet);
  RealFs real;
  auto empty = real.packet_version(t / "empty.xmp");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (engine::rename::PacketVersion{preview::hash::hash_bytes(""), 0}));
  EXPECT_EQ(real.packet_version(t / "big.xmp").value(),
            (engine::rename::PacketVersion{preview::hash::hash_bytes(packet), packet.size()}));
  EXPECT_EQ(real.packet_version(t / "none.xmp").error().kind(), catalog::IoError::Kind::not_found);
}

TEST(RealFs, StemSiblings) {
  base::testing::TempDir t;
  for (auto n : {"IMG_1.CR3", "IMG_1.xmp", "IMG_2.CR3", "IMG_2.mov", "IMG_3.JPG", "IMG_3.jpeg"}) {
    base::testing::write_file(t / n, "x");
  }
  RealFs real;
  // This first question reads the folder and fills the list that the later answers use.
  EXPECT_EQ(real.stem_sibling(t / "IMG_1.xmp"), "IMG_1.CR3");
  EXPECT_EQ(real.stem_sibling(t / "IMG_1.CR3"), std::nullopt);  // itself only
  EXPECT_EQ(real.stem_sibling(t / "IMG_2.xmp"), "IMG_2.CR3");
  EXPECT_EQ(real.stem_sibling(t / "img_1.xmp"), std::nullopt);  // byte for byte
  // Both IMG_3 files are supported and differ only in their endings, so each has the other as its
  // sibling.
  EXPECT_TRUE(real.stem_sibling(t / "IMG_3.JPG").has_value());
  // The folder is read once; the value's own moves keep it current.
  ASSERT_TRUE(real.rename_no_replace(t / "IMG_1.CR3", t / "NEW.CR3"));
  EXPECT_EQ(real.stem_sibling(t / "IMG_1.xmp"), std::nullopt);
  EXPECT_EQ(real.stem_sibling(t / "NEW.xmp"), "NEW.CR3");
  ASSERT_TRUE(real.remove_file(t / "IMG_2.CR3"));
  // IMG_2.mov is still there with the same stem, but it does not count as a supported photo.
  EXPECT_EQ(real.stem_sibling(t / "IMG_2.xmp"), std::nullopt);
  // sibling_photo reads the disk itself, so it confirms the rename independently of the list kept
  // in `real`.
  EXPECT_EQ(engine::import_move::sibling_photo(t / "NEW.xmp"), "NEW.CR3");
  EXPECT_EQ(engine::import_move::sibling_photo(t / "nowhere/NEW.xmp"), std::nullopt);
}

}  // namespace
