// Every write into a folder the user names, through another user's link in
// a folder others can write (a group's shared folder, team/ at 0777, where
// someone planted team/out -> the owner's own folder): refused, and nothing
// lands in the folder behind the link; a folder swapped with such a link
// during writes sends nothing through it either.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.hpp"
#include "codecs/encode.hpp"
#include "engine/exporting/run.hpp"
#include "engine/exporting/write.hpp"
#include "engine/session/session.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace engine {
namespace named_folders_test {

namespace fs = std::filesystem;
using engine::testing::j;

// write_jpeg: a small JPEG, its pixels told apart by the file's name.
void write_jpeg(const fs::path& path) {
  const auto blue = static_cast<std::uint8_t>(std::hash<std::string>{}(path.filename().string()));
  auto img = raster::Image<raster::Rgba8>::from_fn(48, 32, [blue](std::uint64_t x, std::uint64_t y) {
    return raster::Rgba8{static_cast<std::uint8_t>(x * 5), static_cast<std::uint8_t>(y * 7), blue, 255};
  });
  auto bytes = codecs::encode::encode_jpeg(codecs::encode::EncodeImage::rgba8(img), 90, 0, {});
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) out.push_back(e.path().lexically_relative(folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

// give_away: the link becomes another user's (root can do that; the tests
// run as root where they can).
bool give_away(const fs::path& link) { return ::lchown(link.c_str(), 65534, 65534) == 0; }

std::string quoted(const fs::path& p) { return json::to_text(json::Value(p.string())); }

// A library with one photo (a.jpg, read in place), the shared folder team/
// and the owner's own folder mine/ (with v.jpg) that team/out points to.
struct Shared {
  base::testing::TempDir t;
  fs::path team = t / "team", mine = t / "mine", out = team / "out";
  Session s;
  catalog::model::PhotoId photo{};
  bool planted = false;
  Shared() {
    s.with_fs();
    EXPECT_TRUE(s.open_library(t / "Lib", false));
    fs::create_directories(t / "shoot");
    fs::create_directories(team);
    fs::create_directories(mine);
    ::chmod(team.c_str(), 0777);
    write_jpeg(t / "shoot/a.jpg");
    write_jpeg(t / "shoot/b.jpg");
    write_jpeg(mine / "v.jpg");
    fs::create_directory_symlink(mine, out);
    planted = give_away(out);
    photo = add(t / "shoot/a.jpg");
  }
  catalog::model::PhotoId add(const fs::path& file) {
    auto r = s.execute("library.import", j(R"({"mode":"add","paths":[)" + quoted(file) + "]}"));
    EXPECT_TRUE(r) << r.error().message();
    for (const auto& [id, p] : s.catalog.photos()) {
      if (*catalog::model::file_path(p->source) == file.string()) return id;
    }
    return {};
  }
};

const std::string kRefusal = " is another user's link (to ";

TEST(NamedFolders, EveryWriteIntoANamedFolderRefusesAnotherUsersLinkInASharedFolder) {
  Shared x;
  if (!x.planted) GTEST_SKIP() << "links of another user need root";
  const auto before = listing(x.mine);
  const std::string id = std::to_string(x.photo.value);
  // A photo imported from team/out/ while that was a folder, which the
  // link then took the place of (a photo is not read through it either).
  fs::remove(x.out);
  fs::create_directories(x.out);
  write_jpeg(x.out / "v.jpg");
  const auto behind = x.add(x.out / "v.jpg");
  fs::remove_all(x.out);
  fs::create_directory_symlink(x.mine, x.out);
  ASSERT_TRUE(give_away(x.out));
  struct Road {
    std::string command, params;
  };
  const std::vector<Road> roads = {
      {"export.contactSheet", R"({"ids":[)" + id + R"(],"path":)" + quoted(x.out / "sheet.pdf") + "}"},
      {"export.contactSheet", R"({"ids":[)" + id + R"(],"path":)" + quoted(x.out / "new/sheet.pdf") + "}"},
      {"keyword.export", R"({"path":)" + quoted(x.out / "keywords.txt") + "}"},
      {"library.import", R"({"mode":"copy","paths":[)" + quoted(x.t / "shoot/b.jpg") + R"(],"destination":)" +
                             quoted(x.out / "Imported") + "}"},
      {"photo.moveToFolder", R"({"ids":[)" + id + R"(],"folder":)" + quoted(x.out) + "}"},
      {"folder.create", R"({"parent":)" + quoted(x.out) + R"(,"name":"New"})"},
      {"folder.move", R"({"path":)" + quoted(x.t / "shoot") + R"(,"into":)" + quoted(x.out) + "}"},
      {"photo.editExternal", R"({"ids":[)" + std::to_string(behind.value) + "]}"},
  };
  for (const Road& r : roads) {
    auto done = x.s.execute(r.command, j(r.params));
    const std::string said = done ? json::to_text(*done) : done.error().message();
    EXPECT_NE(said.find(x.out.string() + kRefusal + x.mine.string() + ")"), std::string::npos)
        << r.command << " " << r.params << " → " << said;
    EXPECT_EQ(listing(x.mine), before) << r.command << " wrote through the link";
  }
  // The export of a photo, as the window and the control channel run it.
  exports::ExportOptions options;
  options.conflict = exports::Conflict::Overwrite;
  auto exported = exports::export_batch(x.s, {x.photo}, options, {x.out.string(), std::nullopt},
                                        exports::file_writer(), exports::file_exists());
  ASSERT_FALSE(exported);
  EXPECT_NE(exported.error().find(kRefusal), std::string::npos) << exported.error();
  EXPECT_EQ(listing(x.mine), before);
  EXPECT_TRUE(fs::exists(x.t / "shoot/a.jpg"));  // nothing was moved away either

  // The owner's own link there is followed, and the answer says where the
  // file really went.
  fs::remove(x.out);
  fs::create_directory_symlink(x.mine, x.out);
  auto ok = exports::export_batch(x.s, {x.photo}, options, {x.out.string(), std::nullopt}, exports::file_writer(),
                                  exports::file_exists());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)[0].find("path")->as_string(), (fs::canonical(x.mine) / "a.jpg").string());
}

// team/sub swapped with another user's link to the owner's folder and back
// while exports are written into team/sub: not one file in the owner's
// folder.
TEST(NamedFolders, ExportsIntoAFolderSwappedWithALinkNeverLandBehindTheLink) {
  Shared x;
  if (!x.planted) GTEST_SKIP() << "links of another user need root";
  fs::create_directories(x.team / "sub");
  fs::create_directory_symlink(x.mine, x.team / "swap");
  ASSERT_TRUE(give_away(x.team / "swap"));
  const auto before = listing(x.mine);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> swaps{0};
  std::thread swapper([&] {
    const std::string a = (x.team / "sub").string(), b = (x.team / "swap").string();
    while (!stop.load()) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) swaps.fetch_add(1);
    }
  });
  exports::ExportOptions options;
  options.conflict = exports::Conflict::Overwrite;
  int landed = 0, refused = 0;
  for (int i = 0; i < 25; ++i) {
    auto r = exports::export_batch(x.s, {x.photo}, options, {(x.team / "sub").string(), std::nullopt},
                                   exports::file_writer(), exports::file_exists());
    (r ? landed : refused)++;
  }
  // The writer every export goes through, many more times.
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  for (int i = 0; i < 400; ++i) {
    auto w = exports::write_file((x.team / "sub" / ("p" + std::to_string(i) + ".jpg")).string(), bytes);
    (w ? landed : refused)++;
    if (w) {
      EXPECT_FALSE(w->starts_with(fs::canonical(x.mine).string())) << *w;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0u);
  // Once nobody swaps, the folder takes exports again (on a busy machine
  // the swaps may have refused every one above).
  if (swaps.load() % 2 == 1) {
    const std::string a = (x.team / "sub").string(), b = (x.team / "swap").string();
    ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0);
  }
  auto last = exports::write_file((x.team / "sub" / "last.jpg").string(), bytes);
  ASSERT_TRUE(last) << last.error();
  EXPECT_TRUE(fs::exists(x.team / "sub" / "last.jpg"));
  EXPECT_EQ(listing(x.mine), before) << landed << " written, " << refused << " refused";
}

}  // namespace named_folders_test
}  // namespace engine
