// What the program writes into its files it reads back, and so do other
// programs: every export road (the rendered formats, the raw data as DNG,
// the rendered DNG, the original with its sidecar) under every metadata
// policy, for each field (title, caption, keywords flat and hierarchical,
// creator, rights, rating, label, position, city, capture date,
// orientation), read by the program and by exiftool; and the edit copies
// for another program, read back into the library.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "base/testing.hpp"
#include "catalog/testing.hpp"
#include "codecs/encode.hpp"
#include "engine/exporting/run.hpp"
#include "engine/session/session.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"
#include "meta/extract.hpp"
#include "meta/xmp.hpp"
#include "raw/dev_testing.hpp"
#include "raw/dngwrite.hpp"

namespace engine::exports {
namespace roundtrip_test {

namespace fs = std::filesystem;
using catalog::model::PhotoId;
using engine::testing::j;

constexpr const char* kTitle = "Secret clinic visit";
constexpr const char* kCaption = "Waiting room, second floor";
constexpr const char* kCreator = "Ana Lima";
constexpr const char* kRights = "(c) Ana Lima";
constexpr double kLat = 38.7, kLon = -9.1;

// The photos: a JPEG (1) and a raw (2, turned a quarter to the right), with
// the same descriptive metadata.
Session photos(const fs::path& dir) {
  Session s;
  s.with_fs();
  auto meta_of = [](catalog::model::Photo& p) {
    p.rating = 4;
    p.label = catalog::model::ColorLabel::Green;
    p.captured = "2008-05-30T15:56:01";
    p.meta.title = kTitle;
    p.meta.caption = kCaption;
    p.meta.creator = kCreator;
    p.meta.copyright = kRights;
    p.meta.city = "Lisbon";
    p.meta.gps = std::pair{kLat, kLon};
    p.meta.keywords = {"Boats", "Places|Portugal"};
    p.meta.make = "Google";
    p.meta.model = "Pixel";
    p.meta.camera = "Google Pixel";
  };
  const auto img = raster::Image<raster::Rgba8>::from_fn(240, 160, [](std::uint64_t x, std::uint64_t y) {
    return raster::Rgba8{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 90, 255};
  });
  auto jpeg = codecs::encode::encode_jpeg(codecs::encode::EncodeImage::rgba8(img), 90, 0, {});
  base::testing::write_file(dir / "IMG_1.jpg", std::string(jpeg->begin(), jpeg->end()));
  auto p = catalog::testing::photo(1, (dir / "IMG_1.jpg").string());
  p.width = 240, p.height = 160, p.file_size = jpeg->size();
  meta_of(p);
  catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});

  auto raw = raw::testing::noisy_dng_raw(120, 80, 3);
  raw.metadata.make = "Google";
  raw.metadata.model = "Pixel";
  auto dng = raw::dngwrite::write_dng(raw, {});
  base::testing::write_file(dir / "IMG_2.dng", std::string(dng->begin(), dng->end()));
  auto q = catalog::testing::photo(2, (dir / "IMG_2.dng").string());
  q.width = 120, q.height = 80, q.file_size = dng->size();
  q.kind = catalog::model::MediaKind::Raw;
  q.format = "DNG";
  auto turned = q.camera_defaults();
  turned.orientation = geom::Orientation::Rotate90;
  q.develop = catalog::model::make_settings(turned);
  meta_of(q);
  catalog::testing::must(s.catalog, catalog::ops::AddPhoto{q});
  return s;
}

struct Policy {
  const char* name;
  const char* options;
  bool described, rights, place;
};
const Policy kPolicies[] = {
    {"all", R"("metadata":"all")", true, true, true},
    {"allExceptCamera", R"("metadata":"allExceptCamera")", true, true, true},
    {"copyright", R"("metadata":"copyright")", false, true, false},
    {"none", R"("metadata":"none")", false, false, false},
    {"noLocation", R"("metadata":"all","removeLocation":true)", true, true, false},
};

struct Road {
  const char* format;
  std::uint64_t photo;
  bool sidecar;  // the metadata is in the ".xmp" beside the file
  bool label;    // the road carries the colour label (the sidecar's packet)
};
const Road kRoads[] = {
    {"jpeg", 1, false, false},      {"png", 1, false, false},       {"tiff", 1, false, false},
    {"psd", 1, false, false},       {"webp", 1, false, false},      {"avif", 1, false, false},
    {"jxl", 1, false, false},       {"rendereddng", 1, false, false}, {"dng", 2, false, true},
    {"original", 1, true, true},    {"original", 2, true, true},
};

std::vector<std::uint8_t> bytes_of(const fs::path& p) {
  const std::string s = base::testing::read_file(p);
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

// Written: one exported file, where its metadata is read, and what it
// should say.
struct Written {
  std::string label;  // road and policy, for messages
  fs::path read;      // the file or its sidecar
  const Road* road;
  const Policy* policy;
};

// texts: an exiftool value as a list of texts (one value or an array).
std::vector<std::string> texts(const json::Value* v) {
  std::vector<std::string> out;
  if (!v) return out;
  auto one = [](const json::Value& e) {
    if (e.is_string()) return e.as_string();
    return json::to_text(e);
  };
  if (v->is_array()) {
    for (const auto& e : v->as_array()) out.push_back(one(e));
  } else {
    out.push_back(one(*v));
  }
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool holds(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

TEST(MetadataRoundTrip, EveryRoadAndPolicyReadBackByTheProgramAndExiftool) {
  base::testing::TempDir dir;
  Session s = photos(dir.path());
  std::vector<Written> written;
  for (const Policy& policy : kPolicies) {
    for (const Road& road : kRoads) {
      const std::string label = std::string(road.format) + " of photo " + std::to_string(road.photo) + ", " + policy.name;
      SCOPED_TRACE(label);
      const std::string out = (dir.path() / policy.name).string();
      auto opts = ExportOptions::from_json(
          j(("{\"format\":\"" + std::string(road.format) + "\",\"longEdge\":120,\"conflict\":\"overwrite\"," +
             "\"naming\":\"{name}-" + road.format + "\"," + policy.options + "}").c_str()));
      auto r = export_batch(s, {PhotoId{road.photo}}, opts, {out, std::nullopt}, file_writer(), file_exists());
      ASSERT_TRUE(r) << r.error();
      ASSERT_EQ(r->size(), 1u);
      const json::Value* path = (*r)[0].find("path");
      ASSERT_TRUE(path) << json::to_text((*r)[0]);
      fs::path file = path->as_string();
      if (road.sidecar) file.replace_extension("xmp");
      ASSERT_TRUE(fs::exists(file));
      written.push_back({label, file, &road, &policy});

      // What the program reads back.
      const auto bytes = bytes_of(file);
      std::optional<meta::xmp::XmpData> packet;
      meta::Metadata m;
      if (road.sidecar) {
        auto x = meta::xmp::parse_xmp(std::string(bytes.begin(), bytes.end()));
        ASSERT_TRUE(x) << x.error().message();
        m = x->metadata;
        packet = std::move(*x);
      } else {
        m = meta::extract(bytes);
      }
      const bool d = policy.described, rights = policy.rights, place = policy.place;
      EXPECT_EQ(m.title.value_or(""), d ? kTitle : "");
      EXPECT_EQ(m.caption.value_or(""), d ? kCaption : "");
      EXPECT_EQ(holds(m.keywords, "Boats"), d);
      EXPECT_EQ(holds(m.hierarchical_keywords, "Places|Portugal"), d);
      EXPECT_EQ(m.creator.value_or(""), rights ? kCreator : "");
      EXPECT_EQ(m.copyright.value_or(""), rights ? kRights : "");
      EXPECT_EQ(m.rating.value_or(0), d ? 4 : 0);
      EXPECT_EQ(m.label.value_or(""), d && road.label ? "Green" : "");
      EXPECT_EQ(m.city.value_or(""), place ? "Lisbon" : "");
      EXPECT_EQ(m.gps.has_value(), place);
      if (m.gps) {
        EXPECT_NEAR(m.gps->lat, kLat, 1e-6);
        EXPECT_NEAR(m.gps->lon, kLon, 1e-6);
      }
      EXPECT_EQ(m.captured ? m.captured->to_iso().substr(0, 19) : "", d ? "2008-05-30T15:56:01" : "");
      // The orientation: a rendered picture is turned already (a DNG always
      // says so, as its structure asks); a copy's sidecar says how the
      // photo is turned.
      if (road.sidecar) {
        const std::uint8_t turn = road.photo == 2 ? 5 : 0;
        EXPECT_EQ(m.orientation.value_or(0), rights ? turn : 0);
        EXPECT_TRUE(packet->settings) << "the develop settings travel under every policy";
      } else if (!std::string_view(road.format).ends_with("dng")) {
        EXPECT_EQ(m.orientation.has_value(), rights);
        EXPECT_EQ(m.orientation.value_or(0), 0);
      }
    }
  }

  // What exiftool reads, from every file at once.
  if (!base::testing::has_tool("exiftool")) GTEST_SKIP() << "exiftool not installed";
  std::string command = "exiftool -json -n -Title -Description -Subject -HierarchicalSubject -Creator -Rights -Rating "
                        "-Label -GPSLatitude -GPSLongitude -City -DateTimeOriginal";
  for (const Written& w : written) command += " '" + w.read.string() + "'";
  auto listing = json::parse(base::testing::run(command));
  ASSERT_TRUE(listing && listing->is_array());
  std::map<std::string, const json::Value*> by_file;
  for (const auto& e : listing->as_array()) by_file[e.find("SourceFile")->as_string()] = &e;
  for (const Written& w : written) {
    SCOPED_TRACE(w.label);
    ASSERT_TRUE(by_file.contains(w.read.string()));
    const json::Value& e = *by_file[w.read.string()];
    const bool d = w.policy->described, rights = w.policy->rights, place = w.policy->place;
    EXPECT_EQ(holds(texts(e.find("Title")), kTitle), d);
    EXPECT_EQ(holds(texts(e.find("Description")), kCaption), d);
    EXPECT_EQ(holds(texts(e.find("Subject")), "Boats"), d);
    EXPECT_EQ(holds(texts(e.find("HierarchicalSubject")), "Places|Portugal"), d);
    EXPECT_EQ(holds(texts(e.find("Creator")), kCreator), rights);
    EXPECT_EQ(holds(texts(e.find("Rights")), kRights), rights);
    EXPECT_EQ(holds(texts(e.find("Rating")), "4"), d);
    EXPECT_EQ(holds(texts(e.find("Label")), "Green"), d && w.road->label);
    EXPECT_EQ(holds(texts(e.find("City")), "Lisbon"), place);
    const json::Value* lat = e.find("GPSLatitude");
    const json::Value* lon = e.find("GPSLongitude");
    EXPECT_EQ(lat != nullptr, place);
    if (lat && lon) {
      EXPECT_NEAR(lat->number().value_or(0), kLat, 1e-5);
      EXPECT_NEAR(lon->number().value_or(0), kLon, 1e-5);
    }
    const auto date = texts(e.find("DateTimeOriginal"));
    EXPECT_EQ(!date.empty() && date[0].starts_with("2008:05:30 15:56:01"), d);
  }
}

// exiftool finds the exported files as their standards want them: every
// tag the EXIF standard requires of a JPEG and of a TIFF is there, the
// position is in a GPS directory of the TIFF and the rendered DNG too.
// (exiftool's check still names two things in a TIFF: the Deflate code 8,
// which is Adobe's own code for it and what other programs write and read,
// and a GPSProcessingMethod, which EXIF leaves optional.)
TEST(MetadataRoundTrip, ExiftoolValidatesTheFiles) {
  if (!base::testing::has_tool("exiftool")) GTEST_SKIP() << "exiftool not installed";
  base::testing::TempDir dir;
  Session s = photos(dir.path());
  const std::string out = (dir.path() / "out").string();
  for (const char* format : {"jpeg", "png", "tiff", "psd", "webp", "rendereddng"}) {
    SCOPED_TRACE(format);
    auto r = export_batch(s, {PhotoId{1}},
                          ExportOptions::from_json(j((std::string(R"({"longEdge":120,"format":")") + format + "\"}").c_str())),
                          {out, std::nullopt}, file_writer(), file_exists());
    ASSERT_TRUE(r && (*r)[0].find("path")) << (r ? json::to_text((*r)[0]) : r.error());
    const std::string path = (*r)[0].find("path")->as_string();
    const std::string check = base::testing::run("exiftool -validate -warning -a '" + path + "'");
    if (std::string_view(format) == "tiff") {
      for (std::string_view line : split_lines(check)) {
        if (!line.starts_with("Warning")) continue;
        EXPECT_TRUE(line.find("Compression") != std::string_view::npos ||
                    line.find("GPSProcessingMethod") != std::string_view::npos)
            << line;
      }
    } else {
      EXPECT_NE(check.find("Validate                        : OK"), std::string::npos) << check;
    }
    if (std::string_view(format) == "tiff" || std::string_view(format) == "rendereddng") {
      const std::string gps = base::testing::run(
          "exiftool -n -s -s -s -GPS:GPSLatitude -GPS:GPSLatitudeRef -GPS:GPSLongitude -GPS:GPSLongitudeRef '" + path + "'");
      EXPECT_EQ(gps, "38.7\nN\n9.1\nW\n");
    }
  }
}

// A caption of the library's largest size, or hundreds of keywords beside a
// long caption, go into a JPEG whole (extended XMP; the EXIF block leaves
// the caption to it when it would not fit its segment), and come back.
TEST(MetadataRoundTrip, LongTextsFitAJpeg) {
  base::testing::TempDir dir;
  Session s = photos(dir.path());
  std::string caption;
  for (int i = 0; caption.size() < 65536; ++i) caption += "word" + std::to_string(i) + " ";
  caption.resize(65536);
  std::vector<std::string> keywords;
  for (int i = 0; i < 300; ++i) keywords.push_back("Keyword " + std::to_string(i));
  struct Case {
    std::string caption;
    std::vector<std::string> keywords;
  } cases[] = {{caption, {"Boats"}}, {caption.substr(0, 20000), keywords}};
  const std::string out = (dir.path() / "out").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keywords.size());
    auto p = *s.catalog.photo(PhotoId{1});
    p.meta.caption = c.caption;
    p.meta.keywords = c.keywords;
    ASSERT_TRUE(s.commit("Meta", catalog::ops::SetMeta{PhotoId{1}, p.meta}));
    auto r = export_batch(s, {PhotoId{1}}, ExportOptions::from_json(j(R"({"longEdge":120,"conflict":"overwrite"})")),
                          {out, std::nullopt}, file_writer(), file_exists());
    ASSERT_TRUE(r && (*r)[0].find("path")) << (r ? json::to_text((*r)[0]) : r.error());
    const std::string path = (*r)[0].find("path")->as_string();
    const meta::Metadata m = meta::extract(bytes_of(path));
    EXPECT_EQ(m.caption, c.caption);
    EXPECT_EQ(m.keywords, c.keywords);
    EXPECT_EQ(m.title, kTitle);
    if (!base::testing::has_tool("exiftool")) continue;
    const std::string told = base::testing::run("exiftool -s -s -s -Description '" + path + "'");
    EXPECT_EQ(told, c.caption + "\n");
  }
}

// A copy of the original hands over the photo's own sidecar with the
// program's values merged into it, as Save Metadata to File writes it: what
// other programs keep there (their develop settings, named regions, a
// namespace of their own) travels; without the location its positions and
// places stay behind; under policy none only the develop settings go.
TEST(MetadataRoundTrip, AnOriginalCarriesThePhotosSidecar) {
  base::testing::TempDir dir;
  Session s = photos(dir.path());
  const std::string foreign =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\" xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" "
      "xmlns:acme=\"http://acme.example/ns/1.0/\" xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" crs:Exposure2012=\"+0.50\" acme:Token=\"keep-me\" "
      "exif:GPSLatitude=\"10,0.0N\" exif:GPSLongitude=\"20,0.0E\" exif:GPSAltitude=\"120/1\">"
      "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Old title</rdf:li></rdf:Alt></dc:title>"
      "</rdf:Description></rdf:RDF></x:xmpmeta>";
  base::testing::write_file(dir.path() / "IMG_1.xmp", foreign);
  struct Case {
    const char* options;
    bool foreign, place;
  } cases[] = {
      {R"({"format":"original","conflict":"overwrite"})", true, true},
      {R"({"format":"original","conflict":"overwrite","removeLocation":true})", true, false},
      {R"({"format":"original","conflict":"overwrite","metadata":"none"})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string out = (dir.path() / "out").string();
    auto r = export_batch(s, {PhotoId{1}}, ExportOptions::from_json(j(c.options)), {out, std::nullopt}, file_writer(),
                          file_exists());
    ASSERT_TRUE(r && (*r)[0].find("path")) << (r ? json::to_text((*r)[0]) : r.error());
    const std::string xmp = base::testing::read_file(fs::path(out) / "IMG_1.xmp");
    auto x = meta::xmp::parse_xmp(xmp);
    ASSERT_TRUE(x) << x.error().message();
    EXPECT_EQ(x->props.contains("crs:Exposure2012"), c.foreign);
    EXPECT_EQ(x->props.contains("acme:Token"), c.foreign);
    EXPECT_TRUE(x->settings);
    EXPECT_EQ(x->metadata.title.value_or(""), c.foreign ? kTitle : "");
    EXPECT_EQ(x->metadata.gps.has_value(), c.place);
    if (x->metadata.gps) {
      EXPECT_NEAR(x->metadata.gps->lat, kLat, 1e-6);
    }
    EXPECT_EQ(x->props.contains("exif:GPSAltitude"), c.place);
  }
  // The photo's own sidecar is left as it was.
  EXPECT_EQ(base::testing::read_file(dir.path() / "IMG_1.xmp"), foreign);
}

// Removing the location treats the place in words as the position: an
// original whose own metadata names its place (photoshop:City in its XMP,
// the IPTC city or sub-location, Iptc4xmpExt:LocationShown, a country code)
// is refused as one that embeds GPS is, in every container; one without a
// place is copied, and the sidecar beside it keeps none of the photo's
// sidecar's places (a country code and a location shown among them) while
// its other properties travel.
TEST(MetadataRoundTrip, RemoveLocationKeepsThePlaceInWordsOutOfTheCopy) {
  if (!base::testing::has_tool("exiftool")) GTEST_SKIP() << "exiftool not installed";
  base::testing::TempDir dir;
  Session s = photos(dir.path());
  // Files of every container, made by the program itself without a place.
  auto p = *s.catalog.photo(PhotoId{1});
  p.meta.city.clear();
  p.meta.gps.reset();
  ASSERT_TRUE(s.commit("Meta", catalog::ops::SetMeta{PhotoId{1}, p.meta}));
  const fs::path made = dir.path() / "made";
  struct Container {
    const char* format;
    const char* extension;
  } containers[] = {{"jpeg", "jpg"}, {"png", "png"}, {"tiff", "tif"}, {"psd", "psd"},
                    {"webp", "webp"}, {"avif", "avif"}, {"jxl", "jxl"}};
  struct Place {
    const char* what;
    const char* exiftool;  // none: the file as the export wrote it
  } places[] = {{"no place", nullptr},
                {"an XMP city", "-XMP-photoshop:City=Köln"},
                {"an IPTC sub-location", "-IPTC:Sub-location=Altstadt"},
                {"a location shown", "-XMP-iptcExt:LocationShownCity=Köln"},
                {"a country code", "-XMP-iptcCore:CountryCode=DE"}};
  Session other;
  other.with_fs();
  std::uint64_t next = 1;
  for (const Container& c : containers) {
    auto r = export_batch(s, {PhotoId{1}},
                          ExportOptions::from_json(j((std::string(R"({"longEdge":60,"conflict":"overwrite","format":")") +
                                                      c.format + "\"}").c_str())),
                          {made.string(), std::nullopt}, file_writer(), file_exists());
    ASSERT_TRUE(r && (*r)[0].find("path")) << c.format;
    const fs::path plain = (*r)[0].find("path")->as_string();
    for (const Place& place : places) {
      // IPTC blocks live in JPEG, TIFF and PSD files only.
      if (std::string_view(place.what) == "an IPTC sub-location" &&
          std::string_view("jpg tif psd").find(c.extension) == std::string_view::npos)
        continue;
      SCOPED_TRACE(std::string(c.format) + ", " + place.what);
      const fs::path folder = dir.path() / ("in-" + std::to_string(next));
      fs::create_directories(folder);
      const fs::path file = folder / ("IMG." + std::string(c.extension));
      fs::copy_file(plain, file);
      if (place.exiftool) {
        const std::string said = base::testing::run(std::string("exiftool -q -q -m -overwrite_original '") +
                                                    place.exiftool + "' '" + file.string() + "' 2>&1");
        ASSERT_TRUE(said.empty()) << said;
      }
      // The photo's own sidecar, with places of other programs.
      base::testing::write_file(folder / "IMG.xmp",
                                "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                                "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
                                "xmlns:Iptc4xmpCore=\"http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/\" "
                                "xmlns:acme=\"http://acme.example/ns/1.0/\" Iptc4xmpCore:CountryCode=\"PT\" "
                                "acme:Token=\"keep-me\"/></rdf:RDF></x:xmpmeta>");
      auto photo = catalog::testing::photo(next, file.string());
      photo.meta.city = "Lisbon";
      photo.meta.gps = std::pair{kLat, kLon};
      catalog::testing::must(other.catalog, catalog::ops::AddPhoto{photo});
      const fs::path out = dir.path() / ("out-" + std::to_string(next));
      auto copy = export_batch(other, {PhotoId{next}},
                               ExportOptions::from_json(j(R"({"format":"original","removeLocation":true})")),
                               {out.string(), std::nullopt}, file_writer(), file_exists());
      ++next;
      if (place.exiftool) {
        ASSERT_FALSE(copy) << "the place in words left with the copy";
        EXPECT_EQ(copy.error(), "IMG." + std::string(c.extension) +
                                    ": can't remove the location from an original file that names its place (city, "
                                    "state, country or location); export as JPEG, TIFF or DNG instead");
        EXPECT_FALSE(fs::exists(out));
        continue;
      }
      ASSERT_TRUE(copy) << copy.error();
      const std::string side = base::testing::read_file(out / "IMG.xmp");
      auto told = json::parse(base::testing::run("exiftool -j -XMP:all '" + (out / "IMG.xmp").string() + "'"));
      ASSERT_TRUE(told && told->is_array() && told->as_array().size() == 1) << side;
      for (const auto& [key, value] : told->as_array()[0].as_object()) {
        const bool place = key.starts_with("GPS") || key == "CountryCode" || key == "City" || key == "State" ||
                           key == "Country" || key == "Location" || key.starts_with("LocationShown");
        EXPECT_TRUE(!place || value == json::Value(std::string())) << key << " " << json::to_text(value);
      }
      EXPECT_NE(side.find("keep-me"), std::string::npos) << side;
    }
  }
}

// The original of a raw and its JPEG (one shot, one stem) exported into one
// folder stay a pair for the program that receives them: one stem for
// both, the raw's sidecar named after the stem and the JPEG's after its
// whole name, as the library names them; when the stem is taken there,
// both take the next free one together. The JPEG's sidecar never carries
// what another program kept in the raw's.
TEST(MetadataRoundTrip, ARawAndItsJpegStayAPair) {
  base::testing::TempDir dir;
  Session s = photos(dir.path());
  const fs::path jpeg = dir.path() / "IMG_2.jpg";
  fs::copy_file(dir.path() / "IMG_1.jpg", jpeg);
  auto p = catalog::testing::photo(3, jpeg.string());
  p.meta.title = "The JPEG";
  catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
  base::testing::write_file(dir.path() / "IMG_2.xmp",
                            "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                            "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
                            "xmlns:acme=\"http://acme.example/ns/1.0/\" acme:Token=\"raw-only\"/></rdf:RDF></x:xmpmeta>");
  const fs::path out = dir.path() / "out";
  struct Round {
    std::vector<std::uint64_t> ids;
    const char* stem;
  } rounds[] = {{{3, 2}, "IMG_2"}, {{2, 3}, "IMG_2-2"}};
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.stem);
    std::vector<PhotoId> ids;
    for (auto id : r.ids) ids.push_back(PhotoId{id});
    auto done = export_batch(s, ids, ExportOptions::from_json(j(R"({"format":"original"})")), {out.string(), std::nullopt},
                             file_writer(), file_exists());
    ASSERT_TRUE(done) << done.error();
    for (const char* name : {".dng", ".xmp", ".jpg", ".jpg.xmp"})
      EXPECT_TRUE(fs::exists(out / (std::string(r.stem) + name))) << r.stem << name;
    auto raw_side = meta::xmp::parse_xmp(base::testing::read_file(out / (std::string(r.stem) + ".xmp")));
    auto jpeg_side = meta::xmp::parse_xmp(base::testing::read_file(out / (std::string(r.stem) + ".jpg.xmp")));
    ASSERT_TRUE(raw_side && jpeg_side);
    EXPECT_EQ(raw_side->metadata.title, kTitle);
    EXPECT_EQ(jpeg_side->metadata.title, "The JPEG");
    EXPECT_TRUE(raw_side->props.contains("acme:Token"));
    EXPECT_FALSE(jpeg_side->props.contains("acme:Token"));
  }
  EXPECT_FALSE(fs::exists(out / "IMG_2-2.xmp.xmp"));
}

// A name made from a title longer than the volume takes (86 CJK
// characters, 258 bytes) is cut at a character boundary to its limit, the
// extension kept, and so is a second one made free with "-2"; the sidecar
// beside a copy of the original fits too.
TEST(MetadataRoundTrip, ANameLongerThanTheVolumeTakesIsCut) {
  base::testing::TempDir dir;
  Session s = photos(dir.path());
  std::string title;
  for (int i = 0; i < 86; ++i) title += "\u96EA";
  ASSERT_EQ(title.size(), 258u);
  auto p = *s.catalog.photo(PhotoId{1});
  p.meta.title = title;
  ASSERT_TRUE(s.commit("Meta", catalog::ops::SetMeta{PhotoId{1}, p.meta}));
  const fs::path out = dir.path() / "out";
  const struct Case {
    const char* options;
    const char* ext;
  } cases[] = {{R"({"naming":"{title}","longEdge":60})", ".jpg"},
               {R"({"naming":"{title}","longEdge":60})", ".jpg"},
               {R"({"naming":"{title}","format":"original"})", ".jpg"}};
  std::set<std::string> names;
  for (const Case& c : cases) {
    auto r = export_batch(s, {PhotoId{1}}, ExportOptions::from_json(j(c.options)), {out.string(), std::nullopt},
                          file_writer(), file_exists());
    ASSERT_TRUE(r && (*r)[0].find("path")) << (r ? json::to_text((*r)[0]) : r.error());
    const fs::path file = (*r)[0].find("path")->as_string();
    const std::string name = file.filename().string();
    SCOPED_TRACE(name);
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(name.ends_with(c.ext));
    EXPECT_TRUE(name.starts_with("\u96EA\u96EA"));
    // Whole characters only: what is left before the extension (and the
    // "-2") is three bytes each.
    const std::string stem = name.substr(0, name.find('.'));
    EXPECT_EQ(stem.substr(0, stem.find('-')).size() % 3, 0u);
    EXPECT_TRUE(names.insert(name).second);
    for (const auto& side : (*r)[0].find("sidecars")->as_array())
      EXPECT_LE(fs::path(side.as_string()).filename().string().size(), 255u);
  }
}

// The edit copies another program opens: the library takes the copy in
// with the photo's title, keywords, position and capture date.
TEST(MetadataRoundTrip, EditCopiesComeBackWithTheirMetadata) {
  base::testing::TempDir dir;
  Session s = photos(dir.path());
  s.selection = view::Selection::single(PhotoId{1});
  for (const char* format : {"psd", "tif"}) {
    SCOPED_TRACE(format);
    auto r = s.execute("photo.editExternal", j((std::string(R"({"ids":[1],"format":")") + format + "\"}").c_str()));
    ASSERT_TRUE(r) << r.error().message();
    const auto id = r->find("id");
    ASSERT_TRUE(id) << json::to_text(*r);
    const auto* copy = s.catalog.photo(PhotoId{*id->unsigned_integer()});
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->meta.title, kTitle);
    EXPECT_EQ(copy->meta.city, "Lisbon");
    EXPECT_TRUE(holds(copy->meta.keywords, "Places|Portugal"));
    ASSERT_TRUE(copy->meta.gps);
    EXPECT_NEAR(copy->meta.gps->first, kLat, 1e-6);
    EXPECT_EQ(copy->captured.value_or("").substr(0, 19), "2008-05-30T15:56:01");
    EXPECT_EQ(copy->rating, 4);
  }
}

}  // namespace roundtrip_test
}  // namespace engine::exports
