// Every road that stores detected faces (the background scan, Detect Faces
// over the control channel and from the window, an import with face
// regions, the undo of a Detect Faces step), each with the detector in use
// changed, or the program ended as a kill ends it, at each step of the
// road: before it stores anything, after its first store, right after its
// last, after the lists' save. Whatever the step, once the scan has
// caught up the detector in use owns the photos' unnamed faces (those it
// finds, and none of another's), it searched no photo whose faces were its
// own already, the named face and the removed one stay, and going back to
// the other detector gives that detector's faces back.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fork_server_testing.hpp"
#include "base/testing.hpp"
#include "codecs/encode.hpp"
#include "engine/cmd/face_detect/face_detect.hpp"
#include "engine/cmd/face_models/face_models.hpp"
#include "engine/cmd/face_recognize/face_recognize.hpp"
#include "engine/sidecars/sidecar.hpp"
#include "faces/known.hpp"
#include "faces/manifest/manifest.hpp"
#include "faces/testing/embedder_net.hpp"
#include "faces/testing/pinned.hpp"
#include "faces/testing/yunet_net.hpp"
#include "json/json.hpp"
#include "meta/xmp.hpp"
#include "ui/app/app.hpp"
#include "ui/app/jobs.hpp"

namespace ui::jobs {
namespace faces_roads_test {
namespace {

namespace fs = std::filesystem;
namespace recognize = engine::cmd::face_recognize::imp;
using catalog::model::PhotoId;
using namespace std::chrono_literals;

constexpr std::string_view kYuNet = "yunet-2023mar";

// paint: a 64 × 64 black PNG with green and red dots.
void paint(const fs::path& path, const std::vector<std::pair<int, int>>& green, const std::vector<std::pair<int, int>>& red) {
  std::vector<std::uint8_t> px(64 * 64 * 3, 0);
  for (auto [x, y] : green) px[static_cast<std::size_t>((y * 64 + x) * 3 + 1)] = 255;
  for (auto [x, y] : red) px[static_cast<std::size_t>((y * 64 + x) * 3)] = 255;
  codecs::encode::EncodeImage image{std::span<const std::uint8_t>(px), 64, 64, 3};
  base::testing::write_file(path, *codecs::encode::encode_png(image, {}));
}

enum class Road : std::uint8_t { scan, detect, window, import, undo };
enum class Upset : std::uint8_t { none, change, kill };
// Step: where the road is upset: before it stores anything, after its
// first store (inside it: the catalog's change in memory, its record and
// the detector's list not written), right after its last store (before
// the frame writes the catalog's change), after everything is saved.
enum class Step : std::uint8_t { before, during, after, saved };

const char* name(Road r) {
  constexpr const char* names[] = {"the scan", "faces.detect", "Detect Faces in the window", "an import with regions",
                                   "the undo of Detect Faces"};
  return names[static_cast<int>(r)];
}
const char* name(Step s) {
  constexpr const char* names[] = {"before", "during", "right after", "after the save"};
  return names[static_cast<int>(s)];
}

// Photos: 1 green and red, 2 green (the other detector finds nothing
// there), 3 green (its face named), 4 green and red at one place (its face
// removed), 5 nothing, 6 red; an import brings 7, green, with YuNet's face
// in its sidecar.
const std::vector<std::string> kPhotos = {"p1.png", "p2.png", "p3.png", "p4.png", "p5.png", "p6.png"};

// Library: a library on disk with the two detectors installed, YuNet in
// use and its scan done, a face named and one removed; a window's session
// on it, whose frames run the window's jobs, the scan and the library's
// writes, on a clock of their own.
struct Library {
  fs::path dir;
  OmbrevalisApp app;
  gui::Context ctx;
  engine::faces_index::Clock::time_point at = engine::faces_index::Clock::now();
  // The searches of the scan and of Detect Faces offered since opened.
  std::vector<std::pair<std::string, std::uint64_t>> searched;

  explicit Library(fs::path folder) : dir(std::move(folder)) {}
  engine::Session& s() { return app.session; }
  fs::path models() const { return dir / "models"; }

  void open() {
    s().with_fs();
    ASSERT_TRUE(s().open_library(dir / "library", false));
    s().face_model_dir = models().string();
    s().faces.clock = [this] { return at; };
    s().faces.step = [this](std::string_view step, PhotoId id) {
      if (step.starts_with("searched")) searched.emplace_back(std::string(step), id.value);
    };
  }
  // make: the library as every case begins.
  void make() {
    fs::create_directories(dir / "photos");
    const fs::path y = models() / std::string(kYuNet);
    fs::create_directories(y);
    const std::string yunet = faces::testing::green_dot_detector();
    base::testing::write_file(y / "model.onnx", yunet);
    base::testing::write_file(y / "face-model.json",
                              faces::manifest::to_text(faces::testing::pinned_to(faces::known::yunet(), yunet)));
    const fs::path e = models() / "test-net";
    fs::create_directories(e);
    base::testing::write_file(e / "model.onnx", faces::testing::embedder_net());
    base::testing::write_file(e / "face-model.json", faces::manifest::to_text(faces::testing::embedder_manifest()));
    ASSERT_TRUE(engine::cmd::face_models::write_settings(models(), {true, "test-net"}));
    paint(dir / "photos/p1.png", {{16, 16}}, {{48, 48}});
    paint(dir / "photos/p2.png", {{16, 16}}, {});
    paint(dir / "photos/p3.png", {{16, 24}}, {});
    paint(dir / "photos/p4.png", {{16, 16}}, {{16, 16}});
    paint(dir / "photos/p5.png", {}, {});
    paint(dir / "photos/p6.png", {}, {{48, 48}});
    open();
    json::Array paths;
    for (const auto& p : kPhotos) paths.emplace_back((dir / "photos" / p).string());
    const auto added = s().execute("library.import", json::Value(json::Object{{"mode", "add"}, {"paths", json::Value(paths)}}));
    ASSERT_TRUE(added) << added.error().message();
    ASSERT_EQ(s().catalog.photos().size(), kPhotos.size()) << json::to_text(*added);
    // The other detector, added from its file as a user adds one, then
    // YuNet chosen again before the scan.
    base::testing::write_file(dir / "red.onnx", faces::testing::red_dot_detector());
    ASSERT_TRUE(s().execute("faces.models.install", json::Value(json::Object{{"path", (dir / "red.onnx").string()},
                                                                           {"acknowledged", true}})));
    choose(std::string(kYuNet));
    settle();
    ASSERT_TRUE(s().execute("faces.setName", json::Value(json::Object{{"id", id("p3.png")}, {"index", 0}, {"name", "Ann"}})));
    ASSERT_TRUE(s().execute("photo.removeRegion", json::Value(json::Object{{"id", id("p4.png")}, {"index", 0}})));
    settle();
    ASSERT_TRUE(s().close_library());
  }
  // find: the id of the photo of that file, 0 when there is none.
  std::uint64_t find(const std::string& file) {
    for (const auto& [pid, photo] : s().catalog.photos())
      if (photo->file_name == file) return pid.value;
    return 0;
  }
  std::uint64_t id(const std::string& file) {
    const std::uint64_t found = find(file);
    if (found == 0) ADD_FAILURE() << "no photo " << file;
    return found;
  }
  std::string in_use() { return engine::cmd::face_models::chosen_detector(models()).value_or(""); }
  std::string other() {
    for (const auto& m : engine::cmd::face_models::installed_models(models()))
      if (m.manifest.role == faces::manifest::Role::detector && m.manifest.id != kYuNet) return m.manifest.id;
    return {};
  }
  void choose(const std::string& detector) {
    ASSERT_TRUE(s().execute("faces.models.select", json::Value(json::Object{{"id", detector}})));
  }
  // frame: what the window's frames do for these roads.
  void frame() {
    jobs::step(app, ctx);
    (void)s().execute("faces.pump", json::Value(json::Object{{"pace", "full"}}));
    s().persist_if_dirty();
    at += 100ms;
  }
  bool idle() {
    auto r = s().execute("faces.pump", json::Value(json::Object{{"pace", "full"}}));
    return !app.detecting && r && r->find("active") && r->find("active")->as_bool() &&
           r->find("pendingPhotos")->unsigned_integer() == 0 && s().faces.in_flight.empty() && s().catalog_written();
  }
  // settle: frames until nothing is left to search, to store or to write
  // (the scan's save included).
  void settle() {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!idle() && std::chrono::steady_clock::now() < until) {
      frame();
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(idle()) << "the scan did not settle";
    saved();
  }
  // saved: the scan's save come (three seconds on its clock), and the
  // library's changes written.
  void saved() {
    at += 3s;
    frame();
    frame();
  }
  // regions: a photo's face regions as "name|description@x0" (x0 in pixels).
  std::vector<std::string> regions(const std::string& file) {
    std::vector<std::string> out;
    const auto* photo = s().catalog.photo(PhotoId{id(file)});
    if (!photo) return out;
    for (const auto& r : photo->meta.regions)
      out.push_back(r.name.value_or("-") + "|" + r.description.value_or("-") + "@" +
                    std::to_string(static_cast<int>(std::lround(r.rect.x0 * 64))));
    return out;
  }
};

// import_photo: photo 7, green, with the face YuNet finds on it in its
// sidecar, as another copy of the program or a photo manager writes it.
void import_photo(Library& l) {
  const fs::path file = l.dir / "photos/p7.png";
  paint(file, {{16, 16}}, {});
  meta::Metadata md;
  meta::Region face;
  face.rect = geom::Rect{8.0 / 64, 8.0 / 64, 24.0 / 64, 24.0 / 64};
  face.kind = meta::region::Face{};
  face.description = "Detected by YuNet 2023mar";
  md.regions.push_back(face);
  base::testing::write_file(engine::sidecar::sidecar_path(file, engine::sidecar::SidecarNaming::Stem),
                            meta::xmp::write_xmp(md, std::nullopt));
  ASSERT_TRUE(l.s().execute("library.import", json::Value(json::Object{
                                                  {"mode", "add"}, {"paths", json::Value(json::Array{json::Value(file.string())})}})));
}

// all_ids: the ids of the photos, as a JSON array.
json::Value all_ids(Library& l) {
  json::Array ids;
  for (const auto& p : kPhotos) ids.emplace_back(l.id(p));
  return json::Value(std::move(ids));
}

// run: the road, upset at its step (a kill ends the process there).
void run(Library& l, Road road, Upset upset, Step at) {
  const auto upset_at = [&](Step here) {
    if (here != at || upset == Upset::none) return;
    if (upset == Upset::kill) ::_exit(0);
    const std::string now = l.in_use();
    l.choose(now == kYuNet ? l.other() : std::string(kYuNet));
  };
  // The first store of the road, inside it (told until the road ends).
  struct Told {
    Library& l;
    ~Told() {
      l.s().faces.step = [&l = l](std::string_view step, PhotoId id) {
        if (step.starts_with("searched")) l.searched.emplace_back(std::string(step), id.value);
      };
    }
  } told{l};
  bool first = true;
  l.s().faces.step = [&](std::string_view step, PhotoId id) {
    if (step.starts_with("searched")) l.searched.emplace_back(std::string(step), id.value);
    if (step == "stored" && first && road != Road::import && road != Road::undo) {
      first = false;
      upset_at(Step::during);
    }
  };
  const std::string other = l.other();
  if (road == Road::import) {
    upset_at(Step::before);
    import_photo(l);
    upset_at(Step::during);
    // The next frame's scan counts it searched by YuNet.
    l.frame();
    upset_at(Step::after);
  } else if (road == Road::scan) {
    l.choose(other);
    upset_at(Step::before);
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!l.idle() && std::chrono::steady_clock::now() < until) {
      (void)l.s().execute("faces.pump", json::Value(json::Object{{"pace", "full"}}));
      if (l.idle()) break;
      l.s().persist_if_dirty();
      l.at += 100ms;
      std::this_thread::sleep_for(1ms);
    }
    upset_at(Step::after);
  } else if (road == Road::detect) {
    l.choose(other);
    upset_at(Step::before);
    ASSERT_TRUE(l.s().execute("faces.detect", json::Value(json::Object{{"ids", all_ids(l)}})));
    upset_at(Step::after);
  } else {
    l.choose(other);
    if (road == Road::undo) {
      // Detect Faces alone (the scan held off), so that its steps are the
      // photos' only changes.
      ASSERT_TRUE(l.app.run_typed("faces.detect", json::Value(json::Object{{"ids", all_ids(l)}})));
      while (l.app.detecting) {
        jobs::step(l.app, l.ctx);
        l.s().persist_if_dirty();
        std::this_thread::sleep_for(1ms);
      }
      l.saved();
      upset_at(Step::before);
      ASSERT_TRUE(l.s().execute("edit.undo", json::Value::object()));
      upset_at(Step::during);
      upset_at(Step::after);
    } else {
      ASSERT_TRUE(l.app.run_typed("faces.detect", json::Value(json::Object{{"ids", all_ids(l)}})));
      upset_at(Step::before);
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (l.app.detecting && std::chrono::steady_clock::now() < until) {
        jobs::step(l.app, l.ctx);
        // Each frame writes what the last stored; the one after the run
        // ends is the step right after.
        if (l.app.detecting) l.s().persist_if_dirty();
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_FALSE(l.app.detecting);
      // Another detector chosen while it ran: it stopped, saying why.
      if (upset == Upset::change && (at == Step::before || at == Step::during)) {
        ASSERT_TRUE(l.app.state.toast);
        EXPECT_TRUE(l.app.state.toast->text.ends_with(" · stopped: another face detector was chosen meanwhile"))
            << l.app.state.toast->text;
      }
      upset_at(Step::after);
    }
  }
  l.saved();
  upset_at(Step::saved);
}

// expected: the faces each detector owns on each photo (its own found,
// the named and the removed ones kept).
std::map<std::string, std::vector<std::string>> expected(Library& l, const std::string& detector, bool imported) {
  const std::string by = "-|Detected by " + engine::cmd::face_detect::detector_name(l.s(), detector);
  std::map<std::string, std::vector<std::string>> out;
  if (detector == kYuNet) {
    out = {{"p1.png", {by + "@8"}}, {"p2.png", {by + "@8"}}, {"p3.png", {"Ann|-@8"}}, {"p4.png", {}}, {"p5.png", {}}, {"p6.png", {}}};
    if (imported) out["p7.png"] = {by + "@8"};
  } else {
    out = {{"p1.png", {by + "@40"}}, {"p2.png", {}}, {"p3.png", {"Ann|-@8"}}, {"p4.png", {}}, {"p5.png", {}}, {"p6.png", {by + "@40"}}};
    if (imported) out["p7.png"] = {};
  }
  return out;
}

std::map<std::string, std::vector<std::string>> faces_of(Library& l, bool imported) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& p : kPhotos) out[p] = l.regions(p);
  if (imported) out["p7.png"] = l.regions("p7.png");
  return out;
}

// caught_up: the scan caught up with the detector in use: it searched no
// photo whose faces were its own already, and the faces are those it owns
// (after the undo of Detect Faces, those it found and the user took back,
// or, a kill having come before the undo was written, those it found).
void caught_up(Library& l, Road road) {
  const std::string detector = l.in_use();
  SCOPED_TRACE("with " + detector + " in use");
  (void)l.s().execute("faces.pump", json::Value(json::Object{{"pace", "pause"}}));
  const bool imported = l.find("p7.png") != 0;
  std::set<std::uint64_t> owned;
  for (const auto& [id, photo] : l.s().catalog.photos())
    if (recognize::searched_now(l.s(), id)) owned.insert(id.value);
  l.searched.clear();
  l.settle();
  for (const auto& [how, id] : l.searched)
    EXPECT_FALSE(owned.contains(id)) << "photo " << id << ", its faces the detector's already, searched again (" << how << ")";
  const auto now = faces_of(l, imported);
  auto want = expected(l, detector, imported);
  if (road == Road::undo && detector != kYuNet && now != want) {
    // Taken back: none of the other's faces, nor YuNet's.
    want["p1.png"] = {};
    want["p6.png"] = {};
  }
  EXPECT_EQ(now, want);
}

}  // namespace

TEST(FacesRoads, TheDetectorInUseOwnsTheFacesWhateverRoadStoresThem) {
  // The children a kill ends, forked before this test starts a thread.
  base::testing::ForkServer children([](const std::string& request, int) {
    const std::size_t a = request.find('\n');
    Library l(request.substr(a + 1));
    l.open();
    run(l, static_cast<Road>(request[0] - '0'), Upset::kill, static_cast<Step>(request[1] - '0'));
    ::_exit(9);  // the road ended without its kill
  });
  base::testing::TempDir root{"faces-roads"};
  // One library made, copied for each case.
  const fs::path made = root / "made";
  {
    Library l(made);
    l.make();
    if (::testing::Test::HasFatalFailure()) return;
  }
  int n = 0;
  for (const Road road : {Road::scan, Road::detect, Road::window, Road::import, Road::undo})
    for (const Upset upset : {Upset::none, Upset::change, Upset::kill})
      for (const Step at : {Step::before, Step::during, Step::after, Step::saved}) {
        if (upset == Upset::none && at != Step::before) continue;
        SCOPED_TRACE(std::string(name(road)) + (upset == Upset::none ? "" : upset == Upset::kill ? ", killed " : ", detector changed ") +
                     (upset == Upset::none ? "" : name(at)));
        const fs::path dir = root / ("case" + std::to_string(n++));
        fs::copy(made, dir, fs::copy_options::recursive);
        auto l = std::make_unique<Library>(dir);
        if (upset == Upset::kill) {
          const auto child = children.start(std::string{static_cast<char>('0' + static_cast<int>(road)),
                                                        static_cast<char>('0' + static_cast<int>(at))} +
                                            "\n" + dir.string());
          ::close(child.fd);
          const int status = children.wait(child.pid);
          EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with " << status;
          l->open();
        } else {
          l->open();
          run(*l, road, upset, at);
          if (::testing::Test::HasFatalFailure()) return;
          // And closed, as the program is.
          ASSERT_TRUE(l->s().close_library());
          l = std::make_unique<Library>(dir);
          l->open();
        }
        caught_up(*l, road);
        // Going back to the other detector gives its faces back, and
        // coming back again gives the first one's.
        if (road == Road::undo) continue;
        const std::string first = l->in_use();
        l->choose(first == kYuNet ? l->other() : std::string(kYuNet));
        caught_up(*l, road);
        l->choose(first);
        caught_up(*l, road);
      }
}

}  // namespace faces_roads_test
}  // namespace ui::jobs
