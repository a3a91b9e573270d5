// What one library saves, another reads. Photos of every container the
// program writes metadata for (JPEG, TIFF, PNG, WebP, PSD, JPEG XL, AVIF, a
// raw DNG with another program's sidecar, a raw and its JPEG of one shot,
// and a phone's HEIC), each file carrying metadata of its own (title, caption, keywords,
// creator, label, rating, city, position, capture date, as a camera or
// another program wrote them), are set, changed, cleared or given a
// corrected capture date in a first library; the first library saves them
// (Save Metadata to File, automatic writing, Original + Settings, a JPEG
// under the metadata policy all and without the location); a second
// library takes them in (imported in place, copied, moved, synchronised,
// or read back with Read Metadata from File). Every value saved arrives,
// every value cleared stays cleared, a raw and its JPEG keep their own
// values, another program's properties stay byte for byte (also once a
// copied card is wiped), no place leaves without the location, and
// exiftool reads from each file what the library holds.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>

#include "base/testing.hpp"
#include "catalog/testing.hpp"
#include "engine/exporting/run.hpp"
#include "engine/importing/import.hpp"
#include "engine/session/session.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"
#include "raw/dev_testing.hpp"
#include "raw/dngwrite.hpp"

namespace library_roundtrip_test {
namespace {

namespace fs = std::filesystem;
using catalog::model::ColorLabel;
using catalog::model::PhotoId;
using engine::Session;
using engine::testing::j;

// What a photo holds (and a file says).
struct Values {
  std::string title, caption, creator, city;
  std::vector<std::string> keywords;
  std::optional<ColorLabel> label;
  std::optional<std::pair<double, double>> gps;
  int rating = 0;
  std::string captured;
};

const Values kFile{"File title", "File caption", "File creator", "File city", {"File kw"}, ColorLabel::Red,
                   std::pair{10.5, 20.25}, 1, "2020-06-01T10:00:00"};
const Values kSet{"Set title", "Set caption", "Set creator", "Köln", {"Orte|Köln", "Set kw"}, ColorLabel::Green,
                  std::pair{30.5, 40.25}, 4, "2020-06-01T10:00:00"};
const Values kChanged{"Changed title", "Changed caption", "Changed creator", "Lyon", {"Changed kw"}, ColorLabel::Blue,
                      std::pair{50.5, 60.25}, 2, "2020-06-01T10:00:00"};
const Values kCleared{"", "", "", "", {}, std::nullopt, std::nullopt, 0, "2020-06-01T10:00:00"};
Values dated() {
  Values v = kFile;
  v.captured = "2020-06-03T18:30:00";
  return v;
}

enum class Action { Set, Change, Clear, Date };
const std::pair<Action, const char*> kActions[] = {
    {Action::Set, "set"}, {Action::Change, "change"}, {Action::Clear, "clear"}, {Action::Date, "date"}};

Values expected(Action a) {
  switch (a) {
    case Action::Set: return kSet;
    case Action::Change: return kChanged;
    case Action::Clear: return kCleared;
    case Action::Date: return dated();
  }
  return kFile;
}

// The containers: a file name's tail and how the file is made (an export
// format of the program, or the raw).
struct Container {
  const char* tail;
  const char* format;
};
// (A HEIC file, which the program does not write, is a phone's of the
// corpus, when it is there.)
constexpr std::string_view kHeic = "heif/kimg-orientation1.heic";
const std::vector<Container>& containers() {
  static const std::vector<Container> list = [] {
    std::vector<Container> out = {{"JPEG.jpg", "jpeg"}, {"TIFF.tif", "tiff"}, {"PNG.png", "png"},
                                  {"WebP.webp", "webp"}, {"PSD.psd", "psd"},  {"JXL.jxl", "jxl"},
                                  {"AVIF.avif", "avif"}, {"DNG.dng", "raw"},  {"PAIR.dng", "raw"},
                                  {"PAIR.jpg", "jpeg"}};
    if (fs::exists(base::testing::corpus_dir() / kHeic)) out.push_back({"HEIC.heic", "heic"});
    return out;
  }();
  return list;
}

// kForeign: another program's sidecar of the raw DNG: what must stay.
const char* const kForeignLines[] = {"acme:Token=\"keep-me\"", "xmpMM:DocumentID=\"xmp.did:0123abcd\"",
                                     "crs:Exposure2012=\"+0.50\""};
std::string foreign_sidecar() {
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
         " <rdf:Description rdf:about=\"\" xmlns:acme=\"http://acme.example/ns/1.0/\"\n"
         "   xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\" xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"\n"
         "   acme:Token=\"keep-me\"\n   xmpMM:DocumentID=\"xmp.did:0123abcd\"\n   crs:Exposure2012=\"+0.50\"/>\n"
         "</rdf:RDF></x:xmpmeta>\n";
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// cards: one folder per action, each with every container's file, its own
// metadata written by exiftool (as a camera or another program wrote it).
void make_cards(const fs::path& root) {
  base::testing::TempDir scratch;
  // A seed raw for each container (pictures that differ, so that no file
  // is another's duplicate), exported in it without metadata.
  Session maker;
  maker.with_fs();
  std::vector<fs::path> made;
  for (std::size_t i = 0; i < containers().size(); ++i) {
    const Container& c = containers()[i];
    auto raw = raw::testing::noisy_dng_raw(96, 64, static_cast<std::uint32_t>(i + 3));
    auto dng = raw::dngwrite::write_dng(raw, {});
    ASSERT_TRUE(dng);
    const fs::path seed_path = scratch.path() / ("seed" + std::to_string(i) + ".dng");
    base::testing::write_file(seed_path, std::string(dng->begin(), dng->end()));
    auto seed = catalog::testing::photo(i + 1, seed_path.string());
    seed.kind = catalog::model::MediaKind::Raw;
    seed.format = "DNG";
    seed.width = 96, seed.height = 64;
    catalog::testing::must(maker.catalog, catalog::ops::AddPhoto{seed});
    if (std::string_view(c.format) == "raw") {
      made.push_back(seed_path);
      continue;
    }
    if (std::string_view(c.format) == "heic") {
      made.push_back(base::testing::corpus_dir() / kHeic);
      continue;
    }
    auto r = engine::exports::export_batch(
        maker, {PhotoId{i + 1}},
        engine::exports::ExportOptions::from_json(
            j((std::string(R"({"longEdge":48,"metadata":"none","format":")") + c.format + "\"}").c_str())),
        {(scratch.path() / ("out" + std::to_string(i))).string(), std::nullopt}, engine::exports::file_writer(),
        engine::exports::file_exists());
    ASSERT_TRUE(r && (*r)[0].find("path")) << c.format;
    made.push_back((*r)[0].find("path")->as_string());
  }
  std::string files;
  for (const auto& [action, name] : kActions) {
    const fs::path folder = root / name;
    fs::create_directories(folder);
    for (std::size_t i = 0; i < containers().size(); ++i) {
      const fs::path file = folder / (std::string(name) + "_" + containers()[i].tail);
      fs::copy_file(made[i], file);
      files += " " + quoted(file);
    }
    base::testing::write_file(folder / (std::string(name) + "_DNG.xmp"), foreign_sidecar());
  }
  const std::string said = base::testing::run(
      "exiftool -q -q -m -overwrite_original '-XMP-dc:Title=File title' '-XMP-dc:Description=File caption' "
      "'-XMP-dc:Creator=File creator' '-XMP-photoshop:City=File city' '-XMP-dc:Subject=File kw' -XMP-xmp:Label=Red "
      "-XMP-xmp:Rating=1 '-XMP-exif:GPSLatitude=10.5 N' '-XMP-exif:GPSLongitude=20.25 E' "
      "'-XMP-exif:DateTimeOriginal=2020:06:01 10:00:00' '-XMP-dc:Source<FileName'" +
      files + " 2>&1");
  ASSERT_TRUE(said.empty()) << said;
  // The phone's file says its own date in EXIF, which a reader takes first.
  if (containers().back().format == std::string_view("heic")) {
    std::string heics;
    for (const auto& [action, name] : kActions) heics += " " + quoted(root / name / (std::string(name) + "_HEIC.heic"));
    const std::string dated = base::testing::run(
        "exiftool -q -q -m -overwrite_original '-EXIF:DateTimeOriginal=2020:06:01 10:00:00'" + heics + " 2>&1");
    ASSERT_TRUE(dated.empty()) << dated;
  }
}

std::vector<PhotoId> all_ids(const Session& s) {
  std::vector<PhotoId> out;
  for (const auto& [id, p] : s.catalog.photos()) out.push_back(id);
  return out;
}

std::string ids_json(const std::vector<PhotoId>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i].value);
  return out + "]";
}

// by_name: a library's photos by file name.
std::map<std::string, PhotoId> by_name(const Session& s) {
  std::map<std::string, PhotoId> out;
  for (const auto& [id, p] : s.catalog.photos()) out[p->file_name] = id;
  return out;
}

bool is_jpeg_of_pair(const std::string& name) { return name.ends_with("PAIR.jpg"); }

// values_for: what a photo of an action holds after it (the JPEG of a pair
// is told from its raw by its title and rating).
Values values_for(Action a, const std::string& name) {
  Values v = expected(a);
  if (is_jpeg_of_pair(name) && (a == Action::Set || a == Action::Change)) {
    v.title += " (JPEG)";
    v.rating = 5;
  }
  return v;
}

std::string command(Session& s, const char* id, const std::vector<PhotoId>& ids, const std::string& rest) {
  s.selection = engine::view::Selection{ids.front(), ids};
  auto r = s.execute(id, j("{\"ids\":" + ids_json(ids) + (rest.empty() ? "" : "," + rest) + "}"));
  return r ? std::string() : r.error().message();
}

std::string gps_json(const Values& v) {
  if (!v.gps) return "null";
  return "[" + std::to_string(v.gps->first) + "," + std::to_string(v.gps->second) + "]";
}

std::string keywords_json(const std::vector<std::string>& k) {
  json::Array a;
  for (const auto& w : k) a.emplace_back(w);
  return json::to_text(json::Value(std::move(a)));
}

std::string label_json(const std::optional<ColorLabel>& l) {
  return l ? "\"" + std::string(catalog::model::json_name(*l)) + "\"" : "\"none\"";
}

// apply: the library's action on the photos of its folder, as a user
// makes it (one command after the other).
void apply(Session& s, Action a, const std::vector<PhotoId>& ids) {
  auto one = [&](const Values& v, const std::vector<PhotoId>& which) {
    ASSERT_EQ(command(s, "photo.setMeta", which,
                      "\"title\":" + json::to_text(json::Value(v.title)) + ",\"caption\":" +
                          json::to_text(json::Value(v.caption)) + ",\"creator\":" + json::to_text(json::Value(v.creator)) +
                          ",\"city\":" + json::to_text(json::Value(v.city)) + ",\"gps\":" + gps_json(v) +
                          ",\"keywords\":" + keywords_json(v.keywords)),
              "");
    ASSERT_EQ(command(s, "photo.label", which, "\"label\":" + label_json(v.label)), "");
    ASSERT_EQ(command(s, "photo.rate", which, "\"rating\":" + std::to_string(v.rating)), "");
  };
  if (a == Action::Date) {
    ASSERT_EQ(command(s, "photo.setCaptureTime", ids, R"("time":"2020-06-03T18:30:00","each":true)"), "");
    return;
  }
  std::vector<PhotoId> rest, pair_jpeg;
  for (PhotoId id : ids) (is_jpeg_of_pair(s.catalog.photo(id)->file_name) ? pair_jpeg : rest).push_back(id);
  if (a == Action::Change) {
    one(kSet, ids);
    one(kChanged, rest);
    one(values_for(Action::Change, "PAIR.jpg"), pair_jpeg);
  } else {
    one(expected(a), rest);
    one(values_for(a, "PAIR.jpg"), pair_jpeg);
  }
}

// check: a photo of the second library against what it should hold.
void check(const catalog::model::Photo& p, const Values& v, bool place, bool label) {
  SCOPED_TRACE(p.file_name);
  EXPECT_EQ(p.meta.title, v.title);
  EXPECT_EQ(p.meta.caption.str(), v.caption);
  EXPECT_EQ(p.meta.creator, v.creator);
  EXPECT_EQ(p.meta.keywords, v.keywords);
  EXPECT_EQ(p.rating, v.rating);
  if (label) {
    EXPECT_EQ(p.label, v.label);
  }
  EXPECT_EQ(p.meta.city, place ? v.city : "");
  EXPECT_EQ(p.meta.gps.has_value(), place && v.gps.has_value());
  if (place && v.gps && p.meta.gps) {
    EXPECT_NEAR(p.meta.gps->first, v.gps->first, 1e-6);
    EXPECT_NEAR(p.meta.gps->second, v.gps->second, 1e-6);
  }
  EXPECT_EQ(p.captured.value_or("").substr(0, 19), v.captured);
}

std::vector<std::string> texts(const json::Value* v) {
  std::vector<std::string> out;
  if (!v) return out;
  auto one = [](const json::Value& e) { return e.is_string() ? e.as_string() : json::to_text(e); };
  if (v->is_array()) {
    for (const auto& e : v->as_array()) out.push_back(one(e));
  } else {
    out.push_back(one(*v));
  }
  std::erase(out, std::string());
  return out;
}

// exiftool_check: what exiftool reads from each file against the values.
void exiftool_check(const std::vector<std::pair<fs::path, Values>>& files, bool place, bool label) {
  std::string cmd = "exiftool -j -n -XMP:Title -XMP:Description -XMP:Subject -XMP:Creator -XMP:Label -XMP:Rating "
                    "-XMP:City -XMP:GPSLatitude -XMP:DateTimeOriginal";
  for (const auto& [f, v] : files) cmd += " " + quoted(f);
  auto listing = json::parse(base::testing::run(cmd + " 2>/dev/null"));
  ASSERT_TRUE(listing && listing->is_array());
  std::map<std::string, const json::Value*> by_file;
  for (const auto& e : listing->as_array()) by_file[e.find("SourceFile")->as_string()] = &e;
  for (const auto& [f, v] : files) {
    SCOPED_TRACE("exiftool: " + f.string());
    ASSERT_TRUE(by_file.contains(f.string()));
    const json::Value& e = *by_file[f.string()];
    auto one = [&](const char* key, const std::string& want) {
      EXPECT_EQ(texts(e.find(key)), want.empty() ? std::vector<std::string>{} : std::vector<std::string>{want}) << key;
    };
    one("Title", v.title);
    one("Description", v.caption);
    one("Creator", v.creator);
    one("City", place ? v.city : "");
    if (label) one("Label", v.label ? std::string(catalog::model::display_name(*v.label)) : "");
    EXPECT_EQ(e.find("GPSLatitude") != nullptr, place && v.gps.has_value());
    const auto rating = texts(e.find("Rating"));
    EXPECT_EQ(rating.empty() ? 0 : std::stoi(rating[0]), v.rating);
    const auto date = texts(e.find("DateTimeOriginal"));
    ASSERT_FALSE(date.empty());
    std::string want = v.captured;
    std::replace(want.begin(), want.begin() + 10, '-', ':');
    want[10] = ' ';
    EXPECT_TRUE(date[0].starts_with(want)) << date[0];
  }
}

// foreign_kept: the raw DNG's sidecar at `side` still holds another
// program's properties byte for byte.
void foreign_kept(const fs::path& side) {
  const std::string text = base::testing::read_file(side);
  for (const char* line : kForeignLines) EXPECT_NE(text.find(line), std::string::npos) << line << " in " << side;
}

// Road: how the second library takes the files in.
enum class Road { InPlace, Copy, Move, Sync, Read };
const std::pair<Road, const char*> kRoads[] = {{Road::InPlace, "in place"}, {Road::Copy, "copied"},
                                               {Road::Move, "moved"},       {Road::Sync, "synchronised"},
                                               {Road::Read, "read back"}};

// take_in: the second library after taking in `folder` by `road`; Sync and
// Read had imported `before` (the cards as they were) first.
void open_second(Session& s, const fs::path& lib) {
  s.with_fs();
  ASSERT_TRUE(s.open_library(lib, false));
}

}  // namespace

TEST(LibraryRoundTrip, WhatOneLibrarySavesAnotherReads) {
  if (!base::testing::has_tool("exiftool")) GTEST_SKIP() << "exiftool not installed";
  base::testing::TempDir dir;
  const fs::path pristine = dir.path() / "pristine";
  make_cards(pristine);
  if (::testing::Test::HasFatalFailure()) return;

  // Roads out: the first library's own sidecars (Save, or written
  // automatically), the originals with their settings, rendered JPEGs.
  struct Out {
    const char* what;
    fs::path folder;           // what the second library takes in
    bool place = true;         // the place travels
    bool label = true;         // the label travels (a rendered file carries none)
    bool sidecars = true;      // the values are in sidecars beside the files
    bool roads_after = false;  // the second library had the files before (sync, read)
    // source_of: an exported file's name to the name of the photo it was
    // made from (none: the same name).
    std::map<std::string, std::string> source_of;
  };
  std::vector<Out> outs;
  for (const char* how : {"save", "auto"}) {
    const fs::path cards = dir.path() / how;
    fs::copy(pristine, cards, fs::copy_options::recursive);
    outs.push_back({how, cards, true, true, true, true, {}});
  }
  // Second libraries that had imported the cards before the first saved.
  std::map<std::string, std::unique_ptr<Session>> before;
  for (const auto& o : outs) {
    auto s = std::make_unique<Session>();
    open_second(*s, dir.path() / ("lib-before-" + std::string(o.what)));
    ASSERT_TRUE(engine::import::import_with(*s, {o.folder.string()}, engine::import::ImportOptions{}));
    before[o.what] = std::move(s);
  }
  for (const auto& o : std::vector<Out>(outs)) {
    Session first;
    open_second(first, dir.path() / ("lib-first-" + std::string(o.what)));
    first.auto_write_xmp = std::string_view(o.what) == "auto";
    auto imported = engine::import::import_with(first, {o.folder.string()}, engine::import::ImportOptions{});
    ASSERT_TRUE(imported) << imported.error().message();
    ASSERT_EQ(imported->imported.size(), std::size(kActions) * containers().size()) << json::to_text(imported->to_json());
    for (const auto& [action, name] : kActions) {
      std::vector<PhotoId> ids;
      for (const auto& [file, id] : by_name(first))
        if (file.starts_with(std::string(name) + "_")) ids.push_back(id);
      ASSERT_EQ(ids.size(), containers().size());
      apply(first, action, ids);
    }
    if (std::string_view(o.what) == "save") {
      ASSERT_EQ(command(first, "photo.saveMetadataToFile", all_ids(first), ""), "");
      // The same library's originals with their settings, and JPEGs.
      for (const auto& [what, options, place, label, sidecars] :
           {std::tuple{"original", R"({"format":"original"})", true, true, true},
            std::tuple{"jpeg", R"({"longEdge":48})", true, false, false},
            std::tuple{"jpeg without the location", R"({"longEdge":48,"removeLocation":true})", false, false, false}}) {
        const fs::path out = dir.path() / what;
        auto r = engine::exports::export_batch(first, all_ids(first), engine::exports::ExportOptions::from_json(j(options)),
                                               {out.string(), std::nullopt}, engine::exports::file_writer(),
                                               engine::exports::file_exists());
        ASSERT_TRUE(r) << what << ": " << r.error();
        Out made{what, out, place, label, sidecars, false, {}};
        const auto ids = all_ids(first);
        for (std::size_t i = 0; i < r->size(); ++i) {
          const json::Value* path = (*r)[i].find("path");
          ASSERT_TRUE(path) << json::to_text((*r)[i]);
          made.source_of[fs::path(path->as_string()).filename().string()] = first.catalog.photo(ids[i])->file_name;
        }
        outs.push_back(std::move(made));
      }
    }
  }
  // A file of the first library's names: an action's, by its name's start.
  auto action_of = [](const std::string& name) {
    for (const auto& [action, word] : kActions)
      if (name.starts_with(std::string(word) + "_")) return action;
    return Action::Set;
  };

  for (const Out& o : outs) {
    SCOPED_TRACE(o.what);
    auto source = [&](const std::string& name) {
      // A copied file may have taken a "-1" beside a name already there.
      const auto it = o.source_of.find(name);
      return it == o.source_of.end() ? name : it->second;
    };
    // What exiftool reads there: the sidecars, or the files themselves.
    std::vector<std::pair<fs::path, Values>> read;
    for (const auto& e : fs::recursive_directory_iterator(o.folder)) {
      const std::string name = e.path().filename().string();
      if (!e.is_regular_file() || name.ends_with(".xmp")) continue;
      fs::path where = e.path();
      if (o.sidecars) {
        where.replace_extension("xmp");
        if (is_jpeg_of_pair(name)) where = fs::path(e.path().string() + ".xmp");
      }
      read.emplace_back(where, values_for(action_of(name), source(name)));
      if (name.ends_with("_DNG.dng") && o.sidecars) foreign_kept(where);
    }
    ASSERT_EQ(read.size(), std::size(kActions) * containers().size());
    exiftool_check(read, o.place, o.label);
    // And finds nothing to warn of in them.
    {
      std::string cmd = "exiftool -validate -warning -a -q";
      for (const auto& [f, v] : read) cmd += " " + quoted(f);
      const std::string said = base::testing::run(cmd + " 2>&1");
      EXPECT_EQ(said.find("Warning"), std::string::npos) << said;
    }

    for (const auto& [road, word] : kRoads) {
      if ((road == Road::Sync || road == Road::Read) && !o.roads_after) continue;
      SCOPED_TRACE(word);
      const std::string tag = std::string(o.what) + "-" + word;
      std::unique_ptr<Session> owned;
      Session* second = nullptr;
      fs::path taken = dir.path() / ("taken-" + tag);
      fs::copy(o.folder, taken, fs::copy_options::recursive);
      if (road == Road::Sync || road == Road::Read) {
        second = before[o.what].get();
        for (const auto& e : fs::recursive_directory_iterator(o.folder)) {
          // The sidecars were written after the photos were imported.
          if (e.path().extension() == ".xmp")
            fs::last_write_time(e.path(), fs::file_time_type::clock::now() + std::chrono::seconds(30));
        }
        if (road == Road::Sync) {
          for (const auto& [action, name] : kActions) {
            auto r = second->execute("folder.synchronize", j("{\"path\":" + json::to_text(json::Value((o.folder / name).string())) +
                                                             ",\"readMetadata\":true}"));
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->find("failed")->as_array().size(), 0u) << json::to_text(*r);
          }
        } else {
          ASSERT_EQ(command(*second, "photo.readMetadataFromFile", all_ids(*second), ""), "");
        }
      } else {
        owned = std::make_unique<Session>();
        second = owned.get();
        open_second(*second, dir.path() / ("lib-" + tag));
        engine::import::ImportOptions io;
        if (road != Road::InPlace) {
          io.mode = road == Road::Copy ? engine::import::ImportMode::Copy : engine::import::ImportMode::Move;
          io.destination = (dir.path() / ("dest-" + tag)).string();
        }
        auto r = engine::import::import_with(*second, {taken.string()}, io);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(r->failed.empty());
      }
      const auto names = by_name(*second);
      ASSERT_EQ(names.size(), std::size(kActions) * containers().size());
      for (const auto& [name, id] : names) {
        const auto* p = second->catalog.photo(id);
        check(*p, values_for(action_of(name), source(name)), o.place, o.label);
      }
      if (road == Road::Copy) {
        // The card wiped: the next save of the second library keeps what
        // another program keeps in the raw's sidecar.
        fs::remove_all(taken);
        ASSERT_EQ(command(*second, "photo.saveMetadataToFile", all_ids(*second), ""), "");
        if (o.sidecars) {
          for (const auto& [name, id] : names) {
            if (!name.ends_with("_DNG.dng")) continue;
            fs::path side(*catalog::model::file_path(second->catalog.photo(id)->source));
            foreign_kept(side.replace_extension("xmp"));
          }
        }
      }
    }
  }
}

}  // namespace library_roundtrip_test
