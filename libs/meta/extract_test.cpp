/*
 * Tests how meta::extract merges the EXIF, IPTC and XMP blocks of a file into one record. The
 * precedence table builds small JPEG and PNG files in memory from a Sources value, so each rule is
 * checked with exactly the blocks it concerns. The corpus tests read real files from a folder that
 * may not be there, and skip themselves then. Some of them hold only broad limits, others compare
 * with known values or with the output of exiftool.
 */
#include "meta/extract.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <sstream>

#include "base/referee_outputs.hpp"
#include "base/testing.hpp"
#include "meta/container.hpp"
#include "meta/exif.hpp"
#include "meta/testing.hpp"
#include "meta/xmp.hpp"

namespace {

using namespace meta::testing;

// The blocks to put into one test file. An empty exif list with no orientation, an empty iptc
// buffer or an absent xmp means that the block is left out, not written empty.
struct Sources {
  std::vector<std::pair<std::uint16_t, std::string>> exif;  // IFD0 texts
  std::optional<std::uint16_t> orientation;
  Buf iptc;
  std::optional<std::string> xmp;
};

Buf exif_block(const Sources& s) {
  tiff::writer::IfdBuilder b;
  for (const auto& [tag, text] : s.exif) b.set(tag, tiff::Value::ascii(text));
  // The value goes in as given, counted from 1 as in the tag, so a case can expect the index one
  // lower.
  if (s.orientation) b.set(274, tiff::Value::shorts({*s.orientation}));
  return tiff_block(b);
}

// Packs the blocks into the segments a JPEG keeps them in: EXIF and XMP each in an APP1, IPTC as
// resource 0x0404 in an APP13.
Buf as_jpeg(const Sources& s) {
  Buf segs;
  if (!s.exif.empty() || s.orientation) segs = cat({segs, exif_app1(exif_block(s))});
  if (!s.iptc.empty()) segs = cat({segs, iptc_app13(resource(0x0404, s.iptc))});
  if (s.xmp) segs = cat({segs, xmp_app1(*s.xmp)});
  return jpeg({segs});
}

// Leaves s.iptc out of the file, so its result can be compared with as_jpeg only for sources
// without IPTC.
Buf as_png(const Sources& s) {
  Buf chunks;
  if (!s.exif.empty() || s.orientation) chunks = cat({chunks, png_chunk("eXIf", exif_block(s))});
  if (s.xmp) chunks = cat({chunks, png_xmp(*s.xmp)});
  return png({chunks});
}

// Lets the project's own writer make the packet, so that a case needs to name just the fields it
// sets. Packets the writer is not used for, such as malformed ones, are spelled out as strings in
// the table.
std::string xmp_of(std::function<void(meta::Metadata&)> fill) {
  meta::Metadata m;
  fill(m);
  return meta::xmp::write_xmp(m, std::nullopt);
}

// Each case names a rule, the blocks that put it to the test and a check of the merged record. The
// rules differ by field: XMP wins for creator, title, keywords and city, while EXIF keeps the make
// and the caption.
TEST(Extract, PrecedenceTable) {
  struct Case {
    const char* what;
    Sources in;
    std::function<void(const meta::Metadata&)> check;
  };
  const Buf two_keywords = cat({dataset(2, 25, "k1"), dataset(2, 25, "k2")});
  // Written by hand to have a dc:subject that is present with an empty Bag: a list with no items
  // must not wipe out the IPTC keywords.
  const std::string empty_subject =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:subject><rdf:Bag/></dc:subject>"
      "</rdf:Description></rdf:RDF></x:xmpmeta>";
  const std::vector<Case> cases = {
      {"XMP creator wins over the EXIF Artist", {{{315, "Exif Artist"}}, {}, {}, xmp_of([](auto& m) { m.creator = "Xmp Creator"; })},
       [](const meta::Metadata& m) { EXPECT_EQ(m.creator, "Xmp Creator"); }},
      {"EXIF Artist stays without an XMP creator", {{{315, "Exif Artist"}}, {}, {}, xmp_of([](auto& m) { m.city = "Paris"; })},
       [](const meta::Metadata& m) {
         EXPECT_EQ(m.creator, "Exif Artist");
         // The city shows that the XMP packet was read, so the creator stayed because XMP had none
         // and not because the packet was dropped.
         EXPECT_EQ(m.city, "Paris");
       }},
      {"EXIF Make wins over the XMP one", {{{271, "ExifMake"}}, {}, {}, xmp_of([](auto& m) { m.make = "XmpMake"; })},
       [](const meta::Metadata& m) { EXPECT_EQ(m.make, "ExifMake"); }},
      {"XMP Make fills a missing EXIF one", {{{272, "Model"}}, {}, {}, xmp_of([](auto& m) { m.make = "XmpMake"; })},
       [](const meta::Metadata& m) { EXPECT_EQ(m.make, "XmpMake"); }},
      {"an empty XMP keyword list keeps the IPTC keywords", {{}, {}, two_keywords, empty_subject},
       [](const meta::Metadata& m) { EXPECT_EQ(m.keywords, (std::vector<std::string>{"k1", "k2"})); }},
      {"an XMP keyword replaces the IPTC list", {{}, {}, two_keywords, xmp_of([](auto& m) { m.keywords = {"x"}; })},
       [](const meta::Metadata& m) { EXPECT_EQ(m.keywords, std::vector<std::string>{"x"}); }},
      {"XMP title wins over the IPTC object name", {{}, {}, dataset(2, 5, "Iptc"), xmp_of([](auto& m) { m.title = "Xmp"; })},
       [](const meta::Metadata& m) { EXPECT_EQ(m.title, "Xmp"); }},
      {"IPTC object name alone", {{{270, "caption"}}, {}, dataset(2, 5, "Iptc"), std::nullopt},
       [](const meta::Metadata& m) {
         EXPECT_EQ(m.title, "Iptc");
         // The two blocks add up: the IPTC title does not disturb the caption from EXIF.
         EXPECT_EQ(m.caption, "caption");
       }},
      {"the XMP city wins over the IPTC one", {{}, {}, dataset(2, 90, "Iptc City"), xmp_of([](auto& m) { m.city = "Xmp City"; })},
       [](const meta::Metadata& m) { EXPECT_EQ(m.city, "Xmp City"); }},
      {"the IPTC place alone",
       {{}, {}, cat({dataset(2, 90, "Lisbon"), dataset(2, 101, "Portugal")}), xmp_of([](auto& m) { m.state = "Lisboa"; })},
       [](const meta::Metadata& m) {
         // City and country come from IPTC and the state from XMP, so a place is merged field by
         // field and not taken whole from one block.
         EXPECT_EQ(m.city, "Lisbon");
         EXPECT_EQ(m.state, "Lisboa");
         EXPECT_EQ(m.country, "Portugal");
       }},
      {"EXIF caption wins over IPTC", {{{270, "exif caption"}}, {}, dataset(2, 120, "iptc caption"), std::nullopt},
       [](const meta::Metadata& m) { EXPECT_EQ(m.caption, "exif caption"); }},
      {"a broken XMP packet changes nothing", {{{271, "ExifMake"}}, {}, dataset(2, 5, "Iptc"), std::string("<a><b></a")},
       [](const meta::Metadata& m) {
         // A packet that does not parse is dropped by itself; the EXIF and IPTC values stay as if
         // there had been no XMP.
         EXPECT_EQ(m.make, "ExifMake");
         EXPECT_EQ(m.title, "Iptc");
       }},
      {"XMP alone", {{}, {}, {}, xmp_of([](auto& m) { m.rating = 4; m.make = "M"; })},
       [](const meta::Metadata& m) {
         EXPECT_EQ(m.rating, 4);
         // Make is a field where EXIF would win, yet XMP supplies it when there is no EXIF block.
         EXPECT_EQ(m.make, "M");
       }},
      {"EXIF orientation 6 is index 5", {{}, std::uint16_t{6}, {}, std::nullopt},
       [](const meta::Metadata& m) { EXPECT_EQ(m.orientation, 5); }},
      {"XMP orientation 9 is nothing",
       {{}, {}, {}, std::string("<rdf:Description xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#' "
                                "xmlns:tiff='http://ns.adobe.com/tiff/1.0/' tiff:Orientation='9'/>")},
       [](const meta::Metadata& m) { EXPECT_FALSE(m.orientation); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const meta::Metadata from_jpeg = meta::extract(as_jpeg(c.in));
    c.check(from_jpeg);
    // The same blocks must give the same record whichever container holds them. Cases with IPTC
    // are excluded because as_png does not write it.
    if (c.in.iptc.empty()) {
      EXPECT_EQ(meta::extract(as_png(c.in)), from_jpeg);
    }
  }
  EXPECT_TRUE(meta::extract(bytes("plain text")).empty());
  // Just the start marker of a JPEG with nothing after it: a truncated file gives the empty
  // record, not an error.
  EXPECT_TRUE(meta::extract(Buf{0xFF, 0xD8}).empty());
}

// read_corpus runs the extraction over every file of a corpus folder.
std::size_t read_corpus(const std::string& sub, std::function<void(const std::filesystem::path&, const meta::Metadata&)> each) {
  const auto dir = base::testing::corpus_dir() / sub;
  // A folder that is not there counts as zero files, which the callers turn into a skipped test.
  if (!std::filesystem::is_directory(dir)) return 0;
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const auto bytes = read_file(entry.path());
    const meta::Metadata m = meta::extract(bytes);
    (void)meta::container::embedded(bytes);
    // Called for each regular file, including those whose record is empty; the path lets a caller
    // name the file.
    each(entry.path(), m);
    ++n;
  }
  return n;
}

TEST(Extract, CorpusJpeg) {
  OV_SKIP_WITHOUT_CORPUS(base::testing::corpus_dir() / "jpeg");
  std::size_t with_make = 0, with_date = 0, with_gps = 0;
  const std::size_t n = read_corpus("jpeg", [&](const std::filesystem::path&, const meta::Metadata& m) {
    // A bool adds 0 or 1, so these count the files that have the field.
    with_make += m.make.has_value();
    with_date += m.captured.has_value();
    with_gps += m.gps.has_value();
    if (m.captured) {
      // Writing the time as ISO text and parsing it again must lose nothing, whatever fraction or
      // offset the file had.
      EXPECT_EQ(meta::datetime::DateTime::parse_iso(m.captured->to_iso()), m.captured);
    }
    if (m.gps) {
      EXPECT_LE(std::fabs(m.gps->lat), 90.0);
      EXPECT_LE(std::fabs(m.gps->lon), 180.0);
    }
    if (m.rating) {
      // XMP uses -1 for a rejected picture, so the lower limit is not 0.
      EXPECT_GE(*m.rating, -1);
      EXPECT_LE(*m.rating, 5);
    }
  });
  if (n == 0) GTEST_SKIP() << "corpus not available";
  // Loose lower limits: they notice a reader that stops finding a field in general, not a loss in
  // single files.
  EXPECT_GT(with_make, n / 3);
  EXPECT_GT(with_date, n / 3);
  EXPECT_GT(with_gps, 5u);
}

TEST(Extract, CorpusKnownFiles) {
  const auto dir = base::testing::corpus_dir();
  OV_SKIP_WITHOUT_CORPUS(dir / "jpeg");
  struct Known {
    const char* file;
    // The check gets the record extracted from the file. Its ASSERT macros leave just the lambda,
    // so the loop below goes on to the next file after a failure.
    std::function<void(const meta::Metadata&)> check;
  } known[] = {
      {"jpeg/exif-samples/Canon_40D.jpg",
       [](const meta::Metadata& m) {
         EXPECT_EQ(m.make, "Canon");
         EXPECT_EQ(m.model, "Canon EOS 40D");
         EXPECT_EQ(m.captured->to_iso(), "2008-05-30T15:56:01");
         EXPECT_EQ(m.iso, 100u);
       }},
      {"xmp/exiftool-MWG.jpg",
       [](const meta::Metadata& m) {
         // This value and the ones below carry the name of the block that should win, so a failure
         // shows in its message which source was taken instead.
         EXPECT_EQ(m.copyright, "RIGHT-XMP-Copyright");
         EXPECT_EQ(m.keywords, (std::vector<std::string>{"RIGHT1of2-XMP-Keywords", "RIGHT2of2-XMP-Keywords"}));
         EXPECT_EQ(m.city, "RIGHT-XMP-City");
         EXPECT_EQ(m.rating, 3);
       }},
      {"xmp/lightroom6-sidecar/IMG_5910.xmp",
       [](const meta::Metadata&) {
         // Reads the sidecar again and parses it directly, because the raw properties checked at
         // the end are in XmpData and not in the Metadata record that is passed in.
         const auto bytes = read_file(base::testing::corpus_dir() / "xmp/lightroom6-sidecar/IMG_5910.xmp");
         auto d = meta::xmp::parse_xmp(std::string(bytes.begin(), bytes.end()));
         ASSERT_TRUE(d) << d.error().message();
         ASSERT_EQ(d->metadata.regions.size(), 1u);
         const meta::Region& r = d->metadata.regions[0];
         EXPECT_EQ(r.name, "Alvin the Squirrel");
         EXPECT_EQ(r.kind, meta::RegionKind(meta::region::Face{}));
         // The file gives the centre and size of the region, the record its corners: x0 = 0.57214
         // - 0.108655 = 0.463485, and y1 = 0.42297 + 0.14054 = 0.56351.
         EXPECT_NEAR(r.rect.x0, 0.57214 - 0.21731 / 2, 1e-9);
         EXPECT_NEAR(r.rect.y1, 0.42297 + 0.28108 / 2, 1e-9);
         EXPECT_EQ(d->metadata.hierarchical_keywords, (std::vector<std::string>{"Alvin the Squirrel", "Berkley", "USA"}));
         // Either of the two property names is accepted for the exposure setting.
         EXPECT_TRUE(d->props.count("crs:Exposure2012") || d->props.count("crs:Exposure"));
       }},
      // Photoshop documents: their XMP, EXIF and IPTC resources.
      {"psd/kimg-metadata.psd",
       [](const meta::Metadata& m) {
         EXPECT_EQ(m.title, "Test Card");
         EXPECT_EQ(m.creator, "KDE Project");
         EXPECT_EQ(m.keywords, (std::vector<std::string>{"broacast", "test"}));
         EXPECT_EQ(m.rating, 4);
         ASSERT_TRUE(m.captured);
         // The first 19 characters are the date and time to the second; a fraction or offset after
         // them is not compared.
         EXPECT_EQ(m.captured->to_iso().substr(0, 19), "2025-01-14T11:34:51");
         ASSERT_TRUE(m.gps);
         EXPECT_NEAR(m.gps->lat, 44.6478, 1e-3);
         EXPECT_NEAR(m.gps->lon, 10.9254, 1e-3);
       }},
      {"psd/exiftool-Photoshop.psd", [](const meta::Metadata& m) { EXPECT_EQ(m.title, "Test Picture"); }},
      {"webp/pillow-flower.webp", [](const meta::Metadata& m) { EXPECT_TRUE(m.make || m.software || m.captured); }},
  };
  for (const Known& k : known) {
    const auto path = dir / k.file;
    // A file that is not in this corpus is passed over, so an incomplete corpus shortens the test
    // without failing it.
    if (!std::filesystem::exists(path)) continue;
    SCOPED_TRACE(k.file);
    k.check(meta::extract(read_file(path)));
  }
}

TEST(Extract, CorpusHeifAgreesWithExiftool) {
  // The Exif and XMP items of HEIF files: camera, model and capture time
  // as exiftool reads them, and an XMP packet wherever it finds one.
  const auto dir = base::testing::corpus_dir() / "heif";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "corpus not available";
  if (!base::testing::has_tool("exiftool")) GTEST_SKIP() << "no exiftool";
  std::size_t with_exif = 0;
  // exiftool's rows are kept in the build folder for the next run.
  const std::string version = base::testing::run("exiftool -ver");
  // The runs are held here until the end, since whether to keep them is decided only once every
  // file has been compared.
  std::vector<base::testing::RefereeRun> listings;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const auto path = entry.path();
    SCOPED_TRACE(path.filename().string());
    std::istringstream row(
        listings
            .emplace_back("exiftool", version,
                          "exiftool -T -Make -Model -DateTimeOriginal -ExifByteOrder -XMP '" + path.string() + "'",
                          std::vector<std::filesystem::path>{path})
            .output());
    std::vector<std::string> f;
    // -T prints one row with tabs between the cells and "-" for a tag that is not there. The last
    // cell ends in a line break, which the substr cuts off.
    for (std::string cell; std::getline(row, cell, '\t');) f.push_back(cell.substr(0, cell.find('\n')));
    // One cell for each tag asked for, in the order of the command. The indices below rely on it,
    // so a short row has to end the test here.
    ASSERT_EQ(f.size(), 5u);
    const auto bytes = read_file(path);
    const meta::Metadata m = meta::extract(bytes);
    const auto blocks = meta::container::embedded(bytes);
    // An absent field is turned into exiftool's "-", so this also fails when one side finds a make
    // and the other does not.
    EXPECT_EQ(m.make.value_or("-"), f[0]);
    EXPECT_EQ(m.model.value_or("-"), f[1]);
    if (f[2] != "-") {
      ASSERT_TRUE(m.captured);
      // Rebuilds the ISO form from exiftool's text: "2024:05:06 07:08:09" becomes
      // "2024-05-06T07:08:09".
      EXPECT_EQ(m.captured->to_iso().substr(0, 19), f[2].substr(0, 4) + "-" + f[2].substr(5, 2) + "-" +
                                                        f[2].substr(8, 2) + "T" + f[2].substr(11, 8));
    }
    // The byte order is reported only where there is an EXIF block, so its cell tells whether one
    // exists even if make, model and date are absent.
    EXPECT_EQ(blocks.exif.has_value(), f[3] != "-");
    EXPECT_EQ(blocks.xmp.has_value(), f[4] != "-");
    with_exif += blocks.exif.has_value();
  }
  // Guards against a run in which both sides find no EXIF and agree on nothing but dashes.
  EXPECT_GE(with_exif, 15u);
  // Kept only after a run without failures, so rows that went with a failed comparison are not
  // stored for the next run.
  if (!HasFailure())
    for (auto& l : listings) l.keep();
}

TEST(Extract, CorpusOtherContainersNeverCrash) {
  std::size_t n = 0;
  for (const char* sub : {"png", "webp", "tiff", "xmp", "heif", "avif", "jxl", "psd", "gainmap"}) {
    // The main check is that extraction gets through each file without crashing; beyond that, a
    // capture time that is reported has to be a valid one.
    n += read_corpus(sub, [](const std::filesystem::path&, const meta::Metadata& m) {
      if (m.captured) {
        EXPECT_TRUE(m.captured->valid());
      }
    });
  }
  // Folders that are absent add 0, so the skip is considered only when none of them yielded a
  // file.
  if (n == 0) OV_SKIP_WITHOUT_CORPUS(base::testing::corpus_dir());
}

}  // namespace
