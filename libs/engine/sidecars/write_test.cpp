// Writing sidecars: the packet of a photo, the text that replaces an
// existing sidecar (merge, blank file, backups of unreadable ones), which
// file one save writes, keywords deleted in the library staying deleted,
// and automatic writing after commands.
#include "engine/sidecars/write.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "base/log.hpp"
#include "develop/settings_json.hpp"
#include "engine/sidecars/sidecar.hpp"
#include "engine/sidecars/read.hpp"
#include "engine/sidecars/testing.hpp"
#include "engine/session/testing.hpp"
#include "engine/importing/import.hpp"
#include "engine/importing/testing.hpp"
#include "json/json.hpp"
#include "meta/xmp.hpp"

namespace engine {
namespace {

using catalog::model::ColorLabel;
using catalog::model::MediaKind;
using engine::testing::j;
using engine::testing::P;
using namespace engine::sidecar_testing;
namespace fs = std::filesystem;
namespace ops = catalog::ops;

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(SidecarWrite, PacketOfAPhoto) {
  catalog::Catalog c;
  catalog::testing::must(c, ops::SetLabelName{ColorLabel::Green, "Approved"});
  auto p = photo_at(1, "/photos/IMG_1.JPG");
  p.rating = 4;
  p.flag = catalog::model::Flag::Pick;
  p.label = ColorLabel::Green;
  p.meta.city = "Lyon";
  p.meta.title = "  ";
  p.meta.caption = "A <caption> & more";
  p.meta.keywords = {"Places|France", "dog"};
  p.meta.copyright_status = catalog::model::CopyrightStatus::PublicDomain;
  const std::string text = sidecar::sidecar_packet_with(p, c, false);

  auto x = meta::xmp::parse_xmp(text);
  ASSERT_TRUE(x) << x.error().message();
  EXPECT_EQ(x->metadata.software, "Kessimbra Veloro");
  EXPECT_EQ(x->metadata.rating, 4);
  EXPECT_EQ(x->metadata.label, "Green");  // the name every program reads, not the library's own
  EXPECT_EQ(x->metadata.city, "Lyon");
  EXPECT_EQ(x->metadata.caption, "A <caption> & more");
  // A blank text is written empty: the library holds none.
  EXPECT_TRUE(has(text, "<dc:title>\n    <rdf:Alt>\n     <rdf:li xml:lang=\"x-default\"></rdf:li>"));
  EXPECT_TRUE(has(text, "<photoshop:State></photoshop:State>"));
  EXPECT_FALSE(x->metadata.title);
  EXPECT_EQ(x->metadata.copyright_marked, false);
  // dc:subject holds names (leaves and their parents), the paths only the
  // hierarchy.
  EXPECT_EQ(x->metadata.keywords, (std::vector<std::string>{"Places", "France", "dog"}));
  EXPECT_EQ(x->metadata.hierarchical_keywords, p.meta.keywords);
  EXPECT_EQ(*x->first("zv:flag"), "pick");
  EXPECT_EQ(x->settings, json::to_text(*p.develop));
  // Without a capture date, a position or a location: none of them, and a
  // merge keeps those of the file.
  EXPECT_FALSE(has(text, "exif:DateTimeOriginal"));
  EXPECT_FALSE(has(text, "GPSLatitude"));
  EXPECT_FALSE(has(text, "zv:location"));

  p.captured = "2024-05-01T10:20:30";
  p.meta.gps = {{48.5, 2.25}};
  p.meta.location = "Old town";
  const std::string full = sidecar::sidecar_packet_with(p, c, false);
  EXPECT_TRUE(has(full, "<exif:DateTimeOriginal>2024-05-01T10:20:30</exif:DateTimeOriginal>"));
  EXPECT_TRUE(has(full, "<zv:location>Old town</zv:location>"));
  EXPECT_TRUE(has(full, "exif:GPSLatitude"));
  const std::string stripped = sidecar::sidecar_packet_with(p, c, true);
  for (auto gone : {"Lyon", "Old town", "GPS", "zv:location"}) {
    EXPECT_FALSE(has(stripped, gone)) << gone;
  }
  EXPECT_TRUE(has(stripped, "<Iptc4xmpCore:Location></Iptc4xmpCore:Location>"));
  EXPECT_TRUE(has(stripped, "<photoshop:City></photoshop:City>"));

  // Read back, the packet gives the photo's values.
  auto back = sidecar::parse_sidecar(full, crs::Target::rendered());
  ASSERT_TRUE(back);
  auto again = photo_at(1, "/photos/IMG_1.JPG");
  sidecar::merge_into(again, back->resolve_label(c), "now");
  EXPECT_EQ(again.rating, 4);
  EXPECT_EQ(again.flag, catalog::model::Flag::Pick);
  EXPECT_EQ(again.label, ColorLabel::Green);
  EXPECT_EQ(again.meta.keywords, p.meta.keywords);
  EXPECT_EQ(again.meta.location, "Old town");
  EXPECT_EQ(again.captured, p.captured);
}

TEST(SidecarWrite, ContentsMergeOrReplaceWithABackup) {
  base::testing::TempDir dir;
  const fs::path side = dir / "IMG_1.xmp";
  catalog::Catalog c;
  auto p = photo_at(1, dir / "IMG_1.JPG");
  p.rating = 2;
  const std::string packet_text = sidecar::sidecar_packet_with(p, c, false);
  const std::string stamp = "2026-09-28T09:30:00";

  auto fresh = sidecar::sidecar_contents(side, packet_text, stamp);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->text, packet_text);
  EXPECT_FALSE(fresh->merged);

  base::testing::write_file(side, " \r\n\t ");
  auto blank = sidecar::sidecar_contents(side, packet_text, stamp);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->text, packet_text);
  EXPECT_FALSE(blank->backup);

  // Another application's sidecar: its camera data stays, the rating and
  // the title are the library's (a cleared title leaves the file).
  base::testing::write_file(
      side, packet(bag("lr:hierarchicalSubject", {"old|kw"}),
                   R"(tiff:Make="Canon" xmp:Rating="5" dc:title="Gone" exif:DateTimeOriginal="2020-02-02T02:02:02")"));
  auto merged = sidecar::sidecar_contents(side, packet_text, stamp);
  ASSERT_TRUE(merged);
  EXPECT_TRUE(merged->merged);
  auto x = meta::xmp::parse_xmp(merged->text);
  ASSERT_TRUE(x);
  EXPECT_EQ(x->metadata.make, "Canon");
  EXPECT_EQ(x->metadata.rating, 2);
  EXPECT_FALSE(x->metadata.title);
  EXPECT_TRUE(x->metadata.hierarchical_keywords.empty());
  EXPECT_EQ(x->metadata.captured->to_iso(), "2020-02-02T02:02:02");  // kept: the photo has none

  // Not UTF-8: the old bytes are copied aside, the packet replaces them.
  const std::string junk = "\xFF\xFEnot xmp";
  base::testing::write_file(side, junk);
  base::log::Capture log;
  auto first = sidecar::sidecar_contents(side, packet_text, stamp);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->backup, dir / "IMG_1.xmp.bak-20260928T093000");
  EXPECT_EQ(first->text, packet_text);
  EXPECT_EQ(base::testing::read_file(*first->backup), junk);
  auto second = sidecar::sidecar_contents(side, packet_text, stamp);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->backup, dir / "IMG_1.xmp.bak-20260928T093000-1");
  const auto lines = log.with_target("engine::sidecar");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], side.string() + ": not readable as XMP (invalid UTF-8 at byte 0); kept a copy as " +
                          first->backup->string() + " before replacing it");

  // Well-formed UTF-8 that is not XMP is kept aside too.
  base::testing::write_file(side, "<x:xmpmeta><broken");
  auto not_xml = sidecar::sidecar_contents(side, packet_text, stamp);
  ASSERT_TRUE(not_xml);
  EXPECT_EQ(not_xml->backup, dir / "IMG_1.xmp.bak-20260928T093000-2");

  // Every backup name taken: nothing is written.
  for (int n = 3; n <= 999; ++n) base::testing::write_file(dir / ("IMG_1.xmp.bak-20260928T093000-" + std::to_string(n)), "");
  auto none = sidecar::sidecar_contents(side, packet_text, stamp);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no free backup name");
  EXPECT_EQ(base::testing::read_file(side), "<x:xmpmeta><broken");

  // A sidecar that cannot be read at all is an error.
  fs::create_directory(dir / "IMG_9.xmp");
  EXPECT_FALSE(sidecar::sidecar_contents(dir / "IMG_9.xmp", packet_text, stamp));
}

TEST(SidecarWrite, SaveChoosesTheFileAndRefusesCopiesAndDemoPhotos) {
  base::testing::TempDir dir;
  Session s;
  add(s, photo_at(1, dir / "IMG_1.CR3", MediaKind::Raw));
  add(s, photo_at(2, dir / "IMG_1.JPG"));
  add(s, photo_at(3, dir / "IMG_3.JPG"));
  add(s, photo_at(4, dir / "IMG_4.CR3", MediaKind::Raw));
  auto copy = photo_at(5, dir / "IMG_3.JPG");
  copy.copy_of = P(3);
  add(s, copy);
  auto demo = photo_at(6, dir / "demo.jpg");
  demo.source = catalog::model::DemoSource{2};
  add(s, demo);
  const auto owners = sidecar::StemOwners::among(s.catalog, {P(1), P(2), P(3), P(4), P(5), P(6)});

  auto jpeg = s.save_sidecar_with(P(2), owners);
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  EXPECT_EQ(jpeg->path, dir / "IMG_1.JPG.xmp");
  auto raw = s.save_sidecar_with(P(1), owners);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->path, dir / "IMG_1.xmp");
  EXPECT_FALSE(raw->merged);
  // An existing sidecar is rewritten under its own name (upper case; the
  // other naming) and merged.
  base::testing::write_file(dir / "IMG_3.XMP", packet("", R"(tiff:Make="Nikon")"));
  auto upper = s.save_sidecar_with(P(3), owners);
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->path, dir / "IMG_3.XMP");
  EXPECT_TRUE(upper->merged);
  EXPECT_FALSE(fs::exists(dir / "IMG_3.xmp"));
  base::testing::write_file(dir / "IMG_4.CR3.xmp", packet(""));
  auto other = s.save_sidecar_with(P(4), owners);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->path, dir / "IMG_4.CR3.xmp");

  EXPECT_EQ(s.save_sidecar_with(P(5), owners).error().message(),
            "IMG_3.JPG is a virtual copy: its settings live only in the library");
  EXPECT_EQ(s.save_sidecar_with(P(6), owners).error().message(), "demo.jpg is not a file on disk");
  EXPECT_EQ(s.save_sidecar_with(P(7), owners).error().message(), "no such photo PhotoId(7)");
  // A folder that is gone: the write's own error, with the path.
  add(s, photo_at(8, dir / "gone" / "IMG_8.JPG"));
  auto gone = s.save_sidecar_with(P(8), owners);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message().rfind((dir / "gone" / "IMG_8.xmp").string() + ": ", 0), 0u)
      << gone.error().message();
}

TEST(SidecarWrite, KeywordsDeletedInTheLibraryDoNotComeBack) {
  base::testing::TempDir dir;
  Session s;
  auto p = photo_at(1, dir / "IMG_1.JPG");
  p.meta.keywords = {"Animals|Dogs", "Places|Paris"};
  add(s, p);
  // Another application wrote both keywords into the hierarchy.
  base::testing::write_file(dir / "IMG_1.xmp", packet(bag("dc:subject", {"Dogs", "Paris", "Animals", "Places"}) +
                                                          bag("lr:hierarchicalSubject", {"Animals|Dogs", "Places|Paris"})));
  auto meta = p.meta;
  meta.keywords = {"Animals|Dogs"};
  ASSERT_TRUE(s.commit("Edit Info", ops::SetMeta{P(1), meta}));
  const auto owners = sidecar::StemOwners::among(s.catalog, {P(1)});
  ASSERT_TRUE(s.save_sidecar_with(P(1), owners));
  auto read = s.read_sidecar_op_with_warnings(P(1));
  ASSERT_TRUE(read && *read);
  ASSERT_TRUE(s.commit("Read Metadata from File", (*read)->op));
  EXPECT_EQ(s.catalog.photo(P(1))->meta.keywords, (std::vector<std::string>{"Animals|Dogs"}));
}

TEST(SidecarWrite, StalePhotosOfAnOperation) {
  std::vector<PhotoId> ids;
  ops::Batch inner;
  inner.ops.emplace_back(ops::SetMeta{P(3), {}});
  inner.ops.emplace_back(ops::SetRating{P(1), 2});
  ops::Batch outer;
  outer.ops.emplace_back(ops::SetCaptured{P(9), "2024-01-01"});
  outer.ops.emplace_back(ops::SetRating{P(1), 1});
  outer.ops.emplace_back(ops::PushHistory{P(8), {}});
  outer.ops.emplace_back(std::move(inner));
  outer.ops.emplace_back(ops::SetFlag{P(2), catalog::model::Flag::Pick});
  outer.ops.emplace_back(ops::SetLabel{P(4), {}});
  outer.ops.emplace_back(ops::SetDevelop{P(5), catalog::model::default_settings(), "x", {}});
  sidecar::op_photos(catalog::Op(std::move(outer)), ids);
  EXPECT_EQ(ids, (std::vector{P(9), P(1), P(3), P(2), P(4), P(5)}));
  std::vector<PhotoId> none;
  sidecar::op_photos(ops::PushHistory{P(1), {}}, none);
  EXPECT_TRUE(none.empty());
}

class AutoWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    add(s, photo_at(1, dir / "IMG_1.CR3", MediaKind::Raw));
    add(s, photo_at(2, dir / "IMG_1.JPG"));
    add(s, photo_at(3, dir / "IMG_3.JPG"));
    auto l = std::make_unique<library::MemoryLibrary>(dir.path());
    disk = l.get();
    s.library = std::move(l);
    s.auto_write_xmp = true;
    s.selection = view::Selection::single(P(1));
    // Note how much of the catalog was on disk when the sidecars were written.
    auto real = s.sidecar_writer;
    s.sidecar_writer = [this, real](Session& ss, const std::vector<PhotoId>& ids) {
      persisted_at_write.push_back(disk->written().size());
      return real(ss, ids);
    };
  }
  base::testing::TempDir dir;
  Session s;
  library::MemoryLibrary* disk = nullptr;
  std::vector<std::size_t> persisted_at_write;
};

TEST_F(AutoWrite, RewritesTheChangedPhotosAfterPersisting) {
  ASSERT_TRUE(s.execute("photo.rate", j(R"({"ids":[2],"rating":3})")));
  EXPECT_TRUE(fs::exists(dir / "IMG_1.JPG.xmp"));  // the raw owns the stem
  EXPECT_FALSE(fs::exists(dir / "IMG_1.xmp"));
  ASSERT_EQ(persisted_at_write, (std::vector<std::size_t>{1}));
  ASSERT_TRUE(s.execute("photo.rate", j(R"({"ids":[1],"rating":4})")));
  EXPECT_TRUE(fs::exists(dir / "IMG_1.xmp"));
  auto x = meta::xmp::parse_xmp(base::testing::read_file(dir / "IMG_1.xmp"));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->metadata.rating, 4);

  // Nothing during a develop interaction, after a failed command or for an
  // operation that changes nothing a sidecar holds.
  ASSERT_TRUE(s.execute("library.select", j(R"({"ids":[3]})")));
  ASSERT_TRUE(s.execute("develop.beginInteraction", j("{}")));
  ASSERT_TRUE(s.execute("photo.rate", j(R"({"rating":2})")));
  ASSERT_TRUE(s.execute("develop.cancelInteraction", j("{}")));
  EXPECT_FALSE(s.execute("photo.rate", j(R"({"rating":9})")));
  EXPECT_FALSE(fs::exists(dir / "IMG_3.xmp"));
  // An undo is a change like any other.
  ASSERT_TRUE(s.execute("edit.undo", j("{}")));
  EXPECT_TRUE(fs::exists(dir / "IMG_3.xmp"));
  EXPECT_EQ(persisted_at_write.size(), 3u);
}

TEST_F(AutoWrite, AFailureReachesTheCallerAndTheUser) {
  fs::create_directory(dir / "IMG_3.xmp");  // the sidecar's name is taken by a folder
  base::log::Capture log;
  auto r = s.execute("photo.rate", j(R"({"ids":[3,2],"rating":1})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->find("changed")->if_u64() ? *r->find("changed")->if_u64() : 0u, 2u);
  const auto* warnings = r->find("xmpWarnings");
  ASSERT_TRUE(warnings && warnings->is_array());
  ASSERT_EQ(warnings->as_array().size(), 1u);
  const std::string text = warnings->as_array()[0].as_string();
  EXPECT_EQ(text.rfind("auto-write XMP: " + (dir / "IMG_3.xmp").string() + ": ", 0), 0u) << text;
  EXPECT_TRUE(fs::exists(dir / "IMG_1.JPG.xmp"));  // the others are still written
  EXPECT_EQ(log.with_target("engine::sidecar"), (std::vector<std::string>{text}));
  EXPECT_EQ(s.take_xmp_warnings(), (std::vector<std::string>{text}));
  EXPECT_TRUE(s.take_xmp_warnings().empty());
}

TEST_F(AutoWrite, NoSidecarsWhileTheCatalogIsNotOnDisk) {
  disk->fail_ops = "disk full";
  auto r = s.execute("photo.rate", j(R"({"ids":[3],"rating":1})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::NotSaved);
  EXPECT_FALSE(fs::exists(dir / "IMG_3.xmp"));
  EXPECT_TRUE(persisted_at_write.empty());
}


// A sidecar another program changed since the session wrote it: what that
// program changed is read into the library before the next automatic write
// (which carries it on), the user is told which photo, and a value the
// library changed meanwhile stays the library's.
TEST_F(AutoWrite, WhatAnotherProgramChangedInASidecarIsTakenIn) {
  ASSERT_TRUE(s.execute("photo.rate", j(R"({"ids":[3],"rating":2})")));
  const fs::path side = dir / "IMG_3.xmp";
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string text = base::testing::read_file(side);
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    base::testing::write_file(side, text);
  };
  // Another program: the rating, a label and a keyword.
  edit("<xmp:Rating>2</xmp:Rating>",
       "<xmp:Rating>1</xmp:Rating>\n   <xmp:Label>Purple</xmp:Label>\n   <dc:subject>\n    <rdf:Bag>\n"
       "     <rdf:li>fromOther</rdf:li>\n    </rdf:Bag>\n   </dc:subject>");
  EXPECT_TRUE(s.take_outside_sidecar_changes().empty());
  ASSERT_TRUE(s.execute("photo.flag", j(R"({"ids":[3],"flag":"pick"})")));
  const auto* p = s.catalog.photo(P(3));
  EXPECT_EQ(p->rating, 1);
  EXPECT_EQ(p->label, ColorLabel::Purple);
  EXPECT_EQ(p->meta.keywords, std::vector<std::string>{"fromOther"});
  EXPECT_EQ(p->flag, catalog::model::Flag::Pick);
  auto x = meta::xmp::parse_xmp(base::testing::read_file(side));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->metadata.rating, 1);
  EXPECT_EQ(x->metadata.label, "Purple");
  EXPECT_EQ(x->metadata.keywords, std::vector<std::string>{"fromOther"});
  EXPECT_EQ(*x->first("zv:flag"), "pick");
  EXPECT_EQ(s.take_outside_sidecar_changes(), std::vector<PhotoId>{P(3)});
  EXPECT_TRUE(s.take_outside_sidecar_changes().empty());
  // The library takes it to disk too.
  EXPECT_TRUE(s.queued_ops.empty());

  // Both changed the rating: the library's wins; the label is the other's.
  edit("<xmp:Rating>1</xmp:Rating>", "<xmp:Rating>4</xmp:Rating>");
  edit("<xmp:Label>Purple</xmp:Label>", "<xmp:Label>Red</xmp:Label>");
  ASSERT_TRUE(s.execute("photo.rate", j(R"({"ids":[3],"rating":5})")));
  p = s.catalog.photo(P(3));
  EXPECT_EQ(p->rating, 5);
  EXPECT_EQ(p->label, ColorLabel::Red);
  // A sidecar nobody else touched is written as before, and nobody told.
  ASSERT_TRUE(s.execute("photo.rate", j(R"({"ids":[3],"rating":3})")));
  s.take_outside_sidecar_changes();
  ASSERT_TRUE(s.execute("photo.rate", j(R"({"ids":[3],"rating":2})")));
  EXPECT_TRUE(s.take_outside_sidecar_changes().empty());
}

// A sidecar written away from the session: the order holds what a save
// would write; a file another program changed since the session wrote it
// is left for the session (which reads it in); a failure names the file.
TEST_F(AutoWrite, AnOrderWritesWhatASaveWrites) {
  const auto owners = sidecar::StemOwners::among(s.catalog, {P(3), P(2)});
  catalog::testing::must(s.catalog, ops::SetRating{P(3), 4});
  auto order = s.sidecar_order(P(3), owners);
  ASSERT_TRUE(order) << order.error().message();
  EXPECT_FALSE(order->seen);
  auto done = sidecar::write_order(*order);
  ASSERT_FALSE(done.error) << *done.error;
  EXPECT_FALSE(done.outside);
  const fs::path side = dir / "IMG_3.xmp";
  EXPECT_EQ(done.path, side);
  EXPECT_EQ(base::testing::read_file(side), done.text);
  s.file_sidecar_write(std::move(done));
  auto x = meta::xmp::parse_xmp(base::testing::read_file(side));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->metadata.rating, 4);

  // Changed by another program since: nothing is written.
  order = s.sidecar_order(P(3), owners);
  ASSERT_TRUE(order && order->seen);
  const std::string theirs = base::testing::read_file(side) + " ";
  base::testing::write_file(side, theirs);
  done = sidecar::write_order(*order);
  EXPECT_TRUE(done.outside);
  EXPECT_FALSE(done.error);
  EXPECT_EQ(base::testing::read_file(side), theirs);

  fs::create_directory(dir / "IMG_1.JPG.xmp");
  order = s.sidecar_order(P(2), owners);
  ASSERT_TRUE(order);
  done = sidecar::write_order(*order);
  ASSERT_TRUE(done.error);
  EXPECT_EQ(done.error->rfind((dir / "IMG_1.JPG.xmp").string() + ": ", 0), 0u) << *done.error;
}


// The library folder's record of what was written into each sidecar: the
// last line of a path holds, with the two keyword lists as they were; a
// file with a line that does not read (cut short, or damaged), or that
// holds less than was written into it (cut at a line end), gives no
// record at all and is emptied; and a file grown far beyond one line a
// sidecar is rewritten at the opening.
TEST(SidecarStateFile, LastLineHoldsADamagedFileIsNotTrustedAndItIsCompacted) {
  base::testing::TempDir dir;
  auto state = [](std::uint64_t size) {
    return sidecar::SidecarState{1, 2, size, std::vector<std::uint64_t>(3, size), std::vector<std::string>{"a|b"},
                                 sidecar::KeywordLists{{"a", "b"}, {"a|b"}}};
  };
  const fs::path file = dir / std::string(sidecar::kStateFile);
  ASSERT_TRUE(sidecar::append_state(dir.path(), "/p/IMG_1.xmp", state(10)));
  ASSERT_TRUE(sidecar::append_state(dir.path(), "/p/IMG_2.xmp", state(20)));
  ASSERT_TRUE(sidecar::append_state(dir.path(), "/p/IMG_1.xmp", state(11)));
  const std::string whole = base::testing::read_file(file);
  auto got = sidecar::load_states(dir.path());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at("/p/IMG_1.xmp"), state(11));
  EXPECT_EQ(got.at("/p/IMG_2.xmp"), state(20));
  // A line of an earlier build, without the lists, still reads.
  auto old = sidecar::parse_state_line(
      R"({"path":"/p/a.xmp","hash":"00000000000000010000000000000002","size":3,"values":[],"keywords":["k"]})");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->second.keywords, std::vector<std::string>{"k"});
  EXPECT_FALSE(old->second.lists);

  // Cut at a line end: every line reads, but the last one written is gone.
  const std::string cut_at_line_end = whole.substr(0, whole.rfind('\n', whole.size() - 2) + 1);
  for (const std::string& damaged : {whole + whole.substr(0, 40), whole.substr(0, whole.size() / 2),
                                     "garbage\n" + whole, cut_at_line_end}) {
    // As written: the length and line count it was left with.
    base::testing::write_file(file, whole);
    ASSERT_EQ(sidecar::load_states(dir.path()).size(), 2u);
    base::testing::write_file(file, damaged);
    EXPECT_TRUE(sidecar::load_states(dir.path()).empty()) << damaged;
    EXPECT_EQ(base::testing::read_file(file), "");
  }

  base::testing::write_file(file, whole);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(sidecar::append_state(dir.path(), "/p/IMG_2.xmp", state(30 + i)));
  got = sidecar::load_states(dir.path());
  EXPECT_EQ(got.at("/p/IMG_2.xmp"), state(129));
  const std::string compacted = base::testing::read_file(file);
  EXPECT_EQ(std::count(compacted.begin(), compacted.end(), '\n'), 2);
  EXPECT_EQ(sidecar::load_states(dir.path()), got);
}

// OnDisk: a library folder and a folder of three photos (IMG_1.JPG …
// IMG_3.JPG) beside it, the second with a sidecar of rating 2.
struct OnDisk {
  base::testing::TempDir root;
  fs::path photos = root.path() / "photos";
  fs::path lib = root.path() / "lib";
  OnDisk() {
    fs::create_directories(photos);
    for (int i = 1; i <= 3; ++i) {
      base::testing::write_file(photos / ("IMG_" + std::to_string(i) + ".JPG"),
                                engine::testing::photo_text("2024-05-30T10:00:00", std::to_string(i)));
    }
    base::testing::write_file(
        photos / "IMG_2.xmp",
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
        "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\">"
        "<xmp:Rating>2</xmp:Rating></rdf:Description></rdf:RDF></x:xmpmeta>\n");
  }
  // edit: another program replaces `from` by `to` in the sidecar.
  static void edit(const fs::path& side, const std::string& from, const std::string& to) {
    std::string text = base::testing::read_file(side);
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from << " in " << text;
    text.replace(at, from.size(), to);
    base::testing::write_file(side, text);
  }
  void open(Session& s) const {
    s.prober = engine::testing::FakeProber{}.hook();
    ASSERT_TRUE(s.open_library(lib, false));
    s.auto_write_xmp = true;
  }
  // imported_and_rated: the library opened, the photos imported and
  // IMG_1.JPG (selected) rated `rating`.
  PhotoId imported_and_rated(Session& s, int rating) const {
    open(s);
    EXPECT_TRUE(engine::import::import_with(s, {photos.string()}, engine::import::ImportOptions{}));
    const PhotoId one = id_of(s, "IMG_1.JPG");
    s.selection = view::Selection::single(one);
    EXPECT_TRUE(s.execute("photo.rate", engine::testing::j(R"({"ids":[)" + std::to_string(one.value) +
                                                           R"(],"rating":)" + std::to_string(rating) + "}")));
    return one;
  }
  static PhotoId id_of(const Session& s, const std::string& name) {
    for (const auto& [id, p] : s.catalog.photos()) {
      if (p->file_name == name) return id;
    }
    return PhotoId{0};
  }
  static std::vector<std::string> keywords(const fs::path& side) {
    auto x = meta::xmp::parse_xmp(base::testing::read_file(side));
    return x ? x->metadata.keywords : std::vector<std::string>{"(unreadable)"};
  }
  static std::vector<std::string> hierarchy(const fs::path& side) {
    auto x = meta::xmp::parse_xmp(base::testing::read_file(side));
    return x ? x->metadata.hierarchical_keywords : std::vector<std::string>{"(unreadable)"};
  }
  static std::optional<std::string> title(const fs::path& side) {
    auto x = meta::xmp::parse_xmp(base::testing::read_file(side));
    return x ? x->metadata.title : std::optional<std::string>("(unreadable)");
  }
  static int rating(const fs::path& side) {
    auto x = meta::xmp::parse_xmp(base::testing::read_file(side));
    return x && x->metadata.rating ? *x->metadata.rating : -9;
  }
};

// element: the text of a property as a file writes it, from its start tag
// to its end tag (none when the file has none).
std::optional<std::string> element(const std::string& text, const std::string& name) {
  const std::size_t start = text.find("<" + name + ">");
  if (start == std::string::npos) return std::nullopt;
  const std::string end_tag = "</" + name + ">";
  const std::size_t end = text.find(end_tag, start);
  if (end == std::string::npos) return std::nullopt;
  return text.substr(start, end + end_tag.size() - start);
}

// A sidecar another program (exiftool) wrote with texts longer than the
// library keeps, a list of creators, a flat keyword holding "|", Windows'
// percentage rating and a position: the library reads the position and cuts
// the texts; after the user changes only the rating, every value the user
// did not change is in the file byte for byte as it was, the percentage
// follows the new rating, and the library reads the same again. A turn
// made in the program reaches the file as the photo's orientation, and
// turning it back takes that out.
TEST(SidecarsOfALibraryOnDisk, ValuesTheUserDidNotChangeStayAsTheFileHadThem) {
  if (!base::testing::has_tool("exiftool")) GTEST_SKIP() << "exiftool not installed";
  OnDisk d;
  const fs::path side = d.photos / "IMG_1.xmp";
  base::testing::write_file(d.root.path() / "title.txt", std::string(1500, 'T'));
  std::string caption;
  for (int i = 0; caption.size() < 71680; ++i) caption += "line " + std::to_string(i) + " of a long caption. ";
  caption.resize(71680);
  base::testing::write_file(d.root.path() / "caption.txt", caption);
  const std::string r = d.root.path().string();
  base::testing::run("exiftool -q -o '" + side.string() + "' '-XMP-dc:Title<=" + r + "/title.txt' '-XMP-dc:Description<=" +
                     r + "/caption.txt' -XMP-dc:Creator='Foreign Author' -XMP-dc:Creator='Second Author' " +
                     "'-XMP-dc:Subject=Rock|Pop' -XMP-microsoft:RatingPercent=50 -XMP-xmp:Rating=3 " +
                     "'-XMP-exif:GPSLatitude=38.7 N' '-XMP-exif:GPSLongitude=9.1 W' -XMP-photoshop:City=Lisbon");
  const std::string before = base::testing::read_file(side);
  ASSERT_TRUE(element(before, "dc:title")) << before.substr(0, 2000);
  Session s;
  d.open(s);
  ASSERT_TRUE(engine::import::import_with(s, {d.photos.string()}, engine::import::ImportOptions{}));
  const PhotoId one = OnDisk::id_of(s, "IMG_1.JPG");
  s.selection = view::Selection::single(one);
  const auto* p = s.catalog.photo(one);
  EXPECT_EQ(p->meta.title, std::string(1000, 'T'));
  EXPECT_EQ(p->meta.caption.str().size(), 65536u);
  EXPECT_EQ(p->meta.creator, "Foreign Author; Second Author");
  EXPECT_EQ(p->meta.keywords, std::vector<std::string>{"Rock|Pop"});
  EXPECT_EQ(p->rating, 3);
  ASSERT_TRUE(p->meta.gps);
  EXPECT_NEAR(p->meta.gps->first, 38.7, 1e-9);
  EXPECT_NEAR(p->meta.gps->second, -9.1, 1e-9);

  const std::string ids = R"({"ids":[)" + std::to_string(one.value) + "]";
  ASSERT_TRUE(s.execute("photo.rate", j(ids + R"(,"rating":5})")));
  const std::string after = base::testing::read_file(side);
  for (const char* name : {"dc:title", "dc:description", "dc:creator", "dc:subject", "exif:GPSLatitude",
                           "exif:GPSLongitude", "photoshop:City"}) {
    EXPECT_EQ(element(after, name), element(before, name)) << name;
  }
  EXPECT_FALSE(element(after, "lr:hierarchicalSubject") && !has(*element(after, "lr:hierarchicalSubject"), "Rock|Pop"));
  EXPECT_EQ(OnDisk::rating(side), 5);
  EXPECT_EQ(base::testing::run("exiftool -s -s -s -XMP-microsoft:RatingPercent '" + side.string() + "'"), "99\n");
  // Read again, the file says what the library holds.
  const auto held = *s.catalog.photo(one);
  ASSERT_TRUE(s.execute("photo.readMetadataFromFile", j(ids + "}")));
  EXPECT_EQ(s.catalog.photo(one)->meta, held.meta);

  ASSERT_TRUE(s.execute("photo.rotateRight", j(ids + "}")));
  EXPECT_EQ(base::testing::run("exiftool -s -s -s -n -XMP-tiff:Orientation '" + side.string() + "'"), "6\n");
  ASSERT_TRUE(s.execute("photo.rotateLeft", j(ids + "}")));
  EXPECT_EQ(base::testing::run("exiftool -s -s -s -n -XMP-tiff:Orientation '" + side.string() + "'"), "");
}

// A label another program names in its own words (Lila) stays as it wrote
// it while the library holds that colour; one of a name the library does
// not read (an earlier build's own "To Print") is written by the colour's
// name.
TEST(SidecarWrite, ALabelInAnotherProgramsWordsStays) {
  base::testing::TempDir dir;
  const fs::path side = dir / "IMG_1.xmp";
  catalog::Catalog c;
  auto p = photo_at(1, dir / "IMG_1.JPG");
  p.label = ColorLabel::Purple;
  for (const auto& [word, stays] : {std::pair{"Lila", true}, std::pair{"To Print", false}}) {
    SCOPED_TRACE(word);
    base::testing::write_file(side, packet("", std::string(R"(xmp:Rating="1" xmp:Label=")") + word + "\""));
    auto out = sidecar::sidecar_contents(side, sidecar::sidecar_packet_with(p, c, false), "now");
    ASSERT_TRUE(out && out->merged);
    auto x = meta::xmp::parse_xmp(out->text);
    ASSERT_TRUE(x);
    EXPECT_EQ(x->metadata.label, stays ? word : "Purple");
  }
}

// Another program's sidecar with both keyword lists, a flat keyword
// holding a "|" among them (dc:subject Rock|Pop, Orte, Köln and the
// hierarchy Orte|Köln): a rating leaves both lists as they were, byte for
// byte; a keyword added leaves Rock|Pop one flat keyword of dc:subject, and
// the library reads back what it holds.
TEST(SidecarWrite, KeywordListsTheLibraryDidNotChangeStay) {
  base::testing::TempDir dir;
  const fs::path side = dir / "IMG_1.xmp";
  const std::string before = packet(bag("dc:subject", {"Rock|Pop", "Orte", "Köln"}) +
                                    bag("lr:hierarchicalSubject", {"Orte|Köln"}), R"(xmp:Rating="1")");
  catalog::Catalog c;
  auto p = photo_at(1, dir / "IMG_1.JPG");
  auto read = sidecar::parse_sidecar(before, crs::Target::rendered());
  ASSERT_TRUE(read && read->keywords);
  p.meta.keywords = *read->keywords;
  struct Row {
    const char* what;
    std::vector<std::string> added;
    bool same;
  } rows[] = {{"rated", {}, true}, {"a keyword added", {"Neu"}, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    base::testing::write_file(side, before);
    auto q = p;
    q.rating = 4;
    for (const auto& k : row.added) q.meta.keywords.push_back(k);
    auto out = sidecar::sidecar_contents(side, sidecar::sidecar_packet_with(q, c, false), "now");
    ASSERT_TRUE(out && out->merged);
    if (row.same) {
      for (const char* name : {"dc:subject", "lr:hierarchicalSubject"}) EXPECT_EQ(element(out->text, name), element(before, name)) << name;
    }
    auto x = meta::xmp::parse_xmp(out->text);
    ASSERT_TRUE(x);
    EXPECT_TRUE(std::find(x->metadata.keywords.begin(), x->metadata.keywords.end(), "Rock|Pop") != x->metadata.keywords.end());
    EXPECT_TRUE(std::find(x->metadata.keywords.begin(), x->metadata.keywords.end(), "Pop") == x->metadata.keywords.end());
    auto back = sidecar::parse_sidecar(out->text, crs::Target::rendered());
    ASSERT_TRUE(back && back->keywords);
    EXPECT_EQ(*back->keywords, q.meta.keywords);
  }
}

// Sidecars in other programs' forms, the photo rated once in the library:
// what the user did not change is in the file as it was. Flat keywords
// without a hierarchy (one of them a level name), a title in three
// languages, a position in degrees, minutes and seconds
// south and west, a reject with Windows' 1 %; and values the library reads
// as nothing (an empty caption and city, keywords given by an RDF node
// reference), which a rewrite does not take out.
TEST(SidecarsOfALibraryOnDisk, AnotherProgramsFormsStayAfterOneChange) {
  if (!base::testing::has_tool("exiftool")) GTEST_SKIP() << "exiftool not installed";
  OnDisk d;
  const fs::path two = d.photos / "IMG_2.xmp", three = d.photos / "IMG_3.xmp";
  fs::remove(two);
  base::testing::run("exiftool -q -o '" + two.string() +
                     "' -XMP-dc:Title=Harbour -XMP-dc:Title-de=Hafen -XMP-dc:Title-fr=Port "
                     "'-XMP-dc:Subject=Places|Sydney' -XMP-dc:Subject=alpha "
                     "'-XMP-exif:GPSLatitude=33 51 54.36 S' '-XMP-exif:GPSLongitude=151 12 36.12 W' "
                     "-XMP-xmp:Rating=-1 -XMP-microsoft:RatingPercent=1");
  base::testing::write_file(
      three,
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\">\n"
      "<rdf:Bag rdf:nodeID=\"k\"><rdf:li>nodeID</rdf:li><rdf:li>test</rdf:li></rdf:Bag>\n"
      "<rdf:Description rdf:about=\"\"><dc:subject rdf:nodeID=\"k\" />\n"
      "<dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\"></rdf:li></rdf:Alt></dc:description>\n"
      "<photoshop:City></photoshop:City></rdf:Description></rdf:RDF></x:xmpmeta>\n");
  struct Case {
    fs::path side;
    std::vector<std::string> same;  // elements written as they were
    std::vector<std::string> parts;  // texts still in the file
  } cases[] = {
      {two, {"dc:title", "dc:subject", "exif:GPSLatitude", "exif:GPSLongitude"}, {}},
      {three, {"dc:description", "photoshop:City"}, {"<dc:subject rdf:nodeID=\"k\" />"}},
  };
  std::map<fs::path, std::string> before;
  for (const auto& c : cases) before[c.side] = base::testing::read_file(c.side);
  Session s;
  d.open(s);
  ASSERT_TRUE(engine::import::import_with(s, {d.photos.string()}, engine::import::ImportOptions{}));
  const PhotoId photo_two = OnDisk::id_of(s, "IMG_2.JPG");
  const auto* p = s.catalog.photo(photo_two);
  EXPECT_EQ(p->meta.title, "Harbour");
  EXPECT_EQ(p->meta.keywords, (std::vector<std::string>{"Places|Sydney", "alpha"}));
  EXPECT_EQ(p->flag, catalog::model::Flag::Reject);
  ASSERT_TRUE(p->meta.gps);
  EXPECT_NEAR(p->meta.gps->first, -(33 + 51 / 60.0 + 54.36 / 3600), 1e-6);
  EXPECT_NEAR(p->meta.gps->second, -(151 + 12 / 60.0 + 36.12 / 3600), 1e-6);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side.filename().string());
    const PhotoId id = OnDisk::id_of(s, c.side.stem().string() + ".JPG");
    s.selection = view::Selection::single(id);
    ASSERT_TRUE(s.execute("photo.rate", j(R"({"ids":[)" + std::to_string(id.value) + R"(],"rating":3})")));
    const std::string after = base::testing::read_file(c.side);
    EXPECT_EQ(OnDisk::rating(c.side), 3);
    for (const auto& name : c.same) {
      EXPECT_TRUE(element(before[c.side], name)) << name;
      EXPECT_EQ(element(after, name), element(before[c.side], name)) << name;
    }
    for (const auto& part : c.parts) EXPECT_TRUE(has(after, part)) << part << " in " << after;
    EXPECT_FALSE(has(after, "lr:hierarchicalSubject")) << after;
  }
  EXPECT_EQ(base::testing::run("exiftool -s -s -s -XMP-microsoft:RatingPercent '" + two.string() + "'"), "50\n");
}

// The sidecars of the corpus (Camera Raw, Lightroom, digiKam, exiftool's
// test files and others), each beside a photo that is rated once: exiftool
// reads every property of each as before, but the rating (and its Windows
// mirror), the photo's capture date and the program's own.
TEST(SidecarsOfALibraryOnDisk, CorpusSidecarsKeepWhatARatingDidNotTouch) {
  if (!base::testing::has_tool("exiftool")) GTEST_SKIP() << "exiftool not installed";
  const fs::path corpus = base::testing::corpus_dir() / "xmp";
  OV_SKIP_WITHOUT_CORPUS(corpus);
  std::vector<fs::path> sources;
  for (const auto& e : fs::directory_iterator(corpus)) {
    if (e.path().extension() == ".xmp") sources.push_back(e.path());
  }
  std::sort(sources.begin(), sources.end());
  ASSERT_FALSE(sources.empty());
  OnDisk d;
  std::vector<fs::path> sides;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::string stem = "C_" + std::to_string(i);
    base::testing::write_file(d.photos / (stem + ".JPG"), engine::testing::photo_text("2024-05-30T10:00:00", stem));
    sides.push_back(d.photos / (stem + ".xmp"));
    base::testing::write_file(sides.back(), base::testing::read_file(sources[i]));
  }
  auto listing = [](const std::vector<fs::path>& files) {
    std::string command = "exiftool -j -G1 -a -struct -n -XMP:all";
    for (const auto& f : files) command += " '" + f.string() + "'";
    auto v = json::parse(base::testing::run(command));
    EXPECT_TRUE(v && v->is_array());
    return v ? *v : json::Value();
  };
  const json::Value before = listing(sides);
  Session s;
  d.open(s);
  ASSERT_TRUE(engine::import::import_with(s, {d.photos.string()}, engine::import::ImportOptions{}));
  for (const auto& side : sides) {
    const PhotoId id = OnDisk::id_of(s, side.stem().string() + ".JPG");
    s.selection = view::Selection::single(id);
    ASSERT_TRUE(s.execute("photo.rate", j(R"({"ids":[)" + std::to_string(id.value) + R"(],"rating":2})")));
  }
  const json::Value after = listing(sides);
  ASSERT_EQ(after.as_array().size(), sources.size());
  auto ignored = [](const std::string& key) {
    for (const char* k : {"SourceFile", "XMP-x:XMPToolkit", "XMP-xmp:Rating", "XMP-microsoft:RatingPercent",
                          "XMP-exif:DateTimeOriginal", "XMP-photoshop:DateCreated"}) {
      if (key == k) return true;
    }
    return key.starts_with("XMP-zv:");
  };
  for (std::size_t i = 0; i < sources.size(); ++i) {
    SCOPED_TRACE(sources[i].filename().string());
    const auto& was = before.as_array()[i].as_object();
    const auto& now = after.as_array()[i].as_object();
    for (const auto& [key, value] : was) {
      if (ignored(key)) continue;
      const json::Value* then = after.as_array()[i].find(key);
      EXPECT_TRUE(then && *then == value) << key << " was " << json::to_text(value) << ", now "
                                          << (then ? json::to_text(*then) : "gone");
    }
    for (const auto& [key, value] : now) {
      if (!ignored(key)) {
        EXPECT_TRUE(before.as_array()[i].find(key)) << key << " added: " << json::to_text(value);
      }
    }
  }
}

// Another program edits sidecars of a library on disk, across restarts:
// what it changed is read in before the next write, even when the sidecar
// was written by an earlier run (a) or came with the photo (b); keywords
// that both changed are merged (c); a value both changed to different
// values keeps the user's newer one, and the photo is named for it.
TEST(SidecarsOfALibraryOnDisk, OutsideChangesSurviveRestartsAndMerge) {
  OnDisk d;
  const fs::path& photos = d.photos;
  const fs::path& lib = d.lib;
  auto edit = &OnDisk::edit;
  auto open = [&](Session& s) { d.open(s); };
  auto id_of = &OnDisk::id_of;
  auto keywords = &OnDisk::keywords;
  {
    Session s;
    open(s);
    ASSERT_TRUE(engine::import::import_with(s, {photos.string()}, engine::import::ImportOptions{}));
    ASSERT_EQ(s.catalog.photo(id_of(s, "IMG_2.JPG"))->rating, 2);
    s.selection = view::Selection::single(id_of(s, "IMG_1.JPG"));
    ASSERT_TRUE(s.execute("photo.rate", j(R"({"ids":[)" + std::to_string(id_of(s, "IMG_1.JPG").value) +
                                              R"(],"rating":3})")));
    ASSERT_TRUE(s.execute("photo.setMeta", j(R"({"ids":[)" + std::to_string(id_of(s, "IMG_3.JPG").value) +
                                                 R"(],"addKeywords":["first"]})")));
  }
  // Quit; the other program edits.
  edit(photos / "IMG_1.xmp", "<xmp:Rating>3</xmp:Rating>",
       "<xmp:Rating>1</xmp:Rating>\n   <xmp:Label>Purple</xmp:Label>");
  edit(photos / "IMG_2.xmp", "<xmp:Rating>2</xmp:Rating>", "<xmp:Rating>4</xmp:Rating>");
  edit(photos / "IMG_3.xmp", "<rdf:li>first</rdf:li>", "<rdf:li>first</rdf:li>\n     <rdf:li>fromOther</rdf:li>");
  {
    Session s;
    open(s);
    const PhotoId one = id_of(s, "IMG_1.JPG"), two = id_of(s, "IMG_2.JPG"), three = id_of(s, "IMG_3.JPG");
    s.selection = view::Selection::single(one);
    ASSERT_TRUE(s.execute("photo.flag", j(R"({"ids":[)" + std::to_string(one.value) + "," + std::to_string(two.value) +
                                              R"(],"flag":"pick"})")));
    ASSERT_TRUE(s.execute("photo.setMeta", j(R"({"ids":[)" + std::to_string(three.value) +
                                                 R"(],"addKeywords":["mine"]})")));
    // (a) and (b): the other program's values, in the library and the file.
    EXPECT_EQ(s.catalog.photo(one)->rating, 1);
    EXPECT_EQ(s.catalog.photo(one)->label, ColorLabel::Purple);
    EXPECT_EQ(s.catalog.photo(two)->rating, 4);
    for (const char* name : {"IMG_1.xmp", "IMG_2.xmp"}) {
      auto x = meta::xmp::parse_xmp(base::testing::read_file(photos / name));
      ASSERT_TRUE(x) << name;
      EXPECT_EQ(x->metadata.rating, std::string(name) == "IMG_1.xmp" ? 1 : 4) << name;
      EXPECT_EQ(*x->first("zv:flag"), "pick") << name;
    }
    // (c): both keyword sets.
    EXPECT_EQ(s.catalog.photo(three)->meta.keywords, (std::vector<std::string>{"first", "mine", "fromOther"}));
    EXPECT_EQ(keywords(photos / "IMG_3.xmp"), (std::vector<std::string>{"first", "mine", "fromOther"}));
    EXPECT_TRUE(s.take_outside_sidecar_losses().empty());
    EXPECT_EQ(s.take_outside_sidecar_changes().size(), 3u);
  }
  // Both change the rating: the user's newer value stays, the photo named.
  edit(photos / "IMG_1.xmp", "<xmp:Rating>1</xmp:Rating>", "<xmp:Rating>2</xmp:Rating>");
  {
    Session s;
    open(s);
    const PhotoId one = id_of(s, "IMG_1.JPG");
    s.selection = view::Selection::single(one);
    ASSERT_TRUE(s.execute("photo.rate", j(R"({"ids":[)" + std::to_string(one.value) + R"(],"rating":5})")));
    EXPECT_EQ(s.catalog.photo(one)->rating, 5);
    EXPECT_EQ(meta::xmp::parse_xmp(base::testing::read_file(photos / "IMG_1.xmp"))->metadata.rating, 5);
    EXPECT_EQ(s.take_outside_sidecar_losses(), std::vector<PhotoId>{one});
    // A sidecar nobody else touched: nobody told.
    ASSERT_TRUE(s.execute("photo.rate", j(R"({"ids":[)" + std::to_string(one.value) + R"(],"rating":4})")));
    EXPECT_TRUE(s.take_outside_sidecar_losses().empty());
    EXPECT_TRUE(s.take_outside_sidecar_changes().empty());
  }
  // The record of what was written is one line a write, whole.
  const std::string state = base::testing::read_file(lib / std::string(sidecar::kStateFile));
  EXPECT_NE(state.find((photos / "IMG_2.xmp").string()), std::string::npos);
  for (std::size_t at = 0, nl; (nl = state.find('\n', at)) != std::string::npos; at = nl + 1) {
    EXPECT_TRUE(sidecar::parse_state_line(std::string_view(state).substr(at, nl - at))) << state.substr(at, nl - at);
  }
}

// Another program takes a keyword out of dc:subject (lr:hierarchicalSubject
// still names it) and clears the rating and the title, with exiftool as a
// user would; the next write keeps all of that out of the library and the
// file, whether the library folder's record of what was written there is
// kept, removed, cut in half or cut at a line end. A title the user set in
// this session stays the user's, and the photo is named for it. Without a
// trustworthy record the photo is named as compared with the library.
TEST(SidecarsOfALibraryOnDisk, WhatAnotherProgramTookOutStaysOut) {
  if (!base::testing::has_tool("exiftool")) GTEST_SKIP() << "exiftool not installed";
  enum class Record { kept, removed, cut, cut_at_line_end };
  const struct {
    Record record;
    bool title_here;
  } cases[] = {{Record::kept, false}, {Record::kept, true},  {Record::removed, false},
               {Record::removed, true}, {Record::cut, false}, {Record::cut_at_line_end, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.record) * 2 + c.title_here);
    OnDisk d;
    const fs::path side = d.photos / "IMG_1.xmp";
    const fs::path record = d.lib / std::string(sidecar::kStateFile);
    auto ids = [](PhotoId id) { return std::string(R"({"ids":[)") + std::to_string(id.value) + "]"; };
    {
      Session s;
      const PhotoId one = d.imported_and_rated(s, 3);
      ASSERT_TRUE(s.execute("photo.setMeta", j(ids(one) + R"(,"title":"Dawn","addKeywords":["k1","k2"]})")));
      ASSERT_EQ(OnDisk::keywords(side), (std::vector<std::string>{"k1", "k2"}));
      ASSERT_EQ(OnDisk::hierarchy(side), (std::vector<std::string>{"k1", "k2"}));
    }
    base::testing::run("exiftool -q -overwrite_original -XMP-dc:Subject-=k1 -XMP-xmp:Rating= -XMP-dc:Title= '" +
                       side.string() + "'");
    ASSERT_EQ(OnDisk::keywords(side), std::vector<std::string>{"k2"});
    ASSERT_EQ(OnDisk::hierarchy(side), (std::vector<std::string>{"k1", "k2"}));
    ASSERT_EQ(OnDisk::rating(side), -9);
    if (c.record == Record::removed) fs::remove(record);
    if (c.record == Record::cut) {
      const std::string text = base::testing::read_file(record);
      ASSERT_NE(text[text.size() / 2 - 1], '\n');
      base::testing::write_file(record, text.substr(0, text.size() / 2));
    }
    if (c.record == Record::cut_at_line_end) {
      // The last record written (the title and the keywords) gone.
      const std::string text = base::testing::read_file(record);
      base::testing::write_file(record, text.substr(0, text.rfind('\n', text.size() - 2) + 1));
    }
    Session s;
    d.open(s);
    const PhotoId one = OnDisk::id_of(s, "IMG_1.JPG");
    s.selection = view::Selection::single(one);
    if (c.title_here) {
      ASSERT_TRUE(s.execute("photo.setMeta", j(ids(one) + R"(,"title":"Mine"})")));
    } else {
      ASSERT_TRUE(s.execute("photo.flag", j(ids(one) + R"(,"flag":"pick"})")));
    }
    const auto* p = s.catalog.photo(one);
    EXPECT_EQ(p->meta.keywords, std::vector<std::string>{"k2"});
    EXPECT_EQ(p->rating, 0);
    EXPECT_EQ(p->meta.title, c.title_here ? "Mine" : "");
    EXPECT_EQ(p->flag, c.title_here ? catalog::model::Flag::None : catalog::model::Flag::Pick);
    EXPECT_EQ(OnDisk::keywords(side), std::vector<std::string>{"k2"});
    EXPECT_EQ(OnDisk::hierarchy(side), std::vector<std::string>{"k2"});
    EXPECT_EQ(OnDisk::rating(side), 0);
    EXPECT_EQ(OnDisk::title(side), c.title_here ? std::optional<std::string>("Mine") : std::nullopt);
    const std::vector<PhotoId> named{one}, none;
    const bool recorded = c.record == Record::kept;
    EXPECT_EQ(s.take_outside_sidecar_changes(), recorded ? named : none);
    EXPECT_EQ(s.take_outside_sidecar_losses(), recorded && c.title_here ? named : none);
    EXPECT_EQ(s.take_unrecorded_sidecars(), recorded ? none : named);
    // A sidecar the program never wrote, without a record, is merged as
    // ever: the library's values replace the ones it has.
    const PhotoId two = OnDisk::id_of(s, "IMG_2.JPG");
    if (!recorded) {
      OnDisk::edit(d.photos / "IMG_2.xmp", "<xmp:Rating>2</xmp:Rating>", "<xmp:Rating>1</xmp:Rating>");
      ASSERT_TRUE(s.execute("photo.flag", j(ids(two) + R"(,"flag":"reject"})")));
      EXPECT_EQ(s.catalog.photo(two)->rating, 2);
      EXPECT_TRUE(s.take_unrecorded_sidecars().empty());
    }
  }
}

// While the library is open: one write puts a title, a caption, two
// keywords, a rating and a label into a sidecar; right after it another
// program (exiftool, as a user would run it) adds or takes out keywords,
// changes or clears the texts, the rating and the label. The next edit
// (a flag) keeps every one of those changes, in the library and in the
// file: a value this run wrote that the other program took out stays out,
// a field it cleared stays cleared, and the photo is named as changed
// elsewhere, with nothing of it lost. Only a file that shows none of the
// last write's values (every one back as it was before the write, as a
// program that read the file before the write and saved it after) is taken
// as written over an older read: the library's newer values are written
// again, and the photo is named for that.
TEST(SidecarsOfALibraryOnDisk, WhatAnotherProgramChangesWhileOpenStays) {
  if (!base::testing::has_tool("exiftool")) GTEST_SKIP() << "exiftool not installed";
  using Keywords = std::vector<std::string>;
  const struct Row {
    const char* what;
    const char* exiftool;
    Keywords keywords{"k1", "k2"};
    std::string title = "mine0";
    std::string caption = "cap0";
    int rating = 3;
    std::optional<ColorLabel> label = ColorLabel::Red;
  } rows[] = {
      {"a keyword taken out", "-XMP-dc:Subject-=k1", {"k2"}},
      {"a keyword put in", "-XMP-dc:Subject+=fromOther", {"k1", "k2", "fromOther"}},
      {"a keyword out, another in, a label", "-XMP-dc:Subject-=k1 -XMP-dc:Subject+=fromOther -XMP-xmp:Label=Purple",
       {"k2", "fromOther"}, "mine0", "cap0", 3, ColorLabel::Purple},
      {"every keyword taken out", "-XMP-dc:Subject=", {}},
      {"the title changed", "-XMP-dc:Title=theirs", {"k1", "k2"}, "theirs"},
      {"the title cleared", "-XMP-dc:Title=", {"k1", "k2"}, ""},
      {"the caption cleared", "-XMP-dc:Description=", {"k1", "k2"}, "mine0", ""},
      {"the rating changed", "-XMP-xmp:Rating=5", {"k1", "k2"}, "mine0", "cap0", 5},
      {"the rating cleared", "-XMP-xmp:Rating=", {"k1", "k2"}, "mine0", "cap0", 0},
      {"the label changed", "-XMP-xmp:Label=Purple", {"k1", "k2"}, "mine0", "cap0", 3, ColorLabel::Purple},
      {"the label cleared", "-XMP-xmp:Label=", {"k1", "k2"}, "mine0", "cap0", 3, std::nullopt},
      {"rating, title and keywords cleared", "-XMP-xmp:Rating= -XMP-dc:Title= -XMP-dc:Subject=", {}, "", "cap0", 0},
  };
  auto ids = [](PhotoId id) { return std::string(R"({"ids":[)") + std::to_string(id.value) + "]"; };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    OnDisk d;
    const fs::path side = d.photos / "IMG_1.xmp";
    Session s;
    const PhotoId one = d.imported_and_rated(s, 1);
    // One write carries them all over the sidecar as it was.
    s.auto_write_xmp = false;
    ASSERT_TRUE(s.execute("photo.rate", j(ids(one) + R"(,"rating":3})")));
    ASSERT_TRUE(s.execute("photo.label", j(ids(one) + R"(,"label":"red"})")));
    s.auto_write_xmp = true;
    ASSERT_TRUE(s.execute("photo.setMeta",
                          j(ids(one) + R"(,"title":"mine0","caption":"cap0","addKeywords":["k1","k2"]})")));
    ASSERT_EQ(OnDisk::keywords(side), (Keywords{"k1", "k2"}));
    ASSERT_EQ(OnDisk::rating(side), 3);
    base::testing::run(std::string("exiftool -q -overwrite_original ") + row.exiftool + " '" + side.string() + "'");
    ASSERT_TRUE(s.execute("photo.flag", j(ids(one) + R"(,"flag":"pick"})")));
    const auto* p = s.catalog.photo(one);
    EXPECT_EQ(p->meta.keywords, row.keywords);
    EXPECT_EQ(p->meta.title, row.title);
    EXPECT_EQ(p->meta.caption.str(), row.caption);
    EXPECT_EQ(p->rating, row.rating);
    EXPECT_EQ(p->label, row.label);
    EXPECT_EQ(p->flag, catalog::model::Flag::Pick);
    auto x = meta::xmp::parse_xmp(base::testing::read_file(side));
    ASSERT_TRUE(x);
    EXPECT_EQ(x->metadata.hierarchical_keywords, row.keywords);
    EXPECT_EQ(x->metadata.title.value_or(""), row.title);
    EXPECT_EQ(x->metadata.caption.value_or(""), row.caption);
    EXPECT_EQ(x->metadata.rating.value_or(0), row.rating);
    EXPECT_EQ(x->metadata.label.value_or(""), row.label ? s.catalog.label_name(*row.label) : "");
    EXPECT_EQ(*x->first("zv:flag"), "pick");
    EXPECT_EQ(s.take_outside_sidecar_changes(), std::vector<PhotoId>{one});
    EXPECT_TRUE(s.take_outside_sidecar_losses().empty());
  }

  // A write of the rating alone, and the file put back as it was before it
  // (a program that read it before the write): the newer rating is
  // written again, and the user told.
  OnDisk d;
  const fs::path side = d.photos / "IMG_1.xmp";
  Session s;
  const PhotoId one = d.imported_and_rated(s, 1);
  const std::string older = base::testing::read_file(side);
  ASSERT_TRUE(s.execute("photo.rate", j(ids(one) + R"(,"rating":4})")));
  base::testing::write_file(side, older);
  ASSERT_TRUE(s.execute("photo.flag", j(ids(one) + R"(,"flag":"pick"})")));
  EXPECT_EQ(s.catalog.photo(one)->rating, 4);
  EXPECT_EQ(OnDisk::rating(side), 4);
  EXPECT_TRUE(s.take_outside_sidecar_changes().empty());
  EXPECT_EQ(s.take_outside_sidecar_losses(), std::vector<PhotoId>{one});
}

// A write that puts keywords, a title and a rating into a sidecar which
// held none of them (the program's own earlier write), and another program
// that clears or replaces all of them a second later (exiftool, as a user
// runs it): that is the other program's change, although the file now
// shows none of the last write's values. The next edit keeps the change in
// the library and the file, and says only that it was taken in: nothing
// was changed here since, so nothing is said to be kept over it.
TEST(SidecarsOfALibraryOnDisk, ValuesClearedOrReplacedRightAfterAWriteAreTheOtherPrograms) {
  if (!base::testing::has_tool("exiftool")) GTEST_SKIP() << "exiftool not installed";
  using Keywords = std::vector<std::string>;
  const struct Row {
    const char* what;
    const char* exiftool;
    std::string title;
    Keywords keywords;
    int rating;
  } rows[] = {
      {"title, both keyword lists and the rating cleared",
       "-XMP-dc:Title= -XMP-dc:Subject= -XMP-lr:HierarchicalSubject= -XMP-xmp:Rating=", "", {}, 0},
      {"title and both keyword lists cleared", "-XMP-dc:Title= -XMP-dc:Subject= -XMP-lr:HierarchicalSubject=", "", {}, 3},
      {"title and both keyword lists replaced",
       "-XMP-dc:Title=theirs -XMP-dc:Subject=theirs -XMP-lr:HierarchicalSubject=theirs", "theirs", {"theirs"}, 3},
  };
  auto ids = [](PhotoId id) { return std::string(R"({"ids":[)") + std::to_string(id.value) + "]"; };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    OnDisk d;
    const fs::path side = d.photos / "IMG_1.xmp";
    Session s;
    const PhotoId one = d.imported_and_rated(s, 3);
    ASSERT_TRUE(s.execute("photo.setMeta", j(ids(one) + R"(,"title":"mine0","addKeywords":["k1","k2"]})")));
    ASSERT_EQ(OnDisk::keywords(side), (Keywords{"k1", "k2"}));
    base::testing::run(std::string("exiftool -q -overwrite_original ") + row.exiftool + " '" + side.string() + "'");
    ASSERT_TRUE(s.execute("photo.flag", j(ids(one) + R"(,"flag":"pick"})")));
    const auto* p = s.catalog.photo(one);
    EXPECT_EQ(p->meta.title, row.title);
    EXPECT_EQ(p->meta.keywords, row.keywords);
    EXPECT_EQ(p->rating, row.rating);
    EXPECT_EQ(OnDisk::title(side).value_or(""), row.title);
    EXPECT_EQ(OnDisk::hierarchy(side), row.keywords);
    EXPECT_EQ(OnDisk::keywords(side), row.keywords);
    EXPECT_EQ(OnDisk::rating(side), row.rating);
    EXPECT_EQ(s.take_outside_sidecar_changes(), std::vector<PhotoId>{one});
    EXPECT_TRUE(s.take_outside_sidecar_losses().empty());
  }
}

// A sidecar that moves with its photo (a rename, its undo, the photo's
// folder renamed) keeps the record of what it holds, across a restart too,
// so that another program's later change to it is still read in before the
// next write. A sidecar read into the library (Read Metadata from File)
// becomes the base later changes are told from: a value taken from it is
// no loss when the user changes it again, and a keyword the other program
// removed that the user gives back stays.
TEST(SidecarsOfALibraryOnDisk, TheRecordFollowsMovesAndReads) {
  OnDisk d;
  auto ids = [](PhotoId id) { return std::string(R"({"ids":[)") + std::to_string(id.value) + "]"; };
  // outside_rating: another program rates the sidecar `to` (it held
  // `from`); the next write keeps that rating in the library and the file.
  auto outside_rating_kept = [&](Session& s, PhotoId id, const fs::path& side, int from, int to) {
    OnDisk::edit(side, "<xmp:Rating>" + std::to_string(from) + "</xmp:Rating>",
                 "<xmp:Rating>" + std::to_string(to) + "</xmp:Rating>");
    const std::string flag = s.catalog.photo(id)->flag == catalog::model::Flag::Pick ? "none" : "pick";
    ASSERT_TRUE(s.execute("photo.flag", j(ids(id) + R"(,"flag":")" + flag + "\"}")));
    EXPECT_EQ(s.catalog.photo(id)->rating, to) << side;
    EXPECT_EQ(OnDisk::rating(side), to) << side;
  };
  {
    Session s;
    const PhotoId one = d.imported_and_rated(s, 3);
    ASSERT_TRUE(s.execute("photo.rename", j(ids(one) + R"(,"template":"Trip"})")));
    ASSERT_TRUE(fs::exists(d.photos / "Trip.xmp"));
    outside_rating_kept(s, one, d.photos / "Trip.xmp", 3, 1);
    // Renamed and the rename undone: the record went there and back.
    ASSERT_TRUE(s.execute("photo.rename", j(ids(one) + R"(,"template":"Away"})")));
    ASSERT_TRUE(s.execute("edit.undo", j("{}")));
    ASSERT_TRUE(fs::exists(d.photos / "Trip.xmp"));
    outside_rating_kept(s, one, d.photos / "Trip.xmp", 1, 2);
  }
  {
    // After a restart, and after the photo's folder was renamed.
    Session s;
    d.open(s);
    const PhotoId one = OnDisk::id_of(s, "Trip.JPG");
    s.selection = view::Selection::single(one);
    outside_rating_kept(s, one, d.photos / "Trip.xmp", 2, 4);
    ASSERT_TRUE(s.execute("folder.rename", j(R"({"path":")" + d.photos.string() + R"(","name":"Holiday"})")));
    const fs::path holiday = d.root.path() / "Holiday";
    ASSERT_TRUE(fs::exists(holiday / "Trip.xmp"));
    outside_rating_kept(s, one, holiday / "Trip.xmp", 4, 5);
    EXPECT_TRUE(s.take_outside_sidecar_losses().empty());
  }
  const fs::path holiday = d.root.path() / "Holiday";
  {
    Session s;
    d.open(s);
    const PhotoId two = OnDisk::id_of(s, "IMG_2.JPG"), three = OnDisk::id_of(s, "IMG_3.JPG");
    s.selection = view::Selection::single(two);
    ASSERT_TRUE(s.execute("photo.rate", j(ids(two) + R"(,"rating":3})")));
    ASSERT_TRUE(s.execute("photo.setMeta", j(ids(three) + R"(,"addKeywords":["kept","given back"]})")));
    // Another program rates one and takes a keyword off the other; the
    // user reads both in from their sidecars.
    OnDisk::edit(holiday / "IMG_2.xmp", "<xmp:Rating>3</xmp:Rating>", "<xmp:Rating>4</xmp:Rating>");
    for (int list = 0; list < 2; ++list) {  // dc:subject and lr:hierarchicalSubject
      OnDisk::edit(holiday / "IMG_3.xmp", "<rdf:li>given back</rdf:li>", "");
    }
    ASSERT_TRUE(s.execute("photo.readMetadataFromFile",
                          j(R"({"ids":[)" + std::to_string(two.value) + "," + std::to_string(three.value) + "]}")));
    ASSERT_EQ(s.catalog.photo(two)->rating, 4);
    ASSERT_EQ(s.catalog.photo(three)->meta.keywords, std::vector<std::string>{"kept"});
    (void)s.take_outside_sidecar_changes();
    // The user's own changes after that.
    ASSERT_TRUE(s.execute("photo.rate", j(ids(two) + R"(,"rating":5})")));
    EXPECT_TRUE(s.take_outside_sidecar_losses().empty()) << "the 4 it read in is the library's own";
    ASSERT_TRUE(s.execute("photo.setMeta", j(ids(three) + R"(,"addKeywords":["given back"]})")));
    EXPECT_EQ(s.catalog.photo(three)->meta.keywords, (std::vector<std::string>{"kept", "given back"}));
    EXPECT_EQ(OnDisk::keywords(holiday / "IMG_3.xmp"), (std::vector<std::string>{"kept", "given back"}));
    EXPECT_EQ(OnDisk::rating(holiday / "IMG_2.xmp"), 5);
    EXPECT_TRUE(s.take_outside_sidecar_changes().empty());
  }
  {
    // The same for a folder synchronisation that reads changed sidecars
    // in (written here with automatic writing off, so that nothing but the
    // read can tell the record).
    Session s;
    d.open(s);
    s.auto_write_xmp = false;
    const PhotoId two = OnDisk::id_of(s, "IMG_2.JPG");
    s.selection = view::Selection::single(two);
    OnDisk::edit(holiday / "IMG_2.xmp", "<xmp:Rating>5</xmp:Rating>", "<xmp:Rating>1</xmp:Rating>");
    ASSERT_TRUE(s.execute("folder.synchronize", j(R"({"path":")" + holiday.string() + R"(","readMetadata":true})")));
    ASSERT_EQ(s.catalog.photo(two)->rating, 1);
    s.auto_write_xmp = true;
    ASSERT_TRUE(s.execute("photo.rate", j(ids(two) + R"(,"rating":2})")));
    EXPECT_TRUE(s.take_outside_sidecar_losses().empty()) << "the 1 it read in is the library's own";
    EXPECT_EQ(OnDisk::rating(holiday / "IMG_2.xmp"), 2);
  }
  // The state file names the sidecars where they are now, and only there.
  const std::string state = base::testing::read_file(d.lib / std::string(sidecar::kStateFile));
  EXPECT_NE(state.find((holiday / "Trip.xmp").string()), std::string::npos);
  EXPECT_EQ(state.find((d.photos / "Trip.xmp").string() + "\""), std::string::npos) << state;
  EXPECT_EQ(state.find((d.photos / "IMG_1.xmp").string() + "\""), std::string::npos) << state;
}

}  // namespace
}  // namespace engine
