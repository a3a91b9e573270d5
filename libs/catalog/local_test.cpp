/*
 * Checks the local photo rules from the bottom up: the hash, the untouched test, folder keys and
 * the split of work, then the whole forget plan and the operations it yields. Small tables of
 * cases cover the single functions. The plan tests share one prepared library in which nearly
 * every photo stands for a different reason to keep or forget, so the expected counts can be
 * traced photo by photo. One of them applies the operations to a copy of the catalog and looks at
 * what is left.
 */
#include "catalog/local.hpp"

#include <gtest/gtest.h>

#include "base/parallel.hpp"
#include "catalog/json_forms.hpp"

namespace catalog {
namespace {

using model::PhotoId;

// The photo has no baseline, so a test that needs one stores it itself. The id is part of the file
// name, which gives each photo of a folder its own path.
model::Photo local_photo(std::uint64_t id, std::string folder = "/pictures/trip") {
  const std::string name = "IMG_" + std::to_string(id) + ".jpg";
  model::Photo p = model::Photo::create(PhotoId(id), model::FileSource{folder + "/" + name}, name, "JPEG", 4000, 3000,
                                        "2024-05-01T10:00:00");
  p.local = true;
  return p;
}

void must(Catalog& cat, Op op) {
  // A failed ASSERT leaves only this helper, not the test that called it, so later checks still
  // run. As a function it can also be called from the Library constructor, where ASSERT itself
  // does not compile.
  auto r = cat.apply(std::move(op));
  ASSERT_TRUE(r) << r.error().message();
}

TEST(LocalPhotos, FingerprintIsTheHashOfTheJsonFormWithoutTheBaseline) {
  model::Photo p = local_photo(7);
  const std::uint64_t f = local::fingerprint(p);
  // Hashing the photo directly has to agree with hashing its finished JSON text, and the sink
  // further down has to give the same value again.
  EXPECT_EQ(f, json::fnv1a64(json::to_text(p)));
  EXPECT_EQ(local::fingerprint(p), f);  // the same every time
  local::set_local_baseline(p);
  EXPECT_EQ(p.local_baseline, f);
  EXPECT_EQ(local::fingerprint(p), f);  // the baseline itself does not count
  local::Fnv sink;
  sink.write(json::to_text(local_photo(7)));
  EXPECT_EQ(sink.value(), f);

  // Every field counts, down to the id and the file size.
  model::Photo other = local_photo(8);
  EXPECT_NE(local::fingerprint(other), f);
  model::Photo bigger = local_photo(7);
  bigger.file_size = 1;
  EXPECT_NE(local::fingerprint(bigger), f);
}

TEST(LocalPhotos, ABaselineMakesAChangeAndItsUndoVisible) {
  Catalog cat;
  model::Photo p = local_photo(1);
  local::set_local_baseline(p);
  must(cat, ops::AddPhoto{p});
  EXPECT_TRUE(local::untouched_local(*cat.photo(PhotoId(1))));
  auto inverse = cat.apply(ops::SetRating{PhotoId(1), 3});
  ASSERT_TRUE(inverse);
  EXPECT_FALSE(local::untouched_local(*cat.photo(PhotoId(1))));
  // Applying the inverse brings back the JSON form the baseline was taken from, so the hash
  // matches again. A mere "was changed" mark could not tell this apart from a lasting change.
  must(cat, *inverse);
  EXPECT_TRUE(local::untouched_local(*cat.photo(PhotoId(1))));
}

TEST(LocalPhotos, UntouchedWithoutABaseline) {
  struct Case {
    const char* name;
    std::function<void(model::Photo&)> change;
    bool untouched;
  };
  // Each case changes one thing in a photo without a baseline, so the single field checks decide,
  // not the hash. Face regions, camera, lens and ISO are not among those checks and leave the
  // photo untouched, though with a baseline they would count as a change.
  const Case cases[] = {
      {"as added", [](model::Photo&) {}, true},
      {"face regions, camera and lens",
       [](model::Photo& p) {
         p.meta.regions = {meta::Region{geom::Rect{0.1, 0.1, 0.2, 0.2}, meta::RegionKind::face(), "Ann", std::nullopt}};
         p.meta.camera = "X-T5";
         p.meta.lens = "XF 23mm";
         p.meta.iso = 400;
       },
       true},
      {"one keyword", [](model::Photo& p) { p.meta.keywords = {"Travel"}; }, false},
      {"a title", [](model::Photo& p) { p.meta.title = "Dusk"; }, false},
      {"a GPS position", [](model::Photo& p) { p.meta.gps = std::pair{1.0, 2.0}; }, false},
      {"copyrighted", [](model::Photo& p) { p.meta.copyright_status = model::CopyrightStatus::Copyrighted; }, false},
      {"a rating", [](model::Photo& p) { p.rating = 1; }, false},
      {"a flag", [](model::Photo& p) { p.flag = model::Flag::Pick; }, false},
      {"a label", [](model::Photo& p) { p.label = model::ColorLabel::Blue; }, false},
      {"an edit time", [](model::Photo& p) { p.edited = "2024-05-02T10:00:00"; }, false},
      {"a version", [](model::Photo& p) { p.versions.push_back(model::Version{"v", "2024", model::default_settings(), false}); }, false},
      {"edited settings",
       [](model::Photo& p) {
         // Starts from the photo's own import defaults, so the exposure is the one difference that
         // makes it touched.
         auto s = p.import_defaults();
         s.light.exposure = 1.0;
         p.develop = model::make_settings(s);
       },
       false},
      {"analysis", [](model::Photo& p) { p.analysis = model::Analysis{}; }, false},
      {"not local", [](model::Photo& p) { p.local = false; }, false},
      {"deleted", [](model::Photo& p) { p.deleted = true; }, false},
      {"a virtual copy", [](model::Photo& p) { p.copy_of = PhotoId(1); }, false},
      {"a named copy", [](model::Photo& p) { p.copy_name = "Copy 1"; }, false},
      {"a demo picture", [](model::Photo& p) { p.source = model::DemoSource{3}; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Photo p = local_photo(5);
    c.change(p);
    EXPECT_EQ(local::untouched_local(p), c.untouched);
  }
}

TEST(LocalPhotos, FolderOfAPhoto) {
  struct Case {
    model::Source source;
    std::optional<std::string> folder;
  };
  // The root keeps its slash, since cutting "/a.jpg" before its only slash would leave an empty
  // key. A bare file name and a demo picture have no folder, and a drive path comes back in key
  // form, with a small drive letter and forward slashes.
  const Case cases[] = {
      {model::FileSource{"/pictures/trip/a.jpg"}, "/pictures/trip"},
      {model::FileSource{"/a.jpg"}, "/"},
      {model::FileSource{"a.jpg"}, std::nullopt},
      {model::FileSource{"C:\\Photos\\2022\\b.jpg"}, "c:/Photos/2022"},
      {model::DemoSource{2}, std::nullopt},
  };
  for (const auto& c : cases) {
    model::Photo p = local_photo(1);
    p.source = c.source;
    EXPECT_EQ(local::folder_of(p), c.folder);
  }
}

TEST(LocalPhotos, WorkSplit) {
  // 255 photos are one below the parallel threshold, and one processor or an unknown number also
  // gives a single list. For 256 photos, 16 processors are capped at 8 threads with 256 / 8 = 32
  // photos each; 1,000 photos on 3 threads round up to 334.
  EXPECT_EQ(local::split_work(255, 16), (local::WorkSplit{1, 255}));
  EXPECT_EQ(local::split_work(5000, 1), (local::WorkSplit{1, 5000}));
  EXPECT_EQ(local::split_work(5000, std::nullopt), (local::WorkSplit{1, 5000}));
  EXPECT_EQ(local::split_work(256, 16), (local::WorkSplit{8, 32}));
  EXPECT_EQ(local::split_work(1000, 3), (local::WorkSplit{3, 334}));
}

TEST(LocalPhotos, UntouchedOfManyDoesNotDependOnTheThreads) {
  std::vector<model::Photo> photos;
  for (std::uint64_t i = 1; i <= 900; ++i) {
    model::Photo p = local_photo(i);
    // The baseline is stored before the rating is set, so photo 21 has one that no longer matches,
    // while photo 7 has none and fails the rating check. Both ways of being touched thus occur in
    // the same run.
    if (i % 3 == 0) local::set_local_baseline(p);
    if (i % 7 == 0) p.rating = 2;
    photos.push_back(std::move(p));
  }
  std::vector<const model::Photo*> refs;
  std::set<PhotoId> expect;
  for (const auto& p : photos) {
    // The pointers are taken only once the vector is full, because growing it would move the
    // photos.
    refs.push_back(&p);
    if (p.rating == 0) expect.insert(p.id);
  }
  EXPECT_EQ(local::untouched_of(refs), expect);
  // 900 photos are enough for several lists; under this limit the same set has to come back.
  base::ThreadLimit one(1);
  EXPECT_EQ(local::untouched_of(refs), expect);
}

TEST(LocalPhotos, LastBrowsedByFolderKey) {
  Catalog cat;
  must(cat, ops::SetBrowsed{"c:/Photos", "2024-01-01T00:00:00"});
  // The path is turned into a folder key before the lookup, so backslashes, a capital drive letter
  // and a trailing separator still find the entry stored as "c:/Photos".
  EXPECT_EQ(local::last_browsed(cat, "C:\\Photos\\"), "2024-01-01T00:00:00");
  EXPECT_EQ(local::last_browsed(cat, "/Photos"), std::nullopt);
}

// A library with local photos in four folders:
//   /old      browsed 40 days before the plan
//   /edge     browsed exactly 30 days before
//   /recent   browsed 2 days before
//   /fresh    never stamped
// and a browsed folder without local photos.
struct Library {
  Catalog cat;
  static constexpr const char* kNow = "2024-06-30T12:00:00";
  Library() {
    must(cat, ops::SetBrowsed{"/old", "2024-05-21T12:00:00"});
    // From May 31 to June 30 at the same hour is exactly 30 days, which tests that the edge of the
    // window counts as old.
    must(cat, ops::SetBrowsed{"/edge", "2024-05-31T12:00:00"});
    must(cat, ops::SetBrowsed{"/recent", "2024-06-28T12:00:00"});
    must(cat, ops::SetBrowsed{"/imported", "2024-01-01T00:00:00"});
    for (std::uint64_t i = 1; i <= 10; ++i) must(cat, ops::AddPhoto{local_photo(i, "/old")});
    must(cat, ops::AddPhoto{local_photo(11, "/edge")});
    must(cat, ops::AddPhoto{local_photo(12, "/recent")});
    must(cat, ops::AddPhoto{local_photo(13, "/fresh")});
    // Not local, so the plan passes over it, and /imported ends up as a browsed folder without a
    // local photo.
    model::Photo imported = local_photo(14, "/imported");
    imported.local = false;
    must(cat, ops::AddPhoto{imported});
    model::Photo demo = local_photo(15);
    // Still local but without a folder, so it has no browsed time to judge by and is counted as in
    // use.
    demo.source = model::DemoSource{1};
    must(cat, ops::AddPhoto{demo});
    // Touched, protected and in-use photos in /old:
    must(cat, ops::SetRating{PhotoId(2), 4});  // 2: touched
    model::Album album;
    album.id = model::AlbumId(1);
    album.name = "Trip";
    album.photos = {PhotoId(3)};  // 3: in an album
    album.cover = PhotoId(4);     // 4: an album's cover
    must(cat, ops::AddAlbum{album});
    must(cat, ops::AddStack{model::Stack{model::StackId(1), {PhotoId(5), PhotoId(14)}, false}});  // 5: in a stack
    model::Photo copy = local_photo(16, "/old");                                                  // 16: a copy of 6
    copy.copy_of = PhotoId(6);
    must(cat, ops::AddPhoto{copy});
    // 7: in use by the caller; 8, 9, 10: untouched (10 with a matching
    // baseline).
    model::Photo ten = *cat.photo(PhotoId(10));
    // The baseline has to be part of the stored photo, so the changed copy replaces the one in the
    // catalog.
    local::set_local_baseline(ten);
    must(cat, ops::RemovePhoto{PhotoId(10)});
    must(cat, ops::AddPhoto{ten});
  }
};

TEST(ForgetPlan, ForgetsOnlyUntouchedUnusedPhotosOfOldFolders) {
  Library lib;
  std::vector<std::uint64_t> asked;
  auto plan = local::forget_local_plan(lib.cat, Library::kNow, 30, [&](const model::Photo& p) {
    asked.push_back(p.id.value);
    return p.id == PhotoId(7);
  });
  // Photo 11 goes because /edge is just old enough, and 10 because its baseline matches. /edge
  // loses its only local photo and is cleared along with /imported, while /old keeps its time for
  // the photos that stay there.
  EXPECT_EQ(plan.forget_ids, (std::vector<PhotoId>{PhotoId(1), PhotoId(8), PhotoId(9), PhotoId(10), PhotoId(11)}));
  EXPECT_EQ(plan.stamp_folders, std::vector<std::string>{"/fresh"});
  EXPECT_EQ(plan.unstamp_folders, (std::vector<std::string>{"/edge", "/imported"}));
  EXPECT_EQ(plan.plan_time, Library::kNow);
  EXPECT_EQ(plan.local_count, 15u);  // 1–13, 15 and the copy 16
  EXPECT_EQ(plan.kept_recent, 2u);   // 12, 13
  EXPECT_EQ(plan.kept_touched, 2u);  // 2 and the copy 16
  EXPECT_EQ(plan.kept_in_use, 6u);   // 3, 4, 5, 6, 7 and the demo picture 15
  EXPECT_EQ(plan.local_count, plan.forget_ids.size() + plan.kept_recent + plan.kept_touched + plan.kept_in_use);
  // The caller is asked only about old photos that nothing protects.
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{1, 2, 7, 8, 9, 10, 11, 16}));

  const auto ops = plan.ops();
  // One stored time for /fresh, one batch with the five removals, then the two cleared folders.
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops[0], Op(ops::SetBrowsed{"/fresh", std::string(Library::kNow)}));
  EXPECT_EQ(ops[2], Op(ops::SetBrowsed{"/edge", std::nullopt}));
  EXPECT_EQ(ops[3], Op(ops::SetBrowsed{"/imported", std::nullopt}));
  Catalog after = lib.cat;
  for (const auto& op : ops) must(after, op);
  EXPECT_EQ(after.photos().size(), lib.cat.photos().size() - 5);
  EXPECT_EQ(local::last_browsed(after, "/fresh"), Library::kNow);
  EXPECT_EQ(local::last_browsed(after, "/old"), "2024-05-21T12:00:00");
}

TEST(ForgetPlan, NothingIsOldWithoutDaysOrReadableTimes) {
  Library lib;
  // Zero days and a time that cannot be read both make every folder count as not old. Age is
  // tested before protection, so even album and stack photos count as recent here: 15 local photos
  // less the demo picture give 14. /imported is cleared all the same, as that does not depend on
  // age.
  for (const auto& [now, days] : {std::pair{std::string(Library::kNow), 0u}, std::pair{std::string("soon"), 30u}}) {
    auto plan = local::forget_local_plan(lib.cat, now, days, nullptr);
    EXPECT_TRUE(plan.forget_ids.empty());
    EXPECT_EQ(plan.kept_recent, 14u);
    EXPECT_EQ(plan.kept_in_use, 1u);  // the demo picture
    EXPECT_EQ(plan.unstamp_folders, std::vector<std::string>{"/imported"});
  }
}

TEST(ForgetPlan, OpsBatchTwoThousandRemovalsEach) {
  local::ForgetPlan plan;
  plan.plan_time = "2024-06-30T12:00:00";
  plan.stamp_folders = {"/a"};
  plan.unstamp_folders = {"/b", "/c"};
  for (std::uint64_t i = 1; i <= 4500; ++i) plan.forget_ids.push_back(PhotoId(i));
  const auto ops = plan.ops();
  // One stored time, three batches for 4,500 removals and two cleared folders make six operations.
  ASSERT_EQ(ops.size(), 6u);
  EXPECT_EQ(ops[0], Op(ops::SetBrowsed{"/a", plan.plan_time}));
  const std::size_t sizes[] = {2000, 2000, 500};
  // Runs on across the batches, so an id left out, repeated or out of order at a batch boundary
  // would show.
  std::uint64_t next = 1;
  for (std::size_t b = 0; b < 3; ++b) {
    const auto* batch = ops[1 + b].get_if<ops::Batch>();
    ASSERT_NE(batch, nullptr);
    ASSERT_EQ(batch->ops.size(), sizes[b]);
    for (const auto& op : batch->ops) EXPECT_EQ(op, Op(ops::RemovePhoto{PhotoId(next++)}));
  }
  EXPECT_EQ(ops[4], Op(ops::SetBrowsed{"/b", std::nullopt}));
  EXPECT_EQ(ops[5], Op(ops::SetBrowsed{"/c", std::nullopt}));
}

}  // namespace
}  // namespace catalog
