// Folder keys, volume placement, folder labels and keywords paths.
#include <gtest/gtest.h>

#include "catalog/folders.hpp"
#include "catalog/keywords.hpp"
#include "catalog/paths.hpp"
#include "catalog/photo.hpp"

namespace catalog {
namespace {

// Pins the exact key text, since keys are compared byte for byte. "\\?\UNC\" is matched in
// capitals: the lower-case form loses just "\\?\" and becomes the relative key "unc/nas/share".
// "\\nas" has no share, so its root "//nas/" plus the joining slash gives "//nas//".
TEST(Paths, FolderKeys) {
  const struct {
    const char* path;
    const char* key;
  } cases[] = {
      {"/Users/user/Pictures/", "/Users/user/Pictures"},
      {"/", "/"},
      {"C:\\Photos\\2021\\..\\2022", "c:/Photos/2022"},
      {"C:", "c:/"},
      {"C:\\", "c:/"},
      {"C:foo", "c:/foo"},
      {"\\\\nas\\share\\a", "//nas/share/a"},
      {"\\\\?\\UNC\\nas\\share\\a", "//nas/share/a"},
      {"\\\\?\\D:\\x", "d:/x"},
      {"\\\\?\\unc\\nas\\share", "unc/nas/share"},
      {"\\\\nas", "//nas//"},
      {"a/./b/../c", "a/c"},
      {"../x", "../x"},
      {"../../x", "../../x"},
      {"/../x", "/x"},
      {"c:/..", "c:/"},
      {"/a//b///", "/a/b"},
      {"", ""},
      {".", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(query::folder_key(c.path), c.key) << c.path;
  // Case matters beyond the drive letter, so these are two different folders.
  EXPECT_NE(query::folder_key("c:/Photos"), query::folder_key("c:/photos"));
}

TEST(Paths, Containment) {
  // Both strings are equal, yet the answer is false: an empty root is refused before any
  // comparison.
  EXPECT_FALSE(query::key_within("", ""));
  // The root "/" holds the share key too, because it also begins with a slash; a drive key does
  // not.
  for (const char* k : {"/", "/a", "//nas/share/a"}) EXPECT_TRUE(query::key_within(k, "/")) << k;
  for (const char* k : {"a", "c:/a"}) EXPECT_FALSE(query::key_within(k, "/")) << k;
  EXPECT_TRUE(query::folder_within("/Photos/2021", "/Photos/"));
  EXPECT_FALSE(query::folder_within("/Photos2021", "/Photos"));
  EXPECT_EQ(query::folder_rest("/Photos/2021/Trip", "/Photos"), (std::vector<std::string>{"2021", "Trip"}));
  // A path at the root itself gives an empty list, which callers must tell apart from the nullopt
  // of a path outside it.
  EXPECT_EQ(query::folder_rest("/Photos", "/Photos/"), std::vector<std::string>{});
  EXPECT_EQ(query::folder_rest("/Other", "/Photos"), std::nullopt);
  // "." resolves to an empty key, and an empty root contains nothing.
  EXPECT_EQ(query::folder_rest("/Photos", "."), std::nullopt);
  // Bytewise, 'B' would sort before 'a'; lower-casing puts apple first.
  EXPECT_EQ(query::cmp_name("apple.jpg", "Banana.jpg"), std::strong_ordering::less);
  EXPECT_EQ(query::cmp_name("IMG_1.JPG", "img_1.jpg"), std::strong_ordering::equal);
  // Digits are compared as characters, not as numbers: '1' is below '2', so 10 comes before 2.
  EXPECT_EQ(query::cmp_name("img_10", "img_2"), std::strong_ordering::less);
}

// Each expected value holds the volume's path, its label and the folders below it. A path short of
// a full mount point, such as "/media/ann", belongs to "/". A gvfs share is labelled "photos on
// nas" when server and share are both named, else by its directory name. Drives keep their letter
// case here, unlike in folder keys. A server without a share and a relative path have no place.
TEST(Folders, PlacementOnEveryKindOfVolume) {
  using folders::Placed;
  using V = std::vector<std::string>;
  const struct {
    const char* folder;
    std::optional<Placed> want;
  } cases[] = {
      // Linux
      {"/media/ann/USB/x", Placed{"/media/ann/USB", "USB", V{"x"}}},
      {"/media/ann", Placed{"/", "/", V{"media", "ann"}}},
      {"/run/media/ann/Card/DCIM", Placed{"/run/media/ann/Card", "Card", V{"DCIM"}}},
      {"/mnt/data/photos", Placed{"/mnt/data", "data", V{"photos"}}},
      {"/run/user/1000/gvfs/smb-share:server=nas,share=photos/2024",
       Placed{"/run/user/1000/gvfs/smb-share:server=nas,share=photos", "photos on nas", V{"2024"}}},
      {"/run/user/1000/gvfs/smb-share:server=nas,share=",
       Placed{"/run/user/1000/gvfs/smb-share:server=nas,share=", "smb-share:server=nas,share=", V{}}},
      {"/run/user/1000/gvfs/smb-share:server=nas/a",
       Placed{"/run/user/1000/gvfs/smb-share:server=nas", "smb-share:server=nas", V{"a"}}},
      {"/home/ann/Pictures", Placed{"/", "/", V{"home", "ann", "Pictures"}}},
      {"/", Placed{"/", "/", V{}}},
      // macOS
      {"/Volumes/Card/DCIM/100", Placed{"/Volumes/Card", "Card", V{"DCIM", "100"}}},
      {"/Volumes/Card/", Placed{"/Volumes/Card", "Card", V{}}},
      {"/Network/Servers/nas/photos", Placed{"/Network/Servers/nas", "nas", V{"photos"}}},
      {"/Users/ann/Pictures/2024", Placed{"/", "/", V{"Users", "ann", "Pictures", "2024"}}},
      {"/net/host/x", Placed{"/net/host", "host", V{"x"}}},
      // Windows
      {"C:\\Photos\\2024", Placed{"C:", "C:", V{"Photos", "2024"}}},
      {"c:", Placed{"c:", "c:", V{}}},
      // network shares
      {"\\\\srv\\share\\x", Placed{"//srv/share", "//srv/share", V{"x"}}},
      {"//srv/share", Placed{"//srv/share", "//srv/share", V{}}},
      {"//srv", std::nullopt},
      // relative
      {"photos/2024", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(folders::place(c.folder), c.want) << c.folder;

  // Seventy levels are cut to 64, keeping those nearest the volume: d0 to d63.
  std::string deep = "/Volumes/Card";
  for (int i = 0; i < 70; ++i) deep += "/d" + std::to_string(i);
  const auto placed = folders::place(deep);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->parts.size(), 64u);
  EXPECT_EQ(placed->parts.back(), "d63");
}

TEST(Folders, RootsLabelsAndVolumes) {
  EXPECT_TRUE(folders::is_disk_root("/Volumes/Card/"));
  EXPECT_FALSE(folders::is_disk_root("/Users"));
  EXPECT_TRUE(folders::is_disk_root("C:\\"));
  EXPECT_TRUE(folders::is_disk_root("//srv/share"));
  EXPECT_TRUE(folders::is_startup_disk("/"));
  EXPECT_FALSE(folders::is_startup_disk("/Volumes/Card"));
  EXPECT_EQ(folders::folder_label("C:\\"), "C:");
  EXPECT_EQ(folders::folder_label("/"), "/");
  EXPECT_EQ(folders::folder_label(""), "");
  // The label is made of the last two components, which tells apart year folders that share a
  // name.
  EXPECT_EQ(folders::folder_label("/Users/ann/Pictures/2024"), "Pictures/2024");
  // A relative path has no record key, although folder_key would return text for it.
  EXPECT_EQ(folders::record_key("relative/x"), std::nullopt);
  EXPECT_EQ(folders::record_key("C:\\Photos\\"), "c:/Photos");

  // One photo is reused with its source replaced, as the source alone varies between these checks.
  model::Photo p;
  p.source = model::FileSource{"/media/ann/USB/DCIM/a.jpg"};
  EXPECT_EQ(folders::volume_of(p), "/media/ann/USB");
  // A bare file name is relative, so no volume can be derived; a demo picture has no file path at
  // all.
  p.source = model::FileSource{"a.jpg"};
  EXPECT_EQ(folders::volume_of(p), std::nullopt);
  p.source = model::DemoSource{1};
  EXPECT_EQ(folders::volume_of(p), std::nullopt);
}

TEST(Keywords, CleanKeySameUnder) {
  // '|' separates the levels of a keyword path. Levels are trimmed and empty ones dropped, so a
  // text of separators and spaces cleans to nothing.
  EXPECT_EQ(keywords::clean("  Animals |  | Dogs "), "Animals|Dogs");
  EXPECT_EQ(keywords::clean("a || b |"), "a|b");
  EXPECT_EQ(keywords::clean("|"), "");
  EXPECT_EQ(keywords::clean(" | "), "");
  // Lower-casing reaches beyond ASCII, turning 'Ä' into 'ä', but leaves 'ß' alone. It is not
  // expanded to "ss", which is why the next pair differs.
  EXPECT_EQ(keywords::key("Ärger|Straße"), "ärger|straße");
  EXPECT_FALSE(keywords::same("STRASSE", "Straße"));
  EXPECT_TRUE(keywords::same("Dogs", "dogs"));
  // Both texts would clean to "Dogs", so this shows that same does not clean its arguments;
  // callers compare cleaned keywords if they want these to match.
  EXPECT_FALSE(keywords::same("Dogs ", "Dogs|"));
  EXPECT_TRUE(keywords::is_under("animals|dogs", "Animals"));
  // The match must end at a separator, as with folders: a longer first level that merely starts
  // with "Animals" is not under it.
  EXPECT_FALSE(keywords::is_under("Animalsx|Dogs", "Animals"));
  // The relation runs one way: a parent is not under its child.
  EXPECT_FALSE(keywords::is_under("Animals", "Animals|Dogs"));
}

}  // namespace
}  // namespace catalog
