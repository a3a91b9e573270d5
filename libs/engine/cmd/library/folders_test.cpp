// The folder tree, removing a folder's photos, folder labels and devices
// through Session::execute.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/testing.hpp"
#include "catalog/testing.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace engine {
namespace library_folders_test {

using engine::testing::j;
using engine::testing::P;
namespace ops = catalog::ops;

// These tests drive folder tree, folder removal, folder label and device commands through
// Session::execute and compare the answers as text or JSON. The fixture puts photos straight into
// a session's catalog, so each test starts from the same small set of folders, one of them on a
// separate volume. The tests then run commands in sequence on one session, and later expectations
// rest on what earlier commands left behind. Besides the answers they check the undo label, the
// view's folder fields and the selection.
std::string run(Session& s, std::string_view id, std::string_view params) {
  auto r = s.execute(id, j(params));
  return engine::testing::result_text(r);
}

// 1, 2 in /Photos/2024; 3 in /Photos/2024/trip; 4 on the card
// /Volumes/Card; 5 deleted in /Photos/old; 6 Local in /Photos/local.
Session folders() {
  Session s;
  // The two flags default to false, so a plain call adds an ordinary photo. They are set before
  // the op is built, because AddPhoto carries the photo as it stands at that moment.
  auto add = [&](std::uint64_t id, std::string path, bool deleted = false, bool local = false) {
    auto p = catalog::testing::photo(id, std::move(path));
    p.deleted = deleted;
    p.local = local;
    catalog::testing::must(s.catalog, ops::AddPhoto{p});
  };
  add(1, "/Photos/2024/a.JPG");
  add(2, "/Photos/2024/b.JPG");
  add(3, "/Photos/2024/trip/c.JPG");
  add(4, "/Volumes/Card/DCIM/d.JPG");
  add(5, "/Photos/old/e.JPG", true);
  add(6, "/Photos/local/f.JPG", false, true);
  return s;
}

TEST(LibraryFolders, TheTree) {
  auto s = folders();
  auto r = s.execute("library.folders", j("{}"));
  ASSERT_TRUE(r);
  const auto& top = r->as_array();
  ASSERT_EQ(top.size(), 2u);
  // Photos 1, 2 and 3 are counted under "/", while photo 4 is counted under the volume, which is a
  // top entry of its own.
  EXPECT_EQ(top[0].find("path")->as_string(), "/");
  EXPECT_EQ(top[0].find("count")->unsigned_integer(), 3u);
  EXPECT_FALSE(top[0].find("selectable")->as_bool());
  const auto& photos = top[0].find("children")->as_array();
  ASSERT_EQ(photos.size(), 1u);  // old (deleted) and local (Local) are not in the tree
  // No photo lies directly in /Photos, so its own count is 0 even though the folders below it hold
  // three.
  EXPECT_EQ(photos[0].find("own")->unsigned_integer(), 0u);
  const auto& y2024 = photos[0].find("children")->as_array()[0];
  // "own" counts photos directly in the folder (1 and 2); "count" adds those below it, here photo
  // 3 in trip, giving 3.
  EXPECT_EQ(y2024.find("own")->unsigned_integer(), 2u);
  EXPECT_EQ(y2024.find("count")->unsigned_integer(), 3u);
  EXPECT_EQ(top[1].find("name")->as_string(), "Card");
  EXPECT_TRUE(top[1].find("volume")->as_bool());
  EXPECT_TRUE(top[1].find("selectable")->as_bool());
}

TEST(LibraryFolders, RemoveFolderRefusalsAndTheView) {
  auto s = folders();
  const std::string e = "error: invalid parameters for `library.removeFolder`: ";
  // A path of blanks counts as missing, and "/" is refused even with `disk` set. /Photos/old holds
  // just a deleted photo, which doesn't count as imported from there.
  for (const auto& [params, answer] : std::vector<std::pair<std::string, std::string>>{
           {R"({"path":"  "})", e + "missing `path`"},
           {R"({"path":"/","disk":true})", e + "choose a folder, not the whole startup disk"},
           {R"({"path":"/Volumes/Card"})", e + "/Volumes/Card is a whole disk or share: pass `disk: true` to remove everything on it"},
           {R"({"path":"/Photos/old"})", e + "/Photos/old: no photo in the library was imported from it"},
           {R"({"path":"/Volumes"})", e + "/Volumes holds whole disks: pass `disk: true` to remove everything on them"},
       }) {
    EXPECT_EQ(run(s, "library.removeFolder", params), answer) << params;
  }
  // The filter points below the folder about to be removed and the library folder points at it
  // exactly, so both ways of lying within it are covered.
  s.filter.library_folder = "/Photos/2024/trip";
  s.library_folder = "/Photos/2024";
  s.source = view::LibrarySource::of(view::LibrarySource::Kind::LibraryFolder);
  // The trailing slash is accepted, and the 3 includes photo 3 from the trip subfolder.
  EXPECT_EQ(run(s, "library.removeFolder", R"({"path":"/Photos/2024/"})"), R"({"removed":3})");
  EXPECT_EQ(s.undo.back().label, "Remove Folder from Library");
  // Removal marks the photo as deleted; its record stays in the catalog.
  EXPECT_TRUE(s.catalog.photo(P(3))->deleted);
  EXPECT_EQ(s.filter.library_folder, std::nullopt);
  EXPECT_EQ(s.library_folder, std::nullopt);
  EXPECT_EQ(s.source, view::LibrarySource{});
  // Photo 4 is the one photo left that is neither deleted nor Local, so it becomes active.
  EXPECT_EQ(s.selection.active, P(4));
  EXPECT_EQ(run(s, "library.removeFolder", R"({"path":"/Volumes/Card","disk":true})"), R"({"removed":1})");
  EXPECT_TRUE(s.selection.ids.empty());
}

TEST(LibraryFolders, Labels) {
  auto s = folders();
  const std::string e = "error: invalid parameters for `folder.label`: ";
  EXPECT_EQ(run(s, "folder.label", R"({"path":" ","label":"red"})"), e + "missing `path`");
  EXPECT_EQ(run(s, "folder.label", R"({"path":"/Photos/2024"})"), e + "missing `label` (red|yellow|green|blue|purple|none)");
  // The word for no label must be lower case, although a colour may be capitalised, as "Red" is
  // further down.
  EXPECT_EQ(run(s, "folder.label", R"({"path":"/Photos/2024","label":"None"})"), e + "unknown label \"None\"");
  // A quote inside the label comes back escaped in the message.
  EXPECT_EQ(run(s, "folder.label", R"({"path":"/Photos/2024","label":"mauve\"x"})"), e + "unknown label \"mauve\\\"x\"");
  EXPECT_EQ(run(s, "folder.label", R"({"path":"/Nowhere","label":"red"})"),
            e + "/Nowhere: no photo in the library was imported from it");
  // Taking a label off a folder that has none succeeds but changes nothing, so the undo list must
  // keep its length.
  const auto steps = s.undo.size();
  EXPECT_EQ(run(s, "folder.label", R"({"path":"/Photos/2024","label":"none"})"), R"({"label":null,"path":"/Photos/2024"})");
  EXPECT_EQ(s.undo.size(), steps);
  EXPECT_EQ(run(s, "folder.label", R"({"path":"/Photos/2024","label":"Red"})"), R"({"label":"red","path":"/Photos/2024"})");
  EXPECT_EQ(s.undo.back().label, "Set Folder Color Label");
  auto tree = s.execute("library.folders", j("{}"));
  EXPECT_NE(json::to_text(*tree).find(R"("label":"red")"), std::string::npos);
  // The label comes off also once the folder's photos are gone.
  ASSERT_EQ(run(s, "library.removeFolder", R"({"path":"/Photos/2024"})"), R"({"removed":3})");
  // The folder has no live photos now, which refuses a colour as for /Nowhere above, but the label
  // set earlier can still be cleared.
  EXPECT_EQ(run(s, "folder.label", R"({"path":"/Photos/2024","label":"none"})"), R"({"label":null,"path":"/Photos/2024"})");
  EXPECT_EQ(s.undo.back().label, "Remove Folder Color Label");
}

TEST(LibraryFolders, DevicesFromTheRootsGiven) {
  base::testing::TempDir dir;
  // CARD has a DCIM folder and USB doesn't, so the answer lists CARD alone.
  std::filesystem::create_directories(dir / "CARD" / "DCIM");
  std::filesystem::create_directories(dir / "USB");
  ::setenv("OMBREVALIS_DEVICE_ROOTS", dir.path().c_str(), 1);
  Session s;
  // The command has to run while the variable is set, so its answer is stored first and compared
  // after the variable is cleared.
  auto r = run(s, "library.devices", "{}");
  ::unsetenv("OMBREVALIS_DEVICE_ROOTS");
  // "path" is the DCIM folder inside the device and "root" is the device's own folder.
  EXPECT_EQ(r, R"([{"name":"CARD","path":")" + (dir / "CARD" / "DCIM").string() + R"(","root":")" +
                   (dir / "CARD").string() + R"("}])");
}

}  // namespace
}  // namespace engine
