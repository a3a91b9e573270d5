// Another program adds keywords to a photo's XMP sidecar, one after
// another, while the program rates the photo over and over and writes the
// sidecar each time: at the end every keyword the other program added is in
// the library and in the sidecar. The other program is a stand-in that
// rewrites the file as exiftool does (it reads the file, writes a new one
// beside it and renames that over it), a few hundred times, then exiftool
// itself a few times when it is installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.hpp"
#include "engine/importing/import.hpp"
#include "engine/importing/testing.hpp"
#include "engine/session/session.hpp"
#include "engine/session/testing.hpp"
#include "meta/xmp.hpp"

namespace write_race_test {
namespace {

namespace fs = std::filesystem;
using catalog::model::PhotoId;

// add_outside: the stand-in's edit: `keyword` put first into dc:subject's
// list of the sidecar, through a new file renamed over it. False when the
// file held no such list.
bool add_outside(const fs::path& side, const std::string& keyword, int n) {
  std::string text;
  try {
    text = base::testing::read_file(side);
  } catch (...) {
    return false;
  }
  const auto subject = text.find("<dc:subject>");
  const auto bag = subject == std::string::npos ? subject : text.find("<rdf:Bag>", subject);
  if (bag == std::string::npos) return false;
  text.insert(bag + 9, "<rdf:li>" + keyword + "</rdf:li>");
  const fs::path temp = side.parent_path() / (".stand-in-" + std::to_string(n) + ".tmp");
  base::testing::write_file(temp, text);
  fs::rename(temp, side);
  return true;
}

std::vector<std::string> file_keywords(const fs::path& side) {
  auto x = meta::xmp::parse_xmp(base::testing::read_file(side));
  return x ? x->metadata.keywords : std::vector<std::string>{};
}

bool holds(const std::vector<std::string>& list, const std::string& k) {
  return std::find(list.begin(), list.end(), k) != list.end();
}

// race: `edits` keywords added by `outside` (the keyword, its number; true
// when it was written) while the photo is rated again and again; every one
// written is then in the library and in the sidecar.
template <typename Outside>
void race(int edits, Outside outside) {
  base::testing::TempDir root;
  const fs::path photos = root.path() / "photos";
  fs::create_directories(photos);
  base::testing::write_file(photos / "IMG_1.JPG", engine::testing::photo_text("2024-05-30T10:00:00", "1"));
  engine::Session s;
  s.prober = engine::testing::FakeProber{}.hook();
  ASSERT_TRUE(s.open_library(root.path() / "lib", false));
  s.auto_write_xmp = true;
  ASSERT_TRUE(engine::import::import_with(s, {photos.string()}, engine::import::ImportOptions{}));
  ASSERT_EQ(s.catalog.photos().size(), 1u);
  const PhotoId id = s.catalog.photos().begin()->first;
  const std::string ids = R"({"ids":[)" + std::to_string(id.value) + "]";
  s.selection = engine::view::Selection::single(id);
  ASSERT_TRUE(s.execute("photo.setMeta", engine::testing::j(ids + R"(,"addKeywords":["start"]})")));
  const fs::path side = photos / "IMG_1.xmp";
  ASSERT_TRUE(holds(file_keywords(side), "start"));

  std::atomic<bool> done{false};
  std::vector<std::string> added;
  std::thread other([&] {
    for (int n = 0; n < edits; ++n) {
      const std::string keyword = "outside-" + std::to_string(n);
      if (outside(side, keyword, n)) added.push_back(keyword);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    done = true;
  });
  int writes = 0;
  while (!done) {
    auto r = s.execute("photo.rate", engine::testing::j(ids + R"(,"rating":)" + std::to_string(writes % 6) + "}"));
    if (!r) ADD_FAILURE() << r.error().message();
    ++writes;
  }
  other.join();
  // The last of them read in by one more write.
  ASSERT_TRUE(s.execute("photo.rate", engine::testing::j(ids + R"(,"rating":5})")));
  ASSERT_EQ(added.size(), static_cast<std::size_t>(edits));
  const auto& library = s.catalog.photo(id)->meta.keywords;
  const auto file = file_keywords(side);
  int lost = 0;
  std::string which;
  for (const auto& k : added) {
    if (!holds(library, k) || !holds(file, k)) {
      ++lost;
      which += " " + k + (holds(library, k) ? "(file)" : "(library)");
    }
  }
  EXPECT_EQ(lost, 0) << "of " << added.size() << " keywords, over " << writes << " writes:" << which;
  EXPECT_TRUE(holds(library, "start"));
  EXPECT_EQ(s.catalog.photo(id)->rating, 5);
}

TEST(SidecarWriteRace, NoKeywordAStandInAddsIsLost) { race(300, add_outside); }

TEST(SidecarWriteRace, NoKeywordExiftoolAddsIsLost) {
  if (!base::testing::has_tool("exiftool")) GTEST_SKIP() << "exiftool not installed";
  race(20, [](const fs::path& side, const std::string& keyword, int) {
    base::testing::run("exiftool -q -overwrite_original -XMP-dc:Subject+=" + keyword + " '" + side.string() + "'");
    return true;
  });
}

}  // namespace
}  // namespace write_race_test
