/*
 * Checks the EXIF writer from three sides: the entries it stores, what the project's own reader
 * gets back from them, and what exiftool reads from a JPEG carrying the block. Most tests start
 * from the one record that sample() builds, so changing a value there changes expectations in
 * several of them. The entry tests parse the block as a TIFF and compare raw rationals and texts,
 * which catches a wrong encoding that a reader and writer sharing the same mistake would hide. The
 * exiftool test is skipped where the tool is not installed.
 */
#include <gtest/gtest.h>

#include "base/testing.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <unistd.h>

#include "meta/exif.hpp"
#include "meta/testing.hpp"

namespace {

using namespace meta::testing;

// The values are picked to reach special paths of the writer: an ISO above 16 bits, a negative
// bias, an altitude below zero, and a time with both fraction and offset. The serial number and
// the rating are set to show that they do not reach the block.
meta::Metadata sample() {
  meta::Metadata m;
  m.make = "Canon";
  m.model = "EOS R5";
  m.software = "Kessimbra Veloro";
  m.creator = "Ann";
  m.copyright = "(c) Ann";
  m.caption = "A caption";
  m.orientation = 5;
  m.captured = meta::datetime::DateTime::parse_iso("2026-09-28T09:30:00.250+02:00");
  m.exposure_time = 0.004;
  m.f_number = 2.8;
  m.focal_mm = 50;
  m.iso = 102400;
  m.exposure_bias = -0.7;
  m.lens_make = "Canon";
  m.lens_model = "RF50mm F1.2 L USM";
  m.gps = meta::Gps{48.8584, 2.2945, -12.5};
  m.body_serial = "not written";
  m.rating = 3;
  return m;
}

TEST(ExifWriter, EmptyRecord) {
  const auto block = meta::exif::write_exif(meta::Metadata{});
  // A TIFF header takes 8 bytes, and the "I" that opens it marks little-endian order.
  ASSERT_GE(block.size(), 8u);
  EXPECT_EQ(block[0], 'I');
  auto t = tiff::Tiff::parse(block).value();
  ASSERT_EQ(t.ifds.size(), 1u);
  EXPECT_EQ(t.ifds[0].entries.size(), 1u);  // the EXIF pointer only
  ASSERT_TRUE(t.ifds[0].exif);
  // With nothing in the record, the version is the one entry that remains, and no GPS directory is
  // made.
  ASSERT_EQ(t.ifds[0].exif->entries.size(), 1u);
  auto version = t.ifds[0].exif->bytes(36864);
  ASSERT_TRUE(version);
  EXPECT_EQ(std::string(version->begin(), version->end()), "0232");
  EXPECT_FALSE(t.gps());
}

TEST(ExifWriter, Entries) {
  meta::Metadata m = sample();
  m.model = "";        // present but empty: not written
  m.software = "   ";  // spaces are written unchanged
  auto t = tiff::Tiff::parse(meta::exif::write_exif(m)).value();
  const tiff::Ifd& ifd0 = t.ifds[0];
  EXPECT_FALSE(ifd0.contains(272));
  EXPECT_EQ(ifd0.get(305)->value, tiff::Value::ascii("   "));
  // The count of an ASCII value includes the closing NUL: three spaces and one more byte.
  EXPECT_EQ(ifd0.get(305)->count(), 4u);
  // sample() holds 5, counted from 0; the tag counts from 1.
  EXPECT_EQ(ifd0.u16(274), 6);
  EXPECT_EQ(ifd0.string(306), "2026:09:28 09:30:00");
  const tiff::Ifd& exif = *ifd0.exif;
  EXPECT_EQ(exif.string(36867), "2026:09:28 09:30:00");
  // The fractions are compared as stored, over a power of ten and not reduced: 0.004 is 4/1000,
  // not 1/250.
  EXPECT_EQ(exif.get(33434)->value, tiff::Value::rationals({{4, 1000}}));
  EXPECT_EQ(exif.get(33437)->value, tiff::Value::rationals({{28, 10}}));
  // 102400 does not fit a SHORT and is held at its maximum.
  EXPECT_EQ(exif.u16(34855), 65535);
  EXPECT_EQ(exif.get(37380)->value, tiff::Value::srationals({{-7, 10}}));
  EXPECT_FALSE(exif.contains(42033));
  // The capture time keeps its fraction and its offset.
  for (std::uint16_t tag : {36867, 36868}) EXPECT_EQ(exif.string(tag), "2026:09:28 09:30:00") << tag;
  for (std::uint16_t tag : {36880, 36881, 36882}) EXPECT_EQ(exif.string(tag), "+02:00") << tag;
  for (std::uint16_t tag : {37520, 37521, 37522}) EXPECT_EQ(exif.string(tag), "250") << tag;
  const tiff::Ifd& gps = *t.gps();
  EXPECT_EQ(gps.get(0)->value, tiff::Value::byte({2, 3, 0, 0}));
  EXPECT_EQ(gps.string(1), "N");
  // 48.8584 degrees are 48 degrees, 51 minutes and 30.24 seconds, the last kept in thousandths.
  EXPECT_EQ(gps.get(2)->value, tiff::Value::rationals({{48, 1}, {51, 1}, {30240, 1000}}));
  EXPECT_EQ(gps.string(3), "E");
  // 0.2945 * 60 = 17.67 gives 17 minutes, and 0.67 * 60 = 40.2 seconds.
  EXPECT_EQ(gps.get(4)->value, tiff::Value::rationals({{2, 1}, {17, 1}, {40200, 1000}}));
  // 1 marks an altitude below sea level; the value that follows is then the size without its sign,
  // 12.5 as 125/10.
  EXPECT_EQ(gps.get(5)->value, tiff::Value::byte({1}));
  EXPECT_EQ(gps.get(6)->value, tiff::Value::rationals({{125, 10}}));

  meta::Metadata south;
  // The longitude of -0.0 must come out as "E", since it is not below zero. Without an altitude
  // neither of its two entries may appear, and an exposure time of 0 must leave no tag.
  south.gps = meta::Gps{-33.8688, -0.0, std::nullopt};
  south.exposure_time = 0;
  auto s = tiff::Tiff::parse(meta::exif::write_exif(south)).value();
  EXPECT_EQ(s.gps()->string(1), "S");
  EXPECT_EQ(s.gps()->string(3), "E");
  EXPECT_FALSE(s.gps()->contains(5));
  EXPECT_FALSE(s.gps()->contains(6));
  EXPECT_FALSE(s.exif()->contains(33434));
}

TEST(ExifWriter, ReadsBack) {
  const meta::Metadata m = sample();
  // Fields survive the trip through write_exif and read_exif unless the format cannot hold them:
  // the ISO comes back capped, and the serial number and rating do not come back.
  const meta::Metadata r = meta::exif::read_exif(meta::exif::write_exif(m));
  for (auto f : {&meta::Metadata::make, &meta::Metadata::model, &meta::Metadata::software, &meta::Metadata::creator,
                 &meta::Metadata::copyright, &meta::Metadata::caption, &meta::Metadata::lens_make, &meta::Metadata::lens_model}) {
    EXPECT_EQ(r.*f, m.*f);
  }
  EXPECT_EQ(r.orientation, m.orientation);
  // The sample's time has .250 and +02:00, so this equality also depends on the fraction and
  // offset tags being read back.
  EXPECT_EQ(r.captured, m.captured);
  // Offsets west of Greenwich, half hours, UTC itself; no fraction and no
  // offset write neither.
  for (const char* iso : {"2026-01-02T03:04:05.007-03:30", "2026-01-02T03:04:05Z", "2026-01-02T03:04:05+14:00",
                          "2026-01-02T03:04:05"}) {
    meta::Metadata d;
    d.captured = meta::datetime::DateTime::parse_iso(iso);
    // Equality covers the offset as well, so "Z" must return as offset 0 and the last time must
    // return with no offset. The 7 ms of the first one would come back as 700 without the zero
    // padding.
    EXPECT_EQ(meta::exif::read_exif(meta::exif::write_exif(d)).captured, d.captured) << iso;
  }
  meta::Metadata local;
  local.captured = meta::datetime::DateTime::parse_iso("2026-01-02T03:04:05");
  auto plain = tiff::Tiff::parse(meta::exif::write_exif(local)).value();
  // A local time with whole seconds leaves out the three offset tags and the three fraction tags.
  for (std::uint16_t tag : {36880, 36881, 36882, 37520, 37521, 37522}) EXPECT_FALSE(plain.exif()->contains(tag)) << tag;
  // An exact comparison works for these numbers, because dividing 4 by 1000 gives the same double
  // as the literal 0.004.
  EXPECT_EQ(r.exposure_time, 0.004);
  EXPECT_EQ(r.f_number, 2.8);
  EXPECT_EQ(r.focal_mm, 50.0);
  EXPECT_EQ(r.iso, 65535u);
  EXPECT_EQ(r.exposure_bias, -0.7);
  // The tolerance is a thousandth of an arc second in degrees, the step in which the seconds are
  // stored.
  EXPECT_NEAR(r.gps->lat, 48.8584, 1e-3 / 3600);
  EXPECT_NEAR(r.gps->lon, 2.2945, 1e-3 / 3600);
  EXPECT_EQ(r.gps->alt, -12.5);
  EXPECT_FALSE(r.body_serial);
  EXPECT_FALSE(r.rating);
}

// A block for a picture says what the EXIF standard requires of it: the
// resolution, the FlashPix version and the colour space; for a JPEG also
// the YCbCr positioning, the components and the pixel size.
TEST(ExifWriter, WhatTheStandardRequiresOfThePicture) {
  for (bool jpeg : {true, false}) {
    SCOPED_TRACE(jpeg);
    meta::exif::Picture pic;
    // srgb is the opposite of jpeg, so the two rounds cover both colour space values as well as
    // both kinds of picture.
    pic.width = 600, pic.height = 400, pic.ppi = 300, pic.srgb = !jpeg, pic.jpeg = jpeg;
    auto t = tiff::Tiff::parse(meta::exif::write_exif(sample(), pic)).value();
    const auto& ifd0 = t.ifds[0];
    EXPECT_TRUE(ifd0.value(282) && ifd0.value(283));
    EXPECT_EQ(ifd0.u16(296), 2);
    EXPECT_EQ(ifd0.u16(531).has_value(), jpeg);
    const auto& exif = *ifd0.exif;
    auto flashpix = exif.bytes(40960);
    ASSERT_TRUE(flashpix);
    EXPECT_EQ(std::string(flashpix->begin(), flashpix->end()), "0100");
    EXPECT_EQ(exif.u16(40961), jpeg ? 0xFFFF : 1);
    // For a picture that is not a JPEG the expectation is nullopt, meaning that the tag itself
    // must be absent.
    EXPECT_EQ(exif.u32(40962), jpeg ? std::optional<std::uint32_t>(600) : std::nullopt);
    EXPECT_EQ(exif.u32(40963), jpeg ? std::optional<std::uint32_t>(400) : std::nullopt);
    EXPECT_EQ(exif.bytes(37121).has_value(), jpeg);
  }
}

TEST(ExifWriter, ReadByExiftool) {
  if (!base::testing::has_tool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
  base::testing::TempDir tmp("meta-exifw");
  const auto dir = tmp.path();
  const auto file = dir / "out.jpg";
  write_file(file, jpeg({exif_app1(meta::exif::write_exif(sample()))}));
  const auto out = dir / "tags.txt";
  // -s prints tag names and -n prints plain numbers, so the orientation appears as 6 and not as a
  // phrase. The column of padding in the expected lines depends on this layout.
  const std::string cmd = "exiftool -s -n -Make -Model -Software -Artist -Copyright -ImageDescription -Orientation "
                          "-DateTimeOriginal -OffsetTimeOriginal -SubSecTimeOriginal -ExposureTime -FNumber -FocalLength -ISO -ExposureCompensation -LensMake "
                          "-LensModel -GPSLatitude -GPSLongitude -GPSAltitude -GPSAltitudeRef -ExifVersion '" +
                          file.string() + "' > '" + out.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const auto text = read_file(out);
  const std::string s(text.begin(), text.end());
  for (const char* line : {"Make                            : Canon", "Model                           : EOS R5",
                           "Artist                          : Ann", "Orientation                     : 6",
                           "DateTimeOriginal                : 2026:09:28 09:30:00", "OffsetTimeOriginal              : +02:00",
                           "SubSecTimeOriginal              : 250", "ExposureTime                    : 0.004",
                           "FNumber                         : 2.8", "FocalLength                     : 50",
                           "ISO                             : 65535", "ExposureCompensation            : -0.7",
                           "LensModel                       : RF50mm F1.2 L USM", "GPSAltitude                     : -12.5",
                           "GPSAltitudeRef                  : 1", "ExifVersion                     : 0232"}) {
    EXPECT_NE(s.find(line), std::string::npos) << line << "\n" << s;
  }
  // find accepts further digits after these, so the coordinates are checked to four decimals.
  EXPECT_NE(s.find("GPSLatitude                     : 48.8584"), std::string::npos) << s;
  EXPECT_NE(s.find("GPSLongitude                    : 2.2945"), std::string::npos) << s;
  std::filesystem::remove_all(dir);
}

}  // namespace
