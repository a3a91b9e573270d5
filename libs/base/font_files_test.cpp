/*
 * Checks how font files are located, opened and reported, using temporary folder trees and
 * environment variables. The answers behind open() last for the whole process and are keyed by
 * file name and folder list, so they carry over from one test to the next. Each test that opens a
 * font therefore points the override variable at its own temporary folder before the first call.
 */
#include "base/font_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "base/testing.hpp"

namespace base::font_files {
namespace {

namespace fs = std::filesystem;

void put_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  base::testing::write_file(path, bytes);
}

TEST(FontFiles, SearchFoldersFollowTheXdgRulesUnlessOverridden) {
  base::testing::ScopedEnv env;
  env.set(kFoldersVariable, nullptr).set("HOME", "/home/ann").set("XDG_DATA_HOME", nullptr).set("XDG_DATA_DIRS", nullptr);
  EXPECT_EQ(search_folders(), (std::vector<fs::path>{"/home/ann/.local/share/fonts", "/home/ann/.fonts",
                                                     "/usr/local/share/fonts", "/usr/share/fonts"}));
  // The relative entry and the empty one between the two colons are both dropped, so four entries
  // leave two folders.
  env.set("XDG_DATA_HOME", "/data/ann").set("XDG_DATA_DIRS", "/opt/share:relative/share::/usr/share");
  EXPECT_EQ(search_folders(),
            (std::vector<fs::path>{"/data/ann/fonts", "/home/ann/.fonts", "/opt/share/fonts", "/usr/share/fonts"}));
  // A relative XDG_DATA_HOME counts as unset, and without HOME there is nothing to fall back to,
  // so neither per-user folder is listed.
  env.set("HOME", nullptr).set("XDG_DATA_HOME", "not/absolute");
  EXPECT_EQ(search_folders(), (std::vector<fs::path>{"/opt/share/fonts", "/usr/share/fonts"}));
  env.set(kFoldersVariable, "/a:/b/c");
  EXPECT_EQ(search_folders(), (std::vector<fs::path>{"/a", "/b/c"}));
  // Set but empty is not the same as unset: the override still wins and yields an empty list.
  env.set(kFoldersVariable, "");
  EXPECT_TRUE(search_folders().empty());
}

TEST(FontFiles, FindTriesThePackagePathInEveryFolderBeforeSearchingBelow) {
  base::testing::TempDir dir("ov-font-find");
  const fs::path user = dir / "user", system = dir / "system";
  put_file(user / "misc/deep/Face.ttf", "user copy");
  put_file(system / "truetype/face/Face.ttf", "package copy");
  fs::create_directories(user / "Other.ttf");  // a folder of that name is no file
  put_file(system / "x/Other.ttf", "other");
  const std::vector<fs::path> folders{user, system};
  // The user folder comes first in the list, yet the system copy wins: the package path is tried
  // in both folders before either is searched below.
  EXPECT_EQ(find_file("Face.ttf", "truetype/face", folders), system / "truetype/face/Face.ttf");
  // No folder has this package path, so the recursive search decides, and it takes the folders in
  // list order.
  EXPECT_EQ(find_file("Face.ttf", "truetype/elsewhere", folders), user / "misc/deep/Face.ttf");
  EXPECT_EQ(find_file("Other.ttf", "", folders), system / "x/Other.ttf");
  EXPECT_EQ(find_file("Absent.ttf", "truetype/face", folders), std::nullopt);
  // A folder that does not exist ends its own search with an error code, not an exception.
  EXPECT_EQ(find_file("Face.ttf", "truetype/face", std::vector<fs::path>{dir / "no such folder"}), std::nullopt);
}

TEST(FontFiles, OpenMapsAFoundFileOnceForTheProcess) {
  base::testing::TempDir dir("ov-font-open");
  put_file(dir / "truetype/face/Face.ttf", "font bytes");
  base::testing::ScopedEnv env;
  env.set(kFoldersVariable, dir.path().c_str());
  base::log::Capture log;
  auto first = open("Face.ttf", "truetype/face");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->path, dir / "truetype/face/Face.ttf");
  EXPECT_EQ(std::string(first->bytes.begin(), first->bytes.end()), "font bytes");
  // Found again under another folder list, the file is not mapped twice.
  env.set(kFoldersVariable, (dir.path().string() + ":/nonexistent").c_str());
  // The longer folder list makes a new key, so the kept answer is missed and the search runs
  // again. It reaches the same path, whose existing mapping is handed back, hence the equal data
  // pointers.
  auto second = open("Face.ttf", "truetype/face");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bytes.data(), first->bytes.data());
  EXPECT_TRUE(log.with_target("base::font_files").empty());
}

// A font in a folder others may write is read, not mapped: cut short by
// someone else after it was opened, its bytes stay as they were (a mapped
// file cut short faults when its pages are read).
TEST(FontFiles, AFontOthersCouldCutShortIsReadWhole) {
  base::testing::TempDir dir("ov-font-shared");
  const fs::path shared = dir / "shared";
  put_file(shared / "Face.ttf", std::string(100000, 'f'));
  // Write permission for others without the sticky bit is what makes open() choose the private
  // copy; the file's own mode need not allow it.
  fs::permissions(shared, fs::perms::all);
  base::testing::ScopedEnv env;
  env.set(kFoldersVariable, shared.c_str());
  auto face = open("Face.ttf", "");
  ASSERT_TRUE(face) << face.error().message();
  fs::resize_file(shared / "Face.ttf", 0);
  EXPECT_EQ(face->bytes.size(), 100000u);
  EXPECT_EQ(std::count(face->bytes.begin(), face->bytes.end(), std::uint8_t{'f'}), 100000);
}

TEST(FontFiles, AMissingFileIsReportedOnceByName) {
  base::testing::TempDir dir("ov-font-missing");
  put_file(dir / "empty/Empty.ttf", "");
  base::testing::ScopedEnv env;
  env.set(kFoldersVariable, dir.path().c_str());
  base::log::Capture log;
  // The second round is answered from the kept errors, which must equal the first ones and add
  // nothing to the log.
  for (int i = 0; i < 2; ++i) {
    auto missing = open("Missing-Regular.ttf", "truetype/missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), FontFileError::Kind::NotFound);
    EXPECT_EQ(missing.error().message(), "font file Missing-Regular.ttf not found in " + dir.path().string());
    auto empty = open("Empty.ttf", "");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), FontFileError::Kind::Unreadable);
  }
  // Four failed calls leave two warnings, one for each file name.
  EXPECT_EQ(log.with_target("base::font_files"),
            (std::vector<std::string>{
                "font file Missing-Regular.ttf not found in " + dir.path().string() + "; its face is left out",
                "font file " + (dir / "empty/Empty.ttf").string() + " cannot be read: empty or not a file; its face is left out"}));
  // Another folder list is another key, so the earlier error for this name is not reused.
  env.set(kFoldersVariable, "");
  EXPECT_EQ(open("Missing-Regular.ttf", "").error().message(),
            "font file Missing-Regular.ttf not found: no font folders to search");
}

}  // namespace
}  // namespace base::font_files
