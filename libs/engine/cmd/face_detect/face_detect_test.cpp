// faces.detect with a YuNet-shaped test detector on photos the test paints:
// each red pixel of a black frame is a face the detector finds.
#include "engine/cmd/face_detect/face_detect.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <tuple>

#include "base/testing.hpp"
#include "codecs/encode.hpp"
#include "engine/cmd/face_models/face_models.hpp"
#include "engine/session/testing.hpp"
#include "faces/known.hpp"
#include "faces/manifest/manifest.hpp"
#include "engine/cmd/face_detect/testing.hpp"
#include "faces/testing/pinned.hpp"
#include "faces/testing/yunet2023_net.hpp"
#include "faces/testing/yunet_net.hpp"
#include "json/json.hpp"

namespace engine {
namespace face_detect_test {

using engine::testing::j;
using engine::testing::P;
namespace fs = std::filesystem;
namespace face_detect = cmd::face_detect;
using cmd::face_detect::testing::paint;

std::string test_detector() { return faces::testing::red_dot_detector(); }

void install_detector(const fs::path& models, std::string_view bytes) {
  const fs::path dir = models / "yunet-2023mar";
  fs::create_directories(dir);
  base::testing::write_file(dir / "model.onnx", bytes);
  base::testing::write_file(dir / "face-model.json",
                            faces::manifest::to_text(faces::testing::pinned_to(faces::known::yunet(), bytes)));
}

struct Fixture {
  base::testing::TempDir dir{"face-detect"};
  Session s;
  Fixture() {
    s.with_fs();
    s.face_model_dir = (dir / "models").string();
    fs::create_directories(dir / "models");
    paint(dir / "two.png", {{16, 16}, {40, 40}});
    paint(dir / "one.png", {{40, 16}});
    for (std::uint64_t i = 1; i <= 3; ++i) {
      const fs::path file = dir / (i == 1 ? "two.png" : i == 2 ? "one.png" : "absent.png");
      auto photo = catalog::testing::photo(i, file.string());
      photo.format = "PNG";
      photo.file_size = fs::exists(file) ? fs::file_size(file) : 0;
      catalog::testing::must(s.catalog, catalog::ops::AddPhoto{photo});
    }
    s.selection.ids = {P(1)};
    s.selection.active = P(1);
  }
  std::vector<meta::Region>& regions(std::uint64_t id) {
    return const_cast<std::vector<meta::Region>&>(s.catalog.photo(P(id))->meta.regions);
  }
};

std::string brief(const std::vector<meta::Region>& regions) {
  std::string out;
  for (const auto& r : regions) {
    out += "[" + std::to_string(r.rect.x0) + " " + std::to_string(r.rect.y0) + " " + std::to_string(r.rect.x1) +
           " " + std::to_string(r.rect.y1) + " " + r.description.value_or("-") + " " + r.name.value_or("-") + "]";
  }
  return out;
}

TEST(FacesDetect, WithoutAUsableDetector) {
  Fixture f;
  const auto missing = f.s.execute("faces.detect", j("{}"));
  ASSERT_FALSE(missing);
  // The model is missing, not a parameter: the channel is not told of
  // invalid parameters.
  EXPECT_EQ(missing.error().message(),
            "finding faces needs the YuNet face detector (232 KB, MIT): download it in Settings > Faces");
  const auto* kind = std::get_if<errors::WithKind>(&missing.error().variant());
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->kind, 0);
  struct Case {
    const char* what;
    std::string bytes;
    bool manifest;
    std::string error;
  };
  const Case cases[] = {
      {"no manifest", test_detector(), false,
       "finding faces needs the YuNet face detector (232 KB, MIT): download it in Settings > Faces"},
      {"over 8 MiB", std::string(face_detect::kMaxDetectorBytes + 1, 'x'), true,
       "the detector's file is far bigger than YuNet: remove it in Settings > Faces and download it again"},
      {"exactly 8 MiB", std::string(face_detect::kMaxDetectorBytes, 'x'), true,
       "the detector model is not usable: not an ONNX model: "},
  };
  for (const Case& c : cases) {
    Fixture g;
    install_detector(g.dir / "models", c.bytes);
    if (!c.manifest) fs::remove(g.dir / "models/yunet-2023mar/face-model.json");
    const auto r = g.s.execute("faces.detect", j("{}"));
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.what << ": " << r.error().message();
  }
  Session bare = engine::testing::session_with(1);
  bare.selection.active = P(1);
  EXPECT_EQ(bare.execute("faces.detect", j("{}")).error().message(),
            "invalid parameters for `faces.detect`: this build has nowhere to keep face models (the desktop app does)");
  // Nothing selected: not available, whatever the ids.
  Session none = engine::testing::session_with(1);
  EXPECT_TRUE(none.execute("faces.detect", j(R"({"ids":[1]})")).error().message().starts_with(
      "command `faces.detect` is not available right now"));
}

// A YuNet-shaped detector that is not the built-in one, added from its file
// as a user would: inspected, its licence accepted, tested, installed under
// its own id, chosen, and then the one faces are found with.
TEST(FacesDetect, ADetectorInstalledFromItsFile) {
  Fixture f;
  const fs::path file = f.dir / "my_yunet.onnx";
  base::testing::write_file(file, test_detector());
  const std::string path = R"({"path":")" + file.string() + "\"";
  const auto seen = f.s.execute("faces.models.inspect", j(path + "}"));
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(json::to_text(*seen->find("kind")), "\"draft\"");
  const json::Value& model = *seen->find("model");
  EXPECT_EQ(json::to_text(*model.find("role")), "\"detector\"");
  const std::string id = *model.find("id")->if_string();
  EXPECT_TRUE(id.starts_with("custom-my-yunet-")) << id;
  // Its name has the digits its id has: the faces it finds are described
  // by it in every library.
  const std::string name = "my_yunet " + id.substr(id.size() - 8) + " (your model)";
  EXPECT_EQ(*model.find("name")->if_string(), name);
  EXPECT_EQ(json::to_text(seen->find("assumptions")->as_array().at(0)),
            "\"A face detector of the YuNet family: pictures are fitted into 64 × 64 pixels.\"");
  // Only the value true accepts its licence; a string "true" does not.
  for (const char* ack : {"", R"(,"acknowledged":"true")", R"(,"acknowledged":1)"}) {
    const auto r = f.s.execute("faces.models.install", j(path + ack + "}"));
    ASSERT_FALSE(r) << ack;
    EXPECT_EQ(r.error().message(),
              "invalid parameters for `faces.models.install`: the licence has not been accepted: show the user its "
              "terms and pass `acknowledged: true` once they agree")
        << ack;
  }
  EXPECT_TRUE(fs::is_empty(f.dir / "models"));
  const auto done = f.s.execute("faces.models.install", j(path + R"(,"acknowledged":true})"));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(done->find("installed")->find("selected")->as_bool());
  // Recognition is not switched on by a detector.
  EXPECT_EQ(json::to_text(*done->find("active")), R"({"embedder":null,"enabled":false})");
  const fs::path dir = f.dir / "models" / id;
  for (const char* name : {"model.onnx", "face-model.json", "installed.json"}) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_EQ(cmd::face_models::read_settings(f.dir / "models").detector, id);
  // The listing shows it in use, beside the built-in detector it stands in for.
  const auto list = f.s.execute("faces.models.list", j("{}"));
  std::string detectors;
  for (const auto& m : list->find("models")->as_array())
    if (*m.find("role")->if_string() == "detector")
      detectors += *m.find("id")->if_string() + (m.find("selected")->as_bool() ? "*" : "") + " ";
  EXPECT_EQ(detectors, "yunet-2023mar " + id + "* ");
  // Faces are found with it, and stored under its name.
  const auto r = f.s.execute("faces.detect", j(R"({"ids":[1]})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r->find("detector")->if_string(), name);
  EXPECT_EQ(r->find("photos")->as_array().at(0).find("faces")->as_array().size(), 2u);
  ASSERT_EQ(f.regions(1).size(), 2u);
  EXPECT_EQ(f.regions(1)[0].description, "Detected by " + name);
  // Removed, it is no longer chosen, and nothing is left to find faces with.
  ASSERT_TRUE(f.s.execute("faces.models.remove", j(R"({"id":")" + id + "\"}")));
  EXPECT_EQ(cmd::face_models::read_settings(f.dir / "models").detector, std::nullopt);
  EXPECT_TRUE(f.s.execute("faces.detect", j("{}")).error().message().starts_with(
      "finding faces needs the YuNet face detector"));
}

// A detector laid out as the released YuNet 2023mar (its operators, its
// export's shape arithmetic, its input and output names, float32), added
// from its file: it is recognised as a YuNet detector at 640 × 640, passes
// its self-test, installs, and finds faces, the same ones each time.
TEST(FacesDetect, ADetectorLaidOutAsTheReleasedYunetInstallsFromItsFileAndDetects) {
  Fixture f;
  const fs::path file = f.dir / "yunet_like.onnx";
  base::testing::write_file(file, faces::testing::yunet_2023mar_net(640, 7, 3.0f));
  const std::string path = R"({"path":")" + file.string() + "\"";
  const auto seen = f.s.execute("faces.models.inspect", j(path + "}"));
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(json::to_text(*seen->find("model")->find("role")), "\"detector\"");
  EXPECT_EQ(json::to_text(seen->find("assumptions")->as_array().at(0)),
            "\"A face detector of the YuNet family: pictures are fitted into 640 × 640 pixels.\"");
  const auto done = f.s.execute("faces.models.install", j(path + R"(,"acknowledged":true})"));
  ASSERT_TRUE(done) << done.error().message();
  const std::string id = *seen->find("model")->find("id")->if_string();
  const auto record = json::parse(base::testing::read_file(f.dir / "models" / id / "installed.json"));
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->find("selfTest")->find("ok")->as_bool());
  EXPECT_EQ(cmd::face_models::read_settings(f.dir / "models").detector, id);
  const auto first = f.s.execute("faces.detect", j(R"({"ids":[1, 2]})"));
  ASSERT_TRUE(first) << first.error().message();
  const std::string name = "yunet_like " + id.substr(id.size() - 8) + " (your model)";
  EXPECT_EQ(*first->find("detector")->if_string(), name);
  const auto& photos = first->find("photos")->as_array();
  ASSERT_EQ(photos.size(), 2u);
  // Its untrained weights, their scores raised, see faces in both pictures.
  EXPECT_FALSE(f.regions(1).empty());
  EXPECT_FALSE(f.regions(2).empty());
  const std::string found = brief(f.regions(1)) + "|" + brief(f.regions(2));
  for (const auto& r : f.regions(1)) EXPECT_EQ(r.description, "Detected by " + name);
  // Found again on the same pictures (the stored faces cleared first): the
  // same faces.
  f.regions(1).clear();
  f.regions(2).clear();
  ASSERT_TRUE(f.s.execute("faces.detect", j(R"({"ids":[1, 2]})")));
  EXPECT_EQ(brief(f.regions(1)) + "|" + brief(f.regions(2)), found);
}

// An installed detector is the file its manifest's digest names: another
// network put in its place (of another size, or of the same size with the
// old time of change kept) is refused when it is loaded, saying so; the
// file installed again is used again.
TEST(FacesDetect, APinnedDetectorIsTheFileItsManifestNames) {
  Fixture f;
  const fs::path model = f.dir / "models/yunet-2023mar/model.onnx";
  install_detector(f.dir / "models", test_detector());
  ASSERT_TRUE(f.s.execute("faces.detect", j(R"({"ids":[1],"apply":false})")));
  // A file that changed is no parameter's fault: the answer says only what happened.
  const std::string changed = "the installed YuNet file has changed since it was installed: install it again";
  faces::testing::NetSpec spec;
  spec.side = 64;
  std::string same_size = test_detector();
  same_size[same_size.size() - 1] = static_cast<char>(same_size.back() ^ 0x40);
  struct Case {
    const char* what;
    std::string bytes;
    bool keep_time;
  };
  const Case cases[] = {
      {"another network", faces::testing::yunet_net(spec), false},
      {"the same size, its time kept", same_size, true},
  };
  for (const Case& c : cases) {
    const auto before = fs::last_write_time(model);
    base::testing::write_file(model, c.bytes);
    if (c.keep_time) fs::last_write_time(model, before);
    for (const std::string command : {"faces.detect", "spot.findBlemishes"}) {
      const auto r = f.s.execute(command, j("{}"));
      ASSERT_FALSE(r) << c.what << ", " << command;
      EXPECT_EQ(r.error().message(), changed) << c.what << ", " << command;
    }
    // The scan does not search with it either.
    std::string used;
    EXPECT_FALSE(face_detect::detector(f.s, &used)) << c.what;
    EXPECT_EQ(used, "yunet-2023mar");
    install_detector(f.dir / "models", test_detector());
    EXPECT_TRUE(f.s.execute("faces.detect", j(R"({"ids":[1],"apply":false})"))) << c.what;
  }
}

TEST(FacesDetect, StoresFacesAsOneUndoStep) {
  Fixture f;
  install_detector(f.dir / "models", test_detector());
  // A user's face box over the second face (IoU 1) and an earlier detection
  // by another model, which goes.
  f.regions(1).push_back({geom::Rect{0.5, 0.5, 0.75, 0.75}, meta::region::Face{}, std::string("Ann"), std::nullopt});
  f.regions(1).push_back({geom::Rect{0.9, 0.9, 1, 1}, meta::region::Face{}, std::nullopt, std::string("Detected by X")});
  f.regions(1).push_back({geom::Rect{0.8, 0.8, 1, 1}, meta::region::Face{}, std::nullopt, std::string("Detected b")});
  const auto r = f.s.execute("faces.detect", j(R"({"ids":[1,2,3,99],"score":1e300})"));
  ASSERT_TRUE(r) << r.error().message();
  const auto& photos = r->find("photos")->as_array();
  ASSERT_EQ(photos.size(), 4u);
  EXPECT_EQ(json::to_text(*r->find("detector")), "\"YuNet 2023mar\"");
  EXPECT_TRUE(r->find("applied")->as_bool());
  EXPECT_EQ(json::to_text(photos[0]),
            R"({"faces":[{"landmarks":[[0.1875,0.21875],[0.3125,0.21875],[0.25,0.25],[0.20000000298023224,0.3125],[0.30000001192092896,0.3125]],)"
            R"("rect":{"x0":0.125,"x1":0.375,"y0":0.125,"y1":0.375},"score":1.0},)"
            R"({"landmarks":[[0.5625,0.59375],[0.6875,0.59375],[0.625,0.625],[0.574999988079071,0.6875],[0.675000011920929,0.6875]],)"
            R"("rect":{"x0":0.5,"x1":0.75,"y0":0.5,"y1":0.75},"score":1.0}],"id":1})");
  EXPECT_EQ(photos[1].find("faces")->as_array().size(), 1u);
  EXPECT_TRUE(photos[2].find("error"));
  EXPECT_EQ(json::to_text(photos[3]), R"({"error":"no such photo","id":99})");
  EXPECT_EQ(brief(f.regions(1)),
            "[0.500000 0.500000 0.750000 0.750000 - Ann][0.800000 0.800000 1.000000 1.000000 Detected b -]"
            "[0.125000 0.125000 0.375000 0.375000 Detected by YuNet 2023mar -]");
  ASSERT_EQ(f.s.undo.size(), 1u);
  EXPECT_EQ(f.s.undo.back().label, "Detect Faces");
  // Again: one set of detections, not two; maxFaces is capped, not refused.
  ASSERT_TRUE(f.s.execute("faces.detect", j(R"({"ids":[1],"maxFaces":50000,"score":7})")));
  EXPECT_EQ(f.regions(1).size(), 3u);
  // apply false: reported, not stored.
  EXPECT_EQ(f.regions(2).size(), 1u);
  f.regions(2).clear();
  const auto look = f.s.execute("faces.detect", j(R"({"ids":[2],"apply":false})"));
  EXPECT_FALSE(look->find("applied")->as_bool());
  EXPECT_TRUE(f.regions(2).empty());
  EXPECT_EQ(f.s.undo.size(), 2u);
  EXPECT_EQ(f.s.execute("faces.detect", j(R"({"ids":[2],"apply":"no"})")).error().message(),
            "invalid parameters for `faces.detect`: `apply` must be true or false");
  EXPECT_TRUE(f.regions(2).empty());
  // maxFaces 0: nothing found, the earlier detections removed; -5 is 200.
  const auto zero = f.s.execute("faces.detect", j(R"({"ids":[1],"maxFaces":0})"));
  EXPECT_TRUE(zero->find("photos")->as_array()[0].find("faces")->as_array().empty());
  EXPECT_EQ(f.regions(1).size(), 2u);
  const auto minus = f.s.execute("faces.detect", j(R"({"ids":[1],"maxFaces":-5})"));
  EXPECT_EQ(minus->find("photos")->as_array()[0].find("faces")->as_array().size(), 2u);
  // Undo takes the whole command back.
  ASSERT_TRUE(f.s.execute("edit.undo", j("{}")));
  EXPECT_EQ(f.regions(1).size(), 2u);
  // No targets: nothing committed.
  f.s.selection.ids.clear();
  const auto empty = f.s.execute("faces.detect", j(R"({"ids":[]})"));
  ASSERT_TRUE(empty);
}

TEST(FacesDetect, OverlapWithKeptRegions) {
  const auto face = [](float x0, float y0, float x1, float y1) {
    faces::yunet::Face f;
    f.rect = {x0, y0, x1, y1};
    return f;
  };
  const meta::Region kept{geom::Rect{0, 0, 0.3, 0.1}, meta::region::Focus{}, std::nullopt, std::nullopt};
  struct Case {
    float x1;
    std::size_t regions;
  };
  // Against a 0.3 × 0.1 box from 0: a face [0, x1] × [0, 0.1] has IoU x1 / 0.3
  // when narrower.
  const Case cases[] = {{0.09f, 1}, {0.0899f, 2}, {0.3f, 1}};
  for (const Case& c : cases) {
    const auto out = face_detect::replace_detected({kept}, {face(0, 0, c.x1, 0.1f)});
    EXPECT_EQ(out.size(), c.regions) << c.x1;
  }
}


// A box found mostly inside one the user removed (more than half of it),
// or around most of it (another detector's box two or three times as
// wide), is the removed face, whatever their IoU; one mostly outside it,
// or around a corner of it, is another face. Against the removed box
// [0, 0.2]².
TEST(FacesDetect, ABoxMostlyInsideARemovedOneIsTheRemovedFace) {
  const geom::Rect removed{0, 0, 0.2, 0.2};
  struct Case {
    const char* what;
    geom::Rect found;
    bool added;
  };
  const Case cases[] = {
      {"the removed box itself", removed, false},
      {"58 % inside it, IoU 0.28", {0.13, 0, 0.25, 0.2}, false},
      {"42 % inside it, IoU 0.19", {0.15, 0, 0.27, 0.2}, true},
      {"twice as wide around it, IoU 0.25", {-0.1, -0.1, 0.3, 0.3}, false},
      {"three times as wide around it, IoU 0.11", {-0.2, -0.2, 0.4, 0.4}, false},
      {"around 56 % of it, IoU 0.06", {0.05, 0.05, 0.65, 0.65}, false},
      {"around a quarter of it, IoU 0.03", {0.1, 0.1, 0.7, 0.7}, true},
      {"beside it", {0.5, 0.5, 0.7, 0.7}, true},
  };
  for (const Case& c : cases) {
    const auto out = face_detect::replace_detected({}, std::vector<geom::Rect>{c.found}, "T", {&removed, 1});
    EXPECT_EQ(out.size(), c.added ? 1u : 0u) << c.what;
    EXPECT_EQ(face_detect::removed_face(removed, c.found), !c.added) << c.what;
  }
}

// A 1024-pixel photo of skin with one face marker (a blue block the test
// detector fires on: a 256-pixel face centred on it) and three dark round
// spots on the cheeks and the chin, darkest first.
struct Blemishes {
  base::testing::TempDir dir{"find-blemishes"};
  Session s;
  Blemishes() {
    s.with_fs();
    s.face_model_dir = (dir / "models").string();
    faces::testing::NetSpec spec;
    spec.side = 64;
    spec.heads[0].cls_w = {0.01f, -0.01f, 0};  // blue planes first
    spec.heads[0].box = {0, 0, std::log(2.0f), std::log(2.0f)};
    spec.heads[0].kps = {-0.5f, -0.25f, 0.5f, -0.25f, 0, 0, -0.4f, 0.5f, 0.4f, 0.5f};
    install_detector(dir / "models", faces::testing::yunet_net(spec));
    constexpr int N = 1024;
    std::vector<std::uint8_t> px(N * N * 3);
    const auto put = [&](int x, int y, std::array<std::uint8_t, 3> c) {
      std::copy(c.begin(), c.end(), px.begin() + (y * N + x) * 3);
    };
    for (int y = 0; y < N; ++y)
      for (int x = 0; x < N; ++x) put(x, y, {224, 172, 140});
    for (int y = 496; y < 544; ++y)
      for (int x = 496; x < 544; ++x) put(x, y, {0, 0, 255});
    const std::array<std::tuple<int, int, std::array<std::uint8_t, 3>>, 3> spots = {
        {{448, 550, {150, 100, 80}}, {576, 550, {170, 120, 95}}, {512, 622, {190, 140, 110}}}};
    for (const auto& [cx, cy, colour] : spots)
      for (int y = cy - 4; y <= cy + 4; ++y)
        for (int x = cx - 4; x <= cx + 4; ++x)
          if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= 16) put(x, y, colour);
    codecs::encode::EncodeImage image{std::span<const std::uint8_t>(px), N, N, 3};
    base::testing::write_file(dir / "face.png", *codecs::encode::encode_png(image, {}));
    auto photo = catalog::testing::photo(1, (dir / "face.png").string());
    photo.format = "PNG";
    photo.file_size = fs::file_size(dir / "face.png");
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{photo});
    s.selection.ids = {P(1)};
    s.selection.active = P(1);
  }
};

TEST(FindBlemishes, SpotsOnTheFacesDetectorFinds) {
  Blemishes b;
  const auto look = b.s.execute("spot.findBlemishes", j(R"({"add":false})"));
  ASSERT_TRUE(look) << look.error().message();
  EXPECT_EQ(json::to_text(*look->find("faces")), "1");
  const auto& spots = look->find("spots")->as_array();
  ASSERT_EQ(spots.size(), 3u) << json::to_text(*look);
  const double expected[3][2] = {{448.5, 550.5}, {576.5, 550.5}, {512.5, 622.5}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(*spots[i].find("x")->number() * 1024, expected[i][0], 1.0) << i;
    EXPECT_NEAR(*spots[i].find("y")->number() * 1024, expected[i][1], 1.0) << i;
    EXPECT_EQ(json::to_text(*spots[i].find("face")), "0");
  }
  EXPECT_EQ(json::to_text(*look->find("added")), "0");
  EXPECT_TRUE(b.s.undo.empty());
  // maxPerFace: truncated, then kept within 1 … 20; a text is refused with
  // the parameter's name, as every command's numbers are.
  struct Case {
    const char* max;
    std::size_t kept;
  };
  for (const Case& c : {Case{"0", 1}, Case{"2.9", 2}, Case{"25", 3}, Case{"-4", 1}}) {
    const auto r = b.s.execute("spot.findBlemishes", j(std::string(R"({"add":false,"maxPerFace":)") + c.max + "}"));
    ASSERT_TRUE(r) << c.max << ": " << r.error().message();
    EXPECT_EQ(r->find("spots")->as_array().size(), c.kept) << c.max;
  }
  EXPECT_EQ(b.s.execute("spot.findBlemishes", j(R"({"maxPerFace":"two"})")).error().message(),
            "invalid parameters for `spot.findBlemishes`: `maxPerFace` must be a number");
  // Adding: one heal spot on each, one undo step.
  const auto added = b.s.execute("spot.findBlemishes", j(R"({"maxPerFace":2})"));
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(json::to_text(*added->find("added")), "2");
  ASSERT_EQ(b.s.undo.size(), 1u);
  EXPECT_EQ(b.s.undo.back().label, "Find Blemishes");
  const auto d = b.s.develop_of(P(1));
  ASSERT_TRUE(d);
  ASSERT_EQ(d->spots.size(), 2u);
  EXPECT_EQ(d->spots[0].mode, ::develop::settings::SpotMode::Heal);
  EXPECT_NEAR(d->spots[0].points[0].x * 1024, 448.5, 1.0);
  // Without a detector the error says how to get one.
  b.s.face_model_dir = (b.dir / "empty").string();
  fs::create_directories(b.dir / "empty");
  EXPECT_TRUE(b.s.execute("spot.findBlemishes", j("{}")).error().message().starts_with(
      "finding faces needs the YuNet face detector"));
}

}  // namespace face_detect_test
}  // namespace engine
