/*
 * Checks the merge operations, the region kind names and the camera display name. A fully
 * populated record serves as the source in most merge tests, so a field that a merge forgets shows
 * up as a difference. Other cases start from sparse records to show that absent values clear
 * nothing and that present values such as false still count.
 */
#include "meta/metadata.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace {

using meta::Metadata;

// Every field has to be set here: one left absent would compare equal on both sides, and the
// identity test could not notice that fill_missing skips it.
Metadata full() {
  Metadata m;
  m.make = "Canon";
  m.model = "EOS R5";
  m.body_serial = "123";
  m.software = "fw 1.0";
  m.lens_make = "Canon";
  m.lens_model = "RF 24-70";
  m.lens_serial = "456";
  m.lens_spec = std::array<double, 4>{24, 70, 2.8, 2.8};
  m.captured = meta::datetime::DateTime::parse_iso("2024-03-15T14:30:05");
  m.exposure_time = 0.004;
  m.f_number = 2.8;
  m.iso = 400;
  m.focal_mm = 50;
  m.focal_35mm = 50;
  // 25 is binary 11001, so bit 0 is set and agrees with the explicit `true`.
  m.flash = meta::Flash{25, true};
  m.exposure_bias = -0.7;
  m.exposure_program = 2;
  m.metering_mode = 5;
  // Zero is a present value and must survive a merge like any other.
  m.white_balance = 0;
  // Stored as the EXIF value minus one, so this stands for EXIF orientation 6.
  m.orientation = 5;
  m.gps = meta::Gps{48.8584, 2.2945, 35.0};
  m.width = 6000;
  m.height = 4000;
  m.creator = "Ann";
  m.copyright = "(c) Ann";
  m.copyright_marked = true;
  m.usage_terms = "none";
  m.copyright_url = "https://example.org";
  m.title = "Title";
  m.caption = "Caption";
  m.alt_text = "Alt";
  m.extended_description = "Ext";
  m.location = "Quay";
  m.city = "Paris";
  m.state = "IdF";
  m.country = "France";
  m.rating = 4;
  m.label = "Red";
  m.keywords = {"a", "b"};
  m.hierarchical_keywords = {"x|y"};
  m.regions = {meta::Region{{0.1, 0.2, 0.3, 0.4}, meta::region::Face{}, "Ann", std::nullopt}};
  return m;
}

// An empty record filled from a full one must equal it, and a full one filled from an empty one
// must not change. Together they show that each field is copied and none is cleared.
TEST(Metadata, FillMissingIdentities) {
  Metadata e;
  e.fill_missing(full());
  EXPECT_EQ(e, full());
  Metadata f = full();
  f.fill_missing(Metadata{});
  EXPECT_EQ(f, full());
  EXPECT_TRUE(Metadata{}.empty());
  EXPECT_FALSE(full().empty());
}

TEST(Metadata, FillMissingTakesCompositesWhole) {
  Metadata a;
  a.gps = meta::Gps{1, 2, std::nullopt};
  a.make = "Mine";
  Metadata b = full();
  a.fill_missing(b);
  // The third member stays absent although the other record has 35.0 there: a position is never
  // assembled from two sources.
  EXPECT_EQ(a.gps, (meta::Gps{1, 2, std::nullopt}));
  EXPECT_EQ(a.make, "Mine");
  EXPECT_EQ(a.model, "EOS R5");
  EXPECT_EQ(a.lens_spec, b.lens_spec);
}

TEST(Metadata, OverlayUserFields) {
  Metadata self;
  self.keywords = {"k1", "k2"};
  self.title = "old";
  Metadata other;
  other.make = "Nikon";
  other.captured = meta::datetime::DateTime::parse_iso("2020-01-01");
  // The other record has only a make and a capture date so far. Neither is a user field, so
  // nothing may move, and its empty keyword list must not wipe the existing one.
  self.overlay_user_fields(other);
  EXPECT_EQ(self.keywords, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(self.title, "old");
  EXPECT_FALSE(self.make);
  EXPECT_FALSE(self.captured);

  other.keywords = {"only"};
  other.rating = -1;
  // False must be carried over as well, because the overlay tests whether a value is present, not
  // whether it is true.
  other.copyright_marked = false;
  self.overlay_user_fields(other);
  // The list is replaced, not extended: "k1" and "k2" are gone.
  EXPECT_EQ(self.keywords, (std::vector<std::string>{"only"}));
  EXPECT_EQ(self.rating, -1);
  EXPECT_EQ(self.copyright_marked, false);

  // Every user field of a full record replaces; nothing else moves.
  Metadata base;
  base.make = "Keep";
  base.city = "Keep";
  base.overlay_user_fields(full());
  EXPECT_EQ(base.make, "Keep");
  EXPECT_EQ(base.city, "Keep");
  // The full record has an alternative text, but the overlay does not carry that field.
  EXPECT_FALSE(base.alt_text);
  EXPECT_EQ(base.title, "Title");
  EXPECT_EQ(base.gps, full().gps);
  EXPECT_EQ(base.regions, full().regions);
  EXPECT_EQ(base.hierarchical_keywords, full().hierarchical_keywords);
  EXPECT_EQ(base.copyright_url, full().copyright_url);
}

TEST(Metadata, KindNames) {
  EXPECT_EQ(meta::kind_name(meta::region::Face{}), "Face");
  EXPECT_EQ(meta::kind_name(meta::region::BarCode{}), "BarCode");
  // The result is the name of the kind; the text "Animal" held inside does not show.
  EXPECT_EQ(meta::kind_name(meta::region::Other{"Animal"}), "Other");
}

// The display name joins make and model once: a model that already names
// the maker stands alone.
TEST(Metadata, CameraNames) {
  // "NIKON CORPORATION" is longer than "NIKON Z 9", so it cannot be a prefix and both texts are
  // joined, although they share their first word. "Canonet" does begin with the make, but not as a
  // word of its own.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"Google", "Pixel", "Google Pixel"},   {"Canon", "Canon EOS R5", "Canon EOS R5"},
      {"SONY", "ILCE-7M4", "SONY ILCE-7M4"}, {"NIKON CORPORATION", "NIKON Z 9", "NIKON CORPORATION NIKON Z 9"},
      {"Canon", "Canonet", "Canon Canonet"}, {"Leica", "", "Leica"},
      {"", "X100V", "X100V"},                {"", "", ""},
  };
  for (auto [make, model, want] : cases) EXPECT_EQ(meta::camera_name(make, model), want) << make << "/" << model;
}

}  // namespace
