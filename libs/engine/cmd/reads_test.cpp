// The commands that read files the user names, in their two halves: the
// files read on another thread leave the session as it was, and what the
// second half takes in answers as the command run whole does; a LUT's id
// is the one free when it is taken in, and a copy never taken in leaves
// nothing behind.
#include "engine/cmd/reads.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "base/testing.hpp"
#include "catalog/testing.hpp"
#include "engine/cmd/develop/curves.hpp"
#include "engine/session/session.hpp"
#include "engine/session/testing.hpp"
#include "engine/store/testing_files.hpp"
#include "faces/testing/yunet_net.hpp"
#include "json/json.hpp"

namespace engine::cmd::reads {
namespace {

namespace fs = std::filesystem;
using engine::testing::j;
using engine::testing::P;

std::string quoted(const fs::path& p) { return json::to_text(json::Value(p.string())); }

constexpr std::string_view kCube = "TITLE \"Warm\"\nLUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";

// The files every row reads, written once.
struct Files {
  base::testing::TempDir t{"ov-reads"};
  Files() {
    base::testing::write_file(t / "warm.cube", kCube);
    base::testing::write_file(t / "broken.cube", std::string_view("LUT_3D_SIZE 2\n0 0 0\n"));
    base::testing::write_file(t / "mine.zvpreset",
                              std::string_view(R"({"format":"ombrevalis.preset","version":1,"presets":[)"
                                               R"({"id":"m","name":"Mine","group":"G","settings":{}}]})"));
    base::testing::write_file(t / "broken.xmp", std::string_view("not a preset"));
    cmd::curves::CurvePreset s_curve{"S Curve", {{0, 0}, {0.25, 0.2}, {0.75, 0.8}, {1, 1}}, {}, {}, {}, false};
    base::testing::write_file(t / "s.zvcurve", cmd::curves::to_file({s_curve}));
    base::testing::write_file(t / "words.txt", std::string_view("Places\n\tParis\n\t\t{Paname}\nPeople\n"));
    base::testing::write_file(t / "track.gpx",
                              std::string_view(R"(<gpx><trk><trkseg><trkpt lat="10" lon="20"><time>2024-05-01T10:00:00Z</time></trkpt>)"
                                               R"(<trkpt lat="11" lon="21"><time>2024-05-01T10:01:00Z</time></trkpt></trkseg></trk></gpx>)"));
    base::testing::write_file(t / "my_yunet.onnx", faces::testing::red_dot_detector());
    EXPECT_TRUE(engine::testing::write_jpeg_with_bits(t / "moved.jpg", 0644));
  }
};

// A session as the rows need it: three photos captured within the track,
// a folder for face models.
struct Reader {
  base::testing::TempDir t{"ov-reads-session"};
  Session s = engine::testing::session_with(3);
  Reader() {
    for (std::uint64_t i = 1; i <= 3; ++i)
      catalog::testing::must(s.catalog, catalog::ops::SetCaptured{P(i), "2024-05-01T10:00:" + std::to_string(10 * i) + "Z"});
    s.selection = engine::view::Selection::single(P(1));
    s.face_model_dir = (t / "models").string();
    fs::create_directories(t / "models");
    // A photo whose file is read whole (its metadata).
    EXPECT_TRUE(engine::testing::write_jpeg_with_bits(t / "p.jpg", 0644));
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{catalog::testing::photo(4, (t / "p.jpg").string())});
    // Its sidecar, written by another program.
    base::testing::write_file(t / "p.xmp", std::string_view(R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF )"
                                                             R"(xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
                                                             R"(<rdf:Description xmlns:xmp="http://ns.adobe.com/xap/1.0/" )"
                                                             R"(xmp:Rating="3"/></rdf:RDF></x:xmpmeta>)"));
  }
};

// in_place: the answer with the session's folder named as {t}.
std::string in_place(std::string text, const fs::path& t) {
  const std::string folder = t.string();
  for (std::size_t at = text.find(folder); at != std::string::npos; at = text.find(folder, at))
    text.replace(at, folder.size(), "{t}");
  return text;
}

// taken: what the commands change in a session, as text; with `disk`,
// the models installed in its folder too (a model is copied into its
// folder, and tested there, by the first half).
std::string taken(const Session& s, bool disk = true) {
  std::string out = "keywords " + std::to_string(s.catalog.keyword_tree().size());
  out += " luts " + std::to_string(s.lut_profiles.size()) + " presets " + std::to_string(s.presets.size());
  out += " curves " + std::to_string(s.curve_presets.size()) + " undo " + std::to_string(s.undo.size());
  for (const auto& [id, p] : s.catalog.photos()) out += (p->meta.gps ? " gps" : " -") + std::to_string(p->rating);
  if (disk && s.face_model_dir)
    for (const auto& e : fs::directory_iterator(*s.face_model_dir)) out += " " + e.path().filename().string();
  return out;
}

std::string text(const std::expected<json::Value, EngineError>& r) {
  return r ? json::to_text(*r) : "error: " + r.error().message();
}

// The parameters of each command that reads files, with the files it
// reads (good and bad ones).
const std::map<std::string_view, std::function<std::string(const fs::path&)>>& rows() {
  static const std::map<std::string_view, std::function<std::string(const fs::path&)>> all = {
      {"curve.importPresets",
       [](const fs::path& t) { return R"({"paths":[)" + quoted(t / "s.zvcurve") + "," + quoted(t / "words.txt") + "]}"; }},
      {"keyword.import", [](const fs::path& t) { return R"({"path":)" + quoted(t / "words.txt") + "}"; }},
      {"photo.autoTagTracklog", [](const fs::path& t) { return R"({"ids":[1,2,3],"path":)" + quoted(t / "track.gpx") + "}"; }},
      {"profile.import",
       [](const fs::path& t) { return R"({"paths":[)" + quoted(t / "warm.cube") + "," + quoted(t / "broken.cube") + "]}"; }},
      {"preset.import",
       [](const fs::path& t) { return R"({"paths":[)" + quoted(t / "mine.zvpreset") + "," + quoted(t / "broken.xmp") + "]}"; }},
      {"faces.models.inspect", [](const fs::path& t) { return R"({"path":)" + quoted(t / "my_yunet.onnx") + "}"; }},
      {"faces.models.install",
       [](const fs::path& t) { return R"({"acknowledged":true,"path":)" + quoted(t / "my_yunet.onnx") + "}"; }},
      {"photo.allMetadata", [](const fs::path&) { return std::string(R"({"id":4})"); }},
      {"photo.reload", [](const fs::path&) { return std::string(R"({"ids":[4]})"); }},
      {"photo.duplicate", [](const fs::path&) { return std::string(R"({"ids":[4]})"); }},
      {"photo.relink", [](const fs::path& t) { return R"({"id":4,"path":)" + quoted(t / "moved.jpg") + "}"; }},
      {"photo.saveMetadataToFile", [](const fs::path&) { return std::string(R"({"ids":[4,1]})"); }},
      {"photo.readMetadataFromFile", [](const fs::path&) { return std::string(R"({"ids":[4,1]})"); }},
  };
  return all;
}

TEST(Reads, EveryCommandReadsAwayFromTheSessionAndAnswersAsWhole) {
  const Files files;
  for (const std::string_view id : ids()) {
    ASSERT_TRUE(rows().contains(id)) << id << " reads files: give it a row";
    const json::Value params = j(rows().at(id)(files.t.path()));
    Reader whole;
    const std::string expected = in_place(text(whole.s.execute(id, params)), whole.t.path());
    EXPECT_FALSE(expected.starts_with("error")) << id << ": " << expected;

    Reader halves;
    auto planned = plan(halves.s, id, params);
    ASSERT_TRUE(planned && *planned) << id;
    const std::string before = taken(halves.s, false);
    Take take;
    std::thread reading([&] {
      Progress quiet;
      take = (*planned)->read(quiet);
    });
    reading.join();
    EXPECT_EQ(taken(halves.s, false), before) << id << ": nothing is taken in before the second half";
    EXPECT_EQ(in_place(text(halves.s.run_command(id, take)), halves.t.path()), expected) << id;
    EXPECT_EQ(taken(halves.s), taken(whole.s)) << id;
  }
  EXPECT_FALSE(planner("photo.rate")) << "a command that reads no file has no first half";
}

// Progress: told each file, stopped after the first.
struct StopAfterOne : Progress {
  std::vector<std::string> told;
  void at(std::uint64_t, std::string_view name) override { told.emplace_back(name); }
  bool stopped() const override { return !told.empty(); }
};

TEST(Reads, ALutGetsTheIdFreeWhenItIsTakenInAndACopyNotTakenLeavesNothing) {
  const Files files;
  Reader r;
  const json::Value params = j(R"({"paths":[)" + quoted(files.t / "warm.cube") + "]}");
  Progress quiet;
  auto first = plan(r.s, "profile.import", params), second = plan(r.s, "profile.import", params);
  ASSERT_TRUE(first && *first && second && *second);
  Take a = (*first)->read(quiet), b = (*second)->read(quiet);
  // Taken in the other order: the first taken in has the name's own id.
  const std::string later = text(r.s.run_command("profile.import", b));
  EXPECT_EQ(later, R"({"failed":[],"imported":[{"group":"Imported","id":"lut:imported-warm","name":"Warm"}]})");
  EXPECT_EQ(text(r.s.run_command("profile.import", a)),
            R"({"failed":[],"imported":[{"group":"Imported","id":"lut:imported-warm-2","name":"Warm"}]})");
  ASSERT_EQ(r.s.lut_profiles.size(), 2u);
  const fs::path folder = fs::path(r.s.lut_profiles.front().file).parent_path();
  {
    // Read, but never taken in (stopped, or another library opened).
    auto dropped = plan(r.s, "profile.import", params);
    ASSERT_TRUE(dropped && *dropped);
    Take never = (*dropped)->read(quiet);
  }
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"imported-warm.cube", "imported-warm-2.cube"}));

  // Stopped after the first of two files: the second is not read.
  StopAfterOne stop;
  auto two = plan(r.s, "preset.import", j(R"({"paths":[)" + quoted(files.t / "mine.zvpreset") + "," +
                                          quoted(files.t / "broken.xmp") + "]}"));
  ASSERT_TRUE(two && *two);
  EXPECT_EQ((*two)->total, 2u);
  const std::string stopped = text(r.s.run_command("preset.import", (*two)->read(stop)));
  EXPECT_EQ(stop.told, (std::vector<std::string>{"mine.zvpreset"}));
  EXPECT_EQ(stopped.find("broken.xmp"), std::string::npos) << stopped;
  EXPECT_NE(stopped.find(R"("name":"Mine")"), std::string::npos) << stopped;
}

}  // namespace
}  // namespace engine::cmd::reads
