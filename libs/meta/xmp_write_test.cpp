/*
 * Checks the XMP packet writer against exact text, a golden file, the program's own reader and,
 * where installed, xmllint and exiftool. body strips the fixed start and end of a packet, so that
 * tests can compare just the properties between them. full_metadata supplies one richly filled
 * record to the golden, read-back and outside-reader tests, so a changed value there can touch all
 * three and the golden file.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "base/testing.hpp"
#include "meta/testing.hpp"
#include "meta/xmp.hpp"

namespace {

using meta::Metadata;
using meta::xmp::write_xmp;
using meta::xmp::write_xmp_zv;

// Spelled out by hand rather than built from the writer's namespace table, so that a reordered,
// added or changed entry fails the tests.
const std::string kHeader =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Kessimbra Veloro\">\n"
    " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "  <rdf:Description rdf:about=\"\"\n"
    "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
    "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
    "    xmlns:xmpRights=\"http://ns.adobe.com/xap/1.0/rights/\"\n"
    "    xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\"\n"
    "    xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"\n"
    "    xmlns:exifEX=\"http://cipa.jp/exif/1.0/\"\n"
    "    xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\"\n"
    "    xmlns:aux=\"http://ns.adobe.com/exif/1.0/aux/\"\n"
    "    xmlns:lr=\"http://ns.adobe.com/lightroom/1.0/\"\n"
    "    xmlns:Iptc4xmpCore=\"http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/\"\n"
    "    xmlns:zv=\"http://ns.kessimbra.com/zv/1.0/\"\n"
    "    xmlns:mwg-rs=\"http://www.metadataworkinggroup.com/schemas/regions/\"\n"
    "    xmlns:stArea=\"http://ns.adobe.com/xmp/sType/Area#\"\n"
    "    xmlns:stDim=\"http://ns.adobe.com/xap/1.0/sType/Dimensions#\">\n";
const std::string kClosing = "  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";

// body is the text between the start tag and the closing text.
std::string body(const std::string& packet) {
  // These expectations record a failure but do not stop, so substr still runs on a packet that
  // does not match; it throws if the packet is shorter than the header.
  EXPECT_TRUE(packet.starts_with(kHeader));
  EXPECT_TRUE(packet.ends_with(kClosing));
  return packet.substr(kHeader.size(), packet.size() - kHeader.size() - kClosing.size());
}

Metadata full_metadata() {
  Metadata m;
  m.make = "Canon";
  m.model = "EOS R5";
  m.orientation = 5;
  m.width = 8192;
  m.height = 5464;
  m.software = "Kessimbra Veloro";
  m.rating = -1;
  m.label = "Red";
  m.captured = meta::datetime::DateTime::parse_iso("2024-03-15T14:30:05.250+01:00");
  m.exposure_time = 1.0 / 3;
  m.f_number = 2.8;
  m.focal_mm = 50;
  m.focal_35mm = 50.5;
  m.exposure_bias = -1.0 / 3;
  m.exposure_program = 3;
  m.metering_mode = 5;
  m.white_balance = 1;
  m.body_serial = "012345";
  m.lens_make = "Canon";
  m.lens_model = "RF24-70mm F2.8 L IS USM";
  m.lens_serial = "9876";
  m.location = "Quai d'Orsay";
  m.city = "Paris";
  m.state = "\xC3\x8Ele-de-France";
  m.country = "France";
  m.copyright_marked = true;
  m.copyright_url = "https://example.org/?a=1&b=2";
  m.gps = meta::Gps{-33.8688, 151.2093, -5.0};
  m.title = "It's \"quoted\" <b>";
  m.caption = "line one\nline two";
  m.alt_text = "alt";
  m.extended_description = "ext";
  m.copyright = "\xC2\xA9 2024 Ann";
  m.usage_terms = "none";
  m.creator = "Ann; Bob";
  // The empty keyword is written as an empty rdf:li; the program's reader drops it, while exiftool
  // lists it.
  m.keywords = {"a & b", "", "c"};
  m.hierarchical_keywords = {"Places|Paris"};
  m.iso = 400;
  m.lens_spec = std::array<double, 4>{24, 70, 2.8, 4};
  m.flash = meta::Flash{0x19, true};
  // Present to show that the packet carries no regions: the read-back test expects an empty list.
  m.regions = {meta::Region{{0.1, 0.1, 0.2, 0.2}, meta::region::Face{}, "Ann", std::nullopt}};
  return m;
}

TEST(XmpWriter, EmptyRecordGolden) {
  const std::string p = write_xmp(Metadata{}, std::nullopt);
  EXPECT_EQ(p, kHeader + kClosing);
  EXPECT_EQ(p.substr(0, 54), kHeader.substr(0, 54));
  EXPECT_EQ(kHeader.find('\n'), 53u);
  EXPECT_EQ(kClosing.size(), 65u);
  EXPECT_TRUE(p.ends_with("<?xpacket end=\"w\"?>"));
}

TEST(XmpWriter, WorkedExample) {
  Metadata m;
  m.make = "Canon";
  m.rating = 3;
  m.exposure_time = 0.004;
  m.keywords = {"a & b"};
  // The zv: extra sits between the single-valued properties and the lists, whatever the order in
  // which the record was filled.
  EXPECT_EQ(body(write_xmp_zv(m, {{"flag", "pick"}})),
            "   <tiff:Make>Canon</tiff:Make>\n"
            "   <xmp:Rating>3</xmp:Rating>\n"
            "   <exif:ExposureTime>1/250</exif:ExposureTime>\n"
            "   <zv:flag>pick</zv:flag>\n"
            "   <dc:subject>\n"
            "    <rdf:Bag>\n"
            "     <rdf:li>a &amp; b</rdf:li>\n"
            "    </rdf:Bag>\n"
            "   </dc:subject>\n");
  EXPECT_EQ(write_xmp(m, std::string("{}")), write_xmp_zv(m, {{"settings", "{}"}}));
}

TEST(XmpWriter, FullRecordGolden) {
  // Only settings, flag and key_2 reach the packet; the hyphen and the empty key are refused. The
  // settings value mixes markup characters, which are escaped, with quotes, which stay literal in
  // zv: elements.
  const std::string got = write_xmp_zv(full_metadata(), {{"settings", "{\"a\":\"<x> & 'y'\"}"}, {"flag", "reject"},
                                                {"my-key", "skipped"}, {"", "skipped"}, {"key_2", "kept"}});
  const auto path = base::testing::source_dir() / "libs/meta/testdata/full.xmp";
  // With the variable set, the golden file is rewritten from the current output before it is read,
  // so the comparison proves nothing in that run and the changed file has to be checked by eye.
  if (std::getenv("OMBREVALIS_UPDATE_GOLDEN")) meta::testing::write_file(path, meta::testing::bytes(got));
  const auto want = meta::testing::read_file(path);
  EXPECT_EQ(got, std::string(want.begin(), want.end()));
}

TEST(XmpWriter, NumberForms) {
  // Returns the text up to the next '<', which suits properties with a plain value, as the writer
  // escapes '<' inside values. An absent property gives "none", which keeps it apart from an empty
  // one.
  auto line = [](const Metadata& m, std::string_view prop) {
    const std::string b = body(write_xmp(m, std::nullopt));
    const std::string open = "<" + std::string(prop) + ">";
    const std::size_t at = b.find(open);
    if (at == std::string::npos) return std::string("none");
    return b.substr(at + open.size(), b.find('<', at + open.size()) - at - open.size());
  };
  // 1.0 / 3 and 0.5 have whole reciprocals and take the 1/n form. 0.3 does not, and 1 lies outside
  // the open range between 0 and 1, so both fall to the general fraction; a negative time comes
  // out as 0/1.
  struct Case {
    double v;
    const char* text;
  } times[] = {{1.0 / 3, "1/3"}, {0.3, "3/10"}, {2.5, "25/10"}, {30, "30/1"}, {0.5, "1/2"}, {1, "1/1"}, {0, "0/1"}, {-2, "0/1"}};
  for (const auto& c : times) {
    Metadata m;
    m.exposure_time = c.v;
    EXPECT_EQ(line(m, "exif:ExposureTime"), c.text) << c.v;
  }
  // The signed form has no 1/n case: -1.0 / 3 is cut to six decimals, while -0.3333 needs just
  // four and gets the denominator 10000.
  struct Bias {
    double v;
    const char* text;
  } biases[] = {{-1.0 / 3, "-333333/1000000"}, {-0.3333, "-3333/10000"}, {-0.7, "-7/10"}, {0, "0/1"}};
  for (const auto& c : biases) {
    Metadata m;
    m.exposure_bias = c.v;
    EXPECT_EQ(line(m, "exif:ExposureBiasValue"), c.text) << c.v;
  }
  Metadata m;
  m.focal_35mm = 50.4;
  EXPECT_EQ(line(m, "exif:FocalLengthIn35mmFilm"), "50");
  m.orientation = 0;
  EXPECT_EQ(line(m, "tiff:Orientation"), "1");
  m.orientation = 7;
  EXPECT_EQ(line(m, "tiff:Orientation"), "8");
  // An altitude of 0.0 is a present value and is written with reference 0; the next position has
  // none and writes no altitude at all.
  m.gps = meta::Gps{48.8584, 2.2945, 0.0};
  EXPECT_EQ(line(m, "exif:GPSLatitude"), "48,51.504000N");
  EXPECT_EQ(line(m, "exif:GPSAltitude"), "0/1");
  EXPECT_EQ(line(m, "exif:GPSAltitudeRef"), "0");
  m.gps = meta::Gps{-0.0, 0.0, std::nullopt};
  EXPECT_EQ(line(m, "exif:GPSLatitude"), "0,0.000000N");
  EXPECT_EQ(line(m, "exif:GPSAltitude"), "none");
  Metadata none;
  EXPECT_EQ(line(none, "tiff:Orientation"), "none");
}

TEST(XmpWriter, LeavesOutCharactersXmlForbids) {
  Metadata m;
  // The literals are split because a hex escape takes every hex digit that follows, so \x01b would
  // be one character. U+0001, U+001F and U+FFFE are dropped as forbidden in XML, while the stray
  // byte FF is invalid UTF-8 and comes out as U+FFFD.
  m.title = std::string("a\x01" "b\x1F" "c\tline\n\xEF\xBF\xBE" "d\xFF", 16);
  // The length is given because the text holds a NUL, at which a plain C string would end.
  const std::string p = write_xmp_zv(m, {{"note", std::string("x\0y", 3)}});
  EXPECT_NE(p.find("<rdf:li xml:lang=\"x-default\">abc\tline\nd\xEF\xBF\xBD</rdf:li>"), std::string::npos);
  EXPECT_NE(p.find("<zv:note>xy</zv:note>"), std::string::npos);
  auto back = meta::xmp::parse_xmp(p);
  ASSERT_TRUE(back) << back.error().message();
}

TEST(XmpWriter, ReadsBackThroughTheReader) {
  const Metadata m = full_metadata();
  auto d = meta::xmp::parse_xmp(write_xmp(m, std::string("{\"k\":1}")));
  ASSERT_TRUE(d) << d.error().message();
  const Metadata& r = d->metadata;
  EXPECT_EQ(d->settings, "{\"k\":1}");
  for (auto f : {&Metadata::make, &Metadata::model, &Metadata::software, &Metadata::label, &Metadata::body_serial,
                 &Metadata::lens_make, &Metadata::lens_model, &Metadata::lens_serial, &Metadata::location,
                 &Metadata::city, &Metadata::state, &Metadata::country, &Metadata::copyright_url, &Metadata::title,
                 &Metadata::caption, &Metadata::alt_text, &Metadata::extended_description, &Metadata::copyright,
                 &Metadata::usage_terms, &Metadata::creator}) {
    EXPECT_EQ(r.*f, m.*f);
  }
  EXPECT_EQ(r.orientation, m.orientation);
  EXPECT_EQ(r.width, m.width);
  EXPECT_EQ(r.height, m.height);
  EXPECT_EQ(r.rating, m.rating);
  EXPECT_EQ(r.captured, m.captured);
  EXPECT_NEAR(*r.exposure_time, *m.exposure_time, 1e-12);
  EXPECT_EQ(r.f_number, m.f_number);
  EXPECT_EQ(r.focal_mm, m.focal_mm);
  EXPECT_EQ(r.focal_35mm, 51.0);
  // The bias is stored as -333333/1000000, about 3.3e-7 away from -1/3, so it needs a wider
  // tolerance than the exposure time, which is written as 1/3.
  EXPECT_NEAR(*r.exposure_bias, *m.exposure_bias, 1e-6);
  EXPECT_EQ(r.exposure_program, m.exposure_program);
  EXPECT_EQ(r.metering_mode, m.metering_mode);
  EXPECT_EQ(r.white_balance, m.white_balance);
  EXPECT_EQ(r.copyright_marked, m.copyright_marked);
  // Six decimals of a minute round by at most 5e-7 minutes, or about 8.3e-9 degrees, just inside
  // the tolerance.
  EXPECT_NEAR(r.gps->lat, m.gps->lat, 1e-8);
  EXPECT_NEAR(r.gps->lon, m.gps->lon, 1e-8);
  EXPECT_EQ(r.gps->alt, m.gps->alt);
  EXPECT_EQ(r.keywords, (std::vector<std::string>{"a & b", "c"}));
  EXPECT_EQ(r.hierarchical_keywords, m.hierarchical_keywords);
  EXPECT_EQ(r.iso, m.iso);
  EXPECT_EQ(r.lens_spec, m.lens_spec);
  EXPECT_EQ(r.flash, m.flash);
  EXPECT_TRUE(r.regions.empty());
}

// The packet is read by outside tools: xmllint finds it well-formed and
// exiftool reads its values.
TEST(XmpWriter, OutsideReaders) {
  const bool xmllint = base::testing::has_tool("xmllint");
  const bool exiftool = base::testing::has_tool("exiftool");
  if (!xmllint && !exiftool) GTEST_SKIP() << "xmllint and exiftool are not installed";
  base::testing::TempDir tmp("meta-xmp");
  const auto dir = tmp.path();
  const auto file = dir / "full.xmp";
  meta::testing::write_file(file, meta::testing::bytes(write_xmp(full_metadata(), std::string("{\"k\":1}"))));
  if (xmllint) {
    EXPECT_EQ(std::system(("xmllint --noout '" + file.string() + "'").c_str()), 0);
  }
  if (exiftool) {
    const auto out = dir / "out.txt";
    // Three -s options print bare values and -n asks for numbers, so the latitude appears as
    // -33.8688 instead of degrees and minutes. Error output joins the file, so it shows in the
    // failure messages.
    const std::string cmd = "exiftool -s -s -s -n -XMP-tiff:Make -XMP-xmp:Rating -XMP-dc:Title -XMP-dc:Subject "
                            "-XMP-exif:GPSLatitude -XMP-exif:ExposureTime -XMP-zv:all '" + file.string() + "' > '" +
                            out.string() + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    const auto text = meta::testing::read_file(out);
    const std::string s(text.begin(), text.end());
    EXPECT_NE(s.find("Canon\n"), std::string::npos) << s;
    EXPECT_NE(s.find("-1\n"), std::string::npos) << s;
    EXPECT_NE(s.find("It's \"quoted\" <b>\n"), std::string::npos) << s;
    EXPECT_NE(s.find("a & b, , c"), std::string::npos) << s;
    EXPECT_NE(s.find("-33.8688"), std::string::npos) << s;
    EXPECT_NE(s.find("0.333333"), std::string::npos) << s;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
