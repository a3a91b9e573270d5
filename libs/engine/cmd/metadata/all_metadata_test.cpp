// photo.allMetadata against exiftool on the corpus: every TIFF, EXIF, GPS
// and Interop tag exiftool lists for a JPEG is among the command's rows (by
// directory and tag number), and the XMP properties of the XMP files are
// found under the same namespace prefix and name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "base/referee_outputs.hpp"
#include "base/testing.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace engine {
namespace all_metadata_test {

namespace fs = std::filesystem;
using engine::testing::P;

constexpr const char* kExiftool = "/usr/bin/exiftool";

// Listing: exiftool's JSON listing (groups of the family 1, tag ids) of
// the files below `dir` with the given extensions, kept in the build folder
// for the next run while the files and exiftool stay the same (`run.keep()`
// once the test passed with it).
struct Listing {
  base::testing::RefereeRun run;
  std::optional<json::Value> json;
};

Listing exiftool_json(const fs::path& dir, const std::vector<std::string>& exts) {
  std::string cmd = std::string(kExiftool) + " -j -a -G1 -D -u -q -r -struct";
  for (const auto& e : exts) cmd += " -ext " + e;
  cmd += " '" + dir.string() + "' 2>/dev/null";
  std::vector<fs::path> inputs;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) inputs.push_back(e.path());
  std::sort(inputs.begin(), inputs.end());
  Listing out{base::testing::RefereeRun("exiftool", base::testing::run(std::string(kExiftool) + " -ver"), cmd, inputs),
              std::nullopt};
  if (auto v = json::parse(out.run.output())) out.json = std::move(*v);
  return out;
}

// rows: the command's answer for one file.
json::Value rows(Session& s, std::uint64_t id, const std::string& path) {
  catalog::testing::must(s.catalog, catalog::ops::AddPhoto{catalog::testing::photo(id, path)});
  json::Object params;
  params.insert_or_assign("id", id);
  auto r = s.execute("photo.allMetadata", json::Value(std::move(params)));
  return r ? std::move(*r) : json::Value();
}

TEST(AllMetadata, TiffExifAndGpsTagsAgreeWithExiftool) {
  const fs::path dir = base::testing::corpus_dir() / "jpeg";
  OV_SKIP_WITHOUT_CORPUS(dir);
  if (!fs::exists(kExiftool)) GTEST_SKIP() << "exiftool not installed";
  auto exiftool = exiftool_json(dir, {"jpg", "jpeg"});
  const auto& listing = exiftool.json;
  ASSERT_TRUE(listing && listing->is_array());
  const std::map<std::string, std::string> groups = {
      {"IFD0", "TIFF"}, {"ExifIFD", "EXIF"}, {"GPS", "GPS"}, {"InteropIFD", "Interop"}};
  Session s;
  std::uint64_t id = 0, files = 0, tags = 0;
  std::vector<std::string> missing;
  for (const auto& file : listing->as_array()) {
    const std::string path = file.find("SourceFile")->as_string();
    std::set<std::pair<std::string, std::uint64_t>> ours;
    const json::Value answer = rows(s, ++id, path);
    ASSERT_TRUE(answer.is_object()) << path;
    for (const auto& row : answer.find("exif")->as_array()) {
      ours.emplace(row.find("group")->as_string(), *row.find("tag")->unsigned_integer());
    }
    ++files;
    // A file whose EXIF block exiftool itself calls broken is read as far as
    // each reader dares; those files are left out of the comparison.
    const json::Value* warning = file.find("ExifTool:Warning");
    const std::string warned = warning && warning->find("val") && warning->find("val")->is_string()
                                   ? warning->find("val")->as_string()
                                   : std::string();
    if (warned.find("magic number") != std::string::npos || warned.find("Bad offset") != std::string::npos) continue;
    for (const auto& member : file.as_object()) {
      const auto colon = member.key.find(':');
      if (colon == std::string::npos) continue;
      const auto group = groups.find(member.key.substr(0, colon));
      const json::Value* tag = member.value.find("id");
      if (group == groups.end() || tag == nullptr || !tag->unsigned_integer()) continue;
      ++tags;
      if (!ours.contains({group->second, *tag->unsigned_integer()})) missing.push_back(path + " " + member.key);
    }
  }
  // Known difference: a thumbnail length of 4294967295 that exiftool lists
  // and the rows leave out.
  std::erase_if(missing, [](const std::string& m) { return m.ends_with("pillow/exif_gps.jpg IFD0:OtherImageLength"); });
  EXPECT_GT(files, 100u);
  EXPECT_GT(tags, 1000u);
  for (const auto& m : missing) ADD_FAILURE() << m;
  if (!HasFailure()) exiftool.run.keep();
}

TEST(AllMetadata, XmpPropertiesAgreeWithExiftool) {
  const fs::path dir = base::testing::corpus_dir() / "xmp";
  OV_SKIP_WITHOUT_CORPUS(dir);
  if (!fs::exists(kExiftool)) GTEST_SKIP() << "exiftool not installed";
  auto exiftool = exiftool_json(dir, {"xmp"});
  const auto& listing = exiftool.json;
  ASSERT_TRUE(listing && listing->is_array());
  Session s;
  std::uint64_t id = 0, props = 0, found = 0;
  std::vector<std::string> missing;
  for (const auto& file : listing->as_array()) {
    const std::string path = file.find("SourceFile")->as_string();
    std::set<std::string> ours;
    const json::Value answer = rows(s, ++id, path);
    ASSERT_TRUE(answer.is_object()) << path;
    for (const auto& row : answer.find("xmp")->as_array()) ours.insert(row.find("name")->as_string());
    for (const auto& member : file.as_object()) {
      if (!member.key.starts_with("XMP-") || member.key.starts_with("XMP-x:")) continue;
      const json::Value* tag = member.value.find("id");
      if (tag == nullptr || !tag->is_string()) continue;
      // Properties of namespaces exiftool does not know come with their own
      // prefix in the id.
      const std::string& local = tag->as_string();
      const std::string name =
          local.find(':') != std::string::npos ? local : member.key.substr(4, member.key.find(':') - 4) + ":" + local;
      ++props;
      if (ours.contains(name)) {
        ++found;
      } else {
        missing.push_back(path + " " + name);
      }
    }
  }
  EXPECT_GT(props, 50u);
  // exiftool names some namespaces its own way (iptcCore for Iptc4xmpCore,
  // microsoft for MicrosoftPhoto) and lists language variants apart, so a
  // few names differ.
  EXPECT_GE(found * 10, props * 9) << found << " of " << props << ", first missing: "
                                   << (missing.empty() ? "" : missing.front());
  if (!HasFailure()) exiftool.run.keep();
}

}  // namespace all_metadata_test
}  // namespace engine
