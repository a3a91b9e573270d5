/*
 * Checks the EXIF reader against TIFF blocks assembled in memory. Most cases list tag and value
 * pairs, build directories from them and pass these to a helper that serialises the block in both
 * byte orders, requires equal results and returns one record for the field checks. Other cases
 * feed raw bytes to the readers, to try the optional header and damaged input. The last one lets
 * an external tool write the tags, so that the reader is also measured against a writer other than
 * the project's own.
 */
#include "meta/exif.hpp"

#include <gtest/gtest.h>

#include "base/testing.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <unistd.h>

#include "meta/testing.hpp"
#include "meta/xmp.hpp"

namespace {

using namespace meta::testing;
using tiff::Value;
using tiff::writer::IfdBuilder;

// A zero denominator is allowed here and serves to build entries that are present but have no
// value.
Value rat(std::uint32_t n, std::uint32_t d) { return Value::rationals({tiff::URational{n, d}}); }
Value srat(std::int32_t n, std::int32_t d) { return Value::srationals({tiff::SRational{n, d}}); }

// read builds a block from IFD0 (with optional EXIF and GPS directories)
// in both byte orders and checks that both read the same.
meta::Metadata read(IfdBuilder ifd0, std::optional<IfdBuilder> exif = std::nullopt,
                    std::optional<IfdBuilder> gps = std::nullopt) {
  // The builders are taken by value, so linking the child directories does not alter the caller's
  // copy. Tag 34665 points to the EXIF directory and 34853 to the GPS directory.
  if (exif) ifd0.set_child(34665, *exif);
  if (gps) ifd0.set_child(34853, *gps);
  const auto little = meta::exif::read_exif(tiff_block(ifd0, tiff::ByteOrder::Little));
  const auto big = meta::exif::read_exif(tiff_block(ifd0, tiff::ByteOrder::Big));
  // A mismatch is reported but does not stop the test, so the caller's field checks still run on
  // the little-endian result.
  EXPECT_EQ(little, big);
  return little;
}

// Despite its name it fills any directory; the tests use it for IFD0, EXIF and GPS alike.
IfdBuilder exif_with(std::initializer_list<std::pair<std::uint16_t, Value>> entries) {
  IfdBuilder b;
  for (const auto& [t, v] : entries) b.set(t, v);
  return b;
}

TEST(ExifReader, TextAndCameraFields) {
  IfdBuilder ifd0 = exif_with({{271, Value::ascii("Canon   ")},
                               {50708, Value::ascii("Canon EOS R5 (DNG)")},
                               {305, Value::ascii(" fw 1.0 ")},
                               {315, Value::byte(bytes(std::string_view("Ann\0junk", 8)))},
                               {33432, Value::ascii(" \t ")},
                               {270, Value::ascii("Caption")},
                               {274, Value::shorts({6})},
                               {18246, Value::shorts({7})},
                               {256, Value::longs({6000})},
                               {257, Value::longs({4000})},
                               {50735, Value::ascii("DNGSERIAL")},
                               {50736, rat(24, 1)}});
  // There is no serial number in this directory, so IFD0's 50735 has to supply it. The zero width
  // and the real height test the two dimensions apart.
  IfdBuilder exif = exif_with({{42035, Value::ascii("Canon")},
                               {42036, Value::ascii("RF50mm F1.2 L USM")},
                               {42037, Value::ascii("L123")},
                               {40962, Value::longs({0})},
                               {40963, Value::longs({3000})}});
  auto m = read(ifd0, exif);
  EXPECT_EQ(m.make, "Canon");
  EXPECT_EQ(m.model, "Canon EOS R5 (DNG)");
  EXPECT_EQ(m.software, "fw 1.0");
  // The text ends at the NUL, even in an entry of byte type.
  EXPECT_EQ(m.creator, "Ann");
  EXPECT_FALSE(m.copyright);
  EXPECT_EQ(m.caption, "Caption");
  // The stored 6 is kept counting from zero, as 5.
  EXPECT_EQ(m.orientation, 5);
  // The stored 7 is cut to the highest rating.
  EXPECT_EQ(m.rating, 5);
  EXPECT_EQ(m.body_serial, "DNGSERIAL");
  EXPECT_EQ(m.lens_make, "Canon");
  EXPECT_EQ(m.lens_model, "RF50mm F1.2 L USM");
  EXPECT_EQ(m.lens_serial, "L123");
  EXPECT_EQ(m.width, 6000u);   // PixelXDimension 0 falls back on IFD0
  // IFD0 says 4000, but the nonzero EXIF height wins although the width had to fall back.
  EXPECT_EQ(m.height, 3000u);
  EXPECT_FALSE(m.lens_spec);   // one value is not a lens specification

  // A Make beginning with NUL, orientations out of range, negative ratings.
  auto n = read(exif_with({{271, Value::ascii(std::string("\0Canon", 6))}, {274, Value::shorts({9})},
                           {18246, Value::sshorts({-3})}, {256, Value::longs({0})}}));
  EXPECT_FALSE(n.make);
  EXPECT_FALSE(n.orientation);
  // Any negative rating becomes -1, here from a stored -3.
  EXPECT_EQ(n.rating, -1);
  // The zero in IFD0 is the last resort and is reported as it is, not as absent.
  EXPECT_EQ(n.width, 0u);
  EXPECT_FALSE(read(exif_with({{274, Value::shorts({0})}})).orientation);
}

TEST(ExifReader, ExposureAndApex) {
  auto m = read(IfdBuilder{}, exif_with({{33434, rat(1, 250)}, {33437, rat(28, 10)}, {37386, rat(50, 1)},
                                         {41989, Value::shorts({75})}, {37380, srat(-2, 3)}, {34850, Value::shorts({3})},
                                         {37383, Value::shorts({5})}, {41987, Value::shorts({1})}, {37385, Value::shorts({25})}}));
  EXPECT_DOUBLE_EQ(*m.exposure_time, 0.004);
  EXPECT_DOUBLE_EQ(*m.f_number, 2.8);
  EXPECT_EQ(m.focal_mm, 50.0);
  // The entry is an integer SHORT, yet it is read through the same floating-point accessor as the
  // rationals.
  EXPECT_EQ(m.focal_35mm, 75.0);
  EXPECT_NEAR(*m.exposure_bias, -0.6666667, 1e-6);
  EXPECT_EQ(m.exposure_program, 3);
  EXPECT_EQ(m.metering_mode, 5);
  EXPECT_EQ(m.white_balance, 1);
  EXPECT_EQ(m.flash, (meta::Flash{25, true}));

  // The exposure time 0/0 is present but has no value, so the APEX entry must step in; the
  // f-number has no direct entry at all.
  auto apex = read(IfdBuilder{}, exif_with({{33434, rat(0, 0)}, {37377, srat(8, 1)}, {37378, rat(4, 1)}}));
  // 2^-8 is 1/256, which a double holds exactly.
  EXPECT_DOUBLE_EQ(*apex.exposure_time, 0.00390625);
  EXPECT_DOUBLE_EQ(*apex.f_number, 4.0);
  // 64 is the first magnitude outside the APEX range, as 100 is for the bias below; both leave the
  // field absent.
  EXPECT_FALSE(read(IfdBuilder{}, exif_with({{37377, srat(64, 1)}})).exposure_time);
  EXPECT_FALSE(read(IfdBuilder{}, exif_with({{37380, srat(100, 1)}})).exposure_bias);

  // EXIF, else IFD0: IFD0 only is used; both: the EXIF directory wins.
  EXPECT_EQ(read(exif_with({{33434, rat(1, 2)}})).exposure_time, 0.5);
  // An EXIF directory that lacks the tag does not hide the value in IFD0.
  EXPECT_EQ(read(exif_with({{33434, rat(1, 2)}}), exif_with({{37383, Value::shorts({1})}})).exposure_time, 0.5);
  EXPECT_EQ(read(exif_with({{33434, rat(1, 2)}}), exif_with({{33434, rat(1, 4)}})).exposure_time, 0.25);
}

// The table covers the plain value, the saturated 65535 with and without a substitute, and zero as
// "unknown". In the fifth row a zero in 34866 hides the 3200 in 34867, so no ISO results.
TEST(ExifReader, Iso) {
  struct Case {
    std::vector<std::pair<std::uint16_t, std::uint32_t>> tags;
    std::optional<std::uint32_t> iso;
  } cases[] = {
      {{{34855, 400}}, 400},
      {{{34855, 65535}, {34866, 102400}}, 102400},
      {{{34855, 65535}}, 65535},
      {{{34855, 0}, {34867, 3200}}, 3200},
      {{{34855, 0}, {34866, 0}, {34867, 3200}}, std::nullopt},
      {{{34866, 800}}, 800},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    IfdBuilder exif;
    // LONG entries are used because 102400 does not fit a SHORT.
    for (const auto& [t, v] : c.tags) exif.set(t, Value::longs({v}));
    EXPECT_EQ(read(IfdBuilder{}, exif).iso, c.iso) << c.tags.size();
  }
}

TEST(ExifReader, CaptureDate) {
  // The IFD0 date is valid too, so the result shows that the original date in the EXIF directory
  // is preferred. The fraction "25" means hundredths and gives 250 ms.
  auto m = read(exif_with({{306, Value::ascii("2020:01:01 00:00:00")}}),
                exif_with({{36867, Value::ascii("2024:03:15 14:30:05")}, {37521, Value::ascii("25")},
                           {36881, Value::ascii("+05:30")}}));
  EXPECT_EQ(m.captured->to_iso(), "2024-03-15T14:30:05.250+05:30");
  // A rejected original date passes on to the digitized one with its tags.
  auto d = read(IfdBuilder{}, exif_with({{36867, Value::ascii("0000:00:00 00:00:00")}, {36868, Value::ascii("2024:03:16 10:00:00")},
                                          {37521, Value::ascii("9")}, {37522, Value::ascii("5")}, {36882, Value::ascii("-08:00")}}));
  // The fraction .500 comes from the digitized date's own tag; .900 would mean that the rejected
  // date's fraction had leaked in.
  EXPECT_EQ(d.captured->to_iso(), "2024-03-16T10:00:00.500-08:00");
  // IFD0 DateTime with the EXIF directory's offset tag.
  auto i = read(exif_with({{306, Value::ascii("2024:03:17 10:00:00")}}), exif_with({{36880, Value::ascii("Z")}}));
  // The date lives in IFD0 but its offset in the EXIF directory, and "Z" becomes an explicit zero
  // offset.
  EXPECT_EQ(i.captured->to_iso(), "2024-03-17T10:00:00+00:00");
  // An offset beyond 18 hours is dropped so the date reads back.
  auto far = read(IfdBuilder{}, exif_with({{36867, Value::ascii("2024:03:15 14:30:05")}, {36881, Value::ascii("+18:30")}}));
  // The date itself must survive the loss of its offset, and the dereferences below depend on it.
  ASSERT_TRUE(far.captured);
  EXPECT_FALSE(far.captured->offset_minutes);
  // With +18:30 kept, parse_iso would refuse the written text and this comparison would fail.
  EXPECT_EQ(meta::datetime::DateTime::parse_iso(far.captured->to_iso()), far.captured);
  auto junk = read(IfdBuilder{}, exif_with({{36867, Value::ascii("2024:03:15 14:30:05")}, {36881, Value::ascii("local")}}));
  // An unreadable offset costs the offset, not the date.
  EXPECT_FALSE(junk.captured->offset_minutes);
}

TEST(ExifReader, Gps) {
  // Builds a block whose IFD0 holds nothing but the link to the GPS directory, and returns the
  // position alone.
  auto gps = [](std::initializer_list<std::pair<std::uint16_t, Value>> e) { return read(IfdBuilder{}, std::nullopt, exif_with(e)).gps; };
  auto g = gps({{1, Value::ascii("S")}, {2, Value::rationals({{51, 1}, {30, 1}, {0, 1}})}, {3, Value::ascii("W")},
                {4, Value::rationals({{0, 1}, {7, 1}, {39, 1}})}, {5, Value::byte({1})}, {6, rat(120, 1)}});
  ASSERT_TRUE(g);
  // 51 degrees and 30 minutes are 51.5, negative because the reference is S.
  EXPECT_DOUBLE_EQ(g->lat, -51.5);
  EXPECT_NEAR(g->lon, -(7 / 60.0 + 39 / 3600.0), 1e-12);
  // An altitude reference of 1 means below sea level.
  EXPECT_EQ(g->alt, -120.0);
  // One value per coordinate is read as decimal degrees, and without references both stay
  // positive.
  auto one = gps({{2, Value::doubles({51.5})}, {4, Value::doubles({1.0})}});
  EXPECT_EQ(one, (meta::Gps{51.5, 1.0, std::nullopt}));
  // A latitude of 95 rejects the whole position, although longitude and altitude are fine.
  EXPECT_FALSE(gps({{2, Value::doubles({95})}, {4, Value::doubles({1.0})}, {6, rat(5, 1)}}));
  EXPECT_FALSE(gps({{2, Value::doubles({1.0})}}));
  // Text is not converted to a number, even when it looks like one.
  EXPECT_FALSE(gps({{2, Value::ascii("51")}, {4, Value::doubles({1.0})}}));
  // The reference is case-sensitive.
  EXPECT_EQ(gps({{1, Value::ascii("s")}, {2, Value::doubles({10})}, {4, Value::doubles({1.0})}})->lat, 10.0);
  // A zero denominator anywhere in either coordinate is no position: a blank
  // GPS block is not 0 degrees, 0 degrees. A fourth value is never read.
  const Value good = Value::rationals({{10, 1}, {30, 1}, {0, 1}});
  // The zero denominators sit in all parts, in the minutes of a two-part value, and in the
  // seconds.
  for (const Value& bad : {Value::rationals({{0, 0}, {0, 0}, {0, 0}}), Value::rationals({{10, 1}, {0, 0}}),
                           Value::rationals({{10, 1}, {30, 1}, {5, 0}})}) {
    EXPECT_FALSE(gps({{2, bad}, {4, good}}));
    EXPECT_FALSE(gps({{2, good}, {4, bad}}));
  }
  // The 1/0 in fourth place is beyond the three parts read, so the coordinate still gives 10 +
  // 30/60.
  EXPECT_EQ(gps({{2, Value::rationals({{10, 1}, {30, 1}, {0, 1}, {1, 0}})}, {4, good}})->lat, 10.5);
}

TEST(ExifReader, LensSpecification) {
  // Shortest and longest focal length, then the f-number at each end: a 24-70 mm lens at 2.8.
  const Value four = Value::rationals({{24, 1}, {70, 1}, {28, 10}, {28, 10}});
  EXPECT_EQ(read(IfdBuilder{}, exif_with({{42034, four}})).lens_spec, (std::array<double, 4>{24, 70, 2.8, 2.8}));
  EXPECT_EQ(read(exif_with({{50736, four}})).lens_spec, (std::array<double, 4>{24, 70, 2.8, 2.8}));
  // A bad EXIF value does not fall back on IFD0's LensInfo.
  EXPECT_FALSE(read(exif_with({{50736, four}}), exif_with({{42034, Value::rationals({{24, 1}, {70, 1}, {28, 10}})}})).lens_spec);
  // Four values are not enough when the first is zero.
  EXPECT_FALSE(read(IfdBuilder{}, exif_with({{42034, Value::rationals({{0, 1}, {70, 1}, {28, 10}, {28, 10}})}})).lens_spec);
}

TEST(ExifReader, HeaderAndErrors) {
  const Buf block = tiff_block(exif_with({{271, Value::ascii("X")}}));
  // The explicit length keeps both NULs in the view; a plain literal would end before them.
  const Buf with_header = cat({bytes(std::string_view("Exif\0\0", 6)), block});
  EXPECT_EQ(meta::exif::read_exif(block), meta::exif::read_exif(with_header));
  EXPECT_EQ(meta::exif::read_exif(block).make, "X");
  EXPECT_FALSE(meta::exif::try_read_exif(bytes("not a tiff structure")));
  // The same input that gives an error above gives an empty record here.
  EXPECT_TRUE(meta::exif::read_exif(bytes("not a tiff structure")).empty());
  // Five bytes are too short for the header to be skipped, so they reach the TIFF parser as they
  // are and are refused.
  EXPECT_TRUE(meta::exif::read_exif(bytes(std::string_view("Exif\0", 5))).empty());
  // Cuts the block at each length from zero to one byte short. The results are ignored; the point
  // is that reading a truncated block returns normally.
  for (std::size_t n = 0; n < block.size(); ++n) (void)meta::exif::read_exif(Buf(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n)));
}

TEST(ExifReader, EmbeddedIptcAndXmp) {
  meta::Metadata x;
  x.title = "XMP title";
  x.city = "Paris";
  const std::string packet = meta::xmp::write_xmp(x, std::nullopt);
  // The title is in both blocks with different text, while the by-line and the keyword exist in
  // IPTC alone, so the checks show which block supplied what.
  const Buf iptc = cat({dataset(2, 5, "IPTC title"), dataset(2, 80, "By-line"), dataset(2, 25, "kw")});
  auto m = read(exif_with({{700, Value::byte(bytes(packet))}, {33723, Value::undefined(iptc)}}));
  // XMP wins over IPTC where both have the field; the by-line and keyword below still come through
  // from IPTC.
  EXPECT_EQ(m.title, "XMP title");
  EXPECT_EQ(m.creator, "By-line");
  EXPECT_EQ(m.city, "Paris");
  EXPECT_EQ(m.keywords, std::vector<std::string>{"kw"});
  // The by-line fills creator only when IFD0 has no Artist.
  auto a = read(exif_with({{315, Value::ascii("Artist")}, {33723, Value::undefined(iptc)}}));
  EXPECT_EQ(a.creator, "Artist");
  // A bad XMP packet is ignored.
  auto b = read(exif_with({{700, Value::byte(bytes("<a></b>"))}, {271, Value::ascii("K")}}));
  // The mismatched tags make the packet unreadable, yet the fields read from IFD0 remain.
  EXPECT_EQ(b.make, "K");
}

// Fixtures written by exiftool into a small TIFF made here.
TEST(ExifReader, ExiftoolWrittenTags) {
  if (!base::testing::has_tool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
  base::testing::TempDir tmp("meta-exif");
  const auto dir = tmp.path();
  // A picture of one by one pixel with 8-bit grey samples: enough of a TIFF for the tool to accept
  // and rewrite.
  IfdBuilder ifd0 = exif_with({{256, Value::shorts({1})}, {257, Value::shorts({1})}, {258, Value::shorts({8})},
                               {259, Value::shorts({1})}, {262, Value::shorts({1})}, {277, Value::shorts({1})}});
  ifd0.set_image(tiff::writer::StripData{1, {{0}}});
  for (auto order : {tiff::ByteOrder::Little, tiff::ByteOrder::Big}) {
    const auto file = dir / (order == tiff::ByteOrder::Little ? "ii.tif" : "mm.tif");
    write_file(file, tiff_block(ifd0, order));
    // The "#" after a tag name hands the tool the raw stored number, so 1 means below sea level
    // and 8 is the orientation code. The file path is quoted for the shell.
    const std::string cmd =
        "exiftool -q -overwrite_original -Make=Nikon -Model='D850' -ExposureTime=1/500 -FNumber=5.6 -ISO=64 "
        "-DateTimeOriginal='2023:07:01 12:00:00' -SubSecTimeOriginal=5 -OffsetTimeOriginal=+02:00 "
        "-GPSLatitude=48.8584 -GPSLatitudeRef=N -GPSLongitude=2.2945 -GPSLongitudeRef=W -GPSAltitude=35 "
        "-GPSAltitudeRef#=1 -Orientation#=8 -Artist=Ann -IPTC:ObjectName=Headline -XMP-dc:Title=XmpTitle "
        "-LensModel='AF-S 24-70' '" + file.string() + "'";
    // If the tool fails, the checks below would run on a file without the tags, so the test ends
    // here.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const auto m = meta::exif::read_exif(read_file(file));
    EXPECT_EQ(m.make, "Nikon");
    EXPECT_EQ(m.model, "D850");
    EXPECT_EQ(m.exposure_time, 0.002);
    EXPECT_EQ(m.f_number, 5.6);
    EXPECT_EQ(m.iso, 64u);
    EXPECT_EQ(m.captured->to_iso(), "2023-07-01T12:00:00.500+02:00");
    // The tool stores degrees, minutes and seconds as rationals, so the decimal value comes back
    // with a small rounding error.
    EXPECT_NEAR(m.gps->lat, 48.8584, 1e-6);
    EXPECT_NEAR(m.gps->lon, -2.2945, 1e-6);
    EXPECT_EQ(m.gps->alt, -35.0);
    EXPECT_EQ(m.orientation, 7);
    EXPECT_EQ(m.creator, "Ann");
    // The tool wrote a different title to IPTC, so this also confirms the precedence of XMP.
    EXPECT_EQ(m.title, "XmpTitle");
    EXPECT_EQ(m.lens_model, "AF-S 24-70");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
