/*
 * Each test lets several RefereeOutputs or RefereeRun objects follow one another over the same
 * temporary root, so that each object plays one run of a test program. What passes between them is
 * only what lies on disk: the output files and the mark that keep() leaves. A small text file or a
 * shell command takes the referee's place. The TempDir must outlive the objects, since its folder
 * holds everything they share.
 */
#include "base/referee_outputs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using base::testing::RefereeOutputs;
using base::testing::TempDir;

// writes is what a referee run leaves in a fresh slot.
void writes(const RefereeOutputs::Slot& s, std::string_view text) {
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_FALSE(s.kept);
  base::testing::write_file(s.folder / "out.txt", text);
}

TEST(RefereeOutputs, KeptForTheSameInputAndRecipeOnly) {
  TempDir top("ov-referee-test");
  {
    RefereeOutputs first("tool", "tool 1.0 --png", top.path());
    writes(first.slot(std::string_view("input a")), "a");
    writes(first.slot(std::string_view("input b")), "b");
    // slot() does the counting when it hands out a fresh folder, so the count is 2 before keep()
    // has marked anything.
    EXPECT_EQ(first.written(), 2u);
    first.keep();
  }
  EXPECT_TRUE(fs::is_directory(top.path() / "test-referee-outputs" / "tool"));
  RefereeOutputs again("tool", "tool 1.0 --png", top.path());
  const auto a = again.slot(std::string_view("input a"));
  ASSERT_TRUE(a.kept);
  EXPECT_EQ(base::testing::read_file(a.folder / "out.txt"), "a");
  const auto b = again.slot(std::string_view("input b"));
  ASSERT_TRUE(b.kept);
  EXPECT_EQ(base::testing::read_file(b.folder / "out.txt"), "b");
  EXPECT_NE(a.folder, b.folder);
  // Kept slots are not counted.
  EXPECT_EQ(again.written(), 0u);

  struct Case {
    const char* what;
    const char* recipe;
    const char* input;
  };
  // Each case changes one part of the key. The first changes the input's hash and its size suffix,
  // from -7 to -16; the other two leave the input alone and change only the recipe that is hashed
  // with it.
  for (const Case& c : {Case{"another input", "tool 1.0 --png", "input a, changed"},
                        Case{"another version", "tool 1.1 --png", "input a"},
                        Case{"other options", "tool 1.0 --png -d 16", "input a"}}) {
    SCOPED_TRACE(c.what);
    RefereeOutputs other("tool", c.recipe, top.path());
    const auto s = other.slot(std::string_view(c.input));
    EXPECT_FALSE(s.kept);
    EXPECT_TRUE(fs::is_directory(s.folder));
    // slot() makes the folder but leaves it empty, so a file here would mean the key had led back
    // to the first object's folder.
    EXPECT_FALSE(fs::exists(s.folder / "out.txt"));
  }
  // Another tool's folder is its own.
  EXPECT_FALSE(RefereeOutputs("other-tool", "tool 1.0 --png", top.path()).slot(std::string_view("input a")).kept);
}

TEST(RefereeOutputs, AHalfWrittenSlotIsWrittenAgainFromEmpty) {
  TempDir top("ov-referee-test");
  fs::path folder;
  {
    RefereeOutputs killed("tool", "recipe", top.path());
    const auto s = killed.slot(std::string_view("input"));
    writes(s, "half");
    folder = s.folder;
    // No keep: the run ended before the referee had written everything.
  }
  RefereeOutputs next("tool", "recipe", top.path());
  const auto s = next.slot(std::string_view("input"));
  EXPECT_FALSE(s.kept);
  // The key is the same, so the path is too; only the missing mark makes slot() empty the folder,
  // and "half" would still be there otherwise.
  EXPECT_EQ(s.folder, folder);
  EXPECT_FALSE(fs::exists(s.folder / "out.txt"));
  EXPECT_EQ(next.written(), 1u);
}

TEST(RefereeOutputs, WithoutABuildFolderNothingIsKept) {
  fs::path folder;
  {
    // An empty path is still a root that was given, so build_dir() is not asked and the
    // constructor falls back to a temporary folder.
    RefereeOutputs none("tool", "recipe", fs::path{});
    const auto s = none.slot(std::string_view("input"));
    writes(s, "x");
    folder = s.folder;
    none.keep();
    // Even after keep(), the same input gets a fresh slot, because a scratch object neither writes
    // nor looks for the mark. This second call also empties the folder, which is why the next line
    // checks the folder and not out.txt.
    EXPECT_FALSE(none.slot(std::string_view("input")).kept);
    EXPECT_TRUE(fs::exists(folder));
  }
  // The temporary folder goes with the object.
  EXPECT_FALSE(fs::exists(folder));
}

TEST(RefereeOutputs, TheTestProgramsKnowTheirBuildFolder) {
  const auto dir = base::testing::build_dir();
  ASSERT_FALSE(dir.empty());
  // CMake writes this file at the top of a build tree, so a path to some other folder would fail
  // here.
  EXPECT_TRUE(fs::exists(dir / "CMakeCache.txt")) << dir;
}

TEST(RefereeRun, RunsOnceForTheSameCommandAndInputs) {
  TempDir top("ov-referee-test");
  const fs::path input = top.path() / "input.txt";
  base::testing::write_file(input, std::string_view("one"));
  // The command counts its runs in a file of its own, beside printing.
  const fs::path count = top.path() / "runs";
  // The echo goes to the count file, so standard output holds the input's text alone. The count
  // file must stay out of the inputs: it grows with each run and would change the key.
  const std::string command = "echo x >> '" + count.string() + "'; cat '" + input.string() + "'";
  // One run appends "x" and a newline, 2 bytes, so 6 bytes mean 3 runs.
  const auto runs = [&] { return base::testing::read_file(count).size() / 2; };
  {
    base::testing::RefereeRun first("cat", "cat 9", command, {input}, top.path());
    EXPECT_FALSE(first.kept());
    EXPECT_EQ(first.output(), "one");
    first.keep();
  }
  {
    base::testing::RefereeRun again("cat", "cat 9", command, {input}, top.path());
    EXPECT_TRUE(again.kept());
    EXPECT_EQ(again.output(), "one");
  }
  EXPECT_EQ(runs(), 1u);
  // Another version of the referee runs it again; so does a changed input.
  EXPECT_FALSE(base::testing::RefereeRun("cat", "cat 10", command, {input}, top.path()).kept());
  // The path and the length, 3 bytes, stay as they were; only the content hash in the manifest
  // tells the two inputs apart.
  base::testing::write_file(input, std::string_view("two"));
  base::testing::RefereeRun changed("cat", "cat 9", command, {input}, top.path());
  EXPECT_FALSE(changed.kept());
  EXPECT_EQ(changed.output(), "two");
  // The runs so far: the first, the one for "cat 10" and the one for the changed input.
  EXPECT_EQ(runs(), 3u);
  // Not kept: run again.
  EXPECT_FALSE(base::testing::RefereeRun("cat", "cat 9", command, {input}, top.path()).kept());
  EXPECT_EQ(runs(), 4u);
}

}  // namespace
