// photo.duplicate and photo.reload through Session::execute, with
// content_op and lens_ops.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/testing.hpp"
#include "catalog/testing.hpp"
#include "engine/cmd/preview/convert.hpp"
#include "engine/session/session.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace engine {
namespace convert_files_test {

namespace fs = std::filesystem;
using catalog::model::MediaKind;
using engine::testing::j;
using engine::testing::P;

// The key must be present, since the result of find is dereferenced unchecked. Comparing as JSON
// text makes the order of the ids part of each check.
std::string ids_of(const json::Value& v, std::string_view key) { return json::to_text(*v.find(key)); }

// A catalog whose photos have real files. The directory is declared before the session, so it is
// destroyed after it.
struct Folder {
  base::testing::TempDir dir{"ov-dup"};
  Session s;

  // The stream is a temporary that closes at the end of its statement, so the bytes are flushed
  // before the path is handed to a photo record.
  std::string file(const std::string& name, std::string_view bytes = "pixels") {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  }
  // Returns the catalog's own record, looked up again by id after the operation, not the argument
  // that was passed in.
  catalog::model::Photo& add(catalog::model::Photo p) {
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
    return const_cast<catalog::model::Photo&>(*s.catalog.photo(p.id));
  }
  // Only for a photo that exists and has a file: std::get throws for a demo source.
  std::string path_of(std::uint64_t id) const {
    return std::get<catalog::model::FileSource>(s.catalog.photo(P(id))->source).path;
  }
};

// The cases share one folder and run in order. The second duplicate of photo 1 gets "-copy-2" only
// because the first has already left a-copy.jpg on disk.
TEST(Duplicate, NamesHashesAndRefusals) {
  Folder f;
  auto a = catalog::testing::photo(1, f.file("a.jpg"));
  a.content_hash = "h";
  f.add(a);
  // No extension and no content hash: the suffix then ends the name ("scan-copy"), and the copy
  // has no hash either.
  f.add(catalog::testing::photo(2, f.file("scan")));
  auto demo = catalog::testing::photo(3);
  demo.source = catalog::model::DemoSource{2};
  f.add(demo);
  // The record names a file that is never written, so the command passes its parameter checks and
  // fails at the disk.
  f.add(catalog::testing::photo(4, (f.dir / "gone.jpg").string()));

  struct Case {
    const char* params;
    const char* name;
    // The expected hash without the new photo's id, which is known only after the command ran;
    // none where the original has no hash.
    std::optional<std::string> hash_prefix;
  } cases[] = {
      {R"({"ids":[1]})", "a-copy.jpg", "h:dup"},
      {R"({"ids":[1]})", "a-copy-2.jpg", "h:dup"},
      {R"({"ids":[2]})", "scan-copy", std::nullopt},
  };
  f.s.selection.active = P(1);  // the command needs a selection, even with ids
  for (const auto& c : cases) {
    auto r = f.s.execute("photo.duplicate", j(c.params));
    ASSERT_TRUE(r) << r.error().message();
    const auto& ids = r->find("ids")->as_array();
    ASSERT_EQ(ids.size(), 1u);
    const PhotoId id = P(*ids[0].unsigned_integer());
    const auto* copy = f.s.catalog.photo(id);
    EXPECT_EQ(copy->file_name, c.name);
    EXPECT_EQ(f.path_of(id.value), (f.dir / c.name).string());
    EXPECT_TRUE(fs::exists(f.dir / c.name));
    // The copy's hash is the original's plus ":dup" and the new id, so a copy with id 5 would have
    // "h:dup5". Two duplicates of one photo therefore never share a hash with each other or with
    // the original.
    if (c.hash_prefix) EXPECT_EQ(copy->content_hash, *c.hash_prefix + std::to_string(id.value));
    else EXPECT_FALSE(copy->content_hash);
  }
  EXPECT_EQ(f.s.execute("photo.duplicate", j(R"({"ids":[3]})")).error().message(),
            "invalid parameters for `photo.duplicate`: a generated demo photo has no file to duplicate");
  // A file that is gone is the file's failure, not the parameters'.
  EXPECT_EQ(f.s.execute("photo.duplicate", j(R"({"ids":[4]})")).error().message(),
            (f.dir / "gone.jpg").string() + ": No such file or directory");
  // Nothing selected: not available, even with ids.
  f.s.selection = {};
  EXPECT_EQ(f.s.execute("photo.duplicate", j(R"({"ids":[1]})")).error().message(),
            "command `photo.duplicate` is not available right now: no photos selected");
}

TEST(Duplicate, RecordAlbumsSelectionAndOneUndoStep) {
  Folder f;
  auto master = catalog::testing::photo(1, f.file("m.jpg"));
  master.rating = 4;
  // The two versions differ in their last flag as well as in name. The duplicate is expected to
  // keep the one where it is false and drop the other.
  master.versions = {catalog::model::Version{"Named", "t", catalog::model::default_settings(), false},
                     catalog::model::Version{"Auto", "t", catalog::model::default_settings(), true}};
  // One step of history, so that the empty history checked on the duplicate means it was dropped
  // and not that there was none.
  master.history = {catalog::model::HistoryStep{}};
  f.add(master);
  // The virtual copy shares m.jpg with its master. Both are duplicated in one command, so the
  // master's duplicate takes m-copy.jpg and this one must move on to m-copy-2.jpg.
  auto vc = catalog::testing::photo(2, f.path_of(1));
  vc.copy_of = P(1);
  vc.copy_name = "Copy 1";
  {
    // The settings are copied, changed and wrapped anew, so the exposure belongs to the virtual
    // copy's record and not to the master's.
    auto d = *vc.develop;
    d.light.exposure = 1.5;
    vc.develop = catalog::model::make_settings(d);
  }
  f.add(vc);
  f.add(catalog::testing::photo(3, f.file("x.jpg")));
  // Holds photos 1 and 3 but not the virtual copy 2. Its final list is therefore 1, 3 and the
  // duplicates of those two; the duplicate of 2 must not appear.
  auto regular = catalog::testing::album(10, "Trip", std::nullopt, false, {1, 3});
  auto smart = catalog::testing::album(11, "Smart", std::nullopt, false, {});
  // A filter makes the album smart. Its stored photo list has to stay empty even though duplicates
  // are added.
  smart.smart = catalog::query::Filter{};
  auto quick = catalog::testing::album(12, "Quick", std::nullopt, false, {1});
  quick.quick = true;
  for (const auto& al : {regular, smart, quick}) catalog::testing::must(f.s.catalog, catalog::ops::AddAlbum{al});

  const auto undo_before = f.s.undo.size();
  // With empty parameters the targets come from this selection, and the new ids come back in its
  // order: made[0] from photo 1, made[1] from 2, made[2] from 3.
  f.s.selection = view::Selection{P(1), {P(1), P(2), P(3)}};
  auto r = f.s.execute("photo.duplicate", j("{}"));
  ASSERT_TRUE(r) << r.error().message();
  const auto& ids = r->find("ids")->as_array();
  ASSERT_EQ(ids.size(), 3u);
  std::vector<PhotoId> made;
  for (const auto& v : ids) made.push_back(P(*v.unsigned_integer()));
  EXPECT_EQ(f.s.selection.ids, made);
  // The last copy becomes the active photo, although the first original was active before.
  EXPECT_EQ(f.s.selection.active, made[2]);

  const auto* dup = f.s.catalog.photo(made[0]);
  EXPECT_EQ(dup->rating, 4);
  ASSERT_EQ(dup->versions.size(), 1u);
  EXPECT_EQ(dup->versions[0].name, "Named");
  EXPECT_TRUE(dup->history.empty());
  // The duplicate of a virtual copy is a real photo with the copy's edits.
  const auto* real = f.s.catalog.photo(made[1]);
  EXPECT_FALSE(real->copy_of);
  EXPECT_FALSE(real->copy_name);
  EXPECT_EQ(real->develop->light.exposure, 1.5);
  EXPECT_EQ(real->file_name, "m-copy-2.jpg");
  // Regular albums and the Quick Collection get the copies at the end.
  EXPECT_EQ(f.s.catalog.albums().at(catalog::model::AlbumId{10}).photos,
            (std::vector<PhotoId>{P(1), P(3), made[0], made[2]}));
  EXPECT_TRUE(f.s.catalog.albums().at(catalog::model::AlbumId{11}).photos.empty());
  EXPECT_EQ(f.s.catalog.albums().at(catalog::model::AlbumId{12}).photos, (std::vector<PhotoId>{P(1), made[0]}));

  ASSERT_EQ(f.s.undo.size(), undo_before + 1);
  EXPECT_EQ(f.s.undo.back().label, "Duplicate");
  // A single undo has to remove all three records, which shows that they were added as one step.
  ASSERT_TRUE(f.s.execute("edit.undo", j("{}")));
  for (PhotoId id : made) EXPECT_EQ(f.s.catalog.photo(id), nullptr);
  EXPECT_TRUE(fs::exists(f.dir / "m-copy.jpg"));  // the files stay
}

// A prober that answers from a table of paths.
struct Probes {
  // Looked up at each probe, so entries added after install still count.
  std::map<std::string, media::ProbeInfo> table;
  void install(Session& s) {
    // The prober keeps a pointer to this object, which must stay in place and alive for as long as
    // the session may probe.
    s.prober = std::make_shared<const media::Prober>([this](const std::string& path) -> media::ProbeResult {
      auto it = table.find(path);
      // A path without an entry is a failed probe, not an empty one, so a mistyped path cannot
      // pass as a file whose facts have vanished.
      if (it == table.end()) return std::unexpected(std::string("unreadable"));
      return it->second;
    });
  }
};

// probe_of: the probe that agrees with a record.
media::ProbeInfo probe_of(const catalog::model::Photo& p) {
  // Fields not copied below, such as raw_warning, keep their defaults. Tests start from this
  // agreeing probe and change just the fields they are about.
  media::ProbeInfo i;
  i.width = p.width;
  i.height = p.height;
  i.file_size = p.file_size;
  i.content_hash = p.content_hash;
  i.preview_only_reason = p.preview_only;
  i.meta = p.meta;
  i.captured = p.captured;
  i.as_shot_wb = p.as_shot_wb;
  i.embedded_lens = p.embedded_lens;
  return i;
}

// The path is made up and has no file behind it. raw_photo(3, "DNG") gives "/shoot/IMG_3.DNG", the
// key under which the test stores its probe.
catalog::model::Photo raw_photo(std::uint64_t id, std::string format) {
  auto p = catalog::testing::photo(id, "/shoot/IMG_" + std::to_string(id) + "." + format);
  p.kind = MediaKind::Raw;
  // The format is moved from last, since the path above is built from it.
  p.format = std::move(format);
  return p;
}

// Each call builds an equal value, which the unchanged-lens case relies on: the comparison is by
// content.
develop::settings::EmbeddedLens a_lens() {
  develop::settings::EmbeddedLens l;
  l.vignette = develop::settings::EmbeddedVignette{};
  return l;
}

// Three runs: one where nothing may change, one that changes several photos at once, and the same
// again to show that a reload settles.
TEST(Reload, ChangesPerFieldAndCopies) {
  Session s;
  Probes probes;
  probes.install(s);
  // Returns the record as it was given, so the probe built from it agrees with what the catalog
  // was handed.
  auto add = [&](catalog::model::Photo p) {
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
    return p;
  };
  // 1: unchanged raw. 2: camera kept, lens filled, capture time filled.
  // 3: a raw of a format with absolute white balance, new as-shot values.
  // 4: relative white balance: never set. 5: untouched, gains lens data.
  // 6: edited, gains lens data. 7: a master whose file grew, with copy 8.
  auto p1 = add(raw_photo(1, "CR3"));
  probes.table[std::get<catalog::model::FileSource>(p1.source).path] = probe_of(p1);
  auto p2 = raw_photo(2, "CR3");
  p2.meta.camera = "X";
  p2.captured.reset();
  add(p2);
  auto pr2 = probe_of(p2);
  pr2.meta.camera = "Y";
  pr2.meta.lens = "50mm";
  pr2.captured = "2024-05-01T10:00:00";
  probes.table["/shoot/IMG_2.CR3"] = pr2;
  auto p3 = add(raw_photo(3, "DNG"));
  auto pr3 = probe_of(p3);
  pr3.as_shot_wb = std::pair{5200.0, 4.0};
  probes.table["/shoot/IMG_3.DNG"] = pr3;
  auto p4 = add(raw_photo(4, "CR3"));
  auto pr4 = probe_of(p4);
  pr4.as_shot_wb = std::pair{5200.0, 4.0};
  probes.table["/shoot/IMG_4.CR3"] = pr4;
  auto p5 = add(raw_photo(5, "DNG"));
  auto pr5 = probe_of(p5);
  pr5.embedded_lens = a_lens();
  probes.table["/shoot/IMG_5.DNG"] = pr5;
  auto p6 = raw_photo(6, "DNG");
  {
    auto d = *p6.develop;
    d.light.exposure = 0.7;
    p6.develop = catalog::model::make_settings(d);
  }
  add(p6);
  // Photo 6 gets the probe of photo 5, so the same new lens data meets an untouched photo and an
  // edited one.
  probes.table["/shoot/IMG_6.DNG"] = pr5;
  auto p7 = add(raw_photo(7, "DNG"));
  auto copy = raw_photo(8, "DNG");
  // Shares the master's file, so the table needs no entry for IMG_8.DNG; the one for photo 7
  // serves both.
  copy.source = p7.source;
  copy.copy_of = P(7);
  add(copy);
  auto pr7 = probe_of(p7);
  pr7.file_size = 999;
  probes.table["/shoot/IMG_7.DNG"] = pr7;
  // The check that photo 6 keeps its lens profile off means something only if the catalog counts
  // it as edited.
  ASSERT_TRUE(s.catalog.photo(P(6))->is_edited());

  const auto undo_before = s.undo.size();
  s.selection.active = P(1);
  // Id 99 is not in the catalog: it is passed over and does not fail the command. With nothing to
  // change, no undo step is added either.
  auto none = s.execute("photo.reload", j(R"({"ids":[1,4,99]})"));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(ids_of(*none, "reloaded"), "[]");  // 4: relative white balance is not taken
  EXPECT_EQ(s.undo.size(), undo_before);

  auto r = s.execute("photo.reload", j(R"({"ids":[2,3,5,6,7]})"));
  ASSERT_TRUE(r) << r.error().message();
  // Photo 8 was not asked for but is listed, because a virtual copy takes the new file facts along
  // with its master.
  EXPECT_EQ(ids_of(*r, "reloaded"), "[2,3,5,6,7,8]");
  ASSERT_EQ(s.undo.size(), undo_before + 1);
  EXPECT_EQ(s.undo.back().label, "Reload Changed Files");
  // A camera already on record wins over the file's "Y", while the lens and capture time are
  // filled from the file.
  EXPECT_EQ(s.catalog.photo(P(2))->meta.camera, "X");
  EXPECT_EQ(s.catalog.photo(P(2))->meta.lens, "50mm");
  EXPECT_EQ(s.catalog.photo(P(2))->captured, "2024-05-01T10:00:00");
  EXPECT_EQ(s.catalog.photo(P(3))->as_shot_wb, (std::pair{5200.0, 4.0}));
  EXPECT_TRUE(s.catalog.photo(P(5))->embedded_lens);
  EXPECT_TRUE(s.catalog.photo(P(5))->develop->optics.lens_profile);
  EXPECT_TRUE(s.catalog.photo(P(6))->embedded_lens);
  EXPECT_FALSE(s.catalog.photo(P(6))->develop->optics.lens_profile);
  EXPECT_EQ(s.catalog.photo(P(7))->file_size, 999u);
  EXPECT_EQ(s.catalog.photo(P(8))->file_size, 999u);
  // The same files again: nothing left to do.
  auto again = s.execute("photo.reload", j(R"({"ids":[2,3,5,6,7]})"));
  // The probe of photo 2 still says camera "Y" against the recorded "X". A difference that is
  // deliberately kept must not count as a change, or every reload would report the photo again.
  EXPECT_EQ(ids_of(*again, "reloaded"), "[]");
}

// Calls the two functions directly, with no session or catalog: they only compare a record with a
// probe and return operations.
TEST(Reload, ContentAndLensOperations) {
  auto p = raw_photo(1, "DNG");
  p.content_hash = "aa";
  const auto same = probe_of(p);
  EXPECT_FALSE(cmd::convert::content_op(p.id, p, same));
  struct Case {
    const char* name;
    std::function<void(media::ProbeInfo&)> change;
  } cases[] = {
      {"hash", [](media::ProbeInfo& i) { i.content_hash = "bb"; }},
      {"hash gone", [](media::ProbeInfo& i) { i.content_hash.reset(); }},
      {"size", [](media::ProbeInfo& i) { i.file_size = 5; }},
      {"width", [](media::ProbeInfo& i) { i.width = 5; }},
      {"height", [](media::ProbeInfo& i) { i.height = 5; }},
      {"decodes now", [](media::ProbeInfo& i) { i.preview_only_reason = "x"; }},
      {"cut short now", [](media::ProbeInfo& i) { i.raw_warning = "raw data cut short: 100 of 6144 bytes"; }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so every operation is caused by a single differing field.
    auto probe = same;
    c.change(probe);
    auto op = cmd::convert::content_op(p.id, p, probe);
    ASSERT_TRUE(op) << c.name;
    const auto* set = op->get_if<catalog::ops::SetContent>();
    ASSERT_TRUE(set) << c.name;
    // The operation carries all the probe's content fields, not just the one that differs. In the
    // "size" case it holds file size 5 together with the unchanged width, height and hash.
    EXPECT_EQ(*set, (catalog::ops::SetContent{p.id, probe.width, probe.height, probe.file_size, probe.content_hash,
                                              probe.preview_only_reason, probe.raw_warning}))
        << c.name;
  }

  // lens_ops: file against record.
  auto lensed = p;
  lensed.embedded_lens = a_lens();
  auto other = a_lens();
  // One differing coefficient is enough to make the lens data count as changed.
  other.vignette->k[0] = 0.5;
  // A probe that agrees with the photo in everything but the lens data given.
  auto with = [](std::optional<develop::settings::EmbeddedLens> l, const catalog::model::Photo& ph) {
    auto i = probe_of(ph);
    i.embedded_lens = std::move(l);
    return i;
  };
  EXPECT_TRUE(cmd::convert::lens_ops(p.id, p, with(std::nullopt, p)).empty());
  EXPECT_TRUE(cmd::convert::lens_ops(p.id, lensed, with(a_lens(), lensed)).empty());
  // The file no longer has lens data: the record is cleared with an empty value, and no develop
  // change follows.
  auto dropped = cmd::convert::lens_ops(p.id, lensed, with(std::nullopt, lensed));
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(*dropped[0].get_if<catalog::ops::SetEmbeddedLens>(), (catalog::ops::SetEmbeddedLens{p.id, std::nullopt}));
  // Replacing lens data is one operation. The correction is switched on only when a photo had none
  // before.
  auto changed = cmd::convert::lens_ops(p.id, lensed, with(other, lensed));
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(*changed[0].get_if<catalog::ops::SetEmbeddedLens>(), (catalog::ops::SetEmbeddedLens{p.id, other}));
  // Gaining lens data on an untouched photo gives two operations in a fixed order: the lens data,
  // then the develop settings that use it.
  auto gained = cmd::convert::lens_ops(p.id, p, with(a_lens(), p));
  ASSERT_EQ(gained.size(), 2u);
  const auto* dev = gained[1].get_if<catalog::ops::SetDevelop>();
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->label, "Lens Corrections");
  EXPECT_TRUE(dev->settings->optics.lens_profile);
  // The edited value is carried over from the record, so switching the correction on does not by
  // itself mark the photo as edited.
  EXPECT_EQ(dev->edited, p.edited);
  // A photo with an import look is not untouched.
  auto looked = p;
  // With an import look set, only the lens data is recorded and the develop settings stay as they
  // are.
  looked.import_look = catalog::model::default_settings();
  EXPECT_EQ(cmd::convert::lens_ops(p.id, looked, with(a_lens(), looked)).size(), 1u);
}

}  // namespace convert_files_test
}  // namespace engine
