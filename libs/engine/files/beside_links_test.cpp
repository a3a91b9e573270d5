// Files beside a photo (its sidecar, the sidecar's backup) and the
// library's own cache folders, where another local user of a folder others
// can write plants links to the owner's private files: nothing is read,
// copied or backed up through them, nothing is written through them, also
// when the link is swapped in while the program works (as the second user
// would, with renameat2 RENAME_EXCHANGE), and the refusal is named.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.hpp"
#include "base/testing_modes.hpp"
#include "engine/exporting/run.hpp"
#include "engine/files/move_fs.hpp"
#include "engine/session/session.hpp"
#include "engine/session/testing.hpp"
#include "engine/store/testing_files.hpp"
#include "json/json.hpp"

namespace engine {
namespace beside_links_test {

namespace fs = std::filesystem;
using engine::testing::j;

void write_jpeg(const fs::path& path, mode_t mode) { ASSERT_TRUE(engine::testing::write_jpeg_with_bits(path, mode)); }

// give_away: the link becomes another user's (root can do that; the tests
// run as root where they can).
bool give_away(const fs::path& link) { return ::lchown(link.c_str(), 65534, 65534) == 0; }

std::string quoted(const fs::path& p) { return json::to_text(json::Value(p.string())); }

// holding: every file below `folder` (links not followed) whose bytes hold
// `text`.
std::vector<std::string> holding(const fs::path& folder, std::string_view text) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_symlink() || !e.is_regular_file()) continue;
    if (base::testing::read_file(e.path()).find(text) != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

std::size_t files_in(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

const std::string kSecretTitle = "PRIVATE TITLE: clinic visit";
const std::string kKey = "-----BEGIN OPENSSH PRIVATE KEY----- owner's key";

// The owner's private files (a key in a 0700 home, a sidecar in a 0700
// folder) and a folder others can write, team/, with the owner's photos.
struct Shared {
  base::testing::ScopedUmask mask{022};
  base::testing::TempDir t;
  fs::path home = t / "home", team = t / "team", secret = t / "private/secret.xmp", key = home / ".ssh/id_ed25519";
  Session s;
  Shared() {
    s.with_fs();
    EXPECT_TRUE(s.open_library(t / "Lib", false));
    fs::create_directories(home / ".ssh");
    fs::create_directories(secret.parent_path());
    fs::create_directories(team);
    ::chmod(home.c_str(), 0700);
    ::chmod(secret.parent_path().c_str(), 0700);
    ::chmod(team.c_str(), 0777);
    base::testing::write_file(key, kKey);
    ::chmod(key.c_str(), 0644);
    base::testing::write_file(secret, meta_packet(kSecretTitle));
    ::chmod(secret.c_str(), 0600);
  }
  static std::string meta_packet(const std::string& title) {
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
           "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" exif:GPSLatitude=\"52,31.0N\">"
           "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">" +
           title + "</rdf:li></rdf:Alt></dc:title></rdf:Description></rdf:RDF></x:xmpmeta>";
  }
  // plant: the second user's link at `at` to `to`; false without root.
  bool plant(const fs::path& at, const fs::path& to) {
    fs::create_symlink(to, at);
    return give_away(at);
  }
  json::Value run(std::string_view command, const std::string& params) {
    auto r = s.execute(command, j(params));
    EXPECT_TRUE(r) << command << ": " << r.error().message();
    return r ? *r : json::Value();
  }
  catalog::model::PhotoId photo_at(const fs::path& file) const {
    for (const auto& [id, p] : s.catalog.photos()) {
      if (*catalog::model::file_path(p->source) == file.string()) return id;
    }
    return {};
  }
  // imported: a 0644 JPEG written at `file` and imported in place.
  catalog::model::PhotoId imported(const fs::path& file) {
    write_jpeg(file, 0644);
    run("library.import", R"({"mode":"add","paths":[)" + quoted(file) + "]}");
    return photo_at(file);
  }
};

std::string refusal(const fs::path& link, const fs::path& to) {
  return link.string() + " is another user's link (to " + to.string() +
         ") in a folder others can write; Kessimbra Veloro reads nothing through it";
}

// The import of team/ in place, a save, a read from the file, the metadata
// listing and automatic writes, with team/photo.xmp a link to a private
// sidecar and team/keyed.xmp one to the owner's key: neither is read (the
// import takes no title from it), neither is backed up or copied into
// team/, the save names the refusal, and the private files are unchanged.
TEST(BesideLinks, APlantedLinkAtASidecarsNameIsNeverReadCopiedOrBackedUp) {
  Shared x;
  write_jpeg(x.team / "photo.jpg", 0644);
  write_jpeg(x.team / "keyed.jpg", 0644);
  if (!x.plant(x.team / "photo.xmp", x.secret) || !x.plant(x.team / "keyed.xmp", x.key))
    GTEST_SKIP() << "links of another user need root";
  const auto imported = x.run("library.import", R"({"mode":"add","paths":[)" + quoted(x.team) + "]}");
  EXPECT_EQ(imported.find("sidecars")->unsigned_integer(), 0u) << json::to_text(imported);
  const auto photo = x.photo_at(x.team / "photo.jpg");
  const auto keyed = x.photo_at(x.team / "keyed.jpg");
  ASSERT_NE(photo.value, 0u);
  ASSERT_NE(keyed.value, 0u);
  EXPECT_NE(x.s.catalog.photo(photo)->meta.title, kSecretTitle);
  EXPECT_FALSE(x.s.catalog.photo(photo)->meta.gps);
  const std::string ids = "[" + std::to_string(photo.value) + "," + std::to_string(keyed.value) + "]";
  x.run("photo.setMeta", R"({"ids":)" + ids + R"(,"title":"mine"})");
  const std::string saved = json::to_text(x.run("photo.saveMetadataToFile", R"({"ids":)" + ids + "}"));
  EXPECT_NE(saved.find(refusal(x.team / "photo.xmp", x.secret)), std::string::npos) << saved;
  EXPECT_NE(saved.find("keyed.xmp is another user's link (to "), std::string::npos) << saved;
  EXPECT_EQ(saved.find(".bak-"), std::string::npos) << saved;
  const std::string listed =
      json::to_text(x.run("photo.allMetadata", R"({"id":)" + std::to_string(photo.value) + "}"));
  EXPECT_EQ(listed.find("clinic visit"), std::string::npos) << listed;
  x.run("photo.readMetadataFromFile", R"({"ids":)" + ids + "}");
  EXPECT_EQ(x.s.catalog.photo(photo)->meta.title, "mine");
  x.s.auto_write_xmp = true;
  ASSERT_TRUE(x.s.execute("photo.rate", j(R"({"ids":)" + ids + R"(,"rating":4})")));
  // Nothing of the private files in the shared folder, the links still
  // links, the private files as they were.
  EXPECT_EQ(holding(x.team, "clinic visit"), std::vector<std::string>{});
  EXPECT_EQ(holding(x.team, kKey), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_symlink(x.team / "photo.xmp"));
  EXPECT_TRUE(fs::is_symlink(x.team / "keyed.xmp"));
  EXPECT_EQ(base::testing::read_file(x.key), kKey);
  EXPECT_EQ(base::testing::read_file(x.secret), Shared::meta_packet(kSecretTitle));
  EXPECT_EQ(base::testing::mode_bits(x.key), 0644u);

  // Moved by the import into a folder of the user's: the photo goes, the
  // link is no sidecar of it and stays where it was.
  write_jpeg(x.team / "moved.jpg", 0644);
  ASSERT_TRUE(x.plant(x.team / "moved.xmp", x.secret));
  x.run("library.import", R"({"mode":"move","paths":[)" + quoted(x.team / "moved.jpg") + R"(],"destination":)" +
                              quoted(x.t / "mine") + "}");
  EXPECT_EQ(holding(x.t / "mine", "clinic visit"), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_symlink(x.team / "moved.xmp"));
  // A copy made of a file beside a photo (a sidecar moved to another
  // drive) refuses the link by name.
  rename::RealFs real;
  auto copied = real.copy_no_replace(x.team / "photo.xmp", x.t / "mine/copy.xmp");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(), refusal(x.team / "photo.xmp", x.secret));
  EXPECT_FALSE(fs::exists(x.t / "mine/copy.xmp"));
}

// team/x.xmp swapped between the owner's own sidecar (not XMP, so that a
// save keeps a backup of it) and the second user's link to the owner's key
// while the photo's metadata is saved a hundred times: no save reads the
// key, no backup holds it, and the key is unchanged.
TEST(BesideLinks, ASidecarSwappedWithALinkDuringSavesPutsNothingPrivateInABackup) {
  Shared x;
  const auto photo = x.imported(x.team / "x.jpg");
  ASSERT_NE(photo.value, 0u);
  if (!x.plant(x.team / "y", x.key)) GTEST_SKIP() << "links of another user need root";
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> swaps{0};
  int saved = 0, refused = 0;
  {
    std::thread swapper([&] {
      const std::string a = (x.team / "x.xmp").string(), b = (x.team / "y").string();
      while (!stop.load()) {
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) swaps.fetch_add(1);
      }
    });
    const std::string ids = "[" + std::to_string(photo.value) + "]";
    for (int i = 0; i < 100; ++i) {
      // The owner's own file again, unreadable as XMP: backed up first
      // (never written through the link, should it be there now).
      const std::string text = "not xmp " + std::to_string(i);
      if (const int fd = ::open((x.team / "x.xmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
          fd >= 0) {
        EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
      }
      x.run("photo.setMeta", R"({"ids":)" + ids + R"(,"title":"t)" + std::to_string(i) + R"("})");
      auto r = x.s.execute("photo.saveMetadataToFile", j(R"({"ids":)" + ids + "}"));
      const std::string said = r ? json::to_text(*r) : r.error().message();
      (said.find("another user's link") != std::string::npos ? refused : saved)++;
    }
    stop = true;
    swapper.join();
  }
  EXPECT_GT(swaps.load(), 0u);
  EXPECT_EQ(holding(x.team, kKey), std::vector<std::string>{}) << saved << " saved, " << refused << " refused";
  EXPECT_EQ(base::testing::read_file(x.key), kKey);
}

// A library folder others can write (0777), where the second user made
// thumbs/ and Smart Previews/ (and Profiles/) of their own holding links
// 00 … ff to the owner's 0700 folder: previews, smart previews and an
// imported profile are built, and nothing lands behind the links.
TEST(BesideLinks, LinksInTheCacheFoldersOfASharedLibraryFolderLeadNoWriteAway) {
  base::testing::ScopedUmask mask{022};
  base::testing::TempDir t;
  const fs::path lib = t / "Lib", victim = t / "victim";
  fs::create_directories(victim);
  ::chmod(victim.c_str(), 0700);
  Session s;
  s.with_fs();
  ASSERT_TRUE(s.open_library(lib, false));
  ASSERT_EQ(::chmod(lib.c_str(), 0777), 0);
  bool planted = true;
  for (const char* cache : {"thumbs", "Smart Previews"}) {
    fs::create_directories(lib / cache);
    ::chmod((lib / cache).c_str(), 0777);
    planted = planted && ::lchown((lib / cache).c_str(), 65534, 65534) == 0;
    for (int n = 0; n < 256; ++n) {
      char name[3];
      std::snprintf(name, sizeof name, "%02x", n);
      fs::create_directory_symlink(victim, lib / cache / name);
      planted = planted && give_away(lib / cache / name);
    }
  }
  fs::create_directory_symlink(victim, lib / "Profiles");
  planted = planted && give_away(lib / "Profiles");
  if (!planted) GTEST_SKIP() << "links of another user need root";
  fs::create_directories(t / "shoot");
  std::vector<catalog::model::PhotoId> ids;
  for (int i = 0; i < 6; ++i) {
    const fs::path file = t / "shoot" / ("p" + std::to_string(i) + ".jpg");
    write_jpeg(file, 0600);
    auto r = s.execute("library.import", j(R"({"mode":"add","paths":[)" + quoted(file) + "]}"));
    ASSERT_TRUE(r) << r.error().message();
  }
  for (const auto& [id, p] : s.catalog.photos()) ids.push_back(id);
  std::string list;
  for (auto id : ids) list += (list.empty() ? "" : ",") + std::to_string(id.value);
  int rendered = 0;
  for (auto id : ids) {
    for (std::uint64_t edge : {256u, 1024u}) {
      auto job = s.thumb_job(id, edge);
      ASSERT_TRUE(job);
      auto r = media::RenderJob::run(std::move(*job));
      rendered += r.rendered ? 1 : 0;
    }
  }
  EXPECT_GT(rendered, 0);
  (void)s.execute("library.smartPreviews", j(R"({"ids":[)" + list + "]}"));
  base::testing::write_file(t / "look.cube", std::string_view("LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n"));
  (void)s.execute("profile.import", j(R"({"paths":[)" + quoted(t / "look.cube") + "]}"));
  EXPECT_EQ(files_in(victim), 0u);
  EXPECT_TRUE(fs::is_empty(victim));
}

// A photo read in place from team/, replaced there by the second user with
// a link to the owner's private photo (0644 in the owner's 0700 home): a
// duplicate, an edit copy and an export into team/ read nothing through
// the link, each refusing it by name, and nothing in team/ holds the
// private photo's bytes or a picture made of it.
TEST(BesideLinks, APhotoSwappedForALinkAfterItsImportIsReadThroughNowhere) {
  Shared x;
  const auto photo = x.imported(x.team / "photo.jpg");
  ASSERT_NE(photo.value, 0u);
  const fs::path mine = x.home / "private.jpg";
  write_jpeg(mine, 0644);
  const std::string private_bytes = base::testing::read_file(mine);
  fs::remove(x.team / "photo.jpg");
  if (!x.plant(x.team / "photo.jpg", mine)) GTEST_SKIP() << "links of another user need root";
  const std::string said = refusal(x.team / "photo.jpg", mine);
  const std::string ids = "[" + std::to_string(photo.value) + "]";
  for (const char* command : {"photo.duplicate", "photo.editExternal"}) {
    auto r = x.s.execute(command, j(R"({"ids":)" + ids + "}"));
    const std::string answer = r ? json::to_text(*r) : r.error().message();
    EXPECT_NE(answer.find(said), std::string::npos) << command << ": " << answer;
  }
  auto exported = exports::export_batch(x.s, {photo}, exports::ExportOptions{}, {(x.team / "out").string(), std::nullopt},
                                        exports::file_writer(), exports::file_exists());
  const std::string answer = exported ? json::to_text(json::Value(json::Array(exported->begin(), exported->end())))
                                      : exported.error();
  EXPECT_NE(answer.find(said), std::string::npos) << answer;
  std::vector<std::string> made;
  for (const auto& e : fs::recursive_directory_iterator(x.team)) {
    if (e.is_symlink() || !e.is_regular_file()) continue;
    made.push_back(e.path().filename().string());
    EXPECT_FALSE(base::testing::read_file(e.path()) == private_bytes) << e.path() << " holds the private photo";
  }
  EXPECT_EQ(made, std::vector<std::string>{});
}

}  // namespace beside_links_test
}  // namespace engine
