// Album queries and smart albums, filters, date runs, the folder tree and
// repair on load.
#include <gtest/gtest.h>

#include "catalog/catalog.hpp"
#include "catalog/json_forms.hpp"
#include "catalog/paths.hpp"
#include "catalog/testing.hpp"

namespace catalog {
namespace {

using model::AlbumId;
using model::PhotoId;
using model::StackId;
using testing::album;
using testing::must;
using testing::photo;
using testing::smart_album;

// The album is named by a rule, with the id as a JSON number, while the filter's own album field
// stays unset. The two routes are checked apart: the rule by smart_album_problems, the field by
// album_filter_problem.
query::Filter album_rule(std::uint64_t id, const char* op = "is") {
  query::Filter f;
  rules::RuleSet set;
  set.rules.push_back(rules::Rule{rules::FieldRule{"album", op, json::Value(id)}});
  f.rule_set = set;
  return f;
}

// Keeps the order of the list, so comparing the result with a vector checks the order of the
// albums as well as which ones are there.
std::vector<std::string> names(const std::vector<const model::Album*>& list) {
  std::vector<std::string> out;
  for (const auto* a : list) out.push_back(a->name);
  return out;
}

TEST(Albums, ContainmentAndCounts) {
  Catalog c;
  for (std::uint64_t i = 1; i <= 4; ++i) must(c, ops::AddPhoto{photo(i)});
  must(c, ops::SetDeleted{PhotoId{2}, true});
  must(c, ops::AddAlbum{album(1, "Plain", {}, false, {1, 2, 1, 99})});
  must(c, ops::AddAlbum{smart_album(2, "All", query::Filter{})});
  must(c, ops::AddAlbum{album(3, "Folder", {}, true)});
  const model::Photo& deleted = *c.photo(PhotoId{2});
  // A plain album contains what it lists, so the deleted photo still counts as contained; the
  // smart album goes by its filter, and a default filter leaves deleted photos out.
  EXPECT_TRUE(c.album_contains(AlbumId{1}, deleted));
  EXPECT_FALSE(c.album_contains(AlbumId{2}, deleted));
  EXPECT_FALSE(c.album_contains(AlbumId{9}, deleted));
  EXPECT_EQ(c.album_count(AlbumId{1}), 1u);  // twice listed counts once; deleted and missing not at all
  // Four photos less the deleted one.
  EXPECT_EQ(c.album_count(AlbumId{2}), 3u);
  EXPECT_EQ(c.album_count(AlbumId{3}), 0u);
  // An id that names no album gives 0 here, false from album_contains and no error, so callers
  // need not look the album up beforehand.
  EXPECT_EQ(c.album_count(AlbumId{9}), 0u);
  // Agrees with the containment answers above: the deleted photo 2 is still listed by album 1 but
  // fails the smart album's filter, while photo 1 is in both.
  EXPECT_EQ(c.albums_of(PhotoId{2}), std::vector<AlbumId>{AlbumId{1}});
  EXPECT_EQ(c.albums_of(PhotoId{1}), (std::vector<AlbumId>{AlbumId{1}, AlbumId{2}}));
  EXPECT_TRUE(c.albums_of(PhotoId{99}).empty());
}

TEST(Albums, SiblingOrderAndQuickCollection) {
  Catalog c;
  must(c, ops::AddAlbum{album(1, "Parent", {}, true)});
  must(c, ops::AddAlbum{album(2, "b", 1, true)});
  must(c, ops::AddAlbum{album(3, "A", 1, true)});
  // Makes an album inside folder 1 with an explicit position. The album() helper is called without
  // one, which is how album 6 stays unpositioned.
  auto ordered = [](std::uint64_t id, const char* name, std::uint32_t order) {
    model::Album a = album(id, name, 1);
    a.order = order;
    return a;
  };
  must(c, ops::AddAlbum{ordered(4, "z", 5)});
  must(c, ops::AddAlbum{ordered(5, "y", 2)});
  must(c, ops::AddAlbum{album(6, "x", 1)});
  must(c, ops::AddAlbum{album(8, "trip")});
  must(c, ops::AddAlbum{album(7, "Trip")});
  // Folders come before albums and sort by name without regard to case (A, b). Then come the
  // albums with a position, lowest first (y at 2, z at 5), and last the one without (x), although
  // its name would sort before both.
  EXPECT_EQ(names(c.album_children(AlbumId{1})), (std::vector<std::string>{"A", "b", "y", "z", "x"}));
  // Album 8, "trip", was added before album 7, "Trip", so the order of adding does not decide
  // between names that differ in case alone.
  EXPECT_EQ(names(c.album_children(std::nullopt)), (std::vector<std::string>{"Parent", "Trip", "trip"}));
  const auto groups = c.album_children_by_parent();
  EXPECT_EQ(names(groups.at(AlbumId{1})), (std::vector<std::string>{"A", "b", "y", "z", "x"}));
  // A folder with no children has no entry in the map, so test with contains before calling at,
  // which throws for a missing key.
  EXPECT_FALSE(groups.contains(AlbumId{2}));
  // Albums 4 and 5 have a position and album 6 has none; such a mixture already counts as ordered.
  EXPECT_TRUE(c.album_children_are_ordered(AlbumId{1}));
  EXPECT_FALSE(c.album_children_are_ordered(AlbumId{2}));
  EXPECT_FALSE(c.album_children_are_ordered(std::nullopt));

  EXPECT_EQ(c.quick_collection(), std::nullopt);
  model::Album q1 = album(20, "Quick"), q2 = album(12, "Quick too");
  q1.quick = q2.quick = true;
  must(c, ops::AddAlbum{q1});
  must(c, ops::AddAlbum{q2});
  // With two albums marked quick, the lower id wins: 12, though 20 was added first.
  EXPECT_EQ(c.quick_collection(), AlbumId{12});
}

TEST(Albums, SmartAlbumCyclesDepthAndProblems) {
  Catalog c;
  must(c, ops::AddPhoto{photo(1)});
  // Names album 2 before that album exists. A cycle can be built this way because adding a smart
  // album does not require the albums in its rules to be there.
  must(c, ops::AddAlbum{smart_album(1, "One", album_rule(2))});
  must(c, ops::AddAlbum{smart_album(2, "Two", album_rule(1))});
  const model::Photo& p = *c.photo(PhotoId{1});
  // Following the rules would go from 1 to 2 and back without end; the test expects the loop to be
  // cut with the answer false, whichever album is asked about.
  EXPECT_FALSE(c.album_contains(AlbumId{1}, p));
  EXPECT_FALSE(c.album_contains(AlbumId{2}, p));
  EXPECT_TRUE(c.album_reaches(AlbumId{2}, AlbumId{1}));
  EXPECT_TRUE(c.album_reaches(AlbumId{1}, AlbumId{1}));
  EXPECT_FALSE(c.album_reaches(AlbumId{1}, AlbumId{5}));
  auto problems = c.smart_album_problems(AlbumId{1});
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].display(), "rule 1: album 2 would make this album include itself");
  EXPECT_EQ(problems[0].kind, rules::ProblemKind::AlbumIncludesItself);
  // Pins the number behind the enumerator, so adding or moving enumerators ahead of it fails here.
  EXPECT_EQ(static_cast<int>(problems[0].kind), 19);
  EXPECT_EQ(c.smart_album_problems(AlbumId{2})[0].message, "album 1 would make this album include itself");

  // The album's own filter naming itself.
  query::Filter self;
  self.album = AlbumId{7};
  const auto problem = c.album_filter_problem(self, AlbumId{7});
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->display(), "its album filter (album 7) would make this album include itself");
  EXPECT_EQ(problem->field, "album");
  // With no album given as the filter's owner there is nothing that could include itself, so the
  // same filter raises no problem.
  EXPECT_FALSE(c.album_filter_problem(self, std::nullopt));

  // A rule with a null value, a missing album and an album folder; the old
  // "in" operator is upgraded before checking.
  must(c, ops::AddAlbum{album(3, "Folder", {}, true)});
  query::Filter mixed;
  rules::RuleSet set;
  set.rules.push_back(rules::Rule{rules::FieldRule{"album", "is", json::Value()}});
  // A group nested as the second rule, so its single inner rule is reported under the path 2.1.
  // The value is the text "999", not a number, and the message quotes it.
  set.rules.push_back(rules::Rule{rules::GroupRule{rules::RuleSet{rules::Match::Any, {rules::Rule{rules::FieldRule{"album", "in", json::Value("999")}}}}}});
  set.rules.push_back(rules::Rule{rules::FieldRule{"album", "is", json::Value(3)}});
  mixed.rule_set = set;
  must(c, ops::AddAlbum{smart_album(4, "Mixed", mixed)});
  problems = c.smart_album_problems(AlbumId{4});
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_EQ(problems[0].display(), "rule 1: choose an album");
  EXPECT_EQ(problems[1].display(), "rule 2.1: no album \"999\"");
  EXPECT_EQ(problems[2].display(), "rule 3: album 3 is a folder; choose an album in it");
  // The upgrade must work on a copy: the stored rule still has the operator "in" and the text
  // value it was given.
  EXPECT_EQ(c.album(AlbumId{4})->smart->rule_set->rules[1], set.rules[1]);  // stored rules untouched

  // validate_rules: deleted first.
  query::Filter both;
  both.deleted = true;
  both.album = AlbumId{1};
  // The filter breaks two conditions at once, and the error names the deleted photos alone.
  EXPECT_EQ(c.validate_rules(both).error().message(), "invalid: smart album rules can't select deleted photos");
}

TEST(Albums, ChainsDeeperThanThirtyTwoAnswerFalse) {
  Catalog c;
  must(c, ops::AddPhoto{photo(1)});
  // Smart albums 1 … 39, each testing the next; album 40 lists the photo.
  for (std::uint64_t i = 1; i < 40; ++i) must(c, ops::AddAlbum{smart_album(i, "S", album_rule(i + 1))});
  must(c, ops::AddAlbum{album(40, "Plain", {}, false, {1})});
  const model::Photo& p = *c.photo(PhotoId{1});
  // Albums 8 to 39 are 32 smart albums, and plain album 40 ends the chain. Starting at 7 makes it
  // 33, one past the limit.
  EXPECT_TRUE(c.album_contains(AlbumId{8}, p));   // 32 smart albums deep
  EXPECT_FALSE(c.album_contains(AlbumId{7}, p));  // 33: the innermost answers false
  EXPECT_FALSE(c.album_contains(AlbumId{1}, p));
  EXPECT_TRUE(c.album_contains(AlbumId{8}, p));   // nothing of the last question was kept
  EXPECT_EQ(c.album_count(AlbumId{30}), 1u);
}

TEST(Filters, Criteria) {
  Catalog c;
  // Starts from the photo() fixture and changes a few fields, so whatever a lambda leaves alone,
  // such as the 2024 capture date of photo 4, still takes part in the expectations below.
  auto add = [&](std::uint64_t id, auto&& change) {
    model::Photo p = photo(id);
    change(p);
    must(c, ops::AddPhoto{p});
  };
  add(1, [](model::Photo& p) {
    p.rating = 0;
    p.meta.caption = "Evening in Paris";
    p.meta.keywords = {"Travel|Europe"};
    p.meta.aperture = 2.8f;
    p.meta.iso = 800;
    p.meta.camera = "Canon EOS R5";
    p.captured = "2021-06-30T23:59:59";
  });
  add(2, [](model::Photo& p) {
    p.rating = 4;
    p.label = model::ColorLabel::Red;
    p.file_name = "Sunset-HDR.dng";
    p.kind = model::MediaKind::Raw;
    p.meta.aperture = 4.0f;
    p.captured = "2021-07-01T00:00:00";
  });
  add(3, [](model::Photo& p) {
    p.local = true;
    p.source = model::FileSource{"/Photos/a.jpg"};
  });
  add(4, [](model::Photo& p) { p.source = model::FileSource{"/Photos/2021/a.jpg"}; });
  // Gives the red label a name of its own. The searches below expect label:red to find photo 2 and
  // label:urgent to find nothing, so the text search goes by the built-in name.
  must(c, ops::SetLabelName{model::ColorLabel::Red, "Urgent"});
  // Tests the filter on one photo after another in id order and bypasses Catalog::query, so
  // sorting and kept answers play no part in these results.
  auto passing = [&](const query::Filter& f) {
    std::vector<std::uint64_t> out;
    for (const auto& [id, p] : c.photos())
      if (f.matches(*p, c)) out.push_back(id.value);
    return out;
  };
  using V = std::vector<std::uint64_t>;
  query::Filter f;
  EXPECT_EQ(passing(f), (V{1, 2, 4}));  // the local photo only with a folder
  f.rating = 3;
  f.rating_op = query::RatingOp::AtMost;
  // Photo 1 is rated 0 and passes, so an upper limit lets unrated photos through; photo 2, rated
  // 4, does not.
  EXPECT_EQ(passing(f), (V{1, 4}));
  f = {};
  f.folder = "/Photos/";
  // The trailing slash is ignored, and without subfolders the photo must lie directly in the
  // folder. Photo 4 is in /Photos/2021 and stays out.
  EXPECT_EQ(passing(f), (V{3}));
  f.subfolders = true;
  EXPECT_EQ(passing(f), (V{1, 2, 3, 4}));  // 1 and 2 lie in /Photos/2024
  f = {};
  f.date_to = "2021-06";
  // A month as the end date takes in its whole last day: photo 1 was captured at 23:59:59 on 30
  // June. A bare text comparison would put that time after "2021-06" and lose it.
  EXPECT_EQ(passing(f), (V{1}));
  f = {};
  f.date_from = "2021-07";
  EXPECT_EQ(passing(f), (V{2, 4}));  // 4 was taken in 2024
  f = {};
  f.merged = "any";
  EXPECT_EQ(passing(f), (V{2}));
  f.merged = "HDR";
  // The value is matched with its case: "HDR" passes nothing, not even photo 2, which "any" has
  // just let through.
  EXPECT_EQ(passing(f), V{});
  f = {};
  f.camera = "canon eos r5";
  EXPECT_EQ(passing(f), (V{1}));
  f.camera = "Canon EOS R5 ";
  // The camera name is compared without regard to case but is not trimmed, so one trailing space
  // is enough to match nothing.
  EXPECT_EQ(passing(f), V{});
  f = {};
  f.library_folder = "   ";
  // library_root gives no root for a folder text of blanks alone, so the filter does not narrow
  // the list.
  EXPECT_EQ(passing(f), (V{1, 2, 4}));
  f.library_folder = "/Photos/2021";
  EXPECT_EQ(passing(f), (V{4}));
  // Words in one text must all hold, as in "paris kw:travel". A prefix that names no field passes
  // nothing, even in "12:30", whereas the unreadable value in "copy:maybe" is ignored. "<" and ">"
  // work as limits and "=" as equality, but "<=" and ">=" pass nothing.
  const struct {
    const char* text;
    V want;
  } searches[] = {
      {"paris kw:travel", {1}}, {"rating:>3", {2}},     {"rating:<=3", {}},   {"rating:", {}},
      {"f:4", {2}},             {"f:2.8", {1}},          {"aperture:<3", {1}}, {"iso:>=800", {}},
      {"iso:=800", {1}},        {"iso:800", {1}},       {"label:red", {2}},   {"label:urgent", {}},
      {"kind:RAW", {2}},        {"copy:maybe", {1, 2, 4}}, {"12:30", {}},     {"tag:x", {}},
      {":x", {}},               {"  ", {1, 2, 4}},
  };
  for (const auto& s : searches) {
    f = {};
    f.text = s.text;
    EXPECT_EQ(passing(f), s.want) << s.text;
  }
}

TEST(Dates, RunsOverPhotoLists) {
  Catalog c;
  const char* times[] = {"2024-02-05T10:00:00", "2024-02-05T18:00:00", "2024-02-06T08:00:00"};
  for (std::uint64_t i = 1; i <= 3; ++i) {
    model::Photo p = photo(i);
    p.captured = times[i - 1];
    must(c, ops::AddPhoto{p});
  }
  model::Photo undated = photo(4);
  undated.captured.reset();
  must(c, ops::AddPhoto{undated});
  const std::vector<PhotoId> ids{PhotoId{1}, PhotoId{2}, PhotoId{3}};
  using dates::DateRun;
  // A run holds its key, its title, the index of its first photo in the list and its length: the
  // second day starts at index 2 and has 1 photo.
  EXPECT_EQ(c.date_runs(ids, query::SortKey::CaptureDate, dates::GroupBy::Day),
            (std::vector<DateRun>{{"2024-02-05", "Monday, 5 February 2024", 0, 2}, {"2024-02-06", "Tuesday, 6 February 2024", 2, 1}}));
  EXPECT_EQ(c.date_runs(ids, query::SortKey::CaptureDate, dates::GroupBy::Month),
            (std::vector<DateRun>{{"2024-02", "February 2024", 0, 3}}));
  EXPECT_EQ(c.date_runs(ids, query::SortKey::CaptureDate, dates::GroupBy::Year), (std::vector<DateRun>{{"2024", "2024", 0, 3}}));
  // Runs join neighbours alone. Photos 1 and 2 share a day, but the undated photo between them
  // splits the list into three runs, so the same key can appear more than once.
  const auto split = c.date_runs({PhotoId{1}, PhotoId{4}, PhotoId{2}}, query::SortKey::CaptureDate, dates::GroupBy::Auto);
  ASSERT_EQ(split.size(), 3u);
  EXPECT_EQ(split[1], (DateRun{"", "Unknown Date", 1, 1}));
  EXPECT_TRUE(c.date_runs(ids, query::SortKey::CaptureDate, dates::GroupBy::None).empty());
  EXPECT_TRUE(c.date_runs({}, query::SortKey::CaptureDate, dates::GroupBy::Day).empty());
  EXPECT_TRUE(c.date_runs(ids, query::SortKey::FileName, dates::GroupBy::Day).empty());
  // Stack members take the key of the first member met.
  must(c, ops::AddStack{model::Stack{StackId{1}, {PhotoId{3}, PhotoId{1}}}});
  // Photo 3 is met first, so photo 1 of the same stack is counted under 6 February although it was
  // taken on the 5th. Photo 2 is in no stack and opens a run under its own day.
  EXPECT_EQ(c.date_runs({PhotoId{3}, PhotoId{1}, PhotoId{2}}, query::SortKey::CaptureDate, dates::GroupBy::Day),
            (std::vector<DateRun>{{"2024-02-06", "Tuesday, 6 February 2024", 0, 2}, {"2024-02-05", "Monday, 5 February 2024", 2, 1}}));
}

TEST(Folders, TreeOfVolumesAndFolders) {
  Catalog c;
  std::uint64_t id = 0;
  auto add = [&](const char* path, bool deleted = false, bool local = false) {
    model::Photo p = photo(++id, path);
    p.deleted = deleted;
    p.local = local;
    must(c, ops::AddPhoto{p});
  };
  add("/Users/ann/Pictures/2024/a.jpg");
  add("/Users/ann/Pictures/2024/b.jpg");
  add("/Users/ann/Pictures/c.jpg");
  add("/Users/ann/Pictures/d.jpg", true);
  add("/Users/ann/Pictures/e.jpg", false, true);
  add("/Volumes/Card/DCIM/100/f.jpg");
  add("C:\\Photos\\g.jpg");
  add("//srv/share/x/h.jpg");
  add("//srv/i.jpg");
  add("relative/j.jpg");
  must(c, ops::SetFolderRecord{"/Users/ann/Pictures", folders::FolderRecord{model::ColorLabel::Blue}});
  const auto tree = c.folder_tree();
  std::vector<std::string> roots;
  for (const auto& n : tree) roots.push_back(n.name);
  // A volume under /Volumes becomes a root of its own, named by its last part. The relative path
  // and the file directly under //srv, which has no share, produce no root.
  EXPECT_EQ(roots, (std::vector<std::string>{"/", "//srv/share", "C:", "Card"}));
  const auto& slash = tree[0];
  EXPECT_FALSE(slash.selectable);
  EXPECT_TRUE(slash.volume);
  const auto& pictures = slash.children.at(0).children.at(0).children.at(0);
  EXPECT_EQ(pictures.path, "/Users/ann/Pictures");
  // c.jpg alone: d.jpg is deleted and e.jpg is local, and neither is counted. The count of 3 below
  // adds the two photos in the 2024 subfolder.
  EXPECT_EQ(pictures.own, 1u);
  EXPECT_EQ(pictures.count, 3u);
  EXPECT_EQ(pictures.label, model::ColorLabel::Blue);
  EXPECT_EQ(pictures.children.at(0).name, "2024");
  EXPECT_TRUE(pictures.children.at(0).children.empty());
  EXPECT_EQ(tree[2].children.at(0).path, "C:/Photos");
  // The tree shows the drive letter as it was written, while folder_key lowers the letter and
  // leaves the rest of the path as it is. Compare folders by key, not by the path shown.
  EXPECT_EQ(query::folder_key(tree[2].children.at(0).path), "c:/Photos");
  EXPECT_EQ(tree[3].path, "/Volumes/Card");
  EXPECT_TRUE(tree[3].selectable);
  // Compares the whole text, so the order of the members counts too. A folder without a label has
  // no label member at all.
  EXPECT_EQ(json::to_text(tree[3].children.at(0).children.at(0)),
            R"({"name":"100","path":"/Volumes/Card/DCIM/100","count":1,"own":1,"volume":false,"selectable":true,"children":[]})");

  // /Volumes itself is not selectable while a volume lies inside it.
  add("/Volumes/k.jpg");
  const auto tree2 = c.folder_tree();
  const auto& volumes = tree2[0].children.at(1);
  EXPECT_EQ(volumes.path, "/Volumes");
  EXPECT_FALSE(volumes.selectable);
}

TEST(Folders, RecordsFollowAMovedFolder) {
  Catalog c;
  using folders::FolderRecord;
  must(c, ops::SetFolderRecord{"/P/a", FolderRecord{model::ColorLabel::Red}});
  must(c, ops::SetFolderRecord{"/P/a/x", FolderRecord{model::ColorLabel::Green}});
  must(c, ops::SetFolderRecord{"/P/b", FolderRecord{model::ColorLabel::Blue}});
  // Returns the operations without applying them; the lookups further down still find the green
  // record at /P/a/x.
  const auto ops_ = c.folder_records_follow("/P/a", "/P/b/");
  // The order matters: the old places and the target's own record are cleared before the moved
  // records are set. Clearing /P/b after setting it would lose the red label that has just
  // arrived.
  EXPECT_EQ(ops_, (std::vector<Op>{ops::SetFolderRecord{"/P/a", std::nullopt}, ops::SetFolderRecord{"/P/a/x", std::nullopt},
                                    ops::SetFolderRecord{"/P/b", std::nullopt},
                                    ops::SetFolderRecord{"/P/b", FolderRecord{model::ColorLabel::Red}},
                                    ops::SetFolderRecord{"/P/b/x", FolderRecord{model::ColorLabel::Green}}}));
  EXPECT_TRUE(c.folder_records_follow("/P/a", "/P/a/").empty());
  EXPECT_TRUE(c.folder_records_follow("P/a", "/Q").empty());
  EXPECT_EQ(c.folder_record("/P/a/x/"), FolderRecord{model::ColorLabel::Green});
  EXPECT_EQ(c.folder_record("P/a"), std::nullopt);
  // Taking the label off sets an empty record; it does not remove the record, which would be
  // std::nullopt.
  EXPECT_EQ(c.folder_label_op("/P/a", std::nullopt), Op(ops::SetFolderRecord{"/P/a", FolderRecord{}}));
}

TEST(Repair, RestoresTheInvariants) {
  EXPECT_TRUE(testing::sample().repair().empty());

  // Filled in directly and not through operations, so that records can be filed under wrong keys
  // and refer to things that do not exist.
  CatalogData d;
  auto add = [&](std::uint64_t key, std::uint64_t id) {
    d.photos.emplace(PhotoId{key}, std::make_shared<model::Photo>(photo(id)));
  };
  for (std::uint64_t i : {1, 2, 3, 4, 5}) add(i, i);
  // Filed under 7 while the record says 9. The key wins: repair rewrites the record's id to 7.
  add(7, 9);
  add(12, 12);
  d.next_photo = 5;
  d.next_album = 50;
  // Stacks 1, 2 and 4 overlap in a chain. Stack 1 keeps photo 2, stack 2 is left with 3 and 4, and
  // stack 4 then loses photo 4 and is removed, since photo 5 alone makes no stack.
  d.stacks.emplace(StackId{1}, model::Stack{StackId{1}, {PhotoId{1}, PhotoId{2}}});
  d.stacks.emplace(StackId{2}, model::Stack{StackId{2}, {PhotoId{2}, PhotoId{3}, PhotoId{4}}});
  // The repeated 3 and the missing 99 leave one photo, so this stack goes before shared photos are
  // settled. That is why photo 3 can stay in stack 2.
  d.stacks.emplace(StackId{3}, model::Stack{StackId{8}, {PhotoId{3}, PhotoId{3}, PhotoId{99}}});
  d.stacks.emplace(StackId{4}, model::Stack{StackId{4}, {PhotoId{4}, PhotoId{5}}});
  model::Album plain = album(1, "Plain", {}, false, {1, 99, 2});
  plain.cover = PhotoId{98};
  d.albums.emplace(AlbumId{1}, plain);
  // Folders 5 and 6 lie inside each other. Moving 5 to the top level breaks the loop, so 6 keeps 5
  // as its parent.
  d.albums.emplace(AlbumId{5}, album(5, "F5", 6, true));
  d.albums.emplace(AlbumId{6}, album(6, "F6", 5, true));
  d.albums.emplace(AlbumId{8}, album(11, "Under plain", 1));
  Catalog c(std::move(d));
  const auto lines = c.repair();
  // Compares the lines in order, which also fixes the order of the steps: ids are set right before
  // stacks, stacks before albums, and the counters come last.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "photo 9 was filed as 7",
                       "album 11 was filed as 8",
                       "stack 8 was filed as 3",
                       "stack 3: 2 missing or repeated photo(s) left out",
                       "stack 3 had fewer than two photos: removed",
                       "stack 2: 1 photo(s) already in another stack left out",
                       "stack 4: 1 photo(s) already in another stack left out",
                       "album 1: 1 missing photo(s) left out",
                       "album 1: its cover 98 is missing: cleared",
                       "album 5: its folder 6 is missing, not a folder or inside it: moved to the top level",
                       "album 8: its folder 1 is missing, not a folder or inside it: moved to the top level",
                       "id counters behind the ids in use: moved past them",
                   }));
  EXPECT_EQ(c.photo(PhotoId{7})->id, PhotoId{7});
  EXPECT_EQ(c.stack(StackId{2})->photos, (std::vector<PhotoId>{PhotoId{3}, PhotoId{4}}));
  EXPECT_FALSE(c.stack(StackId{4}));
  EXPECT_EQ(c.album(AlbumId{6})->parent, AlbumId{5});
  // One past the highest photo key, 12. The album counter was already ahead at 50 and is kept, and
  // the stack counter follows the highest stack that survives, 2.
  EXPECT_EQ(c.next_photo(), 13u);
  EXPECT_EQ(c.next_album(), 50u);
  EXPECT_EQ(c.next_stack(), 3u);
  // A second pass must find nothing, which shows that no step of the first left behind damage that
  // another step would have to mend.
  EXPECT_TRUE(c.repair().empty());
}

}  // namespace
}  // namespace catalog
