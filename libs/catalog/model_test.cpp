// Text helpers, labels and flags, metadata and the photo record's derived
// values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "catalog/catalog.hpp"
#include "catalog/labels.hpp"
#include "catalog/meta.hpp"
#include "catalog/photo.hpp"
#include "catalog/text.hpp"

namespace catalog {
namespace {

using model::ColorLabel;
using model::Flag;
using model::MediaKind;
using model::Photo;
using model::PhotoId;
namespace ds = develop::settings;

TEST(Text, LowerIsFullUnicodeWithAsciiFastPath) {
  EXPECT_EQ(text::lower("Travel|ITALY"), "travel|italy");
  EXPECT_EQ(text::lower("Ärger|Straße"), "ärger|straße");
  EXPECT_EQ(text::lower("ΟΔΟΣ"), "οδος");  // final sigma
  EXPECT_EQ(text::lower("İ"), "i̇");        // root locale: i + combining dot
  // The literals are split because a hex escape takes in every hex digit after it: written
  // together, \xffAB would be one escape.
  EXPECT_EQ(text::lower("\xff" "AB"), "\xff" "ab");  // not UTF-8: ASCII only
}

TEST(Text, TrimAndSplitUseWhiteSpaceProperty) {
  // Blanks are taken from both ends only; the one between x and y stays.
  EXPECT_EQ(text::trim("\u00a0\u3000 x y\t\n\u2003"), "x y");
  EXPECT_EQ(text::trim(" \u200b "), "\u200b");  // zero width space is not White_Space
  EXPECT_EQ(text::trim("   "), "");
  // A run of blanks separates just once and blanks at the ends give no empty pieces, so three
  // words give three pieces.
  const auto pieces = text::split_white("  paris\u00a0kw:travel \u3000x ");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "paris");
  EXPECT_EQ(pieces[1], "kw:travel");
  EXPECT_EQ(pieces[2], "x");
}

TEST(Labels, ParseLabelAndFlag) {
  EXPECT_EQ(model::parse_label("PURPLE"), ColorLabel::Purple);
  // Neither parser trims, though both ignore case. An empty text is a valid flag, None, while
  // "none" is no label at all.
  EXPECT_EQ(model::parse_label(" red"), std::nullopt);
  EXPECT_EQ(model::parse_label("none"), std::nullopt);
  EXPECT_EQ(model::parse_label("1"), std::nullopt);
  EXPECT_EQ(model::display_name(ColorLabel::Green), "Green");

  EXPECT_EQ(model::parse_flag("Flagged"), Flag::Pick);
  EXPECT_EQ(model::parse_flag("UNFLAGGED"), Flag::None);
  EXPECT_EQ(model::parse_flag("rejected"), Flag::Reject);
  EXPECT_EQ(model::parse_flag(""), Flag::None);
  EXPECT_EQ(model::parse_flag(" pick"), std::nullopt);
}

TEST(Meta, CopyrightStatusWords) {
  using model::CopyrightStatus;
  // Only the ends are trimmed as white space; inside, just space, "-" and "_" are dropped. So "-
  // _" shrinks to nothing and reads as Unknown, while the tab in "public\tdomain" stays and spoils
  // the word.
  const struct {
    const char* text;
    std::optional<CopyrightStatus> want;
  } cases[] = {
      {"  Public Domain  ", CopyrightStatus::PublicDomain}, {"public-domain", CopyrightStatus::PublicDomain},
      {"PUBLIC_DOMAIN", CopyrightStatus::PublicDomain},     {"publicDomain", CopyrightStatus::PublicDomain},
      {"Copy Righted", CopyrightStatus::Copyrighted},        {"Unknown", CopyrightStatus::Unknown},
      {"", CopyrightStatus::Unknown},                        {"   ", CopyrightStatus::Unknown},
      {"- _", CopyrightStatus::Unknown},                     {"copyright", std::nullopt},
      {"public domain.", std::nullopt},                      {"PD", std::nullopt},
      {"public\tdomain", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(model::parse_copyright_status(c.text), c.want) << c.text;
}

TEST(Meta, EqualityIsFieldByFieldWithIeeeNumbers) {
  model::Meta a, b;
  EXPECT_EQ(a, b);
  a.keywords = {"a", "b"};
  b.keywords = {"b", "a"};
  EXPECT_NE(a, b);
  model::Meta c, d;
  d.focal_mm = 0.0f;
  // An unset number is not the same as 0; the next check shows the same for an unset place and 0,
  // 0.
  EXPECT_NE(c, d);
  d.focal_mm.reset();
  d.gps = std::pair{0.0, 0.0};
  EXPECT_NE(c, d);
  model::Meta e;
  e.aperture = std::numeric_limits<float>::quiet_NaN();
  // Even one object differs from itself here, since the comparison ends in the float's own ==.
  // Code that looks for changes by comparing would see one every time.
  EXPECT_NE(e, e);
  model::Meta f, g;
  f.focal_mm = 0.0f;
  g.focal_mm = -0.0f;
  EXPECT_EQ(f, g);
  g.caption = "X";
  f.caption = "x";
  // f and g were equal until now, so the captions alone decide, and their case counts.
  EXPECT_NE(f, g);
}

// A fake of raw development's camera tables.
struct FakeTables final : model::CameraTables {
  // Each table knows a camera that the other doesn't, so a test can show that either one is
  // enough.
  bool has_spectral_data(std::string_view camera) const override { return camera == "Spectral Cam"; }
  bool has_kelvin_presets(std::string_view camera) const override { return camera == "Sony A7"; }
};

// Gives the photo model fake camera tables for the length of one test. SetUp passes the address of
// the fixture's own member, so TearDown must take it back before that member is destroyed.
class PhotoDefaults : public ::testing::Test {
 protected:
  void SetUp() override { model::set_camera_tables(&tables_); }
  void TearDown() override { model::set_camera_tables(nullptr); }
  // Photo::create leaves the kind at Image even for a raw format and takes no camera name, so both
  // are set afterwards.
  static Photo raw(std::string format, std::string camera) {
    Photo p = Photo::create(PhotoId{7}, model::FileSource{"/x/IMG_0042." + format}, "IMG_0042." + format, format, 6000,
                            4000, "2026-01-20T10:00:00");
    p.kind = MediaKind::Raw;
    p.meta.camera = std::move(camera);
    return p;
  }
  FakeTables tables_;
};

TEST_F(PhotoDefaults, CreateGivesFixedInitialValues) {
  const Photo p = Photo::create(PhotoId{7}, model::FileSource{"/x/IMG_0042.CR3"}, "IMG_0042.CR3", "CR3", 6000, 4000,
                                "2026-01-20T10:00:00");
  // The format "CR3" alone doesn't make the photo raw.
  EXPECT_EQ(p.kind, MediaKind::Image);
  EXPECT_EQ(p.rating, 0);
  EXPECT_EQ(p.flag, Flag::None);
  EXPECT_FALSE(p.label);
  EXPECT_EQ(p.file_size, 0u);
  EXPECT_FALSE(p.captured);
  EXPECT_TRUE(p.history.empty());
  EXPECT_EQ(*p.develop, ds::DevelopSettings{});
  // The new photo is the sole holder of its settings; they aren't shared with some common default
  // object.
  EXPECT_EQ(p.develop.use_count(), 1);
  EXPECT_FALSE(p.is_edited());
}

TEST_F(PhotoDefaults, RelativeWhiteBalanceAndCameraDefaults) {
  // A raw file from a camera in neither table, with no as-shot white balance: it is relative, so
  // the defaults are 6500 and 0 on the Legacy scale.
  Photo p = raw("CR3", "Unknown Cam");
  EXPECT_TRUE(p.relative_wb());
  EXPECT_TRUE(p.fitted_look());
  auto d = p.camera_defaults();
  EXPECT_EQ(d.wb.temp, 6500.0);
  EXPECT_EQ(d.wb.tint, 0.0);
  EXPECT_EQ(d.wb.scale, ds::WbScale::Legacy);
  EXPECT_EQ(d, ds::DevelopSettings::for_raw(6500.0, 0.0));

  for (const char* f : {"cr3", "Cr3"}) EXPECT_TRUE(raw(f, "Unknown Cam").relative_wb()) << f;

  // A DNG is not relative even with an unknown camera, so the as-shot pair 5200 and 8 becomes the
  // default on the Kelvin scale.
  p = raw("DNG", "Unknown Cam");
  p.as_shot_wb = std::pair{5200.0, 8.0};
  EXPECT_FALSE(p.relative_wb());
  EXPECT_FALSE(p.fitted_look());
  d = p.camera_defaults();
  EXPECT_EQ(d.wb.temp, 5200.0);
  EXPECT_EQ(d.wb.tint, 8.0);
  EXPECT_EQ(d.wb.scale, ds::WbScale::Kelvin);

  // The first camera has only spectral data and the second only Kelvin presets; each alone makes
  // the white balance absolute.
  for (const char* camera : {"Spectral Cam", "Sony A7"}) {
    p = raw("ARW", camera);
    p.as_shot_wb = std::pair{5200.0, 8.0};
    EXPECT_FALSE(p.relative_wb()) << camera;
    EXPECT_EQ(p.camera_defaults().wb.scale, ds::WbScale::Kelvin) << camera;
  }

  // With only a preview to work from, the photo gets the plain defaults, although format and
  // camera are those of the relative case above.
  p = raw("CR3", "Unknown Cam");
  p.preview_only = "unsupported compression";
  EXPECT_FALSE(p.relative_wb());
  EXPECT_FALSE(p.fitted_look());
  EXPECT_EQ(p.camera_defaults(), ds::DevelopSettings{});
  p.as_shot_wb = std::pair{4800.0, 2.0};
  // The as-shot number is taken over but the scale stays Legacy: "not relative" alone doesn't mean
  // Kelvin.
  EXPECT_EQ(p.camera_defaults().wb.scale, ds::WbScale::Legacy);
  EXPECT_EQ(p.camera_defaults().wb.temp, 4800.0);
}

TEST_F(PhotoDefaults, ImportDefaultsLensAndProcess) {
  Photo p = raw("CR3", "Unknown Cam");
  ds::DevelopSettings current;
  // Set in the photo's current settings; both kinds of defaults below must keep it.
  current.process.value = 1;
  p.develop = model::make_settings(current);
  // An embedded lens is present, even if without data, and camera_defaults is expected to switch
  // the lens profile on.
  p.embedded_lens = ds::EmbeddedLens{};
  auto d = p.camera_defaults();
  EXPECT_TRUE(d.optics.lens_profile);
  EXPECT_EQ(d.process.value, 1u);

  ds::DevelopSettings look;
  look.light.exposure = 0.5;
  // The look takes the place of the camera defaults: exposure is 0.5 and the lens profile is off
  // as in the look, despite the embedded lens. The process still comes from the photo.
  p.import_look = model::make_settings(look);
  d = p.import_defaults();
  EXPECT_EQ(d.light.exposure, 0.5);
  EXPECT_FALSE(d.optics.lens_profile);
  EXPECT_EQ(d.process.value, 1u);
}

// A photo's embedded lens is held apart and shared by copies; replacing it
// in one copy, or through the catalog's operation and its undo, never
// shows in another.
TEST(SharedLens, CopiesNeverSeeAnotherCopysChange) {
  ds::EmbeddedLens lens;
  lens.vignette = ds::EmbeddedVignette{};
  Photo a = Photo::create(PhotoId(1), model::FileSource{"/p/a.dng"}, "a.dng", "DNG", 10, 10, "2024-01-01T00:00:00");
  EXPECT_FALSE(a.embedded_lens);
  a.embedded_lens = lens;
  Photo b = a;
  EXPECT_EQ(a, b);
  // Replaces the lens in b only; a still has its own, so the two photos no longer compare equal.
  b.embedded_lens = std::optional<ds::EmbeddedLens>{};
  EXPECT_TRUE(a.embedded_lens);
  EXPECT_FALSE(b.embedded_lens);
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.embedded_lens == std::optional<ds::EmbeddedLens>(lens));
  EXPECT_EQ(std::optional<ds::EmbeddedLens>(a.embedded_lens), lens);

  Catalog c;
  ASSERT_TRUE(c.apply(ops::AddPhoto{a}));
  // A copy of the whole catalog serves as the snapshot; the operation on c must not show in it.
  const Catalog before = c;
  // apply gives back the operation that reverses the change, and the second apply below uses it
  // up.
  auto undo = c.apply(ops::SetEmbeddedLens{PhotoId(1), std::nullopt});
  ASSERT_TRUE(undo);
  EXPECT_FALSE(c.photo(PhotoId(1))->embedded_lens);
  EXPECT_TRUE(before.photo(PhotoId(1))->embedded_lens);
  ASSERT_TRUE(c.apply(std::move(*undo)));
  // Compares whole photos and not just the lens, so an undo that disturbed another field would
  // fail too.
  EXPECT_EQ(*c.photo(PhotoId(1)), *before.photo(PhotoId(1)));
}

TEST_F(PhotoDefaults, IsEdited) {
  Photo p = raw("CR3", "Unknown Cam");
  // Exactly the camera defaults: not edited.
  p.develop = model::make_settings(p.camera_defaults());
  EXPECT_FALSE(p.is_edited());
  // The plain defaults with another white balance: not edited.
  ds::DevelopSettings s;
  // These settings start from the plain defaults, not from the camera defaults of a raw photo, and
  // still count as unedited.
  s.wb.temp = 3000.0;
  p.develop = model::make_settings(s);
  EXPECT_FALSE(p.is_edited());
  // Only the as-shot white balance differs from the import defaults.
  s = p.camera_defaults();
  s.wb.temp = 4100.0;
  s.wb.scale = ds::WbScale::Kelvin;
  p.develop = model::make_settings(s);
  EXPECT_FALSE(p.is_edited());
  // A real edit.
  s.light.exposure = 1.0;
  p.develop = model::make_settings(s);
  // s still has the temperature of 4100 that passed as unedited above, so the exposure alone makes
  // the difference.
  EXPECT_TRUE(p.is_edited());
}

TEST(PhotoValues, ShownSize) {
  Photo p = Photo::create(PhotoId{1}, model::DemoSource{3}, "a.jpg", "JPEG", 6000, 4000, "2026-01-01T00:00:00");
  ds::DevelopSettings s;
  s.orientation = geom::Orientation::Rotate90;
  s.crop.geometry.rect = geom::Rect{0.0, 0.0, 0.5, 1.0};
  p.develop = model::make_settings(s);
  // The quarter turn comes first and makes 6000 by 4000 into 4000 by 6000; the crop then keeps
  // half the width, 2000. Cropping before the turn would give 4000 by 3000.
  EXPECT_EQ(p.shown_size(), (std::pair{2000.0, 6000.0}));
  s.orientation = geom::Orientation::Normal;
  // A width of 1.5 and a height that is not a number both read as the full side, so the whole 6000
  // by 4000 is shown.
  s.crop.geometry.rect = geom::Rect{0.0, 0.0, 1.5, std::nan("")};
  p.develop = model::make_settings(s);
  EXPECT_EQ(p.shown_size(), (std::pair{6000.0, 4000.0}));
}

TEST(PhotoValues, HistoryKeywordsPeopleExtension) {
  Photo p;
  EXPECT_EQ(p.history_index(), std::nullopt);
  p.history_cursor = 7;
  // Without any history there is no index, whatever the cursor says.
  EXPECT_EQ(p.history_index(), std::nullopt);
  p.history.resize(3);
  // Cursor 7 lies past the three entries and is brought back to the last one, index 2. A missing
  // cursor gives the last one as well.
  EXPECT_EQ(p.history_index(), 2u);
  p.history_cursor.reset();
  EXPECT_EQ(p.history_index(), 2u);
  p.history_cursor = 1;
  EXPECT_EQ(p.history_index(), 1u);

  // Blanks at the ends and case don't count, so the first three are one keyword. The empty one is
  // skipped and "France" is the second.
  p.meta.keywords = {" Paris", "paris", "PARIS ", "", "France"};
  EXPECT_EQ(p.keyword_count(), 2u);

  auto region = [](meta::RegionKind kind, std::optional<std::string> name) {
    return meta::Region{geom::Rect{0, 0, 1, 1}, std::move(kind), std::move(name), std::nullopt};
  };
  p.meta.regions = {region(meta::RegionKind{meta::region::Face{}}, "Anna"),    region(meta::RegionKind{meta::region::Pet{}}, "Rex"),
                    region(meta::RegionKind{meta::region::Face{}}, " anna "),  region(meta::RegionKind{meta::region::Face{}}, std::nullopt),
                    region(meta::RegionKind{meta::region::Focus{}}, "Ben"),    region(meta::RegionKind{meta::region::Face{}}, "")};
  // Only faces with a name count, which drops the pet, the focus area and the two unnamed faces. "
  // anna " is the same person as "Anna", and the first spelling is kept.
  const auto people = p.people();
  ASSERT_EQ(people.size(), 1u);
  EXPECT_EQ(people[0], "Anna");

  // The extension keeps its case and starts after the last dot. A dot at the very start or the
  // very end gives none.
  const struct {
    const char* name;
    const char* ext;
  } names[] = {{"a.b.JPG", "JPG"}, {".hidden", ""}, {"README", ""}, {"x.", ""}};
  for (const auto& n : names) {
    p.file_name = n.name;
    EXPECT_EQ(p.extension(), n.ext) << n.name;
  }
}

TEST(PhotoValues, CopiesNameTheirRootMaster) {
  Photo master;
  master.id = PhotoId{3};
  EXPECT_EQ(master.master(), PhotoId{3});
  Photo copy;
  copy.id = PhotoId{8};
  // Copies take master() and not the id, so the copy of copy 8 also points at 3 and a chain never
  // grows beyond one step.
  copy.copy_of = master.master();
  copy.copy_name = "Copy 1";
  Photo copy_of_copy;
  copy_of_copy.id = PhotoId{9};
  copy_of_copy.copy_of = copy.master();
  EXPECT_EQ(copy_of_copy.copy_of, PhotoId{3});
}

TEST(PhotoValues, ShutterSeconds) {
  // A trailing s or inch mark and blanks are allowed, other words such as "sec" are not. Zero,
  // negative, infinite and NaN values give nothing, so a result is a positive, finite time. The
  // comparison is exact: 1 divided by 250 rounds to the same double as 0.004.
  const struct {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"1/250", 0.004}, {"1/250s", 0.004}, {"1/250 s", 0.004}, {"1 / 250", 0.004}, {"0.5", 0.5},
      {"0.5s", 0.5},    {"2\"", 2.0},      {" 4 ", 4.0},       {"30s", 30.0},     {"1e-3", 0.001},
      {"0", std::nullopt},        {"1/0", std::nullopt},    {"-1/250", std::nullopt}, {"1/250 sec", std::nullopt},
      {"1/2/3", std::nullopt},    {"inf", std::nullopt},    {"", std::nullopt},       {"nan", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(model::parse_shutter_seconds(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace catalog
