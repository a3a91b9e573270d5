// Browsing folders in place and adding Local photos to the library, through
// Session::execute on temporary folders.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include "base/testing.hpp"
#include "catalog/local.hpp"
#include "catalog/testing.hpp"
#include "engine/cmd/library/browse.hpp"
#include "engine/importing/testing.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace engine {
namespace browse_folder_test {

namespace fs = std::filesystem;
using engine::testing::j;
using engine::testing::P;
using engine::testing::photo_text;

std::string answer(Session& s, std::string_view id, const std::string& params) {
  auto r = s.execute(id, j(params));
  return engine::testing::result_text(r);
}

std::string quoted(const std::string& text) { return json::to_text(json::Value(text)); }

// Shoot/: a.jpg, B.JPG, .hidden.jpg, notes.txt, sub/c.jpg; Other/: d.jpg.
struct Shoot {
  base::testing::TempDir t;
  std::string d = t.path().string();
  engine::testing::FakeProber prober;
  Session s;
  std::string now = "2025-03-04T05:00:00";
  Shoot() {
    s.prober = prober.hook();
    s.clock = [this] { return now; };
    fs::create_directories(t / "Shoot" / "sub");
    fs::create_directories(t / "Other");
    for (auto n : {"Shoot/a.jpg", "Shoot/B.JPG", "Shoot/.hidden.jpg", "Shoot/notes.txt", "Shoot/sub/c.jpg",
                   "Other/d.jpg"}) {
      base::testing::write_file(t / n, photo_text("2024-05-31T10:00:00", n));
    }
  }
  std::string browse(const std::string& path, const std::string& more = "") {
    return answer(s, "library.browse", R"({"path":)" + quoted(path) + more + "}");
  }
  std::optional<std::string> stamp(const std::string& folder) const {
    return catalog::local::last_browsed(s.catalog, d + "/" + folder);
  }
};

// A folder that cannot be listed (here: no file can be opened any more) is
// the folder's or the machine's failure, not the parameters'; nothing is
// browsed.
TEST(BrowseFolder, AFolderThatCannotBeListedIsNotCalledInvalidParameters) {
#if defined(__SANITIZE_ADDRESS__)
  // Their runtime opens a pipe to check the type of every virtual call it
  // sees, and with no descriptor left it reports a call that is sound.
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
  Shoot x;
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  const int lowest = ::dup(0);  // the next descriptor an open would take
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit none = was;
  none.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  const std::string answer = x.browse(x.d + "/Shoot");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  EXPECT_EQ(answer, "error: " + x.d + "/Shoot: Too many open files");
  EXPECT_FALSE(x.s.browse);
}

TEST(BrowseFolder, Refusals) {
  Shoot x;
  fs::create_directory_symlink("/", x.t / "rootlink");
  const std::string e = "error: invalid parameters for `library.browse`: ";
  struct Case {
    std::string params;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"{}", "missing `path`"},
           {R"({"path":7})", "missing `path`"},
           {R"({"path":""})", "cannot make an empty path absolute"},
           {R"({"path":)" + quoted(x.d + "/Shoot/a.jpg") + "}", x.d + "/Shoot/a.jpg: not a folder"},
           {R"({"path":)" + quoted(x.d + "//Shoot/./none/") + "}", x.d + "//Shoot/./none/: not a folder"},
           // The whole disk, through a link too, and system folders.
           {R"({"path":"/","subfolders":true})", "/ is not browsed: it is a whole drive"},
           {R"({"path":)" + quoted(x.d + "/rootlink") + R"(,"subfolders":true})",
            x.d + "/rootlink is not browsed: it is a link to a whole drive"},
           {R"({"path":"/proc/self"})", "/proc/self is not browsed: it is a system folder"},
           {R"({"path":"/dev"})", "/dev is not browsed: it is a system folder"},
           // A relative path, as an import and a watched folder refuse it.
           {R"({"path":"reldir"})", "reldir is not browsed: it is a relative path, and the working folder is unknown"},
           {R"({"path":"."})", ". is not browsed: it is a relative path, and the working folder is unknown"},
       }) {
    EXPECT_EQ(answer(x.s, "library.browse", c.params), e + c.error) << c.params;
  }
  EXPECT_TRUE(x.s.catalog.photos().empty());
  EXPECT_FALSE(x.s.browse);
}

TEST(BrowseFolder, LexicallyAbsolute) {
  const std::string cwd = fs::current_path().string();
  struct Case {
    std::string in;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{{"/a//b/./c/", "/a/b/c"},
                                         {"/a/../b", "/a/../b"},
                                         {"/", "/"},
                                         {"x/./y", cwd + "/x/y"},
                                         {".", cwd}}) {
    EXPECT_EQ(cmd::browse::lexically_absolute(c.in).value_or("?"), c.out) << c.in;
  }
}

TEST(BrowseFolder, NewFilesOnlyAndOneStampAnHour) {
  Shoot x;
  const std::string shoot = x.d + "/Shoot";
  EXPECT_EQ(x.browse(shoot + "/"),
            R"({"failed":0,"new":2,"path":)" + quoted(shoot) + R"(,"photos":2,"subfolders":false})");
  ASSERT_TRUE(x.s.browse);
  EXPECT_EQ(*x.s.browse, (view::Browse{shoot, false}));
  EXPECT_EQ(x.s.source.kind, view::LibrarySource::Kind::Folder);
  std::vector<std::string> names;
  for (const auto& [id, p] : x.s.catalog.photos()) {
    EXPECT_TRUE(p->local) << p->file_name;
    names.push_back(p->file_name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"B.JPG", "a.jpg"}));  // byte order
  EXPECT_EQ(x.stamp("Shoot"), std::optional<std::string>("2025-03-04T05:00:00"));

  // Half an hour later: only the new file, and no new stamp.
  x.now = "2025-03-04T05:59:59";
  base::testing::write_file(x.t / "Shoot" / "e.jpg", photo_text("2024-05-31T10:00:00", "e"));
  EXPECT_EQ(x.browse(shoot), R"({"failed":0,"new":1,"path":)" + quoted(shoot) + R"(,"photos":3,"subfolders":false})");
  EXPECT_EQ(x.stamp("Shoot"), std::optional<std::string>("2025-03-04T05:00:00"));
  // An hour after the stamp: stamped again.
  x.now = "2025-03-04T06:00:00";
  EXPECT_EQ(x.browse(shoot), R"({"failed":0,"new":0,"path":)" + quoted(shoot) + R"(,"photos":3,"subfolders":false})");
  EXPECT_EQ(x.stamp("Shoot"), std::optional<std::string>("2025-03-04T06:00:00"));
  // A clock that went back stamps too.
  x.now = "2025-03-04T04:00:00";
  x.browse(shoot);
  EXPECT_EQ(x.stamp("Shoot"), std::optional<std::string>("2025-03-04T04:00:00"));
  EXPECT_TRUE(x.s.undo.size() <= 2u);  // stamps are no undo steps
}

TEST(BrowseFolder, SubfoldersAndTheFlagKept) {
  Shoot x;
  const std::string shoot = x.d + "/Shoot";
  EXPECT_EQ(x.browse(shoot, R"(,"subfolders":true)"),
            R"({"failed":0,"new":3,"path":)" + quoted(shoot) + R"(,"photos":3,"subfolders":true})");
  EXPECT_EQ(x.stamp("Shoot/sub"), std::optional<std::string>("2025-03-04T05:00:00"));
  EXPECT_FALSE(x.stamp("Other"));
  // Another folder without the flag: subfolders stay on.
  EXPECT_EQ(x.browse(x.d + "/Other", R"(,"subfolders":"no")"),
            "error: invalid parameters for `library.browse`: `subfolders` must be true or false");
  EXPECT_EQ(x.browse(x.d + "/Other", ""),
            R"({"failed":0,"new":1,"path":)" + quoted(x.d + "/Other") + R"(,"photos":1,"subfolders":true})");
  EXPECT_EQ(x.browse(shoot, R"(,"subfolders":false)"),
            R"({"failed":0,"new":0,"path":)" + quoted(shoot) + R"(,"photos":2,"subfolders":false})");
  for (const auto& [id, p] : x.s.catalog.photos()) {
    EXPECT_NE(p->file_name, ".hidden.jpg");
    EXPECT_NE(p->file_name, "notes.txt");
  }
}

TEST(BrowseFolder, AddToLibraryTakesOnlyLocalPhotos) {
  Shoot x;
  catalog::testing::must(x.s.catalog, catalog::ops::AddPhoto{catalog::testing::photo(10)});
  ASSERT_EQ(x.browse(x.d + "/Shoot").find(R"("new":2)") != std::string::npos, true);
  const std::size_t steps = x.s.undo.size();
  EXPECT_EQ(answer(x.s, "photo.addToLibrary", R"({"ids":[10]})"), R"({"added":0})");
  EXPECT_EQ(x.s.undo.size(), steps);
  EXPECT_EQ(answer(x.s, "photo.addToLibrary", R"({"ids":[11,10,12,11,99]})"), R"({"added":2})");
  EXPECT_EQ(x.s.undo.size(), steps + 1);
  EXPECT_EQ(x.s.undo.back().label, "Add to My Photos");
  EXPECT_FALSE(x.s.catalog.photo(P(11))->local);
  EXPECT_FALSE(x.s.catalog.photo(P(12))->local);
  ASSERT_TRUE(x.s.execute("edit.undo", j("{}")));
  EXPECT_TRUE(x.s.catalog.photo(P(11))->local);
  EXPECT_TRUE(x.s.catalog.photo(P(12))->local);
  // The selection stands in for missing ids.
  x.s.selection = view::Selection::single(P(12));
  EXPECT_EQ(answer(x.s, "photo.addToLibrary", "{}"), R"({"added":1})");
}

}  // namespace browse_folder_test
}  // namespace engine
