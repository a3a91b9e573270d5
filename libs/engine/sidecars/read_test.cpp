// Reading sidecars into the library: what a packet says, label resolution,
// the merge rules (the packet wins; capture dates and face regions only
// fill), the operation with its parts, finding the packet, and the rules of
// whose develop settings a photo takes.
#include "engine/sidecars/read.hpp"

#include <gtest/gtest.h>

#include "develop/settings_json.hpp"
#include "engine/sidecars/sidecar.hpp"
#include "engine/sidecars/write.hpp"
#include "engine/sidecars/testing.hpp"
#include "engine/session/testing.hpp"

namespace engine {
namespace {

using catalog::model::ColorLabel;
using catalog::model::Flag;
using catalog::model::MediaKind;
using engine::testing::P;
using namespace engine::sidecar_testing;
namespace ops = catalog::ops;

// cleared: a label that is present and holds no colour.
const std::optional<std::optional<ColorLabel>> cleared(std::in_place, std::nullopt);

sidecar::SidecarData parse(const std::string& body, std::string_view attrs = {}) {
  auto d = sidecar::parse_sidecar(packet(body, attrs), crs::Target::rendered());
  EXPECT_TRUE(d) << (d ? "" : d.error());
  return d ? *d : sidecar::SidecarData{};
}

std::string settings_with_exposure(double ev) {
  develop::settings::DevelopSettings s;
  s.light.exposure = ev;
  return json::to_text(s);
}

TEST(SidecarRead, WhatAPacketSays) {
  struct Case {
    const char* attrs;
    std::optional<std::uint8_t> rating;
    std::optional<Flag> flag;
  };
  const Case marks[] = {
      {R"(xmp:Rating="-1")", 0, Flag::Reject},
      {R"(xmp:Rating="-1" zv:flag="none")", 0, Flag::None},
      {R"(xmp:Rating="7")", 5, std::nullopt},
      {R"(xmp:Rating="3" zv:flag="PICK")", 3, Flag::Pick},
      {R"(xmp:Rating="-1" zv:flag="maybe")", 0, Flag::Reject},
      {R"(zv:flag="rejected")", std::nullopt, Flag::Reject},
  };
  for (const auto& c : marks) {
    auto d = parse("", c.attrs);
    EXPECT_EQ(d.rating, c.rating) << c.attrs;
    EXPECT_EQ(d.flag, c.flag) << c.attrs;
  }

  auto d = parse("   <zv:location>Our place</zv:location>\n" + bag("dc:subject", {"b"}) +
                     bag("lr:hierarchicalSubject", {"a|b", "c"}),
                 R"(xmp:Label=" Red " Iptc4xmpCore:Location="Their place" photoshop:City="Lyon" )"
                 R"(exif:DateTimeOriginal="2024-05-01T10:20:30" xmpRights:Marked="False")");
  EXPECT_EQ(d.location, "Our place");
  EXPECT_EQ(d.city, "Lyon");
  EXPECT_EQ(d.label_name, "Red");
  EXPECT_EQ(d.label, std::optional<std::optional<ColorLabel>>(ColorLabel::Red));
  EXPECT_EQ(d.keywords, (std::vector<std::string>{"a|b", "c"}));
  // Keywords from names and paths: today's files (names in dc:subject),
  // older ones with the paths in dc:subject too, and paths in dc:subject
  // alone.
  const std::pair<std::string, std::vector<std::string>> keyword_cases[] = {
      {bag("dc:subject", {"Places", "France", "dog"}) + bag("lr:hierarchicalSubject", {"Places|France", "dog"}),
       {"Places|France", "dog"}},
      {bag("dc:subject", {"Places|France", "dog"}) + bag("lr:hierarchicalSubject", {"Places|France", "dog"}),
       {"Places|France", "dog"}},
      {bag("dc:subject", {"Places|France", "dog"}), {"Places|France", "dog"}},
  };
  for (const auto& [props, want] : keyword_cases) EXPECT_EQ(parse(props, "").keywords, want) << props;
  EXPECT_EQ(d.captured, "2024-05-01T10:20:30");
  EXPECT_EQ(d.copyright_marked, false);
  EXPECT_FALSE(d.regions);
  EXPECT_FALSE(d.title);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(d.develop));

  auto empty = parse(R"(   <mwg-rs:Regions rdf:parseType="Resource"><mwg-rs:RegionList><rdf:Bag/></mwg-rs:RegionList></mwg-rs:Regions>)",
                     R"(xmp:Label="")");
  ASSERT_TRUE(empty.regions);
  EXPECT_TRUE(empty.regions->empty());
  EXPECT_FALSE(empty.keywords);
  EXPECT_EQ(empty.label, cleared);

  auto own = parse("   <zv:settings>" + settings_with_exposure(1.5) + "</zv:settings>\n");
  ASSERT_TRUE(std::holds_alternative<develop::settings::DevelopSettings>(own.develop));
  EXPECT_EQ(std::get<develop::settings::DevelopSettings>(own.develop).light.exposure, 1.5);
  auto broken = parse("   <zv:settings>{not json</zv:settings>\n");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(broken.develop));

  auto bad = sidecar::parse_sidecar("<x:xmpmeta><unclosed", crs::Target::rendered());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("XMP is not well-formed XML: ", 0), 0u) << bad.error();
}

TEST(SidecarRead, CameraRawSettingsAreReportedNotGuessed) {
  struct Case {
    const char* attrs;
    std::vector<import::ImportWarning> warnings;
  };
  using import::ImportWarningCode;
  using import::ImportUprightMode;
  const Case cases[] = {
      {R"(crs:Exposure2012="+0.50" crs:CameraProfile=" Adobe Standard " crs:Version="15.0")", {}},
      {R"(crs:Exposure2012="+0.50" crs:GrainSeed="7")",
       {{"", ImportWarningCode::UnmappedXmp, {}, {}, {"GrainSeed"}, {}, {}}}},
      {R"(crs:CameraProfile="Camera Portrait")",
       {{"", ImportWarningCode::CameraProfile, "Camera Portrait", {}, {}, {}, {}}}},
      {R"(crs:UprightTransform_0="1 0 0" crs:PerspectiveUpright="3" crs:UprightVersion="6")",
       {{"", ImportWarningCode::UprightGeometry, {}, ImportUprightMode::Vertical, {}, {}, {}}}},
      // An upright mode that is not a number is unknown, and named as unreadable.
      {R"(crs:UprightTransform_0="1 0 0" crs:PerspectiveUpright="x")",
       {{"", ImportWarningCode::UprightGeometry, {}, ImportUprightMode::Unknown, {}, {}, {}},
        {"", ImportWarningCode::UnmappedXmp, {}, {}, {"PerspectiveUpright"}, {}, {}}}},
      {R"(crs:Exposure2012="1" crs:AlreadyApplied="True")", {}},
  };
  for (const auto& c : cases) {
    auto d = parse("", c.attrs);
    EXPECT_EQ(d.warnings, c.warnings) << c.attrs;
  }
  // Camera Raw values become partial settings.
  auto converted = parse("", R"(crs:Exposure2012="+0.50" crs:Vibrance="10")");
  ASSERT_TRUE(std::holds_alternative<json::Value>(converted.develop));
  EXPECT_EQ(json::to_text(std::get<json::Value>(converted.develop)), R"({"color":{"vibrance":10.0},"light":{"exposure":0.5}})");
  // The program's own settings win over Camera Raw values.
  auto both = parse("   <zv:settings>" + settings_with_exposure(0.25) + "</zv:settings>\n", R"(crs:Exposure2012="2")");
  EXPECT_TRUE(both.warnings.empty());
  EXPECT_TRUE(std::holds_alternative<develop::settings::DevelopSettings>(both.develop));
}

// Labels: the library's own names first, then the names other programs
// give them by default (German, Japanese, Bridge's …); a name nobody gives
// a label clears it.
TEST(SidecarRead, LabelsResolveAgainstTheLibrarysNames) {
  catalog::Catalog plain;
  catalog::Catalog named;
  catalog::testing::must(named, ops::SetLabelName{ColorLabel::Green, "Approved"});
  catalog::testing::must(named, ops::SetLabelName{ColorLabel::Blue, "Rot"});
  struct Case {
    const char* label;
    const catalog::Catalog& cat;
    std::optional<ColorLabel> want;
  };
  const Case cases[] = {
      {"", plain, std::nullopt},
      {" Red ", plain, ColorLabel::Red},
      {"Approved", named, ColorLabel::Green},
      {"approved ", named, ColorLabel::Green},
      {"Approved", plain, ColorLabel::Green},
      {"Rot", plain, ColorLabel::Red},
      {"Rot", named, ColorLabel::Blue},
      {"GRÜN", plain, ColorLabel::Green},
      {"パープル", plain, ColorLabel::Purple},
      {"Violet", plain, ColorLabel::Purple},
      {"Maybe", plain, std::nullopt},
      {"Maybe", named, std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = parse("", std::string("xmp:Label=\"") + c.label + "\"").resolve_label(c.cat);
    EXPECT_EQ(d.label, std::optional<std::optional<ColorLabel>>(c.want)) << c.label;
  }
  EXPECT_FALSE(parse("").resolve_label(named).label);
}

TEST(SidecarRead, MergeTakesWhatThePacketCarriesButKeepsDatesAndFaces) {
  Session s;
  auto p = photo_at(1, "/photos/IMG_1.JPG");
  p.meta.title = "Old title";
  p.meta.city = "Paris";
  p.meta.keywords = {"old"};
  p.meta.regions = {meta::Region{geom::Rect{0.1, 0.1, 0.2, 0.2}, meta::region::Face{}, "Ann", {}}};
  p.captured = "2020-01-01T00:00:00";
  p.label = ColorLabel::Blue;
  add(s, p);

  auto d = parse(face_regions("Stranger") + bag("dc:subject", {"new"}) + "   <zv:settings>" +
                     settings_with_exposure(0) + "</zv:settings>\n",
                 R"(dc:title="" xmp:Rating="4" xmp:Label="" exif:DateTimeOriginal="2024-05-01T10:20:30" )"
                 R"(exif:GPSLatitude="38,42.000000N" exif:GPSLongitude="9,6.000000W")");
  catalog::model::Photo clone = p;
  EXPECT_FALSE(sidecar::merge_into(clone, d, "2026-01-01T00:00:00"));  // equal settings
  EXPECT_EQ(clone.meta.title, "Old title");  // an empty text is no value
  EXPECT_EQ(clone.meta.city, "Paris");  // not in the packet
  EXPECT_EQ(clone.meta.keywords, (std::vector<std::string>{"new"}));
  EXPECT_EQ(clone.captured, "2020-01-01T00:00:00");
  EXPECT_EQ(clone.rating, 4);
  ASSERT_TRUE(clone.meta.gps);  // the position the packet carries
  EXPECT_NEAR(clone.meta.gps->first, 38.7, 1e-9);
  EXPECT_NEAR(clone.meta.gps->second, -9.1, 1e-9);
  // The library's own position, written and read back, stays as it is.
  catalog::model::Photo placed = p;
  placed.meta.gps = std::pair{48.858370123, 2.294481456};
  const auto back = sidecar::parse_sidecar(sidecar::sidecar_packet_with(placed, s.catalog, false), crs::Target::rendered());
  ASSERT_TRUE(back && back->gps);
  catalog::model::Photo again = placed;
  sidecar::merge_into(again, *back, "2026-01-01T00:00:00");
  EXPECT_EQ(again.meta.gps, placed.meta.gps);
  EXPECT_FALSE(clone.label);  // an empty label clears it
  ASSERT_EQ(clone.meta.regions.size(), 1u);  // the library's faces stay
  EXPECT_EQ(clone.meta.regions[0].name, "Ann");
  EXPECT_FALSE(clone.edited);

  // The operation: rating, flag, label and metadata always; no capture
  // date and no develop step here.
  auto op = s.sidecar_op(P(1), d);
  ASSERT_TRUE(op);
  const auto& list = op->get_if<ops::Batch>()->ops;
  ASSERT_EQ(list.size(), 4u);
  EXPECT_TRUE(list[0].get_if<ops::SetRating>());
  EXPECT_TRUE(list[1].get_if<ops::SetFlag>());
  EXPECT_TRUE(list[2].get_if<ops::SetLabel>());
  EXPECT_TRUE(list[3].get_if<ops::SetMeta>());

  // A photo without date and faces takes both; new settings add a develop
  // step with its history.
  auto q = photo_at(2, "/photos/IMG_2.JPG");
  add(s, q);
  auto d2 = parse(face_regions("Stranger") + "   <zv:settings>" + settings_with_exposure(1.0) + "</zv:settings>\n",
                  R"(exif:DateTimeOriginal="2024-05-01T10:20:30")");
  auto op2 = s.sidecar_op(P(2), d2);
  ASSERT_TRUE(op2);
  const auto& list2 = op2->get_if<ops::Batch>()->ops;
  ASSERT_EQ(list2.size(), 6u);
  EXPECT_EQ(list2[4].get_if<ops::SetCaptured>()->captured, "2024-05-01T10:20:30");
  const auto& dev = list2[5].get_if<ops::Batch>()->ops;
  EXPECT_EQ(dev[0].get_if<ops::SetDevelop>()->label, "Read Metadata from File");
  EXPECT_EQ(dev[0].get_if<ops::SetDevelop>()->settings->light.exposure, 1.0);
  EXPECT_TRUE(dev[1].get_if<ops::PushHistory>());
  ASSERT_TRUE(s.commit("Read Metadata from File", *op2));
  EXPECT_EQ(s.catalog.photo(P(2))->meta.regions.at(0).name, "Stranger");
  EXPECT_EQ(s.catalog.photo(P(2))->edited, "2026-09-30T12:00:00");

  EXPECT_EQ(s.sidecar_op(P(9), d2).error().message(), "no such photo PhotoId(9)");
}

// What one library saves, another reads back whole: a packet the program
// wrote for a photo (zv:flag) speaks for every field, so what the library
// emptied empties the photo of the second library, whatever its file says,
// and a corrected capture date replaces the file's. Packets of earlier
// builds (blank fields left out) read the same. Another program's packet
// keeps today's rule: an empty or missing property leaves the photo alone,
// and its date only fills a photo without one.
TEST(SidecarRead, AProgramsOwnPacketSpeaksForEveryField) {
  Session s;
  auto held = photo_at(1, "/photos/IMG_1.JPG");  // the library that saves
  held.captured = "2020-06-03T18:30:00";
  held.rating = 2;
  held.meta.title = "Kept";
  held.meta.keywords = {};
  add(s, held);
  // The second library's photo as its file has it.
  auto from_file = photo_at(2, "/other/IMG_1.JPG");
  from_file.captured = "2020-06-01T10:00:00";
  from_file.label = ColorLabel::Red;
  from_file.meta.title = "File title";
  from_file.meta.caption = "File caption";
  from_file.meta.creator = "File creator";
  from_file.meta.city = "File city";
  from_file.meta.keywords = {"file"};
  from_file.meta.gps = std::pair{1.0, 2.0};
  from_file.meta.copyright_status = catalog::model::CopyrightStatus::Copyrighted;

  sidecar::SidecarRecord ours = sidecar::sidecar_record(held, s.catalog, false);
  sidecar::SidecarRecord earlier = ours;  // as earlier builds wrote it
  for (auto* t : {&earlier.metadata.caption, &earlier.metadata.creator, &earlier.metadata.city, &earlier.metadata.label})
    t->reset();
  auto foreign = packet("   <dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\"></rdf:li></rdf:Alt></dc:title>\n",
                        R"(xmp:Rating="2" photoshop:City="" exif:DateTimeOriginal="2020-06-03T18:30:00")");
  struct Row {
    const char* what;
    std::string text;
    bool speaks;
  } rows[] = {{"this build's packet", ours.text(), true},
              {"an earlier build's packet", earlier.text(), true},
              {"another program's packet", foreign, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto d = sidecar::parse_sidecar(row.text, crs::Target::rendered());
    ASSERT_TRUE(d) << d.error();
    catalog::model::Photo p = from_file;
    sidecar::merge_into(p, d->resolve_label(s.catalog), "now");
    EXPECT_EQ(p.rating, 2);
    EXPECT_EQ(p.captured, row.speaks ? "2020-06-03T18:30:00" : "2020-06-01T10:00:00");
    EXPECT_EQ(p.meta.title, row.speaks ? "Kept" : "File title");
    EXPECT_EQ(p.meta.caption, row.speaks ? "" : "File caption");
    EXPECT_EQ(p.meta.creator, row.speaks ? "" : "File creator");
    EXPECT_EQ(p.meta.city, row.speaks ? "" : "File city");
    EXPECT_EQ(p.meta.keywords, row.speaks ? std::vector<std::string>{} : std::vector<std::string>{"file"});
    EXPECT_EQ(p.meta.gps.has_value(), !row.speaks);
    EXPECT_EQ(p.label.has_value(), !row.speaks);
    EXPECT_EQ(p.meta.copyright_status, row.speaks ? catalog::model::CopyrightStatus::Unknown
                                                  : catalog::model::CopyrightStatus::Copyrighted);
  }
}

TEST(SidecarRead, FindsTheRightPacketAndOnlyItsOwnSettings) {
  base::testing::TempDir dir;
  Session s;
  const auto raw = dir / "IMG_1.CR3";
  const auto jpeg = dir / "IMG_1.JPG";
  const auto lone = dir / "IMG_2.JPG";
  add(s, photo_at(1, raw, MediaKind::Raw));
  add(s, photo_at(2, jpeg));
  add(s, photo_at(3, lone));
  auto copy = photo_at(4, raw, MediaKind::Raw);
  copy.copy_of = P(1);
  add(s, copy);
  auto demo = photo_at(5, dir / "demo.jpg");
  demo.source = catalog::model::DemoSource{1};
  add(s, demo);

  // The raw embeds XMP; the JPEG beside it too, but JPEGs are not read.
  base::testing::write_file(raw, jpeg_with_xmp(packet("", R"(xmp:Rating="2")")));
  base::testing::write_file(lone, jpeg_with_xmp(packet("", R"(xmp:Rating="2")")));
  auto embedded = s.read_sidecar_op_with_warnings(P(1));
  ASSERT_TRUE(embedded && *embedded);
  EXPECT_EQ((*embedded)->from, raw);
  EXPECT_FALSE(*s.read_sidecar_op_with_warnings(P(3)));
  EXPECT_FALSE(*s.read_sidecar_op_with_warnings(P(5)));
  EXPECT_EQ(s.read_sidecar_op_with_warnings(P(4)).error().message(),
            "IMG_1.CR3 is a virtual copy: its settings live only in the library");
  EXPECT_EQ(s.read_sidecar_op_with_warnings(P(8)).error().message(), "no such photo PhotoId(8)");

  // The raw's sidecar: the raw takes its settings; the JPEG of the same
  // shot, which has no sidecar of its own, reads its metadata but not the
  // raw's development.
  base::testing::write_file(dir / "IMG_1.xmp",
                            packet("   <zv:settings>" + settings_with_exposure(2.0) + "</zv:settings>\n",
                                   R"(xmp:Rating="5" crs:Exposure2012="1")"));
  auto for_raw = s.read_sidecar_op_with_warnings(P(1));
  ASSERT_TRUE(for_raw && *for_raw);
  EXPECT_EQ((*for_raw)->from, dir / "IMG_1.xmp");
  ASSERT_TRUE(s.commit("Read Metadata from File", (*for_raw)->op));
  EXPECT_EQ(s.catalog.photo(P(1))->develop->light.exposure, 2.0);
  EXPECT_EQ(s.catalog.photo(P(1))->rating, 5);

  auto for_jpeg = s.read_sidecar_op_with_warnings(P(2));
  ASSERT_TRUE(for_jpeg && *for_jpeg);
  EXPECT_EQ((*for_jpeg)->from, dir / "IMG_1.xmp");
  ASSERT_TRUE(s.commit("Read Metadata from File", (*for_jpeg)->op));
  EXPECT_EQ(s.catalog.photo(P(2))->rating, 5);
  EXPECT_EQ(s.catalog.photo(P(2))->develop->light.exposure, 0.0);

  // Its own sidecar, once there, is the one it reads, settings and all.
  base::testing::write_file(dir / "IMG_1.JPG.xmp",
                            packet("   <zv:settings>" + settings_with_exposure(-1.0) + "</zv:settings>\n"));
  auto own = s.read_sidecar_op_with_warnings(P(2));
  ASSERT_TRUE(own && *own);
  EXPECT_EQ((*own)->from, dir / "IMG_1.JPG.xmp");
  ASSERT_TRUE(s.commit("Read Metadata from File", (*own)->op));
  EXPECT_EQ(s.catalog.photo(P(2))->develop->light.exposure, -1.0);

  // Warnings carry the photo's file; a damaged packet names its file.
  base::testing::write_file(dir / "IMG_2.xmp", packet("", R"(crs:GrainSeed="10")"));
  auto warned = s.read_sidecar_op_with_warnings(P(3));
  ASSERT_TRUE(warned && *warned);
  ASSERT_EQ((*warned)->warnings.size(), 1u);
  EXPECT_EQ((*warned)->warnings[0].path, lone.string());
  base::testing::write_file(dir / "IMG_2.xmp", "<x:xmpmeta><oops");
  auto damaged = s.read_sidecar_op_with_warnings(P(3));
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message().rfind((dir / "IMG_2.xmp").string() + ": XMP is not well-formed XML", 0), 0u)
      << damaged.error().message();
  // A sidecar that is not UTF-8 is passed over.
  base::testing::write_file(dir / "IMG_2.xmp", std::string_view("\xFF\xFE<x:xmpmeta/>"));
  EXPECT_FALSE(*s.read_sidecar_op_with_warnings(P(3)));
}

}  // namespace
}  // namespace engine
