// Missing photos and relinking through Session::execute.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "base/testing.hpp"
#include "catalog/testing.hpp"
#include "engine/cmd/library/missing.hpp"
#include "engine/session/testing.hpp"
#include "engine/store/testing_files.hpp"
#include "preview/hash.hpp"
#include "json/json.hpp"

namespace engine {
namespace missing_test {

namespace fs = std::filesystem;
namespace ops = catalog::ops;
using engine::testing::j;
using engine::testing::P;

// Gives the answer as text, JSON for a success and "error: ..." for a refusal, so one comparison
// covers both outcomes and the exact wording of each error.
std::string run(Session& s, std::string_view id, std::string_view params) {
  auto r = s.execute(id, j(params));
  return engine::testing::result_text(r);
}

// Puts the photo straight into the catalog, past Session::execute, so s.undo gains no step from
// the setup. The tests that count undo steps rely on that.
void add(Session& s, std::uint64_t id, const std::string& path, bool deleted = false, bool local = false) {
  auto p = catalog::testing::photo(id, path);
  p.deleted = deleted;
  p.local = local;
  catalog::testing::must(s.catalog, ops::AddPhoto{p});
}

// Ids go in as 7, 2, 3, 4 so that ascending id order in the answers cannot come from insertion
// order.
TEST(MissingPhotos, WhichPhotosCount) {
  base::testing::TempDir t;
  const std::string d = t.path().string();
  base::testing::write_file(t / "here.jpg", "x");
  fs::create_directory(t / "folder.jpg");
  // The link itself exists but its target does not. Links are followed when the metadata is read,
  // so photo 4 counts as missing; a test of the link alone would call it present.
  fs::create_symlink(t / "gone.jpg", t / "dangling.jpg");
  Session s;
  add(s, 7, d + "/gone.jpg");
  add(s, 2, d + "/here.jpg");
  add(s, 3, d + "/folder.jpg");  // a folder is not missing
  add(s, 4, d + "/dangling.jpg");
  add(s, 5, d + "/gone.jpg", true);         // Recently Deleted
  add(s, 6, d + "/gone.jpg", false, true);  // Local
  // A demo photo has no recorded path at all, so it may show up neither among the missing photos
  // nor in candidates.
  auto demo = catalog::model::Photo::create(P(1), catalog::model::DemoSource{1}, "demo.jpg", "JPEG", 10, 10, "2024-01-01");
  catalog::testing::must(s.catalog, ops::AddPhoto{demo});
  // Photos 5, 6 and 7 record the same unreadable path, yet 7 alone is listed: the flags of a photo
  // decide before its path is looked at.
  EXPECT_EQ(run(s, "library.missing", "{}"),
            R"([{"id":4,"path":")" + d + R"(/dangling.jpg"},{"id":7,"path":")" + d + R"(/gone.jpg"}])");
  // Readable or not makes no difference here: photos 2, 3, 4 and 7 each give their path, while 5,
  // 6 and the demo photo give none.
  EXPECT_EQ(cmd::missing::candidates(s.catalog),
            (std::vector<std::string>{d + "/here.jpg", d + "/folder.jpg", d + "/dangling.jpg", d + "/gone.jpg"}));
  Session empty;
  EXPECT_EQ(run(empty, "library.missing", "{}"), "[]");
}

// The cases share one session and run in order, so each starts from the place the previous
// successful relink gave the photo. The undo count further down depends on how many of them
// succeed.
TEST(Relink, PointsAPhotoAtItsFile) {
  base::testing::TempDir t;
  const std::string d = t.path().string();
  // The single byte is no picture, but this session has no prober until the end of the test, and
  // the relinks before that go through without one.
  base::testing::write_file(t / "new.jpg", "x");
  fs::create_directory(t / "dir");
  Session s;
  add(s, 1, d + "/old.jpg");
  add(s, 2, d + "/other.jpg", true);
  auto demo = catalog::model::Photo::create(P(3), catalog::model::DemoSource{1}, "demo.jpg", "JPEG", 10, 10, "2024-01-01");
  catalog::testing::must(s.catalog, ops::AddPhoto{demo});
  // Cases without an `id` fall back on the selected photo, here photo 1. Clearing the selection
  // later turns the same call into the "no photo" error.
  s.selection = view::Selection::single(P(1));
  const std::string e = "error: invalid parameters for `photo.relink`: ";
  const std::string ok = R"({"id":1,"path":")" + d + R"(/new.jpg"})";
  struct Case {
    std::string params, answer;
  };
  // Four of these succeed: three for photo 1 and one for photo 2. The second names the place photo
  // 1 already has after the first and is still expected to add an undo step.
  const Case cases[] = {
      {R"({"path":")" + d + R"(/./new.jpg"})", ok},
      {R"({"id":1,"path":")" + d + R"(//new.jpg"})", ok},
      // ".." stays: nothing is resolved.
      {R"({"id":1,"path":")" + d + R"(/dir/../new.jpg"})", R"({"id":1,"path":")" + d + R"(/dir/../new.jpg"})"},
      {R"({"id":-1,"path":")" + d + R"(/new.jpg"})", e + "`id` must be a whole number \u2265 0"},
      {R"({"id":1.5,"path":")" + d + R"(/new.jpg"})", e + "`id` must be a whole number \u2265 0"},
      // Recently Deleted photos relink too; the same file twice is fine.
      {R"({"id":2,"path":")" + d + R"(/new.jpg"})", R"({"id":2,"path":")" + d + R"(/new.jpg"})"},
      {R"({"id":1})", e + "missing `path`"},
      {R"({"path":""})", e + "cannot make an empty path absolute"},
      {R"({"path":")" + d + R"(/dir"})", e + d + "/dir: no such file"},
      {R"({"path":")" + d + R"(/none.jpg"})", e + d + "/none.jpg: no such file"},
      {R"({"id":9,"path":")" + d + R"(/new.jpg"})", e + "only photos from files can be relinked"},
      {R"({"id":3,"path":")" + d + R"(/new.jpg"})", e + "only photos from files can be relinked"},
  };
  for (const auto& k : cases) {
    // Taken anew for each case, so the check below sees that one call alone: a success adds
    // exactly one step, a refusal none.
    const auto steps = s.undo.size();
    EXPECT_EQ(run(s, "photo.relink", k.params), k.answer) << k.params;
    EXPECT_EQ(s.undo.size(), steps + (k.answer.starts_with("error") ? 0 : 1)) << k.params;
  }
  // Photo 1 was last relinked to /dir/../new.jpg; the ".." stays in the path, while the file name
  // is just its last component.
  EXPECT_EQ(s.catalog.photo(P(1))->file_name, "new.jpg");
  EXPECT_EQ(s.undo.back().label, "Relink Photo");
  // A relative path is made absolute from the current folder.
  const auto cwd = fs::current_path();
  // The current folder belongs to the whole process, so it is put back right after the call; other
  // tests here read it too.
  fs::current_path(t.path());
  EXPECT_EQ(run(s, "photo.relink", R"({"id":1,"path":"new.jpg"})"), ok);
  fs::current_path(cwd);
  // Undo only changes where the catalog looks.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.execute("edit.undo", j("{}")));
  // Five undos match the four successful cases plus the relative relink, which brings photo 1 back
  // to the path it was added with.
  EXPECT_EQ(*catalog::model::file_path(s.catalog.photo(P(1))->source), d + "/old.jpg");
  // Relinking and undoing change the recorded path alone; the file on the disk is neither moved
  // nor removed.
  EXPECT_TRUE(fs::exists(t / "new.jpg"));
  s.selection = {};
  EXPECT_EQ(run(s, "photo.relink", R"({"path":")" + d + R"(/new.jpg"})"), e + "no photo (give `id`)");

  // A prober's facts come with the relink as one step.
  s.prober = std::make_shared<const media::Prober>([](const std::string&) -> media::ProbeResult {
    media::ProbeInfo info;
    info.width = 30;
    info.height = 20;
    info.file_size = 1;
    info.content_hash = "00112233445566778899aabbccddeeff";
    return info;
  });
  // The path alone was enough before; now the width, height, size and hash from the prober must
  // land in the photo in the same call.
  EXPECT_EQ(run(s, "photo.relink", R"({"id":1,"path":")" + d + R"(/new.jpg"})"), ok);
  EXPECT_EQ(s.catalog.photo(P(1))->width, 30u);
  EXPECT_EQ(s.catalog.photo(P(1))->content_hash, "00112233445566778899aabbccddeeff");
  ASSERT_TRUE(s.execute("edit.undo", j("{}")));
  // One undo restores the width the test photo was made with, 6000 instead of the probed 30. Had
  // the facts been a step of their own, the undo would have taken back just one of the two
  // changes.
  EXPECT_EQ(s.catalog.photo(P(1))->width, 6000u);
}

// A file the readers cannot read as a picture is never taken for the
// photo's file: the photo keeps its place and no step is made. A picture
// under any name is taken.
TEST(Relink, AFileThatIsNoPictureIsRefused) {
  base::testing::TempDir t;
  const fs::path zeros = t / "zeros.jpg", notes = t / "notes.jpg", cut = t / "cut.jpg", picture = t / "picture.dat";
  // cut.jpg: a JPEG's first marker and nothing after it.
  {
    // A gigabyte of zeros, made sparse.
    base::testing::write_file(zeros, std::string());
    // Growing the empty file to 1 << 30 bytes writes no data, so the test gets a huge file without
    // the time or the disk space to fill it.
    ASSERT_EQ(::truncate(zeros.c_str(), off_t{1} << 30), 0);
  }
  base::testing::write_file(notes, std::string("dinner at eight\n"));
  // The length is given explicitly, so the file holds exactly these three bytes.
  base::testing::write_file(cut, std::string("\xFF\xD8\xFF", 3));
  // A real JPEG under a .dat name: it must be accepted for its content, just as the .jpg names
  // above must not help files that hold no picture.
  ASSERT_TRUE(engine::testing::write_jpeg_with_bits(picture, 0644));
  Session s;
  // The other tests leave this call out, and their relinks accept files that hold plain text.
  s.with_fs();
  add(s, 1, (t / "old.jpg").string());
  const std::string e = "error: invalid parameters for `photo.relink`: ";
  const struct {
    fs::path path;
    const char* why;  // empty: taken
  } cases[] = {
      {zeros, "unrecognized file format"},
      {notes, "unrecognized file format"},
      {cut, "unrecognized file format"},
      {picture, ""},
  };
  // The picture has to stay last. Taking it moves photo 1 to picture.dat, and a refused case after
  // it would no longer find the photo at old.jpg.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto steps = s.undo.size();
    const std::string got = run(s, "photo.relink", R"({"id":1,"path":")" + c.path.string() + R"("})");
    // Wrapped in a string_view to test the text for being empty; the pointer itself is not null in
    // any case.
    if (std::string_view(c.why).empty()) {
      EXPECT_EQ(got, R"({"id":1,"path":")" + c.path.string() + R"("})");
      continue;
    }
    EXPECT_EQ(got, e + c.path.string() + " is not a picture Kessimbra Veloro can read (" + c.why + ")");
    // A refusal must leave no trace: no undo step, and the recorded path still the one from the
    // setup, though old.jpg was never written.
    EXPECT_EQ(s.undo.size(), steps);
    EXPECT_EQ(*catalog::model::file_path(s.catalog.photo(P(1))->source), (t / "old.jpg").string());
  }
}

TEST(Relink, TheOperationAndLexicalPaths) {
  struct Case {
    std::string path, name;
  };
  // "/a/.." and "/" have no last component that could name a file, so the whole path stands in for
  // the name. "/a/b/" does have one: the trailing slash is passed over and the name is "b".
  for (const auto& k : {Case{"/a/b.jpg", "b.jpg"}, Case{"/a/..", "/a/.."}, Case{"/", "/"}, Case{"/a/b/", "b"}}) {
    const auto op = cmd::missing::relink_op(P(4), k.path);
    const auto* r = op.get_if<catalog::ops::Relink>();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->file_name, k.name) << k.path;
    // The source keeps the path exactly as given, trailing slash included; making it absolute and
    // tidy is the work of absolute_lexical.
    EXPECT_EQ(r->source, catalog::model::Source(catalog::model::FileSource{k.path}));
    // An unset format in the operation means the photo keeps the one it has.
    EXPECT_EQ(r->format, std::nullopt);
  }
  // The components are a, "", ".", b, "..", c and "". The empty ones and "." go, which leaves
  // /a/b/../c. "b/.." is not folded away, because b may be a link and the shortened path would
  // then lead elsewhere.
  EXPECT_EQ(cmd::missing::absolute_lexical("/a//./b/../c/"), "/a/b/../c");
  EXPECT_EQ(cmd::missing::absolute_lexical("/"), "/");
  EXPECT_EQ(cmd::missing::absolute_lexical("x"), fs::current_path().string() + "/x");
}

// Hashes test bytes with the preview hasher, so that a recorded hash can be made to match a file's
// content, or not, without reading the file.
std::string hash_of(std::string_view bytes) { return preview::hash::hash_bytes(bytes).to_string(); }

// A missing photo recorded at /gone/{name} with a size and maybe a hash.
void lost(Session& s, std::uint64_t id, std::string name, std::uint64_t size, std::optional<std::string> hash = {}) {
  auto p = catalog::testing::photo(id, "/gone/" + name);
  p.file_size = size;
  p.content_hash = std::move(hash);
  catalog::testing::must(s.catalog, ops::AddPhoto{p});
}

// Each file and photo below sets up one matching rule. Of the ten missing photos six are found (1,
// 3, 4, 5, 6, 8) and four are not (2, 7, 9, 11), hence "missing":4; the ambiguous photo 2 is part
// of that count.
TEST(FindMissing, ByNameSizeAndContent) {
  base::testing::TempDir t;
  const std::string d = t.path().string();
  fs::create_directories(t / "a");
  fs::create_directories(t / "b");
  fs::create_directories(t / ".hidden");
  base::testing::write_file(t / "a" / "img_0001.cr2", "AAAA");   // case differs
  base::testing::write_file(t / "a" / "twin.jpg", "TTTT");
  base::testing::write_file(t / "b" / "twin.jpg", "UUUU");
  base::testing::write_file(t / "a" / "pair.jpg", "PPPP");
  base::testing::write_file(t / "b" / "pair.jpg", "QQQQ");
  base::testing::write_file(t / "b" / "renamed.jpg", "CONTENT");
  base::testing::write_file(t / "b" / "nohash.jpg", "NNNN");
  base::testing::write_file(t / "b" / "any.jpg", "any size");
  base::testing::write_file(t / ".hidden" / "secret.jpg", "SSSS");
  base::testing::write_file(t / "b" / "kept.jpg", "KKKK");
  base::testing::write_file(t / "b" / "dup.jpg", "DDDD");
  Session s;
  lost(s, 1, "IMG_0001.CR2", 4);
  lost(s, 2, "twin.jpg", 4);                           // two files, no hash: ambiguous
  // Both pair.jpg files have the right name and size, so the hash has to decide. The part from ':'
  // on is cut before comparing, or ":v2" would keep it from matching. The result still says
  // "name", as the file was not found under another one.
  lost(s, 3, "pair.jpg", 4, hash_of("QQQQ") + ":v2");  // the hash picks the second
  lost(s, 4, "old-name.jpg", 7, hash_of("CONTENT"));   // by content under another name
  lost(s, 5, "nohash.jpg", 4, hash_of("other"));       // no content match: by name anyway
  lost(s, 6, "any.jpg", 0);                            // size 0 fits any file
  lost(s, 7, "secret.jpg", 4);                         // hidden files are never offered
  lost(s, 8, "dup.jpg", 4);
  lost(s, 9, "dup.jpg", 4);                            // the lower id gets the one file
  add(s, 10, d + "/b/kept.jpg");                       // already recorded: never offered
  lost(s, 11, "kept.jpg", 4);
  s.selection = view::Selection::single(P(1));

  // The search takes the list of candidates instead of the session and changes nothing, which is
  // why the command run afterwards on the same catalog must give the same text.
  const auto plan = cmd::missing::plan_find_missing(cmd::missing::find_candidates(s.catalog), d);
  ASSERT_TRUE(plan);
  const std::string expected =
      R"({"ambiguous":[{"candidates":[")" + d + R"(/a/twin.jpg",")" + d + R"(/b/twin.jpg"],"from":"/gone/twin.jpg","id":2}],)"
      R"("found":[{"by":"name","from":"/gone/IMG_0001.CR2","id":1,"to":")" + d + R"(/a/img_0001.cr2"},)"
      R"({"by":"name","from":"/gone/pair.jpg","id":3,"to":")" + d + R"(/b/pair.jpg"},)"
      R"({"by":"content","from":"/gone/old-name.jpg","id":4,"to":")" + d + R"(/b/renamed.jpg"},)"
      R"({"by":"name","from":"/gone/nohash.jpg","id":5,"to":")" + d + R"(/b/nohash.jpg"},)"
      R"({"by":"name","from":"/gone/any.jpg","id":6,"to":")" + d + R"(/b/any.jpg"},)"
      R"({"by":"name","from":"/gone/dup.jpg","id":8,"to":")" + d + R"(/b/dup.jpg"}],"missing":4})";
  EXPECT_EQ(json::to_text(plan->to_json()), expected);
  // A plan survives the trip through JSON unchanged, as it must to be shown to the user and sent
  // back for the commit.
  EXPECT_EQ(cmd::missing::FindPlan::from_json(plan->to_json()), *plan);

  // In one step: the same plan, committed as one undo step.
  EXPECT_EQ(run(s, "library.findMissing", R"({"folder":")" + d + R"("})"), expected);
  EXPECT_EQ(s.undo.back().label, "Find Missing Photos");
  EXPECT_EQ(*catalog::model::file_path(s.catalog.photo(P(4))->source), d + "/b/renamed.jpg");
  EXPECT_EQ(s.catalog.photo(P(4))->file_name, "renamed.jpg");
  // Nothing missing among the found ones now; the rest stay as they were.
  EXPECT_EQ(run(s, "library.findMissing", R"({"folder":")" + d + R"("})"),
            R"({"ambiguous":[{"candidates":[")" + d + R"(/a/twin.jpg",")" + d +
                R"(/b/twin.jpg"],"from":"/gone/twin.jpg","id":2}],"found":[],"missing":4})");
  // One undo reaches past the second search to the first, which holds only if a search that finds
  // nothing leaves no undo step. It also takes back all six relinks together.
  ASSERT_TRUE(s.execute("edit.undo", j("{}")));
  EXPECT_EQ(*catalog::model::file_path(s.catalog.photo(P(4))->source), "/gone/old-name.jpg");

  const std::string e = "error: invalid parameters for `library.findMissing`: ";
  // The message starts with the folder as given, so an empty one leaves nothing before the colon.
  EXPECT_EQ(run(s, "library.findMissing", R"({"folder":""})"), e + ": not a folder");
  EXPECT_EQ(run(s, "library.findMissing", R"({"folder":")" + d + R"(/b/any.jpg"})"), e + d + "/b/any.jpg: not a folder");
  EXPECT_EQ(run(s, "library.findMissing", "{}"), e + "missing `folder`");
  Session none;
  add(none, 1, d + "/b/kept.jpg");
  EXPECT_EQ(run(none, "library.findMissing", R"({"folder":")" + d + R"("})"), R"({"ambiguous":[],"found":[],"missing":0})");
}

// Photos that share a name and a size, their hashes matching no file, look
// at the same files again and again: each file is still read only once.
TEST(FindMissing, EachFileHashedOnce) {
  // Photos 1 to 3 each have to compare all three twin.jpg files and then look for their content
  // under other names. Without remembered hashes, the twins alone would be read nine times.
  base::testing::TempDir t;
  for (const char* sub : {"a", "b", "c", "d"}) fs::create_directories(t / sub);
  base::testing::write_file(t / "a" / "twin.jpg", "AAAA");
  base::testing::write_file(t / "b" / "twin.jpg", "BBBB");
  base::testing::write_file(t / "c" / "twin.jpg", "CCCC");
  base::testing::write_file(t / "d" / "other.jpg", "DDDD");
  base::testing::write_file(t / "d" / "larger.jpg", "EEEEE");  // another size: never read
  Session s;
  for (std::uint64_t id = 1; id <= 3; ++id) lost(s, id, "twin.jpg", 4, hash_of("none of them"));
  lost(s, 4, "renamed.jpg", 4, hash_of("DDDD"));
  cmd::missing::FindWork work;
  const auto plan = cmd::missing::plan_find_missing(cmd::missing::find_candidates(s.catalog), t.path().string(), &work);
  ASSERT_TRUE(plan);
  // The hashes match nothing, and three files fit by name and size, so none can be chosen for
  // these photos. A single fitting file would have been taken by name.
  EXPECT_EQ(plan->ambiguous.size(), 3u);
  ASSERT_EQ(plan->found.size(), 1u);
  EXPECT_TRUE(plan->found[0].by_content);
  EXPECT_EQ(plan->found[0].to, (t / "d" / "other.jpg").string());
  EXPECT_EQ(work.files, 5u);
  // The four files of 4 bytes are hashed once each. larger.jpg counts among the five files offered
  // but fits no photo's size, so its content is not needed.
  EXPECT_EQ(work.hashed, 4u);
}

// A plan can be older than the catalog it is committed to. Sending `found` commits that plan
// instead of searching, and each entry is checked again against the catalog as it is now.
TEST(FindMissing, APlanHeldAgainstTheCatalogOfItsCommit) {
  base::testing::TempDir t;
  const std::string d = t.path().string();
  for (auto n : {"1.jpg", "2.jpg", "3.jpg", "4.jpg", "5.txt"}) base::testing::write_file(t / n, n);
  Session s;
  for (std::uint64_t i = 1; i <= 6; ++i) lost(s, i, std::to_string(i) + ".jpg", 0);
  // Writes one entry with its keys in the order to_json gives them, so the same text serves as
  // input and as part of the expected answer.
  auto found = [&](std::uint64_t id, std::string to, std::string by = "name") {
    return R"({"by":")" + by + R"(","from":"/gone/)" + std::to_string(id) + R"(.jpg","id":)" + std::to_string(id) +
           R"(,"to":")" + d + "/" + to + R"("})";
  };
  // Photo 1 was relinked by hand meanwhile; photo 2's file is now recorded
  // by photo 6; photo 5's file is gone.
  ASSERT_TRUE(s.execute("photo.relink", j(R"({"id":1,"path":")" + d + R"(/1.jpg"})")));
  ASSERT_TRUE(s.execute("photo.relink", j(R"({"id":6,"path":")" + d + R"(/2.jpg"})")));
  // Photo 4 appears three times: first with 3.jpg, which the entry for photo 3 has just taken,
  // then without `to`, and last with 4.jpg, which is accepted. Its `by` is no text and is read as
  // "name". Among the ambiguous entries, the one for the relinked photo 1 and the one without
  // candidates go, and the 3 is dropped from ["a",3,"b"].
  const std::string params = R"({"found":[)" + found(1, "1.jpg") + "," + found(2, "2.jpg") + "," +
                             found(3, "3.jpg", "content") + "," + found(4, "3.jpg") + "," + found(5, "5.txt") + "," +
                             R"({"id":4,"from":"/gone/4.jpg"},{"id":4,"from":"/gone/4.jpg","to":")" + d +
                             R"(/4.jpg","by":7}],"ambiguous":[{"id":1,"from":"/gone/1.jpg","candidates":["x"]},)" +
                             R"({"id":4,"from":"/gone/4.jpg","candidates":["a",3,"b"]},{"id":4,"from":"/gone/4.jpg"}],)" +
                             R"("missing":2})";
  const auto steps = s.undo.size();
  EXPECT_EQ(run(s, "library.findMissing", params),
            R"({"ambiguous":[{"candidates":["a","b"],"from":"/gone/4.jpg","id":4}],"found":[)" +
                found(3, "3.jpg", "content") + "," + found(4, "4.jpg") + R"(],"missing":4})");
  // Two relinks were accepted, and they make one undo step together.
  EXPECT_EQ(s.undo.size(), steps + 1);
  EXPECT_EQ(*catalog::model::file_path(s.catalog.photo(P(3))->source), d + "/3.jpg");
  // Photo 6 records 2.jpg by now, so photo 2 keeps its old path: a file is not given to a second
  // photo by a plan.
  EXPECT_EQ(*catalog::model::file_path(s.catalog.photo(P(2))->source), "/gone/2.jpg");
  // An empty list commits nothing; the folder is then ignored.
  EXPECT_EQ(run(s, "library.findMissing",
                R"({"found":[],"folder":3,"missing":3,"ambiguous":[{"id":99,"from":"x","candidates":[]}]})"),
            R"({"ambiguous":[],"found":[],"missing":2})");
  // `found` is present though empty, so this was a commit without relinks: no step is added, and a
  // folder of the wrong type does not matter.
  EXPECT_EQ(s.undo.size(), steps + 1);
}

}  // namespace missing_test
}  // namespace engine
